// Frame dumps of draws and dispatches on lavapipe with the validation layer on: draws recorded
// through the game's command-buffer entries (shaders from the build's translator) are merged
// into entries with their state and binding lines, sampled textures are read back beside the
// targets, and a dispatch's bindings name what it writes, with read-backs of its storage image,
// of a volume it samples and of a compressed texture as raw blocks.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvn_obj.h"
#include "runtime/tex.h"
#include "runtime/vk_dump.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_memory_internal.h"
#include "tests/support/guest_stage.h"
#include "tests/support/nvn_recording.h"
#include "tests/support/png_pixels.h"
#include "tests/support/replay_inside.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

// Target 0 gets the first four floats of uniform bank 3.
const char *const UniformProgram = R"(
    .header fragment
    .headerword 18, 0x0F
    MOV R0, c[3][0x0]
    MOV R1, c[3][0x4]
    MOV R2, c[3][0x8]
    MOV R3, c[3][0xc]
    EXIT
)";

const uint32_t RED = 0xFF0000FF, BLUE = 0xFFFF0000; // RGBA8 read as a little-endian word
const float BLACK_RGBA[4] = {0, 0, 0, 1};
enum { STAGE_FRAGMENT = 1, GRAPHICS_STAGES = 0x3, QUADS = 7 };

// Tight rows of a w x h RGBA8 picture: the left half red, the right half blue.
std::vector<uint8_t> halves_picture(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> rows(w * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const uint32_t v = x < w / 2 ? RED : BLUE;
            memcpy(&rows[(y * w + x) * 4], &v, 4);
        }
    return rows;
}

struct Program {
    GuestStage a, b;
    prog_t prog = {};
    Program(uint64_t serial, const char *fragment)
        : a(make_stage(GFX_STAGE_VS, PositionProgram)), b(make_stage(GFX_STAGE_FS, fragment))
    {
        put32(b.ctl, 0x714, 1);
        prog.nstage = 2;
        prog.sd[0] = {guest_addr(a.code.data()), guest_addr(a.ctl.data())};
        prog.sd[1] = {guest_addr(b.code.data()), guest_addr(b.ctl.data())};
        prog.serial = serial;
    }
};

void teardown(pool_t *pool)
{
    vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER);
    vk_sync_shutdown();
    vk_texture_shutdown();
    vk_pool_fini(pool);
    vk_exec_draw_shutdown();
    vk_pipeline_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}

