/*
 * Turns captured audio into text. The samples are mixed to mono at 16 kHz, checked for length and
 * speech, and cut to the spoken part before the engine sees them. One engine session is cached in
 * the shared state and reused for the same model path; its mutex is held through loading and
 * running, so transcriptions go one at a time. Each success schedules an idle check that may drop
 * the session later. Engine, clock, timer and processor test come in as hooks, with the real ones
 * built here.
 */
#include "speech/transcribe.h"

#include <algorithm>
#include <cmath>

#include "binding.h"
#include "shell/runtime.h"
#include "speech/model.h"

namespace vellicor::speech {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kTargetRate = 16000;
// 20 ms at 16 kHz, the unit in which loudness is measured.
constexpr std::size_t kFrame = 320;
constexpr std::size_t kMarginFrames = 15;
// 300 ms in samples, as long as the 15 frames kept before the speech.
constexpr std::size_t kMarginAfter = 4800;
// Lower bound for the loudness threshold. In a nearly silent recording, three times the background
// would be so small that faint noise passed as speech.
constexpr float kMinThreshold = 0.0031622776f;

std::string trim(const std::string &s) {
    // ASCII and the common Unicode spaces the engine may emit around its text.
    auto is_space_at = [&](std::size_t i, std::size_t &len) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) return len = 1, true;
        if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] == 0xA0) return len = 2, true;
        if (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
            (((unsigned char)s[i + 2] >= 0x80 && (unsigned char)s[i + 2] <= 0x8A) || (unsigned char)s[i + 2] == 0xA8 ||
             (unsigned char)s[i + 2] == 0xA9 || (unsigned char)s[i + 2] == 0xAF))
            return len = 3, true;
        if (c == 0xE3 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 && (unsigned char)s[i + 2] == 0x80)
            return len = 3, true;
        return false;
    };
    std::size_t b = 0, len = 0;
    while (b < s.size() && is_space_at(b, len)) b += len;
    std::size_t e = s.size();
    while (e > b) {
        // Steps back over UTF-8 continuation bytes to the lead byte. For a final E2 80 A8 it goes
        // from A8 to E2, finds a space of length 3 and cuts all three bytes.
        std::size_t start = e - 1;
        while (start > b && ((unsigned char)s[start] & 0xC0) == 0x80) --start;
        // The space must end exactly at e, or bytes outside the remaining text would be counted.
        if (is_space_at(start, len) && start + len == e) {
            e = start;
        } else {
            break;
        }
    }
    return s.substr(b, e - b);
}

}  // namespace

namespace {

// One pass from the device's frames to 16 kHz, so the longest recording never makes a mono copy first.
template <typename Mono>
std::vector<float> resample_from(std::size_t n, uint32_t rate, Mono mono) {
    if (rate == kTargetRate) {
        std::vector<float> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = mono(i);
        return out;
    }
    // Source frames per output sample: 3 for 48000 Hz, 0.5 for 8000 Hz.
    const double ratio = double(rate) / double(kTargetRate);
    const std::size_t out_len = std::size_t(std::floor(double(n) / ratio));
    std::vector<float> out(out_len);
    if (ratio > 1.0) {
        // Going down, each output is the mean of the source frames it touches. At 44100 Hz the
        // ratio is 2.75625, so output 1 covers 2.76 to 5.51 and averages frames 2 to 5.
        // Neighbouring outputs can share a frame.
        for (std::size_t i = 0; i < out_len; ++i) {
            const std::size_t start = std::size_t(std::floor(double(i) * ratio));
            std::size_t end = std::size_t(std::ceil(std::min(double(i + 1) * ratio, double(n))));
            end = std::min(end, n);
            // Rounding must not leave an empty span; the second limit to n then keeps the span
            // inside the input.
            end = std::max(end, start + 1);
            end = std::min(end, n);
            float sum = 0.0f;
            for (std::size_t k = start; k < end; ++k) sum += mono(k);
            out[i] = end > start ? sum / float(end - start) : 0.0f;
        }
    } else {
        // Going up, the value is interpolated between two source frames. At 8000 Hz output 3 lies
        // at 1.5, halfway between frames 1 and 2.
        for (std::size_t i = 0; i < out_len; ++i) {
            const double p = double(i) * ratio;
            const std::size_t k = std::size_t(std::floor(p));
            const float a = mono(k);
            // The last frame has no successor and is repeated.
            const float b = k + 1 < n ? mono(k + 1) : a;
            const float f = float(p - double(k));
            out[i] = (b - a) * f + a;
        }
    }
    return out;
}

// Frames of the interleaved samples, each the mean of its channels; a trailing incomplete frame is dropped.
struct Downmix {
    // Borrowed: the sample vector must outlive this object.
    const float *x;
    uint16_t channels;
    float operator()(std::size_t f) const {
        float sum = 0.0f;
        for (uint16_t c = 0; c < channels; ++c) sum += x[f * channels + c];
        return sum / float(channels);
    }
};

std::vector<float> to_16k_mono(const std::vector<float> &samples, uint16_t channels, uint32_t rate) {
    // A channel count of 0 is treated as mono too, which keeps it out of the divisions below.
    if (channels <= 1) return resample_from(samples.size(), rate, [&](std::size_t i) { return samples[i]; });
    return resample_from(samples.size() / channels, rate, Downmix{samples.data(), channels});
}

}  // namespace

