// The canary family through the C interface and the binding: loading and its
// refusals, the prompt layouts and run checks, rigged transcripts and their
// stop statuses on both step variants, the batched run against the serial one.
#include "canary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "canary_fixture.h"
#include "dump_stages.h"
#include "engine_handles.h"
#include "log_capture.h"
#include "model/registry_records.h"

using namespace canary_test;
namespace ca = auralith::canary;
using engine_test::ModelPtr;
using engine_test::open_session;
using engine_test::SessionPtr;

namespace {

// The word-start marker of the test vocabulary. It takes three bytes in UTF-8, which is why
// words() cuts three characters from a piece that begins with it. It must stay above the id
// constants, which use it while they are initialised.
const std::string W = "\xE2\x96\x81";
const int32_t kHello = piece_id(W + "hello"), kWorld = piece_id(W + "world"), kThe = piece_id(W + "the"),
              kCat = piece_id(W + "cat"), kS = piece_id("s"), kDot = piece_id(".");
// The script behind most transcripts here. `s` and `.` carry no word-start marker, so they join
// the word before them and the six ids read " hello world the cats.".
const std::vector<int32_t> kGolden = {kHello, kWorld, kThe, kCat, kS, kDot};

// Spells ids the way the raw text does, with a space for each word-start marker. The result of a
// script that begins with a word therefore starts with a space; tests that want the cleaned text
// drop it with substr(1).
std::string words(const std::vector<int32_t> &ids) {
    std::string s;
    for (int32_t id : ids) {
        std::string p = pieces()[size_t(id)];
        if (p.rfind(W, 0) == 0) p = " " + p.substr(3);
        s += p;
    }
    return s;
}

// Pseudo-random word ids with no repeating tail.
std::vector<int32_t> endless_script(size_t n, uint32_t seed = 7) {
    // The generator is seeded with a fixed value and its output is reduced with %, so a script is
    // the same on every run. Ids start at kFirstWord, which keeps the control pieces below it out
    // of the script.
    std::mt19937 rng(seed);
    std::vector<int32_t> s(n);
    const int32_t count = int32_t(pieces().size()) - kFirstWord;
    for (size_t i = 0; i < n; ++i) s[i] = kFirstWord + int32_t(rng() % uint32_t(count));
    return s;
}

const ca::CanaryModel &canary_of(const auralith_model *m) { return *static_cast<const ca::CanaryModel *>(m); }

// The file name is the same for each call, so a test that loads several variants in a loop
// overwrites the previous file in its directory.
auralith_status load(const CanaryFile &f, const TempDir &dir, ModelPtr &out) {
    return engine_test::load_file(f, dir, out, "canary.gguf");
}

// Writes a model and then rigs its decoder to emit `script`, starting at the position of the last
// prompt id. The canary2 prompt has nine ids, so the default is position 8. A test with a
// transcript prefix must pass its own value: three more prefix ids make it 11. `end` tells whether
// the end id follows the script.
void rigged(CanaryFile &f, const std::vector<int32_t> &script, bool end = true, Dims d = {}, int32_t first = -1) {
    fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 11);
    rig_decoder(f, d, first >= 0 ? first : canary2_prompt_length(d) - 1, script, end);
}

using engine_test::run_once;
using engine_test::RunOut;

class CanaryLoad : public testing::Test {
protected:
    TempDir dir;
};

