// The parakeet vocabulary booster (its automaton and how a run's terms become
// one) and the result assembly from token records.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "parakeet_assemble.h"
#include "parakeet_boost.h"
#include "parakeet_hparams.h"
#include "runtime/session.h"
#include "tokenizer_fixtures.h"

namespace {

using namespace auralith::parakeet;
using auralith::DecodedToken;
using auralith::Tokenizer;

// ---- The automaton ----------------------------------------------------

// Each token's change when boosted from the state after path (V = 6, blank 5).
std::vector<float> deltas(const VocabularyBooster &b, const std::vector<int32_t> &path) {
    // The walk starts at the root, state 0, and each step feeds the state just returned back into
    // advance, so an empty path leaves the root.
    int32_t node = 0;
    for (int32_t t : path) node = b.advance(node, t);
    // The scores start at zero because boost changes them in place, so what is left in v is the
    // change alone, with penalties showing as negative values.
    std::vector<float> v(6, 0.0f);
    b.boost(node, v.data(), 6, 5);
    return v;
}

// A phrase's first token earns nothing and each later one earns 3. While a phrase is unfinished,
// the tokens that do not continue it lose what the path has earned: after A B of A B C, C gets +3
// and the others get -3. After A alone nothing has been earned, so the others stay at 0. Once a
// phrase is complete its bonus is settled and leaving costs nothing. Index 5 is the blank and
// stays at 0 in every row, even where the other tokens are penalised.
TEST(ParakeetBooster, BonusesAlongThePhrases) {
    const int32_t A = 0, B = 1, C = 2;
    struct Case {
        const char *what;
        std::vector<std::vector<int32_t>> phrases;
        std::vector<int32_t> path;
        std::vector<float> want;
    } cases[] = {
        {"single token, root", {{C}}, {}, {0, 0, 0, 0, 0, 0}},
        {"single token, after it", {{C}}, {C}, {0, 0, 0, 0, 0, 0}},
        {"A B at the root", {{A, B}}, {}, {0, 0, 0, 0, 0, 0}},
        {"A B after A: B earns the bonus", {{A, B}}, {A}, {0, 3, 0, 0, 0, 0}},
        {"A B complete: the bonus is kept", {{A, B}}, {A, B}, {0, 0, 0, 0, 0, 0}},
        {"A B C after A B: the rest give it back", {{A, B, C}}, {A, B}, {-3, -3, 3, -3, -3, 0}},
        {"A B C after A then a break", {{A, B, C}}, {A, C}, {0, 0, 0, 0, 0, 0}},
        {"A B and B C after A B: C through the failure link", {{A, B}, {B, C}}, {A, B}, {0, 0, 3, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        // A new booster for each row keeps one row's phrases out of the next row's automaton.
        VocabularyBooster b;
        b.build(c.phrases);
        EXPECT_EQ(deltas(b, c.path), c.want) << c.what;
    }
}

TEST(ParakeetBooster, Structure) {
    VocabularyBooster single;
    single.build({{4}});
    // The two nodes are the root and the one token. That token is the first of its phrase, so its
    // score is 0, yet the booster still counts as in use.
    ASSERT_EQ(single.nodes().size(), 2u);
    EXPECT_EQ(single.nodes()[1].score, 0.0f);
    EXPECT_TRUE(single.in_use());

    VocabularyBooster none;
    // Empty phrases add no nodes to match, so a list holding nothing else leaves the booster
    // unused.
    none.build({{}, {}});
    EXPECT_FALSE(none.in_use());

    // A B and B C share nothing but the failure link from A B to B.
    VocabularyBooster b;
    b.build({{0, 1}, {1, 2}});
    // Here ab is the state after tokens 0 and 1, and bn the state after token 1 taken straight
    // from the root.
    const int32_t ab = b.advance(b.advance(0, 0), 1);
    const int32_t bn = b.advance(0, 1);
    EXPECT_EQ(b.nodes()[size_t(ab)].fail, bn);
    // Two tokens complete this phrase and only the second earns, so the output is 3.
    EXPECT_EQ(b.nodes()[size_t(ab)].output, 3.0f);
    // Token 2 does not continue the first phrase, so the step goes by way of bn and must land in
    // the same state as stepping from bn itself.
    EXPECT_EQ(b.advance(ab, 2), b.advance(bn, 2));
    EXPECT_EQ(b.advance(ab, 4), 0);  // nothing continues: the root
    EXPECT_EQ(b.advance(99, 0), 0);  // a state it never gave
    // Each node's transitions must be in strictly ascending token order. The strict comparison
    // also rules out two entries for the same token.
    for (int32_t n = 0; n < int32_t(b.nodes().size()); ++n) {
        const auto &table = b.transitions(n);
        for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].token, table[i].token);
    }
}

// ---- A run's terms ----------------------------------------------------

constexpr const char *kMark = "\xE2\x96\x81";

// Builds a unigram tokenizer of single characters plus the word mark. The characters it lacks
// matter as much as those it has: there is no z, which is what makes "zebra" and "zz" unwritable
// in the tests below.
Tokenizer letters() {
    std::vector<std::string> pieces = {kMark};
    for (const char *p : {"g", "d", "a", "n", "s", "k", "G", "h", "e", "l", "o", "H", "1", "b", "c"})
        pieces.push_back(p);
    pieces.push_back("<unk>");
    std::vector<int32_t> types(pieces.size(), 1);
    // Type 2 is SentencePiece's unknown type. It has to fall on the last entry, where "<unk>" was
    // just pushed.
    types.back() = 2;
    return tokfix::load({"unigram", "", pieces, {}, types, {}});
}

std::vector<int32_t> encode(const Tokenizer &tok, const std::string &text) {
    std::vector<int32_t> ids;
    // This is EXPECT rather than ASSERT because a fatal assertion returns without a value and so
    // cannot be used in a function that returns one.
    EXPECT_EQ(auralith::sentencepiece_encode(tok, text, ids, 0, -1, true), AURALITH_STATUS_OK);
    return ids;
}

// True when the encoding of text ends a phrase of the booster.
bool is_phrase(const VocabularyBooster &b, const Tokenizer &tok, const std::string &text) {
    const std::vector<int32_t> ids = encode(tok, text);
    int32_t node = 0;
    for (int32_t id : ids) {
        const int32_t next = b.advance(node, id);
        // Reaching the root means that no phrase continues with this token, so the text cannot be
        // one.
        if (next == 0) return false;
        node = next;
    }
    // A phrase of n tokens earns 3 for each token after the first, so five tokens must end on an
    // output of exactly 12. An empty encoding never counts as a phrase.
    return !ids.empty() && b.nodes()[size_t(node)].output == 3.0f * float(ids.size() - 1);
}

// The record holds a pointer into terms, not a copy, so the vector must outlive every use of the
// result. A temporary passed in lasts until the end of the full expression, which covers a build
// call written around it.
auralith_run_params with_terms(const std::vector<const char *> &terms) {
    auralith_run_params p{};
    p.struct_size = sizeof(p);
    p.vocabulary = terms.data();
    p.n_vocabulary = int32_t(terms.size());
    return p;
}

// A term is matched as given and with the case of its first letter switched, in either direction.
// A leading blank in the term makes no difference to the phrases.
TEST(ParakeetBooster, TermsAndTheirCaseVariants) {
    const Tokenizer tok = letters();
    struct Case {
        const char *term;
        std::vector<std::string> phrases, not_phrases;
    } cases[] = {
        {"gdansk", {"gdansk", "Gdansk"}, {}},
        {"Gdansk", {"Gdansk", "gdansk"}, {}},
        {" hello", {"hello", "Hello"}, {}},
        {"1abc", {"1abc"}, {"1Abc"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.term);
        const std::vector<const char *> terms = {c.term};
        // The booster is new for each term because one that already holds an automaton could hide
        // a variant that was not added.
        VocabularyBooster booster;
        // The capture must exist before the build call, since the check below relies on it to show
        // that no warning was logged.
        LogCapture log;
        const VocabularyBooster *b = build_vocabulary_booster(booster, tok, HEAD_TDT, with_terms(terms));
        ASSERT_EQ(b, &booster);
        EXPECT_TRUE(log.lines().empty()) << log.joined();
        for (const std::string &p : c.phrases) EXPECT_TRUE(is_phrase(booster, tok, p)) << p;
        for (const std::string &p : c.not_phrases) EXPECT_FALSE(is_phrase(booster, tok, p)) << p;
    }
    // A term that begins with a digit adds no variant: one path, one node per token.
    VocabularyBooster booster;
    const std::vector<const char *> digit = {"1abc"};
    build_vocabulary_booster(booster, tok, HEAD_RNNT, with_terms(digit));
    // The one extra node is the root. A second spelling would have branched off and added nodes of
    // its own. This call also covers the RNNT head.
    EXPECT_EQ(booster.nodes().size(), encode(tok, "1abc").size() + 1);
}

// One booster passes through all the steps, so their order matters: each check of what is kept,
// reused or replaced depends on the state left by the build before it.
TEST(ParakeetBooster, WhatARunGets) {
    const Tokenizer tok = letters();
    const std::vector<const char *> terms = {"gdansk", nullptr, "", "hello"};
    VocabularyBooster booster;
    LogCapture log;

    // CTC heads never boost, without a word.
    EXPECT_EQ(build_vocabulary_booster(booster, tok, HEAD_CTC, with_terms(terms)), nullptr);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(booster.in_use());

    // NULL and empty entries are skipped; the same terms again reuse the automaton.
    ASSERT_EQ(build_vocabulary_booster(booster, tok, HEAD_TDT, with_terms(terms)), &booster);
    // The stored list holds just the usable terms, in the order given.
    EXPECT_EQ(booster.terms, (std::vector<std::string>{"gdansk", "hello"}));
    const uint64_t built = booster.generation;
    EXPECT_EQ(build_vocabulary_booster(booster, tok, HEAD_TDT, with_terms(terms)), &booster);
    // An unchanged generation shows that the second call did not rebuild.
    EXPECT_EQ(booster.generation, built);

    // A run without terms uses none and leaves the stored one alone.
    EXPECT_EQ(build_vocabulary_booster(booster, tok, HEAD_TDT, with_terms({})), nullptr);
    EXPECT_EQ(booster.generation, built);
    EXPECT_TRUE(booster.in_use());

    // A term the model cannot write is skipped with a warning; the rest stay.
    const std::vector<const char *> unwritable = {"zebra", "hello"};
    ASSERT_EQ(build_vocabulary_booster(booster, tok, HEAD_TDT, with_terms(unwritable)), &booster);
    // A different term list forces a rebuild, which raises the generation.
    EXPECT_GT(booster.generation, built);
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN,
                             "parakeet: vocabulary term 'zebra' has characters the model cannot write; skipped"));
    EXPECT_TRUE(is_phrase(booster, tok, "hello"));
    // A rebuild replaces the old phrases and does not add to them, so a term from the earlier run
    // no longer matches.
    EXPECT_FALSE(is_phrase(booster, tok, "gdansk"));

