// Our own layer for AMD's FidelityFX SDK, which is not on our machines: the SDK's shared types,
// its back-end interface record and its Vulkan back end, under the SDK's names. The effects built
// on it (core/ffx_effects.h) stand in for the SDK's: the upscale is a plain filtered scale and the
// interpolation a blend of two pictures, run by compute shaders the program supplies through its
// hook ffxGetPermutationBlobByIndex. Every Vulkan object is made through the device-function lookup
// the program hands over, so the program sees (and can fail) each creation.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include <vulkan/vulkan.h>

typedef int32_t FfxErrorCode;
enum {
    FFX_OK = 0,
    FFX_ERROR_INVALID_POINTER = (int32_t)0x80000000,
    FFX_ERROR_INVALID_SIZE = (int32_t)0x80000002,
    FFX_ERROR_OUT_OF_MEMORY = (int32_t)0x80000007,
    FFX_ERROR_INCOMPLETE_INTERFACE = (int32_t)0x80000008,
    FFX_ERROR_INVALID_ENUM = (int32_t)0x80000009,
    FFX_ERROR_INVALID_ARGUMENT = (int32_t)0x8000000A,
    FFX_ERROR_OUT_OF_RANGE = (int32_t)0x8000000B,
    FFX_ERROR_NULL_DEVICE = (int32_t)0x8000000C,
    FFX_ERROR_BACKEND_API_ERROR = (int32_t)0x8000000D,
};

// The effects, as the back end and the shader-blob hook number them.
typedef uint32_t FfxEffect;
enum {
    FFX_EFFECT_FSR3UPSCALER = 17,
    FFX_EFFECT_FRAMEINTERPOLATION = 18,
    FFX_EFFECT_OPTICALFLOW = 19,
    FFX_EFFECT_SHAREDRESOURCES = 127,
    FFX_EFFECT_SHAREDAPIBACKEND = 128,
};

typedef uint32_t FfxBindStage;
enum { FFX_BIND_COMPUTE_SHADER_STAGE = 1 };

typedef void *FfxDevice;
typedef void *FfxCommandList;

typedef struct FfxDimensions2D {
    uint32_t width, height;
} FfxDimensions2D;
typedef struct FfxFloatCoords2D {
    float x, y;
} FfxFloatCoords2D;
typedef struct FfxRect2D {
    int32_t left, top, width, height;
} FfxRect2D;

// Messages of the effects to the program: the type, and a wide text.
typedef uint32_t FfxMsgType;
enum { FFX_MESSAGE_TYPE_ERROR = 0, FFX_MESSAGE_TYPE_WARNING = 1 };
typedef void (*FfxMessageCallback)(FfxMsgType type, const wchar_t *message);

// One compute pass's compiled shader and the resources it binds: for each kind the count and the
// tables of names, binding numbers, array sizes and descriptor sets ("spaces").
typedef struct FfxShaderBlob {
    const uint8_t *data;
    uint32_t size;
    uint32_t cbvCount, srvTextureCount, uavTextureCount, srvBufferCount, uavBufferCount,
        samplerCount, rtAccelStructCount;
    const char *const *boundConstantBufferNames;
    const uint32_t *boundConstantBuffers, *boundConstantBufferCounts, *boundConstantBufferSpaces;
    const char *const *boundSRVTextureNames;
    const uint32_t *boundSRVTextures, *boundSRVTextureCounts, *boundSRVTextureSpaces;
    const char *const *boundUAVTextureNames;
    const uint32_t *boundUAVTextures, *boundUAVTextureCounts, *boundUAVTextureSpaces;
    const char *const *boundSRVBufferNames;
    const uint32_t *boundSRVBuffers, *boundSRVBufferCounts, *boundSRVBufferSpaces;
    const char *const *boundUAVBufferNames;
    const uint32_t *boundUAVBuffers, *boundUAVBufferCounts, *boundUAVBufferSpaces;
    const char *const *boundSamplerNames;
    const uint32_t *boundSamplers, *boundSamplerCounts, *boundSamplerSpaces;
    const char *const *boundRTAccelerationStructureNames;
    const uint32_t *boundRTAccelerationStructures, *boundRTAccelerationStructureCounts,
        *boundRTAccelerationStructureSpaces;
} FfxShaderBlob;

// The program's hooks, which the back end calls (the program defines them).
FfxErrorCode ffxGetPermutationBlobByIndex(FfxEffect effect, uint32_t pass, FfxBindStage stage,
                                          uint32_t options, FfxShaderBlob *out);
FfxErrorCode ffxIsWave64(FfxEffect effect, uint32_t options, bool &wave64);
FfxErrorCode ffxSetFrameGenerationConfigToSwapchainVK(const void *config);

