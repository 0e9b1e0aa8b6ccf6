/*
 * Writes float32 tensors and host arrays as a raw .f32 file with a .json description, and reports
 * refused dumps on stderr. debug_dump_enabled has to run first: it reads the directory once and
 * sets the flag that the dump, stage and marking functions test, so until then they do nothing.
 * Stage prefixes form one process-wide stack behind a mutex. For graph tensors, dump_point names,
 * marks and records a tensor while the graph is being built, and dump_points reads the values back
 * once it has been computed.
 */
#include "runtime/debug_dump.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace auralith {
namespace {

// Runs may dump from several threads; the state is guarded so they never race.
struct DumpState {
    std::once_flag once;
    std::atomic<bool> dumping{false};
    std::string dir;
    std::mutex mutex;
    std::vector<std::string> stages;
};

DumpState &state() {
    static DumpState s;
    return s;
}

// The name becomes part of a file path, so an empty name, control characters and both kinds of
// slash are refused: "enc.out" passes, "enc/out" does not.
bool unsafe_name(const char *name) {
    if (!name || !*name) return true;
    for (const char *p = name; *p; ++p) {
        // Read as unsigned, because bytes from 0x80 up, as in UTF-8 text, would be negative in a
        // signed char and count as control characters.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c == '/' || c == '\\') return true;
    }
    return false;
}

const char *or_null(const char *s) { return s ? s : "(null)"; }

std::string prefixed(const char *name) {
    DumpState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the innermost stage is used, and no separator is added: with "a." and then "b." pushed,
    // "out" becomes "b.out".
    return s.stages.empty() ? std::string(name) : s.stages.back() + name;
}

// Names may hold quotes and stage texts anything at all.
std::string json_escape(const std::string &text) {
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string number(double v) {
    // JSON has no NaN or infinity, so both are written as null.
    if (!std::isfinite(v)) return "null";
    std::ostringstream os;
    // Nine significant digits are enough to tell any two float32 values apart.
    os.precision(9);
    os << v;
    return os.str();
}

// min and max start as NaN, which number() writes as null, so data without a single comparable
// value shows no false range.
struct Stats {
    double min = std::numeric_limits<double>::quiet_NaN();
    double max = std::numeric_limits<double>::quiet_NaN();
    double mean = 0.0;
};

// NaN elements are left out of min and max but stay in the sum. The values 1, NaN, 3 give min 1,
// max 3 and a NaN mean, so a null mean beside a valid range points to NaNs or infinities in the
// data.
Stats stats_of(const float *v, int64_t n) {
    Stats st;
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    bool any = false;
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        sum += double(v[i]);
        if (std::isnan(v[i])) continue;
        any = true;
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
    }
    if (any) {
        st.min = double(lo);
        st.max = double(hi);
    }
    st.mean = n > 0 ? sum / double(n) : 0.0;
    return st;
}

// The shape is written in the order given, which both callers make outermost first to match the
// row-major layout. A null or empty stage drops its line.
std::string description(const std::string &name, const char *stage, const std::vector<int64_t> &shape,
                        const Stats &st) {
    std::string j = "{\n";
    j += "  \"name\": \"" + json_escape(name) + "\",\n";
    if (stage && *stage) j += "  \"stage\": \"" + json_escape(stage) + "\",\n";
    j += "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) j += (i ? ", " : "") + std::to_string(shape[i]);
    j += "],\n";
    j += "  \"dtype\": \"f32\",\n";
    j += "  \"layout\": \"row-major\",\n";
    j += "  \"min\": " + number(st.min) + ",\n";
    j += "  \"max\": " + number(st.max) + ",\n";
    j += "  \"mean\": " + number(st.mean) + ",\n";
    j += "  \"source\": { \"kind\": \"cpp\" }\n";
    j += "}\n";
    return j;
}

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

// Writes both files; caller names itself in the messages.
void write_dump(const char *caller, const char *name, const std::string &dump_name, const void *data, size_t bytes,
                const std::string &json) {
    // dir is read without the mutex: it is written once, before the dumping flag that lets callers
    // get this far.
    const std::string base = state().dir + "/" + dump_name;
    const std::string paths[2] = {base + ".f32", base + ".json"};
    const void *contents[2] = {data, json.data()};
    const size_t sizes[2] = {bytes, json.size()};
    // The raw data goes first, and a failure returns at once, so the description is written only
    // after its data file is complete.
    for (int k = 0; k < 2; ++k) {
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(paths[k].c_str(), "wb"));
        if (!f) {
            debug_log("%s(\"%s\"): cannot open %s for write", caller, name, paths[k].c_str());
            return;
        }
        const bool ok = std::fwrite(contents[k], 1, sizes[k], f.get()) == sizes[k];
        // Closing flushes the buffered bytes, so a full disk may show only here. release() comes
        // first so that FileCloser does not close the file a second time.
        const bool closed = std::fclose(f.release()) == 0;
        if (!ok || !closed) {
            debug_log("%s(\"%s\"): write failed for %s", caller, name, paths[k].c_str());
            return;
        }
    }
}

}  // namespace

void debug_log(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format ? format : "", args);
    va_end(args);
    std::fprintf(stderr, "auralith-debug: %s\n", line);
}

bool debug_dump_enabled() {
    DumpState &s = state();
    std::call_once(s.once, [&s] {
        const char *dir = std::getenv("AURALITH_DUMP_DIR");
        if (!dir || !*dir) return;
        s.dir = dir;
        std::fprintf(stderr, "auralith-debug: dumping tensors to %s\n", dir);
        // Stored last: a thread that sees true also sees the finished dir.
        s.dumping.store(true);
    });
    return s.dumping.load();
}

