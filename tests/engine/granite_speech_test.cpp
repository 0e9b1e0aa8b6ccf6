// The granite_speech family on tiny random models: what a load publishes and
// refuses in its order, the prompts per variant and request, the tags of
// word times and speaker turns, the features, the runs' statuses, and the
// batch against each utterance alone.
#include "granite_speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dump_stages.h"
#include "engine_handles.h"
#include "granite_speech_fixture.h"
#include "log_capture.h"
#include "runtime/env.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace {

namespace gs = auralith::granite;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using granite_speech_test::Dims;
using granite_speech_test::ModelWriter;
using vellicor::fixtures::test_audio;

// A random model written, edited and loaded in the constructor. The outcome is kept in status and
// not asserted, so the same helper serves the tests that expect a refusal.
struct Loaded {
    // The edit runs after fill_model, so it can override any key or tensor, and before load_file,
    // so the loader sees the result. An empty function is skipped.
    explicit Loaded(const Dims &d = {}, const std::function<void(ModelWriter &)> &edit = {}) {
        granite_speech_test::fill_model(file, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
        if (edit) edit(file);
        status = engine_test::load_file(file, dir, model, "gs.gguf");
    }
    // The cast is unchecked and the pointer is dereferenced, so ask for the model only after
    // status has been found OK.
    const gs::GraniteModel &m() const { return *static_cast<const gs::GraniteModel *>(model.get()); }
    // Members are destroyed in reverse order, which releases the model before the directory its
    // file was loaded from. Keep model below dir.
    ModelWriter file;
    TempDir dir;
    ModelPtr model;
    auralith_status status;
};

// Follows the limits from the fixture's hyperparameters to the published capabilities. For the
// audio limit, 704 / 3 rounds down to 234 whole windows of 120 ms, which is 28080 ms.
TEST(GraniteLoad, PublishesItsLimitsAndCapabilities) {
    LogCapture log;
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK) << log.joined();
    const gs::GraniteModel &m = l.m();
    EXPECT_EQ(m.variant, "granite-speech");
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.caps.timestamp_granularity, AURALITH_TIMESTAMPS_WORD);
    EXPECT_TRUE(m.caps.features & auralith::FEATURE_DIARIZATION);
    EXPECT_TRUE(m.caps.features & auralith::FEATURE_TRANSCRIPT_PREFIX);
    // Window 6 of 2x-stacked 10 ms frames gives 3 tokens: 40 ms each.
    EXPECT_DOUBLE_EQ(m.caps.ms_per_audio_token, 40.0);
    // (1024 - 320) / 3 windows of 6 x 160 x 2 samples at 16 kHz.
    EXPECT_EQ(m.caps.max_audio_ms, int64_t(704 / 3) * 6 * 160 * 2000 / 16000);
    // Two layers of two key/value heads of size 8, counted once for keys and once for values: 64
    // values per token.
    EXPECT_EQ(m.caps.kv_values_per_token, 2 * 2 * 8 * 2);
    EXPECT_EQ(m.hp.mel_norm, "htk");  // the family's default
    EXPECT_FLOAT_EQ(m.dec.hp.embedding_scale, 1.5f);
    // The file stores the logits multiplier as a divisor: 2 there becomes a scale of 0.5 here. The
    // other three multipliers are taken over as they are.
    EXPECT_FLOAT_EQ(m.dec.hp.logits_scale, 0.5f);
    EXPECT_FLOAT_EQ(m.dec.hp.attn.attn_scale, 0.25f);
    EXPECT_FLOAT_EQ(m.dec.hp.attn.residual_scale, 0.5f);

    // Without the capability keys: no word times; translation stays allowed.
    Loaded bare({}, [](ModelWriter &f) {
        // Both keys are removed from an otherwise unchanged model, so the differences below come
        // from their absence alone.
        gguf_remove_key(f.keys(), "stt.capability.word_timestamps");
        gguf_remove_key(f.keys(), "stt.capability.speaker_diarization");
    });
    ASSERT_EQ(bare.status, AURALITH_STATUS_OK);
    EXPECT_EQ(bare.m().caps.timestamp_granularity, AURALITH_TIMESTAMPS_NONE);
    EXPECT_FALSE(bare.m().caps.features & auralith::FEATURE_DIARIZATION);
    EXPECT_TRUE(bare.m().caps.translate);
}

