// Loading a Parakeet file: capabilities, tokenizer, hyper-parameters, the
// front end, the checked tensor set, the placed weights, the two CPU-side
// weight transformations, the host decoder and an embedded diarizer.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "parakeet.h"
#include "parakeet_decoder.h"
#include "parakeet_stream_hooks.h"
#include "runtime/log.h"

namespace auralith::parakeet {
namespace {

// Turns an opened GGUF file into a ready model and publishes the family's operation table.
// load_into drives the work: hyper-parameters come first because they fix the capabilities, the
// front end and the tensor shapes; parakeet_bind_tensors then checks the tensor tables below
// against those sizes, and after that the weights are placed. The steps that work on weight
// values, namely batch-norm folding, the host decoder and the diarizer's host weights, follow
// placement. The result is collected in one ParakeetModel, and the first status other than OK ends
// the load.
constexpr char kOwner[] = "parakeet";
constexpr char kDefaultVariant[] = "tdt-0.6b-v2";
constexpr char kDefaultDiarizerPrefix[] = "sortformer.";
// Capability bit of a model with a voice-activity head.
constexpr uint64_t kFeatureVadHead = 1ull << 2;

// The family's sizes as the tensor tables name them.
enum : int32_t { kD, kP, kV, kJ, kNout, kN, kDQ, kR, kA, kB, kExtents };
// Placeholders for the rows below. They name slots of the array x in parakeet_bind_tensors, so one
// table fits models of different sizes. Extents stand in ggml order, innermost dimension first.
constexpr Sym D{kD}, P{kP}, V{kV}, J{kJ}, NOUT{kNout}, N{kN}, DQ{kDQ}, R{kR}, A{kA}, B{kB};

#define ROW(Record, member, name, kind, ...) AURALITH_TENSOR_ROW(Record, member, name, kind, __VA_ARGS__)

// The weight is a three-dimensional kernel of width 1 with the classes in its last dimension;
// parakeet_bind_tensors reads ne[2] of this tensor to learn N before the rows are checked.
constexpr TensorRow kCtcHead[] = {
    ROW(ParakeetWeights, ctc_w, "head.ctc.weight", matrix, 1, D, N),
    ROW(ParakeetWeights, ctc_b, "head.ctc.bias", f32, N),
};

constexpr TensorRow kPredEmbed[] = {
    ROW(ParakeetWeights, pred_embed, "pred.embed.weight", matrix, P, V),
};

// One table serves all layers, with the layer number in the name prefix. That works because input
// and hidden state are both P wide. The 4 * P covers three gates and the cell candidate: P = 640
// gives 2560.
constexpr TensorRow kLstm[] = {
    ROW(LstmTensors, wx, "Wx", matrix, P, 4 * P),
    ROW(LstmTensors, wh, "Wh", matrix, P, 4 * P),
    ROW(LstmTensors, bias, "bias", f32, 4 * P),
};

// Encoder and predictor outputs are both projected to width J before the output layer. NOUT is
// pred_vocab plus joint_extra_outputs, so 1025 and 5 give 1030.
constexpr TensorRow kJoint[] = {
    ROW(ParakeetWeights, joint_enc_w, "joint.enc.weight", matrix, D, J),
    ROW(ParakeetWeights, joint_enc_b, "joint.enc.bias", f32, J),
    ROW(ParakeetWeights, joint_pred_w, "joint.pred.weight", matrix, P, J),
    ROW(ParakeetWeights, joint_pred_b, "joint.pred.bias", f32, J),
    ROW(ParakeetWeights, joint_out_w, "joint.out.weight", matrix, J, NOUT),
    ROW(ParakeetWeights, joint_out_b, "joint.out.bias", f32, NOUT),
};

// The input is d_model + num_prompts wide, for example 1024 + 128 = 1152, and the second layer
// returns to the encoder width D.
constexpr TensorRow kPrompt[] = {
    ROW(ParakeetWeights, prompt_w0, "prompt.mlp.0.weight", matrix, DQ, R),
    ROW(ParakeetWeights, prompt_b0, "prompt.mlp.0.bias", f32, R),
    ROW(ParakeetWeights, prompt_w2, "prompt.mlp.2.weight", matrix, R, D),
    ROW(ParakeetWeights, prompt_b2, "prompt.mlp.2.bias", f32, D),
};

constexpr TensorRow kSpeakerKernel[] = {
    ROW(SpeakerKernelWeights, w0, "0.weight", matrix, D, D),
    ROW(SpeakerKernelWeights, b0, "0.bias", f32, D),
    ROW(SpeakerKernelWeights, w3, "3.weight", matrix, D, D),
    ROW(SpeakerKernelWeights, b3, "3.bias", f32, D),
};

// Same relative names and shapes as the speaker kernel, but bound under another prefix and into
// the bg_ members of the same record.
constexpr TensorRow kBackgroundKernel[] = {
    ROW(SpeakerKernelWeights, bg_w0, "0.weight", matrix, D, D),
    ROW(SpeakerKernelWeights, bg_b0, "0.bias", f32, D),
    ROW(SpeakerKernelWeights, bg_w3, "3.weight", matrix, D, D),
    ROW(SpeakerKernelWeights, bg_b3, "3.bias", f32, D),
};

// The channels go from D to A, stay at A through the context kernel of width B, and end at 1,
// which leaves one value per frame.
constexpr TensorRow kVad[] = {
    ROW(ParakeetWeights, vad_proj_w, "vad.proj.weight", conv, 1, D, A),
    ROW(ParakeetWeights, vad_proj_b, "vad.proj.bias", f32, A),
    ROW(ParakeetWeights, vad_ctx_w, "vad.ctx.weight", conv, B, A, A),
    ROW(ParakeetWeights, vad_ctx_b, "vad.ctx.bias", f32, A),
    ROW(ParakeetWeights, vad_out_w, "vad.out.weight", conv, 1, A, 1),
    ROW(ParakeetWeights, vad_out_b, "vad.out.bias", f32, 1),
};

#undef ROW

// The model's front end: constant padding, the symmetric Hann window
// centred in the frame; the rest at MelConfig's defaults (no tables from the
// file, floor(samples / hop) + 1 frames).
MelConfig model_mel_config(const FrontendSettings &fe) {
    MelConfig mc = mel_config_from(fe, "hann_symmetric", fe.normalize.c_str());
    mc.pad_mode = "constant";
    return mc;
}

// Raises the flag when the attention style comes with the settings it needs; otherwise the flag
// keeps the value it had. A limited style with contexts 70 and 0 qualifies, one with a context of
// -1 does not.
void set_streaming_capability(ParakeetModel &m) {
    const ParakeetHParams &hp = m.hp;
    if (hp.att_style == ATT_CHUNKED_LIMITED && hp.att_context_left >= 0 && hp.att_context_right >= 0) {
        m.caps.streaming = true;
    } else if (hp.att_style == ATT_CHUNKED_LIMITED_WITH_RC && !hp.chunk_left_choices.empty() &&
               !hp.chunk_chunk_choices.empty() && !hp.chunk_right_choices.empty()) {
        m.caps.streaming = true;
    }
}

// An absent key and a false one both mean no diarizer: the call succeeds and m.diarizer stays
// null, which load_into tests later. A key of the wrong type fails the load instead of counting as
// absent.
auralith_status load_diarizer(ParakeetModel &m, const gguf_context *gguf) {
    uint8_t embedded = 0;
    switch (kv_opt_bool(gguf, "stt.parakeet.diarizer.embedded", embedded)) {
        case KV_ABSENT:
            return AURALITH_STATUS_OK;
        case KV_WRONG_TYPE:
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type");
        default:
            break;
    }
    if (!embedded) return AURALITH_STATUS_OK;
    std::string prefix;
    if (kv_string_or(gguf, "stt.parakeet.diarizer.tensor_prefix", kOwner, kDefaultDiarizerPrefix, prefix))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    m.diarizer = std::make_unique<SortformerDiarizer>();
    return sortformer_load_embedded(gguf, m.weight_ctx, prefix.c_str(), *m.diarizer);
}

// Needs placed weights, since folding reads the stored statistics. It uses the last backend in the
// list, where ggml's scheduler expects the CPU, and the model keeps the resulting context and
// buffer.
auralith_status fold_batch_norms(ParakeetModel &m) {
    if (m.hp.conv_norm != CONV_BATCH_NORM || m.w.layers.empty()) return AURALITH_STATUS_OK;
    const auralith_status s =
        fold_fastconformer_batch_norm(m.w.layers, m.hp.d_model, m.backends.backends.back(), &m.bn_ctx, &m.bn_buffer);
    // A statistic that is not on a host-readable buffer cannot be folded.
    return s == AURALITH_STATUS_INVALID_ARGUMENT ? AURALITH_STATUS_OUT_OF_MEMORY : s;
}

// Requires a non-null m.diarizer. The diarizer gets a front end of its own because its mel
// settings come from its own hyper-parameters, and the feature bit is set last, once weights and
// front end are ready.
auralith_status prepare_diarizer(ParakeetModel &m) {
    SortformerDiarizer &d = *m.diarizer;
    if (auralith_status s =
            sortformer_prepare_host_weights(d, m.backends.backends.back(), &m.diar_ctx, &m.diar_buffer)) {
        return s;
    }
    rebuild_mel_frontend(m.diar_frontend, m.has_diar_frontend, sortformer_mel_config(d.shp));
    m.caps.features |= FEATURE_DIARIZATION;
    return AURALITH_STATUS_OK;
}

// The order of the steps matters. tensor_meta is a reference so that after an early return the
// caller still holds whatever was opened.
auralith_status load_into(ParakeetModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    const gguf_context *meta = file->gguf;
    if (auralith_status s = start_asr_model(m, file, kDefaultVariant, FEATURE_BASE)) return s;
    if (auralith_status s = parakeet_read_hparams(meta, m.hp)) return s;
    if (m.hp.has_vad) m.caps.features |= kFeatureVadHead;
    set_streaming_capability(m);

    rebuild_mel_frontend(m.frontend, m.has_frontend, model_mel_config(m.hp.fe));

    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    // Runs before placement, so a missing tensor or a wrong shape ends the load before weights are
    // placed. It also writes hp.ctc_classes for a CTC head.
    if (auralith_status s = parakeet_bind_tensors(m.weight_ctx, m.hp, m.w)) return s;

    if (auralith_status s =
            place_family_weights(m, file, tensor_meta, m.weight_ctx, params, kOwner, m.backends, m.storage)) {
        return s;
    }
    // The diarizer reads its keys from tensor_meta, so this has to come before the free. Clearing
    // the pointer afterwards keeps the caller from freeing it twice.
    if (auralith_status s = load_diarizer(m, tensor_meta)) return s;
    gguf_free(tensor_meta);
    tensor_meta = nullptr;

    if (auralith_status s = fold_batch_norms(m)) return s;
    m.decoder = std::make_unique<HostDecoderWeights>();
    if (auralith_status s = build_host_decoder(m, *m.decoder)) return s;
    if (is_transducer(m.hp)) {
        m.caps.features |= FEATURE_VOCABULARY;
    } else {
        // The cast comes before the complement: inverting a 32-bit unsigned value and widening it
        // afterwards would fill the upper half with zeros and clear feature bits 32 to 63.
        m.caps.features &= ~uint64_t(FEATURE_VOCABULARY);
    }
    if (m.diarizer) return prepare_diarizer(m);
    return AURALITH_STATUS_OK;
}

}  // namespace

// Defined here, like the destructor, after parakeet_decoder.h is included, because code that
// destroys a unique_ptr needs the complete type behind it.
ParakeetModel::ParakeetModel() = default;

// The flag guards the front end, which does not exist in a model without a diarizer or after a
// load that stopped before prepare_diarizer built it.
ParakeetModel::~ParakeetModel() {
    release_buffer_and_ctx(diar_buffer, diar_ctx);
    if (has_diar_frontend) destroy_mel_frontend(diar_frontend);
    has_diar_frontend = false;
}

int32_t parakeet_subsampled_mels(int32_t num_mels, int32_t att_style) {
    return int32_t(fastconformer_subsampled_mels(num_mels, att_style == ATT_CHUNKED_LIMITED));
}

// Fills w with tensors from ctx after checking names and shapes. hp is not const because the class
// count of a CTC head is taken from the file's tensor and stored in it.
auralith_status parakeet_bind_tensors(ggml_context *ctx, ParakeetHParams &hp, ParakeetWeights &w) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    w = {};
    FastConformerDims dims;
    dims.d_model = hp.d_model;
    dims.d_ff = hp.d_ff;
    dims.n_heads = hp.n_heads;
    dims.conv_kernel = hp.conv_kernel;
    dims.use_bias = hp.use_bias != 0;
    dims.batch_norm = hp.conv_norm == CONV_BATCH_NORM;
    dims.subsampling_channels = hp.subsampling_channels;
    dims.num_mels = hp.fe.num_mels;
    // Has to agree with parakeet_subsampled_mels and with the mask lengths in the VAD scan, which
    // derive the same flag from att_style.
    dims.causal_subsampling = hp.att_style == ATT_CHUNKED_LIMITED;
    if (auralith_status s = bind_fastconformer_pre_encode(ctx, "enc.pre_encode.", dims, kOwner, w.pre_encode)) return s;
    if (auralith_status s = bind_fastconformer_layers(ctx, "enc.blocks.", hp.n_layers, dims, kOwner, w.layers))
        return s;

