// The replay of the ops that move or fill memory, signal the guest, report counters or decide
// whether later draws render: buffer copies and fills, copies between buffers and textures and
// between textures, texture clears, event signals, counter reports and resets, render enable and
// conditional rendering. Every transfer ends the open pass and follows a full barrier; every GPU
// write to guest memory drops the uniform snapshots of the range and, once its submission
// completes, tells guest memory it changed. Runs on the replaying thread; the completion
// callbacks run on the completion thread.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/nvn_api.h"
#include "runtime/tex.h"
#include "runtime/vk.h"
#include "runtime/vk_dump.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_xfer_internal.h"
#include "runtime/vk_rec.h"
#include "runtime/vk_usnap.h"

// report_head is a uint8_t, so it wraps at exactly this size without a modulo. Another ring size
// would need explicit wrapping at each place that indexes reports.
#define REPORT_RING 256

// The last counter reports, so that a render condition can tell a report still in flight.
static struct {
    uint64_t addr;
    // Zero marks a slot that was never filled, and cond_word passes over those.
    uint64_t fence; // the value of the submission that writes it
    uint8_t samples;
} reports[REPORT_RING];
static uint8_t report_head;

// One flag per group, not per message: conditional rendering, buffer copies and fills share
// XFER_WARN_MEMORY, so the first of them to warn uses up that group's flag.
static uint8_t warned[XFER_WARN_GROUPS];

void vk_xfer_warn(int group, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vk_exec_vwarn_once(&warned[group], fmt, ap);
    va_end(ap);
}

int vk_xfer_gpu_only(uint64_t addr)
{
    // True for 0x8000000000 up to 0x8FFFFFFFFF. Callers treat these addresses as having no memory
    // the CPU may touch, so they neither read or write them directly nor queue a write-back for
    // them.
    return (addr >> 36) == 8;
}

// The memory module is told of the write, so that the copies of guest memory the GPU reads take
// it up.
void vk_xfer_report_write(uint64_t addr, const uint64_t data[2])
{
    // A guest address is used directly as a host pointer here, so callers must have ruled out
    // GPU-only addresses first. The data goes in before vk_guest_written, which announces it.
    memcpy((void *)(uintptr_t)addr, data, 2 * sizeof data[0]);
    vk_guest_written(addr, 2 * sizeof data[0]);
}

uint64_t vk_xfer_ticks(void)
{
    // Converts nanoseconds to ticks of 19.2 MHz: 625 ns give 12 ticks, and one second gives
    // 19,200,000. Multiplying before dividing keeps the fraction from being lost early.
    return kern_now_ns() * 12 / 625;
}

static void *xfer_alloc(size_t size)
{
    // Never returns null, so callers fill the block without a check. Blocks handed to a completion
    // callback are freed by that callback.
    void *p = malloc(size);
    if (!p)
        rt_fatal("vk: out of memory");
    return p;
}

// --- the tail of GPU writes to guest memory ---

typedef struct Range {
    uint64_t addr, size;
} Range;

static void range_written(void *arg)
{
    // Takes ownership of the Range that vk_xfer_written allocated and frees it after the one call.
    Range *r = (Range *)arg;
    vk_gpu_written(r->addr, r->size);
    free(r);
}

// A write-back of at most 128 KiB below 2^47 travels in the callback's argument itself, so the
// common small write needs no allocation; others in a heap Range.
enum : uint64_t { PACKED_SIZE_BITS = 17, PACKED_ADDR_LIMIT = 1ull << (64 - PACKED_SIZE_BITS) };

static void packed_written(void *arg)
{
    // Undoes the packing of vk_xfer_written: the address is in the upper 47 bits and size minus
    // one in the lower 17. For example 0x200000FF gives address 0x1000 and size 256.
    uint64_t v = (uint64_t)(uintptr_t)arg;
    vk_gpu_written(v >> PACKED_SIZE_BITS, (v & ((1ull << PACKED_SIZE_BITS) - 1)) + 1);
}

void vk_xfer_written(VkExec *ex, uint64_t addr, uint64_t size)
{
    // An empty write has to leave here, because size - 1 below would wrap and spill into the
    // address bits.
    if (!size)
        return;
    // Snapshots are dropped at once, and for GPU-only ranges too, since later draws of this replay
    // must not use uniforms captured before the write. Only the notice to guest memory waits for
    // the fence.
    vk_usnap_drop(addr, size);
    if (vk_xfer_gpu_only(addr))
        return;
    // A zero result means no callback is queued for this write; the snapshots have been dropped by
    // then either way.
    if (!vk_mem_gpu_pending_once(addr, size))
        return;
    // Both limits matter: an address of 2^47 or more would lose its top bits in the shift, and a
    // larger size would overlap the address. Exactly 128 KiB still fits, because size - 1 is
    // 0x1FFFF, the largest 17-bit value.
    if (addr < PACKED_ADDR_LIMIT && size <= 1ull << PACKED_SIZE_BITS) {
        uint64_t v = addr << PACKED_SIZE_BITS | (size - 1);
        vk_completion_add(ex->fence, packed_written, (void *)(uintptr_t)v);
        return;
    }
    Range *r = (Range *)xfer_alloc(sizeof *r);
    *r = {addr, size};
    vk_completion_add(ex->fence, range_written, r);
}