// Every case spoils an otherwise valid model and expects one exact log line. Where an edit breaks
// two rules at once, the line also pins which check comes first, so reordering the loader's checks
// can fail this test.
TEST(GraniteLoad, RefusesInItsOrder) {
    struct Case {
        const char *name;
        std::function<void(ModelWriter &)> edit;
        const char *line;
    };
    // These helpers return the edit as a closure. It captures by value because it runs later,
    // inside Loaded, when the helper's own arguments are gone; the keys are string literals and
    // outlive it.
    const auto u32 = [](const char *key, uint32_t v) {
        return [=](ModelWriter &f) { gguf_set_val_u32(f.keys(), key, v); };
    };
    const auto f32 = [](const char *key, float v) {
        return [=](ModelWriter &f) { gguf_set_val_f32(f.keys(), key, v); };
    };
    const auto str = [](const char *key, const char *v) {
        return [=](ModelWriter &f) { gguf_set_val_str(f.keys(), key, v); };
    };
    const auto cat = [](std::vector<int32_t> v) {
        return [=](ModelWriter &f) {
            gguf_set_arr_data(f.keys(), "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, v.data(), v.size());
        };
    };
    // Two capture cases show the order. {1, 2} breaks both the width and the range of a two-layer
    // encoder, and the width is reported. {2} keeps the count at one, so the width of 32 still
    // fits and the range check is reached.
    const Case cases[] = {
        {"missing key", [](ModelWriter &f) { gguf_remove_key(f.keys(), "stt.granite.encoder.context_size"); },
         "granite: required KV \"stt.granite.encoder.context_size\" missing or wrong type"},
        {"captures of another type", str("stt.granite.encoder.cat_hidden_layers", "1"),
         "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {"no encoder layers", u32("stt.granite.encoder.n_layers", 0), "granite: encoder hparams must be positive"},
        {"heads times size", u32("stt.granite.encoder.n_heads", 3),
         "granite: encoder n_heads * head_dim (3 * 8) != hidden (16)"},
        {"context beyond the table", u32("stt.granite.encoder.context_size", 7),
         "granite: context_size (7) > max_pos_emb (6)"},
        {"projector width", cat({1, 2}),
         "granite: prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 2) = 48"},
        {"capture out of range", cat({2}), "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
        {"projector heads", u32("stt.granite.projector.n_heads", 3),
         "granite: projector hidden (16) not divisible by n_heads (3)"},
        {"projector activation", str("stt.granite.projector.hidden_act", "relu"),
         "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        {"projector positions", str("stt.granite.projector.position_embedding_type", "rotary"),
         "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
        {"decoder kv heads", u32("stt.granite.decoder.n_kv_heads", 3),
         "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder width", u32("stt.granite.decoder.head_dim", 4),
         "granite: dec n_heads * head_dim (4 * 4) != hidden (32)"},
        {"decoder activation", str("stt.granite.decoder.hidden_act", "gelu"),
         "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"a zero multiplier", f32("stt.granite.decoder.residual_multiplier", 0.0f),
         "granite: decoder multipliers must be > 0 (emb=1.5, logits=2, attn=0.25, residual=0)"},
        {"front end type", str("stt.frontend.type", "fbank"), "granite: unsupported frontend type \"fbank\""},
        {"normalisation", str("stt.frontend.normalize", "per_feature"),
         "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"mel scale", str("stt.frontend.mel_norm", "slaney"),
         "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        // What the graphs divide by, repeat or index with.
        {"no window", u32("stt.granite.window_size", 0),
         "granite: window_size (0) and downsample_rate (2) must be positive"},
        {"queries not a multiple of 3", u32("stt.granite.window_size", 8),
         "granite: window_size / downsample_rate (8 / 2) must be a positive multiple of 3 queries"},
        {"capture entry 0",
         [](ModelWriter &f) {
             // Entry 0 passes the range check of [0, 2) and is caught by a later one. In a
             // two-layer encoder that leaves 1 as the only capture a file may name.
             const int32_t v = 0;
             gguf_set_arr_data(f.keys(), "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, &v, 1);
         },
         "granite: cat_hidden_layers entry 0 names no encoder layer"},
        {"capture repeated",
         [](ModelWriter &f) {
             const int32_t v[] = {1, 1};
             gguf_set_arr_data(f.keys(), "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, v, 2);
             // Two entries need a projector width of 16 * (1 + 2) = 48. Without this the width
             // check would refuse the file first and the repetition would not be reached.
             gguf_set_val_u32(f.keys(), "stt.granite.projector.encoder_hidden_size", 48);
         },
         "granite: cat_hidden_layers entry 1 is repeated"},
        {"even kernel", u32("stt.granite.encoder.conv_kernel_size", 4),
         "granite: encoder conv_kernel_size (4) must be odd"},
        {"input width", u32("stt.granite.encoder.input_dim", 8),
         "granite: encoder input_dim (8) must be twice num_mels (8)"},
        {"vocabulary", u32("stt.granite.decoder.vocab_size", 300),
         "granite: tokenizer vocab (266) != decoder vocab_size (300)"},
        {"gate and up of two types",
         [](ModelWriter &f) {
             // The up matrix of layer 1 becomes F16 while its gate stays F32. The edit uses the
             // second layer so that the index in the message is tested too.
             std::mt19937 rng(3);
             f.add_random("dec.blocks.1.ffn.up.weight", {32, 48}, GGML_TYPE_F16, 0.1f, rng);
         },
         "granite: ffn gate/up dtype mismatch at dec layer 1"},
        {"missing tensor", [](ModelWriter &f) { f.remove("enc.blocks.1.attn.kv.weight"); },
         "granite: missing tensor \"enc.blocks.1.attn.kv.weight\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is made anew for each case, so a line logged by an earlier one cannot
        // satisfy the check. It stands before Loaded because the load happens in that constructor.
        LogCapture log;
        Loaded l({}, c.edit);
        EXPECT_EQ(l.status, AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

// One request against one variant. The instruction is compared only when the expected status is
// OK, so the refused cases leave it empty.
struct PromptCase {
    const char *name;
    const char *variant;
    // In the table, task 1 asks for a translation, timestamps 3 for word times and diarize 2 for
    // speaker tags; 0 leaves each at plain transcription.
    int32_t task, timestamps, diarize;
    const char *target;
    std::vector<const char *> vocabulary;
    // Null means no prefix, while an empty string counts as one: the last case is refused for
    // giving "" together with speakers.
    const char *prefix;
    auralith_status status;
    std::string instruction;  // the suffix's text before the end of the turn
};

TEST(GranitePrompt, InstructionPerVariantAndRequest) {
    LogCapture log;
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    // Writing to the loaded model lets one load serve every variant. The change outlasts its
    // block, so each part below sets the variant again before it builds a prompt.
    auto &m = const_cast<gs::GraniteModel &>(l.m());
    // The leading space belongs to the instruction and is expected back after decoding. The word
    // times case also passes a keyword, which must not show up in this text.
    const std::string ts =
        " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
        "centiseconds, e.g. hello [T:45] world [T:82]";
    const std::string sp =
        " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
        "before speaker turns.";
    // Keywords appear in the text only for the 4.1 variants here. The plus variant also switches
    // to a capital "Can" when it has some, so the two wordings are separate cases.
    const PromptCase cases[] = {
        {"default",
         "granite-speech",
         0,
         0,
         0,
         nullptr,
         {},
         nullptr,
         AURALITH_STATUS_OK,
         "can you transcribe the speech into a written format?"},
        {"2b",
         "granite-speech-4.1-2b",
         0,
         0,
         0,
         nullptr,
         {},
         nullptr,
         AURALITH_STATUS_OK,
         "transcribe the speech with proper punctuation and capitalization."},
        {"plus",
         "granite-speech-4.1-2b-plus",
         0,
         0,
         0,
         nullptr,
         {},
         nullptr,
         AURALITH_STATUS_OK,
         " can you transcribe the speech into a written format?"},
        {"plus with keywords",
         "granite-speech-4.1-2b-plus",
         0,
         0,
         0,
         nullptr,
         {"hello", "world"},
         nullptr,
         AURALITH_STATUS_OK,
         " Can you transcribe the speech into a written format? Keywords: hello, world"},
        {"translate in capitals",
         "granite-speech",
         1,
         0,
         0,
         "DE",
         {},
         nullptr,
         AURALITH_STATUS_OK,
         "translate the speech to German."},
        {"2b translating with keywords",
         "granite-speech-4.1-2b",
         1,
         0,
         0,
         "fr",
         {"hello"},
         nullptr,
         AURALITH_STATUS_OK,
         "translate the speech to French. Keywords: hello"},
        {"other variant translating ignores keywords",
         "granite-speech",
         1,
         0,
         0,
         "es",
         {"hello"},
         nullptr,
         AURALITH_STATUS_OK,
         "translate the speech to Spanish."},
        {"unknown language", "granite-speech", 1, 0, 0, "deutsch", {}, nullptr, AURALITH_STATUS_INVALID_ARGUMENT, ""},
        {"no language", "granite-speech", 1, 0, 0, nullptr, {}, nullptr, AURALITH_STATUS_INVALID_ARGUMENT, ""},
        {"word times", "granite-speech", 0, 3, 0, nullptr, {"hello"}, nullptr, AURALITH_STATUS_OK, ts},
        {"speakers", "granite-speech", 0, 0, 2, nullptr, {}, nullptr, AURALITH_STATUS_OK, sp},
        {"both", "granite-speech", 0, 3, 2, nullptr, {}, nullptr, AURALITH_STATUS_INVALID_ARGUMENT, ""},
        {"empty prefix with speakers",
         "granite-speech",
         0,
         0,
         2,
         nullptr,
         {},
         "",
         AURALITH_STATUS_INVALID_ARGUMENT,
         ""},
    };
    for (const PromptCase &c : cases) {
        SCOPED_TRACE(c.name);
        m.variant = c.variant;
        auralith_run_params p;
        // The initialiser has to come first, since it would overwrite the request's fields with
        // its defaults.
        auralith_run_params_init(&p);
        p.task = c.task;
        p.timestamps = c.timestamps;
        p.diarize = c.diarize;
        p.target_language = c.target;
        // The parameters point into the case's own vector, which outlives the call. An empty list
        // is passed as a count of 0, whatever its data pointer is.
        p.vocabulary = c.vocabulary.data();
        p.n_vocabulary = int32_t(c.vocabulary.size());
        p.prefix = c.prefix;
        gs::GranitePrompt out;
        ASSERT_EQ(gs::granite_build_prompt(m, &p, 500, out), c.status);
        // A refused request has no prompt to compare, so the case ends with its status.
        if (c.status != AURALITH_STATUS_OK) continue;
        // The suffix: the instruction, end of text, a line feed, the assistant's role.
        const std::vector<int32_t> &s = out.suffix;
        // Even an empty instruction leaves five tokens: end of text, line feed, role start, role
        // name and role end.
        ASSERT_GE(s.size(), 5u);
        ASSERT_EQ(s.back(), m.eor_id);
        // The first end of text closes the user's turn. What stands before it is the instruction,
        // and the rest is the fixed opening of the assistant's turn.
        const auto eot = std::find(s.begin(), s.end(), m.eot_id);
        ASSERT_NE(eot, s.end());
        const std::vector<int32_t> text(s.begin(), eot);
        // Comparing decoded text and not ids keeps the test independent of how the tokenizer
        // splits the words.
        EXPECT_EQ(auralith::tokenizer_decode(m.tok, text.data(), int32_t(text.size())), c.instruction);
        // The prompt's first part opens with the system role and stops right after the user's
        // role, where the audio embeddings follow. The suffix continues behind them.
        EXPECT_EQ(out.prefix.front(), m.sor_id);
        EXPECT_EQ(out.prefix.back(), m.eor_id);
    }

    // The whole chat layout, system prompt by variant, the prefix continuing the suffix.
    const auto text = [&](const std::vector<int32_t> &ids) {
        // Decoding here covers the special tokens as well, so the role markers show up in the
        // strings compared below.
        return auralith::tokenizer_decode(m.tok, ids.data(), int32_t(ids.size()));
    };
    for (const char *variant : {"granite-speech", "granite-speech-4.1-2b-plus"}) {
        SCOPED_TRACE(variant);
        m.variant = variant;
        auralith_run_params p;
        auralith_run_params_init(&p);
        // The prefix is laid down as the beginning of the assistant's answer. The suffix therefore
        // no longer ends with the role end, unlike in the table above.
        p.prefix = " hello";
        gs::GranitePrompt out;
        ASSERT_EQ(gs::granite_build_prompt(m, &p, 500, out), AURALITH_STATUS_OK);
        // The variant selects the system prompt: one text for the base name, another for the plus
        // variant.
        const std::string system =
            m.variant == "granite-speech"
                ? "You are a helpful assistant. Please ensure responses are professional, accurate, and safe."
                : "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed "
                  "by IBM. You are a helpful AI assistant";
        EXPECT_EQ(text(out.prefix), "<|start_of_role|>system<|end_of_role|>" + system +
                                        "<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>");
        EXPECT_EQ(text(out.suffix), std::string(m.variant == "granite-speech" ? "" : " ") +
                                        "can you transcribe the speech into a written format?<|end_of_text|>\n"
                                        "<|start_of_role|>assistant<|end_of_role|> hello");
    }

    // A template without the role pieces: the plain layout, and a prefix is not used.
    m.variant = "granite-speech";
    // Replacing the template affects each later prompt of this model, so this part stays at the
    // end of the test.
    m.chat_template = "{{ messages }}";
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.prefix = " hello";
    gs::GranitePrompt out;
    // The request still succeeds although its prefix goes unused; neither half of the plain layout
    // contains " hello".
    ASSERT_EQ(gs::granite_build_prompt(m, &p, 500, out), AURALITH_STATUS_OK);
    EXPECT_EQ(auralith::tokenizer_decode(m.tok, out.prefix.data(), int32_t(out.prefix.size())), "USER: ");
    EXPECT_EQ(auralith::tokenizer_decode(m.tok, out.suffix.data(), int32_t(out.suffix.size())),
              "can you transcribe the speech into a written format?\n ASSISTANT:");
}

// A tag gives the end of the word before it in centiseconds, and a word starts where the previous
// tag ended: [T:45] and [T:90] give 0 to 450 ms and 450 to 900 ms.
TEST(GraniteTags, WordTimes) {
    struct Case {
        const char *text;
        int64_t duration;
        // Expected text, start and end of each word, the times in milliseconds.
        std::vector<std::tuple<std::string, int64_t, int64_t>> words;
    };
    // Tags can wrap: [T:10] after [T:990] is read as 1010 centiseconds, so b ends at 10100 ms.
    // Text after the last tag ends at the clip's duration but not before its own start, hence 450
    // to 450 in a clip of 300 ms. A "_" or blank entry yields no word yet still moves the clock,
    // so w starts at 200 ms.
    const Case cases[] = {
        {"hello[T:45] world[T:90]", 1200, {{"hello", 0, 450}, {"world", 450, 900}}},
        {"hello[T:45] world", 300, {{"hello", 0, 450}, {"world", 450, 450}}},
        {"a[T:990] b[T:10]", 0, {{"a", 0, 9900}, {"b", 9900, 10100}}},
        {"a[T: 12 ] b[T:] c[T:x] d[T:12", 500, {{"a", 0, 120}, {"b[T:] c[T:x] d[T:12", 120, 500}}},
        {"_[T:10]  [T:20] w[T:30]", 0, {{"w", 200, 300}}},
        {"  no tags here ", 800, {{"no tags here", 0, 800}}},
        // Beyond 64 bits the tag stays text.
        {"x[T:99999999999999999999]", 100, {{"x[T:99999999999999999999]", 0, 100}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<auralith::WordItem> words;
        std::vector<auralith::SegmentItem> segments;
        const std::string joined = gs::parse_word_timestamps(c.text, c.duration, words, segments);
        // The sizes are asserted before the loop because it indexes both lists by the same i.
        ASSERT_EQ(words.size(), c.words.size());
        // The returned text must be the words joined by single spaces, without the tags. It is
        // rebuilt from the expected words, not from the parsed ones.
        std::string want;
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, std::get<0>(c.words[i]));
            EXPECT_EQ(words[i].t0_ms, std::get<1>(c.words[i]));
            EXPECT_EQ(words[i].t1_ms, std::get<2>(c.words[i]));
            want += (i ? " " : "") + std::get<0>(c.words[i]);
        }
        EXPECT_EQ(joined, want);
        // One segment covers all words, from the start of the first to the end of the last. Every
        // case expects at least one word, which front() and back() rely on.
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].text, want);
        EXPECT_EQ(segments[0].t0_ms, words.front().t0_ms);
        EXPECT_EQ(segments[0].t1_ms, words.back().t1_ms);
        EXPECT_EQ(segments[0].n_words, int32_t(words.size()));
    }
}

TEST(GraniteTags, SpeakerTurns) {
    std::vector<auralith::SegmentItem> seg;
    std::vector<auralith::SpeakerTurnItem> turns;
    // The starting value shows that a successful parse replaces the text and does not append to
    // it.
    std::string text = "kept";
    ASSERT_TRUE(gs::parse_speaker_tags("[Speaker 1]: hi [Speaker 2]: yes", seg, turns, text));
    EXPECT_EQ(text, "hi yes");
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_EQ(seg[0].speaker, 1);
    EXPECT_EQ(seg[1].text, "yes");
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[1].speaker, 2);
    // The tags carry no confidence, so the score is NaN and has to be tested with isnan, as NaN
    // compares unequal even to itself.
    EXPECT_TRUE(std::isnan(turns[0].score));

    // Text before the first tag is a segment without a turn; an empty tagged
    // part a segment and a turn; every spelling of the tag counts.
    ASSERT_TRUE(gs::parse_speaker_tags("intro [Speaker 3] a[Speaker 4]:b[Speaker 5]", seg, turns, text));
    // The empty part after [Speaker 5] adds neither text nor a trailing space.
    EXPECT_EQ(text, "intro a b");
    // Four and not six: the two segments of the first call were replaced, although the same
    // vectors are passed again.
    ASSERT_EQ(seg.size(), 4u);
    // Speaker 0 marks a segment without a speaker, which is why [Speaker 0] is not accepted as a
    // tag below.
    EXPECT_EQ(seg[0].speaker, 0);
    EXPECT_EQ(seg[3].text, "");
    EXPECT_EQ(turns.size(), 3u);

    // No valid tag: nothing changes.
    for (const char *t : {"[Speaker 0] x", "[Speaker 2147483648] x", "[Speaker 12", "[Speaker x]", "plain"}) {
        SCOPED_TRACE(t);
        // The numbers tried are 0 and 2147483648, one more than a 32-bit signed integer holds. The
        // others lack the closing bracket, the number or the tag itself. The outputs still hold
        // the previous parse, so any write would show.
        EXPECT_FALSE(gs::parse_speaker_tags(t, seg, turns, text));
        EXPECT_EQ(text, "intro a b");
        EXPECT_EQ(seg.size(), 4u);
    }
}

// Runs the front end directly and compares its mel values with the stacked result, which covers
// both the pairing and the change of layout.
TEST(GraniteFeatures, StacksFramePairs) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    const gs::GraniteModel &m = l.m();
    std::vector<float> mel, stacked;
    int32_t mels = 0, frames = 0, pairs = 0;
    const std::vector<float> clip = test_audio(800, 4);  // 6 frames of 10 ms
    ASSERT_EQ(m.frontend.compute(clip.data(), clip.size(), mel, mels, frames, 1, 0), 0);
    ASSERT_EQ(gs::granite_stack_features(m.frontend, clip.data(), int(clip.size()), 1, stacked, pairs),
              AURALITH_STATUS_OK);
    // Six frames make three pairs. The division rounds down, so an odd last frame would have no
    // pair.
    ASSERT_EQ(pairs, frames / 2);
    // Taken from the buffer's size and not from frames, so the comparison also holds if a band's
    // row is longer than the frames reported.
    const size_t stride = mel.size() / size_t(mels);
    for (int32_t i = 0; i < pairs; ++i) {
        for (int32_t k = 0; k < mels; ++k) {
            // The mel buffer runs band by band, the stacked one pair by pair. With 8 bands, band 3
            // of pair 1 sits at 1 * 16 + 3 = 19 and comes from frame 2; its partner at 27 comes
            // from frame 3.
            EXPECT_EQ(stacked[size_t(i * 2 * mels + k)], mel[size_t(k) * stride + size_t(2 * i)]);
            EXPECT_EQ(stacked[size_t(i * 2 * mels + mels + k)], mel[size_t(k) * stride + size_t(2 * i + 1)]);
        }
    }
    EXPECT_EQ(gs::granite_stack_features(m.frontend, clip.data(), 0, 1, stacked, pairs),
              AURALITH_STATUS_INVALID_ARGUMENT);
}

// Takes one session through a normal run and one too short, then finds the smallest context
// accepted for the same clip, and last checks the request rules of pre_run without running
// anything.
TEST(GraniteRun, TranscribesAndRefusesWhatDoesNotFit) {
    LogCapture log;
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK) << log.joined();
    SessionPtr s = engine_test::open_session(l.model.get());
    const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(8000, 1));
    // Random weights give no control over how decoding ends, so an end token, a spent budget and a
    // detected repetition are all accepted.
    EXPECT_TRUE(r.status == AURALITH_STATUS_OK || r.status == AURALITH_STATUS_TRUNCATED ||
                r.status == AURALITH_STATUS_REPETITION)
        << r.status << log.joined();
    EXPECT_EQ(r.segments, 1);
    auto &gss = *static_cast<gs::GraniteSession *>(s.get());
    // 0.5 s: 50 frames, 25 stacked, 5 windows of 6 with 3 queries each.
    EXPECT_EQ(gss.n_audio, 15);

    // Too short for two mel frames: the feature step's 1.
    EXPECT_EQ(engine_test::run_once(s.get(), test_audio(100, 1)).status, AURALITH_STATUS_INVALID_ARGUMENT);
    // Other refusals return the same status, so the log line is what shows that the feature step
    // stopped the run.
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "granite run: mel/stack failed (invalid argument)")) << log.joined();

    // A context that leaves 255 positions after the prompt is refused.
    gs::GranitePrompt gp;
    ASSERT_EQ(gs::granite_build_prompt(l.m(), nullptr, 500, gp), AURALITH_STATUS_OK);
    // Prompt tokens plus the 15 audio tokens of this clip. The length is measured from a default
    // prompt and not written as a number, so a change of wording does not move the limit tested
    // here.
    const int32_t T = int32_t(gp.prefix.size() + gp.suffix.size()) + 15;
    SessionPtr tight = engine_test::open_session(l.model.get(), T + 255);
    EXPECT_EQ(engine_test::run_once(tight.get(), test_audio(8000, 1)).status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "granite run: input too long — 15 audio + ")) << log.joined();
    // One position more than the refused context: the run needs 256 free positions after the
    // prompt. Only the refusal is ruled out below, as the ending is again up to the random
    // weights.
    SessionPtr room = engine_test::open_session(l.model.get(), T + 256);
    EXPECT_NE(engine_test::run_once(room.get(), test_audio(8000, 1)).status, AURALITH_STATUS_AUDIO_TOO_LONG);

    // pre_run: a prefix only in plain transcription; speakers need a plain transcription task.
    auralith_run_params p;
    auralith_run_params_init(&p);
    // An empty prefix is still a prefix and conflicts with word times.
    p.prefix = "";
    p.timestamps = AURALITH_TIMESTAMPS_WORD;
    EXPECT_EQ(gs::pre_run(s.get(), &p), AURALITH_STATUS_INVALID_ARGUMENT);
    p.prefix = nullptr;
    // The word times are still set from the step above, so this asks for speakers and word times
    // together. Each step changes the same p, and their order matters.
    p.diarize = 2;
    EXPECT_EQ(gs::pre_run(s.get(), &p), AURALITH_STATUS_UNSUPPORTED_TIMESTAMPS);
    p.timestamps = 0;
    p.task = AURALITH_TASK_TRANSLATE;
    EXPECT_EQ(gs::pre_run(s.get(), &p), AURALITH_STATUS_INVALID_ARGUMENT);
    p.task = AURALITH_TASK_TRANSCRIBE;
    // With the timestamps cleared and the task back at transcription, the same speaker request
    // passes.
    EXPECT_EQ(gs::pre_run(s.get(), &p), AURALITH_STATUS_OK);
}

// Hands the family's batch hook to the shared runner with a callback that does nothing. Without
// parameters the hook gets a null pointer.
engine_test::BatchOutcome batch(auralith_session *s, const std::vector<std::vector<float>> &clips,
                                const auralith_run_params *p = nullptr) {
    return engine_test::run_batch_hook(
        &gs::run_batch, [](bool) {}, s, clips, false, p);
}

// The clips have three different lengths, so padding or another utterance's positions leaking into
// a result would make it differ from the serial one.
TEST(GraniteBatch, BatchedRunsAsEachUtteranceAlone) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const std::vector<std::vector<float>> clips = {test_audio(8000, 1), test_audio(3000, 2), test_audio(5000, 3)};
    // Run one after another on the same session first, these are the expected results for both
    // batches below.
    const std::vector<auralith::UtteranceResult> serial = engine_test::serial_results(s.get(), clips);
    const engine_test::BatchOutcome together = batch(s.get(), clips);
    ASSERT_EQ(together.status, AURALITH_STATUS_OK);
    engine_test::expect_same(together.results, serial);
    auto &gss = *static_cast<gs::GraniteSession *>(s.get());
    // The batched cache holds one sequence per clip when decoder_flash is set. Without it the
    // count stays 0, and the results must match all the same.
    EXPECT_EQ(gss.kv_batched.n_seq, gss.decoder_flash ? 3 : 0);

    // A missing clip keeps its own status; the others decode as alone.
    const engine_test::BatchOutcome mixed = batch(s.get(), {clips[1], {}, clips[2]});
    ASSERT_EQ(mixed.status, AURALITH_STATUS_OK);
    ASSERT_EQ(mixed.results.size(), 3u);
    EXPECT_EQ(mixed.results[1].status, AURALITH_STATUS_INVALID_ARGUMENT);
    // The mixed batch holds clips 1 and 2 around the empty one, so its results 0 and 2 belong to
    // the serial results 1 and 2.
    engine_test::expect_same(mixed.results[0], serial[1]);
    engine_test::expect_same(mixed.results[2], serial[2]);

    // An abort before any pass: 13 and no results.
    engine_test::AbortAfter stop{1};
    // The callback stays set on the session and keeps a pointer to stop, so the abort comes last
    // in this test.
    ASSERT_EQ(auralith_session_set_abort_callback(s.get(), &engine_test::AbortAfter::ask, &stop), AURALITH_STATUS_OK);
    const engine_test::BatchOutcome aborted = batch(s.get(), clips);
    EXPECT_EQ(aborted.status, AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(aborted.results.empty());
}

}  // namespace

namespace {

// A decoder whose final norm is zero: every logit is 0, and ggml's argmax
// keeps the last of equal values, so the last id wins every step.
const int32_t kWinner = granite_speech_test::vocab() - 1;
// Used as an edit for Loaded, where it puts zeros in place of the random norm weights. The 32
// values match the decoder width of the default Dims.
void zero_head(ModelWriter &f) { f.add("dec.output_norm.weight", {32}, GGML_TYPE_F32, std::vector<float>(32, 0.0f)); }

TEST(GraniteRigged, EndFirstGivesAnEmptyTranscript) {
    Loaded l({}, [](ModelWriter &f) {
        zero_head(f);
        // Making the winning id the end token lets decoding stop at its first step, before any
        // text exists.
        gguf_set_val_u32(f.keys(), "tokenizer.ggml.eos_token_id", uint32_t(kWinner));
    });
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(4000, 1));
    EXPECT_EQ(r.status, AURALITH_STATUS_OK);
    EXPECT_EQ(r.text, "");
    // An empty transcript still comes with one segment, so callers find the same shape as for a
    // spoken clip.
    EXPECT_EQ(r.segments, 1);
}

// The winning id is not the end token here, so decoding would go on until the repetition guard or
// the token budget stops it.
TEST(GraniteRigged, ARepeatedTokenStopsWithOneKept) {
    Loaded l({}, zero_head);
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    LogCapture log;
    const engine_test::RunOut r = engine_test::run_once(s.get(), test_audio(4000, 1));
    // The token's text is taken from the model's own tokenizer, so the test does not depend on
    // which piece has the last id.
    const std::string one = auralith::tokenizer_decode(l.m().tok, &kWinner, 1);
    // The guard can be switched off from outside the test, and both outcomes are checked so that
    // either setting passes.
    if (auralith::repetition_guard_enabled()) {
        EXPECT_EQ(r.status, AURALITH_STATUS_REPETITION);
        // The guard cuts the output back to a single copy of the repeated block, here one token.
        EXPECT_EQ(r.raw, one);
        EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, "granite run: output began repeating a 1-token block"))
            << log.joined();
    } else {
        // Guard off: the budget's 256 tokens, then 18.
        EXPECT_EQ(r.status, AURALITH_STATUS_TRUNCATED);
        std::string all;
        // Without the guard nothing is cut: all 256 copies remain in the raw text.
        for (int i = 0; i < 256; ++i) all += one;
        EXPECT_EQ(r.raw, all);
    }
}

}  // namespace

