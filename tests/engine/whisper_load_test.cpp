// The Whisper family's model side: hyper-parameters and their checks, the
// tensor catalogue, capabilities, the language table and whole-file loads.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "cohere_fixture.h"
#include "log_capture.h"
#include "model/model.h"
#include "temp_dir.h"
#include "whisper.h"
#include "whisper_fixture.h"

namespace wt = whisper_test;
namespace wh = auralith::whisper;
using cohere_test::CohereFile;

namespace {

// Checks the model side of Whisper from the inside out: first the key reader on key sets held in
// memory, then the front-end builder, then the tensor mapper on descriptors without data, and last
// whole files written to disk and loaded. Most tests start from a complete valid fixture, change
// one thing and expect either success or a given status with a given log message. Fixtures are
// rebuilt for each table row, so one edit cannot leak into the next. The mapper needs
// hyper-parameters that were read beforehand, because they supply the layer counts and shapes it
// checks against.
struct GgufDel {
    void operator()(gguf_context *c) const { gguf_free(c); }
};
using Keys = std::unique_ptr<gguf_context, GgufDel>;

// Gives a complete key set for the default dimensions without writing a file. Every call builds a
// new one, so the caller may edit it freely.
Keys base_keys() {
    Keys k(gguf_init_empty());
    wt::set_keys(k.get(), {});
    return k;
}

struct ModelDel {
    void operator()(auralith_model *m) const { auralith_model_free(m); }
};
using ModelPtr = std::unique_ptr<auralith_model, ModelDel>;

// Loads through format recognition and the family's hook.
auralith_status load_file(const std::string &path, ModelPtr &out) {
    // Starts as null so that out ends up empty when the loader fails without setting it.
    auralith_model *m = nullptr;
    const auralith_status s = auralith::load_model_by_magic(path.c_str(), nullptr, &m);
    out.reset(m);
    return s;
}

// The file's tensors as descriptors without data, for the mapper alone.
struct Descriptors {
    // Owned by this struct and freed with it, so tensor pointers found through the context must
    // not be used after the struct is gone. The tests declare the mapped tensors after it for that
    // reason.
    ggml_context *ctx = nullptr;
    explicit Descriptors(CohereFile &f) {
        // The last field turns off data allocation, so the context needs room only for tensor
        // headers: one for each tensor and eight to spare.
        ggml_init_params ip = {(f.tensors().size() + 8) * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(ip);
        for (const cohere_test::Tensor &t : f.tensors()) {
            ggml_tensor *x = ggml_new_tensor(ctx, t.type, int(t.shape.size()), t.shape.data());
            // The mapper finds tensors by name, so a descriptor without its name would count as
            // missing.
            ggml_set_name(x, t.name.c_str());
        }
    }
    ~Descriptors() { ggml_free(ctx); }
};

TEST(WhisperHParams, ReadsTheBaseFileWithItsDefaults) {
    Keys k = base_keys();
    // Shows that this id is optional: without the key the load succeeds and the field reads -1.
    gguf_remove_key(k.get(), "stt.whisper.transcribe_token_id");
    wh::WhisperHParams hp;
    ASSERT_EQ(wh::whisper_load_model_hparams(k.get(), hp), AURALITH_STATUS_OK);
    EXPECT_EQ(hp.sot_token_id, wt::kSot);  // absent: the decoder start
    EXPECT_EQ(hp.transcribe_token_id, -1);
    EXPECT_EQ(hp.translate_token_id, wt::kTranslate);
    EXPECT_EQ(hp.f_max, 8000.0f);
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_EQ(hp.mel_norm, "slaney");
    EXPECT_TRUE(hp.center);
    EXPECT_EQ(hp.nb_max_frames, 3000);
    EXPECT_EQ(hp.suppress_tokens.size(), 6u);
    EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{220, wt::kEot}));
    // A null key set is a caller's mistake and has its own status, apart from the load error that
    // bad file contents give.
    EXPECT_EQ(wh::whisper_load_model_hparams(nullptr, hp), AURALITH_STATUS_INVALID_ARGUMENT);
}