// Points a span the replay uses for n bytes at its pool's mirror when it has one.
static void span_pick(VkMemSpan *sp, uint64_t n)
{
    // May change the span's buffer and offset, so callers run it before they test overlap or
    // alignment and before they record the command.
    if (vk_mirror_on && sp->pool)
        vk_mem_pick(sp, n);
}

// --- events and counters ---

typedef struct EventWrite {
    // The guest address of the event word, despite its name; value is what gets added or stored
    // there.
    uint64_t val;
    uint32_t mode, value;
} EventWrite;

static void event_due(void *arg)
{
    EventWrite *e = (EventWrite *)arg;
    uint32_t *word = (uint32_t *)(uintptr_t)e->val;
    // Mode 1 adds to the word and every other mode overwrites it. Both are atomic because this
    // runs on the completion thread while other threads may be using the same word.
    if (e->mode == 1)
        __atomic_fetch_add(word, e->value, __ATOMIC_SEQ_CST);
    else
        __atomic_store_n(word, e->value, __ATOMIC_SEQ_CST);
    vk_guest_written(e->val, sizeof *word);
    free(e);
}

static void op_signal_event(VkExec *ex, const p_signal_event *p)
{
    // The fields are copied so that the callback does not depend on the op's payload, which it may
    // outlive. The guest sees the signal only once the submission's fence completes.
    EventWrite *e = (EventWrite *)xfer_alloc(sizeof *e);
    *e = {p->val, p->mode, p->value};
    vk_completion_add(ex->fence, event_due, e);
}

static void counter_due(void *arg)
{
    Range *r = (Range *)arg;
    // The stand-alone report: a count of zero in the first word and the time of completion in the
    // second. It serves counters other than samples passed, and samples too when occlusion queries
    // are not ready.
    uint64_t data[2] = {0, vk_xfer_ticks()};
    vk_xfer_report_write(r->addr, data);
    free(r);
}

static void report_note(VkExec *ex, uint64_t addr, int samples)
{
    // Once 256 newer reports have been noted this entry is overwritten, and cond_word then no
    // longer finds it and goes to memory for that address.
    reports[report_head].addr = addr;
    reports[report_head].fence = ex->fence;
    reports[report_head].samples = (uint8_t)samples;
    report_head++;
}

static void op_report_counter(VkExec *ex, const p_report_counter *p)
{
    // Only samples passed has a real count behind it, from the occlusion queries; the other
    // counter types report zero with a timestamp.
    int samples = p->type == XFER_COUNTER_SAMPLES_PASSED;
    int ready = samples && vk_oq_ready();
    // The CPU cannot write the result here, so without ready queries nothing is written or noted.
    // The last argument of vk_oq_report is 0 on this path and 1 for addresses the guest can read.
    if (vk_xfer_gpu_only(p->addr)) {
        if (ready) {
            vk_oq_report(ex, p->addr, 0);
            report_note(ex, p->addr, 1);
        }
        return;
    }
    VkMemSpan sp;
    // A report is 16 bytes, two 64-bit words, and all of it must lie in one pool. Failure is fatal
    // here, unlike the copies and fills, which warn and go on.
    if (!vk_mem_resolve(p->addr, 16, &sp))
        rt_fatal("vk: counter report at %#llx is in no memory pool", (unsigned long long)p->addr);
    vk_mem_count(sp.cls, VK_MUSE_GPU_WRITE, 16);
    if (ready) {
        vk_oq_report(ex, p->addr, 1);
    } else {
        Range *r = (Range *)xfer_alloc(sizeof *r);
        *r = {p->addr, 16};
        vk_completion_add(ex->fence, counter_due, r);
    }
    // Noted even when the queries were not ready, so a condition that meets the report in flight
    // still counts as pending samples and renders.
    report_note(ex, p->addr, samples);
}

static void op_reset_counter(VkExec *ex, const p_reset_counter *p)
{
    // Resets of other counter types have no effect, as their reports carry no accumulated count.
    if (p->type == XFER_COUNTER_SAMPLES_PASSED && vk_oq_ready())
        vk_oq_reset(ex);
}

// --- render enable and conditions ---

