// Test-only devices in ggml's registry: a discrete GPU behind a "Vulkan"
// registry, an integrated GPU behind "CUDA" that never starts, and an
// accelerator. Their backends compute on the CPU, so graphs still run.
#pragma once

#include "ggml-backend.h"

namespace fake {

// Registers the three registries; call before any engine code looks at devices.
void register_fake_devices();

ggml_backend_dev_t vulkan_device();
ggml_backend_dev_t cuda_device();
ggml_backend_dev_t accel_device();
// A device no registry knows.
ggml_backend_dev_t stray_device();

}  // namespace fake
