// The built-in frame generation: one instance of the SDK's optical flow and frame interpolation
// with their shared resources and two pictures (the HUD-less copy and the output), its creation
// with rollback, the fit test, and the recording of one interpolated picture.
#include <stdlib.h>
#include <string.h>

#include "core/ffx_effects.h"
#include "runtime/log.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_ffx_internal.h"
#include "runtime/vk_image_2d.h"
#include "runtime/vk_rec.h"

// Builds, records and tears down one frame interpolation instance. Creation runs inside the object
// tracker, so a build that fails midway is rolled back and leaves the instance blank. A recording
// copies the HUD-less scene, then runs prepare, optical flow and interpolation; interpolation
// comes last because it reads what the other two wrote into the shared images. Presentation works
// on the static instance G, while the self-check builds one of its own. The enum's values index
// the shared images, and a toggle picks one image of each pair.
enum {
    R_OF_VECTOR = 0,
    R_OF_SCD = 1,
    R_DILATED_DEPTH = 2, // and 3
    R_DILATED_MV = 4,    // and 5
    R_PREV_DEPTH = 6,    // and 7
    R_COUNT = 8,
};

typedef struct Img {
    VkImage img;
    VmaAllocation mem;
} Img;

// A zeroed Fg is the empty state: destroying it returns at once and clearing it frees nothing.
typedef struct Fg {
    bool live;
    uint32_t w, h;   // display size
    uint32_t rw, rh; // largest render size
    // The shared images are made and looked up through shared, while both effect contexts run on
    // iface.
    FfxInterface shared, iface;
    void *scratch_shared, *scratch;
    uint32_t shared_id;
    FfxOpticalflowContext of;
    FfxFrameInterpolationContext fi;
    // Each flag is set right after its creation succeeds and tells fg_destroy what there is to
    // release.
    bool of_live, fi_live, shared_live;
    FfxResourceInternal res[R_COUNT];
    // How many leading entries of res were created; a failed creation is not counted.
    uint32_t n_res;
    // 0 or 1, flipped once per recording, so the other image of each pair is left as the previous
    // recording had it.
    uint32_t toggle;
    uint64_t frame_id;
    Img hudless, out;
    // Set until the first recording, which still has to move the two pictures out of the undefined
    // layout.
    bool fresh;
    // Marks a trial instance, whose build leaves the memory line out of the log.
    bool check;
} Fg;

static Fg G;

// Returns 0 so that a caller can log and fail in one statement.
static int fg_failed(const char *what, FfxErrorCode e)
{
    rt_log("vk: FSR: %s failed (%#x)", what, (unsigned)e);
    return 0;
}

// On failure the picture goes back to null handles, which free_picture skips, so cleanup can run
// over a half-built instance.
static int make_picture(const VkCtx *c, uint32_t w, uint32_t h, VkImageUsageFlags usage, Img *out)
{
    if (vk_image_2d(c->vma, VK_FORMAT_R8G8B8A8_UNORM, w, h, 1, usage, &out->img, &out->mem) ==
        VK_SUCCESS)
        return 1;
    *out = Img();
    rt_log("vk: frame generation: no memory for a %ux%u picture", w, h);
    return 0;
}

static void free_picture(const VkCtx *c, Img *im)
{
    if (im->img)
        vmaDestroyImage(c->vma, im->img, im->mem);
    *im = Img();
}

static int fg_contexts(Fg *g, uint32_t w, uint32_t h, uint32_t rw, uint32_t rh)
{
    FfxErrorCode e =
        g->shared.fpCreateBackendContext(&g->shared, FFX_EFFECT_SHAREDAPIBACKEND, &g->shared_id);
    if (e != FFX_OK)
        return fg_failed("frame generation's shared context", e);
    g->shared_live = true;
    FfxOpticalflowContextDescription od = {};
    od.backendInterface = g->iface;
    od.flags = 0;
    od.resolution = {w, h};
    if ((e = ffxOpticalflowContextCreate(&g->of, &od)) != FFX_OK)
        return fg_failed("the optical flow context", e);
    g->of_live = true;
    FfxFrameInterpolationContextDescription fd = {};
    fd.backendInterface = g->iface;
    fd.flags = 0;
    fd.maxRenderSize = {rw, rh};
    fd.displaySize = {w, h};
    // Matches the format make_picture gives the instance's own pictures.
    fd.backBufferFormat = ffxGetSurfaceFormatVK(VK_FORMAT_R8G8B8A8_UNORM);
    fd.previousInterpolationSourceFormat = fd.backBufferFormat;
    if ((e = ffxFrameInterpolationContextCreate(&g->fi, &fd)) != FFX_OK)
        return fg_failed("the frame interpolation context", e);
    g->fi_live = true;
    return 1;
}

