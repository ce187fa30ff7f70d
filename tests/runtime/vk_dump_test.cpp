// Frame dumps on lavapipe with the validation layer on: the keys arm the dump, the chosen frame's
// passes, copies, clears and notes reach "passes.txt" of the dump folder, and the frame end
// closes the files so that later frames add nothing.
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/frame_rate.h"
#include "runtime/nvn_api.h"
#include "runtime/vk_dump.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_draw_internal.h"
#include "tests/support/guest_stage.h"
#include "tests/support/guest_texture.h"
#include "tests/support/op_stream.h"
#include "tests/support/png_pixels.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan_device.h"

namespace
{

// A frame of one scissored clear (a render pass), a barrier that ends it, a texture clear, a
// buffer copy and a note, on the device, as frame 1; chosen tells whether frame 1 is dumped.
void dump_frame_ops(int chosen)
{
    // Runs in a child process on behalf of the tests below. It puts one fixed list of operations
    // on the device, checks the dump's state flags from inside, and leaves the files for the
    // parent to read. The ASSERT macros return from this function alone, so a failure here reaches
    // the parent through the child's result, which ran_clean checks.
    ASSERT_EQ(vk_init(), 1);
    pool_t *pool = guest_pool(1 * MiB);
    tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 64, 32));
    p_set_rt rt = {};
    rt.n = 1;
    rt.color[0] = &t;
    // The colour is given as the bits of four floats: 0x3F800000 is 1.0, so this is opaque green,
    // read back from the picture as the little-endian word 0xFF00FF00. The 15 lets all four
    // channels through.
    p_clear_color green = {0, 15, {0, 0x3F800000u, 0, 0x3F800000u}};
    p_clear_tex clear = {};
    clear.tex = &t;
    clear.r = {0, 0, 0, 8, 8, 1};
    clear.mask = 15;
    // Both ranges lie inside the 1 MiB pool and well past the texture at its start, whose texels
    // take 64 * 32 * 4 = 8 KiB, so the copy cannot disturb the target.
    p_copy_b2b copy = {t.mem + 512 * KiB, t.mem + 768 * KiB, 16};
    // The barrier ends the render pass that the scissored clear opened. The texture clear and the
    // buffer copy follow it, which is why the log must place them "after pass 0" and not inside a
    // pass.
    OpStream s;
    s.add(OP_BEGIN)
        .add(OP_SET_RT, rt)
        .add(OP_SCISSOR, p_scissor{8, 8, 16, 16})
        .add(OP_CLEAR_COLOR, green)
        .add(OP_BARRIER, p_barrier{})
        .add(OP_CLEAR_TEX, clear)
        .add(OP_COPY_B2B, copy)
        .add(OP_END);
    uint64_t h = s.handle();
    uint64_t fence = vk_sync_submit(&h, 1);
    // The flags are checked only after this wait. The keys are read when the replay first sets up,
    // so before the stream has run vk_dump_armed would not yet tell anything.
    EXPECT_EQ(vk_sync_fence_wait(fence, WAIT_FOREVER), 1);
    EXPECT_EQ(vk_dump_armed, 1);
    // Armed and active differ: with ZYQ_DUMP 2 the dump is armed during frame 1 already, but not
    // active until its own frame comes.
    EXPECT_EQ(vk_dump_active(), chosen);
    vk_dump_note("a note of %d", 7);
    // Ends frame 1 and, when that is the dump frame, closes its files. The note before this call
    // has to be in "passes.txt"; the one after it must be dropped, which the parent checks.
    vk_dump_present(1);
    EXPECT_EQ(vk_dump_active(), 0) << "the dump frame has ended";
    vk_dump_note("after the end");
    // The last issued fence is waited for before the teardown, so that no submitted work still
    // uses the textures or the pool memory that the next calls release.
    vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER);
    vk_texture_shutdown();
    vk_pool_fini(pool);
    memory_teardown();
}

} // namespace

