// The op-stream replay on the Vulkan device (the test environment's lavapipe, or any device): a
// synthetic frame of 1000 ops of the kinds the walker replays itself (viewports, scissor,
// stencil, depth range, blend colour, polygon offset, pools, barriers), replayed and submitted,
// beside the Vulkan work that frame comes to (a barrier in a command buffer of its own) written
// as direct calls and submitted. Both are timed on the submitting thread up to the queue
// submission (the recorder's work included, as a part's end waits for it) and then waited for
// outside the figure. A second frame of 1000 transfers (buffer copies, fills, and copies from a
// buffer into a texture and back, 4 KiB each) stands beside the same commands, each after the
// full barrier the replay records ahead of a transfer, written directly. Frames with
// render-target clears and passes follow with the unit that replays them.
#include <stdint.h>

#include <chrono>
#include <functional>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "core/mem.h"
#include "runtime/nvn.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "tests/support/op_stream.h"
#include "tests/support/vk_texture.h"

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

static void full_barrier(VkCommandBuffer cb)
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

    // Seconds up to the queue submission of what body records (a barrier when it is empty);
    // then waits for the GPU.
    double run(const std::function<void(VkCommandBuffer)> &body = {})
    {
        auto t0 = std::chrono::steady_clock::now();
        VkCommandBufferBeginInfo bi = {};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        if (body)
            body(cb);
        else
            full_barrier(cb);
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

// Seconds up to the queue submission of the stream's replay; then waits for the GPU.
static double replay_seconds(uint64_t handle)
{
    uint64_t value = 0;
    double t = seconds_of([&] { value = vk_sync_submit(&handle, 1); });
    vk_sync_fence_wait(value, 1ull << 62);
    return t;
}

static void report_frame(benchmark::State &state, const PeerBest &best, int ops)
{
    state.counters["frame_us"] = best.op * 1e6;
    state.counters["direct_us"] = best.peer * 1e6;
    state.counters["x_direct"] = best.op / best.peer;
    state.counters["ops"] = ops;
}

static void BM_ReplayStateFrame(benchmark::State &state)
{
    DirectFrame direct;
    if (!direct.ok) {
        state.SkipWithError("no Vulkan device, or the direct frame's objects could not be made");
        return;
    }
    OpStream frame = synthetic_frame();
    uint64_t h = frame.handle();
    PeerBest best =
        peer_passes(state, [&] { return replay_seconds(h); }, [&] { return direct.run(); });
    report_frame(state, best, GROUPS * 10);
}
BENCHMARK(BM_ReplayStateFrame)->UseManualTime()->MinTime(0.5);

// --- a frame of transfers ---

static const int TRANSFER_GROUPS = 250; // of four transfers each
static const uint64_t CHUNK = 4096;     // bytes per transfer: a 32x32 RGBA8 texture

struct TransferFrame {
    bool ok = false;
    uint64_t base = 0;
    pool_t pool = {};
    tex_t tex = {};
    OpStream stream;
    VkMemSpan span = {};
    VkImage image = VK_NULL_HANDLE;

    TransferFrame()
    {
        const uint64_t size = 2 * 1024 * 1024;
        mem_init();
        if (!vk_init() || mem_set_heap_size(size, &base) != MEM_OK)
            return;
        pool.magic = NVN_TAG_MEMORY_POOL;
        pool.flags = NVN_POOL_CPU_UNCACHED;
        pool.mem = pool.game_mem = base;
        pool.size = size;
        if (!vk_pool_init(&pool) || !vk_mem_resolve(base, size, &span))
            return;
        tex = tex_at(base + 0x100000, tex_desc(NVN_FORMAT_RGBA8, 32, 32), &pool);
        const VkTexImage *img = vk_texture_get(&tex);
        if (!img)
            return;
        image = img->image;
        NVNcopyRegion r = {0, 0, 0, 32, 32, 1};
        stream.add(OP_BEGIN);
        for (int i = 0; i < TRANSFER_GROUPS; i++) {
            uint64_t at = base + (uint64_t)(i % 16) * 4 * CHUNK;
            p_copy_b2t to = {}, from = {};
            to.src = at;
            from.src = at + 3 * CHUNK;
            to.tex = from.tex = &tex;
            to.r = from.r = r;
            stream.add(OP_COPY_B2B, p_copy_b2b{at, at + CHUNK, CHUNK})
                .add(OP_CLEAR_BUF, p_clear_buf{at + 2 * CHUNK, CHUNK, (uint32_t)i, 0})
                .add(OP_COPY_B2T, to)
                .add(OP_COPY_T2B, from);
        }
        stream.add(OP_END);
        ok = true;
    }

    ~TransferFrame()
    {
        if (ok)
            vk_pool_fini(&pool);
    }

    // The frame's commands written directly.
    void record(VkCommandBuffer cb) const
    {
        VkBufferImageCopy bic = {};
        bic.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bic.imageExtent = {32, 32, 1};
        for (int i = 0; i < TRANSFER_GROUPS; i++) {
            VkDeviceSize at = span.offset + (VkDeviceSize)(i % 16) * 4 * CHUNK;
            VkBufferCopy c = {at, at + CHUNK, CHUNK};
            full_barrier(cb);
            vkCmdCopyBuffer(cb, span.buffer, span.buffer, 1, &c);
            full_barrier(cb);
            vkCmdFillBuffer(cb, span.buffer, at + 2 * CHUNK, CHUNK, (uint32_t)i);
            full_barrier(cb);
            bic.bufferOffset = at;
            vkCmdCopyBufferToImage(cb, span.buffer, image, VK_IMAGE_LAYOUT_GENERAL, 1, &bic);
            full_barrier(cb);
            bic.bufferOffset = at + 3 * CHUNK;
            vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, span.buffer, 1, &bic);
        }
        full_barrier(cb);
    }
};

static void BM_ReplayTransferFrame(benchmark::State &state)
{
    DirectFrame direct;
    TransferFrame frame;
    if (!direct.ok || !frame.ok) {
        state.SkipWithError("no Vulkan device, or the frames' objects could not be made");
        return;
    }
    uint64_t h = frame.stream.handle();
    PeerBest best = peer_passes(
        state, [&] { return replay_seconds(h); },
        [&] { return direct.run([&](VkCommandBuffer cb) { frame.record(cb); }); });
    report_frame(state, best, TRANSFER_GROUPS * 4);
}
BENCHMARK(BM_ReplayTransferFrame)->UseManualTime()->MinTime(0.5);
