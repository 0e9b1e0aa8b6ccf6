// The Silero family's GGUF load hook, the checks of its geometry, the tensor
// table and the derived weights both loaders prepare, and its record.
#include <algorithm>
#include <cstdio>

#include "ggml-alloc.h"
#include "gguf.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "silero_vad.h"

namespace auralith::silero_vad {
namespace {

// Turns a GGUF file into a ready model, and supplies the binding, placement and derivation steps
// that the legacy loader runs as well. The geometry is read and checked first, because the
// expected tensor shapes and the sizes of the derived matrices follow from it. Tensors are then
// bound by name, placed on the chosen backend, and read back to build the dense matrices and the
// host copies used by the recurrence. The results live in Model, whose destructor frees the
// derived part before the rest.
constexpr char kDefaultVariant[] = "silero-vad-v6.2";
// STFT samples of one window: the batch buffer holds 256 of them.
constexpr int64_t kMaxWindowStftValues = int64_t(1) << 18;

auralith_status invalid(const char *reason) {
    return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: invalid hparams: %s", kOwner, reason);
}

// Input width of encoder layer i: the padded bins for the first, channels after.
int64_t layer_input_width(const SileroHparams &hp, int i) { return i == 0 ? hp.n_bins_padded : hp.encoder_channels[i]; }

// The length must match exactly, since out is a fixed array inside SileroHparams; nothing is
// written to it on failure.
auralith_status read_array(const gguf_context *meta, const char *key, int32_t *out, size_t n) {
    std::vector<int32_t> v;
    if (kv_opt_i32_array(meta, key, v) != KV_READ || v.size() != n) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", kOwner,
                        key, n);
    }
    std::copy(v.begin(), v.end(), out);
    return AURALITH_STATUS_OK;
}

// Copies through the backend interface, so it works wherever the tensor's buffer lives. The byte
// count assumes F32 data, and the weights must already be filled.
std::vector<float> tensor_values(const ggml_tensor *t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

void upload(ggml_tensor *t, const std::vector<float> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

}  // namespace

// The derived buffer was allocated from the primary backend, so it is freed before the backends
// are released; the context with its tensor descriptors goes after the buffer.
Model::~Model() {
    guarded_buffer_free(derived_buffer);
    derived_buffer = nullptr;
    if (derived_ctx) ggml_free(derived_ctx);
    derived_ctx = nullptr;
    release_family_model(*this, weight_ctx, storage, backends, nullptr);
}

auralith_status read_hparams(const gguf_context *meta, SileroHparams &hp) {
    struct Scalar {
        const char *key;
        int32_t *field;
    };
    const Scalar scalars[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.hop_length", &hp.hop_length},
        {"stt.vad.frame_samples", &hp.frame_samples},
        {"stt.silero_vad.context_samples", &hp.context_samples},
        {"stt.silero_vad.reflect_pad", &hp.reflect_pad},
        {"stt.silero_vad.lstm_hidden", &hp.lstm_hidden},
    };
    for (const Scalar &s : scalars) {
        uint32_t v = 0;
        // A value above the int32 range turns negative here: 4294967295 becomes -1. The range
        // checks below therefore have to refuse negative values too.
        if (auralith_status st = kv_req_u32(meta, s.key, kOwner, v)) return st;
        *s.field = int32_t(v);
    }
    if (auralith_status st =
            read_array(meta, "stt.silero_vad.encoder_channels", hp.encoder_channels, kEncoderLayers + 1))
        return st;
    if (auralith_status st = read_array(meta, "stt.silero_vad.encoder_strides", hp.encoder_strides, kEncoderLayers))
        return st;

    if (hp.sample_rate != 16000) return invalid("stt.frontend.sample_rate must be 16000");
    if (hp.n_fft < 1 || hp.n_fft > 4096 || hp.n_fft % 2 != 0 || hp.hop_length < 1 || hp.hop_length > hp.n_fft)
        return invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
    if (hp.frame_samples < 1 || hp.frame_samples > 16000 || hp.context_samples < 0 ||
        hp.context_samples > hp.frame_samples)
        return invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
    // The defaults give 64 + 512 = 576 samples.
    hp.window_samples = hp.context_samples + hp.frame_samples;
    hp.n_bins = hp.n_fft / 2 + 1;
    // Rounds up to a multiple of 8, so 129 bins become 136.
    hp.n_bins_padded = (hp.n_bins + 7) / 8 * 8;
    // The reflection reads back as far as index window_samples - 1 - reflect_pad, which must not
    // fall below 0. The unsigned comparison also refuses a negative pad.
    if (uint32_t(hp.reflect_pad) >= uint32_t(hp.window_samples))
        return invalid("reflect_pad must be in [0, context + frame)");
    hp.padded_samples = hp.window_samples + hp.reflect_pad;
    if (hp.padded_samples < hp.n_fft) return invalid("padded frame shorter than n_fft");
    if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0)
        return invalid("lstm_hidden must be a positive multiple of 8");
    if (hp.encoder_channels[0] != hp.n_bins) return invalid("encoder_channels[0] must equal n_fft / 2 + 1");
    // Counts the full STFT frames that fit: (640 - 256) / 128 + 1 = 4 with the defaults. The check
    // above that the padded window is no shorter than n_fft keeps this at 1 or more.
    hp.steps[0] = (hp.padded_samples - hp.n_fft) / hp.hop_length + 1;
    for (int i = 0; i < kEncoderLayers; ++i) {
        if (hp.encoder_channels[i + 1] < 1 || hp.encoder_channels[i + 1] > 4096 || hp.encoder_strides[i] <= 0)
            return invalid("encoder channels and strides must be positive");
        // Output length of a kernel-3 convolution with padding 1. From 4 steps, strides 1, 2, 2, 1
        // give 4, 2, 1, 1.
        hp.steps[i + 1] = (hp.steps[i] - 1) / hp.encoder_strides[i] + 1;
    }
    // The gates' input matrix is only encoder_channels[4] wide, so a second remaining step would
    // not fit the product in the graph.
    if (hp.steps[kEncoderLayers] != 1) return invalid("the encoder must end on a single time step");
    // The dense layers and the batch of STFT frames are allocated from these
    // sizes; a file may not ask for more than a run can hold.
    bool too_large = int64_t(hp.steps[0]) * hp.n_fft > kMaxWindowStftValues;
    // The products are taken in 64 bits. With the defaults layer 0 is the largest: 4 x 136 = 544
    // inputs by 4 x 128 = 512 outputs, or 278,528 values.
    for (int i = 0; i < kEncoderLayers; ++i) {
        const int64_t in = int64_t(hp.steps[i]) * layer_input_width(hp, i);
        const int64_t out = int64_t(hp.steps[i + 1]) * hp.encoder_channels[i + 1];
        too_large = too_large || in > kMaxDenseValues || in * out > kMaxDenseValues;
    }
    if (too_large) return invalid("the encoder's dense layers exceed what a run can hold");
    return AURALITH_STATUS_OK;
}

