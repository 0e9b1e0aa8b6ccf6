/*
 * Turns the stt.frontend metadata of a model file into settings, checks them and hands them on as
 * front end configurations. read_frontend_settings takes its defaults and the choice of keys from
 * FrontendKeys and leaves nearly all range checks to the check functions, which belong between
 * reading and building because the later steps divide by these sizes or size buffers with them.
 * From there fbank_config serves the Kaldi-style path, while build_mel_frontend combines
 * mel_config_from with tensors stored in the file. Failures are reported as a status, usually with
 * a logged message naming the owner.
 */
#include "audio/frontend_settings.h"

#include "model/metadata.h"
#include "model/model.h"
#include "runtime/log.h"
#include "runtime/weights.h"

namespace auralith {
namespace {

// def counts only for an optional key that is absent. A key that is present with the wrong type is
// an error in either mode, so a malformed value is not silently replaced by the default.
auralith_status read_float(const gguf_context *ctx, const char *key, const KeyOwner &owner, bool required, float def,
                           float &out) {
    if (required) return kv_req_f32(ctx, key, owner, out);
    float v = 0.0f;
    switch (kv_opt_f32(ctx, key, v)) {
        case KV_ABSENT:
            out = def;
            return AURALITH_STATUS_OK;
        case KV_READ:
            out = v;
            return AURALITH_STATUS_OK;
        default:
            return kv_wrong_type(owner, key);
    }
}

}  // namespace

// Sizes that are not positive pass here, as the dimension checks are the ones that report them.
// stack is the number of frames each stacked row advances by; 0 leaves out the second limit.
auralith_status check_frame_rate(const FrontendSettings &fe, const char *owner, int32_t stack) {
    if (fe.sample_rate <= 0 || fe.hop_length <= 0 || stack < 0) return AURALITH_STATUS_OK;
    // Compares hop * limit with the rate instead of dividing, so no fraction is lost, and in 64
    // bits so that a large hop cannot overflow. A hop of 160 at 16000 Hz is 100 frames a second.
    if (int64_t(fe.hop_length) * kMaxFrontendFrameRate < fe.sample_rate) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: frontend hop_length (%d) at %d Hz gives more than %d frames a second", owner,
                        fe.hop_length, fe.sample_rate, kMaxFrontendFrameRate);
    }
    if (stack > 0 && int64_t(fe.hop_length) * stack * kMaxFrontendStackedRate < fe.sample_rate) {
        return log_fail(
            AURALITH_STATUS_GGUF_LOAD_ERROR,
            "%s: frontend hop_length (%d) and lfr_n (%d) at %d Hz give more than %d stacked frames a second", owner,
            fe.hop_length, stack, fe.sample_rate, kMaxFrontendStackedRate);
    }
    return AURALITH_STATUS_OK;
}