// One pass of frame 1: a quad drawn twice, a quad sampling texture 5 (sampler 3), a quad of
// uniform bank 3, then 46 draws that differ in their alpha reference alone.
void draw_frame(uint64_t *ubo_addr)
{
    ASSERT_EQ(vk_init(), 1);
    pool_t *pool = guest_pool(1 * MiB);
    const tex_t target = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 16, 16));
    static tex_t sampled;
    sampled = guest_tex(pool, 256 * KiB, tex_desc(NVN_FORMAT_RGBA8, 8, 8));
    storage_put(sampled, 0, 0, halves_picture(8, 8));
    vk_texture_register(5, &sampled, nullptr);
    samp_par sp = {};
    sp.minf = sp.magf = 1;
    sp.ws = sp.wt = sp.wr = 1;
    sp.lod_max = 4;
    sp.aniso = 1;
    vk_sampler_register(3, &sp);
    const uint64_t data = pool->mem + 512 * KiB;
    const float v[8][3] = {{-1, -1, 0}, {0, -1, 0}, {0, 1, 0}, {-1, 1, 0},
                           {0, -1, 0},  {1, -1, 0}, {1, 1, 0}, {0, 1, 0}};
    memcpy(guest(data), v, sizeof v);
    const float bank[8] = {1, 0.5f, 0.25f, 1, 2, 3, 4, 5};
    *ubo_addr = data + 0x800;
    memcpy(guest(*ubo_addr), bank, sizeof bank);
    static Program plain(7, MagentaProgram), sample(8, SampleTopLeftProgram),
        uniform(9, UniformProgram);
    static const uint32_t attrib = 34u << VA_FMT;
    static const vs_st stream = {12, 0};
    static NVNbufferRange vertices;
    vertices = {data, sizeof v};
    Recording rec;
    rec.targets({&target})
        .clear(0, BLACK_RGBA)
        .call(nvnp_nvnCommandBufferBindVertexAttribState, {1, guest_addr(&attrib)})
        .call(nvnp_nvnCommandBufferBindVertexStreamState, {1, guest_addr(&stream)})
        .call(nvnp_nvnCommandBufferBindVertexBuffers, {0, 1, guest_addr(&vertices)})
        .call(nvnp_nvnCommandBufferBindProgram, {guest_addr(&plain.prog), GRAPHICS_STAGES})
        .call(nvnp_nvnCommandBufferDrawArrays, {QUADS, 0, 4})
        .call(nvnp_nvnCommandBufferDrawArrays, {QUADS, 0, 4})
        .call(nvnp_nvnCommandBufferBindProgram, {guest_addr(&sample.prog), GRAPHICS_STAGES})
        .call(nvnp_nvnCommandBufferBindTexture, {STAGE_FRAGMENT, 0, 5 | 3ull << 20})
        .call(nvnp_nvnCommandBufferDrawArrays, {QUADS, 4, 4})
        .call(nvnp_nvnCommandBufferBindProgram, {guest_addr(&uniform.prog), GRAPHICS_STAGES})
        .call(nvnp_nvnCommandBufferBindUniformBuffer, {STAGE_FRAGMENT, 0, *ubo_addr, 32})
        .call(nvnp_nvnCommandBufferDrawArrays, {QUADS, 0, 4});
    for (int i = 1; i <= 46; i++)
        rec.call(nvnp_nvnCommandBufferSetAlphaRef, {}, (float)i / 64)
            .call(nvnp_nvnCommandBufferDrawArrays, {QUADS, 0, 4});
    rec.barrier();
    rec.replay();
    vk_dump_present(1);
    teardown(pool);
}

} // namespace