// The derived fields come from their member defaults and are not recomputed, so a change to one of
// the basic defaults must be carried into them by hand.
SileroHparams legacy_hparams() { return SileroHparams{}; }

// Both loaders rely on these names, and the shapes come from hp, which must be filled first. With
// the defaults the basis is [256, 258] and the two LSTM matrices are [128, 512]. The lookups are
// not checked one by one; their outcome is returned once, from the binder's status.
auralith_status bind_tensors(ggml_context *ctx, const SileroHparams &hp, SileroTensors &t) {
    TensorBinder b(ctx, kOwner, nullptr, 0);
    const int64_t H4 = 4 * int64_t(hp.lstm_hidden);
    const int32_t *C = hp.encoder_channels;
    t.stft_basis = b.get("frontend.stft_basis", WeightKind::f32, {hp.n_fft, 2 * int64_t(hp.n_bins)});
    char name[64];
    for (int i = 0; i < kEncoderLayers; ++i) {
        std::snprintf(name, sizeof name, "enc.%d.conv.weight", i);
        t.conv_weight[i] = b.get(name, WeightKind::f32, {3, C[i], C[i + 1]});
        std::snprintf(name, sizeof name, "enc.%d.conv.bias", i);
        t.conv_bias[i] = b.get(name, WeightKind::f32, {C[i + 1]});
    }
    t.weight_ih = b.get("lstm.weight_ih", WeightKind::f32, {C[kEncoderLayers], H4});
    t.weight_hh = b.get("lstm.weight_hh", WeightKind::f32, {hp.lstm_hidden, H4});
    t.bias_ih = b.get("lstm.bias_ih", WeightKind::f32, {H4});
    t.bias_hh = b.get("lstm.bias_hh", WeightKind::f32, {H4});
    t.head_weight = b.get("head.weight", WeightKind::f32, {hp.lstm_hidden});
    t.head_bias = b.get("head.bias", WeightKind::f32, {1});
    return b.status();
}

