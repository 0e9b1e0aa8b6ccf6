// The architecture record of every built family, driven through its tiny
// model: the role tables match the roles, the stream slots come all together
// or not at all (and a stream ends as the offline run), an extension the
// family does not know is refused before its hooks run, and a batch gives
// each utterance the result a run of it alone gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "auralith.h"
#include "blocks/step_nodes.h"
#include "engine_handles.h"
#include "family_fixtures.h"
#include "log_capture.h"
#include "model/model.h"
#include "model/role_tables.h"
#include "runtime/run_stage.h"
#include "runtime/session.h"
#include "runtime/threads.h"
#include "stream_harness.h"
#include "temp_dir.h"

namespace fx = vellicor::fixtures;

namespace {

using engine_test::attach_role;
using engine_test::ModelPtr;
using engine_test::RolePtr;
using engine_test::SessionPtr;

class FamilyRecord : public testing::TestWithParam<fx::FamilyFixture> {
protected:
    void SetUp() override {
        fx::ModelWriter f;
        GetParam().fill(f);
        const std::string path = dir.file("m.gguf");
        ASSERT_TRUE(f.write(path));
        auralith_model *m = nullptr;
        ASSERT_EQ(auralith_model_load_file(path.c_str(), nullptr, &m), AURALITH_STATUS_OK);
        model.reset(m);
        ASSERT_NE(model->arch, nullptr);
    }

    SessionPtr session(int32_t threads = 2) {
        auralith_session_params p;
        auralith_session_params_init(&p);
        p.n_threads = threads;
        auralith_session *s = nullptr;
        EXPECT_EQ(auralith_session_init(model.get(), &p, &s), AURALITH_STATUS_OK);
        return SessionPtr(s);
    }

    // Seeded noise at the model's rate.
    std::vector<float> clip(double seconds, uint32_t seed) const {
        const int32_t rate = model->caps.sample_rate > 0 ? model->caps.sample_rate : 16000;
        std::mt19937 rng(seed);
        std::normal_distribution<float> nd(0.0f, 0.1f);
        std::vector<float> v(size_t(seconds * rate));
        for (size_t i = 0; i < v.size(); ++i) v[i] = nd(rng) + 0.3f * std::sin(0.05f * float(i) * float(seed));
        return v;
    }

