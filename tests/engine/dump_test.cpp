// Tensor dumps. The switch is read once per process, so ctest runs this twice:
// with AURALITH_DUMP_DIR set (DumpOn.*) and unset (DumpOff.*).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auralith.h"
#include "echo_family.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "log_capture.h"
#include "runtime/debug_dump.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace auralith;

namespace {

// Returns an empty string both when the variable is unset and when it is set to nothing, so
// callers need one empty() test.
std::string dump_dir() {
    const char *d = std::getenv("AURALITH_DUMP_DIR");
    return d ? d : "";
}

// Reads in binary so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, so a missing dump shows as a failed comparison or a JSON parse error.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes four bytes per value in the host's byte order; 24 bytes give 6 floats, and a remainder
// below four bytes is dropped by the division.
std::vector<float> read_floats(const std::string &path) {
    const std::string bytes = read_all(path);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Empties the dump folder before each test, so a file left by an earlier test cannot satisfy an
// exists check. Two of these tests must therefore not run at the same time on one folder.
class DumpOn : public testing::Test {
protected:
    void SetUp() override {
        dir_ = dump_dir();
        // A fatal failure here ends SetUp before the folder is removed and recreated, and gtest
        // then skips the test body.
        ASSERT_FALSE(dir_.empty()) << "run with AURALITH_DUMP_DIR set";
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_TRUE(debug_dump_enabled());
        ASSERT_TRUE(debug_dump_active());
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    nlohmann::json json(const std::string &name) const { return nlohmann::json::parse(read_all(path(name))); }
    std::string dir_;
};

TEST_F(DumpOn, HostValuesAndDescription) {
    const float v[] = {1, 2, 3, 4, 5, 6};
    const int64_t shape[] = {2, 3};
    dump_host_f32("host.a", v, 6, shape, 2, "encoder.mel");
    EXPECT_EQ(fs::file_size(path("host.a.f32")), 24u);
    EXPECT_EQ(read_floats(path("host.a.f32")), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Compared as text rather than parsed, so the key order, the spacing and the number format are
    // fixed too. The mean is 21 / 6 = 3.5.
    EXPECT_EQ(read_all(path("host.a.json")),
              "{\n"
              "  \"name\": \"host.a\",\n"
              "  \"stage\": \"encoder.mel\",\n"
              "  \"shape\": [2, 3],\n"
              "  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n"
              "  \"min\": 1,\n"
              "  \"max\": 6,\n"
              "  \"mean\": 3.5,\n"
              "  \"source\": { \"kind\": \"cpp\" }\n"
              "}\n");

    // NaN: skipped by min and max, the mean is null; no stage line without a stage.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN comes first on purpose of coverage: a minimum seeded with the first value and
    // updated by comparison would stay NaN. Skipping it leaves -0.125 as the minimum and 1e-20 as
    // the maximum.
    const float w[] = {nan, -0.125f, 1e-20f};
    const int64_t one[] = {3};
    dump_host_f32("host.nan", w, 3, one, 1, nullptr);
    const auto j = json("host.nan.json");
    EXPECT_FALSE(j.contains("stage"));
    EXPECT_EQ(j["min"].get<double>(), -0.125);
    EXPECT_EQ(float(j["max"].get<double>()), 1e-20f);  // 9 digits round-trip a float
    EXPECT_TRUE(j["mean"].is_null());
}

// Quotes, backslashes, tabs and control bytes may not stand raw in a JSON string, so the sidecar
// must escape them and parsing must give the same strings back. The backslash appears in the stage
// alone, because a name holding one is refused.
TEST_F(DumpOn, AwkwardNamesStayValidJson) {
    const float v[] = {0.5f};
    const int64_t shape[] = {1};
    const std::string name = "q\"uote's {x} é";
    const std::string stage = "st\"age\\\t\x01";
    dump_host_f32(name.c_str(), v, 1, shape, 1, stage.c_str());
    nlohmann::json j;
    ASSERT_NO_THROW(j = json(name + ".json"));
    EXPECT_EQ(j["name"], name);
    EXPECT_EQ(j["stage"], stage);
}

TEST_F(DumpOn, RefusalsWriteNothing) {
    const float v[] = {1, 2};
    const int64_t shape[] = {2};
    const int64_t bad_shape[] = {0, 2};
    const int64_t wrong[] = {3};
    // Counts the folder's direct entries, zero after SetUp. The same count after the calls shows
    // that no refused dump left a value file, a sidecar or a subfolder.
    const auto before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator{});
    testing::internal::CaptureStderr();
    dump_host_f32("sub/dir", v, 2, shape, 1, nullptr);
    dump_host_f32("back\\slash", v, 2, shape, 1, nullptr);
    dump_host_f32("new\nline", v, 2, shape, 1, nullptr);
    dump_host_f32("", v, 2, shape, 1, nullptr);
    dump_host_f32(nullptr, v, 2, shape, 1, nullptr);
    // From here the name is valid and another argument is broken in each call. The shape {0, 2}
    // would also fail the product test, as 0 is not 2, so its expected message shows that the
    // sizes are checked one by one as well.
    dump_host_f32("x", nullptr, 2, shape, 1, nullptr);
    dump_host_f32("x", v, 0, shape, 1, nullptr);
    dump_host_f32("x", v, 2, nullptr, 1, nullptr);
    dump_host_f32("x", v, 2, bad_shape, 2, nullptr);
    dump_host_f32("x", v, 2, wrong, 1, nullptr);
    dump_tensor("x", nullptr, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), before);
    // A null name is printed as "(null)". The backslash, newline and empty names have no line of
    // their own here; for them the test asks only that nothing is written.
    for (const char *line : {"auralith-debug: dump_host_f32: rejecting unsafe name \"sub/dir\"",
                             "auralith-debug: dump_host_f32: rejecting unsafe name \"(null)\"",
                             "auralith-debug: dump_host_f32(\"x\"): null data or zero elements",
                             "auralith-debug: dump_host_f32(\"x\"): missing shape",
                             "auralith-debug: dump_host_f32(\"x\"): non-positive shape[0]=0",
                             "auralith-debug: dump_host_f32(\"x\"): shape product 3 != n_elem 2",
                             "auralith-debug: dump_tensor(\"x\"): null tensor"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
}

TEST_F(DumpOn, TensorsAndStages) {
    // The last field is no_alloc: the context holds tensor descriptions alone, and the backend
    // buffer allocated below provides the data.
    ggml_init_params ip = {ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_tensor *t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 50);
    ggml_tensor *h = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 8);
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::vector<float> values(1024 * 50);
    // The values cycle through 0 to 6, so the maximum is 6. As 1024 % 7 = 2, the second row starts
    // at 2 instead of 0, and swapped neighbouring rows would show in the comparison.
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 7);
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * 4);

    // The pushed stage becomes a file name prefix for both kinds of dump until it is popped. The
    // sidecars differ: the tensor dump keeps the bare name "x", while the host dump records
    // "s1.y".
    debug_push_stage("s1.");
    dump_tensor("x", t, "encoder.out");
    const float v[] = {2};
    const int64_t one[] = {1};
    dump_host_f32("y", v, 1, one, 1, nullptr);
    debug_pop_stage();
    dump_host_f32("z", v, 1, one, 1, nullptr);
    // An F16 tensor is refused with a message rather than converted, so half.f32 must not appear.
    testing::internal::CaptureStderr();
    dump_tensor("half", h, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_floats(path("s1.x.f32")), values);
    const auto jx = json("s1.x.json");
    EXPECT_EQ(jx["name"], "x");
    // ggml lists the fastest-varying dimension first, here 1024 then 50. The sidecar lists the
    // outermost first, so the order is reversed.
    EXPECT_EQ(jx["shape"], nlohmann::json::parse("[50, 1024]"));
    EXPECT_EQ(jx["max"].get<double>(), 6.0);
    EXPECT_EQ(json("s1.y.json")["name"], "s1.y");
    EXPECT_TRUE(fs::exists(path("z.f32")));
    EXPECT_FALSE(fs::exists(path("s1.z.f32")));
    EXPECT_NE(err.find("dump_tensor(\"half\"): only fp32 supported, got f16"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(path("half.f32")));
    // The buffer is released before the backend that allocated it.
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// Each thread writes its own number 256 times into files of its own name. A file that mixed in
// another thread's values would have a mean other than that number, and a half-written sidecar
// would fail to parse.
TEST_F(DumpOn, ConcurrentDumpsAreWholeFiles) {
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([w] {
            std::vector<float> v(256, float(w));
            const int64_t shape[] = {16, 16};
            for (int i = 0; i < 20; ++i) {
                debug_push_stage("t.");
                const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                dump_host_f32(name.c_str(), v.data(), 256, shape, 2, "par");
                debug_pop_stage();
            }
        });
    }
    // Joining first makes sure that no dump is still being written when the files are read.
    for (auto &t : threads) t.join();
    for (int w = 0; w < 4; ++w) {
        for (int i = 0; i < 20; ++i) {
            const std::string base = "w" + std::to_string(w) + "_" + std::to_string(i);
            // The stage stack is shared, so a name may carry another run's prefix.
            const std::string file = fs::exists(path("t." + base + ".json")) ? "t." + base : base;
            ASSERT_TRUE(fs::exists(path(file + ".json"))) << base;
            EXPECT_EQ(json(file + ".json")["mean"].get<double>(), double(w));
        }
    }
}

// Goes through the public C calls, from model file to run, to show that a graph's tensors are
// dumped without the caller asking. With both weights 1, the samples 2 and 3 give 5.
TEST_F(DumpOn, AFamilyRunDumpsItsGraph) {
    TempDir tmp;
    LogCapture quiet;
    echo::register_echo_family();
    auto file = echo::echo_file("dumped");
    file.tensor_f32("echo.w", {2}, {1, 1});
    const std::string model_path = tmp.file("m.gguf");
    ASSERT_TRUE(file.write(model_path));
    auralith_model *model = nullptr;
    auralith_session *session = nullptr;
    ASSERT_EQ(auralith_model_load_file(model_path.c_str(), nullptr, &model), 0);
    ASSERT_EQ(auralith_session_init(model, nullptr, &session), 0);
    const float samples[] = {2, 3};
    ASSERT_EQ(auralith_run(session, samples, 2, nullptr), 0);
    EXPECT_EQ(read_floats(path("echo.sum.f32")), (std::vector<float>{5}));
    EXPECT_EQ(json("echo.sum.json")["stage"], "echo.graph");
    // The session goes before the model it was created from.
    auralith_session_free(session);
    auralith_model_free(model);
}

// Checks that the switch stays off before, during and after the calls, and that they leave no
// trace on stderr or in the working folder.
TEST(DumpOff, NothingHappens) {
    ASSERT_TRUE(dump_dir().empty()) << "run with AURALITH_DUMP_DIR unset";
    EXPECT_FALSE(debug_dump_active());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(debug_dump_enabled());
    const float v[] = {1};
    const int64_t shape[] = {1};
    debug_push_stage("s.");
    dump_host_f32("off", v, 1, shape, 1, nullptr);
    // With dumping on this name earns a rejection message. The empty stderr below shows that the
    // switch is tested before the name.
    dump_host_f32("bad/name", v, 1, shape, 1, nullptr);
    debug_pop_stage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(debug_dump_active());
    EXPECT_FALSE(fs::exists("off.f32"));
    EXPECT_FALSE(debug_dump_internals());
    EXPECT_EQ(debug_dump_layer_list(), nullptr);
}

}  // namespace
