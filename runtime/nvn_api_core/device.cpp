// The NVN device and what every NVN entry leans on: the first-call bookkeeping, serial numbers,
// the two process-wide flags for window origin and depth range that the replay reads, and the
// texture handles the device hands out.
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/trace.h"

static_assert(sizeof(dev_builder_t) <= sizeof(NVNdeviceBuilder) &&
                  sizeof(dev_t_) <= sizeof(NVNdevice),
              "the device records fit the game's objects");

// --- entry bookkeeping -------------------------------------------------------------------------

enum { CALL_BATCH = 1024 };

// Calls are published in batches so that the hot path touches no shared line; a thread's last
// unpublished calls are never counted.
static thread_local int calls_unpublished;

void nvn_called(uint8_t *seen, const char *name)
{
    if (++calls_unpublished == CALL_BATCH) {
        __atomic_fetch_add(&gfx_counters.nvn_calls, CALL_BATCH, __ATOMIC_RELAXED);
        calls_unpublished = 0;
    }
    if (__atomic_load_n(seen, __ATOMIC_RELAXED) ||
        __atomic_exchange_n(seen, (uint8_t)1, __ATOMIC_RELAXED))
        return;
    uint64_t n = __atomic_fetch_add(&gfx_counters.nvn_distinct, 1, __ATOMIC_RELAXED);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: first call %llu: %s", (unsigned long long)(n + 1), name);
}

static uint64_t serial;

uint64_t nvn_new_serial(void)
{
    return __atomic_add_fetch(&serial, 1, __ATOMIC_RELAXED);
}

// --- window origin and depth range -------------------------------------------------------------

// Written by the game's thread and read by the replay without a lock: each is one int.
static int origin_upper_left;
static int depth_minus_w;

int nvn_origin_upper_left(void)
{
    return __atomic_load_n(&origin_upper_left, __ATOMIC_RELAXED);
}

int nvn_depth_minus_w(void)
{
    return __atomic_load_n(&depth_minus_w, __ATOMIC_RELAXED);
}

void nvn_replay_state(int minus_w, int upper_left)
{
    __atomic_store_n(&depth_minus_w, minus_w != 0, __ATOMIC_RELAXED);
    __atomic_store_n(&origin_upper_left, upper_left != 0, __ATOMIC_RELAXED);
}

// --- the device --------------------------------------------------------------------------------

enum { DEVICE_PROPERTIES = 96 };

// nvnDeviceGetInteger's answers, by NVN device property number.
static const int32_t devinfo[DEVICE_PROPERTIES] = {
    55,    15,    14,     65536,  256,     8,      16,        4,    // 0
    16,    32,    16,     4,      4,       4,      16,        32,   // 8
    32,    256,   256,    4,      8,       512,    256,       2,    // 16
    256,   4096,  131072, 16,     1536,    1024,   64,        1536, // 24
    65535, 65535, 65535,  8,      1048576, 4096,   16,        4096, // 32
    1,     1,     1,      262144, 15,      2048,   1,         1,    // 40
    14,    5,     1,      8,      8,       4,      32,        128,  // 48
    32,    128,   65536,  1,      4,       16384,  134217728, 2048, // 56
    16384, 16384, 1,      1,      1,       1,      5,         1,    // 64
    1,     1,     1,      1,      1,       16,     1024,      32,   // 72
    4096,  65536, 65536,  256,    16384,   262144, 4096,      1,    // 80
    4,     2,     0,      4096,   16384,   4096,   128,       4096, // 88
};

static dev_t_ *device_of(const Cpu *cpu)
{
    return (dev_t_ *)(uintptr_t)cpu->x[0];
}

void nvnp_nvnDeviceBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceBuilderSetDefaults");
    ((dev_builder_t *)(uintptr_t)cpu->x[0])->flags = 0;
}

void nvnp_nvnDeviceBuilderSetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceBuilderSetFlags");
    ((dev_builder_t *)(uintptr_t)cpu->x[0])->flags = (uint32_t)cpu->x[1];
}

void nvnp_nvnDeviceInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceInitialize");
    dev_t_ *dev = device_of(cpu);
    const dev_builder_t *builder = (const dev_builder_t *)(uintptr_t)cpu->x[1];
    *dev = dev_t_{};
    dev->flags = builder->flags;
    // The tag last, so that a live tag always stands before a filled record.
    __atomic_store_n(&dev->magic, NVN_TAG_DEVICE, __ATOMIC_RELEASE);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: DeviceInitialize %p flags %#x, back end %s", (void *)dev, dev->flags,
               rec_unwrap(gfx_backend())->name);
    cpu->x[0] = 1;
}

void nvnp_nvnDeviceFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceFinalize");
    __atomic_store_n(&device_of(cpu)->magic, 0u, __ATOMIC_RELEASE);
}