    TempDir dir;
    ModelPtr model;
};

std::string family_name(const testing::TestParamInfo<fx::FamilyFixture> &info) { return info.param.label(); }

TEST_P(FamilyRecord, RoleTablesMatchTheRoles) {
    const auralith::arch_ops &ops = *model->arch;
    EXPECT_EQ(auralith::validate_model_roles(model.get()), AURALITH_STATUS_OK);
    const uint32_t roles = model->roles;
    EXPECT_NE(roles, 0u);
    EXPECT_EQ((roles & auralith::ROLE_ASR) != 0, ops.init_context && ops.run);
    EXPECT_EQ((roles & auralith::ROLE_DIARIZE) != 0, ops.diarize != nullptr);
    EXPECT_EQ((roles & auralith::ROLE_LANGID) != 0, ops.langid != nullptr);
    EXPECT_EQ((roles & auralith::ROLE_VAD) != 0, ops.vad != nullptr);
    EXPECT_EQ((roles & auralith::ROLE_TURN) != 0, ops.turn != nullptr);
    // A table that is there is whole.
    if (ops.diarize) EXPECT_TRUE(ops.diarize->info && ops.diarize->new_session && ops.diarize->diarize);
    if (ops.langid) EXPECT_TRUE(ops.langid->info && ops.langid->new_session && ops.langid->run);
    if (ops.vad) EXPECT_TRUE(ops.vad->info && ops.vad->new_session && ops.vad->process);
    if (ops.turn) EXPECT_TRUE(ops.turn->info && ops.turn->new_session);
}

TEST_P(FamilyRecord, StreamSlotsComeTogether) {
    const auralith::arch_ops &ops = *model->arch;
    const int filled = int(ops.stream_info != nullptr) + int(ops.stream_begin != nullptr) +
                       int(ops.stream_feed != nullptr) + int(ops.stream_finish != nullptr) +
                       int(ops.stream_reset != nullptr);
    EXPECT_TRUE(filled == 0 || filled == 5) << filled << " of the five stream slots";
}

// A family with stream hooks ends a stream fed in pieces where its offline
// run ends.
TEST_P(FamilyRecord, AStreamFedInPiecesEndsAsTheOfflineRun) {
    if (!model->arch->stream_feed) GTEST_SKIP() << "no stream hooks";
    // A record streams only some of its models (parakeet: the chunked
    // attention styles, whose streams see less context than the offline run).
    SessionPtr probe = session();
    ASSERT_NE(probe, nullptr);
    if (model->arch->stream_info(probe.get(), nullptr, nullptr) == AURALITH_STATUS_NOT_IMPLEMENTED)
        GTEST_SKIP() << "the family's tiny model does not stream";
    const std::vector<float> audio = clip(1.2, 21);
    EXPECT_TRUE(
        stream_harness::stream_matches_offline(model.get(), audio, {{1600}, {317, 4000}, {int32_t(audio.size())}}));
}

// Every road into a session held by a stream's feed answers 22 and touches
// nothing; the held feed goes on and the stream ends as one never disturbed.
TEST_P(FamilyRecord, AStreamIsHeldByOneCallAtATime) {
    if (!model->arch->stream_feed) GTEST_SKIP() << "no stream hooks";
    SessionPtr probe = session();
    ASSERT_NE(probe, nullptr);
    if (model->arch->stream_info(probe.get(), nullptr, nullptr) == AURALITH_STATUS_NOT_IMPLEMENTED)
        GTEST_SKIP() << "the family's tiny model does not stream";
    EXPECT_TRUE(stream_harness::a_held_feed_refuses_every_other_call(model.get(), clip(1.2, 41)));
}

// While a stream is open, a run and a batch answer 1 and leave it as it
// was; a feed of samples that are not numbers answers 1 and takes nothing.
// The stream then ends as the offline run, and a run after the finish runs.
TEST_P(FamilyRecord, AnOpenStreamRefusesRunsAndSamplesThatAreNotNumbers) {
    const auralith::arch_ops &ops = *model->arch;
    if (!ops.stream_feed) GTEST_SKIP() << "no stream hooks";
    SessionPtr s = session(), offline = session();
    ASSERT_NE(s, nullptr);
    ASSERT_NE(offline, nullptr);
    if (ops.stream_info(s.get(), nullptr, nullptr) == AURALITH_STATUS_NOT_IMPLEMENTED)
        GTEST_SKIP() << "the family's tiny model does not stream";
    const std::vector<float> audio = clip(1.2, 43);
    const int half = int(audio.size() / 2);
    // A tiny random model may decode to its budget (18).
    const auralith_status want = auralith_run(offline.get(), audio.data(), int(audio.size()), nullptr);
    ASSERT_TRUE(want == AURALITH_STATUS_OK || offline->has_result) << want;
    auralith_run_params p;
    auralith_run_params_init(&p);
    ASSERT_EQ(ops.stream_begin(s.get(), &p, nullptr), AURALITH_STATUS_OK);
    ASSERT_EQ(ops.stream_feed(s.get(), audio.data(), half, nullptr), AURALITH_STATUS_OK);
    EXPECT_EQ(auralith_run(s.get(), audio.data(), half, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
    if (ops.run_batch) {
        const float *one[] = {audio.data()};
        const int count[] = {half};
        EXPECT_EQ(ops.run_batch(s.get(), one, count, 1, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
    }
    for (const float bad : {NAN, INFINITY, -INFINITY}) {
        std::vector<float> piece(audio.begin() + half, audio.begin() + half + 400);
        piece[137] = bad;
        EXPECT_EQ(ops.stream_feed(s.get(), piece.data(), int(piece.size()), nullptr), AURALITH_STATUS_INVALID_ARGUMENT)
            << bad;
    }
    EXPECT_EQ(ops.stream_feed(s.get(), audio.data(), -1, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops.stream_feed(s.get(), nullptr, 5, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(ops.stream_feed(s.get(), audio.data() + half, int(audio.size()) - half, nullptr), AURALITH_STATUS_OK);
    ASSERT_EQ(ops.stream_finish(s.get(), nullptr), AURALITH_STATUS_OK);
    EXPECT_EQ(s->text, offline->text);
    EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), nullptr), want);
    EXPECT_EQ(s->text, offline->text);
}

TEST_P(FamilyRecord, AnUnknownExtensionIsRefusedBeforeTheRun) {
    const auralith::arch_ops &ops = *model->arch;
    const uint32_t unknown = AURALITH_TAG('Z', 'Z', 'Z', 'Z');
    if (ops.accepts_ext) EXPECT_FALSE(ops.accepts_ext(model.get(), 0, unknown));
    if (!ops.init_context || !ops.run) GTEST_SKIP() << "the family serves no transcription";
    struct {
        uint64_t struct_size;
        uint32_t tag;
        uint32_t pad;
    } ext = {sizeof ext, unknown, 0};
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.ext = &ext;
    SessionPtr s = session(), fresh = session();
    ASSERT_NE(s, nullptr);
    ASSERT_NE(fresh, nullptr);
    const std::vector<float> audio = clip(0.5, 3);
    EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &p), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(s->has_result);
    // The refusal left nothing behind: the plain run (through pre_run, when
    // the family has one) ends as it does on an untouched session (a tiny
    // random model may run to its budget, 18).
    auralith_run_params exact;
    auralith_run_params_init(&exact);
    if (GetParam().exact_runs) exact.ext = GetParam().exact_runs();
    const auralith_status plain = auralith_run(s.get(), audio.data(), int(audio.size()), &exact);
    EXPECT_EQ(plain, auralith_run(fresh.get(), audio.data(), int(audio.size()), &exact));
    EXPECT_TRUE(plain == AURALITH_STATUS_OK || s->has_result) << plain;
    EXPECT_EQ(s->text, fresh->text);
}

TEST_P(FamilyRecord, ABatchGivesEachUtteranceItsOwnResult) {
    const auralith::arch_ops &ops = *model->arch;
    if (!ops.run_batch) GTEST_SKIP() << "no batch hook";
    const std::vector<std::vector<float>> clips = {clip(0.6, 5), clip(0.3, 9), clip(0.8, 13)};
    auralith_run_params p;
    auralith_run_params_init(&p);
    if (GetParam().exact_runs) p.ext = GetParam().exact_runs();
    SessionPtr s = session();
    ASSERT_NE(s, nullptr);
    std::vector<auralith::UtteranceResult> alone;
    for (const std::vector<float> &c : clips) {
        const auralith_status st = auralith_run(s.get(), c.data(), int(c.size()), &p);
        alone.push_back(auralith::snapshot_result(s.get(), st));
    }
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const std::vector<float> &c : clips) {
        ptrs.push_back(c.data());
        counts.push_back(int(c.size()));
    }
    s->batch_results.clear();
    EXPECT_EQ(ops.run_batch(s.get(), ptrs.data(), counts.data(), int(clips.size()), &p), AURALITH_STATUS_OK);
    ASSERT_EQ(s->batch_results.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE(i);
        const auralith::UtteranceResult &b = s->batch_results[i];
        EXPECT_EQ(b.status, alone[i].status);
        EXPECT_EQ(b.has_result, alone[i].has_result);
        EXPECT_EQ(b.text, alone[i].text);
        EXPECT_EQ(b.raw_text, alone[i].raw_text);
        ASSERT_EQ(b.tokens.size(), alone[i].tokens.size());
        for (size_t t = 0; t < b.tokens.size(); ++t) EXPECT_EQ(b.tokens[t].id, alone[i].tokens[t].id);
        EXPECT_EQ(b.segments.size(), alone[i].segments.size());
    }
}

// A stopped or failed stage is never lost in a batch: the abort (13), a
// graph's allocation (7) and its computation (8), refused at the encoder, the
// prefill or a step (or at the batch's first graph, wherever it comes). A
// stage the utterances share answers for the whole batch, with no results;
// a batch run one utterance at a time carries the failure in that
// utterance's result, unless the batch went round it to its whole results.
// The session then runs the next batch as a fresh one.
TEST_P(FamilyRecord, ABatchNeverLosesAFailedStage) {
    using auralith::GraphFault;
    using auralith::RunStage;
    const auralith::arch_ops &ops = *model->arch;
    if (!ops.run_batch) GTEST_SKIP() << "no batch hook";
    const std::vector<std::vector<float>> clips = {clip(0.6, 5), clip(0.3, 9), clip(0.8, 13)};
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const std::vector<float> &c : clips) {
        ptrs.push_back(c.data());
        counts.push_back(int(c.size()));
    }
    auralith_run_params p;
    auralith_run_params_init(&p);
    if (GetParam().exact_runs) p.ext = GetParam().exact_runs();
    const auto batch = [&](auralith_session *s) {
        return ops.run_batch(s, ptrs.data(), counts.data(), int(clips.size()), &p);
    };
    auralith::clear_stages_computed_for_test();
    std::vector<auralith::UtteranceResult> clean;
    {
        SessionPtr s = session();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(batch(s.get()), AURALITH_STATUS_OK);
        clean = s->batch_results;
    }
    const unsigned computed = auralith::stages_computed_for_test() | 1u;
    const auto same_as_clean = [&](const auralith_session &s) {
        ASSERT_EQ(s.batch_results.size(), clean.size());
        for (size_t i = 0; i < clean.size(); ++i) {
            EXPECT_EQ(s.batch_results[i].status, clean[i].status) << i;
            EXPECT_EQ(s.batch_results[i].text, clean[i].text) << i;
        }
    };
    struct Fault {
        const char *name;
        GraphFault graph;  // none: the abort callback
        auralith_status want;
    };
    const Fault faults[] = {{"abort", GraphFault::none, AURALITH_STATUS_ABORTED},
                            {"allocation", GraphFault::alloc, AURALITH_STATUS_OUT_OF_MEMORY},
                            {"computation", GraphFault::compute, AURALITH_STATUS_BACKEND_ERROR}};
    const char *const names[] = {"the first graph", "the encoder", "the prefill", "a step"};
    for (const RunStage stage : {RunStage::any, RunStage::encoder, RunStage::prefill, RunStage::step}) {
        if (!(computed & (1u << int(stage)))) continue;
        for (const Fault &f : faults) {
            SCOPED_TRACE(std::string(f.name) + " refused at " + names[int(stage)]);
            SessionPtr s = session();
            ASSERT_NE(s, nullptr);
            auralith_status st = AURALITH_STATUS_OK;
            {
                const engine_test::StageFault fault(s.get(), f.graph, stage);
                st = batch(s.get());
                EXPECT_TRUE(fault.spent()) << "the stage never came";
            }
            if (st != AURALITH_STATUS_OK) {
                EXPECT_EQ(st, f.want);
                EXPECT_TRUE(s->batch_results.empty());
            } else {
                EXPECT_NE(f.graph, GraphFault::none) << "an abort ends the batch";
                bool carried = false;
                for (const auralith::UtteranceResult &r : s->batch_results) carried = carried || r.status == f.want;
                // Or the batch went round the failure (one by one after a
                // padded pass) to the results it gives unhindered.
                if (!carried) same_as_clean(*s);
            }
            ASSERT_EQ(batch(s.get()), AURALITH_STATUS_OK);
            same_as_clean(*s);
        }
    }
}

// A run and a batch decode alike whether the steps go through the step nodes
// or through ggml's attention and products. The product node alone is ggml's
// own kernels: the same transcripts, token for token, and the same log lines
// (but for the debug level's timings). With
// the attention node
// too, the same statuses and the same first tokens (the two round F16 caches
// apart, and a tiny random model decoding to its budget parts at its first
// near tie: Voxtral's after some forty of its 448 tokens).
TEST_P(FamilyRecord, StepsDecodeAlikeThroughEitherNodes) {
    const auralith::arch_ops &ops = *model->arch;
    if (!ops.init_context || !ops.run) GTEST_SKIP() << "the family serves no transcription";
    const std::vector<std::vector<float>> clips = {clip(0.6, 5), clip(0.3, 9)};
    auralith_run_params p;
    auralith_run_params_init(&p);
    if (GetParam().exact_runs) p.ext = GetParam().exact_runs();
    struct Decoded {
        std::vector<auralith::UtteranceResult> results;
        std::vector<std::pair<int, std::string>> log;
    };
    const auto decode = [&](bool attention, bool products) {
        auralith::use_step_attention(attention);
        auralith::use_step_products(products);
        Decoded d;
        std::vector<auralith::UtteranceResult> &out = d.results;
        const LogCapture log;
        SessionPtr s = session();
        EXPECT_NE(s, nullptr);
        if (!s) return d;
        for (const std::vector<float> &c : clips) {
            const auralith_status st = auralith_run(s.get(), c.data(), int(c.size()), &p);
            out.push_back(auralith::snapshot_result(s.get(), st));
        }
        if (ops.run_batch) {
            std::vector<const float *> ptrs = {clips[0].data(), clips[1].data()};
            std::vector<int> counts = {int(clips[0].size()), int(clips[1].size())};
            s->batch_results.clear();
            const auralith_status st = ops.run_batch(s.get(), ptrs.data(), counts.data(), 2, &p);
            EXPECT_EQ(st, AURALITH_STATUS_OK);
            out.insert(out.end(), s->batch_results.begin(), s->batch_results.end());
        }
        s.reset();
        // Debug lines carry timings.
        for (const auto &line : log.lines()) {
            if (line.first != AURALITH_LOG_DEBUG) d.log.push_back(line);
        }
        return d;
    };
    const Decoded theirs = decode(false, false);
    const std::vector<auralith::UtteranceResult> &ggml = theirs.results;
    struct Row {
        bool attention, products;
        size_t tokens;  // compared from the first on; SIZE_MAX: all, and the texts
    };
    for (const Row r : {Row{false, true, SIZE_MAX}, Row{true, true, 32}}) {
        SCOPED_TRACE(r.attention ? "both nodes" : "the product node");
        const Decoded decoded = decode(r.attention, r.products);
        const std::vector<auralith::UtteranceResult> &ours = decoded.results;
        if (r.tokens == SIZE_MAX) EXPECT_EQ(decoded.log, theirs.log);
        ASSERT_EQ(ours.size(), ggml.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ours[i].status, ggml[i].status);
            EXPECT_EQ(ours[i].has_result, ggml[i].has_result);
            if (r.tokens == SIZE_MAX) {
                EXPECT_EQ(ours[i].raw_text, ggml[i].raw_text);
                ASSERT_EQ(ours[i].tokens.size(), ggml[i].tokens.size());
            }
            const size_t n = std::min(r.tokens, std::max(ours[i].tokens.size(), ggml[i].tokens.size()));
            ASSERT_GE(ours[i].tokens.size(), n);
            ASSERT_GE(ggml[i].tokens.size(), n);
            for (size_t t = 0; t < n; ++t) EXPECT_EQ(ours[i].tokens[t].id, ggml[i].tokens[t].id) << "token " << t;
        }
    }
    auralith::use_step_attention(true);
    auralith::use_step_products(true);
}

// A count above the processors this process may use is capped there with a
// line, and the run answers as one on the capped count does: no pool holds
// more threads than the processors, which would only wait on each other.
TEST_P(FamilyRecord, MoreThreadsThanProcessorsAnswerAsTheCappedCount) {
    if (!model->arch->init_context || !model->arch->run) GTEST_SKIP() << "the family serves no transcription";
    const int32_t usable = auralith::usable_processors();
    const int32_t asked = std::max(64, 2 * usable);
    SessionPtr capped = session(usable);
    LogCapture log;
    SessionPtr many = session(asked);
    ASSERT_NE(many, nullptr);
    ASSERT_NE(capped, nullptr);
    EXPECT_EQ(many->n_threads, usable);
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, std::to_string(asked) + " threads asked for")) << log.joined();
    auralith_run_params p;
    auralith_run_params_init(&p);
    if (GetParam().exact_runs) p.ext = GetParam().exact_runs();
    const std::vector<float> audio = clip(0.7, 17);
    const auralith_status want = auralith_run(capped.get(), audio.data(), int(audio.size()), &p);
    EXPECT_EQ(auralith_run(many.get(), audio.data(), int(audio.size()), &p), want);
    EXPECT_EQ(many->has_result, capped->has_result);
    EXPECT_EQ(many->text, capped->text);
    ASSERT_EQ(many->tokens.size(), capped->tokens.size());
    for (size_t t = 0; t < many->tokens.size(); ++t) EXPECT_EQ(many->tokens[t].id, capped->tokens[t].id);
    EXPECT_LE(many->compute_pool.threads, usable);
}

