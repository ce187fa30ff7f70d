// The op-stream walker: replays one submission's op streams into the command buffer the
// submission layer opened, keeping the guest's GPU state in the one replay record VkExec from one
// submission to the next. State ops are applied here; every other op goes to the unit that
// replays it through vk_exec_handlers. Long submissions are split into several command buffers
// between passes, and the frame's work is counted for the frame line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cfg.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "runtime/vk_dump.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_rec.h"
#include "runtime/vk_usnap.h"

enum { MAX_CALL_DEPTH = 8, WRITTEN_MAX = 64, SPLIT_STATS_EVERY = 240 };

VkExecFrame vk_exec_frame;

static VkExec ex_state;
static int ex_ready;

// The replaying thread's own state: whether it records now, and the captures handed to its next
// recording.
static thread_local struct {
    int recording;
    int given;
    void *mem, *ubo;
} replaying;

// Splitting long submissions, read at the first check.
static struct {
    int read;
    int draws; // 0: off
    uint64_t part_ns;
    uint64_t part_start; // ex.recorded when the current part began
    uint64_t part_t0;
    int draws_since;
    uint64_t submissions, extra_parts;
} split;

// Textures the GPU wrote this frame (graphics trace bit only).
static struct {
    uint64_t addr;
    uint32_t width, height;
    int32_t format;
    uint32_t count;
} written[WRITTEN_MAX];
static int nwritten;

void vk_exec_vwarn_once(uint8_t *told, const char *fmt, va_list ap)
{
    if (!rt_first_time(told))
        return;
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    rt_log("vk: %s (logged once)", text);
}

// In op-code order. A null entry is an op the walker applies itself.
VkExecOpFn vk_exec_handlers[OP_COUNT_] = {
    nullptr,          // 0 OP_END: the walker
    nullptr,          // 1 OP_JUMP: the walker
    nullptr,          // 2 OP_BEGIN: the walker
    nullptr,          // 3 OP_CALL: the walker
    vk_exec_op_xfer,  // 4 OP_SIGNAL_EVENT
    vk_exec_op_xfer,  // 5 OP_REPORT_COUNTER
    vk_exec_op_xfer,  // 6 OP_COPY_B2B
    vk_exec_op_draw,  // 7 OP_UPDATE_UB: the draw unit
    nullptr,          // 8 OP_SET_RT: the walker
    vk_exec_op_clear, // 9 OP_CLEAR_COLOR: render-target clears
    vk_exec_op_clear, // 10 OP_CLEAR_DS: render-target clears
    nullptr,          // 11 OP_VIEWPORTS: the walker
    nullptr,          // 12 OP_SCISSOR: the walker
    nullptr,          // 13 OP_DEPTH_RANGE: the walker
    vk_exec_op_draw,  // 14 OP_BIND_PROGRAM: the draw unit
    vk_exec_op_draw,  // 15 OP_BIND_STATE: the draw unit
    vk_exec_op_draw,  // 16 OP_BIND_VATTR: the draw unit
    vk_exec_op_draw,  // 17 OP_BIND_VSTREAM: the draw unit
    vk_exec_op_draw,  // 18 OP_BIND_VBUF: the draw unit
    vk_exec_op_draw,  // 19 OP_BIND_UBO: the draw unit
    vk_exec_op_draw,  // 20 OP_BIND_SSBO: the draw unit
    vk_exec_op_draw,  // 21 OP_BIND_TEX: the draw unit
    vk_exec_op_draw,  // 22 OP_BIND_SAMP: the draw unit
    nullptr,          // 23 OP_STENCIL: the walker
    nullptr,          // 24 OP_POLY_OFFSET: the walker
    vk_exec_op_draw,  // 25 OP_DRAW: the draw unit
    vk_exec_op_draw,  // 26 OP_DRAW_IDX: the draw unit
    vk_exec_op_draw,  // 27 OP_DISPATCH: the draw unit
    nullptr,          // 28 OP_BARRIER: the walker
    nullptr,          // 29 OP_SET_TEX_POOL: the walker
    nullptr,          // 30 OP_SET_SAMP_POOL: the walker
    vk_exec_op_xfer,  // 31 OP_COPY_B2T
    nullptr,          // 32 OP_COPY_STRIDE: the walker
    nullptr,          // 33 OP_BLEND_COLOR: the walker
    vk_exec_op_xfer,  // 34 OP_COPY_T2B
    vk_exec_op_draw,  // 35 OP_BIND_IMG: the draw unit
    vk_exec_op_xfer,  // 36 OP_COPY_T2T
    vk_exec_op_xfer,  // 37 OP_RESET_COUNTER
    vk_exec_op_xfer,  // 38 OP_CLEAR_TEX
    nullptr,          // 39 OP_DEPTH_CLAMP: the walker
    vk_exec_op_xfer,  // 40 OP_RENDER_ENABLE
    nullptr,          // 41 OP_RASTER_DISCARD: the walker
    vk_exec_op_xfer,  // 42 OP_RENDER_COND
    nullptr,          // 43 OP_PRIM_RESTART: the walker
    vk_exec_op_draw,  // 44 OP_DRAW_IDX_IND: the draw unit
    vk_exec_op_draw,  // 45 OP_DISPATCH_IND: the draw unit
    vk_exec_op_xfer,  // 46 OP_CLEAR_BUF
    vk_exec_op_draw,  // 47 OP_XFB_BIND: the draw unit
    vk_exec_op_draw,  // 48 OP_XFB_ACTIVE: the draw unit
    nullptr,          // 49 OP_ALPHA_REF: the walker
};

