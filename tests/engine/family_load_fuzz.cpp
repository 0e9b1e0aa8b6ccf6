// libFuzzer target: a small valid file of every built family, mutated by the
// input (hyper-parameters set to chosen or boundary values, keys and tensors
// removed, tensors reshaped or retyped), written out and loaded through the
// registry into the family's load hook. One input in eight also runs a model
// that loads once on a short clip, when its decoder is short enough to keep
// the run quick (a run costs a hundred loads).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auralith.h"
#include "family_fixtures.h"
#include "model/model.h"
#include "model/role_tables.h"
#include "runtime/log.h"
#include "runtime/session.h"

namespace {

using vellicor::fixtures::family_fixtures;
using CohereFile = vellicor::fixtures::ModelWriter;

const uint32_t kBoundaries[] = {0,        1,        2,          3,          4,          7,          8,        9,
                                127,      128,      129,        256,        512,        513,        1u << 15, 1u << 16,
                                1u << 20, 1u << 30, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 16000,    400};
const char *const kWords[] = {"",
                              "hann",
                              "hann_periodic",
                              "reflect",
                              "constant",
                              "none",
                              "mel",
                              "relu",
                              "silu",
                              "gelu",
                              "per_feature",
                              "global",
                              "unigram",
                              "gpt2",
                              "cohere_asr",
                              "whisper",
                              "\xFF\xFE",
                              "<|en|>",
                              "tdt",
                              "rnnt",
                              "ctc",
                              "regular",
                              "batch_norm",
                              "layer_norm",
                              "kestrel",
                              "ff",
                              "transformers",
                              "chunked_limited",
                              "chunked_limited_with_rc"};

struct Reader {
    const uint8_t *p;
    size_t n;
    bool take(uint8_t &op, uint8_t &index, uint32_t &value) {
        if (n < 6) return false;
        op = p[0];
        index = p[1];
        std::memcpy(&value, p + 2, 4);
        p += 6;
        n -= 6;
        return true;
    }
};

std::vector<int64_t> keys_of_type(gguf_context *ctx, gguf_type type) {
    std::vector<int64_t> out;
    for (int64_t k = 0; k < gguf_get_n_kv(ctx); ++k) {
        if (gguf_get_kv_type(ctx, k) == type) out.push_back(k);
    }
    return out;
}

void mutate(CohereFile &f, uint8_t op, uint8_t index, uint32_t value) {
    gguf_context *k = f.keys();
    auto &tensors = f.tensors();
    switch (op % 8) {
        case 0:
        case 1: {
            const std::vector<int64_t> keys = keys_of_type(k, GGUF_TYPE_UINT32);
            if (keys.empty()) return;
            const std::string key = gguf_get_key(k, keys[index % keys.size()]);
            const uint32_t v = op % 8 == 0 ? kBoundaries[value % std::size(kBoundaries)] : value;
            gguf_set_val_u32(k, key.c_str(), v);
            return;
        }
        case 2: {
            const std::vector<int64_t> keys = keys_of_type(k, GGUF_TYPE_FLOAT32);
            if (keys.empty()) return;
            float v;
            std::memcpy(&v, &value, sizeof v);
            const std::string key = gguf_get_key(k, keys[index % keys.size()]);
            gguf_set_val_f32(k, key.c_str(), v);
            return;
        }
        case 3: {
            const std::vector<int64_t> keys = keys_of_type(k, GGUF_TYPE_STRING);
            if (keys.empty()) return;
            const std::string key = gguf_get_key(k, keys[index % keys.size()]);
            gguf_set_val_str(k, key.c_str(), kWords[value % std::size(kWords)]);
            return;
        }
        case 4: {
            const int64_t n = gguf_get_n_kv(k);
            if (n == 0) return;
            const std::string key = gguf_get_key(k, index % n);
            gguf_remove_key(k, key.c_str());
            return;
        }
        case 5:
            if (!tensors.empty()) tensors.erase(tensors.begin() + std::ptrdiff_t(value % tensors.size()));
            return;
        case 6: {
            // A dimension of the tensor changes; its values follow the new size.
            if (tensors.empty()) return;
            vellicor::fixtures::WriterTensor &t = tensors[value % tensors.size()];
            t.shape[size_t(index) % t.shape.size()] = int64_t(1 + (value >> 16) % 70);
            size_t count = 1;
            for (int64_t d : t.shape) count *= size_t(d);
            t.values.resize(count, 0.25f);
            t.type = GGML_TYPE_F32;
            return;
        }
        case 7: {
            if (tensors.empty()) return;
            vellicor::fixtures::WriterTensor &t = tensors[value % tensors.size()];
            t.type = index % 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
            return;
        }
    }
}

std::string scratch_path() {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/family_load_fuzz." + std::to_string(getpid()) + ".gguf";
}

void run_once(auralith_model *model) {
    // Long decoders stay out: a run's cost grows with its budget, not its faults.
    if (model->caps.context_tokens > 64) return;
    static const std::vector<float> clip = cohere_test::test_audio(1600);
    // A diarizer runs through its role table.
    if (const auralith::diarize_ops *d = model->arch ? model->arch->diarize : nullptr) {
        std::unique_ptr<auralith_diarize_session> ds(d->new_session());
        ds->model = model;
        ds->n_threads = 1;
        auralith::DiarizeResult result;
        (void)d->diarize(ds.get(), clip.data(), int(clip.size()), nullptr, &result);
        return;
    }
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.n_threads = 1;
    auralith_session *session = nullptr;
    if (auralith_session_init(model, &sp, &session) != AURALITH_STATUS_OK) return;
    auralith_run_params rp;
    auralith_run_params_init(&rp);
    (void)auralith_run(session, clip.data(), int(clip.size()), &rp);
    auralith_session_free(session);
}

}  // namespace

