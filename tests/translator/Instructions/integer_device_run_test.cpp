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

// The values C takes: fewer than A and B, as C mostly passes through.
const std::vector<u32> CValues = {0, 1, 0x7FFF, 0x80000000, 0xFFFFFFFF};

// A row for every input triple.
DeviceRows InputRows()
{
    DeviceRows inputs;
    for (u32 a : InputValues())
        for (u32 b : InputValues())
            for (u32 c : CValues)
                inputs.Add({a, b, c});
    return inputs;
}

// The programs translated as translation asks, each against its model. The GLSL runs are checked
// against the models too, rather than against second runs of the SPIR-V: the models are exact, so a
// GLSL run that matches its model gives what the SPIR-V run, which matches it as well, gives, and
// each program is translated and run once less.
void ExpectDeviceMatchesReference(const std::vector<RunCase> &cases,
                                  DeviceTranslation translation = {})
{
    const DeviceRows inputs = InputRows();
    for (const RunCase &test : cases) {
        SCOPED_TRACE(test.Name + ": " + test.Program);
        DeviceRows rows = inputs;
        ASSERT_TRUE(
            RunRowsOnDevice(test.Program, 3, {3}, rows, DeviceSpread::GroupPerRow, translation));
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

// Each program gives the same results with and without the optimiser and debug mode.
void ExpectEveryTranslationAlike(const std::vector<RunCase> &cases)
{
    const DeviceRows inputs = InputRows();
    for (const RunCase &test : cases) {
        SCOPED_TRACE(test.Name + ": " + test.Program);
        DeviceRows rows = inputs;
        EXPECT_TRUE(RunRowsInEveryTranslation(test.Program, 3, {3}, rows));
    }
}

TEST(IntegerDeviceRunThreads, Arithmetic)
{
    ExpectDeviceMatchesReference(ArithmeticCases());
}

TEST(IntegerDeviceRunThreads, ComparisonAndLogic)
{
    ExpectDeviceMatchesReference(ComparisonAndLogicCases());
}

TEST(IntegerDeviceRunThreads, MoveAndShift)
{
    ExpectDeviceMatchesReference(MoveAndShiftCases());
}

// Every parts-th case of all from part on.
std::vector<RunCase> Part(const std::vector<RunCase> &all, size_t part, size_t parts)
{
    std::vector<RunCase> cases;
    for (size_t i = part; i < all.size(); i += parts)
        cases.push_back(all[i]);
    return cases;
}

// The many video programs run in parts, each its own test, so that they run side by side and
// no process makes too many pipelines (under the sanitizers its device memory grows with each).
constexpr size_t VideoParts = 16;

class IntegerDeviceRunVideoThreads : public testing::TestWithParam<size_t>
{
};

TEST_P(IntegerDeviceRunVideoThreads, PartMatchesTheReference)
{
    ExpectDeviceMatchesReference(Part(VideoCases(), GetParam(), VideoParts));
}

INSTANTIATE_TEST_SUITE_P(Parts, IntegerDeviceRunVideoThreads,
                         testing::Range(size_t{0}, VideoParts));

// Every program of the tables.
std::vector<RunCase> AllCases()
{
    std::vector<RunCase> all;
    for (const std::vector<RunCase> &family :
         {ArithmeticCases(), ComparisonAndLogicCases(), MoveAndShiftCases(), VideoCases()})
        all.insert(all.end(), family.begin(), family.end());
    return all;
}

// Each program is translated and run four times, and the device's memory grows with every
// pipeline a process makes: the programs run in many small parts, one test each.
constexpr size_t DifferentialParts = 64;

class IntegerDeviceRunDifferentialThreads : public testing::TestWithParam<size_t>
{
};

TEST_P(IntegerDeviceRunDifferentialThreads, PartIsTheSameInEveryTranslation)
{
    ExpectEveryTranslationAlike(Part(AllCases(), GetParam(), DifferentialParts));
}

INSTANTIATE_TEST_SUITE_P(Parts, IntegerDeviceRunDifferentialThreads,
                         testing::Range(size_t{0}, DifferentialParts));

TEST(IntegerDeviceRunThreads, ArithmeticThroughGlsl)
{
    ExpectDeviceMatchesReference(ArithmeticCases(), ThroughGlsl);
}

TEST(IntegerDeviceRunThreads, ComparisonAndLogicThroughGlsl)
{
    ExpectDeviceMatchesReference(ComparisonAndLogicCases(), ThroughGlsl);
}

TEST(IntegerDeviceRunThreads, MoveAndShiftThroughGlsl)
{
    ExpectDeviceMatchesReference(MoveAndShiftCases(), ThroughGlsl);
}

TEST_P(IntegerDeviceRunVideoThreads, PartMatchesTheReferenceThroughGlsl)
{
    ExpectDeviceMatchesReference(Part(VideoCases(), GetParam(), VideoParts), ThroughGlsl);
}

} // namespace