// The child records and presents the frame; the parent then checks its error output for the start
// and end messages, "passes.txt" for each operation, "images.txt" for the statistics and the
// picture for its pixels.
TEST(VkDumpThreads, TheDumpFrameWritesItsPassLog)
{
    TempDir dir;
    // Neither level of this path exists in the new temporary folder, so the dump has to create
    // nested folders by itself.
    const std::string out = dir / "out/frames";
    ChildResult r = run_on_device({{"ZYQ_DUMP", "1"},
                                   {"ZYQ_DUMP_DIR", out.c_str()},
                                   {"ZYQ_DUMP_BUF", "0x1000:0x100:0:4:4:1"}},
                                  [] { dump_frame_ops(1); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk_dump: frame 1 goes to " + out)) << r.err;
    EXPECT_TRUE(has(r.err, "vk_dump: frame 1: 1 passes and dispatches")) << r.err;
    const std::string passes = read_text(out + "/passes.txt");
    EXPECT_TRUE(has(passes, "pass 0000: render pass, draws 0, area 64x32 layers 1, fence "))
        << passes;
    EXPECT_TRUE(has(passes, ", frame 1\n")) << passes;
    EXPECT_TRUE(has(passes, "clear after pass 0: texture addr 0x")) << passes;
    EXPECT_TRUE(has(passes, " nvn-fmt 0x25 64x32x1 region (0,0,0 8x8x1) mask 0xf\n")) << passes;
    EXPECT_TRUE(has(passes, "copy after pass 0: buffer 0x")) << passes;
    EXPECT_TRUE(has(passes, ", 16 bytes\n")) << passes;
    EXPECT_TRUE(has(passes, "note after pass 0: a note of 7\n")) << passes;
    EXPECT_FALSE(has(passes, "after the end")) << passes;
    // The texture clear, the copy and the note must not open passes of their own. The picture's
    // name does not add to the count, as it has an underscore where the log line has a space.
    EXPECT_EQ(count_of(passes, "pass 0000"), 1u) << passes;
    // The line gives the NVN format first and the Vulkan format in brackets. For RGBA8 both are
    // the same number, 0x25 being 37; the depth target of a later test shows them apart, as 0x34
    // and 126.
    EXPECT_TRUE(has(passes, "  t0: nvn 0x25 rgba8(37) 64x32 level 0 layers 0+1 samples 1 addr 0x"))
        << passes;
    EXPECT_TRUE(has(passes, " -> pass_0000_t0_64x32_37_rgba8.png\n")) << passes;
    // The target was zero (transparent black) before the green square was cleared into it.
    EXPECT_EQ(read_text(out + "/images.txt"),
              "pass_0000_t0_64x32_37_rgba8 64x32x1 min 0 0 0 0 max 0 1 0 1 distinct 2 top-quarter "
              "1 nan 0\n");
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> px = png_pixels(out + "/pass_0000_t0_64x32_37_rgba8.png", &w, &h);
    ASSERT_EQ(w, 64u);
    ASSERT_EQ(h, 32u);
    size_t wrong = 0;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // The scissor is given as x, y, width and height, so {8, 8, 16, 16} covers columns and
            // rows 8 to 23.
            const bool in = x >= 8 && x < 24 && y >= 8 && y < 24;
            // Outside the square the target holds alpha 0, as the minimum in "images.txt" shows,
            // yet the picture has 0xFF there. Pictures are compared with full alpha, so
            // transparent texels can be told from opaque ones only by the statistics.
            wrong += px[y * w + x] != (in ? 0xFF00FF00u : 0xFF000000u);
        }
    EXPECT_EQ(wrong, 0u) << "pixels unlike the clear";
    // A watch with a size is enough for this file to exist. What goes into it is checked in
    // TheBufferWatchFollowsACopy.
    EXPECT_TRUE(plat_file_exists((out + "/bufs.txt").c_str()));
}

// Without ZYQ_DUMP, or with 0, nothing is armed and no file is made; a frame not chosen writes
// nothing; without a watched size there is no "bufs.txt".
TEST(VkDumpThreads, OnlyTheChosenFrameIsWritten)
{
    for (const char *frame : {"", "0"}) {
        TempDir dir;
        ChildResult r =
            run_on_device({{"ZYQ_DUMP", frame}, {"ZYQ_DUMP_DIR", dir.path().c_str()}}, [] {
                ASSERT_EQ(vk_init(), 1);
                OpStream s;
                // The stream does nothing, but it has to be submitted: the dump reads its keys
                // during the replay's set-up, so without a submit vk_dump_armed would be 0
                // whatever the key said.
                s.add(OP_BEGIN).add(OP_END);
                uint64_t h = s.handle();
                vk_sync_fence_wait(vk_sync_submit(&h, 1), WAIT_FOREVER);
                EXPECT_EQ(vk_dump_armed, 0);
            });
        EXPECT_TRUE(ran_clean(r)) << frame;
        EXPECT_FALSE(plat_file_exists((dir / "passes.txt").c_str())) << frame;
        EXPECT_FALSE(has(r.err, "vk_dump:")) << r.err;
    }
    // Frame 2 is chosen here but only frame 1 is presented. The dump is therefore armed and never
    // active, and the closing message for frame 2 must not appear.
    TempDir dir;
    ChildResult r = run_on_device({{"ZYQ_DUMP", "2"}, {"ZYQ_DUMP_DIR", dir.path().c_str()}},
                                  [] { dump_frame_ops(0); });
    // Frame 1 ended without being the dump frame: the log stays empty.
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "vk_dump: frame 2:")) << r.err;
    EXPECT_EQ(read_text(dir / "passes.txt"), "");
    EXPECT_FALSE(plat_file_exists((dir / "bufs.txt").c_str()));
}

