// Parakeet model files for tests and benchmarks, on the shared writer: a
// FastConformer encoder with random weights and a TDT, RNN-T or CTC head,
// batch or layer norm convolutions, with or without a VAD head and prompts.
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
#include "tokenizer_builders.h"

namespace parakeet_test {

// The order is fixed: fill_model uses the value as an index into its list of head names, so kTdt =
// 0 must stay "tdt", kRnnt = 1 "rnnt" and kCtc = 2 "ctc".
enum Head { kTdt, kRnnt, kCtc };

struct Dims {
    // Rows of 32 so that Q8_0 fits.
    int layers = 1, d_model = 32, heads = 2, d_ff = 64, conv_kernel = 3, channels = 4;
    // Must agree with the encoder's input width through subsampled_mels: 16 bins end as 2 with
    // symmetric padding and as 3 with causal padding.
    int num_mels = 16;
    Head head = kTdt;
    bool layer_norm = false;
    bool use_bias = true;
    bool xscaling = true;
    int pred_hidden = 32, pred_layers = 1, joint_hidden = 32;
    // TDT only. Each entry adds one joint output after the token outputs, and its index, not its
    // value, picks that output; rig_head relies on entry 1 being duration 1.
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};
    bool vad = false;
    int vad_hidden = 8, vad_kernel = 3;
    int prompts = 0;  // > 0: a prompt projection and a dictionary of two locales
    int prompt_hidden = 32;
    // Attention: "regular" without limits falls back to 256/256 at load.
    std::string att_style = "regular";
    // With both at -1 the context keys are left out of the file; as soon as one differs, both are
    // written, -1 included.
    int att_left = -1, att_right = -1;
    // The value "none" is never written: it means that the key is absent.
    std::string length_masking = "none";
    int conv_left = -1, conv_right = -1;  // -1: symmetric padding
    // bg_kernel has an effect only together with spk_kernels, since its key and tensors are
    // written inside that branch.
    bool spk_kernels = false, bg_kernel = false;
    int extra_vocab = 0;  // word pieces past the fixed ones (the blank follows them)
};

// A cache-aware streaming encoder: chunked attention with `left` frames of
// history and `right` of look-ahead, convolutions that look only back.
inline Dims cache_aware(Dims d, int left = 2, int right = 1) {
    // The style does more than name the attention: fill_model also takes it as the sign for causal
    // subsampling, which changes the encoder's input width. `d` is a copy, so the caller's
    // geometry stays as it was.
    d.att_style = "chunked_limited";
    d.att_left = left;
    d.att_right = right;
    // Derived from the kernel, so set conv_kernel before calling: a kernel of 3 gives 2 frames of
    // past and 0 of future, which together with the current frame fill it.
    d.conv_left = d.conv_kernel - 1;
    d.conv_right = 0;
    return d;
}

// Word pieces; the blank is the id after the last.
inline const std::vector<std::string> &pieces() {
    // Ids are positions in this list, and rig_head hard-codes two of them, so add new pieces at
    // the end. The literals are split after the "\x81" because a hex escape takes in all hex
    // digits that follow: joined to "cat" or "a" it would swallow the letter.
    static const std::vector<std::string> p = {"<unk>",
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
                                               "<en-US>",
                                               "\xE2\x96\x81"
                                               "a",
                                               "."};
    return p;
}
// Counts the fixed pieces alone: 10 of them, ids 0 to 9, give blank 10. Pieces from extra_vocab
// push the blank further up by their number.
inline int32_t blank_id() { return int32_t(pieces().size()); }

using ParakeetFile = vellicor::fixtures::ModelWriter;

// The frequency bins the three stride-2 stages leave.
inline int64_t subsampled_mels(int64_t m, bool causal) {
    // Integer division makes the two paddings differ on even sizes. Symmetric: 16, 8, 4, 2.
    // Causal: 16, 9, 5, 3. An odd size such as 9 gives 5 either way.
    for (int i = 0; i < 3; ++i) m = causal ? m / 2 + 1 : (m - 1) / 2 + 1;
    return m;
}

