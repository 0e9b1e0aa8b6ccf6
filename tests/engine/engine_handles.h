// Owning handles of the C interface's models and sessions for tests.
#pragma once

#include <memory>

#include "auralith.h"

namespace engine_test {

struct ModelDeleter {
    void operator()(auralith_model *m) const { auralith_model_free(m); }
};
struct SessionDeleter {
    void operator()(auralith_session *s) const { auralith_session_free(s); }
};
using ModelPtr = std::unique_ptr<auralith_model, ModelDeleter>;
using SessionPtr = std::unique_ptr<auralith_session, SessionDeleter>;

}  // namespace engine_test
