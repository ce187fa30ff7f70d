// What the draw and dispatch ops ask of the binding half of the draw unit: shader lookup for the
// bound program, the dummy resources and the zero buffer, constant bank 0 and buffer ranges,
// descriptors, and the update notes of UpdateUniformBuffer.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/vk.h"
#include "runtime/vk_exec.h"

// The shader of one stage of the bound program (GFX_STAGE_), waiting for a translation with
// wait; null with *pending 1 while it is still translating, with *pending 0 when there is none.
const GfxShader *draw_shader(VkExec *ex, int stage, int wait, int *pending);
// 1 when the bound program has code for the stage.
int draw_has_stage(VkExec *ex, int stage);
// Makes sure the dummy images, views and the zero buffer exist.
void draw_dummies(VkExec *ex);
// The 65536-byte buffer of zeros that unbound vertex streams read.
VkBuffer draw_zero_buffer(void);
// Binds the descriptors of the draw or dispatch of info; with rebuild_bank the compute constant
// bank 0 is built anew. 1 when a new compute bank was written.
int draw_descriptors(VkExec *ex, const VkPipeInfo *info, int rebuild_bank);
// The buffer and offset of the compute constant bank 0 built last; 0 when there is none.
int draw_compute_bank(VkBuffer *buf, VkDeviceSize *off);
// The primitive of the draw being prepared (the projection rescale of constant bank 0).
void draw_glow_prim(uint32_t prim);
// An UpdateUniformBuffer of [dst, dst + size) with the new bytes at data in the op stream.
void draw_update_note(VkExec *ex, uint64_t dst, uint64_t size, const void *data);
// Forgets the descriptor sets and constant banks bound in the current command buffer.
void draw_bind_clear(void);
// Releases the dummies, the zero buffer and the descriptor range lists.
void draw_bind_shutdown(void);
