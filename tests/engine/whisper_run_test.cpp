// Whisper runs through the C interface: statuses of bad requests, the decoding
// operations on logits, and whole runs of tiny random models.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <tuple>

#include "binding.h"
#include "cohere_fixture.h"
#include "dump_stages.h"
#include "log_capture.h"
#include "model/model.h"
#include "temp_dir.h"
#include "whisper.h"
#include "whisper_fixture.h"

namespace wt = whisper_test;
namespace wh = auralith::whisper;
using cohere_test::CohereFile;

namespace {

// Negated, this is the logit of a masked token: exp(-inf) is 0, so it adds nothing to a softmax
// and cannot win a pick over a finite logit.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Lets a unique_ptr release the handle through the C interface, which owns the allocation; plain
// delete must not be used on it.
struct ModelDel {
    void operator()(auralith_model *m) const { auralith_model_free(m); }
};
struct SessionDel {
    void operator()(auralith_session *s) const { auralith_session_free(s); }
};
using ModelPtr = std::unique_ptr<auralith_model, ModelDel>;
using SessionPtr = std::unique_ptr<auralith_session, SessionDel>;

// One model file per process: writing 51,865 pieces costs more than a run.
// A short window (one second, 50 encoder positions, 64 decoder positions)
// where a test needs only more audio than one window holds and a few tokens
// a window: each window costs a fraction.
const std::string &model_path(bool multilingual = true, bool short_window = false) {
    // Built on the first call and then shared. The process id in the name keeps test processes
    // that run side by side out of each other's folder.
    static const std::string dir = [] {
        std::string d = testing::TempDir() + "/whisper-run-" + std::to_string(::getpid());
        std::filesystem::create_directories(d);
        return d;
    }();
    // Made after the folder's name, so gone before it: the folder goes with the process.
    static const struct Removal {
        // Runs at process exit, where an exception from a destructor would end the program, so the
        // error_code form of remove_all is used and a failed removal is ignored.
        ~Removal() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } removal;
    // Keyed by both flags, so up to four different files are made, each on first use. A std::map
    // does not move its entries on insertion, so the references handed out stay valid when later
    // calls add paths.
    static std::map<std::pair<bool, bool>, std::string> paths;
    const std::pair<bool, bool> key = {multilingual, short_window};
    auto it = paths.find(key);
    if (it != paths.end()) return it->second;
    CohereFile f;
    f.exact = false;
    wt::Dims d;
    d.multilingual = multilingual;
    if (short_window) {
        d.source_positions = 50;
        d.target_positions = 64;
    }
    wt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 7);
    // Set after fill_model so that these values stand. They must agree with the dimensions above:
    // 16,000 samples are one second at 16 kHz, and 100 frames halve to the 50 encoder positions.
    if (short_window) {
        gguf_set_val_u32(f.keys(), "stt.frontend.chunk_length", 1);
        gguf_set_val_u32(f.keys(), "stt.frontend.n_samples", 16000);
        gguf_set_val_u32(f.keys(), "stt.frontend.nb_max_frames", 100);
    }
    const std::string path = dir + (multilingual ? "/multi" : "/en") + (short_window ? "-short" : "") + ".gguf";
    // A failed write fails the test but does not stop it, and the path is stored all the same; the
    // load in open_model then reports the missing model.
    EXPECT_TRUE(f.write(path));
    return paths[key] = path;
}

// The order of the members matters: they are destroyed in reverse, so the session is freed before
// the model it was created from.
struct Loaded {
    ModelPtr model;
    SessionPtr session;
};

// Returns empty pointers on failure instead of stopping, because gtest's ASSERT macros cannot be
// used in a function that returns a value. A caller that goes on to use the session has to cope
// with a null one.
Loaded open_model(bool multilingual = true, int threads = 2, bool short_window = false) {
    Loaded l;
    auralith_model *m = nullptr;
    EXPECT_EQ(auralith_model_load_file(model_path(multilingual, short_window).c_str(), nullptr, &m),
              AURALITH_STATUS_OK);
    l.model.reset(m);
    if (!m) return l;
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.n_threads = threads;
    auralith_session *s = nullptr;
    EXPECT_EQ(auralith_session_init(m, &sp, &s), AURALITH_STATUS_OK);
    l.session.reset(s);
    return l;
}

std::vector<float> audio(size_t n) { return cohere_test::test_audio(n); }

}  // namespace

