/*
 * Builds ggml devices and registries out of static objects and callback tables, each device's
 * context pointing at its DeviceInfo and each registry's at its Registry. register_fake_devices
 * fills in those links and hands three of the four registries to ggml. Until it has run, the
 * accessors return addresses of zeroed devices whose callbacks are null.
 */
#include "fake_devices.h"

#include <cstring>

#include "ggml-backend-impl.h"
#include "ggml-cpu.h"

namespace fake {
namespace {

struct DeviceInfo {
    const char *name;
    enum ggml_backend_dev_type type;
    // When false, dev_init returns null: the device is listed but no backend opens on it.
    bool starts;
};

DeviceInfo kVulkan = {"FakeVulkan0", GGML_BACKEND_DEVICE_TYPE_GPU, true};
DeviceInfo kCuda = {"FakeCudaIGPU", GGML_BACKEND_DEVICE_TYPE_IGPU, false};
DeviceInfo kAccel = {"FakeAccel0", GGML_BACKEND_DEVICE_TYPE_ACCEL, true};
DeviceInfo kStray = {"FakeStray", GGML_BACKEND_DEVICE_TYPE_GPU, true};

DeviceInfo &info(ggml_backend_dev_t dev) { return *static_cast<DeviceInfo *>(dev->context); }

const char *dev_name(ggml_backend_dev_t dev) { return info(dev).name; }
void dev_memory(ggml_backend_dev_t, size_t *free, size_t *total) { *free = *total = 0; }
enum ggml_backend_dev_type dev_type(ggml_backend_dev_t dev) { return info(dev).type; }

// No host-pointer buffers: such a device keeps weights in its own memory.
void dev_props(ggml_backend_dev_t dev, struct ggml_backend_dev_props *props) {
    std::memset(props, 0, sizeof *props);
    props->name = dev_name(dev);
    props->description = dev_name(dev);
    props->type = dev_type(dev);
}

ggml_backend_t dev_init(ggml_backend_dev_t dev, const char *) {
    if (!info(dev).starts) return nullptr;
    ggml_backend_t backend = ggml_backend_cpu_init();
    // The backend is ggml's CPU one; repointing its device makes code that asks the backend for
    // its device get the fake.
    if (backend) backend->device = dev;
    return backend;
}

ggml_backend_buffer_type_t dev_buft(ggml_backend_dev_t) { return ggml_backend_cpu_buffer_type(); }
bool dev_supports_op(ggml_backend_dev_t, const struct ggml_tensor *) { return true; }
bool dev_supports_buft(ggml_backend_dev_t, ggml_backend_buffer_type_t buft) {
    // Only the type dev_buft hands out is accepted, which the CPU backend underneath can compute
    // on.
    return buft == ggml_backend_cpu_buffer_type();
}

constexpr ggml_backend_device_i kDeviceIface = {
    /* get_name */ dev_name,
    /* get_description */ dev_name,
    /* get_memory */ dev_memory,
    /* get_type */ dev_type,
    /* get_props */ dev_props,
    /* init_backend */ dev_init,
    /* get_buffer_type */ dev_buft,
    /* get_host_buffer_type */ nullptr,
    /* buffer_from_host_ptr */ nullptr,
    /* supports_op */ dev_supports_op,
    /* supports_buft */ dev_supports_buft,
    /* offload_op */ nullptr,
    /* event_new */ nullptr,
    /* event_free */ nullptr,
    /* event_synchronize */ nullptr,
};

// Device and registry share one static object because ggml keeps the pointers it is given.
struct Registry {
    const char *name;
    ggml_backend_device device;
    ggml_backend_reg reg;
};

const char *reg_name(ggml_backend_reg_t reg) { return static_cast<Registry *>(reg->context)->name; }
size_t reg_count(ggml_backend_reg_t) { return 1; }
// The index can be ignored since reg_count reports one device.
ggml_backend_dev_t reg_device(ggml_backend_reg_t reg, size_t) { return &static_cast<Registry *>(reg->context)->device; }

constexpr ggml_backend_reg_i kRegIface = {reg_name, reg_count, reg_device, nullptr};

Registry g_vulkan{"Vulkan", {}, {}}, g_cuda{"CUDA", {}, {}}, g_accel{"FakeAccel", {}, {}}, g_stray{"Stray", {}, {}};

void wire(Registry &r, DeviceInfo &d) {
    // Both contexts and the device's registry link are addresses, so a Registry must not be copied
    // or moved once wired.
    r.reg = {GGML_BACKEND_API_VERSION, kRegIface, &r};
    r.device = {kDeviceIface, &r.reg, &d};
}

}  // namespace

void register_fake_devices() {
    wire(g_vulkan, kVulkan);
    wire(g_cuda, kCuda);
    wire(g_accel, kAccel);
    // Wired so that its callbacks work, but never registered below, so enumerating ggml's devices
    // does not find it.
    wire(g_stray, kStray);
    ggml_backend_register(&g_vulkan.reg);
    ggml_backend_register(&g_cuda.reg);
    ggml_backend_register(&g_accel.reg);
}

ggml_backend_dev_t vulkan_device() { return &g_vulkan.device; }
ggml_backend_dev_t cuda_device() { return &g_cuda.device; }
ggml_backend_dev_t accel_device() { return &g_accel.device; }
ggml_backend_dev_t stray_device() { return &g_stray.device; }

}  // namespace fake
