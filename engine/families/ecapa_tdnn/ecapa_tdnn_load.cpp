// ECAPA-TDNN's model file: keys, labels, tensors, the Q8_0 weights widened to
// F16 while they are read, the derived first-layer weight, the load hook and
// the family's registry record.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "ecapa_tdnn.h"
#include "gguf.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith {
namespace ecapa_tdnn {
namespace {

constexpr char kOwner[] = "ecapa_tdnn";
constexpr char kDefaultVariant[] = "lang-id-voxlingua107-ecapa";

// One value per stage: the first layer, the blocks, then the MFA layer. out is written only after
// both checks pass.
auralith_status req_i32x5(const gguf_context *ctx, const char *key, int32_t (&out)[kStages]) {
    std::vector<int32_t> v;
    if (kv_opt_i32_array(ctx, key, v) != KV_READ) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: required KV \"%s\" missing or not an int32 array", kOwner,
                        key);
    }
    // The copy below writes as many values as the file holds, so a longer array would run past the
    // end of out.
    if (v.size() != size_t(kStages)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: KV \"%s\" has %zu entries, expected %zu", kOwner, key,
                        v.size(), size_t(kStages));
    }
    std::copy(v.begin(), v.end(), out);
    return AURALITH_STATUS_OK;
}

// Reads without judging the values, which is left to check_keys, and stops at the first key that
// fails, so hp can be left partly filled.
auralith_status read_keys(const gguf_context *ctx, EcapaHparams &hp) {
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.frontend.sample_rate", &hp.sample_rate},
                                          {"stt.frontend.n_fft", &hp.n_fft},
                                          {"stt.frontend.hop_length", &hp.hop_length},
                                          {"stt.frontend.win_length", &hp.win_length},
                                          {"stt.frontend.num_mels", &hp.num_mels}},
                                         HighSize::wrap)) {
        return s;
    }
    if (auralith_status s = kv_req_string(ctx, "stt.frontend.window", kOwner, hp.window)) return s;
    if (auralith_status s = kv_req_string(ctx, "stt.frontend.pad_mode", kOwner, hp.pad_mode)) return s;
    if (auralith_status s = kv_req_f32(ctx, "stt.frontend.log_clamp_min", kOwner, hp.log_clamp_min)) return s;
    if (auralith_status s = kv_req_f32(ctx, "stt.frontend.top_db", kOwner, hp.top_db)) return s;
    if (auralith_status s = kv_req_string(ctx, "stt.frontend.normalize", kOwner, hp.normalize)) return s;
    if (auralith_status s = req_i32x5(ctx, "stt.ecapa_tdnn.channels", hp.channels)) return s;
    if (auralith_status s = req_i32x5(ctx, "stt.ecapa_tdnn.kernel_sizes", hp.kernel_sizes)) return s;
    if (auralith_status s = req_i32x5(ctx, "stt.ecapa_tdnn.dilations", hp.dilations)) return s;
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.ecapa_tdnn.res2net_scale", &hp.res2net_scale},
                                          {"stt.ecapa_tdnn.se_channels", &hp.se_channels},
                                          {"stt.ecapa_tdnn.attention_channels", &hp.attention_channels}},
                                         HighSize::wrap)) {
        return s;
    }
    if (auralith_status s = kv_req_f32(ctx, "stt.ecapa_tdnn.asp_eps", kOwner, hp.asp_eps)) return s;
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.ecapa_tdnn.embedding_dim", &hp.embedding_dim},
                                          {"stt.ecapa_tdnn.classifier_hidden", &hp.classifier_hidden}},
                                         HighSize::wrap)) {
        return s;
    }
    return kv_req_f32(ctx, "stt.ecapa_tdnn.classifier_leaky_slope", kOwner, hp.classifier_leaky_slope);
}

