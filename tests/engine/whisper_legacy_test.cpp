// Legacy ggml Whisper files: the same weights as GGUF and as ".bin" give one
// transcript; variants, token ids and languages follow the geometry; every
// malformed file is refused with its status and line, never an abort.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "cohere_fixture.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "whisper.h"
#include "whisper_fixture.h"

namespace wt = whisper_test;
namespace wh = auralith::whisper;
using cohere_test::CohereFile;

namespace {

// Writes synthetic Whisper models as legacy ".bin" files into a temporary directory, loads them
// through the public C API and checks what comes back. One test loads the same fixture as GGUF and
// as ".bin" and compares the decoded text, one loads several geometries and inspects the resulting
// model, and one patches bytes of a good file at computed offsets. The load helper passes
// ownership to a ModelPtr even on failure, so a refusal can be checked as a null pointer. A
// session lives only inside the transcript helper and is therefore gone before its model is freed.
struct ModelDel {
    void operator()(auralith_model *m) const { auralith_model_free(m); }
};
struct SessionDel {
    void operator()(auralith_session *s) const { auralith_session_free(s); }
};
using ModelPtr = std::unique_ptr<auralith_model, ModelDel>;

// The header has no field for the feed-forward width, so the fixture must be built with four times
// d_model or its tensors would not have the shapes the loader derives.
wt::Dims legacy_dims() {
    wt::Dims d;
    d.ffn = 4 * d.d_model;  // the legacy header implies it
    return d;
}

// The raw pointer starts as null and is handed over whatever the status is, so the caller's old
// model is dropped and nothing leaks on a failed load.
auralith_status load(const std::string &path, ModelPtr &out) {
    auralith_model *m = nullptr;
    const auralith_status s = auralith_model_load_file(path.c_str(), nullptr, &m);
    out.reset(m);
    return s;
}

// Uses EXPECT rather than ASSERT because ASSERT needs a function that returns void. The
// std::string is built before the local session is destroyed, so the text outlives the session it
// came from.
std::string transcript(auralith_model *m) {
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.n_threads = 2;
    auralith_session *s = nullptr;
    EXPECT_EQ(auralith_session_init(m, &sp, &s), AURALITH_STATUS_OK);
    std::unique_ptr<auralith_session, SessionDel> session(s);
    auralith_run_params p;
    auralith_run_params_init(&p);
    auralith_whisper_run_ext ext;
    auralith_whisper_run_ext_init(&ext);
    ext.temperature_step = 0.0f;
    // The run parameters hold only a pointer to ext, so ext has to stay alive until the run
    // returns.
    p.ext = &ext;
    p.language = "en";
    p.timestamps = AURALITH_TIMESTAMPS_NONE;
    const std::vector<float> a = cohere_test::test_audio(16000);
    EXPECT_EQ(auralith_run(s, a.data(), int(a.size()), &p), AURALITH_STATUS_OK);
    return auralith_result_raw_text(s);
}

// Copies bytes instead of casting the pointer because the offsets need not be aligned: tensor
// headers come after tokens of varying length. It never grows the buffer, so at + 4 must lie
// inside it.
void set_i32(std::vector<uint8_t> &b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }

class WhisperLegacy : public testing::Test {
protected:
    TempDir dir;
    // Returns the path so that a call can sit directly inside load().
    std::string put(const std::string &name, const std::vector<uint8_t> &bytes) {
        const std::string path = dir.file(name);
        EXPECT_TRUE(vellicor::fixtures::write_bytes(path, bytes));
        return path;
    }
};

TEST_F(WhisperLegacy, SameWeightsGiveOneTranscript) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        CohereFile f;
        const wt::Dims d = legacy_dims();
        wt::fill_model(f, d, type, GGML_TYPE_F16, 13);
        // The GGUF takes the suppression list computed for legacy files, in place of the fixture's
        // own. Different lists could ban different tokens and make the texts differ for a reason
        // other than the weights. It has to be set before the file is written.
        const std::vector<int32_t> sup = wh::legacy_whisper_suppress_tokens(true, wt::kVocab);
        gguf_set_arr_data(f.keys(), "stt.whisper.suppress_tokens", GGUF_TYPE_INT32, sup.data(), sup.size());
        ASSERT_TRUE(f.write(dir.file("m.gguf")));
        const std::string bin = put("m.bin", wt::legacy_bin(f, d));
        ModelPtr g, b;
        ASSERT_EQ(load(dir.file("m.gguf"), g), AURALITH_STATUS_OK);
        LogCapture log;
        ASSERT_EQ(load(bin, b), AURALITH_STATUS_OK) << log.joined();
        const std::string want = transcript(g.get());
        // Two empty transcripts would also compare equal, so the text must be shown to hold
        // something first.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(transcript(b.get()), want);
    }
}

