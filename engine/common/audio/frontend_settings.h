// The stt.frontend.* settings of a model file: one reader for every family,
// the bounds the front end and the runs rely on, the window's consistency and
// the MelConfig they give. A family adds only its own rules (which window,
// normalisation and padding names it implements).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/kaldi_fbank.h"
#include "audio/mel_frontend.h"
#include "auralith.h"
#include "model/metadata.h"

struct gguf_context;

namespace auralith {

struct ModelFile;

// The largest tables the front end builds at load.
constexpr int32_t kMaxFrontendMels = 512;
constexpr int32_t kMaxFrontendFft = 16384;
constexpr int32_t kMinFrontendSampleRate = 1000;
constexpr int32_t kMaxFrontendSampleRate = 192000;
// A fixed window holds between one second and one minute of audio: shorter
// windows cost a whole encoder pass per fraction of a second, longer ones
// are allocated in full for any clip.
constexpr int32_t kMaxFrontendWindowSeconds = 60;
// Stacked frames: one stacked row is lfr_m frames wide.
constexpr int32_t kMaxFrontendStack = 64;
// The frame rate sizes every encoder's work: real front ends hop 10 ms (100
// frames a second, Silero 8 ms), a hop of a few samples gives thousands. At
// most 400 frames a second (a 2.5 ms hop), and after low-frame-rate stacking
// at most 100 rows a second (real stacked front ends give 16.7).
constexpr int32_t kMaxFrontendFrameRate = 400;
// Each frame's transform costs n_fft (more for an odd factor): a transform at
// most 16 hops long (real ones span 2 to 3.2).
constexpr int32_t kMaxFrontendOverlap = 16;
constexpr int32_t kMaxFrontendStackedRate = 100;

// In the order the keys are read.
struct FrontendSettings {
    std::string fe_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
    bool center = true;
    std::string mel_norm;
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
    // The Kaldi filterbank's keys (FrontendKeys::fbank_keys).
    std::string fbank_style;
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 1;
    int32_t lfr_n = 1;
    bool apply_cmvn = false;
    // The log clamp of a front end that reads it (FrontendKeys::clamp_keys).
    float log_clamp_min = 0.0f;
    float log_clamp_max = 0.0f;
    // The stacking of the Granite encoders (FrontendKeys::stack_keys).
    int32_t delta_win_length = 0;
    int32_t stack_factor = 1;
    float logmel_floor_db = 0.0f;
    bool deltas = false;
    // The filterbank's band edges (FrontendKeys::mel_band_keys); they also
    // become f_min and f_max.
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
};

// Which keys a family reads beyond the seven it always requires (the five
// sizes, window, normalize), and the family's defaults for the optional ones;
// a key the family does not read takes its default too.
struct FrontendKeys {
    bool floats_required = false;  // dither, pre_emphasis and, with band_required, f_min, f_max
    bool stft_keys = true;         // center, mel_norm
    bool window_keys = true;       // chunk_length, n_samples, nb_max_frames
    bool type_required = true;     // stt.frontend.type
    bool band_required = true;     // f_min and f_max among the required floats
    const char *fe_type = "mel";
    float f_min = 0.0f;
    float f_max = 8000.0f;
    const char *pad_mode = "reflect";
    bool center = true;
    const char *mel_norm = "slaney";  // the Granite families' files mean "htk"
    // A Kaldi filterbank front end: after normalize come fbank_style and
    // dither (required), upscale_samples and snip_edges (default true),
    // lfr_m and lfr_n (required), then apply_cmvn when apply_cmvn_key says
    // so (default apply_cmvn); the STFT floats, pad_mode and the STFT and
    // window keys are not read.
    bool fbank_keys = false;
    bool apply_cmvn_key = false;
    bool apply_cmvn = false;
    // log_clamp_min and log_clamp_max (required) after the STFT keys.
    bool clamp_keys = false;
    // log_clamp_min alone (required), for files without an upper clamp.
    bool clamp_min_key = false;
    // dither required even where the other floats are not.
    bool dither_required = false;
    // After the STFT keys: delta_win_length and stack_factor (required sizes,
    // the factor within 1..kMaxFrontendStack), logmel_floor_db (required)
    // and deltas (default `deltas`).
    bool stack_keys = false;
    bool deltas = true;
    // mel_lower_hz and mel_upper_hz (required), last.
    bool mel_band_keys = false;
};

// The keys of the Granite families: mel_norm means "htk" when absent.
FrontendKeys granite_frontend_keys();

// Reads the keys in order with their exact types; the first missing,
// mistyped or out-of-range value logs its line (in the owner's KeyLines) and
// answers 4.
auralith_status read_frontend_settings(const gguf_context *ctx, const FrontendKeys &keys, const KeyOwner &owner,
                                       FrontendSettings &out);

// The Kaldi filterbank of these settings over feature_dim stacked values,
// without CMVN (a family with vectors sets them and apply_cmvn).
KaldiFbankConfig fbank_config(const FrontendSettings &fe, int32_t feature_dim);

// A filterbank front end's sizes: the five sizes and lfr_m, lfr_n positive
// ("<owner>: frontend dimensions must be positive"), the mel count and the
// window within the tables the front end builds, the stacking within
// kMaxFrontendStack, the rate in range, the window within kMaxFrontendOverlap
// hops and the frame rates within kMaxFrontendFrameRate and
// kMaxFrontendStackedRate; 4 with a line otherwise. n_fft is
// not compared with the window: the FFT size follows from the window.
auralith_status check_fbank_dimensions(const FrontendSettings &fe, const char *owner);

// Positive sizes within the front end's tables and the sample-rate range,
// win_length within n_fft, n_fft within kMaxFrontendOverlap hops, at most
// kMaxFrontendFrameRate frames a second; 4 with a line otherwise.
auralith_status check_frontend_dimensions(const FrontendSettings &fe, const char *owner);

// At most kMaxFrontendFrameRate frames a second and, when the front end
// stacks stack frames to a row (its lfr_n; 0 when it does not stack), at
// most kMaxFrontendStackedRate rows a second; 4 with a line otherwise. A size
// of 0 is left to the dimension checks.
auralith_status check_frame_rate(const FrontendSettings &fe, const char *owner, int32_t stack = 0);

// The same without the frame rate (n_fft within kMaxFrontendOverlap hops
// still), for a front end of fixed windows whose
// frames check_frontend_window holds to the encoder's positions.
auralith_status check_windowed_frontend_dimensions(const FrontendSettings &fe, const char *owner);

// hop_length within n_fft (a longer hop skips audio, and a run of such a
// model fails or crawls); 4 with a line otherwise. A fixed window's frames
// are bounded by its encoder's positions instead of the frame rate.
auralith_status check_frontend_hop(const FrontendSettings &fe, const char *owner);

// The fixed window of a family that encodes audio a window at a time, with
// the family's defaults for absent sizes and its encoder's geometry.
struct FrontendWindow {
    int32_t n_samples = 0;
    int32_t frames = 0;
    int32_t frames_per_position = 1;
    int32_t positions = 0;
};
FrontendWindow frontend_window(const FrontendSettings &fe, int32_t default_samples, int32_t default_frames,
                               int32_t frames_per_position, int32_t positions);

// The window runs: one second to a minute of audio, n_samples / hop_length
// frames, whole encoder positions, all of them within the encoder's; 4 with a
// line otherwise.
auralith_status check_frontend_window(const FrontendSettings &fe, const FrontendWindow &w, const char *owner);

// The mel scale mel_norm names: "slaney" or "htk"; 4 with "<owner>:
// unsupported frontend mel_norm "<name>" (only "slaney" and "htk")" otherwise.
auralith_status frontend_mel_scale(const FrontendSettings &fe, const char *owner, MelScale &out);

// The MelConfig of the settings: sizes, pre-emphasis, band, padding and the
// mel scale ("htk" or else Slaney: frontend_mel_scale checks the name); the
// family names its window and normalisation.
MelConfig mel_config_from(const FrontendSettings &fe, const char *window, const char *normalize);

// The optional precomputed tables "frontend.mel_filterbank" (num_mels rows of
// n_fft / 2 + 1) and "frontend.window" (win_length) into the configuration;
// an absent table stays empty. 4 for a table of the wrong size or a failed read.
auralith_status read_frontend_tables(const gguf_context *meta, const ModelFile *file, const FrontendSettings &fe,
                                     const char *owner, MelConfig &mc);

// The front end of the settings with the file's tables when it has them
// (frontend_mel_scale, mel_config_from, read_frontend_tables); one built
// before is destroyed first and built says whether out holds one.
auralith_status build_mel_frontend(const gguf_context *meta, const ModelFile *file, const FrontendSettings &fe,
                                   const char *window, const char *normalize, const char *owner, MelFrontend &out,
                                   bool &built);

}  // namespace auralith
