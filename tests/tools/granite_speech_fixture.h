// Granite Speech model files for tests: a tiny Shaw-attention conformer, a
// one-layer Q-Former, a Granite decoder with its scales under the family's
// keys, and a byte-level BPE vocabulary holding the chat pieces, random and
// seeded.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "lm_fixture.h"
#include "model_writer.h"
#include "tokenizer_builders.h"

namespace granite_speech_test {

using vellicor::fixtures::ModelWriter;

// Builds a small random Granite Speech model in a ModelWriter. fill_model is the entry point: it
// has the decoder written first, then sets the metadata keys, then adds the encoder and projector
// tensors. One Dims value feeds both the keys and the tensor shapes, so a size changed there moves
// both together. The vocabulary helpers fix the token ids that the keys refer to, counting 256
// byte pieces, then the words, then the control pieces.
struct Dims {
    int enc_layers = 2, hidden = 16, heads = 2, head_dim = 8, mels = 8, ctc = 6, ff_mult = 2, kernel = 3, expansion = 2,
        max_pos = 6, context = 4;
    std::vector<int32_t> cat = {1};
    int prj_layers = 1, prj_hidden = 16, prj_intermediate = 32, prj_heads = 2;
    int window = 6, downsample = 2;
    int dec_layers = 2, dec_hidden = 32, intermediate = 48, dec_heads = 4, kv_heads = 2, dec_head_dim = 8;
    int max_positions = 1024;
    bool chat = true;
};

// The order fixes the ids: "system" is 256 and " world" is 260. Each word goes through
// byte_level_text, so the leading space of " hello" takes its byte-level spelling and not a raw
// blank.
inline std::vector<std::string> words() {
    using vellicor::fixtures::byte_level_text;
    std::vector<std::string> w;
    for (const char *s : {"system", "user", "assistant", " hello", " world"}) w.push_back(byte_level_text(s));
    return w;
}
// Callers pick entries by position: eos_id takes index 0 and the audio_token_id key takes index 1,
// so a new piece belongs at the end. The list is built once and handed out by reference.
inline const std::vector<std::string> &controls() {
    static const std::vector<std::string> c = {"<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>",
                                               "<|end_of_role|>"};
    return c;
}
// 256 + 5 + 5 = 266 with the present lists. The decoder's token table takes its row count from
// here, so it grows with words() and controls().
inline int32_t vocab() { return int32_t(256 + words().size() + controls().size()); }
// Control pieces follow the words, so control_id(0) is 256 + 5 + 0 = 261 and control_id(1) is 262.
// Adding a word shifts them all up by one.
inline int32_t control_id(int i) { return int32_t(256 + words().size()) + i; }
inline int32_t eos_id() { return control_id(0); }

inline lm_test::LmFixture decoder_of(const Dims &d, ggml_type matrix, uint32_t seed) {
    lm_test::LmFixture lm;
    lm.prefix = "stt.granite.decoder.";
    lm.n_layers = d.dec_layers;
    lm.hidden = d.dec_hidden;
    lm.intermediate = d.intermediate;
    lm.n_heads = d.dec_heads;
    lm.n_kv_heads = d.kv_heads;
    lm.head_dim = d.dec_head_dim;
    lm.vocab = vocab();
    lm.max_positions = d.max_positions;
    lm.matrix = matrix;
    // Makes LmFixture::write leave out the q_norm and k_norm tensors.
    lm.qk_norm = false;
    // No dec.output.weight is written, in step with the tie_word_embeddings key that set_keys sets
    // to true.
    lm.output_head = false;
    // LmFixture writes a scale key when its value is above 0, so all four are given here. An
    // attention multiplier of 0.25 also differs from the usual 1 / sqrt(head_dim), about 0.354 for
    // a width of 8.
    lm.embedding_multiplier = 1.5f;
    lm.logits_scaling = 2.0f;
    lm.attention_multiplier = 0.25f;
    lm.residual_multiplier = 0.5f;
    // One past the seed fill_model uses for the encoder and projector, so the two parts don't
    // start from the same random sequence.
    lm.seed = seed + 1;
    return lm;
}

inline void set_keys(ModelWriter &f, const Dims &d) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "granite_speech");
    const std::pair<const char *, int> u32s[] = {
        {"stt.granite.encoder.n_layers", d.enc_layers},
        {"stt.granite.encoder.hidden", d.hidden},
        {"stt.granite.encoder.n_heads", d.heads},
        {"stt.granite.encoder.head_dim", d.head_dim},
        {"stt.granite.encoder.input_dim", 2 * d.mels},
        {"stt.granite.encoder.output_dim", d.ctc},
        {"stt.granite.encoder.feedforward_mult", d.ff_mult},
        {"stt.granite.encoder.conv_kernel_size", d.kernel},
        {"stt.granite.encoder.conv_expansion", d.expansion},
        {"stt.granite.encoder.max_pos_emb", d.max_pos},
        {"stt.granite.encoder.context_size", d.context},
        {"stt.granite.projector.n_layers", d.prj_layers},
        {"stt.granite.projector.hidden", d.prj_hidden},
        {"stt.granite.projector.intermediate", d.prj_intermediate},
        {"stt.granite.projector.n_heads", d.prj_heads},
        {"stt.granite.projector.encoder_hidden_size", d.hidden * (1 + int(d.cat.size()))},
        {"stt.granite.projector.cross_attn_frequency", 1},
        {"stt.granite.projector.max_pos_emb", 2048},
        {"stt.granite.audio_token_id", control_id(1)},
        {"stt.granite.downsample_rate", d.downsample},
        {"stt.granite.window_size", d.window},
    };
    // The cast is to unsigned, so a negative size in Dims would wrap to a huge value.
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    // An empty list leaves the key out altogether; encoder_hidden_size then falls to hidden * 1.
    if (!d.cat.empty())
        gguf_set_arr_data(k, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, d.cat.data(), d.cat.size());
    gguf_set_val_str(k, "stt.granite.projector.hidden_act", "gelu");
    gguf_set_val_f32(k, "stt.granite.projector.layer_norm_eps", 1e-12f);
    gguf_set_val_str(k, "stt.granite.projector.position_embedding_type", "absolute");
    gguf_set_val_str(k, "stt.granite.decoder.hidden_act", "silu");
    gguf_set_val_bool(k, "stt.granite.decoder.tie_word_embeddings", true);
    gguf_set_val_bool(k, "stt.capability.word_timestamps", true);
    gguf_set_val_bool(k, "stt.capability.speaker_diarization", true);
    gguf_set_val_bool(k, "stt.capability.vocabulary", true);
    gguf_set_val_bool(k, "stt.capability.transcript_prefix", true);
    vellicor::fixtures::set_mel_frontend(k, d.mels);
    // Set after set_mel_frontend: setting a gguf key again replaces its value, so these two hold
    // whatever that call wrote.
    gguf_set_val_str(k, "stt.frontend.normalize", "per_utterance");
    gguf_set_val_str(k, "stt.frontend.window", "hann_periodic");
    if (d.chat) gguf_set_val_str(k, "tokenizer.chat_template", "{{ '<|start_of_role|>' + role }}");
    vellicor::fixtures::TokenizerKeys t = vellicor::fixtures::byte_level_bpe(words());
    // Appended after the words, which is the order control_id counts on.
    vellicor::fixtures::append_pieces(t, controls(), vellicor::fixtures::kTokenControl);
    t.eos_id = eos_id();
    vellicor::fixtures::set_tokenizer(k, t);
}

