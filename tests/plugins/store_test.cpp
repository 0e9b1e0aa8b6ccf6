// The store files: their format on disk, what survives a crash, and what is never overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/json_parse.h"
#include "shell/plugins/atomic_file.h"
#include "shell/plugins/store_files.h"
#include "support/temp_dir.h"

using nlohmann::json;
using nlohmann::ordered_json;
using vellicor::shell::Invocation;
using vellicor::shell::StoreFiles;

namespace {

// Runs one command and lets whatever it throws pass to the test. args is a plain json, which sorts
// the members of each object by key, so a test that depends on the order inside a value has to
// build its own Invocation from an ordered_json.
ordered_json run(StoreFiles &files, const std::string &command, json args) {
    Invocation call{"plugin:store|" + command, std::move(args), "main", nullptr};
    return files.run(command, call);
}

// Turns an exception into its message, and gives "" when the command went through. In the tests
// below, comparing with "" therefore tells refused from accepted, and find() on the result checks
// the reason. What the command answered is thrown away.
std::string error_of(StoreFiles &files, const std::string &command, json args) {
    try {
        run(files, command, std::move(args));
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// Counts the direct entries of dir, subfolders included but not what lies in them. The {} is the
// end iterator. The folder has to exist, because directory_iterator throws otherwise.
std::size_t files_in(const std::filesystem::path &dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

}  // namespace

TEST(StoreFile, SavedAsOneObjectIndentedByTwoInTheOrderSet) {
    TempDir dir;
    StoreFiles files(dir.path());
    // The keys go in as zeta, then alpha, so a store that sorted its keys would write them the
    // other way round and fail the comparison below.
    run(files, "set", {{"path", "state.json"}, {"key", "zeta"}, {"value", 1}});
    run(files, "set", {{"path", "state.json"}, {"key", "alpha"}, {"value", {{"b", true}, {"list", {1, "x"}}}}});
    run(files, "set", {{"path", "state.json"}, {"key", "zeta"}, {"value", 2}});  // keeps its place
    run(files, "save", {{"path", "state.json"}});

    // Compared byte by byte: two spaces per level, list items on lines of their own, and no
    // newline at the end. zeta holds 2 and still comes first, so setting a key again replaces its
    // value without moving it.
    EXPECT_EQ(
        read_text(dir / "state.json"),
        "{\n  \"zeta\": 2,\n  \"alpha\": {\n    \"b\": true,\n    \"list\": [\n      1,\n      \"x\"\n    ]\n  }\n}");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type bits of st_mode. 0600 means that
    // only the owner can read or write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(files_in(dir.path()), 1u) << "no temporary file is left behind";

    // A second StoreFiles on the same folder has nothing in memory yet, so these entries must come
    // from the file. No load is needed first, as entries opens the store by itself. It answers
    // with a list of [key, value] pairs, which keeps the order visible.
    StoreFiles next_run(dir.path());
    EXPECT_EQ(run(next_run, "entries", {{"path", "state.json"}}).dump(),
              R"([["zeta",2],["alpha",{"b":true,"list":[1,"x"]}]])");
}

// Two stores begin with equal entries. One takes the value through set and save, the other takes
// its JSON text through save_text, and both the files and the entries in memory must then be
// equal.
TEST(StoreFile, ReadyTextIsWrittenAsSetThenSaveWriteIt) {
    // Each value as the page serialises it: its JSON text, and the value that set carries.
    const std::vector<std::string> texts = {
        R"({"tabs":[{"id":"t1","content":"Grüße, 日本語, 🎉 \"quoted\" \\ back\nline"}],"activeId":"t1","n":-1.5e3})",
        R"([1,"two",null,true,{"z":1,"a":{"b":[]}}])",
        R"({"b":1,"a":2,"b":3})",  // a repeated key keeps its first place and takes the last value
        "\"\\ud83d\\ude00 \\u00e9\"",
        std::string(500, '[') + std::string(500, ']'),
        "0",
    };
    for (const auto &text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        TempDir set_dir, text_dir;
        StoreFiles by_set(set_dir.path()), by_text(text_dir.path());
        // state is set between first and last, so replacing its value "old" must leave it in the
        // middle in both stores. Had it been the last key, moving it to the end would go
        // unnoticed.
        for (StoreFiles *files : {&by_set, &by_text}) {
            run(*files, "set", {{"path", "state.json"}, {"key", "first"}, {"value", 1}});
            run(*files, "set", {{"path", "state.json"}, {"key", "state"}, {"value", "old"}});
            run(*files, "set", {{"path", "state.json"}, {"key", "last"}, {"value", 2}});
        }
        // As the page's message arrives today: the value read in its own order.
        ordered_json args = {{"path", "state.json"}, {"key", "state"}};
        // run() would sort the keys of the value, turning {"z":1,"a":...} into a before z, and the
        // two files would differ for a reason that has nothing to do with the store. This call is
        // therefore built by hand from the parsed, ordered value.
        args["value"] = std::move(*vellicor::shell::parse_ordered_json(text).value);
        Invocation set{"plugin:store|set", std::move(args), "main", nullptr};
        by_set.run("set", set);
        run(by_set, "save", {{"path", "state.json"}});
        // save_text sets the value and writes the file in one command, so no save follows. Its
        // answer is null.
        EXPECT_EQ(run(by_text, "save_text", {{"path", "state.json"}, {"key", "state"}, {"text", text}}),
                  ordered_json());
        EXPECT_EQ(read_text(text_dir / "state.json"), read_text(set_dir / "state.json"));
        // Equal files are not enough: save_text must also bring the entries in memory up to date,
        // or a later get or save would work with "old".
        EXPECT_EQ(run(by_text, "entries", {{"path", "state.json"}}), run(by_set, "entries", {{"path", "state.json"}}));
    }
}

