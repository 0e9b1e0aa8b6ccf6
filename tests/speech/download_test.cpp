// The model download over real HTTPS on loopback against a scripted server: resuming, space, cancelling,
// stalls, early ends, answers longer than the model, the digest, ranges, redirects and one writer per file.
#include "speech/download.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "fake_provider.h"
#include "speech_support.h"

using namespace vellicor;
using namespace vellicor::speech;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The bytes depend on the index alone, so a shorter content is a prefix of a longer one.
// Neighbouring bytes differ, and a piece written at a shifted offset shows up in a comparison
// unless the shift is a multiple of 26.
std::string content(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7) % 26);
    return s;
}

// Gives lower-case hex, the form in which a checksum error reports the digest.
std::string sha256(const std::string &s) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(s.data()), s.size(), md);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : md) out += hex[c >> 4], out += hex[c & 15];
    return out;
}

// Each line in extra must bring its own CRLF, since the next header follows directly. The length
// is whatever the test passes, so a head can disagree with the body sent after it.
std::string head(int status, std::size_t length, const std::string &extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
           "Connection: close\r\n\r\n";
}

// The end of a Content-Range is inclusive, hence total - 1: from 1000 of 5000 gives "bytes
// 1000-4999/5000" with a Content-Length of 4000.
std::string range_head(uint64_t from, uint64_t total) {
    return head(206, total - from,
                "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" +
                    std::to_string(total) + "\r\n");
}

std::string read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Gives each test its own folder, TLS server and download state. A test scripts the server, may
// lay down a partial file, builds a job and runs it, then looks at the events and at what is left
// on disk.
class Download : public ::testing::Test {
protected:
    static constexpr std::size_t kTotal = 5000;
    const std::string body = content(kTotal);

    // The server presents a test certificate, so its CA has to be known to the client before the
    // first job connects.
    void SetUp() override { vellicor::http::testing::set_extra_ca_file(fake::test_certificate().ca_file); }
    void TearDown() override { vellicor::http::testing::set_extra_ca_file(""); }

    // What the next jobs wait for a piece and assume as free space (none: the file system's).
    std::chrono::milliseconds chunk_wait = 60000ms;
    std::optional<uint64_t> free_space;

    // Copies chunk_wait and free_space as they are now, so a test sets them before calling this.
    // Each job gets a cancel flag of its own, and its digest and size match body, so an untouched
    // job succeeds when body arrives whole.
    DownloadJob job(const std::string &id = "a1") {
        DownloadJob j;
        j.id = id;
        j.model_path = dir / "models" / "model.gguf";
        j.cancel = std::make_shared<std::atomic<bool>>(false);
        j.model = {"model.gguf", kTotal, sha256(body), server.base_url("/org/model.gguf")};
        j.chunk_wait = chunk_wait;
        j.free_space = free_space;
        return j;
    }
    fs::path part() const { return dir / "models" / "model.gguf.part"; }
    // Writes a true prefix of body, so that a correct resume yields the expected digest. An
    // earlier partial file is truncated.
    void partial(std::size_t n) {
        fs::create_directories(dir / "models");
        std::ofstream(part(), std::ios::binary) << body.substr(0, n);
    }

    // Runs the download to its end and answers every payload.
    std::vector<nlohmann::ordered_json> run(const DownloadJob &j) {
        // An empty result means the job was accepted. Registration comes first because
        // download_model removes the entries when it ends, which lets a test run jobs with the
        // same id one after another.
        EXPECT_FALSE(register_download(state, j));
        std::vector<nlohmann::ordered_json> events;
        download_model(state, j, [&](const std::string &name, const nlohmann::ordered_json &p) {
            EXPECT_EQ(name, "speech://dl/" + j.id);
            events.push_back(p);
        });
        return events;
    }
    // The list must not be empty. The reference points into it, so with last(run(job())) it is
    // valid only until the end of that full expression.
    static const nlohmann::ordered_json &last(const std::vector<nlohmann::ordered_json> &e) { return e.back(); }
    // Looks at the latest request alone and keeps "no request at all" apart from "a request
    // without a Range header". Header names are looked up in lower case.
    std::string range_sent() {
        auto r = server.received();
        if (r.empty()) return "(no request)";
        auto it = r.back().headers.find("range");
        return it == r.back().headers.end() ? "" : it->second;
    }

    speech_test::TempDir dir;
    fake::FakeProvider server{fake::FakeProvider::Mode::Tls};
    SpeechState state;
};

}  // namespace