TEST_F(CanaryLoad, ReadsHyperParametersSpecialIdsAndCapabilities) {
    CanaryFile f;
    Dims d;
    fill_model(f, d, GGML_TYPE_F16, GGML_TYPE_F16, 3);
    // Without the tokenizer's end id decoding stops at the file's end of text.
    gguf_remove_key(f.keys(), "tokenizer.ggml.eos_token_id");
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    const ca::CanaryModel &c = canary_of(m.get());
    const ca::CanaryHParams &hp = c.hparams;
    EXPECT_EQ(hp.enc_d_model, 32);
    EXPECT_EQ(hp.vocab_size, int32_t(pieces().size()));
    // With the tokenizer's key removed this value can come from nowhere but the file's end-of-text
    // id, so it proves the fallback.
    EXPECT_EQ(hp.eos_id, kEos);
    EXPECT_EQ(hp.startofcontext_id, kSoc);
    // -1 marks an optional special token the file does not carry. The load accepts that, while an
    // id that is present must lie within the vocabulary.
    EXPECT_EQ(hp.nospeech_id, -1);
    EXPECT_EQ(hp.languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(hp.language_ids, (std::vector<int32_t>{kEn, kDe}));
    EXPECT_EQ(c.variant, "canary");
    const auralith_capabilities &caps = m->caps;
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(caps.translate);
    EXPECT_TRUE(caps.features & auralith::FEATURE_PNC);
    EXPECT_TRUE(caps.features & auralith::FEATURE_TRANSCRIPT_PREFIX);
    // 256 encoder positions x 8 mel frames x 160 samples = 327680 samples, at 16 kHz 20480 ms. The
    // product with 1000 is 327680000 and still fits an int. One encoder frame is 8 x 160 samples,
    // the 80 ms checked below.
    EXPECT_EQ(caps.max_audio_ms, 256 * 8 * 160 * 1000 / 16000);
    EXPECT_DOUBLE_EQ(caps.ms_per_audio_token, 80.0);
    EXPECT_TRUE(caps.has_context_budget);
    EXPECT_EQ(caps.context_tokens, 128);
    EXPECT_EQ(caps.prompt_overhead_tokens, 0);
    // The reserve may exceed the 128 decoder positions because the audio takes no room in that
    // context: it reaches the decoder through cross attention, and the length limit comes from the
    // encoder's position table.
    EXPECT_EQ(caps.output_reserve_tokens, 512);
    // One decoder position stores a key and a value of width 32 in each of two layers: 2 x 32 x 2
    // = 128 values.
    EXPECT_EQ(caps.kv_values_per_token, 2 * 32 * 2);
    // The F16 pointwise kernels stay as the file has them (the graph widens
    // them on the CPU); the fold filled its slots.
    for (const auralith::FastConformerLayer &l : c.tensors.enc_layers) {
        EXPECT_EQ(l.slot[auralith::FC_CONV_PW1_W]->type, GGML_TYPE_F16);
        EXPECT_EQ(l.slot[auralith::FC_CONV_PW2_W]->type, GGML_TYPE_F16);
        // A fatal check, so that a layer without its folded scale ends the test at the first one
        // found.
        ASSERT_NE(l.slot[auralith::FC_CONV_BN_SCALE], nullptr);
    }
    EXPECT_NE(c.tensors.proj_w, nullptr);
}

// Prefix support is a property of the file: it needs the canary2 layout and either complete
// language tables or a single piece set. A file without them still loads, and what changes is the
// advertised feature bit.
TEST_F(CanaryLoad, TranscriptPrefixSupportFollowsLayoutAndTables) {
    const struct {
        const char *name;
        const char *format;
        bool single_sp;
        std::function<void(gguf_context *)> change;
        bool prefix;
    } cases[] = {
        {"canary2 with tables", "canary2", false, nullptr, true},
        {"canary2 single piece set", "canary2", true, nullptr, true},
        {"canary2 without tables", "canary2", false,
         [](gguf_context *k) { gguf_remove_key(k, "stt.canary.tokenizer.lang_codes"); }, false},
        // Three codes and two offsets: all three tables are dropped, silently.
        {"tables of unequal length", "canary2", false,
         [](gguf_context *k) {
             // Three codes against the two entries of the other tables. The lengths no longer pair
             // up, so a lookup by index would read past the shorter tables; the load drops the
             // tables and with them the prefix feature.
             const char *codes[] = {"en", "de", "fr"};
             gguf_set_arr_str(k, "stt.canary.tokenizer.lang_codes", codes, 3);
         },
         false},
        {"canary never", "canary", false, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CanaryFile f;
        Dims d;
        d.prompt_format = c.format;
        d.single_sp = c.single_sp;
        fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 3);
        if (c.change) c.change(f.keys());
        ModelPtr m;
        ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
        // Masks the one bit and compares it as a bool, so other features may change without
        // touching this test.
        EXPECT_EQ((m->caps.features & auralith::FEATURE_TRANSCRIPT_PREFIX) != 0, c.prefix);
    }
}

TEST_F(CanaryLoad, RefusesMalformedFilesWithTheirReason) {
    using Change = std::function<void(CanaryFile &)>;
    // These helpers build the change for one key. The closures copy the pointers and not the text,
    // which holds because the table passes string literals.
    const auto u32 = [](const char *key, uint32_t v) -> Change {
        return [=](CanaryFile &f) { gguf_set_val_u32(f.keys(), key, v); };
    };
    const auto str = [](const char *key, const char *v) -> Change {
        return [=](CanaryFile &f) { gguf_set_val_str(f.keys(), key, v); };
    };
    const auto removed = [](const char *key) -> Change {
        return [=](CanaryFile &f) { gguf_remove_key(f.keys(), key); };
    };
    // The cases change one thing in an otherwise valid file where one is enough, so the reason
    // logged can be tied to it. `line` is searched as a part of the log, and a short one such as
    // "exceed" leaves the rest of the wording free.
    const struct {
        const char *name;
        Change change;
        std::string line;
    } cases[] = {
        {"encoder key missing", removed("stt.canary.encoder.d_ff"), "stt.canary.encoder.d_ff"},
        {"encoder size zero", u32("stt.canary.encoder.conv_kernel", 0), "canary: encoder hparams must be positive"},
        {"encoder heads", u32("stt.canary.encoder.n_heads", 3),
         "canary: encoder d_model (32) not divisible by n_heads (3)"},
        {"decoder size zero", u32("stt.canary.decoder.max_position", 0), "canary: decoder hparams must be positive"},
        {"decoder heads", u32("stt.canary.decoder.n_heads", 5),
         "canary: decoder d_model (32) not divisible by n_heads (5)"},
        {"activation", str("stt.canary.decoder.activation", "gelu"),
         "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"front end type", str("stt.frontend.type", "stft"),
         "canary: unsupported frontend type \"stft\" (only \"mel\")"},
        {"window", str("stt.frontend.window", "hamming"),
         "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
        {"normalize", str("stt.frontend.normalize", "global"), "canary: unsupported frontend normalize \"global\""},
        {"n_fft", u32("stt.frontend.n_fft", 400), "canary: frontend n_fft (400) must be a power of 2"},
        {"pad mode", str("stt.frontend.pad_mode", "edge"), "canary: unsupported frontend pad_mode \"edge\""},
        {"prompt format", str("stt.canary.tokenizer.prompt_format", "whisper"),
         "canary: unsupported prompt_format \"whisper\" (only \"canary\" and \"canary2\")"},
        // n_fft 0 has no two bits set; it and the other front-end sizes must be positive.
        {"n_fft zero", u32("stt.frontend.n_fft", 0), "canary: frontend dimensions must be positive"},
        {"no mel bins", u32("stt.frontend.num_mels", 0), "canary: frontend dimensions must be positive"},
        {"no sample rate", u32("stt.frontend.sample_rate", 0), "canary: frontend dimensions must be positive"},
        {"no window", u32("stt.frontend.win_length", 0), "canary: frontend dimensions must be positive"},
        {"no hop", u32("stt.frontend.hop_length", 0), "canary: frontend dimensions must be positive"},
        {"required special missing", removed("stt.canary.special.pad_id"),
         "canary: required special-token KV missing: stt.canary.special.pad_id"},
        {"required special mistyped", str("stt.canary.special.endoftext_id", "1"),
         "canary: special-token KV stt.canary.special.endoftext_id has wrong type"},
        {"optional special mistyped", str("stt.canary.special.pnc_id", "1"),
         "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
        {"language token mistyped", str("stt.canary.special.lang.de_id", "7"),
         "canary: stt.canary.special.lang.de_id wrong type"},
        // Ids the prompts feed to the embedding must name one of its rows.
        {"special past the vocabulary", u32("stt.canary.special.pnc_id", 28),
         "canary: stt.canary.special.pnc_id (28) is outside the vocabulary of 28"},
        {"required special negative", u32("stt.canary.special.startoftranscript_id", 0xFFFFFFFFu),
         "canary: stt.canary.special.startoftranscript_id (-1) is outside the vocabulary of 28"},
        {"language token past the vocabulary", u32("stt.canary.special.lang.de_id", 99),
         "canary: stt.canary.special.lang.de_id (99) is outside the vocabulary of 28"},
        {"sub-vocabulary past the vocabulary",
         [](CanaryFile &f) {
             // The sub-vocabulary of 'de' starts at 15, so a size of 14 would end at 29 in a
             // vocabulary of 28. The check has to add offset and size, since each of them alone is
             // in range.
             const int32_t sizes[] = {13, 14};
             gguf_set_arr_data(f.keys(), "stt.canary.tokenizer.lang_sizes", GGUF_TYPE_INT32, sizes, 2);
         },
         "canary: the sub-vocabulary of 'de' (15 + 14) is outside the vocabulary of 28"},
        {"tokenizer size", u32("stt.canary.decoder.vocab_size", 29),
         "canary: tokenizer vocab (28) != stt.canary.decoder.vocab_size (29)"},
        {"no end id at all",
         [](CanaryFile &f) {
             // Both sources of an end id have to go. The special token is set to -1 and not
             // removed, because it is a required key and its absence would be refused earlier for
             // another reason.
             gguf_remove_key(f.keys(), "tokenizer.ggml.eos_token_id");
             gguf_set_val_i32(f.keys(), "stt.canary.special.endoftext_id", -1);
         },
         "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF"},
        // Products of the sizes that would overflow, and sizes past the graphs.
        {"audio length overflows",
         [](CanaryFile &f) {
             // Each value fits an int32, but their product with the hop length is about 7.4e20 and
             // overflows even 64 bits. The range must therefore be checked without first forming
             // the whole product in a 64-bit integer.
             gguf_set_val_u32(f.keys(), "stt.canary.encoder.pos_emb_max_len", 0x7FFFFFFF);
             gguf_set_val_u32(f.keys(), "stt.canary.encoder.subsampling_factor", 0x7FFFFFFF);
         },
         "canary: pos_emb_max_len (2147483647) x subsampling_factor (2147483647) x hop_length (160) is out of range"},
        {"too deep", u32("stt.canary.decoder.n_layers", 65), "exceed"},
        {"too wide", u32("stt.canary.encoder.d_ff", 70000), "canary: a layer width (70000) exceeds the 65536"},
        {"even kernel", u32("stt.canary.encoder.conv_kernel", 4), "canary: encoder conv_kernel (4) must be odd"},
        {"token embedding missing", [](CanaryFile &f) { f.remove("dec.embed.token.weight"); },
         "canary: missing tensor \"dec.embed.token.weight\""},
        {"token embedding shape",
         [](CanaryFile &f) {
             // The table gets 27 rows for 28 ids, so the last id would read past its end. ggml
             // names the row width first, hence [32,27] in the message. The values are zeros
             // because the shape alone decides.
             f.add("dec.embed.token.weight", {32, 27}, GGML_TYPE_F32, std::vector<float>(32 * 27));
         },
         "canary: dec.embed.token.weight shape [32,27] expected [32,28]"},
        {"projection missing", [](CanaryFile &f) { f.remove("enc.proj.bias"); }, "enc.proj.bias"},
        {"head bias sized by the embedding",
         [](CanaryFile &f) { f.add("dec.head.bias", {27}, GGML_TYPE_F32, std::vector<float>(27)); }, "dec.head.bias"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CanaryFile f;
        // The model is written afresh in each round, so one case's damage does not carry over to
        // the next.
        fill_model(f, Dims{}, GGML_TYPE_F32, GGML_TYPE_F32, 3);
        c.change(f);
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(load(f, dir, m), AURALITH_STATUS_GGUF_LOAD_ERROR);
        // A refusal must also leave the output handle null, so a caller cannot go on with a
        // half-built model.
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.joined().find(c.line), std::string::npos) << log.joined();
    }
}

TEST_F(CanaryLoad, ProjectionTensorsOnlyWithTheSwitch) {
    CanaryFile f;
    Dims d;
    // With the projection off the encoder's output goes straight into the decoder's cross
    // attention, so both widths are set to the same 64 and the file carries no projection tensors.
    // A null `proj_w` shows that the loader did not ask for them.
    d.proj = false;
    d.dec_d_model = 64;  // without the projection the widths would differ
    d.d_model = 64;
    fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 3);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    EXPECT_EQ(canary_of(m.get()).tensors.proj_w, nullptr);
}

class CanaryPrompt : public testing::Test {
protected:
    // Loads a plain model before each test. The assertion here is fatal, and GoogleTest does not
    // run the test body after a fatal failure in SetUp, so the tests may use m() without a check
    // of their own.
    void SetUp() override {
        CanaryFile f;
        fill_model(f, Dims{}, GGML_TYPE_F32, GGML_TYPE_F32, 3);
        ASSERT_EQ(load(f, dir, model), AURALITH_STATUS_OK);
    }
    const ca::CanaryModel &m() const { return canary_of(model.get()); }
    TempDir dir;
    ModelPtr model;
};

TEST_F(CanaryPrompt, LayoutsFromTheResolvedTask) {
    // The record is initialised by the library before the fields are set, so the ones a case does
    // not name hold their defaults. The language pointers are borrowed from string literals and
    // stay valid in the table.
    const auto params = [](int32_t task, const char *lang, const char *target, int32_t pnc) {
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.task = task;
        p.language = lang;
        p.target_language = target;
        p.pnc = pnc;
        return p;
    };
    // Copies with one special token taken out or one switch turned on. The table below keeps
    // references to them, so they must be declared before it and live as long as it does.
    ca::CanaryHParams no_translate = m().hparams;
    no_translate.translate_id = -1;
    ca::CanaryHParams no_noitn = m().hparams;
    no_noitn.noitn_id = -1;
    ca::CanaryHParams single = m().hparams;
    single.single_sp = true;
    // The classic layout has five ids and a task token; canary2 has nine and expresses the task
    // through source and target alone. Of the `pnc` values, 0 and 2 give the punctuation token and
    // 1 the opposite one. Without a translate id the task token falls back to transcribe but the
    // target stays German. A canary2 prompt with a needed id missing comes back empty, not with a
    // gap.
    const struct {
        const char *name;
        const ca::CanaryHParams &hp;
        bool canary2;
        auralith_run_params params;
        std::vector<int32_t> want;
    } cases[] = {
        {"transcribe German", m().hparams, false, params(0, "de", nullptr, 0), {kSot, kDe, kTranscribe, kDe, kPnc}},
        // The task name decides, with or without a target.
        {"translate to itself", m().hparams, false, params(1, "en", nullptr, 0), {kSot, kEn, kTranslate, kEn, kPnc}},
        {"translate to German", m().hparams, false, params(1, "en", "de", 2), {kSot, kEn, kTranslate, kDe, kPnc}},
        {"no translate id", no_translate, false, params(1, "en", "de", 0), {kSot, kEn, kTranscribe, kDe, kPnc}},
        {"punctuation off", m().hparams, false, params(0, nullptr, nullptr, 1), {kSot, kEn, kTranscribe, kEn, kNoPnc}},
        {"canary2",
         m().hparams,
         true,
         params(1, "de", "en", 0),
         {kSoc, kSot, kEmo, kDe, kEn, kPnc, kNoItn, kNoTimestamp, kNoDiarize}},
        {"canary2 punctuation off",
         m().hparams,
         true,
         params(0, nullptr, nullptr, 1),
         {kSoc, kSot, kEmo, kEn, kEn, kNoPnc, kNoItn, kNoTimestamp, kNoDiarize}},
        {"canary2 one piece set",
         single,
         true,
         params(0, nullptr, nullptr, 0),
         {kWordStart, kSoc, kSot, kEmo, kEn, kEn, kPnc, kNoItn, kNoTimestamp, kNoDiarize}},
        {"canary2 without noitn", no_noitn, true, params(0, nullptr, nullptr, 0), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ca::CanaryTask task;
        // The task is resolved against the loaded model while the layout uses the case's own copy,
        // so a case tests the effect of a missing token on the prompt and not on the language
        // checks.
        ASSERT_EQ(ca::canary_resolve_task(m(), &c.params, true, task), AURALITH_STATUS_OK);
        const std::vector<int32_t> got =
            c.canary2 ? ca::canary2_prompt_tokens(m(), c.hp, task.source_id, task.target_id, task.pnc, {})
                      : ca::canary_prompt_tokens(c.hp, task.source_id, task.target_id, task.task, task.pnc);
        EXPECT_EQ(got, c.want);
    }
    // The prefix follows the fixed ids.
    ca::CanaryTask task;
    // Null parameters are accepted and mean the defaults.
    ASSERT_EQ(ca::canary_resolve_task(m(), nullptr, false, task), AURALITH_STATUS_OK);
    const std::vector<int32_t> with = ca::canary2_prompt_tokens(m(), m().hparams, kEn, kEn, true, {kHello, kWorld});
    // Nine fixed ids and two prefix ids. The size is asserted first because the next line steps
    // back two places from the end.
    ASSERT_EQ(with.size(), 11u);
    EXPECT_EQ(std::vector<int32_t>(with.end() - 2, with.end()), (std::vector<int32_t>{kHello, kWorld}));
}

TEST_F(CanaryPrompt, LanguagesAndPairsAreChecked) {
    // The model object itself is not const, so casting the reference back and writing to it is
    // defined. It lets the cases change the list of translation pairs without loading a file for
    // each.
    ca::CanaryModel &mm = const_cast<ca::CanaryModel &>(m());
    // A pair is written source>target. An empty list sets no limit, and a non-empty one binds
    // translations but not transcription: 'de' is transcribed although the list names just
    // "en>de". For a translation the list is strict, so 'de' to 'de' is refused although both
    // languages have a token.
    const struct {
        const char *name;
        int32_t task;
        const char *lang, *target;
        std::vector<std::string> pairs;
        auralith_status status;
        std::string line;
    } cases[] = {
        {"unknown source",
         0,
         "fr",
         nullptr,
         {},
         AURALITH_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: source language 'fr' has no token id (model supports 2 langs)"},
        // The source is reported first even when the target is missing too.
        {"both unknown", 1, "fr", "es", {}, AURALITH_STATUS_UNSUPPORTED_LANGUAGE, "source language 'fr'"},
        {"unknown target",
         1,
         "en",
         "es",
         {},
         AURALITH_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: target language 'es' has no token id (model supports 2 langs)"},
        {"no pairs listed", 1, "en", "de", {}, AURALITH_STATUS_OK, ""},
        {"listed pair", 1, "en", "de", {"de>en", "en>de"}, AURALITH_STATUS_OK, ""},
        {"unlisted pair",
         1,
         "de",
         "de",
         {"en>de"},
         AURALITH_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: translation pair 'de>de' is not advertised"},
        {"pairs do not bind transcription", 0, "de", nullptr, {"en>de"}, AURALITH_STATUS_OK, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mm.hparams.translation_pairs = c.pairs;
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.task = c.task;
        p.language = c.lang;
        p.target_language = c.target;
        LogCapture log;
        ca::CanaryTask task;
        EXPECT_EQ(ca::canary_resolve_task(m(), &p, true, task), c.status);
        if (!c.line.empty()) EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
        // The batched run checks the same without a line.
        LogCapture quiet;
        // The flag switches the log line off and nothing else, so the status must be the one from
        // the first call.
        EXPECT_EQ(ca::canary_resolve_task(m(), &p, false, task), c.status);
        EXPECT_TRUE(quiet.lines().empty());
    }
    mm.hparams.translation_pairs.clear();
}

TEST_F(CanaryPrompt, PrefixTokensAndTheContextRule) {
    std::vector<int32_t> ids;
    // The fixture's pieces merge no further than single characters.
    EXPECT_EQ(ca::canary_tokenize_prefix(m(), "s.", "en", ids), AURALITH_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{kWordStart, kS, kDot}));
    // `ids` still holds the three tokens of the call before. An empty prefix must clear them;
    // leftovers would slip into the next prompt as if the caller had asked for them.
    EXPECT_EQ(ca::canary_tokenize_prefix(m(), "", "en", ids), AURALITH_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    {
        LogCapture log;
        EXPECT_EQ(ca::canary_tokenize_prefix(m(), "s", "fr", ids), AURALITH_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "canary run: no tokenizer for prefix language 'fr'"));
    }
    // The text of a control piece inside the prefix is refused and not read as a token, since it
    // would otherwise let a caller's transcript change the prompt's settings.
    EXPECT_EQ(ca::canary_tokenize_prefix(m(), "the <|pnc|> cat", "en", ids), AURALITH_STATUS_INVALID_ARGUMENT);

    // A decoder context of 12 holds nine ids and a prefix of three, not four.
    SessionPtr s = open_session(model.get(), 12);
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.prefix = "s.";
    // "s." becomes three ids, so the prompt has 9 + 3 = 12 and fills the context exactly, which
    // pre_run accepts. "s.s" adds a fourth id and the prompt of 13 is one too many.
    EXPECT_EQ(ca::pre_run(s.get(), &p), AURALITH_STATUS_OK);
    p.prefix = "s.s";
    LogCapture log;
    EXPECT_EQ(ca::pre_run(s.get(), &p), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR,
                             "canary run: a 13-token decoder prompt does not fit the 12-token decoder context; shorten "
                             "the transcript prefix or raise auralith_session_params.n_ctx"));
    // auralith_run applies it before any audio is processed.
    const std::vector<float> audio = test_audio(4000);
    EXPECT_EQ(run_once(s.get(), audio, &p).status, AURALITH_STATUS_INVALID_ARGUMENT);
    // The prefix language is the target of a translation.
    p.task = AURALITH_TASK_TRANSLATE;
    p.language = "de";
    p.target_language = "en";
    p.prefix = "s";
    // Nine ids and the two of "s" make 11, within the context of 12, so the length rule stays out
    // of the way and the languages are what this call checks.
    EXPECT_EQ(ca::pre_run(s.get(), &p), AURALITH_STATUS_OK);
}

// pre_run tokenizes the prefix in the language the run writes, an empty
// code counting as absent as it does in the run: both accept or refuse alike.
TEST_F(CanaryPrompt, PreRunReadsTheLanguagesAsTheRunDoes) {
    SessionPtr s = open_session(model.get());
    const std::vector<float> audio = test_audio(4000);
    // An empty target behaves like none at all. A transcription ignores the target, so "fr" does
    // no harm there, while the same code is refused in a translation. A lookup of the prefix's
    // tokenizer under the raw string, even an empty one, would refuse runs that are valid.
    const struct {
        int32_t task;
        const char *lang, *target;
        auralith_status status;
    } cases[] = {
        {AURALITH_TASK_TRANSLATE, "de", "", AURALITH_STATUS_OK},
        {AURALITH_TASK_TRANSLATE, "en", "", AURALITH_STATUS_OK},
        {AURALITH_TASK_TRANSLATE, "en", "de", AURALITH_STATUS_OK},
        {AURALITH_TASK_TRANSCRIBE, "de", "", AURALITH_STATUS_OK},
        {AURALITH_TASK_TRANSCRIBE, "de", "fr", AURALITH_STATUS_OK},
        {AURALITH_TASK_TRANSLATE, "de", "fr", AURALITH_STATUS_UNSUPPORTED_LANGUAGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.task) + " '" + c.lang + "' > '" + c.target + "'");
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.task = c.task;
        p.language = c.lang;
        p.target_language = c.target;
        p.prefix = "s";
        // The same record goes through the early check and through the whole run. If the two
        // resolved languages differently, one of these lines would fail while the other passed.
        EXPECT_EQ(ca::pre_run(s.get(), &p), c.status);
        EXPECT_EQ(run_once(s.get(), audio, &p).status, c.status);
    }
}

TEST_F(CanaryPrompt, SessionsAndCaches) {
    // A parameter record of 16 bytes carries no context request.
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    // The size tells the library how much of the record the caller knows. A field beyond the first
    // 16 bytes must not be read, so the 12 set below is ignored and the session reports 0.
    sp.struct_size = 16;
    sp.n_ctx = 12;
    auralith_session *raw = nullptr;
    ASSERT_EQ(auralith_session_init(model.get(), &sp, &raw), AURALITH_STATUS_OK);
    // Takes ownership of the raw handle straight after the init was asserted, so later failures
    // still free the session.
    SessionPtr s(raw);
    EXPECT_EQ(s->n_ctx, 0);
    auto &cs = static_cast<ca::CanarySession &>(*s);
    EXPECT_TRUE(cs.dec_flash_attn);
    // Opening a session allocates no cache. Its size depends on the encoder length of the audio,
    // which is known at the run.
    EXPECT_EQ(cs.kv.buffer, nullptr);

    ca::CanaryKvCache kv;
    {
        LogCapture log;
        // The sizes are 16 self-attention positions, 4 encoder frames, width 32 and two layers,
        // followed by the number of sequences and the type. One sequence and several log different
        // lines for the same refusal, so both are tried.
        EXPECT_FALSE(ca::canary_kv_init(kv, m().backends.primary, 16, 4, 32, 2, 1, 2));
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "canary kv_cache: unsupported kv_type=2"));
        EXPECT_FALSE(ca::canary_kv_init(kv, m().backends.primary, 16, 4, 32, 2, 3, 2));
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "canary kv_cache(batched): unsupported kv_type"));
    }
    {
        LogCapture log;
        ASSERT_TRUE(ca::canary_kv_init(kv, m().backends.primary, 16, 4, 32, 2, 1, 1));
        EXPECT_TRUE(log.contains(AURALITH_LOG_INFO, "canary kv_cache: allocated"));
        EXPECT_EQ(ggml_nelements(kv.k), 16 * 32 * 2);
        EXPECT_EQ(ggml_nelements(kv.cross_k), 4 * 32 * 2);
        // The buffer starts out as ones, so a zero counted below must have been read from the
        // cache. A new cache has to be cleared, since a backend buffer may hold whatever was in
        // that memory before.
        std::vector<uint16_t> bytes(size_t(ggml_nelements(kv.k)), 1);
        ggml_backend_tensor_get(kv.k, bytes.data(), 0, bytes.size() * 2);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), std::ptrdiff_t(bytes.size()));
    }
    {
        LogCapture log;
        // Initialises the same record again without releasing it first, now for four sequences.
        // The batched form multiplies the element count by the number of sequences and allocates
        // without a log line.
        ASSERT_TRUE(ca::canary_kv_init(kv, m().backends.primary, 16, 4, 32, 2, 4, 0));
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(kv.n_seq, 4);
        EXPECT_EQ(ggml_nelements(kv.v), 16 * 32 * 2 * 4);
    }
    // No session owns this cache, so the test has to release it, and does so while the model and
    // its backend still exist.
    auralith::kv_release(kv);
}

