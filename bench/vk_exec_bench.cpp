// The op-stream replay on the Vulkan device (the test environment's lavapipe, or any device):
// synthetic frames of 1000 ops, each replayed and submitted beside its peer, the Vulkan commands
// the replay records for it written as direct calls in a command buffer of the benchmark's own
// and submitted. Both are timed in CPU time of the whole process (the recorder thread's work
// included, as a part's end waits for it) up to the queue submission, and then waited for
// outside the figure: what the GPU then does is the same for both, and on lavapipe it is CPU
// time too. The frames and their peers:
// - state: ops the walker applies itself (viewports, scissor, stencil, depth range, blend
//   colour, polygon offset, pools, barriers), which come to no command until a draw; the peer is
//   the one barrier the replay records;
// - clears and passes: colour and depth targets cleared whole (image clears) and scissored
//   (attachment clears inside passes) between barriers and target changes; the peer is the same
//   clears, passes and barriers;
// - transfers: 1000 buffer copies, fills, and copies from a buffer into a texture and back, 4 KiB
//   each; the peer is the same copies, each after the full barrier the replay records ahead of a
//   transfer;
// - mixed: per twenty ops two target changes, two whole and three scissored clears, two passes,
//   a buffer copy and fill, copies from a buffer into a texture, back and into another texture,
//   state and a barrier; the peer is the same commands with each barrier the replay records.
// The clear, transfer and mixed frames also go through the back end's submit in the replay mode
// the process chose (ZYQ_REPLAY_ASYNC), timed in CPU time of the whole process (the replay,
// recorder and completion threads and the GPU's work on lavapipe included) from the submit until
// its fence is reached, beside their peers in the same CPU time. Neither side's figure holds the
// driver's reset of the previous recording: the back end's completion thread resets a buffer once
// the GPU is done with it, and the peer resets its own after its wait.
#include <stdint.h>

#include <chrono>
#include <functional>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/direct_frame.h"
#include "bench/peer.h"
#include "bench/process_cpu.h"
#include "core/mem.h"
#include "runtime/gfx.h"
#include "runtime/nvn.h"
#include "runtime/platform/platform.h"
#include "runtime/tex.h"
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

// CPU seconds up to the queue submission of the stream's replay; then waits for the GPU.
static double replay_seconds(uint64_t handle)
{
    uint64_t value = 0;
    double t = process_cpu_seconds([&] { value = vk_sync_submit(&handle, 1); });
    vk_sync_fence_wait(value, 1ull << 62);
    after_the_fence(2);
    return t;
}

static void report_frame(benchmark::State &state, const PeerBest &best, int ops)
{
    state.counters["frame_cpu_us"] = best.op * 1e6;
    state.counters["direct_cpu_us"] = best.peer * 1e6;
    state.counters["x_direct"] = best.op / best.peer;
    state.counters["ops"] = ops;
}

// The replay of the stream h beside record written directly, each timed up to its queue
// submission.
static void replay_beside(benchmark::State &state, DirectFrame &direct, uint64_t h,
                          const std::function<void(VkCommandBuffer)> &record, int ops)
{
    PeerBest best =
        peer_passes(state, [&] { return replay_seconds(h); }, [&] { return direct.run(record); });
    report_frame(state, best, ops);
}

// How a frame is timed beside its peer: replay_beside, or backend_beside further down.
typedef void (*Beside)(benchmark::State &state, DirectFrame &direct, uint64_t h,
                       const std::function<void(VkCommandBuffer)> &record, int ops);

static void BM_ReplayStateFrame(benchmark::State &state)
{
    DirectFrame direct;
    direct.clock = PeerClock::PROCESS_CPU;
    if (!direct.ok) {
        state.SkipWithError("no Vulkan device, or the direct frame's objects could not be made");
        return;
    }
    OpStream frame = synthetic_frame();
    uint64_t h = frame.handle();
    replay_beside(state, direct, h, full_barrier, GROUPS * 10);
}
BENCHMARK(BM_ReplayStateFrame)->UseManualTime()->MinTime(0.5);

