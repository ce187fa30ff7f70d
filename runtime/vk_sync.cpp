// Submission, timeline and completion: the one path by which replayed work reaches the queue and
// the one clock by which everything else learns that the GPU has finished it. Every submission
// signals the next value of the device's timeline semaphore; the "vk completion" thread waits for
// the values in order, runs the callbacks registered for them in the order they were added, lets
// the memory module collect, and only then counts the value done, so a fence wait that returns
// has seen every callback up to its value run.
#include <stdlib.h>
#include <string.h>

#include "core/perf.h"
#include "core/rt_core.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_rec.h"

enum : uint64_t { NO_LIMIT_NS = 1ull << 62, WAIT_STEP_NS = 100000000, SITE_PERIOD_NS = 2000000000 };
enum { TS_PAIRS = 1024, REC_STATS_EVERY = 4096, WAIT_SITES = 16 };
enum { TS_UNTRIED = 0, TS_FAILED = 1, TS_READY = 2 };

typedef struct Pending {
    uint64_t fence;
    void (*fn)(void *);
    void *arg;
} Pending;

// Each buffer has a pool of its own, so that the completion thread can reset a finished one
// while the submitting thread records into another. A reset frees every command of the
// recording (on lavapipe 50-700 us of CPU for 2000 commands, wherever it runs); done when the
// GPU finishes with the buffer, it is off the submission path, on a thread that would otherwise
// wait.
typedef struct CmdSlot {
    VkCommandPool pool;
    VkCommandBuffer cb;
    uint64_t fence; // the buffer is free again once the timeline reaches it; 0 = free
    int state;      // SLOT_RECORDED, SLOT_RESETTING or SLOT_CLEAN
} CmdSlot;

// RECORDED: begun since its last reset (its begin resets it). RESETTING: the completion thread
// is resetting its pool; nobody else touches it. CLEAN: reset, ready to begin at no cost.
enum { SLOT_RECORDED, SLOT_RESETTING, SLOT_CLEAN };

typedef struct TsRead {
    uint32_t pair;
    uint64_t frame;
} TsRead;

typedef struct WaitSite {
    const void *at;
    uint64_t waits, ns;
} WaitSite;

// start_lock: start and shutdown. sub_lock: one submission or split at a time, held over the
// whole replay of a submission. st_lock: the counters and the completion queue. slot_lock: the
// slots' fences and states (taken alone, or inside sub_lock), shared with the completion thread.
static PlatMutex start_lock, sub_lock, st_lock, slot_lock;
static PlatCond cv_work, cv_done;
static uint64_t issued, done, reserved;
static int started, stop;
static PlatThread *completion_thread;

static Pending *queue;
static size_t q_head, q_count, q_cap;

static CmdSlot *slots;
static int nslots;
static VkCommandBuffer cur_cb;
static uint64_t cur_fence, submissions;

// Timestamps: pairs of queries around each submitted buffer. The busy bytes are set here and
// cleared by the reading callback on the completion thread.
typedef struct TsState {
    int state;
    VkQueryPool pool;
    uint8_t busy[TS_PAIRS];
    uint32_t next;
    int open = -1; // the pair open in the current buffer, -1 none
    double period;
    uint64_t mask, last_end;
    uint64_t frame, last_reported;
    uint64_t busy_ns, read, missed;
} TsState;
static TsState ts;

static struct WaitSites {
    int on = -1; // -1 until ZYQ_WAIT_SITES is read
    PlatMutex lock;
    WaitSite site[WAIT_SITES];
    uint64_t period_start;
} sites;

// --- the timeline ---

static uint64_t timeline_value(VkCtx *c)
{
    uint64_t v = 0;
    VkResult r = vkGetSemaphoreCounterValue(c->device, c->timeline, &v);
    if (r != VK_SUCCESS) {
        vk_device_fault_report(r);
        rt_fatal("vk: vkGetSemaphoreCounterValue failed (%d; device lost?)", (int)r);
    }
    return v;
}

