// The encoder-decoder batch loop driven by a scripted step graph: the shared
// prompt, window growth, per-utterance stops, the capacity, the guard, and
// failures of the builder, the computation and the abort check.
#include "decode/encdec_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "log_capture.h"
#include "runtime/env.h"
#include "runtime/session.h"
#include "test_lm_batch_script.h"

namespace {

using auralith::EncDecStepIO;

constexpr int32_t kEos = 3;
const std::vector<int32_t> kPrompt = {100, 101, 102};

// Gives a distinct id per utterance and step while s stays below 100, for example fresh(2, 5) =
// 1205. It does not produce kEos or a repeat, so decoding ends by budget or capacity unless a
// script says otherwise. Steps count from 0 and include the prompt, so with three prompt tokens
// the first answer is the one for step 2.
int32_t fresh(int u, int s) { return 1000 + 100 * u + s; }

// The 9 and the -1 are marker values: a test that still finds them knows the decoder did not write
// these outputs.
struct Outcome {
    auralith_status status = AURALITH_STATUS_OK;
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> reasons{9};
    int32_t positions = -1;
};

// Joins the scripted graph to the decoder under test and counts how often a graph is built.
struct Loop {
    explicit Loop(std::function<int32_t(int, int)> next) : script(std::move(next)) {}

    // n_kv is the starting window, max_new the budget per utterance and kv_cap the upper limit of
    // the cache. The ok flags are passed on at whatever length they have, which lets a test hand
    // over too few.
    Outcome run(int n, std::vector<uint8_t> ok, int n_kv, int max_new, int kv_cap,
                auralith::SessionCore *session = nullptr, std::vector<int32_t> prompt = kPrompt) {
        Outcome o;
        o.tokens.resize(size_t(n));
        auto builder = [&](int32_t window, EncDecStepIO &io) -> auralith_status {
            ++builds;
            // builds is already at least 1 here, so the default fail_build_at of 0 does not match
            // and no build fails.
            if (fail_build_at == builds) return fail_status;
            script.build(n, window, io, &EncDecStepIO::cache_rows);
            return AURALITH_STATUS_OK;
        };
        o.status = auralith::encdec_batched_decode(session, script.sched, builder, prompt, int32_t(prompt.size()), n_kv,
                                                   max_new, kv_cap, kEos, n, ok, o.tokens, &o.positions, &o.reasons);
        return o;
    }

