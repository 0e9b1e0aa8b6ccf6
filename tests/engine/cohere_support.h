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
using engine_test::open_session;
using engine_test::SessionPtr;

inline auralith_status load_file(const CohereFile &f, const TempDir &dir, ModelPtr &out,
                                 const std::string &name = "cohere.gguf") {
    return engine_test::load_file(f, dir, out, name);
}

// The cast is unchecked, so the model must have been loaded from a cohere file. The reference owns
// nothing and ends with the model behind it.
inline const auralith::cohere::CohereModel &cohere_of(const auralith_model *m) {
    return *static_cast<const auralith::cohere::CohereModel *>(m);
}

inline std::string words(const std::vector<int32_t> &ids) {
    std::string s;
    for (int32_t id : ids) {
        // Ids index the table without a bounds check, so they must come from this vocabulary.
        std::string p = pieces()[size_t(id)];
        // The word mark is three UTF-8 bytes, swapped for one space.
        if (p.rfind("\xE2\x96\x81", 0) == 0) p = " " + p.substr(3);
        s += p;
    }
    return s;
}

}  // namespace cohere_test
