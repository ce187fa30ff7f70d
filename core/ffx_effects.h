// Our own layer's stand-ins for the FidelityFX SDK's FSR 3 upscaler, optical flow and frame
// interpolation (see core/ffx.h), under the SDK's names. They keep the SDK's calls, descriptions
// and shared resources; what they compute is far simpler: the upscaler scales the colour input
// with a bilinear filter, the optical flow finds no motion, the interpolation blends the previous
// picture with the current one.
#pragma once

#include "core/ffx.h"

// Context records the caller keeps: the whole state of a context (its Vulkan objects belong to
// the back end it was made with).
enum { FFX_CONTEXT_WORDS = 48 };
// The record is 48 words of 8 bytes, 384 bytes in all, aligned like a uint64_t so that an effect
// can lay its own struct of pointers and handles over it. State that outgrows it needs a larger
// FFX_CONTEXT_WORDS and a rebuild of the callers, since they allocate the record.
typedef struct FfxFsr3UpscalerContext {
    uint64_t data[FFX_CONTEXT_WORDS];
} FfxFsr3UpscalerContext;
// The three context records have the same layout but are separate types, so in C++ handing one
// effect's context to another effect's call does not compile.
typedef struct FfxOpticalflowContext {
    uint64_t data[FFX_CONTEXT_WORDS];
} FfxOpticalflowContext;
// A zeroed record means no context, and the interpolation's other calls then return
// FFX_ERROR_INVALID_POINTER. Zero it before any call but create, because stray words would be
// taken for a live context.
typedef struct FfxFrameInterpolationContext {
    uint64_t data[FFX_CONTEXT_WORDS];
} FfxFrameInterpolationContext;

// ---------------------------------------------------------------------------------------------
// The FSR 3 upscaler (effect 17)
// ---------------------------------------------------------------------------------------------

enum { FFX_FSR3UPSCALER_ENABLE_DYNAMIC_RESOLUTION = 0x40 };

typedef struct FfxFsr3UpscalerContextDescription {
    uint32_t flags;
    FfxDimensions2D maxRenderSize;
    FfxDimensions2D maxUpscaleSize;
    FfxMessageCallback fpMessage;
    FfxInterface backendInterface;
} FfxFsr3UpscalerContextDescription;

// The resources the upscaler shares with the program's shared back-end context.
typedef struct FfxFsr3UpscalerSharedResourceDescriptions {
    // The frame interpolation describes three images under the same names. A description creates
    // nothing; the images made from it come back as FfxResource values in the dispatch record.
    FfxCreateResourceDescription dilatedDepth;
    FfxCreateResourceDescription dilatedMotionVectors;
    FfxCreateResourceDescription reconstructedPrevNearestDepth;
} FfxFsr3UpscalerSharedResourceDescriptions;

typedef struct FfxFsr3UpscalerDispatchDescription {
    FfxCommandList commandList;
    // A resource carries its state along with the image. The back end derives the Vulkan layout
    // from that state, so it must match the layout the image has at this point of the command
    // list.
    FfxResource color, depth, motionVectors, exposure, reactive, transparencyAndComposition;
    FfxResource dilatedDepth, dilatedMotionVectors, reconstructedPrevNearestDepth;
    FfxResource output;
    FfxFloatCoords2D jitterOffset;
    FfxFloatCoords2D motionVectorScale;
    FfxDimensions2D renderSize;
    FfxDimensions2D upscaleSize;
    bool enableSharpening;
    float sharpness;
    float frameTimeDelta; // milliseconds
    float preExposure;
    bool reset;
    float cameraNear, cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    uint32_t flags;
} FfxFsr3UpscalerDispatchDescription;

FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext *ctx,
                                          const FfxFsr3UpscalerContextDescription *desc);
FfxErrorCode
ffxFsr3UpscalerGetSharedResourceDescriptions(FfxFsr3UpscalerContext *ctx,
                                             FfxFsr3UpscalerSharedResourceDescriptions *out);
FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext *ctx,
                                                     FfxEffectMemoryUsage *out);
FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext *ctx,
                                            const FfxFsr3UpscalerDispatchDescription *desc);
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext *ctx);

// ---------------------------------------------------------------------------------------------
// Optical flow (effect 19)
// ---------------------------------------------------------------------------------------------

typedef struct FfxOpticalflowContextDescription {
    FfxInterface backendInterface;
    uint32_t flags;
    FfxDimensions2D resolution;
} FfxOpticalflowContextDescription;

typedef struct FfxOpticalflowSharedResourceDescriptions {
    FfxCreateResourceDescription opticalFlowVector;
    FfxCreateResourceDescription opticalFlowSCD;
} FfxOpticalflowSharedResourceDescriptions;

typedef struct FfxOpticalflowDispatchDescription {
    FfxCommandList commandList;
    FfxResource color;
    // This and opticalFlowSCD take the images made from the shared description entries of the same
    // names.
    FfxResource opticalFlowVector;
    FfxResource opticalFlowSCD;
    bool reset;
    int backbufferTransferFunction;
    FfxFloatCoords2D minMaxLuminance;
} FfxOpticalflowDispatchDescription;

FfxErrorCode ffxOpticalflowContextCreate(FfxOpticalflowContext *ctx,
                                         const FfxOpticalflowContextDescription *desc);
FfxErrorCode
ffxOpticalflowGetSharedResourceDescriptions(FfxOpticalflowContext *ctx,
                                            FfxOpticalflowSharedResourceDescriptions *out);
