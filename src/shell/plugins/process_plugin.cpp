// "process": restarting the program in place, as after an update.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "shell/plugins/plugin_set.h"

namespace vellicor::shell {
namespace {

// The arguments the process was started with, as the kernel kept them.
std::vector<std::string> start_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t end = raw.find('\0', start);
        out.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

class ProcessPlugin : public Plugin {
public:
    std::string name() const override { return "process"; }
    void init(App &, const nlohmann::json &) override {
        arguments_ = start_arguments();
        // Saved now: after an update has been renamed over it, /proc/self/exe still names the old image.
        program_ = running_program_path();
    }

    bool handle(App &app, const std::string &command, Invocation &call) override {
        if (command != "restart") return false;
        if (arguments_.empty() || program_.empty()) {
            call.reply->fail(FailureKind::Failed, "restart failed: the program's path or arguments are unknown");
            return true;
        }
        // The end-to-end tests see the restart that would happen instead of a new process.
        if (const auto &restart = app.test_hooks().restart) {
            restart(program_.string(), arguments_);
            call.reply->resolve(nullptr);
            return true;
        }
        std::vector<char *> argv;
        for (auto &a : arguments_) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        // The new image starts with only the standard streams, not this run's sockets and files.
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        ::execv(program_.c_str(), argv.data());
        call.reply->fail(FailureKind::Io, std::string("restart failed: ") + std::strerror(errno));
        return true;
    }

private:
    std::vector<std::string> arguments_;
    std::filesystem::path program_;
};

}  // namespace

std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace vellicor::shell
