// Double-precision reference of the Kaldi-style filterbank: HTK triangles
// from their formula, a plain DFT per frame, centred stacking and CMVN.
#pragma once

#include <vector>

namespace reference {

struct KaldiParams {
    int num_mels = 0;
    int sample_rate = 16000;
    int frame_length = 0;
    int frame_shift = 0;
    int lfr_m = 1;
    int lfr_n = 1;
    bool upscale = true;
    bool apply_cmvn = false;
    std::vector<double> cmvn_shift, cmvn_scale;
};

// T rows of num_mels log energies; T = 0 when no whole frame fits.
std::vector<double> kaldi_log_fbank(const KaldiParams &p, const std::vector<float> &samples, int &T);

// The stacked, normalised rows: ceil(T / lfr_n) of num_mels x lfr_m.
std::vector<double> kaldi_features(const KaldiParams &p, const std::vector<float> &samples, int &rows);

}  // namespace reference
