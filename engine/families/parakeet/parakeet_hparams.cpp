// Reading and checking a Parakeet file's hyper-parameters, in the order the
// family documents them: every refusal is one error line and status 4.
#include <cstring>

#include "gguf.h"
#include "model/metadata.h"
#include "parakeet.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith::parakeet {
namespace {

// Handed to the shared KV readers and check helpers as the family name, and printed by wrong_type
// as the prefix of its message.
constexpr char kOwner[] = "parakeet";
// The status for a file whose keys are missing, mistyped or out of range. A null context is the
// one case here that gets a different status, in parakeet_read_hparams.
constexpr auralith_status kBad = AURALITH_STATUS_GGUF_LOAD_ERROR;

// A positive power of two has a single set bit, so clearing the lowest set bit leaves nothing: 512
// & 511 is 0, while 400 & 399 is 384. The v > 0 test runs first because zero would pass the mask
// test, and because v - 1 would overflow at the lowest int32.
bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// The widest attention context, in encoder frames, a side may name (real
// files use at most a few hundred): the positional tables and masks are sized
// by it, and sums of contexts stay far inside int32.
constexpr int32_t kMaxAttentionContext = 1 << 12;
// The widest buffered window part, in encoder frames: the window's attention
// is dense, so its size grows with the square of their sum.
constexpr int32_t kMaxBufferedFrames = 1 << 10;
// The most feature frames a streaming key may name: each chunk repeats or
// waits for that many.
constexpr int32_t kMaxStreamFeatureFrames = 1 << 10;
// The most entries of the speaker-kernel layer list.
constexpr size_t kMaxSpeakerKernelLayers = 64;

// -1 (unlimited) or a context the tables hold.
bool context_ok(int32_t v) { return v >= -1 && v <= kMaxAttentionContext; }

// For optional keys that are present with another type. Absence is not an error for these keys, so
// callers test for KV_WRONG_TYPE alone before coming here.
auralith_status wrong_type(const char *key) {
    return log_fail(kBad, "%s: optional KV \"%s\" has wrong type", kOwner, key);
}

// Reads an optional bool into a byte field. Unlike opt_u32_as_int, an absent key overwrites the
// field: the fallback is false, so out becomes 0 whatever it held before.
auralith_status opt_u8(const gguf_context *ctx, const char *key, uint8_t &out) {
    bool v = false;
    // A nonzero result means the read failed, and out is then left untouched.
    if (kv_bool_or(ctx, key, kOwner, false, v)) return kBad;
    out = v ? 1 : 0;
    return AURALITH_STATUS_OK;
}

// An optional unsigned size: absent keeps the field.
int opt_u32_as_int(const gguf_context *ctx, const char *key, int32_t &out) {
    // Kept in a separate unsigned variable so that out changes on KV_READ only. A caller can
    // therefore store a default first and let the key override it.
    uint32_t v = 0;
    const int r = kv_opt_u32(ctx, key, v);
    // Values from 2^31 up turn negative here, 4294967295 becoming -1. Callers must test the sign
    // afterwards: read_prompt does so for num_prompts, check_sizes for max_symbols.
    if (r == KV_READ) out = int32_t(v);
    return r;
}

// Fills the encoder fields. The order matters: the context pair is read before the choices, which
// default to it or must begin with it, and the chunk menus are read before the style, which may
// require them. Contexts and menus are range-checked on the spot, but the plain sizes are only
// read here and wait for check_sizes. The || chains stop at the first failing read, so later keys
// are not tried after a refusal.
auralith_status read_encoder(const gguf_context *ctx, ParakeetHParams &hp) {
    // 1. Sizes, flags, the context pair.
    if (kv_req_sizes(ctx, kOwner,
                     {{"stt.parakeet.encoder.n_layers", &hp.n_layers},
                      {"stt.parakeet.encoder.d_model", &hp.d_model},
                      {"stt.parakeet.encoder.n_heads", &hp.n_heads},
                      {"stt.parakeet.encoder.d_ff", &hp.d_ff},
                      {"stt.parakeet.encoder.conv_kernel", &hp.conv_kernel},
                      {"stt.parakeet.encoder.subsampling_factor", &hp.subsampling_factor},
                      {"stt.parakeet.encoder.subsampling_channels", &hp.subsampling_channels}}) ||
        kv_req_u32(ctx, "stt.parakeet.encoder.pos_emb_max_len", kOwner, hp.pos_emb_max_len) ||
        opt_u8(ctx, "stt.parakeet.encoder.use_bias", hp.use_bias) ||
        opt_u8(ctx, "stt.parakeet.encoder.xscaling", hp.xscaling) ||
        kv_i32_or(ctx, "stt.parakeet.encoder.att_context_left", kOwner, -1, hp.att_context_left) ||
        kv_i32_or(ctx, "stt.parakeet.encoder.att_context_right", kOwner, -1, hp.att_context_right)) {
        return kBad;
    }
    // Both sides are tested before the pair is used as the default choice. -1, 0 and 4096 pass; -2
    // and 4097 are refused.
    if (!context_ok(hp.att_context_left) || !context_ok(hp.att_context_right)) {
        return log_fail(kBad, "parakeet: att_context_left/right (%d, %d) must be -1 or between 0 and %d",
                        hp.att_context_left, hp.att_context_right, kMaxAttentionContext);
    }
    // 2. The context choices.
    std::vector<int32_t> choices;
    // The key holds a flat int32 list of left, right, left, right and so on, which is unpacked
    // into pairs below.
    switch (kv_opt_i32_array(ctx, "stt.parakeet.encoder.att_context_size_choices", choices)) {
        case KV_ABSENT:
            // Without the key, the default pair is the single choice, so on success the list holds
            // at least one pair and entry 0 is the default on both paths.
            hp.att_context_choices = {{hp.att_context_left, hp.att_context_right}};
            break;
        case KV_READ:
            // An odd count would leave a left value without its right, and the loop below would
            // read choices[i + 1] past the end. An empty list is refused as well, because entry 0
            // is read after the loop.
            if (choices.empty() || choices.size() % 2 != 0) {
                return log_fail(kBad,
                                "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected "
                                "pairs)",
                                choices.size());
            }
            // The loop appends, so pairs already in the struct have to go first.
            hp.att_context_choices.clear();
            for (size_t i = 0; i < choices.size(); i += 2) {
                if (!context_ok(choices[i]) || !context_ok(choices[i + 1])) {
                    return log_fail(kBad,
                                    "parakeet: att_context_size_choices entry (%d, %d) must be -1 or between 0 and %d",
                                    choices[i], choices[i + 1], kMaxAttentionContext);
                }
                // The flat list {70, 13, 70, 6} becomes the pairs (70, 13) and (70, 6), in file
                // order.
                hp.att_context_choices.emplace_back(choices[i], choices[i + 1]);
            }
            // Entry 0 has to restate the default pair, since the file gives it twice and the two
            // must agree. With left/right at (70, 13), a list that starts with (70, 6) is refused
            // even if (70, 13) comes later in it.
            if (hp.att_context_choices[0].first != hp.att_context_left ||
                hp.att_context_choices[0].second != hp.att_context_right) {
                return log_fail(kBad,
                                "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, "
                                "%d); GGUF is inconsistent",
                                hp.att_context_choices[0].first, hp.att_context_choices[0].second, hp.att_context_left,
                                hp.att_context_right);
            }
            break;
        default:
            return log_fail(kBad,
                            "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 "
                            "array)");
    }
    // 3. The chunk menus.
    const struct {
        const char *key;
        // A reference, so the loop below reads the arrays straight into hp.
        std::vector<int32_t> &list;
        int32_t least;  // a chunk of no frames would never advance
    } menus[] = {{"stt.parakeet.encoder.att_chunk_left_choices", hp.chunk_left_choices, 0},
                 {"stt.parakeet.encoder.att_chunk_chunk_choices", hp.chunk_chunk_choices, 1},
                 {"stt.parakeet.encoder.att_chunk_right_choices", hp.chunk_right_choices, 0}};
    for (const auto &m : menus) {
        const int r = kv_opt_i32_array(ctx, m.key, m.list);
        // Clearing an absent menu makes the emptiness test for chunked_limited_with_rc see the
        // absence and not what the struct held before.
        if (r == KV_ABSENT) m.list.clear();
        if (r == KV_WRONG_TYPE) return log_fail(kBad, "parakeet: %s has wrong type (expected int32 array)", m.key);
        for (int32_t v : m.list) {
            // Both ends are included: a left or right entry may be 0 to 1024, a chunk entry 1 to
            // 1024. The check runs for every attention style, even those that do not require the
            // menus.
            if (v < m.least || v > kMaxBufferedFrames) {
                return log_fail(kBad, "parakeet: %s entry %d is not between %d and %d", m.key, v, m.least,
                                kMaxBufferedFrames);
            }
        }
    }
    // 4. The attention style.
    std::string style;
    if (kv_string_or(ctx, "stt.parakeet.encoder.att_context_style", kOwner, "regular", style)) return kBad;
    if (style == "regular") {
        hp.att_style = ATT_REGULAR;
    } else if (style == "chunked_limited") {
        hp.att_style = ATT_CHUNKED_LIMITED;
    } else if (style == "chunked_limited_with_rc") {
        // Each of the three menus needs at least one entry, but their lengths need not match. This
        // relies on the menus having been read and checked above.
        if (hp.chunk_left_choices.empty() || hp.chunk_chunk_choices.empty() || hp.chunk_right_choices.empty()) {
            return log_fail(kBad,
                            "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                            "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                            hp.chunk_left_choices.size(), hp.chunk_chunk_choices.size(), hp.chunk_right_choices.size());
        }
        hp.att_style = ATT_CHUNKED_LIMITED_WITH_RC;
    } else {
        return log_fail(kBad,
                        "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                        "chunked_limited_with_rc)",
                        style.c_str());
    }
    // 5. Convolution context and norm, streaming integers.
    std::string norm;
    // Absent contexts become -1, which selects symmetric padding in check_sizes. Their values are
    // not checked here, because the rule for them depends on conv_kernel.
    if (kv_i32_or(ctx, "stt.parakeet.encoder.conv_context_left", kOwner, -1, hp.conv_context_left) ||
        kv_i32_or(ctx, "stt.parakeet.encoder.conv_context_right", kOwner, -1, hp.conv_context_right) ||
        kv_string_or(ctx, "stt.parakeet.encoder.conv_norm_type", kOwner, "batch_norm", norm)) {
        return kBad;
    }
    if (norm == "batch_norm") {
        hp.conv_norm = CONV_BATCH_NORM;
    } else if (norm == "layer_norm") {
        hp.conv_norm = CONV_LAYER_NORM;
    } else {
        return log_fail(kBad, "parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                        norm.c_str());
    }
    const struct {
        const char *key;
        // A reference into hp, so the value is stored before its range is tested; a refused file
        // leaves the bad value behind.
        int32_t &value;
    } stream_keys[] = {{"stt.parakeet.encoder.streaming.pre_encode_cache_size", hp.pre_encode_cache_size},
                       {"stt.parakeet.encoder.streaming.drop_extra_pre_encoded", hp.drop_extra_pre_encoded},
                       {"stt.parakeet.encoder.streaming.sampling_frames_first", hp.sampling_frames_first}};
    for (const auto &k : stream_keys) {
        // An absent streaming key sets its field to 0, which passes the range test below.
        if (kv_i32_or(ctx, k.key, kOwner, 0, k.value)) return kBad;
        if (k.value < 0 || k.value > kMaxStreamFeatureFrames)
            return log_fail(kBad, "parakeet: %s (%d) is not between 0 and %d", k.key, k.value, kMaxStreamFeatureFrames);
    }
    return AURALITH_STATUS_OK;
}

// 6. The head.
auralith_status read_head(const gguf_context *ctx, ParakeetHParams &hp) {
    std::string kind;
    // A file without head_kind counts as tdt, which makes the predictor, joint and durations keys
    // required.
    if (kv_string_or(ctx, "stt.parakeet.head_kind", kOwner, "tdt", kind)) return kBad;
    if (kind == "tdt") {
        hp.head_kind = HEAD_TDT;
    } else if (kind == "rnnt") {
        hp.head_kind = HEAD_RNNT;
    } else if (kind == "ctc") {
        hp.head_kind = HEAD_CTC;
    } else {
        return log_fail(kBad, "parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", kind.c_str());
    }
    // Cleared before the heads part ways, so CTC and RNNT end with an empty list whatever the
    // struct held on entry.
    hp.durations.clear();
    // CTC leaves before the predictor and joint keys are read, so those fields keep their values
    // from before the call. check_sizes still holds them to the width cap.
    if (hp.head_kind == HEAD_CTC) {
        hp.max_symbols = 0;
        return AURALITH_STATUS_OK;
    }
    if (kv_req_sizes(ctx, kOwner,
                     {{"stt.parakeet.predictor.hidden", &hp.pred_hidden},
                      {"stt.parakeet.predictor.n_layers", &hp.pred_layers},
                      {"stt.parakeet.predictor.vocab", &hp.pred_vocab},
                      {"stt.parakeet.joint.hidden", &hp.joint_hidden},
                      {"stt.parakeet.joint.num_extra_outputs", &hp.joint_extra_outputs}}) ||
        kv_req_string(ctx, "stt.parakeet.joint.activation", kOwner, hp.joint_activation)) {
        return kBad;
    }
    // RNNT takes the default symbol limit; the tdt.max_symbols key is not looked at for this head.
    if (hp.head_kind == HEAD_RNNT) {
        hp.max_symbols = kDefaultMaxSymbols;
        return AURALITH_STATUS_OK;
    }
    // Absent and mistyped share one message because the key is required for TDT. The length and
    // the values of the list are checked later, in check_sizes.
    if (kv_opt_i32_array(ctx, "stt.parakeet.tdt.durations", hp.durations) != KV_READ) {
        return log_fail(kBad,
                        "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type "
                        "(head_kind=tdt)");
    }
    // The default has to be stored before the read, since opt_u32_as_int leaves the field alone
    // when the key is absent.
    hp.max_symbols = kDefaultMaxSymbols;
    if (opt_u32_as_int(ctx, "stt.parakeet.tdt.max_symbols", hp.max_symbols) == KV_WRONG_TYPE)
        return wrong_type("stt.parakeet.tdt.max_symbols");
    return AURALITH_STATUS_OK;
}

// 8. Prompts.
auralith_status read_prompt(const gguf_context *ctx, ParakeetHParams &hp) {
    const int r = opt_u32_as_int(ctx, "stt.parakeet.prompt.num_prompts", hp.num_prompts);
    if (r == KV_WRONG_TYPE) return wrong_type("stt.parakeet.prompt.num_prompts");
    // A count of 0 means the same as no key: prompting is not switched on and the remaining prompt
    // keys are not read, so a faulty prompt dictionary goes unreported in such a file.
    if (r == KV_ABSENT || hp.num_prompts == 0) return AURALITH_STATUS_OK;
    // A count past int32 would size the one-hot input negatively.
    if (hp.num_prompts < 0 || hp.num_prompts > kMaxLayerWidth) {
        // The cast back to unsigned prints the count as the file gives it: 4294967295, not the -1
        // that the field now holds.
        return log_fail(kBad, "parakeet: prompt.num_prompts (%u) exceeds %d", uint32_t(hp.num_prompts), kMaxLayerWidth);
    }
    // From here on the other prompt keys are required, apart from auto_id.
    hp.prompting = 1;
    if (kv_req_size(ctx, "stt.parakeet.prompt.hidden", kOwner, hp.prompt_hidden, HighSize::wrap) ||
        kv_req_string(ctx, "stt.parakeet.prompt.field", kOwner, hp.prompt_field) ||
        kv_req_string(ctx, "stt.parakeet.prompt.activation", kOwner, hp.prompt_activation)) {
        return kBad;
    }
    switch (kv_opt_string_array(ctx, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales)) {
        case KV_ABSENT:
            return log_fail(kBad,
                            "parakeet: stt.parakeet.prompt.dictionary.locales is required when "
                            "prompt.num_prompts > 0");
        case KV_WRONG_TYPE:
            return log_fail(kBad,
                            "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string "
                            "array)");
        default:
            break;
    }
    switch (kv_opt_i32_array(ctx, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices)) {
        case KV_ABSENT:
            return log_fail(kBad,
                            "parakeet: stt.parakeet.prompt.dictionary.indices is required when "
                            "prompt.num_prompts > 0");
        case KV_WRONG_TYPE:
            return log_fail(kBad,
                            "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 "
                            "array)");
        default:
            break;
    }
    // Read here but range-checked last. ra is kept so that an absent key can be told from a stored
    // 0, which is a valid index.
    uint32_t auto_id = 0;
    const int ra = kv_opt_u32(ctx, "stt.parakeet.prompt.auto_id", auto_id);
    if (ra == KV_WRONG_TYPE) return wrong_type("stt.parakeet.prompt.auto_id");
    // The two lists form one dictionary, so a locale without an index, or the reverse, is refused.
    if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
        return log_fail(kBad, "parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                        hp.prompt_locales.size(), hp.prompt_indices.size());
    }
    if (hp.prompt_activation != "relu") {
        return log_fail(kBad, "parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                        hp.prompt_activation.c_str());
    }
    if (hp.prompt_hidden <= 0 || hp.prompt_hidden > kMaxLayerWidth)
        return log_fail(kBad, "parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
    // With num_prompts at 128, indices 0 to 127 pass. Repeats are accepted, so several locales may
    // share one index.
    for (int32_t idx : hp.prompt_indices) {
        if (idx < 0 || idx >= hp.num_prompts)
            return log_fail(kBad, "parakeet: prompt dictionary index %d out of range [0, %d)", idx, hp.num_prompts);
    }
    if (ra == KV_READ) {
        // num_prompts is known to be positive by now, so the cast keeps its value. Comparing as
        // unsigned refuses an id above the int32 range before the narrowing below could turn it
        // negative.
        if (auto_id >= uint32_t(hp.num_prompts)) {
            return log_fail(kBad, "parakeet: prompt.auto_id %d out of range [0, %d)", int32_t(auto_id), hp.num_prompts);
        }
        hp.prompt_auto_id = int32_t(auto_id);
    }
    return AURALITH_STATUS_OK;
}

// 12. The VAD head and segmenter.
auralith_status read_vad(const gguf_context *ctx, ParakeetHParams &hp) {
    uint32_t hidden = 0;
    // This one key decides whether the file has a VAD head. If it is absent, none of the other vad
    // and segmenter keys are read; if it is present, all of them are required.
    const int r = kv_opt_u32(ctx, "stt.parakeet.vad.hidden", hidden);
    if (r == KV_WRONG_TYPE) return wrong_type("stt.parakeet.vad.hidden");
    if (r == KV_ABSENT) return AURALITH_STATUS_OK;
    // parakeet_read_hparams tests this flag afterwards, when it refuses a VAD head with
    // non-regular attention.
    hp.has_vad = 1;
    uint32_t kernel = 0;
    std::string act;
    if (kv_req_u32(ctx, "stt.parakeet.vad.context_kernel", kOwner, kernel) ||
        kv_req_string(ctx, "stt.parakeet.vad.activation", kOwner, act) ||
        kv_req_f32(ctx, "stt.parakeet.vad.speech_threshold", kOwner, hp.vad_speech_threshold) ||
        kv_req_f32(ctx, "stt.parakeet.vad.min_speech_seconds", kOwner, hp.vad_min_speech_seconds) ||
        kv_req_f32(ctx, "stt.parakeet.vad.min_gap_seconds", kOwner, hp.vad_min_gap_seconds) ||
        kv_req_f32(ctx, "stt.parakeet.segmenter.max_segment_seconds", kOwner, hp.max_segment_seconds) ||
        kv_req_f32(ctx, "stt.parakeet.segmenter.min_segment_seconds", kOwner, hp.min_segment_seconds) ||
        kv_req_f32(ctx, "stt.parakeet.segmenter.min_pause_seconds", kOwner, hp.min_pause_seconds) ||
        kv_req_f32(ctx, "stt.parakeet.segmenter.scan_block_seconds", kOwner, hp.scan_block_seconds)) {
        return kBad;
    }
    // Sizes past the widest layer would overflow the head's tensors.
    const bool ok = hidden > 0 && hidden <= uint32_t(kMaxLayerWidth) && kernel > 0 &&
                    kernel <= uint32_t(kMaxLayerWidth) && kernel % 2 == 1 && act == "silu" &&
                    hp.max_segment_seconds > hp.min_segment_seconds && hp.max_segment_seconds <= hp.scan_block_seconds;
    // ok was computed from the unsigned values, so this narrowing cannot affect the verdict. A
    // size beyond int32, such as 3000000000, is stored as -1 and appears so in the message below.
    hp.vad_hidden = int32_t(hidden > uint32_t(INT32_MAX) ? -1 : int32_t(hidden));
    hp.vad_context_kernel = int32_t(kernel > uint32_t(INT32_MAX) ? -1 : int32_t(kernel));
    // The kernel must be odd, which gives it a middle frame. The segment times must satisfy min <
    // max <= scan block: 1, 20 and 30 seconds pass, while a max of 40 with a block of 30 fails. A
    // NaN in any of these three fails too, because its comparison is false.
    if (!ok) {
        return log_fail(kBad, "parakeet: unsupported vad/segmenter config (activation \"%s\", hidden %d, kernel %d)",
                        act.c_str(), hp.vad_hidden, hp.vad_context_kernel);
    }
    return AURALITH_STATUS_OK;
}

// 14. Speaker kernels.
auralith_status read_speaker_kernels(const gguf_context *ctx, ParakeetHParams &hp) {
    const int r = kv_opt_i32_array(ctx, "stt.parakeet.encoder.spk_kernel_layers", hp.spk_kernel_layers);
    if (r == KV_WRONG_TYPE) {
        return log_fail(kBad,
                        "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 "
                        "array)");
    }
    // An absent list and an empty one both mean no speaker kernels, and the type and background
    // keys are then not read.
    if (r == KV_ABSENT || hp.spk_kernel_layers.empty()) return AURALITH_STATUS_OK;
    hp.spk_kernels = 1;
    if (kv_req_string(ctx, "stt.parakeet.encoder.spk_kernel_type", kOwner, hp.spk_kernel_type)) return kBad;
    if (hp.spk_kernel_type != "ff") {
        return log_fail(kBad, "parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                        hp.spk_kernel_type.c_str());
    }
    // If the key is absent, the background kernel is off.
    if (opt_u8(ctx, "stt.parakeet.encoder.add_bg_spk_kernel", hp.bg_spk_kernel)) return kBad;
    // The loop below accepts repeated zeros, so this cap is what bounds the length of the list.
    if (hp.spk_kernel_layers.size() > kMaxSpeakerKernelLayers) {
        return log_fail(kBad, "parakeet: spk_kernel_layers has %zu entries (at most %zu)", hp.spk_kernel_layers.size(),
                        kMaxSpeakerKernelLayers);
    }
    for (int32_t layer : hp.spk_kernel_layers) {
        if (layer != 0) {
            return log_fail(kBad,
                            "parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection "
                            "implemented)",
                            layer);
        }
    }
    return AURALITH_STATUS_OK;
}

// 15. Sizes.
auralith_status check_sizes(const ParakeetHParams &hp) {
    // Comes first because the rules below rely on it: d_model % n_heads would divide by zero with
    // no heads, and the padding rule takes conv_kernel to be at least 1.
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        return log_fail(kBad, "parakeet: encoder hparams must be positive");
    }
    // Without explicit padding the convolution pads (kernel - 1) / 2 frames on
    // each side; either way the padding must keep the frame count.
    const bool explicit_pad = hp.conv_context_left >= 0 && hp.conv_context_right >= 0;
    // Kernel 9 needs 8 frames of padding: the symmetric case gives 2 * 4 = 8, and explicit
    // contexts (8, 0) also pass. Kernel 8 needs 7 but symmetric padding gives 2 * 3 = 6, so an
    // even kernel passes only with explicit contexts such as (7, 0). The sum is made in int64
    // because the contexts have no upper limit before this point.
    const int64_t pad =
        explicit_pad ? int64_t(hp.conv_context_left) + hp.conv_context_right : 2 * int64_t((hp.conv_kernel - 1) / 2);
    if (hp.conv_context_left < -1 || hp.conv_context_right < -1 || pad != int64_t(hp.conv_kernel) - 1) {
        return log_fail(kBad, "parakeet: conv_context_left/right (%d, %d) do not pad conv_kernel (%d) to its width",
                        hp.conv_context_left, hp.conv_context_right, hp.conv_kernel);
    }
    // The encoder graphs subsample by three stride-2 stages.
    if (hp.subsampling_factor != 8) {
        return log_fail(kBad, "parakeet: subsampling_factor (%d) is not supported (8)", hp.subsampling_factor);
    }
    // Each head takes an equal share of the width: 1024 over 8 heads is 128 each, while 12 heads
    // would leave 4 over.
    if (hp.d_model % hp.n_heads != 0) {
        return log_fail(kBad, "parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    }
    if (hp.n_heads > kMaxEncoderHeads) {
        return log_fail(kBad, "parakeet: encoder n_heads (%d) exceeds the %d the encoder graphs are sized for",
                        hp.n_heads, kMaxEncoderHeads);
    }
    // Widths that size tensors and graphs stay where their products fit int32
    // and the graphs the run builds hold the layers.
    const struct {
        const char *name;
        int32_t v;
    } widths[] = {{"d_model", hp.d_model},
                  {"d_ff", hp.d_ff},
                  {"conv_kernel", hp.conv_kernel},
                  {"subsampling_channels", hp.subsampling_channels},
                  {"predictor.hidden", hp.pred_hidden},
                  {"predictor.vocab", hp.pred_vocab},
                  {"joint.hidden", hp.joint_hidden},
                  {"joint.num_extra_outputs", hp.joint_extra_outputs}};
    // An upper limit only. Zero passes here, since a CTC file has no predictor or joint keys; the
    // lower limits for those fields follow after the transducer test.
    for (const auto &w : widths) {
        if (w.v > kMaxLayerWidth) return log_fail(kBad, "parakeet: %s (%d) exceeds %d", w.name, w.v, kMaxLayerWidth);
    }
    // A nonzero status is passed on as it is. This runs before the transducer test, so pred_layers
    // is handed over for a CTC head as well.
    if (auralith_status s =
            check_layer_caps(kOwner, hp.n_layers, kParakeetEncoderGraph, hp.pred_layers, kParakeetPredictorLayers)) {
        return s;
    }
    // The predictor, joint and duration rules below apply to transducer heads only.
    if (!is_transducer(hp)) return AURALITH_STATUS_OK;
    if (hp.pred_hidden < 1 || hp.pred_layers < 1 || hp.pred_vocab < 2)
        return log_fail(kBad, "parakeet: predictor hparams must be positive");
    if (hp.joint_hidden < 1 || hp.joint_extra_outputs < 0) return log_fail(kBad, "parakeet: joint hparams invalid");
    if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh") {
        return log_fail(kBad,
                        "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                        hp.joint_activation.c_str());
    }
    if (hp.head_kind == HEAD_TDT) {
        if (hp.durations.empty())
            return log_fail(kBad, "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
        // The joint has one extra output for each duration, so the list {0, 1, 2, 3, 4} needs
        // num_extra_outputs = 5. The cast to size_t relies on the negative counts having been
        // refused above.
        if (hp.durations.size() != size_t(hp.joint_extra_outputs)) {
            return log_fail(kBad,
                            "parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs "
                            "(%d)",
                            hp.durations.size(), hp.joint_extra_outputs);
        }
        // Zero is a valid duration: the decoder stays on the same frame. A negative one would move
        // it back in time.
        for (int32_t d : hp.durations) {
            if (d < 0) return log_fail(kBad, "parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
        }
        // Also catches a file value above the int32 range, which opt_u32_as_int turned negative.
        // Zero is accepted.
        if (hp.max_symbols < 0)
            return log_fail(kBad, "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
    } else if (hp.joint_extra_outputs != 0) {
        // RNNT has no durations to predict, so extra joint outputs would have no meaning.
        return log_fail(kBad, "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                        hp.joint_extra_outputs);
    }
    return AURALITH_STATUS_OK;
}

// 16. The front end.
auralith_status check_frontend(const FrontendSettings &fe) {
    if (auralith_status s = check_frontend_dimensions(fe, kOwner)) return s;
    // Written as negated comparisons so that NaN is refused: NaN >= 0 is false, and its negation
    // is true. The plain form f_min < 0 would let it through. An empty band, with f_min equal to
    // f_max, is refused as well.
    if (!(fe.f_min >= 0.0f) || !(fe.f_min < fe.f_max)) {
        return log_fail(kBad, "parakeet: frontend mel band invalid: f_min=%f f_max=%f", double(fe.f_min),
                        double(fe.f_max));
    }
    // Negated for the same reason, so a NaN dither is refused; 0 passes.
    if (!(fe.dither >= 0.0f))
        return log_fail(kBad, "parakeet: frontend dither must be >= 0 (got %f)", double(fe.dither));
    if (fe.fe_type != "mel")
        return log_fail(kBad, "parakeet: unsupported frontend type \"%s\" (only \"mel\")", fe.fe_type.c_str());
    if (fe.window != "hann") {
        return log_fail(kBad, "parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                        fe.window.c_str());
    }
    if (fe.normalize != "per_feature" && fe.normalize != "none") {
        return log_fail(kBad,
                        "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are "
                        "implemented)",
                        fe.normalize.c_str());
    }
    if (!power_of_two(fe.n_fft)) {
        return log_fail(kBad, "parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", fe.n_fft);
    }
    // A hop past the frame skips audio between frames.
    return check_frontend_hop(fe, kOwner);
}

}  // namespace

// Runs the readers and checks in a fixed order and returns at the first refusal. hp is filled
// along the way, so after a failure it holds a mix of read and old values and may be used only
// when the result is AURALITH_STATUS_OK.
auralith_status parakeet_read_hparams(const gguf_context *ctx, ParakeetHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s = read_encoder(ctx, hp)) return s;
    if (auralith_status s = read_head(ctx, hp)) return s;
    // 7. The front end: all twelve keys required.
    if (read_frontend_settings(ctx, FrontendKeys{true, false, false}, kOwner, hp.fe)) return kBad;
    if (auralith_status s = read_prompt(ctx, hp)) return s;
    // 9. Length masking.
    std::string masking;
    // The three accepted words become two flags: "none" sets neither, "kestrel" sets
    // length_masking alone, and "transformers" sets both.
    if (kv_string_or(ctx, "stt.parakeet.encoder.length_masking", kOwner, "none", masking)) return kBad;
    if (masking != "none" && masking != "kestrel" && masking != "transformers")
        return log_fail(kBad, "parakeet: unsupported encoder.length_masking \"%s\"", masking.c_str());
    hp.length_masking = masking != "none";
    hp.length_masking_transformers = masking == "transformers";
    // 10. The symbol budget.
    std::string budget;
    // Read and checked for every head, although "global" is accepted for TDT only; that test comes
    // further down.
    if (kv_string_or(ctx, "stt.parakeet.tdt.symbol_budget", kOwner, "per_frame", budget)) return kBad;
    if (budget != "per_frame" && budget != "global")
        return log_fail(kBad, "parakeet: unsupported tdt.symbol_budget \"%s\"", budget.c_str());
    hp.global_budget = budget == "global";
    // 11. A full-attention file without masks runs a local window.
    if (hp.att_style == ATT_REGULAR && hp.att_context_left < 0 && hp.att_context_right < 0 && !hp.length_masking) {
        // The pair and the choice list change together, which keeps entry 0 equal to the default
        // pair as read_encoder requires. Other choices from the file are dropped. This has to
        // follow the length_masking read, because a file with masks keeps its unlimited context.
        hp.att_context_left = hp.att_context_right = kFallbackContext;
        hp.att_context_choices = {{kFallbackContext, kFallbackContext}};
        auralith_log(AURALITH_LOG_INFO, "parakeet: full-attention checkpoint; using local attention [%d, %d]",
                     kFallbackContext, kFallbackContext);
    }
    // Has to run before the combination test below, which looks at has_vad.
    if (auralith_status s = read_vad(ctx, hp)) return s;
    // 13. Combinations.
    if ((hp.length_masking || hp.has_vad) && hp.att_style != ATT_REGULAR)
        return log_fail(kBad, "parakeet: kestrel masking / VAD head require regular attention");
    if (hp.global_budget && hp.head_kind != HEAD_TDT)
        return log_fail(kBad, "parakeet: tdt.symbol_budget=global requires a TDT head");
    // Chunks of R + 1 frames with floor(L / chunk) chunks of history: a
    // negative limit would leave mask rows that admit no key.
    if (hp.att_style == ATT_CHUNKED_LIMITED && (hp.att_context_left < 0 || hp.att_context_right < 0)) {
        // With L = 70 and R = 13 a chunk is 14 frames and the history is 70 / 14 = 5 chunks. R =
        // -1 would make a chunk of 0 frames, leaving nothing to divide by.
        return log_fail(kBad,
                        "parakeet: att_context_style=chunked_limited needs att_context_left/right >= 0 (got %d, %d)",
                        hp.att_context_left, hp.att_context_right);
    }
    if (auralith_status s = read_speaker_kernels(ctx, hp)) return s;
    // Comes after the readers because it compares fields that different ones fill, such as the
    // head kind, the durations and the convolution contexts.
    if (auralith_status s = check_sizes(hp)) return s;
    return check_frontend(hp.fe);
}

// The time one encoder frame covers. A hop of 160 samples at 16000 Hz is 10 ms, and a subsampling
// factor of 8 makes it 80 ms. The product is formed in double, so it neither overflows int32 nor
// loses a fraction.
double parakeet_frame_ms(const ParakeetHParams &hp) {
    // Gives 0.0 for settings without a usable rate, avoiding a division by zero; callers that
    // divide by the result have to allow for that.
    if (hp.fe.sample_rate <= 0) return 0.0;
    return double(hp.subsampling_factor) * 1000.0 * double(hp.fe.hop_length) / double(hp.fe.sample_rate);
}

// Accepts '<', two or three lowercase letters, '-', two to four letters of either case, then '>'.
// So "<en-US>" and "<zh-Hans>" match, while "<es-419>" fails on its digits. n counts the brackets,
// and the text needs no terminating zero.
bool is_locale_tag(const char *text, size_t n) {
    // Seven characters is the shortest match, as in "<en-US>". The length test must come before
    // text[n - 1], which for n = 0 would index far outside the text.
    if (!text || n < 7 || text[0] != '<' || text[n - 1] != '>') return false;
    size_t i = 1;
    size_t lower = 0;
    while (i < n - 1 && text[i] >= 'a' && text[i] <= 'z') ++i, ++lower;
    // The bound on i is tested before text[i], so the hyphen has to lie before the closing
    // bracket.
    if (lower < 2 || lower > 3 || i >= n - 1 || text[i] != '-') return false;
    ++i;
    size_t letters = 0;
    while (i < n - 1 && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) ++i, ++letters;
    // The scan must have reached the closing bracket. In "<en-US1>" it stops at the digit with i =
    // 6 while n - 1 is 7, so the tag is refused.
    return i == n - 1 && letters >= 2 && letters <= 4;
}

// Reduces each run of spaces to one and trims both ends, in place: "  a   b " becomes "a b". Only
// the space character counts; tabs and line breaks are kept.
void collapse_spaces(std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A space is dropped when the last kept character is one too. The empty test guards
        // back(), and it lets a leading run leave one space, which the trim below removes.
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    const size_t b = out.find_first_not_of(' ');
    // Empty input or nothing but spaces. Returning here matters because substr would throw if
    // given npos as its start.
    if (b == std::string::npos) {
        text.clear();
        return;
    }
    // A non-space character exists by now, so e is valid and not before b. For " a b " b is 1 and
    // e is 3, which keeps three characters.
    const size_t e = out.find_last_not_of(' ');
    text = out.substr(b, e - b + 1);
}

}  // namespace auralith::parakeet
