// The stages of the debug dumps in a folder: file stem to the stage its sidecar names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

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
