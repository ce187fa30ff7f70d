// The device-function lookup handed to the FidelityFX SDK: every creation and destruction of the
// eleven tracked kinds runs through a wrapper that counts the objects alive, records what the
// creation in progress on this thread made (so a failed creation is rolled back whole), and can
// be made to fail for the fault-injection probe.
#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "runtime/vk_ffx_internal.h"

// Stands between the SDK and the device's functions to keep count of its Vulkan objects and to
// undo a creation that fails. ffx_lookup hands out wrappers and remembers the real functions
// behind them. A creating wrapper first asks admit, then calls the device, then notes the new
// object; a destroying wrapper strikes it out again. Between ffx_track_begin and ffx_track_end the
// notes go into a record belonging to the calling thread, while the count of live objects is
// shared by all threads. The Kind values index destroy_of, so both must keep the same order.
enum Kind {
    K_POOL = 0,
    K_SAMPLER = 1,
    K_SET_LAYOUT = 2,
    K_BUFFER = 3,
    K_BUFFER_VIEW = 4,
    K_IMAGE = 5,
    K_IMAGE_VIEW = 6,
    K_MODULE = 7,
    K_LAYOUT = 8,
    K_PIPELINE = 9,
    K_MEMORY = 10,
    K_N = 11,
};

// The kind is stored beside the handle because Vulkan handles of different types may have equal
// values, and because it selects the destroying function.
typedef struct Made {
    int kind;
    uint64_t handle;
} Made;

typedef struct Track {
    Made *made;
    uint32_t n, cap;
    // Once set it stays set until the next record, and ffx_track_end then rolls back even if the
    // caller wants to keep the objects.
    bool failed;
} Track;

static std::atomic<int32_t> live;
static thread_local Track track_rec;
// Points at track_rec between begin and end and is null otherwise; with null, the wrappers only
// count.
static thread_local Track *track;
static thread_local VkDevice track_device;
// Tracked creation calls still to pass before one is refused; negative means none is armed.
static thread_local int32_t fail_in = -1;

// Whether a tracked call making `count` objects may go ahead: fault injection, then room in this
// thread's record. A refused call marks the record failed.
static int admit(uint32_t count)
{
    int fail = 0;
    // Starting from 2, two calls pass and the third is refused, leaving -1. The first test keeps a
    // disarmed counter from moving. A batch of pipelines counts as one call.
    if (fail_in >= 0 && fail_in-- == 0)
        fail = 1;
    Track *t = track;
    // Room is reserved before the device is called, so made can append without a failure of its
    // own once the object exists.
    if (!fail && t && t->n + count > t->cap) {
        // An empty record grows to 513 entries on its first single object, and then to 2 * 513 + 1
        // + 512 = 1539 when those are full.
        uint32_t cap = 2 * t->cap + count + 512;
        Made *m = (Made *)realloc(t->made, cap * sizeof(Made));
        if (m) {
            t->made = m;
            t->cap = cap;
        } else {
            // A failed realloc leaves the old block valid, so the entries so far can still be
            // rolled back.
            fail = 1;
        }
    }
    if (fail && t)
        t->failed = true;
    return !fail;
}

static void failed(void)
{
    if (track)
        track->failed = true;
}

// Needs a successful admit beforehand for at least this many objects, as it does not check the
// capacity.
static void made(int kind, uint64_t handle)
{
    live.fetch_add(1);
    if (track)
        track->made[track->n++] = {kind, handle};
}

// Without a record, or for an object made before it began, only the live count drops. The search
// starts at the newest entry.
static void unmade(int kind, uint64_t handle)
{
    live.fetch_sub(1);
    Track *t = track;
    for (uint32_t i = t ? t->n : 0; i-- > 0;)
        if (t->made[i].kind == kind && t->made[i].handle == handle) {
            // Closing the gap keeps the order of creation for the rollback, which would otherwise
            // destroy this object a second time. With 5 entries and i = 2, the last 2 move down.
            memmove(&t->made[i], &t->made[i + 1], (t->n - i - 1) * sizeof(Made));
            t->n--;
            return;
        }
}