// One counter word of a render condition: 1 read (*v), 2 a samples report still in flight,
// 0 unreadable. Other reports in flight read as 0.
static int cond_word(uint64_t addr, uint64_t *v)
{
    uint64_t done = vk_sync_fence_done();
    // Walks from the newest report to the oldest, so the latest one for an address decides. With
    // report_head at 0, i = 1 gives slot 255, and i = 256 ends on slot 0, so each slot is looked
    // at once.
    for (int i = 1; i <= REPORT_RING; i++) {
        uint8_t at = (uint8_t)(report_head - i);
        if (reports[at].addr != addr || !reports[at].fence)
            continue;
        // The newest report has landed, so memory holds its result; older entries for the same
        // address no longer matter.
        if (reports[at].fence <= done)
            break;
        *v = 0;
        // A samples report in flight has no count yet, hence 2. Any other kind will write zero in
        // its first word, so 0 can be given as its value before it lands.
        return reports[at].samples ? 2 : 1;
    }
    VkMemSpan sp;
    // A GPU-only address gets this far when its report has completed or was never noted. The CPU
    // cannot fetch the count, so the caller falls back to rendering.
    if (vk_xfer_gpu_only(addr) || !vk_mem_resolve(addr, 8, &sp) || !sp.pool)
        return 0;
    vk_mem_count(sp.cls, VK_MUSE_CPU_READ, 8);
    memcpy(v, (const void *)(uintptr_t)addr, sizeof *v);
    return 1;
}

static void op_render_cond(VkExec *ex, const p_render_cond *p)
{
    // The condition is kept in ex as well as evaluated, so its addresses and mode stay available
    // after this op.
    ex->render_cond = *p;
    ex->has_render_cond = 1;
    uint64_t a = 0, b = 0;
    // The two counters are whole 16-byte reports laid side by side, so the second count starts at
    // addr + 16; the word at addr + 8 is the first report's timestamp.
    int ra = cond_word(p->addr, &a), rb = cond_word(p->addr + 16, &b);
    int render;
    if (!ra || !rb) {
        vk_xfer_warn(XFER_WARN_MEMORY,
                     "conditional render counters at %#llx are not readable: rendering",
                     (unsigned long long)p->addr);
        render = 1;
    } else {
        // A pending samples count always renders, since drawing something hidden costs less than
        // losing something visible. Otherwise mode 0 renders on equal counts and other modes on
        // different ones: counts 0 and 0 skip under mode 1, while 0 and 500 render.
        render = ra == 2 || rb == 2 || (p->mode == 0 ? a == b : a != b);
        if (vk_dump_armed)
            vk_dump_note("render condition at %#llx mode %d: words %llu%s, %llu%s -> %s",
                         (unsigned long long)p->addr, p->mode, (unsigned long long)a,
                         ra == 2 ? " (pending samples)" : "", (unsigned long long)b,
                         rb == 2 ? " (pending samples)" : "", render ? "render" : "SKIP");
    }
    ex->render_disabled = !render;
}

// --- buffer copies and fills ---

static int spans_overlap(const VkMemSpan *a, const VkMemSpan *b, uint64_t n)
{
    // The ranges are half open, so ones that merely touch do not overlap: offsets 0 and 256 with n
    // = 256 pass. Different buffers never count as overlapping.
    return a->buffer == b->buffer && a->offset < b->offset + n && b->offset < a->offset + n;
}

static void op_copy_b2b(VkExec *ex, const p_copy_b2b *p)
{
    uint64_t done = 0;
    // Source and destination may each cross from one backed span to another, so the copy goes in
    // pieces, each as long as both sides allow. With 0x3000 bytes to copy, 0x1000 available at the
    // source and 0x2000 at the destination, the first piece is 0x1000 and both sides are resolved
    // again from there.
    while (done < p->size) {
        VkMemSpan s, d;
        if (!vk_mem_resolve(p->src + done, 1, &s) || !vk_mem_resolve(p->dst + done, 1, &d)) {
            vk_xfer_warn(XFER_WARN_MEMORY,
                         "buffer copy %#llx -> %#llx (%llu bytes) leaves backed memory: rest "
                         "skipped",
                         (unsigned long long)p->src, (unsigned long long)p->dst,
                         (unsigned long long)p->size);
            // Pieces recorded before this point stay in the command buffer; only the remainder is
            // dropped.
            break;
        }
        uint64_t n = p->size - done;
        if (s.avail < n)
            n = s.avail;
        if (d.avail < n)
            n = d.avail;
        span_pick(&s, n);
        span_pick(&d, n);
        // Tested after span_pick, because the buffers and offsets it may have changed are the ones
        // the command will use. Vulkan does not allow the regions of a buffer copy to overlap in
        // memory.
        if (spans_overlap(&s, &d, n)) {
            vk_xfer_warn(XFER_WARN_OVERLAP,
                         "buffer copy %#llx -> %#llx overlaps within one buffer: skipped",
                         (unsigned long long)p->src, (unsigned long long)p->dst);
            break;
        }
        // Waits until the first piece is known to be valid, so a copy that is refused outright
        // leaves the open pass alone.
        if (!done)
            vk_exec_barrier(ex);
        VkBufferCopy c = {s.offset, d.offset, n};
        rc_vkCmdCopyBuffer(ex->cb, s.buffer, d.buffer, 1, &c);
        ex->recorded++;
        vk_mem_count(s.cls, VK_MUSE_COPY_SRC, n);
        vk_mem_count(d.cls, VK_MUSE_GPU_WRITE, n);
        vk_mem_gpu_wrote(&d, n);
        vk_xfer_written(ex, p->dst + done, n);
        done += n;
    }
}

