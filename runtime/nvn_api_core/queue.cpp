// Queues: submission, flush and finish through the graphics back end, the fences of the
// submissions, and the level-of-detail guard that waits at one call site of the game for the
// submission it must see finished.
#include <stdlib.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"

// --- queues ------------------------------------------------------------------------------------

static_assert(sizeof(queue_builder_t) <= sizeof(NVNqueueBuilder) &&
                  sizeof(queue_t) <= sizeof(NVNqueue),
              "the queue records fit the game's objects");

enum : uint64_t {
    QUEUE_CMD_DEFAULT = 65536,
    QUEUE_COMP_DEFAULT = 262144,
    QUEUE_CTL_DEFAULT = 16384,
    QUEUE_FLUSH_DEFAULT = 4096,
    QUEUE_MEMORY_GRANULE = 4096,
    SUBMIT_WAIT_NS = 2000000000,
};

enum { SUBMIT_STACK_HANDLES = 32, LOD_RING = 64 };

// The highest fence value any submit has returned; it only grows.
static uint64_t last_fence;
// Makes each preparation and its submit one step: in submission order for the replay thread,
// and one synchronous replay at a time on the game threads.
static PlatMutex submit_lock;
static int wait_on = -1; // ZYQ_SUBMIT_WAIT, -1 until read

// The level-of-detail guard's view of submissions: how many entered SubmitCommands, the highest
// number whose fence is known, and the fences by number modulo the ring. Slots are written
// before lod_issued publishes them; a slot is reused 64 submissions later.
static uint64_t lod_entered;
static uint64_t lod_issued;
static uint64_t lod_fence[LOD_RING];

// Submits from several threads finish in any order, so the stored value moves only upwards.
static void raise_to(uint64_t *value, uint64_t to)
{
    uint64_t seen = __atomic_load_n(value, __ATOMIC_RELAXED);
    while (seen < to && !__atomic_compare_exchange_n(value, &seen, to, true, __ATOMIC_RELEASE,
                                                     __ATOMIC_RELAXED)) {
    }
}

uint64_t nvn_fence_last(void)
{
    return __atomic_load_n(&last_fence, __ATOMIC_ACQUIRE);
}

// A switch of the configuration store read on first use; logged is written once by the thread
// whose read was stored, when the switch is on.
static int switch_once(int *cache, const char *key, const char *logged)
{
    int on = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (on >= 0)
        return on;
    on = cfg_bool(key) != 0;
    int unread = -1;
    if (__atomic_compare_exchange_n(cache, &unread, on, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED) &&
        on && logged)
        rt_log("%s", logged);
    return __atomic_load_n(cache, __ATOMIC_RELAXED);
}

static queue_builder_t *queue_builder_of(const Cpu *cpu)
{
    return (queue_builder_t *)(uintptr_t)cpu->x[0];
}

static queue_t *queue_of(const Cpu *cpu)
{
    return (queue_t *)(uintptr_t)cpu->x[0];
}

void nvnp_nvnQueueBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetDefaults");
    queue_builder_t *b = queue_builder_of(cpu);
    uint64_t dev = b->dev;
    *b = queue_builder_t{};
    b->dev = dev;
    b->cmd_sz = QUEUE_CMD_DEFAULT;
    b->comp_sz = QUEUE_COMP_DEFAULT;
    b->ctl_sz = QUEUE_CTL_DEFAULT;
    b->flush = QUEUE_FLUSH_DEFAULT;
}

void nvnp_nvnQueueBuilderSetDevice(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetDevice");
    queue_builder_of(cpu)->dev = cpu->x[1];
}

void nvnp_nvnQueueBuilderSetFlags(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetFlags");
    queue_builder_of(cpu)->flags = (uint32_t)cpu->x[1];
}

void nvnp_nvnQueueBuilderSetCommandMemorySize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetCommandMemorySize");
    queue_builder_of(cpu)->cmd_sz = cpu->x[1];
}

