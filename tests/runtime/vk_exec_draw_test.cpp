// The draw unit: what binding ops do to the replay record, the index and vertex conversions of
// draws (quads, line loops, one-byte indices, the quad split grid), and the per-command-buffer
// resources on lavapipe with the validation layer on: transient memory handed out and recycled,
// and copies of written storage ranges returned to guest memory at completion, only where the
// GPU changed them.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gfx_shader_internal.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_memory_internal.h"
#include "runtime/vk_rec.h"
#include "tests/support/op_stream.h"
#include "tests/support/replay_inside.h"
#include "tests/support/tex_desc.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vk_texture.h"
#include "tests/support/vulkan_device.h"

namespace
{

// The binding ops called through this record need no device: zeroed memory plus the pipeline
// defaults is enough. Its command buffer is null, so a test using it must stay with ops that
// record nothing.
VkExec fresh_exec()
{
    VkExec ex;
    memset(&ex, 0, sizeof ex);
    vk_pipe_state_defaults(&ex.pipe);
    return ex;
}

// Slot first + i is meant to receive 0x100 + i. All 32 handles are filled whatever n is, so a bind
// that copied past n would leave a nonzero handle behind rather than a zero that looks untouched.
p_bind_handles handles(int stage, int first, int n)
{
    p_bind_handles p = {};
    p.stage = stage;
    p.first = first;
    p.n = n;
    for (int i = 0; i < 32; i++)
        p.h[i] = 0x100 + (uint64_t)i;
    return p;
}

// The back end's order: completion, the draw unit, memory, device.
void draw_teardown()
{
    vk_sync_shutdown();
    vk_exec_draw_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}

// Submits the stream as a batch of one and returns the value that vk_sync_fence_wait takes. The
// caller has to wait on it before looking at results.
uint64_t submit_one(const OpStream &s)
{
    uint64_t h = s.handle();
    return vk_sync_submit(&h, 1);
}

} // namespace

// Attribute binds replace the whole set, while vertex buffer binds touch only the slots they name.
// The test fills slots outside the bound range first, so that clearing and keeping can be told
// apart.
TEST(VkExecDraw, VertexAttributeBindsClearTheOthersAndBufferBindsDoNot)
{
    VkExec ex = fresh_exec();
    p_bind_vattr va = {};
    va.first = 2;
    va.n = 3;
    // Sixteen states are filled although n is 3: a copy that ran past n would show up as 0x1003 in
    // slot 5.
    for (int i = 0; i < 16; i++)
        va.st[i] = 0x1000u + (uint32_t)i;
    // A leftover in a slot below the bound range; the bind has to zero it.
    ex.pipe.vattr[0] = 7;
    vk_exec_op_draw(&ex, OP_BIND_VATTR, &va);
    // Slots 2, 3 and 4 hold 0x1000, 0x1001 and 0x1002: the state array is indexed from the start
    // of the bind, not by slot number.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ex.pipe.vattr[i], i >= 2 && i < 5 ? 0x1000u + (uint32_t)(i - 2) : 0u) << i;

    p_bind_vattr out_of_range = va;
    // Slots 14 to 16 would be needed and the array ends at 15. The bind is dropped whole,
    // including its clearing of the other slots, so slot 2 keeps its value from the bind before.
    out_of_range.first = 14;
    vk_exec_op_draw(&ex, OP_BIND_VATTR, &out_of_range);
    EXPECT_EQ(ex.pipe.vattr[2], 0x1000u) << "ignored";

    p_bind_vbuf vb = {};
    vb.first = 1;
    vb.n = 1;
    vb.r[0] = {0x5000, 0x100};
    ex.vbuf[0] = {0x9000, 0x10};
    // The serial is a global shared with whatever ran earlier in the process, so only its change
    // by one can be checked, not its value.
    uint64_t serial = vbuf_serial;
    vk_exec_op_draw(&ex, OP_BIND_VBUF, &vb);
    EXPECT_EQ(ex.vbuf[0].addr, 0x9000u) << "not cleared";
    EXPECT_EQ(ex.vbuf[1].addr, 0x5000u);
    EXPECT_EQ(ex.vbuf[1].size, 0x100u);
    EXPECT_EQ(vbuf_serial, serial + 1);
}

