#pragma once
// How the web views draw. WebKit composites a page's layers with OpenGL; without a graphics processor that
// GL is a software rasteriser, and every repaint (a blinking caret, twice a second) costs whole frames of
// it, plus its contexts and buffers in memory. There the views paint directly into their window instead.
#include <string>

namespace vellicor::shell {

// Whether the machine offers a GPU render node (renderD*) under `dri_dir`: a cheap sign that GL runs on
// hardware, read without loading a GL driver into the process.
bool has_gpu_render_node(const std::string &dri_dir = "/dev/dri");

}  // namespace vellicor::shell