static int fg_resources(Fg *g)
{
    FfxOpticalflowSharedResourceDescriptions od;
    FfxErrorCode e = ffxOpticalflowGetSharedResourceDescriptions(&g->of, &od);
    if (e != FFX_OK)
        return fg_failed("the optical flow's descriptions", e);
    FfxFrameInterpolationSharedResourceDescriptions fd;
    if ((e = ffxFrameInterpolationGetSharedResourceDescriptions(&g->fi, &fd)) != FFX_OK)
        return fg_failed("the frame interpolation's descriptions", e);
    // Indexed by the R_ values, so the order must follow the enum. A doubled line gives both
    // images of a pair the same description, as entries 2 and 3 do for the dilated depth.
    const FfxCreateResourceDescription *order[R_COUNT] = {
        &od.opticalFlowVector,
        &od.opticalFlowSCD,
        &fd.dilatedDepth,
        &fd.dilatedDepth,
        &fd.dilatedMotionVectors,
        &fd.dilatedMotionVectors,
        &fd.reconstructedPrevNearestDepth,
        &fd.reconstructedPrevNearestDepth,
    };
    for (g->n_res = 0; g->n_res < R_COUNT; g->n_res++) {
        e = g->shared.fpCreateResource(&g->shared, order[g->n_res], g->shared_id,
                                       &g->res[g->n_res]);
        if (e != FFX_OK)
            return fg_failed("frame generation's shared image", e);
    }
    return 1;
}

static int fg_build(Fg *g, const VkCtx *c, uint32_t w, uint32_t h, uint32_t rw, uint32_t rh)
{
    // The shared back end serves one context, the other serves two: optical flow and frame
    // interpolation. The chain stops at the first failure, and the contexts must exist before
    // fg_resources can ask them for descriptions.
    if (!ffx_make_backend(c, &g->shared, &g->scratch_shared, 1) ||
        !ffx_make_backend(c, &g->iface, &g->scratch, 2) || !fg_contexts(g, w, h, rw, rh) ||
        !fg_resources(g))
        return 0;
    // Both pictures can be copied and sampled; the output also needs storage usage because the
    // interpolation gets it as a UAV.
    const VkImageUsageFlags copy = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                   VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (!make_picture(c, w, h, copy, &g->hudless) ||
        !make_picture(c, w, h, copy | VK_IMAGE_USAGE_STORAGE_BIT, &g->out))
        return 0;
    if (!g->check) {
        FfxEffectMemoryUsage om = {}, fm = {};
        ffxOpticalflowContextGetGpuMemoryUsage(&g->of, &om);
        ffxFrameInterpolationContextGetGpuMemoryUsage(&g->fi, &fm);
        // 8 bytes a pixel cover the two pictures at 4 bytes each: 1920x1080 adds 16,588,800 bytes,
        // about 15.8 MiB.
        uint64_t bytes = om.totalUsageInBytes + fm.totalUsageInBytes + 8ull * w * h;
        rt_log("vk: frame generation (FSR 3.1.4, built in): %ux%u from scenes up to %ux%u, %.1f "
               "MiB of GPU memory; %s makes the pictures: a blend of two frames, not AMD's "
               "frame interpolation",
               w, h, rw, rh, ffx_mib(bytes), ffx_layer_kind);
    }
    g->w = w;
    g->h = h;
    g->rw = rw;
    g->rh = rh;
    return 1;
}

