// Render targets, passes, barriers and clears of the replay on lavapipe with the validation layer
// on: op streams recorded through the NVN command-buffer entries are replayed into textures over
// guest memory, and what their images hold afterwards is read back pixel by pixel: whole and
// scissored clears of colour, depth and stencil targets, layers, several targets, 3D targets,
// 3D block-compressed targets through their 2D substitutes, and the same frame with the
// recorder on and off.
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rt_core.h"
#include "runtime/nvn_api.h"
#include "runtime/tex.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_rec.h"
#include "tests/support/command_buffer.h"
#include "tests/support/guest_texture.h"
#include "tests/support/nvn_entry.h"
#include "tests/support/nvn_recording.h"
#include "tests/support/op_stream.h"
#include "tests/support/replay_inside.h"
#include "tests/support/vulkan_device.h"

namespace
{

// NVN formats of the cases.
enum { R32F = 10, RG32UI = 23, BC1 = NVN_FORMAT_RGBA_DXT1 };

const float RED[4] = {1, 0, 0, 1}, GREEN[4] = {0, 1, 0, 1}, BLUE[4] = {0, 0, 1, 1};
const uint32_t RED_PX = 0xFF0000FF, GREEN_PX = 0xFF00FF00, BLUE_PX = 0xFFFF0000;

// w x h texels of `outside`, with the rectangle (x, y, rw, rh) of `inside`.
template <typename T>
std::vector<T> picture(uint32_t w, uint32_t h, T outside, T inside = 0, int x = 0, int y = 0,
                       int rw = 0, int rh = 0)
{
    std::vector<T> p(w * h, outside);
    for (int j = y; j < y + rh; j++)
        for (int i = x; i < x + rw; i++)
            p[(size_t)j * w + (size_t)i] = inside;
    return p;
}

// Everything down in the back end's order.
void teardown(pool_t *pool)
{
    vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER);
    vk_texture_shutdown();
    vk_pool_fini(pool);
    memory_teardown();
}

view_t layer_view(uint16_t first, uint16_t n)
{
    view_t v = {};
    v.set_layers = 1;
    v.min_layer = first;
    v.nlayers = n;
    return v;
}

view_t format_view(int format)
{
    view_t v = {};
    v.set_format = 1;
    v.format = (uint16_t)format;
    return v;
}

} // namespace

// A whole-target clear between passes clears the image; with a scissor of part of the target it
// clears the attachment inside a pass, and only the rectangle. A barrier ends that pass, and the
// next whole clear is again an image clear.
TEST(VkExecTargetsThreads, WholeAndScissoredColourClears)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 64, 32));
        Recording().targets({&t}).clear(0, RED).replay();
        EXPECT_EQ(vk_exec_frame.passes, 0u) << "an image clear";
        EXPECT_EQ(pixels(t), picture(64, 32, RED_PX));
        Recording().targets({&t}).scissor(16, 8, 32, 16).clear(0, GREEN).replay();
        EXPECT_EQ(vk_exec_frame.passes, 1u) << "an attachment clear";
        EXPECT_EQ(pixels(t), picture(64, 32, RED_PX, GREEN_PX, 16, 8, 32, 16));
        // A scissor larger than the target clears all of it; one past the edge is clipped.
        Recording().targets({&t}).scissor(-5, -5, 100, 100).clear(0, BLUE).replay();
        EXPECT_EQ(vk_exec_frame.passes, 1u) << "still an image clear";
        EXPECT_EQ(pixels(t), picture(64, 32, BLUE_PX));
        Recording()
            .targets({&t})
            .scissor(48, 24, 100, 100)
            .clear(0, RED)
            .barrier()
            .scissor(0, 0, 64, 32)
            .clear(0, GREEN, 15)
            .replay();
        EXPECT_EQ(vk_exec_frame.passes, 2u);
        EXPECT_EQ(pixels(t), picture(64, 32, GREEN_PX)) << "the barrier closed the pass";
        EXPECT_EQ(vk_exec_frame.clears, 5u);
        teardown(pool);
    });
    EXPECT_TRUE(ran_clean(r));
}

