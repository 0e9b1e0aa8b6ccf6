// The tiny valid model of every built family. The family-load fuzzer and the
// hostile-file suite iterate this table and check that every family with a
// load hook in the registry has its row, so a new family is covered by
// adding one here.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "auralith.h"
#include "canary_fixture.h"
#include "canary_qwen_fixture.h"
#include "cohere_fixture.h"
#include "ecapa_tdnn_fixture.h"
#include "funasr_nano_fixture.h"
#include "gigaam_fixture.h"
#include "granite_speech5_ctc_fixture.h"
#include "granite_speech_fixture.h"
#include "granite_speech_nar_fixture.h"
#include "medasr_fixture.h"
#include "model_writer.h"
#include "moonshine_fixture.h"
#include "moonshine_streaming_fixture.h"
#include "moss_fixture.h"
#include "parakeet_fixture.h"
#include "qwen3_asr_fixture.h"
#include "sava_fixture.h"
#include "sensevoice_fixture.h"
#include "silero_vad_fixture.h"
#include "smart_turn_fixture.h"
#include "sortformer_fixture.h"
#include "voxtral_fixture.h"
#include "voxtral_realtime_fixture.h"
#include "whisper_fixture.h"

namespace vellicor::fixtures {

struct FamilyFixture {
    const char *arch;
    void (*fill)(ModelWriter &file);
    // The family's run extension for runs that repeat exactly (no sampled
    // fallback); null when plain runs already do.
    const void *(*exact_runs)() = nullptr;
    // A variant of the family's model (null: the family's own row).
    const char *variant = nullptr;
    std::string label() const { return variant ? std::string(arch) + "_" + variant : std::string(arch); }
};

// Test names and messages show the row by its architecture and variant.
inline void PrintTo(const FamilyFixture &f, std::ostream *out) { *out << f.label(); }

inline const std::vector<FamilyFixture> &family_fixtures() {
    static const std::vector<FamilyFixture> f = {
        {"cohere_asr",
         [](ModelWriter &file) {
             cohere_test::Dims d;
             d.enc_layers = 1;
             d.dec_layers = 1;
             d.max_seq_len = 16;
             d.pos_emb_max_len = 64;
             cohere_test::fill_model(file, d, GGML_TYPE_F32, GGML_TYPE_F32, 5);
         }},
        {"canary",
         [](ModelWriter &file) {
             canary_test::Dims d;
             d.enc_layers = 1;
             d.dec_layers = 1;
             d.max_position = 16;
             d.pos_emb_max_len = 64;
             canary_test::fill_model(file, d, GGML_TYPE_F32, GGML_TYPE_F32, 5);
         }},
        {"canary_qwen",
         [](ModelWriter &file) { canary_qwen_test::fill_model(file, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5); }},
        {"qwen3_asr", [](ModelWriter &file) { qwen3_asr_test::fill_model(file, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5); }},
        {"voxtral", [](ModelWriter &file) { voxtral_test::fill_model(file, {}, GGML_TYPE_F32, GGML_TYPE_F16, 5); }},
        {"moss",
         [](ModelWriter &file) {
             moss_test::Dims d;
             d.enc_layers = 1;
             d.dec_layers = 1;
             moss_test::fill_model(file, d, GGML_TYPE_F32, GGML_TYPE_F32, 5);
             // Optional: the front end computes its own when they are absent.
             file.remove("frontend.mel_filterbank");
             file.remove("frontend.window");
         }},
        {"voxtral_realtime",
         [](ModelWriter &file) { voxtral_realtime_test::fill_model(file, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5); }},
        {"granite_speech",
         [](ModelWriter &file) { granite_speech_test::fill_model(file, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5); }},
        {"moonshine", [](ModelWriter &file) { moonshine_test::fill_model(file, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5); }},
        {"moonshine_streaming",
         [](ModelWriter &file) {
             // Frames of 320 samples: the shared clips of 1.2 s fit the 64 positions;
             // with "hello" as the end token its transcripts end within their caps.
             moonshine_streaming_test::Dims d;
             d.frame_len = 80;
             d.eos = 11;
             moonshine_streaming_test::fill_model(file, d, GGML_TYPE_F32, GGML_TYPE_F32, 6);
         }},
        {"whisper",
         [](ModelWriter &file) {
             // Narrow, with a one-second window: the 51,865-token embedding and a
             // 30-s window would make each load and run cost ten times more.
             whisper_test::Dims d;
             d.d_model = 8;
             d.ffn = 16;
             d.enc_layers = 1;
             d.dec_layers = 1;
             d.source_positions = 50;
             d.target_positions = 16;
             whisper_test::fill_model(file, d, GGML_TYPE_F16, GGML_TYPE_F32, 5);
             gguf_set_val_u32(file.keys(), "stt.frontend.chunk_length", 1);
             gguf_set_val_u32(file.keys(), "stt.frontend.n_samples", 16000);
             gguf_set_val_u32(file.keys(), "stt.frontend.nb_max_frames", 100);
         },
         [] {
             static const auralith_whisper_run_ext ext = [] {
                 auralith_whisper_run_ext e;
                 auralith_whisper_run_ext_init(&e);
                 e.temperature_step = 0.0f;
                 return e;
             }();
             return static_cast<const void *>(&ext);
         }},
        {"parakeet",
         [](ModelWriter &file) {
             parakeet_test::Dims d;
             parakeet_test::fill_model(file, d, GGML_TYPE_F16, GGML_TYPE_F32, 5);
         }},
        {"sortformer", [](ModelWriter &file) { sortformer_test::fill_model(file, {}, 5); }},
        {"silero_vad", [](ModelWriter &file) { silero_vad_test::fill_model(file, silero_vad_test::tiny(), 5); }},
        {"ecapa_tdnn",
         [](ModelWriter &file) { ecapa_tdnn_test::fill_model(file, {}, GGML_TYPE_F32, GGML_TYPE_F16, 5); }},
        {"sava", [](ModelWriter &file) { sava_test::fill_model(file, {}, 5); }},
        {"smart_turn",
         [](ModelWriter &file) { smart_turn_test::fill_model(file, {}, GGML_TYPE_F16, GGML_TYPE_F32, 5); }},
        {"funasr_nano",
         [](ModelWriter &file) { funasr_nano_test::fill_model(file, {}, GGML_TYPE_F32, GGML_TYPE_F16, 5); }},
        {"sensevoice",
         [](ModelWriter &file) { sensevoice_test::fill_model(file, {}, GGML_TYPE_F32, GGML_TYPE_F16, 5); }},
        {"gigaam", [](ModelWriter &file) { gigaam_test::fill_model(file, {}); }},
        {"gigaam",
         [](ModelWriter &file) {
             gigaam_test::Dims d;
             d.ctc = false;
             gigaam_test::fill_model(file, d);
         },
         nullptr, "rnnt"},
        {"medasr", [](ModelWriter &file) { medasr_test::fill_model(file, {}); }},
        {"granite_speech5_ctc", [](ModelWriter &file) { granite5_ctc_test::fill_model(file, {}); }},
        {"granite_speech_nar", [](ModelWriter &file) { granite_nar_test::fill_model(file, {}); }},
    };
    return f;
}

// The Parakeet models whose keys and tensors take other roads: streaming
// (cache-aware and buffered), the VAD head, prompts, speaker kernels with
// the diarizer embedded, and the diarizer embedded in a plain model.
namespace parakeet_variant {

inline void streaming_keys(gguf_context *k) {
    gguf_set_val_i32(k, "stt.parakeet.encoder.streaming.sampling_frames_first", 1);
    gguf_set_val_i32(k, "stt.parakeet.encoder.streaming.pre_encode_cache_size", 9);
    gguf_set_val_i32(k, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2);
}

inline void set_i32s(gguf_context *k, const char *key, const std::vector<int32_t> &v) {
    gguf_set_arr_data(k, key, GGUF_TYPE_INT32, v.data(), v.size());
}

inline void cache_aware(ModelWriter &f) {
    parakeet_test::Dims d = parakeet_test::cache_aware({}, 4, 1);
    parakeet_test::fill_model(f, d, GGML_TYPE_F16, GGML_TYPE_F32, 5);
    streaming_keys(f.keys());
    set_i32s(f.keys(), "stt.parakeet.encoder.att_context_size_choices", {4, 1, 4, 0});
}

inline void buffered(ModelWriter &f) {
    parakeet_test::Dims d;
    d.head = parakeet_test::kRnnt;
    d.att_style = "chunked_limited_with_rc";
    d.att_left = 70;
    d.att_right = 7;
    parakeet_test::fill_model(f, d, GGML_TYPE_F16, GGML_TYPE_F32, 5);
    set_i32s(f.keys(), "stt.parakeet.encoder.att_chunk_left_choices", {4, 70});
    set_i32s(f.keys(), "stt.parakeet.encoder.att_chunk_chunk_choices", {2, 14});
    set_i32s(f.keys(), "stt.parakeet.encoder.att_chunk_right_choices", {1, 7});
}

inline void vad(ModelWriter &f) {
    parakeet_test::Dims d;
    d.vad = true;
    parakeet_test::fill_model(f, d, GGML_TYPE_F16, GGML_TYPE_F32, 5);
}

inline void prompted(ModelWriter &f) {
    parakeet_test::Dims d;
    d.prompts = 2;
    d.head = parakeet_test::kCtc;
    parakeet_test::fill_model(f, d, GGML_TYPE_F16, GGML_TYPE_F32, 5);
}

inline void multitalker(ModelWriter &f) {
    parakeet_test::Dims d = parakeet_test::cache_aware({}, 4, 1);
    d.head = parakeet_test::kRnnt;
    d.spk_kernels = true;
    d.bg_kernel = true;
    parakeet_test::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 5);
    streaming_keys(f.keys());
    gguf_set_val_bool(f.keys(), "stt.parakeet.diarizer.embedded", true);
    sortformer_test::Dims sd;
    sd.num_mels = d.num_mels;
    sortformer_test::set_keys(f.keys(), sd, false);
    sortformer_test::add_tensors(f, sd, "sortformer.", 6);
}

inline void diarizer(ModelWriter &f) { sortformer_test::fill_embedded(f, {}, "", 5); }

}  // namespace parakeet_variant

