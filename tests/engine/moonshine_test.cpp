// The moonshine family: its graphs against the double-precision reference,
// the load's refusals, runs on rigged decoders and the batched run.
#include "moonshine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dump_stages.h"
#include "engine_handles.h"
#include "ggml-backend.h"
#include "graph_compare.h"
#include "log_capture.h"
#include "moonshine_fixture.h"
#include "moonshine_ref.h"
#include "temp_dir.h"
#include "test_audio.h"

using namespace moonshine_test;
namespace ms = auralith::moonshine;
using engine_test::BatchOutcome;
using engine_test::expect_same;
using engine_test::ModelPtr;
using engine_test::open_session;
using engine_test::run_once;
using engine_test::RunOut;
using engine_test::SessionPtr;
using moonshine_ref::Vec;
using vellicor::fixtures::test_audio;

namespace {

// Widening float to double is exact, so the reference starts from precisely the values given here
// and adds no rounding of its own.
Vec as_vec(const std::vector<float> &v) { return Vec(v.begin(), v.end()); }

// Reads every weight by tensor name from the same MoonshineFile that is written out for the
// engine, so a mismatch points at the computation and not at the data. The head padding in Dims is
// deliberately absent from the result: the reference works on the plain head width, and a padded
// engine graph has to reach the same numbers.
moonshine_ref::Model reference_model(MoonshineFile &f, const Dims &d) {
    moonshine_ref::Model r;
    r.d = d.d_model, r.c1 = d.c1, r.enc_heads = d.enc_heads, r.dec_heads = d.dec_heads;
    r.enc_ffn = d.enc_ffn, r.dec_ffn = d.dec_ffn, r.vocab = int(pieces().size());
    r.kernel[0] = d.k0, r.kernel[1] = d.k1, r.kernel[2] = d.k2;
    r.stride[0] = d.s0, r.stride[1] = d.s1, r.stride[2] = d.s2;
    r.rotary_factor = d.rotary;
    const auto v = [&](const std::string &name) { return as_vec(f.values(name)); };
    r.conv0 = v("enc.conv.0.weight"), r.conv1 = v("enc.conv.1.weight"), r.conv1_b = v("enc.conv.1.bias");
    r.conv2 = v("enc.conv.2.weight"), r.conv2_b = v("enc.conv.2.bias");
    r.norm_w = v("enc.conv.norm.weight"), r.norm_b = v("enc.conv.norm.bias"), r.enc_final = v("enc.final_norm.weight");
    for (int i = 0; i < d.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        // The initialiser is positional and every entry has the same type, so two swapped names
        // would still compile and surface only as a numeric error. Keep this order in step with
        // the fields of the reference's encoder block. The norms carry a weight alone, the two ffn
        // layers a weight and a bias.
        r.enc.push_back({v(b + "norm_attn.weight"), v(b + "attn.q.weight"), v(b + "attn.k.weight"),
                         v(b + "attn.v.weight"), v(b + "attn.out.weight"), v(b + "norm_ffn.weight"),
                         v(b + "ffn.fc1.weight"), v(b + "ffn.fc1.bias"), v(b + "ffn.fc2.weight"),
                         v(b + "ffn.fc2.bias")});
    }
    r.token_emb = v("dec.token_embd.weight"), r.dec_final = v("dec.final_norm.weight");
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        // Positional as for the encoder, with the cross-attention group between self-attention and
        // ffn; each of the three groups is preceded by its own norm.
        r.dec.push_back({v(b + "norm_self.weight"), v(b + "self_attn.q.weight"), v(b + "self_attn.k.weight"),
                         v(b + "self_attn.v.weight"), v(b + "self_attn.out.weight"), v(b + "norm_cross.weight"),
                         v(b + "cross_attn.q.weight"), v(b + "cross_attn.k.weight"), v(b + "cross_attn.v.weight"),
                         v(b + "cross_attn.out.weight"), v(b + "norm_ffn.weight"), v(b + "ffn.fc1.weight"),
                         v(b + "ffn.fc1.bias"), v(b + "ffn.fc2.weight"), v(b + "ffn.fc2.bias")});
    }
    return r;
}

// The cast is unchecked, so the handle must come from a moonshine file that loaded successfully.
// The result is a reference into that model and lasts only as long as the ModelPtr holding it.
const ms::MoonshineModel &moonshine_of(const auralith_model *m) { return *static_cast<const ms::MoonshineModel *>(m); }

