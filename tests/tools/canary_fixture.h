// Canary model files for tests and benchmarks, on the shared writer: random
// weights of a chosen type, or a decoder rigged so that the transcript is
// known whatever the audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fastconformer_fixture.h"
#include "ggml.h"
#include "gguf.h"
#include "model_writer.h"
#include "test_audio.h"
#include "tokenizer_builders.h"

namespace canary_test {

// Builds small Canary models in a writer: metadata keys, tokenizer and tensors, with seeded values
// or with a decoder that recites a script. Dims gives the sizes for both the keys and the tensor
// shapes, so one unchanged value has to go to each call made on a file. fill_model comes first and
// writes the keys, the encoder and then the decoder. rig_decoder, if wanted, follows on the same
// writer, since it zeroes layers that must already be there and writes the embedding, position,
// norm and head tensors again. A piece's index in pieces() is its token id, which the constants,
// the language ranges and the scripts all rely on.
struct Dims {
    // Row lengths are multiples of 32 so that Q8_0 fits; Q4_K needs 256.
    int enc_layers = 2, d_model = 32, enc_heads = 2, d_ff = 64, conv_kernel = 3, channels = 2;
    // Only written as a key; no tensor here takes its size from it.
    int pos_emb_max_len = 256;
    // The heads split the width evenly, 32 / 4 = 8 per head, so keep dec_d_model a multiple of
    // dec_heads. max_position is also the row count of the position table, which bounds how long a
    // rigged script can be.
    int dec_layers = 2, dec_d_model = 32, dec_heads = 4, dec_ff = 64, max_position = 128;
    // fill_model passes num_mels / factor to the encoder as the mel bands left after subsampling,
    // 128 / 8 = 16. The division is on integers, so num_mels should be a multiple of factor.
    int num_mels = 128, factor = 8;
    std::string activation = "relu";
    std::string prompt_format = "canary2";
    // Lengthens the prompt by one token, see canary2_prompt_length.
    bool single_sp = false;
    // When false, fill_model leaves out the enc.proj tensors. The cross-attention matrices take
    // inputs of dec_d_model, so d_model must then equal it, as the two defaults of 32 do.
    bool proj = true;  // stt.canary.decoder.encoder_decoder_proj
    // Number of pieces appended after the fixed ones. It must not be negative: no piece would be
    // removed, yet vocab_size() would shrink below the token list.
    int extra_vocab = 0;
};

// The vocabulary: specials (control pieces), the word start, then words.
inline const std::vector<std::string> &pieces() {
    // Built once and returned by reference, so callers share one list and the reference stays
    // valid. The word-start bytes stand in a literal of their own because a hex escape takes in as
    // many hex digits as follow: joined to "cat" or "a", the last escape would swallow the
    // letters.
    static const std::vector<std::string> p = {"<unk>",
                                               "<|endoftext|>",
                                               "<|startoftranscript|>",
                                               "<|pad|>",
                                               "<|startofcontext|>",
                                               "<|emo:undefined|>",
                                               "<|en|>",
                                               "<|de|>",
                                               "<|transcribe|>",
                                               "<|translate|>",
                                               "<|pnc|>",
                                               "<|nopnc|>",
                                               "<|noitn|>",
                                               "<|notimestamp|>",
                                               "<|nodiarize|>",
                                               "\xE2\x96\x81",
                                               "\xE2\x96\x81"
                                               "hello",
                                               "\xE2\x96\x81"
                                               "world",
                                               "\xE2\x96\x81"
                                               "the",
                                               "\xE2\x96\x81"
                                               "cat",
                                               "s",
                                               "\xE2\x96\x81"
                                               "sat",
                                               "\xE2\x96\x81"
                                               "on",
                                               "\xE2\x96\x81"
                                               "mat",
                                               "\xE2\x96\x81"
                                               "a",
                                               "\xE2\x96\x81"
                                               "dog",
                                               "\xE2\x96\x81"
                                               "ran",
                                               "."};
    return p;
}
// Each value is the index of its piece in pieces(), and nothing checks this at compile time. A
// piece inserted in the list shifts the ids after it, so both must change together.
enum : int32_t {
    kUnk = 0,
    kEos = 1,
    kSot = 2,
    kPad = 3,
    kSoc = 4,
    kEmo = 5,
    kEn = 6,
    kDe = 7,
    kTranscribe = 8,
    kTranslate = 9,
    kPnc = 10,
    kNoPnc = 11,
    kNoItn = 12,
    kNoTimestamp = 13,
    kNoDiarize = 14,
    // The border between control pieces and text: ids 1 to 14 are marked as control in set_keys,
    // and the language ranges start here.
    kWordStart = 15,
    kFirstWord = 16,
};
// Linear search over the fixed pieces only, so the extra "w0", "w1" pieces are not found. The
// result is -1 for an unknown piece, which must be ruled out before the id goes into a script, as
// rig_decoder uses ids as column indices.
inline int32_t piece_id(const std::string &piece) {
    for (size_t i = 0; i < pieces().size(); ++i)
        if (pieces()[i] == piece) return int32_t(i);
    return -1;
}

using CanaryFile = vellicor::fixtures::ModelWriter;
using vellicor::fixtures::test_audio;
using Tensor = vellicor::fixtures::WriterTensor;

// 28 fixed pieces plus the extra ones. It has to equal the length of the token list set_keys
// builds, as it also sizes the embedding, the head and the head bias.
inline int64_t vocab_size(const Dims &d) { return int64_t(pieces().size()) + d.extra_vocab; }

// The keys of a model of these dimensions, every special id set.
inline void set_keys(CanaryFile &f, const Dims &d) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "canary");
    // The values are int64_t so that int fields, enum constants and the vocabulary size can share
    // one table without a narrowing error in the braces.
    const std::pair<const char *, int64_t> u32s[] = {
        {"stt.canary.encoder.n_layers", d.enc_layers},
        {"stt.canary.encoder.d_model", d.d_model},
        {"stt.canary.encoder.n_heads", d.enc_heads},
        {"stt.canary.encoder.d_ff", d.d_ff},
        {"stt.canary.encoder.conv_kernel", d.conv_kernel},
        {"stt.canary.encoder.subsampling_factor", d.factor},
        {"stt.canary.encoder.subsampling_channels", d.channels},
        {"stt.canary.encoder.pos_emb_max_len", d.pos_emb_max_len},
        {"stt.canary.decoder.n_layers", d.dec_layers},
        {"stt.canary.decoder.d_model", d.dec_d_model},
        {"stt.canary.decoder.n_heads", d.dec_heads},
        {"stt.canary.decoder.d_ff", d.dec_ff},
        {"stt.canary.decoder.max_position", d.max_position},
        {"stt.canary.decoder.vocab_size", vocab_size(d)},
        {"stt.frontend.num_mels", d.num_mels},
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", 512},
        {"stt.frontend.win_length", 400},
        {"stt.frontend.hop_length", 160},
        {"stt.canary.special.startoftranscript_id", kSot},
        {"stt.canary.special.endoftext_id", kEos},
        {"stt.canary.special.pad_id", kPad},
        {"stt.canary.special.startofcontext_id", kSoc},
        {"stt.canary.special.pnc_id", kPnc},
        {"stt.canary.special.nopnc_id", kNoPnc},
        {"stt.canary.special.noitn_id", kNoItn},
        {"stt.canary.special.notimestamp_id", kNoTimestamp},
        {"stt.canary.special.nodiarize_id", kNoDiarize},
        {"stt.canary.special.transcribe_id", kTranscribe},
        {"stt.canary.special.translate_id", kTranslate},
        {"stt.canary.special.lang.en_id", kEn},
        {"stt.canary.special.lang.de_id", kDe},
    };
    // The cast would turn a negative dimension into a huge number rather than reject it.
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.canary.decoder.activation", d.activation.c_str());
    // The same flag decides in fill_model whether the projection tensors exist, which keeps key
    // and tensors in step.
    gguf_set_val_bool(k, "stt.canary.decoder.encoder_decoder_proj", d.proj);
    gguf_set_val_str(k, "stt.canary.tokenizer.prompt_format", d.prompt_format.c_str());
    gguf_set_val_bool(k, "stt.canary.tokenizer.single_sp", d.single_sp);
    // Both languages spell with the word pieces.
    const char *codes[] = {"en", "de"};
    gguf_set_arr_str(k, "stt.canary.tokenizer.lang_codes", codes, 2);
    gguf_set_arr_str(k, "general.languages", codes, 2);
    // Parallel to codes: entry i of the offsets and sizes belongs to language i. With no extra
    // pieces both ranges start at 15 and hold 28 - 15 = 13 ids, up to the final "."; extra pieces
    // extend both.
    const int32_t offsets[] = {kWordStart, kWordStart};
    const int32_t sizes[] = {int32_t(vocab_size(d)) - kWordStart, int32_t(vocab_size(d)) - kWordStart};
    gguf_set_arr_data(k, "stt.canary.tokenizer.lang_offsets", GGUF_TYPE_INT32, offsets, 2);
    gguf_set_arr_data(k, "stt.canary.tokenizer.lang_sizes", GGUF_TYPE_INT32, sizes, 2);
    gguf_set_val_str(k, "stt.frontend.type", "mel");
    gguf_set_val_str(k, "stt.frontend.window", "hann");
    gguf_set_val_str(k, "stt.frontend.normalize", "per_feature");
    // Dither is random noise added to the signal; zero keeps the features the same from run to
    // run.
    gguf_set_val_f32(k, "stt.frontend.dither", 0.0f);
    gguf_set_val_f32(k, "stt.frontend.pre_emphasis", 0.97f);
    gguf_set_val_f32(k, "stt.frontend.f_min", 0.0f);
    // Half the 16000 Hz sample rate, the highest frequency the spectrum holds.
    gguf_set_val_f32(k, "stt.frontend.f_max", 8000.0f);

    // A copy, since pieces() is shared and constant. The extra pieces go at the end so that the
    // fixed ids do not move: the first one, "w0" with its word start, gets id 28.
    std::vector<std::string> p = pieces();
    for (int i = 0; i < d.extra_vocab; ++i)
        p.push_back(
            "\xE2\x96\x81"
            "w" +
            std::to_string(i));
    std::vector<int32_t> control;
    // Starts at 1 because the unknown piece is handed over separately as kUnk, and stops before
    // the bare word start, which is text.
    for (int32_t i = 1; i < kWordStart; ++i) control.push_back(i);
    vellicor::fixtures::set_tokenizer(k, vellicor::fixtures::sentencepiece(p, control, kUnk, kEos));
}

