// Hostile model files for every built family: each key of the family's tiny
// model removed, retyped and pushed out of range, each tensor removed,
// reshaped and retyped. A load may accept the change or refuse it, but a
// refusal always says why and nothing crashes. Then the faults found with
// such files, each refused at load with its status and line.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "auralith.h"
#include "family_fixtures.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "model/model.h"
#include "temp_dir.h"

namespace fx = vellicor::fixtures;

namespace {

struct Outcome {
    auralith_status status = AURALITH_STATUS_OK;
    std::string log;
    bool said_why = false;  // a level-3 line
};

Outcome load(const std::string &path) {
    LogCapture capture;
    auralith_model *model = nullptr;
    Outcome o;
    o.status = auralith_model_load_file(path.c_str(), nullptr, &model);
    if (model) auralith_model_free(model);
    o.log = capture.joined();
    for (const auto &[level, text] : capture.lines()) o.said_why = o.said_why || level == AURALITH_LOG_ERROR;
    return o;
}

Outcome load_mutated(const fx::FamilyFixture &family, const std::string &path,
                     const std::function<void(fx::ModelWriter &)> &change) {
    fx::ModelWriter f;
    family.fill(f);
    change(f);
    if (!f.write(path)) return {AURALITH_STATUS_FILE_NOT_FOUND, "write failed", false};
    return load(path);
}

// Another GGUF type in the key's place.
void retype(gguf_context *k, const std::string &key) {
    const int64_t id = gguf_find_key(k, key.c_str());
    const gguf_type type = gguf_get_kv_type(k, id);
    gguf_remove_key(k, key.c_str());
    if (type == GGUF_TYPE_STRING)
        gguf_set_val_u32(k, key.c_str(), 7);
    else
        gguf_set_val_str(k, key.c_str(), "7");
}

// Values past what any check allows, for the scalar types that have them.
std::vector<std::function<void(gguf_context *)>> out_of_range(gguf_context *k, const std::string &key) {
    const gguf_type type = gguf_get_kv_type(k, gguf_find_key(k, key.c_str()));
    std::vector<std::function<void(gguf_context *)>> out;
    if (type == GGUF_TYPE_UINT32) {
        for (uint32_t v : {0u, 0x7FFFFFFFu, 0xFFFFFFFFu})
            out.push_back([key, v](gguf_context *c) { gguf_set_val_u32(c, key.c_str(), v); });
    } else if (type == GGUF_TYPE_FLOAT32) {
        for (float v : {std::nanf(""), -1e30f, 1e30f})
            out.push_back([key, v](gguf_context *c) { gguf_set_val_f32(c, key.c_str(), v); });
    }
    return out;
}

class HostileFile : public testing::TestWithParam<fx::FamilyFixture> {};

std::string family_name(const testing::TestParamInfo<fx::FamilyFixture> &info) { return info.param.arch; }

// Every family the registry can load has a tiny model here.
TEST(HostileFileTable, CoversEveryFamilyWithALoadHook) {
    for (const auralith::arch_ops *const *r = auralith::arch_registry();
         r != auralith::arch_registry() + auralith::kArchCount; ++r) {
        if (*r && (*r)->load) EXPECT_NE(fx::family_fixture((*r)->name), nullptr) << (*r)->name;
    }
}

TEST_P(HostileFile, TheTinyModelLoads) {
    TempDir dir;
    const Outcome o = load_mutated(GetParam(), dir.file("m.gguf"), [](fx::ModelWriter &) {});
    EXPECT_EQ(o.status, AURALITH_STATUS_OK) << o.log;
}

TEST_P(HostileFile, EveryKeyRemovedRetypedOrOutOfRangeIsAcceptedOrRefusedWithAReason) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    fx::ModelWriter base;
    GetParam().fill(base);
    std::vector<std::string> keys;
    for (int64_t i = 0; i < gguf_get_n_kv(base.keys()); ++i) keys.emplace_back(gguf_get_key(base.keys(), i));
    for (const std::string &key : keys) {
        SCOPED_TRACE(key);
        std::vector<std::pair<const char *, std::function<void(fx::ModelWriter &)>>> changes = {
            {"removed", [&](fx::ModelWriter &f) { gguf_remove_key(f.keys(), key.c_str()); }},
            {"retyped", [&](fx::ModelWriter &f) { retype(f.keys(), key); }},
        };
        for (auto &set : out_of_range(base.keys(), key)) {
            changes.emplace_back("out of range", [set](fx::ModelWriter &f) { set(f.keys()); });
        }
        for (const auto &[what, change] : changes) {
            const Outcome o = load_mutated(GetParam(), path, change);
            EXPECT_TRUE(o.status == AURALITH_STATUS_OK || o.said_why) << what << ": status " << o.status;
        }
    }
}

TEST_P(HostileFile, EveryTensorMissingReshapedOrRetypedIsRefusedWithAReason) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    fx::ModelWriter base;
    GetParam().fill(base);
    for (const fx::WriterTensor &t : base.tensors()) {
        SCOPED_TRACE(t.name);
        const std::string name = t.name;
        const Outcome missing = load_mutated(GetParam(), path, [&](fx::ModelWriter &f) { f.remove(name); });
        EXPECT_NE(missing.status, AURALITH_STATUS_OK);
        EXPECT_NE(missing.log.find(name), std::string::npos) << missing.log;

        const Outcome reshaped = load_mutated(GetParam(), path, [&](fx::ModelWriter &f) {
            fx::WriterTensor &x = *f.find(name);
            std::vector<int64_t> shape = x.shape;
            shape[0] += 1;
            size_t n = 1;
            for (int64_t d : shape) n *= size_t(d);
            f.add(name, shape, GGML_TYPE_F32, std::vector<float>(n, 0.25f));
        });
        EXPECT_NE(reshaped.status, AURALITH_STATUS_OK);
        EXPECT_TRUE(reshaped.said_why) << reshaped.log;

        // Half-precision brain floats: a matrix may take them, nothing else.
        const Outcome retyped = load_mutated(GetParam(), path, [&](fx::ModelWriter &f) {
            fx::WriterTensor x = *f.find(name);
            f.add(name, x.shape, GGML_TYPE_BF16, x.values);
        });
        EXPECT_TRUE(retyped.status == AURALITH_STATUS_OK || retyped.log.find(name) != std::string::npos) << retyped.log;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, HostileFile, testing::ValuesIn(fx::family_fixtures()), family_name);