// Waits up to 100 ms for target; the value reached, at most last.
static uint64_t timeline_wait(uint64_t target, uint64_t last)
{
    VkCtx *c = vk_ctx();
    VkSemaphoreWaitInfo wi = {};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &c->timeline;
    wi.pValues = &target;
    VkResult r = vkWaitSemaphores(c->device, &wi, WAIT_STEP_NS);
    if (r != VK_SUCCESS && r != VK_TIMEOUT) {
        vk_device_fault_report(r);
        rt_fatal("vk: vkWaitSemaphores failed (%d; device lost?)", (int)r);
    }
    uint64_t v = timeline_value(c);
    return v < last ? v : last;
}

// --- the completion thread ---

static Pending completion_pop_locked(void)
{
    Pending p = queue[q_head++];
    if (--q_count == 0)
        q_head = 0;
    return p;
}

static int completion_idle_locked(void)
{
    return done == issued && (!q_count || queue[q_head].fence > done);
}

// Runs the callbacks due at reached, in the order they were added, without the lock.
static void completion_run_due_locked(uint64_t reached)
{
    while (q_count && queue[q_head].fence <= reached) {
        Pending p = completion_pop_locked();
        plat_mutex_unlock(&st_lock);
        p.fn(p.arg);
        plat_mutex_lock(&st_lock);
    }
}

static void slots_mark_reached(uint64_t reached);
static int slots_reset_marked(uint64_t until);

// One round: wait for the next value when one is outstanding, run what is due, advance done. In
// a round without an outstanding value (done equals issued) the value reached is done itself, so
// the round runs the callbacks that were added for values already complete. Before it waits, it
// resets the command buffers of earlier values while the next one is still running.
static void completion_round_locked(void)
{
    uint64_t reached = done;
    if (done < issued) {
        uint64_t target = done + 1, last = issued;
        plat_mutex_unlock(&st_lock);
        slots_reset_marked(target);
        reached = timeline_wait(target, last);
        plat_mutex_lock(&st_lock);
        if (reached > issued)
            reached = issued;
    }
    completion_run_due_locked(reached);
    if (done < reached) {
        plat_mutex_unlock(&st_lock);
        vk_mem_collect();
        slots_mark_reached(reached);
        plat_mutex_lock(&st_lock);
        done = reached;
        plat_cond_broadcast(&cv_done);
    }
}

// Idle: the buffers left to reset first, then sleep until there is work.
static void completion_idle_wait_locked(void)
{
    plat_mutex_unlock(&st_lock);
    int reset = slots_reset_marked(0);
    plat_mutex_lock(&st_lock);
    if (!reset && !stop && completion_idle_locked())
        plat_cond_wait(&cv_work, &st_lock);
}

static void completion_main(void *)
{
    plat_mutex_lock(&st_lock);
    while (!stop) {
        if (completion_idle_locked())
            completion_idle_wait_locked();
        else
            completion_round_locked();
    }
    plat_mutex_unlock(&st_lock);
}

void vk_completion_add(uint64_t fence, void (*fn)(void *), void *arg)
{
    plat_mutex_lock(&st_lock);
    if (q_head + q_count == q_cap) {
        if (q_head) {
            memmove(queue, queue + q_head, q_count * sizeof *queue);
            q_head = 0;
        } else {
            size_t grown_cap = q_cap ? q_cap * 2 : 256;
            Pending *grown = (Pending *)realloc(queue, grown_cap * sizeof *grown);
            if (!grown)
                rt_fatal("vk: out of memory (completion queue)");
            queue = grown;
            q_cap = grown_cap;
        }
    }
    queue[q_head + q_count++] = Pending{fence, fn, arg};
    if (fence <= done)
        plat_cond_signal(&cv_work);
    plat_mutex_unlock(&st_lock);
}

// --- timestamps ---

