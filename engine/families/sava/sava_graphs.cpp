// The sava network over one call's columns: the mixer, the trunk of Mamba-2
// and sliding-window attention layers, the VAD and the turn branch. Each
// stream brings cps columns (its real frames first); the state copies of
// every stream run in the same computation.
#include <cmath>

#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "sava.h"

namespace auralith::sava {
namespace {

// Builds the graph of one call: build() declares the inputs, pairs each column with its
// predecessor, runs the trunk, then the VAD branch, whose result for the previous frame feeds the
// turn branch. Streams lie side by side, stream i owning columns i * cps to (i + 1) * cps - 1;
// feed-forward steps treat all columns at once, recurrent ones go stream by stream. Next values of
// the recurrent state are queued in updates and expanded after the outputs, so the old values are
// read first. Attention caches are instead written in place before being read. Calls of
// attention() must follow the order of attention_blocks(), because attn_block merely counts them.
struct Builder {
    ggml_context *ctx;
    const Model &m;
    const GraphInputs &in;
    CallGraph &g;
    std::vector<ggml_tensor *> updates;  // state copies, expanded last
    size_t attn_block = 0;

    float eps() const { return m.hp.rms_eps; }

    // Outside dumping this hands back t untouched. While dumping, the value is copied into a
    // tensor of its own that is marked as an output, and callers must go on with the returned
    // tensor so that the graph runs through the copy.
    ggml_tensor *keep(const std::string &name, ggml_tensor *t) {
        if (debug_dump_active()) {
            t = ggml_cont(ctx, t);
            debug_mark_output(t);
            g.dumps.emplace_back(name, t);
        }
        return t;
    }
    size_t streams() const { return in.streams.size(); }

    ggml_tensor *rms(ggml_tensor *x, ggml_tensor *w) { return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps()), w); }