TEST(VkDumpDrawThreads, DrawsAreMergedAndDescribed)
{
    TempDir dir, cache;
    std::vector<Setting> settings = shader_settings(cache.path());
    settings.push_back({"ZYQ_DUMP", "1"});
    settings.push_back({"ZYQ_DUMP_DIR", dir.path().c_str()});
    settings.push_back({"ZYQ_DUMP_UBO", "1"});
    static uint64_t ubo = 0;
    ChildResult r = run_on_device(settings, [] {
        draw_frame(&ubo);
        // The parent learns the bank's address from the log.
        fprintf(stderr, "ubo at %#llx\n", (unsigned long long)ubo);
    });
    EXPECT_TRUE(ran_clean(r));
    unsigned long long bank = 0;
    ASSERT_TRUE(has(r.err, "ubo at 0x")) << r.err;
    sscanf(r.err.c_str() + r.err.find("ubo at "), "ubo at %llx", &bank);
    const std::string passes = read_text(dir / "passes.txt");
    EXPECT_TRUE(has(passes, "pass 0000: render pass, draws 50, area 16x16 layers 1, fence "))
        << passes;
    // Three programs and 45 alpha references: 48 entries; the 46th reference has no room.
    EXPECT_EQ(count_of(passes, "  pipe "), 48u) << passes;
    EXPECT_TRUE(has(passes, "  pipe 0 (draws 2): vs ")) << passes;
    EXPECT_TRUE(has(passes, " prog 7 prim 7\n    fixed: depth range ")) << passes;
    EXPECT_TRUE(has(passes, "    blend: chmask t0=0xf, a2c 0, logic op 0x3\n")) << passes;
    EXPECT_TRUE(has(passes, ", alpha ref 0.015625 (test off)\n")) << passes;
    EXPECT_TRUE(has(passes, "    vertex input: L0 fmt 0x22 stream 0 off 0 stride 12\n"
                            "    vertex 0: pos -1 -1 0 attr1 0 0\n"
                            "    vertex 1: pos 0 -1 0 attr1 0 0\n"
                            "    vertex 2: pos 0 1 0 attr1 0 0\n"
                            "    vertex 3: pos -1 1 0 attr1 0 0\n"))
        << passes;
    EXPECT_TRUE(has(passes, " prog 8 prim 7\n")) << passes;
    EXPECT_TRUE(has(passes, "    fs tex slot 0 decl 2D: tex 5 rgba8(37) 8x8x1 levels 1 layers 1 "
                            "image 2D | samp 3: mag L min L (vk min L mip none) wrap "
                            "repeat/repeat/repeat aniso 1 lod 0..4 bias 0 | addr 0x"))
        << passes;
    EXPECT_TRUE(has(passes, " | swz image ")) << passes;
    char ubo_line[160];
    snprintf(ubo_line, sizeof ubo_line,
             "    fs ubo c3 addr %#llx size 0x20\n      [0] 1 0.5 0.25 1 [1] 2 3 4 5\n", bank);
    EXPECT_TRUE(has(passes, ubo_line)) << passes;
    EXPECT_EQ(count_of(passes, "  ... 1 more draws with other pipeline/texture sets\n"), 1u)
        << passes;
    // The sampled texture is a small plain picture: read back after the pass, once.
    EXPECT_EQ(count_of(passes, "  2D tex 5 -> pass_0000_tex5_8x8x1_37_rgba8.png\n"), 1u) << passes;
    EXPECT_TRUE(has(read_text(dir / "images.txt"),
                    "pass_0000_tex5_8x8x1_37_rgba8 8x8x1 min 0 0 0 1 max 1 0 1 1 distinct 2 "
                    "top-quarter 2 nan 0\n"));
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> px = png_pixels(dir / "pass_0000_tex5_8x8x1_37_rgba8.png", &w, &h);
    ASSERT_EQ(w * h, 64u);
    size_t wrong = 0;
    for (uint32_t i = 0; i < 64; i++)
        wrong += px[i] != (i % 8 < 4 ? RED : BLUE);
    EXPECT_EQ(wrong, 0u) << "pixels unlike the texture";
}