// The role tables, driven on the tiny model alone: what every table's
// operations promise whatever the family behind them.
void expect_probabilities(const std::vector<float> &p) {
    for (size_t i = 0; i < p.size(); ++i) EXPECT_TRUE(p[i] >= 0.0f && p[i] <= 1.0f) << i << ": " << p[i];
}

void expect_near(const std::vector<float> &a, const std::vector<float> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5) << i;
}

// Frames in one call, a frame a call, after a reset the same again; 0 frames
// write nothing.
TEST_P(FamilyRecord, TheVadTableGivesOneProbabilityPerFrameOfAStream) {
    const auralith::vad_ops *ops = model->arch->vad;
    if (!ops) GTEST_SKIP() << "no voice-activity table";
    const int32_t F = ops->info(model.get());
    ASSERT_GT(F, 0);
    constexpr int64_t kFrames = 9;
    const std::vector<float> audio = clip(double(kFrames * F) / 16000.0 + 0.01, 23);
    ASSERT_GE(audio.size(), size_t(kFrames * F));
    RolePtr<auralith_vad_session> whole = attach_role(ops->new_session(), model.get());
    RolePtr<auralith_vad_session> framewise = attach_role(ops->new_session(), model.get());
    ASSERT_NE(whole, nullptr);
    ops->reset(whole.get());
    ops->reset(framewise.get());
    std::vector<float> none(1, -1.0f);
    EXPECT_EQ(ops->process(whole.get(), audio.data(), 0, none.data()), AURALITH_STATUS_OK);
    EXPECT_EQ(none[0], -1.0f);
    std::vector<float> at_once(kFrames, -1.0f), one_by_one(kFrames, -1.0f);
    ASSERT_EQ(ops->process(whole.get(), audio.data(), kFrames, at_once.data()), AURALITH_STATUS_OK);
    expect_probabilities(at_once);
    for (int64_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(ops->process(framewise.get(), audio.data() + i * F, 1, one_by_one.data() + i), AURALITH_STATUS_OK);
    expect_near(at_once, one_by_one);
    ops->reset(whole.get());
    std::vector<float> again(kFrames, -1.0f);
    ASSERT_EQ(ops->process(whole.get(), audio.data(), kFrames, again.data()), AURALITH_STATUS_OK);
    expect_near(at_once, again);
    if (ops->lookahead_frames) EXPECT_GE(ops->lookahead_frames(model.get()), 0);
}

// A clip model scores each clip on its own; a streaming one steps frames as
// one call or many, and its batch step advances each session as its own.
TEST_P(FamilyRecord, TheTurnTableScoresClipsOrStepsStreams) {
    const auralith::turn_ops *ops = model->arch->turn;
    if (!ops) GTEST_SKIP() << "no turn table";
    const auralith_turn_info *info = ops->info(model.get());
    ASSERT_NE(info, nullptr);
    if (info->frame_samples == 0) {
        ASSERT_GT(info->max_audio_samples, 0);
        const std::vector<float> audio = clip(double(info->max_audio_samples) / 16000.0, 29);
        const int64_t n = std::min<int64_t>(int64_t(audio.size()), info->max_audio_samples);
        RolePtr<auralith_turn_session> s = attach_role(ops->new_session(), model.get());
        float first = -1.0f, second = -1.0f, other = -1.0f;
        ASSERT_EQ(ops->score_clip(s.get(), audio.data(), n, &first), AURALITH_STATUS_OK);
        ASSERT_EQ(ops->score_clip(s.get(), audio.data(), n / 2, &other), AURALITH_STATUS_OK);
        ASSERT_EQ(ops->score_clip(s.get(), audio.data(), n, &second), AURALITH_STATUS_OK);
        EXPECT_TRUE(first > 0.0f && first < 1.0f) << first;
        EXPECT_NEAR(first, second, 1e-6);
        return;
    }
    const int32_t F = info->frame_samples;
    constexpr int64_t kFrames = 6;
    const std::vector<float> audio = clip(double(kFrames * F) / 16000.0 + 0.01, 31);
    RolePtr<auralith_turn_session> whole = attach_role(ops->new_session(), model.get());
    RolePtr<auralith_turn_session> framewise = attach_role(ops->new_session(), model.get());
    RolePtr<auralith_turn_session> batched = attach_role(ops->new_session(), model.get());
    for (auralith_turn_session *s : {whole.get(), framewise.get(), batched.get()}) ops->reset(s);
    std::vector<float> turn(kFrames), vad(kFrames), turn1(kFrames), vad1(kFrames), turn_b(kFrames), vad_b(kFrames);
    float *want_vad = info->reports_vad ? vad.data() : nullptr;
    ASSERT_EQ(ops->step(whole.get(), audio.data(), kFrames, turn.data(), want_vad), AURALITH_STATUS_OK);
    expect_probabilities(turn);
    for (int64_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(ops->step(framewise.get(), audio.data() + i * F, 1, turn1.data() + i,
                            info->reports_vad ? vad1.data() + i : nullptr),
                  AURALITH_STATUS_OK);
        if (ops->step_batch) {
            auralith_turn_session *const sessions[] = {batched.get()};
            const float *const frames[] = {audio.data() + i * F};
            ASSERT_EQ(ops->step_batch(sessions, 1, 2, frames, turn_b.data() + i,
                                      info->reports_vad ? vad_b.data() + i : nullptr),
                      AURALITH_STATUS_OK);
        }
    }
    expect_near(turn, turn1);
    if (info->reports_vad) expect_near(vad, vad1);
    if (ops->step_batch) expect_near(turn, turn_b);
}

// Scores for every label, the same for the same clip.
TEST_P(FamilyRecord, TheLangidTableScoresEveryLabel) {
    const auralith::langid_ops *ops = model->arch->langid;
    if (!ops) GTEST_SKIP() << "no language table";
    const auralith::LabelTable *labels = ops->info(model.get());
    ASSERT_NE(labels, nullptr);
    ASSERT_FALSE(labels->codes.empty());
    const std::vector<float> audio = clip(1.0, 37);
    RolePtr<auralith_langid_session> s = attach_role(ops->new_session(), model.get());
    std::vector<float> a, b;
    ASSERT_EQ(ops->run(s.get(), audio.data(), int32_t(audio.size()), a), AURALITH_STATUS_OK);
    ASSERT_EQ(ops->run(s.get(), audio.data(), int32_t(audio.size()), b), AURALITH_STATUS_OK);
    EXPECT_EQ(a.size(), labels->codes.size());
    for (float v : a) EXPECT_TRUE(std::isfinite(v));
    expect_near(a, b);
}

// Whatever the role family, its tables refuse with 1 what is not audio or has
// nowhere to go, before any of it reaches the model: samples that are NaN or
// infinite, negative counts, missing samples and missing outputs. A stream
// that refused them goes on as one that never saw them.
TEST_P(FamilyRecord, TheRoleTablesRefuseWhatIsNotAudio) {
    const auralith::arch_ops &ops = *model->arch;
    if (!ops.vad && !ops.turn && !ops.langid && !ops.diarize) GTEST_SKIP() << "no role table";
    struct Case {
        std::string name;
        std::function<auralith_status()> call;
    };
    std::vector<Case> cases;
    // The audio with its sample `at` made each of the non-numbers in turn.
    const auto spoiled = [](std::vector<float> audio, size_t at) {
        std::vector<std::vector<float>> out;
        for (const float bad : {NAN, INFINITY, -INFINITY}) {
            audio[at] = bad;
            out.push_back(audio);
        }
        return out;
    };
    float sink[64] = {};
    // Held until the cases have run.
    std::vector<std::vector<float>> kept;
    const auto keep = [&](std::vector<float> v) -> const float * {
        kept.push_back(std::move(v));
        return kept.back().data();
    };
    // Streams stepped through the refusals, and their frames.
    std::vector<std::function<void()>> afterwards;
    kept.reserve(64);

    RolePtr<auralith_vad_session> vad, vad_fresh;
    if (const auralith::vad_ops *v = ops.vad) {
        const int32_t F = v->info(model.get());
        ASSERT_GT(F, 0);
        const std::vector<float> audio = clip(double(3 * F) / 16000.0 + 0.01, 51);
        vad = attach_role(v->new_session(), model.get());
        vad_fresh = attach_role(v->new_session(), model.get());
        v->reset(vad.get());
        v->reset(vad_fresh.get());
        for (const std::vector<float> &bad : spoiled(audio, size_t(F) + 7)) {
            const float *x = keep(bad);
            cases.push_back({"vad: not a number", [=, &vad, &sink] { return v->process(vad.get(), x, 3, sink); }});
        }
        const float *x = keep(audio);
        cases.push_back({"vad: -1 frames", [=, &vad, &sink] { return v->process(vad.get(), x, -1, sink); }});
        cases.push_back({"vad: no samples", [=, &vad, &sink] { return v->process(vad.get(), nullptr, 3, sink); }});
        cases.push_back({"vad: no output", [=, &vad] { return v->process(vad.get(), x, 3, nullptr); }});
        afterwards.push_back([=, &vad, &vad_fresh] {
            std::vector<float> got(3, -1.0f), want(3, -2.0f);
            ASSERT_EQ(v->process(vad.get(), x, 3, got.data()), AURALITH_STATUS_OK);
            ASSERT_EQ(v->process(vad_fresh.get(), x, 3, want.data()), AURALITH_STATUS_OK);
            expect_near(got, want);
        });
    }

    RolePtr<auralith_turn_session> turn, turn_fresh;
    if (const auralith::turn_ops *t = ops.turn) {
        const auralith_turn_info *info = t->info(model.get());
        ASSERT_NE(info, nullptr);
        turn = attach_role(t->new_session(), model.get());
        turn_fresh = attach_role(t->new_session(), model.get());
        if (info->frame_samples == 0) {
            const int64_t n = std::min<int64_t>(info->max_audio_samples, 8000);
            const std::vector<float> audio = clip(double(n) / 16000.0, 53);
            for (const std::vector<float> &bad : spoiled(audio, size_t(n / 2))) {
                const float *x = keep(bad);
                cases.push_back(
                    {"turn clip: not a number", [=, &turn, &sink] { return t->score_clip(turn.get(), x, n, sink); }});
            }
            const float *x = keep(audio);
            cases.push_back(
                {"turn clip: -1 samples", [=, &turn, &sink] { return t->score_clip(turn.get(), x, -1, sink); }});
            cases.push_back(
                {"turn clip: no samples", [=, &turn, &sink] { return t->score_clip(turn.get(), nullptr, n, sink); }});
            cases.push_back({"turn clip: no output", [=, &turn] { return t->score_clip(turn.get(), x, n, nullptr); }});
        } else {
            const int32_t F = info->frame_samples;
            const std::vector<float> audio = clip(double(3 * F) / 16000.0 + 0.01, 57);
            t->reset(turn.get());
            t->reset(turn_fresh.get());
            float *vad_out = info->reports_vad ? sink + 32 : nullptr;
            for (const std::vector<float> &bad : spoiled(audio, size_t(2 * F) + 3)) {
                const float *x = keep(bad);
                cases.push_back({"turn step: not a number",
                                 [=, &turn, &sink] { return t->step(turn.get(), x, 3, sink, vad_out); }});
                if (t->step_batch) {
                    cases.push_back({"turn batch step: not a number", [=, &turn, &sink] {
                                         auralith_turn_session *const sessions[] = {turn.get()};
                                         const float *const frames[] = {x + 2 * F};
                                         return t->step_batch(sessions, 1, 2, frames, sink, vad_out);
                                     }});
                }
            }
            const float *x = keep(audio);
            cases.push_back(
                {"turn step: -1 frames", [=, &turn, &sink] { return t->step(turn.get(), x, -1, sink, vad_out); }});
            cases.push_back({"turn step: no samples",
                             [=, &turn, &sink] { return t->step(turn.get(), nullptr, 3, sink, vad_out); }});
            cases.push_back(
                {"turn step: no output", [=, &turn] { return t->step(turn.get(), x, 3, nullptr, vad_out); }});
            if (t->step_batch) {
                cases.push_back({"turn batch step: -1 sessions", [=, &turn, &sink] {
                                     auralith_turn_session *const sessions[] = {turn.get()};
                                     const float *const frames[] = {x};
                                     return t->step_batch(sessions, -1, 2, frames, sink, vad_out);
                                 }});
                cases.push_back({"turn batch step: no output", [=, &turn] {
                                     auralith_turn_session *const sessions[] = {turn.get()};
                                     const float *const frames[] = {x};
                                     return t->step_batch(sessions, 1, 2, frames, nullptr, vad_out);
                                 }});
            }
            afterwards.push_back([=, &turn, &turn_fresh] {
                std::vector<float> got(3, -1.0f), want(3, -2.0f);
                ASSERT_EQ(t->step(turn.get(), x, 3, got.data(), nullptr), AURALITH_STATUS_OK);
                ASSERT_EQ(t->step(turn_fresh.get(), x, 3, want.data(), nullptr), AURALITH_STATUS_OK);
                expect_near(got, want);
            });
        }
    }

    RolePtr<auralith_langid_session> langid;
    std::vector<float> logits;
    if (const auralith::langid_ops *l = ops.langid) {
        langid = attach_role(l->new_session(), model.get());
        const std::vector<float> audio = clip(1.0, 59);
        for (const std::vector<float> &bad : spoiled(audio, 4321)) {
            const float *x = keep(bad);
            const int32_t n = int32_t(audio.size());
            cases.push_back(
                {"langid: not a number", [=, &langid, &logits] { return l->run(langid.get(), x, n, logits); }});
        }
        const float *x = keep(audio);
        cases.push_back({"langid: -1 samples", [=, &langid, &logits] { return l->run(langid.get(), x, -1, logits); }});
        cases.push_back(
            {"langid: no samples", [=, &langid, &logits] { return l->run(langid.get(), nullptr, 16000, logits); }});
    }

    RolePtr<auralith_diarize_session> diarize;
    auralith::DiarizeResult result;
    if (const auralith::diarize_ops *d = ops.diarize) {
        diarize = attach_role(d->new_session(), model.get());
        const std::vector<float> audio = clip(1.0, 61);
        const int n = int(audio.size());
        for (const std::vector<float> &bad : spoiled(audio, 777)) {
            const float *x = keep(bad);
            cases.push_back({"diarize: not a number",
                             [=, &diarize, &result] { return d->diarize(diarize.get(), x, n, nullptr, &result); }});
        }
        const float *x = keep(audio);
        cases.push_back({"diarize: -1 samples",
                         [=, &diarize, &result] { return d->diarize(diarize.get(), x, -1, nullptr, &result); }});
        cases.push_back(
            {"diarize: no result", [=, &diarize] { return d->diarize(diarize.get(), x, n, nullptr, nullptr); }});
    }

    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(c.call(), AURALITH_STATUS_INVALID_ARGUMENT) << c.name;
    }
    for (const std::function<void()> &check : afterwards) check();
    EXPECT_TRUE(result.probs.empty());
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyRecord, testing::ValuesIn(fx::family_fixtures()), family_name);

}  // namespace