TEST_F(WhisperLegacy, VariantsTokenIdsAndLanguages) {
    // The name depends on depth, mel count and vocabulary together: large-v3 and large-v3-turbo
    // differ here only in 32 against 4 decoder layers. A depth that fits no known size still
    // loads, under the plain name "whisper". A translate id of -1 means the model has none.
    const struct {
        const char *name;
        int enc, dec, mels, vocab;
        const char *variant;
        int32_t translate, no_ts;
        size_t languages;
        const char *last_language;
    } cases[] = {
        {"tiny", 4, 4, 80, 51865, "whisper-tiny", 50358, 50363, 99, "su"},
        {"tiny.en", 4, 4, 80, 51864, "whisper-tiny.en", -1, 50362, 1, "en"},
        {"large-v3", 32, 32, 128, 51866, "whisper-large-v3", 50359, 50364, 100, "yue"},
        {"large-v3-turbo", 32, 4, 128, 51866, "whisper-large-v3-turbo", 50359, 50364, 100, "yue"},
        {"odd depth", 2, 2, 80, 51865, "whisper", 50358, 50363, 99, "su"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CohereFile f;
        f.exact = false;
        // The width stays at the fixture's small value in each row, so even the 32-layer files
        // stay small, and the expected names show that width does not decide the variant.
        wt::Dims d = legacy_dims();
        d.enc_layers = c.enc;
        d.dec_layers = c.dec;
        d.num_mels = c.mels;
        d.vocab = c.vocab;
        wt::fill_model(f, d, GGML_TYPE_F16, GGML_TYPE_F16, 3);
        ModelPtr m;
        LogCapture log;
        ASSERT_EQ(load(put("v.bin", wt::legacy_bin(f, d)), m), AURALITH_STATUS_OK) << log.joined();
        const auto &wm = static_cast<const wh::WhisperModel &>(*m);
        EXPECT_EQ(wm.variant, c.variant);
        EXPECT_EQ(wm.hp.translate_token_id, c.translate);
        EXPECT_EQ(wm.hp.no_timestamps_token_id, c.no_ts);
        // Stops the test on a wrong count, since back() on an empty vector is undefined.
        ASSERT_EQ(wm.language_codes.size(), c.languages);
        EXPECT_EQ(wm.language_codes.back(), c.last_language);
        EXPECT_EQ(wm.caps.lang_detect, c.vocab > 51864);
        EXPECT_EQ(wm.caps.translate, c.vocab > 51864);
        EXPECT_EQ(wm.caps.n_languages, int32_t(c.languages));
        // Timestamps start right after the no-timestamps id and go up in steps of 0.02 s, so 30.00
        // is 1500 ids later. For 51865 entries that is 50363 + 1 + 1500 = 51864, the last id of
        // the vocabulary.
        const int32_t ts0 = c.no_ts + 1;
        EXPECT_EQ(auralith::tokenizer_token_id(wm.tok, "<|0.00|>"), ts0);
        EXPECT_EQ(auralith::tokenizer_token_id(wm.tok, "<|0.02|>"), ts0 + 1);
        EXPECT_EQ(auralith::tokenizer_token_id(wm.tok, "<|30.00|>"), ts0 + 1500);
        EXPECT_EQ(wm.hp.enc_ffn_dim, 4 * d.d_model);
    }
}

TEST_F(WhisperLegacy, MalformedFilesAreRefused) {
    CohereFile f;
    f.exact = false;
    const wt::Dims d = legacy_dims();
    wt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 3);
    const std::vector<uint8_t> good = wt::legacy_bin(f, d);
    // Four bytes of magic and eleven 32-bit values put the filter header at byte 48.
    const size_t filters = 4 + 11 * 4;  // the filter header follows magic and hparams
    // Walks the file to the first tensor header. The vocabulary count is at 48 + 8 + 80 * 201 * 4
    // = 64376, and each token is a length followed by that many bytes, so the end can be found
    // only by stepping through them all.
    const size_t tensors = [&] {
        size_t at = filters + 8 + size_t(80 * 201 * 4);
        int32_t count = 0;
        std::memcpy(&count, good.data() + at, 4);
        at += 4;
        for (int32_t i = 0; i < count; ++i) {
            uint32_t len = 0;
            std::memcpy(&len, good.data() + at, 4);
            at += 4 + len;
        }
        return at;
    }();
    // One extra tensor after the catalogue: an alignment table.
    std::vector<uint8_t> extra = good;
    {
        const std::string name = "alignment_heads";
        // Header order is dimension count, name length, type, then extents, with the name after
        // them. One dimension of 4 elements of type 0 needs the 16 data bytes appended last.
        for (int32_t v : {1, int32_t(name.size()), 0, 4}) extra.insert(extra.end(), (uint8_t *)&v, (uint8_t *)&v + 4);
        extra.insert(extra.end(), name.begin(), name.end());
        extra.insert(extra.end(), 16, 0);
    }
    std::vector<uint8_t> dup = good;
    // Copies from good and not from dup itself, because inserting a vector's own range into it is
    // undefined. Each tensor name now occurs twice.
    dup.insert(dup.end(), good.begin() + std::ptrdiff_t(tensors), good.end());
    using Edit = std::function<void(std::vector<uint8_t> &)>;
    // Offsets are relative to the two anchors. From tensors, +0 is the dimension count, +4 the
    // name length, +8 the type and +12 the first extent, so a cut at +6 falls inside the fixed
    // part of the header. Header values start at byte 4, which makes the mel count, number 9, sit
    // at byte 40.
    const struct {
        const char *name;
        Edit edit;
        auralith_status status;
        const char *message;
    } cases[] = {
        {"64 mels", [](auto &b) { set_i32(b, 4 + 9 * 4, 64); }, AURALITH_STATUS_UNSUPPORTED_ARCHITECTURE,
         "hparams do not match a known Whisper geometry (n_audio_layer=2 n_text_layer=2 n_mels=64 n_vocab=51865)"},
        {"vocab 51867", [](auto &b) { set_i32(b, 4, 51867); }, AURALITH_STATUS_UNSUPPORTED_ARCHITECTURE,
         "known Whisper geometry"},
        {"65 layers", [](auto &b) { set_i32(b, 4 + 4 * 4, 65); }, AURALITH_STATUS_UNSUPPORTED_ARCHITECTURE,
         "known Whisper geometry"},
        {"heads not dividing", [](auto &b) { set_i32(b, 4 + 3 * 4, 5); }, AURALITH_STATUS_UNSUPPORTED_ARCHITECTURE,
         "known Whisper geometry"},
        {"257 bins", [&](auto &b) { set_i32(b, filters + 4, 257); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "mel filter n_fft=257 is not 201"},
        {"filter mels disagree", [&](auto &b) { set_i32(b, filters, 128); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "mel filter n_mel=128 disagrees with hparams n_mels=80"},
        {"huge vocabulary", [&](auto &b) { set_i32(b, filters + 8 + 80 * 201 * 4, 0x7FFFFFFF); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "implausible vocab count"},
        {"absurd token", [&](auto &b) { set_i32(b, filters + 12 + 80 * 201 * 4, 5000); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "vocab token 0 claims absurd length 5000"},
        {"no tensors", [&](auto &b) { b.resize(tensors); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "file declares no tensors"},
        {"cut inside data", [&](auto &b) { b.resize(b.size() - 7); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "payload runs past end of file"},
        {"cut inside a header", [&](auto &b) { b.resize(tensors + 6); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "truncated tensor header (after 0 tensors)"},
        {"five dims", [&](auto &b) { set_i32(b, tensors, 5); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "tensor n_dims=5 out of range"},
        {"unknown type", [&](auto &b) { set_i32(b, tensors + 8, 4); }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "unknown ttype 4"},
        {"zero extent", [&](auto &b) { set_i32(b, tensors + 12, 0); }, AURALITH_STATUS_GGUF_LOAD_ERROR, "non-positive"},
        {"extent past the file", [&](auto &b) { set_i32(b, tensors + 12, 0x7FFFFFFF); },
         AURALITH_STATUS_GGUF_LOAD_ERROR, "payload runs past end of file"},
        {"extra tensor", [&](auto &b) { b = extra; }, AURALITH_STATUS_GGUF_LOAD_ERROR,
         "unconsumed .bin tensor \"alignment_heads\""},
        {"duplicate tensors", [&](auto &b) { b = dup; }, AURALITH_STATUS_GGUF_LOAD_ERROR, "duplicate tensor"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> b = good;
        c.edit(b);
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(load(put("bad.bin", b), m), c.status) << c.name << "\n" << log.joined();
        EXPECT_EQ(m, nullptr);
        // The message about a leftover tensor is expected at info level although the load fails;
        // the other refusals log theirs as errors.
        EXPECT_TRUE(log.contains(c.status == AURALITH_STATUS_GGUF_LOAD_ERROR && std::strstr(c.message, "unconsumed")
                                     ? AURALITH_LOG_INFO
                                     : AURALITH_LOG_ERROR,
                                 c.message))
            << c.name << "\n"
            << log.joined();
    }
    // Every cut of the file is a refusal.
    for (size_t cut = 0; cut < good.size(); cut += good.size() / 97 + 1) {
        ModelPtr m;
        LogCapture quiet;
        const std::vector<uint8_t> b(good.begin(), good.begin() + std::ptrdiff_t(cut));
        EXPECT_NE(load(put("cut.bin", b), m), AURALITH_STATUS_OK) << cut;
    }
}

}  // namespace
