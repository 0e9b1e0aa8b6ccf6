// Device choice over ggml's registry with test-only devices, the allow-list's
// effect on it, the guarded teardown and the scheduler buffer reports.
// EXPECT_VISIBLE lists the fake devices the allow-list lets through
// ("vulkan", "cuda", "accel"); ctest runs this once per allow-list value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auralith.h"
#include "echo_family.h"
#include "fake_devices.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "log_capture.h"
#include "model/model.h"
#include "runtime/backend_set.h"
#include "runtime/backends.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "temp_dir.h"

using namespace auralith;

namespace {

// True when the name occurs anywhere in EXPECT_VISIBLE. The match is by substring, so a device
// name added later must not be part of another one. With the variable unset, every fake device
// counts as hidden.
bool visible(const char *name) {
    const char *list = std::getenv("EXPECT_VISIBLE");
    return list && std::strstr(list, name);
}

// Frees the backends when the scope ends, including when an ASSERT leaves the test early. It also
// runs after a failed select_backend, so free_backend_set is handed sets that hold no backends.
struct Set {
    BackendSet set;
    ~Set() { free_backend_set(set); }
};

// Names come out in the order of set.backends, so comparing the result with a list checks the
// order of the backends as well as their presence.
std::vector<std::string> device_names(const BackendSet &set) {
    std::vector<std::string> names;
    for (ggml_backend_t b : set.backends) names.emplace_back(ggml_backend_dev_name(ggml_backend_get_device(b)));
    return names;
}

ggml_backend_dev_t cpu_device() { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU); }

TEST(BackendSelect, TheAllowListDecidesWhatIsVisible) {
    const auto devices = allowed_backend_devices();
    auto has = [&](ggml_backend_dev_t d) { return std::find(devices.begin(), devices.end(), d) != devices.end(); };
    EXPECT_TRUE(has(cpu_device()));
    EXPECT_EQ(has(fake::vulkan_device()), visible("vulkan"));
    EXPECT_EQ(has(fake::cuda_device()), visible("cuda"));
    EXPECT_EQ(has(fake::accel_device()), visible("accel"));
    // The stray device stays out whatever the allow-list says, which is why this line has no
    // visible() on its other side.
    EXPECT_FALSE(has(fake::stray_device()));
}

TEST(BackendSelect, KindsAndGpuOrder) {
    EXPECT_EQ(device_backend_kind(nullptr), BACKEND_KIND_UNKNOWN);
    EXPECT_EQ(device_backend_kind(cpu_device()), BACKEND_KIND_CPU);
    EXPECT_EQ(device_backend_kind(fake::vulkan_device()), BACKEND_KIND_VULKAN);
    EXPECT_EQ(device_backend_kind(fake::cuda_device()), BACKEND_KIND_CUDA);
    EXPECT_EQ(device_backend_kind(fake::accel_device()), BACKEND_KIND_ACCEL);
    EXPECT_EQ(device_backend_kind(fake::stray_device()), BACKEND_KIND_GPU);  // registry "Stray"
    EXPECT_STREQ(backend_kind_name(BACKEND_KIND_SYCL), "sycl");
    // Values off either end of the known kinds must give a printable name, since the result goes
    // straight into text.
    EXPECT_STREQ(backend_kind_name(9), "unknown");
    EXPECT_STREQ(backend_kind_name(-1), "unknown");
    // The result holds indices into this list, not types. Both GPUs come first in their given
    // order (2, then 4), the integrated GPU (1) follows, and the CPU (0) and the accelerator (3)
    // are dropped.
    const std::vector<enum ggml_backend_dev_type> types = {GGML_BACKEND_DEVICE_TYPE_CPU, GGML_BACKEND_DEVICE_TYPE_IGPU,
                                                           GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_ACCEL,
                                                           GGML_BACKEND_DEVICE_TYPE_GPU};
    EXPECT_EQ(order_gpu_devices(types), (std::vector<size_t>{2, 4, 1}));
}

