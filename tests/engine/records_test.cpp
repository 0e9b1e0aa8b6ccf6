/*
 * Pins the binary layout and the behaviour of the C interface's caller-visible records. The layout
 * test compares offsets and sizes with literal tables, the initialiser test overwrites records
 * with a garbage pattern before filling them, and the rest check status texts, the extension
 * record check and the copying of caller records of several sizes. The expected numbers are
 * literals, not values derived from the header, so a moved or resized member fails here. The tests
 * share no state, but the byte ranges in the initialiser test lean on the offsets that the layout
 * test pins.
 */
#include "model/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "auralith.h"

namespace {

// One row of the layout table: offset comes from the compiler, expected is the literal it has to
// equal, and name labels a failure.
struct Field {
    const char *name;
    size_t offset;
    size_t expected;
};

// Stringises both arguments and lets the adjacent literals join, so a wrong task offset is
// reported as "auralith_run_params.task". A renamed member stops the build here.
#define FIELD(type, member, off) \
    Field { #type "." #member, offsetof(type, member), off }

// The numbers suit 8-byte pointers: in auralith_run_params, prompt sits at 88, prefix at 96 and
// the record ends at 104. Padding counts too: n_speculative_tokens takes bytes 64 to 67, and four
// unused bytes then put vocabulary at 72.
TEST(Records, LayoutMatchesTheInterfaceTable) {
    const Field fields[] = {
        FIELD(auralith_model_params, struct_size, 0),
        FIELD(auralith_model_params, backend_request, 8),
        FIELD(auralith_model_params, device_handle, 16),
        FIELD(auralith_model_params, no_mmap, 24),
        FIELD(auralith_session_params, n_threads, 8),
        FIELD(auralith_session_params, precision, 12),
        FIELD(auralith_session_params, n_ctx, 16),
        FIELD(auralith_run_params, task, 8),
        FIELD(auralith_run_params, timestamps, 12),
        FIELD(auralith_run_params, pnc, 16),
        FIELD(auralith_run_params, itn, 20),
        FIELD(auralith_run_params, diarize, 24),
        FIELD(auralith_run_params, language, 32),
        FIELD(auralith_run_params, target_language, 40),
        FIELD(auralith_run_params, keep_special_tokens, 48),
        FIELD(auralith_run_params, ext, 56),
        FIELD(auralith_run_params, n_speculative_tokens, 64),
        FIELD(auralith_run_params, vocabulary, 72),
        FIELD(auralith_run_params, n_vocabulary, 80),
        FIELD(auralith_run_params, prompt, 88),
        FIELD(auralith_run_params, prefix, 96),
        FIELD(auralith_ext_header, tag, 8),
        FIELD(auralith_whisper_run_ext, tag, 8),
        FIELD(auralith_whisper_run_ext, initial_prompt, 16),
        FIELD(auralith_whisper_run_ext, prompt_tokens, 24),
        FIELD(auralith_whisper_run_ext, n_prompt_tokens, 32),
        FIELD(auralith_whisper_run_ext, prompt_condition, 40),
        FIELD(auralith_whisper_run_ext, condition_on_prev_tokens, 44),
        FIELD(auralith_whisper_run_ext, max_prompt_tokens, 48),
        FIELD(auralith_whisper_run_ext, temperature, 52),
        FIELD(auralith_whisper_run_ext, temperature_step, 56),
        FIELD(auralith_whisper_run_ext, compression_ratio_threshold, 60),
        FIELD(auralith_whisper_run_ext, logprob_threshold, 64),
        FIELD(auralith_whisper_run_ext, no_speech_threshold, 68),
        FIELD(auralith_whisper_run_ext, seed, 72),
        FIELD(auralith_whisper_run_ext, max_initial_timestamp, 76),
        FIELD(auralith_timings, load_ms, 8),
        FIELD(auralith_timings, frontend_ms, 12),
        FIELD(auralith_timings, encoder_ms, 16),
        FIELD(auralith_timings, decoder_ms, 20),
        FIELD(auralith_segment, t0_ms, 8),
        FIELD(auralith_segment, t1_ms, 16),
        FIELD(auralith_segment, first_word, 24),
        FIELD(auralith_segment, n_words, 28),
        FIELD(auralith_segment, first_token, 32),
        FIELD(auralith_segment, n_tokens, 36),
        FIELD(auralith_segment, text, 40),
        FIELD(auralith_segment, speaker, 48),
        FIELD(auralith_word, t0_ms, 8),
        FIELD(auralith_word, t1_ms, 16),
        FIELD(auralith_word, segment, 24),
        FIELD(auralith_word, first_token, 28),
        FIELD(auralith_word, n_tokens, 32),
        FIELD(auralith_word, text, 40),
        FIELD(auralith_token, id, 8),
        FIELD(auralith_token, score, 12),
        FIELD(auralith_token, t0_ms, 16),
        FIELD(auralith_token, t1_ms, 24),
        FIELD(auralith_token, segment, 32),
        FIELD(auralith_token, word, 36),
        FIELD(auralith_token, piece, 40),
        FIELD(auralith_speaker_turn, t0_ms, 8),
        FIELD(auralith_speaker_turn, t1_ms, 16),
        FIELD(auralith_speaker_turn, speaker, 24),
        FIELD(auralith_speaker_turn, score, 28),
    };
    // The check is non-fatal, so one run lists all the members that moved, not just the first.
    for (const Field &f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;

    // Pairs a record's full size with the smallest struct_size taken from a caller. The minimum
    // may end inside the record: 16 for session_params stops before n_ctx, 68 for run_params right
    // after n_speculative_tokens, 48 for segment before speaker. Members added at the end raise
    // the full size; raising the minimum with them would refuse records from older callers.
    struct Size {
        const char *name;
        size_t size, expected, min, expected_min;
    } sizes[] = {
        {"model_params", sizeof(auralith_model_params), 32, AURALITH_MODEL_PARAMS_MIN_SIZE, 24},
        {"session_params", sizeof(auralith_session_params), 24, AURALITH_SESSION_PARAMS_MIN_SIZE, 16},
        {"run_params", sizeof(auralith_run_params), 104, AURALITH_RUN_PARAMS_MIN_SIZE, 68},
        {"whisper_run_ext", sizeof(auralith_whisper_run_ext), 80, AURALITH_WHISPER_RUN_EXT_MIN_SIZE, 80},
        {"timings", sizeof(auralith_timings), 24, AURALITH_TIMINGS_MIN_SIZE, 24},
        {"segment", sizeof(auralith_segment), 56, AURALITH_SEGMENT_MIN_SIZE, 48},
        {"word", sizeof(auralith_word), 48, AURALITH_WORD_MIN_SIZE, 48},
        {"token", sizeof(auralith_token), 48, AURALITH_TOKEN_MIN_SIZE, 48},
        {"speaker_turn", sizeof(auralith_speaker_turn), 32, AURALITH_SPEAKER_TURN_MIN_SIZE, 32},
    };
    for (const Size &s : sizes) {
        EXPECT_EQ(s.size, s.expected) << s.name;
        EXPECT_EQ(s.min, s.expected_min) << s.name;
    }
}

// Every byte outside the listed defaults is zero, padding included.
template <class T>
void expect_zero_except(const T &record, std::vector<std::pair<size_t, size_t>> defaults) {
    // Access through unsigned char may look at any byte of an object, which is how padding gets
    // checked as well as members.
    const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
    // Starts at byte 8 because struct_size fills the first eight bytes; it is not zero and the
    // caller checks it separately.
    for (size_t i = sizeof(uint64_t); i < sizeof(T); ++i) {
        bool is_default = false;
        // Ranges are half-open offset and length pairs: {12, 4} exempts bytes 12 to 15, and byte
        // 16 must be zero again.
        for (auto [off, len] : defaults) is_default |= i >= off && i < off + len;
        if (!is_default) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
}

// Gives a record whose bytes start as 0xA5, so a byte that an initialiser forgets shows up as 165.
// Starting from zeroed memory would hide the omission.
template <class T>
T filled_with_garbage() {
    T record;
    std::memset(static_cast<void *>(&record), 0xA5, sizeof record);
    return record;
}

// The records go through the same three steps: garbage, initialiser, then a check of struct_size,
// of any non-zero defaults and of the remaining bytes.
TEST(Records, InitialisersFillTheDefaults) {
    auto model = filled_with_garbage<auralith_model_params>();
    auralith_model_params_init(&model);
    EXPECT_EQ(model.struct_size, 32u);
    expect_zero_except(model, {});

    auto session = filled_with_garbage<auralith_session_params>();
    auralith_session_params_init(&session);
    EXPECT_EQ(session.struct_size, 24u);
    expect_zero_except(session, {});

    auto run = filled_with_garbage<auralith_run_params>();
    auralith_run_params_init(&run);
    EXPECT_EQ(run.struct_size, 104u);
    EXPECT_EQ(run.timestamps, AURALITH_TIMESTAMPS_AUTO);
    EXPECT_EQ(run.n_speculative_tokens, -1);
    // The two exempt ranges are timestamps at 12 and n_speculative_tokens at 64, four bytes each,
    // both compared by value just above.
    expect_zero_except(run, {{12, 4}, {64, 4}});

    auto ext = filled_with_garbage<auralith_whisper_run_ext>();
    auralith_whisper_run_ext_init(&ext);
    EXPECT_EQ(ext.struct_size, 80u);
    // Compares the tag as bytes in memory order at offset 8, so the letters must read W, H, R, N
    // from the lowest address up.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char *>(&ext) + 8, "WHRN", 4), 0);
    EXPECT_EQ(ext.max_prompt_tokens, 223);
    EXPECT_FLOAT_EQ(ext.temperature, 0.0f);
    EXPECT_FLOAT_EQ(ext.temperature_step, 0.2f);
    EXPECT_FLOAT_EQ(ext.compression_ratio_threshold, 2.4f);
    EXPECT_FLOAT_EQ(ext.logprob_threshold, -1.0f);
    EXPECT_FLOAT_EQ(ext.no_speech_threshold, 0.6f);
    EXPECT_FLOAT_EQ(ext.max_initial_timestamp, 1.0f);
    // {56, 16} covers four adjacent floats, from temperature_step at 56 to no_speech_threshold at
    // 68. The seed at 72 stays outside, so it must be zero, and temperature at 52 needs no range
    // because 0.0f has all bits clear.
    expect_zero_except(ext, {{8, 4}, {48, 4}, {56, 16}, {76, 4}});

    auto segment = filled_with_garbage<auralith_segment>();
    auralith_segment_init(&segment);
    EXPECT_EQ(segment.struct_size, 56u);
    expect_zero_except(segment, {});
    auto word = filled_with_garbage<auralith_word>();
    auralith_word_init(&word);
    EXPECT_EQ(word.struct_size, 48u);
    expect_zero_except(word, {});
    auto token = filled_with_garbage<auralith_token>();
    auralith_token_init(&token);
    EXPECT_EQ(token.struct_size, 48u);
    expect_zero_except(token, {});
    auto turn = filled_with_garbage<auralith_speaker_turn>();
    auralith_speaker_turn_init(&turn);
    EXPECT_EQ(turn.struct_size, 32u);
    expect_zero_except(turn, {});
    auto timings = filled_with_garbage<auralith_timings>();
    auralith_timings_init(&timings);
    EXPECT_EQ(timings.struct_size, 24u);
    expect_zero_except(timings, {});

    // Null records are ignored.
    auralith_model_params_init(nullptr);
    auralith_session_params_init(nullptr);
    auralith_run_params_init(nullptr);
    auralith_whisper_run_ext_init(nullptr);
    auralith_timings_init(nullptr);
    auralith_segment_init(nullptr);
    auralith_word_init(nullptr);
    auralith_token_init(nullptr);
    auralith_speaker_turn_init(nullptr);
}

// The position in the table is the status code, so the order matters as much as the wording: a
// text inserted in the middle would shift the later codes.
TEST(Records, EveryStatusHasItsText) {
    const char *texts[] = {
        "ok",
        "invalid argument",
        "not implemented",
        "file not found",
        "gguf load error",
        "unsupported architecture",
        "unsupported variant",
        "out of memory",
        "backend error",
        "sample rate mismatch",
        "unsupported language",
        "unsupported task",
        "unsupported timestamp granularity",
        "aborted by callback",
        "caller-owned struct missing or has bad struct_size",
        "model does not support runtime PNC control (reserved; not currently returned)",
        "model does not support runtime ITN control (reserved; not currently returned)",
        "input audio too long for model context",
        "output truncated: decode hit the context/generation cap before end-of-stream",
        "output repetition: decode stopped when the output began repeating itself",
        "model does not serve the requested role",
        "input audio too short",
        "session busy: another call is working on it",
    };
    for (int code = 0; code < 23; ++code) EXPECT_STREQ(auralith_status_string(code), texts[code]) << code;
    // 23 is the first code past the table and -1 lies just below it; both must get the fallback
    // text and not an out-of-range read.
    for (int code : {23, -1, 1000}) EXPECT_STREQ(auralith_status_string(code), "unknown status") << code;
    EXPECT_STREQ(auralith_version(), "0.5.1");
}

// Fixes the order of the checks: room for the header first, then the tag, then the size the
// extension needs. The order decides which status a record with two faults gets.
TEST(Records, ExtensionRecordCheck) {
    auralith_whisper_run_ext ext;
    auralith_whisper_run_ext_init(&ext);
    const uint32_t tag = AURALITH_WHISPER_RUN_EXT_TAG;
    // A null extension means that none was given, and that is accepted.
    EXPECT_EQ(auralith::check_ext_record(nullptr, tag, 80), AURALITH_STATUS_OK);
    EXPECT_EQ(auralith::check_ext_record(&ext, tag, 80), AURALITH_STATUS_OK);
    // 16 bytes are enough to reach the tag at offset 8 but fall short of the required 80, so a
    // matching tag ends in BAD_STRUCT.
    ext.struct_size = 16;
    EXPECT_EQ(auralith::check_ext_record(&ext, tag, 80), AURALITH_STATUS_BAD_STRUCT);
    // Size and tag are both wrong here, and the tag wins: it is compared before the 80 bytes are
    // asked for.
    EXPECT_EQ(auralith::check_ext_record(&ext, AURALITH_TAG('X', 'X', 'X', 'X'), 80), AURALITH_STATUS_INVALID_ARGUMENT);
    // One byte less and the header itself does not fit, so the same wrong tag is no longer what
    // gets reported.
    ext.struct_size = 15;
    EXPECT_EQ(auralith::check_ext_record(&ext, AURALITH_TAG('X', 'X', 'X', 'X'), 80), AURALITH_STATUS_BAD_STRUCT);
}

// Older callers' smaller records keep the defaults beyond their size; the
// engine reads nothing past struct_size.
TEST(Records, CallerRecordCopyHonoursStructSize) {
    const char *vocabulary[] = {"x"};
    auralith_run_params mine;
    auralith_run_params_init(&mine);
    mine.task = AURALITH_TASK_TRANSLATE;
    mine.n_speculative_tokens = 3;
    mine.vocabulary = vocabulary;
    mine.n_vocabulary = 1;
    mine.prompt = "p";

    // 67 is one below the minimum and is refused; 68 ends right after n_speculative_tokens, so
    // vocabulary, n_vocabulary and prompt are cut off; 104 is the whole record; 200 stands for a
    // caller whose record is larger than the engine's, which is accepted.
    struct {
        uint64_t size;
        bool accepted;
        bool sees_tail;
    } cases[] = {{67, false, false}, {68, true, false}, {104, true, true}, {200, true, true}};
    for (auto c : cases) {
        // The caller's buffer is exactly c.size bytes long, so ASan catches any over-read.
        std::vector<unsigned char> buffer(c.size);
        // Copies at most the 104 bytes that exist in mine. For the case of 200 the other 96 bytes
        // stay zero from the vector's construction.
        std::memcpy(buffer.data(), &mine, std::min<size_t>(c.size, sizeof mine));
        // Has to follow the copy above, which brings along the 104 that the initialiser wrote into
        // struct_size.
        std::memcpy(buffer.data(), &c.size, sizeof c.size);
        auralith_run_params copy;
        const bool ok = auralith::copy_caller_record(reinterpret_cast<const auralith_run_params *>(buffer.data()),
                                                     AURALITH_RUN_PARAMS_MIN_SIZE, &auralith_run_params_init, copy);
        EXPECT_EQ(ok, c.accepted) << c.size;
        if (!ok) continue;
        EXPECT_EQ(copy.task, AURALITH_TASK_TRANSLATE);
        EXPECT_EQ(copy.n_speculative_tokens, 3);
        EXPECT_EQ(copy.prompt != nullptr, c.sees_tail) << c.size;
        // With 68 bytes the count at offset 80 was never supplied, so it keeps the initialiser's 0
        // and not the caller's 1.
        EXPECT_EQ(copy.n_vocabulary, c.sees_tail ? 1 : 0) << c.size;
    }

    // n_ctx takes bytes 16 to 19, so 18 and 19 cut it in the middle. On a little-endian machine
    // 512 is stored as 00 02 00 00, and copying just two or three of those bytes over a zero
    // default would already give 512. Expecting 0 shows that a partly covered member is dropped
    // whole.
    struct {
        uint64_t size;
        int32_t n_ctx;
    } session_cases[] = {{16, 0}, {18, 0}, {19, 0}, {20, 512}, {24, 512}};
    for (auto c : session_cases) {
        auralith_session_params p;
        auralith_session_params_init(&p);
        p.n_ctx = 512;
        // Set after the initialiser, which writes 24. The object behind the pointer is always full
        // size here, so this part checks the values and not over-reads.
        p.struct_size = c.size;
        auralith_session_params copy;
        ASSERT_TRUE(
            auralith::copy_caller_record(&p, AURALITH_SESSION_PARAMS_MIN_SIZE, &auralith_session_params_init, copy));
        // Below 20 bytes n_ctx is cut, so it keeps its default.
        if (c.size < 20)
            EXPECT_EQ(copy.n_ctx, 0) << c.size;
        else
            EXPECT_EQ(copy.n_ctx, c.n_ctx) << c.size;
    }
}

}  // namespace
