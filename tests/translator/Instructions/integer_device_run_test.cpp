// The integer, logic, move, shift and video programs of the reference tables, translated to
// SPIR-V and run on the Vulkan device over every input triple: each row's R3 must be the
// reference model's. Translated to GLSL and compiled by glslang, each must give what its SPIR-V
// gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/translator/support/device_run.h"
#include "tests/translator/support/integer_reference.h"

namespace
{

using namespace Corvane::Graphics::Shader::Testing;
using namespace Corvane::Graphics::Shader::Testing::IntegerReference;

// The values C takes: fewer than A and B, as C mostly passes through.
const std::vector<u32> CValues = {0, 1, 0x7FFF, 0x80000000, 0xFFFFFFFF};

// Every input triple, one row each.
DeviceRows InputRows()
{
    DeviceRows inputs;
    for (u32 a : InputValues())
        for (u32 b : InputValues())
            for (u32 c : CValues)
                inputs.Add({a, b, c});
    return inputs;
}

void ExpectDeviceMatchesReference(const std::vector<RunCase> &cases)
{
    const DeviceRows inputs = InputRows();
    for (const RunCase &test : cases) {
        SCOPED_TRACE(test.Name + ": " + test.Program);
        DeviceRows rows = inputs;
        ASSERT_TRUE(RunRowsOnDevice(test.Program, 3, {3}, rows));
        int failures = 0;
        for (size_t i = 0; i < rows.Count(); i++) {
            const u32 *row = rows.Row(i);
            const u32 expected = test.Reference(row[0], row[1], row[2]);
            if (row[3] != expected && failures++ < 3)
                ADD_FAILURE() << std::hex << "a 0x" << row[0] << " b 0x" << row[1] << " c 0x"
                              << row[2] << ": 0x" << row[3] << ", expected 0x" << expected;
        }
        EXPECT_EQ(failures, 0);
    }
}

// The programs through the translator's GLSL, compiled by glslang, against its SPIR-V.
void ExpectGlslMatchesSpirv(const std::vector<RunCase> &cases)
{
    const DeviceRows inputs = InputRows();
    for (const RunCase &test : cases) {
        SCOPED_TRACE(test.Name + ": " + test.Program);
        DeviceRows rows = inputs;
        EXPECT_TRUE(GlslRunMatchesSpirvRun(test.Program, 3, {3}, rows));
    }
}

TEST(IntegerDeviceRun, Arithmetic)
{
    ExpectDeviceMatchesReference(ArithmeticCases());
}

TEST(IntegerDeviceRun, ComparisonAndLogic)
{
    ExpectDeviceMatchesReference(ComparisonAndLogicCases());
}

TEST(IntegerDeviceRun, MoveAndShift)
{
    ExpectDeviceMatchesReference(MoveAndShiftCases());
}

// The many video programs run in four parts, each its own test, so that they run side by side.
std::vector<RunCase> VideoPart(size_t part)
{
    const std::vector<RunCase> all = VideoCases();
    std::vector<RunCase> cases;
    for (size_t i = part; i < all.size(); i += 4)
        cases.push_back(all[i]);
    return cases;
}

TEST(IntegerDeviceRun, VideoPart1)
{
    ExpectDeviceMatchesReference(VideoPart(0));
}

TEST(IntegerDeviceRun, VideoPart2)
{
    ExpectDeviceMatchesReference(VideoPart(1));
}

TEST(IntegerDeviceRun, VideoPart3)
{
    ExpectDeviceMatchesReference(VideoPart(2));
}

TEST(IntegerDeviceRun, VideoPart4)
{
    ExpectDeviceMatchesReference(VideoPart(3));
}

TEST(IntegerDeviceRun, ArithmeticThroughGlsl)
{
    ExpectGlslMatchesSpirv(ArithmeticCases());
}

TEST(IntegerDeviceRun, ComparisonAndLogicThroughGlsl)
{
    ExpectGlslMatchesSpirv(ComparisonAndLogicCases());
}

TEST(IntegerDeviceRun, MoveAndShiftThroughGlsl)
{
    ExpectGlslMatchesSpirv(MoveAndShiftCases());
}

TEST(IntegerDeviceRun, VideoPart1ThroughGlsl)
{
    ExpectGlslMatchesSpirv(VideoPart(0));
}

TEST(IntegerDeviceRun, VideoPart2ThroughGlsl)
{
    ExpectGlslMatchesSpirv(VideoPart(1));
}

TEST(IntegerDeviceRun, VideoPart3ThroughGlsl)
{
    ExpectGlslMatchesSpirv(VideoPart(2));
}

TEST(IntegerDeviceRun, VideoPart4ThroughGlsl)
{
    ExpectGlslMatchesSpirv(VideoPart(3));
}

} // namespace
