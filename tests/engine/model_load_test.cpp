/*
 * Loads model files from disk and checks the status, the returned pointer and the log lines. The
 * first tests use the public entry point with broken files, bad arguments and legacy formats, and
 * a registry test pins the search order. Most of the rest pass fake_lookup to the loader, so that
 * a fake family, steered by globals set before each load, takes the place of the real ones. Those
 * tests point g_arch at a local record and clear it before they return. A count of live fake
 * models shows whether a refused or failed load left one behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "auralith.h"
#include "family_fixtures.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "model/model.h"
#include "model/role_tables.h"
#include "temp_dir.h"

namespace fx = vellicor::fixtures;

namespace {

using auralith::arch_ops;

TEST(ModelLoad, StatusOfEveryBrokenVariant) {
    TempDir dir;
    LogCapture capture;
    for (const auto &c : fx::broken_files()) {
        const std::string path = dir.file(std::string(c.name) + ".gguf");
        ASSERT_TRUE(fx::write_bytes(path, fx::broken_file(c.kind)));
        // An unknown architecture has a status of its own; the other broken variants share the
        // general load error.
        const int expected = c.kind == fx::BrokenFile::unknown_architecture ? AURALITH_STATUS_UNSUPPORTED_ARCHITECTURE
                                                                            : AURALITH_STATUS_GGUF_LOAD_ERROR;
        capture.clear();
        // Starting from null would hide a loader that fails without writing its output.
        auralith_model *model = reinterpret_cast<auralith_model *>(&capture);  // must be reset
        EXPECT_EQ(auralith_model_load_file(path.c_str(), nullptr, &model), expected) << c.name;
        EXPECT_EQ(model, nullptr) << c.name;
        EXPECT_TRUE(capture.contains(AURALITH_LOG_ERROR, "auralith_model_load_file: ")) << c.name;
    }
}

TEST(ModelLoad, PathAndParameterChecks) {
    TempDir dir;
    LogCapture capture;
    const std::string valid = dir.file("valid.gguf");
    ASSERT_TRUE(fx::model_fixture("moss").write(valid));
    auralith_model *model = nullptr;

    EXPECT_EQ(auralith_model_load_file(valid.c_str(), nullptr, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralith_model_load_file(nullptr, nullptr, &model), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralith_model_load_file(dir.file("missing.gguf").c_str(), nullptr, &model),
              AURALITH_STATUS_FILE_NOT_FOUND);
    // A directory exists but cannot be read as a model, so it gives a load error and not "file not
    // found".
    EXPECT_EQ(auralith_model_load_file(dir.path().c_str(), nullptr, &model), AURALITH_STATUS_GGUF_LOAD_ERROR);

    auralith_model_params params;
    auralith_model_params_init(&params);
    // One byte below the 24 that is accepted further down.
    params.struct_size = 23;
    EXPECT_EQ(auralith_model_load_file(valid.c_str(), &params, &model), AURALITH_STATUS_BAD_STRUCT);
    // 24 bytes is an older caller: accepted, so the load reaches the family's own reader (which refuses
    // this skeleton of keys).
    params.struct_size = 24;
    capture.clear();
    EXPECT_EQ(auralith_model_load_file(valid.c_str(), &params, &model), AURALITH_STATUS_GGUF_LOAD_ERROR);
    // The status alone could also mean a damaged file. This message shows that the parameters
    // passed and the load got as far as the tokenizer keys.
    EXPECT_TRUE(capture.contains(3, "tokenizer.ggml.model missing")) << capture.joined();

    // Restores the full struct size, so that the backend request is the only thing wrong in the
    // next two loads.
    auralith_model_params_init(&params);
    params.backend_request = 7;
    capture.clear();
    EXPECT_EQ(auralith_model_load_file(valid.c_str(), &params, &model), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(capture.contains(3, "auralith_model_load_file: invalid backend request 7"));
    params.backend_request = -1;
    EXPECT_EQ(auralith_model_load_file(valid.c_str(), &params, &model), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(model, nullptr);
}

TEST(ModelLoad, LegacyFilesGoToTheirLoaders) {
    TempDir dir;
    LogCapture capture;
    // The files are told apart by what follows the magic. Since the expected status is the same in
    // each row, routed_to holds an error text of the loader that must receive the file. The Silero
    // fixture made with 10 reaches the Silero loader, the one made with 11 goes to whisper-bin.
    // The last row gives a length of 10 but ends after three letters, so its tag cannot match and
    // whisper-bin gets it as well.
    struct {
        const char *name;
        fx::Bytes bytes;
        const char *routed_to;
        auralith_status status;
    } cases[] = {
        {"whisper.bin", fx::legacy_whisper_file(), "whisper-bin: short read on hparams",
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"silero.bin", fx::legacy_silero_file(10), "silero_vad: invalid or unsupported Silero .bin",
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"silero11.bin", fx::legacy_silero_file(11), "whisper-bin: short read on hparams",
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"magic_only.bin", {'l', 'm', 'g', 'g'}, "whisper-bin: short read on hparams", AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"short_tag.bin",
         {'l', 'm', 'g', 'g', 10, 0, 0, 0, 's', 'i', 'l'},
         "whisper-bin: short read on hparams",
         AURALITH_STATUS_GGUF_LOAD_ERROR},
    };
    for (auto &c : cases) {
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(fx::write_bytes(path, c.bytes));
        capture.clear();
        auralith_model *model = nullptr;
        EXPECT_EQ(auralith_model_load_file(path.c_str(), nullptr, &model), c.status) << c.name;
        EXPECT_TRUE(capture.contains(3, c.routed_to)) << c.name << "\n" << capture.joined();
    }
}

TEST(Registry, TheArchitecturesInSearchOrder) {
    // The position in this list is the expected registry index, so adding or moving a family means
    // changing both.
    const char *names[] = {
        "parakeet",         "cohere_asr",  "canary",     "qwen3_asr",           "voxtral",
        "voxtral_realtime", "canary_qwen", "whisper",    "moonshine",           "moonshine_streaming",
        "sensevoice",       "funasr_nano", "gigaam",     "granite_speech",      "granite_speech_nar",
        "medasr",           "moss",        "sortformer", "granite_speech5_ctc", "ecapa_tdnn",
        "silero_vad",       "smart_turn",  "sava"};
    // Stops the build when the registry and this list differ in length, before the loop could run
    // past the shorter one.
    static_assert(sizeof(names) / sizeof(names[0]) == auralith::kArchCount);
    const arch_ops *const *registry = auralith::arch_registry();
    for (size_t i = 0; i < auralith::kArchCount; ++i) {
        ASSERT_NE(registry[i], nullptr) << i;
        EXPECT_STREQ(registry[i]->name, names[i]) << i;
        EXPECT_EQ(auralith::find_arch(names[i]), registry[i]);
        // Every family is built, each with its tiny model's row and a load hook.
        const bool built = fx::family_fixture(names[i]) != nullptr;
        // Works in both directions: a load hook without a fixture fails, and so does a fixture
        // without a load hook.
        EXPECT_EQ(registry[i]->load != nullptr, built) << names[i];
    }
    // Lookup is by exact name. Null, a different case, a trailing space and the empty string find
    // nothing.
    EXPECT_EQ(auralith::find_arch(nullptr), nullptr);
    EXPECT_EQ(auralith::find_arch("Whisper"), nullptr);
    EXPECT_EQ(auralith::find_arch("whisper "), nullptr);
    EXPECT_EQ(auralith::find_arch(""), nullptr);
}

// A family for the tests: its load hook builds a model with the roles and
// operations of the case at hand.
struct FakeModel : auralith_model {
    // Constructions minus destructions, expected to be back at 0 once a load was refused or its
    // model freed.
    static inline int alive = 0;
    FakeModel() { ++alive; }
    // The override compiles only because the base destructor is virtual, so deleting through an
    // auralith_model pointer lowers the count too.
    ~FakeModel() override { --alive; }
};

// Borrowed pointer to a record on the running test's stack. While it is null, fake_lookup finds
// nothing.
const arch_ops *g_arch = nullptr;
// Copied into each fake model. Zero leaves it to the loader to derive the roles from the hooks.
uint32_t g_roles = 0;
auralith_status g_load_status = AURALITH_STATUS_OK;
std::string g_seen_variant;

// Hands out a live model even when g_load_status is a failure, which leaves the loader to destroy
// it. The variant is also kept in a global, because after a failed load there is no model left to
// ask.
auralith_status fake_load(const auralith::ModelFile *file, const auralith_model_params *, auralith_model **out) {
    auto *model = new FakeModel;
    model->arch = g_arch;
    model->roles = g_roles;
    model->variant = file->variant;
    g_seen_variant = file->variant;
    *out = model;
    return g_load_status;
}
const arch_ops *fake_lookup(const char *name) {
    // The null test comes first, since strcmp would otherwise read through a null g_arch.
    return g_arch && std::strcmp(name, g_arch->name) == 0 ? g_arch : nullptr;
}

// Stubs whose presence is what matters: the role checks look at whether a hook is set.
auralith_status fake_init(auralith_model *, const auralith_session_params *, auralith_session **) { return 0; }
auralith_status fake_run(auralith_session *, const float *, int, const auralith_run_params *) { return 0; }

auralith_turn_info g_turn_info{};
// Returns the shared object that RoleChecks rewrites for each case, so the sizes have to be in
// place before the load.
const auralith_turn_info *fake_turn_info(const auralith_model *) { return &g_turn_info; }
// A hook that is set but yields nothing, which is a different refusal from a missing hook.
const auralith_turn_info *null_turn_info(const auralith_model *) { return nullptr; }
auralith_turn_session *fake_new_session() { return nullptr; }
auralith_status fake_score(auralith_turn_session *, const float *, int64_t, float *) { return 0; }
void fake_reset(auralith_turn_session *) {}
auralith_status fake_step(auralith_turn_session *, const float *, int64_t, float *, float *) { return 0; }

int g_table_object = 0;
template <class T>
const T *some_table() {
    // Gives a non-null address for a table of whatever type the case needs. It serves presence
    // checks only: an int lies behind it, so no hook may be read through it.
    return reinterpret_cast<const T *>(&g_table_object);
}

TEST(ModelLoad, AFamilyThatLoadsGetsTheFileStringMetadata) {
    TempDir dir;
    arch_ops ops{};
    ops.name = "fake_asr";
    ops.load = &fake_load;
    // With init_context and run both set and g_roles at zero, the loaded model is expected to come
    // out with ROLE_ASR.
    ops.init_context = &fake_init;
    ops.run = &fake_run;
    g_arch = &ops;
    g_roles = 0;
    g_load_status = AURALITH_STATUS_OK;

    const std::string path = dir.file("fake.gguf");
    ASSERT_TRUE(fx::model_fixture("fake_asr")
                    .str("stt.fake.name", "Fake Model")
                    .str("tokenizer.chat_template", "{{x}}")
                    .u32("stt.fake.n_layer", 4)
                    .str_array("general.languages", {"en"})
                    .write(path));
    auralith_model *model = nullptr;
    ASSERT_EQ(auralith::load_model_file_with(path.c_str(), nullptr, &model, &fake_lookup), AURALITH_STATUS_OK);
    ASSERT_NE(model, nullptr);
    // A file written without a variant reaches the hook with an empty string and still loads.
    EXPECT_EQ(g_seen_variant, "");
    EXPECT_EQ(model->roles, auralith::ROLE_ASR);
    // Only scalar strings are collected: the u32 layer count and the language array are in the
    // file but not in the map.
    const std::map<std::string, std::string> expected = {
        {"general.architecture", "fake_asr"},
        {"stt.fake.name", "Fake Model"},
        {"tokenizer.chat_template", "{{x}}"},
    };
    EXPECT_EQ(model->metadata, expected);
    // The model points at ops, so it is freed while ops is still in scope.
    auralith_model_free(model);
    EXPECT_EQ(FakeModel::alive, 0);
    auralith_model_free(nullptr);
    g_arch = nullptr;
}

TEST(ModelLoad, RoleChecks) {
    TempDir dir;
    const std::string path = dir.file("roles.gguf");
    ASSERT_TRUE(fx::model_fixture("fake_role").write(path));

    // Each table leaves out different hooks, so that one rule at a time is broken. The slots run
    // info, new_session, score_clip, reset, step, and a last one left null here.
    auralith::turn_ops turn_full{&fake_turn_info, &fake_new_session, &fake_score, &fake_reset, &fake_step, nullptr};
    auralith::turn_ops turn_no_info{nullptr, &fake_new_session, &fake_score, nullptr, nullptr, nullptr};
    auralith::turn_ops turn_clip_only{&fake_turn_info, &fake_new_session, nullptr, nullptr, nullptr, nullptr};
    auralith::turn_ops turn_null_info{&null_turn_info, &fake_new_session, &fake_score, nullptr, nullptr, nullptr};
    auralith::turn_ops turn_step_no_reset{&fake_turn_info, &fake_new_session, nullptr, nullptr, &fake_step, nullptr};
    auralith::turn_ops turn_stream_only{&fake_turn_info, &fake_new_session, nullptr, &fake_reset, &fake_step, nullptr};

    // One row describes a family by its hooks, role bits and tables. Rows that break two rules
    // also pin the order of the checks: 0x41 without ASR hooks is refused for the unknown bit, not
    // for the missing hooks.
    struct Case {
        const char *what;
        bool asr_hooks;
        // As the refusal texts show, 0x1 is ASR, 0x2 DIARIZE, 0x4 LANGID, 0x8 VAD and 0x10 TURN.
        // So 0x18 is VAD with TURN, while 0x28 adds the unknown bit 0x20 to a valid VAD and is
        // refused.
        uint32_t roles;
        bool diarize, langid, vad;
        const auralith::turn_ops *turn;
        // The first number is the clip length and the second the frame size, and a positive frame
        // size makes the model streaming. {16000, 0, 0, 0} is a clip model and needs score_clip;
        // {0, 1, 0, 0} is streaming and needs step and reset; {16000, 1, 0, 0} claims both and is
        // refused. Negative sizes are refused before the kind is considered.
        auralith_turn_info info;
        const char *reason;  // null: accepted
    } cases[] = {
        {"asr by hooks", true, 0, false, false, false, nullptr, {}, nullptr},
        {"no role", false, 0, false, false, false, nullptr, {}, "serves no role"},
        {"unknown bit", true, 0x40, false, false, false, nullptr, {}, "sets an unknown role bit"},
        {"unknown bit first", false, 0x41, false, false, false, nullptr, {}, "sets an unknown role bit"},
        {"asr without hooks",
         false,
         0x1,
         false,
         false,
         false,
         nullptr,
         {},
         "sets the ASR role without init_context / run hooks"},
        {"diarize", false, 0x2, true, false, false, nullptr, {}, nullptr},
        {"diarize no table",
         false,
         0x2,
         false,
         false,
         false,
         nullptr,
         {},
         "sets the DIARIZE role without a diarize ops table"},
        {"langid no table",
         false,
         0x4,
         false,
         false,
         false,
         nullptr,
         {},
         "sets the LANGID role without a langid ops table"},
        {"vad no table", false, 0x8, false, false, false, nullptr, {}, "sets the VAD role without a vad ops table"},
        {"turn no table", false, 0x10, false, false, false, nullptr, {}, "sets the TURN role without a turn ops table"},
        {"turn no info",
         false,
         0x10,
         false,
         false,
         false,
         &turn_no_info,
         {},
         "sets the TURN role with a turn ops table missing info / new_session"},
        {"turn null info", false, 0x10, false, false, false, &turn_null_info, {}, "reports no turn sizes"},
        {"turn negative", false, 0x10, false, false, false, &turn_full, {0, 0, 0, -1}, "reports negative turn sizes"},
        {"clip without score",
         false,
         0x10,
         false,
         false,
         false,
         &turn_clip_only,
         {16000, 0, 0, 0},
         "is a clip TURN model without score_clip"},
        {"streaming without step",
         false,
         0x10,
         false,
         false,
         false,
         &turn_clip_only,
         {0, 1, 0, 0},
         "is a streaming TURN model without step / reset"},
        {"streaming with clip length",
         false,
         0x10,
         false,
         false,
         false,
         &turn_full,
         {16000, 1, 0, 0},
         "is a streaming TURN model with max_audio_samples > 0"},
        {"clip turn", false, 0x10, false, false, false, &turn_full, {16000, 0, 0, 0}, nullptr},
        {"vad and streaming turn", false, 0x18, false, false, true, &turn_full, {0, 1, 0, 512}, nullptr},
        {"negative frame size",
         false,
         0x10,
         false,
         false,
         false,
         &turn_full,
         {0, -1, 0, 0},
         "reports negative turn sizes"},
        {"negative clip length",
         false,
         0x10,
         false,
         false,
         false,
         &turn_full,
         {-1, 0, 0, 0},
         "reports negative turn sizes"},
        {"streaming without reset",
         false,
         0x10,
         false,
         false,
         false,
         &turn_step_no_reset,
         {0, 512, 1, 4},
         "is a streaming TURN model without step / reset"},
        {"streaming turn needs no score_clip",
         false,
         0x10,
         false,
         false,
         false,
         &turn_stream_only,
         {0, 512, 1, 4, 0.5},
         nullptr},
        {"asr and langid", true, 0x5, false, true, false, nullptr, {}, nullptr},
        {"asr hooks still check tables",
         true,
         0x3,
         false,
         false,
         false,
         nullptr,
         {},
         "sets the DIARIZE role without a diarize ops table"},
        {"bit 0x20 unknown", false, 0x28, false, false, true, nullptr, {}, "sets an unknown role bit"},
    };
    LogCapture capture;
    for (const Case &c : cases) {
        // A fresh record for each case, so that no hook or table carries over from the row before.
        arch_ops ops{};
        ops.name = "fake_role";
        ops.load = &fake_load;
        // These hooks alone make an ASR model when roles is 0. They do not excuse other roles: 0x3
        // with hooks is still refused for want of a diarize table.
        if (c.asr_hooks) {
            ops.init_context = &fake_init;
            ops.run = &fake_run;
        }
        if (c.diarize) ops.diarize = some_table<auralith::diarize_ops>();
        if (c.langid) ops.langid = some_table<auralith::langid_ops>();
        if (c.vad) ops.vad = some_table<auralith::vad_ops>();
        ops.turn = c.turn;
        // The hooks take no argument that names the case, so the globals have to be set before the
        // load.
        g_turn_info = c.info;
        g_arch = &ops;
        g_roles = c.roles;
        capture.clear();
        auralith_model *model = nullptr;
        const auralith_status s = auralith::load_model_file_with(path.c_str(), nullptr, &model, &fake_lookup);
        if (!c.reason) {
            EXPECT_EQ(s, AURALITH_STATUS_OK) << c.what << "\n" << capture.joined();
            EXPECT_NE(model, nullptr) << c.what;
            // An accepted model belongs to the caller. It has to go before the live count is
            // checked and while ops still exists.
            auralith_model_free(model);
        } else {
            // Every refusal has this same status, so only the log line tells which rule was
            // applied.
            EXPECT_EQ(s, AURALITH_STATUS_NOT_IMPLEMENTED) << c.what;
            EXPECT_EQ(model, nullptr) << c.what;
            char line[256];
            // The roles are printed in hex as the family set them; the row with 0x41 expects the
            // line to end in "(roles 0x41)".
            std::snprintf(line, sizeof line, "auralith_model_load_file: arch 'fake_role' %s (roles 0x%x)", c.reason,
                          c.roles);
            EXPECT_TRUE(capture.contains(3, line)) << c.what << "\n" << capture.joined();
        }
        // After a refusal the test holds no pointer, so a count of 0 means that the loader
        // destroyed the model itself.
        EXPECT_EQ(FakeModel::alive, 0) << c.what;
    }
    g_arch = nullptr;
}

TEST(ModelLoad, RoleCheckOfARecordWithoutAName) {
    LogCapture capture;
    arch_ops ops{};
    // The model lives on the stack, so the validator may refuse it but must not free it.
    FakeModel model;
    model.arch = &ops;
    // The zeroed record has neither name nor hooks. The message falls back to '(unknown)', and
    // with no hooks no role can be derived.
    EXPECT_EQ(auralith::validate_model_roles(&model), AURALITH_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(capture.contains(3, "auralith_model_load_file: arch '(unknown)' serves no role (roles 0x0)"))
        << capture.joined();
    // A null model is refused with the same status instead of being dereferenced.
    EXPECT_EQ(auralith::validate_model_roles(nullptr), AURALITH_STATUS_NOT_IMPLEMENTED);
}

TEST(ModelLoad, AFailingLoadHookLeavesNoModel) {
    TempDir dir;
    const std::string path = dir.file("fails.gguf");
    ASSERT_TRUE(fx::model_fixture("fake_fail", "small").write(path));
    arch_ops ops{};
    ops.name = "fake_fail";
    ops.load = &fake_load;
    g_arch = &ops;
    g_roles = 0x1;
    // fake_load returns this after it has already stored a model, so the loader has to pass the
    // status on unchanged, destroy the model and return null.
    g_load_status = AURALITH_STATUS_UNSUPPORTED_VARIANT;
    auralith_model *model = nullptr;
    EXPECT_EQ(auralith::load_model_file_with(path.c_str(), nullptr, &model, &fake_lookup),
              AURALITH_STATUS_UNSUPPORTED_VARIANT);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(FakeModel::alive, 0);
    // The hook did run, and it received the variant written into the file.
    EXPECT_EQ(g_seen_variant, "small");

    // A known family without a load hook gives a status of its own instead of a call through a
    // null pointer.
    ops.load = nullptr;
    EXPECT_EQ(auralith::load_model_file_with(path.c_str(), nullptr, &model, &fake_lookup),
              AURALITH_STATUS_NOT_IMPLEMENTED);
    g_arch = nullptr;
    // Globals outlast the test, and a later load through fake_load would return the old failure.
    g_load_status = AURALITH_STATUS_OK;
}

// The model is stored before the throw, so the loader holds a live object when the exception
// arrives and has to destroy it.
auralith_status throwing_load(const auralith::ModelFile *, const auralith_model_params *, auralith_model **out) {
    *out = new FakeModel;
    throw std::bad_alloc();
}
// Leaves a live model behind in the same way, but throws an ordinary exception whose text is
// expected in the log.
auralith_status failing_load(const auralith::ModelFile *, const auralith_model_params *, auralith_model **out) {
    *out = new FakeModel;
    throw std::runtime_error("tensor missing");
}

// Exceptions from a load hook must not reach the caller. std::bad_alloc has its own status
// although it derives from std::exception, so it has to be told apart before the general case,
// which reports a backend error and appends what().
TEST(ModelLoad, ExceptionsBecomeStatuses) {
    TempDir dir;
    const std::string path = dir.file("throws.gguf");
    ASSERT_TRUE(fx::model_fixture("fake_throw").write(path));
    LogCapture capture;
    arch_ops ops{};
    ops.name = "fake_throw";
    g_arch = &ops;
    auralith_model *model = nullptr;
    ops.load = &throwing_load;
    EXPECT_EQ(auralith::load_model_file_with(path.c_str(), nullptr, &model, &fake_lookup),
              AURALITH_STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(capture.contains(3, "auralith_model_load_file: out of memory"));
    ops.load = &failing_load;
    EXPECT_EQ(auralith::load_model_file_with(path.c_str(), nullptr, &model, &fake_lookup),
              AURALITH_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(capture.contains(3, "auralith_model_load_file: caught backend exception: tensor missing"));
    EXPECT_EQ(model, nullptr);
    // Checked once after both loads, as a model left over from either of them would keep the count
    // above 0.
    EXPECT_EQ(FakeModel::alive, 0);
    g_arch = nullptr;
}

}  // namespace
