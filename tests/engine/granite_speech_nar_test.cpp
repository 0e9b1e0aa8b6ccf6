// The non-autoregressive Granite family: the draft and slot rules as
// goldens, the loader's refusals, and runs on rigged models: an all-blank
// draft, a drafted run with flash and plain attention, the context limit.
#include "granite_speech_nar.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_handles.h"
#include "granite_speech_nar_fixture.h"
#include "log_capture.h"

namespace {

using namespace granite_nar_test;
using auralith::granite_nar::GraniteNarModel;
using auralith::granite_nar::GraniteNarSession;
using engine_test::ModelPtr;
using Ids = std::vector<int32_t>;

TEST(GraniteNarRules, DraftsSlotsAndCollapses) {
    using auralith::granite_nar::collapse_bpe_windows;
    Ids draft;
    const std::vector<float> mass(6, 0.5f);
    ASSERT_TRUE(collapse_bpe_windows({5, 5, 0, 5, 7, 7}, mass, 0, draft));
    EXPECT_EQ(draft, (Ids{4, 4, 6}));
    ASSERT_TRUE(collapse_bpe_windows({5, 5, 0, 5, 7, 7}, mass, 9, draft));
    EXPECT_EQ(draft, (Ids{5, 0, 5, 7}));
    // A near-empty window separates like a blank; a NaN mass is not low.
    ASSERT_TRUE(collapse_bpe_windows({5, 5, 5}, {0.5f, 1e-10f, NAN}, 0, draft));
    EXPECT_EQ(draft, (Ids{4, 4}));
    EXPECT_FALSE(collapse_bpe_windows({5}, {}, 0, draft));

    Ids slots;
    auralith::granite_nar::granite_nar_text_slots({7, 8, 9}, 1, slots);
    EXPECT_EQ(slots, (Ids{1, 7, 1, 8, 1, 9, 1, 1}));
    auralith::granite_nar::granite_nar_text_slots({2, 3, 4, 5, 6}, 1, slots);
    EXPECT_EQ(slots.size(), 11u);
    EXPECT_EQ(slots[9], 6);

    Ids tokens;
    auralith::granite_nar::collapse_decoder_ids({7, 1, 7, 8, 8, 1, 1}, 1, tokens);
    EXPECT_EQ(tokens, (Ids{7, 7, 8}));
    // Ties take the lowest id; two slots of three logits.
    const float logits[] = {0.5f, 2.0f, 2.0f, 3.0f, 3.0f, 1.0f};
    auralith::granite_nar::argmax_collapse_logits(logits, 3, 2, 9, tokens);
    EXPECT_EQ(tokens, (Ids{1, 0}));
}

void set_u32(File &f, const std::string &key, uint32_t v) { gguf_set_val_u32(f.keys(), key.c_str(), v); }

TEST(GraniteNarLoad, EveryCheckRefusesWithItsLine) {
    struct Refusal {
        const char *name;
        std::function<void(File &)> change;
        std::string line;
    };
    const std::vector<Refusal> cases = {
        {"a capture count of another length",
         [](File &f) { set_u32(f, "stt.granite_nar.projector.num_encoder_layers", 1); },
         "granite_nar: prj_num_encoder_layers (1) != len(enc_layer_indices) (2)"},
        {"a projector of another width", [](File &f) { set_u32(f, "stt.granite_nar.projector.llm_dim", 32); },
         "granite_nar: dec_hidden (16) != prj_llm_dim (32)"},
        {"a vocabulary of another size", [](File &f) { set_u32(f, "stt.granite_nar.text.vocab_size", 7); },
         "granite_nar: tokenizer vocab (6) != dec_vocab_size (7)"},
        {"one layer", [](File &f) { set_u32(f, "stt.granite_nar.encoder.n_layers", 1); },
         "granite_nar: 1 encoder layers; the self-conditioning needs at least 2"},
        {"no downsampling", [](File &f) { set_u32(f, "stt.granite_nar.projector.downsample_rate", 0); },
         "granite_nar: encoder and projector sizes must be within"},
        {"a block of odd size", [](File &f) { set_u32(f, "stt.granite_nar.projector.block_size", 5); },
         "granite_nar: projector block_size (5) is not a multiple of downsample_rate (2)"},
        {"a short position table", [](File &f) { set_u32(f, "stt.granite_nar.encoder.context_size", 6); },
         "granite_nar: max_pos_emb (4) < context_size - 1 (5)"},
        {"a capture past the layers",
         [](File &f) {
             const int32_t v[] = {1, 3};
             gguf_set_arr_data(f.keys(), "stt.granite_nar.encoder.layer_indices", GGUF_TYPE_INT32, v, 2);
         },
         "granite_nar: captured layer index 3 is not a layer of 2"},
        {"an input of another width", [](File &f) { set_u32(f, "stt.granite_nar.encoder.input_dim", 8); },
         "granite_nar: encoder input_dim (8) != twice num_mels (8)"},
        {"a projector from another width", [](File &f) { set_u32(f, "stt.granite_nar.projector.encoder_dim", 8); },
         "granite_nar: projector encoder_dim (8) != encoder hidden (16)"},
        {"mistyped characters", [](File &f) { gguf_set_val_u32(f.keys(), "stt.granite_nar.ctc_chars", 1); },
         "granite_nar: ctc_chars wrong type"},
        {"a mistyped capture list",
         [](File &f) { gguf_set_val_u32(f.keys(), "stt.granite_nar.encoder.layer_indices", 1); },
         "granite_nar: encoder.layer_indices wrong type"},
        {"no BPE bias", [](File &f) { f.remove("enc.ctc_bpe.bias"); }, "enc.ctc_bpe.bias"},
        {"a quantized window table",
         [](File &f) {
             f.add_zeros("prj.window_positions", {32, 4, 1}, GGML_TYPE_Q8_0);
         },
         "prj.window_positions"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        File f;
        fill_model(f, {});
        c.change(f);
        TempDir dir;
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_FALSE(m);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

TEST(GraniteNarLoad, AMissingBlankWarnsAndTheLimitsFollowTheDecoder) {
    File f;
    fill_model(f, {});
    gguf_remove_key(f.keys(), "stt.granite_nar.encoder.bpe_blank_id");
    set_u32(f, "stt.granite_nar.text.max_position_embeddings", 4096);
    TempDir dir;
    LogCapture log;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, "bpe_blank_id")) << log.joined();
    const auto &g = static_cast<const GraniteNarModel &>(*m);
    EXPECT_EQ(g.hp.bpe_blank_id, 0);
    EXPECT_EQ(g.variant, "granite-speech-nar");
    EXPECT_EQ(g.hp.eos_id, kEos);
    // (4096 - 256) / 2 windows of 4 frames, 40 samples a frame and two frames a stack.
    EXPECT_EQ(g.caps.max_audio_ms, (4096 - 256) / 2 * 4 * 40 * 2000 / 16000);
}

std::vector<float> clip(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(static_cast<size_t>(n));
    for (float &v : x) v = u(rng);
    return x;
}

// The BPE head rigged: a zero matrix and a bias that picks one class.
void rig_bpe(File &f, int winner) {
    f.add_zeros("enc.ctc_bpe.weight", {16, bpe_classes()});
    std::vector<float> bias(size_t(bpe_classes()), 0.0f);
    bias[size_t(winner)] = 10.0f;
    f.add("enc.ctc_bpe.bias", {bpe_classes()}, GGML_TYPE_F32, bias);
}

TEST(GraniteNarRun, AnAllBlankDraftEndsEmptyWithoutTheProjector) {
    File f;
    fill_model(f, {});
    rig_bpe(f, 0);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
    engine_test::SessionPtr s = engine_test::open_session(m.get());
    const engine_test::RunOut r = engine_test::run_once(s.get(), clip(3200, 1));
    EXPECT_EQ(r.status, AURALITH_STATUS_OK);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.segments, 1);
    const auto &gs = static_cast<const GraniteNarSession &>(*s);
    EXPECT_EQ(gs.n_audio, 0);
    EXPECT_EQ(gs.segments[0].t1_ms, 200);
    // One log-mel frame is not a pair.
    EXPECT_EQ(engine_test::run_once(s.get(), clip(60, 2)).status, AURALITH_STATUS_INVALID_ARGUMENT);
}

TEST(GraniteNarRun, ADraftedRunAgreesWithAndWithoutFlashAndHonoursTheContext) {
    File f;
    fill_model(f, {});
    rig_bpe(f, kA + 1);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
    const std::vector<float> x = clip(3200, 3);
    engine_test::SessionPtr s = engine_test::open_session(m.get());
    auto &gs = static_cast<GraniteNarSession &>(*s);
    gs.flash_dec = true;
    const engine_test::RunOut flash = engine_test::run_once(s.get(), x);
    ASSERT_EQ(flash.status, AURALITH_STATUS_OK);
    // 3200 samples: 80 stacked frames... 40 pairs, 20 audio tokens; one drafted token, 8 slots.
    EXPECT_EQ(gs.frames, 40);
    EXPECT_EQ(gs.n_audio, 20);
    EXPECT_EQ(flash.segments, 1);
    gs.flash_dec = false;
    const engine_test::RunOut plain = engine_test::run_once(s.get(), x);
    ASSERT_EQ(plain.status, AURALITH_STATUS_OK);
    EXPECT_EQ(plain.text, flash.text);

    // 20 audio tokens and 8 slots: a context of 28 runs, 27 does not.
    engine_test::SessionPtr at = engine_test::open_session(m.get(), 28);
    EXPECT_EQ(engine_test::run_once(at.get(), x).status, AURALITH_STATUS_OK);
    engine_test::SessionPtr below = engine_test::open_session(m.get(), 27);
    LogCapture log;
    EXPECT_EQ(engine_test::run_once(below.get(), x).status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "20 audio + 8 text tokens exceed the 27-token context"))
        << log.joined();
}

}  // namespace