static void op_clear_buf(VkExec *ex, const p_clear_buf *p)
{
    // OR-ing the two tests both at once: a low bit set in either the address or the size shows up
    // in the result. Vulkan fills whole words only.
    if ((p->addr | p->size) & 3) {
        vk_xfer_warn(XFER_WARN_MEMORY,
                     "buffer fill at %#llx of %llu bytes is not 4-byte aligned: skipped",
                     (unsigned long long)p->addr, (unsigned long long)p->size);
        return;
    }
    uint64_t done = 0;
    while (done < p->size) {
        VkMemSpan d;
        uint64_t n = 0;
        // Rounds down to whole words, so 0x1002 available bytes give a piece of 0x1000. The next
        // round then finds only 2 bytes, n stays 0, and the fill stops with the warning.
        if (vk_mem_resolve(p->addr + done, 1, &d) && !(d.offset & 3))
            n = d.avail & ~3ull;
        if (!n) {
            vk_xfer_warn(XFER_WARN_MEMORY,
                         "buffer fill at %#llx (%llu bytes) leaves backed memory: rest skipped",
                         (unsigned long long)p->addr, (unsigned long long)p->size);
            break;
        }
        if (p->size - done < n)
            n = p->size - done;
        span_pick(&d, n);
        if (!done)
            vk_exec_barrier(ex);
        rc_vkCmdFillBuffer(ex->cb, d.buffer, d.offset, n, p->value);
        ex->recorded++;
        vk_mem_count(d.cls, VK_MUSE_GPU_WRITE, n);
        vk_mem_gpu_wrote(&d, n);
        vk_xfer_written(ex, p->addr + done, n);
        done += n;
    }
}

// --- texture sides ---

// One side of a texture copy or clear.
typedef struct Sub {
    // Filled by sub_resolve and meaningful only when that returned 1. z and nz count depth slices
    // in a 3D image and array layers in others, and sub_layers, sub_offset and sub_extent
    // translate them accordingly.
    const VkTexImage *img;
    VkImageAspectFlags aspect;
    uint32_t level, layer0;
    int bpb, bw, bh; // bytes and texels per block
    uint32_t x, y, z, w, h, nz;
    uint32_t lw, lh, ld; // the level's extent
} Sub;

static uint32_t level_size(uint32_t s, uint32_t level)
{
    // A mip level never shrinks below one texel: size 5 gives 2 at level 1 and 1 at levels 2 and
    // 3. The level must be below 32, which sub_resolve ensures by checking it against the image's
    // level count first.
    s >>= level;
    return s ? s : 1;
}

// Per NVN format, whether copies of it are replayed (the Vulkan format is its exact equivalent,
// neither expanded from RGB nor ASTC): 0 not asked yet, 1 yes, 2 no.
static uint8_t copyable[NVN_FORMAT_COUNT];

void vk_xfer_formats_forget(void)
{
    // Zero means not asked yet, so each format is looked up again at its next copy. Needed
    // whenever the answers of tex_vk_format may have changed.
    memset(copyable, 0, sizeof copyable);
}

static int format_copyable(int format)
{
    // Guards the table index below, as the format comes from guest data.
    if (format < 0 || format >= NVN_FORMAT_COUNT)
        return 0;
    if (!copyable[format]) {
        TexVkFormat f;
        int ok = tex_vk_format(format, &f) && f.vk == f.ideal && !f.expand_rgb && !f.astc_bw;
        copyable[format] = ok ? 1 : 2;
    }
    return copyable[format] == 1;
}