TEST(WhisperHParams, MutationsAcceptedOrRefusedWithTheirCheck) {
    using Edit = std::function<void(gguf_context *)>;
    // The builders return closures that outlive the call, so key and value are captured by copy.
    // Captured strings are still only pointers, which works because they are literals.
    auto u32 = [](const char *key, uint32_t v) { return Edit([=](gguf_context *k) { gguf_set_val_u32(k, key, v); }); };
    auto str = [](const char *key, const char *v) {
        return Edit([=](gguf_context *k) { gguf_set_val_str(k, key, v); });
    };
    auto f32 = [](const char *key, float v) { return Edit([=](gguf_context *k) { gguf_set_val_f32(k, key, v); }); };
    auto drop = [](const char *key) { return Edit([=](gguf_context *k) { gguf_remove_key(k, key); }); };
    // The rows also fix the numeric limits. Negative zero equals zero and passes, while 1e-9 and
    // NaN do not. The id 0x80000000 is 2147483648, one more than an int32 can hold, and 0xFFFFFFFF
    // would turn into -1, the mark of an absent id, if it were converted unchecked. With 51865
    // vocabulary entries the highest valid id is 51864, so 51865 is refused.
    const struct {
        const char *name;
        // Some rows break two things to fix the order of the checks. With a window of 320 and the
        // type "mfcc" the window length must be reported, and a missing encoder key comes before a
        // missing decoder key.
        std::vector<Edit> edits;
        const char *message;  // null: accepted
    } cases[] = {
        {"negative zero dither", {f32("stt.frontend.dither", -0.0f)}, nullptr},
        {"tiny dither", {f32("stt.frontend.dither", 1e-9f)}, "stt.frontend.dither=1e-09 is not supported"},
        {"NaN dither", {f32("stt.frontend.dither", std::nanf(""))}, "stt.frontend.dither=nan"},
        {"hann window", {str("stt.frontend.window", "hann")}, nullptr},
        {"periodic window", {str("stt.frontend.window", "hann_periodic")}, nullptr},
        {"symmetric window", {str("stt.frontend.window", "hann_symmetric")}, "unsupported frontend window"},
        {"short window before the type",
         {u32("stt.frontend.win_length", 320), str("stt.frontend.type", "mfcc")},
         "win_length (320) != n_fft (400)"},
        {"bad type", {str("stt.frontend.type", "mfcc")}, "unsupported frontend type \"mfcc\""},
        {"per-utterance normalize", {str("stt.frontend.normalize", "per_utterance")}, "unsupported frontend normalize"},
        {"constant padding", {str("stt.frontend.pad_mode", "constant")}, "unsupported frontend pad_mode"},
        {"htk filters", {str("stt.frontend.mel_norm", "htk")}, "unsupported frontend mel_norm"},
        {"uncentred",
         {Edit([](gguf_context *k) { gguf_set_val_bool(k, "stt.frontend.center", false); })},
         "non-centered STFT"},
        {"missing source positions",
         {drop("stt.whisper.encoder.max_source_positions"), drop("stt.whisper.decoder.n_layers")},
         "required KV \"stt.whisper.encoder.max_source_positions\""},
        {"2^31 width", {u32("stt.whisper.encoder.d_model", 0x80000000u)}, "encoder hparams must be positive"},
        {"2^31 decoder start",
         {u32("stt.whisper.decoder_start_token_id", 0x80000000u)},
         "decoder_start_token_id / no_timestamps_token_id must be set"},
        {"2^31 optional id",
         {u32("stt.whisper.translate_token_id", 0xFFFFFFFFu)},
         "stt.whisper.translate_token_id (4294967295) is out of range"},
        {"id outside the vocabulary",
         {u32("stt.whisper.prev_sot_token_id", 51865)},
         "prev_sot_token_id 51865 is outside the vocabulary"},
        {"width and heads",
         {u32("stt.whisper.encoder.n_heads", 3)},
         "encoder d_model (32) not divisible by n_heads (3)"},
        {"cross width",
         {u32("stt.whisper.encoder.d_model", 512), u32("stt.whisper.decoder.d_model", 384)},
         "encoder d_model (512) != decoder d_model (384)"},
        {"activation", {str("stt.whisper.decoder.activation", "relu")}, "only \"gelu\" activation"},
        {"untied",
         {Edit([](gguf_context *k) { gguf_set_val_bool(k, "stt.whisper.decoder.tie_word_embeddings", false); })},
         "tie_word_embeddings=false"},
        {"scaled embedding",
         {Edit([](gguf_context *k) { gguf_set_val_bool(k, "stt.whisper.decoder.scale_embedding", true); })},
         "scale_embedding=true"},
        {"mel count last",
         {u32("stt.whisper.encoder.num_mel_bins", 128)},
         "frontend num_mels (80) != encoder num_mel_bins (128)"},
        {"u32 stored as int32",
         {Edit([](gguf_context *k) { gguf_set_val_i32(k, "stt.whisper.encoder.n_layers", 2); })},
         "required KV \"stt.whisper.encoder.n_layers\" missing or wrong type"},
        {"suppression of another type",
         {Edit([](gguf_context *k) {
             const float v[] = {1.0f};
             // gguf copies the array, so the local v may go out of scope right after the call.
             gguf_set_arr_data(k, "stt.whisper.suppress_tokens", GGUF_TYPE_FLOAT32, v, 1);
         })},
         "KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        {"dither of another type", {u32("stt.frontend.dither", 0)}, "KV stt.frontend.dither has wrong type"},
        {"capability of another type",
         {u32("stt.capability.timestamps", 1)},
         "optional KV \"stt.capability.timestamps\" has wrong type"},
        {"too deep", {u32("stt.whisper.decoder.n_layers", 1000)}, "decoder layers exceed"},
    };
    for (const auto &c : cases) {
        // A new key set for each row keeps the edits of earlier rows out.
        Keys k = base_keys();
        for (const Edit &e : c.edits) e(k.get());
        LogCapture log;
        wh::WhisperHParams hp;
        const auralith_status s = wh::whisper_load_model_hparams(k.get(), hp);
        if (!c.message) {
            EXPECT_EQ(s, AURALITH_STATUS_OK) << c.name << "\n" << log.joined();
        } else {
            EXPECT_EQ(s, AURALITH_STATUS_GGUF_LOAD_ERROR) << c.name;
            EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.message)) << c.name << "\n" << log.joined();
            // One line and no more proves that reading stops at the first failed check, so a
            // maintainer who reorders checks will see these rows fail.
            EXPECT_EQ(log.lines().size(), 1u) << c.name << "\n" << log.joined();
        }
    }
}