// --- the replay record ---

static void exec_init(VkExec *ex)
{
    memset(ex, 0, sizeof *ex);
    for (int face = 0; face < 2; face++) {
        ex->st_vmask[face] = 0xFF;
        ex->st_wmask[face] = 0xFF;
    }
    ex->depth_range[1] = 1.0f;
    vk_pipe_state_defaults(&ex->pipe);
    ex->barrier_at = -1;
}

static void exec_submission_begin(VkExec *ex, VkCommandBuffer cb, uint64_t fence)
{
    ex->cb = cb;
    ex->fence = fence;
    ex->prog = vk_prog_resolve(ex->prog);
    ex->recorded = 0;
    ex->in_pass = 0;
    ex->dirty = VK_EXEC_DIRTY_ALL;
    ex->rt_resolved = 0;
    ex->nviews = 0;
    ex->barrier_at = -1;
    ex->nfbl = 0;
    vk_exec_frame.submits++;
    split.part_start = 0;
    split.draws_since = 0;
    split.part_t0 = plat_now_ns();
}

// --- splitting ---

static void split_read(void)
{
    split.read = 1;
    int draws = cfg_int("ZYQ_SPLIT_DRAWS", 64);
    if (!cfg_is_set("ZYQ_SPLIT_DRAWS") && vk_mem_shadow_captures())
        draws = 0;
    int us = cfg_int("ZYQ_SPLIT_US", 0);
    if (us < 1)
        us = 0;
    split.draws = draws > 0 ? draws : 0;
    split.part_ns = (uint64_t)us * 1000;
    rt_log("vk: replay command buffer split every %d draws between passes, parts of at least %d "
           "us%s",
           draws, us, split.draws ? "" : " (off)");
}

static void split_check(VkExec *ex)
{
    if (!split.read)
        split_read();
    if (!split.draws || split.draws_since < split.draws || ex->in_pass)
        return;
    uint64_t now = plat_now_ns();
    if (split.part_ns && now - split.part_t0 < split.part_ns)
        return;
    split.draws_since = 0;
    if (ex->recorded <= split.part_start)
        return;
    ex->cb = vk_sync_split();
    split.part_start = ex->recorded;
    split.part_t0 = now;
    ex->dirty = VK_EXEC_DIRTY_ALL;
    vk_exec_draw_new_cb(ex);
    split.extra_parts++;
}

// Whether split_check has anything to do: the settings are still unread, or splitting is on,
// enough draws went by and no pass is open. Asked after every op, so the common answer costs no
// call.
static inline int split_may_be_due(const VkExec *ex)
{
    return !split.read || (split.draws && split.draws_since >= split.draws && !ex->in_pass);
}

static void split_count_submission(void)
{
    split.submissions++;
    if (split.submissions < SPLIT_STATS_EVERY || !(rt_trace & RT_TRACE_PERF))
        return;
    rt_log("perf: replay command buffer parts per submission %.2f",
           (double)(split.submissions + split.extra_parts) / (double)split.submissions);
    split.submissions = split.extra_parts = 0;
}

// --- the walker's own state ops ---

static void op_set_rt(VkExec *ex, const p_set_rt *p)
{
    if (!memcmp(&ex->rt, p, sizeof *p))
        return;
    vk_exec_pass_end(ex);
    ex->rt = *p;
    ex->rt_resolved = 0;
}