// Resolves one side of a copy or clear: 1, or 0 after its warning.
static int sub_resolve(const tex_t *t, const view_t *view, int has_view, const NVNcopyRegion *r,
                       Sub *s)
{
    *s = Sub{};
    int format = t ? t->d.format : 0;
    // The null test comes first, with format already set to 0, so the warning can print without
    // touching t.
    if (!t || !format_copyable(format)) {
        vk_xfer_warn(XFER_WARN_FORMAT,
                     "copy of format %#x texture (decoded or expanded on upload): skipped",
                     (unsigned)format);
        return 0;
    }
    s->bpb = nvn_fmt_bpb(format, &s->bw, &s->bh);
    s->img = s->bpb > 0 ? vk_texture_get(t) : NULL;
    if (!s->img) {
        vk_xfer_warn(XFER_WARN_FORMAT, "copy of format %#x texture without an image: skipped",
                     (unsigned)format);
        return 0;
    }
    s->aspect = s->img->aspect;
    // Compared for equality, not tested by bit, so an image with both depth and stencil is
    // refused.
    if (s->aspect != VK_IMAGE_ASPECT_COLOR_BIT && s->aspect != VK_IMAGE_ASPECT_DEPTH_BIT) {
        vk_xfer_warn(XFER_WARN_FORMAT, "copy of depth-stencil format %#x texture: skipped",
                     (unsigned)format);
        return 0;
    }
    // The view's base level and first layer count only if the view sets them; otherwise the region
    // is relative to level 0 and layer 0.
    s->level = has_view && view->set_levels ? view->base_level : 0;
    s->layer0 = has_view && view->set_layers ? view->min_layer : 0;
    const VkTexImage *img = s->img;
    int is3d = img->type == VK_IMAGE_TYPE_3D;
    // The level is checked before any extent is computed from it, and negative offsets are refused
    // before they are cast to unsigned.
    int ok = s->level < img->levels && r->xoffset >= 0 && r->yoffset >= 0 && r->zoffset >= 0;
    if (ok) {
        s->lw = level_size(img->width, s->level);
        s->lh = level_size(img->height, s->level);
        s->ld = is3d ? level_size(img->depth, s->level) : 1;
        s->x = (uint32_t)r->xoffset, s->y = (uint32_t)r->yoffset, s->z = (uint32_t)r->zoffset;
        // A width or height not above zero means up to the level's edge: 64 texels wide with an
        // offset of 16 gives 48. In 64 bits an offset beyond the edge turns negative and fails the
        // test below instead of wrapping.
        int64_t w = r->width > 0 ? r->width : (int64_t)s->lw - s->x;
        int64_t h = r->height > 0 ? r->height : (int64_t)s->lh - s->y;
        // Unlike width and height, a missing depth means one slice, not the rest.
        s->nz = r->depth > 0 ? (uint32_t)r->depth : 1;
        uint64_t slices = is3d ? s->ld : img->layers;
        // In an array, z is counted from the view's first layer; in a 3D image it is the slice
        // itself and the view's layer is not used.
        uint64_t first = is3d ? s->z : (uint64_t)s->layer0 + s->z;
        ok = w > 0 && h > 0 && s->x + w <= s->lw && s->y + h <= s->lh && first + s->nz <= slices;
        s->w = (uint32_t)w, s->h = (uint32_t)h;
        // Vulkan copies whole blocks: offsets on block edges, sizes too unless they reach the
        // level's edge.
        ok = ok && s->x % s->bw == 0 && s->y % s->bh == 0 &&
             (s->w % s->bw == 0 || s->x + s->w == s->lw) &&
             (s->h % s->bh == 0 || s->y + s->h == s->lh);
    }
    if (!ok) {
        vk_xfer_warn(XFER_WARN_REGION,
                     "copy region %d,%d,%d %ux%ux%u outside level %u of a %ux%u texture: skipped",
                     r->xoffset, r->yoffset, r->zoffset, (unsigned)r->width, (unsigned)r->height,
                     (unsigned)r->depth, s->level, img->width, img->height);
        return 0;
    }
    return 1;
}

static int sub_is3d(const Sub *s)
{
    return s->img->type == VK_IMAGE_TYPE_3D;
}

static VkImageSubresourceLayers sub_layers(const Sub *s)
{
    // A 3D image has a single array layer, so its slices go into the offset and extent. For an
    // array with layer0 2, z 1 and nz 3 this selects layers 3 to 5.
    if (sub_is3d(s))
        return {s->aspect, s->level, 0, 1};
    return {s->aspect, s->level, s->layer0 + s->z, s->nz};
}

static VkOffset3D sub_offset(const Sub *s)
{
    return {(int32_t)s->x, (int32_t)s->y, sub_is3d(s) ? (int32_t)s->z : 0};
}

static VkExtent3D sub_extent(const Sub *s)
{
    return {s->w, s->h, sub_is3d(s) ? s->nz : 1};
}

// --- copies between buffers and textures ---

