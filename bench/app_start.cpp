// Start-up cost of the application against a bare WebKitGTK window (bare_webview, built beside it), both
// started on the same X display ($DISPLAY), N rounds alternating which goes first. For each start it prints
//   first content: from the start of the process to the first moment its mapped window on screen holds at
//     least kContentColours distinct colours. A window that is mapped but empty, or painted in one
//     background colour, has one or two; drawn text (antialiased) or pictures pass at once. The same
//     observer reads both programs' windows from the X server, so neither needs to cooperate.
//   PSS: the sum of Pss in /proc/<pid>/smaps_rollup over the process and all its descendants (the web,
//     network and other helper processes), settle_ms after first content.
//     The median PSS of each part follows: the main (UI) process, the web process, the network process and
//     any other, each split into anonymous, file-backed and shared memory (smaps_rollup's Pss_* lines).
// Each program keeps one home (data, cache, configuration) for all its starts, after one start that is not
// counted: a user's start finds the caches of the last one (the shader cache of a software renderer alone
// is seconds of compiling). --cold gives every start a fresh home instead.
// then the min and median of each and the application's ratio to the bare window.
//   idle: the application once more, holding a prompt of kIdleLines lines with the cursor in its editor (the
//     page puts it there at start), its whole process tree's CPU time over --idle-s seconds (300 by
//     default) as a share of one core, --idle-runs times (1 by default); --idle-s 0 leaves it out. The window
//     starts kIdleSettleSeconds after first content, when the benchmark gives the window the keyboard focus
//     anew: the last input before a stretch of idleness, which the caret's blink follows.
// Usage: app_start [--app PATH] [--bare PATH] [--rounds N] [--settle-ms MS] [--timeout-ms MS] [--cold]
//                  [--idle-s S] [--idle-runs N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_common.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kContentColours = 8;
constexpr int kIdleLines = 2000;
constexpr int kIdleSettleSeconds = 15;
// The application's data folder under XDG_DATA_HOME (its identifier) and the store file of its tabs.
constexpr const char *kAppDataFolder = "it.korvanta.vellicor";
constexpr auto kPoll = std::chrono::milliseconds(4);

std::string str_arg(int argc, char **argv, const char *name, std::string fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

// Parent pid from /proc/<pid>/stat (the field after the command, which may hold spaces and parentheses).
std::optional<pid_t> parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return pid_t(ppid);
}

std::vector<pid_t> tree_of(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = pid_t(std::stol(name));
        if (auto ppid = parent_of(pid)) all.emplace_back(pid, *ppid);
    }
    std::vector<pid_t> tree{root};
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto &[pid, ppid] : all)
            if (ppid == tree[i]) tree.push_back(pid);
    return tree;
}

// Kibibytes of proportional set size: the total and its anonymous, file-backed and shared parts.
struct Pss {
    long total = 0, anon = 0, file = 0, shmem = 0;
    Pss &operator+=(const Pss &o) {
        total += o.total, anon += o.anon, file += o.file, shmem += o.shmem;
        return *this;
    }
};

// One process's Pss; zeros when it is gone.
Pss pss_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Pss p;
    const std::pair<const char *, long Pss::*> fields[] = {
        {"Pss:", &Pss::total}, {"Pss_Anon:", &Pss::anon}, {"Pss_File:", &Pss::file}, {"Pss_Shmem:", &Pss::shmem}};
    for (std::string line; std::getline(in, line);)
        for (const auto &[key, field] : fields)
            if (line.rfind(key, 0) == 0) p.*field = std::atol(line.c_str() + std::strlen(key));
    return p;
}

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The parts a window's memory is told in: the program's own process, WebKit's helpers, anything else.
constexpr const char *kParts[] = {"main", "web", "network", "other"};
constexpr size_t kPartCount = std::size(kParts);
size_t part_of(pid_t root, pid_t pid) {
    if (pid == root) return 0;
    const std::string comm = comm_of(pid);  // the kernel keeps 15 characters of the name
    if (comm.rfind("WebKitWebProces", 0) == 0) return 1;
    if (comm.rfind("WebKitNetworkPr", 0) == 0) return 2;
    return 3;
}

