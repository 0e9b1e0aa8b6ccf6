// The team-folder commands against real folders: which paths pass, what a listing shows, that links and
// swapped folders never lead out of the root, the size bound, write-once files and the root's grant.
#include "team/team_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "shell/plugins/confined_dir.h"
#include "support/temp_dir.h"

using namespace vellicor::team;
namespace fs = std::filesystem;

namespace {

// Stand for the grant check that the commands call with the root's path: one grants whatever it is
// given, the other nothing.
bool any_root(const std::string &) { return true; }
bool no_root(const std::string &) { return false; }

// Runs f and returns the message of the TeamError it threw, or "" if it threw nothing. Exceptions
// of other types pass through and fail the test.
template <typename F>
std::string error_of(F &&f) {
    try {
        f();
    } catch (const TeamError &e) {
        return e.what();
    }
    return "";
}

const std::string kBad = "Ungültiger Pfad";

}  // namespace

TEST(TeamFolder, RelativePathsFollowTheNameRules) {
    const std::string p80(80, 'a'), p81(81, 'a');
    struct Case {
        std::string rel;
        bool ok;
    };
    // A path has at most four parts of at most 80 characters, so a/b/c/d passes and a/b/c/d/e does
    // not. The string with a NUL is given its length, as it would otherwise end after the "a".
    const Case cases[] = {
        {"", true},        {"a/b/c/d", true}, {"a/b/c/d/e", false}, {"a//b", false},
        {"/a", false},     {"a/", false},     {".", false},         {"..", false},
        {"a/../b", false}, {p80, true},       {p81, false},         {"log/Ab_-9.x/00000001.json", true},
        {"a b", false},    {"ä", false},      {"a\\b", false},      {std::string("a\0b", 3), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        if (c.ok) {
            EXPECT_NO_THROW(team_rel_path(c.rel));
        } else {
            EXPECT_EQ(error_of([&] { team_rel_path(c.rel); }), kBad);
        }
    }
    // The empty path is valid and means the root itself, with no parts. Listing accepts it, while
    // reading or creating a file there is refused.
    EXPECT_EQ(team_rel_path("").size(), 0u);
    EXPECT_EQ(team_rel_path("a/b").size(), 2u);
}

TEST(TeamFolder, ListingKeepsOnlyVisibleValidNamesInByteOrder) {
    TempDir t;
    for (const char *n : {".hidden", "a b.json", "00000001.json", "10", "9", "B", "a", "ü.json"})
        write_text(t / n, "x");
    // Three of the eight names fall out: the hidden one, the one with a space and the one with an
    // umlaut. Byte order puts "10" before "9" and "B" before "a".
    EXPECT_EQ(team_dir_list(t.path(), "", any_root), (std::vector<std::string>{"00000001.json", "10", "9", "B", "a"}));
    fs::create_directories(t / "log/m");
    write_text(t / "log/m/00000001.json", "{}");
    EXPECT_EQ(team_dir_list(t.path(), "log", any_root), std::vector<std::string>{"m"});
    // A folder that is not there lists as empty and a missing file reads as nullopt, so absence is
    // no error. Something of the wrong kind at that path is one.
    EXPECT_TRUE(team_dir_list(t.path(), "missing/deeper", any_root).empty());
    EXPECT_EQ(error_of([&] { team_dir_list(t.path(), "a", any_root); }), kBad);     // a file
    EXPECT_EQ(error_of([&] { team_file_read(t.path(), "log", any_root); }), kBad);  // a folder
    EXPECT_EQ(error_of([&] { team_file_read(t.path(), "", any_root); }), kBad);
    EXPECT_EQ(team_file_read(t.path(), "log/m/00000001.json", any_root), "{}");
    EXPECT_EQ(team_file_read(t.path(), "log/m/00000002.json", any_root), std::nullopt);
    EXPECT_EQ(team_file_read(t.path(), "nope/x", any_root), std::nullopt);
}

TEST(TeamFolder, RootMustExistBeAFolderAndBeGranted) {
    TempDir t;
    write_text(t / "file", "x");
    EXPECT_EQ(error_of([&] { team_dir_list((t / "missing").string(), "", any_root); }), "Ordner nicht gefunden");
    // A relative root gets the same answer as a missing one.
    EXPECT_EQ(error_of([&] { team_dir_list("relative/path", "", any_root); }), "Ordner nicht gefunden");
    EXPECT_EQ(error_of([&] { team_dir_list((t / "file").string(), "", any_root); }), "Das ist kein Ordner");
    // The wording of the refusal is left open; it must be non-empty and the same for creating and
    // listing.
    const std::string refused = error_of([&] { team_file_create(t.path(), "x.json", "{}", no_root); });
    EXPECT_NE(refused, "");
    EXPECT_EQ(error_of([&] { team_dir_list(t.path(), "", no_root); }), refused);
    EXPECT_FALSE(fs::exists(t / "x.json"));
    // A root reached through a link is judged by where it leads.
    fs::create_directory_symlink(t.path(), t / "via");
    std::string seen;
    // The callback captures nothing, so it reaches the local string through this static pointer.
    static std::string *seen_ptr;
    seen_ptr = &seen;
    team_dir_list((t / "via").string(), "", [](const std::string &c) {
        *seen_ptr = c;
        return true;
    });
    // The grant is asked about the resolved folder and not about the name "via", so a link cannot
    // borrow a grant made for its own path.
    EXPECT_EQ(seen, t.path().string());
}

TEST(TeamFolder, LinksOutOfTheRootAreRefusedEverywhere) {
    TempDir t, outside;
    fs::create_directories(t / "team");
    write_text(outside / "secret.json", "secret");
    fs::create_directory_symlink(outside.path(), t / "team/out");
    fs::create_symlink(outside / "secret.json", t / "team/file.json");
    const std::string root = (t / "team").string();
    // Links appear in a listing by name. They are refused once a path leads through them or a read
    // opens them.
    EXPECT_EQ(team_dir_list(root, "", any_root), (std::vector<std::string>{"file.json", "out"}));
    EXPECT_EQ(error_of([&] { team_dir_list(root, "out", any_root); }), kBad);
    EXPECT_EQ(error_of([&] { team_file_read(root, "out/secret.json", any_root); }), kBad);
    EXPECT_EQ(error_of([&] { team_file_read(root, "file.json", any_root); }), kBad);
    EXPECT_EQ(error_of([&] { team_file_create(root, "out/new.json", "x", any_root); }), kBad);
    // Creating over a link reports the name as taken, whereas going through a linked folder is a
    // bad path. Neither touches the target, as the next two checks show.
    EXPECT_EQ(error_of([&] { team_file_create(root, "file.json", "x", any_root); }), "Datei existiert schon");
    EXPECT_EQ(read_text(outside / "secret.json"), "secret");
    EXPECT_FALSE(fs::exists(outside / "new.json"));
}

TEST(TeamFolder, AFolderSwappedForALinkWhileReadsRunNeverLetsOneOut) {
    TempDir t, outside;
    const fs::path root = t / "team";
    write_text(root / "log/a/00000001.json", "inside");
    write_text(outside / "a/00000001.json", "OUTSIDE");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // One round moves the real folder away, puts a link to the outside in its place, removes
        // the link and moves the folder back. The error codes keep a failed step from throwing,
        // which would end the process from this thread.
        while (!stop) {
            std::error_code ec;
            fs::rename(root / "log", t / "log-away", ec);
            fs::create_directory_symlink(outside.path(), root / "log", ec);
            fs::remove(root / "log", ec);
            fs::rename(t / "log-away", root / "log", ec);
        }
    });
    int inside = 0;
    for (int i = 0; i < 3000; ++i) {
        try {
            const auto text = team_file_read(root.string(), "log/a/00000001.json", any_root);
            // In between, the folder may be missing or be a link, so nullopt and a TeamError are
            // both acceptable. The outside text is not.
            ASSERT_NE(text, std::optional<std::string>("OUTSIDE"));
            if (text) ++inside;
        } catch (const TeamError &) {
        }
        try {
            for (const auto &n : team_dir_list(root.string(), "log/a", any_root)) ASSERT_EQ(n, "00000001.json");
        } catch (const TeamError &) {
        }
    }
    stop = true;
    swapper.join();
    // At least one read must have succeeded, or the loop would have passed on refusals alone.
    EXPECT_GT(inside, 0);
}

