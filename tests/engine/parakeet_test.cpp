// The parakeet family: its hyper-parameter checks in order, the small text
// routines, the attention geometry and masks, loading and its refusals, and
// runs of every head through the C interface and the binding.
#include "parakeet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auralith.h"
#include "binding.h"
#include "dump_stages.h"
#include "engine_handles.h"
#include "ggml-backend.h"
#include "log_capture.h"
#include "model/registry_records.h"
#include "parakeet_decoder.h"
#include "parakeet_fixture.h"
#include "parakeet_graphs.h"
#include "sortformer_fixture.h"
#include "temp_dir.h"

namespace pt = parakeet_test;
namespace pk = auralith::parakeet;
namespace fx = vellicor::fixtures;

namespace {

using engine_test::ModelPtr;
using engine_test::SessionPtr;

// The family's file under its usual name; a name of one's own goes to the
// shared loader.
auralith_status load_file(const pt::ParakeetFile &f, const TempDir &dir, ModelPtr &out) {
    return engine_test::load_file(f, dir, out, "parakeet.gguf");
}

SessionPtr open_session(auralith_model *m, int32_t threads = 2) { return engine_test::open_session(m, 0, 0, threads); }

// The downcast is unchecked, so the model must have been loaded as this family. The result refers
// into m and dies with it, which matters where a test loads another file into the same pointer.
const pk::ParakeetModel &parakeet_of(const auralith_model *m) { return *static_cast<const pk::ParakeetModel *>(m); }

// The hyper-parameters of the tiny model after change, read as the loader does.
struct ReadOutcome {
    // The log is kept beside the status because the refusals share one status, and their lines are
    // what tells them apart.
    auralith_status status;
    pk::ParakeetHParams hp;
    std::string log;
};
// Builds a complete valid model, lets change spoil or replace keys, then runs only the key reader
// on the in-memory context. No file is written, so tensor checks and loading play no part in the
// outcome.
ReadOutcome read_changed(const pt::Dims &d, const std::function<void(gguf_context *)> &change) {
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 1);
    change(f.keys());
    // Capturing starts after the fixture is built and changed, so the log holds what the reader
    // itself says.
    LogCapture log;
    ReadOutcome o;
    o.status = pk::parakeet_read_hparams(f.keys(), o.hp);
    o.log = log.joined();
    return o;
}

// Setting a key replaces the value already stored under it, whatever its type, and the array data
// is copied, so a temporary list may be passed.
void set_i32s(gguf_context *k, const char *key, const std::vector<int32_t> &v) {
    gguf_set_arr_data(k, key, GGUF_TYPE_INT32, v.data(), v.size());
}

// Three prompt slots, so valid dictionary indices are 0 to 2. The fixture's dictionary names two
// locales, which is why the length case below reports 2 against 3.
pt::Dims with_prompts() {
    pt::Dims d;
    d.prompts = 3;
    return d;
}
// The fixture's head has activation "silu", hidden size 8 and kernel 3, the values the refusal
// lines below repeat.
pt::Dims with_vad() {
    pt::Dims d;
    d.vad = true;
    return d;
}
pt::Dims rnnt() {
    pt::Dims d;
    d.head = pt::kRnnt;
    return d;
}

