// The transcription's checks and the engine cache, with a counting engine and a hand-driven clock; then
// once through the real binding with the scripted tiny Cohere model.
#include <gtest/gtest.h>

#include "cohere_fixture.h"
#include "speech/model.h"
#include "speech/transcribe.h"
#include "speech_support.h"

using namespace vellicor;
using namespace vellicor::speech;
namespace fs = std::filesystem;

namespace {

// 60 frames with 20 loud ones in the middle, enough to be accepted as speech. An error in these
// tests therefore comes from the engine or from the checks before it, not from the audio.
CapturedAudio speech_audio() {
    std::vector<float> x(60 * 320, 0.0001f);
    for (std::size_t i = 20 * 320; i < 40 * 320; ++i) x[i] = (i % 2 ? 0.5f : -0.5f);
    return {x, 16000, 1};
}

// Stands in for the engine, the clock, the timers and the processor check. The hooks keep a
// pointer to this object and the sessions a reference, so it must stay in place while either is in
// use.
struct FakeWorld {
    int loads = 0;
    bool fail_load = false;
    bool fail_run = false;
    bool cpu = true;
    // Moves only when a test adds to it, so no test has to wait for real time.
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
    std::vector<std::function<void()>> timers;

    class Session : public EngineSession {
    public:
        explicit Session(FakeWorld &w) : w_(w) {}
        // Both alternatives are strings, so the index alone says which is meant: 0 is the text, 1
        // the error. The blanks and the line break around the text are there for the caller to
        // trim.
        std::variant<std::string, std::string> run(std::span<const float>, const std::string &language) override {
            if (w_.fail_run)
                return std::variant<std::string, std::string>(std::in_place_index<1>, "refused " + language);
            return std::variant<std::string, std::string>(std::in_place_index<0>, "  said in " + language + "\n");
        }

    private:
        FakeWorld &w_;
    };

    EngineHooks hooks() {
        EngineHooks h;
        // A refused load is not counted, so loads is the number of engines actually made.
        h.load = [this](const fs::path &) -> std::variant<std::unique_ptr<EngineSession>, std::string> {
            if (fail_load)
                return std::variant<std::unique_ptr<EngineSession>, std::string>(std::in_place_index<1>, "no load");
            ++loads;
            return std::make_unique<Session>(*this);
        };
        h.now = [this] { return clock; };
        // Only collects the checks; a test runs them by hand after moving the clock.
        h.schedule_idle_check = [this](std::function<void()> f) { timers.push_back(std::move(f)); };
        h.cpu_ok = [this] { return cpu; };
        return h;
    }
};

class EngineCache : public testing::Test {
protected:
    // The model must have exactly the expected size to pass the installed check. Both files carry
    // the same name, hence two folders.
    void SetUp() override {
        fs::create_directories(dir.path() / "a");
        fs::create_directories(dir.path() / "b");
        speech_test::sized_file(model_a, kModelBytes);
        speech_test::sized_file(model_b, kModelBytes);
    }
    std::variant<TranscriptResult, CommandError> transcribe(const fs::path &model, const std::string &lang = "de") {
        return run_transcription(state, world.hooks(), speech_audio(), lang, model);
    }
    speech_test::TempDir dir;
    fs::path model_a = dir.path() / "a" / kModelFileName;
    fs::path model_b = dir.path() / "b" / kModelFileName;
    SpeechState state;
    // Declared after state and so destroyed before it, while state may still hold a session. The
    // session's destructor must therefore not touch the world.
    FakeWorld world;
};

}  // namespace

TEST_F(EngineCache, LoadsOnceAndTrimsTheText) {
    for (int i = 0; i < 2; ++i) {
        auto r = transcribe(model_a);
        ASSERT_TRUE(std::holds_alternative<TranscriptResult>(r));
        EXPECT_EQ(std::get<TranscriptResult>(r).text, "said in de");
        // 60 * 320 samples at 16 kHz are 1.2 s, the length before trimming.
        EXPECT_FLOAT_EQ(std::get<TranscriptResult>(r).audio_secs, 60 * 320 / 16000.0f);
    }
    EXPECT_EQ(world.loads, 1);
    // Each successful transcription schedules its own idle check, also when the engine came from
    // the cache.
    EXPECT_EQ(world.timers.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<TranscriptResult>(transcribe(model_b)));
    EXPECT_EQ(world.loads, 2);
    // There is one slot, recognised by the model's path: another model takes the place of the
    // first.
    EXPECT_EQ(state.engine.engine->path, model_b);
}

