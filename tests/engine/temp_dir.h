// A fresh directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

class TempDir {
public:
    TempDir() {
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            "vellicor-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid());
        // Parameterised tests have names with "/": one folder, not a tree that removal would leave behind.
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = std::filesystem::path(testing::TempDir()) / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};
