// Our stand-in for the FidelityFX SDK's frame interpolation: the SDK's context calls and shared
// resources, and one compute pass (the program's shader for the interpolation pass) that writes
// the even blend of the previous back buffer and the current one and keeps the current one for
// the next frame. The prepare step checks its inputs and records nothing: the blend uses neither
// depth nor motion.
#include <new>
#include <string.h>

#include "core/ffx_effects.h"
#include "core/ffx_internal.h"

// This number picks the shader when the pass is created. Running the pass takes its index in the
// context instead, which is 0 because it is the first one added.
enum { PASS_INTERPOLATION = 6 };
// The context's own images: the previous interpolation source and a copy of the current one.
enum { IMG_PREVIOUS = 0, IMG_CURRENT = 1, IMG_N = 2 };

typedef struct Fi {
    // A copy of the caller's interface record. Its scratchBuffer doubles as the sign of a live
    // context, see fi_of.
    FfxInterface iface;
    uint32_t id;
    // max_render is a limit for render sizes, while display must be matched exactly.
    FfxDimensions2D max_render, display;
    FfxSurfaceFormat back_format;
    FfxResourceInternal img[IMG_N];
} Fi;
static_assert(sizeof(Fi) <= sizeof(FfxFrameInterpolationContext), "context record too small");

// The constants of the blend pass (the shader's block "Blend").
typedef struct BlendConsts {
    // The fields lie at bytes 0, 8 and 16, 20 bytes in all, and must keep the order and types of
    // the shader's block. The back end has room for 256 bytes per pass and frame.
    int32_t origin[2];
    uint32_t size[2];
    uint32_t reset;
} BlendConsts;

// Gives the state laid over the caller's record, or null for a null pointer or a zeroed record.
// Create refuses an interface without scratch memory, so a live context cannot look empty.
static Fi *fi_of(FfxFrameInterpolationContext *ctx)
{
    Fi *f = (Fi *)ctx;
    return ctx && f->iface.scratchBuffer ? f : NULL;
}

static FfxErrorCode make_images(Fi *f, const FfxFrameInterpolationContextDescription *desc)
{
    // The order must follow IMG_PREVIOUS and IMG_CURRENT, since entry i becomes img[i].
    FfxCreateResourceDescription d[IMG_N] = {
        ffxvk_texture(desc->previousInterpolationSourceFormat, desc->displaySize,
                      L"FI_PreviousInterpolationSource"),
        ffxvk_texture(desc->backBufferFormat, desc->displaySize, L"FI_CurrentInterpolationSource"),
    };
    for (int i = 0; i < IMG_N; i++) {
        // On failure the images already made are left to the caller, which destroys the whole
        // back-end context.
        FfxErrorCode e = f->iface.fpCreateResource(&f->iface, &d[i], f->id, &f->img[i]);
        if (e != FFX_OK)
            return e;
    }
    return FFX_OK;
}