namespace {

constexpr int32_t kTs = wt::kTimestampBegin;
constexpr int32_t kV = wt::kVocab;

// One logit for each vocabulary entry, all equal, so any difference after an operation was made by
// that operation.
std::vector<float> flat_logits(float v = 0.0f) { return std::vector<float>(size_t(kV), v); }
// The operations forbid a token by setting its logit to minus infinity, so a finite value means
// that the token may still be chosen.
bool allowed(const std::vector<float> &l, int32_t id) { return std::isfinite(l[size_t(id)]); }

// Each block feeds a different history of sampled tokens to the rules and looks at which logits
// survive. The last argument caps the first timestamp of a window, counted in steps of 0.02 s; a
// negative value lifts the cap.
TEST(WhisperOps, TimestampRules) {
    const int32_t hello = wt::kFirstWord, ts1 = kTs + 50, tsx = 50400;
    {  // text then a timestamp: text below end-of-text goes, the same timestamp may repeat
        std::vector<float> l = flat_logits();
        // The history ends in one timestamp after text, an unpaired one. Its partner or the end
        // must follow, so text is barred, and so are timestamps before tsx, since time may not run
        // backwards.
        wh::apply_timestamp_rules(l.data(), {hello, tsx}, true, wt::kNoTimestamps, kTs, kV, wt::kEot, 50);
        EXPECT_FALSE(allowed(l, hello));
        EXPECT_FALSE(allowed(l, wt::kNoTimestamps));
        EXPECT_FALSE(allowed(l, kTs));
        EXPECT_FALSE(allowed(l, tsx - 1));
        EXPECT_TRUE(allowed(l, tsx));
        EXPECT_TRUE(allowed(l, tsx + 1));
    }
    {  // a timestamp pair: only text follows
        std::vector<float> l = flat_logits();
        wh::apply_timestamp_rules(l.data(), {kTs, hello, ts1, ts1}, true, wt::kNoTimestamps, kTs, kV, wt::kEot, 50);
        EXPECT_TRUE(allowed(l, hello));
        // Steps of 97 sample the timestamp range from its first id upwards instead of testing over
        // a thousand ids one by one.
        for (int32_t t = kTs; t < kV; t += 97) EXPECT_FALSE(allowed(l, t)) << t;
    }
    {  // nothing sampled: only the first m + 1 timestamps
        std::vector<float> l = flat_logits();
        // With a cap of 5 the first timestamp may be at most kTs + 5, that is 0.10 s: kTs + 5
        // stays open and kTs + 6 is the first one closed.
        wh::apply_timestamp_rules(l.data(), {}, true, wt::kNoTimestamps, kTs, kV, wt::kEot, 5);
        EXPECT_FALSE(allowed(l, hello));
        EXPECT_TRUE(allowed(l, kTs));
        EXPECT_TRUE(allowed(l, kTs + 5));
        EXPECT_FALSE(allowed(l, kTs + 6));
        std::vector<float> open = flat_logits();
        wh::apply_timestamp_rules(open.data(), {}, true, wt::kNoTimestamps, kTs, kV, wt::kEot, -1);
        EXPECT_TRUE(allowed(open, kV - 1));
    }
    {  // the timestamps' summed mass beats the best text token
        std::vector<float> l = flat_logits(-10.0f);
        // The best text token has logit 0 and each timestamp -1, so no single timestamp would win.
        // Summed they do: n equal logits of -1 have a log-sum of ln(n) - 1, which passes 0 from n
        // = 3 on, and there are more than a thousand of them. Text is therefore masked although
        // hello holds the highest single logit.
        l[size_t(hello)] = 0.0f;
        for (int32_t t = kTs; t < kV; ++t) l[size_t(t)] = -1.0f;
        wh::apply_timestamp_rules(l.data(), {hello}, true, wt::kNoTimestamps, kTs, kV, wt::kEot, 50);
        EXPECT_FALSE(allowed(l, hello));
        EXPECT_TRUE(allowed(l, kTs + 3));
    }
    {  // off: untouched
        std::vector<float> l = flat_logits();
        wh::apply_timestamp_rules(l.data(), {hello, tsx}, false, wt::kNoTimestamps, kTs, kV, wt::kEot, 50);
        EXPECT_EQ(l, flat_logits());
    }
}

TEST(WhisperOps, LogProbabilitiesGreedyAndSampler) {
    const std::vector<float> l = {1.0f, 3.0f, 3.0f, -kInf};
    float lp = 0.0f;
    EXPECT_EQ(wh::greedy_pick(l.data(), 4, lp), 1);  // ties keep the lower id
    // The log-sum of the logits 1, 3 and 3 with the peak taken out first: ln(e^-2 + 2) + 3 is
    // about 3.759, so the pick has a log-probability of about -0.759. The masked fourth entry adds
    // nothing.
    const double mass = std::log(std::exp(1.0 - 3.0) + 2.0) + 3.0;
    EXPECT_NEAR(lp, 3.0 - mass, 1e-6);
    // Ids just below and just above the valid range 0 to 3 give minus infinity rather than a read
    // outside the array.
    EXPECT_EQ(wh::token_logprob(l.data(), 4, -1, 1.0f), -kInf);
    EXPECT_EQ(wh::token_logprob(l.data(), 4, 4, 1.0f), -kInf);
    // A last argument of 0 counts as 1. Taken literally as a factor it would make the finite
    // logits equal and turn the masked one into NaN.
    EXPECT_FLOAT_EQ(wh::token_logprob(l.data(), 4, 1, 0.0f), wh::token_logprob(l.data(), 4, 1, 1.0f));
    // The last argument multiplies the logits, it does not divide them: with 2 the logits 1, 3 and
    // 3 become 2, 6 and 6, and token 0 gets about 2 - 6.702 = -4.702.
    EXPECT_NEAR(wh::token_logprob(l.data(), 4, 0, 2.0f), 2.0 - (std::log(std::exp(-4.0) + 2.0) + 6.0), 1e-6);

    const std::vector<float> none = {-kInf, -kInf, -kInf};
    // When nothing is open the pick falls back to id 0, and its log-probability of minus infinity
    // is the sign that it was no real choice.
    EXPECT_EQ(wh::greedy_pick(none.data(), 3, lp), 0);
    EXPECT_EQ(lp, -kInf);
    const std::vector<float> one = {-kInf, 2.5f};
    EXPECT_EQ(wh::greedy_pick(one.data(), 2, lp), 1);
    // A lone open token holds the whole mass, so its log-probability is exactly 0 whatever its
    // logit is.
    EXPECT_EQ(lp, 0.0f);

    std::vector<double> scratch;
    std::mt19937 rng(7);
    // The sampler gives the same fallback to id 0 when every token is masked, and at temperature 0
    // it agrees with greedy_pick, ties included.
    EXPECT_EQ(wh::whisper_sample_token(none.data(), 3, rng, scratch, 0.7f), 0);
    EXPECT_EQ(wh::whisper_sample_token(l.data(), 4, rng, scratch, 0.0f), 1);
    // A masked token is never drawn; one seed gives one sequence.
    const std::vector<float> two = {0.0f, -kInf, 0.0f};
    // Fresh generators, because rng above has already been handed to the sampler. The two
    // sequences are drawn in turn through one scratch buffer, so what one call leaves in it must
    // not change the next draw.
    std::mt19937 a(7), b(7);
    std::vector<int32_t> da, db;
    for (int i = 0; i < 64; ++i) {
        da.push_back(wh::whisper_sample_token(two.data(), 3, a, scratch, 1.0f));
        db.push_back(wh::whisper_sample_token(two.data(), 3, b, scratch, 1.0f));
        EXPECT_NE(da.back(), 1);
    }
    EXPECT_EQ(da, db);
    // The two open tokens are equally likely, so 64 draws should show both; a sampler stuck on one
    // id would pass the checks above but not these.
    EXPECT_NE(std::count(da.begin(), da.end(), 0), 0);
    EXPECT_NE(std::count(da.begin(), da.end(), 2), 0);
}

TEST(WhisperOps, CompressionRatio) {
    // Two little-endian bytes per id for a 51,865-entry vocabulary.
    const Bytef packed[] = {1, 0, 2, 0, 3, 0};
    Bytef out[64];
    // compress2 reads n as the room in out and overwrites it with the compressed length, so n has
    // to be reset before the second call.
    uLongf n = sizeof out;
    ASSERT_EQ(compress2(out, &n, packed, sizeof packed, Z_DEFAULT_COMPRESSION), Z_OK);
    EXPECT_FLOAT_EQ(wh::token_compression_ratio({1, 2, 3}, kV), 6.0f / float(n));
    // The width comes from the size of the vocabulary, not from its highest id: 65,536 entries
    // take three bytes per id although id 65,535 would fit in two. The raw length is then 9 bytes
    // instead of 6.
    const Bytef packed3[] = {1, 0, 0, 2, 0, 0, 3, 0, 0};
    n = sizeof out;
    ASSERT_EQ(compress2(out, &n, packed3, sizeof packed3, Z_DEFAULT_COMPRESSION), Z_OK);
    EXPECT_FLOAT_EQ(wh::token_compression_ratio({1, 2, 3}, 65536), 9.0f / float(n));
    // No tokens give 0 and not a division of zero bytes by the length of an empty stream.
    EXPECT_EQ(wh::token_compression_ratio({}, kV), 0.0f);
    // 300 ids make 600 raw bytes, so a ratio above 2.4 means that zlib packs them into fewer than
    // 250. This is how a decoder stuck in a loop is told from ordinary text.
    std::vector<int32_t> loop;
    for (int i = 0; i < 100; ++i) loop.insert(loop.end(), {300, 301, 302});
    EXPECT_GT(wh::token_compression_ratio(loop, kV), 2.4f);
}

TEST(WhisperOps, SplitWindowIntoSegments) {
    // Built by hand without a model file: the kind and the pieces are all that is set here, and
    // all cases share the one tokenizer.
    static const auralith::Tokenizer tok = [] {
        auralith::Tokenizer t;
        t.kind = auralith::TokenizerKind::byte_level;
        t.pieces = wt::pieces();
        return t;
    }();
    const int32_t hello = wt::kFirstWord, world = wt::kFirstWord + 1;
    // Turns seconds into a timestamp id at 0.02 s a step, so ts(4.5) is kTs + 225. Rounding
    // matters, because the quotient may fall just under the whole number and a plain cast would
    // then be one step short.
    const auto ts = [](double s) { return kTs + int32_t(std::lround(s / 0.02)); };
    // In the open tail the last timestamp pair stands at 1 s, so the text after it is dropped and
    // the next window starts 100 frames on to decode it again. Without such a tail the whole
    // window of 3000 frames is taken, even if speech ended earlier.
    const struct {
        const char *name;
        std::vector<int32_t> tokens;
        bool timestamps;
        std::vector<std::pair<int64_t, int64_t>> spans;  // relative to the window start
        // Counts token slices, also those that give no segment. Cuts fall between neighbouring
        // timestamps, so the text-free case splits into [0 s], [1 s] and [1 s, hello, 2 s]: three
        // lists, of which one has text. With timestamps off the slices are still cut, but no
        // segments are made.
        size_t lists;
        // In frames of 10 ms, unlike the spans, which are in milliseconds: 3000 frames are the
        // 30,000 ms of the window.
        int32_t advance;
    } cases[] = {
        {"two closed segments", {ts(0), hello, ts(1), ts(1), world, ts(2)}, true, {{0, 1000}, {1000, 2000}}, 2, 3000},
        {"open tail", {ts(0), hello, ts(1), ts(1), world, ts(2), hello}, true, {{0, 1000}}, 1, 100},
        {"no timestamps at all", {hello, world}, true, {{0, 30000}}, 1, 3000},
        {"single closing timestamp", {ts(0), hello, ts(4.5)}, true, {{0, 4500}}, 1, 3000},
        {"timestamps off", {ts(0), hello, ts(1), ts(1), world, ts(2)}, false, {}, 2, 3000},
        {"empty window", {}, true, {}, 0, 3000},
        {"text-free slices", {ts(0), ts(1), ts(1), hello, ts(2)}, true, {{1000, 2000}}, 3, 3000},
    };
    for (const auto &c : cases) {
        // The window starts at 5000 ms rather than 0, so a segment time that was left relative to
        // the window would show.
        const wh::WhisperWindowSplit r = wh::split_window(c.tokens, tok, 5000, 3000, c.timestamps, kTs, kV);
        // Has to stop the test on a mismatch, because the loop below indexes the segments by the
        // number of expected spans.
        ASSERT_EQ(r.segments.size(), c.spans.size()) << c.name;
        for (size_t i = 0; i < c.spans.size(); ++i) {
            EXPECT_EQ(r.segments[i].t0_ms, 5000 + c.spans[i].first) << c.name;
            EXPECT_EQ(r.segments[i].t1_ms, 5000 + c.spans[i].second) << c.name;
            EXPECT_FALSE(r.segments[i].text.empty()) << c.name;
        }
        EXPECT_EQ(r.segment_tokens.size(), c.lists) << c.name;
        EXPECT_EQ(r.advance, c.advance) << c.name;
    }
    const wh::WhisperWindowSplit r =
        wh::split_window({ts(0), hello, ts(1), ts(1), world, ts(2)}, tok, 0, 3000, true, kTs, kV);
    // Segment text loses the space that the word pieces begin with, while whisper_timestamp_text
    // keeps it, as the two checks after these show.
    EXPECT_EQ(r.segments[0].text, "hello");
    EXPECT_EQ(r.segments[1].text, "world");
    EXPECT_EQ(wh::whisper_timestamp_text(tok, {kTs, hello, kTs + 50}, kTs), "<|0.00|> hello<|1.00|>");
    EXPECT_EQ(wh::whisper_timestamp_text(tok, {hello, world}, kTs), " hello world");
}

TEST(WhisperSession, CachesRoundCrossRowsAndBatchKeepsThem) {
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    wh::WhisperKvCache kv;
    // A single cache rounds its encoder rows up, here from 1500 to 1536, and its tensors are sized
    // by the rounded figure: 1536 rows of width 32 for 2 layers. The last argument picks the
    // element type, where 1 is F16 and 0 is F32.
    ASSERT_TRUE(wh::kv_cache_init(kv, cpu, 448, 1500, 32, 2, 1));
    EXPECT_EQ(kv.n_enc_cap, 1536);
    EXPECT_EQ(ggml_nelements(kv.k_cross), int64_t(1536) * 32 * 2);
    EXPECT_EQ(kv.k_self->type, GGML_TYPE_F16);
    EXPECT_STREQ(ggml_get_name(kv.v_self), "kv_self_v");
    // The same cache object is filled again without a release in between. The batched form keeps
    // the 1500 rows as given and adds a factor of 3 for the sequences.
    ASSERT_TRUE(wh::kv_cache_init_batched(kv, cpu, 448, 1500, 32, 2, 3, 0));
    EXPECT_EQ(kv.n_enc_cap, 1500);
    EXPECT_EQ(kv.n_seq, 3);
    EXPECT_EQ(ggml_nelements(kv.k_cross), int64_t(1500) * 32 * 3 * 2);
    EXPECT_STREQ(ggml_get_name(kv.k_cross), "kv_cross_k_b");
    LogCapture log;
    // The value 2 is a valid ggml type but a quantized one, which the cache refuses with an error
    // in the log.
    EXPECT_FALSE(wh::kv_cache_init(kv, cpu, 448, 1500, 32, 2, 2));
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "unsupported kv_type=2 (only F16/F32)"));
    // The product of three such factors is close to 2^93, far past 64 bits. The call has to refuse
    // it by its return value instead of allocating a wrapped, much smaller size.
    EXPECT_FALSE(wh::kv_cache_init(kv, cpu, 0x7FFFFFFF, 1500, 0x7FFFFFFF, 0x7FFFFFFF, 0));  // overflowing sizes
    // The cache goes before the backend that its memory was allocated from. It is released here
    // after two failed initialisations, so a failure must leave it in a state that can be
    // released.
    wh::kv_cache_release(kv);
    ggml_backend_free(cpu);
}