TEST_F(Download, FromNothingReportsProgressThenDoneAndRenames) {
    server.respond({fake::send(head(200, kTotal) + body)});
    auto events = run(job());
    EXPECT_EQ(range_sent(), "");
    // Comparing the dumped text fixes the order of the keys as well as their values, since
    // ordered_json keeps insertion order. The first event reports the starting point, before any
    // byte is counted.
    EXPECT_EQ(events.front().dump(), R"({"done":0,"phase":"download","total":5000})");
    EXPECT_EQ(last(events).dump(), R"({"done":5000,"phase":"done","total":5000})");
    EXPECT_EQ(read_file(dir / "models" / "model.gguf"), body);
    EXPECT_FALSE(fs::exists(part()));
    // Both tables must be empty at the end: a leftover file entry would block the next download of
    // this model.
    EXPECT_TRUE(state.downloads.cancel_flags.empty());
    EXPECT_TRUE(state.downloads.files.empty());
}

TEST_F(Download, ResumesFromThePartialFile) {
    struct Case {
        const char *what;
        std::size_t have;
        std::string answer;
        std::string range;
        uint64_t first_done;
    };
    // The first progress value tells the paths apart: 1000 when the 206 is appended, 0 when a 200
    // replaces what was there. A partial file longer than the model cannot be a prefix of it, so
    // no range is asked for.
    const std::vector<Case> cases = {
        {"206 appends", 1000, range_head(1000, kTotal) + body.substr(1000), "bytes=1000-", 1000},
        {"200 starts over", 1000, head(200, kTotal) + body, "bytes=1000-", 0},
        {"larger than the total starts from nothing", kTotal + 10, head(200, kTotal) + body, "", 0},
    };
    for (const auto &c : cases) {
        // The row before left a finished model, which would otherwise satisfy the comparison at
        // the end of this one.
        fs::remove_all(dir / "models");
        // Called for the folder it creates; the stream below then writes the real content. With
        // 5010 bytes wanted, that is all of body and ten times 'x'.
        partial(0);
        std::ofstream(part(), std::ios::binary)
            << body.substr(0, std::min(c.have, kTotal)) << std::string(c.have > kTotal ? c.have - kTotal : 0, 'x');
        server.respond({fake::send(c.answer)});
        auto events = run(job());
        EXPECT_EQ(range_sent(), c.range) << c.what;
        EXPECT_EQ(events.front()["done"], c.first_done) << c.what;
        EXPECT_EQ(last(events)["phase"], "done") << c.what << ": " << last(events).dump();
        EXPECT_EQ(read_file(dir / "models" / "model.gguf"), body) << c.what;
    }
}

TEST_F(Download, ACompletePartialFileAnswered416GoesStraightToTheCheck) {
    partial(kTotal);
    server.respond({fake::send(head(416, 0))});
    auto events = run(job());
    // With all 5000 bytes present the range starts just past the last one, which a server can only
    // refuse with 416. The download takes this as "nothing left to fetch", and the one event is
    // the final one, without progress.
    EXPECT_EQ(range_sent(), "bytes=5000-");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(last(events)["phase"], "done") << last(events).dump();
}

TEST_F(Download, FreeSpaceMustCoverTheRestAndTheMargin) {
    partial(1000);
    // Only the missing bytes count: 4000 of the 5000, plus the margin. One byte less is refused,
    // the exact amount is enough.
    const uint64_t needed = kTotal - 1000 + kFreeSpaceMargin;
    free_space = needed - 1;
    auto events = run(job());
    // The message is the number of bytes needed in plain digits, not a sentence.
    EXPECT_EQ(last(events).dump(),
              R"({"kind":"no_space","message":")" + std::to_string(needed) + R"(","phase":"error"})");
    // The space check runs before the connection, so the server has seen nobody.
    EXPECT_EQ(server.connections(), 0);
    free_space = needed;
    server.respond({fake::send(range_head(1000, kTotal) + body.substr(1000))});
    EXPECT_EQ(last(run(job()))["phase"], "done");
}

