/*
 * Computes log mel features, laid out as one row of frames per mel band, with a choice of padding,
 * log and normalisation. Initialisation copies the configuration and prepares the window, the
 * filterbank with its non-zero spans, and the FFT tables; compute only reads them. Within compute
 * the signal is padded and pre-emphasised, frames are transformed on several threads, and
 * normalisation runs last because it needs the whole clip. A power-of-two n_fft takes a double
 * precision path and any other size a single precision one. The trimming helpers cut a result to
 * the frames the samples cover, or predict that count without computing anything.
 */
#include "audio/mel_frontend.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "audio/fft.h"
#include "runtime/host_math.h"
#include "runtime/threads.h"

namespace auralith {

namespace {

constexpr int32_t kStatusOk = 0;
// frontend_refusal reports this status as audio too short, so the configuration has to be checked
// before a run for that message to be true.
constexpr int32_t kStatusInvalid = 1;
constexpr double kLnFloor = 5.960464477539063e-08;     // 2^-24
constexpr double kStdEpsilon = 9.999999747378752e-06;  // 1e-5 as float32

enum class Norm { SentenceMean, None, PerUtterance, Global, PerFeature };

// Any unlisted name selects PerFeature, so a misspelt name is not reported here.
Norm norm_kind(const std::string &name) {
    if (name == "sentence_mean") return Norm::SentenceMean;
    if (name == "none") return Norm::None;
    if (name == "per_utterance") return Norm::PerUtterance;
    if (name == "global") return Norm::Global;
    return Norm::PerFeature;
}

}  // namespace

// The config's own filterbank replaces the built one when it is not empty. Its row count is then
// taken from its size, which need not equal n_mels; mel_column copes with missing rows.
void mel_frontend_init(MelFrontend &fe, const MelConfig &config) {
    fe.config = config;
    fe.n_bins = config.n_fft / 2 + 1;
    fe.analysis_window =
        build_analysis_window(config.n_fft, config.win_length, config.window, config.pad_mode, config.window_table);
    fe.filterbank = config.mel_filterbank.empty()
                        ? build_mel_filterbank(config.mel_scale, config.sample_rate, config.n_fft, config.n_mels,
                                               config.f_min, config.f_max)
                        : config.mel_filterbank;
    const size_t rows = fe.n_bins > 0 ? fe.filterbank.size() / static_cast<size_t>(fe.n_bins) : 0;
    fe.band_start.assign(rows, 0);
    fe.band_end.assign(rows, 0);
    // Each filter is non-zero over a few bins only, so the span of its weights is recorded and the
    // rest is never multiplied. A row of zeros keeps the span 0..0 and gives energy 0.
    for (size_t m = 0; m < rows; ++m) {
        const float *row = fe.filterbank.data() + m * fe.n_bins;
        int32_t first = -1, last = -1;
        for (int32_t k = 0; k < fe.n_bins; ++k) {
            if (row[k] != 0.0f) {
                if (first < 0) first = k;
                last = k;
            }
        }
        if (first >= 0) {
            // The start is rounded down to a multiple of 4, so a first weight at bin 7 starts the
            // span at 4. The extra bins have weight 0 and leave the sum unchanged.
            fe.band_start[m] = first & ~3;
            fe.band_end[m] = last + 1;
        }
    }
    build_fft_tables(config.n_fft, fe.fft_cos, fe.fft_sin);
}

void destroy_mel_frontend(MelFrontend &fe) { fe = MelFrontend{}; }

// built must tell the truth about fe on entry; it is set only after initialisation has returned.
void rebuild_mel_frontend(MelFrontend &fe, bool &built, const MelConfig &config) {
    if (built) destroy_mel_frontend(fe);
    mel_frontend_init(fe, config);
    built = true;
}

// Keeps n_samples / hop frames of a row-per-mel matrix, in place. With 16000 samples, hop 160 and
// 101 frames, 100 are kept and row r moves from r * 101 to r * 100. Returns the new count, or
// n_frames unchanged when there is nothing to cut. feats must hold n_mels * n_frames values.
int32_t mel_trim_frames(const MelFrontend &fe, std::vector<float> &feats, int32_t n_frames, size_t n_samples) {
    const size_t hop = static_cast<size_t>(std::max(fe.config.hop_length, 1));
    const size_t v = n_samples / hop;
    if (n_frames < 0 || v >= static_cast<size_t>(n_frames)) return n_frames;
    const int32_t kept = static_cast<int32_t>(v);
    const int32_t n_mels = fe.config.n_mels;
    // Row 0 is already in place. Rows move towards the front in ascending order, so no row is
    // overwritten before it has been copied.
    for (int32_t r = 1; r < n_mels; ++r)
        std::copy_n(feats.begin() + static_cast<size_t>(r) * n_frames, kept,
                    feats.begin() + static_cast<size_t>(r) * kept);
    feats.resize(static_cast<size_t>(n_mels) * kept);
    return kept;
}

int64_t mel_trimmed_frame_count(const MelConfig &c, int64_t n) {
    if (c.hop_length <= 0 || n < 1) return 0;
    // Without padding only whole windows count: 16000 samples, window 400 and hop 160 give 98
    // frames, against 100 with padding.
    if (c.pad_mode == "none") return n < c.win_length ? 0 : (n - c.win_length) / c.hop_length + 1;
    // Padded frames number at least n / hop, which the trim keeps.
    return n / c.hop_length;
}

// Returns 0 and fills the three outputs, or returns 1 and leaves them untouched. keep_frames
// matters only to the per_utterance and global normalisations. The method is const and its buffers
// are local, so concurrent calls may share one front end.
int32_t MelFrontend::compute(const float *x, size_t n, std::vector<float> &out, int32_t &n_mels_out,
                             int32_t &n_frames_out, int32_t n_threads, int32_t keep_frames) const {
    const MelConfig &c = config;
    if (!x) return kStatusInvalid;
    // The families check these; a front end built without them must not divide by zero.
    if (c.hop_length <= 0 || c.n_fft <= 0 || c.win_length <= 0 || c.win_length > c.n_fft || c.n_mels <= 0 ||
        n_bins != c.n_fft / 2 + 1 || static_cast<int64_t>(analysis_window.size()) != c.n_fft)
        return kStatusInvalid;
    const int64_t hop = c.hop_length;
    const int64_t n_fft = c.n_fft;
    const int64_t h = n_fft / 2;
    const int64_t len = static_cast<int64_t>(n);
    const bool pad_none = c.pad_mode == "none";
    const bool pad_constant = c.pad_mode == "constant";
    int64_t frames;
    if (pad_none) {
        if (len < c.win_length) return kStatusInvalid;
        frames = (len - c.win_length) / hop + 1;
    } else {
        // Rounding down and adding one gives 101 frames for 16000 samples at hop 160; ceil_frames
        // gives 100.
        frames = c.ceil_frames ? (len + hop - 1) / hop : len / hop + 1;
        if (frames < 2) return kStatusInvalid;
        // Mirroring h samples without repeating the edge one reads up to index h, so at least h +
        // 1 samples are needed.
        if (!pad_constant && len < h + 1) return kStatusInvalid;
    }
    const Norm norm = norm_kind(c.normalize);
    int64_t keep = frames;
    if (norm == Norm::PerUtterance || norm == Norm::Global) {
        if (keep_frames <= 0) {
            if (frames < 2) return kStatusInvalid;
            // By default the last frame is dropped: 480000 samples at hop 160 make 3001 frames, of
            // which 3000 are kept. A caller asking for a count gets exactly that many or a
            // refusal.
            keep = frames - 1;
        } else {
            if (keep_frames > frames) return kStatusInvalid;
            keep = keep_frames;
        }
    }
    const int32_t F = static_cast<int32_t>(frames);
    const bool double_path = is_power_of_two(c.n_fft);
    const int32_t n_mels = c.n_mels;
    const int32_t rows = static_cast<int32_t>(band_start.size());

    // Padded signal. Its tail is zero-extended so that the last frame of an
    // odd n_fft never reads past the end.
    const bool centred = !(double_path && pad_none);
    // Unpadded frames start at t * hop and still read n_fft values. The extra n_fft - win_length
    // zeros cover the last one, which may start as late as len - win_length.
    const int64_t base_len = centred ? len + 2 * h : len + (n_fft - c.win_length);
    const int64_t padded_len = std::max(base_len, (frames - 1) * hop + n_fft);
    std::vector<double> pd;
    std::vector<float> pf;
    if (double_path)
        pd.assign(static_cast<size_t>(padded_len), 0.0);
    else
        pf.assign(static_cast<size_t>(padded_len), 0.0f);
    const double alpha_d = c.pre_emphasis;
    const float alpha_f = c.pre_emphasis;
    // Writes the sample of index i at position at. Pre-emphasis always uses the neighbour in the
    // original signal, so the reflected edges mirror the emphasised signal rather than being
    // emphasised afresh. Sample 0 has no predecessor and is kept as it is.
    auto put = [&](int64_t at, int64_t i) {
        // y[i], the pre-emphasised sample, in the path's precision.
        if (double_path) {
            double v = x[i];
            if (alpha_d != 0.0 && i > 0) v = static_cast<double>(x[i]) - alpha_d * static_cast<double>(x[i - 1]);
            pd[at] = v;
        } else {
            float v = x[i];
            if (alpha_f != 0.0f && i > 0) v = x[i] - alpha_f * x[i - 1];
            pf[at] = v;
        }
    };
    const int64_t shift = centred ? h : 0;
    for (int64_t i = 0; i < len; ++i) put(shift + i, i);
    if (centred && !pad_none && !pad_constant) {
        for (int64_t i = 0; i < h; ++i) {
            put(i, reflect_index(i - h, len));
            // With zero_pad_end the right side keeps the zeros it was allocated with, while the
            // left is still reflected.
            if (!c.zero_pad_end) put(h + len + i, reflect_index(len + i, len));
        }
    }

    int32_t T = n_threads >= 1 ? n_threads : thread_count_for(8);
    // No more workers than frames, and at least one.
    T = std::max(1, std::min(T, F));

    std::vector<float> L(static_cast<size_t>(n_mels) * F, 0.0f);
    // The log depends on the normalisation: decibels for sentence_mean, log10 for per_utterance
    // and global, natural log otherwise. Each form bounds its argument away from zero; without a
    // clamp, the natural log of a zero energy is about -16.64.
    auto log_value = [&](double e) -> float {
        switch (norm) {
            case Norm::SentenceMean: {
                const double floor =
                    c.log_clamp_min > 0.0f ? static_cast<double>(c.log_clamp_min) : static_cast<double>(1e-10f);
                return static_cast<float>(10.0 * std::log10(std::max(floor, e)));
            }
            case Norm::PerUtterance:
            case Norm::Global:
                return static_cast<float>(std::log10(std::max(1e-10, e)));
            default:
                if (double_path && c.log_clamp_min > 0.0f)
                    return static_cast<float>(std::log(std::max(static_cast<double>(c.log_clamp_min), e)));
                return static_cast<float>(std::log(e + kLnFloor));
        }
    };
    // Writes column t of L. Workers own different frames, so their writes never meet and need no
    // lock. A mel beyond the filterbank's rows gets energy 0 and so the floor value.
    auto mel_column = [&](const float *power, int32_t t) {
        for (int32_t m = 0; m < n_mels; ++m) {
            double e = 0.0;
            if (m < rows) {
                const float *w = filterbank.data() + static_cast<size_t>(m) * n_bins;
                for (int32_t k = band_start[m]; k < band_end[m]; ++k)
                    e += static_cast<double>(w[k]) * static_cast<double>(power[k]);
            }
            L[static_cast<size_t>(m) * F + t] = log_value(e);
        }
    };

    if (double_path) {
        std::vector<float> spectra(static_cast<size_t>(F) * n_bins);
        run_on_threads(T, [&](int w) {
            std::vector<std::complex<double>> z(static_cast<size_t>(n_fft));
            // Worker w takes frames w, w + T, w + 2T and so on, which covers each frame once.
            for (int32_t t = w; t < F; t += T) {
                const double *frame = pd.data() + static_cast<int64_t>(t) * hop;
                for (int64_t i = 0; i < n_fft; ++i) z[i] = std::complex<double>(analysis_window[i] * frame[i], 0.0);
                fft_radix2(z.data(), c.n_fft);
                float *p = spectra.data() + static_cast<size_t>(t) * n_bins;
                for (int32_t k = 0; k < n_bins; ++k)
                    p[k] = static_cast<float>(z[k].real() * z[k].real() + z[k].imag() * z[k].imag());
            }
        });
        // This path stores every power spectrum first, then applies the filters on the calling
        // thread; the other path filters inside the workers.
        for (int32_t t = 0; t < F; ++t) mel_column(spectra.data() + static_cast<size_t>(t) * n_bins, t);
    } else {
        std::vector<float> window_f(analysis_window.size());
        for (size_t i = 0; i < window_f.size(); ++i) window_f[i] = static_cast<float>(analysis_window[i]);
        run_on_threads(T, [&](int w) {
            // Only the first n_fft inputs are filled and the first n_bins outputs read; both
            // buffers are larger than that and are reused across a worker's frames.
            std::vector<float> in(static_cast<size_t>(2 * n_fft));
            std::vector<std::complex<float>> spectrum(static_cast<size_t>(4 * n_fft));
            std::vector<float> p(static_cast<size_t>(n_bins));
            for (int32_t t = w; t < F; t += T) {
                const float *frame = pf.data() + static_cast<int64_t>(t) * hop;
                for (int64_t i = 0; i < n_fft; ++i) in[i] = window_f[i] * frame[i];
                mel_fft_f32(in.data(), c.n_fft, spectrum.data(), fft_cos.data(), fft_sin.data(), c.n_fft);
                for (int32_t k = 0; k < n_bins; ++k)
                    p[k] = spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag();
                mel_column(p.data(), t);
            }
        });
    }

    int32_t out_frames = F;
    switch (norm) {
        case Norm::SentenceMean: {
            if (c.top_db > 0.0f && !L.empty()) {
                // The floor follows the loudest value of the whole clip, and must be applied
                // before the means are taken because it changes them.
                const float floor = *std::max_element(L.begin(), L.end()) - c.top_db;
                for (float &v : L) v = std::max(v, floor);
            }
            for (int32_t m = 0; m < n_mels; ++m) {
                float *row = L.data() + static_cast<size_t>(m) * F;
                double sum = 0.0;
                for (int32_t t = 0; t < F; ++t) sum += row[t];
                const double mean = sum / F;
                for (int32_t t = 0; t < F; ++t) row[t] = static_cast<float>(row[t] - mean);
            }
            out = std::move(L);
            break;
        }
        case Norm::None: {
            // Frames past len / hop are set to 0 after the log, so they read as zero features and
            // not as silence. With 16000 samples and hop 160, the 101st column is cleared.
            const int64_t valid = len / hop;
            if (!pad_none && valid < F) {
                for (int32_t m = 0; m < n_mels; ++m)
                    std::fill(L.begin() + static_cast<size_t>(m) * F + valid,
                              L.begin() + static_cast<size_t>(m + 1) * F, 0.0f);
            }
            out = std::move(L);
            break;
        }
        case Norm::PerUtterance:
        case Norm::Global: {
            const int32_t K = static_cast<int32_t>(keep);
            double top = c.global_log_mel_max;
            // The peak is searched in the kept frames only, so a dropped frame cannot raise the
            // floor. Global uses the configured maximum instead, which makes a frame's scaling
            // independent of the rest of the clip.
            if (norm == Norm::PerUtterance) {
                top = -INFINITY;
                for (int32_t m = 0; m < n_mels; ++m)
                    for (int32_t t = 0; t < K; ++t)
                        top = std::max(top, static_cast<double>(L[static_cast<size_t>(m) * F + t]));
            }
            std::vector<float> res(static_cast<size_t>(n_mels) * K);
            // Values are held within 8 decades of the top, then mapped by (v + 4) / 4: with a top
            // of 1.0 the floor of -7 becomes -0.75 and the peak 1.25.
            for (int32_t m = 0; m < n_mels; ++m)
                for (int32_t t = 0; t < K; ++t)
                    res[static_cast<size_t>(m) * K + t] = static_cast<float>(
                        (std::max(static_cast<double>(L[static_cast<size_t>(m) * F + t]), top - 8.0) + 4.0) * 0.25);
            out = std::move(res);
            out_frames = K;
            break;
        }
        case Norm::PerFeature: {
            // With constant padding the last frame is left out of the mean and deviation, and its
            // column stays 0 in the result.
            const int32_t k = pad_constant ? F - 1 : F;
            std::vector<float> res(static_cast<size_t>(n_mels) * F, 0.0f);
            for (int32_t m = 0; m < n_mels; ++m) {
                const float *row = L.data() + static_cast<size_t>(m) * F;
                double sum = 0.0;
                for (int32_t t = 0; t < k; ++t) sum += row[t];
                const double mean = sum / k;
                double var = 0.0;
                // One value has no spread: its standardised value is 0, not 0/0.
                if (k > 1) {
                    for (int32_t t = 0; t < k; ++t) var += (row[t] - mean) * (row[t] - mean);
                    var /= (k - 1);
                }
                // The epsilon keeps a row of equal values at 0 instead of dividing by zero.
                const double denom = std::sqrt(var) + kStdEpsilon;
                float *dst = res.data() + static_cast<size_t>(m) * F;
                for (int32_t t = 0; t < k; ++t) dst[t] = static_cast<float>((row[t] - mean) / denom);
            }
            out = std::move(res);
            break;
        }
    }
    n_mels_out = n_mels;
    n_frames_out = out_frames;
    return kStatusOk;
}

}  // namespace auralith