// --- a frame of clears and passes ---

static const uint32_t TW = 256, TH = 128; // the targets' size

// Two colour targets and a depth target over a CPU-visible pool on the guest heap.
struct ClearTargets {
    pool_t pool = {};
    tex_t colour[2] = {}, depth = {};
    bool ok = false;

    ClearTargets()
    {
        const uint64_t size = 4ull << 20;
        mem_init();
        uint64_t base = 0;
        if (mem_set_heap_size(size, &base) != MEM_OK)
            return;
        pool.magic = NVN_TAG_MEMORY_POOL;
        pool.flags = NVN_POOL_CPU_UNCACHED;
        pool.mem = pool.game_mem = base;
        pool.size = size;
        if (!vk_pool_init(&pool))
            return;
        make(&colour[0], 0, NVN_FORMAT_RGBA8);
        make(&colour[1], 1ull << 20, NVN_FORMAT_RGBA8);
        make(&depth, 2ull << 20, NVN_FORMAT_DEPTH32F);
        ok = true;
    }

    void make(tex_t *t, uint64_t off, int format)
    {
        static uint64_t serial;
        t->magic = nvn_tag("TEX");
        t->d.target = NVN_TEXTURE_TARGET_2D;
        t->d.format = format;
        t->d.samples = 1;
        t->d.width = TW;
        t->d.height = TH;
        t->d.depth = 1;
        t->d.levels = 1;
        nvn_tex_layout(&t->d, &t->L);
        t->mem = pool.mem + off;
        t->pool = (uint64_t)(uintptr_t)&pool;
        t->off = (int64_t)off;
        t->serial = ++serial;
    }
};

// Groups of ten ops: a change of targets, a whole colour and a whole depth clear, a scissored
// colour and depth clear (a pass), state, and a barrier that ends the pass.
static OpStream clear_frame(const ClearTargets &t)
{
    p_viewports vp = {};
    vp.n = 1;
    vp.v[0][2] = TW;
    vp.v[0][3] = TH;
    p_clear_color colour = {0, 15, {0x3F800000u, 0, 0, 0x3F800000u}};
    p_clear_ds ds = {0.5f, 1, 0, 0};
    OpStream s;
    s.add(OP_BEGIN);
    for (int i = 0; i < GROUPS; i++) {
        p_set_rt rt = {};
        rt.n = 1;
        rt.color[0] = &t.colour[i & 1];
        rt.depth = &t.depth;
        s.add(OP_SET_RT, rt)
            .add(OP_SCISSOR, p_scissor{0, 0, (int32_t)TW, (int32_t)TH})
            .add(OP_CLEAR_COLOR, colour)
            .add(OP_CLEAR_DS, ds)
            .add(OP_SCISSOR, p_scissor{8, 8, (int32_t)TW / 2, (int32_t)TH / 2})
            .add(OP_CLEAR_COLOR, colour)
            .add(OP_CLEAR_DS, ds)
            .add(OP_VIEWPORTS, vp)
            .add(OP_DEPTH_RANGE, p_depth_range{0.0f, 1.0f})
            .add(OP_BARRIER, p_barrier{});
    }
    s.add(OP_END);
    return s;
}

// The same frame's Vulkan commands on the peer's own images and views.
struct GpuTarget {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation alloc = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkImageAspectFlags aspect = 0;
};