TEST(WhisperHParams, SotKeptWhenGivenAndFrontEndKeysAlone) {
    Keys k = base_keys();
    // A start id given in the file wins over the fallback to the decoder start id.
    gguf_set_val_u32(k.get(), "stt.whisper.sot_token_id", 50300);
    wh::WhisperHParams hp;
    ASSERT_EQ(wh::whisper_load_model_hparams(k.get(), hp), AURALITH_STATUS_OK);
    EXPECT_EQ(hp.sot_token_id, 50300);

    // The front-end reader touches only its own keys.
    Keys only(gguf_init_empty());
    // Copies the keys, so removing one below leaves the first set whole.
    gguf_set_kv(only.get(), k.get());
    // The full reader refuses a file without this key. The front-end reader must succeed and leave
    // the layer count at its initial 0.
    gguf_remove_key(only.get(), "stt.whisper.encoder.n_layers");
    wh::WhisperHParams fe;
    EXPECT_EQ(wh::whisper_load_hparams(only.get(), fe), AURALITH_STATUS_OK);
    EXPECT_EQ(fe.enc_n_layers, 0);
    EXPECT_EQ(fe.num_mels, 80);
}

TEST(WhisperFrontend, NormalisationNamesAndTables) {
    Keys k = base_keys();
    wh::WhisperHParams hp;
    ASSERT_EQ(wh::whisper_load_model_hparams(k.get(), hp), AURALITH_STATUS_OK);
    auralith::MelFrontend fe;
    bool has = false;
    // The bank is left empty on purpose so that the filters have to be computed. The window has
    // 400 entries to match n_fft.
    std::vector<float> bank, window(400, 1.0f);
    // Set on the record after reading, because the key reader refuses this value for a Whisper
    // file while the front-end builder accepts it.
    hp.normalize = "per_utterance";  // another family's record
    ASSERT_EQ(wh::whisper_logmel_frontend(hp, bank, window, fe, has), AURALITH_STATUS_OK);
    EXPECT_TRUE(has);
    EXPECT_TRUE(window.empty());  // taken over
    EXPECT_EQ(fe.config.normalize, "per_utterance");
    // A transform of 400 samples has 400 / 2 + 1 = 201 bins, for each of the 80 mel bands.
    EXPECT_EQ(fe.filterbank.size(), size_t(80 * 201));  // computed when none is given

    LogCapture log;
    hp.normalize = "global";
    // Filled with 2.0, unlike the first window's 1.0, so that the checks below can tell which
    // window the front end holds.
    std::vector<float> keep(400, 2.0f);
    EXPECT_EQ(wh::whisper_logmel_frontend(hp, bank, keep, fe, has), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "unsupported fe_normalize='global'"));
    // A refused call must not take over the caller's window, unlike the successful call above,
    // which emptied it.
    EXPECT_EQ(keep.size(), 400u);
    EXPECT_TRUE(has);
    EXPECT_EQ(fe.analysis_window[0], 1.0);  // the earlier front end stays
}

