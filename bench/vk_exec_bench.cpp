// The op-stream replay on the Vulkan device (the test environment's lavapipe, or any device): a
// synthetic frame of 1000 ops of the kinds the walker replays itself (viewports, scissor,
// stencil, depth range, blend colour, polygon offset, pools, barriers), replayed and submitted,
// beside the Vulkan work that frame comes to (a barrier in a command buffer of its own) written
// as direct calls and submitted. Both are timed on the submitting thread up to the queue
// submission (the recorder's work included, as a part's end waits for it) and then waited for
// outside the figure. The same frame also goes through the back end's submit, in the replay mode
// the process chose (ZYQ_REPLAY_ASYNC), timed in CPU time of the whole process (the replay,
// recorder and completion threads included) from the submit until its fence is reached, beside
// the direct frame in the same CPU time. Frames with clears, copies and passes follow with the
// units that replay them.
#include <stdint.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "runtime/gfx.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "tests/support/op_stream.h"

static const int GROUPS = 100; // of ten ops each

static OpStream synthetic_frame(void)
{
    p_viewports vp = {};
    vp.n = 1;
    vp.v[0][2] = 1280;
    vp.v[0][3] = 720;
    p_stencil st = {};
    st.face = 3;
    st.which = 2;
    OpStream s;
    s.add(OP_BEGIN);
    for (int i = 0; i < GROUPS; i++) {
        vp.v[0][0] = (float)(i % 7);
        st.ref = i & 0xFF;
        s.add(OP_VIEWPORTS, vp)
            .add(OP_SCISSOR, p_scissor{0, 0, 1280, 720 - i % 3})
            .add(OP_STENCIL, st)
            .add(OP_DEPTH_RANGE, p_depth_range{0.0f, 1.0f})
            .add(OP_BLEND_COLOR, p_blend_color{{0.25f, 0.5f, 0.75f, 1.0f}})
            .add(OP_POLY_OFFSET, p_poly_offset{1.0f, (float)i, 0.0f})
            .add(OP_SET_TEX_POOL, p_set_pool{0x1000u + (uint64_t)i})
            .add(OP_SET_SAMP_POOL, p_set_pool{0x2000u})
            .add(OP_ALPHA_REF, p_alpha_ref{0.5f})
            .add(OP_BARRIER, p_barrier{});
    }
    s.add(OP_END);
    return s;
}

// The peer's own pool, buffer and timeline.
struct DirectFrame {
    bool ok = false;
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

    // Seconds up to the queue submission; then waits for the GPU.
    double run()
    {
        auto t0 = std::chrono::steady_clock::now();
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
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
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        VkSemaphoreWaitInfo wi = {};
        wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        wi.semaphoreCount = 1;
        wi.pSemaphores = &timeline;
        wi.pValues = &value;
        vkWaitSemaphores(vk_ctx()->device, &wi, UINT64_MAX);
        return t;
    }
};

static void BM_ReplayStateFrame(benchmark::State &state)
{
    DirectFrame direct;
    if (!direct.ok) {
        state.SkipWithError("no Vulkan device, or the direct frame's objects could not be made");
        return;
    }
    OpStream frame = synthetic_frame();
    uint64_t h = frame.handle();
    PeerBest best = peer_passes(
        state,
        [&] {
            uint64_t value = 0;
            double t = seconds_of([&] { value = vk_sync_submit(&h, 1); });
            vk_sync_fence_wait(value, 1ull << 62);
            return t;
        },
        [&] { return direct.run(); });
    state.counters["frame_us"] = best.op * 1e6;
    state.counters["direct_us"] = best.peer * 1e6;
    state.counters["x_direct"] = best.op / best.peer;
    state.counters["ops"] = GROUPS * 10;
}
BENCHMARK(BM_ReplayStateFrame)->UseManualTime()->MinTime(0.5);

// CPU seconds of the whole process over part.
template <typename Part>
static double cpu_seconds_of(Part part)
{
    uint64_t t0 = plat_process_cpu_ns();
    part();
    return (double)(plat_process_cpu_ns() - t0) * 1e-9;
}

static void BM_BackEndFrameCpu(benchmark::State &state)
{
    DirectFrame direct;
    if (!direct.ok) {
        state.SkipWithError("no Vulkan device, or the direct frame's objects could not be made");
        return;
    }
    const GfxBackend &be = gfx_vulkan_backend;
    OpStream frame = synthetic_frame();
    uint64_t h = frame.handle();
    PeerBest best = peer_passes(
        state,
        [&] {
            return cpu_seconds_of([&] {
                uint64_t value = be.submit(&h, 1);
                be.fence_wait(value, 1ull << 62);
            });
        },
        [&] { return cpu_seconds_of([&] { direct.run(); }); });
    state.counters["async"] = vk_replay_async();
    state.counters["frame_cpu_us"] = best.op * 1e6;
    state.counters["direct_cpu_us"] = best.peer * 1e6;
    state.counters["x_direct"] = best.op / best.peer;
    state.counters["ops"] = GROUPS * 10;
}
BENCHMARK(BM_BackEndFrameCpu)->UseManualTime()->MinTime(0.5);