// Resources. Formats are the SDK's surface formats; states say how a pass uses a resource (this
// layer expects an image handed in the compute-read state in SHADER_READ_ONLY_OPTIMAL, every
// other image in GENERAL, and leaves each in its layout).
typedef uint32_t FfxSurfaceFormat;
enum {
    FFX_SURFACE_FORMAT_UNKNOWN = 0,
    FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT = 4,
    FFX_SURFACE_FORMAT_R16G16_FLOAT = 9,
    FFX_SURFACE_FORMAT_R8G8B8A8_UNORM = 12,
    FFX_SURFACE_FORMAT_R8G8B8A8_SRGB = 13,
    FFX_SURFACE_FORMAT_B8G8R8A8_UNORM = 15,
    FFX_SURFACE_FORMAT_B8G8R8A8_SRGB = 16,
    FFX_SURFACE_FORMAT_R32_FLOAT = 20,
    FFX_SURFACE_FORMAT_R8_UNORM = 25,
    FFX_SURFACE_FORMAT_R32_UINT = 26,
};
typedef uint32_t FfxResourceStates;
enum {
    FFX_RESOURCE_STATE_COMMON = 1 << 0,
    FFX_RESOURCE_STATE_UNORDERED_ACCESS = 1 << 1,
    FFX_RESOURCE_STATE_COMPUTE_READ = 1 << 2,
    FFX_RESOURCE_STATE_PIXEL_READ = 1 << 3,
    FFX_RESOURCE_STATE_PIXEL_COMPUTE_READ = (1 << 2) | (1 << 3),
    FFX_RESOURCE_STATE_COPY_SRC = 1 << 4,
    FFX_RESOURCE_STATE_COPY_DEST = 1 << 5,
    FFX_RESOURCE_STATE_GENERIC_READ = (1 << 4) | (1 << 2),
};
typedef uint32_t FfxResourceUsage;
enum {
    FFX_RESOURCE_USAGE_READ_ONLY = 0,
    FFX_RESOURCE_USAGE_RENDERTARGET = 1 << 0,
    FFX_RESOURCE_USAGE_UAV = 1 << 1,
};
typedef uint32_t FfxResourceType;
enum { FFX_RESOURCE_TYPE_TEXTURE2D = 2 };

typedef struct FfxResourceDescription {
    FfxResourceType type;
    FfxSurfaceFormat format;
    uint32_t width, height, depth, mipCount;
    uint32_t flags;
    FfxResourceUsage usage;
} FfxResourceDescription;

enum { FFX_RESOURCE_NAME_SIZE = 64 };
typedef struct FfxResource {
    void *resource; // the VkImage
    FfxResourceDescription description;
    FfxResourceStates state;
    wchar_t name[FFX_RESOURCE_NAME_SIZE];
} FfxResource;

// A resource the back end made: an index into its context's table, -1 for none.
typedef struct FfxResourceInternal {
    int32_t internalIndex;
} FfxResourceInternal;

// What an effect asks the back end to make.
typedef struct FfxCreateResourceDescription {
    FfxResourceDescription resourceDescription;
    FfxResourceStates initialState;
    const wchar_t *name;
    uint32_t id;
} FfxCreateResourceDescription;

typedef struct FfxEffectMemoryUsage {
    uint64_t totalUsageInBytes;
    uint64_t aliasableUsageInBytes;
} FfxEffectMemoryUsage;

// The back-end interface record an effect context is made with: the back end's functions, the
// scratch memory it keeps its state in, and the device.
typedef struct FfxInterface FfxInterface;
struct FfxInterface {
    FfxErrorCode (*fpCreateBackendContext)(FfxInterface *iface, FfxEffect effect,
                                           uint32_t *effectContextId);
    FfxErrorCode (*fpDestroyBackendContext)(FfxInterface *iface, uint32_t effectContextId);
    FfxErrorCode (*fpCreateResource)(FfxInterface *iface, const FfxCreateResourceDescription *desc,
                                     uint32_t effectContextId, FfxResourceInternal *out);
    FfxResource (*fpGetResource)(FfxInterface *iface, FfxResourceInternal resource);
    FfxErrorCode (*fpDestroyResource)(FfxInterface *iface, FfxResourceInternal resource,
                                      uint32_t effectContextId);
    void *scratchBuffer;
    size_t scratchBufferSize;
    FfxDevice device;
};

// What this layer is, for the program's log and status lines: "our stand-in for the FidelityFX
// SDK", so that no user takes its pictures for AMD's.
extern const char ffx_layer_kind[];

// The kit's Vulkan back end.
typedef struct VkDeviceContext {
    VkDevice vkDevice;
    VkPhysicalDevice vkPhysicalDevice;
    PFN_vkGetDeviceProcAddr vkDeviceProcAddr;
} VkDeviceContext;

// Scratch bytes a back end for that many effect contexts needs.
size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice phys, size_t maxContexts);
// The SDK device of a device context (which must outlive it).
FfxDevice ffxGetDeviceVK(VkDeviceContext *context);
// Fills the interface record; the scratch memory (zeroed, 8-byte aligned) holds the back end.
FfxErrorCode ffxGetInterfaceVK(FfxInterface *iface, FfxDevice device, void *scratch,
                               size_t scratchSize, size_t maxContexts);
FfxCommandList ffxGetCommandListVK(VkCommandBuffer cb);
FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage image, VkImageCreateInfo info,
                                                        FfxResourceUsage usage);
FfxResource ffxGetResourceVK(void *image, FfxResourceDescription desc, const wchar_t *name,
                             FfxResourceStates state);
FfxSurfaceFormat ffxGetSurfaceFormatVK(VkFormat format);