// One tracked pair whose creation makes one object: the device's functions (remembered by the
// lookup), the wrappers and the rollback's destruction.
#define TRACKED(KIND, CREATE, INFO, HANDLE, DESTROY)                                               \
    static std::atomic<PFN_vk##CREATE> dev_##CREATE;                                               \
    static std::atomic<PFN_vk##DESTROY> dev_##DESTROY;                                             \
    static VkResult VKAPI_CALL w_##CREATE(VkDevice d, const INFO *ci,                              \
                                          const VkAllocationCallbacks *a, HANDLE *out)             \
    {                                                                                              \
        if (!admit(1)) {                                                                           \
            *out = VK_NULL_HANDLE;                                                                 \
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;                                                  \
        }                                                                                          \
        VkResult r = dev_##CREATE.load(std::memory_order_relaxed)(d, ci, a, out);                  \
        if (r != VK_SUCCESS) {                                                                     \
            failed();                                                                              \
            return r;                                                                              \
        }                                                                                          \
        made(KIND, (uint64_t)*out);                                                                \
        return r;                                                                                  \
    }                                                                                              \
    static void VKAPI_CALL w_##DESTROY(VkDevice d, HANDLE h, const VkAllocationCallbacks *a)       \
    {                                                                                              \
        if (h)                                                                                     \
            unmade(KIND, (uint64_t)h);                                                             \
        dev_##DESTROY.load(std::memory_order_relaxed)(d, h, a);                                    \
    }                                                                                              \
    static void x_##DESTROY(VkDevice d, uint64_t h)                                                \
    {                                                                                              \
        dev_##DESTROY.load(std::memory_order_relaxed)(d, (HANDLE)h, NULL);                         \
    }

// Each line below produces a creating wrapper, a destroying wrapper and a direct destroyer for one
// kind. A refused creation returns a null handle and an out-of-memory error, so the SDK takes its
// ordinary failure path. Destroying a null handle is passed on but not counted.
TRACKED(K_POOL, CreateDescriptorPool, VkDescriptorPoolCreateInfo, VkDescriptorPool,
        DestroyDescriptorPool)
TRACKED(K_SAMPLER, CreateSampler, VkSamplerCreateInfo, VkSampler, DestroySampler)
TRACKED(K_SET_LAYOUT, CreateDescriptorSetLayout, VkDescriptorSetLayoutCreateInfo,
        VkDescriptorSetLayout, DestroyDescriptorSetLayout)
TRACKED(K_BUFFER, CreateBuffer, VkBufferCreateInfo, VkBuffer, DestroyBuffer)
TRACKED(K_BUFFER_VIEW, CreateBufferView, VkBufferViewCreateInfo, VkBufferView, DestroyBufferView)
TRACKED(K_IMAGE, CreateImage, VkImageCreateInfo, VkImage, DestroyImage)
TRACKED(K_IMAGE_VIEW, CreateImageView, VkImageViewCreateInfo, VkImageView, DestroyImageView)
TRACKED(K_MODULE, CreateShaderModule, VkShaderModuleCreateInfo, VkShaderModule, DestroyShaderModule)
TRACKED(K_LAYOUT, CreatePipelineLayout, VkPipelineLayoutCreateInfo, VkPipelineLayout,
        DestroyPipelineLayout)
TRACKED(K_MEMORY, AllocateMemory, VkMemoryAllocateInfo, VkDeviceMemory, FreeMemory)

// Compute pipelines come several to a call.
static std::atomic<PFN_vkCreateComputePipelines> dev_CreateComputePipelines;
static std::atomic<PFN_vkDestroyPipeline> dev_DestroyPipeline;