// Host memory and the allocator's pictures: what is left once the Vulkan objects the SDK made
// are gone.
static void fg_clear(Fg *g, const VkCtx *c)
{
    free_picture(c, &g->hudless);
    free_picture(c, &g->out);
    free(g->scratch_shared);
    free(g->scratch);
    // The flag is carried over the reset, so a trial instance stays one.
    bool check = g->check;
    *g = Fg();
    g->check = check;
}

// The instance must be blank on entry, because the build overwrites its handles without releasing
// them.
static int fg_create(Fg *g, const VkCtx *c, uint32_t w, uint32_t h, uint32_t rw, uint32_t rh)
{
    ffx_track_begin(c->device);
    // The tracker has the last word: it also answers 0 when the build reported success but a
    // tracked call failed on the way.
    int ok = ffx_track_end(fg_build(g, c, w, h, rw, rh));
    if (!ok) {
        fg_clear(g, c);
        return 0;
    }
    g->live = true;
    g->fresh = true;
    return 1;
}

// The GPU must be done with the instance before this runs; nothing here waits for it.
static void fg_destroy(Fg *g)
{
    VkCtx *c = vk_ctx();
    if (!g->live)
        return;
    if (!c) {
        // The device is gone and its objects with it; only host memory is left.
        free(g->scratch_shared);
        free(g->scratch);
        *g = Fg();
        return;
    }
    // Teardown mirrors creation: the shared images go while their back end still exists, then the
    // two contexts, then the shared back end, and last the scratch memory.
    for (uint32_t i = g->n_res; i-- > 0;)
        g->shared.fpDestroyResource(&g->shared, g->res[i], g->shared_id);
    if (g->fi_live)
        ffxFrameInterpolationContextDestroy(&g->fi);
    if (g->of_live)
        ffxOpticalflowContextDestroy(&g->of);
    if (g->shared_live)
        g->shared.fpDestroyBackendContext(&g->shared, g->shared_id);
    fg_clear(g, c);
}

// The old instance goes first, so after a failed creation there is none and the fit test answers
// 0. The rebuild in vk_fg.cpp waits for an idle device under the queue lock before calling this.
int vk_ffx_fg_create(VkCtx *c, uint32_t w, uint32_t h, uint32_t rw, uint32_t rh)
{
    fg_destroy(&G);
    return fg_create(&G, c, w, h, rw, rh);
}

void vk_ffx_fg_destroy(void)
{
    fg_destroy(&G);
}

void vk_ffx_fg_lost(void)
{
    // With a width of 0 the fit test fails for any real picture size, which forces a rebuild. The
    // live flag and the handles stay, so that fg_destroy can still release everything.
    G.w = 0;
}

int vk_ffx_fg_check(VkCtx *c)
{
    // A local instance leaves G untouched. If its creation fails it is not live, and fg_destroy
    // has nothing to do.
    Fg t = {};
    t.check = true;
    int ok = fg_create(&t, c, 640, 360, 320, 180);
    fg_destroy(&t);
    return ok;
}

// The display size must match exactly, but the render size may be smaller. An instance for
// 1920x1080 with scenes up to 1920x1080 takes a 1280x720 scene, but not a 2560x1440 display.
int vk_ffx_fg_fits(uint32_t w, uint32_t h, uint32_t rw, uint32_t rh)
{
    return G.live && G.w == w && G.h == h && rw <= G.rw && rh <= G.rh;
}

