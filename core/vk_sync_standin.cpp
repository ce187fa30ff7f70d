// A stand-in for submission, timeline and completion (runtime/vk_sync), which is not built yet.
// Without the op-stream replay a submission carries no command streams (handles end the
// process); an empty one does what the real submission does around its replay, in its order:
// the memory module's per-submission bookkeeping, the upload flush, the shadow sync and the mirror
// prologue, then it signals the next value of the timeline. Work that other code submits to the
// queue before it is covered by that signal, as queue order makes it.
//
// Completion is honest: the "vk completion" thread waits for the timeline values in order, runs
// the callbacks whose value was reached in the order they were added, lets the memory module
// collect, and only then counts the value done, so fence waits return once the callbacks of the
// value have run. The submission unit replaces this file.
#include <stdlib.h>
#include <string.h>

#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

enum : uint64_t { NO_LIMIT_NS = 1ull << 62, WAIT_STEP_NS = 100000000 };

typedef struct Pending {
    uint64_t fence;
    void (*fn)(void *);
    void *arg;
} Pending;

typedef struct Slot {
    VkCommandBuffer cb;
    uint64_t fence; // free again once the timeline reaches it
} Slot;

// st_lock guards the counters and the queue; sub_lock one submission at a time; start_lock the
// start and the shutdown.
static PlatMutex start_lock, sub_lock, st_lock;
static PlatCond cv_work, cv_done;
static uint64_t issued, done;
static Pending *queue;
static size_t head, count, cap;
static PlatThread *thread;
static int started, stop;
static VkCommandPool pool;
static Slot *slots;
static int nslots;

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

static Pending pop_locked(void)
{
    Pending p = queue[head++];
    if (--count == 0)
        head = 0;
    return p;
}

// Waits for the next value; the value reached, at most the last issued.
static uint64_t wait_next_unlocked(uint64_t target, uint64_t last)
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

static void completion_main(void *)
{
    plat_mutex_lock(&st_lock);
    while (!stop) {
        if (done == issued && (!count || queue[head].fence > done)) {
            plat_cond_wait(&cv_work, &st_lock);
            continue;
        }
        uint64_t reached = done;
        if (done < issued) {
            uint64_t target = done + 1, last = issued;
            plat_mutex_unlock(&st_lock);
            reached = wait_next_unlocked(target, last);
            plat_mutex_lock(&st_lock);
        }
        while (count && queue[head].fence <= reached) {
            Pending p = pop_locked();
            plat_mutex_unlock(&st_lock);
            p.fn(p.arg);
            plat_mutex_lock(&st_lock);
        }
        if (done < reached) {
            plat_mutex_unlock(&st_lock);
            vk_mem_collect();
            plat_mutex_lock(&st_lock);
            done = reached;
            plat_cond_broadcast(&cv_done);
        }
    }
    plat_mutex_unlock(&st_lock);
}

static void start(void)
{
    if (__atomic_load_n(&started, __ATOMIC_ACQUIRE))
        return;
    plat_mutex_lock(&start_lock);
    if (!started) {
        if (!vk_init())
            rt_fatal("vk: no usable Vulkan device (see the vk: lines above; ZYQ_GPU=null runs "
                     "without a GPU)");
        VkCtx *c = vk_ctx();
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = c->gfx_family;
        if (vkCreateCommandPool(c->device, &pi, NULL, &pool) != VK_SUCCESS)
            rt_fatal("vk: submission command pool");
        uint64_t counter = timeline_value(c);
        plat_mutex_lock(&st_lock);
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
        stop = 0;
        plat_mutex_unlock(&st_lock);
        vk_mem_note_submit(counter);
        thread = plat_thread_new(completion_main, NULL, "vk completion");
        if (!thread)
            rt_fatal("vk: cannot start the completion thread");
        __atomic_store_n(&started, 1, __ATOMIC_RELEASE);
    }
    plat_mutex_unlock(&start_lock);
}

static VkCommandBuffer claim_slot(uint64_t value)
{
    VkCtx *c = vk_ctx();
    uint64_t reached = timeline_value(c);
    for (int i = 0; i < nslots; i++)
        if (slots[i].fence <= reached) {
            slots[i].fence = value;
            vkResetCommandBuffer(slots[i].cb, 0);
            return slots[i].cb;
        }
    Slot *grown = (Slot *)realloc(slots, (size_t)(nslots + 1) * sizeof *slots);
    if (!grown)
        rt_fatal("vk: out of memory (command buffers)");
    slots = grown;
    VkCommandBufferAllocateInfo ai = {};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(c->device, &ai, &slots[nslots].cb) != VK_SUCCESS)
        rt_fatal("vk: command buffer allocation");
    slots[nslots].fence = value;
    return slots[nslots++].cb;
}