void nvnp_nvnQueueBuilderSetComputeMemorySize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetComputeMemorySize");
    queue_builder_of(cpu)->comp_sz = cpu->x[1];
}

void nvnp_nvnQueueBuilderSetControlMemorySize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetControlMemorySize");
    queue_builder_of(cpu)->ctl_sz = cpu->x[1];
}

void nvnp_nvnQueueBuilderSetCommandFlushThreshold(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetCommandFlushThreshold");
    queue_builder_of(cpu)->flush = cpu->x[1];
}

void nvnp_nvnQueueBuilderGetQueueMemorySize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderGetQueueMemorySize");
    const queue_builder_t *b = queue_builder_of(cpu);
    uint64_t sum = b->cmd_sz + b->comp_sz + b->ctl_sz;
    cpu->x[0] = (sum + QUEUE_MEMORY_GRANULE - 1) & ~(QUEUE_MEMORY_GRANULE - 1);
}

void nvnp_nvnQueueBuilderSetQueueMemory(Cpu *cpu)
{
    NVN_CALLED("nvnQueueBuilderSetQueueMemory");
    queue_builder_of(cpu)->mem = cpu->x[1];
    queue_builder_of(cpu)->mem_sz = cpu->x[2];
}

void nvnp_nvnQueueInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueInitialize");
    queue_t *queue = queue_of(cpu);
    const queue_builder_t *b = (const queue_builder_t *)(uintptr_t)cpu->x[1];
    queue->zero = 0;
    queue->dev = b->dev;
    queue->submits = 0;
    __atomic_store_n(&queue->magic, NVN_TAG_QUEUE, __ATOMIC_RELEASE);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: QueueInitialize %p", (void *)queue);
    cpu->x[0] = 1;
}

void nvnp_nvnQueueFinalize(Cpu *cpu)
{
    NVN_CALLED("nvnQueueFinalize");
    __atomic_store_n(&queue_of(cpu)->magic, 0u, __ATOMIC_RELEASE);
}

void nvnp_nvnQueueGetError(Cpu *cpu)
{
    NVN_CALLED("nvnQueueGetError");
    uint8_t *info = (uint8_t *)(uintptr_t)cpu->x[1];
    if (info)
        *info = 0;
    cpu->x[0] = 0;
}

// Every submit reaches the back end at once.
void nvnp_nvnQueueFlush(Cpu *)
{
    NVN_CALLED("nvnQueueFlush");
}

// With the replay on its own thread, a copy that a queued replay still reads may be handed over
// as a clone: the handles to submit go to an array of their own.
static uint64_t submit_async(const GfxBackend *b, const uint64_t *handles, int n)
{
    uint64_t on_stack[SUBMIT_STACK_HANDLES];
    uint64_t *out = on_stack;
    if (n > SUBMIT_STACK_HANDLES) {
        out = (uint64_t *)malloc((size_t)n * sizeof *out);
        if (!out)
            rt_fatal("nvn: out of memory (submit of %d handles)", n);
    }
    plat_mutex_lock(&submit_lock);
    nvn_submit_prepare_async(handles, out, n);
    uint64_t fence = b->submit(out, n);
    plat_mutex_unlock(&submit_lock);
    if (out != on_stack)
        free(out);
    return fence;
}

static uint64_t submit(const uint64_t *handles, int n)
{
    const GfxBackend *b = gfx_backend();
    if (gfx_replay_async())
        return submit_async(b, handles, n);
    // Another game thread submitting the same copy would rewrite its deferred bindings under this
    // replay.
    plat_mutex_lock(&submit_lock);
    uint64_t s = nvn_submit_prepare(handles, n);
    uint64_t fence = b->submit(handles, n);
    nvn_submit_replayed(s);
    plat_mutex_unlock(&submit_lock);
    return fence;
}