// Runs in a child process because the warnings are counted in its error output. Texture binds move
// both tex_serial and bind_gen, sampler binds move neither, and image and buffer binds move
// bind_gen; refused binds count like accepted ones.
TEST(VkExecDraw, HandleBindsCountSerialsAndOutOfRangeBindsWarnOnce)
{
    ChildResult r = run_with_settings({}, [] {
        VkExec ex = fresh_exec();
        uint64_t gen = ex.bind_gen;
        p_bind_handles ok = handles(1, 4, 2);
        vk_exec_op_draw(&ex, OP_BIND_TEX, &ok);
        EXPECT_EQ(ex.tex[1][4], 0x100u);
        EXPECT_EQ(ex.tex[1][5], 0x101u);
        EXPECT_EQ(ex.tex_serial, 1u);
        EXPECT_EQ(ex.bind_gen, gen + 1);

        p_bind_handles past = handles(1, 97, 32); // 129 slots
        vk_exec_op_draw(&ex, OP_BIND_TEX, &past);
        vk_exec_op_draw(&ex, OP_BIND_TEX, &past);
        // A refused bind writes none of its slots, not even slot 97, which exists by itself. Both
        // counters still move once for each of the two refusals: tex_serial from 1 to 3, bind_gen
        // from gen + 1 to gen + 3.
        EXPECT_EQ(ex.tex[1][97], 0u);
        EXPECT_EQ(ex.tex_serial, 3u) << "counted out of range too";
        EXPECT_EQ(ex.bind_gen, gen + 3);

        vk_exec_op_draw(&ex, OP_BIND_SAMP, &ok);
        EXPECT_EQ(ex.samp[1][4], 0x100u);
        EXPECT_EQ(ex.tex_serial, 3u) << "samplers change no serial";
        EXPECT_EQ(ex.bind_gen, gen + 3);

        p_bind_handles img = handles(0, 30, 3); // 33 image slots
        vk_exec_op_draw(&ex, OP_BIND_IMG, &img);
        EXPECT_EQ(ex.img[0][30], 0u);

        p_bind_buf ubo = {5, 17, 0x7000, 0x40};
        // Stage 6 is one past the last stage, 5, which the bind before it uses.
        p_bind_buf bad = {6, 0, 0x7000, 0x40};
        vk_exec_op_draw(&ex, OP_BIND_UBO, &ubo);
        vk_exec_op_draw(&ex, OP_BIND_UBO, &bad);
        EXPECT_EQ(ex.ubo[5][17].addr, 0x7000u);
        p_bind_buf ssbo = {0, 16, 0x7000, 0x40};
        vk_exec_op_draw(&ex, OP_BIND_SSBO, &ssbo);
        // The refused bind to slot 16 is not clamped onto the slot before it.
        EXPECT_EQ(ex.ssbo[0][15].addr, 0u);
        // Four binds since gen + 3: the refused image bind, the two uniform buffer binds and the
        // storage buffer bind.
        EXPECT_EQ(ex.bind_gen, gen + 7) << "every buffer bind counts";

        p_bind_state blend = {};
        blend.kind = 0;
        // The low bits carry the target number, 5, and the source factor field is filled with
        // ones. The whole word, target bits included, must arrive in blend[5], though the op
        // itself names no index.
        uint64_t b = 5 | (0x1Full << BLEND_SRC_RGB);
        memcpy(blend.bytes, &b, sizeof b);
        vk_exec_op_draw(&ex, OP_BIND_STATE, &blend);
        uint64_t got;
        memcpy(&got, &ex.pipe.blend[5], sizeof got);
        EXPECT_EQ(got, b) << "into the entry its own target field names";

        // The draw has a vertex count of 0 and the dispatch a y count of 0. Both have to return
        // before recording, since this record has no command buffer to record into.
        p_draw none = {4, 0, 0, 0, 1};
        p_dispatch zero = {1, 0, 1, 0, 0};
        vk_exec_op_draw(&ex, OP_DRAW, &none);
        vk_exec_op_draw(&ex, OP_DISPATCH, &zero);
        EXPECT_EQ(ex.recorded, 0u) << "empty draws and dispatches record nothing";
        // Expectations that fail in the child reach the parent through its exit status, which is
        // checked right after.
        exit_with_test_result();
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "vk: a bind of 32 handles at 97 of stage 1 is out of range: ignored "
                              "(logged once)"),
              1u)
        << r.err;
    // The refused image, uniform and storage buffer binds come after the texture refusal and add
    // no line with these words.
    EXPECT_EQ(count_of(r.err, "is out of range"), 1u) << "one key, one line";
}