// Layers of an array texture through views, all layers of a pass, several targets at once with
// their own values, and the slices of a 3D target.
TEST(VkExecTargetsThreads, LayersSeveralTargetsAndSlices)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(4 * MiB);
        tex_t arr = guest_tex(
            pool, 0, tex_desc(NVN_FORMAT_RGBA8, 32, 16, 1, NVN_TEXTURE_TARGET_2D_ARRAY, 3));
        tex_t a = guest_tex(pool, 256 * KiB, tex_desc(NVN_FORMAT_RGBA8, 32, 16));
        tex_t b = guest_tex(pool, 512 * KiB, tex_desc(NVN_FORMAT_RGBA8, 48, 24));
        tex_t vol = guest_tex(pool, 1 * MiB,
                              tex_desc(NVN_FORMAT_RGBA8, 16, 16, 1, NVN_TEXTURE_TARGET_3D, 4));
        view_t second = layer_view(1, 1), from_one = layer_view(1, 0);
        Recording().targets({&arr}, {&second}).clear(0, RED).replay();
        EXPECT_EQ(pixels(arr, 0), picture(32, 16, 0u));
        EXPECT_EQ(pixels(arr, 1), picture(32, 16, RED_PX)) << "the view's layer";
        EXPECT_EQ(pixels(arr, 2), picture(32, 16, 0u));
        // Layers 1 and 2 through a view with no count; scissored, so inside a pass over both.
        Recording().targets({&arr}, {&from_one}).scissor(0, 0, 8, 8).clear(0, GREEN).replay();
        EXPECT_EQ(pixels(arr, 0), picture(32, 16, 0u));
        EXPECT_EQ(pixels(arr, 1), picture(32, 16, RED_PX, GREEN_PX, 0, 0, 8, 8));
        EXPECT_EQ(pixels(arr, 2), picture(32, 16, 0u, GREEN_PX, 0, 0, 8, 8));
        // Two targets of different sizes: the pass is the smaller, so only the first is whole;
        // each clear hits its own target. The scissor stays in force from the last recording
        // until it is set again.
        Recording()
            .targets({&a, &b})
            .scissor(0, 0, 64, 64)
            .clear(0, RED)
            .clear(1, BLUE)
            .scissor(4, 4, 100, 100)
            .clear(1, GREEN)
            .replay();
        EXPECT_EQ(pixels(a), picture(32, 16, RED_PX));
        std::vector<uint32_t> want_b = picture(48, 24, 0u, BLUE_PX, 0, 0, 32, 16);
        for (int y = 4; y < 16; y++)
            for (int x = 4; x < 32; x++)
                want_b[(size_t)y * 48 + (size_t)x] = GREEN_PX;
        EXPECT_EQ(pixels(b), want_b) << "b is larger than the pass: attachment clears only";
        // Every slice of a 3D target.
        Recording().targets({&vol}).scissor(0, 0, 16, 8).clear(0, BLUE).replay();
        std::vector<uint32_t> slices;
        for (int z = 0; z < 4; z++) {
            std::vector<uint32_t> s = picture(16, 16, 0u, BLUE_PX, 0, 0, 16, 8);
            slices.insert(slices.end(), s.begin(), s.end());
        }
        EXPECT_EQ(pixels(vol), slices);
        teardown(pool);
    });
    EXPECT_TRUE(ran_clean(r));
}

