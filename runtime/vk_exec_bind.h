// The binding side of the draw replay (runtime/vk_exec_bind, vk_exec_buffers, vk_exec_textures,
// vk_exec_shaders): the shaders of a draw or dispatch, the descriptors of its pipeline filled from
// the replay state (buffers, constant bank 0, the support buffer, textures, images), the
// descriptor build skip, and the stand-in images and zero buffer for whatever cannot be bound.
// Everything here runs on the replaying thread only.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/gfx.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"

enum {
    BIND_MAX_BINDINGS = 128, // bindings of one pipeline
    BIND_MAX_DESCS = 1024,   // descriptors of one pipeline
    BIND_C0_BYTES = 2048,    // constant bank 0
    BIND_SUPPORT_BYTES = 1408,
    BIND_SLOT_BYTES = 24, // one descriptor in the staging and in template data
};

// One descriptor in template layout: image information, buffer information or a texel view.
typedef union VkDescSlot {
    VkDescriptorImageInfo image;
    VkDescriptorBufferInfo buffer;
    VkBufferView texel;
} VkDescSlot;

static_assert(sizeof(VkDescSlot) == BIND_SLOT_BYTES, "descriptors are 24 bytes apart");

// --- resource binding (vk_exec_bind) ---

// Builds and binds the descriptors of info for the next draw or dispatch (skipping the build of
// a graphics pipeline whose inputs did not change); adds 1 to ex->recorded.
void bind_resources(VkExec *ex, const VkPipeInfo *info);
// The skip of a draw that repeats the last prepared one, with no bind op between them but those
// of bind_gen_moved_aside and nothing the signature reads changed: the last build's census counted
// again, as bind_resources counts a skip. 0 (nothing done) when only the whole decision can tell.
int bind_again(VkExec *ex, const VkPipeInfo *info);
// A bind op moved ex->bind_gen from before without changing anything a graphics build reads (a
// handle of a stage other than vertex and fragment): a last build made at before stays the build
// of the current bindings. The check mode still compares every range.
void bind_gen_moved_aside(const VkExec *ex, uint64_t before);
// Forgets everything bound in the current command buffer: the next build binds every set and
// rebuilds constant bank 0 and the support buffer. The draw code calls it with a new command
// buffer and after others recorded into the replay's buffer; a change of ex->fence or ex->cb
// does it too.
void bind_state_clear(void);
// Releases the binding side: the stand-in images and buffer, the per-pipeline range lists and the
// caches that refer to pipelines or shaders. Made again on next use.
void bind_shutdown(void);
// The pipeline records go (the pipeline module's shutdown): forgets everything that points at
// them (the range lists of the build skip, the last build).
void bind_pipelines_gone(void);
// The descriptor bytes last built for set (0 or 1) of the last build; the count in *n.
const uint8_t *bind_last_bytes(int set, uint32_t *n);

// Binding statistics (ZYQ_BIND_STATS).
typedef struct BindStats {
    uint64_t draws, bind[2], desc[2], push, push_skip, set_new, set_reuse, ac_miss, same_prog,
        same_all, bind_skip;
} BindStats;

extern BindStats bind_stats;
// 1 when ZYQ_BIND_STATS is on (read once).
int bind_stats_on(void);

// --- constant bank 0, the support buffer and buffer ranges (vk_exec_buffers) ---

// Zeroes the 2048 bytes and writes constant bank 0 of NVN stage 0, 1 or 5 (any other stage
// stays zero): the 16 storage records, for compute the 16 uniform records and the dispatch
// counts, for vertex and fragment the base instance.
void vk_c0_fill(uint8_t *bank, int stage, const VkExecRange *ssbo, const VkExecRange *ubo,
                const uint32_t *dispatch, uint32_t base_instance);
// The buffer range that shows the guest range to a shader: in place when the offset is aligned,
// else a transient copy (copied back at completion when written). 0 when it cannot be bound.
int bind_range(VkExec *ex, uint64_t addr, uint64_t size, uint64_t align, uint64_t max, int use,
               int written, VkDescriptorBufferInfo *out);
// The 64-bit address a storage buffer takes from uniform bank res->cbuf_slot of stage s.
uint64_t ubo_ptr(VkExec *ex, int stage, const GfxShaderRes *res);
// The descriptor of uniform element cb of NVN stage s, of storage element j of res, and of the
// support buffer.
void buf_uniform(VkExec *ex, int s, const GfxShaderRes *res, int cb, VkDescriptorBufferInfo *out);
void buf_storage(VkExec *ex, int s, const GfxShaderRes *res, VkDescriptorBufferInfo *out);
void buf_support(VkExec *ex, VkDescriptorBufferInfo *out);
// Storage record index of a constant-bank-0 byte offset for stage s: 0 to 15 the storage table,
// 16 to 31 compute's uniform table (index - 16); -1 none.
int c0_record_of(int s, uint32_t handle);
// The viewport-or-pass size the support buffer uses.
void support_size(const VkExec *ex, float *w, float *h);
// The next dispatch builds its compute bank 0 anew (an indirect dispatch, whose counts the GPU
// copies into the bank); after the build, 1 with the bank's buffer and offset when it did.
void bank_compute_rebuild(void);
int bank_compute_written(VkBuffer *buf, VkDeviceSize *off);
// The bank caches are rebuilt on next use.
void buffers_clear(void);
// The limits the buffers are bound within.
typedef struct BindLimits {
    uint64_t ubo_max, ubo_align, sbo_max, sbo_align;
} BindLimits;
const BindLimits *bind_limits(void);
// The build refers to a transient copy (set by the copies above).
extern int bind_volatile;
// Copies n bytes into transient memory for this build alone (setting bind_volatile): out
// describes the copy, which is returned.
void *bind_transient(VkExec *ex, const void *bytes, uint64_t n, VkDescriptorBufferInfo *out);

