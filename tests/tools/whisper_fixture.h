// Whisper model files for tests: small random encoder-decoders over the full
// 51,865-id vocabulary (text pieces, then the special, language and timestamp
// pieces where the multilingual models keep them). Filled into any file writer
// with keys() (a gguf_context) and add(name, shape, type, values).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "tokenizer_builders.h"

namespace whisper_test {

// The 99 languages of the multilingual vocabulary, in token order.
inline const std::vector<std::string> &languages() {
    // The position in this list sets the token id: "en" is kFirstLanguage, "zh" one more, and
    // "su", the 99th, is 50357, just before kTranslate. Inserting or reordering entries shifts the
    // ids away from the constants below. The strings are static, so pointers to their characters
    // stay valid.
    static const std::vector<std::string> l = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
    return l;
}

// The end of the id range: kTimestampBegin + kTimestamps = 50364 + 1501 = 51865.
constexpr int32_t kVocab = 51865;
// Also the number of ids below it: text pieces and fillers take 0 to 50256, and the control pieces
// start here.
constexpr int32_t kEot = 50257;
constexpr int32_t kSot = 50258;
constexpr int32_t kFirstLanguage = 50259;
constexpr int32_t kTranslate = 50358;
constexpr int32_t kTranscribe = 50359;
constexpr int32_t kSotLm = 50360;
constexpr int32_t kSotPrev = 50361;
constexpr int32_t kNoSpeech = 50362;
constexpr int32_t kNoTimestamps = 50363;
constexpr int32_t kTimestampBegin = 50364;
// From 0.00 to 30.00 seconds in steps of 0.02 with both ends included, so 1500 steps make 1501
// pieces.
constexpr int32_t kTimestamps = 1501;

// Words after the 256 byte pieces; "\xC4\xA0" is the byte-level space.
inline const std::vector<std::string> &words() {
    // The literals are split on purpose. A hex escape takes in every hex digit that follows, so
    // "\xA0cat" written in one piece would swallow the c and the a.
    static const std::vector<std::string> w = {
        "\xC4\xA0"
        "hello",
        "\xC4\xA0"
        "world",
        "\xC4\xA0"
        "the",
        "\xC4\xA0"
        "cat",
        "\xC4\xA0"
        "sat",
        "\xC4\xA0"
        "on",
        "\xC4\xA0"
        "mat",
        "."};
    return w;
}
constexpr int32_t kFirstWord = 256;

// GPT-2's byte-to-character table, in byte order.
inline std::vector<std::string> byte_pieces() { return vellicor::fixtures::byte_level_pieces(); }

// Works in whole hundredths, free of floating-point rounding: 73 gives 73 / 50 = 1 and 23 * 2 =
// 46, so "<|1.46|>", and the last index, 1500, gives "<|30.00|>".
inline std::string timestamp_piece(int32_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%d.%02d|>", i / 50, (i % 50) * 2);
    return buf;
}

// The byte-level vocabulary: bytes, words and fillers, then the special,
// language and timestamp pieces as control pieces.
inline const vellicor::fixtures::TokenizerKeys &vocabulary() {
    namespace fx = vellicor::fixtures;
    // Built on first use and then shared, as more than fifty thousand strings are costly to make
    // again for every model.
    static const fx::TokenizerKeys t = [] {
        fx::TokenizerKeys v = fx::byte_level_bpe(words(), "whisper");
        std::vector<std::string> fillers;
        // Numbering starts at the current size, so a filler's number is its own id. The fillers
        // are gathered in a separate list, which keeps v.tokens.size() still during the loop. They
        // pad the text range so that the next piece lands exactly on kEot.
        for (size_t i = v.tokens.size(); int32_t(i) < kEot; ++i)
            fillers.push_back("<|filler" + std::to_string(i) + "|>");
        fx::append_pieces(v, fillers, fx::kTokenNormal);
        // The order from here on must follow the constants above: these two take 50257 and 50258,
        // and the languages start at 50259.
        std::vector<std::string> specials = {"<|endoftext|>", "<|startoftranscript|>"};
        for (const std::string &l : languages()) specials.push_back("<|" + l + "|>");
        // These six fill 50358 to 50363, in the order of kTranslate to kNoTimestamps.
        for (const char *s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                              "<|notimestamps|>"}) {
            specials.push_back(s);
        }
        for (int32_t i = 0; i < kTimestamps; ++i) specials.push_back(timestamp_piece(i));
        // Marked as control, unlike the fillers, so a tokenizer can tell them from text.
        fx::append_pieces(v, specials, fx::kTokenControl);
        v.eos_id = kEot;
        // Begin and end share one id here. The token that starts decoding is another one, kSot,
        // which set_keys writes under its own key.
        v.bos_id = kEot;
        return v;
    }();
    return t;
}