// Random weights; matrices in `matrix`, convolution kernels in `conv`, the
// rest F32.
inline void fill_model(ParakeetFile &f, const Dims &d, ggml_type matrix, ggml_type conv, uint32_t seed) {
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "general.architecture", "parakeet");
    const std::pair<const char *, int> u32s[] = {
        {"stt.parakeet.encoder.n_layers", d.layers},
        {"stt.parakeet.encoder.d_model", d.d_model},
        {"stt.parakeet.encoder.n_heads", d.heads},
        {"stt.parakeet.encoder.d_ff", d.d_ff},
        {"stt.parakeet.encoder.conv_kernel", d.conv_kernel},
        {"stt.parakeet.encoder.subsampling_factor", 8},
        {"stt.parakeet.encoder.subsampling_channels", d.channels},
        {"stt.parakeet.encoder.pos_emb_max_len", 5000},
    };
    for (const auto &[key, v] : u32s) gguf_set_val_u32(k, key, uint32_t(v));
    gguf_set_val_bool(k, "stt.parakeet.encoder.use_bias", d.use_bias);
    gguf_set_val_bool(k, "stt.parakeet.encoder.xscaling", d.xscaling);
    // Leaving the keys out is a case of its own for the loader, so the untouched defaults must not
    // be written as -1.
    if (d.att_left != -1 || d.att_right != -1) {
        gguf_set_val_i32(k, "stt.parakeet.encoder.att_context_left", d.att_left);
        gguf_set_val_i32(k, "stt.parakeet.encoder.att_context_right", d.att_right);
    }
    gguf_set_val_str(k, "stt.parakeet.encoder.att_context_style", d.att_style.c_str());
    if (d.conv_left != -1 || d.conv_right != -1) {
        gguf_set_val_i32(k, "stt.parakeet.encoder.conv_context_left", d.conv_left);
        gguf_set_val_i32(k, "stt.parakeet.encoder.conv_context_right", d.conv_right);
    }
    gguf_set_val_str(k, "stt.parakeet.encoder.conv_norm_type", d.layer_norm ? "layer_norm" : "batch_norm");
    if (d.length_masking != "none")
        gguf_set_val_str(k, "stt.parakeet.encoder.length_masking", d.length_masking.c_str());
    vellicor::fixtures::set_mel_frontend(k, d.num_mels);

    // A copy, because pieces() returns a shared constant list. The extra words go after the fixed
    // ones, which therefore keep their ids.
    std::vector<std::string> vocab = pieces();
    for (int i = 0; i < d.extra_vocab; ++i) vocab.push_back("\xE2\x96\x81w" + std::to_string(i));
    // The blank has no piece in the tokenizer but needs an output and an embedding row: 10 pieces
    // give V = 11.
    const int64_t V = int64_t(vocab.size()) + 1;  // blank last
    static const char *const kinds[] = {"tdt", "rnnt", "ctc"};
    gguf_set_val_str(k, "stt.parakeet.head_kind", kinds[d.head]);
    // Duration outputs of the joint network: 5 with the default list, 0 for RNN-T, whose joint
    // scores tokens alone.
    const int64_t E = d.head == kTdt ? int64_t(d.durations.size()) : 0;
    if (d.head != kCtc) {
        gguf_set_val_u32(k, "stt.parakeet.predictor.hidden", uint32_t(d.pred_hidden));
        gguf_set_val_u32(k, "stt.parakeet.predictor.n_layers", uint32_t(d.pred_layers));
        gguf_set_val_u32(k, "stt.parakeet.predictor.vocab", uint32_t(V));
        gguf_set_val_u32(k, "stt.parakeet.joint.hidden", uint32_t(d.joint_hidden));
        gguf_set_val_u32(k, "stt.parakeet.joint.num_extra_outputs", uint32_t(E));
        gguf_set_val_str(k, "stt.parakeet.joint.activation", "relu");
        if (d.head == kTdt) {
            gguf_set_arr_data(k, "stt.parakeet.tdt.durations", GGUF_TYPE_INT32, d.durations.data(), d.durations.size());
        }
    }
    // Id 0 is "<unk>", the first of pieces(). The blank is not passed, so the tokenizer holds V -
    // 1 entries.
    vellicor::fixtures::set_tokenizer(k, vellicor::fixtures::sentencepiece(vocab, {}, 0, -1));

    // One generator feeds all the tensors in the order they are added, so inserting or resizing
    // one changes the values of those after it for the same seed. The optional parts come last:
    // switching on the VAD leaves the encoder, head and prompt weights as they were.
    std::mt19937 rng(seed);
    auto rnd = [&](size_t n, float scale, float centre = 0.0f) {
        return vellicor::fixtures::uniform_values(rng, n, scale, centre);
    };
    const int64_t D = d.d_model;
    const bool causal = d.att_style == "chunked_limited";
    // ggml puts the row length first, so `in` must be a multiple of the block size when `matrix`
    // is quantised. The scale shrinks with the fan-in, about 0.18 for 32 inputs, to keep outputs
    // of similar size at any width.
    auto mat = [&](const std::string &name, int64_t in, int64_t out) {
        f.add(name, {in, out}, matrix, rnd(size_t(in * out), 1.0f / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string &name, int64_t n, float scale, float centre = 0.0f) {
        f.add(name, {n}, GGML_TYPE_F32, rnd(size_t(n), scale, centre));
    };
    vellicor::fixtures::FastConformerShape enc;
    enc.layers = d.layers, enc.d_model = d.d_model, enc.heads = d.heads, enc.d_ff = d.d_ff;
    enc.conv_kernel = d.conv_kernel, enc.channels = d.channels;
    // Has to follow the same padding choice as the attention style, or the layer after the
    // convolutions would be built for the wrong number of bins.
    enc.subsampled_mels = int(subsampled_mels(d.num_mels, causal));
    enc.use_bias = d.use_bias, enc.batch_norm = !d.layer_norm;
    vellicor::fixtures::add_fastconformer_encoder(f, enc, matrix, conv, rng);
    if (d.head == kCtc) {
        // Rows of one value cannot hold a quantised block.
        const ggml_type ctc = ggml_blck_size(matrix) == 1 ? matrix : GGML_TYPE_F16;
        // Stored as a convolution of width one, which makes the row length 1: a Q8_0 `matrix`
        // therefore becomes F16 here, while F32 stays F32.
        f.add("head.ctc.weight", {1, D, V}, ctc, rnd(size_t(D * V), 1.0f / std::sqrt(float(D))));
        vec("head.ctc.bias", V, 0.1f);
    } else {
        const int64_t P = d.pred_hidden, J = d.joint_hidden;
        // One row of P values per token, with the blank's row included.
        f.add("pred.embed.weight", {P, V}, matrix, rnd(size_t(P * V), 0.5f));
        for (int i = 0; i < d.pred_layers; ++i) {
            const std::string l = "pred.lstm." + std::to_string(i) + ".";
            // The four parts of an LSTM cell share one matrix, hence 4 * P outputs (128 for P =
            // 32). The embedding is also P wide, so the first layer has the same shape as the
            // others.
            mat(l + "Wx", P, 4 * P);
            mat(l + "Wh", P, 4 * P);
            vec(l + "bias", 4 * P, 0.1f);
        }
        mat("joint.enc.weight", D, J);
        vec("joint.enc.bias", J, 0.1f);
        mat("joint.pred.weight", P, J);
        vec("joint.pred.bias", J, 0.1f);
        // Both projections above end at width J so that they can be combined before this layer.
        // Its outputs are the V tokens first, then the E durations: 11 + 5 = 16 by default.
        mat("joint.out.weight", J, V + E);
        vec("joint.out.bias", V + E, 0.1f);
    }
    if (d.spk_kernels) {
        const int32_t layers[] = {0};
        gguf_set_arr_data(k, "stt.parakeet.encoder.spk_kernel_layers", GGUF_TYPE_INT32, layers, 1);
        gguf_set_val_str(k, "stt.parakeet.encoder.spk_kernel_type", "ff");
        gguf_set_val_bool(k, "stt.parakeet.encoder.add_bg_spk_kernel", d.bg_kernel);
        for (const char *kind : {"enc.spk_kernel.0.", "enc.bg_spk_kernel.0."}) {
            // Character 4 is the first after "enc.", so 'b' marks the background kernel. It is
            // skipped unless asked for, in step with the flag written above.
            if (kind[4] == 'b' && !d.bg_kernel) continue;
            for (const char *part : {"0", "3"}) {
                mat(std::string(kind) + part + ".weight", D, D);
                vec(std::string(kind) + part + ".bias", D, 0.1f);
            }
        }
    }
    if (d.prompts > 0) {
        const int64_t Q = d.prompts, R = d.prompt_hidden;
        gguf_set_val_u32(k, "stt.parakeet.prompt.num_prompts", uint32_t(Q));
        gguf_set_val_u32(k, "stt.parakeet.prompt.hidden", uint32_t(R));
        gguf_set_val_str(k, "stt.parakeet.prompt.field", "target_lang");
        gguf_set_val_str(k, "stt.parakeet.prompt.activation", "relu");
        const char *locales[] = {"en-US", "de-DE"};
        gguf_set_arr_str(k, "stt.parakeet.prompt.dictionary.locales", locales, 2);
        // The dictionary always lists two locales. With a single prompt the second one shares
        // index 0, because index 1 would lie outside the projection's inputs.
        const int32_t idx[] = {0, int32_t(Q > 1 ? 1 : 0)};
        gguf_set_arr_data(k, "stt.parakeet.prompt.dictionary.indices", GGUF_TYPE_INT32, idx, 2);
        // The input is an encoder frame joined with Q prompt values, so a quantised `matrix` needs
        // D + Q to fit its blocks: with D = 32 and Q8_0, 32 prompts work and 2 do not. The second
        // layer returns to width D.
        mat("prompt.mlp.0.weight", D + Q, R);
        vec("prompt.mlp.0.bias", R, 0.1f);
        mat("prompt.mlp.2.weight", R, D);
        vec("prompt.mlp.2.bias", D, 0.1f);
    }
    if (d.vad) {
        const int64_t A = d.vad_hidden, B = d.vad_kernel;
        gguf_set_val_u32(k, "stt.parakeet.vad.hidden", uint32_t(A));
        gguf_set_val_u32(k, "stt.parakeet.vad.context_kernel", uint32_t(B));
        gguf_set_val_str(k, "stt.parakeet.vad.activation", "silu");
        const std::pair<const char *, float> floats[] = {
            {"stt.parakeet.vad.speech_threshold", 0.5f},          {"stt.parakeet.vad.min_speech_seconds", 0.1f},
            {"stt.parakeet.vad.min_gap_seconds", 0.1f},           {"stt.parakeet.segmenter.max_segment_seconds", 30.0f},
            {"stt.parakeet.segmenter.min_segment_seconds", 1.0f}, {"stt.parakeet.segmenter.min_pause_seconds", 0.2f},
            {"stt.parakeet.segmenter.scan_block_seconds", 120.0f}};
        for (const auto &[key, v] : floats) gguf_set_val_f32(k, key, v);
        // These are convolution kernels with rows of 1 or B values, so they take `conv`, which
        // must be a type without blocks, such as F16 or F32.
        f.add("vad.proj.weight", {1, D, A}, conv, rnd(size_t(D * A), 0.3f));
        vec("vad.proj.bias", A, 0.1f);
        f.add("vad.ctx.weight", {B, A, A}, conv, rnd(size_t(B * A * A), 0.3f));
        vec("vad.ctx.bias", A, 0.1f);
        f.add("vad.out.weight", {1, A, 1}, conv, rnd(size_t(A), 0.3f));
        vec("vad.out.bias", 1, 0.1f);
    }
}

// A head rigged so that every frame emits "▁the" then "s" (TDT: duration 1;
// RNN-T: a blank after two symbols is forced by the per-frame limit of 2).
inline void rig_head(ParakeetFile &f, const Dims &d) {
    const int32_t the = 1, s = 3;
    // Only the bias is set for CTC: 50 has to outweigh what the random weights contribute. As CTC
    // merges repeats, a run of the same piece counts once.
    if (d.head == kCtc) {
        const int64_t V = blank_id() + 1;
        std::vector<float> bias(size_t(V), 0.0f);
        bias[the] = 50.0f;
        f.add("head.ctc.bias", {V}, GGML_TYPE_F32, bias);
        return;
    }
    // Sized from blank_id(), so the shapes agree with those of fill_model when extra_vocab is 0.
    const int64_t V = blank_id() + 1, E = d.head == kTdt ? int64_t(d.durations.size()) : 0;
    std::vector<float> bias(size_t(V + E), 0.0f);
    bias[the] = 40.0f;
    bias[s] = 39.0f;
    // Durations start right after the V token outputs, so V + 1 = 12 is entry 1 of the list.
    if (E) bias[size_t(V + 1)] = 40.0f;  // duration 1
    f.add("joint.out.bias", {V + E}, GGML_TYPE_F32, bias);
    // With all weights zero the joint's output equals the bias, whatever the audio or the tokens
    // before.
    f.add("joint.out.weight", {d.joint_hidden, V + E}, GGML_TYPE_F32,
          std::vector<float>(size_t(d.joint_hidden * (V + E)), 0.0f));
}

// A second of speech-like audio: a few harmonics under a slow envelope.
inline std::vector<float> test_audio(size_t n, uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    std::vector<float> a(n);
    for (size_t i = 0; i < n; ++i) {
        // Time assumes 16 kHz: n = 16000 makes one second.
        const double t = double(i) / 16000.0;
        // The envelope swings between 0.2 and 1.0 three times a second. The peak stays below 0.3 +
        // 0.1 + 0.01 = 0.41, so nothing clips.
        a[i] = float(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                     0.1 * std::sin(2 * M_PI * 660 * t)) +
               noise(rng);
    }
    return a;
}

}  // namespace parakeet_test