static void full_barrier(VkCommandBuffer cb)
{
    rec_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// Coming from the undefined layout discards the contents, so this may run only before a picture's
// first use.
static void first_use(VkCommandBuffer cb, VkImage img)
{
    rec_colour_barrier(cb, img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// The HUD-less scene over the instance's picture, at the display size.
static void copy_hudless(Fg *g, VkCommandBuffer cb, const VkFsrFrame *fr)
{
    // Source and target rectangles are equal, so nearest filtering takes pixel for pixel, while a
    // blit can still convert the colour format. The first offsets stay zero from the initialiser.
    VkImageBlit region = {};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.srcOffsets[1] = region.dstOffsets[1] = {(int32_t)g->w, (int32_t)g->h, 1};
    rc_vkCmdBlitImage(cb, fr->hudless, VK_IMAGE_LAYOUT_GENERAL, g->hudless.img,
                      VK_IMAGE_LAYOUT_GENERAL, 1, &region, VK_FILTER_NEAREST);
}

static FfxErrorCode fg_prepare(Fg *g, VkCommandBuffer cb, const VkFsrFrame *fr, float ms)
{
    FfxFrameInterpolationPrepareDescription p = {};
    p.commandList = ffxGetCommandListVK(cb);
    p.renderSize = {fr->rw, fr->rh};
    p.jitterOffset = {fr->jitter[0], fr->jitter[1]};
    p.motionVectorScale = {1.0f, 1.0f};
    p.frameTimeDelta = ms;
    p.cameraNear = fr->near_z;
    p.cameraFar = fr->far_z;
    p.viewSpaceToMetersFactor = 1.0f;
    p.cameraFovAngleVertical = fr->fov;
    p.depth = ffx_image(fr->depth, VK_FORMAT_R32_SFLOAT, fr->rw, fr->rh,
                        FFX_RESOURCE_USAGE_READ_ONLY, FFX_RESOURCE_STATE_COMPUTE_READ, L"FG_Depth");
    p.motionVectors =
        ffx_image(fr->motion, VK_FORMAT_R16G16B16A16_SFLOAT, fr->rw, fr->rh,
                  FFX_RESOURCE_USAGE_READ_ONLY, FFX_RESOURCE_STATE_COMPUTE_READ, L"FG_Motion");
    // Raised here and only read by fg_interpolate, so both calls of one recording carry the same
    // number.
    p.frameID = ++g->frame_id;
    p.dilatedDepth = g->shared.fpGetResource(&g->shared, g->res[R_DILATED_DEPTH + g->toggle]);
    p.dilatedMotionVectors = g->shared.fpGetResource(&g->shared, g->res[R_DILATED_MV + g->toggle]);
    p.reconstructedPrevDepth =
        g->shared.fpGetResource(&g->shared, g->res[R_PREV_DEPTH + g->toggle]);
    return ffxFrameInterpolationPrepare(&g->fi, &p);
}

// Fills the vector and scene-change images that fg_interpolate reads, so it has to be recorded
// before it. These two are not doubled; each recording uses the same pair.
static FfxErrorCode fg_flow(Fg *g, VkCommandBuffer cb, const FfxResource &hudless, int reset)
{
    FfxOpticalflowDispatchDescription o = {};
    o.commandList = ffxGetCommandListVK(cb);
    o.color = hudless;
    o.opticalFlowVector = g->shared.fpGetResource(&g->shared, g->res[R_OF_VECTOR]);
    o.opticalFlowSCD = g->shared.fpGetResource(&g->shared, g->res[R_OF_SCD]);
    o.reset = reset != 0;
    o.backbufferTransferFunction = 0;
    o.minMaxLuminance = {0.0f, 0.0f};
    return ffxOpticalflowContextDispatch(&g->of, &o);
}

static FfxErrorCode fg_interpolate(Fg *g, VkCommandBuffer cb, const VkFsrFrame *fr, VkImage win,
                                   VkFormat fmt, const FfxResource &hudless, float ms, int reset)
{
    FfxFrameInterpolationDispatchDescription d = {};
    d.commandList = ffxGetCommandListVK(cb);
    d.displaySize = {g->w, g->h};
    d.renderSize = {fr->rw, fr->rh};
    // The window image is described with the instance's display size, so the caller must pass one
    // of that size; vk_fg.cpp compares them beforehand.
    d.currentBackBuffer = ffx_image(win, fmt, g->w, g->h, FFX_RESOURCE_USAGE_READ_ONLY,
                                    FFX_RESOURCE_STATE_GENERIC_READ, L"FG_Color");
    d.currentBackBuffer_HUDLess = hudless;
    d.output = ffx_image(g->out.img, VK_FORMAT_R8G8B8A8_UNORM, g->w, g->h, FFX_RESOURCE_USAGE_UAV,
                         FFX_RESOURCE_STATE_UNORDERED_ACCESS, L"FG_Output");
    d.interpolationRect = {0, 0, (int32_t)g->w, (int32_t)g->h};
    d.opticalFlowVector = g->shared.fpGetResource(&g->shared, g->res[R_OF_VECTOR]);
    d.opticalFlowSceneChangeDetection = g->shared.fpGetResource(&g->shared, g->res[R_OF_SCD]);
    // One entry per block of 8x8 pixels: 1920x1080 gives 240x135. The divisor has to agree with
    // the block size given below.
    d.opticalFlowBufferSize = {g->w / 8, g->h / 8};
    d.opticalFlowScale = {1.0f / (float)g->w, 1.0f / (float)g->h};
    d.opticalFlowBlockSize = 8;
    d.cameraNear = fr->near_z;
    d.cameraFar = fr->far_z;
    d.cameraFovAngleVertical = fr->fov;
    d.viewSpaceToMetersFactor = 1.0f;
    d.frameTimeDelta = ms;
    d.reset = reset != 0;
    d.backBufferTransferFunction = 0;
    d.minMaxLuminance[0] = 0.0f;
    d.minMaxLuminance[1] = 1.0f;
    d.frameID = g->frame_id;
    // The toggle has not moved since fg_prepare, so these are the images it was given for this
    // frame.
    d.dilatedDepth = g->shared.fpGetResource(&g->shared, g->res[R_DILATED_DEPTH + g->toggle]);
    d.dilatedMotionVectors = g->shared.fpGetResource(&g->shared, g->res[R_DILATED_MV + g->toggle]);
    d.reconstructedPrevDepth =
        g->shared.fpGetResource(&g->shared, g->res[R_PREV_DEPTH + g->toggle]);
    return ffxFrameInterpolationDispatch(&g->fi, &d);
}

// Returns the output picture in the general layout, or null when the instance does not fit or an
// SDK call fails. Commands recorded before such a failure stay in the command buffer.
VkImage vk_ffx_fg_record(VkCommandBuffer cb, const VkFsrFrame *fr, VkImage win, VkFormat fmt,
                         int reset)
{
    Fg *g = &G;
    if (!fr || !vk_ffx_fg_fits(fr->ow, fr->oh, fr->rw, fr->rh))
        return VK_NULL_HANDLE;
    // Makes earlier writes to the scene's images visible to the blit; the barrier after the copy
    // does the same for the effects.
    full_barrier(cb);
    if (g->fresh) {
        first_use(cb, g->hudless.img);
        first_use(cb, g->out.img);
        g->fresh = false;
        // New pictures hold no earlier frame, so history is dropped whatever the caller asked for.
        reset = 1;
    }
    copy_hudless(g, cb, fr);
    full_barrier(cb);
    // Zero, negative, NaN and times of 100 ms or more are replaced by 16.7 ms, about one frame at
    // 60 Hz.
    float ms = fr->frame_ms > 0.0f && fr->frame_ms < 100.0f ? fr->frame_ms : 16.7f;
    g->toggle ^= 1;
    FfxResource hudless =
        ffx_image(g->hudless.img, VK_FORMAT_R8G8B8A8_UNORM, g->w, g->h,
                  FFX_RESOURCE_USAGE_READ_ONLY, FFX_RESOURCE_STATE_GENERIC_READ, L"FG_Hudless");
    FfxErrorCode e = fg_prepare(g, cb, fr, ms);
    if (e == FFX_OK)
        e = fg_flow(g, cb, hudless, reset);
    if (e == FFX_OK)
        e = fg_interpolate(g, cb, fr, win, fmt, hudless, ms, reset);
    // Recorded even after a failure, so later commands are ordered behind whatever the effects did
    // record.
    full_barrier(cb);
    if (e != FFX_OK) {
        rt_log("vk: frame generation: the built-in interpolation failed (%#x)", (unsigned)e);
        return VK_NULL_HANDLE;
    }
    return g->out.img;
}
