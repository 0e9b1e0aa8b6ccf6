#pragma once
// A test body run in a child process, waited for together with every process it leaves behind. WebKit's
// helper processes outlive the window that started them for a moment and still write into its data folder:
// a folder removed before they are gone comes back.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace child_process_detail {

// The processes whose parent is this one, read from /proc.
inline bool kill_children(int signal) {
    bool any = false;
    DIR *dir = ::opendir("/proc");
    if (!dir) return false;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE *f = std::fopen(path.c_str(), "re");
        if (!f) continue;
        char line[512];
        const size_t got = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[got] = '\0';
        // "pid (name) state ppid ...": the name may hold spaces, so read after its closing parenthesis.
        const char *paren = std::strrchr(line, ')');
        int ppid = 0;
        if (paren && std::sscanf(paren + 1, " %*c %d", &ppid) == 1 && ppid == ::getpid()) {
            ::kill(std::atoi(e->d_name), signal);
            any = true;
        }
    }
    ::closedir(dir);
    return any;
}

}  // namespace child_process_detail

// Makes the orphans of this process's descendants its own children, so that they can be waited for.
inline void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Waits for every child of this process. Helpers still running after a minute are stopped: a cleanup bound,
// not a verdict.
inline void reap_children() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        int status = 0;
        const pid_t p = ::waitpid(-1, &status, WNOHANG);
        if (p > 0) continue;
        if (p < 0 && errno == EINTR) continue;
        if (p < 0) return;  // no children left
        if (std::chrono::steady_clock::now() > give_up) {
            child_process_detail::kill_children(SIGKILL);
            ::waitpid(-1, &status, 0);
            continue;
        }
        const timespec pause = {0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// Runs body in a child process and returns its exit code (128 + the signal when one ended it), once the child
// and every process it started have ended.
inline int run_in_child(const std::function<int()> &body) {
    adopt_orphans();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reap_children();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