    ScriptedStep script;
    int builds = 0;
    int fail_build_at = 0;
    auralith_status fail_status = AURALITH_STATUS_OK;
};

TEST(EncDecBatchedDecode, PromptIsSharedThenEachUtteranceDecodesGreedily) {
    // 0 ends at its third token; 1 is not decoded; 2 runs into the budget.
    Loop loop([](int u, int s) { return u == 0 && s == 4 ? kEos : fresh(u, s); });
    // Budget 6 with a starting window of 4, so the run has to widen its cache once.
    const Outcome o = loop.run(3, {1, 0, 1}, 4, 6, 64);
    ASSERT_EQ(o.status, AURALITH_STATUS_OK);
    EXPECT_EQ(o.tokens[0], (std::vector<int32_t>{fresh(0, 2), fresh(0, 3)}));
    EXPECT_TRUE(o.tokens[1].empty());
    EXPECT_EQ(o.tokens[2],
              (std::vector<int32_t>{fresh(2, 2), fresh(2, 3), fresh(2, 4), fresh(2, 5), fresh(2, 6), fresh(2, 7)}));
    // Reason 0 is an end-of-text stop and 1 the budget. The utterance that was not decoded also
    // reports 0.
    EXPECT_EQ(o.reasons, (std::vector<uint8_t>{0, 0, 1}));
    // Three prompt steps plus six tokens minus one: the last token is chosen but not fed back.
    EXPECT_EQ(o.positions, 8);
    const auto &fed = loop.script.fed;
    ASSERT_EQ(fed.size(), 8u);
    // The prompt goes to all three rows, including the one that is not decoded.
    for (int s = 0; s < 3; ++s) EXPECT_EQ(fed[size_t(s)].tokens, std::vector<int32_t>(3, kPrompt[size_t(s)]));
    // Done or not decoded: fed end-of-text; the others their last token.
    EXPECT_EQ(fed[3].tokens, (std::vector<int32_t>{fresh(0, 2), kEos, fresh(2, 2)}));
    // Utterance 0 answered end-of-text at step 4, so from step 5 on its row is only padding, while
    // utterance 2 is fed its token from step 4.
    EXPECT_EQ(fed[5].tokens, (std::vector<int32_t>{kEos, kEos, fresh(2, 4)}));
    for (size_t s = 0; s < fed.size(); ++s) {
        // The utterances advance in lockstep: at step s all of them use position s and write cache
        // row s, whether or not they are still decoding.
        EXPECT_EQ(fed[s].positions, std::vector<int32_t>(3, int32_t(s)));
        EXPECT_EQ(fed[s].rows, std::vector<int64_t>(3, int64_t(s)));
        // Every row, the undecoded one too, is open up to this position.
        for (const std::vector<float> &row : fed[s].mask) {
            // The mask is additive, so 0 marks an open column. At step 2, columns 0 to 2 are open
            // and the later ones closed.
            for (size_t c = 0; c < row.size(); ++c) ASSERT_EQ(row[c] == 0.0f, c <= s) << "step " << s << " col " << c;
        }
    }
    // Four rows hold steps 0 to 3; step 4 needs a fifth, so the window doubles to 8, which lasts
    // through step 7.
    EXPECT_EQ(loop.script.windows, (std::vector<int>{4, 8}));
}

TEST(EncDecBatchedDecode, WindowDoublesUpToTheCapacity) {
    Loop loop(fresh);
    const Outcome o = loop.run(2, {1, 1}, 2, 100, 20);
    ASSERT_EQ(o.status, AURALITH_STATUS_OK);
    // Doubling 16 would give 32, which is held to the capacity of 20.
    EXPECT_EQ(loop.script.windows, (std::vector<int>{2, 4, 8, 16, 20}));
    EXPECT_EQ(o.positions, 20);
    EXPECT_EQ(o.reasons, (std::vector<uint8_t>{1, 1}));
    // Steps 2 to 19 yield one token each. That is one more than the 17 rows left after the prompt,
    // because the final token needs no row.
    EXPECT_EQ(o.tokens[0].size(), 18u);
    for (const auto &f : loop.script.fed) {
        for (int64_t r : f.rows) ASSERT_LT(r, 20);
    }
}

TEST(EncDecBatchedDecode, BudgetOfOneRunsThePromptOnly) {
    Loop loop([](int u, int s) { return u == 1 ? kEos : fresh(u, s); });
    // The last prompt step already yields the first token, so a budget of 1 needs no further step.
    // Utterance 1 answers end-of-text there and finishes empty with reason 0, not 1.
    const Outcome o = loop.run(2, {1, 1}, 8, 1, 64);
    ASSERT_EQ(o.status, AURALITH_STATUS_OK);
    EXPECT_EQ(loop.script.fed.size(), 3u);
    EXPECT_EQ(o.tokens[0], (std::vector<int32_t>{fresh(0, 2)}));
    EXPECT_TRUE(o.tokens[1].empty());
    EXPECT_EQ(o.reasons, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(o.positions, 3);
}

TEST(EncDecBatchedDecode, CapacityJustPastThePromptStopsWithReason1) {
    Loop loop(fresh);
    // The capacity is 6 and the requested window 64, so the only graph is built with 6 rows. Steps
    // 2 to 5 give four tokens, and running out of rows reports the same reason as the budget.
    const Outcome o = loop.run(1, {1}, 64, 1000, int(kPrompt.size()) + 3);
    ASSERT_EQ(o.status, AURALITH_STATUS_OK);
    EXPECT_EQ(o.tokens[0].size(), 4u);
    EXPECT_EQ(o.reasons, (std::vector<uint8_t>{1}));
    EXPECT_EQ(o.positions, 6);
    EXPECT_EQ(loop.script.windows, (std::vector<int>{6}));
}

TEST(EncDecBatchedDecode, EveryoneAtEndOfTextStopsEarly) {
    // Utterance 0 ends at step 3 with one token, utterance 1 at step 4 with two. The loop stops
    // after those five steps although the budget is 50.
    Loop loop([](int u, int s) { return s == 3 + u ? kEos : fresh(u, s); });
    const Outcome o = loop.run(2, {1, 1}, 16, 50, 64);
    ASSERT_EQ(o.status, AURALITH_STATUS_OK);
    EXPECT_EQ(o.reasons, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(o.tokens[0].size(), 1u);
    EXPECT_EQ(o.tokens[1].size(), 2u);
    EXPECT_EQ(loop.script.fed.size(), 5u);
}

TEST(EncDecBatchedDecode, RepeatingOutputIsCutToOneBlock) {
    // The switch holds for the whole process, so this test and the guard-off test below cannot
    // both run in one; each skips itself in the other's setting.
    if (!auralith::repetition_guard_enabled()) GTEST_SKIP() << "guard switched off in this process";
    LogCapture log;
    // Utterance 0 repeats one token; 1 ends at the budget on a pair repeating
    // too briefly for the loop but enough for the budget check.
    Loop loop([](int u, int s) {
        if (u == 0) return 7;
        // The first token comes at step 2, so steps 2 to 11 give the ten fresh ones and steps 12
        // to 71 fill the budget of 70 with 9, 8, 9, 8 and so on.
        return s < 12 ? fresh(1, s) : (s % 2 ? 8 : 9);
    });
    const Outcome o = loop.run(2, {1, 1}, 16, 70, 512);
    ASSERT_EQ(o.status, AURALITH_STATUS_OK);
    EXPECT_EQ(o.tokens[0], (std::vector<int32_t>{7}));
    // Reason 2 is a stop made by the guard. Utterance 1 keeps reason 1 although its tail is
    // trimmed, because the budget is what ended it.
    EXPECT_EQ(o.reasons, (std::vector<uint8_t>{2, 1}));
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN,
                             "batched decode: output began repeating a 1-token block; decode stopped with the repeats "
                             "dropped (1 tokens kept). The transcript may be incomplete."))
        << log.joined();
    // 10 fresh tokens then 60 of the pair: 58 dropped, one pair kept.
    EXPECT_EQ(o.tokens[1].size(), 12u);
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN,
                             "batched decode: dropped 58 tokens of a repeating 2-token block at the budget stop"))
        << log.joined();
}