// Each conversion writes into the caller's array and returns how many indices it wrote. A quad a,
// b, c, d becomes the triangles a, b, c and a, c, d, so n vertices give n / 4 * 6 indices and a
// partial quad at the end gives none.
TEST(VkExecDraw, QuadsLineLoopsAndOneByteIndicesBecomeVulkanLists)
{
    std::vector<uint32_t> out(64);
    ASSERT_EQ(quad_list(0, 10, out.data()), 12u) << "two whole quads of ten vertices";
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 12),
              (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
    // Three vertices make no whole quad, so the result is 0 and the caller has nothing to draw.
    EXPECT_EQ(quad_list(0, 3, out.data()), 0u);

    // Five vertices from 7 on become 7 to 11 followed by 7 again: one index more than there are
    // vertices, which closes the loop when drawn as a line strip.
    ASSERT_EQ(line_loop_list(7, 5, out.data()), 6u);
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 6),
              (std::vector<uint32_t>{7, 8, 9, 10, 11, 7}));

    const uint16_t idx16[9] = {10, 11, 12, 13, 20, 21, 22, 23, 99};
    // The second argument is the size of one source index in bytes; the output is 32 bits wide
    // whatever the source width.
    ASSERT_EQ(quad_list_indexed(idx16, 2, 9, out.data()), 12u) << "the ninth index is ignored";
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 12),
              (std::vector<uint32_t>{10, 11, 12, 10, 12, 13, 20, 21, 22, 20, 22, 23}));
    const uint8_t idx8[4] = {1, 2, 3, 255};
    ASSERT_EQ(quad_list_indexed(idx8, 1, 4, out.data()), 6u);
    // The last index of the quad is 255 and stays vertex 255: this conversion does not treat it as
    // a primitive restart.
    EXPECT_EQ(out[5], 255u);

    const uint8_t bytes[3] = {0, 0xFF, 3};
    uint16_t wide[3];
    // With restart on, 0xFF has to become 0xFFFF, because that is the restart value of 16-bit
    // indices. Widened to 0x00FF it would be an ordinary vertex and the primitives would run
    // together.
    widen_indices(bytes, 3, 1, wide);
    EXPECT_EQ(std::vector<uint16_t>(wide, wide + 3), (std::vector<uint16_t>{0, 0xFFFF, 3}));
    widen_indices(bytes, 3, 0, wide);
    EXPECT_EQ(wide[1], 0xFFu) << "without restart 0xFF is a vertex";
}

// A quad split n ways has (n + 1) * (n + 1) vertices, laid out row by row, and n * n * 2
// triangles. With n = 2 that is 9 vertices and 24 indices, which sets the sizes of the two arrays.
TEST(VkExecDraw, QuadSplitGridsInterpolateTheCorners)
{
    const float p[4][3] = {{0, 0, 1}, {4, 0, 1}, {4, 8, 1}, {0, 8, 1}};
    // The position sits 4 bytes into each 20-byte vertex, leaving bytes before and after it that
    // belong to no position.
    const uint32_t stride = 20, offset = 4;
    // The fill is nonzero so that the zero expected in byte 0 proves the function wrote it.
    std::vector<uint8_t> v(9 * stride, 0xAA);
    std::vector<uint32_t> idx(24);
    // The quad number, 1, shifts the indices only, by one grid of 9 vertices. The vertex pointer
    // is already the quad's own, which is why an array of 9 vertices is enough here.
    quad_grid(p, 2, 1, stride, offset, v.data(), idx.data());
    float centre[3];
    // Vertex 4 is row 1, column 1 of the 3 by 3 grid, the middle of a quad 4 wide and 8 high: (2,
    // 4), with the third component the same 1 as in the corners.
    memcpy(centre, v.data() + 4 * stride + offset, sizeof centre);
    EXPECT_EQ(centre[0], 2.0f);
    EXPECT_EQ(centre[1], 4.0f);
    EXPECT_EQ(centre[2], 1.0f);
    float last[3];
    memcpy(last, v.data() + 8 * stride + offset, sizeof last);
    EXPECT_EQ(last[0], 4.0f) << "row 2, column 2 is corner 2";
    EXPECT_EQ(last[1], 8.0f);
    EXPECT_EQ(v[0], 0u) << "the rest of each vertex is zero";
    // The first cell has grid vertices 0, 1, 4 and 3, giving 0, 1, 4, 0, 4, 3 before 9 is added.
    EXPECT_EQ(std::vector<uint32_t>(idx.begin(), idx.begin() + 6),
              (std::vector<uint32_t>{9, 10, 13, 9, 13, 12}))
        << "quad 1's vertices start at 9";
    // The last cell has grid vertices 4, 5, 8 and 7 and its second triangle ends on 7.
    EXPECT_EQ(idx[23], 9u + 7u);
}

// Values above 64 are clamped to 64. A value of 1 counts as off: a single division per side would
// give the same two triangles as the plain conversion. The notice in the log appears only when the
// split is on.
TEST(VkExecDraw, QuadSplitCountIsClampedOrOff)
{
    struct Case {
        const char *value;
        int n;
    } cases[] = {{"2", 2}, {"100", 64}, {"1", 0}, {"0", 0}, {"", 0}};
    for (const Case &c : cases) {
        ChildResult r = run_with_settings({{"ZYQ_QUAD_SPLIT", c.value}}, [&] {
            EXPECT_EQ(quad_split_n(), c.n);
            exit_with_test_result();
        });
        EXPECT_TRUE(r.exited && r.status == 0) << c.value << r.err;
        EXPECT_EQ(has(r.err, "small position-only quad draws are subdivided"), c.n != 0) << c.value;
    }
}