// FUZZ_FAMILY=<architecture> gives every input to one family: a long run can
// then spend its time on each family apart (their loads differ 40-fold in cost).
static int g_only_family = -1;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    auralith::set_log_callback(&auralith_log_silent, nullptr);
    ggml_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    // A family built without an entry here would go unfuzzed.
    for (const auralith::arch_ops *const *r = auralith::arch_registry();
         r != auralith::arch_registry() + auralith::kArchCount; ++r) {
        if (!*r || !(*r)->load) continue;
        if (!vellicor::fixtures::family_fixture((*r)->name)) __builtin_trap();
    }
    if (const char *only = std::getenv("FUZZ_FAMILY"); only && *only) {
        for (size_t i = 0; i < family_fixtures().size(); ++i) {
            if (std::strcmp(family_fixtures()[i].arch, only) == 0) g_only_family = int(i);
        }
        if (g_only_family < 0) __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t which = g_only_family >= 0 ? size_t(g_only_family) : (data[0] >> 3) % family_fixtures().size();
    const bool run = (data[0] & 7) == 0;
    static std::vector<std::unique_ptr<CohereFile>> bases(family_fixtures().size());
    if (!bases[which]) {
        bases[which] = std::make_unique<CohereFile>();
        family_fixtures()[which].fill(*bases[which]);
    }
    CohereFile f;
    gguf_set_kv(f.keys(), bases[which]->keys());
    f.tensors() = bases[which]->tensors();
    Reader in{data + 1, size - 1};
    uint8_t op = 0, index = 0;
    uint32_t value = 0;
    for (int i = 0; i < 16 && in.take(op, index, value); ++i) mutate(f, op, index, value);

    static const std::string path = scratch_path();
    if (!f.write(path)) return 0;
    auralith_model *model = nullptr;
    if (auralith_model_load_file(path.c_str(), nullptr, &model) == AURALITH_STATUS_OK && model) {
        if (run) run_once(model);
        auralith_model_free(model);
    }
    return 0;
}