// The keys that choose which images are read back: a pass's line names why it was not.
TEST(VkDumpThreads, ReadBackChoices)
{
    // Every case dumps the same frame, whose single pass 0 has a 64x32 target. The size key takes
    // a list, of which one match is enough. The range 1-2 leaves pass 0 out, while the reversed
    // range 2-1 restricts nothing, so its picture is still written.
    const struct {
        std::vector<Setting> keys;
        const char *tail; // of the target line
    } cases[] = {
        {{{"ZYQ_DUMP_ONLY", "8x8"}}, ".png skipped: not the ZYQ_DUMP_ONLY size\n"},
        {{{"ZYQ_DUMP_ONLY", "8x8,64x32"}}, ".png\n"},
        {{{"ZYQ_DUMP_PASS", "1-2"}, {"ZYQ_DUMP_PASS_ONLY", "1"}},
         ".png skipped: outside ZYQ_DUMP_PASS\n"},
        {{{"ZYQ_DUMP_PASS", "0"}, {"ZYQ_DUMP_PASS_ONLY", "1"}}, ".png\n"},
        {{{"ZYQ_DUMP_PASS", "2-1"}, {"ZYQ_DUMP_PASS_ONLY", "1"}}, ".png\n"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::vector<Setting> keys = {{"ZYQ_DUMP", "1"}, {"ZYQ_DUMP_DIR", dir.path().c_str()}};
        keys.insert(keys.end(), c.keys.begin(), c.keys.end());
        ChildResult r = run_on_device(keys, [] { dump_frame_ops(1); });
        EXPECT_TRUE(ran_clean(r));
        const std::string passes = read_text(dir / "passes.txt");
        // The tail is matched straight after the picture's base name. The cases ending in ".png"
        // and a line break thus also prove that no reason for skipping follows.
        EXPECT_TRUE(has(passes, std::string(" -> pass_0000_t0_64x32_37_rgba8") + c.tail))
            << c.keys[0].value << "\n"
            << passes;
        // A picture that is skipped must leave no statistics either, so "images.txt" is empty in
        // exactly the cases whose tail says "skipped".
        EXPECT_EQ(read_text(dir / "images.txt").empty(), has(c.tail, "skipped")) << passes;
    }
}

// A float target gives a plain and a tone-mapped picture (and raw floats with ZYQ_DUMP_RAWF);
// a depth target its depth normalised to the range it holds. Both have the second
// ZYQ_DUMP_ONLY size.
TEST(VkDumpThreads, FloatAndDepthTargets)
{
    TempDir dir;
    ChildResult r = run_on_device(
        {{"ZYQ_DUMP", "1"},
         {"ZYQ_DUMP_DIR", dir.path().c_str()},
         {"ZYQ_DUMP_RAWF", "1"},
         {"ZYQ_DUMP_ONLY", "8x8,16x16"}},
        [] {
            ASSERT_EQ(vk_init(), 1);
            pool_t *pool = guest_pool(1 * MiB);
            tex_t t = guest_tex(pool, 0, tex_desc(17 /* RG16F */, 16, 16));
            tex_t d = guest_tex(pool, 256 * KiB, tex_desc(NVN_FORMAT_DEPTH32F, 16, 16));
            p_set_rt rt = {};
            rt.n = 1;
            rt.color[0] = &t;
            rt.depth = &d;
            // The red value of 2 is above what a PNG can show, so the plain and the tone-mapped
            // picture must differ. The target stores two channels only; blue and alpha read back
            // as 0 and 1.
            p_clear_color c = {0, 15, {0x40000000u /* 2 */, 0x3F000000u /* 0.5 */, 0, 0x3F800000u}};
            OpStream s;
            // One scissor serves both clears: columns and rows 4 to 11 get the colour and the
            // depth 0.25, the rest keeps the zeros of new memory. The checks below use texel (5,
            // 5) as inside and (0, 0) as outside.
            s.add(OP_BEGIN)
                .add(OP_SET_RT, rt)
                .add(OP_SCISSOR, p_scissor{4, 4, 8, 8})
                .add(OP_CLEAR_COLOR, c)
                .add(OP_CLEAR_DS, p_clear_ds{0.25f, 1, 0, 0})
                .add(OP_BARRIER, p_barrier{})
                .add(OP_END);
            uint64_t h = s.handle();
            EXPECT_EQ(vk_sync_fence_wait(vk_sync_submit(&h, 1), WAIT_FOREVER), 1);
            vk_dump_present(1);
            vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER);
            vk_texture_shutdown();
            vk_pool_fini(pool);
            memory_teardown();
        });
    EXPECT_TRUE(ran_clean(r));
    const std::string passes = read_text(dir / "passes.txt");
    EXPECT_TRUE(has(passes, " -> pass_0000_t0_16x16_83_rg16f.png\n")) << passes;
    // Raw floats of the float target only: four per texel.
    const std::string raw = read_text(dir / "pass_0000_t0_16x16_83_rg16f.f32");
    // Four floats take 16 bytes per texel, although RG16F itself has just two channels of 2 bytes.
    ASSERT_EQ(raw.size(), 16u * 16 * 16);
    float texel[4];
    // The rows are tight, so texel (5, 5) is number 5 * 16 + 5 = 85 and starts at byte 85 * 16 =
    // 1360.
    memcpy(texel, raw.data() + (5 * 16 + 5) * 16, sizeof texel);
    EXPECT_EQ(texel[0], 2.0f);
    EXPECT_EQ(texel[1], 0.5f);
    EXPECT_FALSE(plat_file_exists((dir / "pass_0000_td_16x16_126_d32f.f32").c_str()));
    EXPECT_TRUE(has(passes, "  td: nvn 0x34 d32f(126) 16x16 level 0 layers 0+1 samples 1 addr "))
        << passes;
    EXPECT_EQ(read_text(dir / "images.txt"),
              "pass_0000_t0_16x16_83_rg16f 16x16x1 min 0 0 0 1 max 2 0.5 0 1 distinct 2 "
              "top-quarter 1 nan 0\n"
              "pass_0000_td_16x16_126_d32f 16x16x1 min 0 0 0 1 max 0.25 0 0 1 distinct 2 "
              "top-quarter 1 nan 0\n");
    // The plain picture clamps red 2 to 0xFF and turns green 0.5 into 0x80. The tone-mapped one
    // holds x / (1 + x): 2 / 3 of 255 is 0xAA and 0.5 / 1.5 of 255 is 0x55. Depth is scaled to its
    // range of 0 to 0.25, so the cleared 0.25 becomes white and 0 black.
    const struct {
        const char *file;
        uint32_t inside, outside;
    } pictures[] = {
        {"pass_0000_t0_16x16_83_rg16f.png", 0xFF0080FFu, 0xFF000000u},
        {"pass_0000_t0_16x16_83_rg16f_tm.png", 0xFF0055AAu, 0xFF000000u},
        {"pass_0000_td_16x16_126_d32f.png", 0xFFFFFFFFu, 0xFF000000u},
    };
    for (const auto &p : pictures) {
        uint32_t w = 0, h = 0;
        std::vector<uint32_t> px = png_pixels(dir / p.file, &w, &h);
        ASSERT_EQ(w * h, 256u) << p.file;
        EXPECT_EQ(px[0], p.outside) << p.file;
        EXPECT_EQ(px[5 * 16 + 5], p.inside) << p.file << std::hex << " " << px[5 * 16 + 5];
    }
}