// Runs with AURALITH_NO_REPETITION_GUARD=1 (a ctest entry of its own).
TEST(EncDecBatchedDecodeGuardOff, RepeatingOutputRunsToTheBudget) {
    if (auralith::repetition_guard_enabled()) GTEST_SKIP() << "needs AURALITH_NO_REPETITION_GUARD=1";
    Loop loop([](int, int) { return 7; });
    const Outcome o = loop.run(1, {1}, 16, 80, 512);
    ASSERT_EQ(o.status, AURALITH_STATUS_OK);
    // The same constant output that the guard would cut to one token is kept in full, all 80 of
    // it.
    EXPECT_EQ(o.tokens[0], std::vector<int32_t>(80, 7));
    EXPECT_EQ(o.reasons, (std::vector<uint8_t>{1}));
}

// Reasons and positions must keep their marker values on failure. The token lists are different:
// they grow as decoding goes on and keep what was chosen before the failure.
TEST(EncDecBatchedDecode, FailuresLeaveTheOutArgumentsAlone) {
    struct Case {
        const char *name;
        int fail_build_at;
        auralith_status build_status;
        bool abort;
        auralith_status want;
        const char *message;  // null: none at level 3
    };
    // With a starting window of 4, build 1 happens before any step and build 2 is the widening to
    // 8 rows at step 4. Of the failing builds, only out of memory is expected to log an error
    // here.
    const std::vector<Case> cases = {
        {"first build fails", 1, AURALITH_STATUS_UNSUPPORTED_ARCHITECTURE, false,
         AURALITH_STATUS_UNSUPPORTED_ARCHITECTURE, nullptr},
        {"wider build out of memory", 2, AURALITH_STATUS_OUT_OF_MEMORY, false, AURALITH_STATUS_OUT_OF_MEMORY,
         "batched decode: step graph allocation failed — out of memory. Lower auralith_session_params.n_ctx or the "
         "batch size."},
        {"wider build fails otherwise", 2, AURALITH_STATUS_BACKEND_ERROR, false, AURALITH_STATUS_BACKEND_ERROR,
         nullptr},
        {"abort", 0, AURALITH_STATUS_OK, true, AURALITH_STATUS_ABORTED, nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log;
        Loop loop(fresh);
        loop.fail_build_at = c.fail_build_at;
        loop.fail_status = c.build_status;
        auralith::SessionCore session;
        int asked = 0;
        if (c.abort) {
            session.abort_user_data = &asked;
            // Answers true on the sixth call alone. Steps 0 to 4 are finished by then, and steps
            // 2, 3 and 4 each left a token, which gives the three checked below.
            session.abort_callback = [](void *user) { return ++*static_cast<int *>(user) == 6; };
        }
        const Outcome o = loop.run(1, {1}, 4, 50, 64, &session);
        EXPECT_EQ(o.status, c.want) << c.name;
        EXPECT_EQ(o.reasons, (std::vector<uint8_t>{9})) << c.name;
        EXPECT_EQ(o.positions, -1) << c.name;
        EXPECT_EQ(session.aborted, c.abort) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.message)) << c.name << "\n" << log.joined();
        } else {
            // A null message demands that no error line was logged at all, not merely that some
            // text is absent.
            for (const auto &[level, text] : log.lines())
                EXPECT_NE(level, AURALITH_LOG_ERROR) << c.name << ": " << text;
        }
        if (c.abort) EXPECT_EQ(o.tokens[0].size(), 3u) << "tokens up to the abort stay";
    }
}