TEST(BackendSelect, Requests) {
    const std::string accel = visible("accel") ? "FakeAccel0" : "";
    // Builds the expected order of a set: the GPU if there is one, then the accelerator when it is
    // visible, and the CPU last.
    auto with_accel = [&](std::vector<std::string> head) {
        if (!accel.empty()) head.push_back(accel);
        head.push_back("CPU");
        return head;
    };
    // The devices and kind are compared only for status 0; in the failing rows they are
    // placeholders. A null line means that no log text is looked for.
    struct Row {
        int request;
        int status;
        std::vector<std::string> devices;
        BackendKind kind;
        const char *line;
    };
    // Request 0 settles for the CPU when no GPU can be used, while a request for a named GPU
    // backend fails with 8 instead of falling back. Requests 1 and 4 both give kind CPU, but only
    // 4 lets the accelerator in. Values outside the known range, such as 7 and -1, give 1 and not
    // 8.
    const std::vector<Row> rows = {
        {0, 0, with_accel(visible("vulkan") ? std::vector<std::string>{"FakeVulkan0"} : std::vector<std::string>{}),
         visible("vulkan") ? BACKEND_KIND_VULKAN : BACKEND_KIND_CPU,
         visible("vulkan") ? "b: using vulkan backend: FakeVulkan0" : nullptr},
        {1, 0, {"CPU"}, BACKEND_KIND_CPU, "b: using cpu backend (strict)"},
        {4, 0, with_accel({}), BACKEND_KIND_CPU, "b: using cpu backend (with accel)"},
        {2, 8, {}, BACKEND_KIND_UNKNOWN, "b: metal backend requested but not available"},
        {3, visible("vulkan") ? 0 : 8, visible("vulkan") ? with_accel({"FakeVulkan0"}) : std::vector<std::string>{},
         visible("vulkan") ? BACKEND_KIND_VULKAN : BACKEND_KIND_UNKNOWN,
         visible("vulkan") ? "b: using vulkan backend: FakeVulkan0" : "b: vulkan backend requested but not available"},
        // The CUDA device is there (when allowed) but never starts.
        {5, 8, {}, BACKEND_KIND_UNKNOWN, "b: cuda backend requested but not available"},
        {6, 8, {}, BACKEND_KIND_UNKNOWN, "b: rocm backend requested but not available"},
        {7, 1, {}, BACKEND_KIND_UNKNOWN, "b: invalid auralith_backend_request value 7"},
        {-1, 1, {}, BACKEND_KIND_UNKNOWN, "b: invalid auralith_backend_request value -1"},
    };
    for (const Row &r : rows) {
        LogCapture capture;
        // A new set for each row, so that backends left from one request cannot satisfy the checks
        // of the next.
        Set s;
        EXPECT_EQ(select_backend(r.request, nullptr, "b", s.set), r.status) << r.request;
        if (r.status == 0) {
            EXPECT_EQ(device_names(s.set), r.devices) << r.request;
            EXPECT_EQ(s.set.kind, r.kind) << r.request;
            EXPECT_EQ(s.set.request, r.request);
            // In a CPU set the accelerator may stand first, as in {FakeAccel0, CPU}, so the
            // primary is the last backend there. In a GPU set it is the first.
            EXPECT_EQ(s.set.primary, r.kind == BACKEND_KIND_CPU ? s.set.backends.back() : s.set.backends.front());
        }
        // An invalid request must leave the set as it was constructed: no backends, and the
        // rejected value not stored in request.
        if (r.status == 1) {
            EXPECT_TRUE(s.set.backends.empty());
            EXPECT_EQ(s.set.request, 0);
        }
        // Successful choices are logged at level 1 and failures at level 3.
        if (r.line) EXPECT_TRUE(capture.contains(r.status == 0 ? 1 : 3, r.line)) << r.request << capture.joined();
        // An automatic choice that ends on the CPU must not log the line that an explicit CPU
        // request produces.
        if (r.request == 0) EXPECT_FALSE(capture.contains(1, "using cpu backend")) << capture.joined();
    }
}

