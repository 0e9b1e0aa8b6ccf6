// The Sortformer family: a speaker diarizer (FastConformer encoder, post-LN
// transformer, sigmoid speaker head) that serves the DIARIZE role only.
#pragma once

#include <cstdint>
#include <vector>

#include "diarize/sortformer_embedded.h"
#include "model/family_model.h"
#include "model/role_tables.h"
#include "runtime/session.h"

namespace auralith::sortformer {

// Tag of the diarization extension ("SFDR" in memory order).
constexpr uint32_t kDiarizeExtTag = AURALITH_TAG('S', 'F', 'D', 'R');

struct SortformerModel : FamilyModel {
    const Tokenizer *tokenizer() const override { return nullptr; }

    SortformerNet net;
};

struct SortformerSession : auralith_diarize_session {
    ~SortformerSession() override;  // destroy_sortformer_session

    std::vector<float> features;  // mel-major
    std::vector<float> spare;
    SortformerStreamState stream;
};

// The "SFDR" record as the caller lays it out.
struct DiarizeExt {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved0;
    uint32_t preset;  // 0 the model's own settings, 1..3 the latency presets
    uint32_t reserved1;
};
static_assert(sizeof(DiarizeExt) == 24, "SFDR layout");

auralith_status load(const ModelFile *file, const auralith_model_params *params, auralith_model **out);
bool accepts_ext(const auralith_model *model, int role, uint32_t tag);
auralith_diarize_session *new_session();
auralith_status check_request(const auralith_diarize_request *request);
auralith_status diarize(auralith_diarize_session *session, const float *samples, int n,
                        const auralith_diarize_request *request, DiarizeResult *result);
auralith_status sortformer_offline_forward(SortformerSession &s, const SortformerModel &m, int32_t n_mel_frames);
int32_t sortformer_max_speakers(const auralith_model *model);

}  // namespace auralith::sortformer
