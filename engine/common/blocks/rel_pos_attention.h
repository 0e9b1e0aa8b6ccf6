// Relative-position multi-head self-attention of a conformer layer.
#pragma once

#include "blocks/conformer.h"

namespace auralith {

// x [D, T, B], pos_emb [D, P] -> [D, T_q, B]. queries, keys and values are
// optional: a separate query source, and precomputed keys and values (both or
// neither). Null, after a line on stderr, when the geometry does not fit.
ggml_tensor *rel_pos_mhsa(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb, const ConformerLayerWeights &w,
                          const ConformerBlockOptions &opt, ggml_tensor *queries, ggml_tensor *keys,
                          ggml_tensor *values);

}  // namespace auralith