TEST(WhisperTensors, TypesAndShapesAgainstTheCatalogue) {
    using Edit = std::function<void(CohereFile &)>;
    // The name must exist in the filled fixture, because the result of find is used without a
    // check. Only the declared type changes; the values stay as they were, which is enough since
    // descriptors carry no data.
    auto retype = [](const char *name, ggml_type t) { return Edit([=](CohereFile &f) { f.find(name)->type = t; }); };
    auto reshape = [](const char *name, std::vector<int64_t> shape) {
        return Edit([=](CohereFile &f) { f.find(name)->shape = shape; });
    };
    // The accepted rows and the refusals together draw the type rules. Linear weights may be q8_0
    // and the embedding bf16, but q2_k is refused for the embedding. Convolutions take only f32 or
    // f16, and a bias in f16 is refused. For shapes, an extra extent must be 1, and the decoder
    // positions must be exactly 448 long.
    const struct {
        const char *name;
        Edit edit;
        const char *message;
    } cases[] = {
        {"quantized linear", retype("enc.blocks.1.attn.q.weight", GGML_TYPE_Q8_0), nullptr},
        {"bf16 embedding", retype("dec.token_embd.weight", GGML_TYPE_BF16), nullptr},
        {"f16 convolution", retype("enc.conv.1.weight", GGML_TYPE_F16), nullptr},
        {"quantized convolution", retype("enc.conv.0.weight", GGML_TYPE_Q8_0),
         "tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"q2_k embedding", retype("dec.token_embd.weight", GGML_TYPE_Q2_K), "\"dec.token_embd.weight\" type mismatch"},
        {"f16 bias", retype("dec.blocks.1.ffn.fc2.bias", GGML_TYPE_F16), "\"dec.blocks.1.ffn.fc2.bias\" type mismatch"},
        {"third extent", reshape("enc.pos_emb.weight", {32, 1500, 2}),
         "\"enc.pos_emb.weight\" has unexpected non-1 ne[2]=2"},
        {"short positions", reshape("dec.pos_emb.weight", {32, 447}),
         "\"dec.pos_emb.weight\" shape mismatch: expected ne[1]=448, got 447"},
        {"missing key projection", Edit([](CohereFile &f) { f.remove("dec.blocks.0.cross_attn.k.weight"); }),
         "missing tensor \"dec.blocks.0.cross_attn.k.weight\""},
    };
    for (const auto &c : cases) {
        CohereFile f;
        f.exact = false;
        wt::fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 3);
        // The edit has to come after the fixture is filled and before the descriptors are made,
        // since they copy type, shape and name at that moment.
        c.edit(f);
        wh::WhisperHParams hp;
        // The edits touch only tensors, so the keys still read correctly and define what the
        // mapper expects.
        ASSERT_EQ(wh::whisper_load_model_hparams(f.keys(), hp), AURALITH_STATUS_OK);
        Descriptors d(f);
        LogCapture log;
        wh::WhisperTensors w;
        const auralith_status s = wh::whisper_load_model_tensors(d.ctx, hp, w);
        if (!c.message) {
            EXPECT_EQ(s, AURALITH_STATUS_OK) << c.name << "\n" << log.joined();
            EXPECT_EQ(w.enc_blocks.size(), 2u);
            // Must hold before element 1 is used below.
            ASSERT_EQ(w.dec_blocks.size(), 2u);
            // A bias near the end of the last decoder block being set shows that the mapping went
            // through all layers.
            EXPECT_NE(w.dec_blocks[1].fc2_b, nullptr);
        } else {
            EXPECT_EQ(s, AURALITH_STATUS_GGUF_LOAD_ERROR) << c.name;
            EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.message)) << c.name << "\n" << log.joined();
        }
    }
    // A window of the wrong length against the front end's n_fft.
    CohereFile f;
    f.exact = false;
    wt::fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 3);
    wh::WhisperHParams hp;
    ASSERT_EQ(wh::whisper_load_model_hparams(f.keys(), hp), AURALITH_STATUS_OK);
    hp.n_fft = 512;
    // For n_fft 512 the filter bank needs 512 / 2 + 1 = 257 bins. Reshaping it to fit leaves the
    // window, still 400 long, as the only mismatch.
    f.find("frontend.mel_filterbank")->shape = {257, 80};
    Descriptors d(f);
    LogCapture log;
    wh::WhisperTensors w;
    EXPECT_EQ(wh::whisper_load_tensors(d.ctx, hp, w), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "\"frontend.window\" shape mismatch: expected ne[0]=512, got 400"))
        << log.joined();
    EXPECT_EQ(wh::whisper_load_tensors(nullptr, hp, w), AURALITH_STATUS_INVALID_ARGUMENT);
}