// A run's parameters with the extension chained; decode kept short and greedy.
struct Request {
    // p.ext points at the ext of the same object. Hand a Request on by reference: the p.ext of a
    // copy would still point into the object it was copied from, and edits to the copy's ext would
    // have no effect.
    auralith_run_params p;
    auralith_whisper_run_ext ext;
    Request() {
        auralith_run_params_init(&p);
        auralith_whisper_run_ext_init(&ext);
        // With a step of 0 there is no higher temperature to fall back to, so a window that
        // decodes badly is not tried again with sampling.
        ext.temperature_step = 0.0f;
        p.ext = &ext;
        p.language = "en";
        p.timestamps = AURALITH_TIMESTAMPS_NONE;
    }
};

struct Outcome {
    auralith_status status;
    // A copy of the session's text, so that the outcomes of several runs on one session can be
    // compared. It is empty when the run failed.
    std::string raw;
};

Outcome run(auralith_session *s, const Request &r, size_t samples = 16000) {
    const std::vector<float> a = audio(samples);
    const auralith_status st = auralith_run(s, a.data(), int(a.size()), &r.p);
    return {st, st == AURALITH_STATUS_OK ? auralith_result_raw_text(s) : ""};
}

TEST(WhisperRun, StatusesOfBadRequests) {
    Loaded multi = open_model(true);
    Loaded en = open_model(false);
    ASSERT_TRUE(multi.session && en.session);
    // The message expected below counts one token for each " hello", so 224 repeats are exactly
    // one more than the limit of 223.
    const std::string long_prefix = [] {
        std::string s;
        for (int i = 0; i < 224; ++i) s += " hello";
        return s;
    }();
    // A request stores bare pointers, so the arrays behind it must live until the run is over.
    // Static storage does that, and it lets lambdas without captures use them.
    static const int32_t starts_with_prev[] = {wt::kSotPrev, wt::kFirstWord};
    static const char *const terms[] = {"hello"};
    using Edit = std::function<void(Request &)>;
    // Each case changes one valid request in one respect. Where message is null, the status alone
    // is checked.
    const struct {
        const char *name;
        bool english_only;
        Edit edit;
        auralith_status status;
        const char *message;
    } cases[] = {
        {"word timestamps", false, [](Request &r) { r.p.timestamps = AURALITH_TIMESTAMPS_WORD; },
         AURALITH_STATUS_UNSUPPORTED_TIMESTAMPS, nullptr},
        // The engine's request checks answer these from the model's languages and capabilities.
        {"unknown language", false, [](Request &r) { r.p.language = "xx"; }, AURALITH_STATUS_UNSUPPORTED_LANGUAGE,
         nullptr},
        {"translate on english-only", true, [](Request &r) { r.p.task = 1; }, AURALITH_STATUS_UNSUPPORTED_TASK,
         nullptr},
        {"german on english-only", true, [](Request &r) { r.p.language = "de"; }, AURALITH_STATUS_UNSUPPORTED_LANGUAGE,
         nullptr},
        {"all segments without conditioning", false,
         [](Request &r) { r.ext.prompt_condition = AURALITH_WHISPER_PROMPT_ALL_SEGMENTS; },
         AURALITH_STATUS_INVALID_ARGUMENT, "prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true"},
        {"prompt tokens with start_of_prev", false,
         [](Request &r) {
             r.ext.prompt_tokens = starts_with_prev;
             r.ext.n_prompt_tokens = 2;
         },
         AURALITH_STATUS_INVALID_ARGUMENT, "prompt_tokens must not include <|startofprev|> (id 50361) at index 0"},
        {"special piece in the initial prompt", false,
         [](Request &r) { r.ext.initial_prompt = "hello <|endoftext|> world"; }, AURALITH_STATUS_INVALID_ARGUMENT,
         "initial_prompt contains disallowed special token \"<|endoftext|>\" (id 50257)"},
        {"short extension", false, [](Request &r) { r.ext.struct_size = 79; }, AURALITH_STATUS_BAD_STRUCT, nullptr},
        {"foreign extension", false, [](Request &r) { r.ext.tag = AURALITH_TAG('C', 'O', 'H', 'R'); },
         AURALITH_STATUS_INVALID_ARGUMENT, nullptr},
        {"prefix with segment timestamps", false,
         [](Request &r) {
             r.p.prefix = "hello";
             r.p.timestamps = AURALITH_TIMESTAMPS_SEGMENT;
         },
         AURALITH_STATUS_INVALID_ARGUMENT, "a transcript prefix does not compose with segment timestamps"},
        {"prefix of 224 tokens", false, [&](Request &r) { r.p.prefix = long_prefix.c_str(); },
         AURALITH_STATUS_INVALID_ARGUMENT, "transcript prefix is 224 tokens; the limit is 223"},
        {"generic prompt with the initial prompt", false,
         [](Request &r) {
             r.p.vocabulary = terms;
             r.p.n_vocabulary = 1;
             r.ext.initial_prompt = "hello";
         },
         AURALITH_STATUS_INVALID_ARGUMENT, "generic vocabulary/prompt cannot be combined"},
        // Text that is not UTF-8 is the caller's error wherever it comes in.
        {"invalid UTF-8 in the prompt", false, [](Request &r) { r.p.prompt = "hello \xC3"; },
         AURALITH_STATUS_INVALID_ARGUMENT, "tokenizer.encode: text refused"},
        {"invalid UTF-8 in the prefix", false, [](Request &r) { r.p.prefix = "\xFFhello"; },
         AURALITH_STATUS_INVALID_ARGUMENT, "tokenizer.encode: text refused"},
        {"invalid UTF-8 in a vocabulary term", false,
         [](Request &r) {
             static const char *const bad[] = {"caf\xE9"};
             r.p.vocabulary = bad;
             r.p.n_vocabulary = 1;
         },
         AURALITH_STATUS_INVALID_ARGUMENT, "tokenizer.encode: text refused"},
        {"invalid UTF-8 in the initial prompt", false, [](Request &r) { r.ext.initial_prompt = "hello \x80 world"; },
         AURALITH_STATUS_INVALID_ARGUMENT, "tokenizer.encode: text refused"},
        {"prompt tokens outside the vocabulary", false,
         [](Request &r) {
             // Ids count from 0, so 51865 is the first one past a vocabulary of 51,865 entries.
             static const int32_t bad[] = {51865};
             r.ext.prompt_tokens = bad;
             r.ext.n_prompt_tokens = 1;
         },
         AURALITH_STATUS_INVALID_ARGUMENT, "prompt token 51865 is outside the vocabulary"},
    };
    for (const auto &c : cases) {
        // A new request and a new log capture for each case, so neither an earlier edit nor an
        // earlier message can make a later case pass.
        Request r;
        c.edit(r);
        LogCapture log;
        const Outcome o = run((c.english_only ? en : multi).session.get(), r);
        EXPECT_EQ(o.status, c.status) << c.name << "\n" << log.joined();
        if (c.message) EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.message)) << c.name << "\n" << log.joined();
    }
    Request r;
    const std::vector<float> a = audio(100);
    // A null pointer with a length and a valid pointer with length 0 are both refused.
    EXPECT_EQ(auralith_run(multi.session.get(), nullptr, 100, &r.p), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralith_run(multi.session.get(), a.data(), 0, &r.p), AURALITH_STATUS_INVALID_ARGUMENT);
    // This session has already refused requests in the loop above, so the run also shows that a
    // refusal leaves it fit for use.
    EXPECT_EQ(run(en.session.get(), r).status, AURALITH_STATUS_OK);  // "en" on the English-only model
}

