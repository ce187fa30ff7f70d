// What the two halves of the frame dump share: the pass log and read-backs (vk_dump.cpp) and the
// descriptions of draws and their bindings (vk_dump_text.cpp). Everything here runs on the
// replaying thread under the dump lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/vk.h"
#include "runtime/vk_exec.h"

// A growing text.
typedef struct DumpStr {
    char *s;
    size_t n, cap;
} DumpStr;

// Appends formatted text; running out of memory ends the process.
void dump_str_add(DumpStr *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dump_str_free(DumpStr *b);

// --- vk_dump.cpp ---

// ZYQ_DUMP_UBO: the binding lines print uniform buffers c3 to c20.
extern int dump_ubo;
// The FNV-1a hash of the shader's SPIR-V, which is written once to the dump folder; 0 for none.
uint64_t dump_shader_hash(const GfxShader *sh);
// The name of a format the read-backs decode, or "vk<number>" in buf.
const char *dump_fmt_name(VkFormat f, char *buf, size_t cap);
// Queues the image of texture id, bound as a sampled texture or (storage) a storage image, for
// a read-back after the pass when the rules pick it.
void dump_queue_image(const VkTexImage *img, int id, int storage);

// --- vk_dump_text.cpp ---

// NVN stage index of a pipeline binding's stage: 0 vertex, 1 fragment, 5 anything else.
int dump_stage_index(const VkPipeBinding *b);
// The signature of a draw's bound resources and fixed-function state: draws with the same
// pipeline and signature share one entry of the pass log.
uint64_t dump_draw_signature(const VkExec *ex, const VkPipeState *s, const VkPipeInfo *info);
// The description of a draw: shaders, fixed-function state, vertex input, then its bindings.
void dump_draw_text(DumpStr *out, const VkExec *ex, const VkPipeState *s, const VkPipeInfo *info);
// One group of lines per binding of the pipeline that has a resource.
void dump_binding_lines(DumpStr *out, const VkExec *ex, const VkPipeInfo *info);