    // Nothing writable: no booster.
    const std::vector<const char *> none = {"zz"};
    EXPECT_EQ(build_vocabulary_booster(booster, tok, HEAD_TDT, with_terms(none)), nullptr);

    // A tokenizer that cannot encode: a warning, no booster, the stored one unchanged.
    ASSERT_EQ(build_vocabulary_booster(booster, tok, HEAD_TDT, with_terms(terms)), &booster);
    const uint64_t kept = booster.generation;
    Tokenizer raw;
    ASSERT_EQ(auralith::tokenizer_set_pieces(raw, {"a", "b"}, -1, -1, -1, -1), AURALITH_STATUS_OK);
    // Earlier steps have already logged warnings, so the log is emptied to leave just what the
    // next call writes.
    log.clear();
    // The terms passed here differ from the stored ones, so an unchanged booster cannot be
    // explained by the reuse of equal terms.
    EXPECT_EQ(build_vocabulary_booster(booster, raw, HEAD_TDT, with_terms(unwritable)), nullptr);
    EXPECT_TRUE(
        log.contains(AURALITH_LOG_WARN, "parakeet: this tokenizer cannot encode vocabulary terms; ignoring them"));
    EXPECT_EQ(booster.generation, kept);
    EXPECT_EQ(booster.terms, (std::vector<std::string>{"gdansk", "hello"}));
}