static bool gpu_target(GpuTarget *g, VkFormat format, VkImageAspectFlags aspect)
{
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {TW, TH, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               (aspect == VK_IMAGE_ASPECT_COLOR_BIT ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT
                                                    : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(vk_ctx()->vma, &ii, &ai, &g->image, &g->alloc, NULL) != VK_SUCCESS)
        return false;
    g->aspect = aspect;
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = g->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    return vkCreateImageView(vk_ctx()->device, &vi, NULL, &g->view) == VK_SUCCESS;
}

static void gpu_target_free(GpuTarget *g)
{
    vkDestroyImageView(vk_ctx()->device, g->view, NULL);
    vmaDestroyImage(vk_ctx()->vma, g->image, g->alloc);
}

static void to_general(VkCommandBuffer cb, const GpuTarget *const *g, int n)
{
    VkImageMemoryBarrier2 b[3] = {};
    for (int i = 0; i < n; i++) {
        b[i].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        b[i].srcStageMask = b[i].dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b[i].dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b[i].oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b[i].newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b[i].srcQueueFamilyIndex = b[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b[i].image = g[i]->image;
        b[i].subresourceRange = {g[i]->aspect, 0, 1, 0, 1};
    }
    VkDependencyInfo di = {};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = (uint32_t)n;
    di.pImageMemoryBarriers = b;
    vkCmdPipelineBarrier2(cb, &di);
}

static void attachment(VkRenderingAttachmentInfo *a, VkImageView view)
{
    *a = VkRenderingAttachmentInfo{};
    a->sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a->imageView = view;
    a->imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    a->loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a->storeOp = VK_ATTACHMENT_STORE_OP_STORE;
}

// What the replay of clear_frame records: per group the whole clears and a pass with the two
// attachment clears, ended by the barrier op. The depth clear and the pass each follow a barrier
// of their own; the colour clear follows the barrier the group before ended with (the first one,
// that of the submission's start), as a barrier with nothing recorded since the last one records
// nothing.
static void direct_clears(VkCommandBuffer cb, const GpuTarget *colour, const GpuTarget &depth)
{
    VkClearColorValue c = {{1.0f, 0.0f, 0.0f, 1.0f}};
    VkClearDepthStencilValue d = {0.5f, 0};
    VkImageSubresourceRange cr = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageSubresourceRange dr = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    VkClearAttachment ca[2] = {};
    ca[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    ca[0].clearValue.color = c;
    ca[1].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    ca[1].clearValue.depthStencil = d;
    VkClearRect rect = {{{8, 8}, {TW / 2, TH / 2}}, 0, 1};
    full_barrier(cb);
    for (int i = 0; i < GROUPS; i++) {
        const GpuTarget &t = colour[i & 1];
        vkCmdClearColorImage(cb, t.image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &cr);
        full_barrier(cb);
        vkCmdClearDepthStencilImage(cb, depth.image, VK_IMAGE_LAYOUT_GENERAL, &d, 1, &dr);
        full_barrier(cb);
        VkRenderingAttachmentInfo ac, ad;
        attachment(&ac, t.view);
        attachment(&ad, depth.view);
        VkRenderingInfo ri = {};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {TW, TH}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ac;
        ri.pDepthAttachment = &ad;
        vkCmdBeginRendering(cb, &ri);
        vkCmdClearAttachments(cb, 1, &ca[0], 1, &rect);
        vkCmdClearAttachments(cb, 1, &ca[1], 1, &rect);
        vkCmdEndRendering(cb);
        full_barrier(cb);
    }
}

// The clear frame's objects: the guest targets the replay clears and the same targets as Vulkan
// images for the direct frame, in the general layout.
struct ClearBench {
    ClearTargets targets;
    GpuTarget colour[2] = {}, depth = {};
    bool ok = false;
    explicit ClearBench(DirectFrame &direct)
    {
        if (!direct.ok || !targets.ok ||
            !gpu_target(&colour[0], VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT) ||
            !gpu_target(&colour[1], VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT) ||
            !gpu_target(&depth, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT))
            return;
        const GpuTarget *all[3] = {&colour[0], &colour[1], &depth};
        direct.run([&](VkCommandBuffer cb) { to_general(cb, all, 3); });
        ok = true;
    }
    ~ClearBench()
    {
        for (GpuTarget *g : {&colour[0], &colour[1], &depth})
            if (g->image)
                gpu_target_free(g);
    }
};

// The clear frame timed by beside.
static void clear_frame_beside(benchmark::State &state, Beside beside)
{
    DirectFrame direct;
    direct.clock = PeerClock::PROCESS_CPU;
    ClearBench bench(direct);
    if (!bench.ok) {
        state.SkipWithError("no Vulkan device, or the frame's objects could not be made");
        return;
    }
    const GpuTarget *colour = bench.colour;
    const GpuTarget &depth = bench.depth;
    OpStream frame = clear_frame(bench.targets);
    uint64_t h = frame.handle();
    beside(
        state, direct, h, [&](VkCommandBuffer cb) { direct_clears(cb, colour, depth); },
        GROUPS * 10);
}

static void BM_ReplayClearFrame(benchmark::State &state)
{
    clear_frame_beside(state, replay_beside);
}
BENCHMARK(BM_ReplayClearFrame)->UseManualTime()->MinTime(0.5);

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
        // Above the clear frame's pool, which stays.
        const uint64_t size = 2 * 1024 * 1024;
        mem_init();
        if (!vk_init() || mem_set_heap_size(8 * size, &base) != MEM_OK)
            return;
        base += 2 * size;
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

// The transfer frame timed by beside.
static void transfer_frame_beside(benchmark::State &state, Beside beside)
{
    DirectFrame direct;
    direct.clock = PeerClock::PROCESS_CPU;
    TransferFrame frame;
    if (!direct.ok || !frame.ok) {
        state.SkipWithError("no Vulkan device, or the frames' objects could not be made");
        return;
    }
    uint64_t h = frame.stream.handle();
    beside(state, direct, h, [&](VkCommandBuffer cb) { frame.record(cb); }, TRANSFER_GROUPS * 4);
}

static void BM_ReplayTransferFrame(benchmark::State &state)
{
    transfer_frame_beside(state, replay_beside);
}
BENCHMARK(BM_ReplayTransferFrame)->UseManualTime()->MinTime(0.5);

// --- a mixed frame: clears, copies and passes ---

static const int MIXED_GROUPS = 50; // of twenty ops each

// The clear frame's targets and the transfer frame's pool and texture, with a second texture of
// the same shape for the texture-to-texture copies.
struct MixedFrame {
    ClearBench clears;
    TransferFrame copies;
    tex_t tex2 = {};
    VkImage image2 = VK_NULL_HANDLE;
    OpStream stream;
    bool ok = false;

    explicit MixedFrame(DirectFrame &direct) : clears(direct)
    {
        if (!clears.ok || !copies.ok)
            return;
        tex2 = tex_at(copies.base + 0x110000, tex_desc(NVN_FORMAT_RGBA8, 32, 32), &copies.pool);
        const VkTexImage *img = vk_texture_get(&tex2);
        if (!img)
            return;
        image2 = img->image;
        build();
        ok = true;
    }

    // Groups of twenty ops: a change of targets, a whole colour and depth clear (image clears), a
    // scissored colour and depth clear (a pass), state, a buffer copy and fill, copies from a
    // buffer into a texture, back, and into another texture (each ends the pass), a second change
    // of targets with a scissored colour clear (a pass), and a barrier that ends it.
    void build()
    {
        const ClearTargets &t = clears.targets;
        p_set_rt first = {}, second = {};
        first.n = second.n = 1;
        first.color[0] = &t.colour[0];
        second.color[0] = &t.colour[1];
        first.depth = second.depth = &t.depth;
        p_viewports vp = {};
        vp.n = 1;
        vp.v[0][2] = TW;
        vp.v[0][3] = TH;
        p_stencil st = {};
        st.face = 3;
        st.which = 2;
        p_clear_color colour = {0, 15, {0x3F800000u, 0, 0, 0x3F800000u}};
        p_clear_ds ds = {0.5f, 1, 0, 0};
        NVNcopyRegion r = {0, 0, 0, 32, 32, 1};
        stream.add(OP_BEGIN);
        for (int i = 0; i < MIXED_GROUPS; i++) {
            uint64_t at = copies.base + (uint64_t)(i % 16) * 4 * CHUNK;
            p_copy_b2t to = {}, from = {};
            to.src = at;
            from.src = at + 3 * CHUNK;
            to.tex = from.tex = &copies.tex;
            to.r = from.r = r;
            p_copy_t2t tt = {};
            tt.src = &copies.tex;
            tt.dst = &tex2;
            tt.sr = tt.dr = r;
            st.ref = i & 0xFF;
            stream.add(OP_SET_RT, first)
                .add(OP_SCISSOR, p_scissor{0, 0, (int32_t)TW, (int32_t)TH})
                .add(OP_CLEAR_COLOR, colour)
                .add(OP_CLEAR_DS, ds)
                .add(OP_SCISSOR, p_scissor{8, 8, (int32_t)TW / 2, (int32_t)TH / 2})
                .add(OP_CLEAR_COLOR, colour)
                .add(OP_CLEAR_DS, ds)
                .add(OP_VIEWPORTS, vp)
                .add(OP_DEPTH_RANGE, p_depth_range{0.0f, 1.0f})
                .add(OP_STENCIL, st)
                .add(OP_BLEND_COLOR, p_blend_color{{0.25f, 0.5f, 0.75f, 1.0f}})
                .add(OP_COPY_B2B, p_copy_b2b{at, at + CHUNK, CHUNK})
                .add(OP_CLEAR_BUF, p_clear_buf{at + 2 * CHUNK, CHUNK, (uint32_t)i, 0})
                .add(OP_COPY_B2T, to)
                .add(OP_COPY_T2B, from)
                .add(OP_COPY_T2T, tt)
                .add(OP_SET_RT, second)
                .add(OP_CLEAR_COLOR, colour)
                .add(OP_POLY_OFFSET, p_poly_offset{1.0f, (float)i, 0.0f})
                .add(OP_BARRIER, p_barrier{});
        }
        stream.add(OP_END);
    }

    // What the replay records: the first image clear follows the barrier of the submission's
    // start, every later one the barrier op that ended the group before; every other image clear,
    // pass and transfer follows a barrier of its own, and every pass ends where a transfer or the
    // barrier op comes.
    void record(VkCommandBuffer cb) const
    {
        const GpuTarget *colour = clears.colour;
        const GpuTarget &depth = clears.depth;
        VkClearColorValue c = {{1.0f, 0.0f, 0.0f, 1.0f}};
        VkClearDepthStencilValue d = {0.5f, 0};
        VkImageSubresourceRange cr = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageSubresourceRange dr = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        VkClearAttachment ca[2] = {};
        ca[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        ca[0].clearValue.color = c;
        ca[1].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        ca[1].clearValue.depthStencil = d;
        VkClearRect rect = {{{8, 8}, {TW / 2, TH / 2}}, 0, 1};
        VkBufferImageCopy bic = {};
        bic.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bic.imageExtent = {32, 32, 1};
        VkImageCopy ic = {};
        ic.srcSubresource = ic.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        ic.extent = {32, 32, 1};
        const VkBuffer buf = copies.span.buffer;
        full_barrier(cb);
        for (int i = 0; i < MIXED_GROUPS; i++) {
            VkDeviceSize at = copies.span.offset + (VkDeviceSize)(i % 16) * 4 * CHUNK;
            vkCmdClearColorImage(cb, colour[0].image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &cr);
            full_barrier(cb);
            vkCmdClearDepthStencilImage(cb, depth.image, VK_IMAGE_LAYOUT_GENERAL, &d, 1, &dr);
            full_barrier(cb);
            begin_pass(cb, colour[0], depth);
            vkCmdClearAttachments(cb, 1, &ca[0], 1, &rect);
            vkCmdClearAttachments(cb, 1, &ca[1], 1, &rect);
            vkCmdEndRendering(cb);
            full_barrier(cb);
            VkBufferCopy bc = {at, at + CHUNK, CHUNK};
            vkCmdCopyBuffer(cb, buf, buf, 1, &bc);
            full_barrier(cb);
            vkCmdFillBuffer(cb, buf, at + 2 * CHUNK, CHUNK, (uint32_t)i);
            full_barrier(cb);
            bic.bufferOffset = at;
            vkCmdCopyBufferToImage(cb, buf, copies.image, VK_IMAGE_LAYOUT_GENERAL, 1, &bic);
            full_barrier(cb);
            bic.bufferOffset = at + 3 * CHUNK;
            vkCmdCopyImageToBuffer(cb, copies.image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &bic);
            full_barrier(cb);
            vkCmdCopyImage(cb, copies.image, VK_IMAGE_LAYOUT_GENERAL, image2,
                           VK_IMAGE_LAYOUT_GENERAL, 1, &ic);
            full_barrier(cb);
            begin_pass(cb, colour[1], depth);
            vkCmdClearAttachments(cb, 1, &ca[0], 1, &rect);
            vkCmdEndRendering(cb);
            full_barrier(cb);
        }
    }

    static void begin_pass(VkCommandBuffer cb, const GpuTarget &colour, const GpuTarget &depth)
    {
        VkRenderingAttachmentInfo ac, ad;
        attachment(&ac, colour.view);
        attachment(&ad, depth.view);
        VkRenderingInfo ri = {};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {TW, TH}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &ac;
        ri.pDepthAttachment = &ad;
        vkCmdBeginRendering(cb, &ri);
    }
};

// The mixed frame timed by beside.
static void mixed_frame_beside(benchmark::State &state, Beside beside)
{
    DirectFrame direct;
    direct.clock = PeerClock::PROCESS_CPU;
    MixedFrame frame(direct);
    if (!frame.ok) {
        state.SkipWithError("no Vulkan device, or the frame's objects could not be made");
        return;
    }
    uint64_t h = frame.stream.handle();
    beside(state, direct, h, [&](VkCommandBuffer cb) { frame.record(cb); }, MIXED_GROUPS * 20);
}

static void BM_ReplayMixedFrame(benchmark::State &state)
{
    mixed_frame_beside(state, replay_beside);
}
BENCHMARK(BM_ReplayMixedFrame)->UseManualTime()->MinTime(0.5);

// --- the frames through the back end, in CPU time ---

// CPU seconds of one submission of the stream through the back end, until its fence is reached.
static double backend_cpu_seconds(uint64_t handle)
{
    const GfxBackend &be = gfx_vulkan_backend;
    double t = process_cpu_seconds([&] {
        uint64_t value = be.submit(&handle, 1);
        be.fence_wait(value, 1ull << 62);
    });
    after_the_fence(2);
    return t;
}

static void report_cpu(benchmark::State &state, const PeerBest &best, int ops)
{
    state.counters["async"] = vk_replay_async();
    state.counters["frame_cpu_us"] = best.op * 1e6;
    state.counters["direct_cpu_us"] = best.peer * 1e6;
    state.counters["x_direct"] = best.op / best.peer;
    state.counters["ops"] = ops;
}

// The stream h through the back end beside record written directly, each timed until its fence.
static void backend_beside(benchmark::State &state, DirectFrame &direct, uint64_t h,
                           const std::function<void(VkCommandBuffer)> &record, int ops)
{
    PeerBest best = peer_passes(
        state, [&] { return backend_cpu_seconds(h); }, [&] { return direct.run(record, true); });
    report_cpu(state, best, ops);
}

static void BM_BackEndClearFrameCpu(benchmark::State &state)
{
    clear_frame_beside(state, backend_beside);
}
BENCHMARK(BM_BackEndClearFrameCpu)->UseManualTime()->MinTime(0.5);

static void BM_BackEndTransferFrameCpu(benchmark::State &state)
{
    transfer_frame_beside(state, backend_beside);
}
BENCHMARK(BM_BackEndTransferFrameCpu)->UseManualTime()->MinTime(0.5);

static void BM_BackEndMixedFrameCpu(benchmark::State &state)
{
    mixed_frame_beside(state, backend_beside);
}
BENCHMARK(BM_BackEndMixedFrameCpu)->UseManualTime()->MinTime(0.5);
