// Files reached through a folder's descriptor: what is read and written, what is refused, that no temporary
// file outlives a write, and that a folder swapped for a link while writes run never lets one out.
#include "shell/plugins/confined_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "shell/invoke.h"
#include "shell/plugins/fs_files.h"
#include "shell/plugins/fs_scope.h"
#include "shell/plugins/store_files.h"
#include "support/temp_dir.h"

using namespace vellicor::shell;
namespace fs = std::filesystem;

namespace {

// Every name below the folder, links not followed, as "a", "a/b", …
std::set<std::string> tree(const fs::path &dir) {
    // The iterator does not descend into folder links, but fs::relative resolves links in both of
    // its paths. A link is therefore recorded under its target's name: a link to notes.txt beside
    // it adds "notes.txt", which the set may already hold, and a link to another folder adds a
    // path starting with "..". Tests that care about a link itself check it separately.
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        names.insert(fs::relative(it->path(), dir).string());
    }
    return names;
}

// Opens with links in the path refused. open answers an empty optional for a folder that is
// missing, and this turns it into an exception so that a test stops at its setup.
ConfinedDir open_dir(const fs::path &path) {
    auto dir = ConfinedDir::open(path, RootLinks::Refuse);
    if (!dir) throw std::runtime_error("missing " + path.string());
    return std::move(*dir);
}

// Answers the fault of a ConfinedError, or nullopt when f returns normally. An exception of
// another type passes through and fails the test, so an argument error can't be mistaken for a
// refusal.
template <typename F>
std::optional<ConfinedFault> fault_of(F &&f) {
    try {
        f();
    } catch (const ConfinedError &e) {
        return e.fault();
    }
    return std::nullopt;
}

// Uses lstat, so a link is described rather than its target. The mask keeps the setuid, setgid and
// sticky bits beside the permissions, so an unexpected one would show in a comparison. A name that
// can't be examined gives 0, which equals none of the expected modes.
mode_t mode_of(const fs::path &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace

TEST(ConfinedDir, ReadsWritesAndMakesFolders) {
    TempDir dir;
    const auto root = open_dir(dir.path());
    EXPECT_EQ(root.read("a/b/doc.txt", 100), std::nullopt) << "a missing folder on the way is a missing file";
    // Without the flag that makes folders, a write into a missing folder is refused, and the next
    // check shows that it did not create "a" before giving up.
    EXPECT_EQ(fault_of([&] { root.write("a/b/doc.txt", "x"); }), ConfinedFault::Missing);
    EXPECT_FALSE(root.entry("a").has_value());

    // The options are the file's mode and whether to make missing folders. The mode goes to the
    // file alone: the folders made on the way get 0700, although 0640 was asked for.
    root.write("a/b/doc.txt", "first", {0640, true});
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
    EXPECT_EQ(mode_of(dir / "a/b/doc.txt"), 0640u);
    root.write("a/b/doc.txt", "second");  // no mode given: the file keeps its own
    EXPECT_EQ(mode_of(dir / "a/b/doc.txt"), 0640u);
    // The bound counts bytes and is inclusive: "second" has 6 bytes and passes with a bound of 6.
    EXPECT_EQ(root.read("a/b/doc.txt", 6), "second");
    EXPECT_EQ(root.read("a/b/doc.txt", 100), "second");
    ASSERT_TRUE(root.entry("a/b").has_value());
    EXPECT_TRUE(S_ISDIR(root.entry("a/b")->st_mode));
    EXPECT_TRUE(S_ISDIR(root.entry("")->st_mode)) << "the empty path is the folder itself";

    // A subfolder is a ConfinedDir of its own, with names read relative to it: "doc.txt" below b
    // is "a/b/doc.txt" below root.
    const auto b = root.folder("a/b");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->path(), dir / "a/b");
    EXPECT_EQ(b->read("doc.txt", 100), "second");
    EXPECT_FALSE(root.folder("c").has_value());
    // The flag makes each missing folder on the way, here both c and c/d.
    EXPECT_TRUE(root.folder("c/d", true).has_value());
    // Comparing the whole tree also shows that the two successful writes left no temporary file
    // beside doc.txt.
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"a", "a/b", "a/b/doc.txt", "c", "c/d"}));

    // These names are refused for their form, as an argument error rather than a ConfinedError.
    // That holds even for "a/../x", which would stay inside the folder, and for "a/", although the
    // folder a exists by now.
    for (const char *bad : {"/etc/passwd", "../x", "a/../x", "./x", "a//x", "a/"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(root.read(bad, 10), std::invalid_argument);
        EXPECT_THROW(root.write(bad, "x"), std::invalid_argument);
    }
}