// Builds the state in a local and moves it into the record only when every step has worked. A live
// context must be destroyed first, because its record is cleared here and its back-end id would be
// lost.
FfxErrorCode ffxFrameInterpolationContextCreate(FfxFrameInterpolationContext *ctx,
                                                const FfxFrameInterpolationContextDescription *desc)
{
    if (!ctx || !desc || !desc->backendInterface.scratchBuffer ||
        !desc->backendInterface.fpCreateBackendContext)
        return FFX_ERROR_INVALID_POINTER;
    // Cleared before the remaining checks, so that a create that fails from here on leaves a
    // record the other calls refuse.
    memset(ctx, 0, sizeof(*ctx));
    if (!desc->maxRenderSize.width || !desc->maxRenderSize.height || !desc->displaySize.width ||
        !desc->displaySize.height)
        return FFX_ERROR_INVALID_ARGUMENT;
    // The blend reads and writes both pictures as storage images of four 8-bit channels.
    if (desc->backBufferFormat != FFX_SURFACE_FORMAT_R8G8B8A8_UNORM ||
        desc->previousInterpolationSourceFormat != FFX_SURFACE_FORMAT_R8G8B8A8_UNORM)
        return FFX_ERROR_INVALID_ENUM;
    Fi f = {};
    f.iface = desc->backendInterface;
    f.max_render = desc->maxRenderSize;
    f.display = desc->displaySize;
    f.back_format = desc->backBufferFormat;
    // Fills in f.id, which the pass and the images below are made under; a failure here leaves
    // nothing to destroy.
    FfxErrorCode e = f.iface.fpCreateBackendContext(&f.iface, FFX_EFFECT_FRAMEINTERPOLATION, &f.id);
    if (e != FFX_OK)
        return e;
    e = ffxvk_pass_create(&f.iface, f.id, PASS_INTERPOLATION, 0);
    if (e == FFX_OK)
        e = make_images(&f, desc);
    if (e != FFX_OK) {
        f.iface.fpDestroyBackendContext(&f.iface, f.id);
        return e;
    }
    // Placement new starts the life of an Fi in the caller's storage; no heap memory is involved.
    new (ctx) Fi(f);
    return FFX_OK;
}

FfxErrorCode ffxFrameInterpolationGetSharedResourceDescriptions(
    FfxFrameInterpolationContext *ctx, FfxFrameInterpolationSharedResourceDescriptions *out)
{
    Fi *f = fi_of(ctx);
    if (!f || !out)
        return FFX_ERROR_INVALID_POINTER;
    out->dilatedDepth =
        ffxvk_texture(FFX_SURFACE_FORMAT_R32_FLOAT, f->max_render, L"FI_DilatedDepth");
    out->dilatedMotionVectors =
        ffxvk_texture(FFX_SURFACE_FORMAT_R16G16_FLOAT, f->max_render, L"FI_DilatedMVs");
    out->reconstructedPrevNearestDepth =
        ffxvk_texture(FFX_SURFACE_FORMAT_R32_UINT, f->max_render, L"FI_ReconstructedDepth");
    return FFX_OK;
}

// The figure covers the context's two display-size pictures and its constants, not the shared
// images the caller makes. At 1920x1080 the pictures alone need 2 x 1920 x 1080 x 4 = 16,588,800
// bytes.
FfxErrorCode ffxFrameInterpolationContextGetGpuMemoryUsage(FfxFrameInterpolationContext *ctx,
                                                           FfxEffectMemoryUsage *out)
{
    Fi *f = fi_of(ctx);
    return f ? ffxvk_memory_usage(&f->iface, f->id, out) : FFX_ERROR_INVALID_POINTER;
}

static int fits(const Fi *f, FfxDimensions2D render)
{
    return render.width && render.height && render.width <= f->max_render.width &&
           render.height <= f->max_render.height;
}

FfxErrorCode ffxFrameInterpolationPrepare(FfxFrameInterpolationContext *ctx,
                                          const FfxFrameInterpolationPrepareDescription *d)
{
    Fi *f = fi_of(ctx);
    if (!f || !d || !d->commandList)
        return FFX_ERROR_INVALID_POINTER;
    if (!fits(f, d->renderSize) || !d->depth.resource || !d->motionVectors.resource ||
        !d->dilatedDepth.resource || !d->dilatedMotionVectors.resource ||
        !d->reconstructedPrevDepth.resource)
        return FFX_ERROR_INVALID_ARGUMENT;
    return FFX_OK;
}

