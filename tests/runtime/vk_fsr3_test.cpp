// The FSR 3 scene hooks and frame record: the recognition of the game's TAA, tone-map and stretch
// passes on replay states made by hand over real textures on lavapipe (validation on), the bypass
// of the game's TAA, the Halton pairs and the jitter patch's control word, the texture LOD bias,
// the generation check of a shown record, and the preparation and alpha passes against the
// texels they must write.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/patch.h"
#include "runtime/gfx.h"
#include "runtime/modes.h"
#include "runtime/tex.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_rt.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_ffx_internal.h"
#include "runtime/vk_fsr3_internal.h"
#include "tests/support/gpu_images.h"
#include "tests/support/guest_texture.h"
#include "tests/support/replay_inside.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"
#include "tests/translator/support/spirv_tools.h"

#include "fsr3_alpha_spv.h"
#include "fsr3_prep_spv.h"
#include "tests/support/test_paths.h"

namespace
{

enum { NVN_R16F = 5, NVN_RGB10A2 = 61, NVN_R11G11B10F = 63 };
enum { ID_SCENE = 10, ID_MOTION = 14, ID_DEPTH = 17, ID_MOTION_RGBA8 = 20, ID_SMALL_SCENE = 21 };
enum { ID_TAA_OUT = 30, ID_TONE = 31 };
const uint32_t PASS_W = 64, PASS_H = 32, OUT_W = 96, OUT_H = 48;

// The game's frame as the recognition sees it: its textures and targets in a CPU-visible pool,
// and its two uniform blocks.
struct Game {
    pool_t *pool;
    tex_t scene, motion, depth, motion_rgba8, small_scene, taa_out, tone, out;
    float *frag, *vert;
    uint64_t frag_addr, vert_addr;

    Game()
    {
        pool = guest_pool(8 * MiB);
        uint64_t at = 0x10000;
        auto next = [&](int format, uint32_t w, uint32_t h) {
            tex_t t = guest_tex(pool, at, tex_desc(format, w, h));
            at += 0x40000;
            return t;
        };
        scene = next(NVN_R11G11B10F, PASS_W, PASS_H);
        motion = next(NVN_RGB10A2, PASS_W, PASS_H);
        depth = next(NVN_FORMAT_DEPTH32F, PASS_W, PASS_H);
        motion_rgba8 = next(NVN_FORMAT_RGBA8, PASS_W, PASS_H);
        small_scene = next(NVN_R11G11B10F, 32, 16);
        taa_out = next(NVN_R11G11B10F, PASS_W, PASS_H);
        tone = next(NVN_FORMAT_RGBA8, PASS_W, PASS_H);
        out = next(NVN_FORMAT_RGBA8, OUT_W, OUT_H);
        vk_texture_register(ID_SCENE, &scene, nullptr);
        vk_texture_register(ID_MOTION, &motion, nullptr);
        vk_texture_register(ID_DEPTH, &depth, nullptr);
        vk_texture_register(ID_MOTION_RGBA8, &motion_rgba8, nullptr);
        vk_texture_register(ID_SMALL_SCENE, &small_scene, nullptr);
        vk_texture_register(ID_TAA_OUT, &taa_out, nullptr);
        vk_texture_register(ID_TONE, &tone, nullptr);
        frag_addr = pool->mem + 0x1000;
        vert_addr = pool->mem + 0x2000;
        frag = (float *)guest(frag_addr);
        vert = (float *)guest(vert_addr);
        camera(48, 24);
    }

    // A camera of render size w x h: jitter (0.25, -0.125) of the game's units, motion scale
    // (2, 3), near 0.1, far 1000, a field of view of 1 radian.
    void camera(float w, float h)
    {
        memset(frag, 0, 96);
        memset(vert, 0, 48);
        frag[8] = 0.25f;
        frag[9] = -0.125f;
        frag[12] = w;
        frag[13] = h;
        frag[16] = 2.0f;
        frag[17] = 3.0f;
        frag[21] = 100.0f;
        frag[22] = 1000.0f;
        vert[9] = tanf(0.5f);
    }

    static VkExecTarget target(const tex_t &t)
    {
        const VkTexImage *img = vk_texture_get(&t);
        EXPECT_NE(img, nullptr);
        VkExecTarget g = {};
        g.tex = &t;
        g.image = img->image;
        g.format = img->format;
        g.width = img->width;
        g.height = img->height;
        g.layers = 1;
        g.samples = 1;
        g.img = img;
        return g;
    }

    // The TAA pass's state: five targets of the scene's formats, the scene, motion and depth
    // textures in fragment slots 0, 4 and 7, the blocks bound.
    void scene_pass(VkExec *ex, int scene_id = ID_SCENE, int motion_id = ID_MOTION) const
    {
        memset(ex, 0, sizeof *ex);
        scene_state(ex, scene_id, motion_id);
    }

    // The same in a replay's own record, whose command buffer and the rest stay.
    void scene_state(VkExec *ex, int scene_id = ID_SCENE, int motion_id = ID_MOTION) const
    {
        static const VkFormat formats[5] = {
            VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_B10G11R11_UFLOAT_PACK32,
            VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16_SFLOAT, VK_FORMAT_B10G11R11_UFLOAT_PACK32};
        ex->depth = {};
        ex->pass_ncolor = 5;
        memcpy(ex->pass_color, formats, sizeof formats);
        ex->color[4] = target(taa_out);
        ex->pass_w = PASS_W;
        ex->pass_h = PASS_H;
        ex->tex[1][0] = (uint64_t)scene_id;
        ex->tex[1][4] = (uint64_t)motion_id;
        ex->tex[1][7] = ID_DEPTH;
        ex->ubo[1][1] = {frag_addr, 96};
        ex->ubo[0][0] = {vert_addr, 48};
    }

    // A one-target RGBA8 pass onto t that samples texture id in fragment slot 0.
    void picture_pass(VkExec *ex, const tex_t &t, int id) const
    {
        memset(ex, 0, sizeof *ex);
        ex->pass_ncolor = 1;
        ex->pass_color[0] = VK_FORMAT_R8G8B8A8_UNORM;
        ex->color[0] = target(t);
        ex->pass_w = ex->color[0].width;
        ex->pass_h = ex->color[0].height;
        ex->tex[1][0] = (uint64_t)id;
    }
};

// A fresh module for the next case.
void fresh(void)
{
    vk_fsr3_release();
}

// The child's log and output together.
std::string said(const ChildResult &r)
{
    return r.out + r.err;
}

} // namespace

