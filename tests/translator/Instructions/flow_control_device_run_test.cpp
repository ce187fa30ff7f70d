// Guest flow control on the Vulkan device: loops, SSY/SYNC joins, PBK/BRK and PCNT/CONT, calls,
// jump tables through BRX and predicated exits, in one workgroup whose invocations each run
// their own row (so they diverge), through both generators against what the guest means.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/translator/support/device_run.h"

namespace
{

using namespace Corvane::Graphics::Shader::Testing;

// A program reading a and b from R0 and R1 and leaving its result in R4, with the guest's
// result for a row.
struct FlowProgram {
    const char *Name;
    const char *Body;
    uint32_t (*Model)(uint32_t a, uint32_t b);
};

const FlowProgram Programs[] = {
    // 1 + 2 + ... + a, the test at the loop's foot.
    {"a loop of a iterations", R"(
        MOV R4, RZ
        MOV R5, RZ
        ISETP.Bits(49,3)=4 P0, PT, R0, RZ, PT
        @!P0 BRA done
loop:   IADD R5, R5, 1
        IADD R4, R4, R5
        ISETP.Bits(49,3)=1 P0, PT, R5, R0, PT
        @P0 BRA loop
done:)",
     [](uint32_t a, uint32_t) { return a * (a + 1) / 2; }},
    // Both sides of the branch join at the SSY's target.
    {"if and else joined by SSY and SYNC", R"(
        ISETP.Bits(49,3)=1 P0, PT, R0, R1, PT
        SSY join
        @P0 BRA less
        MOV R4, R0
        SYNC
less:   MOV R4, R1
        SYNC
join:   IADD R4, R4, 1)",
     [](uint32_t a, uint32_t b) { return std::max(a, b) + 1; }},
    // 1 + ... + a but for b, which CONT skips; BRK leaves the loop.
    {"a loop left by BRK and continued by CONT", R"(
        MOV R4, RZ
        MOV R5, RZ
        PCNT loop_end
        PBK done
loop:   ISETP.Bits(49,3)=6 P0, PT, R5, R0, PT
        @P0 BRK
        IADD R5, R5, 1
        ISETP.Bits(49,3)=2 P1, PT, R5, R1, PT
        @P1 CONT
        IADD R4, R4, R5
        CONT
loop_end:
        BRA loop
done:)",
     [](uint32_t a, uint32_t b) { return a * (a + 1) / 2 - (b >= 1 && b <= a ? b : 0); }},
    // A function called twice and one called only on some rows.
    {"calls and returns", R"(
        MOV R4, R0
        CAL twice
        CAL twice
        ISETP.Bits(49,3)=5 P0, PT, R1, RZ, PT
        @P0 CAL add_b
        BRA end
twice:  IADD R4, R4, R4
        RET
add_b:  IADD R4, R4, R1
        RET
end:)",
     [](uint32_t a, uint32_t b) { return 4 * a + b; }},
    // The compiler's jump table: the index clamped to 0-3, times 4, loaded from constant buffer
    // 1, whose entry 3 repeats entry 0.
    {"a jump table through BRX", R"(
        .cb1 0x40, case0 - base, case1 - base, case2 - base, case0 - base
        IMNMX R5, R0, 3, PT
        SHL R6, R5, 2
        LDC.Slot=1.Offset=0x40.LsSize=4 R7, R6
        BRX R7, base
base:
case0:  MOV32I R4, 100
        BRA end
case1:  MOV32I R4, 101
        BRA end
case2:  MOV32I R4, 102
end:)",
     [](uint32_t a, uint32_t) {
         const uint32_t values[] = {100, 101, 102, 100};
         return values[std::min(a, 3u)];
     }},
    // An invocation that exits early stores nothing: its result word keeps its 0.
    {"a predicated exit", R"(
        ISETP.Bits(49,3)=2 P0, PT, R0, RZ, PT
        @P0 EXIT
        IADD R4, R0, R1)",
     [](uint32_t a, uint32_t b) { return a == 0 ? 0 : a + b; }},
};

const DeviceTranslation Generators[] = {ThroughSpirv, ThroughGlsl};

TEST(FlowControlDeviceRunThreads, ProgramsComputeWhatTheGuestMeans)
{
    const std::vector<std::vector<uint32_t>> inputs = {
        {0, 0}, {1, 0}, {1, 1}, {2, 5}, {3, 2}, {4, 4}, {5, 3}, {6, 0}, {7, 9}, {9, 1}, {12, 12},
    };
    for (const FlowProgram &program : Programs)
        for (const DeviceTranslation &generator : Generators) {
            SCOPED_TRACE(std::string(program.Name) + " through " + LanguageName(generator));
            DeviceRows rows;
            for (const std::vector<uint32_t> &row : inputs)
                rows.Add(row);
            ASSERT_TRUE(RunRowsOnDevice(program.Body, 2, {4}, rows,
                                        {DeviceSpread::InvocationPerRow, generator}));
            for (size_t i = 0; i < inputs.size(); i++)
                EXPECT_EQ(rows.Row(i)[2], program.Model(inputs[i][0], inputs[i][1]))
                    << "a = " << inputs[i][0] << ", b = " << inputs[i][1];
        }
}

} // namespace
