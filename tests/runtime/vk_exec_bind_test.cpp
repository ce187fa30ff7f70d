// The binding side of the draw replay on lavapipe with the validation layer on and shaders from
// the build's translator: constant bank 0, descriptors filled from the replay state inside a real
// replay (storage and uniform buffers, the embedded constants, textures with samplers, stand-ins),
// the descriptor build skip and its check mode, and the shader lookup of draws.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/vk_exec_bind.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_memory_internal.h"
#include "runtime/vk_rec.h"
#include "tests/support/child_checks.h"
#include "tests/support/guest_stage.h"
#include "tests/support/replay_inside.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tex_desc.h"
#include "tests/support/text.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vk_texture.h"
#include "tests/support/vulkan_device.h"

// The names of this file, apart from those of the other test files of its batch.
namespace vk_exec_bind_test
{

namespace
{

// Position from attribute 0 scaled by constant buffer 1, attribute 0 also to varying 0.
const char *const VertexProgram = R"(
    .header vertex
    .cb1 0, 0x3F000000, 0x40000000
    ALD.Offset=0x80.Size=3 R0, RZ
    FMUL R0, R0, c[1][0x0]
    FMUL R1, R1, c[1][0x4]
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    AST.Offset=0x80.Size=3 R0, RZ, RZ
    EXIT
)";

// Varying 0 sampled through texture slot 0 into colour target 0.
const char *const FragmentProgram = R"(
    .header fragment
    .headerword 6, 0xAA
    .headerword 18, 0xF
    IPA.Offset=0x7C R8, RZ, RZ, RZ
    MUFU.Bits(20,4)=4 R8, R8
    IPA.Offset=0x80.Mode=1 R0, RZ, R8, RZ
    IPA.Offset=0x84.Mode=1 R1, RZ, R8, RZ
    TEXS.Bits(36,13)=90 R0, R2, R0, R1
    MOV32I R3, 0x3F800000
    EXIT
)";

// Adds word 0 of constant buffer 1 to the word of the storage buffer whose address is record 0
// of compute's storage table in constant bank 0.
const char *const ComputeProgram = R"(
    .cb1 0, 0x3F800000
    MOV R20, c[0][0x310]
    MOV R21, c[0][0x314]
    LDG.E.Bits(48,3)=4 R4, R20
    FADD R4, R4, c[1][0x0]
    STG.E.Bits(48,3)=4 R4, R20
    EXIT
)";

// Writes the size of texture slot 0 (a query whose translation follows the slot's kind).
const char *const SizeQueryProgram = R"(
    TXQ.Bits(22,6)=1.Bits(31,4)=3.Bits(36,13)=90 R0, R4
    MOV R20, c[0][0x310]
    MOV R21, c[0][0x314]
    STG.E.Bits(48,3)=4 R0, R20
    EXIT
)";

// A stage whose code lies in guest memory at addr, as the game's program holds it.
struct GuestProgram {
    prog_t p = {};
    std::vector<GuestStage> stages;

    void add(GuestStage s, int nvn_stage, uint64_t addr)
    {
        put32(s.ctl, 0x714, (uint32_t)nvn_stage);
        memcpy(guest(addr), s.code.data(), s.code.size());
        stages.push_back(std::move(s));
    }
    // Points the program's sections at the stages (after the last add: the vector moves them).
    const prog_t *finish(uint64_t serial, const std::vector<uint64_t> &addrs)
    {
        p.magic = NVN_TAG_PROGRAM;
        p.nstage = (uint32_t)stages.size();
        for (size_t i = 0; i < stages.size(); i++)
            p.sd[i] = {addrs[i], (uint64_t)(uintptr_t)stages[i].ctl.data()};
        p.serial = serial;
        return &p;
    }
};

// Everything down in the back end's order: completion, the draw unit, pipelines, memory, device.
void replay_teardown()
{
    vk_sync_shutdown();
    vk_exec_draw_shutdown();
    vk_pipeline_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}

pool_t *cpu_pool(uint64_t base, uint64_t size)
{
    static pool_t p;
    p = pool_at(base, size, VKM_CPU_CACHED);
    EXPECT_EQ(vk_pool_init(&p), 1);
    return &p;
}

const VkPipeBinding *binding_of(const VkPipeInfo *info, int kind)
{
    for (uint32_t i = 0; i < info->n_bindings; i++)
        if (info->bindings[i].kind == kind)
            return &info->bindings[i];
    return nullptr;
}

VkDescSlot slot_in(const uint8_t *bytes, uint32_t element)
{
    VkDescSlot s;
    memcpy(&s, bytes + element * BIND_SLOT_BYTES, sizeof s);
    return s;
}

// A draw's scene: the translated pair in guest memory, two 2D textures in slots 5 and 6 with
// sampler 3 (handles ha and hb), resolved once so that the slots are settled.
struct DrawScene {
    uint64_t heap = 0;
    GuestProgram gp;
    const prog_t *prog = nullptr;
    tex_t a = {}, b = {};
    uint64_t ha = 5 | 3ull << 20, hb = 6 | 3ull << 20;

