// Our stand-in for the FidelityFX SDK's FSR 3 upscaler: the SDK's context calls and shared
// resources, and one compute pass (the program's shader for the accumulate pass) that scales the
// render area of the colour input to the output size with a bilinear filter. It reads neither
// depth nor motion and accumulates nothing over frames.
#include <new>
#include <string.h>

#include "core/ffx_effects.h"
#include "core/ffx_internal.h"

// The pass of the effect's shader table this layer runs.
enum { PASS_ACCUMULATE = 6 };
// The 16-bit permutation flag of the shader options.
enum { OPTION_FP16 = 1u << 7 };

// What create keeps from the description: a copy of the interface, the id of the back-end context,
// the two size limits that dispatch checks against, and the message callback.
typedef struct Up {
    FfxInterface iface;
    uint32_t id;
    uint32_t flags;
    FfxDimensions2D max_render, max_upscale;
    FfxMessageCallback say;
} Up;
// The record is built in the caller's opaque context and must fit there.
static_assert(sizeof(Up) <= sizeof(FfxFsr3UpscalerContext), "context record too small");

// The constants of the scale pass (the shader's block "Scale").
typedef struct ScaleConsts {
    // Six floats without padding, 24 bytes, passed to the pass as they lie here; order and types
    // must stay in step with the shader's block. The source size is that of the whole colour
    // image, of which the render area may be only a part.
    float src_size[2];
    float render_size[2];
    float out_size[2];
} ScaleConsts;

// Tells a live context from a zeroed one by its scratchBuffer, which create requires to be
// non-null; a null context gives NULL too.
static Up *up_of(FfxFsr3UpscalerContext *ctx)
{
    Up *u = (Up *)ctx;
    return ctx && u->iface.scratchBuffer ? u : NULL;
}

// Builds everything in a local record and copies it into ctx as the last step, so any failure
// after the pointer checks leaves ctx zeroed and up_of refuses it.
FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext *ctx,
                                          const FfxFsr3UpscalerContextDescription *desc)
{
    if (!ctx || !desc || !desc->backendInterface.scratchBuffer ||
        !desc->backendInterface.fpCreateBackendContext)
        return FFX_ERROR_INVALID_POINTER;
    memset(ctx, 0, sizeof(*ctx));
    if (!desc->maxRenderSize.width || !desc->maxRenderSize.height || !desc->maxUpscaleSize.width ||
        !desc->maxUpscaleSize.height)
        return FFX_ERROR_INVALID_ARGUMENT;
    Up u = {};
    u.iface = desc->backendInterface;
    u.flags = desc->flags;
    u.max_render = desc->maxRenderSize;
    u.max_upscale = desc->maxUpscaleSize;
    u.say = desc->fpMessage;
    FfxErrorCode e = u.iface.fpCreateBackendContext(&u.iface, FFX_EFFECT_FSR3UPSCALER, &u.id);
    if (e != FFX_OK)
        return e;
    bool wave64 = false;
    ffxIsWave64(FFX_EFFECT_FSR3UPSCALER, 0, wave64);
    // The 16-bit shader variant is asked for only if the device has the features, as
    // ffxGetInterfaceVK found them; options is then 128, otherwise 0.
    uint32_t options = ffxvk_backend(&u.iface)->fp16 ? OPTION_FP16 : 0;
    e = ffxvk_pass_create(&u.iface, u.id, PASS_ACCUMULATE, options);
    if (e != FFX_OK) {
        ffxvk_say(u.say, FFX_MESSAGE_TYPE_ERROR, "the upscaler's pass could not be built");
        // The id exists only in the local record so far, so the back-end context must be released
        // here or its slot would stay taken.
        u.iface.fpDestroyBackendContext(&u.iface, u.id);
        return e;
    }
    new (ctx) Up(u);
    return FFX_OK;
}

FfxErrorCode
ffxFsr3UpscalerGetSharedResourceDescriptions(FfxFsr3UpscalerContext *ctx,
                                             FfxFsr3UpscalerSharedResourceDescriptions *out)
{
    Up *u = up_of(ctx);
    if (!u || !out)
        return FFX_ERROR_INVALID_POINTER;
    // Sized for the largest render area, so every render size that dispatch accepts fits without
    // making the images again.
    FfxDimensions2D size = u->max_render;
    out->dilatedDepth =
        ffxvk_texture(FFX_SURFACE_FORMAT_R32_FLOAT, size, L"FSR3UPSCALER_DilatedDepth");
    out->dilatedMotionVectors =
        ffxvk_texture(FFX_SURFACE_FORMAT_R16G16_FLOAT, size, L"FSR3UPSCALER_DilatedVelocity");
    out->reconstructedPrevNearestDepth = ffxvk_texture(
        FFX_SURFACE_FORMAT_R32_UINT, size, L"FSR3UPSCALER_ReconstructedPrevNearestDepth");
    return FFX_OK;
}

FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext *ctx,
                                                     FfxEffectMemoryUsage *out)
{
    Up *u = up_of(ctx);
    return u ? ffxvk_memory_usage(&u->iface, u->id, out) : FFX_ERROR_INVALID_POINTER;
}

FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext *ctx,
                                            const FfxFsr3UpscalerDispatchDescription *d)
{
    Up *u = up_of(ctx);
    if (!u || !d || !d->commandList)
        return FFX_ERROR_INVALID_POINTER;
    // Sizes must be non-zero and within the limits given at create: with a maximum render size of
    // 1280 x 720, a render of 1280 x 721 is refused. The refusal is reported through the callback
    // as a warning.
    if (!d->color.resource || !d->output.resource || !d->renderSize.width ||
        !d->renderSize.height || d->renderSize.width > u->max_render.width ||
        d->renderSize.height > u->max_render.height || !d->upscaleSize.width ||
        !d->upscaleSize.height || d->upscaleSize.width > u->max_upscale.width ||
        d->upscaleSize.height > u->max_upscale.height) {
        ffxvk_say(u->say, FFX_MESSAGE_TYPE_WARNING, "an upscale without its images or sizes");
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Comes after the checks, so a refused dispatch begins no frame, and before the run that
    // belongs to it.
    ffxvk_frame_begin(&u->iface, u->id);
    ScaleConsts c = {};
    c.src_size[0] = (float)d->color.description.width;
    c.src_size[1] = (float)d->color.description.height;
    c.render_size[0] = (float)d->renderSize.width;
    c.render_size[1] = (float)d->renderSize.height;
    c.out_size[0] = (float)d->upscaleSize.width;
    c.out_size[1] = (float)d->upscaleSize.height;
    const FfxVkBind binds[] = {{"r_input_color", &d->color}, {"rw_upscaled_output", &d->output}};
    // The group counts round up in steps of 8 pixels: an output of 1366 x 768 needs 171 x 96
    // groups, as 170 would cover only 1360 columns. Create builds a single pass, and the run asks
    // for 0, not for the table number PASS_ACCUMULATE.
    return ffxvk_pass_run(&u->iface, u->id, 0, (VkCommandBuffer)d->commandList, binds, 2, &c,
                          sizeof(c), (d->upscaleSize.width + 7) / 8,
                          (d->upscaleSize.height + 7) / 8);
}

FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext *ctx)
{
    Up *u = up_of(ctx);
    if (!u)
        return FFX_ERROR_INVALID_POINTER;
    // The interface and id are read from the record before the helper zeroes it, so a second
    // destroy finds no live context and gets FFX_ERROR_INVALID_POINTER.
    return ffxvk_context_destroy(&u->iface, u->id, ctx, sizeof(*ctx));
}