static void op_viewports(VkExec *ex, const p_viewports *p)
{
    int changed = !ex->has_vp;
    for (int i = 0; i < p->n; i++) {
        int slot = p->first + i;
        if (slot > 15)
            break;
        if (slot < 0)
            continue;
        if (memcmp(ex->vp[slot], p->v[i], sizeof ex->vp[slot])) {
            memcpy(ex->vp[slot], p->v[i], sizeof ex->vp[slot]);
            changed = 1;
        }
    }
    ex->has_vp = 1;
    if (changed)
        ex->dirty |= VK_EXEC_DIRTY_VIEWPORT;
}

static void op_scissor(VkExec *ex, const p_scissor *p)
{
    if (!ex->has_scissor || ex->scissor.x != p->x || ex->scissor.y != p->y ||
        ex->scissor.w != p->w || ex->scissor.h != p->h)
        ex->dirty |= VK_EXEC_DIRTY_SCISSOR;
    ex->scissor = {p->x, p->y, p->w, p->h};
    ex->has_scissor = 1;
}

static void op_stencil(VkExec *ex, const p_stencil *p)
{
    for (int face = 0; face < 2; face++) {
        if (!(p->face & (1 << face)))
            continue;
        if (p->which == 0)
            ex->st_vmask[face] = (uint32_t)p->value_mask;
        else if (p->which == 1)
            ex->st_wmask[face] = (uint32_t)p->mask;
        else
            ex->st_ref[face] = (uint32_t)p->ref;
    }
    ex->dirty |= VK_EXEC_DIRTY_STENCIL;
}

static int op_is_draw(uint32_t op)
{
    return op == OP_DRAW || op == OP_DRAW_IDX || op == OP_DRAW_IDX_IND;
}

// The ops the walker counts before their unit replays them.
static void op_count(uint32_t op)
{
    switch (op) {
    case OP_COPY_B2B:
    case OP_COPY_B2T:
    case OP_COPY_T2B:
    case OP_COPY_T2T:
        vk_exec_frame.copies++;
        break;
    case OP_CLEAR_COLOR:
        vk_exec_frame.clears++;
        break;
    case OP_DISPATCH:
    case OP_DISPATCH_IND:
        vk_exec_frame.dispatches++;
        split.draws_since++;
        break;
    default:
        if (op_is_draw(op)) {
            vk_exec_frame.draws_seen++;
            split.draws_since++;
        }
    }
}

// Applies one state op; 0 when the op is not one of the walker's own.
static int op_state(VkExec *ex, uint32_t op, const void *pl)
{
    switch (op) {
    case OP_BEGIN:
        break;
    case OP_SET_RT:
        op_set_rt(ex, (const p_set_rt *)pl);
        break;
    case OP_VIEWPORTS:
        op_viewports(ex, (const p_viewports *)pl);
        break;
    case OP_SCISSOR:
        op_scissor(ex, (const p_scissor *)pl);
        break;
    case OP_DEPTH_RANGE:
        ex->depth_range[0] = ((const p_depth_range *)pl)->n;
        ex->depth_range[1] = ((const p_depth_range *)pl)->f;
        ex->dirty |= VK_EXEC_DIRTY_VIEWPORT;
        break;
    case OP_STENCIL:
        op_stencil(ex, (const p_stencil *)pl);
        break;
    case OP_POLY_OFFSET: {
        const p_poly_offset *p = (const p_poly_offset *)pl;
        ex->poly_offset = {p->factor, p->units, p->clamp};
        ex->dirty |= VK_EXEC_DIRTY_DEPTH_BIAS;
        break;
    }
    case OP_BARRIER:
        vk_exec_barrier(ex);
        break;
    case OP_SET_TEX_POOL:
        ex->tex_pool = ((const p_set_pool *)pl)->pool;
        ex->tex_serial++;
        break;
    case OP_SET_SAMP_POOL:
        ex->samp_pool = ((const p_set_pool *)pl)->pool;
        break;
    case OP_COPY_STRIDE:
        ex->copy_stride = ((const p_copy_stride *)pl)->stride;
        break;
    case OP_BLEND_COLOR:
        memcpy(ex->blend_color, ((const p_blend_color *)pl)->rgba, sizeof ex->blend_color);
        ex->dirty |= VK_EXEC_DIRTY_BLEND;
        break;
    case OP_DEPTH_CLAMP:
        ex->pipe.depth_clamp = ((const p_flag *)pl)->value != 0;
        break;
    case OP_RASTER_DISCARD:
        ex->pipe.raster_discard = ((const p_flag *)pl)->value != 0;
        break;
    case OP_PRIM_RESTART: {
        const p_prim_restart *p = (const p_prim_restart *)pl;
        ex->prim_restart = {p->enable, p->index};
        break;
    }
    case OP_ALPHA_REF:
        ex->alpha_ref = ((const p_alpha_ref *)pl)->ref;
        break;
    default:
        return 0;
    }
    return 1;
}

