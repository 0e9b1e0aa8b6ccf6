// One record per architecture; each family defines its own.
#pragma once

#include "model/model.h"

namespace auralith {

// A const object at namespace scope has internal linkage unless it was declared extern, so a
// family's defining source needs this declaration in view or an extern of its own. Declaring a
// record here does not make it findable: find_arch sees only what kRegistry lists.
extern const arch_ops parakeet_ops;
extern const arch_ops cohere_asr_ops;
extern const arch_ops canary_ops;
extern const arch_ops qwen3_asr_ops;
extern const arch_ops voxtral_ops;
extern const arch_ops voxtral_realtime_ops;
extern const arch_ops canary_qwen_ops;
extern const arch_ops whisper_ops;
extern const arch_ops moonshine_ops;
extern const arch_ops moonshine_streaming_ops;
extern const arch_ops sensevoice_ops;
extern const arch_ops funasr_nano_ops;
extern const arch_ops gigaam_ops;
extern const arch_ops granite_speech_ops;
extern const arch_ops granite_speech_nar_ops;
extern const arch_ops medasr_ops;
extern const arch_ops moss_ops;
extern const arch_ops sortformer_ops;
extern const arch_ops granite_speech5_ctc_ops;
extern const arch_ops ecapa_tdnn_ops;
extern const arch_ops silero_vad_ops;
extern const arch_ops smart_turn_ops;
extern const arch_ops sava_ops;

}  // namespace auralith