// Copies the current back buffer (any format the device blits from) into the context's image.
static void take_current(const Fi *f, VkCommandBuffer cb, const FfxResource *back, FfxVkImage *cur)
{
    FfxVkBackend *b = ffxvk_backend(&f->iface);
    // The blit names GENERAL as the target's layout, so a fresh image, still UNDEFINED, has to be
    // changed over first.
    ffxvk_ready(&f->iface, cb, cur);
    VkImageBlit region = {};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The first offsets stay 0. Both regions have the same size, so the nearest filter takes pixel
    // for pixel and only the format can change. The depth of 1 is what Vulkan asks for 2D images.
    region.srcOffsets[1] =
        region.dstOffsets[1] = {(int32_t)f->display.width, (int32_t)f->display.height, 1};
    // Makes the blit wait for the drawing into the back buffer and for the last frame's reads of
    // this copy.
    ffxvk_barrier(&f->iface, cb);
    b->fn.CmdBlitImage(cb, (VkImage)back->resource, ffxvk_layout(back->state), cur->img,
                       VK_IMAGE_LAYOUT_GENERAL, 1, &region, VK_FILTER_NEAREST);
}

FfxErrorCode ffxFrameInterpolationDispatch(FfxFrameInterpolationContext *ctx,
                                           const FfxFrameInterpolationDispatchDescription *d)
{
    Fi *f = fi_of(ctx);
    if (!f || !d || !d->commandList)
        return FFX_ERROR_INVALID_POINTER;
    const FfxRect2D &r = d->interpolationRect;
    // Everything is checked before the first command is recorded, so a refused call leaves the
    // command buffer and the frame count as they were.
    if (d->displaySize.width != f->display.width || d->displaySize.height != f->display.height ||
        !fits(f, d->renderSize) || !d->currentBackBuffer.resource || !d->output.resource ||
        r.left < 0 || r.top < 0 || r.width <= 0 || r.height <= 0 ||
        (uint32_t)(r.left + r.width) > f->display.width ||
        (uint32_t)(r.top + r.height) > f->display.height)
        return FFX_ERROR_INVALID_ARGUMENT;
    FfxVkSlot *s = ffxvk_slot(&f->iface, f->id);
    FfxVkImage *prev = &s->res[f->img[IMG_PREVIOUS].internalIndex % FFXVK_MAX_RESOURCES];
    FfxVkImage *cur = &s->res[f->img[IMG_CURRENT].internalIndex % FFXVK_MAX_RESOURCES];
    VkCommandBuffer cb = (VkCommandBuffer)d->commandList;
    // A fresh previous picture holds nothing to blend with.
    int reset = d->reset || prev->fresh;
    // Comes before the pass, which makes new views for this frame. A context has 8 frame slots, so
    // the ninth dispatch reuses the first one's, and the GPU must have finished that dispatch by
    // then.
    ffxvk_frame_begin(&f->iface, f->id);
    take_current(f, cb, &d->currentBackBuffer, cur);
    // Turns the context's handles into the resource form the bindings take; the back end can still
    // recognise them as its own images.
    FfxResource previous = f->iface.fpGetResource(&f->iface, f->img[IMG_PREVIOUS]);
    FfxResource current = f->iface.fpGetResource(&f->iface, f->img[IMG_CURRENT]);
    BlendConsts c = {{r.left, r.top}, {(uint32_t)r.width, (uint32_t)r.height}, (uint32_t)reset};
    // Bindings are matched to the shader by these names, not by position, so a renamed shader
    // variable must be renamed here too.
    const FfxVkBind binds[] = {
        {"rw_previous", &previous}, {"r_current", &current}, {"rw_output", &d->output}};
    // One group covers 8 pixels each way, rounded up so the right and bottom edges are not lost:
    // 1080 rows give 1087 / 8 = 135 groups, 1081 rows give 136.
    return ffxvk_pass_run(&f->iface, f->id, 0, cb, binds, 3, &c, sizeof(c),
                          ((uint32_t)r.width + 7) / 8, ((uint32_t)r.height + 7) / 8);
}

FfxErrorCode ffxFrameInterpolationContextDestroy(FfxFrameInterpolationContext *ctx)
{
    Fi *f = fi_of(ctx);
    if (!f)
        return FFX_ERROR_INVALID_POINTER;
    // The record is cleared as well, so a second destroy returns FFX_ERROR_INVALID_POINTER.
    return ffxvk_context_destroy(&f->iface, f->id, ctx, sizeof(*ctx));
}
