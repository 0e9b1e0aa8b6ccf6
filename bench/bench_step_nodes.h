// --step-nodes for the decoder benchmarks: which of the step nodes the
// decoder steps build, so that one binary times them side by side.
#pragma once

#include "bench_common.h"
#include "blocks/step_nodes.h"

namespace bench {

// 0: ggml's attention and products (the graphs without the nodes); 1: both
// nodes (the default); 2: the attention node alone; 3: the product node alone.
inline int step_nodes_arg(int argc, char **argv) {
    const int mode = int_arg(argc, argv, "--step-nodes", 1);
    auralith::use_step_attention(mode == 1 || mode == 2);
    auralith::use_step_products(mode == 1 || mode == 3);
    return mode;
}

}  // namespace bench