TEST_F(Download, CancelKeepsThePartialFileAndTheNextDownloadResumes) {
    // The head promises 5000 bytes but only 2000 come, after which the connection stays open and
    // silent. The download is then waiting when the flag is set.
    server.respond({fake::send(head(200, kTotal) + body.substr(0, 2000)), fake::silent()});
    auto j = job();
    // Registered and run by hand, not through run(), because the flag has to be set from this
    // thread while the download works in another.
    ASSERT_FALSE(register_download(state, j));
    std::vector<nlohmann::ordered_json> events;
    std::thread t([&] {
        download_model(state, j, [&](const std::string &, const nlohmann::ordered_json &p) { events.push_back(p); });
    });
    // Cancelled once the first piece is on disk and the server holds the rest back.
    const bool arrived = speech_test::wait_until(
        [&] {
            // With an error code, file_size returns the largest value for a missing file and does
            // not throw, so polling simply goes on until the file exists.
            std::error_code ec;
            return fs::file_size(part(), ec) == 2000u;
        },
        10s);
    j.cancel->store(true);
    // Joined before the assertion below: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process. The join also makes events readable here
    // without a lock.
    t.join();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(last(events).dump(), R"({"kind":"cancelled","message":"","phase":"error"})");
    EXPECT_EQ(fs::file_size(part()), 2000u);

    // The second server has seen no other request, so the first entry it received is the resumed
    // one.
    fake::FakeProvider again{fake::FakeProvider::Mode::Tls};
    again.respond({fake::send(range_head(2000, kTotal) + body.substr(2000))});
    auto next = job("a2");
    next.model.url = again.base_url("/org/model.gguf");
    EXPECT_EQ(last(run(next))["phase"], "done");
    EXPECT_EQ(again.received().at(0).headers.at("range"), "bytes=2000-");
}

