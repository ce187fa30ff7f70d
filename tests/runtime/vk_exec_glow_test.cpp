// The projection rescale of vertex uniform bank 4 on lavapipe with the validation layer on: a
// translated vertex program places its vertices with the two scale terms of bank 4 (2 / output
// for the game's output), and the replay scales them to the console's 2 / 1280 and 2 / 720 for
// draws into a half-output target and quads into a full-output one. The read-back target shows
// which: the quad spans x from -640 to 320 in console units, so a scaled draw covers the left
// three quarters of the target and an unscaled one all of it.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/res_hud.h"
#include "runtime/nvn_obj.h"
#include "runtime/tex.h"
#include "runtime/vk_dump.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_memory_internal.h"
#include "runtime/vk_rec.h"
#include "tests/support/draw_target.h"
#include "tests/support/guest_stage.h"
#include "tests/support/op_stream.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"

// The names of this file, apart from those of the other test files of its batch.
namespace vk_exec_glow_test
{

namespace
{

using namespace draw_target;

const uint32_t MAGENTA = 0xFFFF00FF;
const uint64_t VERTICES = 0, INDICES = 0x100, BANK = 0x400, BANK_BYTES = 264;

// Position x and y from attribute 0 times floats 0 and 5 of bank 4.
const char *const ProjectedProgram = R"(
    .header vertex
    ALD.Offset=0x80.Size=3 R0, RZ
    FMUL R0, R0, c[4][0x0]
    FMUL R1, R1, c[4][0x14]
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    EXIT
)";

struct Program {
    GuestStage vs = make_stage(GFX_STAGE_VS, ProjectedProgram);
    GuestStage fs = make_stage(GFX_STAGE_FS, MagentaProgram);
    prog_t prog = {};
    Program()
    {
        put32(fs.ctl, 0x714, 1);
        prog.nstage = 2;
        prog.sd[0] = {(uint64_t)(uintptr_t)vs.code.data(), (uint64_t)(uintptr_t)vs.ctl.data()};
        prog.sd[1] = {(uint64_t)(uintptr_t)fs.code.data(), (uint64_t)(uintptr_t)fs.ctl.data()};
        prog.serial = 39;
    }
};

// Bank 4 with both matrices' scale terms at 2 / the given size (floats 0, 60 and 5, 65).
void put_bank(uint64_t base, uint32_t w, uint32_t h)
{
    float f[BANK_BYTES / 4] = {};
    f[0] = f[60] = 2.0f / (float)w;
    f[5] = f[65] = 2.0f / (float)h;
    memcpy(guest(base + BANK), f, sizeof f);
}

// One pass on the case's target: the program, the quad's layout and bank 4, then the draw.
uint64_t draw(uint64_t base, bool quads)
{
    static Program p;
    p_bind_vattr va = {};
    va.n = 1;
    va.st[0] = 34u << VA_FMT;
    p_bind_vstream vs = {};
    vs.n = 1;
    vs.st[0] = {12, 0};
    p_bind_vbuf vb = {};
    vb.n = 1;
    vb.r[0] = {base + VERTICES, 48};
    OpStream s;
    s.add(OP_BEGIN)
        .add(OP_CLEAR_COLOR, p_clear_color{})
        .add(OP_BIND_PROGRAM, p_bind_program{(uint64_t)(uintptr_t)&p.prog, 0x3, 0})
        .add(OP_BIND_VATTR, va)
        .add(OP_BIND_VSTREAM, vs)
        .add(OP_BIND_VBUF, vb)
        .add(OP_BIND_UBO, p_bind_buf{0, 1, base + BANK, BANK_BYTES});
    if (quads)
        s.add(OP_DRAW, p_draw{7, 0, 4, 0, 1});
    else
        s.add(OP_DRAW_IDX, p_draw_idx{4, 0, 6, 0, 0, 1, base + INDICES});
    s.add(OP_CLEAR_DS, p_clear_ds{}).add(OP_END);
    uint64_t h = s.handle();
    uint64_t v = vk_sync_submit(&h, 1);
    EXPECT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
    vmaInvalidateAllocation(vk_ctx()->vma, target.out_alloc, 0, VK_WHOLE_SIZE);
    uint64_t covered = 0;
    for (uint32_t x = 0; x < SIZE; x++)
        covered += target.pixels[SIZE / 2 * SIZE + x] == MAGENTA;
    return covered;
}

// Draws in a child whose game output is ow x oh into a 16 x 16 target: each step names the
// bank's size, the primitive and how many columns of the middle row the draw must cover.
struct Step {
    const char *name;
    uint32_t bank_w, bank_h;
    bool quads;
    uint64_t columns;
};
const uint64_t SCALED = 12, UNSCALED = 16;

void draw_steps(uint32_t ow, uint32_t oh, const std::vector<Step> &steps)
{
    res_test_output(ow, oh);
    ASSERT_EQ(vk_init(), 1);
    ASSERT_TRUE(target_make(16));
    uint64_t base = guest_heap(2 * MiB);
    pool_t pool = pool_at(base, 64 * KiB, VKM_CPU_CACHED);
    ASSERT_EQ(vk_pool_init(&pool), 1);
    const float v[4][3] = {{-640, -720, 0}, {320, -720, 0}, {320, 720, 0}, {-640, 720, 0}};
    memcpy(guest(base + VERTICES), v, sizeof v);
    const uint8_t tri[6] = {0, 1, 2, 0, 2, 3};
    memcpy(guest(base + INDICES), tri, sizeof tri);
    install();
    for (const Step &st : steps) {
        put_bank(base, st.bank_w, st.bank_h);
        EXPECT_EQ(draw(base, st.quads), st.columns) << st.name;
    }
    if (vk_dump_armed)
        vk_dump_present(1);
    vk_sync_shutdown();
    vk_pool_fini(&pool);
    target_free();
    vk_exec_draw_shutdown();
    vk_pipeline_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}

} // namespace