// --- the walk ---

static void walk(VkExec *ex, const uint8_t *at, int depth)
{
    for (;;) {
        const op_hdr *h = (const op_hdr *)at;
        // Ops differ in size, which hides the stream's order from the hardware prefetcher.
        __builtin_prefetch(at + STREAM_AHEAD);
        if (h->size < sizeof *h || h->size % 8 || h->op >= OP_COUNT_)
            rt_fatal("vk: corrupt command record at %p: op %u size %u", (const void *)at, h->op,
                     h->size);
        vk_prog_between_ops(&ex->prog);
        ex->ops++;
        const void *pl = h + 1;
        if (h->op == OP_END)
            return;
        if (h->op == OP_JUMP) {
            at = (const uint8_t *)(uintptr_t)((const p_jump *)pl)->target;
            if (split_may_be_due(ex))
                split_check(ex);
            continue;
        }
        if (h->op == OP_CALL) {
            if (depth >= MAX_CALL_DEPTH)
                rt_fatal("vk: command buffer calls nested deeper than %d", MAX_CALL_DEPTH);
            walk(ex, (const uint8_t *)(uintptr_t)((const p_jump *)pl)->target, depth + 1);
        } else if (!op_state(ex, h->op, pl)) {
            op_count(h->op);
            vk_exec_handlers[h->op](ex, h->op, pl);
        }
        if (split_may_be_due(ex))
            split_check(ex);
        at += h->size;
    }
}

// --- views made during a submission ---

typedef struct ViewList {
    int n;
    VkImageView views[];
} ViewList;

static void views_destroy(void *arg)
{
    ViewList *l = (ViewList *)arg;
    for (int i = 0; i < l->n; i++)
        vkDestroyImageView(vk_ctx()->device, l->views[i], NULL);
    free(l);
}

static void views_release(VkExec *ex)
{
    if (!ex->nviews)
        return;
    ViewList *l = (ViewList *)malloc(sizeof *l + (size_t)ex->nviews * sizeof l->views[0]);
    if (!l)
        rt_fatal("vk: out of memory");
    l->n = ex->nviews;
    for (int i = 0; i < ex->nviews; i++)
        l->views[i] = ex->views[i].view;
    ex->nviews = 0;
    vk_completion_add(ex->fence, views_destroy, l);
}

// --- recording ---

// The captures for this recording: those handed over, else (with handles) taken now; a
// submission without handles drops what it was handed.
static void captures_take(const uint64_t *handles, int n, void **mem, void **ubo)
{
    *mem = replaying.mem;
    *ubo = replaying.ubo;
    int given = replaying.given;
    replaying.mem = replaying.ubo = nullptr;
    replaying.given = 0;
    if (n == 0) {
        vk_mem_capture_drop(*mem);
        vk_usnap_capture_drop(*ubo);
        *mem = *ubo = nullptr;
    } else if (!given) {
        *mem = vk_mem_capture();
        *ubo = vk_usnap_capture(handles, n);
    }
}

int vk_exec_record(VkCommandBuffer cb, const uint64_t *handles, int n, uint64_t fence)
{
    void *mem, *ubo;
    captures_take(handles, n, &mem, &ubo);
    VkExec *ex = &ex_state;
    if (!ex_ready) {
        exec_init(ex);
        ex_ready = 1;
        vk_dump_init();
    }
    exec_submission_begin(ex, cb, fence);
    replaying.recording = 1;
    if (n > 0) {
        vk_mem_mirror_begin(mem);
        vk_usnap_begin(ubo, fence);
        for (int i = 0; i < n; i++) {
            if (!handles[i])
                rt_fatal("vk: command handle %d of a submission is null", i);
            walk(ex, (const uint8_t *)(uintptr_t)handles[i], 0);
        }
    }
    vk_exec_pass_end(ex);
    replaying.recording = 0;
    if (ex->recorded)
        vk_exec_barrier(ex);
    if (n > 0) {
        // The memory module records its write-backs into the buffer itself.
        rec_drain();
        ex->recorded += (uint64_t)vk_mem_mirror_end(ex->cb, fence);
        vk_usnap_end(fence);
    }
    views_release(ex);
    ex->cb = VK_NULL_HANDLE;
    if (n > 0)
        split_count_submission();
    return (int)(ex->recorded - split.part_start);
}

