// Numeric tables of the log-mel front end (analysis window, Slaney and HTK
// mel filterbanks, DFT tables), its two FFT kernels and the double-precision
// transform of any length.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace auralith {

bool is_power_of_two(int32_t n);

// n_fft values, zero outside the window's span. A non-empty table wins over
// the window name.
std::vector<double> build_analysis_window(int32_t n_fft, int32_t win_length, const std::string &window,
                                          const std::string &pad_mode, const std::vector<float> &window_table);

// The mel scale of computed filters. slaney: linear below 1 kHz and
// logarithmic above, triangles normalised to unit area (2 / their width in
// Hz); htk: 1127 ln(1 + f / 700), triangles of peak 1.
enum class MelScale { slaney, htk };

// n_mels rows of n_fft/2+1 weights, row-major by mel: triangles linear in Hz
// between n_mels + 2 edges spaced evenly on the scale from f_min to f_max.
std::vector<float> build_mel_filterbank(MelScale scale, int32_t sample_rate, int32_t n_fft, int32_t n_mels, float f_min,
                                        float f_max);
std::vector<float> build_slaney_filterbank(int32_t sample_rate, int32_t n_fft, int32_t n_mels, float f_min,
                                           float f_max);

double hz_to_mel_slaney(double hz);
double mel_to_hz_slaney(double mel);
double hz_to_mel_htk(double hz);
double mel_to_hz_htk(double mel);

// cos/sin(2*pi*i/n_fft) as float32; empty for a power of two.
void build_fft_tables(int32_t n_fft, std::vector<float> &cos_table, std::vector<float> &sin_table);

// In-place forward radix-2 transform; z.size() must be a power of two.
void fft_radix2(std::complex<double> *z, int32_t n);

// Forward transform of a real sequence of length n (n_fft divided by a power
// of two). in holds 2*n_fft floats, out 4*n_fft complex values; the space past
// the first n entries of each is scratch for the recursion.
void mel_fft_f32(float *in, int32_t n, std::complex<float> *out, const float *cos_table, const float *sin_table,
                 int32_t table_size);

// cos/sin(2*pi*i/n_fft) in double precision, for any n_fft.
void build_fft_tables_f64(int32_t n_fft, std::vector<double> &cos_table, std::vector<double> &sin_table);

// mel_fft_f32 in double precision, with the tables of build_fft_tables_f64:
// in holds 2*n_fft doubles, out 4*n_fft complex values.
void mel_fft_f64(double *in, int32_t n, std::complex<double> *out, const double *cos_table, const double *sin_table,
                 int32_t table_size);

}  // namespace auralith
