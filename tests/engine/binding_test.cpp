// The native core's binding over the scripted family.
#include "binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "echo_family.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace fx = vellicor::fixtures;
using namespace auralith::binding;

namespace {

// Registers the echo family first, because the caller passes the returned path straight to
// Model::load, which must already know the family. A failed write is only an EXPECT, so the path
// comes back anyway and the load that follows reports the second failure.
std::string write_model(const TempDir &dir, const std::string &name, const fx::GgufFixture &file) {
    echo::register_echo_family();
    const std::string path = dir.file(name);
    EXPECT_TRUE(file.write(path));
    return path;
}

// The rows cover statuses 1 to 21 and two values that map to Other: 0, which is no error, and 99,
// which is no listed status. Several statuses fold into one kind (4, 5 and 6 are all ModelLoad),
// so the number in the message is what still tells them apart. A new status needs a row here.
TEST(Binding, StatusToErrorKind) {
    const struct {
        int status;
        ErrorKind kind;
        const char *display;
    } rows[] = {
        {1, ErrorKind::InvalidArgument, "invalid argument: "},
        {9, ErrorKind::InvalidArgument, "invalid argument: "},
        {2, ErrorKind::NotImplemented, "not implemented by this model: "},
        {3, ErrorKind::FileNotFound, "model file not found: "},
        {4, ErrorKind::ModelLoad, "model load failed: "},
        {5, ErrorKind::ModelLoad, "model load failed: "},
        {6, ErrorKind::ModelLoad, "model load failed: "},
        {7, ErrorKind::OutOfMemory, "out of memory: "},
        {8, ErrorKind::Backend, "backend error: "},
        {10, ErrorKind::Unsupported, "unsupported request: "},
        {11, ErrorKind::Unsupported, "unsupported request: "},
        {12, ErrorKind::Unsupported, "unsupported request: "},
        {15, ErrorKind::Unsupported, "unsupported request: "},
        {16, ErrorKind::Unsupported, "unsupported request: "},
        {13, ErrorKind::Aborted, "operation aborted: "},
        {14, ErrorKind::AbiMismatch, "ABI struct-size mismatch: "},
        {17, ErrorKind::InputTooLong, "input too long: "},
        {18, ErrorKind::Truncated, "output truncated before end-of-stream: "},
        {19, ErrorKind::Repetition, "output began repeating before end-of-stream: "},
        {20, ErrorKind::UnsupportedRole, "unsupported role: "},
        {21, ErrorKind::InputTooShort, "input too short: "},
        {0, ErrorKind::Other, ""},
        {99, ErrorKind::Other, ""},
    };
    // Two layers of text are checked. For status 3 the message is "ctx: file not found (status
    // 3)", and fmt() puts the kind's prefix in front: "model file not found: ctx: file not found
    // (status 3)". Other has an empty prefix, so there both texts are equal.
    for (const auto &r : rows) {
        const Error e = Error::from_status(r.status, "ctx");
        EXPECT_EQ(e.kind(), r.kind) << r.status;
        const std::string message =
            "ctx: " + std::string(auralith_status_string(r.status)) + " (status " + std::to_string(r.status) + ")";
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.fmt(), r.display + message);
    }
    // An empty context also drops its ": " separator, so the message starts with the status text.
    EXPECT_EQ(Error::from_status(3, "").message(), "file not found (status 3)");
}

TEST(Binding, VersionCheck) {
    const struct {
        const char *engine;
        bool ok;
    } rows[] = {{"0.5.1", true}, {"0.5.1-rc", true}, {"0.5.1.", true}, {"0.5.2", false}, {"0.5", false}, {"", false}};
    for (const auto &r : rows) {
        const auto e = compare_native_version(r.engine, "0.5.1");
        EXPECT_EQ(!e, r.ok) << r.engine;
        if (e) {
            EXPECT_EQ(e->kind(), ErrorKind::VersionMismatch);
            EXPECT_EQ(e->message(), std::string("loaded auralith library is ") + r.engine +
                                        ", but these bindings were generated for 0.5.1 (base versions must match "
                                        "pre-1.0)");
            // rfind with start 0 can match at index 0 only, so this is a starts-with test.
            EXPECT_EQ(e->fmt().rfind("native library version mismatch: ", 0), 0u);
        }
    }
    // The prefix ends at the first character that cannot belong to a version number: the 4 after
    // "-beta." is not picked up, and a leading "v" leaves nothing.
    EXPECT_EQ(version_numeric_prefix("1.2.3-beta.4"), "1.2.3");
    EXPECT_EQ(version_numeric_prefix("v1"), "");
    // This engine and this binding agree.
    EXPECT_FALSE(check_native_version());
}

