/*
 * Captures microphone audio on a thread of its own until a stop flag is set, the time limit is
 * reached or the stream reports an error. The audio backend's callbacks write into a shared sink
 * and a shared error slot, while the recorder loop polls both and emits level events. The start
 * reply is sent once, as soon as the stream has started or the start has failed. The audio or the
 * error comes later, through the thread's future. Samples and the error text are guarded by
 * mutexes; the level and the stop flag are atomics.
 */
#include "speech/recorder.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace vellicor::speech {

using Clock = std::chrono::steady_clock;

// At 48000 Hz in stereo this is 18720000 frames and 37440000 samples. A rate of 0 gives a cap of
// 0, and then no sample is kept.
uint64_t sample_cap(uint32_t rate, uint16_t channels) {
    const float frames = float(rate) * 390.0f;
    uint64_t whole = 0;
    // The range is tested before the cast because converting a float that doesn't fit the integer
    // type is undefined.
    if (!(frames > 0.0f)) {
        whole = 0;
    } else if (frames >= float(std::numeric_limits<uint64_t>::max())) {
        whole = std::numeric_limits<uint64_t>::max();
    } else {
        whole = uint64_t(frames);
    }
    return whole * channels;
}

SampleSink::SampleSink(uint32_t rate, uint16_t channels) : cap(sample_cap(rate, channels)) {
    // Room for the first 30 seconds, 2880000 samples at 48000 Hz stereo, so that the vector
    // doesn't have to grow inside the audio callback during that time.
    const std::size_t initial = std::size_t(rate) * channels * 30;
    if (initial > 0) samples.reserve(initial);
}

namespace {

// Maps -32768 to -1.0 and 32767 to just under 1.0.
float convert_i16(int16_t x) { return float(x) * (1.0f / 32768.0f); }
// Unsigned silence sits at 32768, which becomes 0.0; 0 becomes -1.0.
float convert_u16(uint16_t x) { return (float(x) - 32768.0f) * (1.0f / 32768.0f); }

// The caller must hold the sink's mutex, as this appends to samples.
template <typename T, typename F>
void take(SampleSink &sink, const Chunk &chunk, F convert) {
    const T *in = static_cast<const T *>(chunk.data);
    float peak = 0.0f;
    for (std::size_t i = 0; i < chunk.samples; ++i) {
        T raw;
        // Copied bytewise because the chunk's data pointer need not be aligned for T.
        std::memcpy(&raw, in + i, sizeof raw);
        const float v = convert(raw);
        if (sink.samples.size() < sink.cap) sink.samples.push_back(v);
        // A NaN sample is stored but left out of the peak, so one bad value can't spoil the level.
        if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
    }
    // Relaxed order is enough: the level stands alone and no other data is published through it.
    sink.level.store(peak, std::memory_order_relaxed);
}

}  // namespace

void SampleSink::accept(const Chunk &chunk) {
    std::lock_guard lock(mutex);
    if (chunk.samples == 0) {
        // An empty chunk reads as silence, so the level doesn't stay at the last peak.
        level.store(0.0f, std::memory_order_relaxed);
        return;
    }
    switch (chunk.format) {
        case SampleFormat::F32:
            return take<float>(*this, chunk, [](float x) { return x; });
        case SampleFormat::I16:
            return take<int16_t>(*this, chunk, convert_i16);
        case SampleFormat::U16:
            return take<uint16_t>(*this, chunk, convert_u16);
        default:
            return;  // no stream is built for other formats
    }
}

// The same kind can read differently by step: NotSupported speaks of the stream type while the
// configuration is queried, and of the stream configuration later.
std::string describe(const AudioError &e, AudioStep step) {
    switch (e.kind) {
        case AudioError::Kind::DeviceGone:
            return "The requested device is no longer available. For example, it has been unplugged.";
        case AudioError::Kind::NotSupported:
            return step == AudioStep::Config ? "The requested stream type is not supported by the device."
                                             : "The requested stream configuration is not supported by the device.";
        case AudioError::Kind::InvalidArgument:
            return step == AudioStep::Config
                       ? "The requested stream type is not supported by the device."
                       : "The requested device does not support this capability (invalid argument)";
        case AudioError::Kind::Backend:
            break;
    }
    return "A backend-specific error has occurred: " + e.detail;
}