FfxErrorCode ffxOpticalflowContextGetGpuMemoryUsage(FfxOpticalflowContext *ctx,
                                                    FfxEffectMemoryUsage *out);
FfxErrorCode ffxOpticalflowContextDispatch(FfxOpticalflowContext *ctx,
                                           const FfxOpticalflowDispatchDescription *desc);
FfxErrorCode ffxOpticalflowContextDestroy(FfxOpticalflowContext *ctx);

// ---------------------------------------------------------------------------------------------
// Frame interpolation (effect 18)
// ---------------------------------------------------------------------------------------------

typedef struct FfxFrameInterpolationContextDescription {
    // Create copies this record into the context, so the description can go away afterwards. The
    // scratch memory it points to cannot: the back end's state lives there until the context is
    // destroyed.
    FfxInterface backendInterface;
    uint32_t flags;
    // Neither side may be 0. It is the upper bound for renderSize in prepare and dispatch, which
    // may change from frame to frame below it.
    FfxDimensions2D maxRenderSize;
    // Fixed for the life of the context: dispatch refuses any other display size, so a resized
    // window needs a new context.
    FfxDimensions2D displaySize;
    // Create accepts only R8G8B8A8_UNORM here and for the previous source. This is the format of
    // the context's own copy; the back buffer itself may differ, because a blit converts it.
    FfxSurfaceFormat backBufferFormat;
    FfxSurfaceFormat previousInterpolationSourceFormat;
} FfxFrameInterpolationContextDescription;

typedef struct FfxFrameInterpolationSharedResourceDescriptions {
    // All three are described at maxRenderSize, so the images made from them need not be remade
    // when the render size drops.
    FfxCreateResourceDescription dilatedDepth;
    FfxCreateResourceDescription dilatedMotionVectors;
    FfxCreateResourceDescription reconstructedPrevNearestDepth;
} FfxFrameInterpolationSharedResourceDescriptions;

typedef struct FfxFrameInterpolationPrepareDescription {
    uint32_t flags;
    FfxCommandList commandList;
    // With a maxRenderSize of 1280x720, 1280x720 and 640x720 pass, while 1281x720 and 0x720 give
    // FFX_ERROR_INVALID_ARGUMENT.
    FfxDimensions2D renderSize;
    FfxFloatCoords2D jitterOffset;
    FfxFloatCoords2D motionVectorScale;
    float frameTimeDelta;
    float cameraNear, cameraFar;
    float viewSpaceToMetersFactor;
    float cameraFovAngleVertical;
    FfxResource depth, motionVectors;
    uint64_t frameID;
    // The image described as reconstructedPrevNearestDepth goes into reconstructedPrevDepth.
    // Prepare fails if any of these three, the depth or the motion vectors is null.
    FfxResource dilatedDepth, dilatedMotionVectors, reconstructedPrevDepth;
} FfxFrameInterpolationPrepareDescription;

typedef struct FfxFrameInterpolationDispatchDescription {
    uint32_t flags;
    FfxCommandList commandList;
    FfxDimensions2D displaySize;
    FfxDimensions2D renderSize;
    // The source of a blit from its top left corner over the whole display size, so it must be at
    // least that large and made with transfer source usage.
    FfxResource currentBackBuffer;
    FfxResource currentBackBuffer_HUDLess;
    FfxResource output;
    // In display pixels; it must have an area and lie inside the display. On a 1920 pixel wide
    // display, left 100 with width 1820 just fits, and width 1821 is refused.
    FfxRect2D interpolationRect;
    FfxResource opticalFlowVector;
    FfxResource opticalFlowSceneChangeDetection;
    FfxDimensions2D opticalFlowBufferSize;
    FfxFloatCoords2D opticalFlowScale;
    int opticalFlowBlockSize;
    float cameraNear, cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    float frameTimeDelta;
    // Set this after a cut, when the previous picture should not be blended in. The first dispatch
    // of a context acts as if it were set.
    bool reset;
    int backBufferTransferFunction;
    float minMaxLuminance[2];
    uint64_t frameID;
    // Prepare insists on these images; dispatch does not look at them and succeeds when they are
    // null.
    FfxResource dilatedDepth, dilatedMotionVectors, reconstructedPrevDepth;
} FfxFrameInterpolationDispatchDescription;

FfxErrorCode
ffxFrameInterpolationContextCreate(FfxFrameInterpolationContext *ctx,
                                   const FfxFrameInterpolationContextDescription *desc);
FfxErrorCode ffxFrameInterpolationGetSharedResourceDescriptions(
    FfxFrameInterpolationContext *ctx, FfxFrameInterpolationSharedResourceDescriptions *out);
FfxErrorCode ffxFrameInterpolationContextGetGpuMemoryUsage(FfxFrameInterpolationContext *ctx,
                                                           FfxEffectMemoryUsage *out);
FfxErrorCode ffxFrameInterpolationPrepare(FfxFrameInterpolationContext *ctx,
                                          const FfxFrameInterpolationPrepareDescription *desc);
// Must be recorded outside a render pass on a queue with graphics support, because it blits before
// it runs the compute pass.
FfxErrorCode ffxFrameInterpolationDispatch(FfxFrameInterpolationContext *ctx,
                                           const FfxFrameInterpolationDispatchDescription *desc);
// Command buffers that refer to the context's images or pipeline can no longer be submitted after
// this.
FfxErrorCode ffxFrameInterpolationContextDestroy(FfxFrameInterpolationContext *ctx);