TEST(StoreFile, ReadyTextThatIsNoJsonChangesNothing) {
    // The first text is 9 bytes long, so the error names byte 10, just past its end. The others
    // are an empty text, a byte that cannot occur in UTF-8, half of a surrogate pair, two values
    // in a row, and 600 levels where 512 are allowed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"tabs":[)", "is not valid JSON (at byte 10)"},
        {"", "is not valid JSON"},
        {"{\"a\":\"\xff\"}", "is not valid JSON"},
        {"\"\\ud800\"", "is not valid JSON"},
        {R"({"a":1} {"b":2})", "is not valid JSON"},
        {"{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", "nested deeper than 512 levels"},
    };
    for (const auto &[text, error] : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        TempDir dir;
        // The spaces after the colons matter: the store writes an indented layout of its own, so
        // even saving the same entries again would change these bytes and be noticed.
        write_text(dir / "state.json", R"({"state": {"kept": true}, "other": 1})");
        StoreFiles files(dir.path());
        run(files, "load", {{"path", "state.json"}});
        const std::string why =
            error_of(files, "save_text", {{"path", "state.json"}, {"key", "state"}, {"text", text}});
        // find() gives npos when the text is absent, so EXPECT_NE here means that the message
        // contains it.
        EXPECT_NE(why.find(error), std::string::npos) << why;
        EXPECT_NE(why.find("nothing is saved"), std::string::npos) << why;
        EXPECT_EQ(read_text(dir / "state.json"), R"({"state": {"kept": true}, "other": 1})");
        EXPECT_EQ(run(files, "load", {{"path", "state.json"}}).dump(), R"({"state":{"kept":true},"other":1})");
    }
    TempDir dir;
    StoreFiles files(dir.path());
    // A text that is a number and a text left out are refused as well, and neither leaves a file
    // in the empty folder.
    EXPECT_NE(error_of(files, "save_text", {{"path", "state.json"}, {"key", "state"}, {"text", 5}}), "");
    EXPECT_NE(error_of(files, "save_text", {{"path", "state.json"}, {"key", "state"}}), "");
    EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST(StoreFile, ReadyTextInPartsIsSavedWhenTheLastComesInOrder) {
    TempDir dir;
    write_text(dir / "state.json", R"({"state": "old"})");
    StoreFiles files(dir.path());
    const std::string text = R"({"tabs":[{"id":"t1","content":"Grüße 🎉"}],"n":1})";
    // Sends piece as part i of n, with i counted from 0, and gives "" when the part was accepted.
    const auto part = [&](long i, long n, const std::string &piece) {
        return error_of(files, "save_text",
                        {{"path", "state.json"}, {"key", "state"}, {"text", piece}, {"part", i}, {"parts", n}});
    };
    // Cut by byte offsets: 0 to 8, 9 to 28, and 29 to the end. None of the three is complete JSON
    // alone, so the text can be parsed only once they are joined.
    const std::vector<std::string> pieces = {text.substr(0, 9), text.substr(9, 20), text.substr(29)};
    // Part 2 of 3 is the last one and completes the text, so it is not merely kept. Part 1 of 3
    // is, since another part must follow it.
    EXPECT_FALSE(StoreFiles::keeps_a_part("save_text", {"", {{"part", 2}, {"parts", 3}}, "main", nullptr}));
    EXPECT_TRUE(StoreFiles::keeps_a_part("save_text", {"", {{"part", 1}, {"parts", 3}}, "main", nullptr}));
    EXPECT_EQ(part(0, 3, pieces[0]), "");
    EXPECT_EQ(part(1, 3, pieces[1]), "");
    EXPECT_EQ(read_text(dir / "state.json"), R"({"state": "old"})") << "nothing is written before the last part";
    EXPECT_EQ(part(2, 3, pieces[2]), "");
    EXPECT_EQ(run(files, "get", {{"path", "state.json"}, {"key", "state"}}).dump(),
              vellicor::shell::parse_ordered_json(text).value->dump());

    // Out of order, a part lost, another file's parts between: refused, and what was kept is dropped.
    const std::string saved = read_text(dir / "state.json");
    EXPECT_EQ(part(0, 3, pieces[0]), "");
    // After part 0 the store waits for part 1, so part 2 is refused. That also drops part 0, which
    // is why part 1 fails on the next line although it would have followed it.
    EXPECT_NE(part(2, 3, pieces[2]).find("came out of order; nothing is saved"), std::string::npos);
    EXPECT_NE(part(1, 3, pieces[1]).find("came out of order"), std::string::npos);
    EXPECT_NE(part(1, 2, pieces[1]).find("came out of order"), std::string::npos);
    // With 3 parts the numbers run from 0 to 2, so 3 is out of range and gets a message that names
    // it.
    EXPECT_NE(part(3, 3, pieces[1]).find("part 3 of 3"), std::string::npos);
    EXPECT_EQ(read_text(dir / "state.json"), saved);
    // A new text starts afresh at its first part.
    EXPECT_EQ(part(0, 2, R"({"a")"), "");
    // The pieces join to {"a":1}. With 2 parts, part 1 is the last, so this call saves. The
    // refusals before it have left nothing behind that blocks a new text.
    EXPECT_EQ(part(1, 2, R"(:1})"), "");
    EXPECT_EQ(run(files, "get", {{"path", "state.json"}, {"key", "state"}}).dump(), R"({"a":1})");
}