// Code further on divides by, multiplies and allocates from these values without checking them
// again, so a new assumption about the file's sizes belongs here.
auralith_status check_keys(const EcapaHparams &hp) {
    constexpr auralith_status kBad = AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (!usable_norm_eps(hp.asp_eps))
        return log_fail(kBad, "%s: asp_eps (%g) must be a finite value >= 0", kOwner, double(hp.asp_eps));
    if (hp.sample_rate != 16000)
        return log_fail(kBad, "%s: stt.frontend.sample_rate is %d; only 16000 is supported", kOwner, hp.sample_rate);
    if (hp.n_fft <= 0 || hp.hop_length <= 0 || hp.win_length <= 0 || hp.num_mels <= 0) {
        return log_fail(kBad,
                        "%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
                        kOwner, hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
    }
    if (hp.win_length > hp.n_fft)
        return log_fail(kBad, "%s: frontend win_length (%d) > n_fft (%d)", kOwner, hp.win_length, hp.n_fft);
    if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" || hp.normalize != "sentence_mean") {
        return log_fail(kBad, "%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", kOwner,
                        hp.window.c_str(), hp.pad_mode.c_str(), hp.normalize.c_str());
    }
    for (int32_t i = 0; i < kStages; ++i) {
        const int32_t k = hp.kernel_sizes[i], d = hp.dilations[i];
        // An odd kernel spans an even number of steps, so the padding splits equally: k = 3, d = 2
        // spans 4, two on each side. With k = 4, d = 1 the span of 3 would leave the output off
        // centre or of another length.
        if (k < 1 || k % 2 == 0 || d < 1) {
            return log_fail(kBad, "%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", kOwner, i, k,
                            d);
        }
    }
    // The graph applies this stage as matrix products on single frames, with no taps and no
    // padding.
    if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1) {
        return log_fail(kBad, "%s: MFA stage must be k=1 d=1, got k=%d d=%d", kOwner, hp.kernel_sizes[4],
                        hp.dilations[4]);
    }
    // Each block adds its input to its output, and the loader binds all blocks with the one width
    // C.
    for (int32_t i = 1; i <= kBlocks; ++i) {
        if (hp.channels[i] != hp.channels[0]) {
            return log_fail(kBad, "%s: channels[%d] = %d differs from channels[0] = %d", kOwner, i, hp.channels[i],
                            hp.channels[0]);
        }
    }
    // Computed in 64 bits, as three times a large int32 value from the file would overflow.
    if (int64_t(hp.channels[4]) != 3 * int64_t(hp.channels[0])) {
        return log_fail(kBad, "%s: MFA channels %d must equal %d x block channels %d", kOwner, hp.channels[4], 3,
                        hp.channels[0]);
    }
    // The graph is built for kRes2Scale chunks of C / kRes2Scale channels, so another scale cannot
    // run and a remainder would lose channels.
    if (hp.res2net_scale != kRes2Scale || hp.channels[0] < 1 || hp.channels[0] % kRes2Scale != 0) {
        return log_fail(kBad, "%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", kOwner, kRes2Scale,
                        hp.res2net_scale, hp.channels[0]);
    }
    // Bounds the tables, the graph and the sizes derived from the widths.
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    // ecapa_tdnn_graph_nodes sizes the graph from these taps, with kMaxKernel in its upper limit.
    // The MFA kernel is already fixed at 1, and the first layer's kernel is limited by the product
    // check at the end.
    for (int32_t i = 1; i <= kBlocks; ++i) {
        if (hp.kernel_sizes[i] > kMaxKernel) {
            return log_fail(kBad, "%s: stage %d kernel %d exceeds the %d taps the graph holds", kOwner, i,
                            hp.kernel_sizes[i], kMaxKernel);
        }
    }
    // channels[0] to channels[3] need no entry, being a third of channels[4] by the checks above.
    const int32_t widths[] = {hp.channels[4], hp.se_channels, hp.attention_channels, hp.embedding_dim,
                              hp.classifier_hidden};
    for (int32_t w : widths) {
        if (w > kMaxLayerWidth) return log_fail(kBad, "%s: a layer width of %d exceeds %d", kOwner, w, kMaxLayerWidth);
    }
    if (int64_t(hp.num_mels) * hp.kernel_sizes[0] > kMaxLayerWidth) {
        return log_fail(kBad, "%s: the first layer's %d x %d inputs exceed %d", kOwner, hp.num_mels, hp.kernel_sizes[0],
                        kMaxLayerWidth);
    }
    return AURALITH_STATUS_OK;
}

// Codes and names must both be present, while aliases may be absent. The number of codes later
// becomes the width of the classifier's output.
auralith_status read_labels(const gguf_context *ctx, LabelTable &labels) {
    std::vector<std::string> codes, names, aliases;
    if (kv_opt_string_array(ctx, "stt.langid.labels.codes", codes) != KV_READ ||
        kv_opt_string_array(ctx, "stt.langid.labels.names", names) != KV_READ) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: stt.langid.labels.codes / names missing or not string arrays", kOwner);
    }
    // Only a wrong type is an error here; with the key absent the list stays empty and the table
    // has codes alone.
    if (kv_opt_string_array(ctx, "stt.langid.labels.aliases", aliases) == KV_WRONG_TYPE) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: stt.langid.labels.aliases is not a string array", kOwner);
    }
    return ecapa_tdnn_build_labels(std::move(codes), std::move(names), aliases, kOwner, labels);
}

