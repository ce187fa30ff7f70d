// Draws and dispatches recorded through the game's NVN command-buffer entries and replayed on
// lavapipe with the validation layer on, with shaders the build's translator made from Maxwell
// programs: triangles, quads, indexed and indirect draws render into a texture over a guest memory
// pool whose image is read back and compared with the picture expected of the scene, pixel by
// pixel; dispatches write guest buffers; a draw samples the target it renders into under each
// snapshot mode. Every case runs twice: as it is, and with the
// descriptor build skip, the shader memo and the texture descriptor memo in their check modes,
// which end the process on any difference from the work they save.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvn_obj.h"
#include "runtime/tex.h"
#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_memory_internal.h"
#include "tests/support/draw_scene.h"
#include "tests/support/guest_stage.h"
#include "tests/support/nvn_recording.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vulkan_device.h"

// The names of this file, apart from those of the other test files of its batch.
namespace vk_exec_draw_nvn_test
{

using namespace draw_scene;

// Stores the x workgroup count of constant bank 0 into storage buffer 0.
const char *const CountProgram = R"(
    MOV R20, c[0][0x310]
    MOV R21, c[0][0x314]
    MOV R4, c[0][0x200]
    STG.E.Bits(48,3)=4 R4, R20
    EXIT
)";

const float BLACK_RGBA[4] = {0, 0, 0, 1};

// NVN's stages and the bits of a program's stages.
enum { STAGE_FRAGMENT = 1, STAGE_COMPUTE = 5, GRAPHICS_STAGES = 0x3, COMPUTE_STAGES = 0x20 };
// NVN's primitives and index types.
enum { TRIANGLES = 4, QUADS = 7, INDEX_U8 = 0, INDEX_U16 = 1 };

// The plain run and the run with every saving checked.
struct Mode {
    const char *name;
    std::vector<Setting> settings;
};

void PrintTo(const Mode &m, std::ostream *os)
{
    *os << m.name;
}

const Mode Modes[] = {{"plain", {}}, {"checked", saving_checks()}};

class VkExecDrawNvnThreads : public testing::TestWithParam<Mode>
{
  protected:
    ChildResult on_device(const std::vector<Setting> &extra, const std::function<void()> &body)
    {
        std::vector<Setting> settings = GetParam().settings;
        settings.insert(settings.end(), extra.begin(), extra.end());
        return run_translating(settings, body);
    }

    // The run was clean and, when checked, the checks were on.
    void expect_clean(const ChildResult &r)
    {
        EXPECT_TRUE(ran_clean(r));
        if (!GetParam().settings.empty()) {
            EXPECT_TRUE(has(r.err, "vk_exec: descriptor build skip check")) << r.err;
        }
    }
};

// A translated program of one or two stages, with the control sections telling the NVN stage.
struct Program {
    GuestStage a = {}, b = {};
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
    explicit Program(uint64_t serial) : a(make_stage(GFX_STAGE_CS, CountProgram))
    {
        put32(a.ctl, 0x714, 5);
        prog.nstage = 1;
        prog.sd[0] = {guest_addr(a.code.data()), guest_addr(a.ctl.data())};
        prog.serial = serial;
    }
};

// The guest's memory: one pool, the target texture at its start, then the vertices, index lists,
// indirect arguments and a storage buffer.
struct Scene {
    pool_t *pool = nullptr;
    tex_t target = {};
    uint64_t base = 0; // of the data
    enum : uint64_t {
        DATA = 512 * KiB,
        BOTTOM_RIGHT16 = 0x100,
        TOP_LEFT8 = 0x200,
        DRAW_ARGS = 0x300,
        QUAD16 = 0x400,
        STORAGE = 0x500,
        DISPATCH_ARGS = 0x600,
    };

