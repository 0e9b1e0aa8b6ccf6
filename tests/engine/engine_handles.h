// Owned models and sessions of the C interface for the family tests: a file
// written and loaded, a session opened with the usual test parameters.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "auralith.h"
#include "model_writer.h"
#include "runtime/run_stage.h"
#include "runtime/session.h"
#include "temp_dir.h"

namespace engine_test {

struct ModelDeleter {
    void operator()(auralith_model *m) const { auralith_model_free(m); }
};
struct SessionDeleter {
    void operator()(auralith_session *s) const { auralith_session_free(s); }
};
using ModelPtr = std::unique_ptr<auralith_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<auralith_session, SessionDeleter>;

// A session of a role table, freed through its virtual destructor.
template <class Session>
struct RoleSessionDeleter {
    void operator()(Session *s) const { delete s; }
};
template <class Session>
using RolePtr = std::unique_ptr<Session, RoleSessionDeleter<Session>>;

// A new role session attached to its model, on `threads` threads.
template <class Session>
RolePtr<Session> attach_role(Session *s, auralith_model *m, int32_t threads = 2) {
    RolePtr<Session> p(s);
    if (p) {
        p->model = m;
        p->n_threads = threads;
    }
    return p;
}

inline auralith_status load_file(const vellicor::fixtures::ModelWriter &f, const TempDir &dir, ModelPtr &out,
                                 const std::string &name) {
    const std::string path = dir.file(name);
    if (!f.write(path)) return AURALITH_STATUS_FILE_NOT_FOUND;
    auralith_model *m = nullptr;
    const auralith_status s = auralith_model_load_file(path.c_str(), nullptr, &m);
    out.reset(m);
    return s;
}

inline SessionPtr open_session(auralith_model *m, int32_t n_ctx = 0, int32_t precision = 0, int32_t threads = 2) {
    auralith_session_params p;
    auralith_session_params_init(&p);
    p.n_ctx = n_ctx;
    p.precision = precision;
    p.n_threads = threads;
    auralith_session *s = nullptr;
    EXPECT_EQ(auralith_session_init(m, &p, &s), AURALITH_STATUS_OK);
    return SessionPtr(s);
}

// One run through auralith_run and what it left in the session.
struct RunOut {
    auralith_status status;
    std::string text, raw;
    int segments;
};

inline RunOut run_once(auralith_session *s, const std::vector<float> &audio,
                       const auralith_run_params *params = nullptr) {
    auralith_run_params p;
    auralith_run_params_init(&p);
    if (params) p = *params;
    const auralith_status st = auralith_run(s, audio.data(), int(audio.size()), &p);
    return {st, auralith_result_text(s), auralith_result_raw_text(s), auralith_result_segment_count(s)};
}

// Each clip through auralith_run (with params when given), as a batch would
// report it.
inline std::vector<auralith::UtteranceResult> serial_results(auralith_session *s,
                                                             const std::vector<std::vector<float>> &clips,
                                                             const auralith_run_params *params = nullptr) {
    std::vector<auralith::UtteranceResult> out;
    for (const auto &c : clips) {
        const RunOut r = run_once(s, c, params);
        auralith::UtteranceResult u;
        u.status = r.status;
        u.text = r.text;
        u.raw_text = r.raw;
        u.has_result = r.segments > 0;
        u.segments.resize(size_t(r.segments));
        out.push_back(u);
    }
    return out;
}

// A family's batched run hook over clips (an empty clip passed as no
// samples), with the device paths forced or not for its duration.
using RunBatchHook = auralith_status (*)(auralith_session *, const float *const *, const int *, int,
                                         const auralith_run_params *);
struct BatchOutcome {
    std::vector<auralith::UtteranceResult> results;
    auralith_status status;
};

inline BatchOutcome run_batch_hook(RunBatchHook hook, void (*force_device)(bool), auralith_session *s,
                                   const std::vector<std::vector<float>> &clips, bool forced,
                                   const auralith_run_params *params = nullptr) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto &c : clips) {
        ptrs.push_back(c.empty() ? nullptr : c.data());
        counts.push_back(int(c.size()));
    }
    s->batch_results.clear();
    force_device(forced);
    const auralith_status st = hook(s, ptrs.data(), counts.data(), int(clips.size()), params);
    force_device(false);
    return {s->batch_results, st};
}

// A failure injected into one stage of the session's next calls: with
// GraphFault::none the abort callback, which stops from its first call in the
// stage (any: at once) on, since a caller once stopped stays stopped; else a
// graph's allocation or computation refused once. Disarmed when it goes.
class StageFault {
public:
    StageFault(auralith_session *s, auralith::GraphFault fault, auralith::RunStage stage)
        : s_(s), fault_(fault), stage_(stage) {
        if (fault == auralith::GraphFault::none) {
            EXPECT_EQ(auralith_session_set_abort_callback(s, &StageFault::ask, this), AURALITH_STATUS_OK);
        } else {
            auralith::arm_graph_fault_for_test(fault, stage);
        }
    }
    ~StageFault() {
        auralith::arm_graph_fault_for_test(auralith::GraphFault::none, auralith::RunStage::any);
        if (fault_ == auralith::GraphFault::none) auralith_session_set_abort_callback(s_, nullptr, nullptr);
    }
    StageFault(const StageFault &) = delete;
    StageFault &operator=(const StageFault &) = delete;
    // The stage came and the failure struck.
    bool spent() const {
        return fault_ == auralith::GraphFault::none ? fired_.load() : !auralith::graph_fault_armed_for_test();
    }

private:
    static bool ask(void *user) {
        auto *f = static_cast<StageFault *>(user);
        if (f->fired_.load()) return true;
        if (f->stage_ != auralith::RunStage::any && auralith::current_stage_for_test() != f->stage_) return false;
        f->fired_.store(true);
        return true;
    }
    auralith_session *s_;
    auralith::GraphFault fault_;
    auralith::RunStage stage_;
    std::atomic<bool> fired_{false};
};

// An abort callback that stops from its n-th call on, counting the calls.
struct AbortAfter {
    int n;
    std::atomic<int> calls{0};
    static bool ask(void *self) {
        auto *a = static_cast<AbortAfter *>(self);
        return ++a->calls >= a->n;
    }
};

inline void expect_same(const auralith::UtteranceResult &a, const auralith::UtteranceResult &b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.raw_text, b.raw_text);
    EXPECT_EQ(a.has_result, b.has_result);
    EXPECT_EQ(a.segments.size(), b.segments.size());
}

inline void expect_same(const std::vector<auralith::UtteranceResult> &a,
                        const std::vector<auralith::UtteranceResult> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same(a[i], b[i]);
    }
}

}  // namespace engine_test
