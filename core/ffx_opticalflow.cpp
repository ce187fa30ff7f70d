// Our stand-in for the FidelityFX SDK's optical flow: the SDK's context calls and shared
// resources; a dispatch finds no motion and no scene change (it clears both resources), so the
// interpolation that reads them blends the pictures where they are.
#include <new>
#include <string.h>

#include "core/ffx_effects.h"
#include "core/ffx_internal.h"

// Keeps the optical flow's state in a small record built inside the caller's context memory.
// Create checks the description, makes a back-end context and only then places the record; the
// other calls reach it through of_of, which refuses a context that is not live. The shared
// resources are only described here, and dispatch takes them back as images. Dispatch records
// commands into the caller's command buffer and submits nothing. Destroy releases the back-end
// context and zeroes the memory.
typedef struct Of {
    FfxInterface iface;
    uint32_t id;
    FfxDimensions2D resolution;
} Of;
// The record is placed in the caller's opaque context, so growing it past that memory must stop
// the build.
static_assert(sizeof(Of) <= sizeof(FfxOpticalflowContext), "context record too small");

// The optical flow holds one vector per 8 x 8 block; the scene-change detection three words.
enum { BLOCK = 8, SCD_WORDS = 3 };

// Gives NULL for a null context and for a zeroed one, as a failed create or a destroy leaves it; a
// live record has a scratchBuffer, since create insists on one.
static Of *of_of(FfxOpticalflowContext *ctx)
{
    Of *o = (Of *)ctx;
    return ctx && o->iface.scratchBuffer ? o : NULL;
}

FfxErrorCode ffxOpticalflowContextCreate(FfxOpticalflowContext *ctx,
                                         const FfxOpticalflowContextDescription *desc)
{
    if (!ctx || !desc || !desc->backendInterface.scratchBuffer ||
        !desc->backendInterface.fpCreateBackendContext)
        return FFX_ERROR_INVALID_POINTER;
    // Zeroed before the remaining checks, so a create that fails from here on leaves a context
    // that of_of refuses.
    memset(ctx, 0, sizeof(*ctx));
    if (!desc->resolution.width || !desc->resolution.height)
        return FFX_ERROR_INVALID_ARGUMENT;
    Of o = {};
    o.iface = desc->backendInterface;
    o.resolution = desc->resolution;
    FfxErrorCode e = o.iface.fpCreateBackendContext(&o.iface, FFX_EFFECT_OPTICALFLOW, &o.id);
    if (e == FFX_OK)
        new (ctx) Of(o);
    return e;
}

FfxErrorCode
ffxOpticalflowGetSharedResourceDescriptions(FfxOpticalflowContext *ctx,
                                            FfxOpticalflowSharedResourceDescriptions *out)
{
    Of *o = of_of(ctx);
    if (!o || !out)
        return FFX_ERROR_INVALID_POINTER;
    // Rounds up so that a partial block at the edge still gets a vector: 1920 x 1080 gives 240 x
    // 135, and a height of 1081 gives 136.
    FfxDimensions2D blocks = {(o->resolution.width + BLOCK - 1) / BLOCK,
                              (o->resolution.height + BLOCK - 1) / BLOCK};
    out->opticalFlowVector =
        ffxvk_texture(FFX_SURFACE_FORMAT_R16G16_FLOAT, blocks, L"OPTICALFLOW_Result");
    out->opticalFlowSCD =
        ffxvk_texture(FFX_SURFACE_FORMAT_R32_UINT, {SCD_WORDS, 1}, L"OPTICALFLOW_SCDOutput");
    return FFX_OK;
}

FfxErrorCode ffxOpticalflowContextGetGpuMemoryUsage(FfxOpticalflowContext *ctx,
                                                    FfxEffectMemoryUsage *out)
{
    Of *o = of_of(ctx);
    return o ? ffxvk_memory_usage(&o->iface, o->id, out) : FFX_ERROR_INVALID_POINTER;
}

// Clears a whole resource to zero; what it held is dropped (it may still be UNDEFINED).
static void clear(const FfxInterface *iface, VkCommandBuffer cb, const FfxResource *r)
{
    FfxVkBackend *b = ffxvk_backend(iface);
    VkImageMemoryBarrier ib = {};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // Any earlier access, from any stage, must finish before the clear writes.
    ib.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    ib.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // UNDEFINED is valid as the old layout whatever layout the image is in, so the caller need not
    // say; GENERAL is one the clear command accepts.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = (VkImage)r->resource;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    b->fn.CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             0, 0, NULL, 0, NULL, 1, &ib);
    // All bits zero read as 0 in both the float vectors and the unsigned scene-change words, so
    // one value serves both.
    VkClearColorValue zero = {};
    b->fn.CmdClearColorImage(cb, ib.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &ib.subresourceRange);
}

FfxErrorCode ffxOpticalflowContextDispatch(FfxOpticalflowContext *ctx,
                                           const FfxOpticalflowDispatchDescription *d)
{
    Of *o = of_of(ctx);
    if (!o || !d || !d->commandList)
        return FFX_ERROR_INVALID_POINTER;
    // The colour image is required although nothing below reads it.
    if (!d->color.resource || !d->opticalFlowVector.resource || !d->opticalFlowSCD.resource)
        return FFX_ERROR_INVALID_ARGUMENT;
    VkCommandBuffer cb = (VkCommandBuffer)d->commandList;
    clear(&o->iface, cb, &d->opticalFlowVector);
    clear(&o->iface, cb, &d->opticalFlowSCD);
    ffxvk_barrier(&o->iface, cb);
    return FFX_OK;
}

FfxErrorCode ffxOpticalflowContextDestroy(FfxOpticalflowContext *ctx)
{
    Of *o = of_of(ctx);
    if (!o)
        return FFX_ERROR_INVALID_POINTER;
    // The interface passed here lies inside the record being wiped, so the helper uses it before
    // it zeroes ctx.
    return ffxvk_context_destroy(&o->iface, o->id, ctx, sizeof(*ctx));
}
