// The op-stream replay (runtime/vk_exec): one submission's op streams become Vulkan commands in
// the command buffer the submission opened for them. The replay record VkExec holds the whole
// guest GPU state the streams set and carries it from one submission to the next, as the
// console's queue does; only the replaying thread touches it.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "runtime/nvn_ops.h"
#include "runtime/vk.h"

// One resolved render target.
typedef struct VkExecTarget {
    const tex_t *tex;          // the guest texture; NULL: slot unbound
    VkImage image;             // NULL: not renderable, left out
    VkFormat format;           // attachment format
    VkImageViewType view_type; // 2D, or 2D array for several layers
    VkImageAspectFlags aspect;
    uint32_t level;
    uint32_t base_layer, layers;
    uint8_t is3d;           // a 3D image: layers are depth slices
    uint8_t blocks;         // drawn through a block view of a compressed image
    uint32_t width, height; // of the level, in blocks for block targets
    uint32_t samples;       // at least 1
    int32_t nvn_format;     // the format the pipeline sees
    const VkTexImage *img;  // the registry's entry
} VkExecTarget;

// A guest range bound by the draw code.
typedef struct VkExecRange {
    uint64_t addr, size;
} VkExecRange;

// An image view made during one submission, destroyed when it completes.
typedef struct VkExecView {
    VkImage image;
    VkFormat format;
    VkImageViewType type;
    VkImageAspectFlags aspect;
    uint32_t level, base, layers;
    VkImageView view;
} VkExecView;

// One UpdateUniformBuffer of the command buffer: [lo, hi) now holds the bytes at data.
typedef struct VkExecNote {
    uint64_t lo, hi;
    const uint8_t *data;
} VkExecNote;

enum { VK_EXEC_NOTES = 4096 };

// Bits of VkExec.dirty: dynamic state to emit again.
enum {
    VK_EXEC_DIRTY_VIEWPORT = 1, // viewports and depth range
    VK_EXEC_DIRTY_SCISSOR = 2,
    VK_EXEC_DIRTY_DEPTH_BIAS = 4,
    VK_EXEC_DIRTY_BLEND = 8,
    VK_EXEC_DIRTY_STENCIL = 16,
    VK_EXEC_DIRTY_ALL = 31,
};

// What the FSR 3 scene hooks armed a pass for (VkExec.fsr3_armed): the game's TAA pass replaced by
// the upscaler's inputs, the stretch pass replaced by the upscale, the TAA pass bypassed.
enum { VK_FSR3_RESOLVE = 1, VK_FSR3_UPSCALE = 2, VK_FSR3_BYPASS = 3 };