// The watched buffer: the first snapshot counts as changed whole, a later one names the bytes a
// copy changed, and a grid of each dword of every element gives each value a letter.
TEST(VkDumpThreads, TheBufferWatchFollowsACopy)
{
    TempDir dir;
    // Static, so that the lambda can use it without a capture and the parent can compare the
    // dumped bytes with the same array. Its 32 bytes must agree with the size in the watch key.
    static const uint32_t src[8] = {1, 2, 1, 3, 5, 2, 1, 2};
    ChildResult r = run_on_device({{"ZYQ_DUMP", "1"}, {"ZYQ_DUMP_DIR", dir.path().c_str()}}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        // The keys are read when the replay first sets up, after the heap is placed.
        const uint64_t watched = pool->mem + 768 * KiB;
        char watch[64];
        // The watch covers 32 bytes from offset 0, as elements of 8 bytes in a grid of 2 by 2.
        // Each element has two dwords, hence the two grids per snapshot in "bufs.txt".
        snprintf(watch, sizeof watch, "%#llx:32:0:8:2:2", (unsigned long long)watched);
        cfg_set("ZYQ_DUMP_BUF", watch);
        memcpy(guest(pool->mem + 512 * KiB), src, sizeof src);
        // The target's content does not matter here. It is needed because snapshots are taken
        // after passes, and a clear into it is the cheapest way to make a pass.
        tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 16, 16));
        p_set_rt rt = {};
        rt.n = 1;
        rt.color[0] = &t;
        p_clear_color green = {0, 15, {0, 0x3F800000u, 0, 0x3F800000u}};
        // Two passes enclose the copy. The barrier ends pass 0 while the watched bytes are still
        // zero; the copy then runs, and the snapshot after pass 1 is the first to see its data.
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_SET_RT, rt)
            .add(OP_SCISSOR, p_scissor{0, 0, 8, 8})
            .add(OP_CLEAR_COLOR, green)
            .add(OP_BARRIER, p_barrier{})
            .add(OP_COPY_B2B, p_copy_b2b{pool->mem + 512 * KiB, watched, sizeof src})
            .add(OP_CLEAR_COLOR, green)
            .add(OP_BARRIER, p_barrier{})
            .add(OP_END);
        uint64_t h = s.handle();
        EXPECT_EQ(vk_sync_fence_wait(vk_sync_submit(&h, 1), WAIT_FOREVER), 1);
        vk_dump_present(1);
        vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER);
        vk_texture_shutdown();
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    // The second snapshot ends at 0x1d because the last dword is a 2: only its lowest byte, at
    // 0x1c, differs from zero, and the end is exclusive. The elements are (1,2), (1,3), (5,2) and
    // (1,2), so dword 0 reads 1 1 / 5 1 and dword 1 reads 2 3 / 2 2. Letters start afresh in each
    // grid, so "a" is 1 in one and 2 in the other.
    EXPECT_EQ(read_text(dir / "bufs.txt"), "after pass 0000: bytes 0..0x20 changed\n"
                                           "  dword 0:\n"
                                           "     0 aa\n"
                                           "     1 aa\n"
                                           "    a=00000000\n"
                                           "  dword 1:\n"
                                           "     0 aa\n"
                                           "     1 aa\n"
                                           "    a=00000000\n"
                                           "after pass 0001: bytes 0..0x1d changed\n"
                                           "  dword 0:\n"
                                           "     0 aa\n"
                                           "     1 ba\n"
                                           "    a=00000001 b=00000005\n"
                                           "  dword 1:\n"
                                           "     0 ab\n"
                                           "     1 aa\n"
                                           "    a=00000002 b=00000003\n");
    // The file carries the number of the pass it was taken after and holds the whole watched
    // range, not just the changed bytes.
    const std::string bin = read_text(dir / "buf_0001.bin");
    ASSERT_EQ(bin.size(), sizeof src);
    EXPECT_EQ(memcmp(bin.data(), src, sizeof src), 0);
}