// Each chain of readers stops at the first one that returns nonzero, and the caller then gets
// AURALITH_STATUS_GGUF_LOAD_ERROR whichever reader it was. On failure fe may be partly filled and
// should not be used.
auralith_status read_frontend_settings(const gguf_context *ctx, const FrontendKeys &keys, const KeyOwner &owner,
                                       FrontendSettings &fe) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    const bool req = keys.floats_required;
    // The band limits are mandatory only when both flags are set; otherwise f_min and f_max fall
    // back to the values in keys.
    const bool band = req && keys.band_required;
    if ((keys.type_required ? kv_req_string(ctx, "stt.frontend.type", owner, fe.fe_type)
                            : kv_string_or(ctx, "stt.frontend.type", owner, keys.fe_type, fe.fe_type)) ||
        kv_req_size(ctx, "stt.frontend.num_mels", owner, fe.num_mels) ||
        kv_req_size(ctx, "stt.frontend.sample_rate", owner, fe.sample_rate) ||
        kv_req_size(ctx, "stt.frontend.n_fft", owner, fe.n_fft) ||
        kv_req_size(ctx, "stt.frontend.win_length", owner, fe.win_length) ||
        kv_req_size(ctx, "stt.frontend.hop_length", owner, fe.hop_length) ||
        kv_req_string(ctx, "stt.frontend.window", owner, fe.window) ||
        kv_req_string(ctx, "stt.frontend.normalize", owner, fe.normalize)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    // The fbank branch returns on its own, so pre-emphasis, band limits, pad mode and the key
    // groups further down are not read, and those fields keep what fe held on entry.
    if (keys.fbank_keys) {
        // Set before the chain so that the family's default stands when apply_cmvn_key is off and
        // the file is not asked.
        fe.apply_cmvn = keys.apply_cmvn;
        if (kv_req_string(ctx, "stt.frontend.fbank_style", owner, fe.fbank_style) ||
            kv_req_f32(ctx, "stt.frontend.dither", owner, fe.dither) ||
            kv_bool_or(ctx, "stt.frontend.upscale_samples", owner, true, fe.upscale_samples) ||
            kv_bool_or(ctx, "stt.frontend.snip_edges", owner, true, fe.snip_edges) ||
            kv_req_size(ctx, "stt.frontend.lfr_m", owner, fe.lfr_m) ||
            kv_req_size(ctx, "stt.frontend.lfr_n", owner, fe.lfr_n) ||
            (keys.apply_cmvn_key &&
             kv_bool_or(ctx, "stt.frontend.apply_cmvn", owner, keys.apply_cmvn, fe.apply_cmvn))) {
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        return AURALITH_STATUS_OK;
    }
    // Dither can be made mandatory by itself, without the other floats.
    if (read_float(ctx, "stt.frontend.dither", owner, req || keys.dither_required, 0.0f, fe.dither) ||
        read_float(ctx, "stt.frontend.pre_emphasis", owner, req, 0.0f, fe.pre_emphasis) ||
        read_float(ctx, "stt.frontend.f_min", owner, band, keys.f_min, fe.f_min) ||
        read_float(ctx, "stt.frontend.f_max", owner, band, keys.f_max, fe.f_max) ||
        kv_string_or(ctx, "stt.frontend.pad_mode", owner, keys.pad_mode, fe.pad_mode)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    // These defaults are final unless stft_keys lets the file override them.
    fe.center = keys.center;
    fe.mel_norm = keys.mel_norm;
    if (keys.stft_keys && (kv_bool_or(ctx, "stt.frontend.center", owner, keys.center, fe.center) ||
                           kv_string_or(ctx, "stt.frontend.mel_norm", owner, keys.mel_norm, fe.mel_norm))) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    // A window value that ends up at zero or below is replaced by the model's default in
    // frontend_window.
    if (keys.window_keys && (kv_opt_size(ctx, "stt.frontend.chunk_length", owner, fe.chunk_length) ||
                             kv_opt_size(ctx, "stt.frontend.n_samples", owner, fe.n_samples) ||
                             kv_opt_size(ctx, "stt.frontend.nb_max_frames", owner, fe.nb_max_frames))) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    if (keys.clamp_keys && (kv_req_f32(ctx, "stt.frontend.log_clamp_min", owner, fe.log_clamp_min) ||
                            kv_req_f32(ctx, "stt.frontend.log_clamp_max", owner, fe.log_clamp_max))) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    // For front ends that need the lower clamp without an upper one; clamp_keys demands both.
    if (keys.clamp_min_key && kv_req_f32(ctx, "stt.frontend.log_clamp_min", owner, fe.log_clamp_min))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (keys.stack_keys) {
        if (kv_req_size(ctx, "stt.frontend.delta_win_length", owner, fe.delta_win_length) ||
            kv_req_size(ctx, "stt.frontend.stack_factor", owner, fe.stack_factor) ||
            kv_req_f32(ctx, "stt.frontend.logmel_floor_db", owner, fe.logmel_floor_db) ||
            kv_bool_or(ctx, "stt.frontend.deltas", owner, keys.deltas, fe.deltas)) {
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        // Checked on the spot because the dimension checks below do not look at stack_factor.
        if (fe.stack_factor < 1 || fe.stack_factor > kMaxFrontendStack) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend stack_factor (%d) must be within 1..%d",
                            owner.name, fe.stack_factor, kMaxFrontendStack);
        }
    }
    if (keys.mel_band_keys) {
        if (kv_req_f32(ctx, "stt.frontend.mel_lower_hz", owner, fe.mel_lower_hz) ||
            kv_req_f32(ctx, "stt.frontend.mel_upper_hz", owner, fe.mel_upper_hz)) {
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        // Replaces the f_min and f_max read earlier, since mel_config_from takes the band from
        // those two fields.
        fe.f_min = fe.mel_lower_hz;
        fe.f_max = fe.mel_upper_hz;
    }
    return AURALITH_STATUS_OK;
}

// The scale named here is the default for mel_norm; a file can change it only if the caller also
// turns on stft_keys.
FrontendKeys granite_frontend_keys() {
    FrontendKeys keys;
    keys.mel_norm = "htk";
    return keys;
}

// The frame is win_length samples long, and n_fft is not passed on. This is why
// check_fbank_dimensions limits win_length where the mel checks limit n_fft.
KaldiFbankConfig fbank_config(const FrontendSettings &fe, int32_t feature_dim) {
    KaldiFbankConfig fc;
    fc.num_mels = fe.num_mels;
    fc.sample_rate = fe.sample_rate;
    fc.frame_length = fe.win_length;
    fc.frame_shift = fe.hop_length;
    fc.lfr_m = fe.lfr_m;
    fc.lfr_n = fe.lfr_n;
    fc.feature_dim = feature_dim;
    fc.upscale_samples = fe.upscale_samples;
    return fc;
}

// The positive test comes first because check_frame_rate lets sizes of zero or less through, and
// the later comparisons assume real lengths.
auralith_status check_fbank_dimensions(const FrontendSettings &fe, const char *owner) {
    if (fe.num_mels <= 0 || fe.sample_rate <= 0 || fe.n_fft <= 0 || fe.win_length <= 0 || fe.hop_length <= 0 ||
        fe.lfr_m <= 0 || fe.lfr_n <= 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend dimensions must be positive", owner);
    }
    if (fe.num_mels > kMaxFrontendMels || fe.win_length > kMaxFrontendFft) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: frontend num_mels (%d) or win_length (%d) exceeds the %d and %d the front end builds",
                        owner, fe.num_mels, fe.win_length, kMaxFrontendMels, kMaxFrontendFft);
    }
    if (fe.lfr_m > kMaxFrontendStack || fe.lfr_n > kMaxFrontendStack) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend lfr_m (%d) and lfr_n (%d) must be within 1..%d",
                        owner, fe.lfr_m, fe.lfr_n, kMaxFrontendStack);
    }
    if (fe.sample_rate < kMinFrontendSampleRate || fe.sample_rate > kMaxFrontendSampleRate) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend sample_rate (%d) is outside %d..%d Hz", owner,
                        fe.sample_rate, kMinFrontendSampleRate, kMaxFrontendSampleRate);
    }
    // Passing lfr_n limits the rate of stacked rows as well as that of single frames; 100 frames a
    // second with lfr_n = 6 make about 16.7 rows.
    if (auralith_status s = check_frame_rate(fe, owner, fe.lfr_n)) return s;
    // The transform follows the window, a power of two at least as long.
    if (int64_t(fe.hop_length) * kMaxFrontendOverlap < fe.win_length) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend win_length (%d) spans more than %d hops of %d",
                        owner, fe.win_length, kMaxFrontendOverlap, fe.hop_length);
    }
    return AURALITH_STATUS_OK;
}