TEST_F(EngineCache, AFailedLoadKeepsTheEarlierEngineAndStartsNoTimer) {
    ASSERT_TRUE(std::holds_alternative<TranscriptResult>(transcribe(model_a)));
    world.fail_load = true;
    auto r = transcribe(model_b);
    EXPECT_EQ(std::get<CommandError>(r), (CommandError{ErrorKind::Engine, "no load"}));
    ASSERT_TRUE(state.engine.engine);
    // The new engine must be loaded before the old one is given up, otherwise this failure would
    // leave nothing cached.
    EXPECT_EQ(state.engine.engine->path, model_a);
    world.fail_load = false;
    world.fail_run = true;
    EXPECT_EQ(std::get<CommandError>(transcribe(model_a, "xx")), (CommandError{ErrorKind::Engine, "refused xx"}));
    // Still the one timer of the first success; neither the failed load nor the failed run added
    // any.
    EXPECT_EQ(world.timers.size(), 1u);
    EXPECT_TRUE(state.engine.engine);
}

TEST_F(EngineCache, TheIdleCheckReleasesOnlyAfterSixtySecondsUnused) {
    ASSERT_TRUE(std::holds_alternative<TranscriptResult>(transcribe(model_a)));
    // One millisecond short of the limit the engine stays. The same check run again at exactly 60
    // s releases it, so the limit itself counts as idle.
    world.clock += std::chrono::seconds(59) + std::chrono::milliseconds(999);
    world.timers.at(0)();
    EXPECT_TRUE(state.engine.engine);
    world.clock += std::chrono::milliseconds(1);
    world.timers.at(0)();
    EXPECT_FALSE(state.engine.engine);
}

TEST_F(EngineCache, ChecksComeBeforeTheEngine) {
    struct Case {
        const char *what;
        std::function<void()> arrange;
        ErrorKind want;
    };
    const std::vector<Case> cases = {
        {"processor", [&] { world.cpu = false; }, ErrorKind::CpuUnsupported},
        {"short file", [&] { speech_test::sized_file(model_a, kModelBytes - 1); }, ErrorKind::NotInstalled},
        {"folder in its place",
         [&] {
             // The folder needs the name of the file, which has to go first.
             fs::remove(model_a);
             fs::create_directories(model_a);
         },
         ErrorKind::NotInstalled},
    };
    for (const auto &c : cases) {
        c.arrange();
        auto r = transcribe(model_a);
        ASSERT_TRUE(std::holds_alternative<CommandError>(r)) << c.what;
        EXPECT_EQ(std::get<CommandError>(r).kind, c.want) << c.what;
        // Resets the processor for the next rows. The files stay changed, as each later row
        // arranges its own.
        world.cpu = true;
    }
    EXPECT_EQ(world.loads, 0);
}

TEST(RealEngine, TheScriptedModelAnswersItsText) {
    if (!cpu_supported()) GTEST_SKIP() << "processor lacks AVX2, FMA or F16C";
    speech_test::TempDir dir;
    const fs::path model = dir / kModelFileName;
    cohere_test::CohereFile f;
    cohere_test::Dims d;
    cohere_test::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 11);
    // The three bytes are U+2581, which marks the start of a word in the vocabulary; the two
    // pieces come out as "hello world".
    cohere_test::rig_decoder(f, d,
                             {cohere_test::piece_id("\xE2\x96\x81"
                                                    "hello"),
                              cohere_test::piece_id("\xE2\x96\x81"
                                                    "world")});
    ASSERT_TRUE(f.write(model.string()));
    // The scripted model is much smaller than a real one. Growing the file with zeros satisfies
    // the size check and leaves the content at its start untouched.
    fs::resize_file(model, kModelBytes);
    SpeechState state;
    int loads = 0;
    auto hooks = default_engine_hooks([&loads] { ++loads; });
    // Replaces the real timer, so no idle check can release the engine between the two calls.
    hooks.schedule_idle_check = [](std::function<void()>) {};
    auto r = run_transcription(state, hooks, speech_audio(), "en", model);
    ASSERT_TRUE(std::holds_alternative<TranscriptResult>(r)) << std::get<CommandError>(r).message;
    EXPECT_EQ(std::get<TranscriptResult>(r).text, "hello world");
    auto again = run_transcription(state, hooks, speech_audio(), "en", model);
    ASSERT_TRUE(std::holds_alternative<TranscriptResult>(again));
    // The second call used the cached engine, here with the real binding.
    EXPECT_EQ(loads, 1);
}