TEST(WhisperRun, SeededSamplingRepeatsAndGreedyIgnoresTheSeed) {
    Loaded l = open_model(true, 2, true);
    Request r;
    r.ext.temperature = 0.8f;
    r.ext.seed = 7;
    // Both runs use one session, so the generator must be seeded anew for each run; if its state
    // carried over, the second text would differ.
    const Outcome a = run(l.session.get(), r), b = run(l.session.get(), r);
    ASSERT_EQ(a.status, AURALITH_STATUS_OK);
    EXPECT_EQ(a.raw, b.raw);
    r.ext.seed = 8;
    EXPECT_NE(run(l.session.get(), r).raw, a.raw);
    r.ext.temperature = 0.0f;
    // The seed is still 8 here and 9 in the run after it. At temperature 0 nothing is drawn, so
    // the texts must be equal.
    const Outcome g7 = run(l.session.get(), r);
    r.ext.seed = 9;
    EXPECT_EQ(run(l.session.get(), r).raw, g7.raw);
}

// One request is decoded with 1 and 3 threads, over the forced device paths and without flash
// attention, and the raw text has to be the same each time. The weights are random, so small
// numeric differences between the roads could show as different tokens.
TEST(WhisperRun, RoadsThreadsAndAttentionAgree) {
    Request r;
    Loaded one = open_model(true, 1, true), many = open_model(true, 3, true);
    const Outcome base = run(one.session.get(), r);
    ASSERT_EQ(base.status, AURALITH_STATUS_OK);
    // Without this the comparisons below could pass on empty strings.
    ASSERT_FALSE(base.raw.empty());
    EXPECT_EQ(run(many.session.get(), r).raw, base.raw);
    // The switch is global and not tied to a session, so it is set back right after the one run
    // that needs it and before anything is checked.
    wh::force_device_paths_for_test(true);
    const Outcome fixed = run(one.session.get(), r);
    wh::force_device_paths_for_test(false);
    EXPECT_EQ(fixed.raw, base.raw);
    auto &s = static_cast<wh::WhisperSession &>(*one.session);
    // These flags belong to the session and stay off for its later runs, which is why this variant
    // comes last.
    s.enc_flash = s.dec_flash = false;
    EXPECT_EQ(run(one.session.get(), r).raw, base.raw);
}