std::array<Pss, kPartCount> tree_pss(pid_t root) {
    std::array<Pss, kPartCount> parts{};
    for (pid_t p : tree_of(root)) parts[part_of(root, p)] += pss_of(p);
    return parts;
}

// Clock ticks of CPU time (user and system) of one process, and the same over a tree by part.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15 of stat(5)
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

std::map<pid_t, long> tree_ticks(pid_t root) {
    std::map<pid_t, long> ticks;
    for (pid_t p : tree_of(root)) ticks[p] = cpu_ticks(p);
    return ticks;
}

class Screen {
public:
    Screen() {
        conn_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot open the display $DISPLAY");
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        pid_atom_ = atom("_NET_WM_PID");
    }
    ~Screen() { xcb_disconnect(conn_); }

    // A mapped top-level window of the process, if it has one.
    std::optional<xcb_window_t> mapped_window_of(pid_t pid) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
        if (!tree) return std::nullopt;
        std::optional<xcb_window_t> found;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            if (owner(children[i]) == pid && viewable(children[i])) found = children[i];
        }
        free(tree);
        return found;
    }

    // Gives the window the keyboard focus, as a user's click or window manager would.
    void focus(xcb_window_t w) {
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        xcb_flush(conn_);
    }

    // Whether the window's pixels hold at least `colours` distinct values.
    bool has_content(xcb_window_t w, size_t colours) {
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
        if (!g) return false;
        const uint16_t width = g->width, height = g->height;
        free(g);
        xcb_get_image_reply_t *img = xcb_get_image_reply(
            conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u), nullptr);
        if (!img) return false;
        const uint8_t *data = xcb_get_image_data(img);
        const int length = xcb_get_image_data_length(img);
        std::unordered_set<uint32_t> seen;
        for (int i = 0; i + 4 <= length && seen.size() < colours; i += 4) {
            uint32_t px;
            std::memcpy(&px, data + i, 4);
            seen.insert(px & 0xFFFFFFu);
        }
        free(img);
        return seen.size() >= colours;
    }

private:
    xcb_atom_t atom(const char *name) {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    pid_t owner(xcb_window_t w) {
        xcb_get_property_reply_t *r =
            xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, pid_atom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = 0;
        if (r && xcb_get_property_value_length(r) == 4)
            pid = pid_t(*static_cast<uint32_t *>(xcb_get_property_value(r)));
        free(r);
        return pid;
    }
    bool viewable(xcb_window_t w) {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
        const bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        return v;
    }

    xcb_connection_t *conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
};

struct Start {
    double first_content_ms;
    std::array<Pss, kPartCount> pss;
    double idle_core_share = 0;  // of the whole tree, when an idle window was asked for
    std::array<double, kPartCount> idle_parts{};
};

double mib(long kib) { return double(kib) / 1024.0; }
double total_mib(const std::array<Pss, kPartCount> &parts) {
    long sum = 0;
    for (const Pss &p : parts) sum += p.total;
    return mib(sum);
}

void stop_group(pid_t pid) {
    kill(-pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i == 299) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Helpers outlive their parent briefly; the next start must not share the machine with them.
    for (int i = 0; i < 300 && kill(-pid, 0) == 0; ++i) {
        if (i == 100) kill(-pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A data, cache and configuration home for one program's starts.
std::string make_home() {
    char home_template[] = "/tmp/app_start.XXXXXX";
    const char *home = mkdtemp(home_template);
    if (!home) return {};
    for (const char *sub : {"data", "cache", "config"}) fs::create_directories(std::string(home) + "/" + sub);
    return home;
}

// A prompt of `lines` lines of text as the application's only tab, in the store file it reads at start.
bool seed_prompt(const std::string &home, int lines) {
    const fs::path dir = fs::path(home) / "data" / kAppDataFolder;
    std::error_code err;
    fs::create_directories(dir, err);
    std::ofstream out(dir / "state.json");
    out << R"({"state":{"tabs":[{"id":"t1","title":"Long prompt","content":")";
    for (int i = 1; i <= lines; ++i) {
        if (i > 1) out << "\\n";
        if (i % 50 == 1)
            out << "## Section " << i / 50 + 1;
        else
            out << "Line " << i << ": the quick brown fox jumps over the lazy dog, *again* and `again`.";
    }
    out << R"(","vars":{},"anchors":[]}],"activeId":"t1","library":[],"libFolders":[],"nodes":[]}})";
    return bool(out);
}