namespace
{

// A compute binding of kind on slot, of the given declared type and flags.
struct Bindings {
    GfxShaderRes res[7] = {};
    VkPipeBinding b[7] = {};
    VkPipeInfo info = {};
    uint32_t n = 0;
    void add(int kind, VkDescriptorType type, int slot, uint16_t decl, uint8_t flags)
    {
        res[n].slot = (int16_t)slot;
        res[n].type = decl;
        res[n].flags = flags;
        res[n].cbuf_slot = kind == GFX_RES_STORAGE ? 0 : -1;
        res[n].handle = kind == GFX_RES_STORAGE ? 0x310 / 4 : 0;
        b[n].binding = (uint16_t)(n + 1);
        b[n].stage = 5;
        b[n].kind = (uint8_t)kind;
        b[n].type = type;
        b[n].res = &res[n];
        n++;
        info.n_bindings = n;
        info.bindings = b;
    }
};

// The dispatch of the test below, in frame 1: its storage image holds the halves picture, its
// volume a red and a blue slice, its compressed texture four blocks.
void dispatch_frame()
{
    ASSERT_EQ(vk_init(), 1);
    pool_t *pool = guest_pool(1 * MiB);
    static tex_t image, volume, blocks;
    image = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, 8, 8));
    storage_put(image, 0, 0, halves_picture(8, 8));
    volume =
        guest_tex(pool, 256 * KiB, tex_desc(NVN_FORMAT_RGBA8, 4, 4, 1, NVN_TEXTURE_TARGET_3D, 2));
    std::vector<uint8_t> slices(4 * 4 * 2 * 4);
    for (size_t i = 0; i < 32; i++) {
        const uint32_t v = i < 16 ? RED : BLUE;
        memcpy(&slices[i * 4], &v, 4);
    }
    storage_put(volume, 0, 0, slices);
    blocks = guest_tex(pool, 512 * KiB, tex_desc(NVN_FORMAT_RGBA_DXT1, 8, 8));
    const uint32_t words[8] = {1, 16, 2, 32, 3, 48, 4, 64};
    storage_put(blocks, 0, 0,
                std::vector<uint8_t>((const uint8_t *)words, (const uint8_t *)(words + 8)));
    vk_texture_register(7, &image, nullptr);
    vk_texture_register(8, &volume, nullptr);
    vk_texture_register(9, &blocks, nullptr);
    for (int id : {7, 8, 9})
        ASSERT_NE(vk_texture_by_id(id, nullptr, nullptr), nullptr) << id;
    static Bindings bs;
    bs.add(GFX_RES_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 0, 3, 4);
    bs.add(GFX_RES_TEXTURE, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, 4, 0);
    bs.add(GFX_RES_TEXTURE, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2, 3, 0);
    bs.add(GFX_RES_TEXTURE, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3, 0x103, 0);
    bs.add(GFX_RES_TEXTURE, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4, 3, 0);
    bs.add(GFX_RES_TEXTURE, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 5, 2, 0);
    bs.add(GFX_RES_STORAGE, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0, 0, 1);
    const uint64_t storage = pool->mem + 768 * KiB;
    uint64_t v = replay_inside([&](VkExec *ex) {
        ex->img[5][0] = 7;
        ex->tex[5][1] = 8;
        ex->tex[5][2] = 9;
        ex->tex[5][3] = 0;
        ex->tex[5][4] = 77;
        ex->ssbo[5][0] = {storage, 16};
        const p_dispatch d = {2, 2, 1, 0, 0x42};
        vk_dump_dispatch(ex, nullptr, VK_NULL_HANDLE, &bs.info, &d);
        ex->ssbo[5][0] = {};
    });
    ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
    vk_dump_present(1);
    fprintf(stderr, "storage at %#llx\n", (unsigned long long)storage);
    teardown(pool);
}

} // namespace

