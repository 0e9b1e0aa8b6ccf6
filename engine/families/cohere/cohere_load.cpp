// Loading a cohere_asr model file: hyper-parameters, tokenizer, front end,
// weights, and the two fusions done once so that runs need not repeat them.
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <memory>

#include "blocks/fastconformer.h"
#include "cohere.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "model/token_ids.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith::cohere {
namespace {

// Turns an opened GGUF file into a ready CohereModel. load_into drives the work: it reads
// capabilities, tokenizer and hyper-parameters, builds the mel front end, binds tensors by name
// and shape, and then places their data on the backends. cohere_read_hparams refuses settings the
// graphs cannot run, and cohere_load_tensors relies on those checks. The batch-norm and query-bias
// fusions need real weight values, so they follow placement, and the repacking of matrix weights
// comes last because it works on the slots the fusions leave behind. A failing step returns its
// status at once, with whatever was built so far held by the model.
constexpr char kOwner[] = "cohere";
// The four float settings are required; the file gives no fixed window.
constexpr FrontendKeys kFrontendKeys = {true, false, false};

// The family's sizes, as the tensor tables name them.
enum : int32_t { kD, kE, kI, kL, kV, kExtents };
// L has no symbol here because no table below uses it; the decoder binding takes kL as a template
// argument instead.
constexpr Sym D{kD}, E{kE}, I{kI}, V{kV};

#define ROW(Record, member, name, kind, ...) AURALITH_TENSOR_ROW(Record, member, name, kind, __VA_ARGS__)

const EncDecNames kDecoderNames{"norm_ff", "ff.dense_in", "ff.dense_out", true};

// Maps encoder width D to decoder width E. Both are known from the hyper-parameters, so this table
// can be bound before the token embedding has been looked at.
constexpr TensorRow kProjection[] = {
    ROW(CohereWeights, proj_w, "enc_dec_proj.weight", matrix, D, E),
    ROW(CohereWeights, proj_b, "enc_dec_proj.bias", f32, E),
};

// These rows stand apart from kProjection because head.bias is sized by V, which is known only
// once the token embedding is bound.
constexpr TensorRow kHead[] = {
    ROW(CohereWeights, final_norm_w, "dec.final_norm.weight", f32, E),
    ROW(CohereWeights, final_norm_b, "dec.final_norm.bias", f32, E),
    ROW(CohereWeights, head_bias, "head.bias", f32, V),
};

#undef ROW

// A power of two has a single set bit, and subtracting one clears it: 512 & 511 is 0, while 400 &
// 399 is 384. The v > 0 test comes first because 0 & -1 is also 0 and would pass.
bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Host values of an F32 weight.
std::vector<float> host_values(const ggml_tensor *t) {
    // The tensor must be F32: the byte count below is elements times four, which would not match a
    // half-precision or quantized tensor. Reading through the backend call also works when the
    // data lies in device memory.
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Each fold carries the addresses of two slots inside m.w.enc_blocks, so that vector must not be
// resized while folds is in use. The context and buffer for the results go into the model, which
// has to keep them as long as the layers point at the folded tensors.
auralith_status fuse_batch_norm(CohereModel &m) {
    std::vector<BatchNormFold> folds;
    for (CohereEncoderBlockWeights &b : m.w.enc_blocks) {
        folds.push_back({b.bn_weight, b.bn_bias, b.bn_mean, b.bn_var, &b.layer.conv_bn_scale, &b.layer.conv_bn_shift});
    }
    return fold_batch_norm(folds, m.hp.d_model, m.backends.backends.back(), &m.bn_ctx, &m.bn_buffer);
}

// The query bias moves into both position biases: the content and position
// terms still see it, and the query projection runs without a bias.
auralith_status fuse_query_bias(CohereModel &m) {
    // Adding the bias to u and v gives the same attention scores: (q + b + u) · k equals (q + (u +
    // b)) · k. With q = 0.5, b = 0.1 and u = 0.2, both sides multiply k by 0.8.
    const size_t n = m.w.enc_blocks.size();
    if (n == 0) return AURALITH_STATUS_OK;
    // The context holds tensor headers only (no_alloc is true): two per block plus 256 spare
    // bytes. The data goes into the backend buffer allocated further down.
    ggml_init_params ip = {2 * ggml_tensor_overhead() * n + 256, nullptr, true};
    m.pos_bias_ctx = ggml_init(ip);
    if (!m.pos_bias_ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
    std::vector<std::pair<ggml_tensor *, ggml_tensor *>> fresh;
    for (CohereEncoderBlockWeights &b : m.w.enc_blocks) {
        const ggml_tensor *u = b.layer.attn_pos_bias_u, *v = b.layer.attn_pos_bias_v;
        // New tensors take the sums, so the loaded ones keep their values. They copy shape and
        // name, which lets graph code use them in place of the old ones.
        ggml_tensor *nu = ggml_new_tensor(m.pos_bias_ctx, GGML_TYPE_F32, ggml_n_dims(u), u->ne);
        ggml_tensor *nv = ggml_new_tensor(m.pos_bias_ctx, GGML_TYPE_F32, ggml_n_dims(v), v->ne);
        ggml_set_name(nu, ggml_get_name(u));
        ggml_set_name(nv, ggml_get_name(v));
        fresh.emplace_back(nu, nv);
    }
    // All headers must exist before this call, since it allocates whatever the context holds at
    // that moment. The context is already stored in the model, so a failure here leaves it to the
    // destructor.
    m.pos_bias_buffer = ggml_backend_alloc_ctx_tensors(m.pos_bias_ctx, m.backends.primary);
    if (!m.pos_bias_buffer) return AURALITH_STATUS_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m.pos_bias_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (size_t i = 0; i < n; ++i) {
        ConformerLayerWeights &l = m.w.enc_blocks[i].layer;
        const std::vector<float> bq = host_values(l.attn_q_b);
        std::vector<float> u = host_values(l.attn_pos_bias_u), v = host_values(l.attn_pos_bias_v);
        // One index runs over all three arrays, so the query bias must have as many values as each
        // position bias, with the heads laid out one after another in the same order.
        for (size_t c = 0; c < u.size(); ++c) {
            u[c] += bq[c];
            v[c] += bq[c];
        }
        ggml_backend_tensor_set(fresh[i].first, u.data(), 0, u.size() * sizeof(float));
        ggml_backend_tensor_set(fresh[i].second, v.data(), 0, v.size() * sizeof(float));
        // The slots change only after both uploads, and the query bias is dropped in the same
        // pass. Left in place it would count twice, and running the fusion again would find no
        // bias to read.
        l.attn_pos_bias_u = fresh[i].first;
        l.attn_pos_bias_v = fresh[i].second;
        l.attn_q_b = nullptr;
    }
    auralith_log(AURALITH_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", n);
    return AURALITH_STATUS_OK;
}

// The weights that only ever enter matrix products as their left operand (the
// token embedding is also read by row, so it stays).
std::vector<ggml_tensor **> product_weights(CohereWeights &w) {
    // The list holds addresses of slots, not tensors, so the repacking can put another tensor into
    // a slot. The addresses stay valid only while the block vectors keep their size. For 24
    // encoder blocks it has 2 + 24 × 9 = 218 entries before the decoder adds its own.
    std::vector<ggml_tensor **> out = {&w.pre_encode.out_w, &w.proj_w};
    for (CohereEncoderBlockWeights &b : w.enc_blocks) {
        ConformerLayerWeights &l = b.layer;
        for (ggml_tensor **t : {&l.ff1_w1, &l.ff1_w2, &l.ff2_w1, &l.ff2_w2, &l.attn_q_w, &l.attn_k_w, &l.attn_v_w,
                                &l.attn_out_w, &l.attn_pos_w}) {
            out.push_back(t);
        }
    }
    encdec_product_slots(w.dec_blocks, out);
    return out;
}

// Every id the run may feed to the token embedding must name one of its rows.
auralith_status check_token_ids(const CohereModel &m) {
    // In ggml's order ne[1] counts the rows, one per token id. Spare rows are accepted, so 16000
    // pieces with 16384 rows pass, but a piece without a row is refused.
    const int64_t rows = m.w.token_emb->ne[1];
    if (int64_t(m.tok.pieces.size()) > rows) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "cohere: tokenizer has %zu pieces but dec.embed.token.weight has only %" PRId64 " rows",
                        m.tok.pieces.size(), rows);
    }
    // The bound handed over is the piece count, which is the tighter one, since the check above
    // has shown it to be no larger than the row count.
    return check_tokenizer_ids(kOwner, m.tok, m.eos_id, m.bos_id, int64_t(m.tok.pieces.size()));
}

// tensor_meta is a reference to the caller's pointer. On an early return it still holds the
// metadata, so the caller can free it; on the way to success it is freed and nulled here.
auralith_status load_into(CohereModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    const gguf_context *meta = file->gguf;
    m.variant = file->variant.empty() ? "cohere-asr" : file->variant;
    // These values go in before read_capabilities, which receives the same record; set afterwards
    // they would overwrite what it put there.
    m.caps.sample_rate = 16000;
    m.caps.translate = false;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    m.caps.features = FEATURE_BASE;
    // This form of test depends on AURALITH_STATUS_OK being zero: any other status converts to
    // true and ends the load.
    if (auralith_status s = read_capabilities(meta, m.caps)) return s;
    if (auralith_status s = read_language_lists(meta, m)) return s;
    if (auralith_status s = tokenizer_load(m.tok, meta)) return s;
    if (cohere_read_hparams(meta, m.hp) != AURALITH_STATUS_OK) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    const CohereHParams &hp = m.hp;

    if (auralith_status s =
            set_max_audio_ms(m.caps, hp.pos_emb_max_len, hp.subsampling_factor, hp.hop_length, hp.sample_rate, kOwner))
        return s;
    // Every run of a model whose hop passes its frame would fail.
    if (auralith_status s = check_frontend_hop(hp, kOwner)) return s;
    // The fourth value is the audio time of one encoder frame in milliseconds. A subsampling of 8
    // with a hop of 160 at 16000 Hz gives 8 × 160 × 1000 / 16000 = 80. The product starts with a
    // double, so it cannot overflow int32_t.
    if (hp.max_seq_len > 0 && hp.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
        set_context_budget(
            m.caps,
            {hp.max_seq_len, 10, 2, double(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate,
             2 * int64_t(hp.dec_n_layers) * hp.hidden},
            true);
    }

    // This counts tokenizer pieces. The head is sized by the rows of the embedding instead, and
    // those can be more.
    m.vocab_size = int32_t(m.tok.pieces.size());
    m.decoder_start_id = hp.decoder_start_id;
    m.bos_id = m.tok.bos_id;
    m.eos_id = m.tok.eos_id;
    // A greedy token is never negative, so an id of -1 would never match and each decode would run
    // on to its budget or the end of the cache.
    if (m.eos_id < 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    }

    // The file's "hann" is the symmetric window.
    if (auralith_status s =
            build_mel_frontend(meta, file, hp, "hann_symmetric", "per_feature", kOwner, m.frontend, m.has_frontend))
        return s;

    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    // Binding and the id check look at names and shapes only, so a mismatched file is refused
    // before its weight data is placed.
    if (auralith_status s = cohere_load_tensors(m.weight_ctx, hp, m.w)) return s;
    if (auralith_status s = check_token_ids(m)) return s;

    if (auralith_status s =
            place_family_weights(m, file, tensor_meta, m.weight_ctx, params, kOwner, m.backends, m.storage)) {
        return s;
    }
    // Nulling the reference keeps the caller's cleanup from freeing the metadata a second time.
    gguf_free(tensor_meta);
    tensor_meta = nullptr;

    if (auralith_status s = fuse_batch_norm(m)) return s;
    if (auralith_status s = fuse_query_bias(m)) return s;
    // The half-precision pointwise kernels stay as mapped: the encoder widens
    // them to float32 in its graph, which costs about 1 % of its time where
    // float32 copies beside them cost 2x their 144 MiB (at 24 x 1024).
    if (auralith_status s = encdec_fuse_self_qkv(m.backends, m.w.dec_blocks, kOwner, m.storage)) return s;
    // The slots are collected after the self-attention fusion, so the list holds them as that step
    // left the decoder blocks.
    return load_common::repack_matrix_weights(m.backends, product_weights(m.w), kOwner, m.storage);
}

}  // namespace

// Frees what fuse_query_bias made. A load can stop before that step or between its context and its
// buffer, so one or both may be unset here.
CohereModel::~CohereModel() { release_buffer_and_ctx(pos_bias_buffer, pos_bias_ctx); }

auralith_status cohere_read_hparams(const gguf_context *ctx, CohereHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (read_encdec_encoder_keys(ctx, "stt.cohere.", kOwner, true, hp, hp.d_model, hp.d_ff))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (kv_req_sizes(ctx, kOwner,
                     {{"stt.cohere.decoder.n_layers", &hp.dec_n_layers},
                      {"stt.cohere.decoder.hidden_size", &hp.hidden},
                      {"stt.cohere.decoder.n_heads", &hp.dec_n_heads},
                      {"stt.cohere.decoder.inner_size", &hp.inner},
                      {"stt.cohere.decoder.max_seq_len", &hp.max_seq_len}})) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    if (kv_req_string(ctx, "stt.cohere.decoder.activation", kOwner, hp.activation) ||
        kv_req_size(ctx, "stt.cohere.decoder_start_token_id", kOwner, hp.decoder_start_id) ||
        kv_bool_or(ctx, "stt.cohere.head.log_softmax", kOwner, true, hp.log_softmax) ||
        kv_bool_or(ctx, "stt.cohere.head.tied_weights", kOwner, true, hp.tied_weights) ||
        read_frontend_settings(ctx, kFrontendKeys, kOwner, hp)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }

    if (auralith_status s = check_encdec_encoder(hp, hp.d_model, hp.d_ff, kOwner)) return s;
    // The position table pairs a sine with a cosine per frequency.
    if (hp.d_model % 2 != 0)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "cohere: encoder d_model (%d) must be even", hp.d_model);
    // An even kernel cannot pad symmetrically: the convolution would lose a frame.
    if (hp.conv_kernel % 2 == 0)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "cohere: encoder conv_kernel (%d) must be odd",
                        hp.conv_kernel);
    // This has to come before the remainder by dec_n_heads below, which would divide by zero for a
    // head count of 0.
    if (hp.dec_n_layers < 1 || hp.hidden < 1 || hp.dec_n_heads < 1 || hp.inner < 1 || hp.max_seq_len < 1) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "cohere: decoder hparams must be positive");
    }
    // The per-run graphs and their header contexts are sized for these depths;
    // a deeper file would overrun them inside ggml.
    if (auralith_status s = check_layer_caps(kOwner, hp.enc_n_layers, kEncoderGraph, hp.dec_n_layers, kDecoderGraph))
        return s;
    // Heads split the width evenly: 1024 with 8 heads gives 128 values each, while 1024 with 6
    // leaves a remainder and is refused.
    if (hp.hidden % hp.dec_n_heads != 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "cohere: decoder hidden (%d) not divisible by n_heads (%d)",
                        hp.hidden, hp.dec_n_heads);
    }
    // A length equal to the prompt passes. Such a model runs the prompt but has no room for a
    // further step, so its token budget comes out as 0.
    if (hp.max_seq_len < kPromptLength) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "cohere: decoder max_seq_len (%d) is shorter than the %d-token prompt", hp.max_seq_len,
                        kPromptLength);
    }
    if (auralith_status s = check_encdec_activation(hp, kOwner)) return s;
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    // The comparisons are negated so that NaN is refused too: any comparison with NaN is false,
    // and the negation makes it an error. An empty band with f_min equal to f_max also fails.
    if (!(hp.f_min >= 0.0f) || !(hp.f_min < hp.f_max)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "cohere: frontend mel band invalid: f_min=%f f_max=%f",
                        double(hp.f_min), double(hp.f_max));
    }
    if (hp.fe_type != "mel")
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "cohere: unsupported frontend type \"%s\" (only \"mel\")",
                        hp.fe_type.c_str());
    // The accepted names must agree with what load_into hands to build_mel_frontend, which is
    // fixed there as "hann_symmetric" and "per_feature" and not taken from hp.
    if (hp.window != "hann") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
    }
    if (hp.normalize != "per_feature") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                        hp.normalize.c_str());
    }
    if (!power_of_two(hp.n_fft))
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
        return log_fail(
            AURALITH_STATUS_GGUF_LOAD_ERROR,
            "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
            hp.pad_mode.c_str());
    }
    return AURALITH_STATUS_OK;
}