static void copy_buffer_image(VkExec *ex, const p_copy_b2t *p, int to_image)
{
    Sub s;
    if (!sub_resolve(p->tex, &p->view, p->has_view, &p->r, &s))
        return;
    // Rounded up to whole blocks: 10 texels of a 4x4 format with 16 bytes per block are 3 blocks,
    // so 48 bytes.
    uint64_t row = (uint64_t)((s.w + s.bw - 1) / s.bw) * (uint64_t)s.bpb;
    // A stride below 1 means tightly packed rows. A set one must be whole blocks, since Vulkan
    // takes the row length in texels, and at least one row long.
    uint64_t pitch = ex->copy_stride >= 1 ? (uint64_t)ex->copy_stride : row;
    if (pitch % (uint64_t)s.bpb || pitch < row) {
        vk_xfer_warn(XFER_WARN_REGION,
                     "buffer copy row stride %llu does not fit %u blocks of %d bytes: skipped",
                     (unsigned long long)pitch, (s.w + s.bw - 1) / s.bw, s.bpb);
        return;
    }
    uint64_t rows = (s.h + s.bh - 1) / s.bh;
    // Slices follow each other without a gap and the last row counts without padding. With row 48,
    // pitch 64 and 3 rows, one slice needs 48 + 64 * 2 = 176 bytes and two need 48 + 64 * 5 = 368.
    uint64_t bytes = row + pitch * (rows * (s.nz - 1) + rows - 1);
    VkMemSpan sp;
    // src is the buffer's address in both directions. The whole range must be one span, because it
    // is recorded as a single region and is not split as op_copy_b2b does.
    if (!p->src || !vk_mem_resolve(p->src, bytes, &sp)) {
        vk_xfer_warn(XFER_WARN_MEMORY,
                     "texture copy buffer %#llx (%llu bytes) is not one backed span: skipped",
                     (unsigned long long)p->src, (unsigned long long)bytes);
        return;
    }
    span_pick(&sp, bytes);
    // Vulkan wants the buffer side on whole blocks, and on words for depth.
    uint64_t align = s.aspect == VK_IMAGE_ASPECT_COLOR_BIT || s.bpb % 4 == 0 ? (uint64_t)s.bpb : 4;
    // Checked after span_pick, which may have moved the offset. A depth format of 2 bytes per
    // texel needs 4 here, a colour format of 2 bytes only 2.
    if (sp.offset % align) {
        vk_xfer_warn(XFER_WARN_MEMORY,
                     "texture copy buffer %#llx is not aligned to %llu bytes: skipped",
                     (unsigned long long)p->src, (unsigned long long)align);
        return;
    }
    VkBufferImageCopy c = {};
    c.bufferOffset = sp.offset;
    // Both lengths are in texels, not blocks or bytes: a pitch of 64 with 16-byte 4x4 blocks gives
    // 64 / 16 * 4 = 16, and 3 block rows give a height of 12.
    c.bufferRowLength = (uint32_t)(pitch / (uint64_t)s.bpb * (uint64_t)s.bw);
    c.bufferImageHeight = (uint32_t)(rows * (uint64_t)s.bh);
    c.imageSubresource = sub_layers(&s);
    c.imageOffset = sub_offset(&s);
    c.imageExtent = sub_extent(&s);
    vk_mem_count(sp.cls, to_image ? VK_MUSE_COPY_SRC : VK_MUSE_GPU_WRITE, bytes);
    vk_exec_barrier(ex);
    if (to_image) {
        rc_vkCmdCopyBufferToImage(ex->cb, sp.buffer, s.img->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        ex->recorded++;
        // The two directions mark different things: a written texture is marked through its own
        // tracking, while a written buffer goes through the guest memory write-back below.
        vk_texture_gpu_written(p->tex);
        return;
    }
    rc_vkCmdCopyImageToBuffer(ex->cb, s.img->image, VK_IMAGE_LAYOUT_GENERAL, sp.buffer, 1, &c);
    ex->recorded++;
    vk_mem_gpu_wrote(&sp, bytes);
    vk_xfer_written(ex, p->src, bytes);
}

// --- copies between textures ---

static int is_integer_format(VkFormat f)
{
    static const VkFormat integer[] = {
        VK_FORMAT_R8_UINT,
        VK_FORMAT_R8_SINT,
        VK_FORMAT_R8G8_UINT,
        VK_FORMAT_R8G8_SINT,
        VK_FORMAT_R8G8B8A8_UINT,
        VK_FORMAT_R8G8B8A8_SINT,
        VK_FORMAT_A2B10G10R10_UINT_PACK32,
        VK_FORMAT_R16_UINT,
        VK_FORMAT_R16_SINT,
        VK_FORMAT_R16G16_UINT,
        VK_FORMAT_R16G16_SINT,
        VK_FORMAT_R16G16B16A16_UINT,
        VK_FORMAT_R16G16B16A16_SINT,
        VK_FORMAT_R32_UINT,
        VK_FORMAT_R32_SINT,
        VK_FORMAT_R32G32_UINT,
        VK_FORMAT_R32G32_SINT,
        VK_FORMAT_R32G32B32A32_UINT,
        VK_FORMAT_R32G32B32A32_SINT,
    };
    // A format not in the list counts as not integer. Both blits and clears rely on this, so a
    // newly supported integer format has to be added above.
    for (VkFormat g : integer)
        if (f == g)
            return 1;
    return 0;
}

static VkFormatFeatureFlags format_features(VkFormat f)
{
    VkFormatProperties fp;
    vkGetPhysicalDeviceFormatProperties(vk_ctx()->phys, f, &fp);
    // Features of optimal tiling only; they say nothing about linearly tiled images or buffers.
    return fp.optimalTilingFeatures;
}

// A scaled copy needs blit support on both sides, no block-compressed side (blits take texels)
// and formats of one kind, integer or not.
static int blit_possible(const Sub *s, const Sub *d)
{
    return s->bw == 1 && s->bh == 1 && d->bw == 1 && d->bh == 1 &&
           is_integer_format(s->img->format) == is_integer_format(d->img->format) &&
           (format_features(s->img->format) & VK_FORMAT_FEATURE_BLIT_SRC_BIT) &&
           (format_features(d->img->format) & VK_FORMAT_FEATURE_BLIT_DST_BIT);
}

static void op_copy_t2t(VkExec *ex, const p_copy_t2t *p)
{
    Sub s, d;
    if (!sub_resolve(p->src, &p->sv, p->has_sv, &p->sr, &s) ||
        !sub_resolve(p->dst, &p->dv, p->has_dv, &p->dr, &d))
        return;
    // Cannot underflow, since sub_resolve has already placed d.z inside the destination. The check
    // is needed because the slice count comes from the source region, which was tested only
    // against its own image.
    uint64_t room = sub_is3d(&d) ? d.ld - d.z : (uint64_t)d.img->layers - d.layer0 - d.z;
    if (s.nz > room) {
        vk_xfer_warn(XFER_WARN_T2T,
                     "texture copy of %u slices or layers into a destination with %llu: skipped",
                     s.nz, (unsigned long long)room);
        return;
    }
    int same_size = s.w == d.w && s.h == d.h;
    int same_format = s.img->format == d.img->format;
    uint32_t ss = s.img->samples, ds = d.img->samples;
    int resolve = ss > 1 && ds == 1;
    // Differing sample counts are accepted only for a resolve to one sample, and Vulkan's resolve
    // neither scales nor converts formats, hence the two equalities.
    if (ss != ds && !(resolve && same_size && same_format)) {
        vk_xfer_warn(XFER_WARN_T2T, "texture copy between %u and %u samples: skipped", ss, ds);
        return;
    }
    // Also true at equal size when the formats differ: a 64x64 copy between two colour formats
    // becomes a blit, which converts, where a plain copy would move raw bits.
    int scaled = !resolve && !(same_size && same_format);
    if (s.aspect != d.aspect || (s.aspect != VK_IMAGE_ASPECT_COLOR_BIT && !same_format) ||
        (scaled && (ss > 1 || !blit_possible(&s, &d)))) {
        vk_xfer_warn(XFER_WARN_T2T, "texture copy between formats %#x and %#x: skipped",
                     (unsigned)p->src->d.format, (unsigned)p->dst->d.format);
        return;
    }
    // Comes after the last check, so a skipped copy neither ends the open pass nor records a
    // barrier.
    vk_exec_barrier(ex);
    VkImage si = s.img->image, di = d.img->image;
    const VkImageLayout g = VK_IMAGE_LAYOUT_GENERAL;
    if (resolve) {
        VkImageResolve r = {sub_layers(&s), sub_offset(&s), sub_layers(&d), sub_offset(&d),
                            sub_extent(&s)};
        rc_vkCmdResolveImage(ex->cb, si, g, di, g, 1, &r);
    } else if (!scaled) {
        VkImageCopy c = {sub_layers(&s), sub_offset(&s), sub_layers(&d), sub_offset(&d),
                         sub_extent(&s)};
        rc_vkCmdCopyImage(ex->cb, si, g, di, g, 1, &c);
    } else {
        VkImageBlit b = {};
        b.srcSubresource = sub_layers(&s);
        b.dstSubresource = sub_layers(&d);
        VkExtent3D se = sub_extent(&s), de = sub_extent(&d);
        b.srcOffsets[0] = sub_offset(&s);
        // A blit takes two opposite corners instead of an extent: x offset 16 with width 32 gives
        // 16 and 48. The scaling follows from the two boxes differing in size.
        b.srcOffsets[1] = {b.srcOffsets[0].x + (int32_t)se.width,
                           b.srcOffsets[0].y + (int32_t)se.height,
                           b.srcOffsets[0].z + (int32_t)se.depth};
        b.dstOffsets[0] = sub_offset(&d);
        b.dstOffsets[1] = {b.dstOffsets[0].x + (int32_t)de.width,
                           b.dstOffsets[0].y + (int32_t)de.height,
                           b.dstOffsets[0].z + (int32_t)de.depth};
        // Linear filtering needs bit 0 of the flags and a source format that supports it; depth
        // stays on nearest, the only filter Vulkan allows for depth blits.
        int linear =
            s.aspect == VK_IMAGE_ASPECT_COLOR_BIT && (p->flags & 1) &&
            (format_features(s.img->format) & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
        rc_vkCmdBlitImage(ex->cb, si, g, di, g, 1, &b,
                          linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
    }
    ex->recorded++;
    vk_texture_gpu_written(p->dst);
}

// --- texture clears ---

static void op_clear_tex(VkExec *ex, const p_clear_tex *p)
{
    Sub s;
    if (!sub_resolve(p->tex, &p->view, p->has_view, &p->r, &s))
        return;
    int format_change = p->has_view && p->view.set_format && p->view.format != p->tex->d.format;
    // Vulkan's image clears take a subresource range and no rectangle or channel mask, so the
    // region must cover the full level with all four mask bits set. A 3D image must be cleared in
    // all its slices, while an array may be cleared in some layers.
    int whole = s.x == 0 && s.y == 0 && s.w == s.lw && s.h == s.lh && (p->mask & 0xF) == 0xF &&
                !format_change && (!sub_is3d(&s) || (s.z == 0 && s.nz == s.ld));
    if (!whole) {
        vk_xfer_warn(XFER_WARN_CLEAR,
                     "texture clear of region %d,%d %ux%u mask %#x (level %ux%u, view format "
                     "change %d): skipped",
                     p->r.xoffset, p->r.yoffset, (unsigned)p->r.width, (unsigned)p->r.height,
                     (unsigned)p->mask, s.lw, s.lh, format_change);
        return;
    }
    VkImageSubresourceRange range = {s.aspect, s.level, 1, 0, 1};
    // The range set above covers the single layer of a 3D image; other images narrow it to the
    // chosen layers.
    if (!sub_is3d(&s))
        range.baseArrayLayer = s.layer0 + s.z, range.layerCount = s.nz;
    if (s.aspect == VK_IMAGE_ASPECT_COLOR_BIT) {
        // Vulkan reads the clear value according to the image's format, so float bits given to an
        // integer image would land as unrelated numbers.
        if ((p->is_uint != 0) != is_integer_format(s.img->format)) {
            vk_xfer_warn(XFER_WARN_CLEAR,
                         "texture clear value kind (uint %d) does not match format %d: skipped",
                         p->is_uint, (int)s.img->format);
            return;
        }
        VkClearColorValue c;
        // Copies raw bits, which is right for float values too, because the members of
        // VkClearColorValue share the same storage.
        memcpy(c.uint32, p->c.u, sizeof c.uint32);
        vk_exec_barrier(ex);
        rc_vkCmdClearColorImage(ex->cb, s.img->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
    } else {
        // Depth outside 0..1 is not a value a depth image can take without an extension.
        float depth = p->c.f[0];
        // Written so that NaN fails both comparisons and becomes 0. Otherwise 1.5 becomes 1 and
        // -0.2 becomes 0.
        depth = depth > 1.0f ? 1.0f : depth >= 0.0f ? depth : 0.0f;
        VkClearDepthStencilValue c = {depth, 0};
        vk_exec_barrier(ex);
        rc_vkCmdClearDepthStencilImage(ex->cb, s.img->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1,
                                       &range);
    }
    ex->recorded++;
    vk_texture_gpu_written(p->tex);
}

// --- the op ---

void vk_exec_op_xfer(VkExec *ex, uint32_t op, const void *payload)
{
    switch (op) {
    case OP_SIGNAL_EVENT:
        op_signal_event(ex, (const p_signal_event *)payload);
        break;
    case OP_REPORT_COUNTER:
        op_report_counter(ex, (const p_report_counter *)payload);
        break;
    case OP_RESET_COUNTER:
        op_reset_counter(ex, (const p_reset_counter *)payload);
        break;
    case OP_COPY_B2B:
        op_copy_b2b(ex, (const p_copy_b2b *)payload);
        break;
    case OP_COPY_B2T:
    // Both directions carry the same payload layout, so the op code alone tells which side is
    // written.
    case OP_COPY_T2B:
        copy_buffer_image(ex, (const p_copy_b2t *)payload, op == OP_COPY_B2T);
        break;
    case OP_COPY_T2T:
        op_copy_t2t(ex, (const p_copy_t2t *)payload);
        break;
    case OP_CLEAR_TEX:
        op_clear_tex(ex, (const p_clear_tex *)payload);
        break;
    case OP_RENDER_ENABLE:
        // Replaces whatever the last render condition decided, as both write the same flag and the
        // later op wins. The stored condition itself is left in place.
        ex->render_disabled = ((const p_flag *)payload)->value == 0;
        if (vk_dump_armed)
            vk_dump_note("render enable %d", ((const p_flag *)payload)->value);
        break;
    case OP_RENDER_COND:
        op_render_cond(ex, (const p_render_cond *)payload);
        break;
    case OP_CLEAR_BUF:
        op_clear_buf(ex, (const p_clear_buf *)payload);
        break;
    default:
        rt_fatal("vk: op %s is not a transfer", nvn_op_name(op));
    }
    // Reached after skipped ops as well, so a dump also lists copies and clears that recorded
    // nothing.
    if (vk_dump_armed)
        vk_dump_copy(ex, op, payload);
}
