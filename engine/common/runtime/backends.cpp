/*
 * Turns the AURALITH_BACKENDS text into a bit mask and uses it to choose which of ggml's
 * registered backends the engine hands out. A static object installs the filter at start-up, the
 * first call of allowed_backend_regs puts each registry entry to it and caches the survivors, and
 * allowed_backend_devices expands that list anew on each call. Mask and list are function-local
 * statics, so changing the variable or the filter after their first use alters neither.
 */
#include "runtime/backends.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auralith.h"
#include "runtime/log.h"

namespace auralith {
namespace {

struct NameBit {
    const char *name;
    uint32_t bit;
};

constexpr NameBit kAllowNames[] = {
    {"cpu", 0x1},   {"metal", 0x2},         {"vulkan", 0x4},      {"cuda", 0x8},
    {"rocm", 0x10}, {"other", 0x80000000u}, {"all", 0xFFFFFFFFu},
};

// Several registry names can share one bit: blas and zendnn carry the CPU bit and so pass whenever
// cpu does. The bits must agree with kAllowNames, where "rocm" is the user's word for what the
// registry calls "hip".
constexpr NameBit kRegistrationNames[] = {
    {"cpu", 0x1}, {"blas", 0x1}, {"zendnn", 0x1}, {"metal", 0x2}, {"vulkan", 0x4}, {"cuda", 0x8}, {"hip", 0x10},
};

constexpr uint32_t kOtherBit = 0x80000000u;
constexpr uint32_t kCpuBit = 0x1;

bool equals_ignoring_case(const char *a, size_t a_len, const char *b) {
    if (std::strlen(b) != a_len) return false;
    for (size_t i = 0; i < a_len; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_separator(char c) { return c == '\0' || c == '\t' || c == ' ' || c == ','; }

uint32_t parse_allowed_mask() {
    const char *value = std::getenv("AURALITH_BACKENDS");
    if (!value || !*value) return 0xFFFFFFFFu;
    uint32_t mask = 0;
    bool unknown = false;
    const size_t len = std::strlen(value);
    size_t i = 0;
    while (i < len) {
        while (i < len && is_separator(value[i])) ++i;
        const size_t start = i;
        while (i < len && !is_separator(value[i])) ++i;
        // Trailing separators leave an empty word, which is not an unknown name. A value of
        // separators alone gives mask 0, and the filter then passes only entries with the CPU bit.
        if (i == start) continue;
        bool matched = false;
        for (const auto &entry : kAllowNames) {
            if (equals_ignoring_case(value + start, i - start, entry.name)) {
                mask |= entry.bit;
                matched = true;
                break;
            }
        }
        if (!matched) unknown = true;
    }
    if (unknown) {
        // The CPU bit is added for the message only, since the filter adds it by itself. With
        // "cuda,foo" the function returns 0x8 while the message lists "cpu,cuda".
        const uint32_t effective = mask | kCpuBit;
        std::string list;
        if (effective == 0xFFFFFFFFu) {
            list = "all";
        } else {
            for (const auto &entry : kAllowNames) {
                if (entry.bit == 0xFFFFFFFFu || !(effective & entry.bit)) continue;
                if (!list.empty()) list += ",";
                list += entry.name;
            }
        }
        if (list.size() > 63) list.resize(63);
        auralith_log(AURALITH_LOG_ERROR,
                     "AURALITH_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s "
                     "(valid: cpu, metal, vulkan, cuda, rocm, other, all)",
                     value, list.c_str());
    }
    return mask;
}

// Low 32 bits: a second allow mask (all ones); bit 32: the filter was consulted.
std::atomic<uint64_t> g_registration_state{0x00000000FFFFFFFFull};

std::atomic<backend_filter_fn> g_filter{nullptr};

// Hands the filter to the registry view before any engine code can use it.
struct InstallBackendFilter {
    InstallBackendFilter() { set_backend_filter(&backend_registration_filter); }
};
const InstallBackendFilter install_backend_filter;

}  // namespace

uint32_t allowed_backend_mask() {
    static const uint32_t mask = parse_allowed_mask();
    return mask;
}

bool backend_registration_filter(const char *registration_name) {
    // Sets bit 32 and takes the state as it was before. The low half starts as all ones, so the
    // AND below leaves the environment's mask unchanged.
    const uint64_t previous = g_registration_state.fetch_or(1ull << 32);
    const char *name = registration_name ? registration_name : "";
    uint32_t bit = kOtherBit;
    for (const auto &entry : kRegistrationNames) {
        if (equals_ignoring_case(name, std::strlen(name), entry.name)) {
            bit = entry.bit;
            break;
        }
    }
    // With AURALITH_BACKENDS=cuda this is 0x8 | 0x1 = 0x9: "blas" (0x1) passes, "vulkan" (0x4) is
    // refused, and so is a name missing from the table, which keeps kOtherBit.
    const uint32_t allowed = (allowed_backend_mask() & static_cast<uint32_t>(previous)) | kCpuBit;
    if (bit & allowed) return true;
    char notice[160];
    std::snprintf(notice, sizeof notice, "backend '%s' not registered: excluded by allowed-backend mask",
                  registration_name ? registration_name : "(null)");
    log_to_callback(AURALITH_LOG_DEBUG, notice);
    return false;
}

backend_filter_fn set_backend_filter(backend_filter_fn filter) { return g_filter.exchange(filter); }

const std::vector<ggml_backend_reg_t> &allowed_backend_regs() {
    static const std::vector<ggml_backend_reg_t> regs = [] {
        std::vector<ggml_backend_reg_t> out;
        // Loaded once, so that one filter judges the whole registry even if another thread
        // replaces it meanwhile. A null filter lets every backend through.
        const backend_filter_fn filter = g_filter.load();
        for (size_t i = 0; i < ggml_backend_reg_count(); ++i) {
            ggml_backend_reg_t reg = ggml_backend_reg_get(i);
            const char *raw = ggml_backend_reg_name(reg);
            std::string name = raw ? raw : "";
            for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!filter || filter(name.c_str())) out.push_back(reg);
        }
        return out;
    }();
    return regs;
}

std::vector<ggml_backend_dev_t> allowed_backend_devices() {
    std::vector<ggml_backend_dev_t> devices;
    for (ggml_backend_reg_t reg : allowed_backend_regs()) {
        for (size_t i = 0; i < ggml_backend_reg_dev_count(reg); ++i) {
            devices.push_back(ggml_backend_reg_dev_get(reg, i));
        }
    }
    return devices;
}

}  // namespace auralith