// Scratch memory is carved from 4 MiB chunks that belong to the command buffer until it completes.
// Chunks of the regular size then go to a spare list of at most sixteen; a larger request gets a
// chunk of its own size that is destroyed instead of kept.
TEST(VkExecDrawThreads, TransientMemoryIsBumpAllocatedAndRecycled)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        CbResStats before;
        cbres_stats(&before);
        uint64_t v = replay_inside([](VkExec *ex) {
            VkBuffer a, b, c, d;
            VkDeviceSize oa, ob, oc, od;
            scratch(ex, 100, &a, &oa);
            scratch(ex, 200, &b, &ob);
            EXPECT_EQ(a, b);
            EXPECT_EQ(oa, 0u);
            // The first block ends at byte 100, and the next one starts at the following multiple
            // of 256.
            EXPECT_EQ(ob, 256u);
            // Exactly one chunk's size still counts as regular, but the first chunk already holds
            // two blocks, so a second one is needed.
            scratch(ex, 4 * MiB, &c, &oc);
            EXPECT_NE(c, a) << "a whole chunk of its own";
            EXPECT_EQ(oc, 0u);
            // One byte over the chunk size: this takes the dedicated path.
            scratch(ex, 4 * MiB + 1, &d, &od);
            EXPECT_NE(d, c);
            EXPECT_EQ(od, 0u);
        });
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        // Chunks come back as part of completion, so the counters are read after both the fence
        // wait and this call.
        vk_sync_finish();
        CbResStats after;
        cbres_stats(&after);
        // One chunk shared by the two small blocks, one for the 4 MiB request and one for the
        // oversized request. The first two become the spares counted below.
        EXPECT_EQ(after.chunks_made - before.chunks_made, 3u);
        EXPECT_EQ(after.chunks_destroyed - before.chunks_destroyed, 1u) << "the dedicated chunk";
        EXPECT_EQ(after.spare_chunks, 2);

        // Eighteen 4 MiB chunks in one command buffer: sixteen are kept.
        v = replay_inside([](VkExec *ex) {
            // Each request fills a chunk, so no two can share and eighteen are held at once.
            for (int i = 0; i < 18; i++) {
                VkBuffer buf;
                VkDeviceSize off;
                scratch(ex, 4 * MiB, &buf, &off);
            }
        });
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        vk_sync_finish();
        cbres_stats(&after);
        EXPECT_EQ(after.spare_chunks, 16);
        // Eighteen needed less two spares makes sixteen new ones, on top of the three from the
        // first round.
        EXPECT_EQ(after.chunks_made - before.chunks_made, 3u + 16u) << "two spares reused";
        // The dedicated chunk of the first round plus the two of these eighteen that did not fit
        // in the spare list.
        EXPECT_EQ(after.chunks_destroyed - before.chunks_destroyed, 3u);
        draw_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Two draws bind copies of the same 16 guest bytes; the GPU changes bytes 0-3 of the first and
