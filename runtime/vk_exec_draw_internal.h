// Shared by the files of the draw unit (runtime/vk_exec_draw*): the per-command-buffer
// resources, the bound-state cache, the once-only warnings, and the conversions of vertex and
// index data that the draws and their tests use.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_bind.h"

// --- the draw and dispatch ops (runtime/vk_exec_draw) ---

// Replays one binding, draw or dispatch op; any other op ends the process.
void vk_exec_op_draw(VkExec *ex, uint32_t op, const void *payload);
// Every draw waits for its shaders and pipeline (the replay player's switch).
void vk_exec_deterministic(int on);
// Releases the draw unit's Vulkan objects (the back end's shutdown).
void vk_exec_draw_shutdown(void);

// The warnings logged once per key: "vk: <message> (logged once)" the first time a key is used.
enum {
    WARN_NO_PROGRAM = 0,
    WARN_SHADER = 1,
    WARN_PIPELINE = 2,
    WARN_NO_VERTEX = 3,
    WARN_INDEX = 4,
    WARN_UB_UNBACKED = 5,
    WARN_BIND_RANGE = 6,
    WARN_SSBO_A = 7,
    WARN_SSBO_B = 8,
    WARN_RESTART = 9,
    WARN_INDIRECT = 10,
    WARN_XFB = 11,
    WARN_STORE_TARGET = 12,
    WARN_KEYS = 13,
};
// warn_once itself is declared with the binding side's interface (runtime/vk_exec_bind.h).
// For tests: every key may be logged again.
void warn_once_reset(void);

// The bind generation, base instance, workgroup counts, primitive and update notes the binding
// side reads are fields of VkExec (bind_gen, c0_binst, c0_dim, glow_prim, notes). The notes of
// UpdateUniformBuffer ops live in this ring, which ex->notes points at.
extern VkExecNote update_notes[VK_EXEC_NOTES];

// The bound-state cache of the current command buffer.
typedef struct DrawBound {
    VkPipeline graphics, compute;
    VkPipeState dyn; // the last state given to the dynamic-state recorder
    int dyn_valid;
} DrawBound;
extern DrawBound draw_bound;
// Forgets everything bound in the current command buffer: pipelines, dynamic state, vertex
// buffers and what the descriptor code keeps.
void draw_bound_clear(void);

// --- per-command-buffer resources (runtime/vk_exec_cbres) ---

// The transient memory, descriptor pools, GPU-written ranges and copy-backs of the command
// buffer of ex->fence; made by the first call for that fence and released when it completes.
// cb_res, scratch (rounded up to 256 bytes), note_written and alloc_set are declared with the
// binding side's interface. scratch_copy_back(ex, src, addr, size) registers a transient copy of
// a guest range the GPU writes: it keeps the bytes src holds then, and once the command buffer
// completes only the bytes the GPU changed go back to guest memory, copy after copy in the order
// they were added, so that no CPU write made meanwhile and no other copy's change is undone.
// Destroys the spare descriptor pools and transient chunks (shutdown).
void cbres_shutdown(void);

typedef struct CbResStats {
    int spare_chunks, spare_pools;
    uint64_t chunks_made, chunks_destroyed;
    uint64_t back_bytes; // bytes copy-backs wrote to guest memory
} CbResStats;
void cbres_stats(CbResStats *out);

// --- vertex and index data (runtime/vk_exec_draw_vertex) ---

// The 32-bit index list of the whole quads among count vertices from first: six per quad.
// Returns the number of indices written to out (room for 6 * (count / 4)).
uint32_t quad_list(uint32_t first, uint32_t count, uint32_t *out);
// The closed line loop of count vertices from first: count + 1 indices.
uint32_t line_loop_list(uint32_t first, uint32_t count, uint32_t *out);
// The triangles of count / 4 quads read from guest indices of bytes each (1, 2 or 4): six 32-bit
// indices per quad.
uint32_t quad_list_indexed(const void *indices, int bytes, uint32_t count, uint32_t *out);
// One-byte indices widened to 16 bits; 0xFF becomes 0xFFFF when restart is on.
void widen_indices(const uint8_t *in, uint32_t count, int restart, uint16_t *out);
// The (n + 1)^2 vertices of stride bytes (zeroed, the position at offset) and 6 n^2 indices of
// the grid of one quad q of the quad split, corners p[4][3].
void quad_grid(const float p[4][3], int n, uint32_t q, uint32_t stride, uint32_t offset,
               uint8_t *vertices, uint32_t *indices);
// The split count from ZYQ_QUAD_SPLIT: 0 off, else 2 to 64.
int quad_split_n(void);
// For tests: reads ZYQ_QUAD_SPLIT again at the next call.
void quad_split_reread(void);

// Binds the draw's 17 vertex buffers unless the cached ones still hold.
void bind_vertex_buffers(VkExec *ex);
// Forgets the bound vertex buffers.
void vertex_cache_clear(void);
// Incremented by every OP_BIND_VBUF.
extern uint64_t vbuf_serial;
// Binds bytes of transient memory as the index buffer (type 0: 16-bit, 1: 32-bit) and returns
// them for the caller to write the converted indices into before the submission.
void *index_room(VkExec *ex, VkDeviceSize bytes, int type);
// The primitive restart flag of an indexed draw with indices of bytes each.
int draw_restart(VkExec *ex, uint32_t prim, int bytes);
// 1 when the quad draw was recorded as a split grid.
int quad_split(VkExec *ex, const uint32_t *corners, uint32_t quads, uint32_t instances,
               uint32_t base_instance);
// The vertex shader of the draw being prepared, for the quad split.
extern const GfxShader *draw_vs;
// The indexed draws (p_draw_idx and p_draw_idx_ind payloads), as entries of the draw unit's op
// table.
void op_draw_idx(VkExec *ex, uint32_t op, const void *payload);
void op_draw_idx_ind(VkExec *ex, uint32_t op, const void *payload);

// Prepares a draw (shaders, pass, pipeline, dynamic state, descriptors, vertex buffers): 1 when
// it may be recorded.
int prepare_draw(VkExec *ex, uint32_t prim, uint32_t count, int restart);
// Counts a recorded draw in the frame statistics.
void draw_counted(void);

// --- feedback loops (runtime/vk_exec_draw_feedback) ---

// The feedback step of a draw with fragment shader fs and the state pipe inside a pass: *mask
// receives the targets the draw reads in the feedback-loop layout; 0 when the draw is skipped.
int draw_feedback(VkExec *ex, const GfxShader *fs, const VkPipeState *pipe, uint32_t *mask);
// While recording a draw: the by-region barrier when a target it reads in the feedback-loop
// layout (mask) was written since the last one, then the targets this draw writes.
void draw_feedback_record(VkExec *ex, const VkPipeState *s, uint32_t mask);
// 1 when the draw just prepared reads no target of its pass (so it took no copy and its
// feedback mask is 0): a draw that repeats it with nothing changed takes no copy, records no
// barrier and writes the same targets, so its feedback step changes nothing.
int draw_feedback_quiet(const VkExec *ex);
// Releases every snapshot image (shutdown); their number.
void vk_exec_snapshots_shutdown(void);
int vk_exec_snapshot_count(void);

// --- transform feedback (runtime/vk_exec_draw_xfb) ---

// OP_XFB_ACTIVE switching feedback on: the barrier, the written count, the program's record log.
void xfb_activate(VkExec *ex);
// 1 when a draw may be replayed while feedback is active (warning key 11 when not).
int xfb_draw_allowed(int prim, int indexed);
// A prepared point draw into the feedback buffer.
void xfb_draw(VkExec *ex, const p_draw *p, uint32_t instances);
