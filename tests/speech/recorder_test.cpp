// The recorder on real ALSA through the fixture microphones: conversions, the cap, the formats it refuses,
// starting and cancelling, and a device that goes away mid-recording.
#include "speech/recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "mic_environment.h"
#include "speech/recording.h"

using namespace vellicor;
using namespace vellicor::speech;
using namespace std::chrono_literals;

namespace {

// Gathers the level events a recording emits. The mutex is there because the test polls peak() and
// secs() while the recorder may still be appending.
struct Levels {
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> seen;
    EmitLevel emit() {
        return [this](const nlohmann::ordered_json &e) {
            std::lock_guard lock(mutex);
            seen.push_back(e);
        };
    }
    // Events whose level is not a number are skipped, since get<double>() would throw on them.
    // With nothing seen yet the peak is 0.
    double peak() {
        std::lock_guard lock(mutex);
        double p = 0;
        for (auto &e : seen)
            if (e["level"].is_number()) p = std::max(p, e["level"].get<double>());
        return p;
    }
    // Takes the time from the last event alone. Before the first event it is 0, so a wait such as
    // secs() > 0.2 simply goes on.
    double secs() {
        std::lock_guard lock(mutex);
        return seen.empty() ? 0.0 : seen.back()["secs"].get<double>();
    }
};

class Recorder : public testing::Test {
protected:
    // The environment is built on the first call in the process and reused afterwards. Asking for
    // it here sets HOME before a test body touches ALSA.
    void SetUp() override { speech_test::MicEnvironment::get(); }
    // start_wait bounds how long a start waits for the device. The default of 5 s is generous; the
    // test with the hanging device passes 300 ms instead.
    RecordingHooks hooks(std::chrono::milliseconds wait = 5000ms) {
        RecordingHooks h;
        h.backend = &alsa_backend();
        h.emit = levels.emit();
        h.start_wait = wait;
        return h;
    }
    // Records until `enough` holds and collects the audio.
    RecorderResult record(const std::optional<std::string> &device, const std::function<bool()> &enough) {
        auto started = speech_record_start(state, hooks(), device);
        EXPECT_FALSE(started) << (started ? started->message : "");
        EXPECT_TRUE(speech_test::wait_until(enough, 10s));
        // Moves the recording out and empties the slot by hand, as a moved-from optional still
        // counts as filled. Without the reset the next record() on the same state would find the
        // slot taken.
        std::lock_guard lock(state.recording.mutex);
        auto rec = std::move(*state.recording.recording);
        state.recording.recording.reset();
        rec.stop->store(true);
        return rec.join();
    }
    SpeechState state;
    Levels levels;
};

}  // namespace

