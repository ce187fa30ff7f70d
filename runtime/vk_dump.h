// Frame dumps (runtime/vk_dump): a text log of every pass, dispatch, copy and clear of a chosen
// frame with read-backs of its images. Callers test vk_dump_armed before every call.
#pragma once

#include "runtime/vk_exec.h"

// 1 once a dump is configured.
extern int vk_dump_armed;
// Reads the ZYQ_DUMP keys and opens the dump's files; called once, when the replay first sets up.
void vk_dump_init(void);
// 1 while the current frame (frames presented + 1) is dumped or logged.
int vk_dump_active(void);
// One draw of the current pass, with its pipeline, state and resources bound.
void vk_dump_draw(VkExec *ex, const VkPipeState *s, VkPipeline p, const VkPipeInfo *info);
// One compute dispatch of shader cs, direct or indirect (the group counts of d 0), after the
// dispatch command was recorded.
void vk_dump_dispatch(VkExec *ex, const GfxShader *cs, VkPipeline p, const VkPipeInfo *info,
                      const p_dispatch *d);
// A copy or clear op of the op stream (OP_COPY_B2B, OP_COPY_B2T, OP_COPY_T2B, OP_COPY_T2T,
// OP_CLEAR_TEX) with its payload, after it was recorded; other ops write nothing.
void vk_dump_copy(VkExec *ex, uint32_t op, const void *payload);
// The replay closed a pass.
void vk_dump_pass_end(VkExec *ex);
// At every frame end, with the number of the frame that ends.
void vk_dump_present(uint64_t frame);
// A line of the dump's pass log after the last pass written (while a dump is active).
void vk_dump_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