static void ts_setup(void)
{
    __atomic_store_n(&ts.state, TS_FAILED, __ATOMIC_RELAXED);
    VkCtx *c = vk_ctx();
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &n, NULL);
    VkQueueFamilyProperties *fam = (VkQueueFamilyProperties *)calloc(n ? n : 1, sizeof *fam);
    if (!fam)
        rt_fatal("vk: out of memory");
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &n, fam);
    uint32_t bits = c->gfx_family < n ? fam[c->gfx_family].timestampValidBits : 0;
    free(fam);
    float period = c->props.limits.timestampPeriod;
    if (!bits || period <= 0) {
        rt_log("vk: no GPU timestamps on this queue (valid bits %u, period %.3f ns): the perf "
               "line shows no GPU time",
               bits, (double)period);
        return;
    }
    VkQueryPoolCreateInfo qi = {};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 2 * TS_PAIRS;
    VkResult r = vkCreateQueryPool(c->device, &qi, NULL, &ts.pool);
    if (r != VK_SUCCESS) {
        rt_log("vk: timestamp query pool failed (%d): the perf line shows no GPU time", (int)r);
        return;
    }
    ts.period = period;
    ts.mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    __atomic_store_n(&ts.state, TS_READY, __ATOMIC_RELEASE);
}

// Opens a pair at the top of cb when timestamps are wanted and ready.
static void ts_open(VkCommandBuffer cb)
{
    ts.open = -1;
    if (!perf_gpu_timing())
        return;
    if (ts.state == TS_UNTRIED)
        ts_setup();
    if (ts.state != TS_READY)
        return;
    uint32_t p = ts.next % TS_PAIRS;
    if (__atomic_load_n(&ts.busy[p], __ATOMIC_ACQUIRE)) {
        __atomic_fetch_add(&ts.missed, 1, __ATOMIC_RELAXED);
        return;
    }
    __atomic_store_n(&ts.busy[p], 1, __ATOMIC_RELAXED);
    ts.next++;
    vkCmdResetQueryPool(cb, ts.pool, 2 * p, 2);
    vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, ts.pool, 2 * p);
    ts.open = (int)p;
}

static void ts_read(void *arg)
{
    TsRead *t = (TsRead *)arg;
    if (t->frame > ts.last_reported) {
        perf_gpu_frame_done(t->frame - 1);
        ts.last_reported = t->frame;
    }
    uint64_t q[2] = {};
    VkResult r = vkGetQueryPoolResults(vk_ctx()->device, ts.pool, 2 * t->pair, 2, sizeof q, q,
                                       sizeof q[0], VK_QUERY_RESULT_64_BIT);
    uint64_t start = q[0] & ts.mask, end = q[1] & ts.mask;
    if (r != VK_SUCCESS || end < start) {
        __atomic_fetch_add(&ts.missed, 1, __ATOMIC_RELAXED);
    } else {
        if (start < ts.last_end)
            start = ts.last_end;
        if (start < end) {
            uint64_t ns = (uint64_t)((double)(end - start) * ts.period);
            __atomic_fetch_add(&ts.busy_ns, ns, __ATOMIC_RELAXED);
            perf_gpu_busy(ns);
            perf_gpu_part(t->frame, ns);
        }
        if (end > ts.last_end)
            ts.last_end = end;
        __atomic_fetch_add(&ts.read, 1, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&ts.busy[t->pair], 0, __ATOMIC_RELEASE);
    free(t);
}

// Closes the open pair at the end of cb; it is read once value completes. The recorder's wrapper
// records it into the part it owns, or at once into any other buffer.
static void ts_close(VkCommandBuffer cb, uint64_t value)
{
    if (ts.open < 0)
        return;
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, ts.pool,
                            2 * (uint32_t)ts.open + 1);
    TsRead *t = (TsRead *)malloc(sizeof *t);
    if (!t)
        rt_fatal("vk: out of memory");
    t->pair = (uint32_t)ts.open;
    t->frame = __atomic_load_n(&ts.frame, __ATOMIC_RELAXED);
    vk_completion_add(value, ts_read, t);
    ts.open = -1;
}