// 8-11 of the second, and the CPU writes bytes 4-7 while they run. At completion each copy
// returns only what its draw changed, so all three writes survive.
TEST(VkExecDrawThreads, CopyBacksReturnOnlyTheBytesTheGpuChanged)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t g = guest_heap(2 * MiB);
        // Every byte differs from its neighbours, so a byte returned to the wrong place would
        // show.
        for (int i = 0; i < 16; i++)
            guest(g)[i] = (uint8_t)(0x10 + i);
        uint64_t v = replay_inside([g](VkExec *ex) {
            VkBuffer buf[2];
            VkDeviceSize off[2];
            for (int k = 0; k < 2; k++) {
                uint8_t *copy = (uint8_t *)scratch(ex, 16, &buf[k], &off[k]);
                memcpy(copy, guest(g), 16);
                // What the GPU changed cannot be judged against guest memory at completion: bytes
                // 4 to 7 differ there because of the CPU's write, and returning the copy's old
                // 0x14 to 0x17 would undo it.
                scratch_copy_back(ex, copy, g, 16);
            }
            // Stored little-endian, so 0xA1A2A3A4 arrives in memory as A4, A3, A2, A1.
            const uint32_t first = 0xA1A2A3A4, second = 0xB1B2B3B4;
            vkCmdUpdateBuffer(ex->cb, buf[0], off[0], 4, &first);
            vkCmdUpdateBuffer(ex->cb, buf[1], off[1] + 8, 4, &second);
            // Makes the transfer writes visible to the host. Without it the CPU could compare and
            // return stale bytes of the copies.
            vk_mem_barrier(ex->cb, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
            // The two updates and the barrier went straight to the command buffer, so the count of
            // recorded commands is raised by hand.
            ex->recorded += 3;
            memset(guest(g) + 4, 0xCC, 4); // the CPU, while the GPU runs
            EXPECT_EQ(guest(g)[0], 0x10u) << "nothing returns before completion";
        });
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        vk_sync_finish();
        const uint8_t want[16] = {0xA4, 0xA3, 0xA2, 0xA1, 0xCC, 0xCC, 0xCC, 0xCC,
                                  0xB4, 0xB3, 0xB2, 0xB1, 0x1C, 0x1D, 0x1E, 0x1F};
        EXPECT_EQ(std::vector<uint8_t>(guest(g), guest(g) + 16),
                  std::vector<uint8_t>(want, want + 16));
        CbResStats st;
        cbres_stats(&st);
        // Four changed bytes from each copy, not the 32 bytes the two copies hold together.
        EXPECT_EQ(st.back_bytes, 8u);
        draw_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Allocates more sets in one command buffer than a pool is sized for, twice. If completion
// returned the pools properly, the second round leaves as many spares as the first.
TEST(VkExecDrawThreads, DescriptorSetsComeFromRecycledPools)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkDescriptorSetLayoutBinding b = {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1,
                                          VK_SHADER_STAGE_ALL, nullptr};
        VkDescriptorSetLayoutCreateInfo li = {};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.bindingCount = 1;
        li.pBindings = &b;
        static VkDescriptorSetLayout layout;
        ASSERT_EQ(vkCreateDescriptorSetLayout(vk_ctx()->device, &li, NULL, &layout), VK_SUCCESS);
        // 300 sets: two pools where the driver holds pools to their 256 sets, one where it
        // does not; the second round reuses what the first returned.
        int kept[2];
        for (int round = 0; round < 2; round++) {
            uint64_t v = replay_inside([](VkExec *ex) {
                // The sets are not freed one by one; they go back with their pool when the command
                // buffer completes.
                for (int i = 0; i < 300; i++)
                    EXPECT_NE(alloc_set(ex, layout), VK_NULL_HANDLE);
            });
            ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
            vk_sync_finish();
            CbResStats st;
            cbres_stats(&st);
            kept[round] = st.spare_pools;
        }
        // How many pools the 300 sets take depends on the driver, so the first round accepts one
        // or two and the second is held to the first's number.
        EXPECT_GE(kept[0], 1);
        EXPECT_LE(kept[0], 2);
        EXPECT_EQ(kept[1], kept[0]) << "pools recycled, not made anew";
        // The layout belongs to the test and has to go while the device still exists.
        vkDestroyDescriptorSetLayout(vk_ctx()->device, layout, NULL);
        draw_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Draws and dispatches without a program, and an indirect dispatch whose arguments are not
// backed, record nothing and say so once per key.
TEST(VkExecDrawThreads, DrawsThatCannotRunAreSkippedWithTheirWarning)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        // An empty program is enough: it gets the indirect dispatch past the check for a bound
        // program, so that its argument address is what stops it.
        static prog_t prog = {};
        prog.serial = 5;
        OpStream s;
        // The draw is repeated to show that its line is printed once. The first dispatch also
        // lacks a program but shares the draw's warning key, so its own line stays out. Likewise
        // the indirect draw with index type 0 shares a key with the indexed draw of type 3 before
        // it.
        s.add(OP_BEGIN)
            .add(OP_SCISSOR, p_scissor{0, 0, 16, 16})
            .add(OP_DRAW, p_draw{4, 0, 3, 0, 1})
            .add(OP_DRAW, p_draw{4, 0, 3, 0, 1})
            .add(OP_DISPATCH, p_dispatch{1, 1, 1, 0, 0})
            .add(OP_BIND_PROGRAM, p_bind_program{(uint64_t)(uintptr_t)&prog, 0x20, 0})
            .add(OP_DISPATCH_IND, p_dispatch_ind{0x7000000000ull, 0})
            .add(OP_DRAW_IDX, p_draw_idx{4, 3, 3, 0, 0, 1, 0})
            .add(OP_DRAW_IDX_IND, p_draw_idx_ind{4, 0, 0, 0})
            .add(OP_END);
        uint64_t draws = vk_exec_frame.draws;
        uint64_t v = submit_one(s);
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        // Skipped draws are left out of the frame's draw count too.
        EXPECT_EQ(vk_exec_frame.draws, draws);
        draw_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    for (const char *line : {
             "vk: a draw without a bound program is skipped (logged once)",
             "vk: indirect dispatch arguments at 0x7000000000 are not backed or not aligned: "
             "skipped (logged once)",
             "vk: index type 3 is unknown: draw skipped (logged once)",
         })
        EXPECT_EQ(count_of(r.err, line), 1u) << line << "\n" << r.err;
    EXPECT_FALSE(has(r.err, "a dispatch without a bound program")) << "key 0 was used";
    EXPECT_FALSE(has(r.err, "indirect draw with index type 0")) << "key 4 was used";
}