auralith_status place_weights(Model &m, const auralith_model_params *params, const ModelFile *file,
                              gguf_context *meta) {
    ggml_backend_dev_t device = params ? static_cast<ggml_backend_dev_t>(params->device_handle) : nullptr;
    int32_t request = params ? params->backend_request : AURALITH_BACKEND_CPU;
    // Without params, or with an automatic request that names no device, the model goes to the
    // CPU; an explicit device keeps the automatic request as it is.
    if (request == AURALITH_BACKEND_AUTO && !device) request = AURALITH_BACKEND_CPU;
    if (auralith_status s = select_backend(request, device, kOwner, m.backends)) return s;
    m.primary_backend = m.backends.primary;
    m.backend_name = m.backends.primary ? ggml_backend_name(m.backends.primary) : backend_kind_name(m.backends.kind);
    if (!meta) return load_common::alloc_unmapped_weights(m.weight_ctx, m.backends, kOwner, m.storage);
    if (auralith_status s = load_common::place_weights(file, meta, m.weight_ctx, m.backends, params, kOwner, m.storage))
        return s;
    return load_common::read_unmapped_tensors(file, meta, m.weight_ctx, kOwner, m.storage);
}

// Needs weights that already hold their data, because it reads them back. It writes the padded
// basis, one dense matrix and bias per encoder layer and the summed gate bias to the primary
// backend, and leaves the hidden-state weights and the head in host vectors for lstm_head.
auralith_status build_derived(Model &m) {
    const SileroHparams &hp = m.hp;
    const int64_t N = hp.n_fft, B = hp.n_bins, Bp = hp.n_bins_padded, H = hp.lstm_hidden, H4 = 4 * H;
    // Ten descriptors are created: the basis, four matrices, four biases and the gate bias. A
    // further derived tensor beyond the one spare place needs a larger count.
    ggml_init_params ip = {11 * ggml_tensor_overhead(), nullptr, true};
    m.derived_ctx = ggml_init(ip);
    if (!m.derived_ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
    SileroDerived &d = m.d;
    d.basis = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, N, 2 * Bp);
    for (int i = 0; i < kEncoderLayers; ++i) {
        const int64_t in = int64_t(hp.steps[i]) * layer_input_width(hp, i);
        const int64_t out = int64_t(hp.steps[i + 1]) * hp.encoder_channels[i + 1];
        d.dense[i] = ggml_new_tensor_2d(m.derived_ctx, GGML_TYPE_F32, in, out);
        d.dense_bias[i] = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, out);
    }
    d.gate_bias = ggml_new_tensor_1d(m.derived_ctx, GGML_TYPE_F32, H4);
    m.derived_buffer = ggml_backend_alloc_ctx_tensors(m.derived_ctx, m.backends.primary);
    if (!m.derived_buffer) return AURALITH_STATUS_OUT_OF_MEMORY;
    // Marks the contents as weights, which ggml's scheduler takes into account when it assigns
    // operations to backends.
    ggml_backend_buffer_set_usage(m.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    // The real and imaginary halves at a row stride of Bp; the rows between stay zero.
    const std::vector<float> basis = tensor_values(m.t.stft_basis);
    // With the defaults the imaginary rows move from row 129 to row 136, where the graph's second
    // view begins. The zero rows in between yield zero power, so the padded bins have zero
    // magnitude.
    std::vector<float> padded(size_t(N * 2 * Bp), 0.0f);
    std::copy_n(basis.begin(), size_t(B * N), padded.begin());
    std::copy_n(basis.begin() + B * N, size_t(B * N), padded.begin() + Bp * N);
    upload(d.basis, padded);

    // Each kernel-3 convolution (padding 1, its stride) over the window's few
    // steps as one matrix: activations are step-major, step k of channel c at
    // k U + c.
    for (int i = 0; i < kEncoderLayers; ++i) {
        // U differs from Ci only in layer 0, where it is 136 against 129. The loop over c stops at
        // Ci, so the columns of the padded bins stay zero.
        const int64_t Ci = hp.encoder_channels[i], Co = hp.encoder_channels[i + 1], U = layer_input_width(hp, i);
        const int64_t in_steps = hp.steps[i], out_steps = hp.steps[i + 1], stride = hp.encoder_strides[i];
        const int64_t in = in_steps * U;
        const std::vector<float> w = tensor_values(m.t.conv_weight[i]);  // [3, Ci, Co]
        const std::vector<float> bias = tensor_values(m.t.conv_bias[i]);
        std::vector<float> dense(size_t(in * out_steps * Co), 0.0f);
        std::vector<float> dense_bias(size_t(out_steps * Co));
        for (int64_t j = 0; j < out_steps; ++j) {
            for (int64_t o = 0; o < Co; ++o) {
                const int64_t row = j * Co + o;
                // A convolution has one bias per output channel, so it is repeated for every
                // output step.
                dense_bias[size_t(row)] = bias[size_t(o)];
                for (int64_t l = 0; l < 3; ++l) {
                    // With stride 2, output step 0 covers input steps -1, 0 and 1, and step 1
                    // covers 1, 2 and 3. Steps outside the window are the convolution's zero
                    // padding and add nothing, so they are skipped.
                    const int64_t k = stride * j - 1 + l;
                    if (k < 0 || k >= in_steps) continue;
                    // Example for layer 1 with in = 512, U = 128, j = 1, o = 5, l = 2 and c = 10:
                    // k is 3, so row 69, column 394 takes w[(5 x 128 + 10) x 3 + 2] = w[1952].
                    for (int64_t c = 0; c < Ci; ++c)
                        dense[size_t(row * in + k * U + c)] = w[size_t((o * Ci + c) * 3 + l)];
                }
            }
        }
        upload(d.dense[i], dense);
        upload(d.dense_bias[i], dense_bias);
    }

    // The two biases are constant terms of the same gate sums, so one addition here saves one in
    // each graph run.
    std::vector<float> gate_bias = tensor_values(m.t.bias_ih);
    const std::vector<float> bias_hh = tensor_values(m.t.bias_hh);
    for (size_t r = 0; r < gate_bias.size(); ++r) gate_bias[r] += bias_hh[r];
    upload(d.gate_bias, gate_bias);

    const std::vector<float> w_hh = tensor_values(m.t.weight_hh);  // row r holds the H weights of gate row r
    // Transposed so that lstm_head can add hk times a contiguous run of 4H weights. With H = 128,
    // gate row 130 and hidden input 2, the value moves from index 16,642 to 2 x 512 + 130 = 1,154.
    m.w_hh_t.assign(size_t(H * H4), 0.0f);
    for (int64_t r = 0; r < H4; ++r)
        for (int64_t k = 0; k < H; ++k) m.w_hh_t[size_t(k * H4 + r)] = w_hh[size_t(r * H + k)];
    m.head_weight = tensor_values(m.t.head_weight);
    m.head_bias = tensor_values(m.t.head_bias)[0];
    return AURALITH_STATUS_OK;
}