TEST(StoreFile, CommandsWorkOnTheEntriesInMemoryUntilSaved) {
    TempDir dir;
    write_text(dir / "s.json", R"({"a": 1, "b": "two"})");
    StoreFiles files(dir.path());
    const json p = {{"path", "s.json"}};
    // get_store tells whether a store is open without opening it: null before load, the path after
    // it.
    EXPECT_EQ(run(files, "get_store", p), ordered_json());
    EXPECT_EQ(run(files, "load", p).dump(), R"({"a":1,"b":"two"})");
    EXPECT_EQ(run(files, "get_store", p), "s.json");
    // A key that is not there is no error: get answers null.
    EXPECT_EQ(run(files, "get", {{"path", "s.json"}, {"key", "missing"}}), ordered_json());
    EXPECT_EQ(run(files, "has", {{"path", "s.json"}, {"key", "b"}}), true);
    // delete answers whether the key was there, hence true the first time and false the second.
    EXPECT_EQ(run(files, "delete", {{"path", "s.json"}, {"key", "b"}}), true);
    EXPECT_EQ(run(files, "delete", {{"path", "s.json"}, {"key", "b"}}), false);
    EXPECT_EQ(run(files, "keys", p).dump(), R"(["a"])");
    EXPECT_EQ(run(files, "values", p).dump(), "[1]");
    EXPECT_EQ(run(files, "length", p), 1);
    EXPECT_EQ(read_text(dir / "s.json"), R"({"a": 1, "b": "two"})") << "nothing is written before save";

    write_text(dir / "s.json", R"({"c": 3})");
    // reload throws away what is in memory, here the store with b deleted, and takes the file as
    // it now is. Nothing of the earlier entries is merged in.
    EXPECT_EQ(run(files, "reload", p).dump(), R"({"c":3})");
    run(files, "clear", p);
    EXPECT_EQ(run(files, "length", p), 0);
    run(files, "save", p);
    // An empty store is written as {} with no line break inside, although other stores are
    // indented.
    EXPECT_EQ(read_text(dir / "s.json"), "{}");
}