TEST(WhisperRun, LanguageDetectionAndLongAudio) {
    Loaded l = open_model(true, 2, true);
    Request r;
    r.p.language = nullptr;
    ASSERT_EQ(run(l.session.get(), r).status, AURALITH_STATUS_OK);
    // Copied into a string before the next run on this session. With no language requested, the
    // result names the one that was detected, which must be among the model's languages.
    const std::string detected = auralith_result_language(l.session.get());
    const auto &langs = wt::languages();
    EXPECT_NE(std::find(langs.begin(), langs.end(), detected), langs.end()) << detected;
    r.p.language = "de";
    ASSERT_EQ(run(l.session.get(), r).status, AURALITH_STATUS_OK);
    // The result language reports a detection, not the request: with "de" given it stays empty.
    EXPECT_STREQ(auralith_result_language(l.session.get()), "");

    // One and a half windows of the one-second model: at least two windows, in
    // order, each starting where the last one moved to.
    const auto &s = static_cast<const wh::WhisperSession &>(*l.session);
    ASSERT_EQ(run(l.session.get(), r, 24000).status, AURALITH_STATUS_OK);
    ASSERT_GE(s.windows.size(), 2u);
    for (size_t i = 1; i < s.windows.size(); ++i) EXPECT_GT(s.windows[i].start_ms, s.windows[i - 1].start_ms);
    // 24,000 samples are 1500 ms at 16 kHz, so no window may begin at or after the end of the
    // audio.
    EXPECT_LT(s.windows.back().start_ms, 1500);
    EXPECT_EQ(s.windows[0].start_ms, 0);
}