class CanaryRun : public testing::Test {
protected:
    TempDir dir;
    // 12000 samples are 0.75 s, short enough that the output budget in these tests comes from the
    // decoder's context and not from the length of the audio.
    const std::vector<float> audio = test_audio(12000);
};

// Turns the device paths on for one scope, so an assertion that leaves the test early cannot carry
// the setting into the next one. The switch belongs to no session, and the destructor sets it to
// false rather than to its former value, so these objects should not be nested.
struct ForceDevice {
    explicit ForceDevice(bool on) { ca::force_device_paths_for_test(on); }
    ~ForceDevice() { ca::force_device_paths_for_test(false); }
};

// Rigged decoders through auralith_run on both step variants: the text kept
// with every stop, the stop's status and flags.
TEST_F(CanaryRun, RiggedTranscriptsAndStopStatuses) {
    const std::vector<int32_t> endless = endless_script(200);
    const std::vector<int32_t> constant(80, kThe);
    std::vector<int32_t> with_special = kGolden;
    // The control token goes after the second word. The raw text keeps it in either case, and
    // `keep_special` decides whether the cleaned text does too.
    with_special.insert(with_special.begin() + 2, kNoItn);
    const struct {
        const char *name;
        std::vector<int32_t> script;
        bool end;
        bool keep_special;
        auralith_status status;
        std::string text, raw;
    } cases[] = {
        {"golden", kGolden, true, false, AURALITH_STATUS_OK, "hello world the cats.", " hello world the cats."},
        {"end first", {}, true, false, AURALITH_STATUS_OK, "", ""},
        // 12 tokens a second, at least 512, within 128 positions less the 9-id prompt.
        {"endless", endless, false, false, AURALITH_STATUS_TRUNCATED,
         words(std::vector<int32_t>(endless.begin(), endless.begin() + 119)).substr(1),
         words(std::vector<int32_t>(endless.begin(), endless.begin() + 119))},
        {"constant", constant, true, false, AURALITH_STATUS_REPETITION, "the", " the"},
        {"special dropped", with_special, true, false, AURALITH_STATUS_OK, "hello world the cats.",
         " hello world<|noitn|> the cats."},
        {"special kept", with_special, true, true, AURALITH_STATUS_OK, "hello world<|noitn|> the cats.",
         " hello world<|noitn|> the cats."},
    };
    // The window step and the rebuilt step are two ways to compute the same decode. The table runs
    // through both, so a difference between them shows up as a wrong text or status for one.
    for (bool device : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (device ? " (window step)" : " (rebuilt step)"));
            CanaryFile f;
            rigged(f, c.script, c.end);
            ModelPtr m;
            ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
            SessionPtr s = open_session(m.get());
            ForceDevice force(device);
            auralith_run_params p;
            auralith_run_params_init(&p);
            p.keep_special_tokens = c.keep_special;
            const RunOut out = run_once(s.get(), audio, &p);
            EXPECT_EQ(out.status, c.status);
            EXPECT_EQ(out.text, c.text);
            EXPECT_EQ(out.raw, c.raw);
            // A run that ends before its first word gives no segment at all, not an empty one.
            EXPECT_EQ(out.segments, c.text.empty() && c.raw.empty() ? 0 : 1);
            // A stop by the repetition guard counts as truncated too, so `truncated` is set for
            // both early ends and `repetition` tells them apart.
            EXPECT_EQ(s->truncated, c.status != AURALITH_STATUS_OK);
            EXPECT_EQ(s->repetition, c.status == AURALITH_STATUS_REPETITION);
        }
    }
}