    // Columns [first, first + n) of a 2-D tensor.
    ggml_tensor *cols(ggml_tensor *x, int64_t first, int64_t n) {
        return ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], size_t(first) * x->nb[1]);
    }

    // The streams' blocks side by side, padded to the call's columns by
    // repeating the first stream's block.
    ggml_tensor *join(const std::vector<ggml_tensor *> &blocks) {
        ggml_tensor *out = blocks[0];
        for (size_t i = 1; i < blocks.size(); ++i) out = ggml_concat(ctx, out, blocks[i], 1);
        // Three streams of 2 columns in a call of 8 give 6 columns, then one more round adds
        // columns 0 and 1 of the first stream. The last round is cut to what is left, so the width
        // ends exactly at in.columns.
        while (out->ne[1] < in.columns) {
            const int64_t n = std::min<int64_t>(blocks[0]->ne[1], in.columns - out->ne[1]);
            out = ggml_concat(ctx, out, cols(blocks[0], 0, n), 1);
        }
        return out;
    }

    // Per stream: its stored value followed by its own columns but the last;
    // the value of its last real column is stored for the next call.
    ggml_tensor *shifted(ggml_tensor *x, ggml_tensor *StreamState::*slot) {
        std::vector<ggml_tensor *> blocks;
        for (size_t i = 0; i < streams(); ++i) {
            ggml_tensor *stored = in.streams[i]->state.*slot;
            const int64_t first = int64_t(i) * in.cps;
            // With cps 4 and real 3 the block is the stored value followed by columns 0, 1 and 2,
            // and column 2 is stored for the next call; column 3 never reaches the state. With cps
            // 1 the block is the stored tensor itself, not a copy, so its overwrite must run after
            // every reader.
            blocks.push_back(in.cps > 1 ? ggml_concat(ctx, stored, cols(x, first, in.cps - 1), 1) : stored);
            updates.push_back(ggml_cpy(ctx, cols(x, first + in.real - 1, 1), stored));
        }
        return join(blocks);
    }

    // Gated feed-forward with its residual inside: the SiLU of one projection scales the other,
    // and the result is added to the x that came in before the norm.
    ggml_tensor *ffn(ggml_tensor *x, const FfnWeights &w) {
        ggml_tensor *n = rms(x, w.norm);
        ggml_tensor *h = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, w.gate, n)), ggml_mul_mat(ctx, w.up, n));
        return ggml_add(ctx, x, ggml_mul_mat(ctx, w.down, h));
    }

    // Returns the layer's output without the residual, which build() adds. One projection P
    // yields, per column, the gate z (di values), the convolution input (cd values) and the time
    // steps (nh values), in that order; the offsets below and the width bound for the input matrix
    // at load must change together.
    ggml_tensor *mamba(ggml_tensor *x, const MambaWeights &w, size_t layer) {
        const Hparams &hp = m.hp;
        const int64_t di = hp.d_inner, cd = hp.conv_dim, nh = hp.n_mheads, hd = hp.mamba_head_dim;
        const int64_t ns = hp.state_size, ng = hp.num_groups, K = hp.conv_kernel, cps = in.cps;
        ggml_tensor *P = ggml_mul_mat(ctx, w.in, rms(x, w.norm));
        std::vector<ggml_tensor *> ys;
        for (size_t i = 0; i < streams(); ++i) {
            StreamState &st = in.streams[i]->state;
            const size_t col0 = size_t(i) * size_t(cps) * P->nb[1];
            ggml_tensor *xbc = ggml_view_2d(ctx, P, cd, cps, P->nb[1], col0 + size_t(di) * sizeof(float));
            // Time becomes the first axis here, and the stored K - 1 inputs go in front, so the
            // convolution has full history for the first column. With K 4, cps 4 and real 3, sx
            // holds 7 entries per channel and the next state is entries 3 to 5, the three real
            // columns.
            ggml_tensor *sx = ggml_concat(ctx, st.conv[layer], ggml_cont(ctx, ggml_transpose(ctx, xbc)), 0);
            // The K - 1 inputs that end at the last real column.
            updates.push_back(ggml_cpy(
                ctx, ggml_view_2d(ctx, sx, K - 1, cd, sx->nb[1], size_t(in.real) * sizeof(float)), st.conv[layer]));
            ggml_tensor *xc = ggml_ssm_conv(ctx, ggml_reshape_3d(ctx, sx, sx->ne[0], cd, 1), w.conv);
            xc = ggml_silu(ctx, ggml_add(ctx, xc, w.conv_bias));  // [cd, cps, 1]
            // The convolved channels split into the scan input (di values as nh heads of hd), then
            // B and C with ng groups of ns values each, which adds up to conv_dim.
            ggml_tensor *xs = ggml_view_4d(ctx, xc, hd, nh, cps, 1, hd * sizeof(float), xc->nb[1], xc->nb[2], 0);
            ggml_tensor *B = ggml_view_4d(ctx, xc, ns, ng, cps, 1, ns * sizeof(float), xc->nb[1], xc->nb[2],
                                          size_t(di) * sizeof(float));
            ggml_tensor *C = ggml_view_4d(ctx, xc, ns, ng, cps, 1, ns * sizeof(float), xc->nb[1], xc->nb[2],
                                          size_t(di + ng * ns) * sizeof(float));
            ggml_tensor *dt = ggml_view_2d(ctx, P, nh, cps, P->nb[1], col0 + size_t(di + cd) * sizeof(float));
            dt = ggml_reshape_3d(ctx, ggml_add(ctx, dt, w.dt_bias), nh, cps, 1);
            // The scan returns the states after its last cps - real + 1 columns;
            // the one after the last real column is the stream's next state.
            const int64_t keep = cps - in.real + 1;
            ggml_tensor *scan = ggml_ssm_scan(ctx, st.ssm[layer], xs, dt, w.a, B, C, g.state_index, keep);
            const int64_t n_state = ggml_nelements(st.ssm[layer]);
            updates.push_back(ggml_cpy(
                ctx, ggml_view_1d(ctx, scan, n_state, size_t(di * cps + (cps - in.real) * n_state) * sizeof(float)),
                st.ssm[layer]));
            // The scan result starts with di output values for each of the cps columns; the states
            // come after them.
            ggml_tensor *y = ggml_view_2d(ctx, scan, di, cps, size_t(di) * sizeof(float), 0);
            // The direct path: w.d has one factor per head, and the shape [1, nh] spreads it over
            // the head's hd values and over all columns.
            ggml_tensor *skip = ggml_mul(ctx, xs, ggml_reshape_2d(ctx, w.d, 1, nh));
            ys.push_back(ggml_add(ctx, y, ggml_reshape_2d(ctx, skip, di, cps)));
        }
        // The gate is taken for all columns of the call, padding included, to match the width that
        // join() gives the scan outputs.
        ggml_tensor *z = ggml_view_2d(ctx, P, di, in.columns, P->nb[1], 0);
        ggml_tensor *y = keep("trunk." + std::to_string(layer) + ".ssm_y", join(ys));
        y = ggml_mul(ctx, y, ggml_silu(ctx, ggml_cont(ctx, z)));
        // The norm runs over each of the ng groups separately, which needs di to divide by ng;
        // read_hparams() rejects a model where it does not.
        y = ggml_rms_norm(ctx, ggml_reshape_3d(ctx, y, di / ng, ng, in.columns), eps());
        y = ggml_mul(ctx, ggml_reshape_2d(ctx, y, di, in.columns), w.norm_gated);
        return ggml_mul_mat(ctx, w.out, y);
    }

    // [x1 cos - x2 sin ; x2 cos + x1 sin] over the halves of each head.
    ggml_tensor *rotate(ggml_tensor *x) {
        // The cosines and sines have shape [half, 1, N]: one set per column, shared by all heads
        // and by queries and keys alike. The head size must be even for the two halves to cover
        // it.
        const int64_t half = x->ne[0] / 2;
        ggml_tensor *x1 = ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
        ggml_tensor *x2 =
            ggml_view_3d(ctx, x, half, x->ne[1], x->ne[2], x->nb[1], x->nb[2], size_t(half) * sizeof(float));
        ggml_tensor *r1 = ggml_sub(ctx, ggml_mul(ctx, x1, g.rope_cos), ggml_mul(ctx, x2, g.rope_sin));
        ggml_tensor *r2 = ggml_add(ctx, ggml_mul(ctx, x2, g.rope_cos), ggml_mul(ctx, x1, g.rope_sin));
        return ggml_concat(ctx, r1, r2, 0);
    }

    // Returns the block's output without the residual. Projection and rotation cover all columns
    // together, then each stream attends over its own ring cache only, and the outputs are joined
    // again.
    ggml_tensor *attention(ggml_tensor *x, const AttnWeights &w, const AttnParams &p) {
        const size_t block = attn_block++;
        const int64_t h = p.head_dim, nh = p.num_heads, nkv = p.num_kv_heads, N = in.columns, cps = in.cps;
        // Queries are repeated up to at least kMinColumns rows and the surplus is cut off after
        // the attention. The repeat needs whole multiples, so cps 1 is taken four times and cps 2
        // twice, while a cps of 3 would not fit. The mask input is declared with the same row
        // count.
        const int64_t rows = std::max<int64_t>(cps, kMinColumns);
        ggml_tensor *qkv = ggml_mul_mat(ctx, w.qkv, rms(x, w.norm));
        const size_t f = sizeof(float);
        ggml_tensor *q = ggml_view_3d(ctx, qkv, h, nh, N, h * f, qkv->nb[1], 0);
        ggml_tensor *k = ggml_view_3d(ctx, qkv, h, nkv, N, h * f, qkv->nb[1], size_t(nh * h) * f);
        ggml_tensor *v =
            ggml_cont(ctx, ggml_view_3d(ctx, qkv, h, nkv, N, h * f, qkv->nb[1], size_t((nh + nkv) * h) * f));
        q = rotate(ggml_mul(ctx, ggml_rms_norm(ctx, q, eps()), w.q_norm));
        k = ggml_reshape_2d(ctx, rotate(ggml_mul(ctx, ggml_rms_norm(ctx, k, eps()), w.k_norm)), h * nkv, N);
        ggml_tensor *v2 = ggml_reshape_2d(ctx, v, h * nkv, N);
        std::vector<ggml_tensor *> outs;
        for (size_t i = 0; i < streams(); ++i) {
            StreamState &st = in.streams[i]->state;
            ggml_tensor *idx = g.write_idx[block * streams() + i];
            ggml_tensor *mask = g.mask[block * streams() + i];
            const int64_t first = int64_t(i) * cps;
            // The new keys and values go straight into the stream's cache at the rows in idx.
            // Reading through the returned tensors kc and vc, not the cache tensors, is what makes
            // the graph do the write before the lookup.
            ggml_tensor *kc = ggml_set_rows(ctx, st.k_cache[block], cols(k, first, cps), idx);
            ggml_tensor *vc = ggml_set_rows(ctx, st.v_cache[block], cols(v2, first, cps), idx);
            const int64_t cap = kc->ne[1];
            ggml_tensor *qi = ggml_view_3d(ctx, q, h, nh, cps, q->nb[1], q->nb[2], size_t(first) * q->nb[2]);
            if (rows > cps) qi = ggml_repeat_4d(ctx, qi, h, nh, rows, 1);
            // The cache keeps all key heads of a slot in one row; this view makes the head the
            // outer axis without copying. If there are fewer key heads than query heads, the
            // multiplication shares them in runs: with 8 and 2, query heads 0 to 3 use key head 0.
            ggml_tensor *keys = ggml_view_3d(ctx, kc, h, cap, nkv, kc->nb[1], h * f, 0);
            ggml_tensor *scores = ggml_mul_mat(ctx, keys, ggml_permute(ctx, qi, 0, 2, 1, 3));  // [cap, rows, nh]
            ggml_tensor *weights = ggml_soft_max_ext(ctx, scores, mask, 1.0f / std::sqrt(float(h)), 0.0f);
            ggml_tensor *vt = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_transpose(ctx, vc)), cap, h, nkv);
            ggml_tensor *o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, weights), 0, 2, 1, 3));
            outs.push_back(cols(ggml_reshape_2d(ctx, o, h * nh, rows), 0, cps));
        }
        ggml_tensor *o = ggml_reshape_3d(ctx, ggml_cont(ctx, join(outs)), h, nh, N);
        if (p.xsa) {
            // Each head's own value vector, projected out of its output.
            ggml_tensor *u = v;
            // Values are repeated per head in the same runs as in the lookup, so each output head
            // meets the value head it attended with.
            if (nh != nkv)
                u = ggml_reshape_3d(
                    ctx, ggml_repeat_4d(ctx, ggml_reshape_4d(ctx, v, h, 1, nkv, N), h, nh / nkv, nkv, N), h, nh, N);
            ggml_tensor *dot = ggml_sum_rows(ctx, ggml_mul(ctx, o, u));
            // The lower bound keeps an all-zero value vector from dividing by zero; the upper one
            // is the largest float and so does not limit. For o = (3, 4) and u = (1, 0) the
            // coefficient is 3 and the result (0, 4); with xsa_alpha 0.5 it is (1.5, 4).
            ggml_tensor *norm = ggml_clamp(ctx, ggml_sum_rows(ctx, ggml_mul(ctx, u, u)), 1e-12f, 3.4028235e38f);
            ggml_tensor *coef = ggml_div(ctx, dot, norm);
            if (p.xsa_alpha != 1.0f) coef = ggml_scale(ctx, coef, p.xsa_alpha);
            o = ggml_sub(ctx, o, ggml_mul(ctx, u, coef));
        }
        return ggml_mul_mat(ctx, w.out, ggml_reshape_2d(ctx, o, h * nh, N));
    }

    // Takes at most four sizes. Names may repeat, as they do for the write indices and masks, so
    // those inputs have to be reached through the tensors in CallGraph and not by name.
    ggml_tensor *input(ggml_type type, std::initializer_list<int64_t> ne, const char *name) {
        int64_t d[4] = {1, 1, 1, 1};
        int n = 0;
        for (int64_t v : ne) d[n++] = v;
        ggml_tensor *t = ggml_new_tensor(ctx, type, n, d);
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    }

    void build() {
        const Hparams &hp = m.hp;
        const int64_t N = in.columns, half = hp.attn.head_dim / 2;
        g.mel = input(GGML_TYPE_F32, {int64_t(hp.num_mels) * hp.t, N}, "fe.mel");
        g.energy = input(GGML_TYPE_F32, {1, N}, "fe.log_energy");
        g.state_index = input(GGML_TYPE_I32, {1}, "ssm.state_index");
        g.rope_cos = input(GGML_TYPE_F32, {half, 1, N}, "rope.cos");
        g.rope_sin = input(GGML_TYPE_F32, {half, 1, N}, "rope.sin");
        const std::vector<AttnBlock> blocks = attention_blocks(m);
        const StreamState &first = in.streams[0]->state;
        // Block-major order, the index attention() computes as block * streams + i. Mask width
        // comes from the first stream alone, so all streams of a call must have equal cache
        // capacities.
        for (size_t b = 0; b < blocks.size(); ++b) {
            for (size_t i = 0; i < streams(); ++i) {
                g.write_idx.push_back(input(GGML_TYPE_I64, {in.cps}, "attn.write_idx"));
                g.mask.push_back(
                    input(GGML_TYPE_F32, {first.capacity[b], std::max<int64_t>(in.cps, kMinColumns)}, "attn.mask"));
            }
        }
        ggml_tensor *x0 = ggml_concat(ctx, g.mel, g.energy, 0);
        // The previous column comes first and the current one second, which gives the 2 * in_width
        // rows that the mixer projection expects.
        ggml_tensor *x = ggml_concat(ctx, shifted(x0, &StreamState::prev_col), x0, 0);
        x = keep("mixer.out", rms(ggml_mul_mat(ctx, m.t.mixer_proj, x), m.t.mixer_norm));
        for (int32_t l = 0; l < hp.n_layers(); ++l) {
            const LayerWeights &w = m.t.layers[size_t(l)];
            const std::string name = "trunk." + std::to_string(l);
            ggml_tensor *s = hp.mamba_layer[size_t(l)] ? mamba(x, w.mamba, size_t(l)) : attention(x, w.attn, hp.attn);
            x = keep(name + ".out", ffn(ggml_add(ctx, x, keep(name + ".mix", s)), w.ffn));
        }
        ggml_tensor *trunk = keep("trunk.norm", rms(x, m.t.trunk_norm));

        ggml_tensor *a = ggml_mul_mat(ctx, m.t.vad_down, rms(trunk, m.t.vad_norm_in));
        a = ggml_add(ctx, a, attention(a, m.t.vad_attn, hp.vad_attn));
        a = keep("head.vad.hidden", ffn(a, m.t.vad_ffn));
        ggml_tensor *e = rms(a, m.t.vad_norm_out);
        g.vad_logit = ggml_add(ctx, ggml_mul_mat(ctx, m.t.vad_readout, e), m.t.vad_readout_b);
        g.la_logit = ggml_add(ctx, ggml_mul_mat(ctx, m.t.vad_la, e), m.t.vad_la_b);

        keep("head.vad.logit", g.vad_logit);
        // The turn branch sees the speech probability one frame late: each column gets that of the
        // column before it, and the first gets the one stored by the last call.
        ggml_tensor *speech =
            keep("head.turn.speech_in", shifted(ggml_sigmoid(ctx, g.vad_logit), &StreamState::prev_prob));
        ggml_tensor *embed = ggml_mul(ctx, ggml_repeat_4d(ctx, speech, hp.vad_embed_size, N, 1, 1), m.t.turn_embed_w);
        embed = keep("head.turn.embed", ggml_add(ctx, embed, m.t.turn_embed_b));
        ggml_tensor *turn_in = keep("head.turn.input", ggml_concat(ctx, rms(trunk, m.t.turn_norm_in), embed, 0));
        ggml_tensor *b = ggml_mul_mat(ctx, m.t.turn_down, turn_in);
        b = ggml_add(ctx, b, attention(b, m.t.turn_attn, hp.turn_attn));
        b = keep("head.turn.hidden", ffn(b, m.t.turn_ffn));
        g.turn_logits =
            ggml_add(ctx, ggml_mul_mat(ctx, m.t.turn_readout, rms(b, m.t.turn_norm_out)), m.t.turn_readout_b);
        keep("head.turn.logits", g.turn_logits);
        for (ggml_tensor *out : {g.vad_logit, g.la_logit, g.turn_logits}) ggml_set_output(out);

        g.graph = new_graph_checked(ctx, graph_nodes(m, streams()));
        // On failure g.graph stays null, while the rest of the CallGraph is still filled in, so
        // callers must test graph.
        if (!g.graph) return;
        ggml_build_forward_expand(g.graph, g.turn_logits);
        ggml_build_forward_expand(g.graph, g.la_logit);
        for (const auto &[name, t] : g.dumps) ggml_build_forward_expand(g.graph, t);
        // Besides coming last, these copies keep g.vad_logit in the graph when cps is 1: the turn
        // branch then reads only the stored probability, and the logit is reached through the copy
        // that replaces it.
        for (ggml_tensor *u : updates) ggml_build_forward_expand(g.graph, u);
    }
};

}  // namespace

// An upper estimate that has to grow when a layer gains operations. The 2 stands for the VAD and
// turn branches; 6 layers and 2 streams give 8 * 144 + 512 = 1664.
size_t graph_nodes(const Model &m, size_t streams) { return (size_t(m.hp.n_layers()) + 2) * (40 * streams + 64) + 512; }

CallGraph build_call_graph(ggml_context *ctx, const Model &m, const GraphInputs &in) {
    CallGraph g;
    Builder b{ctx, m, in, g, {}, 0};
    b.build();
    g.columns = in.columns;
    g.cps = in.cps;
    g.real = in.real;
    // The graph points directly at the state tensors of these streams, so it fits only the same
    // streams in the same order; the serials record which ones they were.
    for (const Stream *s : in.streams) g.serials.push_back(s->serial);
    return g;
}

}  // namespace auralith::sava
