// Reading a Parakeet file's hyper-parameters into the shared record, and
// what the family derives from them.
#pragma once

#include "auralith.h"
#include "model/parakeet_encoder_config.h"

struct gguf_context;

namespace auralith::parakeet {

// Reads and checks every key in the documented order; 1 without a context,
// 4 after one error line on the first failure.
auralith_status parakeet_read_hparams(const gguf_context *ctx, ParakeetHParams &hp);

// True for a transducer head (TDT or RNN-T).
inline bool is_transducer(const ParakeetHParams &hp) { return hp.head_kind == HEAD_TDT || hp.head_kind == HEAD_RNNT; }

// Encoder frame length in milliseconds: factor x 1000 x hop / rate.
double parakeet_frame_ms(const ParakeetHParams &hp);

}  // namespace auralith::parakeet