static VkResult VKAPI_CALL w_CreateComputePipelines(VkDevice d, VkPipelineCache cache,
                                                    uint32_t count,
                                                    const VkComputePipelineCreateInfo *ci,
                                                    const VkAllocationCallbacks *a, VkPipeline *out)
{
    // Reserves room for the whole batch at once, since each pipeline gets an entry of its own.
    if (!admit(count)) {
        for (uint32_t i = 0; i < count; i++)
            out[i] = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkResult r =
        dev_CreateComputePipelines.load(std::memory_order_relaxed)(d, cache, count, ci, a, out);
    // Marking the record does not end the function: pipelines that were made despite the error
    // must still be recorded, or the rollback would miss them.
    if (r != VK_SUCCESS)
        failed();
    // A failed call may still have made some of them; they are counted like the rest.
    for (uint32_t i = 0; i < count; i++)
        if (out[i])
            made(K_PIPELINE, (uint64_t)out[i]);
    return r;
}

static void VKAPI_CALL w_DestroyPipeline(VkDevice d, VkPipeline h, const VkAllocationCallbacks *a)
{
    if (h)
        unmade(K_PIPELINE, (uint64_t)h);
    dev_DestroyPipeline.load(std::memory_order_relaxed)(d, h, a);
}

// Goes straight to the device without touching the record, because the rollback is walking that
// record while it calls this.
static void x_DestroyPipeline(VkDevice d, uint64_t h)
{
    dev_DestroyPipeline.load(std::memory_order_relaxed)(d, (VkPipeline)h, NULL);
}

// The device's destruction of each kind, for the rollback.
static void (*const destroy_of[K_N])(VkDevice, uint64_t) = {
    x_DestroyDescriptorPool, x_DestroySampler,      x_DestroyDescriptorSetLayout,
    x_DestroyBuffer,         x_DestroyBufferView,   x_DestroyImage,
    x_DestroyImageView,      x_DestroyShaderModule, x_DestroyPipelineLayout,
    x_DestroyPipeline,       x_FreeMemory,
};

static void VKAPI_CALL no_label(VkCommandBuffer, const VkDebugUtilsLabelEXT *) {}
static void VKAPI_CALL no_label_end(VkCommandBuffer) {}

// A tracked name: where its device function is remembered, and the wrapper handed out instead.
typedef struct Wrapped {
    const char *name;
    // Stores the device's function in the variable that the matching wrapper loads from; a later
    // lookup replaces it.
    void (*remember)(PFN_vkVoidFunction f);
    PFN_vkVoidFunction wrapper;
} Wrapped;

#define WRAP(NAME)                                                                                 \
    {"vk" #NAME,                                                                                   \
     [](PFN_vkVoidFunction f) { dev_##NAME.store((PFN_vk##NAME)f, std::memory_order_relaxed); },   \
     (PFN_vkVoidFunction)w_##NAME}

// In pairs: creation, then destruction.
static const Wrapped wrapped[] = {
    WRAP(CreateDescriptorPool),
    WRAP(DestroyDescriptorPool),
    WRAP(CreateSampler),
    WRAP(DestroySampler),
    WRAP(CreateDescriptorSetLayout),
    WRAP(DestroyDescriptorSetLayout),
    WRAP(CreateBuffer),
    WRAP(DestroyBuffer),
    WRAP(CreateBufferView),
    WRAP(DestroyBufferView),
    WRAP(CreateImage),
    WRAP(DestroyImage),
    WRAP(CreateImageView),
    WRAP(DestroyImageView),
    WRAP(CreateShaderModule),
    WRAP(DestroyShaderModule),
    WRAP(CreatePipelineLayout),
    WRAP(DestroyPipelineLayout),
    WRAP(AllocateMemory),
    WRAP(FreeMemory),
    WRAP(CreateComputePipelines),
    WRAP(DestroyPipeline),
};

PFN_vkVoidFunction ffx_lookup(VkDevice device, const char *name)
{
    PFN_vkVoidFunction f = vkGetDeviceProcAddr(device, name);
    if (f) {
        // Names in the table get their wrapper back; others that the device knows are returned as
        // they are. Creations sit at even indices and destructions at odd ones, so i ^ 1 swaps 0
        // with 1 and 20 with 21.
        for (size_t i = 0; i < sizeof wrapped / sizeof wrapped[0]; i++)
            if (!strcmp(wrapped[i].name, name)) {
                // The rollback destroys what a creation made even when its destruction was
                // never looked up: the pair's partner is remembered too.
                const Wrapped &partner = wrapped[i ^ 1];
                wrapped[i].remember(f);
                partner.remember(vkGetDeviceProcAddr(device, partner.name));
                return wrapped[i].wrapper;
            }
        return f;
    }
    // The function became core Vulkan under the name without the suffix, so a device that does not
    // offer the extension name can still supply it.
    if (!strcmp(name, "vkGetBufferMemoryRequirements2KHR"))
        return vkGetDeviceProcAddr(device, "vkGetBufferMemoryRequirements2");
    if (!strcmp(name, "vkCmdBeginDebugUtilsLabelEXT"))
        return (PFN_vkVoidFunction)no_label;
    if (!strcmp(name, "vkCmdEndDebugUtilsLabelEXT"))
        return (PFN_vkVoidFunction)no_label_end;
    return NULL;
}

// Begin and end belong on the same thread and do not nest: a second begin would replace the record
// in progress.
void ffx_track_begin(VkDevice device)
{
    track_rec = Track();
    track = &track_rec;
    track_device = device;
}

// Must follow a begin, since the record is used unchecked. What the SDK already destroyed by
// itself has left the record and is not destroyed twice.
int ffx_track_end(int keep)
{
    Track *t = track;
    keep = keep && !t->failed;
    if (!keep)
        for (uint32_t i = t->n; i-- > 0;) {
            destroy_of[t->made[i].kind](track_device, t->made[i].handle);
            // The direct destroyers bypass unmade, so the live count is lowered here.
            live.fetch_sub(1);
        }
    // Frees only the notes. Kept objects stay in the live count until their destroying wrapper
    // runs.
    free(t->made);
    track_rec = Track();
    track = NULL;
    return keep;
}

void ffx_fail_in(int32_t n)
{
    fail_in = n;
}

// Still true after a creation if it made no more tracked calls than the number armed: with 40
// calls and 40 armed, the counter ends at 0. The sweep in vk_ffx_probe.cpp stops on this.
int ffx_fail_pending(void)
{
    return fail_in >= 0;
}

int ffx_live_count(void)
{
    return live.load();
}
