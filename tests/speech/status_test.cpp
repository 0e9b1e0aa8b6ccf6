// Where the model lives, whether it counts as installed, and removing it.
#include <gtest/gtest.h>

#include <fstream>

#include "speech/download.h"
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
    // No name, an empty name, a plain file and a folder that does not exist all lead to the
    // fallback; a setting counts only if it names an existing folder.
    for (const Case &c : {Case{std::nullopt, fallback}, Case{"", fallback}, Case{(t / "file").string(), fallback},
                          Case{(t / "gone").string(), fallback}, Case{(t / "mine").string(), t / "mine"}}) {
        EXPECT_EQ(models_dir(c.dir, (t.path() / "data").string()), c.want) << c.dir.value_or("(none)");
    }
    // With an empty data folder the default becomes relative to the working directory.
    EXPECT_EQ(models_dir(std::nullopt, ""), fs::path("./models"));
}

// Exactly the model's size, beginning with a GGUF header of a version the engine reads; zeros after it.
void gguf_file(const fs::path &p, uint64_t bytes, uint32_t version = 3) {
    {
        // The inner block closes the stream, so the 8 header bytes are written out before the file
        // is resized.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write("GGUF", 4);
        f.write(reinterpret_cast<const char *>(&version), 4);
    }
    // Growing the file this way writes no data, so on a file system with sparse files even the
    // full model size takes hardly any space.
    fs::resize_file(p, bytes);
}

TEST(SpeechStatus, InstalledOnlyAtTheExactSizeWithAGgufHeader) {
    TempDir t;
    struct Case {
        const char *what;
        std::function<void(const fs::path &)> make;
        const char *state;
        // Holds null where no regular file is found, which keeps a missing model apart from an
        // empty file with its 0 bytes.
        nlohmann::ordered_json bytes;
    };
    // Size is judged before the header: the empty file has no header either, yet reports
    // wrong_size. At the right size the header decides, where versions 2 and 3 pass and version 9
    // does not.
    const std::vector<Case> cases = {
        {"one byte short", [](const fs::path &p) { gguf_file(p, kModelBytes - 1); }, "wrong_size", kModelBytes - 1},
        {"exact", [](const fs::path &p) { gguf_file(p, kModelBytes); }, "installed", kModelBytes},
        {"version 2", [](const fs::path &p) { gguf_file(p, kModelBytes, 2); }, "installed", kModelBytes},
        {"one over", [](const fs::path &p) { gguf_file(p, kModelBytes + 1); }, "wrong_size", kModelBytes + 1},
        {"empty", [](const fs::path &p) { speech_test::sized_file(p, 0); }, "wrong_size", 0},
        {"all zeros", [](const fs::path &p) { speech_test::sized_file(p, kModelBytes); }, "not_gguf", kModelBytes},
        {"version 9", [](const fs::path &p) { gguf_file(p, kModelBytes, 9); }, "not_gguf", kModelBytes},
        {"a folder", [](const fs::path &p) { fs::create_directories(p); }, "missing", nullptr},
        {"missing", [](const fs::path &) {}, "missing", nullptr},
    };
    for (const auto &c : cases) {
        // A new folder and a new state for each row, so neither a file nor a remembered digest
        // carries over to the next.
        TempDir d;
        c.make(d / kModelFileName);
        SpeechState state;
        const auto s = speech_status(state, d.path().string(), "");
        EXPECT_EQ(s["state"], c.state) << c.what;
        // The flag is true for the state "installed" and false for the other states in the table.
        EXPECT_EQ(s["installed"], std::string(c.state) == "installed") << c.what;
        EXPECT_EQ(s["file_bytes"], c.bytes) << c.what;
        EXPECT_EQ(s["dir"], d.path().string());
        EXPECT_EQ(s["path"], (d / kModelFileName).string());
        EXPECT_EQ(s["model_bytes"], kModelBytes);
    }
    SpeechState state;
    const auto s = speech_status(state, std::nullopt, (t.path() / "not" / "yet").string());
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // The keys are compared in order as well, so adding, dropping or moving one in the status
    // changes this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"installed", "path", "dir", "free_bytes", "model_bytes", "cpu_ok",
                                              "download", "file", "state", "file_bytes"}));
    EXPECT_GT(s["free_bytes"].get<uint64_t>(), 0u);  // measured at the nearest folder that exists
    EXPECT_EQ(s["download"], hex_digest(built_in_model().sha256));
    EXPECT_EQ(s["file"], kModelFileName);
}

