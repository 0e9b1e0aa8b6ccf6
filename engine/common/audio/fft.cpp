/*
 * Builds the tables of a mel front end and runs its transforms. The window and filterbank builders
 * depend on plain parameters alone, and the filterbank picks one pair of Hz/mel conversions and
 * lays its triangle edges with them. Real input goes through mixed_fft, which halves even lengths,
 * splits odd ones by their smallest factor, and ends in a direct sum for short odd lengths or a
 * convolution built on fft_radix2 for long primes. Its recursion levels share one cos/sin table,
 * read at a stride, so the length passed in must divide table_size.
 */
#include "audio/fft.h"

#include <algorithm>
#include <cmath>

namespace auralith {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kMelPerHzLinear = 66.66666666666667;  // 200/3 Hz per mel below 1 kHz
// Just under 15, which is 1000 Hz over 200/3 up to rounding, so the linear and logarithmic pieces
// meet at 1 kHz.
constexpr double kMelAt1k = 14.999999999999998;
// 27 mels above 1 kHz multiply the frequency by 6.4, so mel 42 lies at 6400 Hz.
constexpr double kLogStep = 0.06875177742094912;  // ln(6.4)/27
constexpr double kHtkMelScale = 1127.0;
constexpr double kHtkBreakHz = 700.0;

}  // namespace

// n & (n - 1) clears the lowest set bit: 512 gives 0, while 400 & 399 leaves 384. Zero and
// negative values are refused first.
bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

std::vector<double> build_analysis_window(int32_t n_fft, int32_t win_length, const std::string &window,
                                          const std::string &pad_mode, const std::vector<float> &window_table) {
    std::vector<double> w(static_cast<size_t>(std::max(n_fft, 0)), 0.0);
    if (n_fft <= 0 || win_length <= 0) return w;
    // A window longer than the transform is limited to n_fft: a table keeps its first n_fft
    // values, a computed shape is drawn anew for the shorter span.
    const int32_t span = std::min(win_length, n_fft);
    if (!window_table.empty()) {
        // With pad_mode "none" the table starts at sample 0; otherwise it is centred, so 400 taps
        // in 512 start at 56. The computed windows below are centred whatever the pad mode.
        const int32_t offset = pad_mode == "none" ? 0 : (n_fft - span) / 2;
        // A table shorter than the span leaves zeros in the remaining places.
        const int32_t count = std::min<int64_t>(span, static_cast<int64_t>(window_table.size()));
        for (int32_t i = 0; i < count; ++i) w[offset + i] = static_cast<double>(window_table[i]);
        return w;
    }
    const int32_t offset = (n_fft - span) / 2;
    const double n = static_cast<double>(span);
    for (int32_t i = 0; i < span; ++i) {
        double v;
        // The periodic forms divide by N, the symmetric one by N - 1. Any name other than the two
        // tested here gets the symmetric Hann window.
        if (window == "hamming_periodic") {
            v = 0.54 - 0.46 * std::cos(kTwoPi * i / n);
        } else if (window == "hann_periodic") {
            v = 0.5 - 0.5 * std::cos(kTwoPi * i / n);
        } else if (span == 1) {
            // The symmetric formula divides by N-1; a one-tap window passes the sample.
            v = 1.0;
        } else {
            v = 0.5 - 0.5 * std::cos(kTwoPi * i / (n - 1.0));
        }
        w[offset + i] = v;
    }
    return w;
}

// At exactly 1000 Hz the logarithm is 0 and the result is kMelAt1k; 2000 Hz gives about 25.08.
double hz_to_mel_slaney(double hz) {
    if (hz < 1000.0) return hz / kMelPerHzLinear;
    return kMelAt1k + std::log(hz / 1000.0) / kLogStep;
}

double mel_to_hz_slaney(double mel) {
    if (mel < kMelAt1k) return mel * kMelPerHzLinear;
    return 1000.0 * std::exp((mel - kMelAt1k) * kLogStep);
}

// The scale is anchored so that 1000 Hz comes out at about 1000 mel.
double hz_to_mel_htk(double hz) { return kHtkMelScale * std::log(1.0 + hz / kHtkBreakHz); }