// A dispatch is a pass of the log, with its compute shader's hash; the shader's SPIR-V is
// written once, to the file named by that hash.
TEST(VkDumpThreads, ADispatchNamesItsShader)
{
    TempDir dir, cache;
    std::vector<Setting> settings = shader_settings(cache.path());
    settings.push_back({"ZYQ_DUMP", "1"});
    settings.push_back({"ZYQ_DUMP_DIR", dir.path().c_str()});
    ChildResult r = run_on_device(settings, [] {
        ASSERT_EQ(vk_init(), 1);
        // The stage and the program are static because the stream carries their plain addresses:
        // they must outlive the replay that reads them.
        static GuestStage cs = make_stage(GFX_STAGE_CS, "EXIT\n");
        put32(cs.ctl, 0x714, 5);
        put32(cs.ctl, 0x748, 4);
        static prog_t prog = {};
        prog.nstage = 1;
        prog.sd[0] = {(uint64_t)(uintptr_t)cs.code.data(), (uint64_t)(uintptr_t)cs.ctl.data()};
        prog.serial = 9;
        // The first three numbers of a dispatch are its group counts and the last is the caller
        // that the log prints. They differ between the two dispatches, so that each log line can
        // be told apart.
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_BIND_PROGRAM, p_bind_program{(uint64_t)(uintptr_t)&prog, 0x20, 0})
            .add(OP_DISPATCH, p_dispatch{2, 1, 1, 0, 0x1234})
            .add(OP_DISPATCH, p_dispatch{3, 4, 5, 0, 0x5678})
            .add(OP_END);
        uint64_t h = s.handle();
        ASSERT_EQ(vk_sync_fence_wait(vk_sync_submit(&h, 1), WAIT_FOREVER), 1);
        vk_dump_present(1);
        // The fences go first and the device last, since the draw state, the pipelines and the
        // memory in between all belong to that device. This child makes no pool or texture, so it
        // has none to release.
        vk_sync_shutdown();
        vk_exec_draw_shutdown();
        vk_pipeline_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    const std::string passes = read_text(dir / "passes.txt");
    unsigned long long hash = 0, fence = 0;
    // The hash and the fence are not known beforehand, so they are taken from the first line. Both
    // must be found, or the later checks would compare against zeros.
    ASSERT_EQ(sscanf(passes.c_str(),
                     "pass 0000: dispatch 2x1x1 cs %llx prog 9 caller 0x1234, fence %llu", &hash,
                     &fence),
              2)
        << passes;
    char line[160];
    // Both dispatches use one program in one submit, so the second line must repeat the first
    // one's hash and fence. The hash is padded to 16 digits, in the log as in the file name.
    snprintf(line, sizeof line,
             "pass 0001: dispatch 3x4x5 cs %016llx prog 9 caller 0x5678, fence %llu\n", hash,
             fence);
    EXPECT_TRUE(has(passes, line)) << passes;
    char name[64];
    snprintf(name, sizeof name, "sh_%016llx.spv", hash);
    const std::string spv = read_text(dir / name);
    // A SPIR-V module starts with a header of five 32-bit words, 20 bytes, and consists of whole
    // words throughout.
    ASSERT_GE(spv.size(), 20u) << name;
    EXPECT_EQ(spv.size() % 4, 0u);
    // This is 64-bit FNV-1a over the file's bytes. It must give the hash of the log line, which
    // ties the name, the log and the content together: a change of the hash function in the dump
    // has to be made here too.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : spv)
        h = (h ^ c) * 0x100000001b3ull;
    EXPECT_EQ(h, hash);
    // The first word is the SPIR-V magic number, here in the host's byte order.
    EXPECT_EQ(0x07230203u, *(const uint32_t *)spv.data()) << "SPIR-V";
}

// No user, root included, can create a folder under /proc, so the failure does not depend on who
// runs the test. The dump is initialised directly, without a device, and must end the process with
// an error status and name the folder instead of going on without files.
TEST(VkDump, AFolderThatCannotBeMadeEndsTheProcess)
{
    ChildResult r = run_with_settings({{"ZYQ_DUMP", "3"}, {"ZYQ_DUMP_DIR", "/proc/zyq-dump"}},
                                      [] { vk_dump_init(); });
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, "vk_dump: cannot write to /proc/zyq-dump")) << r.err;
}

