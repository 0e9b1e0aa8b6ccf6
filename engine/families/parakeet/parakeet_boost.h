// Vocabulary boosting for the transducer heads: the run's terms as a
// token-level keyword automaton with failure links, whose per-node tables
// give every token's bonus at one emission step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auralith.h"
#include "text/tokenizer.h"

namespace auralith::parakeet {

struct ParakeetModel;

// Bonus per matched token after the first.
constexpr float kVocabularyBonus = 3.0f;

class VocabularyBooster {
public:
    struct Child {
        int32_t token;
        int32_t node;
    };
    struct Transition {
        int32_t token;
        int32_t target;
        float weight;
    };
    struct Node {
        std::vector<Child> children;  // sorted by token
        int32_t fail = 0;
        float score = 0.0f;   // bonus accumulated from the root
        float output = 0.0f;  // score of the deepest complete phrase on the path
    };

    // Rebuilds the automaton from the token sequences.
    void build(const std::vector<std::vector<int32_t>> &sequences, float bonus = kVocabularyBonus);
    // Adds this step's bonuses to scores[0, count) from node; the blank is
    // left as it is.
    void boost(int32_t node, float *scores, int32_t count, int32_t blank) const;
    // The state after emitting token from node (the root when nothing continues).
    int32_t advance(int32_t node, int32_t token) const;

    // More than the root.
    bool in_use() const { return nodes_.size() > 1; }
    const std::vector<Node> &nodes() const { return nodes_; }
    const std::vector<Transition> &transitions(int32_t node) const { return tables_[size_t(node)]; }

    // The terms it was last built from, for reuse by the next run.
    std::vector<std::string> terms;
    // Builds so far.
    uint64_t generation = 0;

private:
    std::vector<Node> nodes_{Node{}};
    std::vector<std::vector<Transition>> tables_{{}};
    float bonus_ = kVocabularyBonus;
};

// The run's terms (NULL and empty entries skipped) as the session's booster:
// the booster to use, or null (no terms, a CTC head, a tokenizer that cannot
// encode, or nothing left to match). The same terms as last time reuse the
// automaton; a run without terms leaves the stored one alone.
const VocabularyBooster *build_vocabulary_booster(VocabularyBooster &session_booster, const Tokenizer &tok,
                                                  int32_t head_kind, const auralith_run_params &params);
const VocabularyBooster *build_vocabulary_booster(VocabularyBooster &session_booster, const ParakeetModel &model,
                                                  const auralith_run_params &params);

}  // namespace auralith::parakeet
