// The built-in FidelityFX effects: whether the device can run them, the SDK device and back ends,
// the SDK's messages, and the one upscaler instance (its creation with rollback, the upscale
// with its ring of fence values, its destruction and the check).
#include <mutex>
#include <stdlib.h>
#include <string.h>

#include "core/ffx_effects.h"
#include "runtime/log.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_ffx_internal.h"

// Runs the SDK's upscaler through one static instance, U. vk_ffx_usable comes first, because
// besides testing the device it sets ffx_fp16, which later picks the shader permutation. Creation
// gathers scratch memory, a back end, the upscaler's context and three shared images between
// ffx_track_begin and ffx_track_end, and a failure at any step leaves the instance blank. A
// dispatch then passes through up_pace, which may wait on an older fence value, and records into
// the caller's command buffer without submitting it. U has no lock of its own, so calls that use
// it must not overlap.
int vk_ffx_usable(const VkCtx *c, const char **why)
{
    VkPhysicalDeviceSubgroupProperties sg = {};
    sg.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    VkPhysicalDeviceProperties2 props = {};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &sg;
    vkGetPhysicalDeviceProperties2(c->phys, &props);
    VkPhysicalDeviceVulkan12Features f12 = {};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f.pNext = &f12;
    vkGetPhysicalDeviceFeatures2(c->phys, &f);
    // Both features are needed: 16-bit floats without 16-bit integers keep the 32-bit shaders. The
    // result, 0 or 1, serves as the first index of the upscaler's blob table.
    ffx_fp16 = f12.shaderFloat16 && f.features.shaderInt16;
    const VkSubgroupFeatureFlags ops = VK_SUBGROUP_FEATURE_BASIC_BIT |
                                       VK_SUBGROUP_FEATURE_ARITHMETIC_BIT |
                                       VK_SUBGROUP_FEATURE_QUAD_BIT;
    const char *missing = "";
    if (!f.features.shaderStorageImageExtendedFormats)
        missing = "shaderStorageImageExtendedFormats";
    else if (!f.features.shaderStorageImageWriteWithoutFormat)
        missing = "shaderStorageImageWriteWithoutFormat";
    else if (!(sg.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) ||
             (sg.supportedOperations & ops) != ops)
        missing = "subgroup arithmetic and quad operations in compute shaders";
    if (why)
        *why = missing;
    return !*missing;
}

// The SDK device of the current Vulkan device.
static std::mutex sdk_lock;
// Static because ffxGetDeviceVK takes its address and the handle it returns refers to it. Its two
// device members also tell when sdk_device belongs to an earlier device.
static VkDeviceContext sdk_context;
static FfxDevice sdk_device;

FfxDevice ffx_sdk_device(const VkCtx *c)
{
    std::lock_guard<std::mutex> hold(sdk_lock);
    if (sdk_context.vkDevice != c->device || sdk_context.vkPhysicalDevice != c->phys) {
        sdk_context = {c->device, c->phys, (PFN_vkGetDeviceProcAddr)ffx_lookup};
        sdk_device = ffxGetDeviceVK(&sdk_context);
    }
    return sdk_device;
}

// On success the caller owns *scratch and must keep it until the last context made through iface
// is gone, then free it. On failure *scratch keeps its old value, so it should be null beforehand.
int ffx_make_backend(const VkCtx *c, FfxInterface *iface, void **scratch, size_t contexts)
{
    // aligned_alloc wants a multiple of the alignment, so the SDK's figure is rounded up to 256:
    // 1000 gives 1255 & ~255 = 1024, and 1024 stays 1024.
    size_t size = (ffxGetScratchMemorySizeVK(c->phys, contexts) + 255) & ~(size_t)255;
    void *mem = aligned_alloc(256, size);
    if (!mem) {
        rt_log("vk: FSR: no memory for the built-in backend (%zu bytes)", size);
        return 0;
    }
    memset(mem, 0, size);
    FfxErrorCode e = ffxGetInterfaceVK(iface, ffx_sdk_device(c), mem, size, contexts);
    if (e != FFX_OK) {
        rt_log("vk: FSR: the built-in backend failed (%#x)", (unsigned)e);
        free(mem);
        return 0;
    }
    *scratch = mem;
    return 1;
}

// The SDK's messages of the whole run are bounded, so a message per frame cannot flood the log.
enum { MESSAGES_MAX = 32, MESSAGE_CHARS = 255 };
static std::atomic<int> messages;

void ffx_message(FfxMsgType type, const wchar_t *message)
{
    // fetch_add returns the count before this message, so counts 0 to 31 pass and the 33rd message
    // is the first dropped, even with several threads reporting.
    if (messages.fetch_add(1) >= MESSAGES_MAX)
        return;
    char text[MESSAGE_CHARS + 1];
    size_t n = 0;
    // Stops at 255 characters, which leaves the last of the 256 bytes for the terminator. A null
    // message logs as empty text, and characters outside ASCII become question marks.
    for (; message && message[n] && n < MESSAGE_CHARS; n++)
        text[n] = message[n] >= 0 && message[n] < 128 ? (char)message[n] : '?';
    text[n] = 0;
    rt_log("vk: FSR %s: %s", type == FFX_MESSAGE_TYPE_ERROR ? "error" : "warning", text);
}