class WhisperLoad : public testing::Test {
protected:
    TempDir dir;
    // The default name is reused within a test, so a test that needs a second file beside the
    // first passes its own name.
    std::string write(CohereFile &f, const char *name = "model.gguf") {
        const std::string path = dir.file(name);
        EXPECT_TRUE(f.write(path));
        return path;
    }
};

TEST_F(WhisperLoad, WholeFilesOfEachWeightType) {
    // The 8-bit row keeps f16 convolutions because the catalogue refuses quantized ones.
    const struct {
        ggml_type matrix, conv;
    } types[] = {{GGML_TYPE_F32, GGML_TYPE_F32}, {GGML_TYPE_F16, GGML_TYPE_F16}, {GGML_TYPE_Q8_0, GGML_TYPE_F16}};
    for (const auto &t : types) {
        CohereFile f;
        f.exact = false;
        wt::fill_model(f, {}, t.matrix, t.conv, 5);
        // Declared inside the loop, so each model is freed before the next pass writes to the same
        // path.
        ModelPtr m;
        ASSERT_EQ(load_file(write(f), m), AURALITH_STATUS_OK) << ggml_type_name(t.matrix);
        const auto &wm = static_cast<const wh::WhisperModel &>(*m);
        // Compares pointers: the model must refer to the registered entry itself.
        EXPECT_EQ(wm.arch, auralith::find_arch("whisper"));
        EXPECT_EQ(wm.variant, "whisper");
        EXPECT_EQ(wm.tok.pre_tokenizer, "gpt2");  // the file said "whisper"
        EXPECT_EQ(wm.tok.pieces.size(), size_t(wt::kVocab));
        EXPECT_EQ(wm.w.token_embd->type, t.matrix);
        EXPECT_TRUE(wm.has_frontend);
        EXPECT_EQ(wm.frontend.filterbank.size(), size_t(80 * 201));
        EXPECT_EQ(wm.caps.sample_rate, 16000);
        EXPECT_EQ(wm.caps.timestamp_granularity, AURALITH_TIMESTAMPS_SEGMENT);
        // Requires all seven bits of the mask to be set and ignores any others, so a new feature
        // bit does not break the test.
        EXPECT_EQ(wm.caps.features & 0x58F, 0x58Fu);
        EXPECT_TRUE(wm.caps.lang_detect);
        ASSERT_EQ(wm.language_codes.size(), wt::languages().size());
        // Both sizes are checked first because the loop below indexes by position: language i must
        // have the i-th id after the first language token.
        ASSERT_EQ(wm.language_token_ids.size(), wt::languages().size());
        for (size_t i = 0; i < wm.language_token_ids.size(); ++i) {
            EXPECT_EQ(wm.language_token_ids[i], wt::kFirstLanguage + int32_t(i));
        }
        EXPECT_GT(wm.load_time_us, 0);
    }
}