TEST(StoreFile, MissingFileIsAnEmptyStoreAndSaveCreatesFolders) {
    TempDir dir;
    StoreFiles files(dir / "data");  // the data folder itself does not exist yet
    // Loading creates nothing by itself and gives an empty store. The save below then has to
    // create both data and sub before it can write the file.
    EXPECT_EQ(run(files, "load", {{"path", "sub/images.json"}}).dump(), "{}");
    run(files, "set", {{"path", "sub/images.json"}, {"key", "state"}, {"value", {{"t1", {{"a1", "data:"}}}}}});
    run(files, "save", {{"path", "sub/images.json"}});
    EXPECT_EQ(json::parse(read_text(dir / "data/sub/images.json")), json::parse(R"({"state":{"t1":{"a1":"data:"}}})"));
}

TEST(StoreFile, UnreadableFileIsRefusedAndNeverOverwritten) {
    // An empty file counts as damaged, unlike a missing one, which is an empty store. The same 600
    // nested lists give two different messages: at the top level they are refused for not being an
    // object, and inside an object for their depth.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1, 2, 3]", "does not hold a JSON object"},
        {"\"state\"", "does not hold a JSON object"},
        {R"({"state": {"tabs": [)", "is not valid JSON"},
        {"", "is not valid JSON"},
        {"{\"a\": \"\xff\"}", "is not valid JSON"},
        {std::string(600, '[') + std::string(600, ']'), "does not hold a JSON object"},
        {"{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", "nested deeper than"},
    };
    for (const auto &[content, error] : cases) {
        SCOPED_TRACE(content.substr(0, 40));
        TempDir dir;
        write_text(dir / "state.json", content);
        StoreFiles files(dir.path());
        EXPECT_NE(error_of(files, "load", {{"path", "state.json"}}).find(error), std::string::npos);
        // Whatever the page does next, the user's file stays as it was.
        EXPECT_NE(error_of(files, "set", {{"path", "state.json"}, {"key", "state"}, {"value", 1}}), "");
        // clear does not need the old content, but it is refused too. If it opened an empty store
        // here, the next save would replace the user's file with {}.
        EXPECT_NE(error_of(files, "clear", {{"path", "state.json"}}), "");
        EXPECT_NE(error_of(files, "save", {{"path", "state.json"}}), "");
        // The failed load must not leave a half-opened store, so the path still counts as not
        // open.
        EXPECT_EQ(run(files, "get_store", {{"path", "state.json"}}), ordered_json());
        EXPECT_EQ(read_text(dir / "state.json"), content);
    }
}

TEST(StoreFile, ReloadOfAFileThatTurnedBadForgetsTheStore) {
    TempDir dir;
    StoreFiles files(dir.path());
    // The file does not exist yet, so set opens an empty store and a is held in memory alone.
    run(files, "set", {{"path", "s.json"}, {"key", "a"}, {"value", 1}});
    write_text(dir / "s.json", "not json");
    EXPECT_NE(error_of(files, "reload", {{"path", "s.json"}}), "");
    // If the failed reload had left the old entries in memory, this save would write a = 1 over a
    // file that could not be read. Dropping the store forces save to read the file again, and that
    // fails.
    EXPECT_NE(error_of(files, "save", {{"path", "s.json"}}), "");
    EXPECT_EQ(read_text(dir / "s.json"), "not json");
}