TEST(Binding, LoadErrors) {
    TempDir dir;
    LogCapture quiet;
    // The path is never written, so the load fails on a missing file. The expected message shows
    // that Model::load uses "load " and the path as its context.
    const std::string missing = dir.file("missing.gguf");
    auto r = Model::load(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::FileNotFound);
    EXPECT_EQ(r.error().message(), "load " + missing + ": file not found (status 3)");

    // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
    // would end at "a". The reported position counts from zero, so the NUL behind one character is
    // at 1.
    auto nul = Model::load(std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), ErrorKind::InteriorNul);
    EXPECT_EQ(nul.error().nul_position(), 1u);

    // This file exists and was written in full, so the refusal has to be ModelLoad and not
    // FileNotFound.
    const std::string unbuilt = dir.file("cohere.gguf");
    ASSERT_TRUE(fx::model_fixture("cohere_asr").write(unbuilt));
    auto refused = Model::load(unbuilt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::ModelLoad);
}

TEST(Binding, RunProducesATranscript) {
    TempDir dir;
    LogCapture quiet;
    auto file = echo::echo_file("one two");
    // The fixture offers timestamps up to 3. The first run, which asks for nothing special,
    // reports that value as its kind, and the request for 4 further down goes past it.
    file.i32("stt.test.granularity", 3);
    auto model = Model::load(write_model(dir, "m.gguf", file));
    ASSERT_TRUE(model) << model.error().fmt();
    auto session = Session::create(model.value());
    ASSERT_TRUE(session);
    // The session keeps the model alive after the caller lets go of it.
    model.value().reset();

    std::vector<float> samples(16000, 0.0f);
    RunOptions options;
    options.language = "en";
    auto t = session.value().run(samples, options);
    ASSERT_TRUE(t) << t.error().fmt();
    EXPECT_EQ(t.value().text, "one two");
    // raw_text keeps the "<raw>" marker that text has had removed, so the two fields must not be
    // filled from the same engine string.
    EXPECT_EQ(t.value().raw_text, "<raw>one two");
    EXPECT_EQ(t.value().language, "en");
    EXPECT_EQ(t.value().kind, 3);
    // The sizes are asserted, not just expected, because the next lines index into the vectors.
    ASSERT_EQ(t.value().words.size(), 2u);
    EXPECT_EQ(t.value().words[1].text, "two");
    ASSERT_EQ(t.value().tokens.size(), 2u);
    EXPECT_EQ(t.value().tokens[0].piece, "one");
    ASSERT_EQ(t.value().segments.size(), 1u);
    EXPECT_EQ(t.value().segments[0].t1_ms, 1000);
    ASSERT_EQ(t.value().speaker_turns.size(), 1u);
    EXPECT_FLOAT_EQ(t.value().timings.decoder_ms, 3.0f);

    // Finer timestamps than the model gives.
    options.timestamps = 4;
    auto refused = session.value().run(samples, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(refused.error().message(), "run: unsupported timestamp granularity (status 12)");

    // Moving keeps one owner of the engine session.
    Session moved = std::move(session.value());
    // The options are made valid again so that the next two runs differ only in the session: the
    // moved-to one succeeds, and the moved-from one fails for lack of an engine session.
    options.timestamps = 0;
    options.language.reset();
    auto again = moved.run(samples, options);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again.value().language);  // empty engine language: none
    // A moved-from Session can still be called; it has to answer with an error instead of passing
    // an empty handle on as a working session.
    auto stale = session.value().run(samples, options);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), ErrorKind::InvalidArgument);
}

TEST(Binding, ResultCodesBeyondTheTimestampRangeReadAsNone) {
    TempDir dir;
    LogCapture quiet;
    auto file = echo::echo_file("odd code");
    file.i32("stt.test.code", 7);
    auto model = Model::load(write_model(dir, "m.gguf", file));
    ASSERT_TRUE(model);
    auto session = Session::create(model.value());
    ASSERT_TRUE(session);
    std::vector<float> samples(100, 0.0f);
    auto t = session.value().run(samples, {});
    ASSERT_TRUE(t);
    // The engine itself still reports 7 for this session, which shows that the change to 0 happens
    // in the binding.
    EXPECT_EQ(auralith_result_kind(session.value().handle()), 7);
    EXPECT_EQ(t.value().kind, 0);
}