typedef struct VkExec {
    VkCommandBuffer cb; // being recorded
    uint64_t fence;     // the submission's timeline value
    uint64_t recorded;  // commands recorded so far in this submission
    int in_pass;        // a dynamic-rendering pass is open
    uint32_t dirty;     // VK_EXEC_DIRTY_ bits

    p_set_rt rt; // the last OP_SET_RT payload
    int rt_resolved;
    VkExecTarget color[8], depth;

    uint32_t pass_w, pass_h, pass_layers;
    int pass_noatt; // no attachment at all
    VkFormat pass_color[8], pass_depth, pass_stencil;
    uint32_t pass_ncolor, pass_samples;

    float vp[16][6]; // x, y, width, height, then two floats carried as recorded
    int has_vp;
    struct {
        int32_t x, y, w, h;
    } scissor;
    int has_scissor;
    float depth_range[2];
    uint32_t st_vmask[2], st_wmask[2], st_ref[2]; // front, back
    float point_size;
    struct {
        float factor, units, clamp;
    } poly_offset;
    struct {
        int32_t enable;
        uint32_t index;
    } prim_restart;
    float blend_color[4];
    float alpha_ref;
    int64_t copy_stride;

    uint64_t tex_pool, samp_pool; // the guest's descriptor pools
    VkPipeState pipe;
    const prog_t *prog; // bound program
    uint32_t prog_stages;

    VkExecRange vbuf[16], ubo[6][18], ssbo[6][16];
    uint64_t tex[6][128], samp[6][128], img[6][32];
    VkExecRange xfb;
    int xfb_active, xfb_written;

    int render_disabled;
    p_render_cond render_cond;
    int has_render_cond;

    VkExecView *views;
    int nviews, cap_views;

    int64_t barrier_at; // recorded at the last full barrier; -1 none

    // Feedback loops: images in the feedback layout, and the pass state around them.
    VkImage fbl_img[9];
    VkImageAspectFlags fbl_aspect[9];
    int nfbl;
    uint32_t fbl_mask, fb_dirty;
    const void *fb_fs; // the fragment shader of the last scan
    uint64_t fb_serial, fb_pass;
    uint32_t fb_sampled, fb_loaded;
    uint64_t fb_gen, tex_serial, pass_serial;

    // Render-target snapshots for draws that sample a target (the draw code's).
    VkImage snap_of[8]; // substitution i: the draw reads snap[i] in place of snap_of[i]
    VkImage snap[8];
    uint32_t snap_img; // bit i: substitution i is a storage snapshot
    int nsnap;
    VkImage snap_src[8];
    uint32_t snap_keep;
    uint64_t snap_pass;
    uint32_t snap_now;
    uint32_t snap_kept_img; // kept slots holding storage snapshots
    uint64_t snap_seen;
    int fsr3_armed; // VK_FSR3_*: the FSR 3 work recorded at this pass's end

    // The draw code's inputs to descriptor building: bind ops since the start (from 1), the
    // base instance of the last draw and the workgroup counts of the dispatch being prepared
    // (constant bank 0), the primitive of the draw being prepared.
    uint64_t bind_gen;
    uint32_t c0_binst, c0_dim[3];
    int glow_prim;
    // Uniform updates of the command buffer of fence notes_fence: entry (n & 4095) is the newest
    // of n; null when none were made.
    const VkExecNote *notes;
    uint32_t nnotes;
    uint64_t notes_fence;
    // Ops walked so far: a draw that follows the last recorded draw with no op between finds the
    // record as that draw left it (the draw code's shortcut for repeated draws).
    uint64_t ops;
} VkExec;

// The current frame's counters (the draw code counts most of them).
typedef struct VkExecFrame {
    uint64_t passes, draws_seen, draws, clears, copies, dispatches, submits;
    uint64_t fb_draws, fb_barriers, fb_restarts, fb_layouts, fb_snaps, fb_snap_draws;
    uint64_t snap_new, snap_evicted, snap_evicted_busy, snap_skipped, snap_live, fb_snap_reuse;
} VkExecFrame;

extern VkExecFrame vk_exec_frame;

// The FSR 3 scene hooks (runtime/vk_fsr3): called after every recorded draw; may arm the pass.
void vk_fsr3_note(VkExec *ex);

// Replays one submission into cb (n may be 0); the commands recorded into its last command-buffer
// part, 0 when nothing was recorded. Runs under the submission lock.
int vk_exec_record(VkCommandBuffer cb, const uint64_t *handles, int n, uint64_t fence);
// Hands the submit-time memory and uniform captures to the next vk_exec_record on this thread.
void vk_exec_captures(void *mem, void *ubo);
// On the replaying thread, the value of the submission being recorded; 0 on every other thread.
uint64_t vk_exec_recording_fence(void);
// Lets code running inside the replay record into the current buffer: after a full barrier (which
// ends an open pass, noted in *reopen) the buffer; NULL with *reopen 0 outside the replay.
VkCommandBuffer vk_exec_inline_begin(int *reopen);
void vk_exec_inline_end(int reopen);
// A transfer buffer of size bytes that goes when the current submission completes; NULL when it
// cannot be made.
VkBuffer vk_exec_inline_buffer(VkDeviceSize size);
// With the graphics trace bit: the GPU wrote t this frame, and the frame line for the present of
// t, after which the frame's counters start again.
void vk_exec_frame_written(const tex_t *t);
void vk_exec_frame_log(const tex_t *t, uint64_t frame);