    void init()
    {
        pool = guest_pool(1 * MiB);
        target = guest_tex(pool, 0, tex_desc(NVN_FORMAT_RGBA8, SIZE, SIZE));
        base = pool->mem + DATA;
        put_vertices(at(0));
        memcpy(at(BOTTOM_RIGHT16), BottomRight16, sizeof BottomRight16);
        memcpy(at(TOP_LEFT8), TopLeft8, sizeof TopLeft8);
        const uint32_t draw_args[5] = {6, 1, 0, 0, 0}; // indices, instances, first, offset, base
        memcpy(at(DRAW_ARGS), draw_args, sizeof draw_args);
        memcpy(at(QUAD16), BottomRightQuad16, sizeof BottomRightQuad16);
        const uint32_t dispatch_args[3] = {7, 1, 1};
        memcpy(at(DISPATCH_ARGS), dispatch_args, sizeof dispatch_args);
    }
    void *at(uint64_t off) { return (void *)(uintptr_t)(base + off); }

    // The target cleared to black, the program bound and the vertex layout: attribute 0 three
    // floats of stream 0.
    Recording &frame(Recording &r, const Program &p)
    {
        static const uint32_t attrib = 34u << VA_FMT;
        static const vs_st stream = {12, 0};
        static NVNbufferRange vertices;
        vertices = {base, VERTEX_BYTES};
        return r.targets({&target})
            .clear(0, BLACK_RGBA)
            .call(nvnp_nvnCommandBufferBindProgram, {guest_addr(&p.prog), GRAPHICS_STAGES})
            .call(nvnp_nvnCommandBufferBindVertexAttribState, {1, guest_addr(&attrib)})
            .call(nvnp_nvnCommandBufferBindVertexStreamState, {1, guest_addr(&stream)})
            .call(nvnp_nvnCommandBufferBindVertexBuffers, {0, 1, guest_addr(&vertices)});
    }

    void teardown()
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
};

struct DrawCase {
    const char *name;
    std::function<void(Recording &, uint64_t base)> draws;
    Picture expected;
};

// Each case clears the target, draws and is read back; each recording is replayed twice, so the
// second replay of each finds its pipeline and descriptors made.
TEST_P(VkExecDrawNvnThreads, DrawsRenderIntoGuestTextures)
{
    static const std::vector<DrawCase> cases = {
        {"nothing drawn", [](Recording &, uint64_t) {}, Picture()},
        {"triangles from one-byte indices",
         [](Recording &r, uint64_t base) {
             r.call(nvnp_nvnCommandBufferDrawElements,
                    {TRIANGLES, INDEX_U8, 6, base + Scene::TOP_LEFT8});
         },
         Picture().rect(TopLeft)},
        {"a quad of four vertices",
         [](Recording &r, uint64_t) { r.call(nvnp_nvnCommandBufferDrawArrays, {QUADS, 0, 4}); },
         Picture().rect(TopLeft)},
        {"two quads of eight vertices",
         [](Recording &r, uint64_t) { r.call(nvnp_nvnCommandBufferDrawArrays, {QUADS, 0, 8}); },
         Picture().rect(TopLeft).rect(BottomRight)},
        {"triangles from two-byte indices",
         [](Recording &r, uint64_t base) {
             r.call(nvnp_nvnCommandBufferDrawElements,
                    {TRIANGLES, INDEX_U16, 6, base + Scene::BOTTOM_RIGHT16});
         },
         Picture().rect(BottomRight)},
        {"an indexed quad",
         [](Recording &r, uint64_t base) {
             r.call(nvnp_nvnCommandBufferDrawElements, {QUADS, INDEX_U16, 4, base + Scene::QUAD16});
         },
         Picture().rect(BottomRight)},
        {"an indirect indexed draw",
         [](Recording &r, uint64_t base) {
             r.call(nvnp_nvnCommandBufferDrawElementsIndirect,
                    {TRIANGLES, INDEX_U16, base + Scene::BOTTOM_RIGHT16, base + Scene::DRAW_ARGS});
         },
         Picture().rect(BottomRight)},
        {"instanced triangles of the bottom right quad",
         [](Recording &r, uint64_t) {
             r.call(nvnp_nvnCommandBufferDrawArraysInstanced, {TRIANGLES, 4, 3, 0, 2});
         },
         Picture().triangle(BottomRightTriangle)},
    };
    ChildResult r = on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        static Scene scene;
        scene.init();
        static Program program(7, MagentaProgram);
        for (int pass = 0; pass < 2; pass++)
            for (const DrawCase &c : cases) {
                Recording rec;
                c.draws(scene.frame(rec, program), scene.base);
                rec.replay();
                EXPECT_TRUE(same_picture(pixels(scene.target), c.expected))
                    << c.name << " (replay " << pass << ")";
            }
        scene.teardown();
    });
    expect_clean(r);
}