// Refers into the static vocabulary, so the result can be kept; merges() below returns a copy.
inline const std::vector<std::string> &pieces() { return vocabulary().tokens; }

// Merges that build each word from its bytes, left to right.
inline std::vector<std::string> merges() { return vocabulary().merges; }

// Sizes for keys and tensors alike. d_model serves encoder and decoder both, must be divisible by
// heads, and at 32 fills whole blocks of a type such as Q8_0. `vocab` sets the embedding rows and
// the size key, and `multilingual` the capability and language keys; the tokenizer written is the
// full one whatever they hold.
struct Dims {
    int d_model = 32, heads = 2, ffn = 64, enc_layers = 2, dec_layers = 2;
    int num_mels = 80, n_fft = 400, hop = 160;
    int source_positions = 1500, target_positions = 448;
    bool multilingual = true;
    int vocab = kVocab;
};

inline std::vector<float> random_values(size_t n, float scale, std::mt19937 &rng) {
    // A fresh distribution for each call, so no half-used pair of normals is carried over and the
    // result depends on the state of rng alone. The standard leaves the algorithm open, so another
    // standard library may give other values for the same seed.
    std::normal_distribution<float> nd(0.0f, scale);
    std::vector<float> v(n);
    for (float &x : v) x = nd(rng);
    return v;
}

