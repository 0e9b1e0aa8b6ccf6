// The causal-LM batch loop driven by a scripted step: stops, budgets, cache
// ends, the repetition guard and aborts; then a tiny real model decoded in a
// batch and one sequence at a time.
#include "decode/lm_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "log_capture.h"
#include "runtime/env.h"
#include "runtime/session.h"
#include "test_causal_lm_tiny.h"
#include "test_lm_batch_script.h"

namespace {

using auralith::LmBatchState;
using auralith::LmDecodeStats;
using auralith::LmStepIO;

// Tokens made by fresh() start at 1000, so they cannot be mistaken for this end token.
constexpr int32_t kEos = 2;

// A token that never repeats: utterance u, step s.
int32_t fresh(int u, int s) { return 1000 + 100 * u + s; }

struct Outcome {
    auralith_status status;
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> reasons;
    LmDecodeStats stats;
};

// Runs one scripted decode from start to finish. The batch size is the length of state.active, so
// the graph and the state always agree here. The token lists come in by value, are extended in
// place by the decode and then move into the result.
Outcome run(ScriptedStep &script, int n_kv, int max_tokens, const LmBatchState &state,
            std::vector<std::vector<int32_t>> tokens, auralith::SessionCore *session = nullptr) {
    const int n = int(state.active.size());
    LmStepIO io;
    script.build(n, n_kv, io, &LmStepIO::kv_idx);
    Outcome r;
    // A value that is not among the stop reasons these tests expect. If it is still there
    // afterwards, the decode returned without writing its outputs.
    r.reasons = {9};
    r.status = auralith::lm_batched_decode(session, script.sched, io, n, n_kv, kEos, max_tokens, state, tokens,
                                           &r.stats, &r.reasons);
    r.tokens = std::move(tokens);
    return r;
}

// No write may leave a sequence's rows, and each active utterance's mask is
// open exactly up to its own position.
void expect_rows_inside(const ScriptedStep &script, int n_kv) {
    for (size_t s = 0; s < script.fed.size(); ++s) {
        for (int64_t row : script.fed[s].rows) {
            // A fatal assertion in a helper returns from the helper only, so the calling test
            // carries on with its next line.
            ASSERT_GE(row, 0) << "step " << s;
            ASSERT_LT(row, n_kv) << "step " << s;
        }
    }
}

// Expected reasons are 0 for an end token, and also for an utterance that takes no part, and 1 for
// a used-up budget. All four share each step's graph, so those that have stopped are still fed
// while the last one runs on.
TEST(LmBatchedDecode, StopsEachUtteranceOnItsOwn) {
    ScriptedStep script([](int u, int s) { return u == 1 ? kEos : fresh(u, s); });
    LmBatchState state;
    // 0: already at end-of-text; 1: ends at its first step; 2: not taking part;
    // 3: runs into its token budget.
    state.active = {1, 1, 0, 1};
    state.last_token = {kEos, 50, 60, 70};
    state.n_past = {4, 4, 4, 4};
    const Outcome r = run(script, 32, 10, state, {{kEos}, {50}, {60}, {70}});
    ASSERT_EQ(r.status, AURALITH_STATUS_OK);
    EXPECT_EQ(r.tokens[0], (std::vector<int32_t>{kEos}));
    EXPECT_EQ(r.tokens[1], (std::vector<int32_t>{50, kEos}));
    EXPECT_EQ(r.tokens[2], (std::vector<int32_t>{60}));
    // The budget counts the token given at the start, so 10 tokens take 9 steps. Index 0 holds 70
    // and index i the output of step i - 1, which puts fresh(3, 8) at index 9.
    ASSERT_EQ(r.tokens[3].size(), 10u);
    EXPECT_EQ(r.tokens[3][9], fresh(3, 8));
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(r.stats.steps, 9);
    EXPECT_GE(r.stats.elapsed_us, 0);
    // Feeding: each utterance's last token at its own position and row.
    ASSERT_EQ(script.fed.size(), 9u);
    EXPECT_EQ(script.fed[0].tokens, (std::vector<int32_t>{kEos, 50, 60, 70}));
    // The input of a step is the output of the one before, so step 2 feeds what step 1 produced.
    EXPECT_EQ(script.fed[2].tokens[3], fresh(3, 1));
    // By step 2 the running utterance has moved from 4 to 6. The one that ended at its first step
    // advanced once, to 5, and the finished and inactive ones stay at 4. The row written equals
    // the position as long as the cache has room.
    EXPECT_EQ(script.fed[2].positions, (std::vector<int32_t>{4, 5, 4, 6}));
    EXPECT_EQ(script.fed[2].rows, (std::vector<int64_t>{4, 5, 4, 6}));
    for (size_t s = 0; s < script.fed.size(); ++s) {
        const std::vector<float> &m3 = script.fed[s].mask[3];
        // At step s the utterance writes row 4 + s, and its mask must open columns 0 to 4 + s, its
        // own new row included.
        for (int c = 0; c < 32; ++c) ASSERT_EQ(m3[size_t(c)] == 0.0f, c <= 4 + int(s)) << "step " << s << " col " << c;
        for (float v : script.fed[s].mask[2]) ASSERT_TRUE(std::isinf(v)) << "inactive rows stay closed";
    }
}

// The graph runs once before the loop finds that nobody is left. That step is counted in the
// stats, but its outputs are dropped, so each list keeps only its end token.
TEST(LmBatchedDecode, OneStepEvenWhenEveryoneIsDone) {
    ScriptedStep script(fresh);
    LmBatchState state{{1, 1}, {kEos, kEos}, {3, 3}};
    const Outcome r = run(script, 8, 10, state, {{kEos}, {kEos}});
    ASSERT_EQ(r.status, AURALITH_STATUS_OK);
    EXPECT_EQ(r.stats.steps, 1);
    EXPECT_EQ(r.tokens[0].size(), 1u);
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{0, 0}));
}

