// The encoder and the pooling head against the double-precision reference
// (the Whisper encoder's, then the head's) on the features the session fed
// the encoder, for float, half and 8-bit weights, plain and flash attention.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "runtime/graph_step.h"
#include "smart_turn_support.h"

namespace {

using namespace smart_turn_test;
using engine_test::ModelPtr;

struct Bound {
    ggml_type type;
    double rel;    // the encoder output and the pooled vector, against their largest value
    double logit;  // absolute, on logits of a few tenths
};

// Largest difference relative to the reference's largest magnitude.
double rel_error(const std::vector<float> &got, const whisper_ref::Vec &want) {
    double diff = 0.0, scale = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        diff = std::max(diff, std::abs(double(got[i]) - want[i]));
        scale = std::max(scale, std::abs(want[i]));
    }
    return diff / std::max(scale, 1e-12);
}

std::vector<float> read(const ggml_tensor *t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

class SmartTurnNumeric : public testing::TestWithParam<Bound> {};

TEST_P(SmartTurnNumeric, TheHeadOnTheEncoderMatchesTheReference) {
    TempDir dir;
    ModelPtr m;
    File f;
    const Dims d = wide();
    ASSERT_EQ(load_model(dir, m, f, d, GetParam().type, {}, 13), AURALITH_STATUS_OK);
    auto &model = static_cast<st::Model &>(*m);
    const whisper_ref::Lookup lookup = [&](const std::string &name) -> const std::vector<float> & {
        return f.values(name);
    };
    whisper_ref::Sizes sizes;
    sizes.d = d.d_model;
    sizes.heads = d.heads;
    sizes.ffn = d.ffn;
    sizes.mels = d.num_mels;
    sizes.enc_layers = d.layers;
    TurnPtr s = open_turn(m.get());
    st::Session &session = session_of(s);
    const auralith::StepMessages msg{"init", "sched", "build", "alloc", "compute"};
    for (const bool flash : {false, true}) {
        model.flash = flash;
        for (const size_t n : {size_t(d.max_audio_samples()), size_t(900)}) {
            SCOPED_TRACE(std::to_string(n) + (flash ? " flash" : " plain"));
            const float p = score(s, speech_like(n, 17 + uint32_t(n)));
            ASSERT_TRUE(p > 0.0f && p < 1.0f) << p;
            const std::vector<float> &mel = session.enc_in;
            const int frames = int(mel.size() / size_t(d.num_mels));
            ASSERT_EQ(frames, 2 * d.positions);
            const whisper_ref::Vec enc = whisper_ref::encoder(lookup, sizes, mel, frames);
            whisper_ref::Vec pooled;
            const double logit = smart_turn_ref::head_logit(lookup, d.d_model, enc, &pooled);

            // The same graph again, its inner values kept: on a session of its
            // own, since a scheduler keeps a placement of the same shape.
            TurnPtr probe = open_turn(m.get());
            st::TurnGraph g;
            const auralith::StepPlan plan = auralith::family_step_plan(st::turn_graph_nodes(model), 8, "test", -1, 0);
            ASSERT_EQ(auralith::graph_step(
                          session_of(probe), model.backends, plan, msg,
                          [&](ggml_context *ctx) {
                              g = st::build_turn_graph(ctx, model);
                              for (ggml_tensor *t : {g.pooled, g.logit}) ggml_set_output(t);
                              return g.graph;
                          },
                          [&] { ggml_backend_tensor_set(g.enc.mel_in, mel.data(), 0, mel.size() * sizeof(float)); }),
                      AURALITH_STATUS_OK);
            EXPECT_EQ(read(g.prob)[0], p);
            EXPECT_LT(rel_error(read(g.enc.out), enc), GetParam().rel);
            EXPECT_LT(rel_error(read(g.pooled), pooled), GetParam().rel);
            EXPECT_NEAR(read(g.logit)[0], logit, GetParam().logit);
            EXPECT_NEAR(p, smart_turn_ref::sigmoid(logit), GetParam().logit / 4);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, SmartTurnNumeric,
                         testing::Values(Bound{GGML_TYPE_F32, 1e-5, 1e-5}, Bound{GGML_TYPE_F16, 2e-3, 3e-3},
                                         Bound{GGML_TYPE_Q8_0, 2e-2, 5e-2}),
                         [](const auto &info) { return std::string(ggml_type_name(info.param.type)); });

}  // namespace