TEST(TeamFolder, ReadsAndWritesAreBoundedAndStrictUtf8) {
    TempDir t;
    // The bound is inclusive for reading and for writing: exactly kMaxFileBytes passes, one byte
    // more is refused.
    write_text(t / "full", std::string(kMaxFileBytes, 'a'));
    write_text(t / "over", std::string(kMaxFileBytes + 1, 'a'));
    // The bytes FC and DF are "ü" and "ß" in Latin-1 but do not form valid UTF-8.
    write_text(t / "latin1", "gr\xfc\xdf");
    EXPECT_EQ(team_file_read(t.path(), "full", any_root)->size(), kMaxFileBytes);
    EXPECT_EQ(error_of([&] { team_file_read(t.path(), "over", any_root); }), "Datei zu groß");
    EXPECT_NE(error_of([&] { team_file_read(t.path(), "latin1", any_root); }), "");
    EXPECT_EQ(error_of([&] { team_file_create(t.path(), "big", std::string(kMaxFileBytes + 1, 'a'), any_root); }),
              "Datei zu groß");
    // The size is refused without leaving a file behind, so the name is still free.
    EXPECT_FALSE(fs::exists(t / "big"));
    team_file_create(t.path(), "exact", std::string(kMaxFileBytes, 'b'), any_root);
    EXPECT_EQ(fs::file_size(t / "exact"), kMaxFileBytes);
}