// Describes an existing image and creates none; info only carries format and size to the SDK's
// helper. state must be the one the image is in when the SDK's commands run, since the SDK derives
// its barriers from it.
FfxResource ffx_image(VkImage img, VkFormat fmt, uint32_t w, uint32_t h, FfxResourceUsage usage,
                      FfxResourceStates state, const wchar_t *name)
{
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = fmt;
    info.extent = {w, h, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    return ffxGetResourceVK(img, ffxGetImageResourceDescriptionVK(img, info, usage), name, state);
}

double ffx_mib(uint64_t bytes)
{
    return (double)bytes / (1024.0 * 1024.0);
}

// ---------------------------------------------------------------------------------------------
// The upscaler
// ---------------------------------------------------------------------------------------------

enum { SHARED_DEPTH = 0, SHARED_MOTION = 1, SHARED_PREV_DEPTH = 2, SHARED_N = 3 };
// Upscales in flight at most: one fewer than the ring of their fence values.
enum { RING = 8, IN_FLIGHT = RING - 1 };
static const uint64_t RING_WAIT_NS = 2000000000ull;

// One upscaler with all that is needed to take it down. live is set once ctx exists, shared_made
// once shared_id is valid; a value-initialised Up is the blank state that up_destroy skips.
typedef struct Up {
    bool live;
    FfxFsr3UpscalerContext ctx;
    FfxInterface iface;
    void *scratch;
    uint32_t shared_id;
    bool shared_made;
    FfxResourceInternal shared[SHARED_N];
    uint64_t ring[RING];
    uint32_t n;
    uint64_t waits;
    bool check;
} Up;

static Up U;

static int up_failed(const char *what, FfxErrorCode e)
{
    rt_log("vk: FSR: %s failed (%#x)", what, (unsigned)e);
    return 0;
}

static int up_build(Up *u, const VkCtx *c, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh)
{
    if (!ffx_make_backend(c, &u->iface, &u->scratch, 2))
        return 0;
    FfxFsr3UpscalerContextDescription desc = {};
    desc.flags = FFX_FSR3UPSCALER_ENABLE_DYNAMIC_RESOLUTION;
    desc.maxRenderSize = {w, h};
    desc.maxUpscaleSize = {ow, oh};
    desc.fpMessage = ffx_message;
    desc.backendInterface = u->iface;
    FfxErrorCode e = ffxFsr3UpscalerContextCreate(&u->ctx, &desc);
    if (e != FFX_OK)
        return up_failed("the upscaler's context", e);
    u->live = true;
    FfxFsr3UpscalerSharedResourceDescriptions sd;
    if ((e = ffxFsr3UpscalerGetSharedResourceDescriptions(&u->ctx, &sd)) != FFX_OK)
        return up_failed("the shared images' descriptions", e);
    e = u->iface.fpCreateBackendContext(&u->iface, FFX_EFFECT_SHAREDRESOURCES, &u->shared_id);
    if (e != FFX_OK)
        return up_failed("the shared context", e);
    u->shared_made = true;
    // The order must follow the SHARED_ constants, because the dispatch picks each image by them.
    const FfxCreateResourceDescription *order[SHARED_N] = {
        &sd.dilatedDepth, &sd.dilatedMotionVectors, &sd.reconstructedPrevNearestDepth};
    for (int i = 0; i < SHARED_N; i++) {
        e = u->iface.fpCreateResource(&u->iface, order[i], u->shared_id, &u->shared[i]);
        if (e != FFX_OK)
            return up_failed("a shared image", e);
    }
    if (!u->check) {
        FfxEffectMemoryUsage mem = {};
        ffxFsr3UpscalerContextGetGpuMemoryUsage(&u->ctx, &mem);
        rt_log("vk: FSR 3.1.4 (built in, %s floats) holds %.1f MiB of GPU memory; %s does the "
               "upscale: a plain filtered scale, not AMD's FSR 3",
               ffx_fp16 ? "16-bit" : "32-bit", ffx_mib(mem.totalUsageInBytes), ffx_layer_kind);
    }
    return 1;
}

static int up_create(Up *u, const VkCtx *c, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh)
{
    bool check = u->check;
    ffx_track_begin(c->device);
    // The build runs as the argument, so its result tells ffx_track_end whether to keep or roll
    // back what was made since ffx_track_begin.
    int ok = ffx_track_end(up_build(u, c, w, h, ow, oh));
    if (!ok) {
        // The rollback destroyed every Vulkan object the SDK made; what is left is host memory.
        free(u->scratch);
        *u = Up();
        u->check = check;
    }
    return ok;
}

// The scratch memory goes last, as the back end works in it while the contexts are destroyed. The
// ring's fences are not consulted here, so submissions that use these objects must have completed
// before the call.
static void up_destroy(Up *u)
{
    if (!u->live)
        return;
    if (u->waits)
        rt_log("vk: FSR: %llu upscales waited for an earlier submission",
               (unsigned long long)u->waits);
    for (int i = 0; i < SHARED_N; i++)
        if (u->shared[i].internalIndex >= 0)
            u->iface.fpDestroyResource(&u->iface, u->shared[i], u->shared_id);
    if (u->shared_made)
        u->iface.fpDestroyBackendContext(&u->iface, u->shared_id);
    ffxFsr3UpscalerContextDestroy(&u->ctx);
    free(u->scratch);
    bool check = u->check;
    *u = Up();
    u->check = check;
}

int vk_ffx_up_create(VkCtx *c, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh)
{
    up_destroy(&U);
    return up_create(&U, c, w, h, ow, oh);
}

void vk_ffx_up_destroy(void)
{
    up_destroy(&U);
}

// Builds a whole upscaler in a local Up, so U stays as it was. After a failed creation t is blank
// and up_destroy returns at once.
int vk_ffx_up_check(VkCtx *c)
{
    Up t = {};
    t.check = true;
    int ok = up_create(&t, c, 320, 180, 640, 360);
    up_destroy(&t);
    return ok;
}

// Keeps at most IN_FLIGHT upscales on the GPU: the SDK reuses its per-frame objects after that.
static void up_pace(Up *u, uint64_t fence)
{
    if (u->n >= IN_FLIGHT) {
        // With a ring of 8, (n + 1) % 8 is the slot of upscale n - 7: slot 0 at n = 7, slot 1 at n
        // = 8. Once that one is done, the six after it and the new one make seven in flight.
        uint64_t value = u->ring[(u->n + 1) % RING];
        if (value > vk_sync_fence_done()) {
            if (u->waits++ == 0)
                rt_log("vk: FSR waits for a submission %d upscales back", IN_FLIGHT);
            vk_sync_fence_wait(value, RING_WAIT_NS);
        }
    }
    u->ring[u->n % RING] = fence;
    u->n++;
}

int vk_ffx_up_dispatch(VkCommandBuffer cb, const VkFfxUpscale *f)
{
    Up *u = &U;
    if (!u->live)
        return 0;
    // The fence value enters the ring even if the SDK then refuses the dispatch, so the command
    // buffer must still be submitted and signal it; otherwise the upscale seven later waits on it.
    up_pace(u, f->fence);
    FfxFsr3UpscalerDispatchDescription d = {};
    d.commandList = ffxGetCommandListVK(cb);
    d.color =
        ffx_image(f->colour, VK_FORMAT_R8G8B8A8_UNORM, f->w, f->h, FFX_RESOURCE_USAGE_READ_ONLY,
                  FFX_RESOURCE_STATE_COMPUTE_READ, L"FSR3_Color");
    d.depth = ffx_image(f->depth, VK_FORMAT_R32_SFLOAT, f->w, f->h, FFX_RESOURCE_USAGE_READ_ONLY,
                        FFX_RESOURCE_STATE_COMPUTE_READ, L"FSR3_Depth");
    d.motionVectors =
        ffx_image(f->motion, VK_FORMAT_R16G16B16A16_SFLOAT, f->w, f->h,
                  FFX_RESOURCE_USAGE_READ_ONLY, FFX_RESOURCE_STATE_COMPUTE_READ, L"FSR3_Motion");
    d.output =
        ffx_image(f->out, VK_FORMAT_R16G16B16A16_SFLOAT, f->ow, f->oh, FFX_RESOURCE_USAGE_UAV,
                  FFX_RESOURCE_STATE_UNORDERED_ACCESS, L"FSR3_Output");
    d.dilatedDepth = u->iface.fpGetResource(&u->iface, u->shared[SHARED_DEPTH]);
    d.dilatedMotionVectors = u->iface.fpGetResource(&u->iface, u->shared[SHARED_MOTION]);
    d.reconstructedPrevNearestDepth =
        u->iface.fpGetResource(&u->iface, u->shared[SHARED_PREV_DEPTH]);
    d.jitterOffset = {f->jitter[0], f->jitter[1]};
    d.motionVectorScale = {1.0f, 1.0f};
    // May be smaller than the w x h images, because the context was created with dynamic
    // resolution and w x h as its maximum.
    d.renderSize = {f->rw, f->rh};
    d.upscaleSize = {f->ow, f->oh};
    d.enableSharpening = false;
    d.frameTimeDelta = f->frame_ms;
    d.preExposure = 1.0f;
    d.reset = f->reset != 0;
    d.cameraNear = f->near_z;
    d.cameraFar = f->far_z;
    d.cameraFovAngleVertical = f->fov;
    d.viewSpaceToMetersFactor = 1.0f;
    d.flags = 0;
    FfxErrorCode e = ffxFsr3UpscalerContextDispatch(&u->ctx, &d);
    if (e != FFX_OK) {
        rt_log("vk: FSR: the built-in upscale failed (%#x)", (unsigned)e);
        return 0;
    }
    return 1;
}

int vk_ffx_live(void)
{
    return ffx_live_count();
}
