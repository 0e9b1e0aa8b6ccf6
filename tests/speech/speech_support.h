#pragma once
// Shared pieces of the dictation tests: WAV fixtures and the fixture microphones, and the tests' scratch folder.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace speech_test {

namespace fs = std::filesystem;

using ::TempDir;

// A sparse file of exactly that size.
inline void sized_file(const fs::path &p, uint64_t bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(p, bytes);
}

// 16-bit mono PCM: `lead` seconds of silence, `tone` seconds of a 440 Hz tone at half scale, then silence.
inline void write_tone_wav(const fs::path &p, double lead, double tone, double tail, unsigned rate = 16000) {
    std::vector<int16_t> s;
    const auto n = [&](double secs) { return std::size_t(secs * rate); };
    s.resize(n(lead), 0);
    for (std::size_t i = 0; i < n(tone); ++i)
        s.push_back(int16_t(16000 * std::sin(2 * M_PI * 440.0 * double(i) / rate)));
    s.resize(s.size() + n(tail), 0);
    std::ofstream f(p, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
    const uint32_t bytes = uint32_t(s.size() * 2);
    f.write("RIFF", 4), u32(36 + bytes), f.write("WAVE", 4);
    f.write("fmt ", 4), u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    f.write("data", 4), u32(bytes);
    f.write(reinterpret_cast<const char *>(s.data()), std::streamsize(bytes));
}

// Polls until the condition holds; false once the time is up.
inline bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace speech_test