    // Extents of parts the model lacks may stay zero, since their tables are not bound. The sums
    // below are widened first so that they cannot overflow 32 bits.
    int64_t x[kExtents] = {};
    x[kD] = hp.d_model;
    x[kP] = hp.pred_hidden;
    x[kV] = hp.pred_vocab;
    x[kJ] = hp.joint_hidden;
    x[kNout] = int64_t(hp.pred_vocab) + hp.joint_extra_outputs;
    x[kDQ] = int64_t(hp.d_model) + hp.num_prompts;
    x[kR] = hp.prompt_hidden;
    x[kA] = hp.vad_hidden;
    x[kB] = hp.vad_context_kernel;
    if (hp.head_kind == HEAD_CTC) {
        const ggml_tensor *ctc = ggml_get_tensor(ctx, "head.ctc.weight");
        if (!ctc) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
        // The last extent counts the tokens plus one more class, so 1025 means 1024 tokens. A
        // value of 1 would leave no token at all.
        if (ctc->ne[2] < 2) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
                            (long long)ctc->ne[2]);
        }
        // The class count sizes the decoder's host tables.
        if (ctc->ne[2] > kMaxLayerWidth) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) exceeds %d",
                            (long long)ctc->ne[2], kMaxLayerWidth);
        }
        // The narrowing cast relies on the upper limit checked just above.
        hp.ctc_classes = int32_t(ctc->ne[2]);
        x[kN] = hp.ctc_classes;
    }
    TensorBinder bind(ctx, kOwner, x, kExtents);
    if (hp.head_kind == HEAD_CTC) {
        bind.bind(w, kCtcHead);
    } else {
        bind.bind(w, kPredEmbed);
        // Sized before the loop because each layer is bound in place.
        w.pred_lstm.assign(size_t(hp.pred_layers), {});
        for (int32_t i = 0; i < hp.pred_layers && !bind.failed(); ++i)
            bind.bind(w.pred_lstm[size_t(i)], kLstm, "pred.lstm.%d.", i);
        if (!bind.failed()) bind.bind(w, kJoint);
    }
    if (!bind.failed() && hp.prompting) bind.bind(w, kPrompt);
    if (!bind.failed() && hp.spk_kernels) {
        for (size_t i = 0; i < hp.spk_kernel_layers.size() && !bind.failed(); ++i) {
            // A layer named twice takes its kernel once.
            const int32_t layer = hp.spk_kernel_layers[i];
            const auto first = hp.spk_kernel_layers.begin();
            // Searches the entries before i. With layers 3, 7, 3 the last one finds 3 among the
            // first two and is skipped, so w.spk_kernels holds one entry per layer.
            if (std::find(first, first + std::ptrdiff_t(i), layer) != first + std::ptrdiff_t(i)) continue;
            SpeakerKernelWeights k;
            k.layer = layer;
            k.background = hp.bg_spk_kernel != 0;
            // A kernel is appended after its own rows and, where present, its background rows have
            // bound, so the list holds no half-filled entry.
            if (!bind.bind(k, kSpeakerKernel, "enc.spk_kernel.%d.", layer)) break;
            if (k.background && !bind.bind(k, kBackgroundKernel, "enc.bg_spk_kernel.%d.", layer)) break;
            w.spk_kernels.push_back(k);
        }
    }
    if (!bind.failed() && hp.has_vad) bind.bind(w, kVad);
    // One status is enough for all tables, because the steps above are skipped once a bind has
    // failed.
    return bind.status();
}