TEST(Binding, RunErrors) {
    TempDir dir;
    LogCapture quiet;
    // The second argument is the status with which the scripted run ends. A truncated run is an
    // error, yet the text decoded so far travels with it in partial().
    auto model = Model::load(write_model(dir, "cut.gguf", echo::echo_file("cut off", AURALITH_STATUS_TRUNCATED)));
    ASSERT_TRUE(model);
    auto session = Session::create(model.value());
    ASSERT_TRUE(session);
    std::vector<float> samples(800, 0.0f);

    auto cut = session.value().run(samples, {});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::Truncated);
    ASSERT_TRUE(cut.error().partial());
    EXPECT_EQ(cut.error().partial()->text, "cut off");

    // NUL bytes fail before the engine is called, in conversion order.
    const int runs = echo::run_calls();
    RunOptions nul;
    // Both strings hold a NUL, at 1 in the language and at 0 in the prompt. The expected position
    // 1 therefore shows that the language is converted first.
    nul.language = std::string("e\0n", 3);
    nul.prompt = std::string("\0", 1);
    auto e = session.value().run(samples, nul);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ErrorKind::InteriorNul);
    EXPECT_EQ(e.error().nul_position(), 1u);
    RunOptions vocab;
    // The position is counted within the offending entry, not across the list: "ba" fills 0 and 1,
    // so the NUL is at 2.
    vocab.vocabulary = {"fine", std::string("ba\0d", 4)};
    auto v = session.value().run(samples, vocab);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().nul_position(), 2u);
    EXPECT_EQ(echo::run_calls(), runs);

    // An open stream makes the model busy without calling the engine.
    model.value()->set_stream_active_for_test(true);
    auto busy = session.value().run(samples, {});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), ErrorKind::ModelBusy);
    EXPECT_EQ(busy.error().fmt(), "model busy: a stream is active on this model; finish or drop it before run()");
    EXPECT_EQ(echo::run_calls(), runs);
    // The flag has to be cleared, or the runs below would stop at ModelBusy and never reach the
    // engine's own checks.
    model.value()->set_stream_active_for_test(false);

    // Engine-side refusals keep their class.
    auto empty = session.value().run({}, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidArgument);
    RunOptions other_ext;
    other_ext.whisper = WhisperOptions{};
    other_ext.whisper->temperature = 0.5f;
    auto ext = session.value().run(samples, other_ext);
    ASSERT_FALSE(ext);
    EXPECT_EQ(ext.error().kind(), ErrorKind::InvalidArgument);  // the echo family takes no Whisper record
}

// A cancel from another thread stops a run that would otherwise never end;
// the session's next run is not affected by it.
TEST(BindingThreads, CancelStopsTheRunningRun) {
    TempDir dir;
    LogCapture quiet;
    auto file = echo::echo_file("unused");
    file.boolean("stt.test.until_abort", true);
    auto model = Model::load(write_model(dir, "m.gguf", file));
    ASSERT_TRUE(model);
    auto session = Session::create(model.value());
    ASSERT_TRUE(session);
    const std::vector<float> samples(800, 0.0f);
    std::atomic<bool> done{false};
    std::optional<Result<Transcript>> outcome;
    // The thread works on this function's locals by reference, so it must be joined before they go
    // out of scope. The result is stored before done is set, so the loop cannot end while the
    // outcome is still missing.
    std::thread runner([&] {
        outcome.emplace(session.value().run(samples, {}));
        done.store(true);
    });
    // A cancel before the run has begun is not the run's: keep asking until it ends.
    while (!done.load()) {
        session.value().cancel();
        std::this_thread::yield();
    }
    runner.join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind(), ErrorKind::Aborted);
    // An aborted run hands back what it had produced, just as a truncated one does.
    ASSERT_TRUE(outcome->error().partial());
    EXPECT_EQ(outcome->error().partial()->text, "partial");
}

// Two sessions on one shared model, each on its own thread: the model's lock
// lets one run through at a time and each session keeps its own result.
TEST(BindingThreads, SharedModelTwoSessions) {
    TempDir dir;
    LogCapture quiet;
    auto file = echo::echo_file("shared");
    // The score checked below is three times the sample value, matching the sum of the weights 1
    // and 2.
    file.tensor_f32("echo.w", {2}, {1, 2});
    auto model = Model::load(write_model(dir, "m.gguf", file));
    ASSERT_TRUE(model);
    // Each thread counts in its own slot, so plain ints are enough; they are read only after both
    // joins.
    int bad[2] = {0, 0};
    auto worker = [&](int i) {
        auto session = Session::create(model.value());
        if (!session) {
            ++bad[i];
            return;
        }
        // Worker 0 sends samples of 1 and expects a score of 3, worker 1 sends 2 and expects 6. A
        // result that crossed from one session to the other would show as the wrong score. Both
        // values are exact in float, so they can be compared with !=.
        std::vector<float> samples(64, float(i + 1));
        for (int r = 0; r < 25; ++r) {
            auto t = session.value().run(samples, {});
            // The order of the tests matters: a failed run has no value, so !t must come before
            // the transcript is read.
            if (!t || t.value().text != "shared" || t.value().tokens.at(0).score != 3.0f * float(i + 1)) ++bad[i];
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(bad[0], 0);
    EXPECT_EQ(bad[1], 0);
}

}  // namespace