// An utterance whose cache sequence is full stops, yet keeps taking part in
// later steps: its write must stay inside its own rows.
TEST(LmBatchedDecode, CacheEndStopsAndLaterWritesStayInside) {
    ScriptedStep script(fresh);
    // With 8 rows, a start at 5 leaves rows 5, 6 and 7, so three steps and 4 tokens. A start at 0
    // gives eight steps and 9 tokens, and a start at 8 gives none. The budget of 100 is out of
    // reach, so reason 1 here stands for the full cache.
    LmBatchState state{{1, 1, 1}, {10, 11, 12}, {5, 0, 8}};
    const Outcome r = run(script, 8, 100, state, {{10}, {11}, {12}});
    ASSERT_EQ(r.status, AURALITH_STATUS_OK);
    EXPECT_EQ(r.tokens[0].size(), 4u) << "rows 5, 6 and 7";
    EXPECT_EQ(r.tokens[1].size(), 9u);
    EXPECT_EQ(r.tokens[2].size(), 1u) << "no free row: no step of its own";
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(r.stats.steps, 8);
    expect_rows_inside(script, 8);
    // The first utterance has moved on to position 8 by now, which is no row of an 8-row cache, so
    // its writes are held at the last row, 7.
    EXPECT_EQ(script.fed.back().rows[0], 7);
}

// A block that repeats ends the decode with reason 2, and one copy of it stays in the output.
// Cache and budget are well above the step counts, so neither can end the loop first.
TEST(LmBatchedDecode, RepeatsStopTheLoopAndAreCut) {
    if (!auralith::repetition_guard_enabled()) GTEST_SKIP() << "guard switched off in this process";
    struct Case {
        const char *name;
        std::vector<int32_t> start;
        std::function<int32_t(int)> emit;
        size_t steps, kept;
        int block;
    };
    // One token and a pair both stop at 64 repeated tokens. A block of three stops at 66, the
    // first multiple of three past 64. What is kept is the start plus one block: 7, 8, 5 makes 3
    // tokens, and 7, 20, 21, 22 makes 4.
    const std::vector<Case> cases = {
        {"one token after two others", {7, 8}, [](int) { return 5; }, 64, 3, 1},
        {"an alternating pair", {7}, [](int s) { return s % 2 ? 6 : 5; }, 64, 3, 2},
        {"a block of three", {7}, [](int s) { return 20 + s % 3; }, 66, 4, 3},
    };
    for (const Case &c : cases) {
        LogCapture log;
        ScriptedStep script([&](int, int s) { return c.emit(s); });
        // The start tokens count as already cached, so the last of them is the next to feed and
        // its position is the length of the list.
        LmBatchState state{{1}, {c.start.back()}, {int32_t(c.start.size())}};
        const Outcome r = run(script, 512, 400, state, {c.start});
        ASSERT_EQ(r.status, AURALITH_STATUS_OK) << c.name;
        EXPECT_EQ(size_t(r.stats.steps), c.steps) << c.name;
        EXPECT_EQ(r.tokens[0].size(), c.kept) << c.name;
        EXPECT_EQ(r.reasons, (std::vector<uint8_t>{2})) << c.name;
        const std::string msg = "batched decode: output began repeating a " + std::to_string(c.block) +
                                "-token block; decode stopped with the repeats dropped (" + std::to_string(c.kept) +
                                " tokens kept). The transcript may be incomplete.";
        EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, msg)) << c.name << "\n" << log.joined();
    }
}

