// Compute programs of the tests' own, translated by the build's translator and dispatched
// through the replay on lavapipe with the validation layer on, their results read back from
// guest memory and compared with what the programs compute: what the GPU sees of constant bank
// 0 (the replay's layout of it, not only the bytes the CPU fills), and programs spread over
// workgroups of several sizes.
#include <string.h>

#include <bit>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/vk_exec_draw_internal.h"
#include "runtime/vk_memory_internal.h"
#include "tests/support/guest_stage.h"
#include "tests/support/op_stream.h"
#include "tests/support/vk_memory.h"
#include "tests/support/vulkan_device.h"

namespace
{

enum : uint32_t {
    CTL_STAGE = 0x714,
    CTL_LOCAL = 0x748, // the workgroup size, three words
    OUT = 0x100,       // storage slot 0: what the program writes
    OTHER = 0x400,     // storage slot 1
    UNIFORM = 0x800,   // uniform slot 4
    CODE = 0x1000,     // the programs, 4 KiB apart
};

// A compute program whose code lies in guest memory at addr, as a game's does, with its
// control section naming the stage and the workgroup size.
struct Compute {
    GuestStage cs;
    prog_t prog = {};
    Compute(const std::string &source, uint64_t serial, uint32_t local_x, uint64_t addr)
        : cs(make_stage(GFX_STAGE_CS, source))
    {
        put32(cs.ctl, CTL_STAGE, 5);
        put32(cs.ctl, CTL_LOCAL, local_x);
        put32(cs.ctl, CTL_LOCAL + 4, 1);
        put32(cs.ctl, CTL_LOCAL + 8, 1);
        memcpy(guest(addr), cs.code.data(), cs.code.size());
        prog.nstage = 1;
        prog.sd[0] = {addr, (uint64_t)(uintptr_t)cs.ctl.data()};
        prog.serial = serial;
    }
};

// Storage slot 0's address from constant bank 0 into R20 and R21, the program's output.
const char OutputAddress[] = "MOV R20, c[0][0x310]\nMOV R21, c[0][0x314]\n";

// Stores R4 at word `word` of the output (R1 and R22, R23 are used).
std::string store_word(uint32_t word)
{
    return "MOV32I R1, " + std::to_string(4 * word) +
           "\nIADD.WriteCC R22, R20, R1\nIADD.X R23, R21, RZ\nSTG.E.Bits(48,3)=4 R4, R22\n";
}

// Binds the program and the buffers of the three slots, dispatches the groups and waits.
void dispatch(const Compute &c, uint64_t heap, uint32_t groups_x, uint32_t groups_y,
              uint32_t groups_z, uint32_t out_bytes)
{
    OpStream s;
    s.add(OP_BEGIN)
        .add(OP_BIND_PROGRAM, p_bind_program{(uint64_t)(uintptr_t)&c.prog, 0x20, 0})
        .add(OP_BIND_SSBO, p_bind_buf{5, 0, heap + OUT, out_bytes})
        .add(OP_BIND_SSBO, p_bind_buf{5, 1, heap + OTHER, 64})
        .add(OP_BIND_UBO, p_bind_buf{5, 4, heap + UNIFORM, 256})
        .add(OP_DISPATCH, p_dispatch{(int32_t)groups_x, (int32_t)groups_y, (int32_t)groups_z, 0, 0})
        .add(OP_END);
    uint64_t h = s.handle();
    uint64_t v = vk_sync_submit(&h, 1);
    ASSERT_EQ(vk_sync_fence_wait(v, WAIT_FOREVER), 1);
    vk_sync_finish();
}

// The device, a CPU-visible pool over the guest heap and, at the end, everything down in the
// back end's order.
template <typename Body>
void on_pool(Body body)
{
    ASSERT_EQ(vk_init(), 1);
    uint64_t heap = guest_heap(2 * MiB);
    static pool_t pool = pool_at(heap, 64 * KiB, VKM_CPU_CACHED);
    ASSERT_EQ(vk_pool_init(&pool), 1);
    body(heap);
    vk_sync_shutdown();
    vk_pool_fini(&pool);
    vk_exec_draw_shutdown();
    vk_pipeline_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}

} // namespace