// Each copy holds the bytes that were read, under a name no earlier copy has, and nothing else is a copy.
TEST(StoreCopy, EveryIncidentKeepsItsOwnByteForByteCopy) {
    TempDir dir;
    // The odd spacing and the newline at the end are what the store's own writer would not
    // produce, so a copy made by parsing and writing again would differ from these bytes.
    const std::string first = "{ \"state\" : {\"tabs\": {\"a\": 1}} }\n";
    const std::string second = "{\"state\":{\"tabs\":[{\"content\":{\"x\":1}}]}}";
    write_text(dir / "state.json", first);
    // The ending x is no number, so this file must not count as a copy: the first real copy is
    // still named state.json.orig.
    write_text(dir / "state.json.orig.x", "not a copy of ours");
    {
        StoreFiles files(dir.path());
        run(files, "load", {{"path", "state.json"}});
        EXPECT_EQ(run(files, "copy_aside", {{"path", "state.json"}}), "state.json.orig");
        run(files, "set", {{"path", "state.json"}, {"key", "state"}, {"value", {{"tabs", json::array()}}}});
        run(files, "save", {{"path", "state.json"}});
        // The file on disk is this run's own now: there is no original left to copy.
        EXPECT_NE(error_of(files, "copy_aside", {{"path", "state.json"}}).find("changed since it was read"),
                  std::string::npos);
    }
    // The file changes between two runs, and each run has a StoreFiles of its own, so the second
    // one reads these bytes afresh.
    write_text(dir / "state.json", second);
    {
        StoreFiles files(dir.path());
        // Works without a load before it. The plain .orig is taken, so numbering goes on at 2.
        EXPECT_EQ(run(files, "copy_aside", {{"path", "state.json"}}), "state.json.orig.2");
        // The same unchanged file is copied again under the next number; a copy with equal content
        // does not stand in for a new one.
        EXPECT_EQ(run(files, "copy_aside", {{"path", "state.json"}}), "state.json.orig.3");
    }
    EXPECT_EQ(read_text(dir / "state.json.orig"), first);
    EXPECT_EQ(read_text(dir / "state.json.orig.2"), second);
    EXPECT_EQ(read_text(dir / "state.json.orig.x"), "not a copy of ours");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "state.json.orig.2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Past the highest number, so a copy the user removed leaves no gap to be written over later.
    std::filesystem::remove(dir / "state.json.orig.2");
    // With .orig.2 removed, the copies left are .orig, .orig.3 and .orig.41. The next is 41 + 1 =
    // 42, not the free 2.
    write_text(dir / "state.json.orig.41", "kept");
    write_text(dir / "sub/images.json", "{}");
    StoreFiles files(dir.path());
    EXPECT_EQ(run(files, "copy_aside", {{"path", "state.json"}}), "state.json.orig.42");
    EXPECT_EQ(read_text(dir / "state.json.orig.41"), "kept");
    // Numbers are counted for each store file separately, so images.json starts at the plain .orig
    // in its own folder.
    EXPECT_EQ(run(files, "copy_aside", {{"path", "sub/images.json"}}), "sub/images.json.orig");
}

TEST(StoreCopy, NothingIsCopiedThatIsNotTheFileAsRead) {
    TempDir dir;
    StoreFiles files(dir.path());
    // A missing file loads as an empty store, but there are no bytes to copy, so copy_aside
    // refuses instead of making an empty copy.
    EXPECT_NE(error_of(files, "copy_aside", {{"path", "none.json"}}).find("held nothing"), std::string::npos);
    write_text(dir / "s.json", R"({"a": 1})");
    run(files, "load", {{"path", "s.json"}});
    // The new content is valid and exactly as long as the old, with one digit changed, so
    // comparing sizes alone would miss it.
    write_text(dir / "s.json", R"({"a": 2})");
    EXPECT_NE(error_of(files, "copy_aside", {{"path", "s.json"}}).find("changed since it was read"), std::string::npos);
    write_text(dir / "bad.json", "[1]");
    EXPECT_NE(error_of(files, "copy_aside", {{"path", "bad.json"}}).find("does not hold a JSON object"),
              std::string::npos);
    // The two files are s.json and bad.json themselves, so no refused call left a copy.
    EXPECT_EQ(files_in(dir.path()), 2u);
}

TEST(StoreFile, TooDeepValueIsRefused) {
    TempDir dir;
    StoreFiles files(dir.path());
    json deep = 1;
    // Each round wraps the value in one more list, which gives 600 levels. Refusing this in set
    // keeps out of memory what load would later reject as too deep.
    for (int i = 0; i < 600; ++i) deep = json::array({deep});
    EXPECT_NE(error_of(files, "set", {{"path", "s.json"}, {"key", "k"}, {"value", deep}}).find("nested deeper"),
              std::string::npos);
}