double mel_to_hz_htk(double mel) { return kHtkBreakHz * (std::exp(mel / kHtkMelScale) - 1.0); }

std::vector<float> build_mel_filterbank(MelScale scale, int32_t sample_rate, int32_t n_fft, int32_t n_mels, float f_min,
                                        float f_max) {
    if (n_fft <= 0 || n_mels <= 0) return {};
    const bool htk = scale == MelScale::htk;
    double (*to_mel)(double) = htk ? hz_to_mel_htk : hz_to_mel_slaney;
    double (*to_hz)(double) = htk ? mel_to_hz_htk : mel_to_hz_slaney;
    // Sizes and indices in 64 bits: a band count near the int32 limit cannot wrap.
    const int64_t n_bins = int64_t(n_fft) / 2 + 1;
    const int64_t bands = n_mels;
    std::vector<float> fb(size_t(bands) * size_t(n_bins), 0.0f);
    const double m_lo = to_mel(f_min);
    const double m_hi = to_mel(f_max);
    // Band m rises from edge m to edge m + 1 and falls to edge m + 2, so neighbouring bands share
    // edges and two extra ones are needed.
    std::vector<double> edges(size_t(bands) + 2);
    for (int64_t i = 0; i < bands + 2; ++i) {
        edges[size_t(i)] = to_hz(m_lo + double(i) * (m_hi - m_lo) / double(bands + 1));
    }
    for (int64_t m = 0; m < bands; ++m) {
        const double d_lo = edges[size_t(m) + 1] - edges[size_t(m)];
        const double d_hi = edges[size_t(m) + 2] - edges[size_t(m) + 1];
        // Slaney weights shrink as bands widen, which keeps the area equal; a band from 100 to 300
        // Hz is scaled by 2 / 200 = 0.01.
        const double area = htk ? 1.0 : 2.0 / (edges[size_t(m) + 2] - edges[size_t(m)]);
        for (int64_t k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(k) * sample_rate / n_fft;
            // The smaller of the two slopes is positive only inside the triangle, and the clamp
            // zeroes the rest. With edges 100, 200 and 300 Hz, 150 Hz gives rise 0.5 and fall 1.5,
            // hence 0.5 before the area factor.
            const double rise = (f - edges[size_t(m)]) / d_lo;
            const double fall = (edges[size_t(m) + 2] - f) / d_hi;
            fb[size_t(m * n_bins + k)] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * area);
        }
    }
    return fb;
}

std::vector<float> build_slaney_filterbank(int32_t sample_rate, int32_t n_fft, int32_t n_mels, float f_min,
                                           float f_max) {
    return build_mel_filterbank(MelScale::slaney, sample_rate, n_fft, n_mels, f_min, f_max);
}

void build_fft_tables(int32_t n_fft, std::vector<float> &cos_table, std::vector<float> &sin_table) {
    cos_table.clear();
    sin_table.clear();
    // mixed_fft reads the tables for every length above 1, so a power of two, left without tables
    // here, has to go through fft_radix2.
    if (n_fft <= 0 || is_power_of_two(n_fft)) return;
    cos_table.resize(size_t(n_fft));
    sin_table.resize(size_t(n_fft));
    for (int32_t i = 0; i < n_fft; ++i) {
        // The angle is taken in double and rounded to float once, at the end.
        const double a = kTwoPi * double(i) / double(n_fft);
        cos_table[i] = static_cast<float>(std::cos(a));
        sin_table[i] = static_cast<float>(std::sin(a));
    }
}

void fft_radix2(std::complex<double> *z, int32_t n) {
    // Puts the input in bit-reversed order. rev counts up with its carry running from the top bit
    // down: for n = 8 it goes 4, 2, 6 as i goes 1, 2, 3. Swapping only when i < rev keeps a pair
    // from being swapped back.
    for (int32_t i = 1, rev = 0; i < n; ++i) {
        int32_t bit = n >> 1;
        for (; rev & bit; bit >>= 1) rev ^= bit;
        rev ^= bit;
        if (i < rev) std::swap(z[i], z[rev]);
    }
    for (int32_t len = 2; len <= n; len <<= 1) {
        // The minus sign makes this the forward transform; nothing is scaled, so an inverse built
        // on it must divide by n.
        const double a = -kTwoPi / len;
        const std::complex<double> step(std::cos(a), std::sin(a));
        const int32_t half = len / 2;
        for (int32_t start = 0; start < n; start += len) {
            std::complex<double> w(1.0, 0.0);
            for (int32_t j = 0; j < half; ++j) {
                // Both inputs are read before either is overwritten, which is what lets the
                // butterfly work in place.
                const std::complex<double> u = z[start + j];
                const std::complex<double> v = w * z[start + j + half];
                z[start + j] = u + v;
                z[start + j + half] = u - v;
                w *= step;
            }
        }
    }
}