// A whole chain: the TAA pass armed for the resolve with the camera values, the tone map found
// through the TAA output's address, the stretch pass armed for the upscale at the output size.
TEST(VkFsr3Threads, TheChainOfThreePassesIsRecognised)
{
    ChildResult r = run_on_device({{"ZYQ_FSR3", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        Game g;
        static VkExec ex;
        unsigned size[2] = {7, 7};
        EXPECT_EQ(vk_scene_size(size), 0);
        EXPECT_EQ(size[0], 7u);
        g.scene_pass(&ex);
        vk_fsr3_note(&ex);
        EXPECT_EQ(ex.fsr3_armed, VK_FSR3_RESOLVE);
        EXPECT_EQ(F.stage, STAGE_RESOLVED);
        EXPECT_EQ(F.w, PASS_W);
        EXPECT_EQ(F.rw, 48u);
        EXPECT_EQ(F.rh, 24u);
        EXPECT_FLOAT_EQ(F.jitter[0], -12.0f);
        EXPECT_FLOAT_EQ(F.jitter[1], -3.0f);
        EXPECT_FLOAT_EQ(F.to_pixels[0], 2.0f);
        EXPECT_FLOAT_EQ(F.to_pixels[1], 3.0f);
        EXPECT_FLOAT_EQ(F.near_z, 0.1f);
        EXPECT_FLOAT_EQ(F.far_z, 1000.0f);
        EXPECT_NEAR(F.fov, 1.0f, 1e-6);
        EXPECT_EQ(F.par, 1);
        EXPECT_EQ(F.scene, vk_texture_get(&g.scene)->image);
        EXPECT_EQ(F.scene_addr, g.taa_out.mem);
        ASSERT_EQ(vk_scene_size(size), 1);
        EXPECT_EQ(size[0], 48u);
        EXPECT_EQ(size[1], 24u);

        g.picture_pass(&ex, g.tone, ID_TAA_OUT);
        vk_fsr3_note(&ex);
        EXPECT_EQ(ex.fsr3_armed, 0);
        EXPECT_EQ(F.stage, STAGE_TONED);
        EXPECT_EQ(F.tone_addr, g.tone.mem);

        g.picture_pass(&ex, g.out, ID_TONE);
        vk_fsr3_note(&ex);
        EXPECT_EQ(ex.fsr3_armed, VK_FSR3_UPSCALE);
        EXPECT_EQ(F.stage, STAGE_NONE);
        EXPECT_EQ(F.misses, 0);
        EXPECT_EQ(F.ow, OUT_W);
        EXPECT_EQ(F.oh, OUT_H);
        fresh();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(said(r), "vk: FSR 3.1.4 built into the game (neither "), 1u) << said(r);
}

namespace
{

// The three passes in turn; the stretch pass's arming.
int chain(const Game &g, VkExec *ex, uint32_t pass_w = PASS_W)
{
    g.scene_pass(ex);
    ex->pass_w = pass_w;
    vk_fsr3_note(ex);
    g.picture_pass(ex, g.tone, ID_TAA_OUT);
    vk_fsr3_note(ex);
    g.picture_pass(ex, g.out, ID_TONE);
    vk_fsr3_note(ex);
    return ex->fsr3_armed;
}

} // namespace

// A new ZYQ_FSR_VERSION remakes the context and the output images at the next stretch pass and
// keeps the input images; a TAA pass of another size frees everything, and the next stretch pass
// makes the outputs and the context again.
TEST(VkFsr3Threads, RebuildsOnAVersionOrSizeChange)
{
    ChildResult r = run_on_device({{"ZYQ_FSR3", "1"}, {"ZYQ_FSR_VERSION", "auto"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        Game g;
        static VkExec ex;
        ASSERT_EQ(chain(g, &ex), VK_FSR3_UPSCALE);
        EXPECT_STREQ(F.pinned, "auto");
        VkImage colour = F.img[IMG_COLOUR][0];
        uint32_t gen = images_gen;
        EXPECT_EQ(chain(g, &ex), VK_FSR3_UPSCALE);
        EXPECT_EQ(images_gen, gen) << "nothing changed";
        cfg_set("ZYQ_FSR_VERSION", "3");
        EXPECT_EQ(chain(g, &ex), VK_FSR3_UPSCALE);
        EXPECT_STREQ(F.pinned, "3");
        EXPECT_EQ(images_gen, gen + 1);
        EXPECT_EQ(F.img[IMG_COLOUR][0], colour) << "the input images stay";
        EXPECT_EQ(F.builtin_ctx, 1);

        g.scene_pass(&ex);
        ex.pass_w = PASS_W / 2;
        vk_fsr3_note(&ex);
        EXPECT_EQ(F.w, PASS_W / 2);
        EXPECT_EQ(F.ow, 0u);
        EXPECT_EQ(F.builtin_ctx, 0);
        EXPECT_EQ(F.img[IMG_OUT][0], VK_NULL_HANDLE);
        EXPECT_EQ(chain(g, &ex, PASS_W / 2), VK_FSR3_UPSCALE);
        EXPECT_EQ(F.ow, OUT_W);
        EXPECT_EQ(F.builtin_ctx, 1);
        fresh();
        EXPECT_EQ(vk_ffx_live(), 0);
    });
    EXPECT_TRUE(ran_clean(r));
}

// Passes that are not the game's TAA pass, and TAA passes whose inputs do not fit, are left to
// the game; the views of the inputs are kept even then. A render size above the input images is
// clamped to them; one above the scene texture leaves the pass to the game.
TEST(VkFsr3Threads, ScenePassEdgeCases)
{
    ChildResult r = run_on_device({{"ZYQ_FSR3", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        Game g;
        static VkExec ex;
        struct Case {
            const char *name;
            void (*change)(Game &g, VkExec *ex);
            int armed;
        };
        static const Case cases[] = {
            {"a depth target", [](Game &g, VkExec *ex) { ex->depth = Game::target(g.depth); }, 0},
            {"formats in another order",
             [](Game &, VkExec *ex) {
                 ex->pass_color[0] = VK_FORMAT_R16_SFLOAT;
                 ex->pass_color[3] = VK_FORMAT_B10G11R11_UFLOAT_PACK32;
             },
             0},
            {"six targets", [](Game &, VkExec *ex) { ex->pass_ncolor = 6; }, 0},
            {"motion of RGBA8", [](Game &, VkExec *ex) { ex->tex[1][4] = ID_MOTION_RGBA8; }, 0},
            {"no depth texture", [](Game &, VkExec *ex) { ex->tex[1][7] = 0; }, 0},
            {"a scene texture smaller than the render size",
             [](Game &, VkExec *ex) { ex->tex[1][0] = ID_SMALL_SCENE; }, 0},
            {"a render size above the inputs", [](Game &g, VkExec *) { g.camera(200, 100); },
             VK_FSR3_RESOLVE},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            g.camera(48, 24);
            g.scene_pass(&ex);
            c.change(g, &ex);
            vk_fsr3_note(&ex);
            EXPECT_EQ(ex.fsr3_armed, c.armed);
            EXPECT_EQ(F.stage, c.armed ? STAGE_RESOLVED : STAGE_NONE);
            fresh();
        }
        g.camera(200, 100);
        g.scene_pass(&ex);
        vk_fsr3_note(&ex);
        EXPECT_EQ(F.rw, PASS_W);
        EXPECT_EQ(F.rh, PASS_H);
        fresh();
        // The motion view is kept though the depth is missing.
        g.camera(48, 24);
        g.scene_pass(&ex);
        ex.tex[1][7] = 0;
        vk_fsr3_note(&ex);
        EXPECT_EQ(F.in[0], VK_NULL_HANDLE);
        EXPECT_NE(F.in[1], VK_NULL_HANDLE);
        fresh();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Uniform data the camera cannot come from leaves the frame to the game with one message; an
// unreadable vertex block only costs the field of view.
TEST(VkFsr3Threads, UnusableUniformsSkipOnce)
{
    ChildResult r = run_on_device({{"ZYQ_FSR3", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        Game g;
        static VkExec ex;
        for (float far : {0.0f, -1.0f}) {
            g.camera(48, 24);
            g.frag[22] = far;
            g.scene_pass(&ex);
            vk_fsr3_note(&ex);
            EXPECT_EQ(ex.fsr3_armed, 0);
        }
        g.camera(48, 24);
        g.scene_pass(&ex);
        ex.ubo[1][1].size = 64;
        vk_fsr3_note(&ex);
        EXPECT_EQ(ex.fsr3_armed, 0);
        g.scene_pass(&ex);
        ex.ubo[0][0].size = 16;
        vk_fsr3_note(&ex);
        EXPECT_EQ(ex.fsr3_armed, VK_FSR3_RESOLVE);
        EXPECT_NEAR(F.fov, 0.7853982f, 1e-7);
        fresh();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(said(r), "vk: FSR skipped, the game's own picture stays: the resolve's "
                                "uniform block is not readable"),
              1u)
        << said(r);
}

// With no chain ever completed, the ninth TAA pass in a row finds the eighth incomplete chain and
// turns FSR 3 off; a completed chain starts the count again.
TEST(VkFsr3Threads, EightIncompleteChainsTurnItOff)
{
    ChildResult r = run_on_device({{"ZYQ_FSR3", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        Game g;
        static VkExec ex;
        for (int i = 1; i <= 8; i++) {
            g.scene_pass(&ex);
            vk_fsr3_note(&ex);
            EXPECT_EQ(ex.fsr3_armed, VK_FSR3_RESOLVE) << "pass " << i;
        }
        EXPECT_EQ(F.misses, 7);
        g.picture_pass(&ex, g.tone, ID_TAA_OUT);
        vk_fsr3_note(&ex);
        g.picture_pass(&ex, g.out, ID_TONE);
        vk_fsr3_note(&ex);
        EXPECT_EQ(F.misses, 0) << "the completed chain";
        for (int i = 1; i <= 9; i++) {
            g.scene_pass(&ex);
            vk_fsr3_note(&ex);
            EXPECT_EQ(ex.fsr3_armed, i < 9 ? VK_FSR3_RESOLVE : 0) << "pass " << i;
        }
        EXPECT_EQ(F.ok, 0);
        g.scene_pass(&ex);
        vk_fsr3_note(&ex);
        EXPECT_EQ(ex.fsr3_armed, 0) << "off for good";
        fresh();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(said(r),
                       "vk: FSR off: the tone map or the stretch to the output size was not found"),
              1u)
        << said(r);
}

// The scene size is kept while FSR 3 is off, and only for a render size within the pass.
TEST(VkFsr3Threads, SceneSizeWithFsrOff)
{
    ChildResult r = run_on_device({{"ZYQ_FSR3", "0"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        Game g;
        static VkExec ex;
        g.camera(40, 20);
        g.scene_pass(&ex);
        vk_fsr3_note(&ex);
        EXPECT_EQ(ex.fsr3_armed, 0);
        EXPECT_EQ(F.tried, 0) << "no setup while off";
        unsigned size[2];
        ASSERT_EQ(vk_scene_size(size), 1);
        EXPECT_EQ(size[0], 40u);
        EXPECT_EQ(size[1], 20u);
        g.camera(65, 20);
        g.scene_pass(&ex);
        vk_fsr3_note(&ex);
        ASSERT_EQ(vk_scene_size(size), 1);
        EXPECT_EQ(size[0], 40u) << "a width above the pass keeps the last size";
    });
    EXPECT_TRUE(ran_clean(r));
}

// With the game's TAA off through the jitter patch, the TAA pass is armed for the plain copy of
// the unresolved scene, and the patch page holds centred samples.
TEST(VkFsr3Threads, TheBypassOfTheGamesTaa)
{
    ChildResult r = run_on_device({{"ZYQ_GAME_TAA", "0"}, {"ZYQ_FSR3", "1"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        ASSERT_GE(rt_patch_add("zyqjit", 1), 0);
        vk_fsr3_jitter_init();
        ASSERT_EQ(vk_scene_aa_off(), 1);
        const float *pairs = (const float *)(rt_patch_page() + 0xC08);
        for (int i = 0; i < 160; i++)
            ASSERT_EQ(pairs[i], 0.5f) << i;
        Game g;
        static VkExec ex;
        g.scene_pass(&ex);
        vk_fsr3_note(&ex);
        EXPECT_EQ(ex.fsr3_armed, VK_FSR3_BYPASS);
        EXPECT_EQ(unfiltered.image, vk_texture_get(&g.scene)->image);
        EXPECT_EQ(unfiltered.w, 48u);
        EXPECT_EQ(unfiltered.h, 24u);
        EXPECT_EQ(F.tried, 0) << "no upscaler with the TAA bypassed";
        g.scene_pass(&ex);
        ex.fbl_mask = 1u << 4;
        vk_fsr3_note(&ex);
        EXPECT_EQ(ex.fsr3_armed, 0) << "the TAA output in a feedback loop";
        g.scene_pass(&ex, ID_SMALL_SCENE);
        vk_fsr3_note(&ex);
        EXPECT_EQ(ex.fsr3_armed, 0) << "a scene texture smaller than the render size";
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(said(r), "vk: game temporal AA off; centered camera samples, AMD FSR temporal "
                             "upscaling disabled"))
        << said(r);
    EXPECT_EQ(count_of(said(r), "vk: game TAA bypass 48x24, camera jitter 0.25 -0.125"), 1u)
        << said(r);
}

// Without the patch set the game's TAA stays, said only when it was to go.
TEST(VkFsr3, TheJitterPatchUnavailable)
{
    for (const char *taa : {"0", "1"}) {
        ChildResult r = run_with_settings({{"ZYQ_GAME_TAA", taa}}, [] {
            vk_fsr3_jitter_init();
            exit(vk_scene_aa_off());
        });
        EXPECT_EQ(r.status, 0) << taa;
        EXPECT_EQ(has(said(r), "vk: game TAA stays on: its camera jitter patch is unavailable"),
                  taa[0] == '0')
            << said(r);
    }
}

namespace
{

const size_t SCENE_BYTES = (size_t)PASS_W * PASS_H * 4;

// The TAA pass armed and its work recorded inside a real replay: the TAA output then holds the
// scene's texels within the render size and its own outside. With rebuild, a second TAA pass of
// another size in the same submission rebuilds the images the first one's work names.
void resolve_in_replay(int want_armed, bool rebuild)
{
    ASSERT_EQ(vk_init(), 1);
    Game g;
    std::vector<uint8_t> scene = pattern(SCENE_BYTES, 7), out = pattern(SCENE_BYTES, 9);
    store_level(g.scene, 0, 0, {PASS_W, PASS_H, 1}, scene);
    store_level(g.taa_out, 0, 0, {PASS_W, PASS_H, 1}, out);
    uint64_t value = replay_inside([&](VkExec *ex) {
        g.scene_state(ex);
        vk_fsr3_note(ex);
        EXPECT_EQ(ex->fsr3_armed, want_armed);
        vk_fsr3_resolve(ex);
        EXPECT_EQ(ex->fsr3_armed, 0);
        if (!rebuild)
            return;
        g.camera(24, 12);
        g.scene_state(ex);
        ex->pass_w = PASS_W / 2;
        ex->pass_h = PASS_H / 2;
        vk_fsr3_note(ex);
        EXPECT_EQ(F.w, PASS_W / 2) << "the images were made anew";
        vk_fsr3_resolve(ex);
    });
    ASSERT_EQ(vk_sync_fence_wait(value, 60000000000ull), 1);
    std::vector<uint8_t> got = image_level(vk_texture_get(&g.taa_out), 0, 0, SCENE_BYTES);
    int wrong = 0;
    for (uint32_t y = 0; y < PASS_H; y++)
        for (uint32_t x = 0; x < PASS_W; x++) {
            size_t i = ((size_t)y * PASS_W + x) * 4;
            const std::vector<uint8_t> &want = x < 48 && y < 24 ? scene : out;
            wrong += memcmp(&got[i], &want[i], 4) != 0;
        }
    EXPECT_EQ(wrong, 0);
    vk_fsr3_release();
    vk_sync_shutdown();
}

} // namespace

TEST(VkFsr3Threads, TheResolveCopiesTheSceneOverTheTaaOutput)
{
    EXPECT_TRUE(ran_clean(
        run_on_device({{"ZYQ_FSR3", "1"}}, [] { resolve_in_replay(VK_FSR3_RESOLVE, false); })));
}

// Images the recording already names are rebuilt without being destroyed under it.
TEST(VkFsr3Threads, ImagesRebuiltWithinOneSubmission)
{
    EXPECT_TRUE(ran_clean(
        run_on_device({{"ZYQ_FSR3", "1"}}, [] { resolve_in_replay(VK_FSR3_RESOLVE, true); })));
}

TEST(VkFsr3Threads, TheBypassCopiesTheUnresolvedScene)
{
    EXPECT_TRUE(ran_clean(run_on_device({{"ZYQ_FSR3", "1"}, {"ZYQ_GAME_TAA", "0"}}, [] {
        ASSERT_GE(rt_patch_add("zyqjit", 1), 0);
        vk_fsr3_jitter_init();
        resolve_in_replay(VK_FSR3_BYPASS, false);
    })));
}

namespace
{

// The whole chain inside a real replay, each armed pass's work recorded at its end: the stretch
// pass's target then holds the tone map's flat colour upscaled, and the frame record describes
// the upscale. With feedback, the stretch pass's target is in a feedback loop: nothing is recorded
// and the game's picture stays.
void chain_in_replay(bool feedback)
{
    ASSERT_EQ(vk_init(), 1);
    Game g;
    std::vector<uint8_t> tone(SCENE_BYTES), out = pattern((size_t)OUT_W * OUT_H * 4, 3);
    for (size_t i = 0; i < tone.size(); i += 4)
        memcpy(&tone[i], "\x40\x80\xC0\xFF", 4);
    store_level(g.tone, 0, 0, {PASS_W, PASS_H, 1}, tone);
    store_level(g.out, 0, 0, {OUT_W, OUT_H, 1}, out);
    uint64_t recorded = 0;
    uint64_t value = replay_inside([&](VkExec *ex) {
        g.scene_state(ex);
        vk_fsr3_note(ex);
        vk_fsr3_resolve(ex);
        VkExec picture;
        g.picture_pass(&picture, g.tone, ID_TAA_OUT);
        vk_fsr3_note(&picture);
        g.picture_pass(&picture, g.out, ID_TONE);
        vk_fsr3_note(&picture);
        ASSERT_EQ(picture.fsr3_armed, VK_FSR3_UPSCALE);
        ex->pass_ncolor = 1;
        ex->color[0] = picture.color[0];
        ex->fbl_mask = feedback ? 1u : 0u;
        ex->fsr3_armed = VK_FSR3_UPSCALE;
        uint64_t before = ex->recorded;
        __atomic_store_n(&gfx_counters.frames, 10, __ATOMIC_RELAXED);
        vk_fsr3_resolve(ex);
        recorded = ex->recorded - before;
        if (feedback)
            return;
        // The next frame's upscale measures its time; one after a gap of three frames resets.
        EXPECT_FLOAT_EQ(FR.frame_ms, 16.7f) << "the first upscale resets";
        usleep(2000);
        for (uint64_t frames : {11, 14}) {
            __atomic_store_n(&gfx_counters.frames, frames, __ATOMIC_RELAXED);
            ex->fsr3_armed = VK_FSR3_UPSCALE;
            vk_fsr3_resolve(ex);
            if (frames == 11) {
                EXPECT_GE(FR.frame_ms, 2.0f);
                EXPECT_LT(FR.frame_ms, 16000.0f);
            } else {
                EXPECT_FLOAT_EQ(FR.frame_ms, 16.7f) << "after a gap";
            }
        }
    });
    ASSERT_EQ(vk_sync_fence_wait(value, 60000000000ull), 1);
    EXPECT_EQ(recorded, 8u);
    std::vector<uint8_t> got = image_level(vk_texture_get(&g.out), 0, 0, (size_t)OUT_W * OUT_H * 4);
    if (feedback) {
        EXPECT_EQ(first_difference(got, out), -1) << "the game's picture stays";
        EXPECT_EQ(FR.valid, 0);
    } else {
        int wrong = 0;
        for (size_t i = 0; i < got.size(); i += 4)
            wrong += abs(got[i] - 0x40) > 1 || abs(got[i + 1] - 0x80) > 1 ||
                     abs(got[i + 2] - 0xC0) > 1 || got[i + 3] != 0xFF;
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(FR.valid, 1);
        EXPECT_EQ(FR.fresh, 1);
        EXPECT_EQ(FR.gen, images_gen);
        EXPECT_EQ(FR.hudless, F.img[IMG_OUT][F.par]);
        EXPECT_EQ(FR.depth, F.img[IMG_DEPTH][F.par]);
        EXPECT_EQ(FR.rw, 48u);
        EXPECT_EQ(FR.rh, 24u);
        EXPECT_EQ(FR.ow, OUT_W);
        EXPECT_EQ(FR.oh, OUT_H);
        EXPECT_FLOAT_EQ(FR.jitter[0], -12.0f);
    }
    vk_fsr3_release();
    EXPECT_EQ(FR.valid, 0);
    EXPECT_EQ(vk_ffx_live(), 0);
    vk_sync_shutdown();
}

} // namespace

TEST(VkFsr3Threads, TheStretchPassIsReplacedByTheUpscale)
{
    ChildResult r = run_on_device({{"ZYQ_FSR3", "1"}}, [] { chain_in_replay(false); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(said(r), "vk: FSR 3.1.4 upscales 48x24 to 96x48: near 0.1 far 1000, fov 57.3 "
                             "degrees, jitter -12.000 -3.000"))
        << said(r);
}

TEST(VkFsr3Threads, AStretchTargetInAFeedbackLoopKeepsTheGamesPicture)
{
    EXPECT_TRUE(ran_clean(run_on_device({{"ZYQ_FSR3", "1"}}, [] { chain_in_replay(true); })));
}

TEST(VkFsr3, HaltonPairs)
{
    const struct {
        uint32_t i;
        float x, y;
    } rows[] = {
        {1, 0.5f, 1.0f / 3},   {2, 0.25f, 2.0f / 3},  {3, 0.75f, 1.0f / 9},
        {4, 0.125f, 4.0f / 9}, {5, 0.625f, 7.0f / 9}, {80, 0.0390625f, 80.0f / 81},
    };
    for (const auto &row : rows) {
        EXPECT_NEAR(fsr3_halton(row.i, 2), row.x, 1e-6) << row.i;
        EXPECT_NEAR(fsr3_halton(row.i, 3), row.y, 1e-6) << row.i;
    }
}

TEST(VkFsr3, JitterControlWord)
{
    const struct {
        uint32_t rw, ow;
        int live;
        uint64_t phases; // 0: the word is 0
    } rows[] = {
        {1280, 1920, 1, 18}, {1920, 1920, 1, 8}, {1280, 3840, 1, 72}, {640, 3840, 1, 72},
        {2560, 1920, 1, 8},  {1280, 1920, 0, 0}, {0, 1920, 1, 0},     {1280, 0, 1, 0},
    };
    for (const auto &row : rows) {
        uint64_t want = row.phases ? row.phases << 32 | 0xFFFFFFFFu : 0;
        EXPECT_EQ(fsr3_jitter_control(row.rw, row.ow, row.live), want) << row.rw << " " << row.ow;
    }
}

TEST(VkFsr3, LodBiasOfTheUpscaleRatio)
{
    const struct {
        uint32_t rw, ow;
        int key;
        float bias;
    } rows[] = {
        {1280, 1920, 1, -0.5f},  {1280, 1920, 2, -1.5f}, {1280, 1920, 0, 0.0f},
        {1280, 1920, 7, -1.5f},  {1920, 1920, 1, 0.0f},  {960, 1920, 1, -1.0f},
        {1600, 1920, 1, -0.25f}, {0, 1920, 1, 0.0f},
    };
    for (const auto &row : rows)
        EXPECT_EQ(fsr3_lod_bias(row.rw, row.ow, row.key), row.bias)
            << row.rw << " " << row.ow << " " << row.key;
}

// The frame end takes the record once (then it is no longer fresh) and writes the patch word for
// the coming frame; a record shown after the images were rebuilt is not valid, and neither is
// one that was shown before the rebuild.
TEST(VkFsr3, TheFrameRecordHandOver)
{
    ChildResult r = run_with_settings({{"ZYQ_GAME_TAA", "1"}, {"ZYQ_FSR_MIP_BIAS", "1"}}, [] {
        ASSERT_GE(rt_patch_add("zyqjit", 1), 0);
        vk_fsr3_jitter_init();
        const uint64_t *word = (const uint64_t *)(rt_patch_page() + 0xC00);
        const float *pairs = (const float *)(rt_patch_page() + 0xC08);
        EXPECT_EQ(pairs[0], 0.5f);
        EXPECT_NEAR(pairs[1], 1.0f / 3, 1e-7);
        EXPECT_NEAR(pairs[158], fsr3_halton(80, 2), 1e-7);
        VkFsrFrame out;
        vk_fsr3_frame_take(&out);
        EXPECT_EQ(*word, 0u) << "no upscaled scene";
        FR = {};
        FR.valid = FR.fresh = 1;
        FR.gen = images_gen;
        FR.rw = 1280;
        FR.ow = 1920;
        uint32_t samplers = vk_sampler_gen();
        vk_fsr3_frame_take(&out);
        EXPECT_EQ(*word, 18ull << 32 | 0xFFFFFFFFu);
        EXPECT_NE(vk_sampler_gen(), samplers) << "the bias of -0.5";
        EXPECT_EQ(out.fresh, 1);
        EXPECT_EQ(FR.fresh, 0);
        vk_fsr3_frame_take(&out);
        EXPECT_EQ(*word, 0u) << "the record is no longer fresh";

        vk_fsr3_frame_show(&out);
        VkFsrFrame got;
        EXPECT_EQ(vk_fsr3_frame_get(&got), 1);
        EXPECT_EQ(got.ow, 1920u);
        fsr3_images_changed();
        EXPECT_EQ(vk_fsr3_frame_get(&got), 0) << "shown before the rebuild";
        vk_fsr3_frame_show(&out);
        EXPECT_EQ(FR_shown.valid, 0) << "shown after the rebuild";
        EXPECT_EQ(vk_fsr3_frame_get(&got), 0);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << said(r);
}

namespace
{

const uint32_t IN_W = 20, IN_H = 12, RW = 13, RH = 9;

// An image of the test's own with its view, filled from texels and left in the general layout.
struct Input {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation alloc = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

void whole_layout(VkCommandBuffer cb, VkImage img, VkImageAspectFlags aspect, VkImageLayout from,
                  VkImageLayout to)
{
    VkImageMemoryBarrier2 b = {};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    VkDependencyInfo dep = {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
}

// Copies texels into the image, from layout `from` to layout `to`.
void upload(VkImage img, VkImageAspectFlags aspect, uint32_t w, uint32_t h, const void *texels,
            size_t bytes, VkImageLayout from, VkImageLayout to)
{
    GpuBuffer b = gpu_host_buffer(bytes);
    ASSERT_NE(b.ptr, nullptr);
    memcpy(b.ptr, texels, bytes);
    vmaFlushAllocation(vk_ctx()->vma, b.alloc, 0, VK_WHOLE_SIZE);
    EXPECT_TRUE(gpu_run([&](VkCommandBuffer cb) {
        whole_layout(cb, img, aspect, from, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy r = {};
        r.imageSubresource = {aspect, 0, 0, 1};
        r.imageExtent = {w, h, 1};
        vkCmdCopyBufferToImage(cb, b.buffer, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
        whole_layout(cb, img, aspect, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, to);
    }));
    gpu_buffer_free(b);
}

std::vector<uint8_t> download(VkImage img, uint32_t w, uint32_t h, size_t texel,
                              VkImageLayout layout)
{
    GpuBuffer b = gpu_host_buffer((VkDeviceSize)w * h * texel);
    EXPECT_TRUE(gpu_run([&](VkCommandBuffer cb) {
        whole_layout(cb, img, VK_IMAGE_ASPECT_COLOR_BIT, layout,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy r = {};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b.buffer, 1, &r);
    }));
    vmaInvalidateAllocation(vk_ctx()->vma, b.alloc, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> out(b.ptr, b.ptr + (size_t)w * h * texel);
    gpu_buffer_free(b);
    return out;
}

Input input(VkFormat format, VkImageAspectFlags aspect, uint32_t usage)
{
    VkCtx *c = vk_ctx();
    VkImageCreateInfo ii = {};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {IN_W, IN_H, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    Input in;
    EXPECT_EQ(vmaCreateImage(c->vma, &ii, &ai, &in.image, &in.alloc, NULL), VK_SUCCESS);
    VkImageViewCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = in.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    EXPECT_EQ(vkCreateImageView(c->device, &vi, NULL, &in.view), VK_SUCCESS);
    return in;
}

void input_free(Input &in)
{
    vkDestroyImageView(vk_ctx()->device, in.view, NULL);
    vmaDestroyImage(vk_ctx()->vma, in.image, in.alloc);
}

uint32_t packed_motion(uint32_t x, uint32_t y)
{
    uint32_t r = (x * 97 + 5) % 1024, g = (y * 211 + 3) % 1024, a = (x + 2 * y) % 4;
    return r | g << 10 | 7u << 20 | a << 30;
}

const uint32_t SENTINEL_BITS = 0x7F7F7F7Fu; // a depth no input gives
const uint16_t SENTINEL_HALF = 0x5140;      // 42.0

} // namespace

// The preparation pass within the render size: depth copied, motion unpacked from the game's
// squared, sign-coded components and scaled to render pixels with x negated; the pixels outside
// the render size keep what they held.
TEST(VkFsr3Threads, ThePreparationPassWritesTheUpscalersInputs)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        ASSERT_EQ(fsr3_init(c), 1);
        ASSERT_EQ(fsr3_ensure_input(c, IN_W, IN_H), 1);
        Input depth = input(VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, 0);
        Input motion = input(VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_IMAGE_ASPECT_COLOR_BIT, 0);
        std::vector<float> depths(IN_W * IN_H);
        std::vector<uint32_t> motions(IN_W * IN_H);
        for (uint32_t y = 0; y < IN_H; y++)
            for (uint32_t x = 0; x < IN_W; x++) {
                depths[y * IN_W + x] = (float)(x + 1) / 64.0f + (float)y / 4096.0f;
                motions[y * IN_W + x] = packed_motion(x, y);
            }
        upload(depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, IN_W, IN_H, depths.data(), depths.size() * 4,
               VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        upload(motion.image, VK_IMAGE_ASPECT_COLOR_BIT, IN_W, IN_H, motions.data(),
               motions.size() * 4, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        F.par = 1;
        std::vector<uint32_t> depth_fill(IN_W * IN_H, SENTINEL_BITS);
        std::vector<uint16_t> motion_fill(IN_W * IN_H * 4, SENTINEL_HALF);
        upload(F.img[IMG_DEPTH][1], VK_IMAGE_ASPECT_COLOR_BIT, IN_W, IN_H, depth_fill.data(),
               depth_fill.size() * 4, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        upload(F.img[IMG_MOTION][1], VK_IMAGE_ASPECT_COLOR_BIT, IN_W, IN_H, motion_fill.data(),
               motion_fill.size() * 2, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        F.in[0] = depth.view;
        F.in[1] = motion.view;
        F.rw = RW;
        F.rh = RH;
        F.to_pixels[0] = 2.0f;
        F.to_pixels[1] = -3.0f;
        ASSERT_TRUE(gpu_run([](VkCommandBuffer cb) {
            fsr3_record_prep(cb);
            fsr3_record_prep_done(cb);
        }));
        std::vector<uint8_t> d =
            download(F.img[IMG_DEPTH][1], IN_W, IN_H, 4, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        std::vector<uint8_t> m =
            download(F.img[IMG_MOTION][1], IN_W, IN_H, 8, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        int wrong = 0;
        for (uint32_t y = 0; y < IN_H; y++)
            for (uint32_t x = 0; x < IN_W; x++) {
                size_t i = y * IN_W + x;
                uint32_t dbits;
                memcpy(&dbits, &d[i * 4], 4);
                const uint16_t *mv = (const uint16_t *)&m[i * 8];
                bool inside = x < RW && y < RH;
                if (!inside) {
                    wrong += dbits != SENTINEL_BITS || mv[0] != SENTINEL_HALF;
                    continue;
                }
                float dv;
                memcpy(&dv, &dbits, 4);
                uint32_t p = motions[i];
                float mr = (float)(p & 1023) / 1023, mg = (float)(p >> 10 & 1023) / 1023;
                uint32_t s = p >> 30;
                float mx = (s & 1 ? 1.0f : -1.0f) * mr * mr, my = (s & 2 ? 1.0f : -1.0f) * mg * mg;
                float want_x = -mx * 2.0f, want_y = my * -3.0f;
                float got_x = fsr3_half_value(mv[0]), got_y = fsr3_half_value(mv[1]);
                if (dv != depths[i] || fabsf(got_x - want_x) > 2e-3f ||
                    fabsf(got_y - want_y) > 4e-3f || mv[2] != 0 || mv[3] != 0) {
                    if (wrong++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << ": depth " << dv << " of "
                                      << depths[i] << ", motion " << got_x << " " << got_y << " of "
                                      << want_x << " " << want_y;
                }
            }
        EXPECT_EQ(wrong, 0);
        input_free(depth);
        input_free(motion);
        vk_fsr3_release();
    });
    EXPECT_TRUE(ran_clean(r));
}

// A motion texel with alpha 0 gives negative x and y before the x negation.
TEST(VkFsr3, MotionSignsOfAlphaZero)
{
    EXPECT_EQ(packed_motion(0, 0) >> 30, 0u);
    EXPECT_EQ(packed_motion(1, 0) >> 30, 1u);
    EXPECT_EQ(packed_motion(0, 1) >> 30, 2u);
    EXPECT_EQ(packed_motion(1, 1) >> 30, 3u);
}

// The alpha pass makes the output opaque within the output size and leaves the rest.
TEST(VkFsr3Threads, TheAlphaPassMakesTheOutputOpaque)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        ASSERT_EQ(fsr3_init(c), 1);
        F.par = 0;
        ASSERT_EQ(fsr3_make_image(c, IMG_OUT, 0, IN_W, IN_H), 1);
        std::vector<uint16_t> px(IN_W * IN_H * 4);
        for (size_t i = 0; i < px.size(); i += 4) {
            px[i] = (uint16_t)(0x3000 + i); // small positive values
            px[i + 1] = 0x3800;             // 0.5
            px[i + 2] = 0xB400;             // -0.25
            px[i + 3] = 0x3400;             // 0.25
        }
        upload(F.img[IMG_OUT][0], VK_IMAGE_ASPECT_COLOR_BIT, IN_W, IN_H, px.data(), px.size() * 2,
               VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        F.ow = RW;
        F.oh = RH;
        ASSERT_TRUE(gpu_run([](VkCommandBuffer cb) { fsr3_record_alpha(cb); }));
        std::vector<uint8_t> got =
            download(F.img[IMG_OUT][0], IN_W, IN_H, 8, VK_IMAGE_LAYOUT_GENERAL);
        const uint16_t *g = (const uint16_t *)got.data();
        int wrong = 0;
        for (uint32_t y = 0; y < IN_H; y++)
            for (uint32_t x = 0; x < IN_W; x++) {
                size_t i = ((size_t)y * IN_W + x) * 4;
                uint16_t alpha = x < RW && y < RH ? 0x3C00 : 0x3400;
                wrong += g[i] != px[i] || g[i + 1] != px[i + 1] || g[i + 2] != px[i + 2] ||
                         g[i + 3] != alpha;
            }
        EXPECT_EQ(wrong, 0);
        vk_fsr3_release();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(VkFsr3, BothPassesAreValidSpirv)
{
    const uint8_t *prep = (const uint8_t *)fsr3_prep_spv, *alpha = (const uint8_t *)fsr3_alpha_spv;
    EXPECT_TRUE(spirv_valid(std::vector<uint8_t>(prep, prep + sizeof fsr3_prep_spv)));
    EXPECT_TRUE(spirv_valid(std::vector<uint8_t>(alpha, alpha + sizeof fsr3_alpha_spv)));
}

// The probe's read-back: half-precision values, subnormals included, infinity and NaN as 1 with
// their sign; the means, and the worst deviation with the last pixel at which it rose.
TEST(VkFsr3Probe, TheFlatColourComparison)
{
    EXPECT_EQ(fsr3_half_value(0x3C00), 1.0f);
    EXPECT_EQ(fsr3_half_value(0xB800), -0.5f);
    EXPECT_EQ(fsr3_half_value(0x0001), ldexpf(1.0f, -24));
    EXPECT_EQ(fsr3_half_value(0x7C00), 1.0f);
    EXPECT_EQ(fsr3_half_value(0xFE00), -1.0f);
    const size_t n = 1920 * 1080;
    std::vector<uint16_t> px(n * 4);
    for (size_t i = 0; i < n; i++) {
        px[i * 4] = 0x3400;     // 0.25
        px[i * 4 + 1] = 0x3800; // 0.5
        px[i * 4 + 2] = 0x3A00; // 0.75
        px[i * 4 + 3] = 0x3C00;
    }
    double mean[3];
    float worst;
    long at;
    fsr3_flat_compare(px.data(), n, mean, &worst, &at);
    EXPECT_EQ(mean[0], 0.25);
    EXPECT_EQ(mean[1], 0.5);
    EXPECT_EQ(mean[2], 0.75);
    EXPECT_EQ(worst, 0.0f);
    EXPECT_EQ(at, 0);
    px[12345 * 4 + 2] = 0x3A80; // 0.8125, off by 0.0625
    px[99 * 4 + 1] = 0x3820;    // 0.515625, a smaller deviation earlier
    fsr3_flat_compare(px.data(), n, mean, &worst, &at);
    EXPECT_EQ(worst, 0.0625f);
    EXPECT_EQ(at, 12345);
    px[777 * 4] = 0x7E00; // NaN
    fsr3_flat_compare(px.data(), n, mean, &worst, &at);
    EXPECT_EQ(worst, 0.75f);
    EXPECT_EQ(at, 777);
}

// Setup that chose a provider on a device that can run FSR and then failed: the failure line,
// the module released, status 1.
TEST(VkFsr3ProbeThreads, AFailedSetupFailsTheProbe)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        F.tried = 1;
        F.l.api = API_BUILTIN;
        int status = probe_fsr();
        fflush(stdout);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(F.tried, 0) << "released";
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.out, "probe-fsr: the menu's check: FSR "));
    EXPECT_EQ(count_of(r.out, "probe-fsr: FAILED"), 1u) << r.out;
    EXPECT_TRUE(has(r.out, "probe-fsr: FAILED (FSR is here but its setup failed, see the vk: "
                           "lines)\n"))
        << r.out;
}

// An object of the built-in effects still alive after release fails the probe, though the
// picture matched: the leak line, status 1.
TEST(VkFsr3ProbeThreads, AnObjectLeftAliveFailsTheProbe)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        auto create = (PFN_vkCreateSampler)ffx_lookup(c->device, "vkCreateSampler");
        ASSERT_NE(create, nullptr);
        VkSamplerCreateInfo si = {};
        si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        VkSampler kept;
        ASSERT_EQ(create(c->device, &si, NULL, &kept), VK_SUCCESS);
        ASSERT_EQ(vk_ffx_live(), 1);
        int status = probe_fsr();
        fflush(stdout);
        EXPECT_EQ(status, 1);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    // The one message: the device went with the sampler still alive.
    EXPECT_EQ(count_of(r.err, "vk validation"), 1u) << r.err;
    EXPECT_TRUE(has(r.err, "VkSampler")) << r.err;
    EXPECT_TRUE(has(r.out, "probe-fsr: passed\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("probe-fsr: FAILED (1 objects of the built-in FSR are left)\n"))
        << r.out;
}

// Without a device that can start (push descriptors are part of what it needs) the probe fails
// at once.
TEST(VkFsr3ProbeThreads, WithoutADeviceTheProbeFails)
{
    ChildResult r =
        run_on_device({{"ZYQ_VK_HIDE_EXT", "VK_KHR_push_descriptor"}}, [] { exit(probe_fsr()); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(has(r.out, "probe-fsr: ")) << r.out;
}

// The probe as the program runs it on lavapipe with the validation layer on: the menu's check,
// the built-in effects' creation sweeps, the flat frames within the tolerance and nothing left.
TEST(VkFsr3ProbeThreads, TheProgramPassesOnLavapipe)
{
    ChildResult r = run_program({test_build_dir() + "/runtime/zyq", "--probe-fsr"},
                                {"ZYQ_VK_VALIDATION=1"}, "", 600);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("probe-fsr: the menu's check: FSR 1, FSR 4 0, frame generation "
                                  "2 (1 AMD's library, 2 built in)\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "probe-fsr: the built-in upscaler: ")) << r.out;
    EXPECT_TRUE(has(r.out, "probe-fsr: the built-in frame generation: ")) << r.out;
    EXPECT_TRUE(has(r.out, "probe-fsr: 3.1.4, 1280x720 -> 1920x1080, two flat frames 0.250 0.500 "
                           "0.750\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("probe-fsr: passed\n")) << r.out;
    EXPECT_FALSE(has(r.out, "FAILED")) << r.out;
    EXPECT_EQ(count_of(r.err, "vk validation"), 0u) << r.err;
}

// A rebuild of the images waits for a present pass that holds the present lock, and the frame
// record it may be reading is no longer valid once the rebuild has begun.
TEST(VkFsr3Threads, ARebuildWaitsForThePresentPass)
{
    EXPECT_TRUE(ran_clean(run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        ASSERT_EQ(fsr3_init(c), 1);
        ASSERT_EQ(fsr3_ensure_input(c, IN_W, IN_H), 1);
        FR = {};
        FR.valid = FR.fresh = 1;
        FR.gen = images_gen;
        VkFsrFrame taken;
        vk_fsr3_frame_take(&taken);
        vk_fsr3_frame_show(&taken);
        static int held, presented, seen_during;
        std::thread present([] {
            gfx_present_lock();
            __atomic_store_n(&held, 1, __ATOMIC_RELEASE);
            VkFsrFrame got;
            for (int i = 0; i < 20; i++) {
                seen_during += vk_fsr3_frame_get(&got);
                usleep(10000);
            }
            __atomic_store_n(&presented, 1, __ATOMIC_RELEASE);
            gfx_present_unlock();
        });
        while (!__atomic_load_n(&held, __ATOMIC_ACQUIRE))
            usleep(1000);
        ASSERT_EQ(fsr3_ensure_input(c, IN_W * 2, IN_H), 1);
        EXPECT_EQ(__atomic_load_n(&presented, __ATOMIC_ACQUIRE), 1);
        present.join();
        EXPECT_EQ(seen_during, 20) << "the pass kept its record to its end";
        VkFsrFrame got;
        EXPECT_EQ(vk_fsr3_frame_get(&got), 0);
        vk_fsr3_release();
    })));
}

// The upscale through AMD's library, which is not on our machines: the test program runs from a
// folder that holds our own stand-in for it (tests/runtime/ffx_fake_lib.cpp) under the loader's
// file name, and the stand-in notes the dispatch it is handed.
TEST(VkFsr3LibraryBeside, DISABLED_Upscale)
{
    ASSERT_EQ(vk_init(), 1);
    VkCtx *c = vk_ctx();
    ASSERT_EQ(fsr3_init(c), 1);
    EXPECT_EQ(F.l.api, API_LOADER);
    ASSERT_EQ(fsr3_ensure_input(c, IN_W, IN_H), 1);
    ASSERT_EQ(fsr3_ensure_output(c, IN_W * 2, IN_H * 2), 1);
    EXPECT_NE(F.ctx, nullptr);
    F.rw = RW;
    F.rh = RH;
    int dispatched = 0;
    EXPECT_TRUE(
        gpu_run([&](VkCommandBuffer cb) { dispatched = fsr3_dispatch_upscale(cb, 1, 16.7f); }));
    fprintf(stderr, "child: dispatched %d\n", dispatched);
    vk_fsr3_release();
    vk_shutdown();
}

TEST(VkFsr3Threads, TheUpscaleThroughAmdsLibrary)
{
    TempDir dir(true);
    std::filesystem::copy_file(test_ffx_lib(), dir / "amd_fidelityfx_loader_vk.dll");
    ChildResult r = run_test_case_from(dir.path(), "VkFsr3LibraryBeside.DISABLED_Upscale",
                                       {"ZYQ_VK_VALIDATION=1", "FAKE_FFX_PROVIDER=3.1.4"});
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "fake ffx: dispatch 0x10001\n")) << r.err;
    EXPECT_TRUE(has(r.err, "child: dispatched 1\n")) << r.err;
    EXPECT_TRUE(has(r.err, "fake ffx: destroy context\n")) << r.err;
}