// The full barrier between everything before it and everything after it; ends an open pass.
void vk_exec_barrier(VkExec *ex);
// Opens a pass on the bound targets unless one is open, and closes the open pass, if any.
void vk_exec_pass_begin(VkExec *ex);
void vk_exec_pass_end(VkExec *ex);

// Logs "vk: <text> (logged once)" the first time *told (a zero-initialised byte of the caller's)
// is passed, on any thread: the replay units' warnings of one kind each.
void vk_exec_vwarn_once(uint8_t *told, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

// How the walker hands one op to the unit that replays it. The walker counts and dispatches;
// every op outside the walker's own state goes through vk_exec_handlers.
typedef void (*VkExecOpFn)(VkExec *ex, uint32_t op, const void *payload);

// The replay of each op code that another unit owns: transfers, events, counters and queries;
// render targets and clears; draws, dispatches and bindings. The product only reads the table;
// tests put a handler of their own in to look at the replay from inside it.
extern VkExecOpFn vk_exec_handlers[OP_COUNT_];

// The program to use for p in the submission being replayed, and the walker's hook between ops
// that swaps the bound program for its copy when new copies were made (the back end's).
const prog_t *vk_prog_resolve(const prog_t *p);
void vk_prog_between_ops(const prog_t **bound);
// The draw code's hook at every new command buffer of a split submission.
void vk_exec_draw_new_cb(VkExec *ex);

// The render-target half's answers to the draw code: the effective scissor of the next draw
// (clipped to the pass), the size a pass without attachments needs, whether a bound target was
// rendered in the previous frame (any_recent: also targets of passes other than per-frame ones),
// and a description of the bound targets for log lines.
VkRect2D vk_exec_scissor(VkExec *ex);
void vk_exec_noatt_dims(VkExec *ex, uint32_t *w, uint32_t *h);
int vk_exec_targets_recent(VkExec *ex, int any_recent);
void vk_exec_targets_describe(VkExec *ex, char *out, size_t n);

// One copy of a render target into the snapshot image a draw reads in its place.
typedef struct VkExecSnap {
    VkImage src, dst;
    uint32_t w, h;
} VkExecSnap;
// Records the copies of the list with the synchronisation around them (narrow: only what the
// copies need), ending and reopening an open pass.
void vk_exec_snap_copy(VkExec *ex, const VkExecSnap *list, int n, int narrow);

// The colour and depth/stencil clears (OP_CLEAR_COLOR, OP_CLEAR_DS) of the bound targets.
void vk_exec_op_clear(VkExec *ex, uint32_t op, const void *payload);

// Transfers, events, counters and occlusion queries (runtime/vk_exec_xfer): replays one op of
// OP_SIGNAL_EVENT, OP_REPORT_COUNTER, OP_RESET_COUNTER, OP_COPY_B2B, OP_COPY_B2T, OP_COPY_T2B,
// OP_COPY_T2T, OP_CLEAR_TEX, OP_RENDER_ENABLE, OP_RENDER_COND and OP_CLEAR_BUF; any other op ends
// the process.
void vk_exec_op_xfer(VkExec *ex, uint32_t op, const void *payload);
// The samples-passed counters: the draw code calls vk_exec_oq_draw before each draw inside a pass
// (pass end calls the hooks vk_exec_oq_pass_end and vk_exec_oq_after_pass, runtime/vk_exec_rt.h).
void vk_exec_oq_draw(VkExec *ex);
// Destroys the occlusion query pool and forgets every query, slot and counting flag; the back
// end's shutdown calls it once the completion thread has run every callback and before the
// device goes.
void vk_exec_xfer_shutdown(void);
// Snapshot modes (ZYQ_FEEDBACK_SNAP, ZYQ_SNAP_SYNC) read, then set where the argument is not
// negative; and read back.
void vk_exec_snap_mode(int on, int narrow);
void vk_exec_snap_mode_get(int *on, int *narrow);