namespace
{

std::vector<float> depths(const tex_t &t)
{
    std::vector<uint8_t> b = read_image(t, 0, 0, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
    std::vector<float> d(b.size() / 4);
    memcpy(d.data(), b.data(), d.size() * 4);
    return d;
}

} // namespace

// Depth and stencil clears, whole and scissored, each aspect on its own and both at once; the
// depth value is clamped to 0..1 and stencil masks other than 0xFF are refused.
TEST(VkExecTargetsThreads, DepthAndStencilClears)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t c = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 32, 16));
        tex_t d = guest_tex(pool, 256 * KiB, tex_desc(NVN_FORMAT_DEPTH32F, 32, 16));
        tex_t ds = guest_tex(pool, 512 * KiB, tex_desc(NVN_FORMAT_DEPTH32F_STENCIL8, 32, 16));
        Recording().targets({&c}, {}, &d).clear_ds(0.25f, 1, 0, 0).replay();
        EXPECT_EQ(vk_exec_frame.passes, 0u);
        EXPECT_EQ(depths(d), picture<float>(32, 16, 0.25f, 0, 0, 0, 0, 0));
        Recording().targets({&c}, {}, &d).scissor(8, 4, 8, 4).clear_ds(7.0f, 1, 0, 0).replay();
        EXPECT_EQ(vk_exec_frame.passes, 1u);
        EXPECT_EQ(depths(d), picture<float>(32, 16, 0.25f, 1.0f, 8, 4, 8, 4)) << "clamped to 1";
        // Only the stencil, then only the depth, then a refused stencil mask.
        Recording()
            .targets({}, {}, &ds)
            .scissor(0, 0, 32, 16)
            .clear_ds(0.5f, 1, 0x15A, 0xFF)
            .clear_ds(0.0f, 0, 0x33, 0x1FF)
            .scissor(0, 0, 16, 16)
            .clear_ds(-1.0f, 1, 0, 0)
            .clear_ds(0.0f, 0, 0x77, 0x0F)
            .replay();
        std::vector<uint8_t> st = read_image(ds, 0, 0, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
        EXPECT_EQ(st, std::vector<uint8_t>(32 * 16, 0x33)) << "low 8 bits of value and mask";
        EXPECT_EQ(depths(ds), picture<float>(32, 16, 0.5f, 0.0f, 0, 0, 16, 16)) << "clamped to 0";
        teardown(pool);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: stencil clear with mask 0xf is not replayed: skipped"), 1u);
}

// Clears the replay cannot carry out are logged and leave the targets as they were.
TEST(VkExecTargetsThreads, ClearsOfMissingTargetsAndPartialMasksAreSkipped)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 16, 16));
        tex_t bc = guest_tex(pool, 256 * KiB, tex_desc(BC1, 16, 16));
        view_t level3 = {}, layer5 = layer_view(5, 1);
        level3.set_levels = 1;
        level3.base_level = 3;
        level3.nlevels = 1;
        Recording().targets({&t}).clear(0, RED).replay();
        Recording()
            .targets({&t})
            .clear(5, GREEN)
            .clear(0, GREEN, 7)
            .clear(0, GREEN, 0x10)
            .targets({&bc})
            .clear(0, GREEN)
            .targets({&t}, {&level3})
            .clear(0, GREEN)
            .targets({&t}, {&layer5})
            .clear(0, GREEN)
            .replay();
        // The game's entries refuse a target index of 8 and above; the replay skips one too.
        p_set_rt rt = {};
        rt.n = 1;
        rt.color[0] = &t;
        p_clear_color nine = {9, 15, {0, 0x3F800000u, 0, 0x3F800000u}};
        OpStream s;
        s.add(OP_BEGIN).add(OP_SET_RT, rt).add(OP_CLEAR_COLOR, nine).add(OP_END);
        uint64_t h = s.handle();
        EXPECT_EQ(vk_sync_fence_wait(vk_sync_submit(&h, 1), WAIT_FOREVER), 1);
        EXPECT_EQ(pixels(t), picture(16, 16, RED_PX));
        EXPECT_EQ(vk_exec_frame.passes, 0u);
        teardown(pool);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: colour clear of target 9, which is not bound or not "
                              "renderable: skipped"),
              1u);
    EXPECT_TRUE(has(r.err, "vk: render target level 3 of a 1-level texture: left out (logged "
                           "once)"));
    EXPECT_TRUE(has(r.err, "vk: render target layer 5 of a 1-layer texture: left out (logged "
                           "once)"));
    EXPECT_EQ(count_of(r.err, "vk: colour clear of target 5, which is not bound or not "
                              "renderable: skipped"),
              1u);
    EXPECT_EQ(count_of(r.err, "vk: colour clear of target 0 (nvn fmt 37) with channel mask 0x7 "
                              "is not replayed: skipped"),
              1u);
    EXPECT_EQ(count_of(r.err, "vk: colour clear of target 0, which is not bound or not "
                              "renderable: skipped"),
              3u)
        << "the block-compressed target without a view, the missing level and layer";
    EXPECT_EQ(count_of(r.err, "render target format 0x42 (16x16) through view format 0: no block "
                              "view, left out (logged once)"),
              1u)
        << r.err;
}