using graph_compare::columns;
using graph_compare::worst_error;

// One combination of weight types and shape. The matrix type and the convolution type are separate
// so that a quantised case can keep its kernels in half precision; pad_to 0 leaves the heads
// unpadded, and tol is the exclusive bound on the worst error, for encoder and decoder alike.
struct NumericCase {
    const char *name;
    ggml_type matrix, conv;
    int d_model, pad_to;
    float rotary;
    double tol;
};

}  // namespace

// The encoder and three cached decoder steps against the reference, flash
// and plain, for each weight type; heads padded 6 to 8 give the unpadded
// reference's values, and a full rotary factor rotates every even dimension.
TEST(MoonshineNumeric, GraphsMatchTheReference) {
    // With two heads, a width of 16 gives heads of 8: a share of 0.75 rotates 6 of these
    // dimensions, while 0.05 gives 0.4, less than one pair. A width of 12 gives heads of 6, which
    // pad_to 8 widens to 8.
    const NumericCase cases[] = {
        {"f32", GGML_TYPE_F32, GGML_TYPE_F32, 16, 0, 0.75f, 1e-4},
        {"f32 padded heads", GGML_TYPE_F32, GGML_TYPE_F32, 12, 8, 0.75f, 1e-4},
        {"f32 whole rotary", GGML_TYPE_F32, GGML_TYPE_F32, 12, 0, 1.0f, 1e-4},
        // A share too small for one pair: nothing rotates, and no graph reads the positions.
        {"f32 nothing rotates", GGML_TYPE_F32, GGML_TYPE_F32, 16, 0, 0.05f, 1e-4},
        // Half-precision products also round the activations; a misplaced
        // head or pair would miss by the values' own size.
        {"f16", GGML_TYPE_F16, GGML_TYPE_F16, 16, 0, 0.75f, 3e-2},
        // Rows of 32 for the blocks; the products also quantise the activations.
        {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, 32, 0, 0.75f, 6e-2},
    };
    for (const NumericCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Dims d;
        d.d_model = c.d_model;
        d.pad_heads_to = c.pad_to;
        d.rotary = c.rotary;
        d.enc_layers = d.dec_layers = 2;
        // Q8_0 packs 32 consecutive values into a block, so a row length has to be a multiple of
        // 32. The width of 32 covers the attention matrices; the ffn widths need the same
        // treatment or their rows could not be quantised.
        if (c.matrix == GGML_TYPE_Q8_0) d.enc_ffn = 64, d.dec_ffn = 32;
        MoonshineFile f;
        // Matrices and kernels are written in the types of the case; everything after this reads
        // the file, either through the engine or through the reference.
        fill_model(f, d, c.matrix, c.conv, 11);
        ModelPtr model;
        ASSERT_EQ(engine_test::load_file(f, dir, model, "moonshine.gguf"), AURALITH_STATUS_OK);
        const ms::MoonshineModel &m = moonshine_of(model.get());
        const moonshine_ref::Model ref = reference_model(f, d);

        const std::vector<float> audio = test_audio(1203, 3);
        int t_enc = 0;
        const Vec want_enc = moonshine_ref::encoder(ref, audio, t_enc);
        // Checked before any graph is built, because t_enc sizes the position input, the
        // cross-attention cache and the reference's output. With a differing count the later
        // comparisons would mean nothing.
        ASSERT_EQ(ms::moonshine_encoder_frames(m.hp, int32_t(audio.size())), t_enc);
        // The last field is no_alloc: the 64 MiB hold tensor descriptions and graphs, not tensor
        // data. All graphs of one case share this context, so it is freed only after the last
        // decoder step.
        ggml_init_params ip = {64u << 20, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        Vec enc;
        // Both variants write to the same enc, and flash comes last, so the decoder part below
        // works on the flash encoder's output.
        for (bool flash : {false, true}) {
            const ms::MoonshineEncoderGraph eg =
                ms::moonshine_encoder_graph(ctx, m.w, m.hp, int32_t(audio.size()), flash);
            ASSERT_TRUE(eg.graph);
            std::vector<int32_t> pos(static_cast<size_t>(t_enc));
            // Frames are numbered from 0 to t_enc - 1, one position for each encoder frame.
            for (int i = 0; i < t_enc; ++i) pos[size_t(i)] = i;
            // Inputs are written from the callback because tensors of a no_alloc context have no
            // storage when the graph is built, and a backend write needs a tensor with a buffer.
            enc = graph_compare::compute(m.backends.primary, eg.graph, eg.out, [&] {
                ggml_backend_tensor_set(eg.audio_in, audio.data(), 0, audio.size() * sizeof(float));
                auralith::set_input(eg.pos_in, pos.data(), pos.size() * sizeof(int32_t));
            });
            EXPECT_LT(worst_error(enc, want_enc), c.tol) << (flash ? "flash" : "plain");
        }

        // The decoder sees the engine's encoder output, so its error is its own.
        const std::vector<int> tokens = {kStart, 5, 8};
        // V is the number of logits per position. W is the number of cache slots a step attends
        // over: it must hold the three tokens and stay within the 16 slots the cache is created
        // with.
        const int V = int(pieces().size()), W = 8;
        const Vec want = moonshine_ref::decoder_logits(ref, tokens, enc, t_enc);
        for (bool flash : {false, true}) {
            SCOPED_TRACE(flash ? "flash" : "plain");
            // A fresh cache for each variant: rows left by the plain pass could otherwise hide a
            // flash pass that fails to write its own.
            auralith::KvCache kv;
            ASSERT_TRUE(
                auralith::kv_init_encdec(kv, m.backends.primary, 16, t_enc, d.d_model, d.dec_layers, 1, 0, "test"));
            // Fills the cache's cross-attention part from the encoder output. It runs once per
            // cache and before the first step, since the steps receive only the cache and never
            // the encoder output itself.
            const ms::MoonshineCrossKvGraph cg = ms::moonshine_cross_kv_graph(ctx, m.w, m.hp, kv, t_enc);
            ASSERT_TRUE(cg.graph);
            const std::vector<float> enc_f(enc.begin(), enc.end());
            // The effect wanted here is the write into the cache. The input tensor stands in as
            // the output to read back, and the returned values are dropped.
            graph_compare::compute(m.backends.primary, cg.graph, cg.enc_in, [&] {
                ggml_backend_tensor_set(cg.enc_in, enc_f.data(), 0, enc_f.size() * sizeof(float));
            });
            // Minus infinity gives a slot no weight in the softmax, so at the start all eight
            // slots are closed. The mask lives outside the loop because the slots opened by
            // earlier steps must stay open.
            std::vector<ggml_fp16_t> mask(size_t(W), ggml_fp32_to_fp16(-INFINITY));
            // The steps must run in ascending order: step 2 attends to rows 0 and 1, which only
            // the two steps before it have written.
            for (int p = 0; p < int(tokens.size()); ++p) {
                const auralith::EncDecStep sg = ms::moonshine_step_graph(ctx, m.w, m.hp, kv, W, t_enc, flash, false);
                ASSERT_TRUE(sg.graph);
                // Opens the slot this step is about to fill, so a token also attends to itself. At
                // p = 1 the mask reads 0, 0 and then six times minus infinity.
                mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
                const int32_t token = tokens[size_t(p)], at = p;
                // The cache row equals the position here, but it is a 64-bit index while token and
                // position are 32-bit; the byte counts of 8 and 4 in the writes below follow from
                // that.
                const int64_t row = p;
                const Vec got = graph_compare::compute(m.backends.primary, sg.graph, sg.logits, [&] {
                    ggml_backend_tensor_set(sg.token_id, &token, 0, 4);
                    auralith::set_input(sg.pos_id, &at, 4);
                    ggml_backend_tensor_set(sg.kv_idx, &row, 0, 8);
                    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
                });
                // The reference computed all three positions in one pass, so step p is held
                // against its own column of V logits. This also shows that decoding from the cache
                // equals decoding the whole sequence.
                EXPECT_LT(worst_error(got, columns(want, V, p, p + 1)), c.tol) << "step " << p;
            }
            auralith::kv_release(kv);
        }
        ggml_free(ctx);
    }
}

namespace {

// The edit breaks an otherwise loadable file in one place. The line may be just a fragment of the
// message, such as the tensor name in the cases that damage a tensor.
struct Refusal {
    const char *name;
    std::function<void(MoonshineFile &)> edit;
    const char *line;
};

// Setting a key that already exists replaces it, whatever its former type; the scalar stem case
// uses this to turn an array into a single number.
void set_u32(MoonshineFile &f, const char *key, uint32_t v) { gguf_set_val_u32(f.keys(), key, v); }

}  // namespace

// Every check of the load with its line, in the order the checks run.
TEST(MoonshineLoad, RefusesWhatNoRunCouldUse) {
    // Values sit close to the limits where that matters: the vocabulary has 12 entries with ids 0
    // to 11, so a start id of 12 is the first one outside.
    const Refusal cases[] = {
        {"heads", [](MoonshineFile &f) { set_u32(f, "stt.moonshine.encoder.n_heads", 3); },
         "moonshine: enc d_model (16) not divisible by n_heads (3)"},
        {"positions", [](MoonshineFile &f) { set_u32(f, "stt.moonshine.decoder.max_position_embeddings", 0); },
         "moonshine: decoder hparams must be positive"},
        {"widths", [](MoonshineFile &f) { set_u32(f, "stt.moonshine.decoder.d_model", 32); },
         "moonshine: encoder d_model (16) != decoder d_model (32); cross-attn would mismatch"},
        {"activation", [](MoonshineFile &f) { gguf_set_val_str(f.keys(), "stt.moonshine.encoder.activation", "relu"); },
         "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {"untied",
         [](MoonshineFile &f) { gguf_set_val_bool(f.keys(), "stt.moonshine.decoder.tie_word_embeddings", false); },
         "tie_word_embeddings=false is not supported"},
        {"rotary zero",
         [](MoonshineFile &f) { gguf_set_val_f32(f.keys(), "stt.moonshine.partial_rotary_factor", 0.0f); },
         "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"front end", [](MoonshineFile &f) { gguf_set_val_str(f.keys(), "stt.frontend.type", "mel"); },
         "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {"rate", [](MoonshineFile &f) { set_u32(f, "stt.frontend.sample_rate", 8000); },
         "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"stem length",
         [](MoonshineFile &f) {
             // Kernel sizes and channels keep their three entries, so only the stride count is
             // wrong and the message reports 3, 3 and 2.
             const uint32_t two[] = {16, 16};
             gguf_set_arr_data(f.keys(), "stt.moonshine.conv_stem.strides", GGUF_TYPE_UINT32, two, 2);
         },
         "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
        {"stem floats",
         [](MoonshineFile &f) {
             // The length is right, so the element type alone is at fault. The 6 in the expected
             // message is gguf's own number for FLOAT32.
             const float v[] = {1, 2, 3};
             gguf_set_arr_data(f.keys(), "stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_FLOAT32, v, 3);
         },
         "moonshine: KV stt.moonshine.conv_stem.kernel_sizes array element type is not u32/i32 (got 6)"},
        {"stem scalar", [](MoonshineFile &f) { set_u32(f, "stt.moonshine.conv_stem.channels", 16); },
         "moonshine: KV stt.moonshine.conv_stem.channels is not an array"},
        {"last channel",
         [](MoonshineFile &f) {
             // Signed integers in the right number pass the type and length checks, which lets the
             // load get as far as comparing the last channel count, 8, with the encoder width of
             // 16.
             const int32_t c[] = {16, 12, 8};
             gguf_set_arr_data(f.keys(), "stt.moonshine.conv_stem.channels", GGUF_TYPE_INT32, c, 3);
         },
         "moonshine: conv stem channels [16, 12, 8] disagree with enc_d_model=16"},
        {"groups", [](MoonshineFile &f) { set_u32(f, "stt.moonshine.conv_stem.groupnorm_num_groups", 2); },
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        {"zero stride",
         [](MoonshineFile &f) {
             // Stages count from 0, so the bad middle entry is reported as stage 1, together with
             // its kernel of 3, which is valid.
             const int32_t s[] = {4, 0, 2};
             gguf_set_arr_data(f.keys(), "stt.moonshine.conv_stem.strides", GGUF_TYPE_INT32, s, 3);
         },
         "moonshine: conv stem stage 1 needs kernel and stride >= 1 (got 3, 0)"},
        {"start id", [](MoonshineFile &f) { set_u32(f, "stt.moonshine.decoder_start_token_id", 12); },
         "moonshine: special token id 12 is outside the vocabulary (12)"},
        {"missing bias", [](MoonshineFile &f) { f.remove("enc.blocks.0.ffn.fc1.bias"); }, "enc.blocks.0.ffn.fc1.bias"},
        {"narrow gate",
         [](MoonshineFile &f) { f.add("dec.blocks.0.ffn.fc1.bias", {24}, GGML_TYPE_F32, std::vector<float>(24)); },
         "dec.blocks.0.ffn.fc1.bias"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        MoonshineFile f;
        // Rebuilt for every case, so an edit cannot carry over into the next one and mask the
        // check meant to fire there.
        fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 3);
        c.edit(f);
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(engine_test::load_file(f, dir, m, "moonshine.gguf"), AURALITH_STATUS_GGUF_LOAD_ERROR);
        // The status is the same for all cases, so only the logged line proves that the intended
        // check refused the file and not an earlier one.
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

// Absent optional keys take their defaults; stems stored as signed integers
// load; the advertised length is 250 ms per position.
TEST(MoonshineLoad, OptionalKeysAndCapabilities) {
    TempDir dir;
    MoonshineFile f;
    fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 3);
    // The other load cases set this key to an invalid value; here it is gone altogether, which has
    // to give 0.9 and not an error.
    gguf_remove_key(f.keys(), "stt.moonshine.partial_rotary_factor");
    const int32_t k[] = {8, 3, 3};
    gguf_set_arr_data(f.keys(), "stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_INT32, k, 3);
    ModelPtr model;
    ASSERT_EQ(engine_test::load_file(f, dir, model, "moonshine.gguf"), AURALITH_STATUS_OK);
    const ms::MoonshineModel &m = moonshine_of(model.get());
    EXPECT_FLOAT_EQ(m.hp.partial_rotary_factor, 0.9f);
    EXPECT_FLOAT_EQ(m.hp.rope_theta, 10000.0f);
    EXPECT_EQ(m.hp.groupnorm_num_groups, 1);
    EXPECT_EQ(m.hp.pad_head_dim_to_multiple_of, 0);
    EXPECT_EQ(m.hp.enc_n_kv_heads, 2);
    // 32 positions at 250 ms make 8000 ms, the same limit as the 128000 samples at 16 kHz that the
    // run enforces.
    EXPECT_EQ(m.caps.max_audio_ms, 32 * 250);
    EXPECT_EQ(m.variant, "moonshine");
}

namespace {

// The directory is a fixture member, so it outlives load() as well as the models and sessions a
// test body keeps in local variables.
class MoonshineRun : public ::testing::Test {
protected:
    TempDir dir;
    const std::vector<float> audio = test_audio(1600, 7);

    ModelPtr load(const Dims &d, const std::function<void(MoonshineFile &)> &edit = {}) {
        MoonshineFile f;
        fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 5);
        if (edit) edit(f);
        ModelPtr m;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one. A failed load is recorded, and the caller still receives
        // whatever m holds.
        EXPECT_EQ(engine_test::load_file(f, dir, m, "moonshine.gguf"), AURALITH_STATUS_OK);
        return m;
    }
};

// The separator goes before every word but the first: 2 gives "hello hello", and 0 gives an empty
// string.
std::string hellos(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i ? " hello" : "hello";
    return s;
}

// Hands the family's batch entry and its switch for the device paths to the shared helper. With
// forced false the clips take the serial route, with true the lock-step one.
BatchOutcome run_batch(auralith_session *s, const std::vector<std::vector<float>> &clips, bool forced) {
    return engine_test::run_batch_hook(&ms::run_batch, &ms::force_device_paths_for_test, s, clips, forced);
}

}  // namespace

// Rigged decoders whose every token is "hello": the stops and their statuses.
TEST_F(MoonshineRun, RiggedStops) {
    struct Case {
        const char *name;
        int positions;
        bool end_first;
        auralith_status status;
        std::string text;
    };
    // The position count decides which stop comes first: 80 leaves room for the 64 equal tokens
    // the guard waits for, while 32 runs out before the guard can act.
    const Case cases[] = {
        // The end-of-text id is the one every step picks.
        {"end first", 32, true, AURALITH_STATUS_OK, ""},
        // 64 equal tokens cut to one by the guard.
        {"repetition", 80, false, AURALITH_STATUS_REPETITION, "hello"},
        // The budget stop trims a repeating tail to one block.
        {"budget", 32, false, AURALITH_STATUS_TRUNCATED, "hello"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dims d;
        d.max_positions = c.positions;
        // Making the rigged token the end-of-text id ends the run at its first pick, so no text
        // and no segment are left.
        ModelPtr m = load(d, [&](MoonshineFile &f) {
            rig_decoder(f, d);
            if (c.end_first) set_u32(f, "stt.moonshine.eos_token_id", kRigged);
        });
        SessionPtr s = open_session(m.get());
        for (bool device : {false, true}) {
            // The switch is global to the process, so it is reset right after the run, before any
            // expectation and before another test can see it.
            ms::force_device_paths_for_test(device);
            const RunOut r = run_once(s.get(), audio);
            ms::force_device_paths_for_test(false);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.text, c.text);
            EXPECT_EQ(r.segments, c.text.empty() ? 0 : 1);
        }
    }
}

// The budget is the model's positions whatever context the session asks
// for, and the truncation line names it.
TEST_F(MoonshineRun, TheBudgetIsTheModelsPositions) {
    Dims d;
    d.max_positions = 32;
    ModelPtr m = load(d, [&](MoonshineFile &f) { rig_decoder(f, d); });
    // A context of 8 is below the 32 positions and 4096 far above them; both must report the same
    // cap of 32 as the default 0. 32 tokens also stay under the guard's 64, so truncation is the
    // only stop possible.
    for (const int32_t n_ctx : {0, 8, 4096}) {
        SCOPED_TRACE(n_ctx);
        SessionPtr s = open_session(m.get(), n_ctx);
        LogCapture log;
        const RunOut r = run_once(s.get(), audio);
        EXPECT_EQ(r.status, AURALITH_STATUS_TRUNCATED);
        EXPECT_TRUE(log.contains(AURALITH_LOG_WARN,
                                 "moonshine run: output truncated at 32 tokens — decode reached the position cap (32) "
                                 "before end-of-stream"))
            << log.joined();
    }
}

// Without the guard a repeating decoder runs to its budget: one token per position.
TEST_F(MoonshineRun, GuardOffRunsToTheBudget) {
    if (!std::getenv("AURALITH_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs AURALITH_NO_REPETITION_GUARD=1";
    Dims d;
    // More than the 64 tokens at which the guard would step in, so the full text of 80 words can
    // appear only with the guard off.
    d.max_positions = 80;
    ModelPtr m = load(d, [&](MoonshineFile &f) { rig_decoder(f, d); });
    SessionPtr s = open_session(m.get());
    const RunOut r = run_once(s.get(), audio);
    EXPECT_EQ(r.status, AURALITH_STATUS_TRUNCATED);
    EXPECT_EQ(r.text, hellos(80));
}

// Before the encoder: a clip shorter than the first kernel yields no frame
// (21), one past what the decoder's positions transcribe at four tokens a
// second is refused (17), and the longest one runs.
TEST_F(MoonshineRun, LengthsOutsideTheModelAreRefusedBeforeTheEncoder) {
    ModelPtr m = load({});
    SessionPtr s = open_session(m.get());
    struct Case {
        size_t samples;
        auralith_status status;
        const char *line;
    };
    // Four tokens a second at 16 kHz are 4000 samples per position, so 32 positions cover 128000
    // samples and 128001 is the first length refused.
    const Case cases[] = {
        {1, AURALITH_STATUS_AUDIO_TOO_SHORT, "moonshine run: input too short (n_samples=1 gives no encoder frame)"},
        {7, AURALITH_STATUS_AUDIO_TOO_SHORT, "moonshine run: input too short (n_samples=7 gives no encoder frame)"},
        {32 * 4000 + 1, AURALITH_STATUS_AUDIO_TOO_LONG,
         "moonshine run: input too long — 128001 samples exceed the 128000 the decoder's 32 positions transcribe"},
        {10 * 60 * 16000, AURALITH_STATUS_AUDIO_TOO_LONG, "moonshine run: input too long — 9600000 samples"},
    };
    // All refusals share one session, and the longest valid clip then runs on it too, so a refused
    // clip must leave the session usable.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.samples);
        LogCapture log;
        const RunOut r = run_once(s.get(), std::vector<float>(c.samples, 0.1f));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
    // The weights are arbitrary, so how the decoder stops is not fixed. Any of its three regular
    // endings shows that the length was accepted.
    const auralith_status longest = run_once(s.get(), test_audio(32 * 4000, 5)).status;
    EXPECT_TRUE(longest == AURALITH_STATUS_OK || longest == AURALITH_STATUS_TRUNCATED ||
                longest == AURALITH_STATUS_REPETITION)
        << longest;
}

// The lock-step batch, forced onto the CPU, gives the serial results, with
// an utterance without samples reported alone; F16 caches agree with the
// serial runs on the same precision.
TEST_F(MoonshineRun, BatchedRunEqualsSerialRun) {
    std::vector<float> tone(2400);
    // The remainder keeps the phase below 977 steps of 0.05 while making it jump irregularly, so
    // this clip differs clearly from the others; the amplitude stays within 0.8.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.8f * float(std::sin(0.05 * double(i * i % 977)));
    // The lengths 1600, 0, 2400 and 900 all differ, so the batch has to keep each utterance to its
    // own length; the last clip is pure silence.
    const std::vector<std::vector<float>> clips = {audio, {}, tone, std::vector<float>(900, 0.0f)};
    // Precision 2 with padded heads: F16 cache rows widened and padded inside the attention.
    for (int precision : {0, 2}) {
        // A rigged decoder says the same for every clip and tests the stops; random weights make
        // the texts depend on the audio, which is why only those runs compare two clips with each
        // other.
        for (bool rigged : {false, true}) {
            SCOPED_TRACE(std::to_string(precision) + (rigged ? " rigged" : " random"));
            Dims d;
            if (precision == 2) d.d_model = 12, d.pad_heads_to = 8;
            ModelPtr m = load(d, [&](MoonshineFile &f) {
                if (rigged) rig_decoder(f, d);
            });
            SessionPtr s = open_session(m.get(), 0, precision);
            const BatchOutcome serial = run_batch(s.get(), clips, false);
            const BatchOutcome batched = run_batch(s.get(), clips, true);
            // The call as a whole succeeds even though clip 1 has no samples: that failure is
            // reported in the clip's own result and must not affect its neighbours.
            ASSERT_EQ(serial.status, AURALITH_STATUS_OK);
            ASSERT_EQ(batched.status, AURALITH_STATUS_OK);
            ASSERT_EQ(batched.results.size(), clips.size());
            EXPECT_EQ(batched.results[1].status, AURALITH_STATUS_INVALID_ARGUMENT);
            expect_same(serial.results, batched.results);
            // Guards against an empty success: two runs that both produced nothing would also
            // compare as equal.
            EXPECT_FALSE(serial.results[0].text.empty());
            // The clips decode apart: a batch that mixed them up would show.
            if (!rigged) EXPECT_NE(serial.results[0].text, serial.results[3].text);
        }
    }
}

// With AURALITH_DUMP_DIR set, every encoder stage is dumped with its stage name.
TEST_F(MoonshineRun, DumpsEveryStage) {
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    Dims d;
    // Two layers, so that the block number in the dump names is seen to advance from 0 to 1.
    d.enc_layers = 2;
    ModelPtr m = load(d);
    SessionPtr s = open_session(m.get());
    const auralith_status st = run_once(s.get(), audio).status;
    // The dumps come from the encoder, which has finished in each of these endings, so the way the
    // decoder stopped does not matter.
    EXPECT_TRUE(st == AURALITH_STATUS_OK || st == AURALITH_STATUS_TRUNCATED || st == AURALITH_STATUS_REPETITION);
    // Each pair is the dump's name and its stage name, listed in the order the encoder computes
    // them. Renaming a stage or changing the layer count above means changing this list too.
    expect_stages(dumped_stages(out), {{"enc.audio.in", "encoder.audio.in"},
                                       {"enc.conv1.out", "encoder.conv1"},
                                       {"enc.groupnorm.out", "encoder.groupnorm"},
                                       {"enc.conv2.out", "encoder.conv2"},
                                       {"enc.conv3.out", "encoder.conv3"},
                                       {"enc.block.0.out", "encoder.block0.out"},
                                       {"enc.block.1.out", "encoder.block1.out"},
                                       {"enc.final", "encoder.final"}});
}
