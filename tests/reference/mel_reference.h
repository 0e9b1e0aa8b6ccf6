// Double-precision reference of the log-mel front end: a plain DFT per frame,
// windows and Slaney or HTK filters from their formulas.
#pragma once

#include <string>
#include <vector>

namespace reference {

struct MelParams {
    int sample_rate = 16000;
    int n_mels = 0;
    int n_fft = 0;
    int win_length = 0;
    int hop_length = 0;
    double pre_emphasis = 0.0;
    double f_min = 0.0;
    double f_max = 8000.0;
    std::string pad_mode = "reflect";
    std::string window = "hann_symmetric";
    std::string normalize = "per_feature";
    double global_log_mel_max = 1.5;
    std::vector<double> filterbank;  // n_mels x (n_fft/2+1), optional
    double log_clamp_min = 0.0;
    double top_db = 0.0;
    std::vector<double> window_table;  // optional
    bool ceil_frames = false;
    int keep_frames = 0;
    std::string mel_scale = "slaney";  // or "htk"
};

// The window of n_fft taps, zero outside its span.
std::vector<double> window_taps(const MelParams &p);
std::vector<double> slaney_filters(const MelParams &p);
// Triangles between edges spaced evenly on 1127 ln(1 + f / 700), peak 1.
std::vector<double> htk_filters(const MelParams &p);
// The filters of p's mel scale.
std::vector<double> mel_filters(const MelParams &p);

// Returns false where the front end must refuse the input; otherwise the
// row-major n_mels x frames matrix.
bool log_mel(const MelParams &p, const std::vector<float> &samples, std::vector<double> &out, int &frames);

// Plain DFT of a real sequence: |X[k]|^2 for k <= n/2.
std::vector<double> power_spectrum(const std::vector<double> &x);

}  // namespace reference
