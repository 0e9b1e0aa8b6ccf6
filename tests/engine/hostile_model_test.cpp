// Hostile model files for every built family: each key of the family's tiny
// model removed, retyped and pushed out of range, each tensor removed,
// reshaped and retyped. A load may accept the change or refuse it, but a
// refusal always says why and nothing crashes. Then the faults found with
// such files, each refused at load with its status and line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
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
#include "test_audio.h"

namespace fx = vellicor::fixtures;

namespace {

// The defaults describe a quiet success: status OK, an empty log and no reason given. The tests
// judge a load by these three fields alone, since the model itself is already freed by then.
struct Outcome {
    auralith_status status = AURALITH_STATUS_OK;
    std::string log;
    bool said_why = false;  // a level-3 line
};

// Loads one file, frees the model and returns what was logged on the way. The capture is created
// before the load and read after the free, so lines written by either step can end up in the log.
Outcome load(const std::string &path) {
    LogCapture capture;
    auralith_model *model = nullptr;
    Outcome o;
    o.status = auralith_model_load_file(path.c_str(), nullptr, &model);
    // Freed whenever the load hands a model back, whatever the status says. The suites load
    // hundreds of files in one process, so models left behind would add up.
    if (model) auralith_model_free(model);
    o.log = capture.joined();
    // One error line anywhere in the log is enough, because the flag stays true once it is set.
    // Warnings and information lines do not count as a reason.
    for (const auto &[level, text] : capture.lines()) o.said_why = o.said_why || level == AURALITH_LOG_ERROR;
    return o;
}

Outcome load_mutated(const fx::FamilyFixture &family, const std::string &path,
                     const std::function<void(fx::ModelWriter &)> &change) {
    // The writer is new on each call, so a change made for one file cannot leak into the next one.
    fx::ModelWriter f;
    family.fill(f);
    change(f);
    // A failed write must not pass for a refusal by the loader. It returns a failing status with
    // said_why false and a log without any expected line, so the checks that look for a reason, a
    // tensor name or a fault's line still fail.
    if (!f.write(path)) return {AURALITH_STATUS_FILE_NOT_FOUND, "write failed", false};
    return load(path);
}

// The same, from a model already filled: the suites below change one model hundreds of ways.
Outcome load_mutated(const fx::ModelWriter &base, const std::string &path,
                     const std::function<void(fx::ModelWriter &)> &change) {
    // The change is applied to a copy. The caller's base stays as it was filled, which lets the
    // tests walk base.keys() and base.tensors() while they make altered files from it.
    fx::ModelWriter f;
    f.copy_from(base);
    change(f);
    if (!f.write(path)) return {AURALITH_STATUS_FILE_NOT_FOUND, "write failed", false};
    return load(path);
}

// Another GGUF type in the key's place.
void retype(gguf_context *k, const std::string &key) {
    // The type has to be read before the key is removed, since the id is a position in the key
    // list and means nothing for this key afterwards. The key must exist.
    const int64_t id = gguf_find_key(k, key.c_str());
    const gguf_type type = gguf_get_kv_type(k, id);
    gguf_remove_key(k, key.c_str());
    // The new type differs from the old one in each case: a string becomes the uint32 7, and
    // anything else, arrays and booleans included, becomes the string "7". A loader that reads the
    // value without checking its type would therefore misread it.
    if (type == GGUF_TYPE_STRING)
        gguf_set_val_u32(k, key.c_str(), 7);
    else
        gguf_set_val_str(k, key.c_str(), "7");
}

// Values past what any check allows, for the scalar types that have them.
std::vector<std::function<void(gguf_context *)>> out_of_range(gguf_context *k, const std::string &key) {
    // The context k is used only to look up the type. The returned functions own copies of the key
    // and the value, so they can be run later and on another context, such as that of a copied
    // model.
    const gguf_type type = gguf_get_kv_type(k, gguf_find_key(k, key.c_str()));
    std::vector<std::function<void(gguf_context *)>> out;
    if (type == GGUF_TYPE_UINT32) {
        // Zero is for counts and divisors, 0x7FFFFFFF is the largest value that still fits an
        // int32, and 0xFFFFFFFF becomes -1 when it is converted to one.
        for (uint32_t v : {0u, 0x7FFFFFFFu, 0xFFFFFFFFu})
            out.push_back([key, v](gguf_context *c) { gguf_set_val_u32(c, key.c_str(), v); });
    } else if (type == GGUF_TYPE_INT32) {
        // The small negative is -2 and not -1 because -1 is a legal setting for some keys, such as
        // the attention contexts of parakeet further down.
        for (int32_t v : {-2, INT32_MIN, 0x7FFFFFFE})
            out.push_back([key, v](gguf_context *c) { gguf_set_val_i32(c, key.c_str(), v); });
    } else if (type == GGUF_TYPE_FLOAT32) {
        // NaN compares false with everything, so a check written as "refuse if v <= 0" lets it
        // through. The two large values are finite and test the range itself.
        for (float v : {std::nanf(""), -1e30f, 1e30f})
            out.push_back([key, v](gguf_context *c) { gguf_set_val_f32(c, key.c_str(), v); });
    }
    // Strings, booleans, arrays and other number types leave the list empty, so those keys are
    // only removed and retyped by the suite.
    return out;
}

// Carries no state of its own. The parameter is one fixture row, and each test fills its models
// from GetParam().
class HostileFile : public testing::TestWithParam<fx::FamilyFixture> {};

// gtest appends this to the test name, so labels must be unique within one instantiation and hold
// only letters, digits and underscores.
std::string family_name(const testing::TestParamInfo<fx::FamilyFixture> &info) { return info.param.label(); }

// Every family the registry can load has a tiny model here.
TEST(HostileFileTable, CoversEveryFamilyWithALoadHook) {
    // Walks the registry as an array of pointers, in which a slot may be null. Null slots and
    // families without a load hook need no fixture and are passed over below.
    for (const auralith::arch_ops *const *r = auralith::arch_registry();
         r != auralith::arch_registry() + auralith::kArchCount; ++r) {
        // Printing the name in the failure message tells whoever adds a family which fixture row
        // is still needed.
        if (*r && (*r)->load) EXPECT_NE(fx::family_fixture((*r)->name), nullptr) << (*r)->name;
    }
    // And every row is a family the registry loads.
    for (const fx::FamilyFixture &f : fx::family_fixtures()) {
        // The opposite direction, looked up by the row's arch. A fixture for a family that is not
        // built in, or that has no load hook, would otherwise make the suite test nothing but
        // "unknown model" refusals.
        const auralith::arch_ops *ops = auralith::find_arch(f.arch);
        EXPECT_TRUE(ops && ops->load) << f.arch;
    }
}

// The baseline for the two tests after it: since the unchanged model loads, a refusal there comes
// from the change and not from a broken fixture.
TEST_P(HostileFile, TheTinyModelLoads) {
    TempDir dir;
    const Outcome o = load_mutated(GetParam(), dir.file("m.gguf"), [](fx::ModelWriter &) {});
    EXPECT_EQ(o.status, AURALITH_STATUS_OK) << o.log;
}

// Builds the base model once, then writes and loads one file per change. A uint32 key gets five
// files (removed, retyped and three values), a string key only two.
TEST_P(HostileFile, EveryKeyRemovedRetypedOrOutOfRangeIsAcceptedOrRefusedWithAReason) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    fx::ModelWriter base;
    GetParam().fill(base);
    std::vector<std::string> keys;
    // The names are copied into strings of their own, so the loop does not depend on pointers into
    // the gguf context.
    for (int64_t i = 0; i < gguf_get_n_kv(base.keys()); ++i) keys.emplace_back(gguf_get_key(base.keys(), i));
    for (const std::string &key : keys) {
        SCOPED_TRACE(key);
        // These two functions hold key by reference. That is sound because the list lives for one
        // pass of the loop and is used up before key moves on.
        std::vector<std::pair<const char *, std::function<void(fx::ModelWriter &)>>> changes = {
            {"removed", [&](fx::ModelWriter &f) { gguf_remove_key(f.keys(), key.c_str()); }},
            {"retyped", [&](fx::ModelWriter &f) { retype(f.keys(), key); }},
        };
        // Asked of the base model, whose key still has its original type. Each resulting function
        // is then applied to a fresh copy.
        for (auto &set : out_of_range(base.keys(), key)) {
            changes.emplace_back("out of range", [set](fx::ModelWriter &f) { set(f.keys()); });
        }
        for (const auto &[what, change] : changes) {
            const Outcome o = load_mutated(base, path, change);
            // Both outcomes are fine, since some keys are optional and some extreme values are
            // legal. What fails is a refusal without an error line. A crash ends the whole test
            // program, and the traced key is then not printed.
            EXPECT_TRUE(o.status == AURALITH_STATUS_OK || o.said_why) << what << ": status " << o.status;
        }
    }
}