// Each case puts one obstacle into a fresh folder, then tries a read and a write on the same name.
// The outside folder is compared after every case, so a call that reported the right fault but
// still wrote through a link would be caught.
TEST(ConfinedDir, RefusesWhatIsNotAPlainFileOrFolder) {
    struct Case {
        const char *what;
        std::function<void(const TempDir &dir, const TempDir &outside)> setup;
        const char *rel;
        std::optional<ConfinedFault> read;  // nullopt: the read succeeds
        std::optional<ConfinedFault> write;
    };
    const std::vector<Case> cases = {
        {"a folder on the way is a link out",
         [](const TempDir &dir, const TempDir &outside) { fs::create_directory_symlink(outside.path(), dir / "sub"); },
         "sub/f.txt", ConfinedFault::FolderLink, ConfinedFault::FolderLink},
        {"a folder on the way is a file", [](const TempDir &dir, const TempDir &) { write_text(dir / "sub", "x"); },
         "sub/f.txt", ConfinedFault::NotFolder, ConfinedFault::NotFolder},
        {"the file is a link out",
         [](const TempDir &dir, const TempDir &outside) { fs::create_symlink(outside / "target", dir / "f.txt"); },
         "f.txt", ConfinedFault::NotFile, ConfinedFault::NotFile},
        {"the file is a FIFO", [](const TempDir &dir, const TempDir &) { ::mkfifo((dir / "f.txt").c_str(), 0600); },
         "f.txt", ConfinedFault::NotFile, ConfinedFault::NotFile},
        {"the file is a folder", [](const TempDir &dir, const TempDir &) { fs::create_directory(dir / "f.txt"); },
         "f.txt", ConfinedFault::NotFile, ConfinedFault::NotFile},
        {"the file is over the bound", [](const TempDir &dir, const TempDir &) { write_text(dir / "f.txt", "12345"); },
         "f.txt", ConfinedFault::TooLarge, std::nullopt},
        {"the file is at the bound", [](const TempDir &dir, const TempDir &) { write_text(dir / "f.txt", "1234"); },
         "f.txt", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, outside;
        write_text(outside / "target", "outside");
        c.setup(dir, outside);
        // Taken after setup, so the obstacle itself belongs to the expected tree.
        const auto before = tree(dir.path());
        const auto root = open_dir(dir.path());
        // The read must come before the write, which would replace the content: "12345" has 5
        // bytes and exceeds the bound of 4, but after the write "new" has 3 and would fit. The
        // bound belongs to the read alone, so the oversized file can still be overwritten.
        EXPECT_EQ(fault_of([&] { root.read(c.rel, 4); }), c.read);
        // Making folders is allowed here, which shows that the flag does not let a write replace a
        // link or a file standing where a folder is needed.
        EXPECT_EQ(fault_of([&] { root.write(c.rel, "new", {std::nullopt, true}); }), c.write);
        if (c.write) EXPECT_EQ(tree(dir.path()), before) << "a refused write leaves nothing behind";
        EXPECT_EQ(tree(outside.path()), std::set<std::string>{"target"});
        EXPECT_EQ(read_text(outside / "target"), "outside");
    }
}

TEST(ConfinedDir, RootPathWithALinkIsRefusedUnlessFollowed) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    try {
        ConfinedDir::open(dir / "link", RootLinks::Refuse);
        ADD_FAILURE() << "opened";
    } catch (const ConfinedError &e) {
        EXPECT_EQ(e.fault(), ConfinedFault::FolderLink);
        // The message has to name the path that was refused, so that a user can tell which folder
        // is meant.
        EXPECT_NE(std::string(e.what()).find((dir / "link").string()), std::string::npos) << e.what();
    }
    // With Follow the same path opens, and the write lands in the folder the link points to.
    const auto followed = ConfinedDir::open(dir / "link", RootLinks::Follow);
    ASSERT_TRUE(followed.has_value());
    followed->write("f.txt", "via link");
    EXPECT_EQ(read_text(dir / "real/f.txt"), "via link");
    // A missing root is an empty answer and not an exception. With the third argument true, the
    // missing folders are made instead, with mode 0700.
    EXPECT_FALSE(ConfinedDir::open(dir / "none/deeper", RootLinks::Refuse).has_value());
    EXPECT_TRUE(ConfinedDir::open(dir / "made/deeper", RootLinks::Follow, true).has_value());
    EXPECT_EQ(mode_of(dir / "made/deeper"), 0700u);
}

