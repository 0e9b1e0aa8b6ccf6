// A scripted decoder step for the batch loops: a one-node graph whose custom
// op records what the loop fed it and answers from a test's script.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

// The CPU scheduler and the one-graph context a scripted step builds on: a
// step's four inputs over n utterances and a window of n_kv rows, and its
// graph allocated on the scheduler.
class ScriptGraph {
public:
    struct Inputs {
        ggml_tensor *tokens, *positions, *rows, *mask;
    };

    ScriptGraph() {
        backend = ggml_backend_cpu_init();
        ggml_backend_t list[] = {backend};
        sched = ggml_backend_sched_new(list, nullptr, 1, 64, false, false);
    }
    ~ScriptGraph() {
        if (ctx_) ggml_free(ctx_);
        ggml_backend_sched_free(sched);
        ggml_backend_free(backend);
    }
    ScriptGraph(const ScriptGraph &) = delete;
    ScriptGraph &operator=(const ScriptGraph &) = delete;

    ggml_backend_t backend = nullptr;
    ggml_backend_sched_t sched = nullptr;

protected:
    Inputs fresh_inputs(int n, int n_kv) {
        if (ctx_) ggml_free(ctx_);
        ggml_init_params params = {ggml_tensor_overhead() * 16 + ggml_graph_overhead_custom(16, false), nullptr, true};
        ctx_ = ggml_init(params);
        Inputs in{ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, n), ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, n),
                  ggml_new_tensor_1d(ctx_, GGML_TYPE_I64, n), ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, n_kv, n)};
        for (ggml_tensor *t : {in.tokens, in.positions, in.rows, in.mask}) ggml_set_input(t);
        return in;
    }

    ggml_cgraph *allocated_graph(ggml_tensor *out) {
        ggml_set_output(out);
        ggml_cgraph *gf = ggml_new_graph_custom(ctx_, 16, false);
        ggml_build_forward_expand(gf, out);
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, gf)) throw std::runtime_error("sched alloc");
        return gf;
    }

    ggml_context *ctx_ = nullptr;
};

class ScriptedStep : public ScriptGraph {
public:
    struct Fed {
        std::vector<int32_t> tokens, positions;
        std::vector<int64_t> rows;
        std::vector<std::vector<float>> mask;  // one row of n_kv per utterance
    };

    // next(utterance, step index) gives the utterance's argmax for that step.
    explicit ScriptedStep(std::function<int32_t(int u, int step)> next) : next_(std::move(next)) {}

    // A fresh graph over n utterances and a window of n_kv rows.
    template <class IO>
    void build(int n, int n_kv, IO &io, ggml_tensor *IO::*rows) {
        const Inputs in = fresh_inputs(n, n_kv);
        ggml_tensor *args[] = {in.tokens, in.positions, in.rows, in.mask};
        ggml_tensor *out = ggml_custom_4d(ctx_, GGML_TYPE_I32, n, 1, 1, 1, args, 4, &ScriptedStep::op, 1, this);
        io.graph = allocated_graph(out);
        io.token_ids = in.tokens;
        io.positions = in.positions;
        io.*rows = in.rows;
        set_mask(io, in.mask);
        io.argmax = out;
        windows.push_back(n_kv);
    }

    std::vector<Fed> fed;      // one entry per computed step
    std::vector<int> windows;  // n_kv of every graph built

private:
    template <class IO>
    static auto set_mask(IO &io, ggml_tensor *mask) -> decltype(io.mask, void()) {
        io.mask = mask;
    }
    template <class IO>
    static auto set_mask(IO &io, ggml_tensor *mask) -> decltype(io.self_mask, void()) {
        io.self_mask = mask;
    }

    static void op(ggml_tensor *dst, int ith, int, void *user) {
        if (ith != 0) return;
        auto *self = static_cast<ScriptedStep *>(user);
        const int n = int(dst->ne[0]);
        const ggml_tensor *mask = dst->src[3];
        const int n_kv = int(mask->ne[0]);
        Fed f;
        const auto *tok = static_cast<const int32_t *>(dst->src[0]->data);
        const auto *pos = static_cast<const int32_t *>(dst->src[1]->data);
        const auto *row = static_cast<const int64_t *>(dst->src[2]->data);
        const auto *m = static_cast<const ggml_fp16_t *>(mask->data);
        for (int u = 0; u < n; ++u) {
            f.tokens.push_back(tok[u]);
            f.positions.push_back(pos[u]);
            f.rows.push_back(row[u]);
            std::vector<float> r(static_cast<size_t>(n_kv));
            for (int c = 0; c < n_kv; ++c) r[size_t(c)] = ggml_fp16_to_fp32(m[size_t(u) * n_kv + c]);
            f.mask.push_back(std::move(r));
        }
        const int step = int(self->fed.size());
        auto *out = static_cast<int32_t *>(dst->data);
        for (int u = 0; u < n; ++u) out[u] = self->next_(u, step);
        self->fed.push_back(std::move(f));
    }

    std::function<int32_t(int u, int step)> next_;
};
