/* The public header must compile as plain C11 with every warning an error. */
/* The header comes first, so that it stands on its own. */
/* clang-format off */
#include "auralith.h"

#include <stddef.h>
/* clang-format on */

_Static_assert(sizeof(auralith_model_params) == 32, "model params size");
_Static_assert(sizeof(auralith_session_params) == 24, "session params size");
_Static_assert(sizeof(auralith_run_params) == 104, "run params size");
_Static_assert(offsetof(auralith_run_params, n_speculative_tokens) == 64, "run params layout");
_Static_assert(sizeof(auralith_whisper_run_ext) == 80, "whisper ext size");
_Static_assert(sizeof(auralith_timings) == 24, "timings size");
_Static_assert(sizeof(auralith_segment) == 56, "segment size");
_Static_assert(sizeof(auralith_word) == 48, "word size");
_Static_assert(sizeof(auralith_token) == 48, "token size");
_Static_assert(sizeof(auralith_speaker_turn) == 32, "speaker turn size");

int auralith_header_c11_probe(void);
int auralith_header_c11_probe(void) {
    auralith_run_params params;
    auralith_run_params_init(&params);
    return params.timestamps == AURALITH_TIMESTAMPS_AUTO && auralith_status_string(0)[0] == 'o';
}
