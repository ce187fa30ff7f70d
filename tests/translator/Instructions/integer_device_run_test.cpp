// The integer, logic, move, shift and video programs of the reference tables, translated to
// SPIR-V and run on the Vulkan device over every input triple: each row's R3 must be the
// reference model's, also when translated to GLSL and compiled by glslang.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/translator/support/device_run.h"
#include "tests/translator/support/integer_reference.h"

namespace
{

using namespace Corvane::Graphics::Shader::Testing;
using namespace Corvane::Graphics::Shader::Testing::IntegerReference;
using Corvane::Graphics::Shader::Translation::TargetLanguage;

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

// The programs in language, each against its model. The GLSL runs are checked against the
// models too, rather than against second runs of the SPIR-V: the models are exact, so a GLSL run
// that matches its model gives what the SPIR-V run, which matches it as well, gives, and each
// program is translated and run once less.
void ExpectDeviceMatchesReference(const std::vector<RunCase> &cases,
                                  TargetLanguage language = TargetLanguage::Spirv)
{
    const DeviceRows inputs = InputRows();
    for (const RunCase &test : cases) {
        SCOPED_TRACE(test.Name + ": " + test.Program);
        DeviceRows rows = inputs;
        ASSERT_TRUE(
            RunRowsOnDevice(test.Program, 3, {3}, rows, DeviceSpread::GroupPerRow, language));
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

// The many video programs run in parts of every parts-th program, each its own test, so that
// they run side by side: four parts for SPIR-V, eight for the slower GLSL, which is compiled by
// glslang too.
std::vector<RunCase> VideoPart(size_t part, size_t parts = 4)
{
    const std::vector<RunCase> all = VideoCases();
    std::vector<RunCase> cases;
    for (size_t i = part; i < all.size(); i += parts)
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

constexpr TargetLanguage Glsl = TargetLanguage::Glsl;

TEST(IntegerDeviceRun, ArithmeticThroughGlsl)
{
    ExpectDeviceMatchesReference(ArithmeticCases(), Glsl);
}

TEST(IntegerDeviceRun, ComparisonAndLogicThroughGlsl)
{
    ExpectDeviceMatchesReference(ComparisonAndLogicCases(), Glsl);
}

TEST(IntegerDeviceRun, MoveAndShiftThroughGlsl)
{
    ExpectDeviceMatchesReference(MoveAndShiftCases(), Glsl);
}

TEST(IntegerDeviceRun, VideoPart1ThroughGlsl)
{
    ExpectDeviceMatchesReference(VideoPart(0, 8), Glsl);
}

TEST(IntegerDeviceRun, VideoPart2ThroughGlsl)
{
    ExpectDeviceMatchesReference(VideoPart(1, 8), Glsl);
}

TEST(IntegerDeviceRun, VideoPart3ThroughGlsl)
{
    ExpectDeviceMatchesReference(VideoPart(2, 8), Glsl);
}

TEST(IntegerDeviceRun, VideoPart4ThroughGlsl)
{
    ExpectDeviceMatchesReference(VideoPart(3, 8), Glsl);
}

TEST(IntegerDeviceRun, VideoPart5ThroughGlsl)
{
    ExpectDeviceMatchesReference(VideoPart(4, 8), Glsl);
}

TEST(IntegerDeviceRun, VideoPart6ThroughGlsl)
{
    ExpectDeviceMatchesReference(VideoPart(5, 8), Glsl);
}

TEST(IntegerDeviceRun, VideoPart7ThroughGlsl)
{
    ExpectDeviceMatchesReference(VideoPart(6, 8), Glsl);
}

TEST(IntegerDeviceRun, VideoPart8ThroughGlsl)
{
    ExpectDeviceMatchesReference(VideoPart(7, 8), Glsl);
}

} // namespace
