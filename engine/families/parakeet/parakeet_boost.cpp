/*
 * Turns vocabulary terms into token sequences, merges them into a trie with failure links and
 * flattens that into one sorted transition table per node. build_vocabulary_booster encodes the
 * terms and calls build. The caller then holds a node number, starting at the root 0, gives it to
 * boost to adjust a step's scores and to advance once a token is emitted. Bonuses are paid as a
 * phrase grows and taken back when it breaks off, so just completed phrases keep theirs.
 */
#include "parakeet_boost.h"

#include <algorithm>
#include <deque>

#include "parakeet.h"

namespace auralith::parakeet {
namespace {

// Serves Child and Transition lists alike, both kept sorted by token. When the token is absent the
// result is the place to insert it, so callers must compare the token before using the entry.
template <class V>
auto find_token(V &v, int32_t token) {
    return std::lower_bound(v.begin(), v.end(), token, [](const auto &e, int32_t t) { return e.token < t; });
}

int32_t child_of(const VocabularyBooster::Node &n, int32_t token) {
    auto it = find_token(n.children, token);
    return it != n.children.end() && it->token == token ? it->node : -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An unwritable term is skipped alone, while unsupported gives up on the whole list.
enum class Encoded { ok, unwritable, unsupported };

// The term's ids over the whole piece table; unwritable when any is unknown.
Encoded encode_term(const Tokenizer &tok, const std::string &term, std::vector<int32_t> &ids) {
    auralith_status st = AURALITH_STATUS_OK;
    try {
        st = sentencepiece_encode(tok, term, ids, 0, -1, true);
    } catch (...) {
        return Encoded::unwritable;  // malformed text
    }
    if (st) return Encoded::unsupported;
    for (int32_t id : ids) {
        if (tokenizer_is_unknown_type(tok, id) || (tok.unknown_id >= 0 && id == tok.unknown_id))
            return Encoded::unwritable;
    }
    return Encoded::ok;
}

// The term trimmed, with the case of a leading ASCII letter flipped; empty when none.
std::string case_variant(const std::string &term) {
    size_t b = 0, e = term.size();
    while (b < e && is_space(term[b])) ++b;
    while (e > b && is_space(term[e - 1])) --e;
    std::string v = term.substr(b, e - b);
    if (v.empty() || !ascii_letter(v[0])) return {};
    // Upper and lower case ASCII letters differ in bit 0x20 alone: 'p' (0x70) becomes 'P' (0x50),
    // so "paris" also yields "Paris".
    v[0] = char(v[0] ^ 0x20);
    return v;
}

}  // namespace

void VocabularyBooster::build(const std::vector<std::vector<int32_t>> &sequences, float bonus) {
    bonus_ = bonus;
    nodes_.assign(1, Node{});
    // Runs parallel to nodes_: both grow together, and a true entry marks the last token of a
    // phrase. A duplicate phrase walks existing nodes and changes nothing.
    std::vector<bool> ends(1, false);
    for (const std::vector<int32_t> &seq : sequences) {
        if (seq.empty()) continue;
        int32_t cur = 0;
        for (int32_t token : seq) {
            int32_t next = child_of(nodes_[size_t(cur)], token);
            if (next < 0) {
                next = int32_t(nodes_.size());
                Node n;
                // A phrase of k tokens reaches (k - 1) bonuses: the first token earns none.
                n.score = nodes_[size_t(cur)].score + (cur == 0 ? 0.0f : bonus);
                nodes_.push_back(n);
                ends.push_back(false);
                // Looked up after push_back, which may move the nodes and would leave an earlier
                // reference dangling.
                auto &children = nodes_[size_t(cur)].children;
                children.insert(find_token(children, token), Child{token, next});
            }
            cur = next;
        }
        ends[size_t(cur)] = true;
    }
    // Failure links and outputs, breadth first.
    std::deque<int32_t> queue;
    for (const Child &c : nodes_[0].children) {
        Node &n = nodes_[size_t(c.node)];
        n.fail = 0;
        n.output = ends[size_t(c.node)] ? n.score : 0.0f;
        queue.push_back(c.node);
    }
    while (!queue.empty()) {
        const int32_t n = queue.front();
        queue.pop_front();
        for (const Child &c : nodes_[size_t(n)].children) {
            // Follows the parent's failure chain to the longest proper suffix that can also take
            // this token. Breadth-first order guarantees that the links of shallower nodes are
            // already set.
            int32_t f = nodes_[size_t(n)].fail, found = -1;
            while (true) {
                found = child_of(nodes_[size_t(f)], c.token);
                if (found >= 0 || f == 0) break;
                f = nodes_[size_t(f)].fail;
            }
            Node &child = nodes_[size_t(c.node)];
            child.fail = found < 0 || found == c.node ? 0 : found;
            child.output = ends[size_t(c.node)] ? child.score : nodes_[size_t(n)].output;
            queue.push_back(c.node);
        }
    }
    // Every node's transitions through its failure chain; the nearest offer wins.
    tables_.assign(nodes_.size(), {});
    for (size_t i = 0; i < nodes_.size(); ++i) {
        std::vector<Transition> &table = tables_[i];
        const Node &ni = nodes_[i];
        int32_t c = int32_t(i);
        while (true) {
            for (const Child &ch : nodes_[size_t(c)].children) {
                auto it = find_token(table, ch.token);
                if (it != table.end() && it->token == ch.token) continue;
                // The weight is the change in running bonus. With phrases [1,2,4] and [2,3] and
                // bonus 3, the node after 1,2 has score 3 and output 0. Token 4 gives 6 - 3 = 3,
                // while token 3 leaves by the failure link and gives 3 - 3 + 0 = 0: the broken
                // phrase's 3 is refunded and [2,3] earns its own.
                float weight = nodes_[size_t(ch.node)].score - ni.score;
                if (c != int32_t(i)) weight += ni.output;
                table.insert(it, Transition{ch.token, ch.node, weight});
            }
            if (c == 0) break;
            c = nodes_[size_t(c)].fail;
        }
    }
    ++generation;
}

void VocabularyBooster::boost(int32_t node, float *scores, int32_t count, int32_t blank) const {
    if (!scores || node < 0 || size_t(node) >= nodes_.size()) return;
    const Node &n = nodes_[size_t(node)];
    // The change for a token that continues nothing: the unfinished part of the bonus is taken
    // back. With score 3 and output 0 this is -3, and a table entry of weight 3 then adds 3 - (-3)
    // = 6, for a net 3.
    const float diff = n.output - n.score;
    if (diff != 0.0f) {
        for (int32_t i = 0; i < count; ++i) {
            if (i != blank) scores[i] += diff;
        }
    }
    for (const Transition &t : tables_[size_t(node)]) {
        if (t.token >= 0 && t.token < count && t.token != blank) scores[t.token] += t.weight - diff;
    }
}

// One lookup is enough, since the table already holds what the failure chain offers, the root's
// children included.
int32_t VocabularyBooster::advance(int32_t node, int32_t token) const {
    if (node < 0 || size_t(node) >= tables_.size()) return 0;
    const std::vector<Transition> &table = tables_[size_t(node)];
    auto it = find_token(table, token);
    return it != table.end() && it->token == token ? it->target : 0;
}

const VocabularyBooster *build_vocabulary_booster(VocabularyBooster &booster, const Tokenizer &tok, int32_t head_kind,
                                                  const auralith_run_params &params) {
    std::vector<std::string> terms;
    for (int32_t i = 0; params.vocabulary && i < params.n_vocabulary; ++i) {
        if (params.vocabulary[i] && *params.vocabulary[i]) terms.emplace_back(params.vocabulary[i]);
    }
    if (terms.empty() || head_kind == HEAD_CTC) return nullptr;
    // The terms alone are compared, so the stored automaton must come from the same tokenizer. A
    // list that left nothing to match is encoded again on the next run.
    if (terms == booster.terms && booster.in_use()) return &booster;
    std::vector<std::vector<int32_t>> sequences;
    std::vector<int32_t> ids;
    for (const std::string &term : terms) {
        const Encoded e = encode_term(tok, term, ids);
        if (e == Encoded::unsupported) {
            auralith_log(AURALITH_LOG_WARN, "parakeet: this tokenizer cannot encode vocabulary terms; ignoring them");
            // Leaves before build, so the stored automaton and its terms stay as they were.
            return nullptr;
        }
        if (e == Encoded::unwritable) {
            auralith_log(AURALITH_LOG_WARN,
                         "parakeet: vocabulary term '%s' has characters the model cannot write; skipped", term.c_str());
            continue;
        }
        sequences.push_back(ids);
        const std::string variant = case_variant(term);
        if (!variant.empty() && encode_term(tok, variant, ids) == Encoded::ok) sequences.push_back(ids);
    }
    booster.build(sequences, kVocabularyBonus);
    booster.terms = std::move(terms);
    return booster.in_use() ? &booster : nullptr;
}

const VocabularyBooster *build_vocabulary_booster(VocabularyBooster &booster, const ParakeetModel &model,
                                                  const auralith_run_params &params) {
    return build_vocabulary_booster(booster, model.tok, model.hp.head_kind, params);
}

}  // namespace auralith::parakeet
