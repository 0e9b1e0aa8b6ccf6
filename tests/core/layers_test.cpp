// The folders of src/ as layers: the shell knows none of ours, the core knows the shell, a feature knows
// the core and the shell, and only the application knows every feature. Read from the sources, so an
// include that crosses a layer fails here before it grows into a cycle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path kSrc = fs::path(VELLICOR_SOURCE_DIR) / "src";

// Every folder of src/ but the shell, the core and the application is a feature.
std::set<std::string> folders() {
    std::set<std::string> out;
    for (const auto &entry : fs::directory_iterator(kSrc)) {
        if (entry.is_directory()) out.insert(entry.path().filename().string());
    }
    return out;
}
bool is_feature(const std::string &folder) { return folder != "shell" && folder != "core" && folder != "app"; }

// The folders a folder of src/ may include from, itself always among them.
std::set<std::string> allowed(const std::string &folder) {
    if (folder == "shell") return {"shell"};
    if (folder == "core") return {"core", "shell"};
    if (is_feature(folder)) return {folder, "core", "shell"};
    return folders();  // the application
}

TEST(Layers, EachFeatureIsOneFolderWithItsTargetAndItsCommands) {
    const auto all = folders();
    for (const char *layer : {"shell", "core", "app"}) EXPECT_TRUE(all.count(layer)) << layer;
    int features = 0;
    for (const auto &folder : all) {
        if (!is_feature(folder)) continue;
        ++features;
        EXPECT_TRUE(fs::exists(kSrc / folder / "CMakeLists.txt")) << folder << " has no target of its own";
        EXPECT_TRUE(fs::exists(kSrc / folder / ("commands_" + folder + ".cpp"))) << folder << " has no commands file";
    }
    EXPECT_GE(features, 6);
}

TEST(Layers, EachFolderIncludesOnlyTheLayersBelowIt) {
    const auto ours = folders();

    // Headers of config/ are data the build reads, never included.
    std::set<std::string> config_headers;
    for (const auto &entry : fs::directory_iterator(fs::path(VELLICOR_SOURCE_DIR) / "config")) {
        if (entry.path().extension() == ".h") config_headers.insert(entry.path().filename().string());
    }

    const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    int files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(kSrc)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        ++files;
        const auto rel = fs::relative(entry.path(), kSrc);
        const std::string folder = rel.begin()->string();
        const auto ok = allowed(folder);
        std::ifstream in(entry.path());
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            const std::string target = m[1];
            const auto slash = target.find('/');
            const std::string top = slash == std::string::npos ? "" : target.substr(0, slash);
            EXPECT_FALSE(ours.count(top) && !ok.count(top)) << rel.string() << ":" << n << " includes " << target;
            EXPECT_FALSE(config_headers.count(target)) << rel.string() << ":" << n << " includes " << target;
        }
    }
    EXPECT_GT(files, 50);
}

}  // namespace
