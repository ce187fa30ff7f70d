// The direct-Vulkan peer of the replay benchmarks: a command pool, buffer and timeline of its
// own, and one recording submitted and waited for.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <thread>

#include <vulkan/vulkan.h>

#include "bench/process_cpu.h"
#include "runtime/vk.h"

inline void full_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
}

// After a fence the back end's completion thread resets the finished command buffer (the driver
// frees the recording: a few hundred µs for a thousand commands on lavapipe): waiting that out
// keeps it from falling into the next timed part. The peer resets its own buffer outside its
// figure too.
inline void after_the_fence(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The clock a peer is timed by: wall time, or the CPU time of the whole process (the threads the
// driver runs included, bench/process_cpu.h).
enum class PeerClock { WALL, PROCESS_CPU };

// Seconds of a part on one of the clocks.
class PeerTimer
{
  public:
    explicit PeerTimer(PeerClock clock) : clock_(clock)
    {
        if (clock_ == PeerClock::PROCESS_CPU)
            cpu_.begin();
        else
            t0_ = std::chrono::steady_clock::now();
    }

    double seconds() const
    {
        if (clock_ == PeerClock::PROCESS_CPU)
            return (double)cpu_.end() * 1e-9;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    }

  private:
    PeerClock clock_;
    ProcessCpu cpu_;
    std::chrono::steady_clock::time_point t0_;
};

// The peer's own pool, buffer and timeline.
struct DirectFrame {
    bool ok = false;
    PeerClock clock = PeerClock::WALL;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkSemaphore timeline = VK_NULL_HANDLE;
    uint64_t value = 0;

    DirectFrame()
    {
        if (!vk_init())
            return;
        VkDevice dev = vk_ctx()->device;
        VkCommandPoolCreateInfo pi = {};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = vk_ctx()->gfx_family;
        if (vkCreateCommandPool(dev, &pi, NULL, &pool) != VK_SUCCESS)
            return;
        VkCommandBufferAllocateInfo ai = {};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkSemaphoreTypeCreateInfo ti = {};
        ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
        ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        si.pNext = &ti;
        ok = vkAllocateCommandBuffers(dev, &ai, &cb) == VK_SUCCESS &&
             vkCreateSemaphore(dev, &si, NULL, &timeline) == VK_SUCCESS;
    }

    ~DirectFrame()
    {
        if (!vk_ctx())
            return;
        vkDestroySemaphore(vk_ctx()->device, timeline, NULL);
        vkDestroyCommandPool(vk_ctx()->device, pool, NULL);
    }

    // Seconds on the frame's clock up to the queue submission of what record writes (one full
    // barrier by default), or with to_fence until the GPU has done it. The buffer is reset once
    // the GPU is done, outside the figure, as the back end resets its buffers on its completion
    // thread: the driver's freeing of the last recording costs both sides alike and neither
    // figure counts it (lavapipe frees each command, 50-100 µs for a thousand).
    double run(const std::function<void(VkCommandBuffer)> &record = full_barrier,
               bool to_fence = false)
    {
        PeerTimer timer(clock);
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        record(cb);
        vkEndCommandBuffer(cb);
        VkCommandBufferSubmitInfo cbi = {};
        cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
        cbi.commandBuffer = cb;
        VkSemaphoreSubmitInfo sig = {};
        sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        sig.semaphore = timeline;
        sig.value = ++value;
        sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkSubmitInfo2 si = {};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &cbi;
        si.signalSemaphoreInfoCount = 1;
        si.pSignalSemaphoreInfos = &sig;
        vk_queue_lock();
        vkQueueSubmit2(vk_ctx()->gfx_queue, 1, &si, VK_NULL_HANDLE);
        vk_queue_unlock();
        double t = timer.seconds();
        VkSemaphoreWaitInfo wi = {};
        wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        wi.semaphoreCount = 1;
        wi.pSemaphores = &timeline;
        wi.pValues = &value;
        vkWaitSemaphores(vk_ctx()->device, &wi, UINT64_MAX);
        if (to_fence)
            t = timer.seconds();
        vkResetCommandBuffer(cb, 0);
        return t;
    }
};
