// The choice of the graphics back end, the graphics counters, and the null back end, which runs
// the game without a GPU. The null back end keeps the game's view of memory and synchronisation
// consistent: at submit time it carries out, on guest memory, the ops whose results the CPU can
// see (event signals, counter reports, buffer copies, uniform updates and buffer fills), hands
// out fence values that are complete at once, and counts presented frames. Everything else is
// accepted and ignored.
#include <string.h>

#include "core/kern.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/nvn_api.h"

GfxStats gfx_counters;

GfxStats gfx_stats(void)
{
    GfxStats s;
    s.frames = __atomic_load_n(&gfx_counters.frames, __ATOMIC_RELAXED);
    s.nvn_calls = __atomic_load_n(&gfx_counters.nvn_calls, __ATOMIC_RELAXED);
    s.nvn_distinct = __atomic_load_n(&gfx_counters.nvn_distinct, __ATOMIC_RELAXED);
    s.unimplemented = __atomic_load_n(&gfx_counters.unimplemented, __ATOMIC_RELAXED);
    s.validation_errors = __atomic_load_n(&gfx_counters.validation_errors, __ATOMIC_RELAXED);
    s.shader_failures = __atomic_load_n(&gfx_counters.shader_failures, __ATOMIC_RELAXED);
    s.draws_skipped = __atomic_load_n(&gfx_counters.draws_skipped, __ATOMIC_RELAXED);
    return s;
}

// --- back-end choice ---------------------------------------------------------------------------

// The choice depends only on the fixed process configuration, so threads that race through the
// first call compute and store the same table; no lock is needed.
static const GfxBackend *chosen_backend;

const GfxBackend *gfx_backend(void)
{
    const GfxBackend *b = __atomic_load_n(&chosen_backend, __ATOMIC_ACQUIRE);
    if (b)
        return b;
    const char *gpu = rt_config()->gpu;
    int null_gpu = gpu && strcmp(gpu, "null") == 0;
    b = rec_wrap(null_gpu ? &gfx_null_backend : &gfx_vulkan_backend);
    __atomic_store_n(&chosen_backend, b, __ATOMIC_RELEASE);
    return b;
}

// --- null back end -----------------------------------------------------------------------------

// The value of the last submission, which is also the completed value: a submission is complete
// when submit returns.
static uint64_t null_fence;

static void require_pool(const char *what, uint64_t addr, uint64_t check_len, uint64_t op_len)
{
    if (!nvn_pool_find(addr, check_len))
        rt_fatal("gfx: null back end: %s at %#llx (%llu bytes) is in no memory pool", what,
                 (unsigned long long)addr, (unsigned long long)op_len);
}

// The console's 19.2 MHz tick count at a time in nanoseconds; the product needs 128 bits.
static uint64_t ticks_of_ns(uint64_t ns)
{
    return (uint64_t)((unsigned __int128)ns * 12 / 625);
}

static void run_signal_event(const p_signal_event *p)
{
    uint32_t *word = (uint32_t *)(uintptr_t)p->val;
    if (p->mode == 1)
        __atomic_fetch_add(word, p->value, __ATOMIC_RELEASE);
    else
        __atomic_store_n(word, p->value, __ATOMIC_RELEASE);
}

static void run_report_counter(const p_report_counter *p)
{
    if (nvn_in_gpu_window(p->addr))
        return;
    require_pool("counter report", p->addr, 16, 16);
    if (!p->addr)
        return;
    uint64_t report[2] = {0, ticks_of_ns(kern_now_ns())};
    memcpy((void *)(uintptr_t)p->addr, report, sizeof report);
}

static void run_copy_b2b(const p_copy_b2b *p)
{
    int has_src = !nvn_in_gpu_window(p->src);
    if (has_src)
        require_pool("buffer copy source", p->src, p->size ? p->size : 1, p->size);
    if (nvn_in_gpu_window(p->dst))
        return;
    require_pool("buffer copy target", p->dst, p->size, p->size);
    if (has_src && p->src && p->dst)
        memmove((void *)(uintptr_t)p->dst, (const void *)(uintptr_t)p->src, p->size);
}

static void run_update_ub(const p_update_ub *p)
{
    if (nvn_in_gpu_window(p->dst))
        return;
    require_pool("uniform update", p->dst, p->size, p->size);
    if (p->dst)
        memcpy((void *)(uintptr_t)p->dst, p->data, p->size);
}

static void run_clear_buf(const p_clear_buf *p)
{
    if (nvn_in_gpu_window(p->addr))
        return;
    require_pool("buffer fill", p->addr, p->size, p->size);
    if (!p->addr)
        return;
    uint8_t *dst = (uint8_t *)(uintptr_t)p->addr;
    for (uint64_t i = 0; i < p->size / 4; i++)
        memcpy(dst + 4 * i, &p->value, 4); // the fill may start unaligned
}

