// libFuzzer target: arbitrary bytes as a model file, through the format
// recogniser, the header walk, ggml's GGUF reader, the directory check and every metadata reader.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "gguf.h"
#include "model/gguf_check.h"
#include "model/metadata.h"
#include "model/model.h"
#include "runtime/log.h"
#include "text/prompt_text.h"
#include "text/tokenizer.h"

namespace {

// Results are thrown away on purpose: a run fails only by crashing or by letting an exception
// escape.
void exercise_tokenizer(const auralith::Tokenizer &tok) {
    std::vector<int32_t> ids;
    // Ids below, inside, just past and far beyond the vocabulary. With 100 pieces, 100 is the
    // first id out of range.
    const int32_t probe[] = {-1, 0, 1, 2, 3, int32_t(tok.pieces.size()), 0x7FFFFFFF};
    (void)auralith::tokenizer_decode(tok, probe, int32_t(sizeof probe / sizeof probe[0]));
    const std::string text = "Hello <|endoftext|> [INST] w\xC3\xB6rld 123\n";
    (void)auralith::tokenizer_check_control_tokens(tok, text, "prompt");
    // Refusing the text with invalid_argument is allowed; another exception type would escape and
    // stop the fuzzer.
    try {
        (void)auralith::tokenizer_encode(tok, text, ids);
    } catch (const std::invalid_argument &) {
    }
    (void)auralith::sentencepiece_encode(tok, text, ids, 0, -1, true);
    // These pieces come from the fuzzed file itself. The cap of 64 bounds the time spent on one
    // input.
    for (size_t i = 0; i < tok.pieces.size() && i < 64; ++i) {
        try {
            (void)auralith::tokenizer_encode(tok, tok.pieces[i], ids);
        } catch (const std::invalid_argument &) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Both loggers are silenced, since malformed input would otherwise flood the output.
    auralith::set_log_callback(&auralith_log_silent, nullptr);
    ggml_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)auralith::recognise_model_format(data, size);

    // As the loader does: the engine's own walk first, ggml's reader after it.
    std::string why;
    // Returning here keeps ggml's reader away from buffers that the engine's walk refuses.
    if (!auralith::gguf_buffer_sound(data, size, why)) return 0;
    // With no_alloc set and no ctx, only the header is parsed and no tensor data is allocated.
    gguf_init_params params = {/*no_alloc =*/true, /*ctx =*/nullptr};
    gguf_context *gguf = gguf_init_from_buffer(data, size, params);
    if (!gguf) return 0;

    auralith::ModelFile file;
    if (auralith::read_model_metadata_from(&file, gguf, size) != AURALITH_STATUS_OK) return 0;

    auralith_model model;
    (void)auralith::read_capabilities(gguf, model.caps);
    (void)auralith::read_language_lists(gguf, model);

    std::string s;
    uint8_t b = 0;
    uint32_t u = 0;
    float f = 0;
    int32_t i = 0;
    std::vector<int32_t> ia;
    std::vector<std::string> sa;
    const int64_t n = gguf_get_n_kv(gguf);
    // Each key goes through every reader whatever its type, so mismatches are exercised too. The
    // outputs are reused, so the readers also meet strings and vectors that are already filled.
    for (int64_t k = 0; k < n && k < 64; ++k) {
        const char *key = gguf_get_key(gguf, k);
        (void)auralith::kv_opt_string(gguf, key, s);
        (void)auralith::kv_opt_bool(gguf, key, b);
        (void)auralith::kv_opt_u32(gguf, key, u);
        (void)auralith::kv_opt_f32(gguf, key, f);
        (void)auralith::kv_opt_int(gguf, key, i);
        (void)auralith::kv_opt_i32_array(gguf, key, ia);
        (void)auralith::kv_opt_string_array(gguf, key, sa);
    }

    auralith::Tokenizer tok;
    if (auralith::tokenizer_load(tok, gguf) == AURALITH_STATUS_OK) exercise_tokenizer(tok);
    return 0;
}