// A whole model: matrices in `matrix`, convolution kernels in `conv`.
inline void fill_model(ModelWriter &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    // The decoder runs its own generator, so its weights don't depend on the encoder or projector
    // sizes.
    decoder_of(d, matrix, seed).write(f);
    set_keys(f, d);  // after the decoder's, whose architecture it replaces
    // Shared by all the tensors below in call order; adding or moving one changes the values of
    // those after it for the same seed.
    std::mt19937 rng(seed);
    // At the defaults D = 16, F = 32, C = 32 and HD = 2 * 8 = 16. HD and D are equal here but are
    // separate sizes, so keep them apart in the shapes.
    const int64_t D = d.hidden, F = int64_t(d.ff_mult) * D, C = int64_t(d.expansion) * D, HD = d.heads * d.head_dim;
    const int64_t Q = d.prj_hidden, Qi = d.prj_intermediate, Qe = D * (1 + int64_t(d.cat.size()));
    // The input width comes first, as ggml orders dimensions. Scaling by 1 / sqrt(in), 0.25 for 16
    // inputs, keeps the products' size about the same whatever the width.
    const auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        f.add_random(name, {in, out}, matrix, float(1.0 / std::sqrt(double(in))), rng);
    };
    const auto bias = [&](const std::string &name, int64_t n) { f.add_random(name, {n}, GGML_TYPE_F32, 0.1f, rng); };
    const auto lin = [&](const std::string &name, int64_t in, int64_t out) {
        mat(name + ".weight", in, out);
        bias(name + ".bias", out);
    };
    const auto norm = [&](const std::string &name, int64_t n) {
        f.add_random(name + ".weight", {n}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
        bias(name + ".bias", n);
    };
    lin("enc.input_linear", 2 * d.mels, D);
    lin("enc.ctc_proj", D, d.ctc);
    lin("enc.ctc_bypass", d.ctc, D);
    for (int l = 0; l < d.enc_layers; ++l) {
        const std::string b = "enc.blocks." + std::to_string(l) + ".";
        norm(b + "norm_ff1", D);
        lin(b + "ff1.up", D, F);
        lin(b + "ff1.down", F, D);
        norm(b + "norm_attn", D);
        mat(b + "attn.q.weight", D, HD);
        // Twice the width of q, keys and values sharing one matrix. Neither q nor kv has a bias,
        // while attn.out does.
        mat(b + "attn.kv.weight", D, 2 * HD);
        lin(b + "attn.out", HD, D);
        // One row for each clipped distance from -max_pos to max_pos: 2 * 6 + 1 = 13 rows of
        // head_dim values.
        f.add_random(b + "attn.rel_pos_emb.weight", {d.head_dim, 2 * d.max_pos + 1}, matrix, 0.5f, rng);
        norm(b + "norm_conv", D);
        // Puts out 2 * C = 64 channels while the depthwise kernel takes C = 32, the halving a
        // gated linear unit does between them.
        f.add_random(b + "conv.pointwise1.weight", {1, D, 2 * C}, conv, float(1.0 / std::sqrt(double(D))), rng);
        bias(b + "conv.pointwise1.bias", 2 * C);
        f.add_random(b + "conv.depthwise.weight", {d.kernel, 1, C}, conv, 0.5f, rng);
        norm(b + "conv.bn", C);
        bias(b + "conv.bn.running_mean", C);
        // Centred on 1 and not on 0, since batch normalisation divides by the square root of the
        // variance.
        f.add_random(b + "conv.bn.running_var", {C}, GGML_TYPE_F32, 0.2f, rng, 1.0f);
        f.add_random(b + "conv.pointwise2.weight", {1, C, D}, conv, float(1.0 / std::sqrt(double(C))), rng);
        bias(b + "conv.pointwise2.bias", D);
        norm(b + "norm_ff2", D);
        lin(b + "ff2.up", D, F);
        lin(b + "ff2.down", F, D);
        norm(b + "norm_post", D);
    }
    // Three query rows, equal to window / downsample at the defaults, 6 / 2. The count is fixed
    // here and doesn't follow those fields.
    f.add_random("proj.query", {Q, 3, 1}, matrix, 1.0f, rng);
    lin("proj.linear", Q, d.dec_hidden);
    norm("proj.qformer.final_norm", Q);
    for (int l = 0; l < d.prj_layers; ++l) {
        const std::string b = "proj.qformer.blocks." + std::to_string(l) + ".";
        for (const char *m : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out"}) lin(b + m, Q, Q);
        norm(b + "norm_self_attn", Q);
        lin(b + "cross_attn.q", Q, Q);
        // Keys and values read the encoder's output joined with the cat layers, so their input is
        // Qe = 16 * (1 + 1) = 32, the same number as the encoder_hidden_size key.
        lin(b + "cross_attn.k", Qe, Q);
        lin(b + "cross_attn.v", Qe, Q);
        lin(b + "cross_attn.out", Q, Q);
        norm(b + "norm_cross_attn", Q);
        lin(b + "ffn.up", Q, Qi);
        lin(b + "ffn.down", Qi, Q);
        norm(b + "norm_ffn", Q);
    }
}

}  // namespace granite_speech_test