// A pair opened but nothing recorded after it: it is free again.
static void ts_drop(void)
{
    if (ts.open >= 0)
        __atomic_store_n(&ts.busy[ts.open], 0, __ATOMIC_RELEASE);
    ts.open = -1;
}

static void ts_stats(PerfGpu *out)
{
    out->have_gpu = __atomic_load_n(&ts.state, __ATOMIC_ACQUIRE) == TS_READY;
    out->gpu_ns = __atomic_exchange_n(&ts.busy_ns, 0, __ATOMIC_RELAXED);
    out->gpu_parts = __atomic_exchange_n(&ts.read, 0, __ATOMIC_RELAXED);
    out->gpu_missed = __atomic_exchange_n(&ts.missed, 0, __ATOMIC_RELAXED);
    if (vk_ctx())
        out->have_vram = vk_mem_vram(&out->vram_used, &out->vram_budget, &out->vram_exact);
}

void vk_sync_frame_mark(uint64_t frame)
{
    __atomic_store_n(&ts.frame, frame + 1, __ATOMIC_RELAXED);
}

// --- start and stop ---

static void start_locked(void)
{
    if (!vk_init())
        rt_fatal("vk: no usable Vulkan device (see the vk: lines above; ZYQ_GPU=null runs without "
                 "a GPU)");
    VkCtx *c = vk_ctx();
    if (ts.state == TS_UNTRIED && perf_gpu_timing())
        ts_setup();
    perf_gpu_stats(ts_stats);
    uint64_t counter = timeline_value(c);
    plat_mutex_lock(&st_lock);
    // A restart after a shutdown comes on a new semaphore: it continues the old sequence.
    if (counter < issued) {
        VkSemaphoreSignalInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        si.semaphore = c->timeline;
        si.value = issued;
        if (vkSignalSemaphore(c->device, &si) != VK_SUCCESS)
            rt_fatal("vk: timeline restart at %llu", (unsigned long long)issued);
        counter = issued;
    }
    done = issued = counter;
    if (reserved < counter)
        reserved = counter;
    stop = 0;
    plat_mutex_unlock(&st_lock);
    vk_mem_note_submit(counter);
    completion_thread = plat_thread_new(completion_main, NULL, "vk completion");
    if (!completion_thread)
        rt_fatal("vk: cannot start the completion thread");
    __atomic_store_n(&started, 1, __ATOMIC_RELEASE);
    vk_astc_mode();
}

void vk_sync_start(void)
{
    if (__atomic_load_n(&started, __ATOMIC_ACQUIRE))
        return;
    plat_mutex_lock(&start_lock);
    if (!started)
        start_locked();
    plat_mutex_unlock(&start_lock);
}

// --- command buffers ---

// A new slot, clean, with its own pool and buffer; slot_lock held.
static int slot_grow_locked(void)
{
    VkCtx *c = vk_ctx();
    CmdSlot *grown = (CmdSlot *)realloc(slots, (size_t)(nslots + 1) * sizeof *slots);
    if (!grown)
        rt_fatal("vk: out of memory (command buffers)");
    slots = grown;
    CmdSlot *s = &slots[nslots];
    VkCommandPoolCreateInfo pi = {};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = c->gfx_family;
    if (vkCreateCommandPool(c->device, &pi, NULL, &s->pool) != VK_SUCCESS)
        rt_fatal("vk: submission command pool");
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = s->pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(c->device, &ai, &s->cb) != VK_SUCCESS)
        rt_fatal("vk: command buffer allocation");
    s->fence = 0;
    s->state = SLOT_CLEAN;
    return nslots++;
}