// ---- Result assembly --------------------------------------------------

enum : int32_t { THE, CAT, S, UNK, EN_US, MARK, TWO_BLANKS, AB, CD, CTL };

// A piece's position in this list is its token id, so the order must match the enum above, and the
// type list must stay in step too. "<en-US>" has the ordinary type 1 and is still filtered from
// results, so the type alone does not decide what is dropped.
Tokenizer pieces() {
    const std::string m = kMark;
    return tokfix::load({"unigram",
                         "",
                         {m + "the", m + "cat", "s", "<unk>", "<en-US>", m, m + m, "ab", "cd", "<|ctl|>"},
                         {},
                         {1, 1, 1, 2, 1, 1, 1, 1, 1, 3},
                         {}});
}

// Record i starts at frame i and lasts one frame, so at 80 ms per frame the third record covers
// 160 to 240 ms.
std::vector<DecodedToken> records(const std::vector<int32_t> &ids) {
    std::vector<DecodedToken> r;
    for (size_t i = 0; i < ids.size(); ++i) r.push_back({ids[i], 0.5f, int32_t(i), 1});
    return r;
}

auralith_run_params params_with(int32_t timestamps, bool keep_special = false) {
    auralith_run_params p{};
    p.struct_size = sizeof(p);
    p.timestamps = timestamps;
    // The keep flag is the byte at offset 48 of the record.
    static_assert(offsetof(auralith_run_params, keep_special_tokens) == 48, "keep flag at byte 48");
    // The write goes through a byte pointer, so it depends on the assertion above: if the layout
    // changes, the build stops instead of the wrong field being set.
    reinterpret_cast<uint8_t *>(&p)[48] = keep_special ? 1 : 0;
    return p;
}

