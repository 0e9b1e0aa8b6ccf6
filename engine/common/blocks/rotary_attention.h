// Rotary multi-head self-attention of a conformer layer.
#pragma once

#include "blocks/conformer.h"

namespace auralith {

// h [D, T, B] (the layer-normalised input) -> [D, T, B] after the output
// projection, rotated where opt.rotary says at opt.rope_positions. Null, after a
// line on stderr, when the positions, heads or mask do not fit.
ggml_tensor *rotary_mhsa(ggml_context *ctx, ggml_tensor *h, const ConformerLayerWeights &w,
                         const ConformerBlockOptions &opt);

}  // namespace auralith