std::optional<Start> start_once(Screen &screen, const std::string &program, const std::string &base, int settle_ms,
                                int timeout_ms, int idle_s = 0) {
    const double t0 = bench::wall_now();
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        setpgid(0, 0);
        setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        std::perror(program.c_str());
        _exit(127);
    }
    setpgid(pid, pid);

    std::optional<Start> result;
    std::optional<xcb_window_t> w;
    const double deadline = t0 + timeout_ms / 1000.0;
    while (bench::wall_now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        w = screen.mapped_window_of(pid);
        if (w && screen.has_content(*w, kContentColours)) {
            result = Start{(bench::wall_now() - t0) * 1000.0, {}};
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    if (result) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
        result->pss = tree_pss(pid);
    }
    if (result && idle_s > 0) {
        // Start-up work (the prompt's highlighting, the result panel) is not idleness: the window starts once it
        // is done, as the user's last input, a focus given to the window anew, would leave it.
        std::this_thread::sleep_for(std::chrono::seconds(kIdleSettleSeconds));
        screen.focus(XCB_NONE);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        screen.focus(*w);
        const std::map<pid_t, long> before = tree_ticks(pid);
        const double w0 = bench::wall_now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_s));
        const std::map<pid_t, long> after = tree_ticks(pid);
        const double seconds = bench::wall_now() - w0;
        const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
        for (const auto &[p, ticks] : after) {
            const auto was = before.find(p);
            const long used = ticks - (was == before.end() ? 0 : was->second);
            result->idle_parts[part_of(pid, p)] += 100.0 * double(used) * tick / seconds;
        }
        for (double share : result->idle_parts) result->idle_core_share += share;
    }
    stop_group(pid);
    return result;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}