// The model and session are opened before the variable is set, and one session serves all three
// values, so the setting has to be looked up at each run and not once at load.
TEST(WhisperRun, PerfReportLines) {
    Loaded l = open_model(true, 2, true);
    Request r;
    const struct {
        const char *value;
        size_t lines;
    } cases[] = {{"1", 6}, {"cpu", 9}, {"0", 0}};
    for (const auto &c : cases) {
        setenv("AURALITH_PERF_DEBUG", c.value, 1);
        LogCapture log;
        ASSERT_EQ(run(l.session.get(), r).status, AURALITH_STATUS_OK);
        size_t n = 0;
        // A line counts if it has debug level and begins with the tag; the tag further along in
        // some other message does not count.
        for (const auto &[level, text] : log.lines())
            n += level == AURALITH_LOG_DEBUG && text.find("[whisper-perf]") == 0;
        EXPECT_EQ(n, c.lines) << c.value;
    }
    // The environment belongs to the process, so a value left behind would change the logs of the
    // tests that follow.
    unsetenv("AURALITH_PERF_DEBUG");
}

// Both roads of the batch give each utterance what its single run gives:
// the serial road always, the lock-step road (forced onto the CPU) at
// temperature 0; a missing utterance keeps its slot with status 1 and a long
// one takes the single run's windows. On the one-second window.
TEST(WhisperRun, BatchRoadsMatchSingleRuns) {
    Loaded l = open_model(true, 2, true);
    Request r;
    // At 16 kHz these last 1, 0.75, 0, 2.5 and 0.5 seconds: full, padded, missing and longer than
    // the one-second window. The mix of lengths makes utterances finish at different times in one
    // batch.
    const std::vector<std::vector<float>> clips = {audio(16000),
                                                   cohere_test::test_audio(12000, 9),
                                                   {},
                                                   cohere_test::test_audio(40000, 4),
                                                   cohere_test::test_audio(8000, 2)};
    std::vector<std::string> single;
    for (const auto &c : clips) {
        if (c.empty()) {
            // An empty placeholder keeps single and clips on the same index.
            single.emplace_back();
            continue;
        }
        ASSERT_EQ(auralith_run(l.session.get(), c.data(), int(c.size()), &r.p), AURALITH_STATUS_OK);
        single.emplace_back(auralith_result_raw_text(l.session.get()));
    }
    std::vector<const float *> ptrs;
    std::vector<int> lengths;
    for (const auto &c : clips) {
        ptrs.push_back(c.empty() ? nullptr : c.data());
        lengths.push_back(int(c.size()));
    }
    auto &s = static_cast<wh::WhisperSession &>(*l.session);
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "lock-step" : "serial");
        // Emptied first, so that the size check below counts the results of this road and not
        // those left by the other.
        s.batch_results.clear();
        wh::force_device_paths_for_test(forced);
        const auralith_status st = wh::run_batch(l.session.get(), ptrs.data(), lengths.data(), int(clips.size()), &r.p);
        // Restored before the status is checked, because a failing ASSERT leaves the test at once
        // and would leave the switch on for later tests.
        wh::force_device_paths_for_test(false);
        // The batch as a whole succeeds although one utterance is missing; that failure is
        // reported in its own slot alone.
        ASSERT_EQ(st, AURALITH_STATUS_OK);
        ASSERT_EQ(s.batch_results.size(), clips.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            if (clips[i].empty()) {
                EXPECT_EQ(s.batch_results[i].status, AURALITH_STATUS_INVALID_ARGUMENT);
                EXPECT_FALSE(s.batch_results[i].has_result);
                continue;
            }
            EXPECT_EQ(s.batch_results[i].status, AURALITH_STATUS_OK) << i;
            EXPECT_EQ(s.batch_results[i].raw_text, single[i]) << i;
        }
    }
}