// A dispatch's binding lines: a storage image it writes, a volume and a compressed texture it
// samples, a slot without a handle, an unknown texture, a buffer texture and a storage buffer.
// The storage image, the volume (its slices side by side) and the compressed texture (as raw
// blocks) are read back after the dispatch; the storage image once more, and the compressed
// texture, as textures of an asked-for size.
TEST(VkDumpDrawThreads, ADispatchNamesWhatItBindsAndWrites)
{
    TempDir dir;
    ChildResult r = run_on_device(
        {{"ZYQ_DUMP", "1"}, {"ZYQ_DUMP_DIR", dir.path().c_str()}, {"ZYQ_DUMP_TEX", "77,8x8"}},
        dispatch_frame);
    EXPECT_TRUE(ran_clean(r));
    unsigned long long storage = 0;
    ASSERT_TRUE(has(r.err, "storage at 0x")) << r.err;
    sscanf(r.err.c_str() + r.err.find("storage at "), "storage at %llx", &storage);
    const std::string passes = read_text(dir / "passes.txt");
    EXPECT_TRUE(has(passes, "pass 0000: dispatch 2x2x1 cs 0000000000000000 prog 0 caller 0x42, "
                            "fence "))
        << passes;
    EXPECT_TRUE(has(passes, "\n    cs img slot 0 decl 2D store: tex 7 rgba8(37) 8x8x1 levels 1 "
                            "layers 1 image 2D | addr 0x"))
        << passes;
    EXPECT_TRUE(has(passes, "\n    cs tex slot 1 decl 3D: tex 8 rgba8(37) 4x4x2 levels 1 layers 1 "
                            "image 3D | samp 0 empty (default sampler) | addr 0x"))
        << passes;
    EXPECT_TRUE(has(passes, "\n    cs tex slot 2 decl 2D: tex 9 vk133(133) 8x8x1 ")) << passes;
    EXPECT_TRUE(has(passes, "\n    cs tex slot 3 decl 2DArray: no handle (dummy)\n")) << passes;
    EXPECT_TRUE(has(passes, "\n    cs tex slot 4 decl 2D: tex 77 unresolved (dummy)\n")) << passes;
    EXPECT_TRUE(has(passes, "\n    cs tex slot 5: buffer texture (zero view bound)\n")) << passes;
    char ssbo[128];
    snprintf(ssbo, sizeof ssbo, "\n    cs ssbo at c0+0x310 written, bound: 0=%#llx+0x10\n",
             storage);
    EXPECT_TRUE(has(passes, ssbo)) << passes;
    EXPECT_TRUE(has(passes, "\n  writes img slot 0 level 0 layer 0 depth 1 -> "
                            "pass_0000_img0_8x8_37_rgba8.png\n"
                            "  2D tex 7 -> pass_0000_tex7_8x8x1_37_rgba8.png\n"
                            "  3D tex 8 -> pass_0000_lut8_4x4x2_37_rgba8.png\n"
                            "  2D tex 9 -> pass_0000_tex9_8x8x1_133_vk133_blocks.png\n"))
        << passes;
    EXPECT_EQ(read_text(dir / "images.txt"),
              "pass_0000_img0_8x8_37_rgba8 8x8x1 min 0 0 0 1 max 1 0 1 1 distinct 2 top-quarter 2 "
              "nan 0\n"
              "pass_0000_tex7_8x8x1_37_rgba8 8x8x1 min 0 0 0 1 max 1 0 1 1 distinct 2 top-quarter "
              "2 nan 0\n"
              "pass_0000_lut8_4x4x2_37_rgba8 4x4x2 min 0 0 0 1 max 1 0 1 1 distinct 2 top-quarter "
              "2 nan 0\n"
              "pass_0000_tex9_8x8x1_133_vk133_blocks 2x2x1 min 1 16 0 1 max 4 64 0 1 distinct 4 "
              "top-quarter 2 nan 0\n");
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> px = png_pixels(dir / "pass_0000_lut8_4x4x2_37_rgba8.png", &w, &h);
    ASSERT_EQ(w, 8u) << "the two slices side by side";
    ASSERT_EQ(h, 4u);
    size_t wrong = 0;
    for (uint32_t i = 0; i < 32; i++)
        wrong += px[i] != (i % 8 < 4 ? RED : BLUE);
    EXPECT_EQ(wrong, 0u) << "pixels unlike the volume's slices";
    px = png_pixels(dir / "pass_0000_img0_8x8_37_rgba8.png", &w, &h);
    ASSERT_EQ(w * h, 64u);
    wrong = 0;
    for (uint32_t i = 0; i < 64; i++)
        wrong += px[i] != (i % 8 < 4 ? RED : BLUE);
    EXPECT_EQ(wrong, 0u) << "pixels unlike the storage image";
}

// Outside ZYQ_DUMP_PASS with ZYQ_DUMP_PASS_ONLY the dispatch is logged with its bindings, but
// nothing it writes or samples is read back.
TEST(VkDumpDrawThreads, ADispatchOutsideThePassRangeReadsNothingBack)
{
    TempDir dir;
    ChildResult r = run_on_device({{"ZYQ_DUMP", "1"},
                                   {"ZYQ_DUMP_DIR", dir.path().c_str()},
                                   {"ZYQ_DUMP_TEX", "9"},
                                   {"ZYQ_DUMP_PASS", "3"},
                                   {"ZYQ_DUMP_PASS_ONLY", "1"}},
                                  dispatch_frame);
    EXPECT_TRUE(ran_clean(r));
    const std::string passes = read_text(dir / "passes.txt");
    EXPECT_TRUE(has(passes, "\n    cs tex slot 4 decl 2D: tex 77 unresolved (dummy)\n")) << passes;
    EXPECT_FALSE(has(passes, "writes img")) << passes;
    EXPECT_FALSE(has(passes, " -> ")) << passes;
    EXPECT_EQ(read_text(dir / "images.txt"), "");
}
