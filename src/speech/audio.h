#pragma once
// The audio capture layer as the recorder sees it: devices, their default configuration and input streams.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vellicor::speech {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view format_name(SampleFormat f);

struct StreamConfig {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// A failure of the layer, already in the words the user is shown.
struct AudioError {
    enum class Kind { DeviceGone, NotSupported, InvalidArgument, Backend };
    Kind kind = Kind::Backend;
    std::string detail;  // the back end's own description, for Backend
};

// One chunk of device samples in the stream's format.
struct Chunk {
    SampleFormat format;
    const void *data;
    std::size_t samples;
};

class InputStream {
public:
    // Stops capture; returns only after the capture thread has left its last callback.
    virtual ~InputStream() = default;
    virtual void start() = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Devices that offer at least one input configuration, in enumeration order; none when the list fails.
    virtual std::optional<std::vector<std::string>> input_devices() = 0;
    virtual std::string default_device() = 0;
    virtual std::variant<StreamConfig, AudioError> default_config(const std::string &device) = 0;
    virtual std::variant<std::unique_ptr<InputStream>, AudioError> open_input(
        const std::string &device, const StreamConfig &config, std::function<void(const Chunk &)> on_data,
        std::function<void(const AudioError &)> on_error) = 0;
};

// The ALSA back end of this platform.
AudioBackend &alsa_backend();

}  // namespace vellicor::speech