// A barrier with nothing recorded since the last one records nothing; the first records one.
TEST(VkExecTargetsThreads, ABarrierAfterABarrierRecordsNothing)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t first = 0, second = 0, third = 0;
        uint64_t v = replay_inside([&](VkExec *ex) {
            vk_exec_barrier(ex);
            first = ex->recorded;
            vk_exec_barrier(ex);
            second = ex->recorded;
            const float blend[4] = {};
            rc_vkCmdSetBlendConstants(ex->cb, blend);
            ex->recorded++;
            vk_exec_barrier(ex);
            third = ex->recorded;
        });
        EXPECT_EQ(first, 1u);
        EXPECT_EQ(second, 1u);
        EXPECT_EQ(third, 3u);
        EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// A pass without attachments takes its size from viewport 0, one layer; a viewport away from the
// origin is logged.
TEST(VkExecTargetsThreads, APassWithoutAttachmentsTakesTheViewportsSize)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        struct Seen {
            uint32_t w, h, layers;
            int noatt;
        };
        static std::vector<Seen> seen;
        vk_exec_handlers[OP_SIGNAL_EVENT] = [](VkExec *ex, uint32_t, const void *) {
            vk_exec_pass_begin(ex);
            seen.push_back({ex->pass_w, ex->pass_h, ex->pass_layers, ex->pass_noatt});
            vk_exec_pass_end(ex);
        };
        p_viewports vp = {};
        vp.n = 1;
        vp.v[0][2] = 1280;
        vp.v[0][3] = 720;
        p_viewports off = vp;
        off.v[0][0] = 10.5f;
        p_set_rt none = {}, one_empty = {};
        one_empty.n = 1;
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_SET_RT, none)
            .add(OP_VIEWPORTS, vp)
            .add(OP_SIGNAL_EVENT, p_signal_event{})
            .add(OP_VIEWPORTS, off)
            .add(OP_SET_RT, one_empty)
            .add(OP_SIGNAL_EVENT, p_signal_event{})
            .add(OP_END);
        uint64_t h = s.handle();
        uint64_t v = vk_sync_submit(&h, 1);
        EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].w, 1280u);
        EXPECT_EQ(seen[0].h, 720u);
        EXPECT_EQ(seen[0].layers, 1u);
        EXPECT_EQ(seen[0].noatt, 1);
        EXPECT_EQ(seen[1].w, 1291u) << "10.5 + 1280 rounded up";
        EXPECT_EQ(vk_exec_frame.passes, 2u);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk_exec: pass without attachments"), 1u) << r.err;
    EXPECT_TRUE(has(r.err, "vk_exec: pass without attachments 1291x720 for viewport 10.5,0 "
                           "1280x720"))
        << r.err;
}