// The keys of a model of these sizes (tokenizer included).
inline void set_keys(gguf_context *k, const Dims &d) {
    gguf_set_val_str(k, "general.architecture", "whisper");
    // win_length repeats n_fft, since the stored window has n_fft entries. The clip keys are fixed
    // numbers that don't follow Dims: 30 s at 16000 Hz is 480000 samples, which makes 3000 frames
    // at the default hop of 160. A changed hop leaves nb_max_frames as it is.
    const std::pair<const char *, int> u32s[] = {
        {"stt.whisper.encoder.n_layers", d.enc_layers},
        {"stt.whisper.encoder.d_model", d.d_model},
        {"stt.whisper.encoder.n_heads", d.heads},
        {"stt.whisper.encoder.ffn_dim", d.ffn},
        {"stt.whisper.encoder.num_mel_bins", d.num_mels},
        {"stt.whisper.encoder.max_source_positions", d.source_positions},
        {"stt.whisper.decoder.n_layers", d.dec_layers},
        {"stt.whisper.decoder.d_model", d.d_model},
        {"stt.whisper.decoder.n_heads", d.heads},
        {"stt.whisper.decoder.ffn_dim", d.ffn},
        {"stt.whisper.decoder.max_target_positions", d.target_positions},
        {"stt.whisper.decoder.vocab_size", d.vocab},
        {"stt.whisper.decoder_start_token_id", kSot},
        {"stt.whisper.no_timestamps_token_id", kNoTimestamps},
        {"stt.whisper.transcribe_token_id", kTranscribe},
        {"stt.whisper.translate_token_id", kTranslate},
        {"stt.whisper.prev_sot_token_id", kSotPrev},
        {"stt.frontend.num_mels", d.num_mels},
        {"stt.frontend.sample_rate", 16000},
        {"stt.frontend.n_fft", d.n_fft},
        {"stt.frontend.win_length", d.n_fft},
        {"stt.frontend.hop_length", d.hop},
        {"stt.frontend.chunk_length", 30},
        {"stt.frontend.n_samples", 480000},
        {"stt.frontend.nb_max_frames", 3000},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_str(k, "stt.whisper.encoder.activation", "gelu");
    gguf_set_val_str(k, "stt.whisper.decoder.activation", "gelu");
    // The control tokens that decoding should never produce. kEot is not among them, as a
    // transcript has to be able to end.
    const std::vector<int32_t> suppress = {kTranslate, kTranscribe, kSotLm, kSotPrev, kSot, kNoSpeech};
    gguf_set_arr_data(k, "stt.whisper.suppress_tokens", GGUF_TYPE_INT32, suppress.data(), suppress.size());
    // Barred at the first sampled position, where kEot would give an empty transcript; later it is
    // allowed again.
    const std::vector<int32_t> begin = {220, kEot};
    gguf_set_arr_data(k, "stt.whisper.begin_suppress_tokens", GGUF_TYPE_INT32, begin.data(), begin.size());
    gguf_set_val_str(k, "stt.frontend.type", "mel");
    gguf_set_val_str(k, "stt.frontend.window", "hann");
    gguf_set_val_str(k, "stt.frontend.normalize", "whisper_logmel");
    gguf_set_val_bool(k, "stt.capability.lang_detect", d.multilingual);
    gguf_set_val_bool(k, "stt.capability.translate", d.multilingual);
    gguf_set_val_bool(k, "stt.capability.timestamps", true);
    // Borrowed pointers, valid because languages() returns a static list.
    std::vector<const char *> langs;
    for (const std::string &l : languages()) langs.push_back(l.c_str());
    // Keeps the first entry, "en", which relies on English leading the list.
    if (!d.multilingual) langs.resize(1);
    gguf_set_arr_str(k, "general.languages", langs.data(), langs.size());

    vellicor::fixtures::set_tokenizer(k, vocabulary());
}

// Seeded draws of the fills below, in the order they are asked for.
struct Draw {
    // A reference, not a copy: several Draw objects over one generator continue a single sequence.
    // fill_model depends on this when it goes on drawing after fill_encoder.
    std::mt19937 &rng;
    std::vector<float> values(int64_t n, float scale) { return random_values(size_t(n), scale, rng); }
    // For norm weights: normal around 1 with deviation 0.05. It takes as many values from the
    // generator as values() would.
    std::vector<float> near_one(int64_t n) {
        std::vector<float> v = values(n, 0.05f);
        for (float &x : v) x += 1.0f;
        return v;
    }
};

// A per-layer tensor name from its pattern.
inline std::string layer_name(const char *pattern, int layer) {
    // The pattern is used as a printf format, so it must hold exactly one %d and no other percent
    // sign. Names longer than 127 characters would be cut, far above those used here.
    char n[128];
    std::snprintf(n, sizeof n, pattern, layer);
    return n;
}

// The encoder's tensors with random values: the front-end tables, the two
// convolutions in `conv`, linear weights in `matrix` (a key bias too when
// asked for).
template <class File>
void fill_encoder(File &f, const Dims &d, ggml_type matrix, ggml_type conv, std::mt19937 &rng, bool key_bias = false) {
    // K is the number of bins of a real FFT: 400 / 2 + 1 = 201.
    const int64_t D = d.d_model, F = d.ffn, M = d.num_mels, K = d.n_fft / 2 + 1;
    Draw draw{rng};
    // The add calls below make at most one draw apiece, so the order in which a compiler evaluates
    // arguments can't change the sequence. The order of the statements does.
    auto rnd = [&](int64_t n, float s) { return draw.values(n, s); };
    auto ones = [&](int64_t n) { return draw.near_one(n); };
    std::vector<float> bank = rnd(K * M, 0.01f);
    // Filters weigh energies, and a negative weight could lead to a negative sum, which has no
    // logarithm.
    for (float &x : bank) x = x < 0 ? -x : x;
    f.add("frontend.mel_filterbank", {K, M}, GGML_TYPE_F32, bank);
    std::vector<float> win(size_t(d.n_fft));
    for (size_t i = 0; i < win.size(); ++i) {
        // The periodic Hann window, divided by n_fft and not n_fft - 1: with 400 points it is 0 at
        // 0, 0.5 at 100 and 1 at 200, and the last point stays just above 0.
        win[i] = float(0.5 * (1.0 - std::cos(2.0 * 3.14159265358979323846 * double(i) / double(d.n_fft))));
    }
    f.add("frontend.window", {d.n_fft}, GGML_TYPE_F32, win);
    // A row is the kernel width, 3, which doesn't fill a block of a quantized type; `conv`
    // therefore has to be an unblocked type such as F32 or F16.
    f.add("enc.conv.0.weight", {3, M, D}, conv, rnd(3 * M * D, 0.1f));
    f.add("enc.conv.0.bias", {D}, GGML_TYPE_F32, rnd(D, 0.02f));
    f.add("enc.conv.1.weight", {3, D, D}, conv, rnd(3 * D * D, 0.1f));
    f.add("enc.conv.1.bias", {D}, GGML_TYPE_F32, rnd(D, 0.02f));
    // One row of D values per encoder position, so its length has to agree with the
    // max_source_positions key.
    f.add("enc.pos_emb.weight", {D, d.source_positions}, GGML_TYPE_F32, rnd(D * d.source_positions, 0.1f));
    auto name = layer_name;
    for (int i = 0; i < d.enc_layers; ++i) {
        f.add(name("enc.blocks.%d.norm_attn.weight", i), {D}, GGML_TYPE_F32, ones(D));
        f.add(name("enc.blocks.%d.norm_attn.bias", i), {D}, GGML_TYPE_F32, rnd(D, 0.02f));
        f.add(name("enc.blocks.%d.attn.q.weight", i), {D, D}, matrix, rnd(D * D, 0.15f));
        f.add(name("enc.blocks.%d.attn.q.bias", i), {D}, GGML_TYPE_F32, rnd(D, 0.02f));
        f.add(name("enc.blocks.%d.attn.k.weight", i), {D, D}, matrix, rnd(D * D, 0.15f));
        // Off by default, since Whisper's key projection has no bias. Turning it on takes D more
        // draws in each layer, so the tensors after the first one differ from those of the same
        // seed without it.
        if (key_bias) f.add(name("enc.blocks.%d.attn.k.bias", i), {D}, GGML_TYPE_F32, rnd(D, 0.5f));
        f.add(name("enc.blocks.%d.attn.v.weight", i), {D, D}, matrix, rnd(D * D, 0.15f));
        f.add(name("enc.blocks.%d.attn.v.bias", i), {D}, GGML_TYPE_F32, rnd(D, 0.02f));
        f.add(name("enc.blocks.%d.attn.out.weight", i), {D, D}, matrix, rnd(D * D, 0.15f));
        f.add(name("enc.blocks.%d.attn.out.bias", i), {D}, GGML_TYPE_F32, rnd(D, 0.02f));
        f.add(name("enc.blocks.%d.norm_ffn.weight", i), {D}, GGML_TYPE_F32, ones(D));
        f.add(name("enc.blocks.%d.norm_ffn.bias", i), {D}, GGML_TYPE_F32, rnd(D, 0.02f));
        // Widens D to F, 32 to 64 by default, and fc2 brings it back; the shapes are input width
        // first.
        f.add(name("enc.blocks.%d.ffn.fc1.weight", i), {D, F}, matrix, rnd(D * F, 0.15f));
        f.add(name("enc.blocks.%d.ffn.fc1.bias", i), {F}, GGML_TYPE_F32, rnd(F, 0.02f));
        f.add(name("enc.blocks.%d.ffn.fc2.weight", i), {F, D}, matrix, rnd(F * D, 0.15f));
        f.add(name("enc.blocks.%d.ffn.fc2.bias", i), {D}, GGML_TYPE_F32, rnd(D, 0.02f));
    }
    f.add("enc.final_norm.weight", {D}, GGML_TYPE_F32, ones(D));
    f.add("enc.final_norm.bias", {D}, GGML_TYPE_F32, rnd(D, 0.02f));
}

// Every tensor of the catalogue with random values; linear weights in
// `matrix`, the two convolutions in `conv`.
template <class File>
void fill_model(File &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    // The sizes go in as keys first, from the same Dims that shape the tensors below.
    set_keys(f.keys(), d);
    std::mt19937 rng(seed);
    // The encoder draws first, so fill_encoder alone with a generator of the same seed, and no key
    // bias, gives the same encoder values.
    fill_encoder(f, d, matrix, conv, rng);
    const int64_t D = d.d_model, F = d.ffn;
    Draw draw{rng};
    auto rnd = [&](int64_t n, float s) { return draw.values(n, s); };
    auto ones = [&](int64_t n) { return draw.near_one(n); };
    auto name = layer_name;
    // By far the largest tensor, 32 * 51865 = 1,659,680 values by default. No separate output
    // matrix is written, as Whisper uses this table for its logits too.
    f.add("dec.token_embd.weight", {D, d.vocab}, matrix, rnd(D * d.vocab, 0.2f));
    f.add("dec.pos_emb.weight", {D, d.target_positions}, GGML_TYPE_F32, rnd(D * d.target_positions, 0.1f));
    for (int i = 0; i < d.dec_layers; ++i) {
        for (const char *norm : {"norm_self", "norm_cross", "norm_ffn"}) {
            // The joined string still contains %d, which layer_name fills in. The temporary lives
            // until the end of the whole statement, so its c_str() holds for the call.
            f.add(name(("dec.blocks.%d." + std::string(norm) + ".weight").c_str(), i), {D}, GGML_TYPE_F32, ones(D));
            f.add(name(("dec.blocks.%d." + std::string(norm) + ".bias").c_str(), i), {D}, GGML_TYPE_F32, rnd(D, 0.02f));
        }
        // Self and cross attention have the same shapes because the encoder's output is as wide as
        // the decoder. Neither gets a key bias.
        for (const char *att : {"self_attn", "cross_attn"}) {
            const std::string a = std::string("dec.blocks.%d.") + att;
            f.add(name((a + ".q.weight").c_str(), i), {D, D}, matrix, rnd(D * D, 0.15f));
            f.add(name((a + ".q.bias").c_str(), i), {D}, GGML_TYPE_F32, rnd(D, 0.02f));
            f.add(name((a + ".k.weight").c_str(), i), {D, D}, matrix, rnd(D * D, 0.15f));
            f.add(name((a + ".v.weight").c_str(), i), {D, D}, matrix, rnd(D * D, 0.15f));
            f.add(name((a + ".v.bias").c_str(), i), {D}, GGML_TYPE_F32, rnd(D, 0.02f));
            f.add(name((a + ".out.weight").c_str(), i), {D, D}, matrix, rnd(D * D, 0.15f));
            f.add(name((a + ".out.bias").c_str(), i), {D}, GGML_TYPE_F32, rnd(D, 0.02f));
        }
        f.add(name("dec.blocks.%d.ffn.fc1.weight", i), {D, F}, matrix, rnd(D * F, 0.15f));
        f.add(name("dec.blocks.%d.ffn.fc1.bias", i), {F}, GGML_TYPE_F32, rnd(F, 0.02f));
        f.add(name("dec.blocks.%d.ffn.fc2.weight", i), {F, D}, matrix, rnd(F * D, 0.15f));
        f.add(name("dec.blocks.%d.ffn.fc2.bias", i), {D}, GGML_TYPE_F32, rnd(D, 0.02f));
    }
    f.add("dec.final_norm.weight", {D}, GGML_TYPE_F32, ones(D));
    f.add("dec.final_norm.bias", {D}, GGML_TYPE_F32, rnd(D, 0.02f));
}

// A piece as the legacy files store it: its bytes, not GPT-2's characters.
inline std::string raw_piece(const std::string &piece) {
    // Inverts the byte table: its index is the byte value and its entry the character that stands
    // for that byte.
    static const std::map<std::string, int> byte_of = [] {
        std::map<std::string, int> m;
        const std::vector<std::string> b = byte_pieces();
        for (int i = 0; i < 256; ++i) m[b[size_t(i)]] = i;
        return m;
    }();
    std::string out;
    for (size_t i = 0; i < piece.size();) {
        // The table's characters take one or two bytes in UTF-8, and a lead byte of the form
        // 110xxxxx marks the longer ones. For "\xC4\xA0" followed by "cat", 0xC4 & 0xE0 is 0xC0,
        // so two bytes are looked up and give byte 32, a space; the three letters map to
        // themselves, and the result is " cat".
        const size_t n = (static_cast<unsigned char>(piece[i]) & 0xE0) == 0xC0 ? 2 : 1;
        const auto it = byte_of.find(piece.substr(i, n));
        // One character outside the table means the piece isn't byte-level text, so it is returned
        // whole and the part already converted is dropped.
        if (it == byte_of.end()) return piece;
        out.push_back(char(it->second));
        i += n;
    }
    return out;
}

// Canonical tensor names back to the legacy ones.
inline std::string legacy_name(const std::string &canonical) {
    // Tensors outside the layers, matched by their full name. They must be handled first, as the
    // code further down cuts the name at the places where a layer name has its number.
    static const std::vector<std::pair<std::string, std::string>> fixed = {
        {"enc.pos_emb.weight", "encoder.positional_embedding"},
        {"enc.conv.0.weight", "encoder.conv1.weight"},
        {"enc.conv.0.bias", "encoder.conv1.bias"},
        {"enc.conv.1.weight", "encoder.conv2.weight"},
        {"enc.conv.1.bias", "encoder.conv2.bias"},
        {"enc.final_norm.weight", "encoder.ln_post.weight"},
        {"enc.final_norm.bias", "encoder.ln_post.bias"},
        {"dec.pos_emb.weight", "decoder.positional_embedding"},
        {"dec.token_embd.weight", "decoder.token_embedding.weight"},
        {"dec.final_norm.weight", "decoder.ln.weight"},
        {"dec.final_norm.bias", "decoder.ln.bias"}};
    for (const auto &[c, l] : fixed)
        if (c == canonical) return l;
    // Matched at the start of what follows the layer number, so "attn.q." can't catch
    // "self_attn.q.". Both norm_attn and norm_self become attn_ln, which stays unambiguous because
    // the encoder and decoder prefixes differ.
    static const std::vector<std::pair<std::string, std::string>> parts = {{"norm_attn.", "attn_ln."},
                                                                           {"attn.q.", "attn.query."},
                                                                           {"attn.k.", "attn.key."},
                                                                           {"attn.v.", "attn.value."},
                                                                           {"norm_ffn.", "mlp_ln."},
                                                                           {"ffn.fc1.", "mlp.0."},
                                                                           {"ffn.fc2.", "mlp.2."},
                                                                           {"norm_self.", "attn_ln."},
                                                                           {"self_attn.q.", "attn.query."},
                                                                           {"self_attn.k.", "attn.key."},
                                                                           {"self_attn.v.", "attn.value."},
                                                                           {"self_attn.out.", "attn.out."},
                                                                           {"norm_cross.", "cross_attn_ln."},
                                                                           {"cross_attn.q.", "cross_attn.query."},
                                                                           {"cross_attn.k.", "cross_attn.key."},
                                                                           {"cross_attn.v.", "cross_attn.value."}};
    // Any name that doesn't begin with "enc.blocks." is taken for a decoder layer, so the caller
    // has to keep other names out.
    std::string head = canonical.rfind("enc.blocks.", 0) == 0 ? "encoder.blocks." : "decoder.blocks.";
    // Both "enc.blocks." and "dec.blocks." are 11 characters long, so the layer number starts at
    // 11 and ends at the next dot, however many digits it has. "dec.blocks.12.self_attn.q.weight"
    // gives at = 13, layer "12" and rest "self_attn.q.weight", and comes out as
    // "decoder.blocks.12.attn.query.weight".
    const size_t at = canonical.find('.', 11);
    const std::string layer = canonical.substr(11, at - 11), rest = canonical.substr(at + 1);
    for (const auto &[c, l] : parts)
        if (rest.rfind(c, 0) == 0) return head + layer + "." + l + rest.substr(c.size());
    // Parts named alike in both schemes, such as "attn.out." in the encoder and "cross_attn.out.",
    // just get the new prefix.
    return head + layer + "." + rest;
}

// The same model as a legacy ggml file: header, filters, the text pieces as
// bytes, then every tensor but the two front-end tables, in the file's types.
template <class File>
std::vector<uint8_t> legacy_bin(File &f, const Dims &d, int32_t ftype = 1) {
    std::vector<uint8_t> out;
    // Appends raw memory, so numbers land in the byte order of the machine running the tests.
    auto put = [&](const void *p, size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        out.insert(out.end(), b, b + n);
    };
    auto i32 = [&](int32_t v) { put(&v, 4); };
    i32(0x67676d6c);
    // Position is the only thing that identifies these eleven fields, so their order must not
    // change. Width and heads appear twice, once for the encoder and once for the decoder.
    for (int v : {d.vocab, d.source_positions, d.d_model, d.heads, d.enc_layers, d.target_positions, d.d_model, d.heads,
                  d.dec_layers, d.num_mels, ftype}) {
        i32(v);
    }
    // Mels before bins, 80 then 201, the reverse of the tensor's {K, M} shape. The data needs no
    // reordering, since both describe 80 rows of 201 values.
    i32(d.num_mels);
    i32(d.n_fft / 2 + 1);
    const std::vector<float> &bank = f.values("frontend.mel_filterbank");
    put(bank.data(), bank.size() * 4);
    // A vocabulary of 51865 has 50257 text pieces; the English-only one, of 51864, has one fewer.
    // Control pieces are not written: the file holds this count and the text alone.
    const int32_t n_text = d.vocab > 51864 ? kEot : kEot - 1;
    i32(n_text);
    for (int32_t i = 0; i < n_text; ++i) {
        // Converted before its size is taken, because the length field counts the raw bytes: "
        // cat" is 4, while its byte-level form is 5.
        const std::string p = raw_piece(pieces()[size_t(i)]);
        i32(int32_t(p.size()));
        put(p.data(), p.size());
    }
    for (const auto &t : f.tensors()) {
        // Has to come before legacy_name, which would read these names as decoder layers. The
        // filter bank is already in the header, and the window has no place in this format.
        if (t.name.rfind("frontend.", 0) == 0) continue;
        std::vector<int64_t> shape = t.shape;
        // The legacy format keeps these two biases as two-dimensional, 1 by D, to match the layout
        // of the convolution output. The values and their number stay the same.
        if (t.name == "enc.conv.0.bias" || t.name == "enc.conv.1.bias") shape = {1, shape[0]};
        const std::string name = legacy_name(t.name);
        // The record header: number of dimensions, name length, type, dimensions, then the name
        // with no terminating zero, which is why its length goes in beforehand.
        i32(int32_t(shape.size()));
        i32(int32_t(name.size()));
        i32(int32_t(t.type));
        for (int64_t e : shape) i32(int32_t(e));
        put(name.data(), name.size());
        if (t.type == GGML_TYPE_F32) {
            put(t.values.data(), t.values.size() * 4);
        } else {
            // Conversion works row by row, and the other dimensions are folded into the row count:
            // a {3, 80, 32} kernel has 7680 values, so 2560 rows of 3.
            const int64_t row = t.shape[0], rows = int64_t(t.values.size()) / row;
            // ggml_row_size requires a row to fill whole blocks of the type, so with Q8_0 the
            // first dimension must be a multiple of 32.
            std::vector<uint8_t> q(ggml_row_size(t.type, row) * size_t(rows));
            // Handles F16 as well as the quantized types. No importance matrix is passed, so types
            // that demand one can't be used here.
            ggml_quantize_chunk(t.type, t.values.data(), q.data(), 0, rows, row, nullptr);
            put(q.data(), q.size());
        }
    }
    return out;
}

}  // namespace whisper_test