// Runs the assembly in its constructor and keeps the session for the test to inspect. The input
// refers to the tokenizer and records by pointer, so both must be alive during construction.
struct Assembled {
    auralith_session s;
    explicit Assembled(const Tokenizer &tok, const std::vector<DecodedToken> &recs, const auralith_run_params &p,
                       double frame_ms = 80.0) {
        AssembleInput in;
        in.tok = &tok;
        in.records = &recs;
        in.frame_ms = frame_ms;
        EXPECT_EQ(assemble_result(s, in, p), AURALITH_STATUS_OK);
    }
};

// "s" carries no word mark, so it joins the token before it: word 1 is made of tokens 1 and 2. It
// starts with token 1 at 80 ms and ends with token 2 at (2 + 1) x 80 = 240 ms.
TEST(ParakeetAssemble, WordsAtTheWordMark) {
    const Tokenizer tok = pieces();
    const std::vector<DecodedToken> recs = records({THE, CAT, S});
    Assembled a(tok, recs, params_with(AURALITH_TIMESTAMPS_AUTO));
    const auralith_session &s = a.s;
    ASSERT_TRUE(s.has_result);
    EXPECT_EQ(s.code, AURALITH_TIMESTAMPS_TOKEN);
    EXPECT_EQ(s.text, "the cats");
    ASSERT_EQ(s.tokens.size(), 3u);
    // A piece keeps the blank that its mark stands for, while the word and the text drop it at the
    // start. The raw text below keeps it as well.
    EXPECT_EQ(s.tokens[0].piece, " the");
    EXPECT_EQ(s.tokens[2].piece, "s");
    EXPECT_EQ(s.tokens[1].word, 1);
    EXPECT_EQ(s.tokens[2].word, 1);
    ASSERT_EQ(s.words.size(), 2u);
    EXPECT_EQ(s.words[0].text, "the");
    EXPECT_EQ(s.words[1].text, "cats");
    EXPECT_EQ(s.words[1].first_token, 1);
    EXPECT_EQ(s.words[1].n_tokens, 2);
    EXPECT_EQ(s.words[1].t0_ms, 80);
    EXPECT_EQ(s.words[1].t1_ms, 240);
    ASSERT_EQ(s.segments.size(), 1u);
    const auralith::SegmentItem &seg = s.segments[0];
    EXPECT_EQ(seg.text, "the cats");
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 240);
    EXPECT_EQ(seg.n_words, 2);
    EXPECT_EQ(seg.n_tokens, 3);
    EXPECT_EQ(seg.speaker, 0);
    EXPECT_EQ(s.raw_text, " the cats");

    // The mark alone also begins a word.
    const std::vector<DecodedToken> marked = records({AB, MARK, CD});
    Assembled b(tok, marked, params_with(AURALITH_TIMESTAMPS_TOKEN));
    ASSERT_EQ(b.s.words.size(), 2u);
    EXPECT_EQ(b.s.words[1].text, "cd");
}