std::vector<float> downmix(const std::vector<float> &samples, uint16_t channels) {
    if (channels <= 1) return samples;
    // Passing the target rate as the source rate picks the plain copy branch, so channels are
    // averaged and the length in frames stays.
    return to_16k_mono(samples, channels, kTargetRate);
}

std::vector<float> resample_16k(const std::vector<float> &mono, uint32_t rate) { return to_16k_mono(mono, 1, rate); }

// Cuts a recording down to its speech or says why there is none. Speech is what stands out from
// the recording's own background, so the threshold adapts to a noisy room.
std::variant<Prepared, CommandError> prepare_audio(const CapturedAudio &audio) {
    const std::size_t frames_in = audio.channels > 1 ? audio.samples.size() / audio.channels : audio.samples.size();
    if (frames_in == 0) return CommandError{ErrorKind::TooShort, ""};
    std::vector<float> x = to_16k_mono(audio.samples, audio.channels, audio.sample_rate);
    const std::size_t n = x.size();
    const float secs = float(n) / 16000.0f;
    // Under 8000 samples at 16 kHz. Passing this test also ensures at least 25 frames for the
    // statistics below.
    if (secs < 0.5f) return CommandError{ErrorKind::TooShort, ""};

    // Rounded up, so a remainder gets a frame of its own: 8001 samples give 26 frames, the last
    // with one sample. Its mean is therefore taken over its real length.
    const std::size_t frames = (n + kFrame - 1) / kFrame;
    std::vector<float> rms(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t b = f * kFrame, e = std::min(n, b + kFrame);
        float sum = 0.0f;
        for (std::size_t i = b; i < e; ++i) sum += x[i] * x[i];
        rms[f] = std::sqrt(sum / float(e - b));
    }
    // Sorted as a copy, because the search for speech needs the frames in time order.
    std::vector<float> sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    // The level a tenth of the way up from the quietest frame stands for the background. With 100
    // frames that is sorted[10]; 0.002 there gives a threshold of 0.006, while 0.0005 would give
    // 0.0015 and is raised to the minimum.
    const float threshold = std::max(sorted[frames / 10] * 3.0f, kMinThreshold);
    std::size_t first = frames, last = 0, voiced = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (rms[f] > threshold) {
            if (first == frames) first = f;
            last = f;
            ++voiced;
        }
    }
    if (voiced == 0) return CommandError{ErrorKind::NoSpeech, ""};
    // The loud frames are added up and need not be adjacent: 20 of them make 0.4 s and pass, 10
    // make 0.2 s and don't.
    const float voiced_secs = float(voiced) * 0.02f;
    if (!(voiced_secs >= 0.3f)) return CommandError{ErrorKind::NoSpeech, ""};
    // Tested before subtracting, as the unsigned value would wrap. First frame 40 starts at sample
    // 8000, first frame 10 at sample 0.
    const std::size_t start = (first > kMarginFrames ? first - kMarginFrames : 0) * kFrame;
    // With last frame 100 this is 101 * 320 + 4800 = 37120, or the end of the audio if that comes
    // sooner.
    const std::size_t end = std::min((last + 1) * kFrame + kMarginAfter, n);
    Prepared p;
    // The tail goes first; erasing the front before it would shift the position that end refers
    // to.
    x.resize(end);
    x.erase(x.begin(), x.begin() + std::ptrdiff_t(start));
    p.samples = std::move(x);
    // The length of the whole recording, before the cut.
    p.audio_secs = secs;
    return p;
}

nlohmann::ordered_json to_json(const TranscriptResult &r) {
    nlohmann::ordered_json o;
    o["text"] = r.text;
    o["audio_secs"] = r.audio_secs;
    o["ms"] = r.ms;
    return o;
}

