// What the render-target half of the replay (runtime/vk_exec_rt, vk_exec_bc, vk_exec_clear)
// shares among its files, and the hooks of other units it calls at the end of a pass. Replaying
// thread only, unless a comment says otherwise.
#pragma once

#include <stdint.h>

#include "runtime/vk_exec.h"

// Warnings logged once per kind, as "vk: %s (logged once)".
enum {
    RT_WARN_NOT_RENDERABLE,
    RT_WARN_LEVEL,
    RT_WARN_LAYER,
    RT_WARN_VIEW_FORMAT,
    RT_WARN_NO_BLOCK_VIEW,
    RT_WARN_BLOCK_LAYERS,
    RT_WARN_KINDS_,
};
void rt_warn(int kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A side of mip level `level` of a side of s texels (at least 1).
static inline uint32_t rt_level_size(uint32_t s, uint32_t level)
{
    uint32_t v = s >> level;
    return v ? v : 1;
}

// Resolves the bound targets once per OP_SET_RT.
void resolve_rt(VkExec *ex);
// 1 when colour slot c is drawn through the 2D substitute of a 3D block-compressed texture.
int rt_is_substitute(int c);
// The full barrier that also puts exactly the wanted images into the feedback layout.
void barrier_to(VkExec *ex, const VkImage *want, const VkImageAspectFlags *aspects, int nwant);

// The Vulkan format of view format b of a texture of format a when the view can stand for the
// texture as a colour target (blocks: a may be block-compressed); 0 when it cannot.
VkFormat rt_view_format(int a, int b, int blocks);

// The 2D substitute of level `level` of a 3D block-compressed image, drawn into in its place.
typedef struct BcStandIn {
    VkImage bc;  // the 3D compressed image
    VkImage img; // the substitute
    VmaAllocation alloc;
    VkFormat fmt;
    uint32_t level;
    uint32_t w, h, d; // the level in blocks; d depth slices = layers of the substitute
} BcStandIn;

// The substitute for (img, level, f) into *out, made and filled from the level on first use; 0
// when none can be had (logged once).
int bc_substitute(const VkTexImage *img, uint32_t level, VkFormat f, BcStandIn *out);
// Records the copy of layers [base, base + layers) of the substitute back into its image's level.
void bc_copy_back(VkExec *ex, const BcStandIn *s, uint32_t base, uint32_t layers);

// Hooks of the occlusion queries (runtime/vk_exec_oq) and the FSR 3 resolve at the end of a
// pass.
void vk_exec_oq_pass_end(VkExec *ex);
void vk_exec_oq_after_pass(VkExec *ex);
void vk_fsr3_resolve(VkExec *ex);