namespace
{

// The counters run on for the life of the process, so the tests take them before and after a pass
// and compare differences.
struct SnapCounts {
    uint64_t snap_new, fb_snaps, fb_snap_reuse, fb_restarts;
};

SnapCounts snap_counts()
{
    return {vk_exec_frame.snap_new, vk_exec_frame.fb_snaps, vk_exec_frame.fb_snap_reuse,
            vk_exec_frame.fb_restarts};
}

// The case's pass: target 0 is the texture the fragment shader samples through texture slot 0.
struct SelfSampling {
    // Registered by address and also handed to the pass as its target, so the object must stay in
    // place while a stream that uses it replays.
    tex_t t;
    const VkTexImage *img = nullptr;
    GfxShader *fs = nullptr;

    void init(uint64_t base)
    {
        // The texture is given the pool's address, so the pool needs storage that outlives this
        // call.
        static const pool_t pool = pool_at(0, 0, NVN_POOL_CPU_UNCACHED);
        t = tex_at(base, tex_desc(NVN_FORMAT_RGBA8, 32, 32), &pool);
        img = vk_texture_get(&t);
        ASSERT_NE(img, nullptr);
        // Handle 5 now names this texture; a test makes the shader sample it by putting 5 in slot
        // 0 of stage 1.
        vk_texture_register(5, &t, nullptr);
        // A hand-made shader record replaces a translated one: the feedback step is told of one
        // texture resource, and calloc leaves the remaining fields zero.
        fs = (GfxShader *)calloc(1, sizeof *fs);
        fs->stage = GFX_STAGE_FS;
        fs->res[GFX_RES_TEXTURE] = (GfxShaderRes *)calloc(1, sizeof(GfxShaderRes));
        fs->res[GFX_RES_TEXTURE][0].binding = 1;
        fs->nres[GFX_RES_TEXTURE] = 1;
    }

    // One draw that samples and writes target 0: its feedback step and its recording.
    void draw(VkExec *ex)
    {
        uint32_t mask = 0;
        // The mask links the two steps: the first fills it in and the second records by it. If the
        // assertion fails, the function returns and nothing is recorded.
        ASSERT_EQ(draw_feedback(ex, fs, &ex->pipe, &mask), 1);
        draw_feedback_record(ex, &ex->pipe, mask);
    }

    // A pass on target 0 whose one op is op (a handler the case sets), recorded and waited for.
    void run(uint32_t op)
    {
        p_set_rt rt = {};
        rt.n = 1;
        rt.color[0] = &t;
        OpStream s;
        // The payload only fills the op's place in the stream; the handlers set by the tests
        // ignore it.
        s.add(OP_BEGIN).add(OP_SET_RT, rt).add(op, p_signal_event{}).add(OP_END);
        ASSERT_EQ(vk_sync_fence_wait(submit_one(s), WAIT_FOREVER), 1);
    }
};

} // namespace

// Two draws in one pass each sample target 0 and write it. Mode 1 copies the target once and the
// second draw reuses the copy; mode 2 copies it for each draw; mode 0 takes no copy and restarts
// the pass for the second draw, which reads what the first wrote.
TEST(VkExecDrawThreads, DrawsSamplingTheirOwnTargetFollowTheSnapshotMode)
{
    struct Case {
        const char *mode;
        // In the order of SnapCounts. Mode 2 copies twice but makes one image, as the second copy
        // goes into the image of the first. Mode 0 restarts only once because nothing has been
        // written yet when the first draw samples.
        SnapCounts want;
    } cases[] = {
        {"1", {1, 1, 1, 0}},
        {"2", {1, 2, 0, 0}},
        {"0", {0, 0, 0, 1}},
    };
    for (const Case &c : cases) {
        ChildResult r = run_on_device({{"ZYQ_FEEDBACK_SNAP", c.mode}}, [&] {
            ASSERT_EQ(vk_init(), 1);
            // The handler is a plain function pointer and cannot capture, so what it uses is
            // static.
            static SelfSampling pass;
            pass.init(guest_heap(MiB));
            SnapCounts before = snap_counts();
            // The texture is target 0; the case's op opens the pass on it and draws twice.
            static const uint32_t op = OP_SIGNAL_EVENT;
            vk_exec_handlers[op] = [](VkExec *ex, uint32_t, const void *) {
                // The set-target op alone does not open the pass; the draws need it open with the
                // target attached, which the next line confirms.
                vk_exec_pass_begin(ex);
                EXPECT_EQ(ex->color[0].image, pass.img->image);
                ex->tex[1][0] = 5; // the fragment stage's slot 0
                pass.draw(ex);
                // Mode 0 makes no copy, so there is nothing to look at then.
                if (ex->nsnap) {
                    EXPECT_EQ(ex->snap_of[0], pass.img->image) << "the draw reads a copy";
                    EXPECT_NE(ex->snap[0], pass.img->image);
                }
                pass.draw(ex);
            };
            pass.run(op);
            SnapCounts after = snap_counts();
            EXPECT_EQ(after.snap_new - before.snap_new, c.want.snap_new);
            EXPECT_EQ(after.fb_snaps - before.fb_snaps, c.want.fb_snaps);
            EXPECT_EQ(after.fb_snap_reuse - before.fb_snap_reuse, c.want.fb_snap_reuse);
            EXPECT_EQ(after.fb_restarts - before.fb_restarts, c.want.fb_restarts);
            EXPECT_EQ(vk_exec_snapshot_count(), c.want.snap_new ? 1 : 0);
            draw_teardown();
        });
        EXPECT_TRUE(ran_clean(r)) << c.mode;
        EXPECT_EQ(has(r.err, "vk: a draw samples a target it writes: it reads a copy (32x32"),
                  c.want.snap_new != 0)
            << c.mode << r.err;
    }
}

