// The deferred command recorder on the Vulkan device (the test environment's lavapipe, or any
// device): packets of the replay's usual kinds (dynamic state, fills, copies, push constants,
// barriers) recorded into a command buffer through the recorder, until the recorder thread has
// made every call and ended the buffer, beside the same commands recorded directly by one thread.
// The producer's own rate (until its last wrapper call returns) is what the replay sees.
#include <stdint.h>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "runtime/vk.h"
#include "runtime/vk_rec.h"

// Times one fixed stream of Vulkan commands recorded in two ways, through the rc_ wrappers and by
// direct vkCmd calls, and reports both as packets per second. RecBench makes the device objects
// once, a set for each side, and a Commands table lets record_groups run the same loop for both.
// BM_RecorderPackets hands the two passes to peer_passes; each pass must open its command buffer
// with RecBench::begin before recording. PER_GROUP has to equal the number of calls in that loop,
// since the rates rest on 12500 * 8 = 100000 packets.
static const int GROUPS = 12500, PER_GROUP = 8;

// Index 0 of each array serves the recorder's pass and index 1 the direct one, so resetting one
// side's pool leaves the other side's command buffer alone. ok turns true only when the last
// creation succeeds; an early return leaves it false and the benchmark is skipped.
struct RecBench {
    bool ok = false;
    VkCommandPool pool[2] = {};
    VkCommandBuffer cb[2] = {};
    VkBuffer buf[2] = {};
    VmaAllocation alloc[2] = {};
    VkPipelineLayout layout = VK_NULL_HANDLE;

    RecBench()
    {
        if (!vk_init())
            return;
        VkDevice dev = vk_ctx()->device;
        for (int i = 0; i < 2; i++) {
            VkCommandPoolCreateInfo pi = {};
            pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
            // The stream sets cull mode, stencil reference, viewports and scissors, which Vulkan
            // allows only in command buffers of a graphics family.
            pi.queueFamilyIndex = vk_ctx()->gfx_family;
            if (vkCreateCommandPool(dev, &pi, NULL, &pool[i]) != VK_SUCCESS)
                return;
            VkCommandBufferAllocateInfo ai = {};
            ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
            ai.commandPool = pool[i];
            ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            ai.commandBufferCount = 1;
            if (vkAllocateCommandBuffers(dev, &ai, &cb[i]) != VK_SUCCESS)
                return;
            VkBufferCreateInfo bi = {};
            bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
            // The stream stays well inside this 1 MiB: its highest fill ends at 65536 + 255 * 256
            // + 256 = 131072.
            bi.size = 1 << 20;
            bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
            VmaAllocationCreateInfo mi = {};
            mi.usage = VMA_MEMORY_USAGE_AUTO;
            if (vmaCreateBuffer(vk_ctx()->vma, &bi, &mi, &buf[i], &alloc[i], NULL) != VK_SUCCESS)
                return;
        }
        // Size and stages must cover the push in record_groups, which sends 16 values of 4 bytes
        // to all stages.
        VkPushConstantRange range = {VK_SHADER_STAGE_ALL, 0, 64};
        VkPipelineLayoutCreateInfo li = {};
        li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        li.pushConstantRangeCount = 1;
        li.pPushConstantRanges = &range;
        ok = vkCreatePipelineLayout(dev, &li, NULL, &layout) == VK_SUCCESS;
    }

    VkCommandBuffer begin(int i)
    {
        // The pool is made without the flag that lets single buffers be reset, so the whole pool
        // goes back before its buffer can begin again. This is valid because the buffer is not
        // submitted and so cannot be pending on a queue.
        vkResetCommandPool(vk_ctx()->device, pool[i], 0);
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb[i], &bi);
        return cb[i];
    }
};

// The commands of one group, through the wrappers or directly.
struct Commands {
    void (*cull)(VkCommandBuffer, VkCullModeFlags);
    void (*reference)(VkCommandBuffer, VkStencilFaceFlags, uint32_t);
    void (*viewports)(VkCommandBuffer, uint32_t, const VkViewport *);
    void (*scissors)(VkCommandBuffer, uint32_t, const VkRect2D *);
    void (*fill)(VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize, uint32_t);
    void (*copy)(VkCommandBuffer, VkBuffer, VkBuffer, uint32_t, const VkBufferCopy *);
    void (*push)(VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, uint32_t, uint32_t,
                 const void *);
    void (*barrier)(VkCommandBuffer, const VkDependencyInfo *);
};