TEST(TeamFolder, FilesAreWrittenOnceWithTheirFolders) {
    TempDir t;
    team_file_create(t.path(), "log/M/00000001.json", "first", any_root);
    EXPECT_EQ(read_text(t / "log/M/00000001.json"), "first");
    EXPECT_EQ(error_of([&] { team_file_create(t.path(), "log/M/00000001.json", "second", any_root); }),
              "Datei existiert schon");
    // The refused second write must leave the first content as it was.
    EXPECT_EQ(read_text(t / "log/M/00000001.json"), "first");
    write_text(t / "plain", "x");
    // A plain file in the place of a folder makes the path bad.
    EXPECT_EQ(error_of([&] { team_file_create(t.path(), "plain/a.json", "x", any_root); }), kBad);
    EXPECT_EQ(error_of([&] { team_file_create(t.path(), "", "x", any_root); }), kBad);
    // The link's target does not exist, so a plain open for writing would follow the link and
    // create it. The link itself has to count as the existing file.
    fs::create_symlink(t / "nowhere", t / "dangling");
    EXPECT_EQ(error_of([&] { team_file_create(t.path(), "dangling", "x", any_root); }), "Datei existiert schon");
    EXPECT_FALSE(fs::exists(t / "nowhere"));
}

TEST(TeamFolder, AFileWhoseWriteFailedIsNotLeftBehind) {
    TempDir t;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error instead.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowers just the soft limit, which can be raised again afterwards. At 1000 bytes the
    // 5000-byte write cannot complete.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string err =
        error_of([&] { team_file_create(t.path(), "log/a/00000001.json", std::string(5000, 'x'), any_root); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    // Checked after the limit and the handler are restored, so a failing check can still write its
    // report.
    EXPECT_NE(err, "");
    EXPECT_FALSE(fs::exists(t / "log/a/00000001.json"));
    // Files are written once, so a leftover piece would block this name for good. The retry shows
    // that it is free.
    team_file_create(t.path(), "log/a/00000001.json", "later", any_root);
    EXPECT_EQ(read_text(t / "log/a/00000001.json"), "later");
}

TEST(TeamFolder, AFileWithASecondHardLinkIsNeverRead) {
    TempDir t, outside;
    const fs::path root = t / "team";
    write_text(root / "log/a/00000001.json", "inside");
    write_text(outside / "secret", "SECRET");
    const std::string linked = "Datei hat mehr als einen harten Link";
    // A name planted in the team folder for a file outside it, and a second name inside.
    fs::create_hard_link(outside / "secret", root / "log/a/00000002.json");
    // The link count belongs to the file and not to a name, so this second name makes the original
    // unreadable as well, even though both lie inside the root.
    fs::create_hard_link(root / "log/a/00000001.json", root / "copy.json");
    EXPECT_EQ(error_of([&] { team_file_read(root.string(), "log/a/00000002.json", any_root); }), linked);
    EXPECT_EQ(error_of([&] { team_file_read(root.string(), "log/a/00000001.json", any_root); }), linked);
    EXPECT_EQ(error_of([&] { team_file_read(root.string(), "copy.json", any_root); }), linked);
    // Listing still shows the names, so a writer knows the numbers are taken.
    EXPECT_EQ(team_dir_list(root.string(), "log/a", any_root),
              (std::vector<std::string>{"00000001.json", "00000002.json"}));
    // Removing the extra name brings the count back to one, and the file can be read again.
    fs::remove(root / "copy.json");
    EXPECT_EQ(team_file_read(root.string(), "log/a/00000001.json", any_root), "inside");
}

// The exception to the rule on hard links: a file in the form of a signed envelope is read under
// either name. Otherwise a single planted link would be enough to make an entry unreadable.
TEST(TeamFolder, ASignedEnvelopeWithAPlantedSecondLinkIsStillRead) {
    TempDir t, outside;
    const fs::path root = t / "team";
    // The payload is a string that itself contains JSON, so all three members are strings, as the
    // form requires.
    const std::string entry = R"({"author":"a","payload":"{\"seq\":1}","sig":"x"})";
    write_text(root / "log/a/00000001.json", entry);
    fs::create_directories(root / "join");
    fs::create_hard_link(root / "log/a/00000001.json", root / "join/zz-planted");
    EXPECT_EQ(team_file_read(root.string(), "log/a/00000001.json", any_root), entry);
    EXPECT_EQ(team_file_read(root.string(), "join/zz-planted", any_root), entry);
    // Only the envelope's own form passes: more members, a member of another type, or no JSON at all.
    const std::string linked = "Datei hat mehr als einen harten Link";
    // The last text is valid JSON and contains the three member names, but as an array, so looking
    // for the words alone would not be enough.
    for (const std::string text : {std::string(R"({"author":"a","payload":"p","sig":"x","more":1})"),
                                   std::string(R"({"author":"a","payload":1,"sig":"x"})"), std::string("SECRET"),
                                   std::string(R"(["author","payload","sig"])")}) {
        SCOPED_TRACE(text);
        write_text(outside / "secret", text);
        fs::create_hard_link(outside / "secret", root / "log/a/00000002.json");
        EXPECT_EQ(error_of([&] { team_file_read(root.string(), "log/a/00000002.json", any_root); }), linked);
        // create_hard_link fails on a name that exists, so the link has to go before the next
        // round.
        fs::remove(root / "log/a/00000002.json");
        fs::remove(outside / "secret");
    }
}

TEST(TeamFolder, AFileRelinkedOrReplacedWhileItIsReadIsRefused) {
    // The moments between the open and the end of the read, taken one at a time: a second name given to the open
    // file, and the folder's name moved to another file.
    TempDir t, outside;
    const fs::path root = t / "team";
    write_text(root / "f.json", "inside");
    const std::string linked = "Datei hat mehr als einen harten Link";
    // The first swap raises the open file's link count to two. The second renames another file
    // over its only name, which leaves the open file with none; the same message answers both.
    const std::vector<std::pair<const char *, std::function<void()>>> swaps = {
        {"linked out", [&] { fs::create_hard_link(root / "f.json", outside / "taken"); }},
        {"replaced",
         [&] {
             write_text(root / "g.json", "other");
             fs::rename(root / "g.json", root / "f.json");
         }},
    };
    for (const auto &[what, swap] : swaps) {
        SCOPED_TRACE(what);
        // The hook runs the swap inside the read itself, so the moment is hit on every run and not
        // left to a race between threads.
        vellicor::shell::set_after_read_hook(swap);
        EXPECT_EQ(error_of([&] { team_file_read(root.string(), "f.json", any_root); }), linked);
        // Cleared right away, or the swap would run again in later reads, among them the last one
        // of this test.
        vellicor::shell::set_after_read_hook(nullptr);
        // Takes the count back to one before the second swap. In the second round there is nothing
        // to remove, which is no error for fs::remove.
        fs::remove(outside / "taken");
    }
    // With no swap under way the replacement is an ordinary file with one name, so its text is
    // returned.
    EXPECT_EQ(team_file_read(root.string(), "f.json", any_root), "other");
}
