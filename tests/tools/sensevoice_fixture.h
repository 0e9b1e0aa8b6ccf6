// SenseVoice model files for tests: the keys, a small vocabulary with
// language and event tags, and every tensor of a narrow network with random
// weights.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"
#include "tokenizer_builders.h"

namespace sensevoice_test {

struct Dims {
    int num_mels = 8, lfr_m = 3, lfr_n = 2;
    int d_model = 16, n_heads = 2, d_ff = 32, kernel = 5;
    // n_blocks includes the first layer, which has a name of its own: 3 means one under
    // enc.encoders0 and two under enc.encoders.
    int n_blocks = 3, tp_blocks = 1;
    int win_length = 400, hop_length = 160, n_fft = 512;
    int extra_vocab = 0;  // word pieces after the fixture's own
    // lfr_m neighbouring mel frames are stacked into one input vector: 8 * 3 = 24 values. That is
    // no multiple of 32, so quantised matrices need wide().
    int d_input() const { return num_mels * lfr_m; }
};

// Every width a multiple of 32, so that any matrix type fits its rows.
inline Dims wide() {
    // The stacked input becomes 16 * 2 = 32, and the other row lengths are 64. d_model has to
    // remain divisible by n_heads: 64 / 4 = 16.
    Dims d;
    d.num_mels = 16;
    d.lfr_m = 2;
    d.d_model = 64;
    d.n_heads = 4;
    d.d_ff = 64;
    return d;
}

using File = vellicor::fixtures::ModelWriter;

// The tags are control pieces; the words follow them.
enum : int32_t { kUnk, kBos, kEos, kZh, kEn, kJa, kNospeech, kHappy, kSpeech, kWithItn, kFirstWord };

// Positions must match the enum above: ten entries up to "<|withitn|>" with ids 0 to 9, then
// kFirstWord = 10 for "hello". A new tag needs an entry in both places, before the words. Extra
// words start at id 14.
inline std::vector<std::string> pieces(int extra = 0) {
    std::vector<std::string> p = {"<unk>",
                                  "<s>",
                                  "</s>",
                                  "<|zh|>",
                                  "<|en|>",
                                  "<|ja|>",
                                  "<|nospeech|>",
                                  "<|HAPPY|>",
                                  "<|Speech|>",
                                  "<|withitn|>",
                                  "\xE2\x96\x81hello",
                                  "\xE2\x96\x81world",
                                  "s",
                                  "t"};
    for (int i = 0; i < extra; ++i) p.push_back("\xE2\x96\x81w" + std::to_string(i));
    return p;
}

// The prefix rows the keys name (each below 16).
struct Rows {
    // These are rows of enc.embed.weight, not token ids, even where the numbers coincide with a
    // tag. They must stay below 16, the number of rows that fill_model gives that tensor.
    int lang_auto = 0, lang_zh = 3, lang_en = 4, lang_yue = 7, lang_ja = 11, lang_ko = 12, lang_nospeech = 13;
    int withitn = 14, woitn = 15;
};

// fill_model passes no rows and so writes the defaults; a test that wants others has to call this
// itself.
inline void set_keys(gguf_context *k, const Dims &d, const Rows &r = {}) {
    gguf_set_val_str(k, "general.architecture", "sensevoice");
    // Two of the values must agree with tensor shapes made elsewhere: d_input with the CMVN
    // vectors and the first layer, kernel_size with the memory kernels.
    const std::pair<const char *, int> u32s[] = {
        {"stt.sensevoice.encoder.n_blocks", d.n_blocks},
        {"stt.sensevoice.encoder.tp_blocks", d.tp_blocks},
        {"stt.sensevoice.encoder.d_model", d.d_model},
        {"stt.sensevoice.encoder.d_input", d.d_input()},
        {"stt.sensevoice.encoder.n_heads", d.n_heads},
        {"stt.sensevoice.encoder.d_ff", d.d_ff},
        {"stt.sensevoice.encoder.kernel_size", d.kernel},
        {"stt.sensevoice.encoder.sanm_shift", 0},
        {"stt.sensevoice.special.lang_auto", r.lang_auto},
        {"stt.sensevoice.special.lang_zh", r.lang_zh},
        {"stt.sensevoice.special.lang_en", r.lang_en},
        {"stt.sensevoice.special.lang_yue", r.lang_yue},
        {"stt.sensevoice.special.lang_ja", r.lang_ja},
        {"stt.sensevoice.special.lang_ko", r.lang_ko},
        {"stt.sensevoice.special.lang_nospeech", r.lang_nospeech},
        {"stt.sensevoice.special.withitn", r.withitn},
        {"stt.sensevoice.special.woitn", r.woitn},
        {"stt.frontend.num_mels", d.num_mels},
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", d.n_fft},
        {"stt.frontend.win_length", d.win_length},
        {"stt.frontend.hop_length", d.hop_length},
        {"stt.frontend.lfr_m", d.lfr_m},
        {"stt.frontend.lfr_n", d.lfr_n},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.sensevoice.encoder.attention_type", "sanm");
    gguf_set_val_str(k, "stt.frontend.type", "kaldi_fbank_lfr");
    gguf_set_val_str(k, "stt.frontend.window", "hamming");
    gguf_set_val_str(k, "stt.frontend.normalize", "per_feature");
    gguf_set_val_str(k, "stt.frontend.fbank_style", "kaldi_htk");
    // No noise is added to the audio, so the same samples give the same features on each run.
    gguf_set_val_f32(k, "stt.frontend.dither", 0.0f);
    std::vector<int32_t> control;
    // Covers ids 1 to 9, the tags. "<unk>" at 0 is left out because it is passed to the tokenizer
    // separately as kUnk.
    for (int32_t i = kBos; i < kFirstWord; ++i) control.push_back(i);
    vellicor::fixtures::set_tokenizer(k, vellicor::fixtures::sentencepiece(pieces(d.extra_vocab), control, kUnk, kEos));
}

// One SANM layer's thirteen tensors under prefix.
inline void add_sanm_layer(File &f, const std::string &p, int64_t d_in, int64_t D, int64_t F, int64_t K,
                           ggml_type matrix, ggml_type conv, std::mt19937 &rng) {
    // Sized by the layer's input, which in the first layer is the stacked features; the norm
    // before the feed-forward already works at width D.
    f.add_random(p + ".norm_attn.weight", {d_in}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
    f.add_random(p + ".norm_attn.bias", {d_in}, GGML_TYPE_F32, 0.1f, rng);
    // Queries, keys and values in one matrix, which also carries out the change of width: 24
    // inputs to 3 * 16 = 48 outputs in the first layer. No extra projection is needed for it.
    f.add_random(p + ".attn.qkv.weight", {d_in, 3 * D}, matrix, 1.0f / std::sqrt(float(d_in)), rng);
    f.add_random(p + ".attn.qkv.bias", {3 * D}, GGML_TYPE_F32, 0.1f, rng);
    f.add_random(p + ".attn.out.weight", {D, D}, matrix, 1.0f / std::sqrt(float(D)), rng);
    f.add_random(p + ".attn.out.bias", {D}, GGML_TYPE_F32, 0.1f, rng);
    // One kernel of K taps per channel, without mixing between channels. The row is only K long (5
    // by default), so `conv` must be a type without blocks, such as F16 or F32.
    f.add_random(p + ".attn.fsmn.weight", {K, 1, D}, conv, 0.3f, rng);
    f.add_random(p + ".norm_ffn.weight", {D}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
    f.add_random(p + ".norm_ffn.bias", {D}, GGML_TYPE_F32, 0.1f, rng);
    // Rows of length D here and F in the second matrix, so a quantised `matrix` needs both to be
    // multiples of its block size.
    f.add_random(p + ".ffn.fc1.weight", {D, F}, matrix, 1.0f / std::sqrt(float(D)), rng);
    f.add_random(p + ".ffn.fc1.bias", {F}, GGML_TYPE_F32, 0.1f, rng);
    f.add_random(p + ".ffn.fc2.weight", {F, D}, matrix, 1.0f / std::sqrt(float(F)), rng);
    f.add_random(p + ".ffn.fc2.bias", {D}, GGML_TYPE_F32, 0.1f, rng);
}

// matrix: the type of the matrix weights; conv: that of the memory kernels.
inline void fill_model(File &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    // Shared by all tensors, the SANM layers included, so the order of the calls below fixes the
    // values for a seed. Writing the keys draws nothing from it.
    std::mt19937 rng(seed);
    set_keys(f.keys(), d);
    // V is exactly the number of pieces, 14 without extra words: the head gets no additional
    // output for a blank.
    const int64_t Din = d.d_input(), D = d.d_model, F = d.d_ff, K = d.kernel, V = int64_t(pieces(d.extra_vocab).size());
    // Log energies of speech sit around 0 to 20: the CMVN brings them near 0.
    f.add_random("frontend.cmvn.shift", {Din}, GGML_TYPE_F32, 2.0f, rng, -8.0f);
    // With the shift around -8, a log energy of 13 becomes about (13 - 8) * 0.2 = 1, and one of 0
    // about -1.6.
    f.add_random("frontend.cmvn.scale", {Din}, GGML_TYPE_F32, 0.05f, rng, 0.2f);
    // The rows are as wide as the input features, not d_model, so that they can stand in front of
    // them as extra frames. The 16 rows are the limit for the numbers in Rows.
    f.add_random("enc.embed.weight", {Din, 16}, GGML_TYPE_F32, 1.0f, rng);
    // The only layer whose input and output widths differ; the later ones take D and return D.
    add_sanm_layer(f, "enc.encoders0.0", Din, D, F, K, matrix, conv, rng);
    // The condition leaves out the layer added above: n_blocks = 3 gives encoders.0 and
    // encoders.1, and n_blocks = 1 gives none.
    for (int i = 0; i + 1 < d.n_blocks; ++i)
        add_sanm_layer(f, "enc.encoders." + std::to_string(i), D, D, F, K, matrix, conv, rng);
    f.add_random("enc.after_norm.weight", {D}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
    f.add_random("enc.after_norm.bias", {D}, GGML_TYPE_F32, 0.1f, rng);
    for (int i = 0; i < d.tp_blocks; ++i)
        add_sanm_layer(f, "enc.tp_encoders." + std::to_string(i), D, D, F, K, matrix, conv, rng);
    // Written even when tp_blocks is 0 and no layers come before it.
    f.add_random("enc.tp_norm.weight", {D}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
    f.add_random("enc.tp_norm.bias", {D}, GGML_TYPE_F32, 0.1f, rng);
    // Scaled at twice the usual 1 / sqrt(D), which is 0.5 for D = 16, so the logits spread wider
    // and the scores of the pieces lie further apart.
    f.add_random("ctc.head.weight", {D, V}, matrix, 2.0f / std::sqrt(float(D)), rng);
    f.add_random("ctc.head.bias", {V}, GGML_TYPE_F32, 0.5f, rng);
}

}  // namespace sensevoice_test