// One refusal per step of the documented order, each with its line.
TEST(ParakeetHParams, EveryCheckRefusesWithItsLineInOrder) {
    using K = gguf_context *;
    // A case starts from a valid model and changes as little as is needed to reach one check.
    // Where an earlier check would answer first, the change also satisfies that one. The number in
    // the name is the step of the order.
    const struct {
        const char *name;
        pt::Dims dims;
        std::function<void(K)> change;
        const char *line;
    } cases[] = {
        {"1 required size",
         {},
         [](K k) { gguf_remove_key(k, "stt.parakeet.encoder.n_layers"); },
         "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
        {"1 bias flag type",
         {},
         [](K k) { gguf_set_val_u32(k, "stt.parakeet.encoder.use_bias", 1); },
         "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
        {"2 odd choices",
         {},
         [](K k) {
             // The list is read as (left, right) pairs, so three entries leave one without its
             // partner.
             set_i32s(k, "stt.parakeet.encoder.att_context_size_choices", {1, 2, 3});
         },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        {"2 inconsistent choices",
         {},
         [](K k) {
             // The first pair of the menu has to repeat att_context_left/right. Here the
             // configured (128, 0) is in the menu, but second, which is still a contradiction.
             gguf_set_val_i32(k, "stt.parakeet.encoder.att_context_left", 128);
             gguf_set_val_i32(k, "stt.parakeet.encoder.att_context_right", 0);
             set_i32s(k, "stt.parakeet.encoder.att_context_size_choices", {64, 0, 128, 0});
         },
         "parakeet: att_context_size_choices[0] = (64, 0) but att_context_left/right = (128, 0); GGUF is "
         "inconsistent"},
        {"2 choices type",
         {},
         [](K k) { gguf_set_val_str(k, "stt.parakeet.encoder.att_context_size_choices", "x"); },
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
        {"3 menu type",
         {},
         [](K k) { gguf_set_val_u32(k, "stt.parakeet.encoder.att_chunk_left_choices", 3); },
         "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
        {"4 rc without menus",
         {},
         [](K k) {
             // This style needs three menus. Only the left one is given, hence the counts 1/0/0 in
             // the line.
             gguf_set_val_str(k, "stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
             set_i32s(k, "stt.parakeet.encoder.att_chunk_left_choices", {70});
         },
         "requires non-empty att_chunk_{left,chunk,right}_choices arrays in the GGUF; got 1/0/0 entries"},
        {"4 style",
         {},
         [](K k) { gguf_set_val_str(k, "stt.parakeet.encoder.att_context_style", "causal"); },
         "parakeet: unsupported att_context_style \"causal\" (allowed: regular, chunked_limited, "
         "chunked_limited_with_rc)"},
        {"5 conv norm",
         {},
         [](K k) { gguf_set_val_str(k, "stt.parakeet.encoder.conv_norm_type", "group_norm"); },
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        {"6 head kind",
         {},
         [](K k) { gguf_set_val_str(k, "stt.parakeet.head_kind", "lstm"); },
         "parakeet: unsupported head_kind \"lstm\" (allowed: tdt, rnnt, ctc)"},
        {"6 default head needs durations",
         {},
         [](K k) {
             // Without a head_kind the reader falls back to tdt, and tdt cannot do without its
             // durations. Both keys go, so the line proves the fallback as well as the
             // requirement.
             gguf_remove_key(k, "stt.parakeet.head_kind");
             gguf_remove_key(k, "stt.parakeet.tdt.durations");
         },
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {"6 max symbols type",
         {},
         [](K k) { gguf_set_val_str(k, "stt.parakeet.tdt.max_symbols", "ten"); },
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        {"7 front end",
         {},
         [](K k) { gguf_remove_key(k, "stt.frontend.window"); },
         "parakeet: required KV \"stt.frontend.window\" missing or wrong type"},
        {"8 no locales", with_prompts(), [](K k) { gguf_remove_key(k, "stt.parakeet.prompt.dictionary.locales"); },
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        {"8 indices type", with_prompts(),
         [](K k) { gguf_set_val_u32(k, "stt.parakeet.prompt.dictionary.indices", 0); },
         "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
        {"8 prompt count bound", with_prompts(),
         [](K k) { gguf_set_val_u32(k, "stt.parakeet.prompt.num_prompts", 1u << 20); },
         "parakeet: prompt.num_prompts (1048576) exceeds 65536"},
        {"8 lengths", with_prompts(),
         [](K k) {
             // All three indices are within [0, 3), so it is the count against the two locales
             // that is wrong.
             set_i32s(k, "stt.parakeet.prompt.dictionary.indices", {0, 1, 2});
         },
         "parakeet: prompt dictionary locales/indices length mismatch (2 vs 3)"},
        {"8 activation", with_prompts(), [](K k) { gguf_set_val_str(k, "stt.parakeet.prompt.activation", "gelu"); },
         "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
        {"8 hidden", with_prompts(), [](K k) { gguf_set_val_u32(k, "stt.parakeet.prompt.hidden", 0); },
         "parakeet: prompt.hidden must be > 0 (got 0)"},
        {"8 index", with_prompts(),
         [](K k) {
             // Two indices match the two locales, which gets past the length check. Index 3 is the
             // first value outside a range of three prompts.
             set_i32s(k, "stt.parakeet.prompt.dictionary.indices", {0, 3});
         },
         "parakeet: prompt dictionary index 3 out of range [0, 3)"},
        {"8 auto id", with_prompts(), [](K k) { gguf_set_val_u32(k, "stt.parakeet.prompt.auto_id", 3); },
         "parakeet: prompt.auto_id 3 out of range [0, 3)"},
        {"9 masking",
         {},
         [](K k) { gguf_set_val_str(k, "stt.parakeet.encoder.length_masking", "all"); },
         "parakeet: unsupported encoder.length_masking \"all\""},
        {"10 budget",
         {},
         [](K k) { gguf_set_val_str(k, "stt.parakeet.tdt.symbol_budget", "total"); },
         "parakeet: unsupported tdt.symbol_budget \"total\""},
        {"12 even vad kernel", with_vad(), [](K k) { gguf_set_val_u32(k, "stt.parakeet.vad.context_kernel", 4); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 4)"},
        {"12 segment past the scan block", with_vad(),
         [](K k) { gguf_set_val_f32(k, "stt.parakeet.segmenter.max_segment_seconds", 200.0f); },
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 8, kernel 3)"},
        {"12 vad key", with_vad(), [](K k) { gguf_remove_key(k, "stt.parakeet.vad.min_gap_seconds"); },
         "parakeet: required KV \"stt.parakeet.vad.min_gap_seconds\" missing or wrong type"},
        {"13 masking needs regular",
         {},
         [](K k) {
             // The fixture sets no context limits, so chunked_limited would also be refused by the
             // last case's check. Expecting this line shows that the combination is judged before
             // the limits are.
             gguf_set_val_str(k, "stt.parakeet.encoder.length_masking", "kestrel");
             gguf_set_val_str(k, "stt.parakeet.encoder.att_context_style", "chunked_limited");
         },
         "parakeet: kestrel masking / VAD head require regular attention"},
        {"13 global needs tdt", rnnt(), [](K k) { gguf_set_val_str(k, "stt.parakeet.tdt.symbol_budget", "global"); },
         "parakeet: tdt.symbol_budget=global requires a TDT head"},
        {"14 kernel layers type",
         {},
         [](K k) { gguf_set_val_str(k, "stt.parakeet.encoder.spk_kernel_layers", "0"); },
         "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)"},
        {"14 kernel type",
         {},
         [](K k) {
             // Layer 0 is the supported layer, so the kernel type is the one thing left to refuse.
             set_i32s(k, "stt.parakeet.encoder.spk_kernel_layers", {0});
             gguf_set_val_str(k, "stt.parakeet.encoder.spk_kernel_type", "conv");
         },
         "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
        {"14 kernel layer",
         {},
         [](K k) {
             // With the supported type "ff" the entries are looked at one by one: 0 passes and 2
             // is reported.
             set_i32s(k, "stt.parakeet.encoder.spk_kernel_layers", {0, 2});
             gguf_set_val_str(k, "stt.parakeet.encoder.spk_kernel_type", "ff");
         },
         "parakeet: spk_kernel_layers entry 2 unsupported (only layer-0 injection implemented)"},
        {"15 positive",
         {},
         [](K k) { gguf_set_val_u32(k, "stt.parakeet.encoder.d_ff", 0); },
         "parakeet: encoder hparams must be positive"},
        {"15 heads",
         {},
         [](K k) { gguf_set_val_u32(k, "stt.parakeet.encoder.n_heads", 3); },
         "parakeet: encoder d_model (32) not divisible by n_heads (3)"},
        {"15 predictor",
         {},
         [](K k) { gguf_set_val_u32(k, "stt.parakeet.predictor.vocab", 1); },
         "parakeet: predictor hparams must be positive"},
        {"15 joint activation",
         {},
         [](K k) { gguf_set_val_str(k, "stt.parakeet.joint.activation", "gelu"); },
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        {"15 durations length",
         {},
         [](K k) {
             // The joint network has five extra outputs, one per duration, so a list of three
             // cannot be matched to them.
             set_i32s(k, "stt.parakeet.tdt.durations", {0, 1, 2});
         },
         "parakeet: stt.parakeet.tdt.durations length (3) must equal joint.num_extra_outputs (5)"},
        {"15 negative duration",
         {},
         [](K k) {
             // Five entries satisfy the length check, so the negative value is what gets reported.
             set_i32s(k, "stt.parakeet.tdt.durations", {0, 1, -2, 3, 4});
         },
         "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
        {"15 empty durations",
         {},
         [](K k) {
             // Zero extra outputs agree with an empty list, so the length check passes and
             // emptiness has to be refused on its own.
             set_i32s(k, "stt.parakeet.tdt.durations", {});
             gguf_set_val_u32(k, "stt.parakeet.joint.num_extra_outputs", 0);
         },
         "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        {"15 rnnt extra outputs", rnnt(), [](K k) { gguf_set_val_u32(k, "stt.parakeet.joint.num_extra_outputs", 2); },
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 2)"},
        {"15 max symbols past int32",
         {},
         [](K k) { gguf_set_val_u32(k, "stt.parakeet.tdt.max_symbols", 0x80000000u); },
         "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -2147483648)"},
        {"15 width bound",
         {},
         [](K k) { gguf_set_val_u32(k, "stt.parakeet.encoder.d_ff", 1u << 20); },
         "parakeet: d_ff (1048576) exceeds 65536"},
        {"15 depth bound",
         {},
         [](K k) { gguf_set_val_u32(k, "stt.parakeet.encoder.n_layers", 129); },
         "parakeet: 129 encoder and 1 decoder layers exceed the 128 and 16 the graphs hold"},
        {"16 dimensions",
         {},
         [](K k) { gguf_set_val_u32(k, "stt.frontend.hop_length", 0); },
         "parakeet: frontend dimensions must be positive"},
        {"16 window",
         {},
         [](K k) { gguf_set_val_u32(k, "stt.frontend.win_length", 600); },
         "parakeet: frontend win_length (600) > n_fft (512)"},
        {"16 band",
         {},
         [](K k) { gguf_set_val_f32(k, "stt.frontend.f_min", 9000.0f); },
         "parakeet: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
        {"16 dither",
         {},
         [](K k) { gguf_set_val_f32(k, "stt.frontend.dither", -1.0f); },
         "parakeet: frontend dither must be >= 0 (got -1.000000)"},
        {"16 type",
         {},
         [](K k) { gguf_set_val_str(k, "stt.frontend.type", "mfcc"); },
         "parakeet: unsupported frontend type \"mfcc\" (only \"mel\")"},
        {"16 window kind",
         {},
         [](K k) { gguf_set_val_str(k, "stt.frontend.window", "hamming"); },
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"16 normalize",
         {},
         [](K k) { gguf_set_val_str(k, "stt.frontend.normalize", "all_features"); },
         "parakeet: unsupported frontend normalize \"all_features\" (only \"per_feature\" and \"none\" are "
         "implemented)"},
        {"16 power of two",
         {},
         [](K k) {
             // The window is lowered along with the FFT size. A window longer than 384 would be
             // refused by the window check before the power of two is looked at.
             gguf_set_val_u32(k, "stt.frontend.n_fft", 384);
             gguf_set_val_u32(k, "stt.frontend.win_length", 300);
         },
         "parakeet: frontend n_fft (384) must be a power of 2 (radix-2 FFT requirement)"},
        {"chunked limits",
         {},
         [](K k) { gguf_set_val_str(k, "stt.parakeet.encoder.att_context_style", "chunked_limited"); },
         "parakeet: att_context_style=chunked_limited needs att_context_left/right >= 0 (got -1, -1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ReadOutcome o = read_changed(c.dims, c.change);
        // Since the status is the same throughout the table, the search for the line below is what
        // proves which check answered.
        EXPECT_EQ(o.status, AURALITH_STATUS_GGUF_LOAD_ERROR);
        // A substring search, because some expected lines leave out the prefix or the values in
        // front of them.
        EXPECT_NE(o.log.find(c.line), std::string::npos) << o.log;
    }
}

// Covers what the reader fills in by itself and the values at the edge of what it accepts, as a
// counterpart to the refusals.
TEST(ParakeetHParams, DefaultsFallbackAndAcceptedEdges) {
    {
        LogCapture log;
        const ReadOutcome o = read_changed({}, [](gguf_context *) {});
        ASSERT_EQ(o.status, AURALITH_STATUS_OK) << o.log;
        // The file declares unlimited attention (-1, -1). Without length masking the reader swaps
        // it for a local window of 256 on both sides, says so in the log and makes that pair the
        // whole menu.
        EXPECT_EQ(o.hp.att_context_left, 256);
        EXPECT_EQ(o.hp.att_context_right, 256);
        ASSERT_EQ(o.hp.att_context_choices.size(), 1u);
        EXPECT_EQ(o.hp.att_context_choices[0], std::make_pair(256, 256));
        EXPECT_NE(o.log.find("parakeet: full-attention checkpoint; using local attention [256, 256]"),
                  std::string::npos);
        EXPECT_EQ(o.hp.max_symbols, 10);
        // -1 means that the model has no automatic prompt, as it has no prompts at all.
        EXPECT_EQ(o.hp.prompt_auto_id, -1);
        EXPECT_FLOAT_EQ(o.hp.scan_block_seconds, 120.0f);
    }
    // Length masking keeps unlimited attention: the local window is not substituted, so the limit
    // stays -1. The second flag separates the "transformers" flavour from this one.
    const ReadOutcome kestrel = read_changed(
        {}, [](gguf_context *k) { gguf_set_val_str(k, "stt.parakeet.encoder.length_masking", "kestrel"); });
    ASSERT_EQ(kestrel.status, AURALITH_STATUS_OK);
    EXPECT_EQ(kestrel.hp.att_context_left, -1);
    EXPECT_TRUE(kestrel.hp.length_masking);
    EXPECT_FALSE(kestrel.hp.length_masking_transformers);

    // The same menu as in the refused case, but now its first pair equals the configured limits,
    // so it is accepted and both pairs are kept in order.
    const ReadOutcome pairs = read_changed({}, [](gguf_context *k) {
        gguf_set_val_i32(k, "stt.parakeet.encoder.att_context_left", 64);
        gguf_set_val_i32(k, "stt.parakeet.encoder.att_context_right", 0);
        set_i32s(k, "stt.parakeet.encoder.att_context_size_choices", {64, 0, 128, 0});
    });
    ASSERT_EQ(pairs.status, AURALITH_STATUS_OK);
    ASSERT_EQ(pairs.hp.att_context_choices.size(), 2u);
    EXPECT_EQ(pairs.hp.att_context_choices[1], std::make_pair(128, 0));

    // Zero is legal and kept as given. It is not replaced by the default of 10.
    const ReadOutcome zero =
        read_changed({}, [](gguf_context *k) { gguf_set_val_u32(k, "stt.parakeet.tdt.max_symbols", 0); });
    ASSERT_EQ(zero.status, AURALITH_STATUS_OK);
    EXPECT_EQ(zero.hp.max_symbols, 0);

    const ReadOutcome r = read_changed(rnnt(), [](gguf_context *) {});
    ASSERT_EQ(r.status, AURALITH_STATUS_OK);
    // A head without durations still gets the symbol limit of 10, while the duration list stays
    // empty.
    EXPECT_EQ(r.hp.max_symbols, 10);
    EXPECT_TRUE(r.hp.durations.empty());
    pt::Dims c;
    c.head = pt::kCtc;
    const ReadOutcome ctc = read_changed(c, [](gguf_context *) {});
    ASSERT_EQ(ctc.status, AURALITH_STATUS_OK);
    // CTC emits at most one label per frame and has no symbol loop, so the limit remains 0.
    EXPECT_EQ(ctc.hp.max_symbols, 0);
}

TEST(ParakeetText, LocaleTagsAndCollapsedSpaces) {
    const struct {
        const char *text;
        bool tag;
    } tags[] = {{"<en-US>", true},    {"<yue-Hant>", true},  {"<de-de>", true},  {"<EN-US>", false},
                {"<e-US>", false},    {"<en-USAXX>", false}, {"<en_US>", false}, {"<en-U>", false},
                {"<abcd-US>", false}, {"en-US", false},      {"<en-US", false}};
    // A tag is a language of two or three lower-case letters, a hyphen and a region of two to four
    // letters, inside angle brackets. "yue" and "Hant" are the longest parts accepted here, while
    // "abcd", "USAXX" and a lone "U" fall outside. The length is passed separately from the
    // pointer.
    for (const auto &t : tags) EXPECT_EQ(pk::is_locale_tag(t.text, std::strlen(t.text)), t.tag) << t.text;
    const struct {
        const char *in, *out;
    } spaces[] = {{"  a   b  ", "a b"}, {"a\t\tb", "a\t\tb"}, {"   ", ""}, {"", ""}, {"ab", "ab"}};
    for (const auto &s : spaces) {
        std::string text = s.in;
        // Works in place. Runs of blanks shrink to one and those at either end disappear, so a
        // string of blanks becomes empty, but tabs are left alone.
        pk::collapse_spaces(text);
        EXPECT_EQ(text, s.out) << '"' << s.in << '"';
    }
}

TEST(ParakeetRecord, ExtensionsFitTheStreamingScheme) {
    const uint32_t pkst = AURALITH_TAG('P', 'K', 'S', 'T'), pkbs = AURALITH_TAG('P', 'K', 'B', 'S');
    const char st[4] = {'P', 'K', 'S', 'T'};
    uint32_t in_memory = 0;
    // Compares the tag with its four letters as they lie in memory, so a tag written byte by byte
    // and one built by the macro are the same number.
    std::memcpy(&in_memory, st, 4);
    EXPECT_EQ(pkst, in_memory);
    // Each streaming style takes one tag, and only with kind 1: chunked_limited takes PKST, the
    // style with right context takes PKBS. Regular attention takes neither. The crossed pairs are
    // listed because a correct tag for the wrong style must still be refused.
    const struct {
        int32_t style;
        int kind;
        uint32_t tag;
        bool accepted;
    } cases[] = {
        {pk::ATT_CHUNKED_LIMITED, 1, pkst, true},
        {pk::ATT_CHUNKED_LIMITED, 0, pkst, false},
        {pk::ATT_CHUNKED_LIMITED, 1, pkbs, false},
        {pk::ATT_CHUNKED_LIMITED, 0, pkbs, false},
        {pk::ATT_CHUNKED_LIMITED_WITH_RC, 1, pkbs, true},
        {pk::ATT_CHUNKED_LIMITED_WITH_RC, 1, pkst, false},
        {pk::ATT_REGULAR, 1, pkst, false},
        {pk::ATT_REGULAR, 1, pkbs, false},
    };
    for (const auto &c : cases) {
        pk::ParakeetModel m;
        // The record is built by hand and not by the loader, so its family has to be set here
        // before the check can recognise it.
        m.arch = &auralith::parakeet_ops;
        m.hp.att_style = c.style;
        EXPECT_EQ(pk::parakeet_accepts_ext(&m, c.kind, c.tag), c.accepted) << c.style << " " << c.kind;
    }
    // A null model is answered with false and not dereferenced.
    EXPECT_FALSE(pk::parakeet_accepts_ext(nullptr, 1, pkst));
}

// Sets the three fields the geometry is chosen by and leaves the others at their defaults.
pk::ParakeetHParams geometry_hp(int32_t style, int32_t left, int32_t right) {
    pk::ParakeetHParams hp;
    hp.att_style = style;
    hp.att_context_left = left;
    hp.att_context_right = right;
    return hp;
}

// The lengths sit on both sides of each switch. With limits of 256, T = 257 is still full, since
// no two frames are more than 256 apart. 258 to 640 use a band, and 641 exceeds the window of 256
// + 128 + 256 = 640 and is cut into windows.
TEST(ParakeetGraphs, AttentionGeometryTable) {
    using AK = pk::AttentionKind;
    const struct {
        const char *name;
        pk::ParakeetHParams hp;
        int32_t T;
        bool record;
        AK kind;
        // For full and dense attention rows = 2T - 1 and top = T - 1: T = 50 gives 99 and 49. A
        // band has left + right + 1 rows. A windowed layout has window + chunk - 1 rows and top =
        // window_left + chunk - 1, so 70 + 14 = 84 gives 97 and 83.
        int32_t rows, top, chunk, window_left, window, left, right;
        bool flag, dense;
    } cases[] = {
        {"257 full", geometry_hp(pk::ATT_REGULAR, 256, 256), 257, false, AK::full, 513, 256, 0, 0, 0, -1, -1, true,
         false},
        {"258 band", geometry_hp(pk::ATT_REGULAR, 256, 256), 258, false, AK::band, 513, 256, 0, 0, 0, 256, 256, false,
         false},
        {"640 band", geometry_hp(pk::ATT_REGULAR, 256, 256), 640, false, AK::band, 513, 256, 0, 0, 0, 256, 256, false,
         false},
        {"641 windowed", geometry_hp(pk::ATT_REGULAR, 256, 256), 641, false, AK::windowed, 767, 383, 128, 256, 640, -1,
         -1, false, false},
        {"unlimited", geometry_hp(pk::ATT_REGULAR, -1, -1), 50, false, AK::full, 99, 49, 0, 0, 0, -1, -1, false, false},
        {"right past left", geometry_hp(pk::ATT_REGULAR, 10, 20), 100, false, AK::band, 31, 10, 0, 0, 0, 10, 20, false,
         false},
        {"small window", geometry_hp(pk::ATT_REGULAR, 4, 4), 30, false, AK::windowed, 39, 19, 16, 4, 24, -1, -1, false,
         false},
        {"chunked 1008 dense", geometry_hp(pk::ATT_CHUNKED_LIMITED, 70, 13), 1008, false, AK::dense, 2015, 1007, 0, 0,
         0, 70, 13, false, true},
        {"chunked 1009 windowed", geometry_hp(pk::ATT_CHUNKED_LIMITED, 70, 13), 1009, false, AK::windowed, 97, 83, 14,
         70, 84, -1, -1, false, true},
        {"rc with record", geometry_hp(pk::ATT_CHUNKED_LIMITED_WITH_RC, 70, 13), 100, true, AK::dense, 199, 99, 0, 0, 0,
         70, 13, false, true},
        {"rc without record", geometry_hp(pk::ATT_CHUNKED_LIMITED_WITH_RC, 70, 13), 99, false, AK::band, 84, 70, 0, 0,
         0, 70, 13, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const pk::AttentionGeometry g = pk::parakeet_attention_geometry(c.hp, c.T, c.record);
        EXPECT_EQ(g.kind, c.kind);
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_EQ(g.top, c.top);
        EXPECT_EQ(g.chunk, c.chunk);
        EXPECT_EQ(g.window_left, c.window_left);
        EXPECT_EQ(g.window, c.window);
        // A windowed geometry expresses its limits through the window fields. The -1 entries in
        // those table rows are fillers and are not compared.
        if (c.kind != AK::windowed) {
            EXPECT_EQ(g.left, c.left);
            EXPECT_EQ(g.right, c.right);
        }
        EXPECT_EQ(g.full_flag, c.flag);
        EXPECT_EQ(g.dense_mode, c.dense);
    }
}

// Admitted keys of query q in a windowed mask, as key indices.
std::vector<int32_t> admitted(const std::vector<float> &mask, int32_t chunk, int32_t window, int32_t left, int32_t q) {
    std::vector<int32_t> keys;
    // Query q is row r of chunk k, and that chunk's window begins left keys before the chunk. For
    // chunk = 16, left = 4 and q = 20, k = 1 and r = 4, and column j stands for key 12 + j. In
    // chunk 0 the first columns stand for negative keys, which a correct mask hides.
    const int32_t k = q / chunk, r = q % chunk;
    for (int32_t j = 0; j < window; ++j)
        if (mask[(size_t(k) * chunk + r) * window + j] == 0.0f) keys.push_back(k * chunk - left + j);
    return keys;
}

TEST(ParakeetGraphs, MasksAdmitTheDocumentedKeysAndNeverNone) {
    // Local window: keys q-L .. q+R inside [0, valid); padded rows only column 0.
    const int32_t T = 40, valid = 35, L = 4, R = 4, chunk = 16, window = L + chunk + R;
    // Forty frames need three chunks of 16, so the mask has 48 rows. Rows 40 to 47 belong to no
    // frame, and rows 35 to 39 are padding.
    std::vector<float> local(size_t(window) * chunk * 3);
    pk::fill_local_window_mask(local.data(), valid, T, chunk, L, R);
    for (int32_t q = 0; q < 48; ++q) {
        const std::vector<int32_t> keys = admitted(local, chunk, window, L, q);
        // A softmax over a row of minus infinities yields NaN, so even a padded query needs one
        // key to look at.
        ASSERT_FALSE(keys.empty()) << q;
        if (q >= valid) {
            // The single open column is the window's first, which for q = 35 is key 2 * 16 - 4 =
            // 28.
            EXPECT_EQ(keys, std::vector<int32_t>{(q / chunk) * chunk - L}) << q;
            continue;
        }
        std::vector<int32_t> want;
        // The range is cut at 0 and at the last valid key: q = 2 sees 0 to 6, and q = 33 sees 29
        // to 34 and not 37.
        for (int32_t k = std::max(q - L, 0); k <= std::min(q + R, valid - 1); ++k) want.push_back(k);
        EXPECT_EQ(keys, want) << q;
    }
    // Chunked: the query's chunk and nL chunks before it.
    const int32_t c2 = 3, nl = 2, w2 = (nl + 1) * c2, T2 = 14, v2 = 13;
    // Five chunks of 3 hold the 14 frames, which leaves one row beyond them. A window is 9 keys
    // wide: two chunks of history and the query's own.
    std::vector<float> chunked(size_t(w2) * c2 * 5);
    pk::fill_chunk_limited_mask(chunked.data(), v2, T2, c2, nl);
    for (int32_t q = 0; q < 15; ++q) {
        const std::vector<int32_t> keys = admitted(chunked, c2, w2, nl * c2, q);
        ASSERT_FALSE(keys.empty()) << q;
        // For padded queries it is enough that some key is open. Which one is not fixed here.
        if (q >= v2) continue;
        std::vector<int32_t> want;
        // The whole own chunk is visible, later frames included: q = 7 in chunk 2 sees 0 to 8. For
        // q = 12 in chunk 4 the range 6 to 14 is cut to 6 to 12 by the valid length of 13.
        for (int32_t k = std::max(q / c2 - nl, 0) * c2; k < std::min((q / c2 + 1) * c2, v2); ++k) want.push_back(k);
        EXPECT_EQ(keys, want) << q;
    }
    // Dense: the same rule over [T, T]; a chunk below one admits everything.
    std::vector<float> dense(size_t(T2) * T2);
    pk::fill_dense_chunk_mask(dense.data(), T2, c2, nl);
    for (int32_t q = 0; q < T2; ++q) {
        for (int32_t k = 0; k < T2; ++k) {
            // This mask takes no valid length, so only the total length cuts the last chunk: q =
            // 13 sees 6 to 13.
            const bool in = k >= std::max(q / c2 - nl, 0) * c2 && k <= std::min((q / c2 + 1) * c2 - 1, T2 - 1);
            EXPECT_EQ(dense[size_t(q) * T2 + k] == 0.0f, in) << q << "," << k;
        }
    }
    // A chunk size of zero must not be divided by. It switches the limit off and leaves the whole
    // mask open.
    pk::fill_dense_chunk_mask(dense.data(), T2, 0, 0);
    for (float v : dense) EXPECT_EQ(v, 0.0f);
}

// Without the flag a stage halves and rounds up: 100, 50, 25, 13. With it a stage gives n / 2 + 1
// in whole numbers: 51, 26, 14. The mel axis follows the same two rules over three stages, so 80
// bins become 10, or 41, 21 and 11 for the chunked style.
TEST(ParakeetGraphs, StageLengthsAndBuilderRefusals) {
    int32_t s[3];
    pk::parakeet_stage_lengths(100, false, s);
    EXPECT_EQ(s[0], 50);
    EXPECT_EQ(s[1], 25);
    EXPECT_EQ(s[2], 13);
    pk::parakeet_stage_lengths(100, true, s);
    EXPECT_EQ(s[0], 51);
    EXPECT_EQ(s[1], 26);
    EXPECT_EQ(s[2], 14);
    EXPECT_EQ(pk::parakeet_subsampled_mels(80, pk::ATT_REGULAR), 10);
    EXPECT_EQ(pk::parakeet_subsampled_mels(80, pk::ATT_CHUNKED_LIMITED), 11);
    EXPECT_EQ(pk::parakeet_subsampled_mels(128, pk::ATT_REGULAR), 16);
    EXPECT_EQ(pk::parakeet_subsampled_mels(128, pk::ATT_CHUNKED_LIMITED), 17);

    // The context is created with no_alloc, so it holds graph and tensor records but no tensor
    // data.
    ggml_init_params ip = {16 << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    // The weights are empty, so the builders have to refuse before they touch one.
    pk::ParakeetWeights w;
    pk::ParakeetHParams hp;
    hp.subsampling_factor = 8;
    hp.fe.num_mels = 80;
    // Zero mels is divisible by 8, so it needs a check of its own even though the line is the same
    // as for 81.
    const struct {
        const char *name;
        int32_t frames, factor, mels;
        const char *line;
    } cases[] = {
        {"no frames", 0, 8, 80, "parakeet encoder: invalid arg"},
        {"factor", 10, 4, 80, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
        {"mels", 10, 8, 81, "parakeet encoder: n_mels=81 not divisible by subsampling_factor=8"},
        {"zero mels", 10, 8, 0, "parakeet encoder: n_mels=0 not divisible by subsampling_factor=8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hp.subsampling_factor = c.factor;
        hp.fe.num_mels = c.mels;
        LogCapture log;
        pk::ConformerEncoderGraph g;
        pk::parakeet_encoder_graph(g, ctx, w, hp, c.frames, 0, "CPU", nullptr, 1, false, false, 0);
        // A null graph is how a builder reports failure. It returns no status, so callers have to
        // look at this pointer.
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
    LogCapture log;
    pk::ParakeetVadGraph v;
    // The empty weights include no VAD head, and that alone is reason to refuse, although ten
    // frames are given.
    pk::parakeet_vad_graph(v, ctx, w, hp, 10, "CPU");
    EXPECT_EQ(v.graph, nullptr);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)"));
    ggml_free(ctx);
}

class ParakeetLoad : public testing::Test {
protected:
    // A fixture object is made anew for each test, so files written by one test are not seen by
    // another.
    TempDir dir;
};

// Checks what a loaded model tells its callers: the variant, the feature bits, the front end
// settings and the kind of decoder, all derived from the file's keys and tensors.
TEST_F(ParakeetLoad, CapabilitiesVariantAndHeads) {
    const struct {
        const char *name;
        pt::Dims d;
        bool vocabulary;
    } cases[] = {{"tdt", {}, true},
                 {"rnnt", rnnt(), true},
                 {"ctc",
                  [] {
                      pt::Dims d;
                      d.head = pt::kCtc;
                      return d;
                  }(),
                  false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pt::ParakeetFile f;
        pt::fill_model(f, c.d, GGML_TYPE_F32, GGML_TYPE_F32, 2);
        ModelPtr m;
        ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
        const pk::ParakeetModel &p = parakeet_of(m.get());
        // The fixture writes no variant key here, so this is the loader's fallback name. The VAD
        // model below sets the key and gets its own.
        EXPECT_EQ(p.variant, "tdt-0.6b-v2");
        EXPECT_EQ(p.caps.sample_rate, 16000);
        EXPECT_EQ(p.caps.timestamp_granularity, AURALITH_TIMESTAMPS_TOKEN);
        EXPECT_FALSE(p.caps.translate);
        EXPECT_FALSE(p.caps.streaming);
        // Vocabulary support depends on the head: both transducer heads announce it, CTC does not.
        EXPECT_EQ((p.caps.features & auralith::FEATURE_VOCABULARY) != 0, c.vocabulary);
        EXPECT_NE(p.caps.features & auralith::FEATURE_BASE, 0u);
        EXPECT_EQ(p.caps.features & auralith::FEATURE_DIARIZATION, 0u);
        EXPECT_EQ(p.roles, auralith::ROLE_ASR);
        EXPECT_EQ(p.frontend.config.pad_mode, "constant");
        EXPECT_EQ(p.frontend.config.window, "hann_symmetric");
        EXPECT_FALSE(p.frontend.config.ceil_frames);
        ASSERT_NE(p.decoder, nullptr);
        EXPECT_EQ(p.decoder->head_kind, int32_t(c.d.head));
        // The class count comes from the CTC weight's shape: the vocabulary plus the blank, which
        // is the last class.
        if (c.d.head == pt::kCtc) EXPECT_EQ(p.hp.ctc_classes, pt::blank_id() + 1);
    }
    pt::ParakeetFile f;
    pt::Dims d;
    d.vad = true;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 2);
    gguf_set_val_str(f.keys(), "stt.variant", "tdt-test");
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    EXPECT_EQ(parakeet_of(m.get()).variant, "tdt-test");
    // The VAD head shows up as a feature bit of its own, with value 4.
    EXPECT_NE(parakeet_of(m.get()).caps.features & 4u, 0u);

    // Streaming is announced for a chunked style with finite limits. The models above use regular
    // attention and report false.
    pt::Dims s;
    s.att_style = "chunked_limited";
    s.att_left = 70;
    s.att_right = 13;
    pt::ParakeetFile sf;
    pt::fill_model(sf, s, GGML_TYPE_F32, GGML_TYPE_F32, 2);
    ASSERT_EQ(load_file(sf, dir, m, "stream.gguf"), AURALITH_STATUS_OK);
    EXPECT_TRUE(parakeet_of(m.get()).caps.streaming);
}

TEST_F(ParakeetLoad, BatchNormIsFoldedAndHalfPointwiseWeightsStayHalf) {
    pt::ParakeetFile f;
    pt::fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F16, 3);
    const int64_t D = 32;
    std::vector<float> gamma(D, 1.0f), beta(D, 0.0f), mean(D, 0.0f), var(D, 1.0f);
    // Channel 5 alone gets values that matter. The others have scale 1 and mean 0, so a mix-up of
    // channels or statistics would show at index 5.
    gamma[5] = 2.0f, var[5] = 3.0f, mean[5] = 1.0f, beta[5] = 0.5f;
    // These take the place of the tensors fill_model has already put under the same names.
    f.add("enc.blocks.0.conv.bn.weight", {D}, GGML_TYPE_F32, gamma);
    f.add("enc.blocks.0.conv.bn.bias", {D}, GGML_TYPE_F32, beta);
    f.add("enc.blocks.0.conv.bn.running_mean", {D}, GGML_TYPE_F32, mean);
    f.add("enc.blocks.0.conv.bn.running_var", {D}, GGML_TYPE_F32, var);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    const pk::ParakeetModel &p = parakeet_of(m.get());
    const auralith::FastConformerLayer &l = p.w.layers[0];
    ASSERT_NE(l.slot[auralith::FC_CONV_BN_SCALE], nullptr);
    std::vector<float> scale(D), shift(D);
    ggml_backend_tensor_get(l.slot[auralith::FC_CONV_BN_SCALE], scale.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(l.slot[auralith::FC_CONV_BN_SHIFT], shift.data(), 0, D * sizeof(float));
    // Folding turns the normalisation into one multiplication and one addition: scale = gamma /
    // sqrt(var + 1e-5) and shift = beta - mean * scale. Here that is 2 / sqrt(3.00001), about
    // 1.1547, and 0.5 - 1.1547, about -0.6547.
    const double want = 2.0 / std::sqrt(3.00001);
    EXPECT_NEAR(scale[5], want, 1e-6);
    EXPECT_NEAR(shift[5], 0.5 - want, 1e-6);
    // Half-precision pointwise kernels stay as the file has them: the graphs widen them.
    EXPECT_EQ(l.slot[auralith::FC_CONV_PW1_W]->type, GGML_TYPE_F16);
    EXPECT_EQ(l.slot[auralith::FC_CONV_PW2_W]->type, GGML_TYPE_F16);

    // A layer-norm model needs no running statistics and folds nothing; F32
    // pointwise weights stay as they are.
    pt::ParakeetFile ln;
    pt::Dims d;
    d.layer_norm = true;
    pt::fill_model(ln, d, GGML_TYPE_F32, GGML_TYPE_F32, 3);
    ASSERT_EQ(load_file(ln, dir, m, "ln.gguf"), AURALITH_STATUS_OK);
    // No context is made for folded tensors, and the slot stays null. Code that builds the graphs
    // can tell the two kinds of normalisation apart by that slot.
    EXPECT_EQ(parakeet_of(m.get()).bn_ctx, nullptr);
    EXPECT_EQ(parakeet_of(m.get()).w.layers[0].slot[auralith::FC_CONV_BN_SCALE], nullptr);
}

// These cases go through the whole loader, so they cover what the key reader cannot see: tensors
// that are missing or have the wrong shape, and the keys of an embedded diarizer.
TEST_F(ParakeetLoad, RefusalsSayWhy) {
    using W = pt::ParakeetFile;
    pt::Dims ctc;
    ctc.head = pt::kCtc;
    const struct {
        const char *name;
        pt::Dims d;
        std::function<void(W &)> change;
        auralith_status status;
        const char *line;
    } cases[] = {
        {"ctc of one class", ctc,
         [](W &f) {
             // One class would be the blank alone, with nothing left to transcribe.
             f.add("head.ctc.weight", {1, 32, 1}, GGML_TYPE_F32, std::vector<float>(32, 0.1f));
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        {"ctc missing", ctc, [](W &f) { f.remove("head.ctc.weight"); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: missing tensor \"head.ctc.weight\""},
        {"tdt out weight without durations",
         {},
         [](W &f) {
             // The output layer of a tdt head must have room for the durations behind the
             // vocabulary and the blank. This weight has the right row count for a head without
             // durations, so it is five short.
             const int64_t V = pt::blank_id() + 1;
             f.add("joint.out.weight", {32, V}, GGML_TYPE_F32, std::vector<float>(size_t(32 * V), 0.1f));
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "joint.out.weight"},
        {"diarizer flag type",
         {},
         [](W &f) { gguf_set_val_str(f.keys(), "stt.parakeet.diarizer.embedded", "yes"); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type"},
        {"diarizer prefix type",
         {},
         [](W &f) {
             // The diarizer is switched on first, so that its prefix key is of interest at all.
             gguf_set_val_bool(f.keys(), "stt.parakeet.diarizer.embedded", true);
             gguf_set_val_u32(f.keys(), "stt.parakeet.diarizer.tensor_prefix", 3);
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "parakeet: optional KV \"stt.parakeet.diarizer.tensor_prefix\" has wrong type"},
        {"embedded diarizer",
         {},
         [](W &f) { gguf_set_val_bool(f.keys(), "stt.parakeet.diarizer.embedded", true); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "sortformer: missing KV stt.sortformer.max_speakers"},
        {"chunked with no limits",
         {},
         [](W &f) { gguf_set_val_str(f.keys(), "stt.parakeet.encoder.att_context_style", "chunked_limited"); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "needs att_context_left/right >= 0"},
        {"missing running variance",
         {},
         [](W &f) { f.remove("enc.blocks.0.conv.bn.running_var"); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "enc.blocks.0.conv.bn.running_var"},
        {"missing lstm bias",
         {},
         [](W &f) { f.remove("pred.lstm.0.bias"); },
         AURALITH_STATUS_GGUF_LOAD_ERROR,
         "pred.lstm.0.bias"},
        {"missing vad tensor", with_vad(), [](W &f) { f.remove("vad.ctx.weight"); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "vad.ctx.weight"},
        {"prompt weight shape", with_prompts(),
         [](W &f) {
             // The prompt layer takes the encoder output and the prompt slots together, 32 + 3 =
             // 35 inputs, so 32 do not fit.
             f.add("prompt.mlp.0.weight", {32, 32}, GGML_TYPE_F32, std::vector<float>(32 * 32, 0.1f));
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "prompt.mlp.0.weight"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        W f;
        pt::fill_model(f, c.d, GGML_TYPE_F32, GGML_TYPE_F32, 4);
        c.change(f);
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(load_file(f, dir, m), c.status);
        // A refused load hands out no model. The pointer is declared inside the loop, so this is
        // not left over from an earlier case.
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.joined().find(c.line), std::string::npos) << log.joined();
    }
    // A diarizer switched off loads whatever tensors carry its prefix.
    W f;
    // The added tensor would make no sense to a diarizer. That it does not disturb the load shows
    // the flag, and not the presence of tensors, decides.
    pt::fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 4);
    gguf_set_val_bool(f.keys(), "stt.parakeet.diarizer.embedded", false);
    f.add("sortformer.enc.x", {4}, GGML_TYPE_F32, {1, 2, 3, 4});
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    EXPECT_EQ(parakeet_of(m.get()).diarizer, nullptr);
}

// Calls the family's own session constructor directly, with null parameters, to see the starting
// state and the check on the model it is given.
TEST_F(ParakeetLoad, SessionsBelongToTheFamily) {
    pt::ParakeetFile f;
    pt::fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 4);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    auralith_session *out = nullptr;
    EXPECT_EQ(pk::parakeet_init_context(m.get(), nullptr, &out), AURALITH_STATUS_OK);
    auto *s = static_cast<pk::ParakeetSession *>(out);
    // -1 means "none yet" for both fields: no token has gone through the predictor and no length
    // has been cached for the positions. Zero would be a valid token id.
    EXPECT_EQ(s->pred_last_token, -1);
    EXPECT_EQ(s->pos_cache_len, -1);
    EXPECT_TRUE(s->stream_first_chunk);
    EXPECT_FALSE(s->pred_fresh);
    auralith_session_free(out);
    auralith_model other;
    // The family is recognised by the ops pointer. The check has to come before any downcast,
    // because this object is not a ParakeetModel.
    other.arch = &auralith::cohere_asr_ops;
    // Reset so that the null check below speaks about this call and not about the freed session.
    out = nullptr;
    EXPECT_EQ(pk::parakeet_init_context(&other, nullptr, &out), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
}

// Every geometry's block stays within the nodes the graphs reserve per block,
// up to the most heads a file may declare.
TEST_F(ParakeetLoad, EncoderGraphsFitTheirNodeBudget) {
    // All three head counts divide d_model = 64. The node count matters most at 64, since full
    // attention may build its nodes head by head.
    for (int heads : {2, 8, 64}) {
        // The largest graph seen with one layer and with two. Their difference is the cost of
        // exactly one block, free of the nodes the encoder has anyway.
        size_t nodes[2] = {};
        for (int layers : {1, 2}) {
            pt::Dims d;
            d.d_model = 64;
            d.heads = heads;
            d.layers = layers;
            pt::ParakeetFile f;
            pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 17);
            ModelPtr m;
            ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
            const pk::ParakeetModel &p = parakeet_of(m.get());
            // Only records are needed to count nodes, so tensor data is not allocated, however
            // long the input.
            ggml_init_params ip = {256 << 20, nullptr, true};
            ggml_context *ctx = ggml_init(ip);
            // Full (flash, head by head), band and windowed attention.
            size_t most = 0;
            // After subsampling by 8 these are 13, 375 and 750 encoder frames. Under the default
            // limit of 256 they fall below 258, between 258 and 640, and above 640, one for each
            // kind of attention.
            for (int frames : {100, 3000, 6000}) {
                pk::ConformerEncoderGraph g;
                pk::parakeet_encoder_graph(g, ctx, p.w, p.hp, frames, 44, "CPU", nullptr, 1, false, false, 0);
                ASSERT_NE(g.graph, nullptr);
                most = std::max(most, size_t(ggml_graph_n_nodes(g.graph)));
            }
            nodes[layers - 1] = most;
            ggml_free(ctx);
        }
        SCOPED_TRACE(heads);
        EXPECT_LE(nodes[1] - nodes[0], pk::parakeet_block_nodes(heads));
        // The one-layer graph has to fit one block's budget plus the fixed part. Together with the
        // difference above this covers any depth, as further layers repeat the same block.
        EXPECT_LE(nodes[0], pk::parakeet_block_nodes(heads) + auralith::parakeet::kParakeetEncoderGraph.fixed);
    }
}

class ParakeetRun : public testing::Test {
protected:
    TempDir dir;
    // One second at 16 kHz, well below the segment limits used here, so it takes the single pass.
    std::vector<float> audio = pt::test_audio(16000);
};

// Runs the three heads with batch norm and with layer norm. The rigged head makes the output
// predictable, so the text can be checked by its first word.
TEST_F(ParakeetRun, EveryHeadGivesTokensWordsAndOneSegment) {
    for (pt::Head head : {pt::kTdt, pt::kRnnt, pt::kCtc}) {
        for (bool layer_norm : {false, true}) {
            SCOPED_TRACE(std::to_string(head) + (layer_norm ? " ln" : " bn"));
            pt::Dims d;
            d.head = head;
            d.layer_norm = layer_norm;
            pt::ParakeetFile f;
            pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 6);
            rig_head(f, d);
            ModelPtr m;
            ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
            SessionPtr s = open_session(m.get());
            auralith_run_params p;
            auralith_run_params_init(&p);
            ASSERT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &p), AURALITH_STATUS_OK);
            // The default parameters ask for no particular granularity, and the result is given at
            // the finest one the model offers.
            EXPECT_EQ(auralith_result_kind(s.get()), AURALITH_TIMESTAMPS_TOKEN);
            EXPECT_GT(auralith_result_token_count(s.get()), 0);
            EXPECT_GT(auralith_result_word_count(s.get()), 0);
            EXPECT_EQ(auralith_result_segment_count(s.get()), 1);
            const std::string text = auralith_result_text(s.get());
            EXPECT_EQ(text.rfind("the", 0), 0u) << text;
            auralith_token t0;
            auralith_token_init(&t0);
            ASSERT_EQ(auralith_result_token(s.get(), 0, &t0), AURALITH_STATUS_OK);
            // Tokens start on encoder frames. One frame is 8 hops of 160 samples, 1280 samples or
            // 80 ms.
            EXPECT_EQ(t0.t0_ms % 80, 0);
        }
    }
}

TEST_F(ParakeetRun, BindingCarriesTheTranscript) {
    pt::Dims d;
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 6);
    rig_head(f, d);
    const std::string path = dir.file("b.gguf");
    // The binding loads by path, so the model has to be on disk. The other tests leave the writing
    // to load_file.
    ASSERT_TRUE(f.write(path));
    auto model = auralith::binding::Model::load(path);
    ASSERT_TRUE(model.ok());
    auto session = auralith::binding::Session::create(model.value());
    ASSERT_TRUE(session.ok());
    auralith::binding::RunOptions options;
    options.timestamps = AURALITH_TIMESTAMPS_TOKEN;
    auto result = session.value().run(audio, options);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().segments.size(), 1u);
    EXPECT_FALSE(result.value().tokens.empty());
    EXPECT_FALSE(result.value().words.empty());
    EXPECT_EQ(result.value().text.rfind("the", 0), 0u) << result.value().text;
}

// A VAD head that hears speech everywhere (a large bias) or nowhere, with
// segments of at most 2 s scanned in 2 s blocks.
void rig_vad(pt::ParakeetFile &f, const pt::Dims &d, float bias) {
    // With zero weights the layer's input has no influence, and the output is the bias in each
    // frame. That makes the speech decision independent of the audio.
    f.add("vad.out.weight", {1, d.vad_hidden, 1}, GGML_TYPE_F32, std::vector<float>(size_t(d.vad_hidden), 0.0f));
    f.add("vad.out.bias", {1}, GGML_TYPE_F32, {bias});
    // In samples the limits are 32000 for a segment and for a scan block, and 8000 for the
    // shortest segment. The long-form tests count their cuts from these.
    gguf_set_val_f32(f.keys(), "stt.parakeet.segmenter.max_segment_seconds", 2.0f);
    gguf_set_val_f32(f.keys(), "stt.parakeet.segmenter.min_segment_seconds", 0.5f);
    gguf_set_val_f32(f.keys(), "stt.parakeet.segmenter.scan_block_seconds", 2.0f);
}

// The rigged head with a rigged VAD head.
pt::Dims fill_vad_model(pt::ParakeetFile &f, float vad_bias) {
    // The rigging comes after fill_model because it replaces tensors that fill_model creates. The
    // dimensions are returned for callers that add more parts to the same file.
    pt::Dims d;
    d.vad = true;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
    rig_head(f, d);
    rig_vad(f, d, vad_bias);
    return d;
}

auralith_status load_vad_model(const TempDir &dir, float vad_bias, ModelPtr &out, const char *name = "parakeet.gguf") {
    pt::ParakeetFile f;
    fill_vad_model(f, vad_bias);
    return load_file(f, dir, out, name);
}

// A copy of what a run left in the session. The session's own fields are overwritten by the next
// run, so comparing two runs needs copies.
struct Pass {
    auralith_status status;
    std::string text;
    std::vector<auralith::TokenItem> tokens;
    std::vector<auralith::SegmentItem> segments;
    bool has_result;
};
Pass run_pass(auralith_session *s, const float *x, size_t n, const auralith_run_params &p) {
    Pass r;
    r.status = auralith_run(s, x, int(n), &p);
    r.text = s->text;
    r.tokens = s->tokens;
    r.segments = s->segments;
    // Kept apart from the text, because a run can succeed and still have no result, as it does on
    // silence.
    r.has_result = s->has_result;
    return r;
}

// Compares the long-form road with single passes over the same pieces of audio. That works because
// the VAD hears speech throughout, so the cuts fall exactly at the limits.
TEST_F(ParakeetRun, LongFormCutsJoinsAndSkipsSilence) {
    ModelPtr m;
    ASSERT_EQ(load_vad_model(dir, 100.0f, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.timestamps = AURALITH_TIMESTAMPS_TOKEN;
    const std::vector<float> x = pt::test_audio(16000 * 5);

    // One segment (the 1-sample remainder is dropped) is the single pass.
    const Pass single = run_pass(s.get(), x.data(), 32000, p);
    ASSERT_EQ(single.status, AURALITH_STATUS_OK);
    ASSERT_FALSE(single.tokens.empty());
    // One sample more takes the long-form road. It must give the same tokens.
    const Pass one = run_pass(s.get(), x.data(), 32001, p);
    ASSERT_EQ(one.status, AURALITH_STATUS_OK);
    EXPECT_EQ(one.text, single.text);
    ASSERT_EQ(one.tokens.size(), single.tokens.size());
    for (size_t i = 0; i < one.tokens.size(); ++i) {
        EXPECT_EQ(one.tokens[i].id, single.tokens[i].id);
        EXPECT_EQ(one.tokens[i].t0_ms, single.tokens[i].t0_ms);
        // The long-form road caps token ends at the end of their segment, 2000 ms. The single pass
        // does not, so the reference has to be capped before comparing.
        EXPECT_EQ(one.tokens[i].t1_ms, std::min<int64_t>(single.tokens[i].t1_ms, 2000));
    }

    // 5 s: blocks and segments of 2 s, 2 s and 1 s, each the single pass of
    // its samples, shifted onto the recording and joined by one blank.
    const int64_t cuts[4] = {0, 32000, 64000, 80000};
    std::string want;
    std::vector<Pass> parts;
    for (int i = 0; i < 3; ++i) {
        parts.push_back(run_pass(s.get(), x.data() + cuts[i], size_t(cuts[i + 1] - cuts[i]), p));
        ASSERT_EQ(parts.back().status, AURALITH_STATUS_OK);
        // A piece without text adds no blank, so the joined text has neither double nor leading
        // blanks.
        if (!parts.back().text.empty()) want += (want.empty() ? "" : " ") + parts.back().text;
    }
    Pass all;
    {
        LogCapture log;
        all = run_pass(s.get(), x.data(), x.size(), p);
        EXPECT_NE(log.joined().find("parakeet long-form: 3 scan blocks, 3 segments"), std::string::npos)
            << log.joined();
    }
    ASSERT_EQ(all.status, AURALITH_STATUS_OK);
    EXPECT_EQ(all.text, want);
    ASSERT_EQ(all.segments.size(), 3u);
    size_t k = 0;
    for (int i = 0; i < 3; ++i) {
        // Sixteen samples are one millisecond, so sample 32000 becomes 2000 ms.
        const int64_t a = cuts[i] / 16, b = cuts[i + 1] / 16;
        // Segments point into one shared token list. The first token of segment i is therefore the
        // number of tokens in the segments before it.
        EXPECT_EQ(all.segments[size_t(i)].first_token, int32_t(k));
        for (const auralith::TokenItem &t : parts[size_t(i)].tokens) {
            ASSERT_LT(k, all.tokens.size());
            EXPECT_EQ(all.tokens[k].id, t.id);
            EXPECT_EQ(all.tokens[k].segment, i);
            // A token's time in its piece is moved by the start of the segment and capped at its
            // end: 80 ms in the second piece becomes 2080 ms.
            EXPECT_EQ(all.tokens[k].t0_ms, std::min(b, t.t0_ms + a));
            EXPECT_LE(all.tokens[k].t1_ms, b);
            ++k;
        }
    }
    // After the walk no token may be left over that belongs to none of the pieces.
    EXPECT_EQ(k, all.tokens.size());

    // Granularity NONE keeps the text and untimed segments.
    p.timestamps = AURALITH_TIMESTAMPS_NONE;
    const Pass none = run_pass(s.get(), x.data(), x.size(), p);
    ASSERT_EQ(none.status, AURALITH_STATUS_OK);
    EXPECT_EQ(none.text, want);
    EXPECT_TRUE(none.tokens.empty());
    ASSERT_EQ(none.segments.size(), 3u);
    EXPECT_EQ(none.segments[2].t1_ms, 0);

    // An abort before the first block answers 13.
    s->abort_callback = [](void *) { return true; };
    EXPECT_EQ(auralith_run(s.get(), x.data(), int(x.size()), &p), AURALITH_STATUS_ABORTED);
    // The callback belongs to the session and would stop later runs too.
    s->abort_callback = nullptr;

    // A head that hears no speech transcribes nothing: an empty result, 0.
    ModelPtr mq;
    ASSERT_EQ(load_vad_model(dir, -100.0f, mq, "quiet.gguf"), AURALITH_STATUS_OK);
    SessionPtr q = open_session(mq.get());
    // Silence is not an error: the status is OK, but nothing is stored as a result.
    const Pass silent = run_pass(q.get(), x.data(), x.size(), p);
    EXPECT_EQ(silent.status, AURALITH_STATUS_OK);
    EXPECT_FALSE(silent.has_result);
    EXPECT_TRUE(silent.text.empty());
    EXPECT_TRUE(silent.segments.empty());
}

auralith_status run_batch(auralith_session *s, const std::vector<std::vector<float>> &clips,
                          const auralith_run_params &p) {
    // Builds the parallel pointer and count arrays that the batch entry takes. They point into
    // clips, which has to outlive the call.
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const std::vector<float> &c : clips) {
        // An empty clip is passed as a null pointer with count 0, the form in which a caller would
        // hand in a missing utterance.
        ptrs.push_back(c.empty() ? nullptr : c.data());
        counts.push_back(int(c.size()));
    }
    // Cleared beforehand, so the rows seen after the call are its own even if it returns early.
    // The abort test also counts these rows from inside the callback.
    s->batch_results.clear();
    return pk::run_batch(s, ptrs.data(), counts.data(), int(clips.size()), &p);
}

// Each head on a random (unrigged) model: the padded batch, the batch of one
// and the single runs agree on tokens, times and scores.
TEST_F(ParakeetRun, APaddedBatchEqualsEachUtteranceAlone) {
    // The three heads under local attention, then a model that masks by length and one with
    // chunked attention. Padding enters the attention mask by a different way in each of these
    // styles.
    std::vector<std::pair<std::string, pt::Dims>> models;
    for (pt::Head head : {pt::kTdt, pt::kRnnt, pt::kCtc}) {
        pt::Dims d;
        d.head = head;
        models.emplace_back("windowed, head " + std::to_string(head), d);
    }
    pt::Dims dense;
    dense.length_masking = "kestrel";
    models.emplace_back("dense with length masking", dense);
    pt::Dims chunked;
    // A right context of 1 makes chunks of 2 frames, and a left context of 2 is one chunk of
    // history.
    chunked.att_style = "chunked_limited";
    chunked.att_left = 2;
    chunked.att_right = 1;
    models.emplace_back("chunked_limited", chunked);
    for (const auto &[name, d] : models) {
        SCOPED_TRACE(name);
        pt::ParakeetFile f;
        pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 11);
        ModelPtr m;
        ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
        SessionPtr s = open_session(m.get());
        auralith_run_params p;
        auralith_run_params_init(&p);
        p.timestamps = AURALITH_TIMESTAMPS_TOKEN;
        // The lengths of 1 s, 0.6 s and 0.77 s differ, so the second and third clips are padded to
        // the first. Any influence of the padding would change their tokens.
        const std::vector<std::vector<float>> clips = {pt::test_audio(16000, 5), pt::test_audio(9600, 6),
                                                       pt::test_audio(12320, 7)};
        std::vector<Pass> alone;
        for (const std::vector<float> &c : clips) alone.push_back(run_pass(s.get(), c.data(), c.size(), p));
        // Makes sure that there is something to compare for a padded clip. Two empty results would
        // agree as well.
        ASSERT_FALSE(alone[1].tokens.empty());
        for (size_t n : {size_t(1), clips.size()}) {
            SCOPED_TRACE(n);
            // A batch of one has no padding. Running it separately tells a fault of the batch road
            // from a fault of the padding.
            const std::vector<std::vector<float>> batch(clips.begin(), clips.begin() + long(n));
            ASSERT_EQ(run_batch(s.get(), batch, p), AURALITH_STATUS_OK);
            ASSERT_EQ(s->batch_results.size(), n);
            for (size_t i = 0; i < n; ++i) {
                SCOPED_TRACE(i);
                const auralith::UtteranceResult &b = s->batch_results[i];
                EXPECT_EQ(b.status, alone[i].status);
                EXPECT_EQ(b.text, alone[i].text);
                ASSERT_EQ(b.tokens.size(), alone[i].tokens.size());
                for (size_t t = 0; t < b.tokens.size(); ++t) {
                    EXPECT_EQ(b.tokens[t].id, alone[i].tokens[t].id);
                    EXPECT_EQ(b.tokens[t].t0_ms, alone[i].tokens[t].t0_ms);
                    EXPECT_EQ(b.tokens[t].t1_ms, alone[i].tokens[t].t1_ms);
                    // Ids and times must be identical. Scores may differ slightly, since a wider
                    // batch can change the rounding of the sums.
                    EXPECT_NEAR(b.tokens[t].score, alone[i].tokens[t].score, 1e-4);
                }
            }
        }
    }
}

// A prompting model: the batch's one prompt id is chosen before anything
// runs; a language the dictionary lacks refuses the whole batch.
TEST_F(ParakeetRun, APromptedBatchSharesItsLanguage) {
    // The prompt id belongs to the run parameters, so a batch cannot mix languages.
    pt::Dims d;
    d.prompts = 3;
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 8);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    auralith_run_params p;
    auralith_run_params_init(&p);
    const std::vector<std::vector<float>> clips = {pt::test_audio(16000, 5), pt::test_audio(9600, 6)};
    p.language = "fr-FR";
    {
        LogCapture log;
        // The same language is refused in a single run too, with a line that names the other entry
        // point.
        EXPECT_EQ(run_batch(s.get(), clips, p), AURALITH_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet run_batch: language \"fr-FR\" not in prompt dictionary"))
            << log.joined();
        // Not one row is written, not even with an error status: the refusal concerns the call and
        // not an utterance.
        EXPECT_TRUE(s->batch_results.empty());
    }
    p.language = "de-DE";
    std::vector<Pass> alone;
    for (const std::vector<float> &c : clips) alone.push_back(run_pass(s.get(), c.data(), c.size(), p));
    ASSERT_FALSE(alone[0].tokens.empty());
    ASSERT_EQ(run_batch(s.get(), clips, p), AURALITH_STATUS_OK);
    ASSERT_EQ(s->batch_results.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(s->batch_results[i].tokens.size(), alone[i].tokens.size());
        for (size_t t = 0; t < alone[i].tokens.size(); ++t)
            EXPECT_EQ(s->batch_results[i].tokens[t].id, alone[i].tokens[t].id);
        // The text is compared besides the ids, since it is assembled separately for each row.
        EXPECT_EQ(s->batch_results[i].text, alone[i].text);
    }
}

// Empty utterances, aborts and long-form utterances: which rows a batch
// keeps and with which status.
TEST_F(ParakeetRun, BatchFallsBackAndStopsBetweenRows) {
    // The model cuts at 2 s. The clips of 1 s and 0.5 s can therefore be batched, while the 3 s
    // one has to take the long-form road and comes out as two segments.
    ModelPtr m;
    ASSERT_EQ(load_vad_model(dir, 100.0f, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.timestamps = AURALITH_TIMESTAMPS_TOKEN;
    const std::vector<float> a = pt::test_audio(16000, 5), b = pt::test_audio(8000, 6),
                             longer = pt::test_audio(48000, 7);
    struct Case {
        const char *name;
        std::vector<std::vector<float>> clips;
        int stop_after_rows;  // the callback says stop once this many rows are done, -1: never
        auralith_status status;
        // One entry per row that must exist, so an aborted batch lists fewer rows than it has
        // clips. Status 1 is the invalid argument that an empty utterance gets, without spoiling
        // its neighbours.
        std::vector<int32_t> row_status;
        std::vector<size_t> row_segments;
    };
    const Case cases[] = {
        {"batched", {a, b}, -1, AURALITH_STATUS_OK, {0, 0}, {1, 1}},
        {"an empty utterance runs the batch alone", {a, {}, b}, -1, AURALITH_STATUS_OK, {0, 1, 0}, {1, 0, 1}},
        {"a long-form utterance runs the batch alone", {a, longer, b}, -1, AURALITH_STATUS_OK, {0, 0, 0}, {1, 2, 1}},
        {"abort between batched rows", {a, b, a}, 1, AURALITH_STATUS_ABORTED, {0}, {1}},
        {"abort before the first row", {a, b}, 0, AURALITH_STATUS_ABORTED, {}, {}},
        {"abort between single runs", {a, {}, b}, 1, AURALITH_STATUS_ABORTED, {0}, {1}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The callback watches the number of finished rows instead of counting its own calls, so
        // the cases do not depend on how often it is asked.
        struct Watch {
            const auralith_session *s;
            int rows;
        } watch{s.get(), k.stop_after_rows};
        // The flag stays set after an aborted case, so it is cleared before the next one. The
        // watch object lives for one round, and the pointer is renewed together with the callback.
        s->aborted = false;
        s->abort_user_data = &watch;
        s->abort_callback = [](void *u) {
            auto *w = static_cast<Watch *>(u);
            // A limit of 0 is met before anything is done, which stops the batch without rows. A
            // limit of 1 lets the first row through and stops before the second.
            return w->rows >= 0 && int(w->s->batch_results.size()) >= w->rows;
        };
        EXPECT_EQ(run_batch(s.get(), k.clips, p), k.status);
        EXPECT_EQ(s->aborted, k.status == AURALITH_STATUS_ABORTED);
        // Rows finished before the abort are kept, and unfinished ones are missing rather than
        // filled in with a status.
        ASSERT_EQ(s->batch_results.size(), k.row_status.size());
        for (size_t i = 0; i < k.row_status.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(s->batch_results[i].status, k.row_status[i]);
            EXPECT_EQ(s->batch_results[i].segments.size(), k.row_segments[i]);
        }
    }
    s->abort_callback = nullptr;
}

// A batch holds only its own results, and refuses what a run refuses: an
// item with a NaN or infinite sample answers 1 for the whole call.
TEST_F(ParakeetRun, ABatchKeepsOnlyItsOwnResultsAndRefusesBadSamples) {
    pt::ParakeetFile f;
    pt::fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 9);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    const std::vector<float> a = pt::test_audio(16000, 5), b = pt::test_audio(8000, 6);
    const float *two[] = {a.data(), b.data()};
    const int counts[] = {int(a.size()), int(b.size())};
    // Calls the entry directly, without the helper that clears the rows. If they piled up, the
    // second call would leave four.
    for (int call = 0; call < 3; ++call) {
        ASSERT_EQ(pk::run_batch(s.get(), two, counts, 2, nullptr), AURALITH_STATUS_OK);
        EXPECT_EQ(s->batch_results.size(), 2u) << call;
    }
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
        std::vector<float> spoiled = b;
        // One bad sample in the middle of the second clip. The first clip is good, but is not
        // transcribed either.
        spoiled[4000] = bad;
        const float *with_bad[] = {a.data(), spoiled.data()};
        EXPECT_EQ(pk::run_batch(s.get(), with_bad, counts, 2, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
        // The rows of the successful calls before it are gone too, so a caller cannot read old
        // results after a refusal.
        EXPECT_TRUE(s->batch_results.empty());
    }
}

// A failing scan block ends the long-form run with its status before any
// segment is transcribed: nothing of the blocks before it, of the plan or of
// the session's previous result is kept.
TEST_F(ParakeetRun, AFailingScanBlockKeepsNothing) {
    // With a hop of 8192 samples the 8000-sample block the scan leaves at the
    // tail holds less than the two frames the front end needs, so that
    // block's front end refuses.
    pt::ParakeetFile f;
    fill_vad_model(f, 100.0f);
    // 8192 is a power of two, as the front end requires. A hop that long still fits several times
    // into blocks of 32000 samples.
    gguf_set_val_u32(f.keys(), "stt.frontend.n_fft", 8192);
    gguf_set_val_u32(f.keys(), "stt.frontend.hop_length", 8192);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.timestamps = AURALITH_TIMESTAMPS_TOKEN;
    // This length is a good run for the model, and the two abort cases use the same audio.
    const std::vector<float> five = pt::test_audio(16000 * 5);  // blocks 32000, 32000, 16000
    struct Case {
        const char *name;
        size_t samples;
        int abort_at;  // abort on this callback call, 0: never
        auralith_status status;
    };
    // The third length is 67200 = 32000 + 27200 + 8000, where the second block starts and ends
    // between the usual limits. That leaves a last block shorter than one hop.
    const Case cases[] = {
        {"an abort at the callback's second question", five.size(), 2, AURALITH_STATUS_ABORTED},
        {"an abort at the callback's third question", five.size(), 3, AURALITH_STATUS_ABORTED},
        // Blocks 32000, 27200 and 8000: the first cut is planned, then the
        // last block fails.
        {"the last block's front end fails", 67200, 0, AURALITH_STATUS_INVALID_ARGUMENT},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        s->abort_callback = nullptr;
        s->aborted = false;
        // A successful run comes first, so that the session has a result which the failing run
        // must discard.
        const Pass before = run_pass(s.get(), five.data(), five.size(), p);
        ASSERT_EQ(before.status, AURALITH_STATUS_OK);
        ASSERT_EQ(before.segments.size(), 3u);
        int calls = 0;
        struct Counter {
            int *calls;
            int limit;
        } counter{&calls, k.abort_at};
        s->abort_user_data = &counter;
        s->abort_callback = [](void *u) {
            auto *c = static_cast<Counter *>(u);
            // Counting starts at 1 with the first question, so a limit of 0 is never reached and
            // that case only counts.
            return ++*c->calls == c->limit;
        };
        LogCapture log;
        const Pass failed = run_pass(s.get(), five.data(), k.samples, p);
        EXPECT_EQ(failed.status, k.status);
        EXPECT_EQ(s->aborted, k.status == AURALITH_STATUS_ABORTED);
        // Asked before every block and between the nodes of each computation.
        if (k.abort_at == 0) EXPECT_GT(calls, 3);
        EXPECT_FALSE(failed.has_result);
        EXPECT_TRUE(failed.text.empty());
        EXPECT_TRUE(failed.tokens.empty());
        EXPECT_TRUE(failed.segments.empty());
        // The summary line is written once the scan has succeeded, so its absence shows that the
        // run ended before any segment was started.
        EXPECT_EQ(log.joined().find("long-form"), std::string::npos) << log.joined();
    }
    s->abort_callback = nullptr;

    // In a batch the failing utterance's row carries the block's status and
    // the rows beside it keep their transcripts.
    s->aborted = false;
    // The middle clip is the failing length from above. It is also longer than a segment, so the
    // batch handles its utterances one at a time.
    const std::vector<std::vector<float>> clips = {
        pt::test_audio(16000, 5), std::vector<float>(five.begin(), five.begin() + 67200), pt::test_audio(12000, 6)};
    std::vector<Pass> alone = {run_pass(s.get(), clips[0].data(), clips[0].size(), p),
                               run_pass(s.get(), clips[2].data(), clips[2].size(), p)};
    // The call itself succeeds. The failure shows in that utterance's row alone, so callers have
    // to check the rows as well.
    ASSERT_EQ(run_batch(s.get(), clips, p), AURALITH_STATUS_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[1].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(s->batch_results[1].segments.empty());
    EXPECT_TRUE(s->batch_results[1].text.empty());
    for (size_t i : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(i);
        // The reference list has no entry for the failing clip, so rows 0 and 2 belong to its
        // entries 0 and 1.
        const Pass &want = alone[i / 2];
        ASSERT_EQ(want.status, AURALITH_STATUS_OK);
        EXPECT_EQ(s->batch_results[i].status, AURALITH_STATUS_OK);
        EXPECT_EQ(s->batch_results[i].text, want.text);
        EXPECT_EQ(s->batch_results[i].tokens.size(), want.tokens.size());
    }
}

// Diarization asked of a batch on a model with an embedded diarizer: one
// warning, and every utterance, batched or on the long-form road, is
// transcribed as without the request.
TEST_F(ParakeetRun, ABatchAskedToDiarizeWarnsAndStaysSingleSpeaker) {
    pt::ParakeetFile f;
    const pt::Dims d = fill_vad_model(f, 100.0f);
    gguf_set_val_bool(f.keys(), "stt.parakeet.diarizer.embedded", true);
    sortformer_test::Dims sd;
    // The diarizer sits in the same file as the recogniser and is given the same number of mel
    // bins.
    sd.num_mels = d.num_mels;
    sortformer_test::set_keys(f.keys(), sd, false);
    // The prefix keeps the diarizer's tensors apart from the recogniser's in the shared name
    // space.
    sortformer_test::add_tensors(f, sd, "sortformer.", 21);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    // Without a loaded diarizer the request would mean something else, and the comparison below
    // would prove nothing.
    ASSERT_NE(parakeet_of(m.get()).diarizer, nullptr);
    SessionPtr s = open_session(m.get());
    const std::string warning =
        "parakeet: diarize=ON is not yet supported in auralith_run_batch; utterances are decoded single-speaker "
        "(use auralith_run for multitalker)";
    const std::vector<float> a = pt::test_audio(16000, 5), b = pt::test_audio(8000, 6),
                             longer = pt::test_audio(48000, 7);
    // The first batch can be computed together. The second contains a 3 s clip, which sends its
    // utterances through single runs.
    const std::vector<std::vector<float>> batches[] = {{a, b}, {a, longer, b}};
    for (const std::vector<std::vector<float>> &clips : batches) {
        SCOPED_TRACE(clips.size());
        std::vector<auralith::UtteranceResult> plain;
        // The order matters: the round without diarization stores the reference, and the round
        // with it is compared against that.
        for (int32_t diarize : {0, 2}) {
            auralith_run_params p;
            auralith_run_params_init(&p);
            p.timestamps = AURALITH_TIMESTAMPS_TOKEN;
            p.diarize = diarize;
            {
                LogCapture log;
                ASSERT_EQ(run_batch(s.get(), clips, p), AURALITH_STATUS_OK);
                EXPECT_EQ(log.contains(AURALITH_LOG_WARN, warning), diarize == 2) << log.joined();
            }
            // With no callback installed the warning reaches standard error.
            testing::internal::CaptureStderr();
            // Run a second time outside the capture, because the log takes a different way when no
            // callback is installed.
            EXPECT_EQ(run_batch(s.get(), clips, p), AURALITH_STATUS_OK);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err.find(warning) != std::string::npos, diarize == 2) << err;
            ASSERT_EQ(s->batch_results.size(), clips.size());
            if (diarize == 0) {
                // Copied, because the next batch replaces the rows in the session.
                plain = s->batch_results;
                continue;
            }
            for (size_t i = 0; i < clips.size(); ++i) {
                SCOPED_TRACE(i);
                const auralith::UtteranceResult &got = s->batch_results[i], &want = plain[i];
                EXPECT_EQ(got.status, AURALITH_STATUS_OK);
                EXPECT_FALSE(got.text.empty());
                EXPECT_EQ(got.text, want.text);
                EXPECT_EQ(got.segments.size(), want.segments.size());
                ASSERT_EQ(got.tokens.size(), want.tokens.size());
                for (size_t t = 0; t < got.tokens.size(); ++t) {
                    EXPECT_EQ(got.tokens[t].id, want.tokens[t].id);
                    EXPECT_EQ(got.tokens[t].t0_ms, want.tokens[t].t0_ms);
                }
            }
        }
    }
}

// This model keeps the default segmenter limits: segments of at most 30 s and scan blocks of 120
// s.
TEST_F(ParakeetRun, RoutesRefusalsAndPrompts) {
    pt::Dims d;
    d.vad = true;
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
    rig_head(f, d);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    auralith_run_params p;
    auralith_run_params_init(&p);
    // A null pointer with a positive count is refused before a road is chosen.
    EXPECT_EQ(auralith_run(s.get(), nullptr, 10, &p), AURALITH_STATUS_INVALID_ARGUMENT);
    // Exactly the longest segment takes the single pass; one sample more the
    // long-form road.
    std::vector<float> limit = pt::test_audio(16000 * 30);
    {
        LogCapture log;
        // 480000 samples are exactly 30 s. The missing summary line shows that the scan did not
        // run.
        EXPECT_EQ(auralith_run(s.get(), limit.data(), int(limit.size()), &p), AURALITH_STATUS_OK);
        EXPECT_EQ(log.joined().find("long-form"), std::string::npos) << log.joined();
    }
    // At 480001 samples the scan runs. The recording is far shorter than 120 s, so it is a single
    // block.
    limit.push_back(0.0f);
    {
        LogCapture log;
        EXPECT_EQ(auralith_run(s.get(), limit.data(), int(limit.size()), &p), AURALITH_STATUS_OK);
        EXPECT_NE(log.joined().find("parakeet long-form: 1 scan blocks"), std::string::npos) << log.joined();
    }
    // With no callback installed the summary reaches standard error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(auralith_run(s.get(), limit.data(), int(limit.size()), &p), AURALITH_STATUS_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("parakeet long-form: 1 scan blocks"), std::string::npos) << err;
    // Diarization asked of a model without a diarizer takes the normal road.
    p.diarize = 2;
    EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &p), AURALITH_STATUS_OK);

    pt::Dims pd;
    pd.prompts = 3;
    pt::ParakeetFile pf;
    pt::fill_model(pf, pd, GGML_TYPE_F32, GGML_TYPE_F32, 8);
    rig_head(pf, pd);
    ASSERT_EQ(load_file(pf, dir, m, "prompts.gguf"), AURALITH_STATUS_OK);
    s = open_session(m.get());
    // Set up afresh, which also drops the diarization request left over from the previous model.
    auralith_run_params_init(&p);
    p.language = "fr-FR";
    {
        LogCapture log;
        EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &p), AURALITH_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet run: language \"fr-FR\" not in prompt dictionary"));
    }
    p.language = "de-DE";
    EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &p), AURALITH_STATUS_OK);
    // No language is a valid request on a prompting model. It falls back to the automatic prompt,
    // as the id 0 at the end shows.
    p.language = nullptr;
    EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &p), AURALITH_STATUS_OK);
    int32_t id = -1;
    // "de-DE" is looked up in the dictionary and gives its index 1. A null name skips the lookup.
    EXPECT_EQ(pk::parakeet_prompt_id(parakeet_of(m.get()), "de-DE", id), AURALITH_STATUS_OK);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(pk::parakeet_prompt_id(parakeet_of(m.get()), nullptr, id), AURALITH_STATUS_OK);
    EXPECT_EQ(id, 0);
}

TEST_F(ParakeetRun, AnAbortBeforeTheFeaturesAnswers13) {
    pt::ParakeetFile f;
    pt::fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 9);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    auto *ps = static_cast<pk::ParakeetSession *>(s.get());
    ps->abort_callback = [](void *) { return true; };
    // Enters below the C interface, so the abort check tested here is the one in the single pass
    // itself.
    EXPECT_EQ(pk::parakeet_run_single(*ps, parakeet_of(m.get()), audio.data(), int(audio.size()), nullptr, nullptr),
              AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(ps->aborted);
    // No features were stored, so the callback is asked before the front end does its work.
    EXPECT_TRUE(ps->features.empty());
}

// The abort callback set through the interface reaches the one encoder
// computation of a long offline run: stopped at its second question, the run
// answers 13 with the encoder unfinished and nothing decoded.
TEST_F(ParakeetRun, AnAbortStopsTheEncoderOfALongRun) {
    pt::ParakeetFile f;
    pt::fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 9);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    int asked = 0;
    // The question count is kept in the test's own variable. The callback lets the first question
    // pass and says stop from the second on.
    ASSERT_EQ(auralith_session_set_abort_callback(
                  s.get(), [](void *n) { return ++*static_cast<int *>(n) >= 2; }, &asked),
              AURALITH_STATUS_OK);
    const std::vector<float> minute = pt::test_audio(16000 * 60, 3);
    EXPECT_EQ(auralith_run(s.get(), minute.data(), int(minute.size()), nullptr), AURALITH_STATUS_ABORTED);
    // Exactly two: once stopped, the run does not ask again on its way out.
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(s->aborted);
    // The encoder's time is recorded when it completes, so 0 means that it was cut short. The
    // decoder test below relies on the same fact.
    EXPECT_EQ(s->t_encoder_us, 0);
    EXPECT_EQ(auralith_result_token_count(s.get()), 0);
    // An aborted session has to remain usable, so the callback is removed and a normal run must
    // succeed on it.
    ASSERT_EQ(auralith_session_set_abort_callback(s.get(), nullptr, nullptr), AURALITH_STATUS_OK);
    EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), nullptr), AURALITH_STATUS_OK);
}

// The host transducer decoders ask the abort callback at every frame: a
// callback that says stop once the encoder is done ends the run in its
// decode, for either head.
TEST_F(ParakeetRun, AnAbortStopsTheHostDecoder) {
    for (pt::Head head : {pt::kTdt, pt::kRnnt}) {
        SCOPED_TRACE(head);
        pt::Dims d;
        d.head = head;
        pt::ParakeetFile f;
        pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 6);
        rig_head(f, d);
        ModelPtr m;
        ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
        SessionPtr s = open_session(m.get());
        // The encoder time turns positive when the encoder is done, which makes it a signal for
        // the callback. The pointer is cast to SessionCore before it becomes void, since it is
        // cast back to exactly that type.
        ASSERT_EQ(auralith_session_set_abort_callback(
                      s.get(), [](void *p) { return static_cast<const auralith::SessionCore *>(p)->t_encoder_us > 0; },
                      static_cast<auralith::SessionCore *>(s.get())),
                  AURALITH_STATUS_OK);
        EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), nullptr), AURALITH_STATUS_ABORTED);
        EXPECT_TRUE(s->aborted);
        EXPECT_GT(s->t_encoder_us, 0);
        // The stop is seen before the first token is emitted. The positive encoder time above
        // rules out that the run ended earlier.
        EXPECT_TRUE(static_cast<pk::ParakeetSession *>(s.get())->emitted.empty());
    }
}

// Two sessions of one model decode at once on their own host runtimes, run
// whole passes at once (their graphs take turns on the model's shared
// backends), and give what each gives alone; a second model runs beside them.
TEST_F(ParakeetRun, TwoSessionsDecodeAtOnce) {
    pt::Dims d;
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 12);
    ModelPtr m, m2;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    ASSERT_EQ(load_file(f, dir, m2, "second.gguf"), AURALITH_STATUS_OK);
    const std::vector<float> other = pt::test_audio(24000, 9);
    // Returns the status and copies text and token count out, as the session's text belongs to its
    // latest run.
    auto transcribe = [&](auralith_session *s, const std::vector<float> &a, std::string &text, int &tokens) {
        auralith_run_params p;
        auralith_run_params_init(&p);
        const auralith_status st = auralith_run(s, a.data(), int(a.size()), &p);
        text = auralith_result_text(s);
        tokens = auralith_result_token_count(s);
        return st;
    };
    // Sessions a and b share one model, while c has a model of its own loaded from the same
    // weights. They are declared after the models and so are destroyed before them.
    SessionPtr a = open_session(m.get(), 2), b = open_session(m.get(), 2), c = open_session(m2.get(), 2);
    std::string alone_a, alone_b;
    int na = 0, nb = 0;
    // The references are computed one after another, before any thread is started.
    ASSERT_EQ(transcribe(a.get(), audio, alone_a, na), AURALITH_STATUS_OK);
    ASSERT_EQ(transcribe(b.get(), other, alone_b, nb), AURALITH_STATUS_OK);
    auto *pa = static_cast<pk::ParakeetSession *>(a.get());
    auto *pb = static_cast<pk::ParakeetSession *>(b.get());
    // Copies of the encoder output, so that a decode does not read from a buffer of the session it
    // is writing to.
    const std::vector<float> enc_a = pa->enc_host, enc_b = pb->enc_host;
    const pk::ParakeetModel &pm = parakeet_of(m.get());
    auralith_status sa = AURALITH_STATUS_OK, sb = AURALITH_STATUS_OK, sc = AURALITH_STATUS_OK;
    std::string tc;
    int mc = 0;
    std::thread first([&] {
        // The encoder output is flat with 32 values per frame, so its size divided by 32 is the
        // number of frames. Each thread has its own status and stops at its first failure.
        for (int i = 0; i < 3 && sa == AURALITH_STATUS_OK; ++i)
            sa = pk::parakeet_decode_encoder_output(*pa, pm, nullptr, enc_a.data(), int32_t(enc_a.size() / 32), 32, -1,
                                                    nullptr);
    });
    std::thread second([&] {
        for (int i = 0; i < 3 && sb == AURALITH_STATUS_OK; ++i)
            sb = pk::parakeet_decode_encoder_output(*pb, pm, nullptr, enc_b.data(), int32_t(enc_b.size() / 32), 32, -1,
                                                    nullptr);
    });
    std::thread third([&] {
        for (int i = 0; i < 2 && sc == AURALITH_STATUS_OK; ++i) sc = transcribe(c.get(), other, tc, mc);
    });
    // The results are read after the joins, which is what makes the plain variables written by the
    // threads readable here.
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(sa, AURALITH_STATUS_OK);
    EXPECT_EQ(sb, AURALITH_STATUS_OK);
    EXPECT_EQ(sc, AURALITH_STATUS_OK);
    // Three decodes of the same encoder output give the text once, so a decode replaces the
    // previous result and does not append to it.
    EXPECT_EQ(auralith_result_text(a.get()), alone_a);
    EXPECT_EQ(auralith_result_text(b.get()), alone_b);
    EXPECT_EQ(auralith_result_token_count(a.get()), na);
    EXPECT_EQ(auralith_result_token_count(b.get()), nb);
    // Session c ran the same clip as b on equal weights, so it must agree with b although the
    // model objects differ.
    EXPECT_EQ(tc, alone_b);
    EXPECT_EQ(mc, nb);

    std::string whole_a, whole_b;
    int wa = 0, wb = 0;
    // Now the encoder runs in both threads as well. These passes go through the shared backends,
    // which the decodes above did not need.
    std::thread run_a([&] { sa = transcribe(a.get(), audio, whole_a, wa); });
    std::thread run_b([&] { sb = transcribe(b.get(), other, whole_b, wb); });
    run_a.join();
    run_b.join();
    EXPECT_EQ(sa, AURALITH_STATUS_OK);
    EXPECT_EQ(sb, AURALITH_STATUS_OK);
    EXPECT_EQ(whole_a, alone_a);
    EXPECT_EQ(whole_b, alone_b);
    EXPECT_EQ(wa, na);
    EXPECT_EQ(wb, nb);
}

// With length masking the masks carry the true length: the run decodes only
// the valid frames min(T, s3).
TEST_F(ParakeetRun, LengthMaskingDecodesTheValidFrames) {
    // Both names switch on length masking, and both leave the attention unlimited.
    for (const char *masking : {"kestrel", "transformers"}) {
        SCOPED_TRACE(masking);
        pt::Dims d;
        d.length_masking = masking;
        pt::ParakeetFile f;
        pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 13);
        rig_head(f, d);
        ModelPtr m;
        ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
        EXPECT_EQ(parakeet_of(m.get()).hp.att_context_left, -1);
        SessionPtr s = open_session(m.get());
        // 1.28 s: 128 mel frames by the hop and 129 computed, so that T = 17
        // encoder frames carry s3 = 16 valid ones.
        const std::vector<float> clip = pt::test_audio(20480);
        auralith_run_params p;
        auralith_run_params_init(&p);
        ASSERT_EQ(auralith_run(s.get(), clip.data(), int(clip.size()), &p), AURALITH_STATUS_OK);
        auto *ps = static_cast<pk::ParakeetSession *>(s.get());
        ASSERT_FALSE(ps->emitted.empty());
        int32_t last = -1;
        // The rigged head emits up to the last frame it is given, so the highest frame number
        // reveals how many frames were decoded.
        for (const pk::TdtToken &t : ps->emitted) last = std::max(last, t.frame);
        // The valid length goes 128, 64, 32, 16, so the last valid frame is 15. Decoding the
        // padded frame as well would give 16.
        EXPECT_EQ(last, 15);
        // Features and encoder output keep the full computed length: 16 mel bins by 129 frames,
        // and 32 values by 17 frames, since 129 becomes 65, 33 and 17.
        EXPECT_EQ(ps->features.size(), size_t(16) * 129);
        EXPECT_EQ(ps->enc_host.size(), size_t(32) * 17);
    }
}

TEST_F(ParakeetRun, ItemFeaturesFollowTheMaskingRule) {
    pt::ParakeetFile f;
    pt::fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 14);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    const std::vector<float> clip = pt::test_audio(16000);
    pk::ItemFeatures items;
    // One good item, one with a count but no samples, and one with samples but a count of zero.
    items.samples = {clip.data(), nullptr, clip.data()};
    items.counts = {int(clip.size()), 100, 0};
    items.model = &parakeet_of(m.get());
    // Makes room for one output per item. It needs the sample list in place and has to come before
    // the first computation.
    items.resize();
    EXPECT_TRUE(pk::compute_item_features(items, 0));
    EXPECT_EQ(items.frames[0], 100);  // trimmed to whole hops without masking
    EXPECT_EQ(items.mel_rows[0], 16);
    // 16000 samples are 100 hops of 160, stored as 16 mel bins by 100 frames.
    EXPECT_EQ(items.features[0].size(), size_t(16) * 100);
    EXPECT_FALSE(pk::compute_item_features(items, 1));
    EXPECT_FALSE(pk::compute_item_features(items, 2));
    // Index 3 is past the last item and is answered with false as well, not with an access beyond
    // the lists.
    EXPECT_FALSE(pk::compute_item_features(items, 3));
}

// Clips shorter than a window, a hop or a subsampled frame are encoded or
// refused with a line, never crash.
TEST_F(ParakeetRun, ShortClipsAreEncodedOrRefusedWithALine) {
    for (pt::Head head : {pt::kTdt, pt::kCtc}) {
        pt::Dims d;
        d.head = head;
        pt::ParakeetFile f;
        pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 15);
        ModelPtr m;
        ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
        SessionPtr s = open_session(m.get());
        // The lengths lie around the limits: 160 samples are one hop, and 1280 samples are the 8
        // hops of one encoder frame.
        for (size_t n : {size_t(1), size_t(159), size_t(160), size_t(400), size_t(1279), size_t(1281)}) {
            SCOPED_TRACE(n);
            const std::vector<float> clip = pt::test_audio(n);
            LogCapture log;
            const auralith_status st = auralith_run(s.get(), clip.data(), int(n), nullptr);
            // An empty search text matches any error line, so this demands that a refusal explains
            // itself without fixing the words.
            EXPECT_TRUE(st == AURALITH_STATUS_OK || log.contains(AURALITH_LOG_ERROR, "")) << st;
            // Less than one hop of audio is too short, never a bad argument.
            if (n < 160) EXPECT_EQ(st, AURALITH_STATUS_AUDIO_TOO_SHORT);
        }
    }
}

TEST_F(ParakeetRun, DumpsEveryStage) {
    const char *out = fresh_dump_dir();
    // The dump directory comes from the environment. Without it there is nothing to read back, so
    // the test is skipped and does not fail.
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    pt::Dims d;
    // With four layers the first, middle and last blocks are 0, 2 and 3, so each of the three has
    // a dump of its own.
    d.layers = 4;
    // Prompts are needed for the two "prompted" stages, which a model without them does not have.
    d.prompts = 2;
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 16);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    ASSERT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), nullptr), AURALITH_STATUS_OK);
    const std::map<std::string, std::string> stages = dumped_stages(out);
    // Maps the name of a dump to its stage. The names carry the block number, while the stages
    // call the later blocks mid and last.
    const std::map<std::string, std::string> want = {
        {"enc.mel.in", "encoder.mel"},
        {"enc.pos_emb", "encoder.pos_emb"},
        {"enc.pre_encode.out", "encoder.pre_encode"},
        {"enc.block.0.ff1", "encoder.block0.ff1"},
        {"enc.block.0.attn", "encoder.block0.attn"},
        {"enc.block.0.conv", "encoder.block0.conv"},
        {"enc.block.0.ff2", "encoder.block0.ff2"},
        {"enc.block.0.out", "encoder.block0.out"},
        {"enc.block.2.out", "encoder.block.mid.out"},
        {"enc.block.3.out", "encoder.block.last.out"},
        {"enc.final", "encoder.final"},
        {"enc.prompted", "encoder.prompted"},
        {"dec.enc_out_prompted", "decoder.enc_out_prompted"},
    };
    expect_stages(stages, want);
}

TEST_F(ParakeetRun, LongFormDumpsEveryStage) {
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    ModelPtr m;
    ASSERT_EQ(load_vad_model(dir, 100.0f, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    // Three seconds give a scan block of 2 s and one of 1 s, hence b0 and b1, and two segments, of
    // which the second is dumped as seg.1.
    const std::vector<float> x = pt::test_audio(16000 * 3);
    ASSERT_EQ(auralith_run(s.get(), x.data(), int(x.size()), nullptr), AURALITH_STATUS_OK);
    const std::map<std::string, std::string> stages = dumped_stages(out);
    // Dumps of a scan block carry the block number and those of a segment's encoder carry the
    // segment number, so repeated computations do not overwrite each other.
    const std::map<std::string, std::string> want = {
        {"vad.b0.mel", "vad.mel"},
        {"vad.b0.pre_encode", "vad.pre_encode"},
        {"vad.b0.proj", "vad.proj"},
        {"vad.b0.ctx", "vad.ctx"},
        {"vad.b0.prob", "vad.prob"},
        {"vad.b1.prob", "vad.prob"},
        {"vad.prob", "vad.prob"},
        {"longform.segments", "longform.segments"},
        {"seg.1.enc.mel.in", "encoder.mel"},
    };
    expect_stages(stages, want);
}

// Half-precision and Q8_0 matrices, half-precision kernels, with and without
// a VAD head and prompts: each loads and transcribes.
TEST_F(ParakeetRun, WeightTypesAndExtrasLoadAndRun) {
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        for (bool extras : {false, true}) {
            for (pt::Head head : {pt::kTdt, pt::kCtc}) {
                SCOPED_TRACE(std::string(ggml_type_name(type)) + (extras ? " vad+prompts " : " plain ") +
                             std::to_string(head));
                // Q8_0 rows are blocks of 32: the projection after the
                // subsampling (channels x 2 bins) and the prompt layer (D + Q).
                pt::Dims d;
                d.head = head;
                // 16 channels by 2 remaining mel bins make rows of 32, exactly one block.
                d.channels = 16;
                d.vad = extras;
                // 32 prompts beside the encoder width of 32 make rows of 64, two blocks. The 3
                // prompts used elsewhere would give 35, which Q8_0 cannot store.
                d.prompts = extras ? 32 : 0;
                pt::ParakeetFile f;
                pt::fill_model(f, d, type, GGML_TYPE_F16, 18);
                rig_head(f, d);
                ModelPtr m;
                ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
                SessionPtr s = open_session(m.get());
                ASSERT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), nullptr), AURALITH_STATUS_OK);
                // Quantised weights may shift scores, so this asks for tokens and one segment and
                // does not compare with a full-precision run.
                EXPECT_GT(auralith_result_token_count(s.get()), 0);
                EXPECT_EQ(auralith_result_segment_count(s.get()), 1);
            }
        }
    }
}

}  // namespace