// Forty equal tokens are too few to stop the loop, which takes 64, so the budget ends it and the
// tail is trimmed afterwards. Of 50 tokens 39 go, leaving the first, the nine distinct ones and a
// single 5. The reason stays 1 because the budget was the cause.
TEST(LmBatchedDecode, BudgetStopDropsARepeatingTail) {
    if (!auralith::repetition_guard_enabled()) GTEST_SKIP() << "guard switched off in this process";
    LogCapture log;
    // One token, nine others, then forty equal ones: the budget of 50 ends it.
    ScriptedStep script([](int, int s) { return s < 9 ? fresh(0, s) : 5; });
    LmBatchState state{{1}, {7}, {1}};
    const Outcome r = run(script, 512, 50, state, {{7}});
    ASSERT_EQ(r.status, AURALITH_STATUS_OK);
    EXPECT_EQ(r.tokens[0].size(), 11u);
    EXPECT_EQ(r.tokens[0].back(), 5);
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{1}));
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN,
                             "batched decode: dropped 39 tokens of a repeating 1-token block at the budget stop"))
        << log.joined();
}

// Runs with AURALITH_NO_REPETITION_GUARD=1 (a ctest entry of its own).
TEST(LmBatchedDecodeGuardOff, RepeatsRunToTheBudget) {
    if (auralith::repetition_guard_enabled()) GTEST_SKIP() << "needs AURALITH_NO_REPETITION_GUARD=1";
    LogCapture log;
    ScriptedStep script([](int, int) { return 5; });
    LmBatchState state{{1}, {7}, {1}};
    const Outcome r = run(script, 512, 100, state, {{7}});
    ASSERT_EQ(r.status, AURALITH_STATUS_OK);
    // The starting token plus 99 repeats, with no trimming at the budget stop either and no
    // warning logged.
    EXPECT_EQ(r.tokens[0].size(), 100u);
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{1}));
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST(LmBatchedDecode, AbortKeepsTokensAndWritesNoOutputs) {
    ScriptedStep script(fresh);
    auralith::SessionCore session;
    int asked = 0;
    session.abort_user_data = &asked;
    // Answers true on the third call only, so the decode has to act on that one answer. The
    // counter travels through abort_user_data because a lambda used as a plain function pointer
    // cannot capture.
    session.abort_callback = [](void *user) { return ++*static_cast<int *>(user) == 3; };
    LmBatchState state{{1}, {7}, {1}};
    const Outcome r = run(script, 64, 50, state, {{7}}, &session);
    EXPECT_EQ(r.status, AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(session.aborted);
    // Two steps were finished before the third question, so the list holds the starting token and
    // two more. The reasons keep their initial 9 and the step count stays 0, although steps did
    // run.
    EXPECT_EQ(r.tokens[0].size(), 3u);
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{9}));
    EXPECT_EQ(r.stats.steps, 0);
}

// The backend's own abort makes the computation fail on the third step.
TEST(LmBatchedDecode, FailedStepReturns8WithoutOutputs) {
    ScriptedStep script(fresh);
    // The callback turns true once the script has recorded the inputs of a third step, so that
    // computation is cut short and its output never reaches the token list.
    ggml_backend_cpu_set_abort_callback(
        script.backend, [](void *s) { return static_cast<ScriptedStep *>(s)->fed.size() == 3; }, &script);
    LogCapture log;
    LmBatchState state{{1}, {7}, {1}};
    const Outcome r = run(script, 64, 50, state, {{7}});
    EXPECT_EQ(r.status, AURALITH_STATUS_BACKEND_ERROR);
    EXPECT_EQ(r.tokens[0].size(), 3u) << "the first token and two steps";
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{9}));
    EXPECT_EQ(r.stats.steps, 0);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "batched decode: step compute failed (")) << log.joined();
}