// Files that loaded and then failed every run, overflowed while loading or
// were refused without a word.
struct Fault {
    const char *name;
    const char *arch;
    std::function<void(fx::ModelWriter &)> change;
    auralith_status status;
    const char *line;
};

void set_u32(fx::ModelWriter &f, const char *key, uint32_t v) { gguf_set_val_u32(f.keys(), key, v); }

TEST(HostileFileFaults, ModelsThatCouldNeverRunAreRefusedAtLoad) {
    const Fault faults[] = {
        {"window of 2^31-1 samples", "whisper",
         [](fx::ModelWriter &f) {
             set_u32(f, "stt.frontend.n_samples", 0x7FFFFFFF);
             set_u32(f, "stt.frontend.hop_length", 715827);
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: frontend hop_length (715827) > n_fft (400)"},
        {"long window at the usual hop", "whisper",
         [](fx::ModelWriter &f) {
             set_u32(f, "stt.frontend.n_samples", 0x7FFFFFFF);
             set_u32(f, "stt.frontend.nb_max_frames", 0x7FFFFFFF / 160);
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: frontend n_samples (2147483647) is not between 1 and 60 s"},
        {"2^31-1 frames per window", "whisper",
         [](fx::ModelWriter &f) { set_u32(f, "stt.frontend.nb_max_frames", 0x7FFFFFFF); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "gives 100 frames, not nb_max_frames (2147483647)"},
        {"one frame per window", "whisper", [](fx::ModelWriter &f) { set_u32(f, "stt.frontend.nb_max_frames", 1); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "not nb_max_frames (1)"},
        {"ten encoder positions", "whisper",
         [](fx::ModelWriter &f) { set_u32(f, "stt.whisper.encoder.max_source_positions", 10); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "a window of 100 frames needs 50 encoder positions, the encoder has 10"},
        {"one decoder position", "whisper",
         [](fx::ModelWriter &f) { set_u32(f, "stt.whisper.decoder.max_target_positions", 1); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "decoder max_target_positions (1) cannot hold the task prompt"},
        {"hop of 2^31-1", "whisper", [](fx::ModelWriter &f) { set_u32(f, "stt.frontend.hop_length", 0x7FFFFFFF); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "frontend hop_length (2147483647) > n_fft (400)"},
        {"two-point transform, one-sample hop", "whisper",
         [](fx::ModelWriter &f) {
             set_u32(f, "stt.frontend.n_fft", 2);
             set_u32(f, "stt.frontend.win_length", 2);
             set_u32(f, "stt.frontend.hop_length", 1);
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "gives 16000 frames, not nb_max_frames (100)"},
        {"cohere hop past the transform", "cohere_asr",
         [](fx::ModelWriter &f) { set_u32(f, "stt.frontend.hop_length", 65536); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "cohere: frontend hop_length (65536) > n_fft (512)"},
        {"llama tokenizer", "cohere_asr",
         [](fx::ModelWriter &f) { gguf_set_val_str(f.keys(), "tokenizer.ggml.model", "llama"); },
         AURALITH_STATUS_NOT_IMPLEMENTED, "tokenizer.load: unsupported tokenizer.ggml.model \"llama\""},
        {"llama tokenizer", "whisper",
         [](fx::ModelWriter &f) { gguf_set_val_str(f.keys(), "tokenizer.ggml.model", "llama"); },
         AURALITH_STATUS_NOT_IMPLEMENTED, "tokenizer.load: unsupported tokenizer.ggml.model \"llama\""},
    };
    TempDir dir;
    for (const Fault &c : faults) {
        SCOPED_TRACE(std::string(c.arch) + ": " + c.name);
        const Outcome o = load_mutated(*fx::family_fixture(c.arch), dir.file("m.gguf"), c.change);
        EXPECT_EQ(o.status, c.status) << o.log;
        EXPECT_NE(o.log.find(c.line), std::string::npos) << o.log;
    }
    // Nothing above got as far as sizing a window.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss, 1024L * 1024L) << "peak resident set in KiB";
}

// A legacy file whose width is 2^30: four times it overflowed int32.
TEST(HostileFileFaults, ALegacyWidthPastALayerIsRefused) {
    TempDir dir;
    fx::ModelWriter f;
    whisper_test::Dims d;
    d.d_model = 8;
    d.ffn = 32;
    d.enc_layers = 1;
    d.dec_layers = 1;
    whisper_test::fill_model(f, d, GGML_TYPE_F16, GGML_TYPE_F16, 3);
    whisper_test::Dims header = d;
    header.d_model = 1 << 30;
    const std::string path = dir.file("wide.bin");
    ASSERT_TRUE(fx::write_bytes(path, whisper_test::legacy_bin(f, header)));
    const Outcome o = load(path);
    EXPECT_EQ(o.status, AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_NE(o.log.find("whisper-bin: n_audio_state=1073741824 n_text_state=1073741824 exceed the 65536"),
              std::string::npos)
        << o.log;
}

}  // namespace