namespace
{

// A frame of clears, passes and barriers over colour, depth and stencil targets; prints every
// read-back byte in hex.
void frame_of_clears(void)
{
    pool_t *pool = guest_pool(2 * MiB);
    tex_t a = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 40, 24));
    tex_t b = guest_tex(pool, 256 * KiB,
                        tex_desc(NVN_FORMAT_RGBA8, 40, 24, 1, NVN_TEXTURE_TARGET_2D_ARRAY, 2));
    tex_t ds = guest_tex(pool, 1 * MiB, tex_desc(NVN_FORMAT_DEPTH32F_STENCIL8, 40, 24));
    Recording rec;
    rec.targets({&a, &b}, {}, &ds).clear(0, RED).clear(1, BLUE).clear_ds(0.5f, 1, 3, 0xFF);
    for (int i = 0; i < 6; i++)
        rec.scissor(i * 5, i * 3, 9, 7)
            .clear(i % 2, i % 3 ? GREEN : RED)
            .clear_ds(0.125f * (float)i, 1, i, 0xFF)
            .barrier();
    rec.targets({&b}).scissor(0, 0, 20, 24).clear(0, GREEN).replay();
    std::string hex;
    std::vector<std::vector<uint8_t>> all = {
        read_image(a, 0, 0, VK_IMAGE_ASPECT_COLOR_BIT, 4),
        read_image(b, 0, 0, VK_IMAGE_ASPECT_COLOR_BIT, 4),
        read_image(b, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT, 4),
        read_image(ds, 0, 0, VK_IMAGE_ASPECT_DEPTH_BIT, 4),
        read_image(ds, 0, 0, VK_IMAGE_ASPECT_STENCIL_BIT, 1),
    };
    for (const std::vector<uint8_t> &bytes : all) {
        for (uint8_t x : bytes) {
            char two[3];
            snprintf(two, sizeof two, "%02x", x);
            hex += two;
        }
        hex += "\n";
    }
    EXPECT_EQ(pixels(a)[0], RED_PX);
    EXPECT_EQ(pixels(b, 1).back(), BLUE_PX);
    printf("%s", hex.c_str());
    fflush(stdout);
    teardown(pool);
}

} // namespace

// The same frame with the recorder off and on writes the same texels.
TEST(VkExecTargetsThreads, TheRecorderOnAndOffGivesTheSameTexels)
{
    std::vector<std::string> outs;
    for (const char *mode : {"0", "1"}) {
        ChildResult r = run_on_device({{"ZYQ_VK_RECORDER", mode}}, [] {
            ASSERT_EQ(vk_init(), 1);
            frame_of_clears();
        });
        EXPECT_TRUE(ran_clean(r)) << mode;
        outs.push_back(r.out);
    }
    EXPECT_GT(outs[0].size(), 1000u);
    EXPECT_EQ(outs[0], outs[1]);
}

// A 3D block-compressed texture is drawn through a 2D substitute of its block-sized view format,
// made once (logged once) and copied back into the level's slices at each pass end.
TEST(VkExecTargetsThreads, ThreeDBlockCompressedTargetsDrawThroughASubstitute)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t vol = guest_tex(pool, 0, tex_desc(BC1, 16, 8, 1, NVN_TEXTURE_TARGET_3D, 4));
        view_t as_rg32 = format_view(RG32UI);
        view_t slice2 = as_rg32;
        slice2.set_layers = 1;
        slice2.min_layer = 2;
        slice2.nlayers = 1;
        const uint32_t all_words[4] = {0x11111111, 0x22222222, 0, 0};
        const uint32_t slice_words[4] = {0xAAAAAAAA, 0x55555555, 0, 0};
        Recording().targets({&vol}, {&as_rg32}).clear_ui(0, all_words).replay();
        Recording()
            .targets({&vol}, {&slice2})
            .scissor(0, 0, 2, 1)
            .clear_ui(0, slice_words)
            .replay();
        std::vector<uint8_t> got = read_image(vol, 0, 0, VK_IMAGE_ASPECT_COLOR_BIT, 8);
        ASSERT_EQ(got.size(), 4u * 2 * 4 * 8) << "4 x 2 blocks of 8 bytes, 4 slices";
        for (size_t blk = 0; blk < got.size() / 8; blk++) {
            size_t slice = blk / 8, x = blk % 4, y = blk % 8 / 4;
            const uint32_t *w = slice == 2 && y == 0 && x < 2 ? slice_words : all_words;
            uint32_t words[2];
            memcpy(words, got.data() + blk * 8, 8);
            EXPECT_EQ(words[0], w[0]) << "block " << blk;
            EXPECT_EQ(words[1], w[1]) << "block " << blk;
        }
        // The texture code drops the image's substitute; the next pass makes a new one, filled
        // from the level.
        vk_texture_lock();
        vk_exec_bc_gone(vk_texture_get(&vol)->image);
        vk_texture_unlock();
        const uint32_t third[4] = {0x33333333, 0x44444444, 0, 0};
        Recording().targets({&vol}, {&slice2}).scissor(1, 1, 1, 1).clear_ui(0, third).replay();
        std::vector<uint8_t> again = read_image(vol, 0, 0, VK_IMAGE_ASPECT_COLOR_BIT, 8);
        memcpy(got.data() + (2 * 8 + 5) * 8, third, 8); // block (1, 1) of slice 2
        EXPECT_EQ(again, got) << "the rest of the level kept through the new substitute";
        teardown(pool);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: 3D BC render target 16x8x4 level 0 drawn through a 4x2 x 4 "
                              "stand-in (format 101)"),
              2u)
        << r.err;
}