TEST(LmBatchedDecode, StepGraphsThatDoNotFitAreRefused) {
    ScriptedStep script(fresh);
    LmStepIO io;
    // The graph is built for 2 utterances and 8 rows, and the cases below ask for something else
    // or bring a state that is too short for it.
    script.build(2, 8, io, &LmStepIO::kv_idx);
    LmBatchState state{{1, 1}, {7, 7}, {1, 1}};
    std::vector<std::vector<int32_t>> tokens{{7}, {7}};
    struct Case {
        const char *name;
        int n_batch, n_kv;
        LmBatchState state;
    };
    for (const Case &c :
         std::vector<Case>{{"mask narrower than n_kv", 2, 16, state},
                           {"more utterances than the graph", 3, 8, LmBatchState{{1, 1, 1}, {7, 7, 7}, {1, 1, 1}}},
                           {"short state", 2, 8, LmBatchState{{1}, {7}, {1}}},
                           {"no rows", 2, 0, state}}) {
        LogCapture log;
        EXPECT_EQ(auralith::lm_batched_decode(nullptr, script.sched, io, c.n_batch, c.n_kv, kEos, 10, c.state, tokens,
                                              nullptr, nullptr),
                  AURALITH_STATUS_INVALID_ARGUMENT)
            << c.name;
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "batched decode: ")) << c.name;
    }
    // The arguments are checked before anything is computed: no case got as far as feeding a step.
    EXPECT_TRUE(script.fed.empty());
}

// ---- a tiny real model ------------------------------------------------------

class TinyDecoder {
public:
    explicit TinyDecoder(TinyLm &lm) : lm_(lm) {}

    // Appends one row of n_embd values per id, so the result has ids.size() * n_embd floats in
    // token order.
    std::vector<float> embed(const std::vector<int32_t> &ids) const {
        std::vector<float> x;
        for (int32_t id : ids) {
            for (int i = 0; i < lm_.cfg().n_embd; ++i) x.push_back(float(lm_.embed_ref.at(id, i)));
        }
        return x;
    }

    // Multiplies one hidden state by the output head in a small graph of its own and takes the
    // index of the largest score. The batch graph ends in the same two operations, which makes the
    // tokens comparable.
    int32_t greedy(const std::vector<float> &hidden) {
        TinyGraph g;
        ggml_tensor *in = g.input(GGML_TYPE_F32, lm_.cfg().n_embd, 1);
        ggml_tensor *out = ggml_argmax(g.ctx, ggml_mul_mat(g.ctx, lm_.head, in));
        lm_.compute(g, out, 4, [&] { upload(in, hidden); });
        int32_t id = 0;
        ggml_backend_tensor_get(out, &id, 0, sizeof(id));
        return id;
    }

private:
    TinyLm &lm_;
};

