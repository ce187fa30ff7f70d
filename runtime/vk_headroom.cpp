// VRAM headroom: the memory allocator makes a new block of device memory on whichever thread
// asked for the allocation, often the game's or the replay's in the middle of a frame. The
// "vk headroom" thread moves that cost away: it watches which memory types the allocator makes
// blocks for and keeps one block of each allocated ahead of need, while the heap's budget
// leaves room.
#include "core/cfg.h"
#include "core/plat_event.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

enum : uint64_t {
    MIB = 1ull << 20,
    GIB = 1ull << 30,
    BIG_BLOCK = 256 * MIB,
    BIG_ALLOCATION = 32 * MIB,
};
enum { TYPES = 64, LOGGED_BLOCKS = 32 };
static const uint64_t RECHECK_NS = 500000000ull;

static struct {
    int on;         // the feature is enabled; read by the callback on any thread
    int stop;       // the thread is asked to end
    PlatMutex lock; // held by the thread while it works, and by vk_headroom_stop
    int started;
    PlatThread *thread;
    PlatEvent ev;  // automatic reset, clear; zero is that state, so it is ready from the start
    uint32_t tid;  // the thread's id, so the callback tells its allocations apart
    int64_t types; // memory types given a block on another thread since the thread looked
    int64_t made;  // blocks made on the headroom thread
    int64_t other; // blocks of 32 MiB or more made on other threads
    VmaAllocation anchor[TYPES]; // per memory type, the allocation that holds the block ahead
} H;

static const VkCtx *ctx; // the device the thread works for
static int logged;

uint64_t vk_headroom_block(uint64_t heap_size)
{
    return heap_size > GIB ? BIG_BLOCK : heap_size / 8;
}

int vk_headroom_room(uint64_t budget, uint64_t usage, uint64_t block)
{
    return budget && budget / 100 * 85 >= 2 * block + usage;
}

// Runs inside the allocator on whatever thread allocates: atomics and the event only.
static void VKAPI_PTR on_allocate(VmaAllocator, uint32_t type, VkDeviceMemory, VkDeviceSize size,
                                  void *)
{
    if (type >= TYPES || !__atomic_load_n(&H.on, __ATOMIC_RELAXED))
        return;
    if ((uint32_t)plat_thread_id() == __atomic_load_n(&H.tid, __ATOMIC_RELAXED)) {
        __atomic_fetch_add(&H.made, 1, __ATOMIC_RELAXED);
        return;
    }
    if (size >= BIG_ALLOCATION)
        __atomic_fetch_add(&H.other, 1, __ATOMIC_RELAXED);
    __atomic_fetch_or(&H.types, (int64_t)(1ull << type), __ATOMIC_RELAXED);
    plat_event_set(&H.ev);
}

static const VmaDeviceMemoryCallbacks CALLBACKS = {on_allocate, NULL, NULL};

const VmaDeviceMemoryCallbacks *vk_headroom_callbacks(void)
{
    int on = cfg_get("ZYQ_VRAM_HEADROOM") ? cfg_bool("ZYQ_VRAM_HEADROOM") : 1;
    __atomic_store_n(&H.on, on, __ATOMIC_RELAXED);
    return on ? &CALLBACKS : NULL;
}

// The thread's helpers run with H.lock held.

static void free_anchor_locked(uint32_t type)
{
    if (!H.anchor[type])
        return;
    vmaFreeMemory(ctx->vma, H.anchor[type]);
    H.anchor[type] = NULL;
}

static void free_anchors_locked(void)
{
    for (uint32_t t = 0; t < TYPES; t++)
        free_anchor_locked(t);
}

// Asks for half a block of the type: when the allocator made a new block for it, that block is
// the one kept ahead; when the request fitted an existing block, there was room already.
static void allocate_ahead_locked(uint32_t type, uint64_t block)
{
    int64_t made = __atomic_load_n(&H.made, __ATOMIC_RELAXED);
    VkMemoryRequirements req = {block / 2, 256, 1u << type};
    VmaAllocationCreateInfo info = {};
    VmaAllocation a;
    if (vmaAllocateMemory(ctx->vma, &req, &info, &a, NULL) != VK_SUCCESS)
        return;
    int64_t now = __atomic_load_n(&H.made, __ATOMIC_RELAXED);
    if (now == made) {
        vmaFreeMemory(ctx->vma, a);
        return;
    }
    free_anchor_locked(type);
    H.anchor[type] = a;
    if (logged++ < LOGGED_BLOCKS)
        rt_log("vk: headroom: a %.0f MiB block of memory type %u allocated ahead (%lld so far; "
               "%lld allocations of 32 MiB or more on other threads)",
               (double)block / (double)MIB, type, (long long)now,
               (long long)__atomic_load_n(&H.other, __ATOMIC_RELAXED));
}

static void keep_ahead_locked(uint32_t type, const VmaBudget *budgets)
{
    const VkMemoryType *mt = &ctx->mem_props.memoryTypes[type];
    // A discrete GPU's host-visible memory is not where frames stall.
    if (ctx->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU &&
        (mt->propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        return;
    uint64_t block = vk_headroom_block(ctx->mem_props.memoryHeaps[mt->heapIndex].size);
    const VmaBudget *b = &budgets[mt->heapIndex];
    if (vk_headroom_room(b->budget, b->usage, block))
        allocate_ahead_locked(type, block);
    else
        free_anchor_locked(type);
}

static void headroom_main(void *)
{
    __atomic_store_n(&H.tid, (uint32_t)plat_thread_id(), __ATOMIC_RELAXED);
    plat_thread_priority(PLAT_PRIO_BELOW_NORMAL);
    uint64_t seen = 0; // every type ever reported; never cleared
    plat_event_wait(&H.ev);
    for (;;) {
        seen |= (uint64_t)__atomic_exchange_n(&H.types, 0, __ATOMIC_RELAXED);
        plat_mutex_lock(&H.lock);
        if (H.stop)
            break;
        VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
        vmaGetHeapBudgets(ctx->vma, budgets);
        for (uint32_t t = 0; t < ctx->mem_props.memoryTypeCount && t < TYPES; t++)
            if (seen >> t & 1)
                keep_ahead_locked(t, budgets);
        plat_mutex_unlock(&H.lock);
        if (seen)
            plat_event_wait_ns(&H.ev, RECHECK_NS);
        else
            plat_event_wait(&H.ev);
    }
    free_anchors_locked();
    plat_mutex_unlock(&H.lock);
}

void vk_headroom_start(void)
{
    if (!__atomic_load_n(&H.on, __ATOMIC_RELAXED) || H.started)
        return;
    ctx = vk_ctx();
    H.stop = 0;
    __atomic_store_n(&H.tid, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&H.types, 0, __ATOMIC_RELAXED);
    H.thread = plat_thread_new(headroom_main, NULL, "vk headroom");
    if (!H.thread) {
        __atomic_store_n(&H.on, 0, __ATOMIC_RELAXED);
        rt_log("vk: headroom: no thread, new VMA blocks stay on the allocating thread");
        return;
    }
    H.started = 1;
    rt_log("vk: headroom: the next VMA block of each memory type in use is allocated on a "
           "background thread (ZYQ_VRAM_HEADROOM=0 turns it off)");
}

void vk_headroom_stop(void)
{
    if (!H.started)
        return;
    plat_mutex_lock(&H.lock);
    H.stop = 1;
    free_anchors_locked();
    plat_mutex_unlock(&H.lock);
    plat_event_set(&H.ev);
    plat_thread_join(H.thread);
    H.thread = NULL;
    H.started = 0;
}