namespace
{

// The replay record as a handler inside the replay saw it around a snapshot copy.
struct SnapSeen {
    int in_pass_after;
    uint64_t layouts;
    int recent_all, recent_any;
    char described[256];
};

} // namespace

// A snapshot copy puts the target's texels into the snapshot image and leaves the pass open;
// a target the game samples while rendering into it stays in the feedback layout during the
// pass, and the narrow form moves only the sources around the copy. After the pass the target
// counts as written in the previous frame.
TEST(VkExecTargetsThreads, SnapshotCopiesAndTheFeedbackLayout)
{
    struct Case {
        int learned, narrow;
        uint64_t layouts; // layout changes counted in the frame
    } cases[] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 4}, {1, 1, 4}};
    for (const Case &c : cases) {
        ChildResult r = run_on_device({}, [&] {
            ASSERT_EQ(vk_init(), 1);
            pool_t *pool = guest_pool(1 * MiB);
            tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 64, 32));
            tex_t snap = guest_tex(pool, 256 * KiB, tex_desc(NVN_FORMAT_RGBA8, 64, 32));
            Recording().targets({&t}).clear(0, RED).scissor(0, 0, 16, 16).clear(0, GREEN).replay();
            VkTexImage *img = (VkTexImage *)vk_texture_get(&t);
            ASSERT_TRUE(img->fb_usage || !c.learned) << "lavapipe has the feedback-loop usage";
            img->fb_learned = (uint8_t)c.learned; // as the draw code learns it
            VkImage dst = vk_texture_get(&snap)->image;
            static SnapSeen seen;
            static VkExecSnap s;
            static int narrow;
            s = {img->image, dst, 64, 32};
            narrow = c.narrow;
            vk_exec_handlers[OP_SIGNAL_EVENT] = [](VkExec *ex, uint32_t, const void *) {
                vk_exec_pass_begin(ex);
                vk_exec_snap_copy(ex, &s, 1, narrow);
                seen.in_pass_after = ex->in_pass;
                vk_exec_pass_end(ex);
                seen.recent_all = vk_exec_targets_recent(ex, 0);
                seen.recent_any = vk_exec_targets_recent(ex, 1);
                vk_exec_targets_describe(ex, seen.described, sizeof seen.described);
            };
            p_set_rt rt = {};
            rt.n = 1;
            rt.color[0] = &t;
            OpStream st = one_op(OP_SET_RT, rt);
            OpStream inside = one_op(OP_SIGNAL_EVENT, p_signal_event{});
            uint64_t h[2] = {st.handle(), inside.handle()};
            uint64_t layouts = vk_exec_frame.fb_layouts;
            uint64_t v = vk_sync_submit(h, 2);
            EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
            EXPECT_EQ(seen.in_pass_after, 1);
            EXPECT_EQ(vk_exec_frame.fb_layouts - layouts, c.layouts);
            EXPECT_EQ(seen.recent_all, 1);
            EXPECT_EQ(seen.recent_any, 1);
            EXPECT_STREQ(seen.described, "c0 fmt 37 64x32 L0 seen 1/0");
            EXPECT_EQ(pixels(snap), picture(64, 32, RED_PX, GREEN_PX, 0, 0, 16, 16));
            teardown(pool);
        });
        EXPECT_TRUE(ran_clean(r)) << "learned " << c.learned << " narrow " << c.narrow;
    }
}