// The front end of the keys, with the file's filterbank.
auralith_status build_frontend(Model &m, const ModelFile *file) {
    const EcapaHparams &hp = m.hp;
    // No pre-emphasis, no window table, no band limits: the defaults.
    MelConfig mc = mel_config_from(hp, hp.window.c_str(), hp.normalize.c_str());
    mc.log_clamp_min = hp.log_clamp_min;
    mc.top_db = hp.top_db;
    // A real transform of n_fft samples has n_fft / 2 + 1 bins, so n_fft = 400 gives 201, and 60
    // mels then need 60 x 201 = 12060 values.
    const size_t expected = size_t(hp.num_mels) * size_t(hp.n_fft / 2 + 1);
    if (load_common::read_tensor_data(file->gguf, file, "frontend.mel_filterbank", expected, kOwner,
                                      mc.mel_filterbank) != 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)", kOwner,
                        expected);
    }
    mel_frontend_init(m.frontend, mc);
    // Set only after the init, because the destructor uses it to decide whether there is a front
    // end to release.
    m.has_frontend = true;
    return AURALITH_STATUS_OK;
}

// Q8_0 tensors become F16 in place; the file's types were checked already.
int32_t widen_q8_0_tensors(ggml_context *weights) {
    // Changes the descriptors alone, since no data has been read yet. It has to run before
    // place_weights, so that memory is laid out for F16, and stream_weights later recognises these
    // tensors by Q8_0 in the file against F16 here.
    int32_t n = 0;
    for (ggml_tensor *t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        if (t->type != GGML_TYPE_Q8_0) continue;
        t->type = GGML_TYPE_F16;
        // Q8_0 strides count blocks of 32 values, so all four are rebuilt for 2-byte elements. A
        // 64 x 10 tensor gets 2, 128, 1280 and 1280.
        t->nb[0] = 2;
        t->nb[1] = 2 * size_t(t->ne[0]);
        t->nb[2] = t->nb[1] * size_t(t->ne[1]);
        t->nb[3] = t->nb[2] * size_t(t->ne[2]);
        ++n;
    }
    if (n > 0) auralith_log(AURALITH_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", kOwner, n);
    return n;
}

// Block 0's kernel [F, C, K] as one [R, C] matrix over the im2col rows:
// row c holds tap j's F values at j x F, zeros past F x K.
auralith_status build_derived_weight(Model &m) {
    // Needs the kernel's data in place, so it runs after stream_weights. The original kernel stays
    // bound, and the copy lives in a context and buffer of its own.
    const EcapaHparams &hp = m.hp;
    ggml_tensor *src = m.t.blk0_weight;
    // The last field turns off data allocation, so this context holds only the tensor's
    // description; the values get their memory from the backend below.
    ggml_init_params ip = {4 * ggml_tensor_overhead(), nullptr, true};
    m.derived_ctx = ggml_init(ip);
    if (!m.derived_ctx) return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "%s: derived weight allocation failed", kOwner);
    const int64_t F = hp.num_mels, C = hp.channels[0], K = hp.kernel_sizes[0], R = im2col_row(hp);
    ggml_tensor *d = ggml_new_tensor_2d(m.derived_ctx, src->type, R, C);
    ggml_set_name(d, "blk.0.conv.weight.im2col");
    m.derived_buffer = ggml_backend_alloc_ctx_tensors(m.derived_ctx, m.backends.primary);
    if (!m.derived_buffer)
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "%s: derived weight allocation failed", kOwner);
    ggml_backend_buffer_set_usage(m.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Offsets below are counted in single elements, which a block format such as Q8_0 does not
    // allow; the widening to F16 has happened by now.
    const size_t es = ggml_type_size(src->type);
    // The image starts as zeros, so the columns past F x K add nothing to the product, whatever
    // the row padding is.
    std::vector<uint8_t> from(ggml_nbytes(src)), image(ggml_nbytes(d), 0);
    // The kernel may sit in device memory, so it is fetched to the host, rearranged there and sent
    // back in one piece.
    ggml_backend_tensor_get(src, from.data(), 0, from.size());
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t j = 0; j < K; ++j) {
            // Swaps the tap and output-channel axes, moving F values at a time. With F = 2, C = 3,
            // K = 2 and R = 4, tap 1 of channel 1 moves from element (1 x 3 + 1) x 2 = 8 to
            // element 1 x 4 + 1 x 2 = 6.
            std::memcpy(image.data() + size_t(c * R + j * F) * es, from.data() + size_t((j * C + c) * F) * es,
                        size_t(F) * es);
        }
    }
    ggml_backend_tensor_set(d, image.data(), 0, image.size());
    m.t.blk0_weight_im2col = d;
    return AURALITH_STATUS_OK;
}

}  // namespace

