// The built-in FidelityFX effects (runtime/vk_ffx): the FSR 3 upscaler and the frame interpolation
// with its optical flow, run through the FidelityFX SDK's Vulkan back end, every Vulkan object of
// theirs tracked so that a failed creation is rolled back and nothing leaks.
#pragma once

#include <stdint.h>

#include "runtime/vk.h"

// The arguments of one upscale.
typedef struct VkFfxUpscale {
    VkImage colour, depth, motion, out;
    uint32_t w, h;   // input image size
    uint32_t rw, rh; // render size
    uint32_t ow, oh; // output size
    float jitter[2];
    float near_z, far_z, fov;
    float frame_ms;
    int reset;
    uint64_t fence; // the timeline value the recording will signal
} VkFfxUpscale;

// 1 when the device can run the effects; else 0 with *why naming the missing feature.
int vk_ffx_usable(const VkCtx *c, const char **why);

// The one upscaler instance: input w x h, output ow x oh.
int vk_ffx_up_create(VkCtx *c, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh);
void vk_ffx_up_destroy(void);
int vk_ffx_up_check(VkCtx *c);
int vk_ffx_up_dispatch(VkCommandBuffer cb, const VkFfxUpscale *f);

// The one frame-generation instance: display w x h, largest render size rw x rh.
int vk_ffx_fg_create(VkCtx *c, uint32_t w, uint32_t h, uint32_t rw, uint32_t rh);
void vk_ffx_fg_destroy(void);
void vk_ffx_fg_lost(void);
int vk_ffx_fg_check(VkCtx *c);
int vk_ffx_fg_fits(uint32_t w, uint32_t h, uint32_t rw, uint32_t rh);
VkImage vk_ffx_fg_record(VkCommandBuffer cb, const VkFsrFrame *fr, VkImage win, VkFormat fmt,
                         int reset);

// Vulkan objects of the effects alive now; the probe's fault-injection sweep (its error count).
int vk_ffx_live(void);
int vk_ffx_probe(VkCtx *c);