namespace {

float seconds_since(Clock::time_point start) {
    const auto d = Clock::now() - start;
    if (d.count() < 0) return -1.0f;
    // Whole seconds and the rest are converted apart and then added: 1.5 s becomes 1 + 500000000 /
    // 1e9.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
    return float(whole.count()) + float(nanos.count()) / 1e9f;
}

// JSON has no number for NaN or infinity, so null takes their place.
nlohmann::ordered_json finite_or_null(double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

void send_reply(const RecorderInputs &in, StartReply reply) {
    try {
        in.start_reply->set_value(std::move(reply));
    } catch (const std::future_error &) {
        // already answered or abandoned: nobody waits
    }
}

// Gives the same error to the waiting starter and to the recorder's own result.
RecorderResult fail_start(const RecorderInputs &in, CommandError e) {
    send_reply(in, e);
    return e;
}

}  // namespace

RecorderResult run_recorder(RecorderInputs in) {
    AudioBackend &backend = *in.backend;
    // Stays in use when the requested name isn't in the device list, so an unplugged choice falls
    // back to the default. Failing to get the list at all ends the start.
    std::string device = backend.default_device();
    if (in.device && !in.device->empty()) {
        auto list = backend.input_devices();
        if (!list) return fail_start(in, {ErrorKind::NoDevice, "kein Mikrofon gefunden"});
        for (const auto &name : *list) {
            if (name == *in.device) {
                device = name;
                break;
            }
        }
    }
    auto cfg_or = backend.default_config(device);
    if (auto *e = std::get_if<AudioError>(&cfg_or))
        return fail_start(in, {ErrorKind::NoDevice, describe(*e, AudioStep::Config)});
    const StreamConfig cfg = std::get<StreamConfig>(cfg_or);

    // Shared with the callbacks, which hold their own references, so sink and error slot live as
    // long as any callback object does.
    auto sink = std::make_shared<SampleSink>(cfg.sample_rate, cfg.channels);
    auto error_slot = std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();

    if (cfg.format != SampleFormat::F32 && cfg.format != SampleFormat::I16 && cfg.format != SampleFormat::U16) {
        return fail_start(
            in, {ErrorKind::NoDevice, "Aufnahmeformat " + std::string(format_name(cfg.format)) + " nicht unterstützt"});
    }
    auto stream_or = backend.open_input(
        device, cfg, [sink](const Chunk &c) { sink->accept(c); },
        [error_slot](const AudioError &e) {
            std::lock_guard lock(error_slot->first);
            error_slot->second = describe(e, AudioStep::Stream);
        });
    if (auto *e = std::get_if<AudioError>(&stream_or))
        return fail_start(in, {ErrorKind::MicDenied, describe(*e, AudioStep::Build)});
    std::unique_ptr<InputStream> stream = std::move(std::get<std::unique_ptr<InputStream>>(stream_or));

    stream->start();
    // Sent after start(), so the starter isn't told "running" while the device is still being
    // opened.
    send_reply(in, std::nullopt);
    const Clock::time_point start = Clock::now();

    // The flag is looked at once per round, so a stop takes effect after about 50 ms at most, plus
    // the time emit takes. Reaching the time limit is no error: the audio so far is returned as
    // usual.
    while (!in.stop->load()) {
        const float elapsed = seconds_since(start);
        if (elapsed >= kMaxRecordingSecs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const float level = sink->level.load(std::memory_order_relaxed);
        const float secs = seconds_since(start);
        if (in.emit) {
            nlohmann::ordered_json ev;
            ev["level"] = finite_or_null(double(level));
            ev["secs"] = finite_or_null(double(secs));
            in.emit(ev);
        }
        // Copied out under the lock, so the stream is torn down without holding a mutex its error
        // callback needs.
        std::optional<std::string> failure;
        {
            std::lock_guard lock(error_slot->first);
            failure = error_slot->second;
        }
        if (failure) {
            stream.reset();
            return CommandError{ErrorKind::Recording, *failure};
        }
    }
    stream.reset();
    CapturedAudio out;
    {
        // The stream is released first; the lock also covers a callback that might still be inside
        // accept.
        std::lock_guard lock(sink->mutex);
        out.samples = std::move(sink->samples);
        sink->samples = {};
    }
    out.sample_rate = cfg.sample_rate;
    out.channels = cfg.channels;
    return out;
}

ActiveRecording start_recorder_thread(RecorderInputs in) {
    ActiveRecording rec;
    // Copied before the inputs are moved into the thread, so that the caller and the loop share
    // one flag.
    rec.stop = in.stop;
    std::promise<RecorderResult> result;
    rec.result = result.get_future();
    rec.thread = std::thread([in = std::move(in), result = std::move(result)]() mutable {
        try {
            result.set_value(run_recorder(std::move(in)));
        } catch (...) {
            // An exception must not leave the thread function, as that would terminate the
            // program. It travels through the future and is thrown again in join().
            result.set_exception(std::current_exception());
        }
    });
    return rec;
}

}  // namespace vellicor::speech