TEST_F(Download, FailuresEndWithTheirErrorAndKeepWhatArrived) {
    // Shortens the wait for the next piece from 60 s, so that the stall row ends quickly. It must
    // be set before job() copies it.
    chunk_wait = 300ms;
    const std::string incomplete =
        "Die Datei ist unvollständig (Verbindung abgebrochen). Beim nächsten Versuch geht es weiter.";
    struct Case {
        const char *what;
        std::vector<fake::Step> script;
        std::string kind;
        std::string message;  // empty: any
        std::optional<std::size_t> part_size;
    };
    // Without a Content-Length the closed connection looks like a normal end, and only the
    // comparison of 300 bytes with the expected 5000 reveals the loss. Rows whose request is
    // turned down before any content have no size, which means that no partial file may appear.
    const std::vector<Case> cases = {
        {"stall",
         {fake::send(head(200, kTotal) + body.substr(0, 100)), fake::silent()},
         "download_failed",
         "Zeitüberschreitung",
         100},
        {"early end without a length",
         {fake::send("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + body.substr(0, 300))},
         "download_failed",
         incomplete,
         300},
        {"early end against the length",
         {fake::send(head(200, kTotal) + body.substr(0, 300))},
         "download_failed",
         "",
         300},
        {"missing", {fake::send(head(404, 0))}, "download_failed", "HTTP 404", std::nullopt},
        {"redirect to plain http",
         {fake::send("HTTP/1.1 302 X\r\nLocation: http://127.0.0.1:1/m\r\nContent-Length: 0\r\n\r\n")},
         "download_failed",
         "",
         std::nullopt},
    };
    for (const auto &c : cases) {
        // A partial file from the row before would turn this download into a resume.
        fs::remove_all(dir / "models");
        server.respond(c.script);
        auto events = run(job());
        EXPECT_EQ(last(events)["kind"], c.kind) << c.what << ": " << last(events).dump();
        if (!c.message.empty()) EXPECT_EQ(last(events)["message"], c.message) << c.what;
        if (c.part_size) {
            ASSERT_TRUE(fs::exists(part())) << c.what;
            EXPECT_EQ(fs::file_size(part()), *c.part_size) << c.what;
        } else {
            EXPECT_FALSE(fs::exists(part())) << c.what;
        }
        EXPECT_FALSE(fs::exists(dir / "models" / "model.gguf")) << c.what;
    }
}

TEST_F(Download, ARangeNotStartingAtTheResumePointIsRefused) {
    // The answer is a 206 but starts at byte 0. Appending it would put the start of the model at
    // offset 1000, so it is refused and the 1000 bytes on disk stay as they were.
    partial(1000);
    server.respond({fake::send(range_head(0, kTotal) + body)});
    auto events = run(job());
    EXPECT_EQ(last(events)["kind"], "download_failed");
    EXPECT_EQ(read_file(part()), body.substr(0, 1000));
}

TEST_F(Download, NothingPastTheModelIsWrittenAndWhatALongerAnswerBroughtIsDropped) {
    // Continues the pattern of body, so the surplus cannot be told from real content by its bytes,
    // only by its position past 5000.
    const std::string more = content(kTotal + 30000).substr(kTotal);
    // Without a length the head gives no warning, and the excess shows only while the body is
    // being read.
    const std::string no_length = "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n";
    const std::string range_no_length =
        "HTTP/1.1 206 X\r\nContent-Range: bytes 1000-4999/5000\r\nConnection: close\r\n\r\n";
    struct Case {
        const char *what;
        std::size_t have;  // partial file before
        std::string answer;
        std::string kind;
        std::optional<std::size_t> part_after;  // none: no partial file
    };
    // What stays depends on when the excess is noticed. A head that announces the wrong size is
    // refused before anything is written, so the old 1000 bytes survive. If the excess shows up in
    // the body, a resumed file goes back to its 1000 bytes, while a 200 has already replaced them
    // and leaves nothing.
    const std::vector<Case> cases = {
        {"a longer body from nothing", 0, no_length + body + more, "too_large", std::nullopt},
        {"a longer body after a resume", 1000, range_no_length + body.substr(1000) + more, "too_large", 1000},
        {"a longer body over a partial file, answered whole", 1000, no_length + body + more, "too_large", std::nullopt},
        {"a length above the model", 1000, head(200, kTotal * 5) + body + more, "too_large", 1000},
        {"a length above the rest", 1000,
         head(206, kTotal, "Content-Range: bytes 1000-4999/5000\r\n") + body.substr(1000) + more, "too_large", 1000},
        {"a range of a larger file", 1000,
         head(206, 24000, "Content-Range: bytes 1000-24999/25000\r\n") + body.substr(1000) + more, "too_large", 1000},
        {"a length below the model", 1000, head(200, 1000) + body.substr(0, 1000), "download_failed", 1000},
        {"a length below the model from nothing", 0, head(200, 1000) + body.substr(0, 1000), "download_failed",
         std::nullopt},
    };
    for (const auto &c : cases) {
        fs::remove_all(dir / "models");
        // With nothing to start from, not even an empty partial file is created, so one found
        // afterwards would come from the download.
        if (c.have > 0) partial(c.have);
        server.respond({fake::send(c.answer)});
        auto events = run(job());
        const auto &end = last(events);
        EXPECT_EQ(end["kind"], c.kind) << c.what << ": " << end.dump();
        if (c.kind == "too_large")
            EXPECT_NE(end["message"].get<std::string>().find("zu groß"), std::string::npos) << c.what;
        // Progress may not run past the total either, even while too much data is arriving.
        for (const auto &e : events)
            if (e["phase"] == "download") EXPECT_LE(e["done"].get<uint64_t>(), kTotal) << c.what;
        if (c.part_after) {
            ASSERT_TRUE(fs::exists(part())) << c.what;
            // Compares the bytes and not just the size, since the next download builds on them.
            EXPECT_EQ(read_file(part()), body.substr(0, *c.part_after)) << c.what;
        } else {
            EXPECT_FALSE(fs::exists(part())) << c.what;
        }
        EXPECT_FALSE(fs::exists(dir / "models" / "model.gguf")) << c.what;
    }
    // What such a refusal keeps is a sound start: the next download resumes from it and ends well.
    fs::remove_all(dir / "models");
    partial(1000);
    server.respond({fake::send(head(200, kTotal * 5) + body)});
    EXPECT_EQ(last(run(job()))["kind"], "too_large");
    server.respond({fake::send(range_head(1000, kTotal) + body.substr(1000))});
    EXPECT_EQ(last(run(job()))["phase"], "done");
    EXPECT_EQ(read_file(dir / "models" / "model.gguf"), body);
}

TEST_F(Download, AnEndlessAnswerNeverFillsASmallFileSystem) {
    // Mounting needs privileges that a normal test run lacks, so the test is skipped there and
    // does not fail.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small file system for this test needs root";
    // Room for the model and the margin, so the space check passes, and little more.
    const uint64_t size = kTotal + kFreeSpaceMargin + (1u << 20);
    const fs::path models = dir / "models";
    fs::create_directories(models);
    const std::string options = "size=" + std::to_string(size) + ",mode=0700";
    if (::mount("tmpfs", models.c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "no tmpfs could be mounted here: " << std::strerror(errno);
    // Unmounts on every way out, including an ASSERT that returns early, and before the fixture's
    // folder is destroyed. MNT_DETACH takes the mount out of the tree even if a file in it is
    // still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{models};
    // Blocks open to unprivileged users times the fragment size gives bytes.
    const auto free_bytes = [&] {
        struct statvfs v {};
        EXPECT_EQ(::statvfs(models.c_str(), &v), 0);
        return uint64_t(v.f_bavail) * v.f_frsize;
    };
    // Taken with the file system still empty, as the value to return to after the refusal.
    const uint64_t free_before = free_bytes();
    ASSERT_GE(free_before, kTotal + kFreeSpaceMargin);

    // More than the file system holds, behind a head with no length.
    server.respond({fake::send("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + body +
                               std::string(std::size_t(size) + (1u << 20), 'x'))});
    // The answer is 1 MiB and one model longer than the whole file system. Writing until the disk
    // is full would end in a write error, so too_large shows that the download stopped by its own
    // count.
    auto events = run(job());
    EXPECT_EQ(last(events)["kind"], "too_large") << last(events).dump();
    EXPECT_FALSE(fs::exists(part()));
    // Equal to the byte: deleting the name is not enough if an open handle still holds the blocks.
    EXPECT_EQ(free_bytes(), free_before);
    // The data folder still takes a save.
    std::ofstream(models / "state.json") << std::string(1 << 20, '{');
    EXPECT_EQ(fs::file_size(models / "state.json"), 1u << 20);
}

TEST_F(Download, TheDigestDecides) {
    server.respond({fake::send(head(200, kTotal) + body)});
    auto upper = job();
    // Hex digits in upper case must match as well. The cast matters because toupper is undefined
    // for negative char values.
    for (auto &c : upper.model.sha256) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(last(run(upper))["phase"], "done");

    fs::remove_all(dir / "models");
    auto corrupt = job();
    // A well-formed digest of other content: the download runs to its end and fails only in the
    // final check. The message then carries the digest of what arrived, and the file is deleted,
    // as resuming from it could never succeed.
    corrupt.model.sha256 = sha256("other");
    auto events = run(corrupt);
    EXPECT_EQ(last(events).dump(), R"({"kind":"bad_checksum","message":")" + sha256(body) + R"(","phase":"error"})");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(dir / "models" / "model.gguf"));

    const int before = server.connections();
    // Too short or not hex, though the last one has the right length of 64. No file could match
    // these, so they are refused before connecting, which the unchanged connection count proves.
    for (const std::string &digest : std::vector<std::string>{"", "abc", std::string(64, 'g')}) {
        auto bad = job();
        bad.model.sha256 = digest;
        EXPECT_EQ(last(run(bad))["kind"], "download_failed") << digest;
    }
    EXPECT_EQ(server.connections(), before);
}

TEST_F(Download, OneWriterPerFileAndEntriesLeftOnlyByTheirOwnTask) {
    auto first = job("one");
    ASSERT_FALSE(register_download(state, first));
    // Another id but the same model path: the file is what is locked, not the id. The refused job
    // leaves no cancel flag behind.
    auto second = job("two");
    auto refused = register_download(state, second);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["kind"], "download_failed");
    EXPECT_EQ(state.downloads.cancel_flags.count("two"), 0u);

    // A later download under the same id replaced the flag: the first task's end leaves it in place.
    auto replacement = std::make_shared<std::atomic<bool>>(false);
    state.downloads.cancel_flags["one"] = replacement;
    server.respond({fake::send(head(200, kTotal) + body)});
    download_model(state, first, [](const std::string &, const nlohmann::ordered_json &) {});
    // Compares the pointers, not the values: the entry must still be the very flag put in above.
    // The file entry belongs to the first task and goes all the same.
    EXPECT_EQ(state.downloads.cancel_flags.at("one"), replacement);
    EXPECT_TRUE(state.downloads.files.empty());
}

// The id becomes the last part of the event name, so separators, dots and spaces are refused. The
// length limit is tested on both sides, 64 and 65, and a letter outside ASCII does not count as
// one.
TEST(DownloadId, LettersDigitsHyphensAndUnderscoresUpTo64) {
    for (const std::string &id : std::vector<std::string>{"a", std::string(64, 'z'), "0f-_A"})
        EXPECT_TRUE(valid_download_id(id)) << id;
    for (const std::string &id : std::vector<std::string>{"", std::string(65, 'z'), "a/b", "a.b", "a b", "ä"})
        EXPECT_FALSE(valid_download_id(id)) << id;
}