// The backend's own abort makes the computation of the fifth step fail.
TEST(EncDecBatchedDecode, FailedStepReturns8WithoutOutputs) {
    Loop loop(fresh);
    // ggml's CPU backend asks this callback during a computation and fails it on true. The
    // script's record reaches five entries in the fifth step, so the answers of steps 2 and 3 are
    // kept and that of step 4 is lost.
    ggml_backend_cpu_set_abort_callback(
        loop.script.backend, [](void *s) { return static_cast<ScriptedStep *>(s)->fed.size() == 5; }, &loop.script);
    LogCapture log;
    const Outcome o = loop.run(1, {1}, 16, 50, 64);
    EXPECT_EQ(o.status, AURALITH_STATUS_BACKEND_ERROR);
    EXPECT_EQ(o.tokens[0].size(), 2u) << "the first token and one generated";
    EXPECT_EQ(o.reasons, (std::vector<uint8_t>{9}));
    EXPECT_EQ(o.positions, -1);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "batched decode: step compute failed (")) << log.joined();
}

TEST(EncDecBatchedDecode, ArgumentsThatWouldIndexPastTheCacheAreRefused) {
    struct Case {
        const char *name;
        int n, n_kv, max_new, kv_cap;
        std::vector<uint8_t> ok;
        std::vector<int32_t> prompt;
    };
    // Every case breaks one condition and leaves the other arguments usable, so a refusal can be
    // traced to that condition.
    const std::vector<Case> cases = {
        {"prompt longer than the cache", 1, 4, 10, 2, {1}, kPrompt},
        {"empty prompt", 1, 4, 10, 64, {1}, {}},
        {"window of zero rows", 1, 0, 10, 64, {1}, kPrompt},
        {"no tokens to generate", 1, 4, 0, 64, {1}, kPrompt},
        {"fewer ok flags than utterances", 2, 4, 10, 64, {1}, kPrompt},
    };
    for (const Case &c : cases) {
        LogCapture log;
        Loop loop(fresh);
        const Outcome o = loop.run(c.n, c.ok, c.n_kv, c.max_new, c.kv_cap, nullptr, c.prompt);
        EXPECT_EQ(o.status, AURALITH_STATUS_INVALID_ARGUMENT) << c.name;
        // No build means the check came before any graph or cache was set up.
        EXPECT_EQ(loop.builds, 0) << c.name;
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "batched decode: ")) << c.name;
    }
    {  // A window wider than the capacity is held to it.
        Loop loop(fresh);
        // Three prompt tokens and a budget of 4 need 3 + 4 - 1 = 6 steps, which fit the 8 rows, so
        // one build is enough.
        const Outcome o = loop.run(1, {1}, 64, 4, 8);
        EXPECT_EQ(o.status, AURALITH_STATUS_OK);
        EXPECT_EQ(loop.script.windows, (std::vector<int>{8}));
    }
}

}  // namespace

