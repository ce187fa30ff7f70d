// Draws replayed from op streams on lavapipe with the validation layer on, with shaders the
// build's translator made from Maxwell programs: triangles, quads (converted and split),
// indexed draws with two- and one-byte indices and indirect indexed draws render into an image
// that is read back and compared with the picture expected of the scene, pixel by pixel. The render
// pass around the draws is the case's own: a clear op opens it on the case's image and a
// depth-clear op closes it and copies the image out, both through the replay's handler table.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvn_obj.h"
#include "runtime/tex.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_memory_internal.h"
#include "runtime/vk_rec.h"
#include "tests/support/draw_scene.h"
#include "tests/support/draw_target.h"
#include "tests/support/guest_stage.h"
#include "tests/support/guest_texture.h"
#include "tests/support/op_stream.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"

// The names of this file, apart from those of the other test files of its batch.
namespace vk_exec_draw_render_test
{

namespace
{

using namespace draw_target;
using namespace draw_scene;

// The translated program: two stages with their control sections telling the NVN stage.
struct Program {
    GuestStage vs = make_stage(GFX_STAGE_VS, PositionProgram);
    GuestStage fs;
    prog_t prog = {};
    explicit Program(const char *fragment = MagentaProgram, uint64_t serial = 7)
        : fs(make_stage(GFX_STAGE_FS, fragment))
    {
        put32(fs.ctl, 0x714, 1);
        prog.nstage = 2;
        prog.sd[0] = {(uint64_t)(uintptr_t)vs.code.data(), (uint64_t)(uintptr_t)vs.ctl.data()};
        prog.sd[1] = {(uint64_t)(uintptr_t)fs.code.data(), (uint64_t)(uintptr_t)fs.ctl.data()};
        prog.serial = serial;
    }
};

// Guest memory in a CPU-visible pool: the vertices, index lists and indirect arguments.
struct Geometry {
    uint64_t base = 0;
    pool_t pool = {};
    void init()
    {
        base = guest_heap(2 * MiB);
        pool = pool_at(base, 64 * KiB, VKM_CPU_CACHED);
        ASSERT_EQ(vk_pool_init(&pool), 1);
        put_vertices(guest(base));
        memcpy(guest(base + 0x100), BottomRight16, sizeof BottomRight16);
        memcpy(guest(base + 0x200), TopLeft8, sizeof TopLeft8);
        const uint32_t args[5] = {6, 1, 0, 0, 0}; // indices, instances, first, offset, base
        memcpy(guest(base + 0x300), args, sizeof args);
        memcpy(guest(base + 0x400), BottomRightQuad16, sizeof BottomRightQuad16);
    }
    void fini() { vk_pool_fini(&pool); }
};

Program program;

// The ops that bind the program and the vertex layout: attribute 0 three floats of stream 0.
OpStream &bind_program(OpStream &s, const Program &p, uint64_t vertices)
{
    p_bind_vattr va = {};
    va.n = 1;
    va.st[0] = 34u << VA_FMT;
    p_bind_vstream vs = {};
    vs.n = 1;
    vs.st[0] = {12, 0};
    p_bind_vbuf vb = {};
    vb.n = 1;
    vb.r[0] = {vertices, VERTEX_BYTES};
    return s.add(OP_BIND_PROGRAM, p_bind_program{(uint64_t)(uintptr_t)&p.prog, 0x3, 0})
        .add(OP_BIND_VATTR, va)
        .add(OP_BIND_VSTREAM, vs)
        .add(OP_BIND_VBUF, vb);
}

struct DrawCase {
    const char *name;
    std::function<void(OpStream &, uint64_t base)> draws;
    Picture expected;
    // Ops ahead of the pass (those that need a barrier, which the case's pass cannot take).
    std::function<void(OpStream &, uint64_t base)> before = nullptr;
};

void render_cases(const std::vector<DrawCase> &cases)
{
    ASSERT_EQ(vk_init(), 1);
    ASSERT_TRUE(target_make(draw_scene::SIZE));
    Geometry geo;
    geo.init();
    install();
    for (const DrawCase &c : cases) {
        OpStream s;
        s.add(OP_BEGIN);
        if (c.before)
            c.before(s, geo.base);
        s.add(OP_CLEAR_COLOR, p_clear_color{});
        bind_program(s, program, geo.base);
        c.draws(s, geo.base);
        s.add(OP_CLEAR_DS, p_clear_ds{}).add(OP_END);
        uint64_t h = s.handle();
        uint64_t v = vk_sync_submit(&h, 1);
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        vmaInvalidateAllocation(vk_ctx()->vma, target.out_alloc, 0, VK_WHOLE_SIZE);
        const std::vector<uint32_t> got(target.pixels,
                                        target.pixels + draw_scene::SIZE * draw_scene::SIZE);
        EXPECT_TRUE(same_picture(got, c.expected)) << c.name;
    }
    vk_sync_shutdown();
    geo.fini();
    target_free();
    vk_exec_draw_shutdown();
    vk_pipeline_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}

} // namespace

TEST(VkExecDrawRenderThreads, DrawsRenderTheirPixels)
{
    std::vector<DrawCase> cases = {
        {"nothing drawn", [](OpStream &, uint64_t) {}, Picture()},
        {"triangles of the top left quad's vertices",
         [](OpStream &s, uint64_t base) {
             p_draw_idx d = {4, 0, 6, 0, 0, 1, base + 0x200};
             s.add(OP_DRAW_IDX, d);
         },
         Picture().rect(TopLeft)},
        {"a quad of four vertices",
         [](OpStream &s, uint64_t) { s.add(OP_DRAW, p_draw{7, 0, 4, 0, 1}); },
         Picture().rect(TopLeft)},
        {"two quads of nine vertices",
         [](OpStream &s, uint64_t) { s.add(OP_DRAW, p_draw{7, 0, 9, 0, 1}); },
         Picture().rect(TopLeft).rect(BottomRight)},
        {"triangles from two-byte indices",
         [](OpStream &s, uint64_t base) {
             s.add(OP_DRAW_IDX, p_draw_idx{4, 1, 6, 0, 0, 1, base + 0x100});
         },
         Picture().rect(BottomRight)},
        {"an indexed quad",
         [](OpStream &s, uint64_t base) {
             s.add(OP_DRAW_IDX, p_draw_idx{7, 1, 4, 0, 0, 1, base + 0x400});
         },
         Picture().rect(BottomRight)},
        {"an indirect indexed draw",
         [](OpStream &s, uint64_t base) {
             s.add(OP_DRAW_IDX_IND, p_draw_idx_ind{4, 1, base + 0x100, base + 0x300});
         },
         Picture().rect(BottomRight)},
        {"a triangle list drawn directly",
         [](OpStream &s, uint64_t) { s.add(OP_DRAW, p_draw{4, 4, 3, 0, 1}); },
         Picture().triangle(BottomRightTriangle)},
    };
    ChildResult r = run_translating({}, [&] { render_cases(cases); });
    EXPECT_TRUE(ran_clean(r));
    // Once more with the savings checked: no step they save differs from the work.
    r = run_translating(saving_checks(), [&] { render_cases(cases); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk_exec: descriptor build skip check")) << r.err;
}

// With the split on, a quad of position-only vertices is drawn as a grid of triangles and covers
// the same pixels.
TEST(VkExecDrawRenderThreads, SplitQuadsCoverTheirQuad)
{
    std::vector<DrawCase> cases = {
        {"a split quad", [](OpStream &s, uint64_t) { s.add(OP_DRAW, p_draw{7, 0, 4, 0, 1}); },
         Picture().rect(TopLeft)},
        {"two split quads", [](OpStream &s, uint64_t) { s.add(OP_DRAW, p_draw{7, 0, 8, 0, 1}); },
         Picture().rect(TopLeft).rect(BottomRight)},
    };
    ChildResult r = run_translating({{"ZYQ_QUAD_SPLIT", "3"}}, [&] { render_cases(cases); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk: quad split: 1 quads of prog 7 into 18 triangles"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "vk: quad split: 2 quads of prog 7 into 36 triangles"), 1u);
}

// A dispatch of a translated compute program binds its pipeline and dispatches; a second one
// finds the pipeline bound. (Storage buffers reach compute programs through constant bank 0, which
// the binding half of the unit fills.)
TEST(VkExecDrawRenderThreads, DispatchesRecordTheirPipelineOnce)
{
    ChildResult r = run_translating({}, [] {
        ASSERT_EQ(vk_init(), 1);
        static GuestStage cs = make_stage(GFX_STAGE_CS, "EXIT\n");
        put32(cs.ctl, 0x714, 5);
        put32(cs.ctl, 0x748, 4);
        static prog_t prog = {};
        prog.nstage = 1;
        prog.sd[0] = {(uint64_t)(uintptr_t)cs.code.data(), (uint64_t)(uintptr_t)cs.ctl.data()};
        prog.serial = 9;
        static uint64_t recorded[2];
        static uint32_t dim;
        static int seen;
        seen = 0;
        vk_exec_handlers[OP_CLEAR_DS] = [](VkExec *ex, uint32_t, const void *) {
            recorded[seen++] = ex->recorded;
            dim = ex->c0_dim[0];
        };
        OpStream s;
        s.add(OP_BEGIN)
            .add(OP_BIND_PROGRAM, p_bind_program{(uint64_t)(uintptr_t)&prog, 0x20, 0})
            .add(OP_DISPATCH, p_dispatch{2, 1, 1, 0, 0})
            .add(OP_CLEAR_DS, p_clear_ds{})
            .add(OP_DISPATCH, p_dispatch{3, 1, 1, 0, 0})
            .add(OP_CLEAR_DS, p_clear_ds{})
            .add(OP_END);
        uint64_t h = s.handle();
        uint64_t dispatches = vk_exec_frame.dispatches;
        uint64_t v = vk_sync_submit(&h, 1);
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        EXPECT_EQ(vk_exec_frame.dispatches - dispatches, 2u);
        ASSERT_EQ(seen, 2);
        EXPECT_GE(recorded[0], 2u) << "pipeline and dispatch";
        EXPECT_LT(recorded[1] - recorded[0], recorded[0]) << "the pipeline is not bound again";
        EXPECT_EQ(dim, 3u);
        vk_sync_shutdown();
        vk_exec_draw_shutdown();
        vk_pipeline_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "compute pipeline could not be created")) << r.err;
}

// While transform feedback is active only point draws are replayed, into the feedback buffer,
// and only for programs whose vertex stage declares its records: this program declares none.
TEST(VkExecDrawRenderThreads, TransformFeedbackDrawsNeedARecordLayout)
{
    std::vector<DrawCase> cases = {
        {"points and triangles inside transform feedback",
         [](OpStream &s, uint64_t) {
             s.add(OP_DRAW, p_draw{0, 0, 4, 0, 1})
                 .add(OP_DRAW, p_draw{7, 0, 4, 0, 1})
                 .add(OP_XFB_ACTIVE, p_flag{0});
         },
         Picture(),
         [](OpStream &s, uint64_t base) {
             s.add(OP_BIND_PROGRAM, p_bind_program{(uint64_t)(uintptr_t)&program.prog, 0x3, 0})
                 .add(OP_XFB_BIND, p_xfb_bind{base + 0x1000, 0x1000})
                 .add(OP_XFB_ACTIVE, p_flag{1});
         }},
        {"after it", [](OpStream &s, uint64_t) { s.add(OP_DRAW, p_draw{7, 0, 4, 0, 1}); },
         Picture().rect(TopLeft)},
    };
    ChildResult r = run_translating({}, [&] { render_cases(cases); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "vk_exec: program 7 begins transform feedback but its vertex shader "
                              "declares no record layout the replay understands"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "vk: a draw inside transform feedback with a program that stores "
                              "nothing is skipped (logged once)"),
              1u);
}

// With ZYQ_BIND_STATS, a draw that repeats the previous one is counted; one after a texture bind
// repeats neither its handles nor its buffers.
TEST(VkExecDrawRenderThreads, RepeatedDrawsAreCounted)
{
    std::vector<DrawCase> cases = {
        {"three draws, a texture bind before the third",
         [](OpStream &s, uint64_t) {
             p_bind_handles tex = {};
             tex.stage = 1; // the fragment stage
             tex.n = 1;
             tex.h[0] = 3;
             s.add(OP_DRAW, p_draw{7, 0, 4, 0, 1})
                 .add(OP_DRAW, p_draw{7, 0, 4, 0, 1})
                 .add(OP_BIND_TEX, tex)
                 .add(OP_DRAW, p_draw{7, 0, 4, 0, 1});
         },
         Picture().rect(TopLeft)},
    };
    ChildResult r = run_translating({{"ZYQ_BIND_STATS", "1"}}, [&] {
        render_cases(cases);
        EXPECT_EQ(bind_stats.same_prog, 1u);
        EXPECT_EQ(bind_stats.same_all, 1u);
    });
    EXPECT_TRUE(ran_clean(r));
}

// Draws right after one another in one pass, no op between: each is drawn with its own
// primitive, though everything else they draw with is the same.
TEST(VkExecDrawRenderThreads, ADrawRightAfterAnotherKeepsItsOwnPrimitive)
{
    // The bottom right quad's vertices 4, 5, 6 as a triangle list, then 4 to 7 as a strip: the
    // strip's second triangle is 5, 6, 7.
    const Point strip_second[3] = {Corners[5], Corners[6], Corners[7]};
    std::vector<DrawCase> cases = {
        {"a triangle list, then a strip",
         [](OpStream &s, uint64_t) {
             s.add(OP_DRAW, p_draw{4, 4, 3, 0, 1}).add(OP_DRAW, p_draw{5, 4, 4, 0, 1});
         },
         Picture().triangle(BottomRightTriangle).triangle(strip_second)},
    };
    ChildResult r = run_translating({}, [&] { render_cases(cases); });
    EXPECT_TRUE(ran_clean(r));
}

// Draws right after one another in one pass while the world outside the op stream changes under
// them: after the top left quad, drawn twice (the first waits for its shaders), the texture slot
// its handle names gets another texture, which the bottom right quad samples though only a bind
// of a stage no draw reads comes between; then a bind of another handle to the fragment stage
// gives the bottom right triangle the first texture again. (The game's thread registers textures
// while the replay walks.)
TEST(VkExecDrawRenderThreads, DrawsFollowTheTexturesBehindTheirHandlesFromOneDrawToTheNext)
{
    static const uint32_t RED = 0xFF0000FF, GREEN = 0xFF00FF00; // RGBA8 as little-endian words
    static Program sampling(SampleTopLeftProgram, 8);
    static tex_t red, green;
    static VkExecOpFn draw;
    static int draws;
    std::vector<DrawCase> cases = {
        {"quads and a triangle sampling slot 0",
         [](OpStream &s, uint64_t base) {
             static const pool_t pool = pool_at(0, 0, NVN_POOL_CPU_UNCACHED);
             const uint32_t colour[2] = {RED, GREEN};
             tex_t *t[2] = {&red, &green};
             for (int i = 0; i < 2; i++) {
                 *t[i] = tex_at(base + 0x2000 + 0x2000 * (uint64_t)i,
                                tex_desc(NVN_FORMAT_RGBA8, 16, 16), &pool);
                 uint32_t *texels = (uint32_t *)guest(t[i]->mem);
                 std::fill(texels, texels + storage_bytes(*t[i]) / 4, colour[i]);
                 ASSERT_NE(vk_texture_get(t[i]), nullptr);
             }
             vk_texture_register(5, &red, nullptr);
             vk_texture_register(6, &red, nullptr);
             draw = vk_exec_handlers[OP_DRAW];
             draws = 0;
             vk_exec_handlers[OP_DRAW] = [](VkExec *ex, uint32_t op, const void *p) {
                 draw(ex, op, p);
                 if (++draws == 2)
                     vk_texture_register(5, &green, nullptr);
             };
             p_bind_handles tex = {};
             tex.stage = 1; // the fragment stage
             tex.n = 1;
             tex.h[0] = 5;
             p_bind_handles unread = tex;
             unread.stage = 4; // tessellation evaluation
             unread.h[0] = 6;
             p_bind_handles other = tex;
             other.h[0] = 6;
             s.add(OP_BIND_PROGRAM, p_bind_program{(uint64_t)(uintptr_t)&sampling.prog, 0x3, 0})
                 .add(OP_BIND_TEX, tex)
                 .add(OP_DRAW, p_draw{7, 0, 4, 0, 1})
                 .add(OP_DRAW, p_draw{7, 0, 4, 0, 1})
                 .add(OP_BIND_TEX, unread)
                 .add(OP_DRAW, p_draw{7, 4, 4, 0, 1})
                 .add(OP_BIND_TEX, other)
                 .add(OP_DRAW, p_draw{4, 4, 3, 0, 1});
         },
         Picture().rect(TopLeft, RED).rect(BottomRight, GREEN).triangle(BottomRightTriangle, RED)},
    };
    for (const std::vector<Setting> &settings : {std::vector<Setting>{}, saving_checks()}) {
        ChildResult r = run_translating(settings, [&] {
            render_cases(cases);
            EXPECT_EQ(draws, 4);
        });
        EXPECT_TRUE(ran_clean(r));
    }
}

// A compute program that stores the x workgroup count of constant bank 0 into its storage
// buffer: a dispatch writes its count, an indirect dispatch the count its arguments hold, which
// reach the bank on the GPU.
TEST(VkExecDrawRenderThreads, DispatchesWriteTheirWorkgroupCounts)
{
    ChildResult r = run_translating({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t heap = guest_heap(2 * MiB);
        static pool_t pool = pool_at(heap, 64 * KiB, VKM_CPU_CACHED);
        ASSERT_EQ(vk_pool_init(&pool), 1);
        static GuestStage cs = make_stage(GFX_STAGE_CS, R"(
            MOV R20, c[0][0x310]
            MOV R21, c[0][0x314]
            MOV R4, c[0][0x200]
            STG.E.Bits(48,3)=4 R4, R20
            EXIT
        )");
        put32(cs.ctl, 0x714, 5);
        static prog_t prog = {};
        prog.nstage = 1;
        prog.sd[0] = {(uint64_t)(uintptr_t)cs.code.data(), (uint64_t)(uintptr_t)cs.ctl.data()};
        prog.serial = 12;
        const uint32_t args[3] = {7, 1, 1};
        memcpy(guest(heap + 0x200), args, sizeof args);
        for (int indirect = 0; indirect < 2; indirect++) {
            memset(guest(heap + 0x100), 0, 16);
            OpStream s;
            s.add(OP_BEGIN)
                .add(OP_BIND_PROGRAM, p_bind_program{(uint64_t)(uintptr_t)&prog, 0x20, 0})
                .add(OP_BIND_SSBO, p_bind_buf{5, 0, heap + 0x100, 16});
            if (indirect)
                s.add(OP_DISPATCH_IND, p_dispatch_ind{heap + 0x200, 0});
            else
                s.add(OP_DISPATCH, p_dispatch{3, 1, 1, 0, 0});
            s.add(OP_END);
            uint64_t h = s.handle();
            uint64_t v = vk_sync_submit(&h, 1);
            ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
            vk_sync_finish();
            uint32_t got;
            memcpy(&got, guest(heap + 0x100), 4);
            EXPECT_EQ(got, indirect ? 7u : 3u) << indirect;
        }
        vk_sync_shutdown();
        vk_pool_fini(&pool);
        vk_exec_draw_shutdown();
        vk_pipeline_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
}

} // namespace vk_exec_draw_render_test