auralith_status check_frontend_dimensions(const FrontendSettings &fe, const char *owner) {
    // The rate first: a hop of a few samples is what a file gets wrong.
    if (auralith_status s = check_frame_rate(fe, owner, 0)) return s;
    return check_windowed_frontend_dimensions(fe, owner);
}

// Leaves the frame rate unchecked; a caller that needs that limit goes through
// check_frontend_dimensions.
auralith_status check_windowed_frontend_dimensions(const FrontendSettings &fe, const char *owner) {
    if (fe.num_mels <= 0 || fe.sample_rate <= 0 || fe.n_fft <= 0 || fe.win_length <= 0 || fe.hop_length <= 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend dimensions must be positive", owner);
    }
    if (fe.num_mels > kMaxFrontendMels || fe.n_fft > kMaxFrontendFft) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: frontend num_mels (%d) or n_fft (%d) exceeds the %d and %d the front end builds", owner,
                        fe.num_mels, fe.n_fft, kMaxFrontendMels, kMaxFrontendFft);
    }
    // build_analysis_window would otherwise shorten the window to n_fft without a word.
    if (fe.win_length > fe.n_fft) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend win_length (%d) > n_fft (%d)", owner,
                        fe.win_length, fe.n_fft);
    }
    // Bounds how many transforms cover the same sample: n_fft 400 at hop 160 spans 2.5 hops.
    if (int64_t(fe.hop_length) * kMaxFrontendOverlap < fe.n_fft) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend n_fft (%d) spans more than %d hops of %d", owner,
                        fe.n_fft, kMaxFrontendOverlap, fe.hop_length);
    }
    if (fe.sample_rate < kMinFrontendSampleRate || fe.sample_rate > kMaxFrontendSampleRate) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend sample_rate (%d) is outside %d..%d Hz", owner,
                        fe.sample_rate, kMinFrontendSampleRate, kMaxFrontendSampleRate);
    }
    return AURALITH_STATUS_OK;
}

