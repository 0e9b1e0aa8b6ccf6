// The file plugin's reach: only what a dialog granted, after resolving "..", links and file: URLs; and
// the grants kept across a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/failure.h"
#include "shell/plugins/fs_files.h"
#include "shell/plugins/fs_scope.h"
#include "support/temp_dir.h"

using vellicor::shell::Failure;
using vellicor::shell::FailureKind;
using vellicor::shell::fs_exists;
using vellicor::shell::fs_read_text;
using vellicor::shell::fs_write_text;
using vellicor::shell::FsScope;

namespace {

// Turns a refusal into its text, so that tests can look for a phrase in it. The exception's type
// is lost here; tests that need the kind catch Failure themselves.
std::string read_error(const FsScope &scope, const std::string &path) {
    try {
        fs_read_text(scope, path);
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

}  // namespace

// granted/ is a picked folder, picked.txt a picked file; beside them lie files nobody picked.
class FsReach : public ::testing::Test {
protected:
    // The links cover both directions: link-out and dir-link-out lie in the granted folder but
    // lead out of it, and link-in lies outside but leads in. granted-not shares its first letters
    // with the granted folder, to catch a comparison of bare text prefixes.
    void SetUp() override {
        write_text(dir / "granted/inner/a.txt", "a");
        write_text(dir / "picked.txt", "p");
        write_text(dir / "secret.txt", "s");
        write_text(dir / "granted-not/x.txt", "x");
        std::filesystem::create_symlink(dir / "secret.txt", dir / "granted/link-out");
        std::filesystem::create_directory_symlink(dir.path(), dir / "granted/dir-link-out");
        std::filesystem::create_symlink(dir / "granted/inner/a.txt", dir / "link-in");
        // The flag decides the reach of a grant: true covers the folder and what lies below it,
        // false covers just that one path.
        scope.grant(dir / "granted", true);
        scope.grant(dir / "picked.txt", false);
    }
    TempDir dir;
    FsScope scope;
};

TEST_F(FsReach, PathConfinement) {
    const std::string d = dir.path().string();
    // A path is judged by where it ends up. In granted/missing/../../secret.txt the first ".."
    // cancels missing and the second leaves granted, so the result is the ungranted secret.txt,
    // although the text begins with the granted folder. A file need not exist, as with
    // new-file.md, or nothing new could be written. In the URL, %61 is the percent-encoded letter
    // a. In the last case the explicit length keeps the NUL byte, where a C string call would stop
    // and see just picked.txt.
    const std::vector<std::pair<std::string, bool>> cases = {
        {d + "/picked.txt", true},
        {d + "/granted/inner/a.txt", true},
        {d + "/granted", true},
        {d + "/granted/new-file.md", true},
        {d + "/granted/inner/../inner/a.txt", true},
        {d + "/./picked.txt", true},
        {"file://" + d + "/picked.txt", true},
        {"file://localhost" + d + "/picked.txt", true},
        {"FILE://" + d + "/granted/inner/%61.txt", true},
        {d + "/link-in", true},  // a link from outside to a granted file reaches that file
        {d + "/secret.txt", false},
        {d + "/picked.txt/", false},
        {d + "/picked.txt.bak", false},
        {d + "/granted-not/x.txt", false},  // a name that only begins like a granted folder
        {d + "/granted/../secret.txt", false},
        {d + "/granted/missing/../../secret.txt", false},
        {d + "/granted/link-out", false},
        {d + "/granted/dir-link-out/secret.txt", false},
        {d, false},
        {"picked.txt", false},
        {"granted/inner/a.txt", false},
        {"file://otherhost" + d + "/picked.txt", false},
        {"file:picked.txt", false},
        {"https://example.org" + d + "/picked.txt", false},
        {"", false},
        {d + "/picked.txt" + std::string("\0x", 2), false},
    };
    for (const auto &[path, reachable] : cases) {
        SCOPED_TRACE(path);
        if (reachable) {
            EXPECT_NO_THROW(scope.reachable(path));
        } else {
            // Malformed paths and ungranted ones are refused with the same exception type, so a
            // caller needs one handler for both.
            EXPECT_THROW(scope.reachable(path), std::runtime_error);
        }
    }
}

TEST_F(FsReach, ReadAndWriteOnlyWhereGranted) {
    EXPECT_EQ(fs_read_text(scope, (dir / "granted/inner/a.txt").string()), "a");
    // link-out lies inside the granted folder, so this refusal can come only from the place the
    // link leads to.
    EXPECT_NE(read_error(scope, (dir / "granted/link-out").string()).find("may not be reached"), std::string::npos);
    EXPECT_THROW(fs_write_text(scope, (dir / "secret.txt").string(), "overwritten"), std::runtime_error);
    EXPECT_THROW(fs_write_text(scope, (dir / "granted/../secret.txt").string(), "overwritten"), std::runtime_error);
    // Checked after both attempts, since a write could throw and still have changed the file.
    EXPECT_EQ(read_text(dir / "secret.txt"), "s");
    // secret.txt exists, yet the call throws instead of answering true. Outside the grants it
    // doesn't reveal whether a file is there; inside them a missing file is plainly false, as the
    // next check shows.
    EXPECT_THROW(fs_exists(scope, (dir / "secret.txt").string()), std::runtime_error);

    EXPECT_FALSE(fs_exists(scope, (dir / "granted/new.vldoc").string()));
    fs_write_text(scope, (dir / "granted/new.vldoc").string(), "{\"v\": \"ü\"}");
    EXPECT_TRUE(fs_exists(scope, (dir / "granted/new.vldoc").string()));
    // Written through a plain path and read through a file: URL, which must reach the same file.
    // The non-ASCII letter also shows that the text comes back unchanged.
    EXPECT_EQ(fs_read_text(scope, "file://" + (dir / "granted/new.vldoc").string()), "{\"v\": \"ü\"}");
}

// The page names what stands in a file's place by the kind of the refusal alone.
TEST_F(FsReach, ReadRefusalsSayWhatTheyMeetByTheirKind) {
    std::filesystem::create_directory(dir / "granted/folder");
    // Opening a FIFO that has no writer blocks in an ordinary read-only open, so a read that did
    // not guard against this would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((dir / "granted/fifo").c_str(), 0600), 0);
    const auto big = dir / "granted/big.txt";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file to 1 GiB without writing its content, which on common filesystems takes
        // almost no space or time. The size alone has to trigger the refusal.
        ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
        ::close(fd);
    }
    write_text(dir / "granted/latin1.txt", "caf\xE9");
    // A folder and a FIFO get the same kind as a link that leads out of the grant, although both
    // lie inside it. TooLarge and Unreadable are left for regular files, by size and by content.
    const std::vector<std::pair<std::string, FailureKind>> cases = {
        {"folder", FailureKind::OutOfScope},     {"fifo", FailureKind::OutOfScope},
        {"link-out", FailureKind::OutOfScope},   {"big.txt", FailureKind::TooLarge},
        {"latin1.txt", FailureKind::Unreadable},
    };
    for (const auto &[name, kind] : cases) {
        SCOPED_TRACE(name);
        try {
            fs_read_text(scope, (dir / "granted" / name).string());
            ADD_FAILURE() << "read";
        } catch (const Failure &e) {
            EXPECT_EQ(e.kind(), kind) << e.what();
        }
    }
}

TEST_F(FsReach, ReadRefusesWhatIsNotBoundedUtf8Text) {
    const auto big = dir / "granted/big.txt";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // One byte above the bound: 64 * 1024 * 1024 + 1 = 67108865.
        ASSERT_EQ(::ftruncate(fd, 64LL * 1024 * 1024 + 1), 0);
        ::close(fd);
    }
    EXPECT_NE(read_error(scope, big.string()).find("larger than 64 MiB"), std::string::npos);
    // A narrower bound, told apart from a file that cannot be read.
    write_text(dir / "granted/bound.txt", std::string(3 * 4, 'x'));
    // The optional bound is inclusive: the file holds 3 * 4 = 12 bytes, so 12 reads it and 11
    // refuses it.
    EXPECT_EQ(fs_read_text(scope, (dir / "granted/bound.txt").string(), 12), std::string(12, 'x'));
    try {
        fs_read_text(scope, (dir / "granted/bound.txt").string(), 11);
        ADD_FAILURE() << "read past its bound";
    } catch (const vellicor::shell::Failure &e) {
        EXPECT_EQ(e.kind(), vellicor::shell::FailureKind::TooLarge) << e.what();
    }

