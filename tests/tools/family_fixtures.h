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
#include "cohere_fixture.h"
#include "model_writer.h"
#include "parakeet_fixture.h"
#include "sortformer_fixture.h"
#include "whisper_fixture.h"

namespace vellicor::fixtures {

struct FamilyFixture {
    const char *arch;
    void (*fill)(ModelWriter &file);
    // The family's run extension for runs that repeat exactly (no sampled
    // fallback); null when plain runs already do.
    const void *(*exact_runs)() = nullptr;
};

// Test names and messages show the row by its architecture.
inline void PrintTo(const FamilyFixture &f, std::ostream *out) { *out << f.arch; }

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
    };
    return f;
}

inline const FamilyFixture *family_fixture(const std::string &arch) {
    for (const FamilyFixture &f : family_fixtures())
        if (arch == f.arch) return &f;
    return nullptr;
}

// A copy of a writer's keys and tensors.
inline void copy_model(ModelWriter &to, ModelWriter &from) {
    gguf_set_kv(to.keys(), from.keys());
    to.tensors() = from.tensors();
}

}  // namespace vellicor::fixtures