// The derived buffer was allocated from backends.primary, so it goes before release_family_model
// is handed the backends. A load that stopped early also ends here, which is why the context and
// the front end are tested first.
Model::~Model() {
    if (derived_ctx) ggml_free(derived_ctx);
    derived_ctx = nullptr;
    guarded_buffer_free(derived_buffer);
    derived_buffer = nullptr;
    release_family_model(*this, weight_ctx, storage, backends, has_frontend ? &frontend : nullptr);
    has_frontend = false;
}

// Leaves n_labels alone: that comes from the label table, and ecapa_tdnn_load has to set it before
// the tensors are bound.
auralith_status ecapa_tdnn_read_hparams(const gguf_context *ctx, EcapaHparams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s = read_keys(ctx, hp)) return s;
    return check_keys(hp);
}

// The index maps each code and each alias to a position in codes, which is also the position in
// names. With codes en, de and the alias eng=en, both en and eng lead to 0. out is written only at
// the end, so a failure leaves it as it was.
auralith_status ecapa_tdnn_build_labels(std::vector<std::string> codes, std::vector<std::string> names,
                                        const std::vector<std::string> &aliases, const char *owner, LabelTable &out) {
    constexpr auralith_status kBad = AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (codes.empty() || codes.size() != names.size())
        return log_fail(kBad, "%s: label table: %zu codes vs %zu names", owner, codes.size(), names.size());
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty())
            return log_fail(kBad, "%s: label table: %s '%s'", owner, "empty code at index", std::to_string(i).c_str());
        // emplace keeps an existing entry and reports false, which is how a repeated code shows
        // up.
        if (!index.emplace(codes[i], int32_t(i)).second)
            return log_fail(kBad, "%s: label table: %s '%s'", owner, "duplicate code", codes[i].c_str());
    }
    for (const std::string &entry : aliases) {
        // The first equals sign splits the entry, so an alias cannot contain one but a code can:
        // a=b=c makes a an alias of b=c. An entry with nothing before or after the sign is
        // rejected.
        const size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size())
            return log_fail(kBad, "%s: label table: %s '%s'", owner, "malformed alias (want alias=code)",
                            entry.c_str());
        const std::string code = entry.substr(eq + 1);
        const auto it = index.find(code);
        // The index also holds the aliases added so far, so finding the name is not enough. After
        // eng=en, the entry x=eng finds position 0, but codes[0] is en and not eng, so an alias of
        // an alias is refused.
        if (it == index.end() || codes[size_t(it->second)] != code)
            return log_fail(kBad, "%s: label table: %s '%s'", owner, "alias names an unknown code", entry.c_str());
        if (!index.emplace(entry.substr(0, eq), it->second).second)
            return log_fail(kBad, "%s: label table: %s '%s'", owner, "alias collides with a code or another alias",
                            entry.c_str());
    }
    // Moved only here, because the alias loop still compares against codes.
    out.codes = std::move(codes);
    out.names = std::move(names);
    out.index = std::move(index);
    return AURALITH_STATUS_OK;
}

