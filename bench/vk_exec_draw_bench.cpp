// The CPU cost of replaying draws on the Vulkan device (the test environment's lavapipe, or any
// device): one submission of 10,000 non-indexed draws of a translated program inside one pass,
// with unchanged state between draws and with a texture bind before every draw, timed from the
// submission call to its queue submission, beside the same draws written as direct Vulkan calls
// (begin, pass, pipeline, dynamic state, vertex buffers, 10,000 vkCmdDraw, end, submit). The
// figures are nanoseconds per draw, in wall time and, beside it, in CPU time of the whole process
// (bench/process_cpu.h; the recorder thread's included), which a loaded machine's scheduler
// leaves alone. Neither side counts the driver's freeing of the last recording (after_the_fence).
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/direct_frame.h"
#include "bench/peer.h"
#include "bench/process_cpu.h"
#include "runtime/gfx.h"
#include "runtime/nvn_obj.h"
#include "runtime/vk.h"
#include "runtime/vk_exec.h"
#include "runtime/vk_exec_draw_internal.h"
#include "tests/support/draw_target.h"
#include "tests/support/op_stream.h"
#include "tests/translator/support/maxwell_assembler.h"

static const int DRAWS = 10000;

// The translator beside the benchmark program and a shader cache of its own; false without one.
static bool translator_ready(void)
{
    static int ready = -1;
    if (ready >= 0)
        return ready;
    ready = 0;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return false;
    std::string build(self, (size_t)n);
    build.erase(build.rfind('/'));
    build.erase(build.rfind('/') + 1);
    const std::string translator = build + "translator/zyq_xlate";
    static char folder[] = "/tmp/zyq-draw-bench.XXXXXX";
    if (access(translator.c_str(), X_OK) != 0 || !mkdtemp(folder))
        return false;
    setenv("ZYQ_XLATE", translator.c_str(), 1);
    setenv("ZYQ_SHADER_CACHE", folder, 1);
    ready = 1;
    return true;
}

// One program stage laid out as the console holds it: code (behind a 48-byte prefix for the
// graphics stages) and its control section.
struct Stage {
    std::vector<uint8_t> code;
    std::vector<uint8_t> ctl = std::vector<uint8_t>(2176);
};

static void put_word(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    memcpy(b.data() + at, &v, 4);
}

static Stage stage_of(const char *source, uint32_t nvn_stage)
{
    using Corvane::Graphics::Shader::Testing::MaxwellAssembler;
    auto shader = MaxwellAssembler::Assemble(source);
    Stage s;
    s.code.assign(48, 0);
    auto bytes = shader.Bytes();
    s.code.insert(s.code.end(), bytes.begin(), bytes.end());
    put_word(s.ctl, 0x700, (uint32_t)s.code.size());
    s.code.insert(s.code.end(), shader.ConstantBuffer1.begin(), shader.ConstantBuffer1.end());
    put_word(s.ctl, 0x704, (uint32_t)s.code.size());
    put_word(s.ctl, 0x714, nvn_stage);
    return s;
}

static Stage vertex_stage = stage_of(R"(
    .header vertex
    ALD.Offset=0x80.Size=3 R0, RZ
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    EXIT
)",
                                     0);
static Stage fragment_stage = stage_of(R"(
    .header fragment
    .headerword 18, 0x0F
    MOV32I R0, 0x3F800000
    MOV32I R1, 0x0
    MOV32I R2, 0x3F800000
    MOV32I R3, 0x3F800000
    EXIT
)",
                                       1);

static prog_t program(void)
{
    prog_t p = {};
    p.nstage = 2;
    p.sd[0] = {(uint64_t)(uintptr_t)vertex_stage.code.data(),
               (uint64_t)(uintptr_t)vertex_stage.ctl.data()};
    p.sd[1] = {(uint64_t)(uintptr_t)fragment_stage.code.data(),
               (uint64_t)(uintptr_t)fragment_stage.ctl.data()};
    p.serial = 11;
    return p;
}

static prog_t prog = program();

// 10,000 triangles in one pass; with textures a texture bind before each.
static OpStream draw_frame(bool textures)
{
    p_bind_vattr va = {};
    va.n = 1;
    va.st[0] = 34u << VA_FMT;
    p_bind_vstream vs = {};
    vs.n = 1;
    vs.st[0] = {12, 0};
    OpStream s;
    s.add(OP_BEGIN)
        .add(OP_CLEAR_COLOR, p_clear_color{})
        .add(OP_BIND_PROGRAM, p_bind_program{(uint64_t)(uintptr_t)&prog, 0x3, 0})
        .add(OP_BIND_VATTR, va)
        .add(OP_BIND_VSTREAM, vs);
    p_bind_handles tex = {};
    tex.stage = 4;
    tex.n = 1;
    for (int i = 0; i < DRAWS; i++) {
        if (textures) {
            tex.h[0] = 1 + (uint64_t)(i & 7);
            // As the command buffer writes it: the one handle, not the room for 32.
            s.add_bytes(OP_BIND_TEX, &tex, offsetof(p_bind_handles, h) + sizeof tex.h[0]);
        }
        s.add(OP_DRAW, p_draw{4, 0, 3, 0, 1});
    }
    s.add(OP_CLEAR_DS, p_clear_ds{}).add(OP_END);
    return s;
}