// With a digest in the build, a file of the right size and header is the model only when it hashes to it; the
// digest is taken once per size and time stamp, and a file the download checked is not read again.
TEST(SpeechStatus, ADigestTheBuildKnowsDecides) {
    TempDir d;
    const fs::path file = d / kModelFileName;
    // A small file keeps the hashing quick. The state's model size is set to the same 4096 bytes,
    // so the size check passes and the digest gets to decide.
    gguf_file(file, 4096);
    std::string error;
    const std::string good = sha256_file_hex(file, error);
    ASSERT_TRUE(error.empty());
    SpeechState state;
    state.model.bytes = 4096;
    state.model.sha256 = std::string(64, '0');
    EXPECT_EQ(speech_status(state, d.path().string(), "")["state"], "bad_digest");

    state.model.sha256 = good;
    // The file has kept its size and time stamp, so what was remembered under the first digest
    // could be answered again. Dropping it forces a new look.
    state.digests.seen.clear();
    EXPECT_EQ(speech_status(state, d.path().string(), "")["state"], "installed");
    EXPECT_EQ(speech_status(state, d.path().string(), "")["installed"], true);

    // Same size, new bytes, new time stamp: taken again.
    {
        // Opening for both reading and writing keeps the contents. Offset 100 lies in the zeros
        // behind the 8-byte header, so size and header stay valid and just the digest changes.
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(100);
        f.write("x", 1);
    }
    // The write may fall within the resolution of the old time stamp, so the stamp is moved on by
    // hand to make the change visible.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    EXPECT_EQ(speech_status(state, d.path().string(), "")["state"], "bad_digest");

    // What the download checked counts as it found it.
    remember_digest(state, file, true);
    // The file still holds the altered byte, so "installed" can come only from the remembered
    // result and not from hashing it again.
    EXPECT_EQ(speech_status(state, d.path().string(), "")["state"], "installed");
}

// Only a full digest makes a download checkable, so only then is one offered.
TEST(SpeechStatus, DownloadOfferedOnlyWithAFullDigest) {
    const std::string good(64, 'a');
    EXPECT_TRUE(hex_digest(good));
    // Upper-case digits count as well as lower-case ones.
    EXPECT_TRUE(hex_digest(std::string(32, 'F') + std::string(32, '0')));
    // The bad ones are empty, 63 digits long, 65 digits long, and 64 characters long with a "g",
    // which is no hex digit.
    for (const std::string &bad : {std::string(), good.substr(1), good + "a", std::string(63, 'a') + "g"}) {
        EXPECT_FALSE(hex_digest(bad)) << bad;
    }
}

TEST(SpeechModelRemove, DeletesBothFilesAndTheCachedEngine) {
    TempDir d;
    // Ten bytes are far from a valid model: removal goes by the file's name and does not ask
    // whether it was installed.
    speech_test::sized_file(d / kModelFileName, 10);
    speech_test::sized_file(d / (std::string(kModelFileName) + ".part"), 10);
    SpeechState state;
    // The cached engine comes from a path in another folder and is dropped all the same.
    state.engine.engine = LoadedEngine{"/elsewhere/model.gguf", nullptr, {}};
    // An empty optional means success here; a value would be the error.
    EXPECT_FALSE(speech_model_remove(state, d.path().string(), ""));
    EXPECT_FALSE(fs::exists(d / kModelFileName));
    EXPECT_FALSE(fs::exists(d / (std::string(kModelFileName) + ".part")));
    EXPECT_FALSE(state.engine.engine);
    EXPECT_FALSE(speech_model_remove(state, d.path().string(), ""));  // nothing there: fine
}

TEST(SpeechModelRemove, AFolderInTheFilesPlaceIsBadDirAndKeepsBoth) {
    TempDir d;
    // The inner folder matters: std::filesystem::remove deletes an empty folder without complaint
    // but fails on one that has contents.
    fs::create_directories(d / kModelFileName / "inside");
    speech_test::sized_file(d / (std::string(kModelFileName) + ".part"), 10);
    SpeechState state;
    auto e = speech_model_remove(state, d.path().string(), "");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ErrorKind::BadDir);
    EXPECT_FALSE(e->message.empty());
    EXPECT_TRUE(fs::is_directory(d / kModelFileName / "inside"));
    // When the model's place cannot be cleared, the partial download stays too, so a failed
    // removal does not leave half the job done.
    EXPECT_TRUE(fs::exists(d / (std::string(kModelFileName) + ".part")));
}