    // The refused entries are each a different way to break UTF-8. C0 AF spells "/" in two bytes
    // where one is required, ED A0 80 encodes the surrogate U+D800, and E2 82 is a three-byte
    // sequence without its last byte. A check of lead and continuation bytes alone would let the
    // first two pass.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"plain", ""},
        {"\xEF\xBB\xBFwith mark", ""},
        {"caf\xC3\xA9", ""},
        {"latin1 caf\xE9", "not UTF-8"},
        {"overlong \xC0\xAF", "not UTF-8"},
        {"surrogate \xED\xA0\x80", "not UTF-8"},
        {"cut \xE2\x82", "not UTF-8"},
    };
    for (const auto &[content, error] : texts) {
        SCOPED_TRACE(content);
        write_text(dir / "granted/t.txt", content);
        const std::string got = read_error(scope, (dir / "granted/t.txt").string());
        if (error.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(error), std::string::npos) << got;
        }
    }
    write_text(dir / "granted/t.txt", "\xEF\xBB\xBFwith mark");
    // The byte order mark EF BB BF is accepted at the start and removed from the answer.
    EXPECT_EQ(fs_read_text(scope, (dir / "granted/t.txt").string()), "with mark");
    EXPECT_NE(read_error(scope, (dir / "granted/inner").string()).find("not a regular file"), std::string::npos);
    EXPECT_NE(read_error(scope, (dir / "granted/none.txt").string()).find("does not exist"), std::string::npos);
}

