// The descriptors passed to AMD's FidelityFX API library (amd_fidelityfx_loader_vk.dll or the older
// amd_fidelityfx_vk.dll), numbered as that library numbers them. Every descriptor begins with its
// type and the next descriptor of its chain; the library reads a chain from its head.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include <vulkan/vulkan.h>

enum {
    FFX_DESC_BACKEND_LEGACY = 3,         // Vulkan back end of the older library
    FFX_DESC_QUERY_VERSIONS = 4,         // versions of an effect offered for a device
    FFX_DESC_VERSION_OVERRIDE = 5,       // the version id to create
    FFX_DESC_QUERY_PROVIDER = 6,         // the version of a context's provider
    FFX_DESC_UPSCALE_CREATE = 0x10000,   // upscaler context
    FFX_DESC_UPSCALE_DISPATCH = 0x10001, // one upscale
    FFX_DESC_UPSCALE_MEMORY = 0x10008,   // an upscaler's GPU memory use
    FFX_DESC_UPSCALE_VERSION = 0x1000B,  // the API version the caller was written against
    FFX_DESC_BACKEND_LOADER = 0x1000003, // Vulkan back end of the loader library
    FFX_DESC_FG_CREATE = 0x20001,        // frame-generation context
    FFX_DESC_FG_VERSION = 0x2000E,       // the frame-generation API version of the caller
};

enum {
    FFX_UPSCALE_NON_LINEAR = 0x100, // upscale creation: colour in a non-linear colour space
    FFX_UPSCALE_API_VERSION = 0x1001002,
    FFX_FG_API_VERSION = 0x1000002,
    FFX_SURFACE_R8G8B8A8_UNORM = 10,
    FFX_SURFACE_B8G8R8A8_UNORM = 14,
    FFX_MESSAGE_ERROR = 0, // message callback: any other type is a warning
};

typedef struct FfxHeader {
    uint32_t type;
    struct FfxHeader *next;
} FfxHeader;

typedef struct FfxSize {
    uint32_t w, h;
} FfxSize;

typedef void (*FfxMessageFn)(uint32_t type, const wchar_t *text);

typedef struct FfxUpscaleCreate {
    FfxHeader header;
    uint32_t flags;
    FfxSize max_render;
    FfxSize max_upscale;
    FfxMessageFn message;
} FfxUpscaleCreate;

typedef struct FfxApiVersion {
    FfxHeader header;
    uint32_t version;
} FfxApiVersion;

typedef struct FfxVersionOverride {
    FfxHeader header;
    uint64_t id;
} FfxVersionOverride;

// Both back-end descriptors (FFX_DESC_BACKEND_LOADER and FFX_DESC_BACKEND_LEGACY).
typedef struct FfxBackendVk {
    FfxHeader header;
    VkDevice device;
    VkPhysicalDevice physical;
    PFN_vkGetDeviceProcAddr lookup;
} FfxBackendVk;

typedef struct FfxQueryVersions {
    FfxHeader header;
    uint64_t create_type; // the creation descriptor's type of the effect asked about
    VkDevice device;
    uint64_t *count; // in: room of the arrays (none: only the count); out: the versions offered
    uint64_t *ids;
    const char **names;
} FfxQueryVersions;

typedef struct FfxQueryProvider {
    FfxHeader header;
    uint64_t id;      // out
    const char *name; // out: the version text, such as "3.1.4"
} FfxQueryProvider;

typedef struct FfxMemoryUsage {
    uint64_t total;
    uint64_t aliasable;
} FfxMemoryUsage;

typedef struct FfxQueryMemory {
    FfxHeader header;
    FfxMemoryUsage *usage;
} FfxQueryMemory;

typedef struct FfxFgCreate {
    FfxHeader header;
    uint32_t flags;
    FfxSize display;
    FfxSize max_render;
    uint32_t back_buffer_format;
} FfxFgCreate;

// One upscale (FFX_DESC_UPSCALE_DISPATCH): the command buffer, the resources and the camera.
enum {
    FFX_RESOURCE_TEXTURE_2D = 2,
    FFX_SURFACE_R16G16B16A16_FLOAT = 4,
    FFX_SURFACE_R32_FLOAT = 28,
    FFX_USAGE_READ_ONLY = 0,
    FFX_USAGE_STORAGE = 2,
    FFX_STATE_UNORDERED_ACCESS = 2,
    FFX_STATE_COMPUTE_READ = 4,
    FFX_UPSCALE_DISPATCH_NON_LINEAR_SRGB = 2,
};

typedef struct FfxResourceDesc {
    uint32_t type, format, width, height, depth, mip_count, flags, usage;
} FfxResourceDesc;

typedef struct FfxResource {
    void *resource; // the VkImage
    FfxResourceDesc description;
    uint32_t state;
} FfxResource;

typedef struct FfxUpscaleDispatch {
    FfxHeader header;
    void *command_list; // the VkCommandBuffer
    FfxResource colour, depth, motion, exposure, reactive, transparency, output;
    float jitter[2];
    float motion_scale[2];
    FfxSize render;
    FfxSize upscale;
    bool sharpening;
    float sharpness;
    float frame_time_delta;
    float pre_exposure;
    bool reset;
    float camera_near, camera_far, camera_fov;
    float metres_per_unit;
    uint32_t flags;
} FfxUpscaleDispatch;