// Debugging aid: the GPU finishes every submission before the game goes on.
static void submit_wait(uint64_t fence)
{
    if (!switch_once(&wait_on, "ZYQ_SUBMIT_WAIT",
                     "nvn: ZYQ_SUBMIT_WAIT: every submit waits for the GPU to finish it"))
        return;
    const GfxBackend *b = gfx_backend();
    if (b->fence_done() < fence)
        b->fence_wait(fence, SUBMIT_WAIT_NS);
}

void nvnp_nvnQueueSubmitCommands(Cpu *cpu)
{
    NVN_CALLED("nvnQueueSubmitCommands");
    int n = (int)(uint32_t)cpu->x[1];
    const uint64_t *handles = (const uint64_t *)(uintptr_t)cpu->x[2];
    if (n < 0 || (n > 0 && !handles))
        rt_fatal("nvn: QueueSubmitCommands with %d handles at %p", n, (const void *)handles);
    if (n && nvn_callers_on())
        for (int i = 0; i < n; i++)
            rt_log("draw callers: QueueSubmitCommands handle %d/%d %#llx", i, n,
                   (unsigned long long)handles[i]);
    uint64_t token = kern_core_away();
    uint64_t s = __atomic_add_fetch(&lod_entered, 1, __ATOMIC_ACQ_REL);
    // Several game threads may submit on one queue.
    __atomic_fetch_add(&queue_of(cpu)->submits, 1, __ATOMIC_RELAXED);
    uint64_t fence = submit(handles, n);
    raise_to(&last_fence, fence);
    __atomic_store_n(&lod_fence[s % LOD_RING], fence, __ATOMIC_RELAXED);
    raise_to(&lod_issued, s);
    submit_wait(fence);
    kern_core_back(&token);
}

void nvnp_nvnQueueFinish(Cpu *)
{
    NVN_CALLED("nvnQueueFinish");
    const GfxBackend *b = gfx_backend();
    uint64_t token = kern_core_away();
    b->finish();
    kern_core_back(&token);
    b->cpu_synced(b->fence_done());
}

// --- the level-of-detail guard -----------------------------------------------------------------
// In game version 121 one caller of nn::os::ReleaseReadLock goes on to read what the GPU writes
// for the level-of-detail selection; when the object's two state bytes agree, the guard lets the
// latest submission finish first.

enum : uint64_t {
    LOD_CALL_SITE = 0x70008C70C8,
    LOD_STATE_A = 0x528,
    LOD_STATE_B = 0x529,
    LOD_WAIT_NS = 200000000,
};

enum { LOD_ISSUE_POLLS = 200 };

static int lod_on = -1; // ZYQ_LOD_GUARD, -1 until read

static void lod_wait_for(uint64_t submission)
{
    for (int i = 0;
         i < LOD_ISSUE_POLLS && __atomic_load_n(&lod_issued, __ATOMIC_ACQUIRE) < submission; i++)
        plat_sleep_ms(1);
    uint64_t fence = __atomic_load_n(&lod_fence[submission % LOD_RING], __ATOMIC_RELAXED);
    const GfxBackend *b = gfx_backend();
    if (b->fence_done() < fence)
        b->fence_wait(fence, LOD_WAIT_NS);
}

static void obs_release_read(Cpu *cpu)
{
    const uint8_t *object = (const uint8_t *)(uintptr_t)cpu->x[19];
    uint64_t return_to = cpu->x[30];
    rt_original(cpu);
    if (return_to != LOD_CALL_SITE || !switch_once(&lod_on, "ZYQ_LOD_GUARD", nullptr))
        return;
    if (object[LOD_STATE_A] != object[LOD_STATE_B])
        return;
    uint64_t latest = __atomic_load_n(&lod_entered, __ATOMIC_ACQUIRE);
    if (!latest)
        return;
    uint64_t token = kern_core_away();
    lod_wait_for(latest);
    kern_core_back(&token);
}
RT_OBSERVER(obs_rec_release_read, "_ZN2nn2os15ReleaseReadLockEPNS0_20ReaderWriterLockTypeE",
            obs_release_read, 121);
