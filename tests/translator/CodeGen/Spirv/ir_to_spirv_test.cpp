// IR functions with branches and loops, put into SSA form, structured and generated: the
// modules that come out of the whole road must satisfy spirv-val.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/SpirvGenerator.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Function.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgram.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/Ssa.h"
#include "tests/translator/CodeGen/Spirv/spirv_shader.h"
#include "tests/translator/support/ir_test_support.h"
#include "tests/translator/support/spirv_tools.h"

namespace Corvane::Graphics::Shader::Testing
{
namespace
{

using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;

// Shorthand that keeps the programs below readable.
Operand *Const(int value)
{
    return OperandHelper::Const(value);
}

// do { body } while (R0 < limit), R0 counting up from its value before the loop.
void Loop(EmitterContext &context, int counter, int limit, const std::function<void()> &body)
{
    Operand *head = OperandHelper::Label();
    // The label stands before the increment, so the backward branch runs the increment again.
    // Marked after it, the counter would stop moving and the loop would not end.
    MarkLabel(context, head);
    // Counting comes before the body, so the body sees the new value. From 0 with limit 10 it runs
    // ten times and sees 1 to 10; after the pass with 10 the test 10 < 10 fails. It runs at least
    // once whatever the limit.
    Insts::Copy(context, R(counter), Insts::IAdd(context, R(counter), Const(1)));
    body();
    Insts::BranchIfTrue(context, head, Insts::ICompareLess(context, R(counter), Const(limit)));
}

// if (R(counter) == value) { then } else { otherwise }
void IfElse(EmitterContext &context, int counter, int value, const std::function<void()> &then,
            const std::function<void()> &otherwise)
{
    Operand *elseLabel = OperandHelper::Label();
    Operand *endLabel = OperandHelper::Label();
    // The branch is taken when the comparison fails, so the code that follows directly is the then
    // part.
    Insts::BranchIfFalse(context, elseLabel,
                         Insts::ICompareEqual(context, R(counter), Const(value)));
    then();
    // Without this jump the then part would run on into the else part.
    Branch(context, endLabel);
    MarkLabel(context, elseLabel);
    otherwise();
    MarkLabel(context, endLabel);
}

// The module of the one function that write emits, through SSA and structuring.
std::vector<uint8_t> Translate(const std::function<void(EmitterContext &)> &write)
{
    // Declared first and therefore destroyed last, after the context, the graph and the functions
    // below it.
    IntermediateRepresentation::IrArena arena;
    EmitterContext context;
    write(context);
    // Closes the function here, so the writers in the table do not end with a return of their own.
    Return(context);
    // The order matters: renaming to SSA form relies on the dominance information to know where
    // definitions meet, and structuring then works on the renamed blocks.
    IntermediateRepresentation::ControlFlowGraph graph = GraphWithDominance(context);
    Translation::Ssa::Rename(graph.Blocks());
    const std::vector<IntermediateRepresentation::Function> functions = {
        IntermediateRepresentation::Function(graph.Blocks(), "fun0", false, 0, 0)};

    TranslationInputs translation;
    Translation::ResourceReservations reservations(false, true);
    Translation::ResourceManager resources(ShaderStage::Compute, translation.Accessor,
                                           reservations);
    StructuredIr::StructuredProgramInfo program =
        StructuredIr::StructuredProgram::MakeStructuredProgram(
            functions, translation.AttributeUsage, translation.Definitions, resources,
            Translation::TargetLanguage::Spirv, false);
    CodeGen::Spirv::CodeGenParameters parameters = translation.Parameters();
    // Takes over five members from the test's parameters and replaces the properties with those of
    // the resource manager that structuring worked with, so that program and declarations agree.
    const CodeGen::Spirv::CodeGenParameters withResources{
        parameters.AttributeUsage,   parameters.Definitions, resources.Properties(),
        parameters.HostCapabilities, parameters.GpuAccessor, parameters.TargetApi};
    return CodeGen::Spirv::SpirvGenerator::Generate(program, withResources);
}

TEST(IrToSpirv, BranchesAndLoopsMakeValidModules)
{
    struct Case {
        const char *name;
        std::function<void(EmitterContext &)> write;
    };
    const Case cases[] = {
        {"if and else",
         [](EmitterContext &c) {
             Insts::Copy(c, R(0), Const(3));
             IfElse(
                 c, 0, 3, [&] { Insts::Copy(c, R(1), Const(1)); },
                 [&] { Insts::Copy(c, R(1), Const(2)); });
             // Reads R1 after the two arms have joined, so the two definitions have to be merged
             // into one value. Without this read the merge might not be needed at all.
             Insts::Copy(c, R(2), Insts::IAdd(c, R(1), R(0)));
         }},
        {"loop",
         [](EmitterContext &c) {
             Insts::Copy(c, R(0), Const(0));
             Insts::Copy(c, R(1), Const(0));
             // R1 is read and written in each pass, so it is carried around the loop together with
             // the counter. It ends as 1 + 2 + ... + 10 = 55.
             Loop(c, 0, 10, [&] { Insts::Copy(c, R(1), Insts::IAdd(c, R(1), R(0))); });
         }},
        {"branch in a loop",
         [](EmitterContext &c) {
             Insts::Copy(c, R(0), Const(0));
             Loop(c, 0, 10, [&] {
                 // The branch has its own merge point inside the loop body, separate from the
                 // loop's exit. The then arm is taken in the fourth pass only, when R0 is 4.
                 IfElse(
                     c, 0, 4, [&] { Insts::Copy(c, R(1), Const(1)); },
                     [&] { Insts::Copy(c, R(1), R(0)); });
             });
         }},
        {"nested loops",
         [](EmitterContext &c) {
             Insts::Copy(c, R(0), Const(0));
             Loop(c, 0, 4, [&] {
                 // R1 is the inner counter and starts again from 0 in each outer pass. Both loops
                 // make four passes, so the innermost copy runs 16 times.
                 Insts::Copy(c, R(1), Const(0));
                 Loop(c, 1, 4, [&] { Insts::Copy(c, R(2), Insts::IAdd(c, R(0), R(1))); });
             });
         }},
        {"read before write",
         [](EmitterContext &c) { Insts::Copy(c, R(0), Insts::IAdd(c, R(5), Const(1))); }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The module is validated and not run, so the numbers computed by these programs are not
        // checked here. The read before write row matters for this reason: R5 has no definition,
        // and the module must still be valid.
        EXPECT_TRUE(spirv_valid(Translate(test.write)));
    }
}

} // namespace
} // namespace Corvane::Graphics::Shader::Testing
