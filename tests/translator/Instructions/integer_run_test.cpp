// The integer, logic, move, shift and video emitters run on the CPU: each program of the
// reference tables is assembled and emitted, its IR evaluated over every input triple, and the
// result compared with the reference model.
#include <gtest/gtest.h>

#include <string>

#include "tests/translator/support/emitted_shader.h"
#include "tests/translator/support/integer_reference.h"
#include "tests/translator/support/ir_evaluator.h"

// The names of this file, apart from those of the other test files of its batch.
namespace integer_run_test
{

namespace
{

using namespace Corvane::Graphics::Shader::Testing;
using namespace Corvane::Graphics::Shader::Testing::IntegerReference;

// The values C takes: fewer than A and B, as C mostly passes through.
const std::vector<u32> CValues = {0, 1, 0x7FFF, 0x80000000, 0xFFFFFFFF, 0x12345678};

void ExpectMatchesReference(const std::vector<RunCase> &cases)
{
    for (const RunCase &test : cases) {
        SCOPED_TRACE(test.Name + ": " + test.Program);
        EmittedShader emitted(test.Program + "\nEXIT\n");
        int failures = 0;
        IrEvaluator machine;
        for (u32 a : InputValues()) {
            for (u32 b : InputValues()) {
                for (u32 c : CValues) {
                    machine.Reset();
                    machine.Registers[0] = a;
                    machine.Registers[1] = b;
                    machine.Registers[2] = c;
                    machine.Run(emitted.Functions.at(0));
                    const u32 expected = test.Reference(a, b, c);
                    if (machine.Registers[3] != expected && failures++ < 3) {
                        ADD_FAILURE()
                            << std::hex << "a 0x" << a << " b 0x" << b << " c 0x" << c << ": 0x"
                            << machine.Registers[3] << ", expected 0x" << expected;
                    }
                }
            }
        }
        EXPECT_EQ(failures, 0);
    }
}

TEST(IntegerRun, Arithmetic)
{
    ExpectMatchesReference(ArithmeticCases());
}

TEST(IntegerRun, ComparisonAndLogic)
{
    ExpectMatchesReference(ComparisonAndLogicCases());
}

TEST(IntegerRun, MoveAndShift)
{
    ExpectMatchesReference(MoveAndShiftCases());
}

TEST(IntegerRun, Video)
{
    ExpectMatchesReference(VideoCases());
}

} // namespace

} // namespace integer_run_test
