// What the runs of the encoder-decoder families share around their own
// graphs: the session record and the run's opening checks, the device class that picks the step variant and the batched
// path, the token budget, the prompt pass's inputs and its first token, and the pieces of the lock-step batched run
// (the packed encoder outputs, the cross mask, the step builder over the shared scheduler, the per-utterance results
// and the timing line).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "auralith.h"
#include "blocks/encdec_decoder.h"
#include "decode/encdec_decode.h"
#include "decode/kv_cache.h"
#include "ggml.h"
#include "runtime/backend_set.h"
#include "runtime/graph_step.h"
#include "runtime/session.h"

namespace auralith {

struct arch_ops;

// An encoder-decoder session: the encoder's output while a run holds it (in
// the run's context, so cleared with it), the decoder's self and cross
// caches, and the host buffers reused from run to run.
struct EncDecSession : auralith_session {
    ~EncDecSession() override;
    void reset_run_state() override { enc_out = nullptr; }

    ggml_tensor *enc_out = nullptr;
    KvCache kv;
    std::vector<float> features;  // the front end's output
    std::vector<float> pos_table, inv_freq;
    std::vector<float> enc_host;  // the encoder's output
    bool encoder_flash = false, decoder_flash = false;
};

// Flash attention for a new session: in the decoder always, in the encoder
// but on Metal, unless the environment says otherwise.
void init_encdec_session(EncDecSession &s, const BackendSet &backends);

// What every run opens with: 1 for no samples, a session of another family
// or a model without backends, 7 when already aborted, then 1 with "<who>:
// model has no MelFrontend" for a model without its front end (unless the
// family takes raw samples).
auralith_status encdec_run_checks(auralith_session *session, const float *samples, int n, const arch_ops &ops,
                                  const char *who, bool raw_samples = false);

// The encoder graph a family builds over one utterance's features.
struct EncDecEncoderGraph {
    ggml_tensor *mel_in = nullptr;  // [frames, n_mels]
    ggml_tensor *pos_in = nullptr;  // optional: the relative positions [d_model, 2T - 1]
    ggml_tensor *out = nullptr;     // [width, T]
    ggml_cgraph *graph = nullptr;
};

// One utterance's features for the encoder pass.
struct EncDecEncoderInput {
    const char *who = "";  // begins the lines
    const float *feats = nullptr;
    int32_t frames = 0, n_mels = 128;
    int32_t d_model = 0;  // of the position table
    bool dumping = false;
    int64_t *encoder_us = nullptr;  // the compute time, when given
};

// One encoder pass: build(ctx, kv_type) makes the graph on plan, kv_type
// being the flash attention's key/value type for the session's precision;
// the features and the position table go in, dump() runs once it is computed
// when dumping, and the output lands in host while s.enc_out keeps it until
// the run's context goes.
auralith_status encdec_encoder_pass(EncDecSession &s, const BackendSet &backends, StepPlan plan,
                                    const EncDecEncoderInput &in,
                                    const std::function<EncDecEncoderGraph(ggml_context *ctx, int32_t kv_type)> &build,
                                    const std::function<void()> &dump, std::vector<float> &host);

// One token through a window step graph: position pos opens in the self
// mask, the inputs go in, the graph runs, the cache counts pos + 1 rows and
// next gets the argmax. 7 when aborted, 8 with "<who>: decoder step compute
// failed (rc)".
auralith_status encdec_window_step(SessionCore &s, KvCache &kv, const EncDecStep &graph, std::vector<ggml_fp16_t> &mask,
                                   int32_t token, int32_t pos, const char *who, int32_t &next);

// One step graph per attended window, reused while the window holds: on
// CPU-class backends the window starts at 64 and doubles as the positions
// reach it, elsewhere one window of every position (cap) serves the whole
// decode. build(ctx, window) makes the graph; lines begin with "<who>: ".
class EncDecWindowSteps {
public:
    using Build = std::function<EncDecStep(ggml_context *ctx, int32_t window)>;
    EncDecWindowSteps(EncDecSession &s, const BackendSet &backends, int32_t cap, StepPlan plan, Build build,
                      std::string who);
    // The step that consumes token at pos (the graph rebuilt when pos leaves the window).
    auralith_status step(int32_t token, int32_t pos, int32_t &next);

private:
    auralith_status place(int32_t pos);