// The same draws as direct calls into a command buffer of the peer's own, with the pipeline
// the replay made.
struct DirectDraws {
    DirectFrame frame;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipeState state;

    bool init(const VkPipeState &s)
    {
        state = s;
        pipeline = vk_pipeline_graphics(&s, nullptr);
        return pipeline && frame.ok;
    }

    // Seconds up to the queue submission; then waits for the GPU.
    double run()
    {
        return frame.run([&](VkCommandBuffer cb) {
            VkRenderingAttachmentInfo ca = {};
            ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
            ca.imageView = draw_target::target.view;
            ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            VkRenderingInfo ri = {};
            ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
            ri.renderArea = {{0, 0}, {draw_target::SIZE, draw_target::SIZE}};
            ri.layerCount = 1;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &ca;
            vkCmdBeginRendering(cb, &ri);
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            vk_pipeline_set_dynamic(cb, &state);
            VkViewport vp = {0, 0, (float)draw_target::SIZE, (float)draw_target::SIZE, 0, 1};
            VkRect2D sc = {{0, 0}, {draw_target::SIZE, draw_target::SIZE}};
            vkCmdSetViewportWithCount(cb, 1, &vp);
            vkCmdSetScissorWithCount(cb, 1, &sc);
            VkBuffer zero[17];
            VkDeviceSize offs[17] = {}, sizes[17], strides[17] = {};
            for (int i = 0; i < 17; i++)
                zero[i] = zero_buffer(), sizes[i] = 65536;
            strides[0] = 12;
            vkCmdBindVertexBuffers2(cb, 0, 17, zero, offs, sizes,
                                    vk_pipeline_vertex_input_dynamic() ? nullptr : strides);
            for (int i = 0; i < DRAWS; i++)
                vkCmdDraw(cb, 3, 1, 0, 0);
            vkCmdEndRendering(cb);
        });
    }
};

// The pipeline state the replay's draws use, taken from inside the replay.
static VkPipeState replay_state;

static void draws_bench(benchmark::State &state, bool textures)
{
    static bool made = translator_ready() && vk_init() && draw_target::target_make(64);
    if (!made) {
        state.SkipWithError("no translator or no Vulkan device");
        return;
    }
    draw_target::install();
    // A first replay translates the shaders and builds the pipeline; the close handler keeps
    // the state the draws used.
    vk_exec_handlers[OP_CLEAR_DS] = [](VkExec *ex, uint32_t op, const void *p) {
        replay_state = draw_bound.dyn;
        draw_target::pass_close(ex, op, p);
    };
    OpStream frame = draw_frame(textures);
    uint64_t h = frame.handle();
    vk_sync_fence_wait(vk_sync_submit(&h, 1), 1ull << 62);
    if (vk_exec_frame.draws < (uint64_t)DRAWS) {
        state.SkipWithError("the replay's draws were skipped");
        return;
    }
    DirectDraws direct;
    if (!direct.init(replay_state)) {
        state.SkipWithError("the direct draws' objects could not be made");
        return;
    }
    PeerBest cpu = {INFINITY, INFINITY};
    PeerBest best = peer_passes(
        state,
        [&] {
            uint64_t value = 0;
            ProcessCpu process;
            process.begin();
            double t = seconds_of([&] { value = vk_sync_submit(&h, 1); });
            cpu.op = std::min(cpu.op, (double)process.end() * 1e-9);
            vk_sync_fence_wait(value, 1ull << 62);
            after_the_fence(20); // ten thousand draws to free
            return t;
        },
        [&] {
            direct.frame.clock = PeerClock::PROCESS_CPU;
            cpu.peer = std::min(cpu.peer, direct.run());
            direct.frame.clock = PeerClock::WALL;
            return direct.run();
        });
    state.counters["replay_ns_per_draw"] = best.op * 1e9 / DRAWS;
    state.counters["direct_ns_per_draw"] = best.peer * 1e9 / DRAWS;
    state.counters["x_direct"] = best.op / best.peer;
    state.counters["replay_cpu_ns_per_draw"] = cpu.op * 1e9 / DRAWS;
    state.counters["direct_cpu_ns_per_draw"] = cpu.peer * 1e9 / DRAWS;
    state.counters["x_direct_cpu"] = cpu.op / cpu.peer;
}

static void BM_ReplayDrawsUnchangedState(benchmark::State &state)
{
    draws_bench(state, false);
}
BENCHMARK(BM_ReplayDrawsUnchangedState)->UseManualTime()->MinTime(0.5);

static void BM_ReplayDrawsChangingTextures(benchmark::State &state)
{
    draws_bench(state, true);
}
BENCHMARK(BM_ReplayDrawsChangingTextures)->UseManualTime()->MinTime(0.5);