// A buffer for value: a clean one the GPU is done with, else one it is done with that its begin
// will reset (its value reached before the completion thread got to it), else a new one.
static VkCommandBuffer slot_claim_locked(uint64_t value)
{
    uint64_t reached = timeline_value(vk_ctx());
    plat_mutex_lock(&slot_lock);
    int pick = -1;
    for (int i = 0; i < nslots; i++) {
        if (slots[i].fence > reached || slots[i].state == SLOT_RESETTING)
            continue;
        if (slots[i].state == SLOT_CLEAN) {
            pick = i;
            break;
        }
        if (pick < 0)
            pick = i;
    }
    if (pick < 0)
        pick = slot_grow_locked();
    slots[pick].fence = value;
    slots[pick].state = SLOT_RECORDED;
    VkCommandBuffer cb = slots[pick].cb;
    plat_mutex_unlock(&slot_lock);
    return cb;
}

static void slot_free_locked(VkCommandBuffer cb)
{
    plat_mutex_lock(&slot_lock);
    for (int i = 0; i < nslots; i++)
        if (slots[i].cb == cb)
            slots[i].fence = 0;
    plat_mutex_unlock(&slot_lock);
}

// The completion thread, once the timeline has reached a value: the recorded buffers it
// finishes are marked for reset before the value counts as done, so that a submission woken by
// it does not claim one of them and pay for the reset itself.
static void slots_mark_reached(uint64_t reached)
{
    plat_mutex_lock(&slot_lock);
    for (int i = 0; i < nslots; i++)
        if (slots[i].state == SLOT_RECORDED && slots[i].fence <= reached)
            slots[i].state = SLOT_RESETTING;
    plat_mutex_unlock(&slot_lock);
}

// The completion thread resets the marked buffers one by one while the timeline is below until
// (0: all of them), so that a reset never holds up the callbacks of a value already reached;
// whether it reset any.
static int slots_reset_marked(uint64_t until)
{
    VkCtx *c = vk_ctx();
    int reset = 0;
    for (;;) {
        plat_mutex_lock(&slot_lock);
        int i = 0;
        while (i < nslots && slots[i].state != SLOT_RESETTING)
            i++;
        VkCommandPool p = i < nslots ? slots[i].pool : VK_NULL_HANDLE;
        plat_mutex_unlock(&slot_lock);
        if (!p || (until && timeline_value(c) >= until))
            break;
        // On failure the buffer stays recorded and its next begin resets it.
        VkResult r = vkResetCommandPool(c->device, p, 0);
        plat_mutex_lock(&slot_lock);
        slots[i].state = r == VK_SUCCESS ? SLOT_CLEAN : SLOT_RECORDED;
        plat_mutex_unlock(&slot_lock);
        reset = 1;
    }
    return reset;
}

static void cb_begin(VkCommandBuffer cb)
{
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
}

// A fresh buffer for a part of value, begun, with its breadcrumb, a timestamp pair and the
// recorder told.
static VkCommandBuffer part_begin_locked(uint64_t value)
{
    VkCommandBuffer cb = slot_claim_locked(value);
    cb_begin(cb);
    vk_crumb(cb, VK_CRUMB_SUBMIT, value);
    ts_open(cb);
    rec_begin(cb);
    return cb;
}

// The mirror copies that run ahead of a part of value, or null when there are none.
static VkCommandBuffer prologue_locked(uint64_t value)
{
    vk_mem_shadow_sync();
    if (!vk_mem_mirror_pending())
        return VK_NULL_HANDLE;
    VkCommandBuffer cb = slot_claim_locked(value);
    cb_begin(cb);
    ts_open(cb);
    vk_mem_mirror_prologue(cb, value);
    ts_close(cb, value);
    vkEndCommandBuffer(cb);
    return cb;
}