// The slot the fragment shader samples keeps its handle while the texture behind it changes:
// first a texture apart from the pass (no copy), then the pass's target (a copy), the same
// handle bound again (the copy reused), then the other texture once more (nothing). The range
// kept for a handle must follow its texture, under every mode of the memo.
TEST(VkExecDrawThreads, DrawsFollowTheTextureBehindAnUnchangedHandle)
{
    // The memo may only save work: the same copies and reuses are expected with it on, checking
    // itself, or off.
    for (const char *memo : {"1", "check", "0"}) {
        ChildResult r = run_on_device({{"ZYQ_TEX_MEMO", memo}, {"ZYQ_FEEDBACK_SNAP", "1"}}, [] {
            ASSERT_EQ(vk_init(), 1);
            static SelfSampling pass;
            static tex_t other;
            uint64_t base = guest_heap(MiB);
            pass.init(base);
            static const pool_t pool = pool_at(0, 0, NVN_POOL_CPU_UNCACHED);
            // The target's 32 by 32 texels of four bytes take 0x1000 bytes, so a texture 0x10000
            // further on does not overlap it.
            other = tex_at(base + 0x10000, tex_desc(NVN_FORMAT_RGBA8, 32, 32), &pool);
            ASSERT_NE(vk_texture_get(&other), nullptr);
            vk_texture_register(6, &other, nullptr);
            SnapCounts before = snap_counts();
            static const uint32_t op = OP_SIGNAL_EVENT;
            vk_exec_handlers[op] = [](VkExec *ex, uint32_t, const void *) {
                vk_exec_pass_begin(ex);
                ex->tex[1][0] = 6;
                // Writing the slot directly goes round the bind op, which would have raised this
                // serial, so it is raised here.
                ex->tex_serial++;
                pass.draw(ex);
                EXPECT_EQ(ex->nsnap, 0) << "the other texture is not a target";
                // Only the registration changes: slot, handle and serial stay as they were. A
                // range remembered by those alone would still be the other texture's, and the draw
                // would sample its own target without a copy.
                vk_texture_register(6, &pass.t, nullptr);
                pass.draw(ex);
                EXPECT_EQ(ex->nsnap, 1) << "the handle now samples the target";
                // A raised serial with an unchanged handle is what binding the same handle again
                // looks like.
                ex->tex_serial++;
                pass.draw(ex);
                EXPECT_EQ(ex->nsnap, 1) << "bound again, it still does";
                vk_texture_register(6, &other, nullptr);
                pass.draw(ex);
                EXPECT_EQ(ex->nsnap, 0) << "the other texture again";
            };
            pass.run(op);
            SnapCounts after = snap_counts();
            // The second draw makes the copy and the third reuses it; the first and fourth sample
            // the other texture and add to neither count.
            EXPECT_EQ(after.fb_snaps - before.fb_snaps, 1u);
            EXPECT_EQ(after.fb_snap_reuse - before.fb_snap_reuse, 1u);
            EXPECT_EQ(after.fb_restarts - before.fb_restarts, 0u);
            draw_teardown();
        });
        EXPECT_TRUE(ran_clean(r)) << memo << r.err;
    }
}