// With a device handle the request acts as a check on it: 0 takes the handle's own kind, and a
// request for another kind is refused with 1.
TEST(BackendSelect, DeviceHandles) {
    struct Row {
        ggml_backend_dev_t device;
        int request;
        int status;
        std::vector<std::string> devices;
        const char *line;
    };
    // The stray device exists in ggml's registry but not among the allowed devices, so its handle
    // is refused even though it is a valid pointer.
    std::vector<Row> rows = {
        {cpu_device(), 5, 1, {}, "b: selected cpu device does not match requested cuda backend"},
        {fake::stray_device(), 0, 1, {}, "b: device handle is not registered with this runtime"},
        {cpu_device(), 1, 0, {"CPU"}, "b: using selected cpu device: CPU"},
    };
    const bool accel = visible("accel");
    // The same CPU handle as in the last row above, but request 4 also brings in the accelerator,
    // ahead of the CPU.
    rows.push_back({cpu_device(), 4, 0,
                    accel ? std::vector<std::string>{"FakeAccel0", "CPU"} : std::vector<std::string>{"CPU"},
                    "b: using selected cpu device: CPU"});
    // Refused with 1 under either allow-list, but for different reasons: a hidden accelerator
    // fails the lookup, and a visible one is found and then turned down as a primary.
    rows.push_back({fake::accel_device(),
                    0,
                    1,
                    {},
                    accel ? "b: accelerator device FakeAccel0 cannot be a model primary"
                          : "b: device handle is not registered with this runtime"});
    if (visible("vulkan")) {
        rows.push_back({fake::vulkan_device(), 0, 0,
                        accel ? std::vector<std::string>{"FakeVulkan0", "FakeAccel0", "CPU"}
                              : std::vector<std::string>{"FakeVulkan0", "CPU"},
                        "b: using selected vulkan device: FakeVulkan0"});
        rows.push_back({fake::vulkan_device(), 1, 1, {}, "b: selected vulkan device does not match requested cpu"});
    }
    if (visible("cuda")) {
        // The handle is valid and matches the request, so this is 8, a backend that failed to
        // start, and not 1. There is no fallback to another device when the caller picked one.
        rows.push_back({fake::cuda_device(), 5, 8, {}, "b: failed to initialize selected device FakeCudaIGPU"});
    }
    for (const Row &r : rows) {
        LogCapture capture;
        Set s;
        const char *name = ggml_backend_dev_name(r.device);
        EXPECT_EQ(select_backend(r.request, r.device, "b", s.set), r.status) << name << " " << r.request;
        if (r.status == 0) EXPECT_EQ(device_names(s.set), r.devices) << name;
        EXPECT_TRUE(capture.contains(r.status == 0 ? 1 : 3, r.line)) << name << "\n" << capture.joined();
    }
}

TEST(BackendSelect, ADeviceThatThrowsIsSkipped) {
    if (!visible("vulkan")) GTEST_SKIP() << "no fake GPU under this allow-list";
    ::setenv("AURALITH_TEST_DEV_INIT_THROW", "Vulkan", 1);
    LogCapture capture;
    Set s;
    // The exception thrown while the device starts must stay inside select_backend, which goes on
    // to the next candidate and still returns 0.
    EXPECT_EQ(select_backend(0, nullptr, "b", s.set), 0);
    ::unsetenv("AURALITH_TEST_DEV_INIT_THROW");
    EXPECT_EQ(s.set.kind, BACKEND_KIND_CPU);
    // Only the last name is checked, because a visible accelerator may stand before the CPU.
    EXPECT_EQ(device_names(s.set).back(), "CPU");
    EXPECT_TRUE(capture.contains(2,
                                 "b: device \"FakeVulkan0\" init threw: AURALITH_TEST_DEV_INIT_THROW fault "
                                 "injection - skipping it"));
}

TEST(BackendSelect, AModelOnADeviceWithoutHostBuffers) {
    if (!visible("vulkan")) GTEST_SKIP() << "no fake GPU under this allow-list";
    TempDir dir;
    LogCapture capture;
    echo::register_echo_family();
    auto file = echo::echo_file("on the gpu");
    // Two floats make 8 bytes of weights, which is why the expected log line below reads 0.0 MiB.
    file.tensor_f32("echo.w", {2}, {3, 4});
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(file.write(path));
    auralith_model_params params;
    // Fills in the defaults first; setting backend_request before this call would risk losing it.
    auralith_model_params_init(&params);
    params.backend_request = AURALITH_BACKEND_VULKAN;
    auralith_model *model = nullptr;
    ASSERT_EQ(auralith_model_load_file(path.c_str(), &params, &model), 0) << capture.joined();
    EXPECT_EQ(model->backend_name, "vulkan");
    EXPECT_TRUE(capture.contains(1, "echo: weights copied: 0.0 MiB in CPU (device keeps weights in its own memory)"))
        << capture.joined();
    // Copying the weights is normal for such a device, so it is logged at level 1 and nothing from
    // this family may appear at level 2.
    EXPECT_FALSE(capture.contains(2, "echo:"));
    auralith_session *session = nullptr;
    ASSERT_EQ(auralith_session_init(model, nullptr, &session), 0);
    std::vector<float> samples = {1, 1, 5};
    ASSERT_EQ(auralith_run(session, samples.data(), 3, nullptr), 0);
    auralith_token tok;
    auralith_token_init(&tok);
    ASSERT_EQ(auralith_result_token(session, 0, &tok), 0);
    EXPECT_FLOAT_EQ(tok.score, 7.0f);
    // The session was created from the model, so it is freed first.
    auralith_session_free(session);
    auralith_model_free(model);
}