namespace {

// Odd lengths up to this take the direct transform, as every front end's own
// length does (400 and 480 leave 25 and 15); longer ones would cost n^2 a frame.
constexpr int32_t kDirectOddLimit = 128;

// Expects an odd n, since 2 is not tried; 225 gives 3, and a prime such as 131 comes back itself,
// which the caller takes as the sign of a prime. The square is formed in 64 bits so that it cannot
// overflow.
int32_t smallest_odd_factor(int32_t n) {
    for (int32_t p = 3; int64_t(p) * p <= n; p += 2)
        if (n % p == 0) return p;
    return n;
}

template <class Real>
void direct_dft(const Real *in, int32_t n, std::complex<Real> *out, const Real *cos_table, const Real *sin_table,
                int32_t table_size) {
    // The shared table holds table_size steps of the circle, so one step of this shorter transform
    // is stride entries.
    const int32_t stride = table_size / n;
    for (int32_t k = 0; k < n; ++k) {
        Real re = 0, im = 0;
        for (int32_t i = 0; i < n; ++i) {
            // The product is reduced in 64 bits to stay inside the table. With table_size 400 and
            // n = 25 the stride is 16, and i = k = 24 gives 9216 % 400 = 16.
            const int32_t q = static_cast<int32_t>((static_cast<int64_t>(i) * k * stride) % table_size);
            re += in[i] * cos_table[q];
            im -= in[i] * sin_table[q];
        }
        out[k] = std::complex<Real>(re, im);
    }
}

// A prime length as a convolution of power-of-two length (Bluestein), in
// double precision: n log n instead of n^2.
template <class Real>
void chirp_dft(const Real *in, int32_t n, std::complex<Real> *out) {
    // Uses ik = (i^2 + k^2 - (k - i)^2) / 2, which turns the sum into a convolution with the
    // chirp. At least 2n - 1 points keep the circular convolution from wrapping onto the n
    // results; n = 131 needs 261 and takes 512.
    int32_t len = 1;
    while (len < 2 * n - 1) len <<= 1;
    std::vector<std::complex<double>> chirp(static_cast<size_t>(n)), a(static_cast<size_t>(len)),
        b(static_cast<size_t>(len));
    const double step = kTwoPi / (2.0 * double(n));
    for (int32_t j = 0; j < n; ++j) {
        // exp(i pi j^2 / n), its angle reduced exactly first.
        const int64_t q = int64_t(j) * j % (2 * int64_t(n));
        chirp[size_t(j)] = std::polar(1.0, step * double(q));
        a[size_t(j)] = double(in[j]) * std::conj(chirp[size_t(j)]);
        b[size_t(j)] = chirp[size_t(j)];
        // The chirp is even in j, so its negative indices are mirrored to the end of the buffer. j
        // = 0 has no mirror, and len - 0 would be out of range.
        if (j > 0) b[size_t(len - j)] = chirp[size_t(j)];
    }
    fft_radix2(a.data(), len);
    fft_radix2(b.data(), len);
    // The inverse transform as the forward one of the conjugate.
    for (int32_t i = 0; i < len; ++i) a[size_t(i)] = std::conj(a[size_t(i)] * b[size_t(i)]);
    fft_radix2(a.data(), len);
    for (int32_t k = 0; k < n; ++k) {
        // The outer conjugate and the division by len finish the inverse transform; the last
        // factor is the k^2 part of the chirp.
        const std::complex<double> v = std::conj(a[size_t(k)]) / double(len) * std::conj(chirp[size_t(k)]);
        out[k] = std::complex<Real>(Real(v.real()), Real(v.imag()));
    }
}

// Overwrites in and out past their first n entries. table_size stays that of the outermost call at
// every depth, and each n reached must divide it.
template <class Real>
void mixed_fft(Real *in, int32_t n, std::complex<Real> *out, const Real *cos_table, const Real *sin_table,
               int32_t table_size) {
    if (n == 1) {
        out[0] = std::complex<Real>(in[0], Real(0));
        return;
    }
    const int32_t stride = table_size / n;
    if (n % 2 == 1) {
        if (n <= kDirectOddLimit) return direct_dft(in, n, out, cos_table, sin_table, table_size);
        const int32_t p = smallest_odd_factor(n);
        if (p == n) return chirp_dft(in, n, out);
        // p interleaved sub-sequences of length m, one after another: each
        // one's scratch lies past its spectrum, where the next ones go.
        const int32_t m = n / p;
        Real *part = in + n;
        std::complex<Real> *sub = out + n;
        for (int32_t r = 0; r < p; ++r) {
            // Takes every p-th sample from r on, so in[0..n) has to survive until the last
            // sub-sequence is copied; part begins at in + n for that reason.
            for (int32_t j = 0; j < m; ++j) part[j] = in[int64_t(j) * p + r];
            mixed_fft(part, m, sub + int64_t(r) * m, cos_table, sin_table, table_size);
        }
        for (int32_t k = 0; k < n; ++k) {
            // A sub-spectrum of length m repeats with period m, hence k % m. The r = 0 term has a
            // twiddle of 1 and starts the sum.
            std::complex<Real> sum = sub[k % m];
            for (int32_t r = 1; r < p; ++r) {
                // Reducing r * k modulo n before scaling keeps the index below table_size: for n =
                // 225 in a table of 900, r = 2 and k = 200 give 175 * 4 = 700.
                const int32_t q = static_cast<int32_t>((static_cast<int64_t>(r) * k % n) * stride);
                sum += std::complex<Real>(cos_table[q], -sin_table[q]) * sub[int64_t(r) * m + k % m];
            }
            out[k] = sum;
        }
        return;
    }
    const int32_t half = n / 2;
    // One half at a time through the same scratch: the input stays intact below n,
    // and the odd half's recursion only writes past the even half's spectrum.
    Real *part = in + n;
    std::complex<Real> *e_out = out + n;
    std::complex<Real> *o_out = e_out + half;
    for (int32_t i = 0; i < half; ++i) part[i] = in[2 * i];
    mixed_fft(part, half, e_out, cos_table, sin_table, table_size);
    for (int32_t i = 0; i < half; ++i) part[i] = in[2 * i + 1];
    mixed_fft(part, half, o_out, cos_table, sin_table, table_size);
    // The twiddle changes sign half a turn on, so one product serves both bin k and bin k + half.
    for (int32_t k = 0; k < half; ++k) {
        const std::complex<Real> w(cos_table[k * stride], -sin_table[k * stride]);
        const std::complex<Real> t = w * o_out[k];
        out[k] = e_out[k] + t;
        out[k + half] = e_out[k] - t;
    }
}

}  // namespace

void mel_fft_f32(float *in, int32_t n, std::complex<float> *out, const float *cos_table, const float *sin_table,
                 int32_t table_size) {
    mixed_fft(in, n, out, cos_table, sin_table, table_size);
}

// Powers of two get tables here as well, so mel_fft_f64 can take those lengths too.
void build_fft_tables_f64(int32_t n_fft, std::vector<double> &cos_table, std::vector<double> &sin_table) {
    cos_table.assign(size_t(std::max(n_fft, 0)), 0.0);
    sin_table.assign(size_t(std::max(n_fft, 0)), 0.0);
    for (int32_t i = 0; i < n_fft; ++i) {
        const double a = kTwoPi * double(i) / double(n_fft);
        cos_table[i] = std::cos(a);
        sin_table[i] = std::sin(a);
    }
}

void mel_fft_f64(double *in, int32_t n, std::complex<double> *out, const double *cos_table, const double *sin_table,
                 int32_t table_size) {
    mixed_fft(in, n, out, cos_table, sin_table, table_size);
}

}  // namespace auralith