// Random weights; matrices in `matrix` (F32, F16, Q8_0 or Q4_K), convolution
// kernels in `conv` (F32 or F16), the rest F32.
inline void fill_model(CanaryFile &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    set_keys(f, d);
    // One generator serves the whole file, so the order of the calls below is part of what a seed
    // means: moving or adding a tensor can change the values of those after it.
    std::mt19937 rng(seed);
    auto rnd = [&](size_t n, float scale, float centre) {
        return vellicor::fixtures::uniform_values(rng, n, scale, centre);
    };
    vellicor::fixtures::FastConformerShape enc;
    enc.layers = d.enc_layers, enc.d_model = d.d_model, enc.heads = d.enc_heads, enc.d_ff = d.d_ff;
    enc.conv_kernel = d.conv_kernel, enc.channels = d.channels, enc.subsampled_mels = d.num_mels / d.factor;
    vellicor::fixtures::add_fastconformer_encoder(f, enc, matrix, conv, rng);
    const int64_t D = d.d_model, E = d.dec_d_model, F = d.dec_ff, P = d.max_position, V = vocab_size(d);
    // Dimensions are in ggml order, row length first, so `in` is what has to be a multiple of the
    // block size of a quantized type. The scale shrinks with the fan-in to keep outputs of similar
    // size at any width: 1 / sqrt(32) is about 0.18.
    auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        f.add(name, {in, out}, matrix, rnd(size_t(in * out), 1.0f / std::sqrt(float(in)), 0.0f));
    };
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    if (d.proj) {
        mat("enc.proj.weight", D, E);
        vec("enc.proj.bias", E, 0.1f);
    }
    // The vocabulary is the second dimension, so the row length stays dec_d_model and extra_vocab
    // can take any count without breaking quantization blocks.
    f.add("dec.embed.token.weight", {E, V}, matrix, rnd(size_t(E * V), 1.0f, 0.0f));
    f.add("dec.embed.pos_enc", {E, P}, GGML_TYPE_F32, rnd(size_t(E * P), 0.5f, 0.0f));
    vec("dec.embed.norm.weight", E, 0.2f, 1.0f);
    vec("dec.embed.norm.bias", E, 0.1f);
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string b = "dec.layer." + std::to_string(i) + ".";
        // Norm weights are centred on 1 and their biases on 0, so that a random norm stays close
        // to a plain one.
        const auto norm = [&](const char *n) {
            vec(b + n + ".weight", E, 0.2f, 1.0f);
            vec(b + n + ".bias", E, 0.1f);
        };
        const auto proj = [&](const std::string &n) {
            mat(b + n + ".weight", E, E);
            vec(b + n + ".bias", E, 0.1f);
        };
        norm("norm1");
        for (const char *x : {"q", "k", "v", "o"}) proj(std::string("self_attn.") + x);
        norm("norm2");
        for (const char *x : {"q", "k", "v", "o"}) proj(std::string("cross_attn.") + x);
        norm("norm3");
        // The pair widens to dec_ff and narrows back. Here dec_ff becomes a row length too, in
        // ffn.down, so the block size applies to it as well.
        mat(b + "ffn.up.weight", E, F);
        vec(b + "ffn.up.bias", F, 0.1f);
        mat(b + "ffn.down.weight", F, E);
        vec(b + "ffn.down.bias", E, 0.1f);
    }
    vec("dec.norm.weight", E, 0.2f, 1.0f);
    vec("dec.norm.bias", E, 0.1f);
    // A matrix of its own, not shared with the token embedding, which is why rig_decoder has to
    // write both.
    mat("dec.head.weight", E, V);
    vec("dec.head.bias", V, 0.1f);
}

