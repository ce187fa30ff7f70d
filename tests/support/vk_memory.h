// Guest memory on the Vulkan device, for the memory module's tests: tracked guest memory from the
// runtime core's heap, pool records, the replay's part of a submission (begin with its capture,
// the case's own commands, end, the prologue ahead of them, and the empty submission whose value
// covers them), GPU writes as the replay records them, and the teardown in the back end's order.
#pragma once

#include <stdint.h>
#include <string.h>

#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/mem.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/sizes.h"
#include "runtime/vk.h"
#include "runtime/vk_memory_internal.h"

static const uint64_t WAIT_FOREVER = 1ull << 62;

// A place for a plain mapping outside the watched guest regions (sanitizer builds lay the guest
// out in the low 2 GiB, below AddressSanitizer's shadow memory).
#if defined(__SANITIZE_ADDRESS__)
static const uint64_t UNWATCHED = 0x68000000ull;
#else
static const uint64_t UNWATCHED = 0x6000000000ull;
#endif

// At least the first size bytes of the guest heap (it grows in 2 MiB steps): committed,
// read-write and written-page tracked.
inline uint64_t guest_heap(uint64_t size)
{
    mem_init();
    uint64_t base = 0;
    EXPECT_EQ(mem_set_heap_size((size + (2 * MiB - 1)) & ~(2 * MiB - 1), &base), MEM_OK);
    return base;
}

// A pool record as the NVN front end fills it.
inline pool_t pool_at(uint64_t mem, uint64_t size, uint32_t flags)
{
    pool_t p = {};
    p.magic = NVN_TAG_MEMORY_POOL;
    p.flags = flags;
    p.mem = p.game_mem = mem;
    p.size = size;
    return p;
}

inline uint8_t *guest(uint64_t addr)
{
    return (uint8_t *)(uintptr_t)addr;
}

// The pool record behind a resolved CPU-visible range.
inline PoolRec *record_of(uint64_t addr)
{
    VkMemSpan s;
    return vk_mem_resolve(addr, 1, &s) ? (PoolRec *)s.pool : nullptr;
}

// Everything down in the order the back end takes it down: completion, memory, device.
inline void memory_teardown()
{
    vk_sync_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}

struct GpuWrite {
    uint64_t addr, size;
};

inline void gpu_written_due(void *arg)
{
    GpuWrite *w = (GpuWrite *)arg;
    vk_gpu_written(w->addr, w->size);
    delete w;
}

// Records a GPU write of n bytes (a multiple of 4, at most 65536) at addr into cb as the replay
// does: binds the range (through its mirror in mirror mode), notes the write as pending, writes
// and notes it for write-back, and has vk_gpu_written called once fence is reached.
inline void gpu_write(VkCommandBuffer cb, uint64_t fence, uint64_t addr, const void *data,
                      uint64_t n)
{
    VkMemSpan sp;
    ASSERT_EQ(vk_mem_resolve(addr, n, &sp), 1) << std::hex << addr;
    if (vk_mirror_on && sp.pool)
        vk_mem_use(&sp, n);
    vk_mem_gpu_pending(addr, n);
    vkCmdUpdateBuffer(cb, sp.buffer, sp.offset, n, data);
    vk_mem_gpu_wrote(&sp, n);
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                   VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_MEMORY_READ_BIT);
    vk_completion_add(fence, gpu_written_due, new GpuWrite{addr, n});
}

