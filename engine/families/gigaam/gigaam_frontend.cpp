// GigaAM's log-mel features: frames spread over workers by stride, each
// transformed in double precision, through the file's filterbank and clamped.
#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>

#include "audio/fft.h"
#include "gigaam.h"
#include "runtime/threads.h"

namespace auralith::gigaam {

auralith_status GigaamMelFrontend::compute(const float *samples, int64_t n, std::vector<float> &out, int32_t &frames,
                                           int32_t n_threads) const {
    if (!samples || n < win_length || win_length < 1 || hop_length < 1 || n_fft < win_length)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    const int64_t T64 = (n - win_length) / hop_length + 1;
    if (T64 > INT_MAX) return AURALITH_STATUS_INVALID_ARGUMENT;
    const int32_t T = int32_t(T64);
    frames = T;
    const size_t F = size_t(n_freq), N = size_t(n_fft);
    out.assign(size_t(num_mels) * size_t(T), 0.0f);
    const int32_t threads = n_threads > 0 ? n_threads : thread_count_for(8);
    const int32_t workers = std::max(1, std::min(T, threads));
    // Each frame is projected where it is transformed: workers write disjoint
    // columns, and no spectrum of the whole clip is held.
    auto work = [&](int worker) {
        std::vector<double> frame(2 * N, 0.0), power(F);
        std::vector<std::complex<double>> fft(4 * N);
        for (int64_t f = worker; f < T; f += workers) {
            std::fill(frame.begin(), frame.begin() + int64_t(N), 0.0);
            const float *x = samples + f * hop_length;
            for (int32_t i = 0; i < win_length; ++i) frame[size_t(i)] = double(x[i]) * double(window[size_t(i)]);
            mel_fft_f64(frame.data(), n_fft, fft.data(), cos_table.data(), sin_table.data(), n_fft);
            for (size_t k = 0; k < F; ++k) power[k] = std::norm(fft[k]);
            for (int32_t m = 0; m < num_mels; ++m) {
                const float *weights = filterbank.data() + size_t(m) * F;
                double v = 0.0;
                for (size_t k = 0; k < F; ++k) v += double(weights[k]) * power[k];
                // NaN stays NaN through the clamp.
                if (v < 1e-9) v = 1e-9;
                if (v > 1e9) v = 1e9;
                out[size_t(m) * size_t(T) + size_t(f)] = float(std::log(v));
            }
        }
    };
    if (workers > 1) {
        run_on_threads(workers, work);
    } else {
        work(0);
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::gigaam