// Three files per tensor. Missing and reshaped must be refused, while a change of type may be
// accepted. The tensors are walked in the base model, which the loads never alter.
TEST_P(HostileFile, EveryTensorMissingReshapedOrRetypedIsRefusedWithAReason) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    fx::ModelWriter base;
    GetParam().fill(base);
    for (const fx::WriterTensor &t : base.tensors()) {
        SCOPED_TRACE(t.name);
        const std::string name = t.name;
        const Outcome missing = load_mutated(base, path, [&](fx::ModelWriter &f) { f.remove(name); });
        EXPECT_NE(missing.status, AURALITH_STATUS_OK);
        // An error line alone is not enough here: the log must name the missing tensor, so that a
        // user can tell what the file lacks.
        EXPECT_NE(missing.log.find(name), std::string::npos) << missing.log;

        const Outcome reshaped = load_mutated(base, path, [&](fx::ModelWriter &f) {
            fx::WriterTensor &x = *f.find(name);
            std::vector<int64_t> shape = x.shape;
            // Only the first dimension grows, by one: a shape of {4, 3} becomes {5, 3}, and the
            // data is sized to match with 15 values. The file itself stays well formed, so it is
            // the loader's shape check that has to refuse it.
            shape[0] += 1;
            // The count is recomputed from the new shape, since the old values would be too few
            // for it.
            size_t n = 1;
            for (int64_t d : shape) n *= size_t(d);
            f.add(name, shape, GGML_TYPE_F32, std::vector<float>(n, 0.25f));
        });
        EXPECT_NE(reshaped.status, AURALITH_STATUS_OK);
        EXPECT_TRUE(reshaped.said_why) << reshaped.log;

        // Half-precision brain floats: a matrix may take them, nothing else.
        const Outcome retyped = load_mutated(base, path, [&](fx::ModelWriter &f) {
            // Taken as a copy, not a reference, because add() works on the same writer that holds
            // the tensor.
            fx::WriterTensor x = *f.find(name);
            f.add(name, x.shape, GGML_TYPE_BF16, x.values);
        });
        // Unlike the two checks above, OK is a valid answer. If the type is refused, the log has
        // to contain the tensor's name.
        EXPECT_TRUE(retyped.status == AURALITH_STATUS_OK || retyped.log.find(name) != std::string::npos) << retyped.log;
    }
}