bool debug_dump_active() { return state().dumping.load(); }

void debug_push_stage(const char *stage) {
    if (!debug_dump_active() || !stage) return;
    DumpState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stages.emplace_back(stage);
}

void debug_pop_stage() {
    if (!debug_dump_active()) return;
    DumpState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.stages.empty()) s.stages.pop_back();
}

void debug_mark_output(ggml_tensor *tensor) {
    // Marking a tensor as an output keeps ggml's allocator from reusing its memory for later
    // nodes, so its values can still be read after the computation. It must therefore happen
    // before the graph is allocated.
    if (debug_dump_active() && tensor) ggml_set_output(tensor);
}

ggml_tensor *debug_named_output(ggml_tensor *tensor, const char *name) {
    ggml_set_name(tensor, name);
    debug_mark_output(tensor);
    return tensor;
}

void dump_host_f32(const char *name, const float *values, int64_t n_elem, const int64_t *shape, int32_t n_dims,
                   const char *stage) {
    if (!debug_dump_active()) return;
    if (!values || n_elem <= 0) {
        debug_log("dump_host_f32(\"%s\"): null data or zero elements", or_null(name));
        return;
    }
    if (unsafe_name(name)) {
        debug_log("dump_host_f32: rejecting unsafe name \"%s\"", or_null(name));
        return;
    }
    if (!shape || n_dims <= 0) {
        debug_log("dump_host_f32(\"%s\"): missing shape", name);
        return;
    }
    int64_t product = 1;
    for (int32_t i = 0; i < n_dims; ++i) {
        if (shape[i] < 1) {
            debug_log("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
            return;
        }
        // An overflow sets the product to -1. Further dimensions are at least 1 and keep it
        // negative, so it cannot equal n_elem, which is positive here, and the check below refuses
        // the dump.
        if (__builtin_mul_overflow(product, shape[i], &product)) product = -1;
    }
    if (product != n_elem) {
        debug_log("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, static_cast<long long>(product),
                  static_cast<long long>(n_elem));
        return;
    }
    const Stats st = stats_of(values, n_elem);
    const std::string dump_name = prefixed(name);
    const std::string json = description(dump_name, stage, std::vector<int64_t>(shape, shape + n_dims), st);
    write_dump("dump_host_f32", name, dump_name, values, size_t(n_elem) * sizeof(float), json);
}

void dump_tensor(const char *name, const ggml_tensor *tensor, const char *stage) {
    if (!debug_dump_active()) return;
    if (!tensor) {
        debug_log("dump_tensor(\"%s\"): null tensor", or_null(name));
        return;
    }
    if (unsafe_name(name)) {
        debug_log("dump_tensor: rejecting unsafe name \"%s\"", or_null(name));
        return;
    }
    if (tensor->type != GGML_TYPE_F32) {
        debug_log("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
        return;
    }
    const size_t bytes = ggml_nbytes(tensor);
    if (bytes == 0) {
        debug_log("dump_tensor(\"%s\"): tensor has 0 bytes", name);
        return;
    }
    if (bytes % sizeof(float) != 0) {
        debug_log("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, bytes);
        return;
    }
    // A tensor made in a header-only context has no memory until the graph is allocated, and the
    // read below needs it.
    if (!tensor->buffer || !tensor->data) {
        debug_log("dump_tensor(\"%s\"): tensor has no data", name);
        return;
    }
    std::vector<float> host;
    // Running out of memory for the copy costs this dump only and does not throw into the run
    // being observed.
    try {
        host.resize(bytes / sizeof(float));
    } catch (...) {
        debug_log("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, bytes);
        return;
    }
    ggml_backend_tensor_get(tensor, host.data(), 0, bytes);
    const Stats st = stats_of(host.data(), int64_t(host.size()));
    // ggml stores the innermost dimension first and pads with ones, so outer ones are dropped and
    // the rest reversed: ne {80, 100, 1, 1} gives k = 2 and the shape [100, 80]. A one between
    // larger dimensions stays: {8, 1, 4, 1} gives [4, 1, 8].
    const int k = tensor->ne[3] != 1 ? 4 : tensor->ne[2] != 1 ? 3 : tensor->ne[1] != 1 ? 2 : 1;
    std::vector<int64_t> shape;
    for (int d = k - 1; d >= 0; --d) shape.push_back(tensor->ne[d]);
    const std::string json = description(name, stage, shape, st);
    write_dump("dump_tensor", name, prefixed(name), host.data(), bytes, json);
}

void dump_block_outputs(const std::vector<ggml_tensor *> &blocks, const char *side, const char *stage) {
    if (!debug_dump_active()) return;
    for (size_t i = 0; i < blocks.size(); ++i) {
        char name[64], at[64];
        std::snprintf(name, sizeof name, "%s.block.%zu.out", side, i);
        std::snprintf(at, sizeof at, "%s.block%zu.out", stage, i);
        // A null block is logged and passed over by dump_tensor, and the later blocks keep their
        // own numbers.
        dump_tensor(name, blocks[i], at);
    }
}

bool debug_dump_internals() { return false; }
const char *debug_dump_layer_list() { return nullptr; }

ggml_tensor *dump_point(DumpPoints &points, ggml_tensor *t, const char *name, const char *stage) {
    ggml_set_name(t, name);
    debug_mark_output(t);
    // Only pointers are recorded, so the tensor's context and the stage text must live until
    // dump_points has run. The file name is read from the tensor at that time, so renaming the
    // tensor in between changes it.
    points.emplace_back(t, stage);
    return t;
}

void dump_points(const DumpPoints &points) {
    for (const auto &[t, stage] : points) dump_tensor(ggml_get_name(t), t, stage);
}

}  // namespace auralith