TEST(SampleConversion, EachFormatMapsOntoMinusOneToOne) {
    struct Case {
        SampleFormat format;
        std::vector<uint8_t> bytes;
        std::vector<float> want;
    };
    // Strings together the raw bytes of its arguments in the host's own byte order, so raw() of
    // three int16_t values yields 6 bytes and of three floats 12.
    auto raw = [](auto... v) {
        std::vector<uint8_t> out;
        (([&] {
             const auto x = v;
             const auto *p = reinterpret_cast<const uint8_t *>(&x);
             out.insert(out.end(), p, p + sizeof x);
         }()),
         ...);
        return out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Both integer formats divide by 32768, U16 after taking 32768 off: 65535 becomes 32767 /
    // 32768, just under 1. Floats pass through unchanged, so -2.0 is not clipped.
    const std::vector<Case> cases = {
        {SampleFormat::I16, raw(int16_t(-32768), int16_t(32767), int16_t(0)), {-1.0f, 32767.0f / 32768.0f, 0.0f}},
        {SampleFormat::U16, raw(uint16_t(0), uint16_t(32768), uint16_t(65535)), {-1.0f, 0.0f, 32767.0f / 32768.0f}},
        {SampleFormat::F32, raw(0.25f, nan, -2.0f), {0.25f, nan, -2.0f}},
    };
    for (const auto &c : cases) {
        SampleSink sink(16000, 1);
        // The count handed to accept() is in samples, not bytes: 3 for each row here, whatever the
        // width of the format.
        sink.accept({c.format, c.bytes.data(), c.want.size()});
        ASSERT_EQ(sink.samples.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            // NaN is unequal even to itself, so it needs its own check.
            if (std::isnan(c.want[i])) {
                EXPECT_TRUE(std::isnan(sink.samples[i]));
            } else {
                EXPECT_FLOAT_EQ(sink.samples[i], c.want[i]) << format_name(c.format) << " #" << i;
            }
        }
    }
    // The NaN is kept but ignored for the level, which is the largest magnitude.
    SampleSink sink(16000, 1);
    const auto f = raw(0.25f, nan, -0.5f);
    sink.accept({SampleFormat::F32, f.data(), 3});
    EXPECT_FLOAT_EQ(sink.level.load(), 0.5f);
    // The level belongs to the latest chunk and is no running maximum: an empty chunk brings it
    // from 0.5 back to 0.
    sink.accept({SampleFormat::F32, f.data(), 0});
    EXPECT_FLOAT_EQ(sink.level.load(), 0.0f);
}

TEST(SampleConversion, AChunkCrossingTheCapKeepsUpToItAndStillSetsTheLevel) {
    SampleSink sink(1, 2);  // cap: trunc(1 x 390) frames x 2 channels
    ASSERT_EQ(sink.cap, 780u);
    // The cap counts single samples over all channels: 44100 x 390 x 1 = 17199000, and 48000 x 390
    // x 2 = 37440000.
    EXPECT_EQ(sample_cap(44100, 1), 17199000u);
    EXPECT_EQ(sample_cap(48000, 2), 37440000u);
    std::vector<float> chunk(500, 0.1f);
    sink.accept({SampleFormat::F32, chunk.data(), chunk.size()});
    std::vector<float> loud(500, 0.9f);
    // 500 of the 780 places are taken, so the first 280 loud samples fill indexes 500 to 779 and
    // the other 220 are dropped.
    sink.accept({SampleFormat::F32, loud.data(), loud.size()});
    EXPECT_EQ(sink.samples.size(), 780u);
    EXPECT_FLOAT_EQ(sink.samples[499], 0.1f);
    EXPECT_FLOAT_EQ(sink.samples[779], 0.9f);
    // The sink is full now, so nothing is stored, yet the level still follows the new chunk down
    // from 0.9 to 0.1.
    sink.accept({SampleFormat::F32, chunk.data(), 10});
    EXPECT_EQ(sink.samples.size(), 780u);
    EXPECT_FLOAT_EQ(sink.level.load(), 0.1f);
}

TEST_F(Recorder, RecordsTheDefaultDeviceWithLevelsAndTime) {
    // The tone begins 0.3 s in.
    auto result = record(std::nullopt, [&] { return levels.peak() > 0.3 && levels.secs() > 0.6; });
    // The message after << is evaluated only when the assertion fails, so std::get<CommandError>
    // is not reached on a result that holds audio.
    ASSERT_TRUE(std::holds_alternative<CapturedAudio>(result)) << std::get<CommandError>(result).message;
    const auto &audio = std::get<CapturedAudio>(result);
    EXPECT_EQ(audio.sample_rate, 16000u);
    EXPECT_EQ(audio.channels, 1);
    // 8000 samples are half a second at 16 kHz, a margin below the 0.6 s waited for.
    EXPECT_GT(audio.samples.size(), 8000u);
    std::lock_guard lock(levels.mutex);
    ASSERT_FALSE(levels.seen.empty());
    // ordered_json keeps its keys in the order they were inserted, so this pins level as the first
    // key of the event.
    EXPECT_EQ(levels.seen.front().begin().key(), "level");
    EXPECT_GT(levels.seen.back()["secs"].get<double>(), levels.seen.front()["secs"].get<double>());
}

TEST_F(Recorder, ChoosesTheDeviceByExactNameElseTheDefault) {
    struct Case {
        std::optional<std::string> device;
        uint32_t rate;
        uint16_t channels;
    };
    // Names match case and all: "VL_FLOAT48" misses the 48 kHz stereo device and gets the default
    // at 16 kHz mono, as the empty name does.
    for (const Case &c :
         {Case{"vl_float48", 48000, 2}, Case{"VL_FLOAT48", 16000, 1}, Case{"", 16000, 1}, Case{"vl_u16", 16000, 1}}) {
        // Events left from the previous row would satisfy the wait at once, before the new device
        // had delivered anything.
        levels.seen.clear();
        auto result = record(c.device, [&] { return levels.secs() > 0.2; });
        ASSERT_TRUE(std::holds_alternative<CapturedAudio>(result)) << c.device.value_or("(none)");
        const auto &audio = std::get<CapturedAudio>(result);
        EXPECT_EQ(audio.sample_rate, c.rate) << c.device.value_or("(none)");
        EXPECT_EQ(audio.channels, c.channels) << c.device.value_or("(none)");
        // Samples are interleaved, so a stereo recording must end on a whole frame.
        EXPECT_EQ(audio.samples.size() % c.channels, 0u);
    }
}

TEST_F(Recorder, ListsTheCaptureDevices) {
    auto list = alsa_backend().input_devices();
    ASSERT_TRUE(list);
    // Checks membership rather than the whole list, since the machine may offer devices of its
    // own. vl_u8 is listed although starting it is refused.
    for (const char *name : {"default", "vl_float48", "vl_u8", "vl_gone"})
        EXPECT_NE(std::find(list->begin(), list->end(), name), list->end()) << name;
}

TEST_F(Recorder, RefusesAFormatItCannotConvert) {
    auto e = speech_record_start(state, hooks(), "vl_u8");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (CommandError{ErrorKind::NoDevice, "Aufnahmeformat U8 nicht unterstützt"}));
    EXPECT_FALSE(state.recording.recording);
}