// A context of ten leaves a budget of one: the first token only, truncated.
TEST_F(CanaryRun, ABudgetOfOneKeepsTheFirstToken) {
    CanaryFile f;
    rigged(f, kGolden);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "window step" : "rebuilt step");
        // Ten positions less the nine prompt ids leave one token. It comes out of the prompt pass
        // itself, so the run must end before the first step and still keep "hello".
        SessionPtr s = open_session(m.get(), 10);
        ForceDevice force(device);
        const RunOut out = run_once(s.get(), audio);
        EXPECT_EQ(out.status, AURALITH_STATUS_TRUNCATED);
        EXPECT_EQ(out.text, "hello");
    }
}

TEST_F(CanaryRun, PrefixContinuesTheTranscript) {
    // Nine ids and three prefix pieces: the last prompt position is 11.
    CanaryFile f;
    // Counting from zero, 9 + 3 ids put the last prompt position at 11, and the script has to
    // start there. Rigged at the default 8 the scripted words would fall on the prefix's own
    // positions.
    rigged(f, {kCat, kS, kDot}, true, Dims{}, 11);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.prefix = "s.";
    const RunOut out = run_once(s.get(), audio, &p);
    EXPECT_EQ(out.status, AURALITH_STATUS_OK);
    // The cleaned text holds what the model added, while the raw text below repeats the prefix in
    // front of it. A caller who already has the prefix can append `text` without doubling it.
    EXPECT_EQ(out.text, "cats.");
    EXPECT_EQ(out.raw, " s. cats.");
    // A control piece in the prefix never reaches the model.
    p.prefix = "<|pnc|>";
    EXPECT_EQ(run_once(s.get(), audio, &p).status, AURALITH_STATUS_INVALID_ARGUMENT);
}

