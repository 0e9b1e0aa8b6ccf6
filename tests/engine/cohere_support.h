// Loading cohere test models through the public interface.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auralith.h"
#include "cohere.h"
#include "cohere_fixture.h"
#include "engine_handles.h"
#include "temp_dir.h"

namespace cohere_test {

using engine_test::ModelPtr;
using engine_test::SessionPtr;

inline auralith_status load_file(const CohereFile &f, const TempDir &dir, ModelPtr &out,
                                 const std::string &name = "cohere.gguf") {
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

inline const auralith::cohere::CohereModel &cohere_of(const auralith_model *m) {
    return *static_cast<const auralith::cohere::CohereModel *>(m);
}

inline std::string words(const std::vector<int32_t> &ids) {
    std::string s;
    for (int32_t id : ids) {
        std::string p = pieces()[size_t(id)];
        if (p.rfind("\xE2\x96\x81", 0) == 0) p = " " + p.substr(3);
        s += p;
    }
    return s;
}

}  // namespace cohere_test