TEST(ConfinedDir, FailedWriteNeverLeavesItsTemporaryFile) {
    struct Case {
        const char *what;
        // Runs inside the write, after its content went to a temporary file and before that file
        // is renamed onto the target.
        std::function<void(const fs::path &target)> before_rename;
    };
    const std::vector<Case> cases = {
        {"the write fails just before the rename", [](const fs::path &) { throw std::runtime_error("disk gone"); }},
        {"a folder takes the target's place",
         [](const fs::path &target) {
             // A file can't be renamed onto a folder, so here the rename itself fails, while in
             // the case above the write ends before reaching it. Both ways out have to remove the
             // temporary file.
             fs::remove(target);
             fs::create_directory(target);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_text(dir / "doc.md", "old");
        const auto root = open_dir(dir.path());
        // The hook is set through a free function and not on root, and its lambda refers to dir
        // and c. It has to be cleared before this iteration ends, or a later write would call it
        // with references to objects that are gone.
        set_before_rename_hook([&] { c.before_rename(dir / "doc.md"); });
        EXPECT_ANY_THROW(root.write("doc.md", std::string(100000, 'n')));
        set_before_rename_hook(nullptr);
        // The name doc.md remains in both cases, as the old file or as the folder that took its
        // place. Any second name would be a leftover temporary.
        EXPECT_EQ(tree(dir.path()), std::set<std::string>{"doc.md"});
    }
}

TEST(ConfinedDir, WriteRemovesOnlyItsTargetsStaleTemporaries) {
    TempDir dir;
    write_text(dir / "vellicor.vlsync", "old");
    // Sets the access and modification times one hour back. AT_SYMLINK_NOFOLLOW ages a link
    // itself; otherwise the call on the link below would change the times of notes.txt.
    const auto aged = [&](const std::string &name) {
        const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    };
    // What a killed write leaves: a hidden temporary of the target's own naming, an hour old.
    const std::string stale = ".vellicor.vlsync.vellicor-4242-7.tmp";
    // Content first, age second: writing the file sets its modification time to now.
    write_text(dir / stale, std::string(100000, 's'));
    aged(stale);
    const std::vector<std::string> kept = {
        ".vellicor.vlsync.vellicor-4243-0.tmp",    // a write that may still run
        ".vellicor.vlsync.vellicor-x-1.tmp",       // not our naming
        ".vellicor.vlsync.vellicor-12-3.tmp.bak",  // another program's copy
        ".other.vlsync.vellicor-1-2.tmp",          // another target's
        ".vellicor.vlsync.swp",
        "notes.txt",
    };
    for (const auto &name : kept) write_text(dir / name, "theirs");
    // Starts at 1 so that kept[0] stays fresh. Its name fits the target's temporaries exactly, so
    // only its age spares it; the others are an hour old, so only their names spare them.
    for (std::size_t i = 1; i < kept.size(); ++i) aged(kept[i]);
    // A folder and a link whose names and ages both fit a stale temporary. They must survive
    // because neither is a regular file.
    fs::create_directory(dir / ".vellicor.vlsync.vellicor-5-5.tmp");
    fs::create_symlink(dir / "notes.txt", dir / ".vellicor.vlsync.vellicor-6-6.tmp");
    aged(".vellicor.vlsync.vellicor-5-5.tmp");
    aged(".vellicor.vlsync.vellicor-6-6.tmp");

    open_dir(dir.path()).write("vellicor.vlsync", "new");

    std::set<std::string> expected(kept.begin(), kept.end());
    // The link ending in 6-6.tmp is not listed, because tree() records it as "notes.txt", which is
    // already in the set. The is_symlink check below covers it.
    expected.insert({"vellicor.vlsync", ".vellicor.vlsync.vellicor-5-5.tmp"});
    EXPECT_EQ(tree(dir.path()), expected);
    EXPECT_TRUE(fs::is_symlink(dir / ".vellicor.vlsync.vellicor-6-6.tmp"));
    EXPECT_EQ(read_text(dir / "vellicor.vlsync"), "new");
    EXPECT_EQ(read_text(dir / "notes.txt"), "theirs");
}

// A second thread swaps a granted subfolder for a link to an outside folder and back (an atomic exchange,
// so the name never goes missing) for as long as the writes run.
TEST(ConfinedDir, FolderSwappedForALinkDuringWritesLetsNothingOut) {
    struct Writer {
        const char *what;
        // Called once per writer before the swapping starts, so its preparation always meets the
        // real folder. The closure it answers owns the scope or the store through a shared_ptr,
        // because both must outlive this call.
        std::function<std::function<void()>(const TempDir &dir)> make;  // answers one write
    };
    const std::vector<Writer> writers = {
        {"file plugin",
         [](const TempDir &dir) -> std::function<void()> {
             auto scope = std::make_shared<FsScope>();
             scope->grant(dir.path(), true);
             return [scope, path = (dir / "sub/doc.txt").string()] { fs_write_text(*scope, path, "text"); };
         }},
        {"store",
         [](const TempDir &dir) -> std::function<void()> {
             auto files = std::make_shared<StoreFiles>(dir.path());
             const auto run = [files](const std::string &command, nlohmann::json args) {
                 args["path"] = "sub/state.json";
                 files->run(command, Invocation{"plugin:store|" + command, std::move(args), "main", nullptr});
             };
             // Gives the store a value to save. Only the save is repeated during the swaps.
             run("set", {{"key", "k"}, {"value", 1}});
             return [run] { run("save", nlohmann::json::object()); };
         }},
    };
    constexpr int kWrites = 1000;
    for (const auto &w : writers) {
        SCOPED_TRACE(w.what);
        TempDir dir, outside;
        fs::create_directory(dir / "sub");
        // The link starts under the name "swap". An exchange puts it at "sub" and the real folder
        // at "swap", and the next exchange undoes that.
        fs::create_directory_symlink(outside.path(), dir / "swap");
        const auto write_once = w.make(dir);

        std::atomic<bool> done{false};
        std::atomic<long> swaps{0};
        std::thread swapper([&] {
            while (!done.load()) {
                ASSERT_EQ(
                    ::renameat2(AT_FDCWD, (dir / "sub").c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE), 0);
                swaps.fetch_add(1);
            }
        });
        while (swaps.load() == 0) std::this_thread::yield();
        // Counted for the failure message alone. How many writes get through depends on how the
        // two threads interleave, so no number is expected.
        int written = 0;
        for (int i = 0; i < kWrites; ++i) {
            // Only std::runtime_error counts as a refusal; an exception of another kind is not
            // swallowed.
            try {
                write_once();
                ++written;
            } catch (const std::runtime_error &) {
                // Refused: the subfolder was a link at the check or on the way.
            }
        }
        // The swapper has to be stopped and joined before the folders are examined, or the names
        // could change between two checks.
        done.store(true);
        swapper.join();
        // After an odd number of swaps the link stands at "sub". One more exchange puts the real
        // folder back, which the scans of dir / "sub" below rely on.
        if (fs::is_symlink(dir / "sub")) {
            ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "sub").c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE),
                      0);
        }
        EXPECT_TRUE(tree(outside.path()).empty()) << "after " << written << " writes and " << swaps << " swaps";
        for (const auto &name : tree(dir / "sub")) EXPECT_NE(name.front(), '.') << "temporary file " << name << " left";
        // The 2 stands for "sub" and the link "swap", which is not entered. With one file in sub
        // the sizes are 3 and 2 + 1, so a stray file directly in dir would break the equality.
        EXPECT_EQ(tree(dir.path()).size(), 2u + tree(dir / "sub").size());
    }
}

