// Double-precision reference of the Whisper encoder and decoder, written from
// the model's description: two convolutions with exact GELU, learned
// positions, pre-norm attention blocks, a final norm, and a decoder whose head
// is its token embedding. Tensors are looked up by name in a flat map, each in
// ggml's order (innermost extent first).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace whisper_ref {

using Vec = std::vector<double>;
using Lookup = std::function<const std::vector<float> &(const std::string &name)>;

struct Sizes {
    int d = 0, heads = 0, ffn = 0, mels = 0, enc_layers = 0, dec_layers = 0, vocab = 0;
    bool key_bias = false;  // the encoder's key projection has "attn.k.bias"
};

double gelu(double x);
// x: columns of `in` values; w [in, out] (and b [out] unless empty) by name.
// Returns the columns of `out` values.
Vec linear(const Lookup &t, const std::string &w, const std::string &b, const Vec &x, int in, int out);
// Each column of d values normalised (epsilon 1e-5), times p.weight plus p.bias.
Vec norm(const Lookup &t, const std::string &p, const Vec &x, int d);

// Whisper's log-mel features as published: the audio followed by `zeros`
// zero samples, frames of n_fft centred every hop with the ends reflected, the
// window and filters (mels rows of n_fft / 2 + 1) as given, the last frame
// dropped, log10 floored at 1e-10, then everything raised to 8 below the
// maximum and mapped by (v + 4) / 4. Returns frames x mels, frame-major.
Vec log_mel(const std::vector<float> &filters, const std::vector<float> &window, int mels, int n_fft, int hop,
            const std::vector<float> &audio, size_t zeros, int &frames);

// mel: frames x mels, frame-major. Returns [d, frames / 2].
Vec encoder(const Lookup &t, const Sizes &s, const std::vector<float> &mel, int frames);

// Raw logits [V, n] of tokens at positions 0..n-1 over the encoder output [d, t_enc].
Vec decoder_logits(const Lookup &t, const Sizes &s, const std::vector<int> &tokens, const Vec &enc, int t_enc);

}  // namespace whisper_ref