// UpdateUniformBuffer writes its bytes on the GPU in stream order and notes them for the constant
// banks of later draws; guest memory holds them once the submission completes. An update of
// memory no pool backs is dropped with its warning.
TEST(VkExecDrawThreads, UniformUpdatesReachGuestMemoryOnTheGpu)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t base = guest_heap(2 * MiB);
        static pool_t pool = pool_at(base, 64 * KiB, VKM_CPU_CACHED);
        ASSERT_EQ(vk_pool_init(&pool), 1);
        // A known background, so that bytes just outside the update can be checked for spill.
        memset(guest(base), 0x11, 64);
        OpStream s;
        const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // The op's data follows its header directly, so the payload is sized for both and written
        // through a pointer to the header.
        std::vector<uint8_t> payload(sizeof(p_update_ub) + sizeof data);
        p_update_ub *u = (p_update_ub *)payload.data();
        u->dst = base + 8;
        u->size = sizeof data;
        memcpy(u->data, data, sizeof data);
        p_update_ub *unbacked = (p_update_ub *)calloc(1, sizeof(p_update_ub) + 16);
        unbacked->dst = UNWATCHED + 0x1000;
        unbacked->size = 16;
        s.add(OP_BEGIN)
            .add_bytes(OP_UPDATE_UB, payload.data(), payload.size())
            .add_bytes(OP_UPDATE_UB, unbacked, sizeof(p_update_ub) + 16)
            .add(OP_END);
        uint64_t v = submit_one(s);
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        vk_sync_finish();
        // The noted range is half open: 16 bytes from base + 8 end at base + 24. The dropped
        // update has not replaced this first note.
        EXPECT_EQ(update_notes[0].lo, base + 8);
        EXPECT_EQ(update_notes[0].hi, base + 24);
        EXPECT_EQ(memcmp(update_notes[0].data, data, sizeof data), 0);
        // Byte 7 here and byte 24 below are the neighbours on either side of the range.
        EXPECT_EQ(guest(base)[7], 0x11u);
        EXPECT_EQ(std::vector<uint8_t>(guest(base + 8), guest(base + 24)),
                  std::vector<uint8_t>(data, data + 16));
        EXPECT_EQ(guest(base)[24], 0x11u);
        free(unbacked);
        // The pool has to be released between completion and the draw unit, a step draw_teardown
        // does not have.
        vk_sync_shutdown();
        vk_pool_fini(&pool);
        vk_exec_draw_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: UpdateUniformBuffer to 0x"), 1u) << r.err;
    EXPECT_TRUE(has(r.err, "is not backed: dropped (logged once)"));
}

// The quad split goes on only for one instance of 1 to 16 quads whose vertex shader reads a
// float3 position alone from a stream without divisor in CPU-visible memory; each refusal says
// why, at most 12 times in all.
TEST(VkExecDraw, QuadSplitRefusalsSayWhy)
{
    ChildResult r = run_with_settings({{"ZYQ_QUAD_SPLIT", "2"}}, [] {
        static GfxShader vs = {};
        // Attribute 0 is the only input, which is the position-only case the split accepts. Each
        // step below then spoils one other condition.
        vs.in_mask = 1;
        draw_vs = &vs;
        VkExec ex = fresh_exec();
        const uint32_t corners[4] = {0, 1, 2, 3};
        ex.pipe.vattr[0] = 34u << VA_FMT;
        ex.pipe.vstream[0].stride = 12;
        ex.vbuf[0] = {0x8000001000ull, 48}; // the GPU-only window
        EXPECT_EQ(quad_split(&ex, corners, 1, 1, 0), 0);
        // This refusal prints nothing, so it does not use up one of the twelve lines.
        EXPECT_EQ(quad_split(&ex, corners, 1, 2, 0), 0) << "two instances: no line";
        // With no buffer bound there is no memory to classify, and the line reports gpu-only as
        // -1.
        ex.vbuf[0] = {0, 0};
        EXPECT_EQ(quad_split(&ex, corners, 1, 1, 0), 0);
        // The buffer is still unbound, yet the line names the divisor: that check comes before the
        // one on the address.
        ex.pipe.vstream[0].divisor = 1;
        EXPECT_EQ(quad_split(&ex, corners, 1, 1, 0), 0);
        ex.pipe.vstream[0].divisor = 0;
        // A second shader object, because changing the flag on the first would not alter the
        // answer already kept for it.
        static GfxShader builtin = {};
        builtin.in_mask = 1;
        builtin.builtin_in = 1;
        draw_vs = &builtin; // the answers are kept per shader
        EXPECT_EQ(quad_split(&ex, corners, 1, 1, 0), 0);
        // The shader with the builtin input is still current, but the format is what gets
        // reported, as 0x25.
        ex.pipe.vattr[0] = 37u << VA_FMT;
        EXPECT_EQ(quad_split(&ex, corners, 1, 1, 0), 0);
        // Five lines have been printed by now; twenty more refusals would make 25, and the limit
        // stops them after seven.
        for (int i = 0; i < 20; i++)
            quad_split(&ex, corners, 1, 1, 0);
        exit_with_test_result();
    });
    ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    for (const char *line : {
             "vk: quad split skips 1 quads of prog 0: stride 12 offset 0 base 0x8000001000 "
             "gpu-only 1",
             "vk: quad split skips 1 quads of prog 0: stride 12 offset 0 base 0 gpu-only -1",
             "vk: quad split skips 1 quads of prog 0: stream 0 has divisor 1",
             "vk: quad split skips 1 quads of prog 0: inputs 0x1 with a builtin input",
             "vk: quad split skips 1 quads of prog 0: format 0x25 stream 0",
         })
        EXPECT_TRUE(has(r.err, line)) << line << "\n" << r.err;
    EXPECT_EQ(count_of(r.err, "vk: quad split skips"), 12u) << "twelve lines in all";
}