namespace {

// Fits the binding's session to the EngineSession interface and owns it.
class BindingSession : public EngineSession {
public:
    explicit BindingSession(auralith::binding::Session s) : session_(std::move(s)) {}
    std::variant<std::string, std::string> run(std::span<const float> samples, const std::string &language) override {
        auralith::binding::RunOptions options;
        options.language = language;
        auto r = session_.run(samples, options);
        // Both alternatives are strings, so the index alone tells them apart: 0 is the transcript,
        // 1 the error text.
        if (!r) return std::variant<std::string, std::string>(std::in_place_index<1>, r.error().fmt());
        return std::variant<std::string, std::string>(std::in_place_index<0>, r.value().text);
    }

private:
    auralith::binding::Session session_;
};

}  // namespace

EngineHooks default_engine_hooks(std::function<void()> on_load) {
    EngineHooks h;
    h.load = [on_load = std::move(on_load)](
                 const fs::path &path) -> std::variant<std::unique_ptr<EngineSession>, std::string> {
        using R = std::variant<std::unique_ptr<EngineSession>, std::string>;
        if (auto e = auralith::binding::check_native_version()) return R(std::in_place_index<1>, e->fmt());
        auto model = auralith::binding::Model::load(path.string());
        if (!model) return R(std::in_place_index<1>, model.error().fmt());
        auto session = auralith::binding::Session::create(model.value());
        if (!session) return R(std::in_place_index<1>, session.error().fmt());
        // Reached only when version check, model and session have all succeeded, so failed loads
        // aren't reported.
        if (on_load) on_load();
        return R(std::in_place_index<0>, std::make_unique<BindingSession>(std::move(session.value())));
    };
    h.now = [] { return Clock::now(); };
    h.schedule_idle_check = [](std::function<void()> check) {
        shell::Runtime::shared().after(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTimer),
                                       std::move(check));
    };
    h.cpu_ok = cpu_supported;
    return h;
}

std::variant<TranscriptResult, CommandError> run_transcription(SpeechState &state, const EngineHooks &hooks,
                                                               const CapturedAudio &audio, const std::string &language,
                                                               const fs::path &model_path) {
    auto prepared_or = prepare_audio(audio);
    if (auto *e = std::get_if<CommandError>(&prepared_or)) return *e;
    const Prepared &prepared = std::get<Prepared>(prepared_or);
    // Taken after the preparation, so ms leaves that out but includes waiting for the engine and
    // loading it.
    const auto began = hooks.now();

    if (!hooks.cpu_ok()) return CommandError{ErrorKind::CpuUnsupported, ""};
    if (!model_installed(model_path, state.model.bytes)) return CommandError{ErrorKind::NotInstalled, ""};

    std::string text;
    {
        std::lock_guard lock(state.engine.mutex);
        auto &slot = state.engine.engine;
        // A different model path forces a new load; the same path reuses the session.
        if (!slot || slot->path != model_path) {
            auto loaded = hooks.load(model_path);
            // Returns before the slot is touched, so a failed load leaves an earlier engine in
            // place.
            if (auto *err = std::get_if<std::string>(&loaded)) return CommandError{ErrorKind::Engine, *err};
            slot.reset();
            slot = LoadedEngine{model_path, std::move(std::get<std::unique_ptr<EngineSession>>(loaded)), hooks.now()};
        }
        auto result = slot->session->run(prepared.samples, language);
        if (result.index() == 1) return CommandError{ErrorKind::Engine, std::get<1>(result)};
        // Set after the run, so the idle time counts from the end of the work.
        slot->last_use = hooks.now();
        text = trim(std::get<0>(result));
    }

    // The check copies the hooks but refers to the state, which must outlive any pending check.
    hooks.schedule_idle_check([&state, hooks] { unload_idle_engine(state, hooks); });
    const auto end = hooks.now();
    TranscriptResult r;
    r.text = std::move(text);
    r.audio_secs = prepared.audio_secs;
    // A clock hook that steps back would give a negative span and a huge unsigned number, so that
    // case reports 0.
    r.ms = end < began ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(end - began).count());
    return r;
}

// Safe to call at any time: it waits for a running transcription, and a session used again since
// the check was scheduled stays loaded.
void unload_idle_engine(SpeechState &state, const EngineHooks &hooks) {
    std::lock_guard lock(state.engine.mutex);
    auto &slot = state.engine.engine;
    if (!slot) return;
    // Cut to whole seconds: 59.9 s counts as 59 and keeps the engine, 60 s drops it.
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(hooks.now() - slot->last_use);
    if (idle.count() > 59) slot.reset();
}

}  // namespace vellicor::speech