TEST(Teardown, GuardedFrees) {
    // Null arguments must be accepted by each wrapper. These calls come before the capture and the
    // injected fault, so they cannot add to the line count at the end.
    guarded_backend_free(nullptr);
    guarded_buffer_free(nullptr);
    guarded_sched_free(nullptr);
    // Named variables are needed because release_sched_and_ctx takes its arguments by reference
    // and sets them to null, as the checks further down show.
    ggml_backend_sched_t null_sched = nullptr;
    ggml_context *null_ctx = nullptr;
    release_sched_and_ctx(null_sched, null_ctx);

    ::setenv("AURALITH_TEST_TEARDOWN_THROW", "1", 1);
    LogCapture capture;
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(cpu, 64);
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    // With no_alloc set, the 1024 bytes hold only metadata; the context is here just to be
    // released.
    ggml_init_params ip = {1024, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    // Each object is freed (the leak checker of the sanitized run says so),
    // and the injected failure stops at the wrapper.
    guarded_buffer_free(buffer);
    // The scheduler and the buffer were made on the CPU backend, so both must be gone before the
    // backend itself is freed.
    release_sched_and_ctx(sched, ctx);
    guarded_backend_free(cpu);
    ::unsetenv("AURALITH_TEST_TEARDOWN_THROW");
    EXPECT_EQ(sched, nullptr);
    EXPECT_EQ(ctx, nullptr);
    for (const char *what : {"ggml_backend_buffer_free", "ggml_backend_sched_free", "ggml_backend_free"}) {
        EXPECT_TRUE(capture.contains(2, std::string(what) + " threw during teardown (contained; resource may leak): "
                                                            "AURALITH_TEST_TEARDOWN_THROW fault injection"))
            << what;
    }
    // One line each for the buffer, the scheduler and the backend. Releasing the context adds
    // none.
    EXPECT_EQ(capture.lines().size(), 3u);
}

TEST(Teardown, SchedulerReportsOnlyChanges) {
    LogCapture capture;
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, false);
    // Builds y = (x²)² over n floats. The context holds no data, so the scheduler has to supply
    // the memory, and n alone decides how large its buffer becomes.
    auto graph_of = [](ggml_context *ctx, int64_t n) {
        ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_input(x);
        ggml_tensor *y = ggml_sqr(ctx, ggml_sqr(ctx, x));
        ggml_cgraph *g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, y);
        return g;
    };
    // The context is never reset, so the four graphs built below add up: three tensors each, 12 in
    // all, and four graph objects, within the room for 32 and 8.
    ggml_init_params ip = {ggml_tensor_overhead() * 32 + ggml_graph_overhead() * 8, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    // Counts the level 4 lines that start with this tag. The count is a running total over the
    // whole test, so each check below compares it with the one before.
    auto reports = [&] {
        size_t n = 0;
        for (const auto &[level, text] : capture.lines()) n += level == 4 && text.find("t@7: sched buffer") == 0;
        return n;
    };
    ASSERT_TRUE(sched_alloc_and_report(sched, graph_of(ctx, 16), "t", 7, -1));
    EXPECT_EQ(reports(), 1u);
    EXPECT_TRUE(capture.contains(4, "t@7: sched buffer CPU -> 0.0 MB")) << capture.joined();
    // A scheduler must be reset before it takes another graph. The reset drops the assignments but
    // keeps the buffers, so a graph of the same size leaves the buffer size unchanged and adds no
    // report.
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(sched_alloc_and_report(sched, graph_of(ctx, 16), "t", 7, -1));
    EXPECT_EQ(reports(), 1u);
    ggml_backend_sched_reset(sched);
    // 1 << 20 floats are 4 MiB per tensor, far more than the 64 bytes of the first graph, so the
    // buffer has to grow and a second report follows. The last argument shows up in it as the
    // extent.
    ASSERT_TRUE(sched_alloc_and_report(sched, graph_of(ctx, 1 << 20), "t", 7, 42));
    EXPECT_EQ(reports(), 2u);
    EXPECT_TRUE(capture.contains(4, "MB (extent 42)")) << capture.joined();
    guarded_sched_free(sched);
    // A fresh scheduler is reported again, even at a reused address.
    sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, false);
    // Same size as the very first graph, so the count rises to 3 only if nothing remembered about
    // the freed scheduler is applied to the new one.
    ASSERT_TRUE(sched_alloc_and_report(sched, graph_of(ctx, 16), "t", 7, -1));
    EXPECT_EQ(reports(), 3u);
    guarded_sched_free(sched);
    ggml_free(ctx);
    guarded_backend_free(cpu);
}

}  // namespace

int main(int argc, char **argv) {
    // Must run before the tests, which expect to find the fake devices already in the registry;
    // this is why the program has its own main.
    fake::register_fake_devices();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