TEST_F(CanaryRun, RefusalsBeforeDecoding) {
    CanaryFile f;
    Dims d;
    // Eight encoder frames of 80 ms hold 0.64 s, so one second of audio, 13 frames, is too long
    // while the 4000 samples used further down fit easily.
    d.pos_emb_max_len = 8;
    rigged(f, kGolden, true, d);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    {
        // 8 encoder frames of 80 ms.
        LogCapture log;
        // This has to be the session's first run. The checks below look for a feature time of zero
        // and an empty mel buffer, which an earlier accepted run would have filled.
        EXPECT_EQ(run_once(s.get(), test_audio(16000)).status, AURALITH_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR,
                                 "canary run: input too long — 13 encoder frames exceed the 8 the model supports (~1 s "
                                 "max). See auralith_capabilities.max_audio_ms."));
        // Refused from its length alone: no front end was computed for it.
        EXPECT_EQ(s->t_features_us, 0);
        EXPECT_TRUE(static_cast<ca::CanarySession *>(s.get())->mel_host.empty());
    }
    EXPECT_EQ(run_once(s.get(), test_audio(4000)).status, AURALITH_STATUS_OK);
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.language = "fr";
    EXPECT_EQ(run_once(s.get(), test_audio(4000), &p).status, AURALITH_STATUS_UNSUPPORTED_LANGUAGE);
    // Reflection needs more samples than half a frame: the front end's own refusal.
    {
        LogCapture log;
        EXPECT_EQ(run_once(s.get(), test_audio(1)).status, AURALITH_STATUS_AUDIO_TOO_SHORT);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "canary run: audio too short for the front end (1 samples)"));
    }
    // One sample less than the 1280 of a full encoder frame. A partly filled frame is still enough
    // to run, so the lower limit comes from the padding and not from the subsampling.
    EXPECT_EQ(run_once(s.get(), test_audio(1279)).status, AURALITH_STATUS_OK);
    // An abort before the run.
    s->abort_callback = [](void *) { return true; };
    EXPECT_EQ(run_once(s.get(), test_audio(4000)).status, AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(s->aborted);
}