// The prompt length of a "canary2" file without a prefix.
inline int32_t canary2_prompt_length(const Dims &d) { return 9 + (d.single_sp ? 1 : 0); }

// A decoder that answers `script` then end-of-text whatever the audio: layers
// zeroed, one-hot token embedding and head, and the position table pointing
// at the token to emit after each position. first: the last prompt position.
// Needs dec_d_model >= the vocabulary size.
inline void rig_decoder(CanaryFile &f, const Dims &d, int32_t first, const std::vector<int32_t> &script,
                        bool end = true) {
    const int64_t E = d.dec_d_model, P = d.max_position, V = vocab_size(d);
    // Zero weights and biases silence attention and feed-forward, cross-attention included. That
    // cuts the path from the audio to the output, so the encoder can keep its random weights.
    for (Tensor &t : f.tensors()) {
        if (t.name.rfind("dec.layer.", 0) == 0) std::fill(t.values.begin(), t.values.end(), 0.0f);
    }
    std::vector<float> emb(size_t(E * V), 0.0f);
    // Row v has its single 1 in column v, hence the need for a width of at least V. The default
    // width of 32 holds the 28 fixed pieces and up to 4 extra ones.
    for (int64_t v = 0; v < V; ++v) emb[size_t(v * E + v)] = 1.0f;
    // F32 whatever type fill_model used, so the ones and zeros stay exact.
    f.add("dec.embed.token.weight", {E, V}, GGML_TYPE_F32, emb);
    f.add("dec.head.weight", {E, V}, GGML_TYPE_F32, emb);
    std::vector<float> pos(size_t(E * P), 0.0f);
    // One step more than the script has tokens; the extra one is for end-of-text. With first = 8,
    // the last position of a 9-token prompt, and script {16, 17}, row 8 points at 16, row 9 at 17
    // and row 10 at kEos.
    for (size_t i = 0; i <= script.size(); ++i) {
        const int64_t p = first + int64_t(i);
        // A script that outruns the position table is cut without notice, and end-of-text is then
        // not written either. With 128 positions and first = 8 there is room for 120 entries.
        if (p >= P) break;
        // Without the end row, the remaining positions stay zero and give no sign to stop, so
        // decoding has to end by some other limit.
        if (i == script.size() && !end) break;
        const int32_t target = i < script.size() ? script[i] : kEos;
        // The input token brings a 1 in its own column; 8 in the target column outweighs it, so
        // the head scores the target highest whichever token came in.
        pos[size_t(p * E + target)] = 8.0f;
    }
    f.add("dec.embed.pos_enc", {E, P}, GGML_TYPE_F32, pos);
    // Weight 1 and bias 0 leave the norms without a learned effect, so the largest column going in
    // is still the largest coming out.
    for (const char *n : {"dec.embed.norm", "dec.norm"}) {
        f.add(std::string(n) + ".weight", {E}, GGML_TYPE_F32, std::vector<float>(size_t(E), 1.0f));
        f.add(std::string(n) + ".bias", {E}, GGML_TYPE_F32, std::vector<float>(size_t(E), 0.0f));
    }
    // A random bias would favour some tokens over others; zero leaves the choice to the position
    // table.
    f.add("dec.head.bias", {V}, GGML_TYPE_F32, std::vector<float>(size_t(V), 0.0f));
}

}  // namespace canary_test
