// Where the model lives, whether it counts as installed, and removing it.
#include <gtest/gtest.h>

#include "speech/model.h"
#include "speech_support.h"

using namespace vellicor;
using namespace vellicor::speech;
using speech_test::TempDir;
namespace fs = std::filesystem;

TEST(ModelsDir, AnExistingFolderAsGivenElseTheDefault) {
    TempDir t;
    fs::create_directories(t / "mine");
    speech_test::sized_file(t / "file", 1);
    const fs::path fallback = t.path() / "data" / "models";
    struct Case {
        std::optional<std::string> dir;
        fs::path want;
    };
    for (const Case &c : {Case{std::nullopt, fallback}, Case{"", fallback}, Case{(t / "file").string(), fallback},
                          Case{(t / "gone").string(), fallback}, Case{(t / "mine").string(), t / "mine"}}) {
        EXPECT_EQ(models_dir(c.dir, (t.path() / "data").string()), c.want) << c.dir.value_or("(none)");
    }
    EXPECT_EQ(models_dir(std::nullopt, ""), fs::path("./models"));
}

TEST(SpeechStatus, InstalledOnlyAtTheExactSize) {
    TempDir t;
    struct Case {
        const char *what;
        std::function<void(const fs::path &)> make;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"one byte short", [](const fs::path &p) { speech_test::sized_file(p, kModelBytes - 1); }, false},
        {"exact", [](const fs::path &p) { speech_test::sized_file(p, kModelBytes); }, true},
        {"one over", [](const fs::path &p) { speech_test::sized_file(p, kModelBytes + 1); }, false},
        {"a folder", [](const fs::path &p) { fs::create_directories(p); }, false},
        {"missing", [](const fs::path &) {}, false},
    };
    for (const auto &c : cases) {
        TempDir d;
        c.make(d / kModelFileName);
        const auto s = speech_status(built_in_model(), d.path().string(), "");
        EXPECT_EQ(s["installed"], c.installed) << c.what;
        EXPECT_EQ(s["dir"], d.path().string());
        EXPECT_EQ(s["path"], (d / kModelFileName).string());
        EXPECT_EQ(s["model_bytes"], kModelBytes);
    }
    const auto s = speech_status(built_in_model(), std::nullopt, (t.path() / "not" / "yet").string());
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"installed", "path", "dir", "free_bytes", "model_bytes", "cpu_ok",
                                              "download", "file"}));
    EXPECT_GT(s["free_bytes"].get<uint64_t>(), 0u);  // measured at the nearest folder that exists
    EXPECT_EQ(s["download"], hex_digest(built_in_model().sha256));
    EXPECT_EQ(s["file"], kModelFileName);
}

// Only a full digest makes a download checkable, so only then is one offered.
TEST(SpeechStatus, DownloadOfferedOnlyWithAFullDigest) {
    const std::string good(64, 'a');
    EXPECT_TRUE(hex_digest(good));
    EXPECT_TRUE(hex_digest(std::string(32, 'F') + std::string(32, '0')));
    for (const std::string &bad : {std::string(), good.substr(1), good + "a", std::string(63, 'a') + "g"}) {
        EXPECT_FALSE(hex_digest(bad)) << bad;
    }
}

TEST(SpeechModelRemove, DeletesBothFilesAndTheCachedEngine) {
    TempDir d;
    speech_test::sized_file(d / kModelFileName, 10);
    speech_test::sized_file(d / (std::string(kModelFileName) + ".part"), 10);
    SpeechState state;
    state.engine.engine = LoadedEngine{"/elsewhere/model.gguf", nullptr, {}};
    EXPECT_FALSE(speech_model_remove(state, d.path().string(), ""));
    EXPECT_FALSE(fs::exists(d / kModelFileName));
    EXPECT_FALSE(fs::exists(d / (std::string(kModelFileName) + ".part")));
    EXPECT_FALSE(state.engine.engine);
    EXPECT_FALSE(speech_model_remove(state, d.path().string(), ""));  // nothing there: fine
}

TEST(SpeechModelRemove, AFolderInTheFilesPlaceIsBadDirAndKeepsBoth) {
    TempDir d;
    fs::create_directories(d / kModelFileName / "inside");
    speech_test::sized_file(d / (std::string(kModelFileName) + ".part"), 10);
    SpeechState state;
    auto e = speech_model_remove(state, d.path().string(), "");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ErrorKind::BadDir);
    EXPECT_FALSE(e->message.empty());
    EXPECT_TRUE(fs::is_directory(d / kModelFileName / "inside"));
    EXPECT_TRUE(fs::exists(d / (std::string(kModelFileName) + ".part")));
}