// The abort callback reaches the encoder's computation: a run stopped at the
// callback's second question ends there with 13, the encoder unfinished.
TEST_F(CanaryRun, AnAbortStopsTheEncoderComputation) {
    CanaryFile f;
    rigged(f, kGolden);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    // The callback counts its own calls through the user pointer and answers true from the second
    // one on. The lambda has no capture, as it must convert to a plain function pointer.
    int asked = 0;
    ASSERT_EQ(auralith_session_set_abort_callback(
                  s.get(), [](void *n) { return ++*static_cast<int *>(n) >= 2; }, &asked),
              AURALITH_STATUS_OK);
    // Eight seconds, well below the 20.48 s limit, so the length check lets the clip through and
    // the encoder has a real computation to be stopped in.
    const std::vector<float> clip = test_audio(16000 * 8);
    EXPECT_EQ(auralith_run(s.get(), clip.data(), int(clip.size()), nullptr), AURALITH_STATUS_ABORTED);
    // Exactly two: once the callback has answered true the run does not ask again.
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(s->aborted);
    // The encoder's time is recorded when that stage completes, so zero shows that the abort ended
    // it part-way.
    EXPECT_EQ(s->t_encoder_us, 0);
    // The callback has to be removed before the session is used again, because its counter is
    // already at 2 and it would stop the next run at once. The run after it shows that an aborted
    // session stays usable.
    ASSERT_EQ(auralith_session_set_abort_callback(s.get(), nullptr, nullptr), AURALITH_STATUS_OK);
    EXPECT_EQ(run_once(s.get(), audio).status, AURALITH_STATUS_OK);
}

// The shortest clips the front end takes: one hop gives one frame.
TEST_F(CanaryRun, ShortestClips) {
    CanaryFile f;
    rigged(f, kGolden);
    // Set after rigged(), which writes the front-end keys itself. Reflection cannot pad clips this
    // short, as RefusalsBeforeDecoding shows, while constant padding needs no neighbouring
    // samples.
    gguf_set_val_str(f.keys(), "stt.frontend.pad_mode", "constant");
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    // One hop exactly, one sample more, and one sample short of a second hop.
    for (int n : {160, 161, 319}) {
        SCOPED_TRACE(n);
        const RunOut out = run_once(s.get(), test_audio(size_t(n)));
        EXPECT_EQ(out.status, AURALITH_STATUS_OK);
        EXPECT_EQ(out.text, "hello world the cats.");
    }
}

TEST_F(CanaryRun, CacheLivesWhileTheEncoderLengthStays) {
    CanaryFile f;
    rigged(f, kGolden);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    auto &cs = static_cast<ca::CanarySession &>(*s);
    ASSERT_EQ(run_once(s.get(), audio).status, AURALITH_STATUS_OK);
    // The cache depends on the encoder length because its cross-attention part has one row per
    // encoder frame. Another clip of 12000 samples must therefore keep this buffer, and the 30000
    // samples below must change `n_cross`.
    const ggml_backend_buffer_t first = cs.kv.buffer;
    const int32_t t_enc = cs.kv.n_cross;
    EXPECT_EQ(cs.enc_out, nullptr);  // cleared after the run
    ASSERT_EQ(run_once(s.get(), test_audio(12000, 9)).status, AURALITH_STATUS_OK);
    EXPECT_EQ(cs.kv.buffer, first);
    ASSERT_EQ(run_once(s.get(), test_audio(30000)).status, AURALITH_STATUS_OK);
    EXPECT_NE(cs.kv.n_cross, t_enc);
    // Goes back to the first length after the longer clip, so the cache is resized once more; rows
    // left from the longer audio would show in the text.
    EXPECT_EQ(run_once(s.get(), audio).text, "hello world the cats.");
}