    // The pipeline of the program with or without its fragment stage.
    VkPipeInfo *pipeline(VkExec *ex, bool with_fs)
    {
        ex->prog = prog;
        if (!ex->bind_gen)
            ex->bind_gen = 1;
        int present = 0;
        VkPipeState s;
        vk_pipe_state_defaults(&s);
        s.vs = shader_for(ex, 0, &present, nullptr, 0);
        s.fs = with_fs ? shader_for(ex, 1, &present, nullptr, 0) : nullptr;
        s.color_fmt[0] = NVN_FORMAT_RGBA8;
        s.vattr[0] = 0x25;
        s.vstream[0].stride = 16;
        VkPipeInfo *info = nullptr;
        if (!s.vs || (with_fs && !s.fs) || !vk_pipeline_graphics(&s, &info))
            return nullptr;
        return info;
    }
};

DrawScene &draw_scene()
{
    EXPECT_EQ(vk_init(), 1);
    static DrawScene sc;
    sc.heap = guest_heap(4 * MiB);
    const pool_t *pool = cpu_pool(sc.heap, 4 * MiB);
    sc.gp.add(make_stage(GFX_STAGE_VS, VertexProgram), 0, sc.heap + 0x10000);
    sc.gp.add(make_stage(GFX_STAGE_FS, FragmentProgram), 1, sc.heap + 0x20000);
    sc.prog = sc.gp.finish(4103, {sc.heap + 0x10000, sc.heap + 0x20000});
    sc.a = tex_at(sc.heap + 0x100000, tex_desc(NVN_FORMAT_RGBA8, 16, 16), pool);
    sc.b = tex_at(sc.heap + 0x200000, tex_desc(NVN_FORMAT_RGBA8, 8, 8), pool);
    vk_texture_register(5, &sc.a, nullptr);
    vk_texture_register(6, &sc.b, nullptr);
    samp_par sp = {};
    sp.lod_max = 4.0f;
    vk_sampler_register(3, &sp);
    // The registry makes the images at their first resolution, which changes the slots'
    // generation: done here, so that the draws see settled slots.
    for (int id : {5, 6})
        EXPECT_NE(vk_texture_by_id(id, nullptr, nullptr), nullptr);
    return sc;
}

} // namespace

// Constant bank 0 of each stage: the storage records, the compute uniform records and workgroup
// counts, the float 2047 and the base instance, zeros everywhere else.
TEST(VkExecBind, ConstantBankZeroLayout)
{
    VkExecRange ssbo[16] = {}, ubo[16] = {};
    ssbo[2] = {0x1000, 0x40};
    uint32_t dim[3] = {7, 8, 9};
    uint8_t bank[BIND_C0_BYTES];
    vk_c0_fill(bank, 0, ssbo, ubo, dim, 5);
    uint64_t addr;
    uint32_t size, word;
    memcpy(&addr, bank + 0x130, 8);
    memcpy(&size, bank + 0x138, 4);
    EXPECT_EQ(addr, 0x1000u);
    EXPECT_EQ(size, 0x40u);
    memcpy(&word, bank + 0x610, 4);
    EXPECT_EQ(word, 0x44ffe000u) << "2047.0";
    memcpy(&word, bank + 0x644, 4);
    EXPECT_EQ(word, 5u);
    for (uint32_t i = 0; i < BIND_C0_BYTES; i++) {
        if ((i < 0x130 || i >= 0x13c) && (i < 0x610 || i >= 0x614) && (i < 0x644 || i >= 0x648)) {
            ASSERT_EQ(bank[i], 0) << "byte " << hex(i);
        }
    }

    ubo[0] = {0x2000, 0x100};
    vk_c0_fill(bank, 5, ssbo, ubo, dim, 5);
    uint32_t counts[3];
    memcpy(counts, bank + 0x200, 12);
    EXPECT_EQ(counts[0], 7u);
    EXPECT_EQ(counts[2], 9u);
    memcpy(&addr, bank + 0x210, 8);
    EXPECT_EQ(addr, 0x2000u) << "uniform record 0";
    memcpy(&addr, bank + 0x330, 8);
    EXPECT_EQ(addr, 0x1000u) << "storage record 2 in the compute table";
    memcpy(&word, bank + 0x644, 4);
    EXPECT_EQ(word, 0u) << "no base instance for compute";

    vk_c0_fill(bank, 2, ssbo, ubo, dim, 5);
    for (uint32_t i = 0; i < BIND_C0_BYTES; i++) {
        ASSERT_EQ(bank[i], 0) << "a geometry bank is all zero";
    }
}