auralith_status check_frontend_hop(const FrontendSettings &fe, const char *owner) {
    // A hop past the frame would skip audio between frames.
    if (fe.hop_length > fe.n_fft) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend hop_length (%d) > n_fft (%d)", owner,
                        fe.hop_length, fe.n_fft);
    }
    return AURALITH_STATUS_OK;
}

// The two sizes fall back separately, so a file that sets one of them is combined with the default
// of the other; check_frontend_window then finds out whether they agree. frames_per_position is
// raised to at least 1 because that check divides by it.
FrontendWindow frontend_window(const FrontendSettings &fe, int32_t default_samples, int32_t default_frames,
                               int32_t frames_per_position, int32_t positions) {
    FrontendWindow w;
    w.n_samples = fe.n_samples > 0 ? fe.n_samples : default_samples;
    w.frames = fe.nb_max_frames > 0 ? fe.nb_max_frames : default_frames;
    w.frames_per_position = frames_per_position > 0 ? frames_per_position : 1;
    w.positions = positions;
    return w;
}

// Requires the samples, frames and encoder positions of a fixed window to agree. For example,
// 480000 samples at 16000 Hz are 30 s, hop 160 makes 3000 frames, and 2 frames per position need
// 1500 positions.
auralith_status check_frontend_window(const FrontendSettings &fe, const FrontendWindow &w, const char *owner) {
    // Held in 64 bits so that the product with the longest window in seconds cannot overflow.
    const int64_t rate = fe.sample_rate;
    if (rate <= 0 || fe.hop_length <= 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend dimensions must be positive", owner);
    }
    if (auralith_status s = check_frontend_hop(fe, owner)) return s;
    if (w.n_samples < rate || w.n_samples > kMaxFrontendWindowSeconds * rate) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: frontend n_samples (%d) is not between 1 and %d s of audio at %lld Hz", owner, w.n_samples,
                        kMaxFrontendWindowSeconds, (long long)rate);
    }
    // The division rounds down, so up to hop_length - 1 samples beyond the last whole hop are
    // tolerated.
    const int64_t frames = w.n_samples / fe.hop_length;
    if (frames != w.frames) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: frontend n_samples (%d) / hop_length (%d) gives %lld frames, not nb_max_frames (%d)",
                        owner, w.n_samples, fe.hop_length, (long long)frames, w.frames);
    }
    if (w.frames % w.frames_per_position != 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: a window of %d frames is not a whole number of %d-frame encoder positions", owner,
                        w.frames, w.frames_per_position);
    }
    const int64_t needed = w.frames / w.frames_per_position;
    // A window that needs fewer positions than the encoder has is accepted.
    if (needed > w.positions) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: a window of %d frames needs %lld encoder positions, the encoder has %d", owner, w.frames,
                        (long long)needed, w.positions);
    }
    return AURALITH_STATUS_OK;
}

