// Capture through libasound: hint-listed PCMs, a configuration chosen from what the device allows, and a
// capture thread that polls the PCM beside a wake-up descriptor.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "speech/audio.h"

namespace vellicor::speech {

std::string_view format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8:
            return "I8";
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::I64:
            return "I64";
        case SampleFormat::U8:
            return "U8";
        case SampleFormat::U16:
            return "U16";
        case SampleFormat::U32:
            return "U32";
        case SampleFormat::U64:
            return "U64";
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::F64:
            return "F64";
    }
    return "?";
}

namespace {

AudioError from_errno(int err, AudioError::Kind invalid_kind) {
    if (err == -ENODEV || err == -ENXIO) return {AudioError::Kind::DeviceGone, {}};
    if (err == -EINVAL) return {invalid_kind, {}};
    return {AudioError::Kind::Backend, snd_strerror(err)};
}

struct Pcm {
    snd_pcm_t *pcm = nullptr;
    ~Pcm() {
        if (pcm) snd_pcm_close(pcm);
    }
};

struct HwParams {
    snd_pcm_hw_params_t *p = nullptr;
    HwParams() { snd_pcm_hw_params_malloc(&p); }
    ~HwParams() { snd_pcm_hw_params_free(p); }
};

// Ranked first the formats we convert, then the rest, so a device that offers only those is named.
struct FormatRank {
    snd_pcm_format_t alsa;
    SampleFormat ours;
};
constexpr FormatRank kFormats[] = {
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32}, {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
    {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},   {SND_PCM_FORMAT_S32_LE, SampleFormat::I32},
    {SND_PCM_FORMAT_U32_LE, SampleFormat::U32},   {SND_PCM_FORMAT_S8, SampleFormat::I8},
    {SND_PCM_FORMAT_U8, SampleFormat::U8},        {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64},
};

snd_pcm_format_t alsa_format(SampleFormat f) {
    for (const auto &r : kFormats)
        if (r.ours == f) return r.alsa;
    return SND_PCM_FORMAT_UNKNOWN;
}

std::variant<StreamConfig, AudioError> probe(const std::string &device) {
    Pcm pcm;
    if (int err = snd_pcm_open(&pcm.pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); err < 0)
        return from_errno(err, AudioError::Kind::NotSupported);
    HwParams hw;
    if (int err = snd_pcm_hw_params_any(pcm.pcm, hw.p); err < 0) return from_errno(err, AudioError::Kind::NotSupported);
    StreamConfig cfg;
    bool found = false;
    for (const auto &r : kFormats) {
        if (snd_pcm_hw_params_test_format(pcm.pcm, hw.p, r.alsa) == 0) {
            cfg.format = r.ours;
            snd_pcm_hw_params_set_format(pcm.pcm, hw.p, r.alsa);
            found = true;
            break;
        }
    }
    if (!found) return AudioError{AudioError::Kind::NotSupported, {}};
    unsigned min_ch = 0, max_ch = 0;
    snd_pcm_hw_params_get_channels_min(hw.p, &min_ch);
    snd_pcm_hw_params_get_channels_max(hw.p, &max_ch);
    unsigned ch = std::min(max_ch, 2u);
    if (ch < min_ch) ch = min_ch;
    if (ch == 0) return AudioError{AudioError::Kind::NotSupported, {}};
    snd_pcm_hw_params_set_channels(pcm.pcm, hw.p, ch);
    cfg.channels = uint16_t(ch);
    if (snd_pcm_hw_params_test_rate(pcm.pcm, hw.p, 44100, 0) == 0) {
        cfg.sample_rate = 44100;
    } else {
        unsigned rate = 0;
        int dir = 0;
        if (snd_pcm_hw_params_get_rate_max(hw.p, &rate, &dir) < 0 || rate == 0)
            return AudioError{AudioError::Kind::NotSupported, {}};
        cfg.sample_rate = rate;
    }
    return cfg;
}

class AlsaStream : public InputStream {
public:
    AlsaStream(snd_pcm_t *pcm, StreamConfig cfg, std::function<void(const Chunk &)> on_data,
               std::function<void(const AudioError &)> on_error)
        : pcm_(pcm),
          cfg_(cfg),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~AlsaStream() override {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            (void)!write(wake_, &one, sizeof one);
            thread_.join();
        }
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
        if (wake_ >= 0) close(wake_);
    }