// Up to 64 substitutes are made, each once; the 65th target is left out with a one-time line.
TEST(VkExecTargetsThreads, TheSixtyFifthSubstituteIsLeftOut)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(8 * MiB);
        std::vector<tex_t> vols;
        for (int i = 0; i < 66; i++)
            vols.push_back(guest_tex(pool, (uint64_t)i * 64 * KiB,
                                     tex_desc(BC1, 8, 8, 1, NVN_TEXTURE_TARGET_3D, 2)));
        view_t as_rg32 = format_view(RG32UI);
        const uint32_t words[4] = {1, 2, 0, 0};
        Recording rec;
        for (int pass = 0; pass < 2; pass++)
            for (const tex_t &t : vols)
                rec.targets({&t}, {&as_rg32}).clear_ui(0, words);
        rec.replay();
        std::vector<uint8_t> first = read_image(vols[0], 0, 0, VK_IMAGE_ASPECT_COLOR_BIT, 8);
        std::vector<uint8_t> last = read_image(vols[65], 0, 0, VK_IMAGE_ASPECT_COLOR_BIT, 8);
        uint32_t w[2];
        memcpy(w, first.data(), 8);
        EXPECT_EQ(w[0], 1u);
        EXPECT_EQ(w[1], 2u);
        EXPECT_EQ(last, std::vector<uint8_t>(last.size(), 0)) << "left out";
        teardown(pool);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: 3D BC render target 8x8x2 level 0 drawn through a 2x2 x 2 "
                              "stand-in (format 101)"),
              64u);
    EXPECT_EQ(count_of(r.err, "vk: more than 64 3D BC render targets: the others are left out"),
              1u);
}

// A colour target seen through a view of another format of the same size per texel takes the
// view's format; a view format that cannot stand for it is logged and the texture's is used.
TEST(VkExecTargetsThreads, ViewFormatsOfColourTargets)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 16, 8));
        view_t as_r32f = format_view(R32F), as_depth = format_view(NVN_FORMAT_DEPTH32F);
        const float one[4] = {1, 0, 0, 0};
        Recording().targets({&t}, {&as_r32f}).clear(0, one).replay();
        EXPECT_EQ(pixels(t), picture(16, 8, 0x3F800000u)) << "1.0f as R32F";
        Recording().targets({&t}, {&as_depth}).clear(0, GREEN).replay();
        EXPECT_EQ(pixels(t), picture(16, 8, GREEN_PX)) << "RGBA8 after all";
        teardown(pool);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: render target view format 0x34 of a format 0x25 texture: "
                              "texture format used (logged once)"),
              1u)
        << r.err;
}

// While rendering is disabled (a render condition or render enable of the transfer unit, set
// here by a handler of the test's) clears are skipped.
TEST(VkExecTargetsThreads, ClearsAreSkippedWhileRenderingIsDisabled)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 16, 16));
        tex_t d = guest_tex(pool, 256 * KiB, tex_desc(NVN_FORMAT_DEPTH32F, 16, 16));
        Recording().targets({&t}, {}, &d).clear(0, RED).clear_ds(0.25f, 1, 0, 0).replay();
        vk_exec_handlers[OP_SIGNAL_EVENT] = [](VkExec *ex, uint32_t, const void *p) {
            ex->render_disabled = ((const p_signal_event *)p)->value;
        };
        p_set_rt rt = {};
        rt.n = 1;
        rt.color[0] = &t;
        rt.depth = &d;
        p_clear_color green = {0, 15, {0, 0x3F800000u, 0, 0x3F800000u}};
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_SET_RT, rt)
            .add(OP_SIGNAL_EVENT, p_signal_event{0, 0, 1})
            .add(OP_CLEAR_COLOR, green)
            .add(OP_CLEAR_DS, p_clear_ds{0.75f, 1, 0, 0})
            .add(OP_SIGNAL_EVENT, p_signal_event{0, 0, 0})
            .add(OP_END);
        uint64_t h = s.handle();
        EXPECT_EQ(vk_sync_fence_wait(vk_sync_submit(&h, 1), WAIT_FOREVER), 1);
        EXPECT_EQ(pixels(t), picture(16, 16, RED_PX));
        EXPECT_EQ(depths(d), picture<float>(16, 16, 0.25f));
        teardown(pool);
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "colour clear of target")) << r.err;
}