TEST_F(CanaryRun, BindingCarriesTranscriptsAndPartialOnes) {
    using auralith::binding::ErrorKind;
    const std::vector<int32_t> endless = endless_script(200);
    // The expected error is optional: cases without one must return a transcript, the others an
    // error of that kind with the partial text attached.
    const struct {
        const char *name;
        std::vector<int32_t> script;
        bool end;
        std::optional<ErrorKind> error;
        std::string text;
    } cases[] = {
        {"golden", kGolden, true, std::nullopt, "hello world the cats."},
        {"end first", {}, true, std::nullopt, ""},
        {"endless", endless, false, ErrorKind::Truncated,
         words(std::vector<int32_t>(endless.begin(), endless.begin() + 119)).substr(1)},
        {"constant", std::vector<int32_t>(80, kCat), true, ErrorKind::Repetition, "cat"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CanaryFile f;
        rigged(f, c.script, c.end);
        // The binding loads a model by path and not through the test helper, so the file is
        // written here, under a name of its own for each case.
        const std::string path = dir.file(std::string(c.name) + ".gguf");
        ASSERT_TRUE(f.write(path));
        auto model = auralith::binding::Model::load(path);
        ASSERT_TRUE(model.ok());
        auto session = auralith::binding::Session::create(model.value());
        ASSERT_TRUE(session.ok());
        auto result = session.value().run(audio, {});
        // An end without a word is still a success with an empty text, as the "end first" case
        // shows.
        if (!c.error) {
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result.value().text, c.text);
            continue;
        }
        // The C interface reports truncation and repetition as statuses beside a kept text. The
        // binding turns them into errors, and the text must survive inside the error; the
        // assertion on `partial()` guards the access that follows it.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), *c.error);
        ASSERT_TRUE(result.error().partial());
        EXPECT_EQ(result.error().partial()->text, c.text);
    }
}

using engine_test::BatchOutcome;

BatchOutcome batch(auralith_session *s, const std::vector<std::vector<float>> &clips, bool forced,
                   const auralith_run_params *params = nullptr) {
    // Hands the shared helper this family's own switch for the device paths, so `forced` selects
    // the lock-step decoder on a CPU and false leaves the choice to the backend.
    return engine_test::run_batch_hook(&ca::run_batch, &ca::force_device_paths_for_test, s, clips, forced, params);
}

using engine_test::expect_same;