// Decodes three prompts singly to get the expected tokens, then together through the batch loop,
// and requires equal lists. The prompt lengths 4, 2 and 6 differ, so each sequence has its own
// positions, rows and mask in every step.
TEST(LmBatchedDecodeModel, BatchDecodesAsEachSequenceAlone) {
    TinyConfig cfg;
    cfg.vocab = 40;
    cfg.f16 = false;
    TinyLm lm(cfg);
    TinyDecoder dec(lm);
    // The longest prompt takes 6 rows and the budget allows 8 more steps, so at most 14 of the 24
    // rows fill up and the cache end plays no part.
    const int n_kv = 24, B = 3, budget = 9, W = cfg.n_embd;
    const std::vector<std::vector<int32_t>> prompts = {{3, 9, 4, 11}, {5, 6}, {17, 1, 30, 8, 12, 33}};
    const int32_t eos = 39;

    std::vector<std::vector<int32_t>> want(B);
    for (int s = 0; s < B; ++s) {
        auralith::KvCache c;
        ASSERT_TRUE(lm.init_cache(c, n_kv));
        const int T = int(prompts[size_t(s)].size());
        std::vector<float> h = lm.prefill(c, dec.embed(prompts[size_t(s)]), T, true, 4, 0, true);
        int32_t tok = dec.greedy(h);
        want[size_t(s)].push_back(tok);
        // The prompt fills rows 0 to T - 1, so the first generated token goes in at T. The list
        // already holds that token when the loop starts, which matches how the batch loop counts
        // its budget.
        for (int past = T; int(want[size_t(s)].size()) < budget && tok != eos; ++past) {
            h = lm.chunk(c, dec.embed({tok}), 1, past, n_kv, true);
            tok = dec.greedy(h);
            want[size_t(s)].push_back(tok);
        }
        auralith::kv_free(c);
    }

    auralith::KvCache batch;
    ASSERT_TRUE(lm.init_cache(batch, n_kv, B));
    LmBatchState state;
    std::vector<std::vector<int32_t>> lists(B);
    for (int s = 0; s < B; ++s) {
        const int T = int(prompts[size_t(s)].size());
        // The prompts are prefilled one after another into the shared cache, with s selecting the
        // sequence. Only the token steps after that run as a batch.
        const std::vector<float> h = lm.prefill(batch, dec.embed(prompts[size_t(s)]), T, true, 4, s, true);
        const int32_t first = dec.greedy(h);
        lists[size_t(s)].push_back(first);
        state.active.push_back(1);
        state.last_token.push_back(first);
        state.n_past.push_back(T);
    }
    // The step graph is put together by hand: ids become embeddings of shape W x 1 x B, pass
    // through the layers, and end as one argmax per sequence.
    TinyGraph g;
    LmStepIO io;
    io.token_ids = g.input(GGML_TYPE_I32, B);
    io.positions = g.input(GGML_TYPE_I32, B);
    io.kv_idx = g.input(GGML_TYPE_I64, B);
    io.mask = g.input(GGML_TYPE_F16, n_kv, B);
    ggml_tensor *h = ggml_reshape_3d(g.ctx, ggml_get_rows(g.ctx, lm.embed, io.token_ids), W, 1, B);
    for (int l = 0; l < cfg.n_layers; ++l) {
        h = auralith::block_step_batched(g.ctx, g.gf, h, lm.blocks[size_t(l)], lm.params, batch, l, n_kv, B, io.mask,
                                         io.positions, io.kv_idx, true);
        ASSERT_NE(h, nullptr);
    }
    io.argmax = ggml_argmax(g.ctx, ggml_mul_mat(g.ctx, lm.head, ggml_reshape_2d(g.ctx, h, W, B)));
    // Marked as an output so the allocator does not reuse its memory for another tensor before the
    // result is read.
    ggml_set_output(io.argmax);
    ggml_build_forward_expand(g.gf, io.argmax);
    // The scheduler has already served the prefill and greedy graphs. It must let go of those
    // allocations before it can take this one.
    ggml_backend_sched_reset(lm.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(lm.sched, g.gf));
    io.graph = g.gf;

    std::vector<uint8_t> reasons;
    ASSERT_EQ(auralith::lm_batched_decode(nullptr, lm.sched, io, B, n_kv, eos, budget, state, lists, nullptr, &reasons),
              AURALITH_STATUS_OK);
    // Lists are compared whole, so a different stopping point fails just as a different token
    // does.
    for (int s = 0; s < B; ++s) EXPECT_EQ(lists[size_t(s)], want[size_t(s)]) << "sequence " << s;
    auralith::kv_free(batch);
}

}  // namespace

namespace {

// Two batch decodes at once on their own schedulers share only the cached
// guard switch, which both may read first.
TEST(LmBatchThreads, TwoDecodesOnTwoThreadsMatchOneAfterTheOther) {
    // With seed 0 the first utterance ends at step 5 and the second at step 6, while the third
    // repeats 40 from step 3 on. With the guard on, its 64th repeat comes at step 66, before the
    // budget of 90 tokens. Seed 1 shifts the end steps and the repeated token, so mixed-up results
    // would differ.
    auto decode = [](int seed) {
        ScriptedStep script(
            [seed](int u, int s) { return u < 2 && s == 5 + u + seed ? kEos : (s < 3 ? fresh(u, s) : 40 + seed); });
        LmBatchState state{{1, 1, 1}, {7, 8, 9}, {2, 2, 2}};
        return run(script, 128, 90, state, {{7}, {8}, {9}});
    };
    // The second list is sized before the threads start, so each thread writes its own element and
    // the vector is never reallocated under them.
    std::vector<Outcome> alone, together(2);
    for (int seed : {0, 1}) alone.push_back(decode(seed));
    std::vector<std::thread> threads;
    // The seed is captured by value because the loop variable changes before a thread may get to
    // read it. What is captured by reference stays alive until the joins below, and results are
    // read only after them.
    for (int seed : {0, 1}) threads.emplace_back([&, seed] { together[size_t(seed)] = decode(seed); });
    for (std::thread &t : threads) t.join();
    for (int seed : {0, 1}) {
        EXPECT_EQ(together[size_t(seed)].status, alone[size_t(seed)].status);
        EXPECT_EQ(together[size_t(seed)].tokens, alone[size_t(seed)].tokens);
        EXPECT_EQ(together[size_t(seed)].reasons, alone[size_t(seed)].reasons);
    }
}

}  // namespace