// The steps in the callback depend on their order: binding needs the geometry and the tensor
// context, placement needs the bound context, and the derived weights need placed data. The first
// failing step ends the load with its status.
auralith_status load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    return load_family_model<Model>(silero_vad_ops, file, params, out,
                                    [](Model &m, const ModelFile *f, const auralith_model_params *p,
                                       gguf_context *&tensor_meta) -> auralith_status {
                                        m.variant = f->variant.empty() ? kDefaultVariant : f->variant;
                                        if (auralith_status s = read_hparams(f->gguf, m.hp)) return s;
                                        // A nonzero result means failure here, as with the status
                                        // values around it.
                                        if (open_tensor_meta(f, m.weight_ctx, tensor_meta)) {
                                            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                                                            "%s: failed to reopen \"%s\" for tensor data", kOwner,
                                                            f->path.c_str());
                                        }
                                        if (auralith_status s = bind_tensors(m.weight_ctx, m.hp, m.t)) return s;
                                        if (auralith_status s = place_weights(m, p, f, tensor_meta)) return s;
                                        if (auralith_status s = build_derived(m))
                                            return log_fail(s, "%s: derived weight allocation failed", kOwner);
                                        m.caps.features |= FEATURE_BASE;
                                        m.roles = ROLE_VAD;
                                        return AURALITH_STATUS_OK;
                                    });
}

}  // namespace auralith::silero_vad

namespace auralith {

const vad_ops silero_vad_vad_ops =
    checked_vad_ops<&silero_vad::info, &silero_vad::new_session, &silero_vad::reset, &silero_vad::process, nullptr>();

// More than a table of functions: model_of and info compare a model's arch with the address of
// this object to tell whether the model belongs to this family.
const arch_ops silero_vad_ops = make_family_ops("silero_vad", {.load = &silero_vad::load, .vad = &silero_vad_vad_ops});

}  // namespace auralith
