// The architecture registry: 23 records, searched in this order.
#include <atomic>
#include <cstring>

#include "model/model.h"
#include "model/registry_records.h"

namespace auralith {
namespace {

// A new architecture needs its row here and a matching kArchCount: too many rows do not compile,
// while too few leave null entries at the end, which find_arch skips.
const arch_ops *const kRegistry[kArchCount] = {
    &parakeet_ops,         &cohere_asr_ops,  &canary_ops,     &qwen3_asr_ops,           &voxtral_ops,
    &voxtral_realtime_ops, &canary_qwen_ops, &whisper_ops,    &moonshine_ops,           &moonshine_streaming_ops,
    &sensevoice_ops,       &funasr_nano_ops, &gigaam_ops,     &granite_speech_ops,      &granite_speech_nar_ops,
    &medasr_ops,           &moss_ops,        &sortformer_ops, &granite_speech5_ctc_ops, &ecapa_tdnn_ops,
    &silero_vad_ops,       &smart_turn_ops,  &sava_ops,
};

#ifdef AURALITH_TEST_SEAMS
// A single slot, atomic so that a store and a lookup may run on different threads.
std::atomic<const arch_ops *> g_test_arch{nullptr};
#endif

}  // namespace

#ifdef AURALITH_TEST_SEAMS
void register_test_arch(const arch_ops *ops) { g_test_arch.store(ops); }
#endif

// The array has kArchCount entries and no terminator, so callers must bound their loop by that
// count.
const arch_ops *const *arch_registry() { return kRegistry; }

const arch_ops *find_arch(const char *name) {
    if (!name) return nullptr;
    for (const arch_ops *ops : kRegistry) {
        if (ops && ops->name && std::strcmp(ops->name, name) == 0) return ops;
    }
#ifdef AURALITH_TEST_SEAMS
    // Asked after the table, so a test record cannot shadow a built-in name.
    const arch_ops *test = g_test_arch.load();
    if (test && test->name && std::strcmp(test->name, name) == 0) return test;
#endif
    return nullptr;
}

}  // namespace auralith