// With ZYQ_DUMP_LOG 1 and ZYQ_DUMP 2, frame 1 is logged (its large target is not read back) and
// frame 2 dumped; frame 3 adds nothing. Each frame clears a square (a pass) of a large target.
TEST(VkDumpThreads, LoggedFramesComeBeforeTheDumpFrame)
{
    TempDir dir;
    ChildResult r = run_on_device(
        {{"ZYQ_DUMP", "2"}, {"ZYQ_DUMP_LOG", "1"}, {"ZYQ_DUMP_DIR", dir.path().c_str()}}, [] {
            ASSERT_EQ(vk_init(), 1);
            pool_t *pool = guest_pool(1 * MiB);
            tex_t t = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 512, 256));
            p_set_rt rt = {};
            rt.n = 1;
            rt.color[0] = &t;
            OpStream s;
            s.add(OP_BEGIN)
                .add(OP_SET_RT, rt)
                .add(OP_SCISSOR, p_scissor{8, 8, 16, 16})
                .add(OP_CLEAR_COLOR, p_clear_color{0, 15, {0, 0, 0, 0x3F800000u}})
                .add(OP_BARRIER, p_barrier{})
                .add(OP_END);
            // The same stream is submitted for each frame, so any difference between the frames in
            // the log comes from the dump's choice alone. Active is expected for the logged frame
            // 1 as well as for the dump frame 2.
            for (uint64_t frame = 1; frame <= 3; frame++) {
                uint64_t h = s.handle();
                EXPECT_EQ(vk_sync_fence_wait(vk_sync_submit(&h, 1), WAIT_FOREVER), 1);
                EXPECT_EQ(vk_dump_active(), frame < 3) << frame;
                vk_dump_present(frame);
                // The dump takes the current frame to be one more than this counter. Nothing is
                // really presented here, so the test counts by hand; otherwise all three submits
                // would belong to frame 1.
                __atomic_fetch_add(&gfx_counters.frames, 1, __ATOMIC_RELAXED); // the present
            }
            vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER);
            vk_texture_shutdown();
            vk_pool_fini(pool);
            memory_teardown();
        });
    EXPECT_TRUE(ran_clean(r));
    // The total of 2 includes the pass of the logged frame, and pass numbers run on from frame to
    // frame: frame 2 holds pass 0001.
    EXPECT_TRUE(has(r.err, "vk_dump: frame 2: 2 passes and dispatches")) << r.err;
    const std::string passes = read_text(dir / "passes.txt");
    EXPECT_TRUE(has(passes, "pass 0000: render pass, draws 0, area 512x256 layers 1, fence 1, "
                            "frame 1\n"))
        << passes;
    EXPECT_TRUE(has(passes, " -> pass_0000_t0_512x256_37_rgba8.png skipped: logged frame, large "
                            "image\n"))
        << passes;
    EXPECT_TRUE(has(passes, ", frame 2\n")) << passes;
    EXPECT_TRUE(has(passes, " -> pass_0001_t0_512x256_37_rgba8.png\n")) << passes;
    EXPECT_FALSE(has(passes, "frame 3")) << passes;
    // Only the dump frame has statistics. The square covers rows 8 to 23 and the top quarter of
    // 256 rows ends at row 63, so "top-quarter" counts both values. In the 64x32 target of the
    // first test the square starts just below the top quarter, which gives 1.
    EXPECT_EQ(read_text(dir / "images.txt"),
              "pass_0001_t0_512x256_37_rgba8 512x256x1 min 0 0 0 0 max 0 0 0 1 distinct 2 "
              "top-quarter 2 nan 0\n");
}