// --- the projection rescale of vertex uniform bank 4 (vk_exec_glow) ---

// 1 with out describing a transient copy of bank r (vertex bank 4 of the draw being prepared)
// whose projection was rescaled from the console's output to the game's; 0 when the bank is
// bound as usual. Reads ZYQ_GLOW_ORTHO, ZYQ_GLOW_FULL, ZYQ_GLOW_AUDIT and the output size once.
int glow_bank4(VkExec *ex, const VkExecRange *r, VkDescriptorBufferInfo *out);
// The traffic census of the build being recorded (the descriptor build skip).
void census_add(int cls, int use, uint64_t bytes);

// --- texture and image descriptors (vk_exec_textures) ---

// The descriptor of handle h as a sampled texture (storage 0) or a storage image (storage 1);
// the image used, null for a stand-in. The caller holds the texture registry lock.
VkImage tex_info_full(VkExec *ex, const GfxShaderRes *res, uint64_t h, int storage, int separate,
                      VkDescriptorImageInfo *out);
// The mode of the texture descriptor memo (ZYQ_TEX_MEMO), which the feedback memo shares: 0 off,
// 1 on, 2 checked against a lookup.
int tex_memo_mode(void);
// The same through the texture descriptor memo (ZYQ_TEX_MEMO) for sampled textures.
void tex_info(VkExec *ex, const GfxShaderRes *res, uint64_t h, int separate,
              VkDescriptorImageInfo *out);
VkFormat storage_format(const VkTexImage *img, int decl);
VkImageAspectFlags vk_exec_view_aspect(const VkTexImage *img, const view_t *v, int hv);
// Makes the zero buffer, the stand-in samplers and the nine stand-in images once.
void dummies_init(void);
void dummies_shutdown(void);
// Forgets every remembered texture descriptor.
void tex_memo_clear(void);
// The zero buffer (65536 bytes) and its texel view.
VkBuffer zero_buffer(void);
VkBufferView zero_view(void);

// --- shaders of draws (vk_exec_shaders) ---

// The shader of NVN stage st (0, 1 or 5) of the bound program; *present tells whether the
// program has the stage. With pending, a translation still running gives null and *pending 1;
// with await the call waits. Null with *present 1 and no pending: it failed to translate.
GfxShader *shader_for(VkExec *ex, int st, int *present, int *pending, int await);
// The control section, code and code size of NVN stage nvn_stage of p: 1; 0 when absent.
int find_stage(const prog_t *p, int nvn_stage, const uint8_t **ctl, const uint8_t **code,
               uint32_t *len);
// The shaders of a draw through the one-entry memo (ZYQ_SHADER_MEMO): vertex and fragment, with
// *has_fs and the pending flags of each; 1 when the memo answered.
int shader_memo(VkExec *ex, GfxShader **vs, GfxShader **fs, int *has_fs, int *vs_pending,
                int *fs_pending);
// For a draw right after the one that last asked the memo, with nothing bound since: the memo's
// shaders when they still hold (same program and texture slots, the memo on and not checking);
// 1 when it answered.
int shader_memo_again(const VkExec *ex, GfxShader **vs, GfxShader **fs, int *has_fs);
// Forgets the memo and the caches (shutdown, tests).
void shaders_clear(void);

// --- what the draw code provides (vk_exec_draw, vk_exec_cbres) ---

// Logs "vk: <text> (logged once)" the first time key is used.
void warn_once(int key, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The resources of ex's command buffer, made (and the bound state cleared) on its first need.
struct CbRes;
struct CbRes *cb_res(VkExec *ex);
// Transient memory of the command buffer: size bytes with the buffer and offset.
void *scratch(VkExec *ex, uint64_t size, VkBuffer *buf, VkDeviceSize *off);
// Registers a copy back of size bytes from transient memory at src (returned by scratch) to the
// guest address addr when the command buffer completes.
void scratch_copy_back(VkExec *ex, const void *src, uint64_t addr, uint64_t size);
// The GPU writes [addr, addr + size) in this command buffer.
void note_written(VkExec *ex, uint64_t addr, uint64_t size);
// A descriptor set of the layout from this command buffer's pools.
VkDescriptorSet alloc_set(VkExec *ex, VkDescriptorSetLayout layout);
