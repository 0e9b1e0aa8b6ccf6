// A scripted family for tests: its model file says what a run answers, so the
// whole path from load to the accessors runs without a recogniser.
//
// Keys: stt.test.text (string, the transcript; words split at spaces),
// stt.test.status (i32, the run's status, 0 default), stt.test.code (i32, the
// result code, default the granularity), stt.test.granularity (i32),
// stt.test.features (u32 feature bits), stt.test.fail_load (bool: fail after
// backends and weights are placed), stt.test.fail_session (bool: session
// creation fails after handing the session out), stt.test.fail_after_alloc
// (bool: a run fails with its scheduler allocated), stt.test.until_abort (bool: a run asks the abort callback
// until it answers true, then answers 13 with the text "partial"), plus the shared capability and language
// keys. An F32 tensor "echo.w" of k values makes each run compute
// sum(samples[0..k) * w) on the model's backends as the first token's score.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "model/model.h"

namespace echo {

inline constexpr char kArch[] = "test_echo";
inline constexpr uint32_t kExtTag = AURALITH_TAG('E', 'C', 'H', 'O');

extern const auralith::arch_ops echo_ops;

// Makes find_arch answer the echo family.
void register_echo_family();

vellicor::fixtures::GgufFixture echo_file(const std::string &text, int32_t status = 0);

// Counts of runs the family has seen, for tests that must prove no call happened.
int run_calls();

}  // namespace echo