auralith_status frontend_mel_scale(const FrontendSettings &fe, const char *owner, MelScale &out) {
    if (fe.mel_norm == "slaney") {
        out = MelScale::slaney;
    } else if (fe.mel_norm == "htk") {
        out = MelScale::htk;
    } else {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: unsupported frontend mel_norm \"%s\" (only \"slaney\" and \"htk\")", owner,
                        fe.mel_norm.c_str());
    }
    return AURALITH_STATUS_OK;
}

// The window and normalisation names come from the caller and not from fe.window and fe.normalize,
// so a caller that wants the file's values has to pass them.
MelConfig mel_config_from(const FrontendSettings &fe, const char *window, const char *normalize) {
    MelConfig mc;
    mc.sample_rate = fe.sample_rate;
    mc.n_mels = fe.num_mels;
    mc.n_fft = fe.n_fft;
    mc.win_length = fe.win_length;
    mc.hop_length = fe.hop_length;
    mc.pre_emphasis = fe.pre_emphasis;
    mc.f_min = fe.f_min;
    mc.f_max = fe.f_max;
    mc.pad_mode = fe.pad_mode;
    mc.window = window;
    mc.normalize = normalize;
    // Any name other than "htk" becomes slaney here without an error; frontend_mel_scale is the
    // one that rejects unknown names.
    mc.mel_scale = fe.mel_norm == "htk" ? MelScale::htk : MelScale::slaney;
    return mc;
}

auralith_status read_frontend_tables(const gguf_context *meta, const ModelFile *file, const FrontendSettings &fe,
                                     const char *owner, MelConfig &mc) {
    // One weight per mel band and bin: 80 bands at n_fft 400 make 80 * 201 = 16080 values.
    const size_t n_bank = size_t(fe.num_mels) * size_t(fe.n_fft / 2 + 1);
    // Results of 0 and 1 both go on, and only a higher one fails the load. The tables are read to
    // the sizes in fe, so fe must have passed its dimension checks.
    if (load_common::read_tensor_data(meta, file, "frontend.mel_filterbank", n_bank, owner, mc.mel_filterbank) > 1 ||
        load_common::read_tensor_data(meta, file, "frontend.window", size_t(fe.win_length), owner, mc.window_table) >
            1) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALITH_STATUS_OK;
}

// The scale is validated again to replace the lenient choice of mel_config_from. out and built are
// touched only after the scale and the tables have succeeded, so a failed call leaves an earlier
// front end as it was.
auralith_status build_mel_frontend(const gguf_context *meta, const ModelFile *file, const FrontendSettings &fe,
                                   const char *window, const char *normalize, const char *owner, MelFrontend &out,
                                   bool &built) {
    MelConfig mc = mel_config_from(fe, window, normalize);
    if (auralith_status s = frontend_mel_scale(fe, owner, mc.mel_scale)) return s;
    if (auralith_status s = read_frontend_tables(meta, file, fe, owner, mc)) return s;
    rebuild_mel_frontend(out, built, mc);
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
