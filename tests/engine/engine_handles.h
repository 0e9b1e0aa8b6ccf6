// Owned models and sessions of the C interface for the family tests: a file
// written and loaded, a session opened with the usual test parameters.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auralith.h"
#include "model_writer.h"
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

}  // namespace engine_test