// Submits [prologue, main] in one batch, signalling value unless it is 0.
static VkResult queue_submit(VkCommandBuffer prologue, VkCommandBuffer main, uint64_t value)
{
    VkCtx *c = vk_ctx();
    VkCommandBufferSubmitInfo cbi[2] = {};
    uint32_t ncb = 0;
    const VkCommandBuffer parts[2] = {prologue, main};
    for (VkCommandBuffer cb : parts)
        if (cb) {
            cbi[ncb].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
            cbi[ncb++].commandBuffer = cb;
        }
    VkSemaphoreSubmitInfo sig = {};
    sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    sig.semaphore = c->timeline;
    sig.value = value;
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = ncb;
    si.pCommandBufferInfos = cbi;
    si.signalSemaphoreInfoCount = value ? 1 : 0;
    si.pSignalSemaphoreInfos = &sig;
    vk_queue_lock();
    VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &si, VK_NULL_HANDLE);
    vk_queue_unlock();
    if (r != VK_SUCCESS)
        vk_device_fault_report(r);
    return r;
}

// Ends cb through the recorder, which may end it itself.
static void part_end(VkCommandBuffer cb, int crumb, uint64_t value)
{
    if (!rec_end_cb(cb, crumb, value))
        vkEndCommandBuffer(cb);
}

// --- submission ---

uint64_t vk_sync_submit(const uint64_t *handles, int n)
{
    vk_sync_start();
    plat_mutex_lock(&sub_lock);
    uint64_t t0 = plat_now_ns();
    vk_mem_dirty_submit();
    plat_mutex_lock(&st_lock);
    uint64_t value = issued + 1;
    plat_mutex_unlock(&st_lock);
    cur_fence = value;
    cur_cb = part_begin_locked(value);
    int recorded = vk_exec_record(cur_cb, handles, n, value);
    VkCommandBuffer cb = cur_cb; // the walker may have split the submission meanwhile
    if (recorded)
        ts_close(cb, value);
    else
        ts_drop();
    part_end(cb, VK_CRUMB_SUBMIT_END, value);
    vk_upload_flush(0);
    VkCommandBuffer pro = prologue_locked(value);
    VkResult r = queue_submit(pro, recorded ? cb : VK_NULL_HANDLE, value);
    if (r != VK_SUCCESS)
        rt_fatal("vk: vkQueueSubmit2 of value %llu failed (%d)", (unsigned long long)value, (int)r);
    perf_replay(t0);
    if (!recorded)
        slot_free_locked(cb);
    cur_cb = VK_NULL_HANDLE;
    vk_mem_note_submit(value);
    plat_mutex_lock(&st_lock);
    issued = value;
    plat_cond_signal(&cv_work);
    plat_mutex_unlock(&st_lock);
    if (++submissions % REC_STATS_EVERY == 0)
        rec_stats_log();
    plat_mutex_unlock(&sub_lock);
    return value;
}

VkCommandBuffer vk_sync_split(void)
{
    uint64_t value = cur_fence;
    ts_close(cur_cb, value);
    part_end(cur_cb, 0, 0);
    vk_upload_flush(0);
    VkCommandBuffer pro = prologue_locked(value);
    VkResult r = queue_submit(pro, cur_cb, 0);
    if (r != VK_SUCCESS)
        rt_fatal("vk: vkQueueSubmit2 of a part of value %llu failed (%d)",
                 (unsigned long long)value, (int)r);
    vk_mem_note_submit(value);
    cur_cb = part_begin_locked(value);
    return cur_cb;
}

uint64_t vk_sync_reserve(void)
{
    plat_mutex_lock(&st_lock);
    reserved = (issued > reserved ? issued : reserved) + 1;
    uint64_t v = reserved;
    plat_mutex_unlock(&st_lock);
    return v;
}

uint64_t vk_sync_reserved(void)
{
    plat_mutex_lock(&st_lock);
    uint64_t v = issued > reserved ? issued : reserved;
    plat_mutex_unlock(&st_lock);
    return v;
}

static uint64_t counter_read(const uint64_t *counter)
{
    plat_mutex_lock(&st_lock);
    uint64_t v = *counter;
    plat_mutex_unlock(&st_lock);
    return v;
}

uint64_t vk_sync_issued(void)
{
    return counter_read(&issued);
}

uint64_t vk_sync_fence_done(void)
{
    return counter_read(&done);
}

