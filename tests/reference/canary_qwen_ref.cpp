/*
 * Carries encoder frames into a language model prompt and decodes from it. The output of project
 * serves as the audio argument of prompt_inputs, whose rows are the starting x of greedy; for this
 * the projection's w.rows must equal table.cols.
 */
#include "canary_qwen_ref.h"

#include <cstddef>

namespace canary_qwen_ref {

std::vector<double> project(const std::vector<double> &enc, int T, const lmref::Matrix &w,
                            const std::vector<double> &b) {
    std::vector<double> out(size_t(w.rows) * size_t(T));
    for (int t = 0; t < T; ++t) {
        for (int64_t o = 0; o < w.rows; ++o) {
            double acc = b.empty() ? 0.0 : b[size_t(o)];
            for (int64_t i = 0; i < w.cols; ++i) acc += w.at(o, i) * enc[size_t(t) * size_t(w.cols) + size_t(i)];
            out[size_t(t) * size_t(w.rows) + size_t(o)] = acc;
        }
    }
    return out;
}

std::vector<std::vector<double>> prompt_inputs(const lmref::Matrix &table, const std::vector<int> &ids, int audio_first,
                                               const std::vector<double> &audio, int n_audio) {
    const int64_t H = table.cols;
    std::vector<std::vector<double>> x;
    for (int t = 0; t < int(ids.size()); ++t) {
        std::vector<double> row(static_cast<size_t>(H));
        // The ids under the audio span are never looked up, so placeholders need no row in the
        // table. With audio_first = 2 and n_audio = 3, tokens 2, 3 and 4 take frames 0, 1 and 2,
        // and token 5 reads the table again.
        const bool is_audio = t >= audio_first && t < audio_first + n_audio;
        for (int64_t i = 0; i < H; ++i)
            row[size_t(i)] =
                is_audio ? audio[size_t(t - audio_first) * size_t(H) + size_t(i)] : table.at(ids[size_t(t)], i);
        x.push_back(row);
    }
    return x;
}

std::vector<int> greedy(const lmref::BlockParams &p, const lmref::DecoderWeights &w, const lmref::Matrix &table,
                        std::vector<std::vector<double>> x, int eos, int max_new) {
    std::vector<int> out;
    while (int(out.size()) < max_new) {
        std::vector<int> positions;
        for (int t = 0; t < int(x.size()); ++t) positions.push_back(t);
        // Nothing is cached between steps, so positions is rebuilt from 0 to match the grown x.
        // Only the last row matters, as it predicts the next token.
        const std::vector<double> last = lmref::run_decoder(p, w, x, positions).back();
        int best = 0;
        for (int v = 1; v < int(last.size()); ++v)
            if (last[size_t(v)] > last[size_t(best)]) best = v;
        if (best == eos) break;
        out.push_back(best);
        std::vector<double> row(static_cast<size_t>(table.cols));
        for (int64_t i = 0; i < table.cols; ++i) row[size_t(i)] = table.at(best, i);
        // x is this function's own copy, so the caller's prompt stays unchanged.
        x.push_back(row);
    }
    return out;
}

}  // namespace canary_qwen_ref