// Binds each tensor by name, type class and shape; no data is read. hp must have passed check_keys
// and n_labels must be set, since both decide the expected shapes. Shapes are in ggml order, so a
// matrix is {inputs, outputs}.
auralith_status ecapa_tdnn_load_tensors(ggml_context *weights, const EcapaHparams &hp, EcapaTensors &t) {
    using K = WeightKind;
    TensorBinder b(weights, kOwner, nullptr, 0);
    const int64_t F = hp.num_mels, C = hp.channels[0], W = C / kRes2Scale, M = hp.channels[4];
    const int64_t A = hp.attention_channels, S = hp.se_channels, E = hp.embedding_dim, H = hp.classifier_hidden;
    const int64_t N = hp.n_labels;
    // Convolutions keep weight and bias under .conv while plain matrices do not, but the bn names
    // are alike for both. So blk.1.res2.0 has .conv.bias and .bn.scale, and blk.1.tdnn1 has .bias
    // and .bn.scale.
    auto conv_bn = [&](const std::string &p, const char *weight, K kind, std::initializer_list<int64_t> shape,
                       int64_t width, ConvBnWeights &w) {
        w.weight = b.get(p + weight, kind, shape);
        w.bias = b.get(p + (kind == K::conv ? ".conv.bias" : ".bias"), K::f32, {width});
        w.bn_scale = b.get(p + ".bn.scale", K::f32, {width});
        w.bn_shift = b.get(p + ".bn.shift", K::f32, {width});
    };
    t.filterbank = b.get("frontend.mel_filterbank", K::f32, {hp.n_fft / 2 + 1, F});
    // The first layer is kept in separate fields, because the graph pairs its bias, scale and
    // shift with the derived matrix and not with this weight.
    ConvBnWeights blk0;
    conv_bn("blk.0", ".conv.weight", K::conv, {F, C, hp.kernel_sizes[0]}, C, blk0);
    t.blk0_weight = blk0.weight;
    t.blk0_bias = blk0.bias;
    t.blk0_bn_scale = blk0.bn_scale;
    t.blk0_bn_shift = blk0.bn_shift;
    for (int32_t i = 0; i < kBlocks; ++i) {
        SeRes2BlockWeights &blk = t.blocks[i];
        // Block names start at 1, as blk.0 is the first layer: blocks[0] is blk.1 and takes
        // kernel_sizes[1].
        const std::string p = "blk." + std::to_string(i + 1);
        conv_bn(p + ".tdnn1", ".weight", K::matrix, {C, C}, C, blk.tdnn1);
        // One convolution fewer than there are chunks, as res2net passes chunk 0 through.
        for (int32_t j = 0; j < kRes2Scale - 1; ++j) {
            conv_bn(p + ".res2." + std::to_string(j), ".conv.weight", K::conv, {W, W, hp.kernel_sizes[i + 1]}, W,
                    blk.res2[j]);
        }
        conv_bn(p + ".tdnn2", ".weight", K::matrix, {C, C}, C, blk.tdnn2);
        blk.se_c1_weight = b.get(p + ".se.c1.weight", K::matrix, {C, S});
        blk.se_c1_bias = b.get(p + ".se.c1.bias", K::f32, {S});
        blk.se_c2_weight = b.get(p + ".se.c2.weight", K::matrix, {S, C});
        blk.se_c2_bias = b.get(p + ".se.c2.bias", K::f32, {C});
    }
    for (int32_t i = 0; i < kBlocks; ++i)
        t.mfa_weight[i] = b.get("mfa.w" + std::to_string(i + 1) + ".weight", K::matrix, {C, M});
    t.mfa_bias = b.get("mfa.bias", K::f32, {M});
    t.mfa_bn_scale = b.get("mfa.bn.scale", K::f32, {M});
    t.mfa_bn_shift = b.get("mfa.bn.shift", K::f32, {M});
    t.asp_x_weight = b.get("asp.tdnn.x.weight", K::matrix, {M, A});
    t.asp_mean_weight = b.get("asp.tdnn.mean.weight", K::matrix, {M, A});
    t.asp_std_weight = b.get("asp.tdnn.std.weight", K::matrix, {M, A});
    t.asp_bias = b.get("asp.tdnn.bias", K::f32, {A});
    t.asp_bn_scale = b.get("asp.tdnn.bn.scale", K::f32, {A});
    t.asp_bn_shift = b.get("asp.tdnn.bn.shift", K::f32, {A});
    t.attn_weight = b.get("asp.attn.weight", K::matrix, {A, M});
    t.attn_bias = b.get("asp.attn.bias", K::f32, {M});
    // Twice M inputs, because the pooling joins a mean and a deviation for each channel, the means
    // first.
    t.fc_weight = b.get("fc.weight", K::matrix, {2 * M, E});
    t.fc_bias = b.get("fc.bias", K::f32, {E});
    t.cls_l1_weight = b.get("cls.l1.weight", K::matrix, {E, H});
    t.cls_l1_bias = b.get("cls.l1.bias", K::f32, {H});
    t.cls_out_weight = b.get("cls.out.weight", K::matrix, {H, N});
    t.cls_out_bias = b.get("cls.out.bias", K::f32, {N});
    // The results of the single get calls are not tested above, so the caller must check this
    // status before using t.
    return b.status();
}