enum { NULL_CALL_DEPTH_MAX = 32 };

// Walks one handle record by record until its OP_END, following jumps and calls the way the
// replay does: a jump continues at its target, a call runs the stream it names up to that
// stream's OP_END and goes on after the call. The return addresses of the calls live on a
// stack of our own, so a long chain never grows the thread's stack.
static void run_handle(uint64_t handle)
{
    const uint8_t *back[NULL_CALL_DEPTH_MAX];
    int depth = 0;
    for (const uint8_t *rec = (const uint8_t *)(uintptr_t)handle;;) {
        const op_hdr *h = (const op_hdr *)rec;
        if (h->size < sizeof *h || h->size % 8 || h->op >= OP_COUNT_)
            rt_fatal("gfx: null back end: corrupt command record at %p: op %u size %u",
                     (const void *)rec, h->op, h->size);
        const void *payload = h + 1;
        switch (h->op) {
        case OP_END:
            if (!depth)
                return;
            rec = back[--depth];
            continue;
        case OP_JUMP:
            rec = (const uint8_t *)(uintptr_t)((const p_jump *)payload)->target;
            continue;
        case OP_CALL:
            if (depth == NULL_CALL_DEPTH_MAX)
                rt_fatal("gfx: null back end: command buffer calls nested deeper than %d",
                         (int)NULL_CALL_DEPTH_MAX);
            back[depth++] = rec + h->size;
            rec = (const uint8_t *)(uintptr_t)((const p_jump *)payload)->target;
            continue;
        case OP_SIGNAL_EVENT:
            run_signal_event((const p_signal_event *)payload);
            break;
        case OP_REPORT_COUNTER:
            run_report_counter((const p_report_counter *)payload);
            break;
        case OP_COPY_B2B:
            run_copy_b2b((const p_copy_b2b *)payload);
            break;
        case OP_UPDATE_UB:
            run_update_ub((const p_update_ub *)payload);
            break;
        case OP_CLEAR_BUF:
            run_clear_buf((const p_clear_buf *)payload);
            break;
        default:
            break;
        }
        rec += h->size;
    }
}

static uint64_t null_submit(const uint64_t *handles, int n)
{
    for (int i = 0; i < n; i++)
        run_handle(handles[i]);
    return __atomic_add_fetch(&null_fence, 1, __ATOMIC_ACQ_REL);
}

static uint64_t null_fence_done(void)
{
    return __atomic_load_n(&null_fence, __ATOMIC_ACQUIRE);
}

// Never waits: every issued value is already complete, and no other will be without a submit.
static int null_fence_wait(uint64_t value, uint64_t)
{
    return value <= null_fence_done();
}

static void null_present(const tex_t *, const int *, uint64_t)
{
    __atomic_fetch_add(&gfx_counters.frames, 1, __ATOMIC_RELAXED);
}

// Textures hold nothing without a GPU: the region reads as zeros, at least one row of one slice.
static void null_read_texels(const tex_t *, const view_t *, const NVNcopyRegion *r, uint8_t *dst,
                             uint64_t row, uint64_t img)
{
    uint64_t rows = r->height > 1 ? (uint64_t)r->height : 1;
    uint64_t slices = r->depth > 1 ? (uint64_t)r->depth : 1;
    for (uint64_t z = 0; z < slices; z++)
        memset(dst + z * img, 0, row * rows);
}

static int null_pool_init(pool_t *)
{
    return 1;
}

static int null_pool_map_virtual(pool_t *, int, const void *)
{
    return 1;
}

static void null_pool_fini(pool_t *) {}
static void null_texture_register(int, const tex_t *, const view_t *) {}
static void null_sampler_register(int, const samp_par *) {}
static void null_texture_release(const tex_t *) {}
static void null_program_release(const prog_t *) {}
static void null_finish(void) {}
static void null_write_texels(const tex_t *, const view_t *, const NVNcopyRegion *, const uint8_t *,
                              uint64_t, uint64_t)
{
}
static void null_guest_range(uint64_t, uint64_t) {}
static void null_cpu_synced(uint64_t) {}

extern const GfxBackend gfx_null_backend = {
    .name = "null",
    .pool_init = null_pool_init,
    .pool_fini = null_pool_fini,
    .pool_map_virtual = null_pool_map_virtual,
    .texture_register = null_texture_register,
    .sampler_register = null_sampler_register,
    .texture_release = null_texture_release,
    .program_release = null_program_release,
    .submit = null_submit,
    .fence_wait = null_fence_wait,
    .fence_done = null_fence_done,
    .present = null_present,
    .finish = null_finish,
    .read_texels = null_read_texels,
    .write_texels = null_write_texels,
    .guest_written = null_guest_range,
    .guest_read = null_guest_range,
    .cpu_synced = null_cpu_synced,
};