// The mirror copies that run ahead of the submission, or null when there are none.
static VkCommandBuffer prologue(uint64_t value)
{
    vk_mem_shadow_sync();
    if (!vk_mem_mirror_pending())
        return VK_NULL_HANDLE;
    VkCommandBuffer cb = claim_slot(value);
    VkCommandBufferBeginInfo bi = {};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    vk_mem_mirror_prologue(cb, value);
    vkEndCommandBuffer(cb);
    return cb;
}

uint64_t vk_sync_submit(const uint64_t *, int n)
{
    if (n > 0)
        rt_fatal("vk: command streams cannot be replayed yet (the replay is not built)");
    start();
    plat_mutex_lock(&sub_lock);
    vk_mem_dirty_submit();
    plat_mutex_lock(&st_lock);
    uint64_t value = issued + 1;
    plat_mutex_unlock(&st_lock);
    vk_upload_flush(0);
    VkCommandBuffer pcb = prologue(value);
    VkCtx *c = vk_ctx();
    VkCommandBufferSubmitInfo cbi = {};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = pcb;
    VkSemaphoreSubmitInfo sig = {};
    sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    sig.semaphore = c->timeline;
    sig.value = value;
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si = {};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.commandBufferInfoCount = pcb ? 1 : 0;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &sig;
    vk_queue_lock();
    VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &si, VK_NULL_HANDLE);
    vk_queue_unlock();
    if (r != VK_SUCCESS) {
        vk_device_fault_report(r);
        rt_fatal("vk: vkQueueSubmit2 of value %llu failed (%d)", (unsigned long long)value, (int)r);
    }
    vk_mem_note_submit(value);
    plat_mutex_lock(&st_lock);
    issued = value;
    plat_cond_signal(&cv_work);
    plat_mutex_unlock(&st_lock);
    plat_mutex_unlock(&sub_lock);
    return value;
}

uint64_t vk_sync_issued(void)
{
    plat_mutex_lock(&st_lock);
    uint64_t v = issued;
    plat_mutex_unlock(&st_lock);
    return v;
}

uint64_t vk_sync_fence_done(void)
{
    plat_mutex_lock(&st_lock);
    uint64_t v = done;
    plat_mutex_unlock(&st_lock);
    return v;
}

int vk_sync_fence_wait(uint64_t value, uint64_t timeout_ns)
{
    start();
    uint64_t t0 = plat_now_ns();
    plat_mutex_lock(&st_lock);
    int ok = value <= issued;
    while (ok && done < value) {
        if (timeout_ns >= NO_LIMIT_NS) {
            plat_cond_wait(&cv_done, &st_lock);
            continue;
        }
        uint64_t spent = plat_now_ns() - t0;
        if (spent >= timeout_ns)
            ok = 0;
        else
            plat_cond_wait_ns(&cv_done, &st_lock, timeout_ns - spent);
    }
    plat_mutex_unlock(&st_lock);
    return ok;
}

void vk_completion_add(uint64_t fence, void (*fn)(void *), void *arg)
{
    plat_mutex_lock(&st_lock);
    if (head + count == cap) {
        if (head) {
            memmove(queue, queue + head, count * sizeof *queue);
            head = 0;
        } else {
            size_t grown_cap = cap ? cap * 2 : 256;
            Pending *grown = (Pending *)realloc(queue, grown_cap * sizeof *grown);
            if (!grown)
                rt_fatal("vk: out of memory (completion queue)");
            queue = grown;
            cap = grown_cap;
        }
    }
    queue[head + count++] = Pending{fence, fn, arg};
    if (fence <= done)
        plat_cond_signal(&cv_work);
    plat_mutex_unlock(&st_lock);
}

void vk_sync_shutdown(void)
{
    plat_mutex_lock(&start_lock);
    if (started) {
        vk_sync_fence_wait(vk_sync_issued(), NO_LIMIT_NS);
        vk_upload_flush(1);
        plat_mutex_lock(&st_lock);
        stop = 1;
        plat_cond_signal(&cv_work);
        plat_mutex_unlock(&st_lock);
        plat_thread_join(thread);
        thread = NULL;
        VkCtx *c = vk_ctx();
        vkDestroyCommandPool(c->device, pool, NULL);
        pool = VK_NULL_HANDLE;
        free(slots);
        slots = NULL;
        nslots = 0;
        __atomic_store_n(&started, 0, __ATOMIC_RELEASE);
    }
    plat_mutex_lock(&st_lock);
    while (count) {
        Pending p = pop_locked();
        plat_mutex_unlock(&st_lock);
        p.fn(p.arg);
        plat_mutex_lock(&st_lock);
    }
    plat_mutex_unlock(&st_lock);
    plat_mutex_unlock(&start_lock);
}