// A dispatch stores its workgroup count into a guest buffer bound through the storage entry; an
// indirect one the count its arguments hold, which reach constant bank 0 on the GPU.
TEST_P(VkExecDrawNvnThreads, DispatchesWriteGuestBuffers)
{
    ChildResult r = on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        static Scene scene;
        scene.init();
        static Program program(12);
        for (int indirect = 0; indirect < 2; indirect++) {
            memset(scene.at(Scene::STORAGE), 0, 16);
            Recording rec;
            rec.call(nvnp_nvnCommandBufferBindProgram, {guest_addr(&program.prog), COMPUTE_STAGES})
                .call(nvnp_nvnCommandBufferBindStorageBuffer,
                      {STAGE_COMPUTE, 0, scene.base + Scene::STORAGE, 16});
            if (indirect)
                rec.call(nvnp_nvnCommandBufferDispatchComputeIndirect,
                         {scene.base + Scene::DISPATCH_ARGS});
            else
                rec.call(nvnp_nvnCommandBufferDispatchCompute, {3, 1, 1});
            rec.replay();
            vk_sync_finish();
            uint32_t got;
            memcpy(&got, scene.at(Scene::STORAGE), 4);
            EXPECT_EQ(got, indirect ? 7u : 3u) << (indirect ? "indirect" : "direct");
        }
        scene.teardown();
    });
    expect_clean(r);
}

// A magenta quad over the top left, then a full-screen quad whose fragments take what the target
// holds inside it: the whole target ends magenta under every snapshot mode (mode 1 and 2 read a
// copy made after the first quad, mode 0 restarts the pass).
TEST_P(VkExecDrawNvnThreads, DrawsSamplingTheirOwnTargetSeeEarlierDraws)
{
    struct Case {
        const char *mode;
        uint64_t snap_new, restarts;
    } modes[] = {{"1", 1, 0}, {"2", 1, 0}, {"0", 0, 1}};
    for (const Case &m : modes) {
        ChildResult r = on_device({{"ZYQ_FEEDBACK_SNAP", m.mode}}, [&] {
            ASSERT_EQ(vk_init(), 1);
            static Scene scene;
            scene.init();
            static Program magenta(7, MagentaProgram), sample(8, SampleTopLeftProgram);
            vk_texture_register(5, &scene.target, nullptr);
            uint64_t snaps = vk_exec_frame.snap_new, restarts = vk_exec_frame.fb_restarts;
            Recording rec;
            scene.frame(rec, magenta)
                .call(nvnp_nvnCommandBufferDrawArrays, {QUADS, 0, 4})
                .call(nvnp_nvnCommandBufferBindProgram, {guest_addr(&sample.prog), GRAPHICS_STAGES})
                .call(nvnp_nvnCommandBufferBindTexture, {STAGE_FRAGMENT, 0, 5})
                .call(nvnp_nvnCommandBufferDrawArrays, {QUADS, 8, 4});
            rec.replay();
            EXPECT_TRUE(same_picture(pixels(scene.target), Picture().rect({0, 0, 15, 15})));
            EXPECT_EQ(vk_exec_frame.snap_new - snaps, m.snap_new);
            EXPECT_EQ(vk_exec_frame.fb_restarts - restarts, m.restarts);
            scene.teardown();
        });
        expect_clean(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Saving, VkExecDrawNvnThreads, testing::ValuesIn(Modes),
                         [](const testing::TestParamInfo<Mode> &i) { return i.param.name; });

} // namespace vk_exec_draw_nvn_test