    EncDecSession &s_;
    const BackendSet &backends_;
    int32_t cap_ = 0, window_ = 0;
    StepPlan plan_;
    Build build_;
    std::string who_;
    EncDecStep graph_;
    std::vector<ggml_fp16_t> mask_;
};

// cpu, accel and unknown devices: the steps rebuild a one-token graph and a
// batch runs utterance by utterance.
bool encdec_cpu_class(const BackendSet &backends);

#ifdef AURALITH_TEST_SEAMS
// Tests only: every device counts as an accelerator, so that the fixed step
// graph and the lock-step batched decoder run on the CPU.
void encdec_force_device_paths_for_test(bool on);
#endif

// Positions the decoder holds: the model's own (1024 when it names none),
// lowered to a positive smaller session context.
int32_t encdec_decoder_context(int32_t model_positions, int32_t n_ctx);

// Twelve tokens per second of audio at ms milliseconds per encoder frame, at
// least 512; max(T, 512) without a frame duration.
int32_t encdec_token_budget(double ms_per_frame, int32_t t_enc);

// The encoder's output [width, T] on the host; 4 with "<who>: encoder output
// has degenerate shape [width, T]" when either extent is below 1.
auralith_status copy_encoder_output(const ggml_tensor *out, const char *who, std::vector<float> &host);

// The one id of an I32 output.
int32_t read_token(const ggml_tensor *t);
// The highest logit of the last row of logits [V, n]; ties go to the lowest id.
int32_t last_row_argmax(const ggml_tensor *logits);

// The prompt's ids at positions 0 .. n - 1 and, when the graph has one, the
// causal mask [n, n] (0 up to the query's position, -1e9 after it).
void upload_prompt_inputs(ggml_tensor *token_ids, ggml_tensor *pos_ids, ggml_tensor *causal_mask,
                          const std::vector<int32_t> &ids);

// Each utterance's encoder output ([width, T_i], empty when it was not
// encoded) in its slot of t_max frames, the rest zero.
std::vector<float> encdec_pack_encoder_outputs(const std::vector<const std::vector<float> *> &outputs, size_t width,
                                               int32_t t_max);

// Per utterance t_max F16 values: its first lengths[i] frames open; one with
// length 0 keeps a single open frame so that its softmax stays finite.
std::vector<ggml_fp16_t> encdec_cross_mask(const std::vector<int32_t> &lengths, int32_t t_max);

// The step builder of encdec_batched_decode: a header context and the graph
// build(ctx, n_kv) made, placed on the session's scheduler with plan(n_kv),
// the cross mask uploaded whole and the inputs handed over.
using EncDecBatchedBuild = std::function<EncDecBatchedStep(ggml_context *ctx, int32_t n_kv)>;
EncDecStepBuilder encdec_batched_step_builder(SessionCore &s, const BackendSet &backends,
                                              std::function<StepPlan(int32_t n_kv)> plan, EncDecBatchedBuild build,
                                              const std::vector<ggml_fp16_t> &cross_mask);

// One decoded utterance of a batch: the text and raw text with one segment
// (none and no result when it produced no token, as a single run leaves it),
// the stop's status (which also marks the session truncated) and the batch's
// timers shared out.
struct BatchTimes {
    int64_t features_us = 0, encoder_us = 0, decoder_us = 0;
    int64_t n_decoded = 1;
};
UtteranceResult encdec_utterance_result(auralith_session &s, bool any_token, std::string text, std::string raw_text,
                                        uint8_t reason, const BatchTimes &times);

// With AURALITH_PERF_DEBUG, the batch's timing line at level 4.
void encdec_log_batch_perf(const char *owner, int32_t n, int32_t t_max, int32_t kv_cap, int32_t n_prompt,
                           const BatchTimes &times);

}  // namespace auralith