namespace {

// A step graph whose output is logits [V, n]: the scripted id of each
// utterance scores 1, every other id 0.
class LogitsStep : public ScriptGraph {
public:
    // Scripted ids must lie in 0 to 7; for any other id the whole row would be zero.
    static constexpr int kVocab = 8;
    explicit LogitsStep(std::function<int32_t(int u, int step)> next) : next_(std::move(next)) {}

    void build(int n, int n_kv, EncDecStepIO &io) {
        const Inputs in = fresh_inputs(n, n_kv);
        ggml_tensor *args[] = {in.tokens, in.positions, in.rows, in.mask};
        // Passes this as the callback's user pointer, so the object must stay alive and in place
        // while the graph can be computed. The output has kVocab values per utterance, one row
        // after another.
        ggml_tensor *out = ggml_custom_4d(ctx_, GGML_TYPE_F32, kVocab, n, 1, 1, args, 4, &LogitsStep::op, 1, this);
        ggml_cgraph *gf = allocated_graph(out);
        // The null leaves the argmax output unset, so the decoder has to hand logits to the rules.
        io = EncDecStepIO{in.tokens, in.positions, in.rows, in.mask, nullptr, out, gf};
    }

    // Kept across rebuilds, so the step count carries on when the window widens.
    std::vector<std::vector<int32_t>> fed;  // tokens of every computed step

private:
    static void op(ggml_tensor *dst, int ith, int, void *user) {
        // Only the first worker does the work, so a step is recorded once.
        if (ith != 0) return;
        auto *self = static_cast<LogitsStep *>(user);
        const int n = int(dst->ne[1]);
        // Source 0 is the token input, the first entry of args in build.
        const auto *tok = static_cast<const int32_t *>(dst->src[0]->data);
        self->fed.emplace_back(tok, tok + n);
        // Taken after the append, so the first computed step is 0.
        const int step = int(self->fed.size()) - 1;
        auto *out = static_cast<float *>(dst->data);
        for (int u = 0; u < n; ++u) {
            // Rows are contiguous: id 3 of utterance 2 sits at 2 * 8 + 3 = 19.
            for (int v = 0; v < kVocab; ++v) out[u * kVocab + v] = v == self->next_(u, step) ? 1.0f : 0.0f;
        }
    }