auralith_status parakeet_load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    return load_family_model<ParakeetModel>(parakeet_ops, file, params, out, load_into);
}

// The arch comparison is what makes the downcast valid, so it must come first. The answer then
// depends on the attention style alone: each of the two streaming styles takes its own tag, and
// other styles take none.
bool parakeet_accepts_ext(const auralith_model *model, int kind, uint32_t tag) {
    if (!model || kind != 1 || model->arch != &parakeet_ops) return false;
    const auto *m = static_cast<const ParakeetModel *>(model);
    if (m->hp.att_style == ATT_CHUNKED_LIMITED) return tag == kStreamExtTag;
    if (m->hp.att_style == ATT_CHUNKED_LIMITED_WITH_RC) return tag == kBufferedExtTag;
    return false;
}

}  // namespace auralith::parakeet

namespace auralith {

// The address of this record also identifies the family: parakeet_accepts_ext compares model->arch
// with it.
const arch_ops parakeet_ops = make_family_ops(
    "parakeet", {.load = &parakeet::parakeet_load,
                 .init_context = &parakeet::parakeet_init_context,
                 .run = &parakeet::run,
                 .run_batch = &parakeet::run_batch,
                 .accepts_ext = &parakeet::parakeet_accepts_ext,
                 .stream = claimed_stream_slots<&parakeet::stream_info, &parakeet::stream_begin, &parakeet::stream_feed,
                                                &parakeet::stream_finish, &parakeet::stream_reset>()});

}  // namespace auralith
