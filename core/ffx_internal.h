// The inside of our FidelityFX layer's Vulkan back end, shared by its effects. The back end keeps
// all its state in the scratch memory of its interface record and every effect context in the
// caller's context record, so a caller that drops them after rolling back their Vulkan objects
// leaves nothing behind.
#pragma once

#include "core/ffx.h"

enum {
    FFXVK_FRAMES = 8,        // frames a context may have in flight; their descriptors and views
    FFXVK_MAX_RESOURCES = 8, // images one effect context makes
    FFXVK_MAX_PASSES = 2,    // compute passes of one effect context
    FFXVK_FRAME_VIEWS = 8,   // views of the caller's images one frame of a context makes
    FFXVK_CONSTANTS = 256,   // bytes of constants per pass and frame
};

// The device functions the back end uses, all from the program's lookup.
typedef struct FfxVkFns {
#define FFXVK_FN(name) PFN_vk##name name;
#include "core/ffx_vk_fns.inc"
#undef FFXVK_FN
} FfxVkFns;

typedef struct FfxVkImage {
    VkImage img;
    VkDeviceMemory mem;
    VkImageView view;
    FfxResourceDescription desc;
    uint64_t bytes;
    int fresh; // still UNDEFINED: the first pass that uses it makes it GENERAL
    wchar_t name[FFX_RESOURCE_NAME_SIZE];
} FfxVkImage;

typedef struct FfxVkPass {
    FfxShaderBlob blob;
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    VkPipeline pipeline;
    VkDescriptorSet sets[FFXVK_FRAMES];
} FfxVkPass;

// One effect context's share of the back end.
typedef struct FfxVkSlot {
    int used;
    FfxEffect effect;
    VkDescriptorPool pool;
    VkSampler linear;
    VkBuffer cbuf; // constants of every pass and frame
    VkDeviceMemory cmem;
    uint8_t *cmap;
    FfxVkImage res[FFXVK_MAX_RESOURCES];
    FfxVkPass pass[FFXVK_MAX_PASSES];
    uint32_t n_pass;
    VkImageView views[FFXVK_FRAMES][FFXVK_FRAME_VIEWS];
    uint32_t n_views[FFXVK_FRAMES];
    uint64_t frame; // frames begun
} FfxVkSlot;

typedef struct FfxVkBackend {
    VkDevice dev;
    VkPhysicalDevice phys;
    VkPhysicalDeviceMemoryProperties mem;
    FfxVkFns fn;
    int fp16; // the device has 16-bit floats and integers in shaders
    uint32_t n_slots;
    FfxVkSlot *slot;
} FfxVkBackend;

// What one binding of a pass is given: a texture (sampled or storage) by the blob's name.
typedef struct FfxVkBind {
    const char *name;
    const FfxResource *res;
} FfxVkBind;

FfxVkBackend *ffxvk_backend(const FfxInterface *iface);
FfxVkSlot *ffxvk_slot(const FfxInterface *iface, uint32_t id);
VkFormat ffxvk_format(FfxSurfaceFormat f);
// Adds a compute pass to the context (numbered from 0 in the order added), built from the
// program's shader for the context's effect and that pass.
FfxErrorCode ffxvk_pass_create(const FfxInterface *iface, uint32_t id, uint32_t pass,
                               uint32_t options);
// Starts a frame of the context: the views made for the frame slot it reuses are destroyed.
void ffxvk_frame_begin(const FfxInterface *iface, uint32_t id);
// Records pass `index` of the context with the textures, the constants and the group counts.
FfxErrorCode ffxvk_pass_run(const FfxInterface *iface, uint32_t id, uint32_t index,
                            VkCommandBuffer cb, const FfxVkBind *binds, uint32_t n_binds,
                            const void *consts, uint32_t size, uint32_t gx, uint32_t gy);
// The back end's own image of a resource handed back by fpGetResource, else null.
FfxVkImage *ffxvk_own_image(const FfxInterface *iface, const FfxResource *r);
// Makes a fresh image of the back end GENERAL (recorded) before its first use.
void ffxvk_ready(const FfxInterface *iface, VkCommandBuffer cb, FfxVkImage *im);
// The layout an image handed in that state is in (see core/ffx.h).
VkImageLayout ffxvk_layout(FfxResourceStates state);
// A global memory barrier between everything before and after.
void ffxvk_barrier(const FfxInterface *iface, VkCommandBuffer cb);
// Tells the effect's message callback (when there is one) in a wide text.
void ffxvk_say(FfxMessageCallback cb, FfxMsgType type, const char *text);
// The description of a storage texture an effect asks for.
FfxCreateResourceDescription ffxvk_texture(FfxSurfaceFormat format, FfxDimensions2D size,
                                           const wchar_t *name);
// An effect's memory use: the images and constants its share of the back end holds.
FfxErrorCode ffxvk_memory_usage(const FfxInterface *iface, uint32_t id, FfxEffectMemoryUsage *out);
// Destroys an effect's share of the back end and clears its context record.
FfxErrorCode ffxvk_context_destroy(FfxInterface *iface, uint32_t id, void *record, size_t size);