// A decoder whose choices are written into its weights: every block zeroed so
// the residual stream is just token plus position embedding, each embedding
// one-hot, and each position's row pointing at the token the script wants
// next. The head then picks the script whatever the audio holds, so text,
// segment times and the window seek are known exactly.
std::string scripted_model(const TempDir &dir, const std::vector<int32_t> &script, int32_t prompt_len) {
    CohereFile f;
    wt::Dims d;
    wt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 3);
    const int64_t D = d.d_model;
    std::map<int32_t, int64_t> dim;
    // Gives each distinct token its own dimension, numbered from 0 without gaps. A token seen
    // again is not inserted a second time and keeps its number, so the map never grows past the
    // number of distinct tokens.
    for (int32_t t : script) dim.emplace(t, int64_t(dim.size()));
    for (auto &t : f.tensors()) {
        if (t.name.rfind("dec.blocks.", 0) == 0 || t.name == "dec.final_norm.bias") {
            // With zero weights the blocks add nothing to the residual stream, cross-attention
            // included, so the audio has no way to reach the output.
            std::fill(t.values.begin(), t.values.end(), 0.0f);
        } else if (t.name == "dec.final_norm.weight") {
            // A weight of 1 with a bias of 0 leaves the plain normalisation, which shifts and
            // scales the values but keeps their order.
            std::fill(t.values.begin(), t.values.end(), 1.0f);
        } else if (t.name == "dec.token_embd.weight") {
            std::fill(t.values.begin(), t.values.end(), 0.0f);
            // The token just fed in adds 4 at its own dimension, and the position adds 10 at the
            // wanted one, so the wanted token leads by 10 to 4. Where the script repeats a token,
            // as with ts + 200, both land on one dimension and make 14. Rows of tokens outside the
            // script stay zero and score 0.
            for (const auto &[tok, k] : dim) t.values[size_t(tok * D + k)] = 4.0f;
        } else if (t.name == "dec.pos_emb.weight") {
            std::fill(t.values.begin(), t.values.end(), 0.0f);
            for (size_t i = 0; i < script.size(); ++i)
                t.values[size_t((prompt_len - 1 + int64_t(i)) * D + dim[script[i]])] = 10.0f;
        }
    }
    const std::string path = dir.file("scripted.gguf");
    EXPECT_TRUE(f.write(path));
    return path;
}