void nvnp_nvnDeviceGetInteger(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetInteger");
    uint32_t property = (uint32_t)cpu->x[1];
    if (property >= DEVICE_PROPERTIES)
        rt_fatal("nvn: unsupported NVN device property %#x", property);
    *(int32_t *)(uintptr_t)cpu->x[2] = devinfo[property];
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: DeviceGetInteger %#x -> %d", property, devinfo[property]);
}

// Fast clears are an optimisation of the console's GPU; nothing is registered.
#define FAST_CLEAR_ENTRY(name)                                                                     \
    void nvnp_##name(Cpu *cpu)                                                                     \
    {                                                                                              \
        NVN_CALLED(#name);                                                                         \
        cpu->x[0] = 0;                                                                             \
    }
FAST_CLEAR_ENTRY(nvnDeviceRegisterFastClearColor)
FAST_CLEAR_ENTRY(nvnDeviceRegisterFastClearColori)
FAST_CLEAR_ENTRY(nvnDeviceRegisterFastClearColorui)
FAST_CLEAR_ENTRY(nvnDeviceRegisterFastClearDepth)
#undef FAST_CLEAR_ENTRY

// The callback is kept for the game to find but never called.
void nvnp_nvnDeviceInstallDebugCallback(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceInstallDebugCallback");
    dev_t_ *dev = device_of(cpu);
    dev->dbg_cb = (uint8_t)cpu->x[3] ? cpu->x[1] : 0;
    dev->dbg_data = cpu->x[2];
}

void nvnp_nvnDeviceSetWindowOriginMode(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceSetWindowOriginMode");
    dev_t_ *dev = device_of(cpu);
    uint32_t mode = (uint32_t)cpu->x[1];
    dev->origin = mode;
    __atomic_store_n(&origin_upper_left, mode == NVN_WINDOW_ORIGIN_UPPER_LEFT, __ATOMIC_RELAXED);
    rt_log("nvn: window origin %s (device %p, caller %#llx)",
           mode == NVN_WINDOW_ORIGIN_LOWER_LEFT ? "lower left (GL)"
                                                : "upper left (as D3D and Vulkan)",
           (void *)dev, (unsigned long long)cpu->x[30]);
}

void nvnp_nvnDeviceSetDepthMode(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceSetDepthMode");
    dev_t_ *dev = device_of(cpu);
    uint32_t mode = (uint32_t)cpu->x[1];
    dev->depth_mode = mode;
    __atomic_store_n(&depth_minus_w, mode == NVN_DEPTH_MODE_NEAR_IS_MINUS_W, __ATOMIC_RELAXED);
    rt_log("nvn: depth mode %s (device %p, caller %#llx)",
           mode == NVN_DEPTH_MODE_NEAR_IS_MINUS_W ? "near is -w (GL)"
                                                  : "near is 0 (as D3D and Vulkan)",
           (void *)dev, (unsigned long long)cpu->x[30]);
}

// Nothing to release: the copy behind a command handle lives as long as the game's control
// memory that it was charged to.
void nvnp_nvnDeviceFinalizeCommandHandle(Cpu *)
{
    NVN_CALLED("nvnDeviceFinalizeCommandHandle");
}

// --- texture handles ---------------------------------------------------------------------------
// A handle is the texture or image slot in bits 0 to 19 and the sampler slot in bits 20 to 31.

enum : uint32_t { TEXTURE_SLOT_MAX = 0xFFFFF, SAMPLER_SLOT_MAX = 4095, SAMPLER_SHIFT = 20 };

// The low 32 bits of a register as a signed value widened to 64 bits.
static uint64_t widened(uint64_t x)
{
    return (uint64_t)(int64_t)(int32_t)(uint32_t)x;
}

void nvnp_nvnDeviceGetTextureHandle(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetTextureHandle");
    uint32_t texture = (uint32_t)cpu->x[1], sampler = (uint32_t)cpu->x[2];
    if (texture > TEXTURE_SLOT_MAX || sampler > SAMPLER_SLOT_MAX)
        rt_fatal("nvn: texture handle ids out of range %d/%d", (int)texture, (int)sampler);
    cpu->x[0] = (uint64_t)sampler << SAMPLER_SHIFT | texture;
}

void nvnp_nvnDeviceGetTexelFetchHandle(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetTexelFetchHandle");
    uint32_t texture = (uint32_t)cpu->x[1];
    if (texture > TEXTURE_SLOT_MAX)
        rt_fatal("nvn: texel fetch id out of range %d", (int)texture);
    cpu->x[0] = texture;
}

// The separate and image handles pass any slot on: the registry refuses bad slots.
void nvnp_nvnDeviceGetSeparateTextureHandle(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetSeparateTextureHandle");
    cpu->x[0] = widened(cpu->x[1]);
}

void nvnp_nvnDeviceGetSeparateSamplerHandle(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetSeparateSamplerHandle");
    cpu->x[0] = widened(cpu->x[1]) << SAMPLER_SHIFT;
}

void nvnp_nvnDeviceGetImageHandle(Cpu *cpu)
{
    NVN_CALLED("nvnDeviceGetImageHandle");
    cpu->x[0] = widened(cpu->x[1]);
}