// One set of tests runs over two tables. The prefixes Families and Variants keep the names apart,
// so a label may occur in both without a clash.
INSTANTIATE_TEST_SUITE_P(Families, HostileFile, testing::ValuesIn(fx::family_fixtures()), family_name);
INSTANTIATE_TEST_SUITE_P(Variants, HostileFile, testing::ValuesIn(fx::model_variants()), family_name);

// Files that loaded and then failed every run, overflowed while loading or
// were refused without a word.
struct Fault {
    // Used only in the trace of a failure, together with the row. Two faults may share a name, as
    // the two llama tokenizer entries do.
    const char *name;
    const char *row;  // the model's label in the fixture registry
    std::function<void(fx::ModelWriter &)> change;
    auralith_status status;
    // Searched for as a substring of the log, so an entry may give just the telling part, such as
    // "not nb_max_frames (1)".
    const char *line;
};

// Sets the value whether or not the fixture has the key already, so a fault can also add a key
// that the tiny model leaves out.
void set_u32(fx::ModelWriter &f, const char *key, uint32_t v) { gguf_set_val_u32(f.keys(), key, v); }

// Each fault's file is refused with its status and line.
template <size_t N>
void expect_refused(const Fault (&faults)[N]) {
    // Taking the array by reference lets N be deduced, so a table can grow without a count to
    // maintain. All faults write to the same path in turn, each file replacing the one before.
    TempDir dir;
    for (const Fault &c : faults) {
        SCOPED_TRACE(std::string(c.row) + ": " + c.name);
        // The row must be a label known to the fixture registry, because the pointer that
        // model_row returns is dereferenced at once.
        const Outcome o = load_mutated(*fx::model_row(c.row), dir.file("m.gguf"), c.change);
        // The exact status is compared, not just a failure. An unsupported tokenizer, for example,
        // must answer NOT_IMPLEMENTED and not a general load error.
        EXPECT_EQ(o.status, c.status) << o.log;
        EXPECT_NE(o.log.find(c.line), std::string::npos) << o.log;
    }
}