// The entries follow the member order of Commands. No two members share a type, so a swapped pair
// does not compile.
static const Commands RECORDED = {rc_vkCmdSetCullMode,          rc_vkCmdSetStencilReference,
                                  rc_vkCmdSetViewportWithCount, rc_vkCmdSetScissorWithCount,
                                  rc_vkCmdFillBuffer,           rc_vkCmdCopyBuffer,
                                  rc_vkCmdPushConstants,        rc_vkCmdPipelineBarrier2};
static const Commands DIRECT = {
    vkCmdSetCullMode, vkCmdSetStencilReference, vkCmdSetViewportWithCount, vkCmdSetScissorWithCount,
    vkCmdFillBuffer,  vkCmdCopyBuffer,          vkCmdPushConstants,        vkCmdPipelineBarrier2};

static void record_groups(const Commands &c, VkCommandBuffer cb, VkBuffer buf,
                          VkPipelineLayout layout)
{
    VkViewport vp = {0, 0, 1280, 720, 0, 1};
    VkRect2D sc = {{0, 0}, {1280, 720}};
    // Source and destination are the same buffer, so the regions must not overlap: bytes 0-255 and
    // 512-767 go to 4096-4351 and 8192-8447, all below the fills.
    VkBufferCopy regions[2] = {{0, 4096, 256}, {512, 8192, 256}};
    uint32_t values[16] = {};
    VkMemoryBarrier2 mb = {};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    // Orders each group's transfer writes before the next group's, which copies to the same
    // destinations again.
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    for (int g = 0; g < GROUPS; g++) {
        values[0] = (uint32_t)g;
        c.cull(cb, (VkCullModeFlags)(g & 3));
        c.reference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, (uint32_t)g & 0xFF);
        c.viewports(cb, 1, &vp);
        c.scissors(cb, 1, &sc);
        // The offset wraps after 256 groups: group 257 fills at 65536 + 1 * 256 = 65792, as group
        // 1 did.
        c.fill(cb, buf, 65536 + (uint64_t)(g & 255) * 256, 256, (uint32_t)g);
        c.copy(cb, buf, buf, 2, regions);
        c.push(cb, layout, VK_SHADER_STAGE_ALL, 0, sizeof values, values);
        c.barrier(cb, &di);
    }
}

static void BM_RecorderPackets(benchmark::State &state)
{
    static RecBench rb;
    if (!rb.ok) {
        state.SkipWithError("no Vulkan device, or its buffers could not be made");
        return;
    }
    // Starts above any real time, so the first pass replaces it and the shortest pass stays.
    double producer = 1e30;
    PeerBest best = peer_passes(
        state,
        [&] {
            // The reset and the begin come before the clock starts, so neither side is charged for
            // them.
            VkCommandBuffer cb = rb.begin(0);
            double t = seconds_of([&] {
                rec_begin(cb);
                producer = std::min(producer, seconds_of([&] {
                                        record_groups(RECORDED, cb, rb.buf[0], rb.layout);
                                    }));
                // When rec_end_cb returns false, ending the buffer falls to this thread, still
                // inside the timed part.
                if (!rec_end_cb(cb, 0, 0))
                    vkEndCommandBuffer(cb);
            });
            return t;
        },
        [&] {
            VkCommandBuffer cb = rb.begin(1);
            return seconds_of([&] {
                record_groups(DIRECT, cb, rb.buf[1], rb.layout);
                vkEndCommandBuffer(cb);
            });
        });
    RecStats s;
    rec_stats_read(&s);
    double packets = (double)GROUPS * PER_GROUP;
    state.counters["packets/s"] = packets / best.op;
    state.counters["producer_packets/s"] = packets / producer;
    state.counters["direct_packets/s"] = packets / best.peer;
    // Both passes record equal packets, so the ratio of rates is the inverse ratio of times: 10 ms
    // direct against 20 ms recorded gives 0.5.
    state.counters["of_direct"] = best.peer / best.op;
    state.counters["producer_of_direct"] = best.peer / producer;
    state.counters["parts_recorded"] = (double)s.parts_on;
}
BENCHMARK(BM_RecorderPackets)->UseManualTime()->MinTime(0.5);
