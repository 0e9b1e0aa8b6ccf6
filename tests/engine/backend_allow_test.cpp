// Runs once per value of AURALITH_BACKENDS (the mask is read once per process);
// EXPECT_MASK and EXPECT_NOTICE_LIST carry the expected outcome.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "log_capture.h"
#include "runtime/backends.h"

namespace {

// Read as hexadecimal, with or without 0x: "5" and "0x5" both give the bits 0x1 and 0x4. Unset
// means all 32 bits.
uint32_t expected_mask() {
    const char *v = std::getenv("EXPECT_MASK");
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 16)) : 0xFFFFFFFFu;
}

TEST(BackendAllowList, MaskAndUnknownNameNotice) {
    // The capture must stand before the first read of the mask in the process, as the notice comes
    // with that read alone. gtest's default order runs this test first.
    LogCapture capture;
    EXPECT_EQ(auralith::allowed_backend_mask(), expected_mask());
    const char *list = std::getenv("EXPECT_NOTICE_LIST");
    const auto lines = capture.lines();
    if (!list) {
        EXPECT_TRUE(lines.empty()) << capture.joined();
        return;
    }
    ASSERT_EQ(lines.size(), 1u) << capture.joined();
    EXPECT_EQ(lines[0].first, 3);
    const char *value = std::getenv("AURALITH_BACKENDS");
    EXPECT_EQ(lines[0].second, std::string("AURALITH_BACKENDS='") + value +
                                   "': unknown backend name(s) ignored; it now allows: " + list +
                                   " (valid: cpu, metal, vulkan, cuda, rocm, other, all)");
    // Parsed once: a second call logs nothing more.
    auralith::allowed_backend_mask();
    EXPECT_EQ(capture.lines().size(), 1u);
}

// "cpu", "BLAS" and "zendnn" pass under any mask. The others depend on a bit of their own or, like
// "sycl" and null, on the top bit. Mask 0x5 would pass "Vulkan" and refuse "metal".
TEST(BackendAllowList, RegistrationFilter) {
    const uint32_t mask = expected_mask();
    struct {
        const char *name;
        bool allowed;
    } cases[] = {
        {"cpu", true},
        {"BLAS", true},
        {"zendnn", true},
        {"metal", (mask & 0x2) != 0},
        {"Vulkan", (mask & 0x4) != 0},
        {"cuda", (mask & 0x8) != 0},
        {"hip", (mask & 0x10) != 0},
        {"rocm", (mask & 0x80000000u) != 0},  // not a registration name: "other"
        {"sycl", (mask & 0x80000000u) != 0},
        {nullptr, (mask & 0x80000000u) != 0},
    };
    for (const auto &c : cases) {
        // A new capture for each name, so the line count below covers this one call.
        LogCapture capture;
        EXPECT_EQ(auralith::backend_registration_filter(c.name), c.allowed) << (c.name ? c.name : "(null)");
        if (c.allowed) {
            EXPECT_TRUE(capture.lines().empty());
        } else {
            const std::string name = c.name ? c.name : "(null)";
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_EQ(capture.lines()[0],
                      std::make_pair(4, "backend '" + name + "' not registered: excluded by allowed-backend mask"));
        }
    }
}

// Has to hold for each value of AURALITH_BACKENDS the program is run with, also for a list that
// does not name cpu.
TEST(BackendAllowList, CpuBackendIsAlwaysInTheView) {
    bool has_cpu = false;
    for (ggml_backend_reg_t reg : auralith::allowed_backend_regs()) {
        has_cpu |= std::string(ggml_backend_reg_name(reg)) == "CPU";
    }
    EXPECT_TRUE(has_cpu);
    EXPECT_FALSE(auralith::allowed_backend_devices().empty());
}

}  // namespace