// Start and end are rounded separately, from frame x frame_ms and (frame + duration) x frame_ms.
// For frame 5, duration 1 and 0.5 ms, the end is 6 x 0.5 = 3. Adding a rounded duration to the
// rounded start would give 4.
TEST(ParakeetAssemble, TimesRoundHalfAwayFromZero) {
    const Tokenizer tok = pieces();
    struct Case {
        int32_t frame, duration;
        double frame_ms;
        int64_t t0, t1;
    } cases[] = {
        {12, 2, 80.0, 960, 1120},
        {1, 1, 12.5, 13, 25},  // 12.5 goes up, not to the even 12
        {3, 0, 0.5, 2, 2},     // 1.5 -> 2
        {5, 1, 0.5, 3, 3},     // 2.5 -> 3
    };
    for (const Case &c : cases) {
        const std::vector<DecodedToken> recs = {{THE, 1.0f, c.frame, c.duration}};
        Assembled a(tok, recs, params_with(AURALITH_TIMESTAMPS_TOKEN), c.frame_ms);
        ASSERT_EQ(a.s.tokens.size(), 1u);
        EXPECT_EQ(a.s.tokens[0].t0_ms, c.t0) << c.frame << " x " << c.frame_ms;
        EXPECT_EQ(a.s.tokens[0].t1_ms, c.t1) << c.frame << " x " << c.frame_ms;
    }
    // The negative half separates this rule from adding 0.5 and taking the floor, which would give
    // -2.
    EXPECT_EQ(round_half_away(-2.5), -3);
    EXPECT_EQ(round_half_away(-0.4), 0);
}