namespace {

// Feeds decoded strings straight into granite_fill_result, with no audio or decoding, so the
// choice between word, speaker and plain results can be checked exactly.
TEST(GraniteResult, TagsPerRequestAndTheContinuedPrefix) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    const gs::GraniteModel &m = l.m();
    struct Case {
        const char *name;
        int32_t timestamps, diarize;
        const char *prefix;
        // True for an utterance run alone, false for one out of a batch. It decides whether the
        // request's prefix is joined to the raw text.
        bool single;
        const char *decoded;
        const char *text, *raw;
        // The granularity reached, not the one requested: 3 when words were found, 0 when the tags
        // held none.
        int32_t code;
        size_t words, segments, turns;
    };
    // In the continued case the raw text is the prefix and the output unchanged, "so" and "  on",
    // while the text drops the leading blanks and leaves out the prefix. In a batch both fields
    // stay as decoded.
    const Case cases[] = {
        {"plain", 0, 0, nullptr, true, " hello world", " hello world", " hello world", 0, 0, 1, 0},
        {"word times", 3, 0, nullptr, true, "hi[T:10] yo[T:20]", "hi yo", "hi[T:10] yo[T:20]", 3, 2, 1, 0},
        // No word among the tags: the speaker or plain result instead.
        {"word times without words", 3, 0, nullptr, true, "_[T:10]", "_[T:10]", "_[T:10]", 0, 0, 1, 0},
        {"speakers", 0, 2, nullptr, true, "[Speaker 1]: a [Speaker 2]: b", "a b", "[Speaker 1]: a [Speaker 2]: b", 0, 0,
         2, 2},
        {"speakers without tags", 0, 2, nullptr, true, "a b", "a b", "a b", 0, 0, 1, 0},
        {"continued", 0, 0, "so", true, "  on", "on", "so  on", 0, 0, 1, 0},
        {"continued in a batch", 0, 0, "so", false, "  on", "  on", "  on", 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.timestamps = c.timestamps;
        p.diarize = c.diarize;
        p.prefix = c.prefix;
        auralith::UtteranceResult r;
        gs::granite_fill_result(m, &p, c.decoded, 1000, c.single, r);
        EXPECT_TRUE(r.has_result);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.raw_text, c.raw);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.words.size(), c.words);
        EXPECT_EQ(r.segments.size(), c.segments);
        EXPECT_EQ(r.speaker_turns.size(), c.turns);
        // Plain results end at the 1000 ms passed in. The word case is left out because its
        // segment ends with its last word, at 200 ms, and the speaker case is not checked for
        // times.
        if (c.code == 0 && c.turns == 0) EXPECT_EQ(r.segments.back().t1_ms, 1000);
    }
}

}  // namespace