// Gives a worker at least 64 blocks, as a thread costs more than it saves on less. 127 blocks stay
// on one worker, 128 allow two, and 640 allow ten, which 8 threads then cut to 8. The result is at
// least 1, even for zero blocks.
int32_t widen_workers(int64_t blocks, int32_t threads) {
    const int64_t cap = blocks < 128 ? 1 : blocks / 64;
    return int32_t(std::max<int64_t>(1, std::min<int64_t>(threads, cap)));
}

// Goes by way of F32, as the Q8_0 traits decode to floats. Both vectors are scratch space that
// grows but never shrinks, so only the first n values belong to this call. n has to be a multiple
// of 32, because whole blocks are converted.
void widen_q8_0(const void *q8, int64_t n, std::vector<float> &f32, std::vector<ggml_fp16_t> &f16, int32_t workers) {
    if (f32.size() < size_t(n)) f32.resize(size_t(n));
    if (f16.size() < size_t(n)) f16.resize(size_t(n));
    const int64_t blocks = n / 32;
    const size_t block_bytes = ggml_row_size(GGML_TYPE_Q8_0, 32);
    const auto to_float = ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float;
    float *f = f32.data();
    ggml_fp16_t *h = f16.data();
    auto convert = [&](int worker) {
        // Neighbouring workers share a boundary, so the ranges have no gap or overlap and need no
        // lock. Ten blocks on three workers give 0 to 3, 3 to 6 and 6 to 10.
        const int64_t b0 = blocks * worker / workers, b1 = blocks * (worker + 1) / workers;
        // With more workers than blocks, some ranges are empty.
        if (b1 <= b0) return;
        to_float(static_cast<const uint8_t *>(q8) + size_t(b0) * block_bytes, f + b0 * 32, (b1 - b0) * 32);
        ggml_fp32_to_fp16_row(f + b0 * 32, h + b0 * 32, (b1 - b0) * 32);
    };
    if (workers <= 1) {
        convert(0);
        return;
    }
    run_on_threads(workers, convert);
}

// Fills the tensors that place_weights has given memory, reading the file one tensor at a time. It
// needs the types as widen_q8_0_tensors left them. A failure part of the way leaves the earlier
// tensors filled, and the caller gives up the load.
auralith_status stream_weights(const std::string &path, const gguf_context *gguf, ggml_context *weights,
                               const load_common::WeightStorage &storage) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: failed to reopen %s for tensor data", kOwner,
                        path.c_str());
    const size_t data_offset = gguf_get_data_offset(gguf);
    std::vector<uint8_t> bytes;
    std::vector<float> f32;
    std::vector<ggml_fp16_t> f16;
    const int32_t threads = thread_count_for(8);
    for (ggml_tensor *t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        // These tensors already look into the mapped file, so there is nothing to copy.
        if (load_common::weight_in_mapped_buffer(storage, t)) continue;
        const char *name = ggml_get_name(t);
        const int64_t id = gguf_find_tensor(gguf, name);
        if (id < 0)
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: tensor \"%s\" not in gguf data", kOwner, name);
        const ggml_type file_type = gguf_get_tensor_type(gguf, id);
        const size_t file_bytes = gguf_get_tensor_size(gguf, id);
        // Q8_0 in the file against F16 in memory is the one difference in type that is accepted;
        // any other is an error below.
        const bool widened = file_type == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
        if (!widened) {
            if (file_type != t->type) {
                return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: tensor \"%s\" is %s in the file but bound as %s",
                                kOwner, name, ggml_type_name(file_type), ggml_type_name(t->type));
            }
            // The file's byte count is what gets written into the tensor, so it has to equal the
            // tensor's own size.
            if (file_bytes != ggml_nbytes(t))
                return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: tensor \"%s\" size mismatch", kOwner, name);
        }
        // The buffer is reused and only grows, so its size can exceed this tensor's; file_bytes is
        // the length that counts.
        if (bytes.size() < file_bytes) bytes.resize(file_bytes);
        // Tensor offsets in a GGUF file are relative to the start of its data section.
        in.seekg(std::streamoff(data_offset + gguf_get_tensor_offset(gguf, id)));
        in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(file_bytes));
        if (!in) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", kOwner,
                            name, file_bytes);
        }
        if (!widened) {
            ggml_backend_tensor_set(t, bytes.data(), 0, file_bytes);
            continue;
        }
        const int64_t n = ggml_nelements(t);
        // Checked before decoding, which works out its reads from n and not from the bytes at
        // hand. A tensor of 64 values must have 2 blocks of 34 bytes, 68 in all.
        if (file_bytes != ggml_row_size(GGML_TYPE_Q8_0, n))
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: Q8_0 tensor \"%s\" size mismatch", kOwner, name);
        widen_q8_0(bytes.data(), n, f32, f16, widen_workers(n / 32, threads));
        // The size comes from the tensor, as f16 may still be longer from an earlier one. It is 2
        // bytes per value thanks to the rebuilt strides.
        ggml_backend_tensor_set(t, f16.data(), 0, ggml_nbytes(t));
    }
    return AURALITH_STATUS_OK;
}

