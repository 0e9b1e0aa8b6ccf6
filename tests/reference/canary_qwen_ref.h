// What the canary_qwen family computes between the shared references: the
// encoder frames projected to the decoder's width, and the prompt the
// decoder's first block takes (token rows, the frames in place of the
// placeholders).
#pragma once

#include <vector>

#include "lm_block_ref.h"

namespace canary_qwen_ref {

// enc [D, T] (D values per frame) -> [rows of w, T]: w x + b per frame.
std::vector<double> project(const std::vector<double> &enc, int T, const lmref::Matrix &w,
                            const std::vector<double> &b);

// One row per prompt token: the token table's row, or for the tokens
// audio_first .. audio_first + n_audio - 1 the audio frame in its place.
std::vector<std::vector<double>> prompt_inputs(const lmref::Matrix &table, const std::vector<int> &ids, int audio_first,
                                               const std::vector<double> &audio, int n_audio);

// Greedy ids after the prompt: each step the whole sequence through the
// decoder, the highest last logit (ties to the lowest id), until eos (not
// kept) or max_new ids.
std::vector<int> greedy(const lmref::BlockParams &p, const lmref::DecoderWeights &w, const lmref::Matrix &table,
                        std::vector<std::vector<double>> x, int eos, int max_new);

}  // namespace canary_qwen_ref