// The replay's side of submissions, with command buffers of its own.
// A point in the queue the GPU does not pass until the host opens it: a submission that waits
// for a timeline semaphore of its own. Its end waits for every submission made so far (those
// behind it included), so it must be opened first.
struct QueueGate {
    VkSemaphore sem = VK_NULL_HANDLE;
    QueueGate()
    {
        VkSemaphoreTypeCreateInfo ti = {};
        ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
        ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        si.pNext = &ti;
        EXPECT_EQ(vkCreateSemaphore(vk_ctx()->device, &si, NULL, &sem), VK_SUCCESS);
        VkSemaphoreSubmitInfo wait = {};
        wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        wait.semaphore = sem;
        wait.value = 1;
        wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkSubmitInfo2 sub = {};
        sub.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        sub.waitSemaphoreInfoCount = 1;
        sub.pWaitSemaphoreInfos = &wait;
        vk_queue_lock();
        EXPECT_EQ(vkQueueSubmit2(vk_ctx()->gfx_queue, 1, &sub, VK_NULL_HANDLE), VK_SUCCESS);
        vk_queue_unlock();
    }
    QueueGate(const QueueGate &) = delete;
    QueueGate &operator=(const QueueGate &) = delete;
    void open()
    {
        VkSemaphoreSignalInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO;
        si.semaphore = sem;
        si.value = 1;
        EXPECT_EQ(vkSignalSemaphore(vk_ctx()->device, &si), VK_SUCCESS);
    }
    ~QueueGate()
    {
        vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER);
        vkDestroySemaphore(vk_ctx()->device, sem, NULL);
    }
};

class Replayer
{
  public:
    Replayer()
    {
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = vk_ctx()->gfx_family;
        EXPECT_EQ(vkCreateCommandPool(vk_ctx()->device, &pi, NULL, &pool_), VK_SUCCESS);
    }
    ~Replayer()
    {
        vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER);
        vkDestroyCommandPool(vk_ctx()->device, pool_, NULL);
    }
    Replayer(const Replayer &) = delete;
    Replayer &operator=(const Replayer &) = delete;

    // One submission with the capture (null for none); record adds the replay's commands.
    uint64_t submit(void *cap, const std::function<void(VkCommandBuffer, uint64_t)> &record = {})
    {
        uint64_t value = vk_sync_issued() + 1;
        vk_mem_mirror_begin(cap);
        VkCommandBuffer main = begin();
        if (record)
            record(main, value);
        vk_mem_mirror_end(main, value);
        vkEndCommandBuffer(main);
        vk_mem_shadow_sync();
        VkCommandBuffer cbs[2];
        uint32_t n = 0;
        if (vk_mem_mirror_pending()) {
            cbs[n] = begin();
            vk_mem_mirror_prologue(cbs[n], value);
            vkEndCommandBuffer(cbs[n++]);
        }
        cbs[n++] = main;
        vk_upload_flush(0);
        VkCommandBufferSubmitInfo ci[2] = {};
        for (uint32_t i = 0; i < n; i++) {
            ci[i].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
            ci[i].commandBuffer = cbs[i];
        }
        VkSubmitInfo2 si = {};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.commandBufferInfoCount = n;
        si.pCommandBufferInfos = ci;
        vk_queue_lock();
        EXPECT_EQ(vkQueueSubmit2(vk_ctx()->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        vk_queue_unlock();
        EXPECT_EQ(vk_sync_submit(nullptr, 0), value);
        return value;
    }

    // A submission that waits for the gate before the GPU runs anything queued after it, until
    // open_gate() opens it from the host and waits for what was queued behind it.
    void close_gate() { gate_.emplace(); }
    void open_gate()
    {
        gate_->open();
        gate_.reset();
    }

  private:
    VkCommandBuffer begin()
    {
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool_;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateCommandBuffers(vk_ctx()->device, &ai, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        return cb;
    }

    VkCommandPool pool_ = VK_NULL_HANDLE;
    std::optional<QueueGate> gate_;
};

// The bytes of a buffer range, copied on the GPU into a host buffer.
inline std::vector<uint8_t> read_buffer(VkBuffer buf, uint64_t offset, uint64_t size)
{
    VkBuffer dst;
    VmaAllocation alloc;
    uint8_t *map = (uint8_t *)vk_staging(size, &dst, &alloc);
    VkCommandBuffer cb = vk_upload_begin();
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferCopy region = {offset, 0, size};
    vkCmdCopyBuffer(cb, buf, dst, 1, &region);
    vk_mem_barrier(cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, alloc, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> out(map, map + size);
    vmaDestroyBuffer(vk_ctx()->vma, dst, alloc);
    return out;
}