    std::function<int32_t(int u, int step)> next_;
};

// Row u starts at u * n_vocab. On a tie max_element returns the first maximum, so the lowest id
// wins.
int32_t best_of(const auralith::LockstepOut &out, size_t u) {
    const float *row = out.logits + u * size_t(out.n_vocab);
    return int32_t(std::max_element(row, row + out.n_vocab) - row);
}

// The family's own choice over logits rows: per-utterance prompts, a look at
// every prompt step, and an utterance that ends on a token other than the
// end-of-text id.
TEST(LockstepDecode, FamilyRulesChooseFromLogitsRows) {
    constexpr int32_t kEnd = 7, kStop = 6;
    // Step s answers for position s + 1. 0 ends at end-of-text after two
    // tokens, 1 is stopped by its rule, 2 is not decoded.
    LogitsStep script([](int u, int s) {
        // The 5 answers a step inside the prompt and must not be chosen, which the expected lists
        // confirm by leaving it out.
        if (s == 0) return 5;
        if (s == 1) return 2;
        if (u == 0) return s == 2 ? 3 : kEnd;
        return kStop;
    });
    const std::vector<std::vector<int32_t>> prompts = {{4, 1}, {4, 2}, {4, 3}};
    std::vector<std::vector<int32_t>> chosen(3);
    std::vector<int> seen;
    auralith::LockstepRules rules;
    rules.label = "family batch";
    // Also called for the utterance that is not decoded, as the third column of the fed tokens
    // shows.
    rules.prompt_token = [&](size_t u, int32_t pos) { return prompts[u][size_t(pos)]; };
    rules.after_prompt_step = [&](int32_t pos, const auralith::LockstepOut &out) {
        seen.push_back(pos);
        EXPECT_EQ(out.n_vocab, LogitsStep::kVocab);
        EXPECT_EQ(out.argmax, nullptr);
    };
    // Returning false ends the utterance. The end-of-text id is dropped before it is stored, while
    // kStop is stored first and then ends it, so a family can keep its closing token.
    rules.choose = [&](size_t u, const auralith::LockstepOut &out, bool first, int32_t &next) {
        next = best_of(out, u);
        EXPECT_EQ(first, chosen[u].empty());
        if (next == kEnd) return false;
        chosen[u].push_back(next);
        return next != kStop;
    };
    const auto builder = [&](int32_t n_kv, EncDecStepIO &io) {
        script.build(3, n_kv, io);
        return AURALITH_STATUS_OK;
    };
    // Input and output at once: a flag set on entry skips the utterance, and the loop sets the
    // others as they end.
    std::vector<uint8_t> done = {0, 0, 1};
    int32_t positions = -1;
    // The arguments after the rules are the prompt length 2, the first window, the budget 10, the
    // capacity 64, the id fed to ended utterances and the batch size 3.
    ASSERT_EQ(auralith::lockstep_decode(nullptr, script.sched, builder, rules, 2, auralith::lockstep_first_window(64),
                                        10, 64, kEnd, 3, done, &positions),
              AURALITH_STATUS_OK);
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
    EXPECT_EQ(chosen[0], (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(chosen[1], (std::vector<int32_t>{2, kStop}));
    EXPECT_TRUE(chosen[2].empty());
    EXPECT_EQ(done, (std::vector<uint8_t>{1, 1, 1}));
    // Two prompt steps, then step 2, where utterance 1 stops, and step 3, where utterance 0
    // reaches end-of-text.
    EXPECT_EQ(positions, 4);
    ASSERT_EQ(script.fed.size(), 4u);
    EXPECT_EQ(script.fed[0], (std::vector<int32_t>{4, 4, 4}));
    EXPECT_EQ(script.fed[1], (std::vector<int32_t>{1, 2, 3}));  // every utterance is fed its own prompt
    EXPECT_EQ(script.fed[2], (std::vector<int32_t>{2, 2, kEnd}));
    EXPECT_EQ(script.fed[3], (std::vector<int32_t>{3, kEnd, kEnd}));  // ended ones: end-of-text
}

// A prompt longer than the cache would be written past its end: refused
// before any graph is built.
TEST(LockstepDecode, PromptBeyondTheCacheIsRefused) {
    LogitsStep script([](int, int) { return 1; });
    int builds = 0;
    auralith::LockstepRules rules;
    rules.label = "family batch";
    rules.prompt_token = [](size_t, int32_t) { return 1; };
    // The comma expression sets the token and then returns true, so this rule would never end an
    // utterance by itself.
    rules.choose = [](size_t, const auralith::LockstepOut &, bool, int32_t &next) { return next = 1, true; };
    const auto builder = [&](int32_t n_kv, EncDecStepIO &io) {
        ++builds;
        script.build(1, n_kv, io);
        return AURALITH_STATUS_OK;
    };
    std::vector<uint8_t> done = {0};
    LogCapture log;
    // A prompt of 9 against a window and capacity of 8; the final null shows that the position
    // count is optional in this call.
    EXPECT_EQ(auralith::lockstep_decode(nullptr, script.sched, builder, rules, 9, 8, 4, 8, 0, 1, done, nullptr),
              AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(builds, 0);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "family batch: prompt, budget or window does not fit"));
}

}  // namespace