// --- fence waits ---

// ZYQ_WAIT_SITES=1: waits are counted per calling code address and logged every 2 s.
static void wait_site_note(const void *at, uint64_t ns)
{
    if (sites.on < 0) {
        const char *e = getenv("ZYQ_WAIT_SITES");
        __atomic_store_n(&sites.on, e && strcmp(e, "1") == 0, __ATOMIC_RELEASE);
    }
    if (!__atomic_load_n(&sites.on, __ATOMIC_ACQUIRE))
        return;
    plat_mutex_lock(&sites.lock);
    uint64_t now = plat_now_ns();
    if (!sites.period_start)
        sites.period_start = now;
    for (WaitSite &s : sites.site)
        if (s.at == at || !s.at) {
            s.at = at;
            s.waits++;
            s.ns += ns;
            break;
        }
    if (now - sites.period_start > SITE_PERIOD_NS) {
        double period_s = (double)(now - sites.period_start) / 1e9;
        for (WaitSite &s : sites.site)
            if (s.at)
                rt_log("vk: fence waits from %p: %llu waits, %.1f ms in %.1f s", s.at,
                       (unsigned long long)s.waits, (double)s.ns / 1e6, period_s);
        memset(sites.site, 0, sizeof sites.site);
        sites.period_start = now;
    }
    plat_mutex_unlock(&sites.lock);
}

static int fence_wait_locked(uint64_t value, uint64_t timeout_ns, uint64_t t0)
{
    if (value > issued && value > reserved)
        return 0;
    for (;;) {
        if (done >= value)
            return 1;
        if (timeout_ns >= NO_LIMIT_NS) {
            plat_cond_wait(&cv_done, &st_lock);
            continue;
        }
        uint64_t spent = plat_now_ns() - t0;
        if (spent >= timeout_ns)
            return done >= value;
        plat_cond_wait_ns(&cv_done, &st_lock, timeout_ns - spent);
    }
}

__attribute__((noinline)) int vk_sync_fence_wait(uint64_t value, uint64_t timeout_ns)
{
    vk_sync_start();
    uint64_t t0 = plat_now_ns();
    plat_mutex_lock(&st_lock);
    int ok = fence_wait_locked(value, timeout_ns, t0);
    plat_mutex_unlock(&st_lock);
    perf_end(PERF_FENCE, t0);
    perf_gpu_wait(t0);
    wait_site_note(__builtin_return_address(0), plat_now_ns() - t0);
    return ok;
}

void vk_sync_finish(void)
{
    vk_sync_start();
    vk_sync_fence_wait(vk_sync_issued(), NO_LIMIT_NS);
    vk_upload_flush(1);
}

// --- shutdown ---

static void shutdown_locked(void)
{
    vk_sync_fence_wait(vk_sync_issued(), NO_LIMIT_NS);
    vk_upload_flush(1);
    plat_mutex_lock(&st_lock);
    stop = 1;
    plat_cond_signal(&cv_work);
    plat_mutex_unlock(&st_lock);
    plat_thread_join(completion_thread);
    completion_thread = NULL;
    plat_mutex_lock(&st_lock);
    completion_run_due_locked(~0ull);
    plat_mutex_unlock(&st_lock);
    plat_mutex_lock(&sub_lock);
    VkCtx *c = vk_ctx();
    for (int i = 0; i < nslots; i++)
        vkDestroyCommandPool(c->device, slots[i].pool, NULL);
    if (ts.pool)
        vkDestroyQueryPool(c->device, ts.pool, NULL);
    ts = TsState{};
    free(slots);
    slots = NULL;
    nslots = 0;
    plat_mutex_unlock(&sub_lock);
    __atomic_store_n(&started, 0, __ATOMIC_RELEASE);
}

void vk_sync_shutdown(void)
{
    plat_mutex_lock(&start_lock);
    if (started)
        shutdown_locked();
    plat_mutex_unlock(&start_lock);
}