// "w" and seconds of world clock: the dump waits for the clock (which starts at the first
// present), then takes the frame two frames after the one that ended.
TEST(VkDumpThreads, TheWorldClockChoosesTheFrame)
{
    TempDir dir;
    ChildResult r =
        run_on_device({{"ZYQ_DUMP", "w0.01"}, {"ZYQ_DUMP_DIR", dir.path().c_str()}}, [] {
            ASSERT_EQ(vk_init(), 1);
            OpStream s;
            s.add(OP_BEGIN).add(OP_END);
            uint64_t h = s.handle();
            vk_sync_fence_wait(vk_sync_submit(&h, 1), WAIT_FOREVER);
            EXPECT_EQ(vk_dump_armed, 1);
            EXPECT_EQ(vk_dump_active(), 0) << "no frame is chosen yet";
            // The clock has not started yet, so this frame end must not choose a frame.
            vk_dump_present(1);
            // Times are in nanoseconds. The first call starts the clock at 1 s; the next ones put
            // it at 5 ms, short of the 10 ms asked for by "w0.01", and at 20 ms, past it. The dump
            // looks at the clock when a frame ends, so only the last vk_dump_present(1) chooses a
            // frame: 1 + 2 = 3.
            frame_step_present(1000000000, 1);
            frame_step_present(1005000000, 1); // 5 ms of world clock
            vk_dump_present(1);
            frame_step_present(1020000000, 1); // 20 ms
            vk_dump_present(1);
            // Moves the counter from 0 to 2, which makes frame 3 the current one.
            __atomic_fetch_add(&gfx_counters.frames, 2, __ATOMIC_RELAXED);
            EXPECT_EQ(vk_dump_active(), 1) << "frame 3";
            vk_dump_present(3);
            EXPECT_EQ(vk_dump_active(), 0);
            memory_teardown();
        });
    EXPECT_TRUE(ran_clean(r));
    // Until the clock has chosen, the frame number is the largest 64-bit value, which no real
    // frame reaches. The start message prints it as it is.
    EXPECT_TRUE(has(r.err, "vk_dump: frame 18446744073709551615 goes to ")) << r.err;
    EXPECT_EQ(count_of(r.err, "vk_dump: world clock reached, dumping frame 3"), 1u) << r.err;
    // The only stream was submitted before frame 3 and held no pass, so the count is 0.
    EXPECT_TRUE(has(r.err, "vk_dump: frame 3: 0 passes and dispatches")) << r.err;
}

