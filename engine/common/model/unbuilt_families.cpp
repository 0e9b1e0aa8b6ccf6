// Records of the families this engine does not carry yet: each is found by its
// name and has no load hook, so loading its file answers "not implemented". A
// family that gets built moves its record into its own folder.
#include "model/model.h"
#include "model/registry_records.h"

namespace auralith {
namespace {

constexpr arch_ops unbuilt(const char *name) {
    arch_ops ops{};
    ops.name = name;
    return ops;
}

}  // namespace

const arch_ops voxtral_ops = unbuilt("voxtral");
const arch_ops voxtral_realtime_ops = unbuilt("voxtral_realtime");
const arch_ops moonshine_ops = unbuilt("moonshine");
const arch_ops moonshine_streaming_ops = unbuilt("moonshine_streaming");
const arch_ops granite_speech_ops = unbuilt("granite_speech");
const arch_ops moss_ops = unbuilt("moss");

}  // namespace auralith