inline const std::vector<FamilyFixture> &model_variants() {
    static const std::vector<FamilyFixture> v = {
        {"parakeet", parakeet_variant::cache_aware, nullptr, "cache_aware"},
        {"parakeet", parakeet_variant::buffered, nullptr, "buffered"},
        {"parakeet", parakeet_variant::vad, nullptr, "vad"},
        {"parakeet", parakeet_variant::prompted, nullptr, "prompted"},
        {"parakeet", parakeet_variant::multitalker, nullptr, "multitalker"},
        {"parakeet", parakeet_variant::diarizer, nullptr, "diarizer"},
    };
    return v;
}

// Every family's row, then the variants.
inline const std::vector<FamilyFixture> &all_model_rows() {
    static const std::vector<FamilyFixture> rows = [] {
        std::vector<FamilyFixture> r = family_fixtures();
        r.insert(r.end(), model_variants().begin(), model_variants().end());
        return r;
    }();
    return rows;
}

inline const FamilyFixture *family_fixture(const std::string &arch) {
    for (const FamilyFixture &f : family_fixtures())
        if (arch == f.arch) return &f;
    return nullptr;
}

// A row by its label: an architecture, or an architecture and a variant.
inline const FamilyFixture *model_row(const std::string &label) {
    for (const FamilyFixture &f : all_model_rows())
        if (label == f.label()) return &f;
    return nullptr;
}

// A copy of a writer's keys and tensors.
inline void copy_model(ModelWriter &to, ModelWriter &from) {
    gguf_set_kv(to.keys(), from.keys());
    to.tensors() = from.tensors();
}

}  // namespace vellicor::fixtures