// The lock-step batched decoder, forced onto the CPU, gives the serial
// results token for token, with an empty and a too-long utterance among them.
TEST_F(CanaryRun, BatchedRunEqualsSerialRun) {
    Dims d;
    // Lowers the encoder's limit so that one clip is too long: 60000 samples are 3.75 s, about 47
    // frames against 40.
    d.pos_emb_max_len = 40;  // 3.2 s
    const std::vector<std::vector<float>> clips = {
        audio, {}, test_audio(9000, 5), test_audio(60000, 2), test_audio(20000, 9)};
    // Rigged decoders give texts that can be named, and the silent one ends before its first word.
    // Random weights have no script to hide behind, so there a mistake in the padding or in the
    // cross attention of one row shows up as a different token.
    for (const std::string kind : {"rigged", "rigged silent", "random", "random f16"}) {
        SCOPED_TRACE(kind);
        CanaryFile f;
        const bool random = kind.rfind("random", 0) == 0;
        fill_model(f, d, kind == "random f16" ? GGML_TYPE_F16 : GGML_TYPE_F32, GGML_TYPE_F32, 11);
        if (!random)
            rig_decoder(f, d, canary2_prompt_length(d) - 1, kind == "rigged" ? kGolden : std::vector<int32_t>{});
        ModelPtr m;
        ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
        // The random models ask for the F32 cache type. Their logits may lie close together, and a
        // narrower cache could let rounding choose another token on one of the two roads.
        SessionPtr s = open_session(m.get(), 0, random ? 1 : 0);
        const BatchOutcome serial = batch(s.get(), clips, false);
        const BatchOutcome batched = batch(s.get(), clips, true);
        EXPECT_EQ(serial.status, batched.status);
        expect_same(serial.results, batched.results);
        ASSERT_EQ(batched.results.size(), clips.size());
        EXPECT_EQ(batched.results[1].status, AURALITH_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(batched.results[3].status, AURALITH_STATUS_AUDIO_TOO_LONG);
        if (kind == "rigged") EXPECT_EQ(batched.results[0].text, "hello world the cats.");
        // The end as the first token gives an utterance without a result, which the batch must
        // keep apart from the two refused ones.
        if (kind == "rigged silent") EXPECT_FALSE(batched.results[0].has_result);
        // A repeated batch reuses the cache after clearing it.
        const ggml_backend_buffer_t cache = static_cast<ca::CanarySession &>(*s).kv.buffer;
        // The third batch has the same clips and so the same shape. Equal results together with an
        // unchanged buffer show that the cache was reused and that nothing of the previous batch
        // was left in it.
        expect_same(batch(s.get(), clips, true).results, batched.results);
        EXPECT_EQ(static_cast<ca::CanarySession &>(*s).kv.buffer, cache);
    }
}

// On the lock-step road, the abort, an allocation or a computation refused
// at the encoder, the cross pass or a step answers its status for the whole
// batch with no results, and the next batch runs whole.
TEST_F(CanaryRun, ALockStepBatchAnswersTheStageThatFailed) {
    using auralith::GraphFault;
    using auralith::RunStage;
    CanaryFile f;
    rigged(f, {kCat, kS, kDot}, true, Dims{}, 11);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    const std::vector<std::vector<float>> clips = {audio, test_audio(9000, 5)};
    // The reference for the whole test. It comes from the same session as the faulty batches, so a
    // fault that leaves something behind is caught by the comparison at the end of a round.
    const BatchOutcome clean = batch(s.get(), clips, true);
    ASSERT_EQ(clean.status, AURALITH_STATUS_OK);
    ASSERT_EQ(clean.results.size(), clips.size());
    struct Fault {
        GraphFault graph;  // none: the abort callback
        auralith_status want;
    };
    // Three stages and three faults give nine rounds, each a failed batch followed by a good one.
    for (const RunStage stage : {RunStage::encoder, RunStage::prefill, RunStage::step}) {
        for (const Fault fault :
             {Fault{GraphFault::none, AURALITH_STATUS_ABORTED}, Fault{GraphFault::alloc, AURALITH_STATUS_OUT_OF_MEMORY},
              Fault{GraphFault::compute, AURALITH_STATUS_BACKEND_ERROR}}) {
            SCOPED_TRACE("stage " + std::to_string(int(stage)) + ", fault " + std::to_string(int(fault.graph)));
            BatchOutcome out;
            {
                // Lives in a scope of its own, so the fault is withdrawn before the follow-up
                // batch runs.
                const engine_test::StageFault injected(s.get(), fault.graph, stage);
                out = batch(s.get(), clips, true);
                // Shows that the fault did strike. Without this a stage that is never reached
                // would pass for one that was handled.
                EXPECT_TRUE(injected.spent());
            }
            EXPECT_EQ(out.status, fault.want);
            // A failure in lock step hits the utterances together, so none of them may keep a
            // partial result.
            EXPECT_TRUE(out.results.empty());
            expect_same(batch(s.get(), clips, true).results, clean.results);
        }
    }
}

TEST_F(CanaryRun, BatchedRunFallsBackToSerialRuns) {
    CanaryFile f;
    // The script starts at position 11, the last of nine prompt ids and three prefix ids, to suit
    // the first block below.
    rigged(f, {kCat, kS, kDot}, true, Dims{}, 11);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    const std::vector<std::vector<float>> clips = {audio, test_audio(9000, 5)};
    {
        // A transcript prefix belongs to each utterance's own prompt.
        SessionPtr s = open_session(m.get());
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.prefix = "s.";
        const BatchOutcome out = batch(s.get(), clips, true, &p);
        ASSERT_EQ(out.results.size(), 2u);
        // The raw text begins with the prefix in both results, so it was applied to each
        // utterance's prompt even though the lock-step road was forced.
        for (const auralith::UtteranceResult &r : out.results) EXPECT_EQ(r.raw_text, " s. cats.");
    }
    {
        // A prompt past the context: each utterance reports it.
        SessionPtr s = open_session(m.get(), 8);
        const BatchOutcome out = batch(s.get(), clips, true);
        ASSERT_EQ(out.results.size(), 2u);
        for (const auralith::UtteranceResult &r : out.results) EXPECT_EQ(r.status, AURALITH_STATUS_INVALID_ARGUMENT);
    }
    {
        SessionPtr s = open_session(m.get());
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.language = "fr";
        LogCapture log;
        // The language is shared by the whole batch, so one check answers for all of it, and it
        // does so without a log line, as canary_resolve_task does when it is told to be quiet.
        EXPECT_EQ(batch(s.get(), clips, true, &p).status, AURALITH_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_FALSE(log.contains(AURALITH_LOG_ERROR, "fr"));
    }
}

}  // namespace

namespace {

TEST_F(CanaryRun, FlashSwitchesFollowTheEnvironment) {
    CanaryFile f;
    rigged(f, kGolden);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    // Forcing wins when both variables are set, and a null entry means that the variable is
    // absent. The plain default, flash on, is checked in SessionsAndCaches.
    const struct {
        const char *no, *force;
        bool flash;
    } cases[] = {{"1", nullptr, false}, {"1", "1", true}, {nullptr, "1", true}};
    for (const auto &c : cases) {
        c.no ? setenv("AURALITH_NO_FLASH", c.no, 1) : unsetenv("AURALITH_NO_FLASH");
        c.force ? setenv("AURALITH_FORCE_FLASH", c.force, 1) : unsetenv("AURALITH_FORCE_FLASH");
        // Opened after the variables were set, because a session settles its attention variant
        // when it is created; the two flags are read below before any run.
        SessionPtr s = open_session(m.get());
        auto &cs = static_cast<ca::CanarySession &>(*s);
        EXPECT_EQ(cs.enc_flash_attn, c.flash);
        EXPECT_EQ(cs.dec_flash_attn, c.flash);
        // Without flash attention the batch runs serially, with the same text.
        ForceDevice force(true);
        EXPECT_EQ(run_once(s.get(), audio).text, "hello world the cats.");
    }
    // The environment belongs to the process, so a variable left behind would change the sessions
    // of later tests.
    unsetenv("AURALITH_NO_FLASH");
    unsetenv("AURALITH_FORCE_FLASH");
}

// The deepest stacks the graphs are sized for run to a transcript, not a
// ggml assertion.
TEST_F(CanaryRun, ModelAtTheLayerCapRuns) {
    Dims d;
    // These are the largest depths the loader is meant to admit: a decoder of 65 layers is refused
    // in the malformed files above. The graph sizes must hold such a model on both step variants
    // and in the batch.
    d.enc_layers = 128;
    d.dec_layers = 64;
    CanaryFile f;
    rigged(f, kGolden, true, d);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    for (bool device : {false, true}) {
        ForceDevice force(device);
        EXPECT_EQ(run_once(s.get(), audio).text, "hello world the cats.");
    }
    const BatchOutcome batched = batch(s.get(), {audio, test_audio(9000, 5)}, true);
    ASSERT_EQ(batched.status, AURALITH_STATUS_OK);
    for (const auto &one : batched.results) EXPECT_EQ(one.text, "hello world the cats.");
}

// Run apart with AURALITH_NO_REPETITION_GUARD=1: nothing is cut, the budget ends it.
TEST_F(CanaryRun, GuardOffRunsToTheBudget) {
    // Needs a process started with the variable, so that an ordinary run of the suite skips it and
    // the other tests keep their guard.
    if (!std::getenv("AURALITH_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs AURALITH_NO_REPETITION_GUARD=1";
    CanaryFile f;
    // The same constant script that ends as a repetition elsewhere, here 200 tokens long and
    // without an end id, so nothing but the budget can stop it.
    rigged(f, std::vector<int32_t>(200, kThe), false);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    LogCapture log;
    const RunOut r = run_once(s.get(), audio);
    EXPECT_EQ(r.status, AURALITH_STATUS_TRUNCATED);
    // 128 positions less the 9-id prompt.
    EXPECT_EQ(r.text, words(std::vector<int32_t>(119, kThe)).substr(1));
    // The guard must not merely spare the text, it must also stay silent.
    EXPECT_FALSE(log.contains(AURALITH_LOG_WARN, "repeating")) << log.joined();
}

// Run apart with AURALITH_DUMP_DIR set: one file per stage of the run.
TEST_F(CanaryRun, DumpsEveryStage) {
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    Dims d;
    // Of four encoder blocks the first, the middle and the last are dumped: 0, 4 / 2 = 2 and 3.
    // Block 1 has no entry below. A single decoder layer keeps its stages to one set.
    d.enc_layers = 4;
    d.dec_layers = 1;
    CanaryFile f;
    rigged(f, kGolden, true, d);
    ModelPtr m;
    ASSERT_EQ(load(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    // The prompt pass reads the logits and takes the host's argmax.
    EXPECT_EQ(run_once(s.get(), audio).text, "hello world the cats.");
    const std::map<std::string, std::string> want = {
        {"enc.mel.in", "encoder.mel"},
        {"enc.pos_emb", "encoder.pos_emb"},
        {"enc.pre_encode.out", "encoder.pre_encode"},
        {"enc.block.0.out", "encoder.block0.out"},
        {"enc.block.2.out", "encoder.block2.out"},
        {"enc.block.3.out", "encoder.block3.out"},
        {"enc.native", "encoder.native_out"},
        {"enc.final", "encoder.final"},
        {"dec.layer.0.self_attn.out", "decoder.layer0.self_attn"},
        {"dec.layer.0.cross_attn.out", "decoder.layer0.cross_attn"},
        {"dec.layer.0.ffn.out", "decoder.layer0.ffn"},
    };
    // Compares the whole map, so a stage dumped in addition fails the test just as a missing or
    // renamed one does.
    EXPECT_EQ(dumped_stages(out), want);
}

}  // namespace