// A 16 x 16 target of a 32 x 32 output is half the output: triangles and quads alike are scaled
// when their bank holds 2 / output, and the bank's other values are left alone.
TEST(VkExecGlowThreads, HalfOutputTargetsAreScaled)
{
    std::vector<Step> steps = {
        {"triangles, a projection of the output", 32, 32, false, SCALED},
        {"quads, a projection of the output", 32, 32, true, SCALED},
        {"a projection of another size", 64, 32, false, UNSCALED},
        {"triangles again", 32, 32, false, SCALED},
    };
    ChildResult r = run_translating({}, [&] { draw_steps(32, 32, steps); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "glow: scaling the 16x16 target of the 32x32 output by 0.0250 x "
                              "0.0444"),
              1u)
        << r.err;
    EXPECT_FALSE(has(r.err, "full-output target")) << r.err;
    EXPECT_FALSE(has(r.err, "glow audit")) << "the audit is off by default";
    // A scaled bank is a copy of this build alone: the checked build skip finds no difference.
    r = run_translating(saving_checks(), [&] { draw_steps(32, 32, steps); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk_exec: descriptor build skip check")) << r.err;

    // Every draw binds its bank in place with the rescale off.
    for (Step &st : steps)
        st.columns = UNSCALED;
    r = run_translating({{"ZYQ_GLOW_ORTHO", "0"}}, [&] { draw_steps(32, 32, steps); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "glow:")) << r.err;
}

// A target of the output's size: quads are scaled (the projection takes the output scale, logged
// once per program), other primitives are not; with ZYQ_GLOW_FULL off neither.
TEST(VkExecGlowThreads, FullOutputQuadsAreScaled)
{
    std::vector<Step> steps = {
        {"quads", 16, 16, true, SCALED},
        {"triangles", 16, 16, false, UNSCALED},
        {"quads again", 16, 16, true, SCALED},
    };
    ChildResult r = run_translating({}, [&] { draw_steps(16, 16, steps); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "glow: scaling the 16x16 target of the 16x16 output by 0.0125 x "
                              "0.0222"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "glow: prog 39 draws quads on a 16x16 full-output target at frame "
                              "1: the projection takes the output scale"),
              1u)
        << r.err;

    for (Step &st : steps)
        st.columns = UNSCALED;
    r = run_translating({{"ZYQ_GLOW_FULL", "0"}}, [&] { draw_steps(16, 16, steps); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "glow:")) << r.err;
}

// The audit names every program and target size whose bank holds 2 / output once, whatever the
// size of the target; the console's own output is never audited or scaled.
TEST(VkExecGlowThreads, TheAuditNamesProjectionsOnce)
{
    std::vector<Step> steps = {
        {"a half-output target", 32, 32, false, UNSCALED},
        {"again", 32, 32, true, UNSCALED},
    };
    ChildResult r = run_translating({{"ZYQ_GLOW_AUDIT", "1"}, {"ZYQ_GLOW_ORTHO", "0"}},
                                    [&] { draw_steps(32, 32, steps); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "glow audit: prog 39 prim 4 draws into a 16x16 half-output target of "
                              "the 32x32 output at frame 1, with 2/output in its c4 projection"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "glow audit:"), 1u) << r.err;

    // The other two size words, with the rescale on: neither target is scaled.
    struct Audit {
        uint32_t ow, oh;
        const char *line;
    };
    for (const Audit &a : {Audit{20, 40, "a 16x16 other size target of the 20x40 output"},
                           Audit{16, 16, "a 16x16 output-size target of the 16x16 output"}}) {
        steps = {{"triangles", a.ow, a.oh, false, UNSCALED}};
        r = run_translating({{"ZYQ_GLOW_AUDIT", "1"}}, [&] { draw_steps(a.ow, a.oh, steps); });
        EXPECT_TRUE(ran_clean(r));
        EXPECT_EQ(count_of(r.err, a.line), 1u) << r.err;
        EXPECT_FALSE(has(r.err, "glow: ")) << r.err;
    }

    // A projection of the console's output covers what a scaled one does, unscaled.
    steps = {{"a console projection", 1280, 720, false, SCALED}};
    r = run_translating({{"ZYQ_GLOW_AUDIT", "1"}}, [&] { draw_steps(1280, 720, steps); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_FALSE(has(r.err, "glow")) << r.err;
}

// The test's answer is kept only while the snapshot it was read from stands: a bank rewritten
// between submissions is tested again, with snapshots and without them.
TEST(VkExecGlowThreads, TheMemoFollowsTheBank)
{
    std::vector<Step> steps = {
        {"a projection of the output", 32, 32, false, SCALED},
        {"another projection", 64, 64, false, UNSCALED},
        {"the output's again", 32, 32, false, SCALED},
    };
    for (const char *snapshots : {"1", "0"}) {
        ChildResult r =
            run_translating({{"ZYQ_UBO_SNAPSHOT", snapshots}}, [&] { draw_steps(32, 32, steps); });
        EXPECT_TRUE(ran_clean(r)) << "snapshots " << snapshots;
    }
}

// With a frame dump armed, every scaled draw leaves a note in the pass log (before the first pass
// the dump sees, so after pass -1).
TEST(VkExecGlowThreads, ScaledDrawsAreNotedInTheDump)
{
    TempDir dir;
    std::vector<Step> steps = {
        {"quads", 32, 32, true, SCALED},
        {"another projection", 64, 32, false, UNSCALED},
        {"triangles", 32, 32, false, SCALED},
    };
    ChildResult r = run_translating({{"ZYQ_DUMP", "1"}, {"ZYQ_DUMP_DIR", dir.path().c_str()}},
                                    [&] { draw_steps(32, 32, steps); });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(read_text(dir / "passes.txt"),
              "note after pass -1: glow: c4 of prog 39 on a 16x16 half-output target scaled to "
              "the 32x32 output: x 0.0250 y 0.0444 (prim 7)\n"
              "note after pass -1: glow: c4 of prog 39 on a 16x16 half-output target scaled to "
              "the 32x32 output: x 0.0250 y 0.0444 (prim 4)\n");
}

} // namespace vk_exec_glow_test