// Without the keep flag, the unknown, language and control pieces leave the tokens and the text
// but stay in the raw text. With it, all five records stay and the text equals the raw text, which
// has no outer or doubled blanks to lose here.
TEST(ParakeetAssemble, FilteredPiecesStayInTheRawText) {
    const Tokenizer tok = pieces();
    const std::vector<DecodedToken> recs = records({UNK, THE, EN_US, CTL, CAT});
    const std::string raw = "<unk> the<en-US><|ctl|> cat";
    struct Case {
        bool keep;
        std::vector<int32_t> ids;
        std::string text;
    } cases[] = {
        {false, {THE, CAT}, "the cat"},
        {true, {UNK, THE, EN_US, CTL, CAT}, raw},
    };
    auto ids_of = [](const auralith_session &s) {
        std::vector<int32_t> ids;
        for (const auto &t : s.tokens) ids.push_back(t.id);
        return ids;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keep ? "kept" : "filtered");
        const auralith_run_params p = params_with(AURALITH_TIMESTAMPS_TOKEN, c.keep);
        Assembled a(tok, recs, p);
        EXPECT_EQ(ids_of(a.s), c.ids);
        EXPECT_EQ(a.s.text, c.text);
        // The at() call throws when there is no segment, so the test fails instead of reading past
        // the end.
        EXPECT_EQ(a.s.segments.at(0).text, c.text);
        EXPECT_EQ(a.s.raw_text, raw);
        // A stream's result filters by the same flag.
        auralith_session stream;
        AssembleInput in;
        in.tok = &tok;
        in.records = &recs;
        ASSERT_EQ(assemble_stream_result(stream, in, p), AURALITH_STATUS_OK);
        EXPECT_EQ(ids_of(stream), c.ids);
        EXPECT_EQ(stream.text, c.text);
        EXPECT_EQ(stream.raw_text, raw);
    }

    // Only filtered records: no result, and an empty stream result.
    const std::vector<DecodedToken> only = records({UNK, EN_US});
    // The call still returns OK, which the constructor checks. An absent result is shown by
    // has_result, not by an error status.
    Assembled none(tok, only, params_with(AURALITH_TIMESTAMPS_AUTO));
    EXPECT_FALSE(none.s.has_result);
    EXPECT_TRUE(none.s.segments.empty() && none.s.tokens.empty() && none.s.text.empty());
    auralith_session stream;
    AssembleInput in;
    in.tok = &tok;
    in.records = &only;
    ASSERT_EQ(assemble_stream_result(stream, in, params_with(AURALITH_TIMESTAMPS_AUTO)), AURALITH_STATUS_OK);
    // Records did arrive, so a stream has a result even though its text is empty. With no records
    // at all, as StreamResult checks, has_result stays false.
    EXPECT_TRUE(stream.has_result);
    EXPECT_EQ(stream.code, AURALITH_TIMESTAMPS_TOKEN);
    EXPECT_EQ(stream.text, "");
}

// Runs of blanks shrink to one in the text and vanish at both ends, even when the blanks come from
// separate tokens, as the three between "ab" and "cd" do.
TEST(ParakeetAssemble, SpacesCollapseInTheTextOnly) {
    const Tokenizer tok = pieces();
    // "  ab   cd ": two leading blanks, three between, one trailing.
    const std::vector<DecodedToken> recs = records({TWO_BLANKS, AB, TWO_BLANKS, MARK, CD, MARK});
    Assembled a(tok, recs, params_with(AURALITH_TIMESTAMPS_TOKEN));
    EXPECT_EQ(a.s.text, "ab cd");
    EXPECT_EQ(a.s.segments.at(0).text, "ab cd");
    EXPECT_EQ(a.s.raw_text, "  ab   cd ");
}