TEST(ConfinedDir, ListsEveryNameAndCreatesOnlyNewFiles) {
    TempDir t;
    write_text(t / "a", "1");
    write_text(t / ".b", "2");
    fs::create_directory(t / "sub");
    // The target does not exist. The link must still be listed, and create() must treat its name
    // as taken.
    fs::create_symlink("/nowhere", t / "link");
    const auto dir = open_dir(t.path());
    // Sorted because a directory listing comes in no fixed order.
    auto names = dir.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".b", "a", "link", "sub"}));
    EXPECT_EQ(dir.names().size(), 4u);  // a second listing starts from the top again

    // Unlike write, create makes the missing folders without being asked through a flag.
    dir.create("new/deeper/file", "content");
    EXPECT_EQ(read_text(t / "new/deeper/file"), "content");
    EXPECT_EQ(fault_of([&] { dir.create("new/deeper/file", "other"); }), ConfinedFault::Exists);
    // A dangling link counts as an existing name, so the file is not created at the place the link
    // points to. As a folder on the way, the same link is refused with FolderLink instead.
    EXPECT_EQ(fault_of([&] { dir.create("link", "x"); }), ConfinedFault::Exists);
    EXPECT_EQ(fault_of([&] { dir.create("link/x", "x"); }), ConfinedFault::FolderLink);
    EXPECT_EQ(read_text(t / "new/deeper/file"), "content");
}
