// Whisper runs through the C interface: statuses of bad requests, the decoding
// operations on logits, and whole runs of tiny random models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <filesystem>
#include <map>
#include <memory>

#include <unistd.h>

#include "cohere_fixture.h"
#include "log_capture.h"
#include "model.h"
#include "temp_dir.h"
#include "whisper.h"
#include "whisper_fixture.h"

namespace wt = whisper_test;
namespace wh = auralith::whisper;
using cohere_test::CohereFile;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// unique_ptr calls its deleter just for a non-null pointer, so a load that gave no model leads to
// no free call. The same holds for the session below.
struct ModelDel {
    void operator()(auralith_model *m) const { auralith_model_free(m); }
};
struct SessionDel {
    void operator()(auralith_session *s) const { auralith_session_free(s); }
};
using ModelPtr = std::unique_ptr<auralith_model, ModelDel>;
using SessionPtr = std::unique_ptr<auralith_session, SessionDel>;

// One model file per process: writing 51,865 pieces costs more than a run.
const std::string &model_path(bool multilingual = true) {
    // The process id in the name keeps test processes that run side by side from writing the same
    // file.
    static const std::string dir = [] {
        std::string d = testing::TempDir() + "/whisper-run-" + std::to_string(::getpid());
        std::filesystem::create_directories(d);
        return d;
    }();
    // Holds one path for each vocabulary kind, so a second call returns at once without writing
    // the model again. The returned reference stays valid when the other entry is added, because
    // std::map does not move its elements.
    static std::map<bool, std::string> paths;
    auto it = paths.find(multilingual);
    if (it != paths.end()) return it->second;
    CohereFile f;
    f.exact = false;
    wt::Dims d;
    d.multilingual = multilingual;
    wt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
    const std::string path = dir + (multilingual ? "/multi.gguf" : "/en.gguf");
    EXPECT_TRUE(f.write(path));
    return paths[multilingual] = path;
}

// The member order matters: members are destroyed in reverse, so the session is freed before the
// model it was made from.
struct Loaded {
    ModelPtr model;
    SessionPtr session;
};

// Returns early without a session if loading gives no model, so a test must check session before
// using it. The checks here are EXPECT because ASSERT needs a function that returns void.
Loaded open_model(bool multilingual = true, int threads = 2) {
    Loaded l;
    auralith_model *m = nullptr;
    EXPECT_EQ(auralith_model_load_file(model_path(multilingual).c_str(), nullptr, &m), AURALITH_STATUS_OK);
    l.model.reset(m);
    if (!m) return l;
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.n_threads = threads;
    auralith_session *s = nullptr;
    EXPECT_EQ(auralith_session_init(m, &sp, &s), AURALITH_STATUS_OK);
    l.session.reset(s);
    return l;
}

std::vector<float> audio(size_t n) { return cohere_test::test_audio(n); }

TEST(WhisperRun, ShortAudioGivesAResult) {
    Loaded l = open_model();
    ASSERT_TRUE(l.session);
    const std::vector<float> a = audio(16000);
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.language = "en";
    LogCapture log;
    ASSERT_EQ(auralith_run(l.session.get(), a.data(), int(a.size()), &p), AURALITH_STATUS_OK) << log.joined();
    EXPECT_EQ(auralith_result_segment_count(l.session.get()), 1);
    const auto &s = static_cast<const wh::WhisperSession &>(*l.session);
    ASSERT_EQ(s.windows.size(), 1u);
    // The 16,000 samples are one second at Whisper's 16 kHz, yet the window ends at 30,000 ms: it
    // spans Whisper's full 30 seconds, not the length of the audio.
    EXPECT_EQ(s.windows[0].end_ms, 30000);
}

}  // namespace
