// The backend allow-list (AURALITH_BACKENDS) and the engine's filtered view of
// ggml's backend registry. ggml registers every backend it was built with and
// offers no veto, so the engine asks the filter once per registered backend and
// hands out only the ones it allowed.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"

namespace auralith {

using backend_filter_fn = bool (*)(const char *registration_name);

// Parsed once per process; 0xFFFFFFFF when the variable is unset or empty.
uint32_t allowed_backend_mask();

// True when the registry may register the backend of that (lower-case) name.
bool backend_registration_filter(const char *registration_name);

// Replaces the filter the view consults (atomically); returns the old one.
backend_filter_fn set_backend_filter(backend_filter_fn filter);

// Backends the filter let through, in registry order; decided on first use.
const std::vector<ggml_backend_reg_t> &allowed_backend_regs();

// Devices of the allowed backends, in registry order.
std::vector<ggml_backend_dev_t> allowed_backend_devices();

}  // namespace auralith