// A slice of a volume as a colour target is not read back (the volume is, where it is sampled);
// a depth target of one value gives a black picture, its range being empty.
TEST(VkDumpThreads, VolumeSlicesAndConstantDepth)
{
    TempDir dir;
    ChildResult r = run_on_device({{"ZYQ_DUMP", "1"}, {"ZYQ_DUMP_DIR", dir.path().c_str()}}, [] {
        ASSERT_EQ(vk_init(), 1);
        pool_t *pool = guest_pool(1 * MiB);
        tex_t vol =
            guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 16, 16, 1, NVN_TEXTURE_TARGET_3D, 4));
        tex_t d = guest_tex(pool, 512 * KiB, tex_desc(NVN_FORMAT_DEPTH32F, 16, 16));
        p_set_rt rt = {};
        rt.n = 1;
        rt.color[0] = &vol;
        rt.depth = &d;
        OpStream s;
        // The scissor covers the whole of both targets, so no depth texel keeps its initial zero
        // and the range is 0.25 to 0.25.
        s.add(OP_BEGIN)
            .add(OP_SET_RT, rt)
            .add(OP_SCISSOR, p_scissor{0, 0, 16, 16})
            .add(OP_CLEAR_COLOR, p_clear_color{0, 15, {0, 0, 0, 0x3F800000u}})
            .add(OP_CLEAR_DS, p_clear_ds{0.25f, 1, 0, 0})
            .add(OP_BARRIER, p_barrier{})
            .add(OP_END);
        uint64_t h = s.handle();
        EXPECT_EQ(vk_sync_fence_wait(vk_sync_submit(&h, 1), WAIT_FOREVER), 1);
        vk_dump_present(1);
        vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER);
        vk_texture_shutdown();
        vk_pool_fini(pool);
        memory_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    const std::string passes = read_text(dir / "passes.txt");
    EXPECT_TRUE(has(passes, " -> pass_0000_t0_16x16_37_rgba8.png skipped: 3D slice (the volume is "
                            "dumped as lut<id> where it is sampled)\n"))
        << passes;
    // The whole file is compared, which also proves that the volume slice left no statistics.
    EXPECT_EQ(read_text(dir / "images.txt"),
              "pass_0000_td_16x16_126_d32f 16x16x1 min 0.25 0 0 1 max 0.25 0 0 1 distinct 1 "
              "top-quarter 1 nan 0\n");
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> px = png_pixels(dir / "pass_0000_td_16x16_126_d32f.png", &w, &h);
    ASSERT_EQ(w * h, 256u);
    // Scaling to the range would divide by 0.25 - 0.25 = 0 here. The expected result is opaque
    // black in each pixel, so anything else is counted.
    size_t lit = 0;
    for (uint32_t p : px)
        lit += p != 0xFF000000u;
    EXPECT_EQ(lit, 0u) << "an empty range is black";
}
