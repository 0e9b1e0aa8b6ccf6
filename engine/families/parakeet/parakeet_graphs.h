// The parakeet encoder graphs: the whole-utterance (or zero-padded batch)
// encoder, the voice-activity head and one streaming chunk, and what every
// run path writes into their inputs. Builders only add nodes to a context
// that allocates no data; the caller places, fills and computes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/subsampling.h"
#include "ggml.h"
#include "parakeet.h"

namespace auralith::parakeet {

// Room of the encoder graphs (the diarizer appends its layers to the same
// graph) and of the VAD head's.
constexpr size_t kEncoderGraphNodes = 8192;
constexpr size_t kVadGraphNodes = 1024;

// Nodes one conformer block may add: the flash path builds the position
// scores head by head (eight nodes a head) beside about a hundred others.
constexpr size_t parakeet_block_nodes(int32_t n_heads) { return 128 + 8 * size_t(n_heads > 0 ? n_heads : 0); }
// Room of the whole-utterance and streaming encoder graphs for `layers`
// blocks, never below kEncoderGraphNodes.
size_t parakeet_encoder_nodes(const ParakeetHParams &hp, size_t layers);

using SubsamplingSwitches = ConvKernelSwitches;

// The switches of a build: direct kernels per the device description and the
// environment, causal subsampling for chunked_limited, extent masks for
// kestrel masking, and length masking in the seventh byte.
SubsamplingSwitches parakeet_switches(const ParakeetHParams &hp, const char *device, bool causal);

// How the whole-utterance encoder attends for T frames.
enum class AttentionKind : uint8_t { full, band, windowed, dense };
struct AttentionGeometry {
    AttentionKind kind = AttentionKind::full;
    int32_t rows = 0;  // positional-embedding rows
    int32_t top = 0;   // position of row 0
    int32_t chunk = 0, window_left = 0, window = 0;
    bool full_flag = false;
    int32_t left = -1, right = -1;  // the block's limits
    bool dense_mode = false;
    bool chunked_mask() const { return kind == AttentionKind::windowed || kind == AttentionKind::dense; }
};
AttentionGeometry parakeet_attention_geometry(const ParakeetHParams &hp, int32_t T, bool conv_pad_record);

// Of the four ints only the count of valid frames is read.
struct ConvPadRecord {
    int32_t reserved[3] = {};
    int32_t valid = -1;
};

struct ConformerEncoderGraph {
    ggml_tensor *mel_in = nullptr;
    ggml_tensor *pos_emb_in = nullptr;
    ggml_tensor *chunked_mask_in = nullptr;
    int32_t chunk = 0, window_left = 0, window = 0;
    uint8_t full_attention = 0;
    ggml_tensor *conv_pad_mask_in = nullptr;
    ggml_tensor *attn_pad_mask_in = nullptr;
    ggml_tensor *prompt_onehot_in = nullptr;
    ggml_tensor *sub_masks[kSubsamplingMaskSlots] = {};
    ggml_tensor *spk_mask_in = nullptr, *bg_mask_in = nullptr;
    ggml_tensor *keep_in = nullptr;
    ggml_tensor *out = nullptr;  // the prompted output with prompting, else the final one
    ggml_tensor *pre_encode = nullptr;
    ggml_tensor *block0[5] = {};  // after ff1, attn, conv, ff2; its output
    ggml_tensor *block_mid = nullptr, *block_last = nullptr;
    int32_t mid_index = -1, last_index = -1;
    ggml_tensor *final_out = nullptr;
    std::vector<ggml_tensor *> layer_out;
    ggml_tensor *prompted = nullptr;
    std::vector<std::pair<std::string, ggml_tensor *>> debug;
    ggml_cgraph *graph = nullptr;
    // What the build chose, for the caller's inputs.
    AttentionGeometry geometry;
    int32_t T = 0, B = 1;
};
void destroy_conformer_encoder_graph(ConformerEncoderGraph &g);

void parakeet_encoder_graph(ConformerEncoderGraph &out, ggml_context *ctx, const ParakeetWeights &w,
                            const ParakeetHParams &hp, int32_t n_mel_frames, int32_t kv_type, const char *device,
                            const ConvPadRecord *conv_pad, int32_t n_batch, bool masks, bool multi_talker,
                            int32_t keep_count);

struct ParakeetVadGraph {
    ggml_tensor *mel_in = nullptr;
    ggml_tensor *sub_masks[kSubsamplingMaskSlots] = {};
    ggml_tensor *pre_encode = nullptr;
    ggml_tensor *proj = nullptr, *ctx_out = nullptr, *prob = nullptr;
    ggml_cgraph *graph = nullptr;
};
void parakeet_vad_graph(ParakeetVadGraph &out, ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp,
                        int32_t n_mel_frames, const char *device);

struct ParakeetStreamCacheIO {
    std::vector<ggml_tensor *> ch_in, tm_in, ch_out, tm_out;
    std::vector<ggml_tensor *> k_in, v_in, k_out, v_out;
    std::vector<ggml_tensor *> pos_proj;
    int32_t pos_proj_rows = 0;
};
void destroy_stream_cache_io(ParakeetStreamCacheIO &io);

void parakeet_stream_encoder_graph(ConformerEncoderGraph &out, ggml_context *ctx, const ParakeetWeights &w,
                                   const ParakeetHParams &hp, int32_t n_mel_chunk_frames, int32_t drop_extra,
                                   ParakeetStreamCacheIO &io, int32_t kv_type, const char *device, bool speaker_masks);

// Stage lengths of m mel frames: ceil halvings, or x / 2 + 1 when causal.
void parakeet_stage_lengths(int32_t m, bool causal, int32_t out[3]);

// Uploads the padding and subsampling masks of a built encoder: per utterance
// m[i] mel frames for the valid masks and f[i] computed frames for the extent
// masks; valid[i] = min(T, s3).
void fill_encoder_masks(const ConformerEncoderGraph &g, bool causal, const std::vector<int32_t> &m,
                        const std::vector<int32_t> &f, int32_t T, std::vector<int32_t> &valid);

// One utterance's block of a windowed mask, [window, chunk, ceil(T / chunk)].
void fill_chunk_limited_mask(float *buf, int32_t valid, int32_t T, int32_t chunk, int32_t left_chunks);
void fill_local_window_mask(float *buf, int32_t valid, int32_t T, int32_t chunk, int32_t left, int32_t right);
// The dense [T, T] chunked mask: chunk frames per chunk, left_chunks of history.
void fill_dense_chunk_mask(float *buf, int32_t T, int32_t chunk, int32_t left_chunks);

// The positional rows of the geometry and the chunked mask of one utterance
// with `valid` frames, in the layouts the graph's inputs have.
void parakeet_pos_emb(const AttentionGeometry &g, int32_t d_model, std::vector<float> &inv_freq,
                      std::vector<float> &out);
void parakeet_chunked_mask(const AttentionGeometry &g, const ParakeetHParams &hp, int32_t T, int32_t valid,
                           std::vector<float> &out);
void fill_prompt_onehot(std::vector<float> &out, int32_t num_prompts, int32_t T, int32_t B, int32_t id);

// The built encoder's stages under their dump names: the pre-encoded
// frames, block 0's parts, the middle and last blocks, the final output
// (not with masks) and the prompted one.
void dump_encoder_stages(const ConformerEncoderGraph &g, bool masks);

// x + W3 relu(W0 (x * s) + b0) + b3 per kernel, then the background term.
ggml_tensor *inject_speaker_kernels(ggml_context *ctx, ggml_tensor *x, const std::vector<SpeakerKernelWeights> &k,
                                    ggml_tensor *spk_mask, ggml_tensor *bg_mask);

}  // namespace auralith::parakeet