    void start() override {
        snd_pcm_start(pcm_);
        thread_ = std::thread([this] { capture(); });
    }

private:
    void capture() {
        const int n = snd_pcm_poll_descriptors_count(pcm_);
        std::vector<pollfd> fds(std::size_t(std::max(n, 0)) + 1);
        fds[0] = {wake_, POLLIN, 0};
        snd_pcm_poll_descriptors(pcm_, fds.data() + 1, unsigned(std::max(n, 0)));
        const std::size_t frame_bytes =
            std::size_t(snd_pcm_format_physical_width(alsa_format(cfg_.format)) / 8) * cfg_.channels;
        const snd_pcm_uframes_t frames = 1024;
        std::vector<unsigned char> buf(frames * frame_bytes);
        bool failed = false;
        for (;;) {
            for (auto &f : fds) f.revents = 0;
            const int r = poll(fds.data(), fds.size(), 200);
            if (r < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) return;
            if (failed) continue;
            unsigned short revents = 0;
            if (r > 0) snd_pcm_poll_descriptors_revents(pcm_, fds.data() + 1, unsigned(std::max(n, 0)), &revents);
            for (;;) {
                const snd_pcm_sframes_t got = snd_pcm_readi(pcm_, buf.data(), frames);
                if (got == -EAGAIN) break;
                int err = int(got);
                if (got == -EPIPE || got == -ESTRPIPE) {
                    // An overrun or a suspend: carry on, unless the device refuses to come back.
                    err = snd_pcm_recover(pcm_, err, 1);
                    if (err == 0) {
                        snd_pcm_start(pcm_);
                        continue;
                    }
                }
                if (got < 0) {
                    on_error_(from_errno(err, AudioError::Kind::Backend));
                    failed = true;
                    break;
                }
                if (got == 0) break;
                on_data_(Chunk{cfg_.format, buf.data(), std::size_t(got) * cfg_.channels});
                if (snd_pcm_uframes_t(got) < frames) break;
            }
        }
    }

    snd_pcm_t *pcm_;
    StreamConfig cfg_;
    std::function<void(const Chunk &)> on_data_;
    std::function<void(const AudioError &)> on_error_;
    int wake_;
    std::thread thread_;
};

class AlsaBackend : public AudioBackend {
public:
    std::optional<std::vector<std::string>> input_devices() override {
        void **hints = nullptr;
        if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return std::nullopt;
        std::vector<std::string> out;
        for (void **h = hints; *h; ++h) {
            char *name = snd_device_name_get_hint(*h, "NAME");
            char *ioid = snd_device_name_get_hint(*h, "IOID");
            const bool output_only = ioid && std::strcmp(ioid, "Output") == 0;
            if (name && !output_only && std::holds_alternative<StreamConfig>(probe(name))) out.emplace_back(name);
            free(name);
            free(ioid);
        }
        snd_device_name_free_hint(hints);
        return out;
    }

    std::string default_device() override { return "default"; }

    std::variant<StreamConfig, AudioError> default_config(const std::string &device) override { return probe(device); }

    std::variant<std::unique_ptr<InputStream>, AudioError> open_input(
        const std::string &device, const StreamConfig &cfg, std::function<void(const Chunk &)> on_data,
        std::function<void(const AudioError &)> on_error) override {
        snd_pcm_t *raw = nullptr;
        if (int err = snd_pcm_open(&raw, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); err < 0)
            return from_errno(err, AudioError::Kind::InvalidArgument);
        Pcm pcm{raw};
        HwParams hw;
        int err = snd_pcm_hw_params_any(raw, hw.p);
        if (err >= 0) err = snd_pcm_hw_params_set_access(raw, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED);
        if (err >= 0) err = snd_pcm_hw_params_set_format(raw, hw.p, alsa_format(cfg.format));
        if (err >= 0) err = snd_pcm_hw_params_set_channels(raw, hw.p, cfg.channels);
        if (err >= 0) err = snd_pcm_hw_params_set_rate(raw, hw.p, cfg.sample_rate, 0);
        if (err >= 0) {
            unsigned period = 20000, buffer = 200000;
            snd_pcm_hw_params_set_period_time_near(raw, hw.p, &period, nullptr);
            snd_pcm_hw_params_set_buffer_time_near(raw, hw.p, &buffer, nullptr);
            err = snd_pcm_hw_params(raw, hw.p);
        }
        if (err < 0) return from_errno(err, AudioError::Kind::NotSupported);
        pcm.pcm = nullptr;
        return std::unique_ptr<InputStream>(new AlsaStream(raw, cfg, std::move(on_data), std::move(on_error)));
    }
};

}  // namespace

AudioBackend &alsa_backend() {
    static AlsaBackend backend;
    return backend;
}

}  // namespace vellicor::speech