void vk_exec_captures(void *mem, void *ubo)
{
    replaying.mem = mem;
    replaying.ubo = ubo;
    replaying.given = 1;
}

uint64_t vk_exec_recording_fence(void)
{
    return replaying.recording ? ex_state.fence : 0;
}

// --- recording from inside the replay ---

VkCommandBuffer vk_exec_inline_begin(int *reopen)
{
    *reopen = 0;
    if (!replaying.recording || !ex_state.cb)
        return VK_NULL_HANDLE;
    *reopen = ex_state.in_pass;
    vk_exec_barrier(&ex_state);
    return ex_state.cb;
}

void vk_exec_inline_end(int reopen)
{
    ex_state.recorded++;
    if (reopen)
        vk_exec_pass_begin(&ex_state);
}

typedef struct InlineBuffer {
    VkBuffer buf;
    VmaAllocation alloc;
} InlineBuffer;

static void inline_buffer_destroy(void *arg)
{
    InlineBuffer *b = (InlineBuffer *)arg;
    vmaDestroyBuffer(vk_ctx()->vma, b->buf, b->alloc);
    free(b);
}

VkBuffer vk_exec_inline_buffer(VkDeviceSize size)
{
    VkBufferCreateInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    InlineBuffer *b = (InlineBuffer *)malloc(sizeof *b);
    if (!b)
        return VK_NULL_HANDLE;
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &b->buf, &b->alloc, NULL) != VK_SUCCESS) {
        free(b);
        return VK_NULL_HANDLE;
    }
    vk_completion_add(ex_state.fence, inline_buffer_destroy, b);
    return b->buf;
}

// --- the frame line ---

void vk_exec_frame_written(const tex_t *t)
{
    if (!(rt_trace & RT_TRACE_GFX) || !t)
        return;
    for (int i = 0; i < nwritten; i++)
        if (written[i].addr == t->mem) {
            written[i].count++;
            return;
        }
    if (nwritten < WRITTEN_MAX)
        written[nwritten++] = {t->mem, t->d.width, t->d.height, t->d.format, 1};
}

void vk_exec_frame_log(const tex_t *t, uint64_t frame)
{
    if (rt_trace & RT_TRACE_GFX) {
        char targets[512] = "";
        size_t len = 0;
        int presented_written = 0;
        for (int i = 0; i < nwritten; i++) {
            if (t && written[i].addr == t->mem)
                presented_written = 1;
            if (len > 463)
                continue;
            int k = snprintf(targets + len, sizeof targets - len, " %p:%ux%u/%#x*%u",
                             (void *)(uintptr_t)written[i].addr, written[i].width,
                             written[i].height, (unsigned)written[i].format, written[i].count);
            if (k > 0)
                len += (size_t)k < sizeof targets - len ? (size_t)k : sizeof targets - len - 1;
        }
        const VkExecFrame &f = vk_exec_frame;
        rt_log("frame %llu: submits %llu passes %llu draws %llu/%llu clears %llu copies %llu "
               "dispatches %llu; present %p %ux%u/%#x written %d; feedback draws %llu barriers "
               "%llu restarts %llu layouts %llu copies %llu reused %llu (snapshot draws %llu, "
               "images new %llu evicted %llu, draws skipped %llu, targets read live %llu); "
               "targets%s",
               (unsigned long long)frame, (unsigned long long)f.submits,
               (unsigned long long)f.passes, (unsigned long long)f.draws,
               (unsigned long long)f.draws_seen, (unsigned long long)f.clears,
               (unsigned long long)f.copies, (unsigned long long)f.dispatches,
               t ? (void *)(uintptr_t)t->mem : nullptr, t ? t->d.width : 0u, t ? t->d.height : 0u,
               t ? (unsigned)t->d.format : 0u, presented_written, (unsigned long long)f.fb_draws,
               (unsigned long long)f.fb_barriers, (unsigned long long)f.fb_restarts,
               (unsigned long long)f.fb_layouts, (unsigned long long)f.fb_snaps,
               (unsigned long long)f.fb_snap_reuse, (unsigned long long)f.fb_snap_draws,
               (unsigned long long)f.snap_new, (unsigned long long)f.snap_evicted,
               (unsigned long long)f.snap_skipped, (unsigned long long)f.snap_live, targets);
    }
    vk_exec_frame = VkExecFrame{};
    nwritten = 0;
}