// The steps depend on each other: the keys give the shapes, the labels the output width, binding
// checks the file's types before they are widened, and placement needs the widened sizes and a
// backend. The first step that fails ends the load with its status.
auralith_status ecapa_tdnn_load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    return load_family_model<Model>(
        ecapa_tdnn_ops, file, params, out,
        [](Model &m, const ModelFile *f, const auralith_model_params *p,
           gguf_context *&tensor_meta) -> auralith_status {
            m.variant = f->variant.empty() ? kDefaultVariant : f->variant;
            if (auralith_status s = ecapa_tdnn_read_hparams(f->gguf, m.hp)) return s;
            if (auralith_status s = read_labels(f->gguf, m.labels)) return s;
            // Must come before ecapa_tdnn_load_tensors, which expects the classifier's last matrix
            // to have this many outputs.
            m.hp.n_labels = int32_t(m.labels.codes.size());
            if (auralith_status s = build_frontend(m, f)) return s;
            // A true result means failure here. On success the tensor descriptions are in
            // weight_ctx, and tensor_meta serves the later lookups of offsets and types.
            if (open_tensor_meta(f, m.weight_ctx, tensor_meta)) {
                return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: failed to reopen \"%s\" for tensor data", kOwner,
                                f->path.c_str());
            }
            if (auralith_status s = ecapa_tdnn_load_tensors(m.weight_ctx, m.hp, m.t)) return s;
            widen_q8_0_tensors(m.weight_ctx);
            // The params may be null, in which case no device is named and the backend request is
            // 0.
            ggml_backend_dev_t device = p ? static_cast<ggml_backend_dev_t>(p->device_handle) : nullptr;
            if (auralith_status s = select_backend(p ? p->backend_request : 0, device, kOwner, m.backends)) return s;
            m.primary_backend = m.backends.primary;
            // Without a primary backend the name is taken from the kind that was selected.
            m.backend_name =
                m.backends.primary ? ggml_backend_name(m.backends.primary) : backend_kind_name(m.backends.kind);
            if (auralith_status s =
                    load_common::place_weights(f, tensor_meta, m.weight_ctx, m.backends, p, kOwner, m.storage)) {
                return s;
            }
            // Has to finish before build_derived_weight, which reads the first layer's kernel back
            // out of its tensor.
            if (auralith_status s = stream_weights(f->path, tensor_meta, m.weight_ctx, m.storage)) return s;
            if (auralith_status s = build_derived_weight(m)) return s;
            m.caps.sample_rate = m.hp.sample_rate;
            m.caps.features |= FEATURE_BASE;
            m.roles = ROLE_LANGID;
            return AURALITH_STATUS_OK;
        });
}

}  // namespace ecapa_tdnn

// The functions are template arguments, so they are bound when the code is compiled and not looked
// up at run time.
const langid_ops ecapa_tdnn_langid_ops =
    checked_langid_ops<&ecapa_tdnn::ecapa_tdnn_info, &ecapa_tdnn::ecapa_tdnn_new_session,
                       &ecapa_tdnn::ecapa_tdnn_run>();

// Ties the load hook and the language-identification operations to the family name; this is the
// record through which ecapa_tdnn_load is reached, and the load passes it on to load_family_model.
const arch_ops ecapa_tdnn_ops =
    make_family_ops("ecapa_tdnn", {.load = &ecapa_tdnn::ecapa_tdnn_load, .langid = &ecapa_tdnn_langid_ops});

}  // namespace auralith