TEST(HostileFileFaults, ModelsThatCouldNeverRunAreRefusedAtLoad) {
    // The whisper numbers follow from the tiny model's window: 16000 samples at a hop of 160 give
    // 100 frames, and those need 50 encoder positions. Each entry breaks one of these relations.
    const Fault faults[] = {
        {"window of 2^31-1 samples", "whisper",
         [](fx::ModelWriter &f) {
             // The pair is chosen to look plausible: 2147483647 / 715827 is 3000 whole frames. It
             // is the hop, longer than the transform of 400, that gives the file away.
             set_u32(f, "stt.frontend.n_samples", 0x7FFFFFFF);
             set_u32(f, "stt.frontend.hop_length", 715827);
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: frontend hop_length (715827) > n_fft (400)"},
        {"long window at the usual hop", "whisper",
         [](fx::ModelWriter &f) {
             // Both keys move together: 2147483647 / 160 is 13421772 frames, so the window and the
             // frame count agree. Only the limit on length is left to refuse it, 60 s being 960000
             // samples at 16 kHz.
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
             // Transform, window and hop shrink together, so the rule that the hop may not exceed
             // n_fft is met. The hop of 1 then turns 16000 samples into 16000 frames, where the
             // file promises 100.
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
    expect_refused(faults);
    // Nothing above got as far as sizing a window.
    rusage usage{};
    // Has to come after the loads. ru_maxrss is the highest value since the process started, so it
    // also covers tests that ran earlier in the same process.
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports KiB, so the limit is 1 GiB. A buffer of 2^31-1 four-byte samples would take
    // about 8 GiB once written, far beyond it.
    EXPECT_LT(usage.ru_maxrss, 1024L * 1024L) << "peak resident set in KiB";
}

void set_i32(fx::ModelWriter &f, const char *key, int32_t v) { gguf_set_val_i32(f.keys(), key, v); }
// The length passed to gguf is in elements, not bytes. gguf copies the data into the context, so
// the vector may end with this call.
void set_i32s(fx::ModelWriter &f, const char *key, std::vector<int32_t> v) {
    gguf_set_arr_data(f.keys(), key, GGUF_TYPE_INT32, v.data(), v.size());
}
// The tensor of that name, its shape kept, in another type.
void retype_tensor(fx::ModelWriter &f, const std::string &name, ggml_type type) {
    // Copied before add() is called on the writer that owns it. The shape stays the same, so the
    // type is the only thing for the loader to object to.
    const fx::WriterTensor t = *f.find(name);
    f.add(name, t.shape, type, t.values);
}

// Files that loaded and then ended the process at their first run (an abort
// in ggml, a null kernel, an uncaught allocation) or took minutes to load:
// every value and type a graph or an allocation relies on is refused at load.
TEST(HostileFileFaults, ModelsThatWouldEndTheProcessAreRefusedAtLoad) {
    // This is 2147483646, the number that the expected lines below spell out.
    constexpr int32_t kHuge = 0x7FFFFFFE;
    const Fault faults[] = {
        {"convolution padding 2 + 1 for a kernel of 3", "parakeet",
         [](fx::ModelWriter &f) {
             // A kernel of 3 at a stride of 1 keeps the number of frames when left and right
             // padding add up to 2. Here 2 + 1 makes the output one frame longer than the input.
             set_i32(f, "stt.parakeet.encoder.conv_context_left", 2);
             set_i32(f, "stt.parakeet.encoder.conv_context_right", 1);
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet: conv_context_left/right (2, 1) do not pad conv_kernel (3)"},
        {"convolution padding below -1", "parakeet_cache_aware",
         [](fx::ModelWriter &f) { set_i32(f, "stt.parakeet.encoder.conv_context_right", -2); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet: conv_context_left/right (2, -2) do not pad conv_kernel (3)"},
        {"attention context left of 2^31-2", "parakeet",
         [](fx::ModelWriter &f) {
             // The right side is set to a legal 0, so the left value is the only fault in the
             // pair.
             set_i32(f, "stt.parakeet.encoder.att_context_left", kHuge);
             set_i32(f, "stt.parakeet.encoder.att_context_right", 0);
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: att_context_left/right (2147483646, 0) must be -1 or between 0 and 4096"},
        {"attention context right of 2^31-2", "parakeet_cache_aware",
         [](fx::ModelWriter &f) { set_i32(f, "stt.parakeet.encoder.att_context_right", kHuge); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: att_context_left/right (4, 2147483646) must be -1 or between 0 and 4096"},
        {"attention context choice of 2^31-2", "parakeet_cache_aware",
         [](fx::ModelWriter &f) {
             // The flat list is read as pairs of left and right. The first pair (4, 1) is legal
             // and the second is not, which shows that later choices are checked as well as the
             // first.
             set_i32s(f, "stt.parakeet.encoder.att_context_size_choices", {4, 1, kHuge, 0});
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: att_context_size_choices entry (2147483646, 0) must be -1 or between 0 and 4096"},
        {"a million speaker-kernel layers", "parakeet_multitalker",
         [](fx::ModelWriter &f) {
             // All entries name layer 0, so the limit of 64 applies to the length of the list and
             // not to the distinct layers in it.
             set_i32s(f, "stt.parakeet.encoder.spk_kernel_layers", std::vector<int32_t>(1000000, 0));
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet: spk_kernel_layers has 1000000 entries (at most 64)"},
        {"speaker head typed I32", "sortformer",
         [](fx::ModelWriter &f) { retype_tensor(f, "diar.spk_head.weight", GGML_TYPE_I32); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "sortformer: tensor diar.spk_head.weight has type i32, not a matrix type"},
        {"embedded projection typed I32", "parakeet_diarizer",
         [](fx::ModelWriter &f) { retype_tensor(f, "sortformer.diar.encoder_proj.weight", GGML_TYPE_I32); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "sortformer: tensor sortformer.diar.encoder_proj.weight has type i32, not a matrix type"},
        {"embedded attention typed I16", "parakeet_multitalker",
         [](fx::ModelWriter &f) { retype_tensor(f, "sortformer.tf.blocks.1.attn.q.weight", GGML_TYPE_I16); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "sortformer: tensor sortformer.tf.blocks.1.attn.q.weight has type i16, not a matrix type"},
        {"token embedding typed I32", "canary",
         [](fx::ModelWriter &f) { retype_tensor(f, "dec.embed.token.weight", GGML_TYPE_I32); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "canary: tensor \"dec.embed.token.weight\" type mismatch"},
        {"token embedding typed I32", "cohere_asr",
         [](fx::ModelWriter &f) { retype_tensor(f, "dec.embed.token.weight", GGML_TYPE_I32); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "cohere: tensor \"dec.embed.token.weight\" type mismatch"},
        {"5000 languages", "canary",
         [](fx::ModelWriter &f) {
             // The strings are all stored before the first pointer is taken. A later push_back
             // could move them, and short strings keep their characters inside the object, so
             // pointers taken earlier would dangle.
             std::vector<std::string> codes;
             for (int i = 0; i < 5000; ++i) codes.push_back("l" + std::to_string(i));
             std::vector<const char *> ptrs;
             for (const std::string &c : codes) ptrs.push_back(c.c_str());
             gguf_set_arr_str(f.keys(), "general.languages", ptrs.data(), ptrs.size());
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "canary: more than 1024 distinct languages"},
        {"subsampling by 4", "parakeet",
         [](fx::ModelWriter &f) { set_u32(f, "stt.parakeet.encoder.subsampling_factor", 4); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet: subsampling_factor (4) is not supported (8)"},
        {"subsampling by 2^31-1", "parakeet_cache_aware",
         [](fx::ModelWriter &f) { set_u32(f, "stt.parakeet.encoder.subsampling_factor", 0x7FFFFFFF); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet: subsampling_factor (2147483647) is not supported (8)"},
        {"buffered chunk of 100000 frames", "parakeet_buffered",
         [](fx::ModelWriter &f) {
             // The legal 2 stands first, so the check has to go through the whole list to find the
             // 100000.
             set_i32s(f, "stt.parakeet.encoder.att_chunk_chunk_choices", {2, 100000});
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices entry 100000 is not between 1 and 1024"},
        {"buffered chunk of no frames", "parakeet_buffered",
         [](fx::ModelWriter &f) { set_i32s(f, "stt.parakeet.encoder.att_chunk_chunk_choices", {0}); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices entry 0 is not between 1 and 1024"},
        {"negative buffered left context", "parakeet_buffered",
         [](fx::ModelWriter &f) {
             // As with the chunk sizes, a legal entry comes first. Zero is allowed for a left
             // context but not for a chunk, hence the different lower bounds in the two lines.
             set_i32s(f, "stt.parakeet.encoder.att_chunk_left_choices", {4, -70});
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: stt.parakeet.encoder.att_chunk_left_choices entry -70 is not between 0 and 1024"},
        {"pre-encode cache of 2^31-1", "parakeet_cache_aware",
         [](fx::ModelWriter &f) { set_i32(f, "stt.parakeet.encoder.streaming.pre_encode_cache_size", 0x7FFFFFFF); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: stt.parakeet.encoder.streaming.pre_encode_cache_size (2147483647) is not between 0 and 1024"},
        {"first chunk of 65536 frames", "parakeet_cache_aware",
         [](fx::ModelWriter &f) { set_i32(f, "stt.parakeet.encoder.streaming.sampling_frames_first", 65536); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: stt.parakeet.encoder.streaming.sampling_frames_first (65536) is not between 0 and 1024"},
        {"negative pre-encoded drop", "parakeet_multitalker",
         [](fx::ModelWriter &f) { set_i32(f, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", -5); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: stt.parakeet.encoder.streaming.drop_extra_pre_encoded (-5) is not between 0 and 1024"},
    };
    expect_refused(faults);
}

// The bounds leave real files alone: a language named many times counts
// once, a layer named twice takes one kernel, and every variant loads.
TEST(HostileFileFaults, RepeatsWithinTheBoundsLoad) {
    TempDir dir;
    const Outcome repeated = load_mutated(*fx::model_row("canary"), dir.file("m.gguf"), [](fx::ModelWriter &f) {
        // 100000 entries but a single distinct code, well under the 1024 languages allowed. A
        // limit on the raw length of the list would wrongly refuse this file.
        std::vector<const char *> codes(100000, "en");
        gguf_set_arr_str(f.keys(), "general.languages", codes.data(), codes.size());
    });
    EXPECT_EQ(repeated.status, AURALITH_STATUS_OK) << repeated.log;
    const Outcome twice =
        load_mutated(*fx::model_row("parakeet_multitalker"), dir.file("m.gguf"), [](fx::ModelWriter &f) {
            // Three entries for one layer stay below the limit of 64, and the repeats must not
            // count as an error.
            set_i32s(f, "stt.parakeet.encoder.spk_kernel_layers", {0, 0, 0});
        });
    EXPECT_EQ(twice.status, AURALITH_STATUS_OK) << twice.log;
    for (const fx::FamilyFixture &row : fx::model_variants()) {
        SCOPED_TRACE(row.label());
        const Outcome o = load_mutated(row, dir.file("m.gguf"), [](fx::ModelWriter &) {});
        EXPECT_EQ(o.status, AURALITH_STATUS_OK) << o.log;
    }
}

// A legacy file whose width is 2^30: four times it overflowed int32.
TEST(HostileFileFaults, ALegacyWidthPastALayerIsRefused) {
    TempDir dir;
    fx::ModelWriter f;
    // Two sets of dimensions are used: d describes the tensors that are really built, with a width
    // of 8, and the copy made from it further down describes what the header claims.
    whisper_test::Dims d;
    d.d_model = 8;
    d.ffn = 32;
    d.enc_layers = 1;
    d.dec_layers = 1;
    whisper_test::fill_model(f, d, GGML_TYPE_F16, GGML_TYPE_F16, 3);
    whisper_test::Dims header = d;
    // Four times 2^30 is 2^32, which an int32 cannot hold. Only the header carries this width, so
    // the file stays small and the refusal has to rest on the header's numbers.
    header.d_model = 1 << 30;
    const std::string path = dir.file("wide.bin");
    // Stops the test if the file cannot be written, as the load would then fail for a different
    // reason.
    ASSERT_TRUE(fx::write_bytes(path, whisper_test::legacy_bin(f, header)));
    const Outcome o = load(path);
    EXPECT_EQ(o.status, AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_NE(o.log.find("whisper-bin: n_audio_state=1073741824 n_text_state=1073741824 exceed the 65536"),
              std::string::npos)
        << o.log;
}

void set_f32(fx::ModelWriter &f, const char *key, float v) { gguf_set_val_f32(f.keys(), key, v); }
void set_u32s(fx::ModelWriter &f, const char *key, std::vector<uint32_t> v) {
    gguf_set_arr_data(f.keys(), key, GGUF_TYPE_UINT32, v.data(), v.size());
}

// Epsilons that ggml's norms abort on, or that make every output infinite or
// NaN, in every family that reads one.
TEST(HostileFileFaults, EveryEpsilonIsFiniteAndNotNegative) {
    // The two values need different guards: "eps >= 0" is false for NaN but true for infinity, so
    // a sign check alone would let infinity in. Families also differ at zero, which granite's line
    // allows and moonshine's does not.
    const float inf = INFINITY, nan = std::nanf("");
    const Fault faults[] = {
        {"projector epsilon NaN", "granite_speech",
         [nan](fx::ModelWriter &f) { set_f32(f, "stt.granite.projector.layer_norm_eps", nan); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "granite: projector layer_norm_eps (nan) must be a finite value >= 0"},
        {"projector epsilon -1", "granite_speech",
         [](fx::ModelWriter &f) { set_f32(f, "stt.granite.projector.layer_norm_eps", -1.0f); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "granite: projector layer_norm_eps (-1) must be a finite value >= 0"},
        {"pooling epsilon infinite", "ecapa_tdnn",
         [inf](fx::ModelWriter &f) { set_f32(f, "stt.ecapa_tdnn.asp_eps", inf); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "ecapa_tdnn: asp_eps (inf) must be a finite value >= 0"},
        {"pooling epsilon NaN", "ecapa_tdnn", [nan](fx::ModelWriter &f) { set_f32(f, "stt.ecapa_tdnn.asp_eps", nan); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "ecapa_tdnn: asp_eps (nan) must be a finite value >= 0"},
        {"group-norm epsilon infinite", "moonshine",
         [inf](fx::ModelWriter &f) { set_f32(f, "stt.moonshine.conv_stem.groupnorm_eps", inf); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "moonshine: rope_theta and groupnorm_eps must be positive"},
        {"normalisation epsilon infinite", "moonshine_streaming",
         [inf](fx::ModelWriter &f) { set_f32(f, "stt.moonshine_streaming.cmvn_eps", inf); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "moonshine_streaming: rope_theta and cmvn_eps must be positive"},
        {"RMS epsilon infinite", "sava", [inf](fx::ModelWriter &f) { set_f32(f, "stt.sava.rms_eps", inf); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "floors and rms_eps must be positive"},
        {"waveform epsilon infinite", "smart_turn",
         [inf](fx::ModelWriter &f) { set_f32(f, "stt.smart_turn.waveform_normalize_eps", inf); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "smart_turn: invalid threshold or normalisation eps"},
    };
    expect_refused(faults);
}

// The rows whose front end's rate sizes their encoder's work: every one but
// the fixed-window and frame-stream front ends (bounded by their positions
// and frames) and the raw-sample stems.
bool frame_rate_bounded(const fx::FamilyFixture &row) {
    // These are compared with the row's label, not its arch, so a variant of a listed family under
    // another label still counts as bounded.
    for (const char *other : {"whisper", "smart_turn", "silero_vad", "sava", "moonshine", "moonshine_streaming"}) {
        if (row.label() == other) return false;
    }
    // Bounded is the default: a new row is expected to refuse short hops until it is listed above.
    return true;
}

// A hop of a few samples gives thousands of frames a second: runs that cost
// a hundred to a thousand times the model's. Every such row refuses it, and
// the stacked rate of a stacking front end and a stem's downsampling are
// bounded too.
TEST(HostileFileFaults, FilesThatWouldCostManyTimesTheirModelAreRefusedAtLoad) {
    TempDir dir;
    int bounded = 0;
    for (const fx::FamilyFixture &row : fx::all_model_rows()) {
        if (!frame_rate_bounded(row)) continue;
        SCOPED_TRACE(row.label());
        ++bounded;
        // At 16000 Hz these hops give 16000, about 5333 and about 410 frames a second. 39 is the
        // largest hop over the limit, since 40 gives exactly 400.
        for (uint32_t hop : {1u, 3u, 39u}) {
            const Outcome o = load_mutated(row, dir.file("m.gguf"),
                                           [hop](fx::ModelWriter &f) { set_u32(f, "stt.frontend.hop_length", hop); });
            EXPECT_EQ(o.status, AURALITH_STATUS_GGUF_LOAD_ERROR) << hop;
            EXPECT_NE(o.log.find("frontend hop_length (" + std::to_string(hop) +
                                 ") at 16000 Hz gives more than 400 frames a second"),
                      std::string::npos)
                << o.log;
        }
    }
    // Guards the list of exceptions. If one of the six labels is renamed or dropped, the count no
    // longer matches, and a row cannot slip out of the test unnoticed.
    EXPECT_EQ(bounded, int(fx::all_model_rows().size()) - 6);
    const Fault faults[] = {
        {"stacking by one at a 2.5 ms hop", "sensevoice",
         [](fx::ModelWriter &f) {
             // A hop of 40 is just allowed by itself. Without stacking it leaves 16000 / 40 / 1 =
             // 400 stacked frames a second, four times the limit of 100.
             set_u32(f, "stt.frontend.lfr_n", 1);
             set_u32(f, "stt.frontend.hop_length", 40);
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "sensevoice: frontend hop_length (40) and lfr_n (1) at 16000 Hz give more than 100 stacked frames a second"},
        {"stacking by one at a 2.5 ms hop", "funasr_nano",
         [](fx::ModelWriter &f) {
             set_u32(f, "stt.frontend.lfr_n", 1);
             set_u32(f, "stt.frontend.hop_length", 40);
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "funasr_nano: frontend hop_length (40) and lfr_n (1) at 16000 Hz give more than 100 stacked frames a second"},
        {"a stem that keeps every sample", "moonshine",
         [](fx::ModelWriter &f) {
             // The strides multiply: 1 x 1 x 1 keeps all samples, while at least 16 samples per
             // output step are required.
             set_u32s(f, "stt.moonshine.conv_stem.strides", {1, 1, 1});
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "moonshine: conv stem strides [1, 1, 1] downsample by 1, below the 16 a run allows"},
        {"a one-sample frame", "moonshine_streaming",
         [](fx::ModelWriter &f) { set_u32(f, "stt.moonshine_streaming.encoder.frame_len", 1); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "moonshine_streaming: encoder frame_len=1 gives more than 1000 encoder frames a second"},
        {"a transform of 400 hops", "granite_speech_nar",
         [](fx::ModelWriter &f) { set_u32(f, "stt.frontend.n_fft", 16000); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "granite_nar: frontend n_fft (16000) spans more than 16 hops of 40"},
        {"a window of 100 hops", "sensevoice", [](fx::ModelWriter &f) { set_u32(f, "stt.frontend.win_length", 16000); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "sensevoice: frontend win_length (16000) spans more than 16 hops of 160"},
        {"a transform of 100 hops", "whisper",
         [](fx::ModelWriter &f) {
             // Window and transform are raised together, so they still agree with each other.
             // 16000 / 160 is 100 hops, and at this hop the limit of 16 ends at 2560 samples.
             set_u32(f, "stt.frontend.n_fft", 16000);
             set_u32(f, "stt.frontend.win_length", 16000);
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: frontend n_fft (16000) spans more than 16 hops of 160"},
        {"a projector window of 10752 frames", "granite_speech",
         [](fx::ModelWriter &f) { set_u32(f, "stt.granite.window_size", 10752); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "granite: window_size (10752) exceeds the 256 frames a projector window holds"},
        {"a decoder window of 2^25 rows", "voxtral_realtime",
         [](fx::ModelWriter &f) { set_u32(f, "stt.voxtral_realtime.decoder.sliding_window", 33686018); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "voxtral_realtime: decoder sliding_window (33686018) exceeds the 65536 rows a stream keeps"},
        {"a stem that downsamples by 8", "moonshine",
         [](fx::ModelWriter &f) {
             // 2 x 2 x 2 is 8, half of what is required. This tests the product, since none of the
             // strides is 1 as in the entry above.
             set_u32s(f, "stt.moonshine.conv_stem.strides", {2, 2, 2});
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "downsample by 8, below the 16"},
    };
    // The bounds' own edges load: a 10 ms hop unstacked, a 2.5 ms hop.
    const Outcome unstacked = load_mutated(*fx::model_row("sensevoice"), dir.file("m.gguf"),
                                           [](fx::ModelWriter &f) { set_u32(f, "stt.frontend.lfr_n", 1); });
    // 16000 / 160 / 1 gives exactly 100 stacked frames a second, so the limit itself must still be
    // accepted.
    EXPECT_EQ(unstacked.status, AURALITH_STATUS_OK) << unstacked.log;
    const Outcome fast = load_mutated(*fx::model_row("canary_qwen"), dir.file("m.gguf"),
                                      [](fx::ModelWriter &f) { set_u32(f, "stt.frontend.hop_length", 40); });
    // Likewise 16000 / 40 is exactly 400 frames a second, one sample of hop away from the refused
    // 39.
    EXPECT_EQ(fast.status, AURALITH_STATUS_OK) << fast.log;
    expect_refused(faults);
}

// Under an address-space limit, the process that loads and runs a hostile
// file answers a status (out of memory among them) and never ends by a
// signal. Each file runs in a child of this binary (the limit would hold the
// whole test run otherwise), which exits with the first failing status.
constexpr char kChildFile[] = "VELLICOR_HOSTILE_CHILD_FILE";
// Carries the clip's length as decimal text. It is set together with the file's path, and the
// child reads it without a check of its own.
constexpr char kChildSamples[] = "VELLICOR_HOSTILE_CHILD_SAMPLES";
// setrlimit counts bytes where ulimit counts KiB, hence the factor of 1024. The cast comes first
// because the product, 3072000000, does not fit an int.
constexpr rlim_t kAddressLimit = rlim_t(3000000) * 1024;  // ulimit -v 3000000

// Not a test in its own right: it is the program that run_child starts. It leaves through _exit on
// every path after the skip, so the process's exit code is the library's status and not gtest's
// verdict.
TEST(HostileFileUnderAddressLimit, Child) {
    const char *path = std::getenv(kChildFile);
    if (!path) GTEST_SKIP() << "the child of UnderAddressLimit";
    // Soft and hard limit are both lowered, and before the load, so that loading, session and run
    // all share the same budget.
    const rlimit limit{kAddressLimit, kAddressLimit};
    // 100, and 101 and 102 in run_child, mark failures of the test's own machinery. They match
    // none of the statuses the cases expect.
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
    auralith_model *model = nullptr;
    auralith_status st = auralith_model_load_file(path, nullptr, &model);
    if (st != AURALITH_STATUS_OK) _exit(st);
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    // Further threads would reserve their stacks from the same limited address space.
    sp.n_threads = 1;
    auralith_session *session = nullptr;
    st = auralith_session_init(model, &sp, &session);
    if (st != AURALITH_STATUS_OK) _exit(st);
    const std::vector<float> clip = vellicor::fixtures::test_audio(size_t(std::atoll(std::getenv(kChildSamples))));
    auralith_run_params rp;
    auralith_run_params_init(&rp);
    st = auralith_run(session, clip.data(), int(clip.size()), &rp);
    // Freed before the exit so that tearing down after a failed run is tested too: a crash here
    // ends the child by a signal, which the parent sees.
    auralith_session_free(session);
    auralith_model_free(model);
    _exit(st);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// For compilers that announce sanitizers by a predefined macro. The others are asked through
// __has_feature in the branch below.
#define VELLICOR_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The inner condition stands on its own line because a preprocessor without __has_feature could
// not parse the call, even behind a defined() test in the same expression.
#define VELLICOR_SHADOW_MEMORY 1
#endif
#endif

// The exit of one child on the file at path with a clip of n samples: its
// status, or -signal when a signal ended it.
int run_child(const std::string &path, long n) {
    // fork is followed by an exec of the same binary, so the child starts with fresh memory and
    // its limit does not touch the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        setenv(kChildFile, path.c_str(), 1);
        setenv(kChildSamples, std::to_string(n).c_str(), 1);
        // The filter picks out the Child test alone. execl returns only when it fails, which is
        // what the 101 after it reports. _exit is used there so that the forked copy does not run
        // the parent's exit handlers.
        execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=HostileFileUnderAddressLimit.Child", nullptr);
        _exit(101);
    }
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return 102;
    // The sign tells the two endings apart: an abort gives -6, while a normal exit gives 0 to 255.
    // No expected status can therefore be mistaken for a signal.
    return WIFSIGNALED(wstatus) ? -WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
}

TEST(HostileFileUnderAddressLimit, EveryFailedAllocationAnswersAStatus) {
#ifdef VELLICOR_SHADOW_MEMORY
    // Such builds reserve far more address space than the limit allows, so the child would fail
    // for reasons unrelated to the file.
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit the address-space limit";
#else
    struct Case {
        const char *name, *row;
        std::function<void(fx::ModelWriter &)> change;
        long samples;
        int status;
    };
    // One minute in samples at 16 kHz, 960000. The longest clip, ten minutes, is 9600000 samples
    // and fits the int that the run takes.
    const long minute = 60L * 16000;
    const Case cases[] = {
        {"one-sample hop", "canary_qwen", [](fx::ModelWriter &f) { set_u32(f, "stt.frontend.hop_length", 1); },
         8 * 16000, AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"ten minutes", "canary_qwen", [](fx::ModelWriter &) {}, 10 * minute, AURALITH_STATUS_AUDIO_TOO_LONG},
        {"ten minutes at a 2.5 ms hop", "canary_qwen",
         [](fx::ModelWriter &f) { set_u32(f, "stt.frontend.hop_length", 40); }, 10 * minute,
         AURALITH_STATUS_AUDIO_TOO_LONG},
        {"ten minutes", "funasr_nano", [](fx::ModelWriter &) {}, 10 * minute, AURALITH_STATUS_AUDIO_TOO_LONG},
        {"ten minutes", "moonshine", [](fx::ModelWriter &) {}, 10 * minute, AURALITH_STATUS_AUDIO_TOO_LONG},
        {"four minutes in a context of 2^20 at a 2.5 ms hop", "canary_qwen",
         [](fx::ModelWriter &f) {
             // The larger context keeps four minutes from being refused as too long. At a hop of
             // 40 the clip has 4 x 60 x 400 = 96000 frames, and the run goes on until an
             // allocation fails under the limit.
             set_u32(f, "stt.canary_qwen.decoder.max_position_embeddings", 1u << 20);
             set_u32(f, "stt.frontend.hop_length", 40);
         },
         4 * minute, AURALITH_STATUS_OUT_OF_MEMORY},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.row) + ": " + c.name);
        fx::ModelWriter f;
        fx::model_row(c.row)->fill(f);
        c.change(f);
        const std::string path = dir.file("m.gguf");
        // Without a complete file the child would load the one left from the case before, so the
        // test stops here.
        ASSERT_TRUE(f.write(path));
        // The actual value explains a failure: negative for a signal, 100 to 102 for the test's
        // own machinery, otherwise the status that the load, the session or the run returned.
        EXPECT_EQ(run_child(path, c.samples), c.status);
    }
#endif
}

}  // namespace
