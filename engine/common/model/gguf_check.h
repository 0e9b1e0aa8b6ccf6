// A walk over a GGUF file's header (keys, values, tensor directory) before
// ggml's reader sees it. ggml's reader trusts some fields (it loads unchecked
// type codes into enums, and its element count check can be bypassed by a
// product that wraps), so the engine refuses such files itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace auralith {

// True when the header is sound; otherwise why says what is wrong.
bool gguf_buffer_sound(const uint8_t *data, size_t size, std::string &why);
bool gguf_file_sound(std::FILE *file, uint64_t size, std::string &why);

}  // namespace auralith