TEST(WhisperRun, ScriptedDecoderGivesGoldenTextSegmentsAndSeek) {
    const int32_t ts = wt::kTimestampBegin, w = wt::kFirstWord;
    const struct {
        const char *name;
        std::vector<int32_t> script;
        const char *raw;
        // Times are the window's start plus 0.02 s a step: ts + 200 is 4 s and ts + 1250 is 25 s.
        // In the second case the window that starts at 25 s therefore closes its last segment at
        // 50,000 ms, past the 45 s of audio; segment times follow the tokens and are not cut to
        // the audio, while the window's own end is.
        std::vector<std::tuple<int64_t, int64_t, std::string>> segments;
        std::vector<std::pair<int64_t, int64_t>> windows;  // each record's start and end
    } cases[] = {
        // A single closing timestamp: the whole window is taken, the next starts at 30 s. The last
        // window holds the 15 s that are left and ends with the audio, not 30 s after its start.
        {"single ending",
         {ts, w, w + 1, ts + 200, ts + 200, w + 2, w + 3, ts + 500, wt::kEot},
         "<|0.00|> hello world<|4.00|><|4.00|> the cat<|10.00|><|0.00|> hello world<|4.00|><|4.00|> the "
         "cat<|10.00|>",
         {{0, 4000, "hello world"}, {4000, 10000, "the cat"}, {30000, 34000, "hello world"}, {34000, 40000, "the cat"}},
         {{0, 30000}, {30000, 45000}}},
        // A closing pair: the next window starts at that timestamp.
        {"pair ending",
         {ts, w, w + 1, ts + 200, ts + 200, w + 2, w + 3, ts + 1250, ts + 1250, wt::kEot},
         "<|0.00|> hello world<|4.00|><|4.00|> the cat<|25.00|><|25.00|><|0.00|> hello world<|4.00|><|4.00|> the "
         "cat<|25.00|><|25.00|>",
         {{0, 4000, "hello world"}, {4000, 25000, "the cat"}, {25000, 29000, "hello world"}, {29000, 50000, "the cat"}},
         {{0, 30000}, {25000, 45000}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auralith_model *m = nullptr;
        // The 3 is the length of the prompt in this mode: start of transcript, language and task.
        // If the prompt grew by a token, each position would point at the wrong script entry.
        ASSERT_EQ(auralith_model_load_file(scripted_model(dir, c.script, 3).c_str(), nullptr, &m), AURALITH_STATUS_OK);
        // Takes ownership at once. Being declared after the folder and before the session, the
        // model is freed after the session and before the folder is removed.
        ModelPtr model(m);
        auralith_session_params sp;
        auralith_session_params_init(&sp);
        auralith_session *s = nullptr;
        ASSERT_EQ(auralith_session_init(m, &sp, &s), AURALITH_STATUS_OK);
        SessionPtr session(s);

        Request r;
        r.p.timestamps = AURALITH_TIMESTAMPS_SEGMENT;
        r.ext.condition_on_prev_tokens = 0;  // same prompt length, so the same script, in every window
        ASSERT_EQ(run(s, r, 45 * 16000).status, AURALITH_STATUS_OK);
        EXPECT_STREQ(auralith_result_text(s), "hello world the cat hello world the cat");
        EXPECT_STREQ(auralith_result_raw_text(s), c.raw);
        std::vector<std::tuple<int64_t, int64_t, std::string>> got;
        for (int i = 0; i < auralith_result_segment_count(s); ++i) {
            auralith_segment seg;
            auralith_segment_init(&seg);
            ASSERT_EQ(auralith_result_segment(s, i, &seg), AURALITH_STATUS_OK);
            // The tuple holds its text as a std::string, so the segment's text is copied here and
            // does not depend on the session afterwards.
            got.emplace_back(seg.t0_ms, seg.t1_ms, seg.text);
        }
        EXPECT_EQ(got, c.segments);
        std::vector<std::pair<int64_t, int64_t>> windows;
        for (const auto &win : static_cast<const wh::WhisperSession &>(*s).windows)
            windows.emplace_back(win.start_ms, win.end_ms);
        EXPECT_EQ(windows, c.windows);
    }
}

// Byte tokens that make no text of their own: a NUL byte would cut the C
// string, and a sampled run of byte tokens may split a character or begin in
// the middle of one. Each unreadable part stands as U+FFFD, as the publisher's
// tokenizer decodes it, so every caller gets the whole text as UTF-8.
TEST(WhisperRun, UnreadableBytesBecomeReplacementCharacters) {
    namespace bd = auralith::binding;
    const int32_t ts = wt::kTimestampBegin, w = wt::kFirstWord;
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        const char *name;
        // In this vocabulary the ids used below stand for the byte of the same value. Bytes are
        // joined across tokens before decoding: 0xC3 and 0xA9 become one character, and the
        // cut-off 0xE4 0xB8 becomes one replacement because it is one unfinished sequence, while
        // the stray 0xB3 and 0xB4 become two.
        std::vector<int32_t> script;
        std::string text, raw;
    } cases[] = {
        {"a NUL byte",
         {ts, w, 0x00, w + 1, ts + 200, wt::kEot},
         "hello" + r + " world",
         "<|0.00|> hello" + r + " world<|4.00|>"},
        {"stray continuation bytes",
         {ts, 0xB3, 0xB4, w, ts + 200, wt::kEot},
         r + r + " hello",
         "<|0.00|>" + r + r + " hello<|4.00|>"},
        {"a character cut off",
         {ts, w, 0xE4, 0xB8, w + 1, ts + 200, wt::kEot},
         "hello" + r + " world",
         "<|0.00|> hello" + r + " world<|4.00|>"},
        {"a character joined from two tokens",
         {ts, w, 0xC3, 0xA9, ts + 200, wt::kEot},
         "hello\xC3\xA9",
         "<|0.00|> hello\xC3\xA9<|4.00|>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto model = bd::Model::load(scripted_model(dir, c.script, 3));
        ASSERT_TRUE(model) << model.error().message();
        auto session = bd::Session::create(model.value());
        ASSERT_TRUE(session) << session.error().message();
        bd::RunOptions o;
        o.language = "en";
        o.timestamps = AURALITH_TIMESTAMPS_SEGMENT;
        o.whisper = bd::WhisperOptions{};
        // Keeps the prompt at the 3 tokens that the script's positions were laid out for.
        o.whisper->condition_on_prev_tokens = false;
        o.whisper->temperature_step = 0.0f;
        // Five seconds fit in one window, and the script closes with a single timestamp, so the
        // whole window is taken and exactly one segment comes out.
        const std::vector<float> samples = audio(5 * 16000);
        auto t = session.value().run(samples, o);
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(t.value().text, c.text);
        EXPECT_EQ(t.value().raw_text, c.raw);
        ASSERT_EQ(t.value().segments.size(), 1u);
        EXPECT_EQ(t.value().segments[0].text, c.text);
    }
}

// Run apart with AURALITH_DUMP_DIR set: the encoder and decoder stages of the first window's first
// attempt, and the raw logits of the twentieth generated token.
TEST(WhisperRun, DumpsEveryStage) {
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    Loaded l = open_model();
    // Random weights may choose end-of-text early. Pinning 24 tokens takes the run past the
    // twentieth, whose logits are expected below.
    static_cast<wh::WhisperSession &>(*l.session).pinned_tokens = 24;
    ASSERT_EQ(run(l.session.get(), Request()).status, AURALITH_STATUS_OK);
    // Maps each dump's name to its stage. The maps are compared whole, so an extra stage fails the
    // test just as a missing one does.
    const std::map<std::string, std::string> want = {
        {"enc.mel.in", "encoder.mel"},
        {"enc.conv1.out", "encoder.conv1"},
        {"enc.conv2.out", "encoder.conv2"},
        {"enc.pos_emb", "encoder.pos_emb"},
        {"enc.embed.out", "encoder.embed"},
        {"enc.block.0.out", "encoder.block0.out"},
        {"enc.block.1.out", "encoder.block1.out"},
        {"enc.final", "encoder.final"},
        {"dec.token_emb", "decoder.embedding"},
        {"dec.pos_emb", "decoder.position_embedding"},
        {"dec.embed_sum", "decoder.embed_sum"},
        {"dec.block.0.out", "decoder.block0.out"},
        {"dec.block.1.out", "decoder.block1.out"},
        {"dec.out_before_head", "decoder.output_before_head"},
        {"dec.logits_raw", "decoder.logits_raw"},
        {"dec.logits", "decoder.logits"},
        {"dec.logits_raw.gen20", "decoder.logits_raw.gen20"},
    };
    EXPECT_EQ(dumped_stages(out), want);
    // One 32-bit float for each vocabulary entry, 51,865 x 4 = 207,460 bytes: the logits of a
    // single step and not of the whole sequence.
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(out) / "dec.logits_raw.gen20.f32"),
              uintmax_t(kV) * sizeof(float));
}

}  // namespace