double minimum(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char **argv) {
    const fs::path here = fs::canonical("/proc/self/exe").parent_path();
    const std::string app = str_arg(argc, argv, "--app", (here.parent_path() / "src" / "vellicor").string());
    const std::string bare = str_arg(argc, argv, "--bare", (here / "bare_webview").string());
    const int rounds = std::max(1, bench::int_arg(argc, argv, "--rounds", 5));
    const int settle_ms = bench::int_arg(argc, argv, "--settle-ms", 3000);
    const int timeout_ms = bench::int_arg(argc, argv, "--timeout-ms", 60000);
    const int idle_s = std::max(0, bench::int_arg(argc, argv, "--idle-s", 300));
    const int idle_runs = std::max(1, bench::int_arg(argc, argv, "--idle-runs", 1));
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "app_start: needs an X display in $DISPLAY (e.g. Xvfb)\n");
        return 2;
    }
    for (const std::string &p : {app, bare}) {
        if (access(p.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "app_start: cannot run %s: %s\n", p.c_str(), std::strerror(errno));
            return 2;
        }
    }
    bool cold = false;
    for (int i = 1; i < argc; ++i) cold = cold || std::strcmp(argv[i], "--cold") == 0;
    Screen screen;
    struct Series {
        const char *name;
        const std::string &program;
        std::string home;
        std::vector<double> first, pss;
        std::vector<std::array<Pss, kPartCount>> parts;
    } series[2] = {{"app", app, {}, {}, {}, {}}, {"bare", bare, {}, {}, {}, {}}};
    std::printf("app_start: %s against %s, %d rounds, %s homes, PSS %d ms after first content\n", app.c_str(),
                bare.c_str(), rounds, cold ? "fresh" : "warm", settle_ms);
    auto start = [&](Series &s) {
        std::error_code ignored;
        if (cold || s.home.empty()) {
            if (!s.home.empty()) fs::remove_all(s.home, ignored);
            s.home = make_home();
        }
        std::optional<Start> got;
        if (!s.home.empty()) got = start_once(screen, s.program, s.home, settle_ms, timeout_ms);
        if (!got) std::fprintf(stderr, "app_start: %s showed no content within %d ms\n", s.name, timeout_ms);
        return got;
    };
    int status = 0;
    if (!cold) {
        for (Series &s : series)
            if (!start(s)) status = 1;
    }
    for (int r = 0; r < rounds && status == 0; ++r) {
        for (int k = 0; k < 2 && status == 0; ++k) {
            Series &s = series[(r + k) % 2];
            const std::optional<Start> got = start(s);
            if (!got) {
                status = 1;
                break;
            }
            s.first.push_back(got->first_content_ms);
            s.pss.push_back(total_mib(got->pss));
            s.parts.push_back(got->pss);
            std::printf("round %d %-4s first content %7.1f ms  PSS %7.1f MiB\n", r + 1, s.name, got->first_content_ms,
                        s.pss.back());
            std::fflush(stdout);
        }
    }
    for (Series &s : series) {
        std::error_code ignored;
        if (!s.home.empty()) fs::remove_all(s.home, ignored);
    }
    std::vector<double> idle;
    for (int r = 0; r < idle_runs && status == 0 && idle_s > 0; ++r) {
        const std::string home = make_home();
        std::optional<Start> got;
        if (!home.empty() && seed_prompt(home, kIdleLines))
            got = start_once(screen, app, home, settle_ms, timeout_ms, idle_s);
        std::error_code ignored;
        if (!home.empty()) fs::remove_all(home, ignored);
        if (!got) {
            std::fprintf(stderr, "app_start: the idle run showed no content within %d ms\n", timeout_ms);
            status = 1;
            break;
        }
        idle.push_back(got->idle_core_share);
        std::printf("idle %d: %.2f %% of a core over %d s (main %.2f, web %.2f, network %.2f, other %.2f)\n", r + 1,
                    got->idle_core_share, idle_s, got->idle_parts[0], got->idle_parts[1], got->idle_parts[2],
                    got->idle_parts[3]);
        std::fflush(stdout);
    }
    if (status != 0) return status;
    const Series &a = series[0], &b = series[1];
    std::printf("%-14s %21s %21s %15s %8s\n", "figure", "app min / median", "bare min / median", "ratio min / med",
                "target");
    std::printf("%-14s %9.1f / %6.1f ms %9.1f / %6.1f ms %6.2f / %5.2f× %8s\n", "first content", minimum(a.first),
                median(a.first), minimum(b.first), median(b.first), minimum(a.first) / minimum(b.first),
                median(a.first) / median(b.first), "≤ 1.15×");
    std::printf("%-14s %8.1f / %6.1f MiB %8.1f / %6.1f MiB %6.2f / %5.2f× %8s\n", "PSS", minimum(a.pss), median(a.pss),
                minimum(b.pss), median(b.pss), minimum(a.pss) / minimum(b.pss), median(a.pss) / median(b.pss),
                "≤ 1.25×");
    if (!idle.empty())
        std::printf("%-14s %13.2f / %5.2f %% of a core over %d s, %d run(s) %22s\n", "idle, focused", minimum(idle),
                    median(idle), idle_s, int(idle.size()), "≤ 1 %");
    // Where each program's memory sits, as the median over its starts of each part and kind.
    std::printf("PSS by part, median MiB: total (anonymous / file / shared)\n");
    for (size_t k = 0; k < kPartCount; ++k) {
        std::printf("  %-8s", kParts[k]);
        for (const Series &s : series) {
            auto med = [&](long Pss::*field) {
                std::vector<double> v;
                for (const auto &parts : s.parts) v.push_back(mib(parts[k].*field));
                return median(v);
            };
            std::printf("  %s %6.1f (%6.1f / %6.1f / %5.1f)", s.name, med(&Pss::total), med(&Pss::anon),
                        med(&Pss::file), med(&Pss::shmem));
        }
        std::printf("\n");
    }
    return 0;
}
