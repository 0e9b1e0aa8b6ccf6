// The stages of the debug dumps in a folder: file stem to the stage its sidecar names.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

inline std::map<std::string, std::string> dumped_stages(const std::string &dir) {
    std::map<std::string, std::string> stages;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".json") continue;
        std::ifstream in(e.path());
        const auto j = nlohmann::json::parse(in);
        stages[e.path().stem().string()] = j.value("stage", "");
        EXPECT_TRUE(std::filesystem::exists(e.path().parent_path() / (e.path().stem().string() + ".f32"))) << e.path();
    }
    return stages;
}

// The dump folder the test run names (AURALITH_DUMP_DIR), emptied; null when
// none is named.
inline const char *fresh_dump_dir() {
    const char *dir = std::getenv("AURALITH_DUMP_DIR");
    if (!dir || !*dir) return nullptr;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Every wanted dump is there with its stage; others may be too.
inline void expect_stages(const std::map<std::string, std::string> &got,
                          const std::map<std::string, std::string> &want) {
    for (const auto &[name, stage] : want) {
        auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name;
        EXPECT_EQ(it->second, stage) << name;
    }
}

// The shape a dump's sidecar names, outermost first.
inline std::vector<int64_t> dumped_shape(const std::string &dir, const std::string &name) {
    std::ifstream in(std::filesystem::path(dir) / (name + ".json"));
    if (!in) return {};
    return nlohmann::json::parse(in).value("shape", std::vector<int64_t>{});
}

// The values of a dump's .f32 file.
inline std::vector<float> read_f32(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(size_t(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(v.data()), std::streamsize(v.size() * sizeof(float)));
    return v;
}

// The dumps named in `same` keep every row of the prompt, as the first decoder block does: while dumping, the
// last block computes each row rather than the one the next token needs.
inline void expect_every_prompt_row(const std::string &dir, const std::vector<std::string> &same) {
    const std::vector<int64_t> rows = dumped_shape(dir, "dec.block.0.out");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_GT(rows[0], 1);
    for (const std::string &name : same) EXPECT_EQ(dumped_shape(dir, name), rows) << name;
}