auralith_status cohere_load_tensors(ggml_context *ctx, const CohereHParams &hp, CohereWeights &w) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The encoder is FastConformer's layout with every bias and a batch norm;
    // its two folded slots are filled after the load.
    const FastConformerDims dims{
        hp.d_model,  hp.d_ff, hp.enc_n_heads,       hp.conv_kernel, true, true, hp.subsampling_channels,
        hp.num_mels, false,   hp.subsampling_factor};
    if (auralith_status s = bind_fastconformer_pre_encode(ctx, "enc.pre_encode.", dims, kOwner, w.pre_encode)) return s;
    std::vector<FastConformerLayer> layers;
    if (auralith_status s = bind_fastconformer_layers(ctx, "enc.blocks.", hp.enc_n_layers, dims, kOwner, layers))
        return s;
    // One fresh entry per layer, so loading into a used CohereWeights leaves no old pointers
    // behind.
    w.enc_blocks.assign(layers.size(), {});
    for (size_t i = 0; i < layers.size(); ++i) {
        CohereEncoderBlockWeights &e = w.enc_blocks[i];
        ggml_tensor *const *slot = layers[i].slot;
        e.layer = fastconformer_layer_weights(layers[i], true);
        // The four raw batch-norm tensors are kept beside the layer because fuse_batch_norm needs
        // their values, which are not there yet at binding time.
        e.bn_weight = slot[FC_CONV_BN_W], e.bn_bias = slot[FC_CONV_BN_B];
        e.bn_mean = slot[FC_CONV_BN_MEAN], e.bn_var = slot[FC_CONV_BN_VAR];
    }
    int64_t x[kExtents] = {};
    x[kD] = hp.d_model, x[kE] = hp.hidden, x[kI] = hp.inner, x[kL] = hp.max_seq_len;
    TensorBinder bind(ctx, kOwner, x, kExtents);
    bind.bind(w, kProjection);
    if (bind.failed()) return bind.status();

    if (auralith_status s = bind_token_embedding(ctx, hp.hidden, 0, kOwner, w.token_emb)) return s;
    // V is not a hyper-parameter; it is read from the embedding's row count. It must be set before
    // the decoder binding, because kHead sizes head.bias by it.
    x[kV] = w.token_emb->ne[1];
    return bind_encdec_decoder<kE, kV, kL>(bind, w, w.dec_blocks, hp.dec_n_layers, "dec.blocks.%d.", kDecoderNames,
                                           x[kE], x[kI], kHead);
}

}  // namespace auralith::cohere

namespace auralith {

// load_into is a template argument of the load hook, so its signature has to stay as the hook
// expects. The run entry point hands this same table to encdec_run_checks.
const arch_ops cohere_asr_ops =
    make_family_ops("cohere_asr", {.load = &family_load_hook<cohere::CohereModel, cohere_asr_ops, cohere::load_into>,
                                   .init_context = &cohere::init_context,
                                   .run = &cohere::run,
                                   .run_batch = &cohere::run_batch});

}  // namespace auralith