TEST_F(Recorder, ASecondStartIsBusyAndCancelEndsTheRecording) {
    ASSERT_FALSE(speech_record_start(state, hooks(), std::nullopt));
    EXPECT_EQ(speech_record_start(state, hooks(), std::nullopt),
              (CommandError{ErrorKind::Busy, "Es läuft schon eine Aufnahme"}));
    speech_record_cancel(state);
    EXPECT_FALSE(state.recording.recording);
    speech_record_cancel(state);  // nothing left: still fine
    const EngineHooks none{};
    auto stopped = speech_record_stop(state, none, "en", "/nowhere");
    // Stopping without a recording is Busy too, the same kind as a second start; the message tells
    // the two apart.
    EXPECT_EQ(std::get<CommandError>(stopped), (CommandError{ErrorKind::Busy, "Es läuft keine Aufnahme"}));
}

TEST_F(Recorder, TwoStartsAtOnceGiveOneRecordingAndOneBusy) {
    std::optional<CommandError> a, b;
    std::thread t1([&] { a = speech_record_start(state, hooks(), std::nullopt); });
    std::thread t2([&] { b = speech_record_start(state, hooks(), std::nullopt); });
    t1.join();
    t2.join();
    // Exactly one of the two may carry an error. Both threads are joined first, so a and b are
    // safely readable here.
    EXPECT_NE(bool(a), bool(b));
    EXPECT_EQ(a ? a->kind : b->kind, ErrorKind::Busy);
    speech_record_cancel(state);
}

TEST_F(Recorder, ADeviceThatNeverStartsTimesOutAndFreesTheSlot) {
    // 300 ms is well short of the fixture's hang of 1500 ms, so the start gives up while the
    // device is still stuck.
    auto e = speech_record_start(state, hooks(300ms), "vl_hang");
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (CommandError{ErrorKind::NoDevice, "Das Mikrofon antwortet nicht"}));
    EXPECT_FALSE(state.recording.recording);
    EXPECT_FALSE(speech_record_start(state, hooks(), std::nullopt));
    speech_record_cancel(state);
}

TEST_F(Recorder, ADeviceGoneMidRecordingEndsItAsRecordingFailure) {
    ASSERT_FALSE(speech_record_start(state, hooks(), "vl_gone"));
    // The recorder ends on its own at the next level interval after the failure; stop collects it.
    std::unique_lock lock(state.recording.mutex);
    auto &rec = *state.recording.recording;
    ASSERT_EQ(rec.result.wait_for(10s), std::future_status::ready);
    // rec refers into the slot and would dangle after the reset, so the recording is moved to a
    // local first. That also lets the lock go before join().
    auto rec_taken = std::move(rec);
    state.recording.recording.reset();
    lock.unlock();
    auto result = rec_taken.join();
    // The failure replaces the audio: the result holds the error and not the samples taken before
    // the device went.
    ASSERT_TRUE(std::holds_alternative<CommandError>(result));
    EXPECT_EQ(std::get<CommandError>(result),
              (CommandError{ErrorKind::Recording,
                            "The requested device is no longer available. For example, it has been unplugged."}));
}