namespace {

// Checks the names and groups of the dumped stages, not their values, over one run from the mel
// input to the projected embeddings.
TEST(GraniteDumps, DumpsTheAudioPath) {
    const char *dir = fresh_dump_dir();
    // Without a dump directory there is nothing to inspect, so the test counts as skipped and not
    // as passed.
    if (!dir) GTEST_SKIP() << "AURALITH_DUMP_DIR is not set";
    Dims d;
    // Four layers let the dumped blocks 0, 2 and 3 be three different ones: the first, the one at
    // half the depth and the last.
    d.enc_layers = 4;
    Loaded l(d);
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const auralith_status st = engine_test::run_once(s.get(), test_audio(4000, 1)).status;
    // How decoding ends does not matter here, because the stages listed below belong to the
    // encoder and projector, which run before it.
    EXPECT_TRUE(st == AURALITH_STATUS_OK || st == AURALITH_STATUS_TRUNCATED || st == AURALITH_STATUS_REPETITION);
    expect_stages(dumped_stages(dir), {{"enc.mel.in", "encoder"},
                                       {"enc.input_linear.out", "encoder"},
                                       {"enc.block.0.out", "encoder"},
                                       {"enc.block.2.out", "encoder"},
                                       {"enc.block.3.out", "encoder"},
                                       {"enc.out", "encoder"},
                                       {"proj.qformer.out", "projector"},
                                       {"proj.out", "projector"}});
}

}  // namespace