// Which record of bank 0 a storage handle names, per stage.
TEST(VkExecBind, StorageHandlesNameTheirStagesTable)
{
    struct Case {
        int stage;
        uint32_t handle;
        int record;
    } cases[] = {
        {0, 0x110 / 4, 0},  {0, 0x130 / 4, 2},  {0, 0x200 / 4, 15}, {0, 0x210 / 4, -1},
        {1, 0x510 / 4, 0},  {1, 0x110 / 4, -1}, {5, 0x310 / 4, 0},  {5, 0x210 / 4, 16},
        {5, 0x300 / 4, 31}, {5, 0x110 / 4, -1}, {0, 0x114 / 4, -1}, {2, 0x110 / 4, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c0_record_of(c.stage, c.handle), c.record)
            << "stage " << c.stage << " handle " << hex(c.handle);
}

// A dispatch replayed with descriptors built here: the shader finds its storage buffer through
// constant bank 0 and adds its embedded constant; every dispatch allocates and binds new sets.
TEST(VkExecBindThreads, ADispatchWritesItsStorageBufferThroughBankZero)
{
    ChildResult r = run_translating({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t heap = guest_heap(2 * MiB);
        cpu_pool(heap, 2 * MiB);
        GuestProgram gp;
        gp.add(make_stage(GFX_STAGE_CS, ComputeProgram), 5, heap + 0x10000);
        const prog_t *prog = gp.finish(4101, {heap + 0x10000});
        float value = 2.0f;
        memcpy(guest(heap + 0x100), &value, 4);
        uint64_t sets_before = bind_stats.set_new + bind_stats.push;
        uint64_t v = replay_inside([&](VkExec *ex) {
            ex->prog = prog;
            ex->ssbo[5][0] = {heap + 0x100, 16};
            int present = 0;
            GfxShader *cs = shader_for(ex, 5, &present, nullptr, 0);
            ASSERT_EQ(present, 1);
            ASSERT_NE(cs, nullptr);
            VkPipeInfo *info = nullptr;
            VkPipeline pipe = vk_pipeline_compute(cs, &info);
            ASSERT_NE(pipe, VK_NULL_HANDLE);
            rc_vkCmdBindPipeline(ex->cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
            ex->c0_dim[0] = ex->c0_dim[1] = ex->c0_dim[2] = 1;
            for (int i = 0; i < 2; i++) {
                bind_resources(ex, info);
                rc_vkCmdDispatch(ex->cb, 1, 1, 1);
                vk_exec_barrier(ex);
            }
            VkBuffer bank;
            VkDeviceSize at;
            EXPECT_EQ(bank_compute_written(&bank, &at), 0) << "the bank came from the cache";
            bank_compute_rebuild(); // as an indirect dispatch asks
            bind_resources(ex, info);
            ASSERT_EQ(bank_compute_written(&bank, &at), 1);
            EXPECT_NE(bank, VK_NULL_HANDLE);
            EXPECT_EQ(bank_compute_written(&bank, &at), 0) << "told once";
        });
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        memcpy(&value, guest(heap + 0x100), 4);
        EXPECT_EQ(value, 4.0f) << "two dispatches, each adding constant buffer 1's 1.0";
        EXPECT_EQ(bind_stats.set_new + bind_stats.push - sets_before, 3u)
            << "new descriptors for every dispatch";
        replay_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// A draw's texture descriptor holds the registered image's view and the slot's sampler; the
// second build with the same inputs is skipped, also after a bind op that rebinds the same
// handle; a new handle builds again, and handle 0 gets the stand-in. The same in check mode,
// where every skip is rebuilt and compared.
TEST(VkExecBindThreads, TextureDescriptorsAndTheBuildSkip)
{
    for (const char *mode : {"1", "check"}) {
        SCOPED_TRACE(mode);
        ChildResult r = run_translating({{"ZYQ_BIND_SKIP", mode}}, [] {
            DrawScene &sc = draw_scene();
            const uint64_t ha = sc.ha, hb = sc.hb;
            uint64_t skips = bind_stats.bind_skip;
            uint64_t v = replay_inside([&](VkExec *ex) {
                VkPipeInfo *info = sc.pipeline(ex, true);
                ASSERT_NE(info, nullptr);
                const VkPipeBinding *tb = binding_of(info, GFX_RES_TEXTURE);
                ASSERT_NE(tb, nullptr);
                int slot = tb->res->slot;
                int set = info->n_sets == 2 ? tb->set : 0;
                ex->tex[1][slot] = ha;

                bind_resources(ex, info);
                uint32_t n = 0;
                const uint8_t *bytes = bind_last_bytes(set, &n);
                ASSERT_GT(n, 0u);
                uint32_t first = 0;
                for (uint32_t i = 0; i < info->n_bindings; i++) {
                    if (&info->bindings[i] == tb)
                        break;
                    if ((info->n_sets == 2 ? info->bindings[i].set : 0) == set)
                        first += info->bindings[i].count ? info->bindings[i].count : 1;
                }
                VkDescSlot d = slot_in(bytes, first);
                EXPECT_NE(d.image.imageView, VK_NULL_HANDLE);
                EXPECT_EQ(d.image.imageLayout, VK_IMAGE_LAYOUT_GENERAL);
                vk_texture_lock();
                EXPECT_EQ(d.image.sampler, vk_sampler_by_id_locked(3));
                vk_texture_unlock();
                VkImageView view_a = d.image.imageView;
                EXPECT_EQ(bind_stats.bind_skip, skips) << "the first build of a buffer builds";

                uint64_t recorded = ex->recorded;
                bind_resources(ex, info);
                EXPECT_EQ(bind_stats.bind_skip, skips + 1) << "same inputs: skipped";
                EXPECT_EQ(ex->recorded, recorded + 1) << "the skip records nothing";

                ex->tex[1][slot] = ha; // a bind op of the same handle
                ex->bind_gen++;
                bind_resources(ex, info);
                EXPECT_EQ(bind_stats.bind_skip, skips + 2) << "rebound, unchanged: skipped";

                ex->tex[1][slot] = hb;
                ex->bind_gen++;
                bind_resources(ex, info);
                EXPECT_EQ(bind_stats.bind_skip, skips + 2) << "another texture builds";
                bytes = bind_last_bytes(set, &n);
                d = slot_in(bytes, first);
                EXPECT_NE(d.image.imageView, view_a);
                EXPECT_NE(d.image.imageView, VK_NULL_HANDLE);

                ex->tex[1][slot] = 0;
                ex->bind_gen++;
                bind_resources(ex, info);
                d = slot_in(bind_last_bytes(set, &n), first);
                EXPECT_NE(d.image.imageView, VK_NULL_HANDLE) << "the stand-in image";
                EXPECT_NE(d.image.sampler, VK_NULL_HANDLE) << "the stand-in sampler";
                EXPECT_NE(d.image.imageView, view_a);
            });
            ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
            replay_teardown();
        });
        EXPECT_TRUE(ran_clean(r));
    }
}

// The stage index: the first section of a stage wins, a program without a serial is scanned,
// and a stage the program lacks is absent.
TEST(VkExecBind, StageLookup)
{
    GuestStage v1 = make_stage(GFX_STAGE_VS, VertexProgram);
    GuestStage v2 = v1;
    put32(v1.ctl, 0x714, 0);
    put32(v2.ctl, 0x714, 0);
    put32(v2.ctl, 0x704, 64);
    prog_t p = {};
    p.magic = NVN_TAG_PROGRAM;
    p.nstage = 2;
    p.sd[0] = {(uint64_t)(uintptr_t)v1.code.data(), (uint64_t)(uintptr_t)v1.ctl.data()};
    p.sd[1] = {(uint64_t)(uintptr_t)v2.code.data(), (uint64_t)(uintptr_t)v2.ctl.data()};
    for (uint64_t serial : {0ull, 99ull}) {
        p.serial = serial;
        const uint8_t *ctl, *code;
        uint32_t len;
        ASSERT_EQ(find_stage(&p, 0, &ctl, &code, &len), 1);
        EXPECT_EQ(ctl, v1.ctl.data()) << "serial " << serial;
        EXPECT_EQ(code, v1.code.data());
        EXPECT_EQ(len, (uint32_t)v1.code.size());
        EXPECT_EQ(find_stage(&p, 1, &ctl, &code, &len), 0);
    }
    // A program copy reads its private code.
    VkProgCopy copy = {};
    copy.p = p;
    copy.p.magic = VK_PROG_COPY_MAGIC;
    copy.p.serial = 100;
    std::vector<uint8_t> mine = v1.code;
    copy.code[0] = mine.data();
    const uint8_t *ctl, *code;
    uint32_t len;
    ASSERT_EQ(find_stage(&copy.p, 0, &ctl, &code, &len), 1);
    EXPECT_EQ(code, mine.data());
}

// The kinds of the bound textures reach the translation only for the slots the shader depends
// on: a size query of a 2D texture replaced by another 2D texture keeps the shader, a cube in the
// queried slot asks for a new one, a slot outside the shader's mask changes nothing; the draw
// memo answers a repeated draw, also in check mode.
TEST(VkExecBindThreads, ShaderLookupFollowsTheBoundKinds)
{
    for (const char *memo : {"1", "check"}) {
        SCOPED_TRACE(memo);
        ChildResult r = run_translating({{"ZYQ_SHADER_MEMO", memo}}, [] {
            ASSERT_EQ(vk_init(), 1);
            uint64_t heap = guest_heap(4 * MiB);
            const pool_t *pool = cpu_pool(heap, 4 * MiB);
            GuestProgram gp;
            gp.add(make_stage(GFX_STAGE_VS, VertexProgram), 0, heap + 0x10000);
            gp.add(make_stage(GFX_STAGE_FS, FragmentProgram), 1, heap + 0x20000);
            gp.add(make_stage(GFX_STAGE_CS, SizeQueryProgram), 5, heap + 0x30000);
            const prog_t *prog = gp.finish(4108, {heap + 0x10000, heap + 0x20000, heap + 0x30000});
            tex_t a = tex_at(heap + 0x100000, tex_desc(NVN_FORMAT_RGBA8, 16, 16), pool);
            tex_t b = tex_at(heap + 0x200000, tex_desc(NVN_FORMAT_RGBA8, 8, 8), pool);
            tex_t cube =
                tex_at(heap + 0x300000,
                       tex_desc(NVN_FORMAT_RGBA8, 8, 8, 1, NVN_TEXTURE_TARGET_CUBEMAP, 6), pool);
            vk_texture_register(1, &a, nullptr);
            vk_texture_register(2, &b, nullptr);
            vk_texture_register(3, &cube, nullptr);
            VkExec ex = {};
            vk_pipe_state_defaults(&ex.pipe);
            ex.prog = prog;
            int present = 0;
            ex.tex[5][0] = 1;
            GfxShader *cs_a = shader_for(&ex, 5, &present, nullptr, 0);
            ASSERT_NE(cs_a, nullptr);
            EXPECT_EQ(present, 1);
            ex.tex[5][0] = 2;
            EXPECT_EQ(shader_for(&ex, 5, &present, nullptr, 0), cs_a) << "same kind";
            ex.tex[5][0] = 3;
            GfxShader *cs_cube = shader_for(&ex, 5, &present, nullptr, 0);
            ASSERT_NE(cs_cube, nullptr);
            EXPECT_NE(cs_cube, cs_a) << "a cube is another translation";
            const GfxShaderRes *res;
            ASSERT_EQ(gfx_shader_resources(cs_cube, GFX_RES_TEXTURE, &res), 1);
            EXPECT_EQ(res[0].type & 0xFF, 5) << "declared as a cube";
            ex.tex[5][7] = 3;
            EXPECT_EQ(shader_for(&ex, 5, &present, nullptr, 0), cs_cube)
                << "a slot outside the shader's mask changes nothing";
            EXPECT_EQ(shader_for(&ex, 2, &present, nullptr, 0), nullptr);
            EXPECT_EQ(present, 0) << "no geometry stage";

            int slot = 0;
            ex.tex[1][slot] = 1;
            GfxShader *vs, *fs;
            int has_fs, vp, fp;
            EXPECT_EQ(shader_memo(&ex, &vs, &fs, &has_fs, &vp, &fp), 0);
            EXPECT_EQ(shader_memo(&ex, &vs, &fs, &has_fs, &vp, &fp), 0)
                << "a lookup that had no slot mask yet is not remembered";
            ASSERT_NE(fs, nullptr);
            EXPECT_EQ(has_fs, 1);
            ASSERT_NE(vs, nullptr);
            GfxShader *vs2, *fs2;
            EXPECT_EQ(shader_memo(&ex, &vs2, &fs2, &has_fs, &vp, &fp), 1) << "the memo answers";
            EXPECT_EQ(vs2, vs);
            EXPECT_EQ(fs2, fs);
            ex.tex[1][slot] = 2;
            ex.tex_serial++;
            EXPECT_EQ(shader_memo(&ex, &vs2, &fs2, &has_fs, &vp, &fp), 0) << "another handle";
            EXPECT_EQ(fs2, fs) << "of the same kind";
            replay_teardown();
        });
        EXPECT_TRUE(ran_clean(r));
    }
}

// Buffer ranges inside a real replay: storage addresses rounded down to the translator's
// alignment, handles outside the stage's table, uniform ranges off the device's alignment bound
// through copies, a written copy returned to guest memory at completion, and storage addresses
// read from a uniform bank through the updates made earlier in the command buffer.
TEST(VkExecBindThreads, BufferRanges)
{
    ChildResult r = run_translating({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t heap = guest_heap(2 * MiB);
        cpu_pool(heap, 2 * MiB);
        ASSERT_EQ(vk_caps.sbuf_align, 16u) << "lavapipe's storage alignment";
        const uint64_t copied = heap + 0x310;
        memset(guest(copied), 0x11, 16);
        uint64_t v = replay_inside([&](VkExec *ex) {
            VkMemSpan sp;
            ASSERT_EQ(vk_mem_resolve(heap + 0x10000, 1, &sp), 1);
            GfxShaderRes res = {};
            res.cbuf_slot = 0;
            res.handle = 0x120 / 4; // vertex storage record 1
            ex->ssbo[0][1] = {heap + 0x10004, 0x20};
            VkDescriptorBufferInfo out;
            buf_storage(ex, 0, &res, &out);
            EXPECT_EQ(out.buffer, sp.buffer);
            EXPECT_EQ(out.offset, sp.offset) << "from the aligned-down address";
            EXPECT_EQ(out.range, 0x24u);

            res.handle = 0x40 / 4; // outside the vertex table
            buf_storage(ex, 0, &res, &out);
            EXPECT_EQ(out.buffer, zero_buffer());
            buf_storage(ex, 0, &res, &out); // logged once

            ex->ubo[0][0] = {heap + 0x208, 64};
            bind_volatile = 0;
            buf_uniform(ex, 0, &res, 3, &out);
            EXPECT_NE(out.buffer, sp.buffer) << "an unaligned uniform range is a copy";
            EXPECT_EQ(out.range, 64u);
            EXPECT_EQ(bind_volatile, 1);
            buf_uniform(ex, 0, &res, 2, &out);
            EXPECT_EQ(out.buffer, zero_buffer()) << "bank 2 is never bound";
            EXPECT_EQ(out.range, 65536u);

            ASSERT_EQ(bind_range(ex, copied, 16, 256, 65536, VK_MUSE_SSBO, 1, &out), 1);
            EXPECT_NE(out.buffer, sp.buffer);
            rc_vkCmdFillBuffer(ex->cb, out.buffer, out.offset, 16, 0xABABABABu);
            ex->recorded++;

            // A storage address in uniform bank 3 at word 2, rewritten in the stream.
            uint64_t in_memory = heap + 0x1000, updated = heap + 0x2000;
            ex->ubo[0][0] = {heap + 0x400, 64};
            memcpy(guest(heap + 0x408), &in_memory, 8);
            GfxShaderRes from_bank = {};
            from_bank.cbuf_slot = 3;
            from_bank.handle = 2;
            EXPECT_EQ(ubo_ptr(ex, 0, &from_bank), in_memory);
            static VkExecNote notes[VK_EXEC_NOTES];
            uint8_t payload[16] = {};
            memcpy(payload + 8, &updated, 8);
            notes[0] = {heap + 0x400, heap + 0x410, payload};
            ex->notes = notes;
            ex->nnotes = 1;
            ex->notes_fence = ex->fence;
            EXPECT_EQ(ubo_ptr(ex, 0, &from_bank), updated) << "the update decides";
            notes[1] = {heap + 0x40c, heap + 0x414, nullptr};
            ex->nnotes = 2;
            EXPECT_EQ(ubo_ptr(ex, 0, &from_bank), in_memory) << "a partial overlap hides it";
            ex->notes_fence = ex->fence + 1;
            ex->nnotes = 1;
            EXPECT_EQ(ubo_ptr(ex, 0, &from_bank), in_memory) << "another buffer's notes";
            from_bank.handle = 15; // 4 * 15 + 8 > 64
            EXPECT_EQ(ubo_ptr(ex, 0, &from_bank), 0u);
            ex->notes = nullptr;
        });
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        while (vk_sync_fence_done() < v) // its completion callbacks have run
            usleep(1000);
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(guest(copied)[i], 0xAB) << "the written copy came back, byte " << i;
        replay_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_EQ(count_of(r.err, "is not replayed: a zero buffer is bound (logged once)"), 1u);
    EXPECT_TRUE(has(r.err, "vk: a storage buffer whose address is at c0+0x40 (stage 0)")) << r.err;
}

// With VRAM mirrors, ranges of a mirrored pool are bound through the mirror: under submit-time
// staging the pool's own buffer is not kept current, so a uniform range bound from it would read
// stale bytes and a storage write into it would be lost under the mirror's write-back.
TEST(VkExecBindThreads, RangesOfAMirroredPoolAreBoundThroughTheMirror)
{
    ChildResult r = run_translating({{"ZYQ_MEMORY", "mirror"}}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t heap = guest_heap(2 * MiB);
        cpu_pool(heap, 2 * MiB);
        const uint64_t uniforms = heap + 0x1000, written = heap + 0x2000;
        memset(guest(written), 0x11, 16);
        PoolRec *pool = nullptr;
        uint64_t v = replay_inside([&](VkExec *ex) {
            VkDescriptorBufferInfo out;
            ASSERT_EQ(bind_range(ex, uniforms, 64, 256, 65536, VK_MUSE_UBO, 0, &out), 1);
            pool = record_of(uniforms);
            ASSERT_TRUE(pool && pool->mbuf) << "the pool is mirrored at its first use";
            EXPECT_EQ(out.buffer, pool->mbuf);
            EXPECT_EQ(out.offset, uniforms - pool->import_lo);
            ASSERT_EQ(bind_range(ex, written, 16, 16, 65536, VK_MUSE_SSBO, 1, &out), 1);
            EXPECT_EQ(out.buffer, pool->mbuf);
            rc_vkCmdFillBuffer(ex->cb, out.buffer, out.offset, 16, 0xABABABABu);
            ex->recorded++;
        });
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        ASSERT_TRUE(pool && pool->mbuf);
        EXPECT_EQ(read_buffer(pool->mbuf, written - pool->import_lo, 16),
                  std::vector<uint8_t>(16, 0xAB))
            << "the storage write reached the mirror the draws read";
        replay_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// The replay's limits end the process with their messages.
TEST(VkExecBindThreads, LimitsEndTheProcess)
{
    ChildResult r = run_translating({}, [] {
        static VkPipeBinding many[129] = {};
        VkPipeInfo info = {};
        info.bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
        info.n_bindings = 129;
        info.bindings = many;
        VkExec ex = {};
        bind_resources(&ex, &info);
    });
    expect_child_fatal(r, "vk: 129 descriptor bindings exceed the replay's 128");

    r = run_translating({}, [] {
        ASSERT_EQ(vk_init(), 1);
        static GfxShaderRes res = {};
        static VkPipeBinding odd[1] = {};
        odd[0].kind = 7;
        odd[0].res = &res;
        VkPipeInfo info = {};
        info.bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
        info.n_bindings = 1;
        info.bindings = odd;
        replay_inside([&](VkExec *ex) { bind_resources(ex, &info); });
    });
    expect_child_fatal(r, "vk: binding 0 has an unknown kind 7");

    r = run_translating({}, [] {
        ASSERT_EQ(vk_init(), 1);
        static GfxShaderRes res = {};
        static VkPipeBinding wide[2] = {};
        for (VkPipeBinding &b : wide) {
            b.kind = GFX_RES_UNIFORM;
            b.count = 600;
            b.res = &res;
        }
        VkPipeInfo info = {};
        info.bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
        info.n_bindings = 2;
        info.bindings = wide;
        replay_inside([&](VkExec *ex) { bind_resources(ex, &info); });
    });
    expect_child_fatal(r, "vk: 1200 descriptors exceed the replay's 1024");
}

// The view format of a storage image and the aspect of a view.
TEST(VkExecBind, StorageFormatsAndAspects)
{
    VkTexImage rgba8 = {};
    rgba8.format = VK_FORMAT_R8G8B8A8_UNORM;
    rgba8.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    VkTexImage rgba16 = rgba8;
    rgba16.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    struct Case {
        const VkTexImage *img;
        int decl;
        VkFormat want;
    } cases[] = {
        {&rgba8, 11, VK_FORMAT_R32_UINT},             // same texel size, an integer format
        {&rgba16, 11, VK_FORMAT_R16G16B16A16_SFLOAT}, // another size: the image's
        {&rgba16, 23, VK_FORMAT_R32G32_UINT},
        {&rgba8, 10, VK_FORMAT_R8G8B8A8_UNORM}, // R32_SFLOAT is not one of the integer formats
        {&rgba8, 0, VK_FORMAT_R8G8B8A8_UNORM},
        {&rgba8, 40, VK_FORMAT_R8G8B8A8_UNORM},
    };
    for (const Case &c : cases)
        EXPECT_EQ(storage_format(c.img, c.decl), c.want) << "declared " << c.decl;

    VkTexImage ds = rgba8;
    ds.aspect = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    view_t stencil = {};
    stencil.set_dsmode = 1;
    stencil.dsmode = 1;
    EXPECT_EQ(vk_exec_view_aspect(&ds, &stencil, 1),
              (VkImageAspectFlags)VK_IMAGE_ASPECT_STENCIL_BIT);
    EXPECT_EQ(vk_exec_view_aspect(&ds, &stencil, 0), (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT);
    EXPECT_EQ(vk_exec_view_aspect(&rgba8, &stencil, 1),
              (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT);
    VkTexImage s8 = rgba8;
    s8.aspect = VK_IMAGE_ASPECT_STENCIL_BIT;
    EXPECT_EQ(vk_exec_view_aspect(&s8, nullptr, 0),
              (VkImageAspectFlags)VK_IMAGE_ASPECT_STENCIL_BIT);
}

// Texture and image descriptors of bound handles and of what cannot be bound: stand-ins of the
// declared dimension with the stand-in samplers, no sampler for storage, the nearest-filter
// sampler for depth sampled without comparison, a declaration the image does not fit.
TEST(VkExecBindThreads, TextureDescriptorCases)
{
    ChildResult r = run_translating({}, [] {
        ASSERT_EQ(vk_init(), 1);
        uint64_t heap = guest_heap(4 * MiB);
        const pool_t *pool = cpu_pool(heap, 4 * MiB);
        tex_t color = tex_at(heap + 0x100000, tex_desc(NVN_FORMAT_RGBA8, 16, 16), pool);
        tex_t depth = tex_at(heap + 0x200000, tex_desc(NVN_FORMAT_DEPTH32F, 16, 16), pool);
        tex_t cube =
            tex_at(heap + 0x300000,
                   tex_desc(NVN_FORMAT_RGBA8, 8, 8, 1, NVN_TEXTURE_TARGET_CUBEMAP, 6), pool);
        vk_texture_register(1, &color, nullptr);
        vk_texture_register(2, &depth, nullptr);
        vk_texture_register(3, &cube, nullptr);
        samp_par sp = {};
        sp.minf = sp.magf = 1;
        sp.lod_max = 4.0f;
        vk_sampler_register(9, &sp);
        replay_inside([&](VkExec *ex) {
            GfxShaderRes tex2d = {}, shadow = {}, ms = {}, img2d = {}, cubedecl = {};
            tex2d.type = 3;
            shadow.type = 3 | 0x400;
            ms.type = 3 | 0x200;
            img2d.type = 3;
            cubedecl.type = 5;
            VkDescriptorImageInfo a, b;
            vk_texture_lock();
            EXPECT_EQ(tex_info_full(ex, &tex2d, 0, 0, 0, &a), VK_NULL_HANDLE);
            EXPECT_NE(a.imageView, VK_NULL_HANDLE);
            EXPECT_NE(a.sampler, VK_NULL_HANDLE);
            EXPECT_EQ(a.imageLayout, VK_IMAGE_LAYOUT_GENERAL);
            tex_info_full(ex, &shadow, 0, 0, 0, &b);
            EXPECT_EQ(b.imageView, a.imageView) << "the same 2D stand-in";
            EXPECT_NE(b.sampler, a.sampler) << "the comparison stand-in sampler";
            tex_info_full(ex, &img2d, 0, 1, 0, &b);
            EXPECT_EQ(b.sampler, VK_NULL_HANDLE) << "storage takes no sampler";
            EXPECT_NE(b.imageView, VK_NULL_HANDLE);

            const VkTexImage *ci = vk_texture_by_id_locked(1, nullptr, nullptr);
            ASSERT_NE(ci, nullptr);
            const uint64_t h = 1 | 9ull << 20;
            EXPECT_EQ(tex_info_full(ex, &tex2d, h, 0, 0, &a), ci->image);
            EXPECT_EQ(a.sampler, vk_sampler_by_id_locked(9));
            EXPECT_NE(a.imageView, VK_NULL_HANDLE);
            EXPECT_EQ(tex_info_full(ex, &tex2d, h, 0, 1, &b), ci->image);
            EXPECT_EQ(b.sampler, VK_NULL_HANDLE) << "a separate sampler";
            EXPECT_EQ(b.imageView, a.imageView) << "the cached view";
            EXPECT_EQ(tex_info_full(ex, &ms, h, 0, 0, &b), VK_NULL_HANDLE)
                << "a multisampled declaration does not fit a single-sampled image";
            EXPECT_EQ(tex_info_full(ex, &cubedecl, h, 0, 0, &b), VK_NULL_HANDLE)
                << "a cube declaration needs a cube image";

            const VkTexImage *di = vk_texture_by_id_locked(2, nullptr, nullptr);
            ASSERT_NE(di, nullptr);
            EXPECT_EQ(tex_info_full(ex, &tex2d, 2 | 9ull << 20, 0, 0, &a), di->image);
            EXPECT_EQ(a.sampler, vk_sampler_point_by_id_locked(9)) << "depth without comparison";
            tex_info_full(ex, &shadow, 2 | 9ull << 20, 0, 0, &b);
            EXPECT_EQ(b.sampler, vk_sampler_by_id_locked(9));

            const VkTexImage *cu = vk_texture_by_id_locked(3, nullptr, nullptr);
            ASSERT_NE(cu, nullptr);
            EXPECT_EQ(tex_info_full(ex, &cubedecl, 3, 0, 0, &a), cu->image);
            if (cu->usage & VK_IMAGE_USAGE_STORAGE_BIT) {
                EXPECT_EQ(tex_info_full(ex, &cubedecl, 3, 1, 0, &b), cu->image)
                    << "a cube bound for storage is viewed as a 2D array";
            }
            vk_texture_unlock();

            // Through the memo: the same descriptor, and a sampler change is seen.
            tex_info(ex, &tex2d, h, 0, &a);
            tex_info(ex, &tex2d, h, 0, &b);
            EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
            sp.lod_max = 2.0f;
            vk_sampler_register(9, &sp);
            vk_texture_lock();
            tex_info(ex, &tex2d, h, 0, &b);
            EXPECT_EQ(b.sampler, vk_sampler_by_id_locked(9));
            vk_texture_unlock();
        });
        replay_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// With the build skip off, a push equal to the last push of its set is dropped; a pipeline of
// another layout in between pushes again though the bytes are the same.
TEST(VkExecBindThreads, PushSkipAndLayoutChanges)
{
    ChildResult r = run_translating({{"ZYQ_BIND_SKIP", "0"}}, [] {
        DrawScene &sc = draw_scene();
        uint64_t v = replay_inside([&](VkExec *ex) {
            VkPipeInfo *info = sc.pipeline(ex, true);
            VkPipeInfo *vertex_only = sc.pipeline(ex, false);
            ASSERT_NE(info, nullptr);
            ASSERT_NE(vertex_only, nullptr);
            ASSERT_TRUE(info->push) << "lavapipe pushes set 0";
            ASSERT_NE(info->layout, vertex_only->layout);
            const VkPipeBinding *tb = binding_of(info, GFX_RES_TEXTURE);
            ASSERT_NE(tb, nullptr);
            ex->tex[1][tb->res->slot] = sc.ha;
            BindStats before = bind_stats;
            bind_resources(ex, info);
            bind_resources(ex, info);
            EXPECT_EQ(bind_stats.push - before.push, 1u);
            EXPECT_EQ(bind_stats.push_skip - before.push_skip, 1u);
            EXPECT_EQ(bind_stats.bind_skip, before.bind_skip) << "the build skip is off";
            bind_resources(ex, vertex_only);
            bind_resources(ex, info);
            EXPECT_EQ(bind_stats.push - before.push, 3u) << "each layout change pushes";
        });
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        replay_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
    EXPECT_TRUE(has(r.err, "vk_exec: descriptor build skip off")) << r.err;
}

// Stage-independent layouts (the build skip off, so that every draw builds): the fragment
// bindings go to set 1; a set 1 without bindings is bound to an empty set only when the layout
// changed.
TEST(VkExecBindThreads, SetOneWithoutBindings)
{
    ChildResult r = run_translating({{"ZYQ_BIND_SKIP", "0"}}, [] {
        DrawScene &sc = draw_scene();
        vk_pipeline_set_indep(1);
        uint64_t v = replay_inside([&](VkExec *ex) {
            VkPipeInfo *info = sc.pipeline(ex, true);
            VkPipeInfo *vertex_only = sc.pipeline(ex, false);
            ASSERT_NE(info, nullptr);
            ASSERT_NE(vertex_only, nullptr);
            ASSERT_EQ(info->n_sets, 2u);
            ASSERT_EQ(vertex_only->n_sets, 2u);
            const VkPipeBinding *tb = binding_of(info, GFX_RES_TEXTURE);
            ASSERT_NE(tb, nullptr);
            EXPECT_EQ(tb->set, 1) << "a fragment texture";
            for (uint32_t i = 0; i < vertex_only->n_bindings; i++)
                EXPECT_EQ(vertex_only->bindings[i].set, 0) << "binding " << i;
            ex->tex[1][tb->res->slot] = sc.ha;
            bind_resources(ex, info);
            uint32_t n = 0;
            bind_last_bytes(1, &n);
            EXPECT_GT(n, 0u) << "set 1 holds the texture";
            uint64_t recorded = ex->recorded;
            bind_resources(ex, vertex_only);
            uint64_t changed = ex->recorded - recorded;
            bind_last_bytes(1, &n);
            EXPECT_EQ(n, 0u);
            EXPECT_GE(changed, 3u) << "set 0, the empty set 1 and the build itself";
            recorded = ex->recorded;
            bind_resources(ex, vertex_only);
            EXPECT_EQ(ex->recorded - recorded, 1u)
                << "the same push is dropped and the empty set 1 is not bound again";
        });
        ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
        replay_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// Storage stand-ins: one per dimension and declared format the device can store into, 48 at
// most; past them, and for other formats, the plain stand-in of the dimension.
TEST(VkExecBindThreads, StorageStandIns)
{
    ChildResult r = run_translating({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkExec ex = {};
        VkDescriptorImageInfo a;
        GfxShaderRes st = {};
        vk_texture_lock();
        std::vector<VkImageView> plain, made;
        const int types[] = {3, 3 | 0x100, 1, 4};
        for (int type : types) {
            st.type = (uint16_t)type;
            tex_info_full(&ex, &st, 0, 1, 0, &a);
            plain.push_back(a.imageView);
        }
        for (int type : types) {
            for (int f = 1; f <= 39; f++) {
                if (f == 25)
                    continue;
                st.type = (uint16_t)type;
                st.format = (uint8_t)f;
                tex_info_full(&ex, &st, 0, 1, 0, &a);
                if (std::find(plain.begin(), plain.end(), a.imageView) == plain.end())
                    made.push_back(a.imageView);
            }
        }
        vk_texture_unlock();
        EXPECT_GE(made.size(), 48u) << "the first 48 are made";
        std::vector<VkImageView> distinct(made);
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        EXPECT_EQ(distinct.size(), 48u) << "then the plain stand-ins of each dimension";
        replay_teardown();
    });
    EXPECT_TRUE(ran_clean(r));
}

} // namespace vk_exec_bind_test