TEST_F(WhisperLoad, VariantCapabilitiesAndLanguageTokens) {
    CohereFile f;
    f.exact = false;
    wt::fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 5);
    gguf_set_val_str(f.keys(), "stt.variant", "tiny-test");
    // A capability stated in the file overrides what the vocabulary would allow; the second load
    // below expects translation to be off.
    gguf_set_val_bool(f.keys(), "stt.capability.translate", false);
    // A language whose piece the vocabulary lacks.
    std::vector<const char *> langs = {"en", "xx"};
    gguf_set_arr_str(f.keys(), "general.languages", langs.data(), langs.size());
    const std::string path = write(f);
    {
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(load_file(path, m), AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"))
            << log.joined();
    }
    // Without language detection the missing piece is no longer an error. The codes are still
    // listed, but the id table stays empty and is not filled in part.
    gguf_set_val_bool(f.keys(), "stt.capability.lang_detect", false);
    ModelPtr m;
    ASSERT_EQ(load_file(write(f, "nodetect.gguf"), m), AURALITH_STATUS_OK);
    const auto &wm = static_cast<const wh::WhisperModel &>(*m);
    EXPECT_EQ(wm.variant, "tiny-test");
    EXPECT_FALSE(wm.caps.lang_detect);
    EXPECT_FALSE(wm.caps.translate);
    EXPECT_EQ(wm.language_codes, (std::vector<std::string>{"en", "xx"}));
    EXPECT_TRUE(wm.language_token_ids.empty());

    // The run extension is the one chained record the family takes.
    const auralith::arch_ops *ops = auralith::find_arch("whisper");
    // The hook is called through this pointer next, so a null one must end the test here.
    ASSERT_NE(ops->accepts_ext, nullptr);
    // Acceptance depends on both arguments: the same tag is refused with 1 in place of 0, and
    // another tag is refused with 0.
    EXPECT_TRUE(ops->accepts_ext(m.get(), 0, 0x4E524857u));
    EXPECT_FALSE(ops->accepts_ext(m.get(), 1, 0x4E524857u));
    EXPECT_FALSE(ops->accepts_ext(m.get(), 0, AURALITH_TAG('W', 'H', 'R', 'X')));
}

TEST_F(WhisperLoad, TokenizerLargerThanTheDecoderIsRefused) {
    CohereFile f;
    f.exact = false;
    wt::Dims d;
    wt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 5);
    // Lowers only the decoder's size by one; the tokenizer keeps its 51865 pieces.
    gguf_set_val_u32(f.keys(), "stt.whisper.decoder.vocab_size", 51864);
    // The embedding must shrink along with the key, to 32 * 51864 values, or the load would fail
    // on its shape and never reach the comparison with the tokenizer.
    f.find("dec.token_embd.weight")->shape = {32, 51864};
    f.find("dec.token_embd.weight")->values.resize(size_t(32) * 51864);
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_file(write(f), m), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "tokenizer has 51865 pieces but the decoder vocabulary is 51864"))
        << log.joined();
}

}  // namespace