TEST(StorePath, OnlyPlainNamesInsideTheDataFolder) {
    // The refused names contain an absolute path, parent steps, empty parts, names that start with
    // a dot, a backslash and the webview folder. The length 3 given for "a\0b" keeps the NUL
    // inside the string, which would otherwise end after a. The 300 letters exceed the 255 bytes
    // that common file systems allow for a name.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"state.json", true},
        {"images.json", true},
        {"sub/x.json", true},
        {"a b.json", true},
        {"", false},
        {"/etc/passwd", false},
        {"../x.json", false},
        {"sub/../x", false},
        {"sub//x", false},
        {"sub/", false},
        {"./x", false},
        {".fs-scope.json", false},
        {"sub/.hidden", false},
        {"a\\b", false},
        {"webview/x", false},
        {std::string("a\0b", 3), false},
        {std::string(300, 'a'), false},
    };
    TempDir dir;
    for (const auto &[name, ok] : cases) {
        SCOPED_TRACE(name);
        if (ok) {
            // An accepted name is simply joined to the folder. Neither the file nor sub has to
            // exist, and the count at the end shows that they are not created either.
            EXPECT_EQ(vellicor::shell::store_file_path(dir.path(), name), dir.path() / name);
        } else {
            EXPECT_THROW(vellicor::shell::store_file_path(dir.path(), name), std::invalid_argument);
            // The same name is tried through a command too, so the check is shown to be in use
            // there and not just in the function.
            StoreFiles files(dir.path());
            EXPECT_NE(error_of(files, "save", {{"path", name}}), "");
        }
    }
    EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST(StorePath, FolderLinkedOutOfTheDataFolderIsRefused) {
    TempDir dir, outside;
    std::filesystem::create_directory_symlink(outside.path(), dir / "link");
    StoreFiles files(dir.path());
    // The name itself is plain, so the check on names lets it pass. It has to be refused because
    // of where the link leads.
    EXPECT_NE(error_of(files, "load", {{"path", "link/x.json"}}).find("outside the data folder"), std::string::npos);
    EXPECT_NE(error_of(files, "save", {{"path", "link/x.json"}}), "");
    // save creates missing folders, so the check must come before that step, or sub would appear
    // in the outside folder even if the write then failed.
    EXPECT_NE(error_of(files, "save", {{"path", "link/sub/x.json"}}), "");
    EXPECT_EQ(files_in(outside.path()), 0u);
}

// A crash after the new content is written but before it replaces the file: the next start reads the old.
TEST(AtomicWrite, CrashBeforeRenameLeavesTheOldFile) {
    TempDir dir;
    StoreFiles files(dir.path());
    run(files, "set", {{"path", "state.json"}, {"key", "v"}, {"value", "old"}});
    run(files, "save", {{"path", "state.json"}});
    const std::string before = read_text(dir / "state.json");

    // The crash happens in a child process. It has its own copy of files and of the hook, so the
    // parent's state stays as it was and the parent can inspect the folder afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit stops the process at once, without destructors or other cleanup, much as a crash
        // would. The code 42 marks that the hook was reached.
        vellicor::shell::set_before_rename_hook([] { ::_exit(42); });
        try {
            run(files, "set", {{"path", "state.json"}, {"key", "v"}, {"value", std::string(100000, 'n')}});
            run(files, "save", {{"path", "state.json"}});
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 0 would mean that the save ran to its end or threw before the hook, and then the checks
    // below would prove nothing about a crash.
    ASSERT_EQ(WEXITSTATUS(status), 42) << "the child must have reached the point just before the rename";

    EXPECT_EQ(read_text(dir / "state.json"), before);
    StoreFiles next_run(dir.path());
    EXPECT_EQ(run(next_run, "get", {{"path", "state.json"}, {"key", "v"}}), "old");
}

// Covers a failure that the program survives, unlike the crash above: here the writer gets the
// chance to clean up and must use it.
TEST(AtomicWrite, FailedWriteRemovesItsTemporaryFileAndKeepsPermissions) {
    TempDir dir;
    const auto target = dir / "doc.md";
    write_text(target, "old");
    ::chmod(target.c_str(), 0640);
    // The exception comes at the point just before the rename, when the new content has been
    // written and the target is still the old file.
    vellicor::shell::set_before_rename_hook([] { throw std::runtime_error("disk gone"); });
    EXPECT_THROW(vellicor::shell::write_file_atomically(target, "new"), std::runtime_error);
    // The hook is global to the process, so it must be taken out again, or the second write below
    // and those of later tests would throw as well.
    vellicor::shell::set_before_rename_hook(nullptr);
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(files_in(dir.path()), 1u);

    vellicor::shell::write_file_atomically(target, "new");
    EXPECT_EQ(read_text(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The replaced file keeps the 0640 it had, whereas a store file that is new gets 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}