// The text and its single segment are there at every level; the level decides the times and the
// lists. Counts follow the lists: at word level there are no tokens, so the segment and word token
// counts are 0. With NONE the end time is 0 too. The value 9, which matches none of the named
// levels, is kept as the code and gives the same detail as TOKEN.
TEST(ParakeetAssemble, Granularity) {
    const Tokenizer tok = pieces();
    const std::vector<DecodedToken> recs = records({THE, CAT, S});
    struct Case {
        int32_t asked, code;
        size_t tokens, words;
        int64_t t1;
        int32_t seg_words, seg_tokens, word_tokens;
    } cases[] = {
        {AURALITH_TIMESTAMPS_NONE, 0, 0, 0, 0, 0, 0, 0},      {AURALITH_TIMESTAMPS_AUTO, 4, 3, 2, 240, 2, 3, 2},
        {AURALITH_TIMESTAMPS_SEGMENT, 2, 0, 0, 240, 0, 0, 0}, {AURALITH_TIMESTAMPS_WORD, 3, 0, 2, 240, 2, 0, 0},
        {AURALITH_TIMESTAMPS_TOKEN, 4, 3, 2, 240, 2, 3, 2},   {9, 9, 3, 2, 240, 2, 3, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        Assembled a(tok, recs, params_with(c.asked));
        EXPECT_TRUE(a.s.has_result);
        EXPECT_EQ(a.s.code, c.code);
        EXPECT_EQ(a.s.tokens.size(), c.tokens);
        ASSERT_EQ(a.s.words.size(), c.words);
        ASSERT_EQ(a.s.segments.size(), 1u);
        const auralith::SegmentItem &seg = a.s.segments[0];
        EXPECT_EQ(seg.text, "the cats");
        EXPECT_EQ(seg.t1_ms, c.t1);
        EXPECT_EQ(seg.n_words, c.seg_words);
        EXPECT_EQ(seg.n_tokens, c.seg_tokens);
        // The index is valid only when words were asked for. The ASSERT on the size above then
        // guarantees that a second word exists.
        if (c.words) EXPECT_EQ(a.s.words[1].n_tokens, c.word_tokens);
    }
}

TEST(ParakeetAssemble, StreamResult) {
    const Tokenizer tok = pieces();
    auralith_session s;
    // These leftovers stand for an earlier result, so the checks below show that assembly clears
    // them even when there are no records.
    s.words.resize(2);
    s.segments.resize(1);
    std::vector<DecodedToken> recs;
    AssembleInput in;
    in.tok = &tok;
    in.records = &recs;
    ASSERT_EQ(assemble_stream_result(s, in, params_with(AURALITH_TIMESTAMPS_AUTO)), AURALITH_STATUS_OK);
    EXPECT_FALSE(s.has_result);
    EXPECT_EQ(s.code, 0);
    EXPECT_TRUE(s.words.empty() && s.segments.empty());

    // The input points at recs itself, so the new contents are seen without setting the field
    // again. The frame length is left at its default, and the expected 12 x 80 = 960 depends on
    // that being 80 ms.
    recs = {{THE, 0.5f, 0, 1}, {CAT, 0.5f, 12, 2}, {S, 0.5f, 14, 1}};
    struct Case {
        int64_t received;
        int64_t t0, t1;  // of the second token
        int64_t last_t0;
    } cases[] = {{-1, 960, 1120, 1120}, {1000, 960, 1000, 1000}, {900, 900, 900, 900}};
    // The received length in ms caps both ends of a token, and -1 means no cap. With 1000, the
    // second token's 960 to 1120 becomes 960 to 1000 and the last token's start drops from 1120 to
    // 1000. With 900, both tokens shrink to that single point.
    for (const Case &c : cases) {
        ASSERT_EQ(assemble_stream_result(s, in, params_with(AURALITH_TIMESTAMPS_AUTO), c.received), AURALITH_STATUS_OK);
        EXPECT_TRUE(s.has_result);
        EXPECT_EQ(s.code, AURALITH_TIMESTAMPS_TOKEN);
        EXPECT_EQ(s.text, "the cats");
        // The same session is used for each row, so a count of 3 also shows that a new result
        // replaces the old tokens and does not append to them.
        ASSERT_EQ(s.tokens.size(), 3u);
        EXPECT_TRUE(s.words.empty() && s.segments.empty());
        // A stream result builds no word list, so the token's word index is -1.
        EXPECT_EQ(s.tokens[1].word, -1);
        EXPECT_EQ(s.tokens[1].t0_ms, c.t0) << c.received;
        EXPECT_EQ(s.tokens[1].t1_ms, c.t1) << c.received;
        EXPECT_EQ(s.tokens[2].t0_ms, c.last_t0) << c.received;
    }
}

}  // namespace
