// What the draw and dispatch ops ask of the binding half of the draw unit: shader lookup for the
// bound program, the dummy resources and the zero buffer, constant bank 0 and descriptors.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/vk.h"
#include "runtime/vk_exec.h"

// The shader of NVN stage st (0 vertex, 1 fragment, 5 compute) of the bound program; *present
// tells whether the program has the stage. With pending given, a translation still running gives
// null with *pending 1; with await the call waits for it. Null with *present 1 and no pending:
// the translation failed.
const GfxShader *shader_for(VkExec *ex, int st, int *present, int *pending, int await);
// The control section, code and code size of NVN stage nvn_stage of program p: 1 when found.
int find_stage(const prog_t *p, int nvn_stage, const uint8_t **ctl, const uint8_t **code,
               uint32_t *len);
// Creates the zero buffer, the dummy samplers and the dummy images on first use.
void dummies_init(void);
// The 65536-byte buffer of zeros that unbound vertex streams read.
VkBuffer dummies_zero_buffer(void);
// Builds and binds the descriptors of info for the next draw or dispatch.
void bind_resources(VkExec *ex, const VkPipeInfo *info);
// The next dispatch builds its compute constant bank 0 anew; after bind_resources, 1 with its
// buffer and offset when that dispatch wrote a new bank.
void bank_compute_rebuild(void);
int bank_compute_written(VkBuffer *buf, VkDeviceSize *off);
// Forgets the descriptor sets and constant banks bound in the current command buffer.
void bind_cache_clear(void);
// Releases the dummies, the zero buffer and the descriptor range lists.
void bind_shutdown(void);
