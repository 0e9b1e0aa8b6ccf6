#include <ggml.h>
#include <ggml-cpu.h>

extern "C" int auralith_ggml_probe(void) {
    // Adds 2 + 3 on the CPU backend: proves that ggml is linked and its graph runner works.
    ggml_init_params params{16 * 1024 * 1024, nullptr, false};
    ggml_context *ctx = ggml_init(params);
    if (ctx == nullptr) return -1;
    ggml_tensor *a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_tensor *b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_set_f32(a, 2.0f);
    ggml_set_f32(b, 3.0f);
    ggml_tensor *sum = ggml_add(ctx, a, b);
    ggml_cgraph *graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, sum);
    ggml_graph_compute_with_ctx(ctx, graph, 1);
    const int result = static_cast<int>(ggml_get_f32_1d(sum, 0));
    ggml_free(ctx);
    return result;
}