TEST(FsScopePersistence, GrantsSurviveARestart) {
    TempDir data, files;
    write_text(files / "doc.vldoc", "{}");
    write_text(files / "project/a.md", "a");
    const auto scope_file = data / ".fs-scope.json";
    {
        // The block ends first_run before the second scope exists, so the grants can come only
        // from the file.
        FsScope first_run;
        first_run.persist_to(scope_file);
        first_run.grant(files / "doc.vldoc", false);
        first_run.grant(files / "project", true);
        first_run.grant(files / "doc.vldoc", false);  // picked again: still one grant
    }
    FsScope second_run;
    // A new scope starts without grants. It is persist_to that restores them, so it has to be
    // called before the first lookup.
    EXPECT_THROW(second_run.reachable((files / "doc.vldoc").string()), std::runtime_error);
    second_run.persist_to(scope_file);
    EXPECT_EQ(fs_read_text(second_run, (files / "doc.vldoc").string()), "{}");
    EXPECT_EQ(fs_read_text(second_run, (files / "project/a.md").string()), "a");
    // Three grants were made but two are kept, because the repeated one for doc.vldoc is merged.
    EXPECT_EQ(second_run.grants().size(), 2u);
    EXPECT_THROW(second_run.reachable((data / "other").string()), std::runtime_error);
}

TEST(FsScopePersistence, MalformedScopeFileIsIgnored) {
    TempDir data;
    const std::string ok = (data / "kept.txt").string();
    // The early entries are broken as a whole: not JSON, or JSON of the wrong shape. The last one
    // is valid JSON whose entries are checked one by one: a relative path, a path with "..", a
    // number as the path, a missing "recursive" and a bare string are dropped, and only the sixth
    // is well formed.
    const std::vector<std::string> contents = {
        "",
        "null",
        "[1,2]",
        "{\"grants\": 5}",
        "{\"grants\": [",
        std::string("\x00\xff", 2),
        R"({"grants": [{"path": "relative", "recursive": true}, {"path": "/a/../etc", "recursive": true},
                       {"path": 7, "recursive": false}, {"path": "/x"}, "/y",
                       {"path": ")" +
            ok + R"(", "recursive": false}]})",
    };
    for (const auto &content : contents) {
        SCOPED_TRACE(content);
        write_text(data / ".fs-scope.json", content);
        FsScope scope;
        scope.persist_to(data / ".fs-scope.json");
        const auto grants = scope.grants();
        // Contents without a usable entry give an empty list, and the loop then has nothing to
        // check.
        for (const auto &g : grants) EXPECT_EQ(g.path, ok) << "only the well-formed entry is restored";
        EXPECT_THROW(scope.reachable("/etc/passwd"), std::runtime_error);
        // The next grant rewrites the file in good form.
        scope.grant(data / "new.txt", false);
        // A further scope reads the file again, which shows that the grant above replaced the
        // broken content and did not merely change memory.
        FsScope next;
        next.persist_to(data / ".fs-scope.json");
        EXPECT_NO_THROW(next.reachable((data / "new.txt").string()));
    }
}

TEST(FsScopePersistence, KeepsOnlyTheNewestGrants) {
    TempDir data;
    FsScope scope;
    // Goes five past the limit, so the five oldest, f0 to f4, must be dropped. With a limit of 10
    // this would grant f0 to f14 and keep f5 to f14.
    for (std::size_t i = 0; i < vellicor::shell::kScopeGrantLimit + 5; ++i) {
        scope.grant(data / ("f" + std::to_string(i)), false);
    }
    EXPECT_EQ(scope.grants().size(), vellicor::shell::kScopeGrantLimit);
    EXPECT_THROW(scope.reachable((data / "f0").string()), std::runtime_error);
    // The loop's last index is the limit plus 4, so this is the newest grant.
    EXPECT_NO_THROW(scope.reachable((data / ("f" + std::to_string(vellicor::shell::kScopeGrantLimit + 4))).string()));
}