// The program writes the words of constant bank 0 that the replay fills for a compute stage:
// the dispatch size, the records of its two bound storage buffers and of uniform slot 4, as the
// GPU reads them. A bank that the GPU sees as zeros (or at other offsets) fails here.
TEST(VkExecComputeThreads, AProgramSeesConstantBankZeroAsTheReplayLaysItOut)
{
    // The bank's words the program stores, in order.
    static const uint32_t Offsets[] = {0x200, 0x204, 0x208, 0x310, 0x314, 0x318,
                                       0x320, 0x324, 0x328, 0x250, 0x254, 0x258};
    const size_t n = sizeof Offsets / sizeof Offsets[0];
    std::string source = OutputAddress;
    for (size_t k = 0; k < n; k++) {
        char read[40];
        snprintf(read, sizeof read, "MOV R4, c[0][0x%X]\n", Offsets[k]);
        source += read + store_word((uint32_t)k);
    }
    source += "EXIT\n";
    ChildResult r = run_translating({}, [&] {
        on_pool([&](uint64_t heap) {
            static Compute c(source, 21, 1, heap + CODE);
            memset(guest(heap + OUT), 0xEE, 4 * n);
            dispatch(c, heap, 3, 2, 1, 64);
            std::vector<uint32_t> got(n);
            memcpy(got.data(), guest(heap + OUT), 4 * n);
            auto lo = [](uint64_t a) { return (uint32_t)a; };
            auto hi = [](uint64_t a) { return (uint32_t)(a >> 32); };
            // The groups, then the records of storage slots 0 and 1 and of uniform slot 4.
            const std::vector<uint32_t> want = {3,
                                                2,
                                                1,
                                                lo(heap + OUT),
                                                hi(heap + OUT),
                                                64,
                                                lo(heap + OTHER),
                                                hi(heap + OTHER),
                                                64,
                                                lo(heap + UNIFORM),
                                                hi(heap + UNIFORM),
                                                256};
            EXPECT_EQ(got, want);
        });
    });
    EXPECT_TRUE(ran_clean(r));
}

// Each invocation i of the whole dispatch (group index times the workgroup width plus the
// thread index) scales and moves word i of its storage buffer by two words of constant buffer
// 1, by i and by a constant of its own: the words read back equal the same arithmetic on the
// CPU, for workgroups of 1 to 64 invocations over 1 to 16 groups. The inputs are small whole
// numbers, so every step is exact whether or not the multiply and add are fused.
TEST(VkExecComputeThreads, ProgramsOverWorkgroupsComputeWhatTheCpuComputes)
{
    struct Case {
        uint32_t shift;  // the workgroup is 1 << shift invocations wide
        uint32_t groups; // along x
        int j;           // the program's own constants
    };
    static const Case Cases[] = {{0, 1, 0}, {6, 1, 1}, {5, 4, 2}, {3, 16, 3}};
    auto program = [](const Case &c) {
        char text[1024];
        snprintf(text, sizeof text,
                 ".cb1 0, 0x%08X, 0x%08X\n"
                 "S2R.Bits(20,8)=0x21 R0\n"
                 "S2R.Bits(20,8)=0x25 R2\n"
                 "SHL R2, R2, %u\n"
                 "IADD R0, R0, R2\n"
                 "SHL R1, R0, 2\n"
                 "%s"
                 "IADD.WriteCC R22, R20, R1\n"
                 "IADD.X R23, R21, RZ\n"
                 "LDG.E.Bits(48,3)=4 R4, R22\n"
                 "I2F.ISrcFmt=2.Bits(8,2)=2 R5, R0\n"
                 "FFMA R4, R4, c[1][0x0], R5\n"
                 "FADD R4, R4, c[1][0x4]\n"
                 "FADD32I R4, R4, 0x%08X\n"
                 "STG.E.Bits(48,3)=4 R4, R22\n"
                 "EXIT\n",
                 std::bit_cast<uint32_t>(2.0f + (float)c.j),
                 std::bit_cast<uint32_t>(0.5f * (float)c.j), c.shift, OutputAddress,
                 std::bit_cast<uint32_t>((float)c.j / 4));
        return std::string(text);
    };
    ChildResult r = run_translating({}, [&] {
        on_pool([&](uint64_t heap) {
            uint64_t serial = 31;
            for (const Case &c : Cases) {
                SCOPED_TRACE(c.j);
                static std::list<Compute> kept; // the replay may read them until shutdown
                kept.emplace_back(program(c), serial, 1u << c.shift,
                                  heap + CODE + 0x1000 * (serial - 31));
                serial++;
                uint32_t n = (1u << c.shift) * c.groups;
                std::vector<float> in(n), want(n), got(n);
                for (uint32_t i = 0; i < n; i++) {
                    in[i] = (float)(i % 7);
                    want[i] =
                        in[i] * (2.0f + (float)c.j) + (float)i + 0.5f * (float)c.j + (float)c.j / 4;
                }
                memcpy(guest(heap + OUT), in.data(), 4 * n);
                dispatch(kept.back(), heap, c.groups, 1, 1, 4 * n);
                memcpy(got.data(), guest(heap + OUT), 4 * n);
                EXPECT_EQ(got, want);
            }
        });
    });
    EXPECT_TRUE(ran_clean(r));
}
