// Starts the real program and looks at how start-up ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// How one run of the program ended, as start() saw it from the parent. Only a process that ended
// by itself sets `exited` and `status`; one that was still running keeps false and -1.
struct Outcome {
    bool exited = false;
    int status = -1;
    std::string err;
    nlohmann::json report;  // null when the process never reached its setup hook
};

struct Launch {
    std::vector<std::string> env;  // "NAME=value" added to the environment
    std::vector<int> close_fds;    // closed in the child before exec
};

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, also for the test that sets a DISPLAY of
        // its own.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    }

    // Runs the program in a child until it exits, its report appears or 20 seconds pass. Call it
    // once per test: a report left by an earlier call would end the wait at once.
    Outcome start(const Launch &launch) {
        const fs::path report = home_ / "report.json";
        const fs::path err_path = home_ / "stderr.txt";
        // The program's web helpers outlive a killed program for a moment and still write into its folders.
        adopt_orphans();
        const pid_t pid = fork();
        if (pid == 0) {
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            close(err);
            for (int fd : launch.close_fds) close(fd);
            setenv("VELLICOR_TEST_REPORT", report.c_str(), 1);
            setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
            setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
            // Added last, so an entry here replaces an inherited or earlier value, such as
            // DISPLAY. putenv keeps the pointer instead of a copy; the strings stay alive in the
            // child until exec.
            for (const auto &kv : launch.env) putenv(const_cast<char *>(kv.c_str()));
            execl(VELLICOR_BIN, VELLICOR_BIN, static_cast<char *>(nullptr));
            // Reached only when exec fails. _exit leaves without running the test process's exit
            // handlers or flushing its copied buffers a second time.
            _exit(127);
        }
        Outcome out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                out.exited = true;
                // One number for both ways to end: an exit code as it is, a signal as 128 plus its
                // number, so SIGABRT (6) gives 134.
                out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (fs::exists(report)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The child is still running here, either because the report appeared or because time ran
        // out. SIGKILL cannot be caught, so the blocking waitpid gets to see its end.
        if (!out.exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        reap_children();
        if (fs::exists(report)) out.report = nlohmann::json::parse(std::ifstream(report));
        std::ifstream in(err_path);
        out.err.assign(std::istreambuf_iterator<char>(in), {});
        return out;
    }

    TempDir home_;
};

TEST_F(Startup, OpensTheMainWindowThenTheHiddenQuickWindow) {
    const Outcome out = start({});
    ASSERT_FALSE(out.exited) << out.err;
    ASSERT_FALSE(out.report.is_null()) << out.err;
    const auto &w = out.report["windows"];
    ASSERT_EQ(w.size(), 2u);
    // Objects compare as a whole and without regard to key order, so a missing or additional key
    // fails too. The place in the array does count: "main" must come first.
    EXPECT_EQ(w[0],
              nlohmann::json(
                  {{"label", "main"}, {"visible", true}, {"title", "Vellicor"}, {"width", 1280}, {"height", 800}}));
    EXPECT_EQ(w[1],
              nlohmann::json(
                  {{"label", "quick"}, {"visible", false}, {"title", "Vellicor"}, {"width", 600}, {"height", 460}}));
    EXPECT_EQ(out.report["plugins"], nlohmann::json({"store", "dialog", "fs", "persisted-scope", "opener", "http",
                                                     "updater", "process", "global-shortcut"}));
    EXPECT_EQ(out.report["services"],
              nlohmann::json({"path", "event", "window", "webview", "app", "resources", "image", "menu", "tray"}));
    EXPECT_EQ(out.report["states"], nlohmann::json({"vellicor::google::GoogleAuth", "vellicor::ai::AiState",
                                                    "vellicor::speech::SpeechState", "vellicor::quick::QuickState"}));
    EXPECT_TRUE(out.report["sigpipe_ignored"].get<bool>());
}

TEST_F(Startup, ClosedStandardStreamsAreReopenedOnDevNull) {
    // Only 0 and 1 are closed, as 2 carries the captured error output. A number left free would go
    // to the next file opened, and output meant for stdout would land in that file.
    const Outcome out = start({.close_fds = {0, 1}});
    ASSERT_FALSE(out.exited) << out.err;
    ASSERT_FALSE(out.report.is_null()) << out.err;
    EXPECT_EQ(out.report["fds"][0], "/dev/null");
    EXPECT_EQ(out.report["fds"][1], "/dev/null");
}

TEST_F(Startup, AFaultWhileBuildingTheContextExitsWith101BeforeAnyWindow) {
    const Outcome out = start({.env = {"VELLICOR_TEST_FAULT=context"}});
    ASSERT_TRUE(out.exited);
    EXPECT_EQ(out.status, 101);
    EXPECT_TRUE(out.report.is_null());
    EXPECT_NE(out.err.find("injected fault"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("the generated application context failed during its creation"), std::string::npos)
        << out.err;
}

TEST_F(Startup, NoDisplayEndsWithAFatalErrorNotACrash) {
    const Outcome out = start({.env = {"DISPLAY=:31999", "WAYLAND_DISPLAY="}});
    ASSERT_TRUE(out.exited);
    EXPECT_NE(out.status, 0);
    EXPECT_LT(out.status, 128) << "killed by a signal";
    EXPECT_NE(out.err.find("error while running the application"), std::string::npos) << out.err;
}

}  // namespace
