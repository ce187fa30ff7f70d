// Whole modules from hand-built structured programs: capabilities, entry points and execution
// modes, structured control flow, and generations that fail. Every module goes through
// spirv-val.
#include "Corvane.Graphics.Shader/CodeGen/Spirv/SpirvGenerator.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/CodeGen/Spirv/spirv_shader.h"
#include "tests/translator/support/spirv_tools.h"

namespace Corvane::Graphics::Shader::Testing
{
namespace
{

// The one match of pattern in text, with its groups; the test fails when there is none.
std::smatch Find(const std::string &text, const std::string &pattern)
{
    // The returned match holds iterators into text, so text has to outlive it; callers pass a
    // named string for that reason. On a failed search the match is empty and its groups read as
    // empty strings, and the caller goes on running because the expectation is not fatal.
    std::smatch match;
    EXPECT_TRUE(std::regex_search(text, match, std::regex(pattern))) << pattern << "\n" << text;
    return match;
}

// A loop counter: i = 0; do { i = i + 1; ... } while (i < limit), with the body written by
// body between the increment and the end of the loop.
template <typename Body>
AstOperand *CountingLoop(ProgramBuilder &builder, int limit, Body body)
{
    // The condition is tested after the body, so body sees the counter from 1 up to limit itself:
    // with limit 10 it runs for 1 to 10, and the test 10 < 10 ends the loop.
    AstOperand *counter = builder.Local(AggregateType::S32);
    builder.Assign(counter, ProgramBuilder::Constant(0));
    // The condition is built once and handed over when the block opens, though in a do-while it is
    // evaluated at the end of the loop. It refers to the same counter operand as the increment.
    AstOperation *condition = ProgramBuilder::Operation(Instruction::CompareLess,
                                                        {counter, ProgramBuilder::Constant(limit)});
    builder.Open(AstBlockType::DoWhile, condition);
    builder.Assign(counter, ProgramBuilder::Operation(Instruction::Add,
                                                      {counter, ProgramBuilder::Constant(1)}));
    // A block opened by body has to be closed there too, as the Close below is meant for the loop.
    body(counter);
    builder.Close();
    return counter;
}

// if (counter == value) { inst }
void IfEqual(ProgramBuilder &builder, AstOperand *counter, int value, Instruction inst)
{
    // The jump is the only statement of the arm, so the arm ends in the jump's own terminator
    // instead of a branch to the merge label.
    builder.Open(AstBlockType::If,
                 ProgramBuilder::Operation(Instruction::CompareEqual,
                                           {counter, ProgramBuilder::Constant(value)}));
    builder.Statement(inst);
    builder.Close();
}

TEST(SpirvGenerator, ComputeShaderOfOneReturn)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    builder.Statement(Instruction::Return);
    const std::vector<uint8_t> module = builder.Generate(translation);
    ASSERT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    // The line break straight after "main" requires an empty interface list, as this program
    // declares no inputs or outputs.
    const std::smatch entry = Find(text, "OpEntryPoint GLCompute (%\\d+) \"main\"\n");
    EXPECT_NE(text.find("OpExecutionMode " + entry[1].str() + " LocalSize 8 4 1\n"),
              std::string::npos);
    // The program already ends in a return, so a second one added at the end of main would show up
    // here as a count of 2.
    EXPECT_EQ(CountOf(text, "OpReturn\n"), 1);
    EXPECT_EQ(CountOf(text, "OpFunctionEnd\n"), 1);
    // The line break in the searched text keeps a name from matching a longer one:
    // GroupNonUniformShuffle must not also count GroupNonUniformShuffleRelative.
    for (const char *capability :
         {"Shader", "GroupNonUniformBallot", "GroupNonUniformShuffle",
          "GroupNonUniformShuffleRelative", "GroupNonUniformVote", "ImageBuffer",
          "ImageGatherExtended", "ImageQuery", "SampledBuffer", "Float64"})
        EXPECT_EQ(CountOf(text, std::string("OpCapability ") + capability + "\n"), 1) << capability;
    EXPECT_NE(text.find("OpMemoryModel Logical GLSL450\n"), std::string::npos);
}

TEST(SpirvGenerator, EmptyMainFunctionGetsOneReturn)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    // No statement was added, yet a SPIR-V block must end in a terminator, so the generator has to
    // supply the return itself.
    const std::vector<uint8_t> module = builder.Generate(translation);
    ASSERT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    EXPECT_NE(text.find("OpLabel\nOpReturn\nOpFunctionEnd\n"), std::string::npos) << text;
    EXPECT_EQ(CountOf(text, "OpReturn\n"), 1);
}

TEST(SpirvGenerator, ComputeBuiltInsAreTheEntryPointsInterface)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    builder.AddIo(StorageKind::Input, IoVariable::GlobalId);
    builder.AddIo(StorageKind::Input, IoVariable::ThreadId);
    builder.AddIo(StorageKind::Input, IoVariable::CtaId);
    // The helper mask brings in a fourth built-in that the program does not declare:
    // SubgroupLocalInvocationId has to join the interface beside the three inputs added above.
    builder.Program().UsedHelperFunctions = StructuredIr::HelperFunctionsMask::SwizzleAdd;
    const std::vector<uint8_t> module = builder.Generate(translation);
    ASSERT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    const std::smatch entry =
        Find(text, "OpEntryPoint GLCompute %\\d+ \"main\" (%\\d+) (%\\d+) (%\\d+) (%\\d+)\n");
    const char *builtIns[] = {"GlobalInvocationId", "LocalInvocationId", "WorkgroupId",
                              "SubgroupLocalInvocationId"};
    // Group 0 of the match is the whole line, so the id at position index is group index + 1. The
    // ids must stand in the same order as the names in builtIns.
    for (int index = 0; index < 4; ++index)
        EXPECT_NE(text.find("OpDecorate " + entry[index + 1].str() + " BuiltIn " + builtIns[index] +
                            "\n"),
                  std::string::npos)
            << builtIns[index];
    EXPECT_NE(text.find("OpTypePointer Input %"), std::string::npos);
}

TEST(SpirvGenerator, FragmentShaderCapabilitiesAndModes)
{
    // One fragment program per row. The flags both shape the program or its state and give the
    // expected result, so a row needs no separate expectations.
    struct Case {
        const char *name;
        bool readsPrimitiveId;
        bool writesDepth;
        bool usesInterlock;
        bool earlyTests;
    };
    for (const Case &test : std::initializer_list<Case>{
             {"plain", false, false, false, false},
             {"primitive id", true, false, false, false},
             {"depth", false, true, false, true},
             {"interlock", false, false, true, false},
         }) {
        SCOPED_TRACE(test.name);
        GraphicsStage stage;
        // Early tests come from the pipeline state, unlike the other three flags, which change the
        // program. The depth row sets both, so DepthReplacing and EarlyFragmentTests must be able
        // to stand together.
        stage.State.ForceEarlyFragmentTests = test.earlyTests;
        TranslationInputs translation(stage.Make());
        ProgramBuilder builder;
        builder.AddIo(StorageKind::Output, IoVariable::FragmentOutputColor, 0);
        if (test.readsPrimitiveId)
            builder.AddIo(StorageKind::Input, IoVariable::PrimitiveId);
        if (test.writesDepth)
            builder.AddIo(StorageKind::Output, IoVariable::FragmentOutputDepth);
        // Marking the helper as used is enough to ask for the interlock mode; no statement of the
        // program refers to it.
        if (test.usesInterlock)
            builder.Program().UsedHelperFunctions = StructuredIr::HelperFunctionsMask::FSI;
        const std::vector<uint8_t> module = builder.Generate(translation);
        ASSERT_TRUE(spirv_valid(module));
        const std::string text = spirv_disassemble(module);
        const std::string main = Find(text, "OpEntryPoint Fragment (%\\d+) \"main\"")[1].str();
        // The mode has to be attached to the id of main. Where a mode is expected, a repeated one
        // fails just like a missing one, since the count must be exactly 1.
        auto hasMode = [&](const std::string &mode) {
            return CountOf(text, "OpExecutionMode " + main + " " + mode + "\n") == 1;
        };
        EXPECT_TRUE(hasMode("OriginUpperLeft"));
        EXPECT_EQ(hasMode("DepthReplacing"), test.writesDepth);
        EXPECT_EQ(hasMode("EarlyFragmentTests"), test.earlyTests);
        EXPECT_EQ(hasMode("PixelInterlockOrderedEXT"), test.usesInterlock);
        EXPECT_EQ(CountOf(text, "OpCapability Geometry\n"), test.readsPrimitiveId ? 1 : 0);
        // The interlock capability and its extension are expected in all four rows, even those
        // that do not use it; only the execution mode depends on the use.
        EXPECT_EQ(CountOf(text, "OpCapability FragmentShaderPixelInterlockEXT\n"), 1);
        EXPECT_EQ(CountOf(text, "OpExtension \"SPV_EXT_fragment_shader_interlock\"\n"), 1);
        // PrimitiveId is an integer, and Vulkan does not allow integer fragment inputs to be
        // interpolated, so the variable needs the Flat decoration.
        if (test.readsPrimitiveId) {
            const std::string id = Find(text, "OpDecorate (%\\d+) BuiltIn PrimitiveId")[1].str();
            EXPECT_EQ(CountOf(text, "OpDecorate " + id + " Flat\n"), 1);
        }
    }
}

TEST(SpirvGenerator, LowerLeftOriginAndClockwiseTessellation)
{
    GraphicsStage fragment;
    fragment.State.FragCoordOriginUpperLeft = false;
    TranslationInputs fragmentTranslation(fragment.Make());
    ProgramBuilder fragmentBuilder;
    const std::string fragmentText =
        spirv_disassemble(fragmentBuilder.Generate(fragmentTranslation));
    // The leading space makes the text match the mode operand after the entry point id, whatever
    // number that id has.
    EXPECT_EQ(CountOf(fragmentText, " OriginLowerLeft\n"), 1);

    // With the clockwise flag clear, Vulkan's flipped domain winds clockwise.
    GraphicsStage evaluation;
    // GraphicsStage describes a fragment shader unless the stage is set, as the first half of this
    // test relies on. The tessellation settings are left at their defaults, which must give
    // triangles with equal spacing.
    evaluation.Stage = ShaderStage::TessellationEvaluation;
    TranslationInputs evaluationTranslation(evaluation.Make());
    ProgramBuilder evaluationBuilder;
    const std::vector<uint8_t> module = evaluationBuilder.Generate(evaluationTranslation);
    EXPECT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    for (const char *mode : {" Triangles\n", " SpacingEqual\n", " VertexOrderCw\n"})
        EXPECT_EQ(CountOf(text, mode), 1) << mode;
    EXPECT_EQ(CountOf(text, "OpCapability Tessellation\n"), 1);
}

TEST(SpirvGenerator, ViewportLayerExtensionOnlyBeforeTheGeometryStage)
{
    // Both stages write Layer. A geometry shader may do so under the Geometry capability, while a
    // vertex shader needs the extension and its capability, so the expected count is 1 for Vertex
    // and 0 for Geometry.
    for (ShaderStage stage : {ShaderStage::Vertex, ShaderStage::Geometry}) {
        SCOPED_TRACE(static_cast<int>(stage));
        GraphicsStage graphics;
        graphics.Stage = stage;
        TranslationInputs translation(graphics.Make());
        ProgramBuilder builder;
        builder.AddIo(StorageKind::Output, IoVariable::Layer);
        const std::vector<uint8_t> module = builder.Generate(translation);
        EXPECT_TRUE(spirv_valid(module));
        const std::string text = spirv_disassemble(module);
        const int expected = stage == ShaderStage::Vertex ? 1 : 0;
        EXPECT_EQ(CountOf(text, "OpExtension \"SPV_EXT_shader_viewport_index_layer\"\n"), expected);
        EXPECT_EQ(CountOf(text, "OpCapability ShaderViewportIndexLayerEXT\n"), expected);
    }
}

TEST(SpirvGenerator, GeometryShaderModes)
{
    GraphicsStage graphics;
    graphics.Stage = ShaderStage::Geometry;
    // The two values differ from each other and must come back unchanged: 2 as Invocations and 6
    // as OutputVertices.
    graphics.ThreadsPerInputPrimitive = 2;
    graphics.MaxOutputVertices = 6;
    TranslationInputs translation(graphics.Make());
    ProgramBuilder builder;
    builder.Statement(Instruction::EmitVertex);
    builder.Statement(Instruction::EndPrimitive);
    const std::vector<uint8_t> module = builder.Generate(translation);
    EXPECT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    const std::string main = Find(text, "OpEntryPoint Geometry (%\\d+) \"main\"")[1].str();
    // The search text is one run of four lines, so the modes must be adjacent and in this order,
    // all on the id of main.
    EXPECT_NE(text.find("OpExecutionMode " + main + " Triangles\nOpExecutionMode " + main +
                        " Invocations 2\nOpExecutionMode " + main +
                        " OutputTriangleStrip\nOpExecutionMode " + main + " OutputVertices 6\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(CountOf(text, "\"gl_in\""), 1);
    EXPECT_EQ(CountOf(text, "\"gl_PerVertex\""), 2);
}

TEST(SpirvGenerator, GeometryOutputTopologyOtherThanPointsLinesOrTriangles)
{
    GraphicsStage graphics;
    graphics.Stage = ShaderStage::Geometry;
    // The cast makes a topology that is none of points, lines and triangles. The number itself
    // must reach the message, hence the "2" in the expected text.
    graphics.Topology = static_cast<OutputTopology>(2);
    TranslationInputs translation(graphics.Make());
    ProgramBuilder builder;
    try {
        // An exception of another type is not caught below and makes gtest fail the test, so the
        // type is checked as well as the message.
        builder.Generate(translation);
        FAIL() << "no exception";
    } catch (const InvalidOperationException &error) {
        EXPECT_STREQ(error.what(), "Invalid output topology \"2\".");
    }
}

// --- Structured control flow ------------------------------------------------------------------

TEST(SpirvGenerator, IfWithoutElseBranchesToItsMergeLabel)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    AstOperand *value = builder.Local(AggregateType::S32);
    builder.Assign(value, ProgramBuilder::Constant(3));
    builder.Open(AstBlockType::If, ProgramBuilder::Operation(Instruction::CompareLess,
                                                             {value, ProgramBuilder::Constant(5)}));
    builder.Assign(value, ProgramBuilder::Constant(1));
    builder.Close();
    // This assignment comes after the block, so the merge block holds code of its own besides the
    // return.
    builder.Assign(value, ProgramBuilder::Constant(2));
    const std::vector<uint8_t> module = builder.Generate(translation);
    ASSERT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    const std::smatch branch =
        Find(text, "OpSelectionMerge (%\\d+) None\nOpBranchConditional %\\d+ (%\\d+) (%\\d+)\n");
    // With no else arm the false target is the merge label itself: group 1 is the merge label,
    // group 2 the true target and group 3 the false target.
    EXPECT_EQ(branch[1].str(), branch[3].str());
    // The label serves as both merge and false target, but it must be defined only once, as a
    // SPIR-V id has a single definition.
    EXPECT_EQ(CountOf(text, branch[1].str() + " = OpLabel\n"), 1);
    EXPECT_NE(text.find(branch[2].str() + " = OpLabel\n"), std::string::npos);
}

TEST(SpirvGenerator, IfElseJoinsAfterTheElse)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    AstOperand *value = builder.Local(AggregateType::S32);
    builder.Assign(value, ProgramBuilder::Constant(3));
    builder.Open(AstBlockType::If, ProgramBuilder::Operation(Instruction::CompareLess,
                                                             {value, ProgramBuilder::Constant(5)}));
    builder.Assign(value, ProgramBuilder::Constant(1));
    builder.Close();
    // The else is a sibling that follows the closed if, not a child of it, so the generator has to
    // join the two and hold back the merge label until the else is done.
    builder.Open(AstBlockType::Else);
    builder.Assign(value, ProgramBuilder::Constant(2));
    builder.Close();
    const std::vector<uint8_t> module = builder.Generate(translation);
    ASSERT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    const std::smatch branch =
        Find(text, "OpSelectionMerge (%\\d+) None\nOpBranchConditional %\\d+ (%\\d+) (%\\d+)\n");
    // Now the false target is the label of the else arm, which has to differ from the merge label.
    EXPECT_NE(branch[1].str(), branch[3].str());
    // Both arms end in a branch to the merge label, which follows the else arm.
    EXPECT_EQ(CountOf(text, "OpBranch " + branch[1].str() + "\n"), 2);
    // The last branch stands directly before the label it jumps to. SPIR-V blocks do not fall
    // through, so the branch is needed even though the target comes next.
    EXPECT_NE(text.find("OpBranch " + branch[1].str() + "\n" + branch[1].str() + " = OpLabel\n"),
              std::string::npos);
}

TEST(SpirvGenerator, DoWhileLoopLayout)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    CountingLoop(builder, 10, [](AstOperand *) {});
    const std::vector<uint8_t> module = builder.Generate(translation);
    ASSERT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    // Header, merge instruction, body, continue target with the condition, merge label.
    const std::smatch loop =
        Find(text, "OpBranch (%\\d+)\n(%\\d+) = OpLabel\nOpLoopMerge (%\\d+) (%\\d+) None\n"
                   "OpBranch (%\\d+)\n(%\\d+) = OpLabel\n");
    EXPECT_EQ(loop[1].str(), loop[2].str());
    EXPECT_EQ(loop[5].str(), loop[6].str());
    const std::string continueTarget = loop[4].str();
    // The lazy group skips the lines that compute the condition and stops at the first conditional
    // branch after the continue label. The id can go into the pattern as it is, since a percent
    // sign and digits have no special meaning in a regex.
    const std::smatch back =
        Find(text, "OpBranch " + continueTarget + "\n" + continueTarget +
                       " = OpLabel\n(?:.*\n)*?OpBranchConditional %\\d+ (%\\d+) (%\\d+)\n(%\\d+) = "
                       "OpLabel\n");
    // A true condition goes back to the header and a false one leaves through the merge label,
    // which must also be the next label in the text.
    EXPECT_EQ(back[1].str(), loop[2].str());
    EXPECT_EQ(back[2].str(), loop[3].str());
    EXPECT_EQ(back[3].str(), loop[3].str());
}

TEST(SpirvGenerator, LoopsWithBreakContinueAndReturnAreValid)
{
    // The writer is a plain function pointer, so the lambdas in the table cannot capture. The
    // inner ones may take the builder by reference because they run before the writer returns.
    struct Case {
        const char *name;
        void (*write)(ProgramBuilder &builder);
    };
    const Case cases[] = {
        {"break and continue",
         [](ProgramBuilder &builder) {
             // If run, this would skip the rest of the body at 3 and leave at 7, well before the
             // limit of 20. Only validity is checked, as the module is never executed.
             CountingLoop(builder, 20, [&](AstOperand *counter) {
                 IfEqual(builder, counter, 3, Instruction::LoopContinue);
                 IfEqual(builder, counter, 7, Instruction::LoopBreak);
             });
         }},
        {"nested loops",
         [](ProgramBuilder &builder) {
             // The jumps sit in if blocks, so the generator must look past these for the loop they
             // belong to. The inner ones concern the inner loop, although one condition reads the
             // outer counter; the break at outer == 3 comes after the inner loop has closed.
             CountingLoop(builder, 4, [&](AstOperand *outer) {
                 CountingLoop(builder, 4, [&](AstOperand *inner) {
                     IfEqual(builder, inner, 2, Instruction::LoopBreak);
                     IfEqual(builder, outer, 1, Instruction::LoopContinue);
                 });
                 IfEqual(builder, outer, 3, Instruction::LoopBreak);
             });
         }},
        {"return in a loop",
         [](ProgramBuilder &builder) {
             CountingLoop(builder, 5, [&](AstOperand *counter) {
                 IfEqual(builder, counter, 2, Instruction::Return);
             });
         }},
        {"loop bodies that end in a jump",
         [](ProgramBuilder &builder) {
             // A block has exactly one terminator, so after these jumps no further branch to the
             // continue target may be written. The continue target and merge label must still
             // exist, even where nothing reaches them.
             CountingLoop(builder, 5,
                          [&](AstOperand *) { builder.Statement(Instruction::Return); });
             CountingLoop(builder, 5,
                          [&](AstOperand *) { builder.Statement(Instruction::LoopContinue); });
             CountingLoop(builder, 5,
                          [&](AstOperand *) { builder.Statement(Instruction::LoopBreak); });
         }},
        {"return in both arms",
         [](ProgramBuilder &builder) {
             // The condition here is a plain variable of type Bool instead of a comparison, given
             // its value from an integer constant.
             AstOperand *value = builder.Local(AggregateType::Bool);
             builder.Assign(value, ProgramBuilder::Constant(-1));
             builder.Open(AstBlockType::If, value);
             // As both arms return, nothing reaches the merge block, but the selection still has
             // to name one and that block needs a terminator.
             builder.Statement(Instruction::Return);
             builder.Close();
             builder.Open(AstBlockType::Else);
             builder.Statement(Instruction::Return);
             builder.Close();
         }},
        {"empty blocks",
         [](ProgramBuilder &builder) {
             // Constants serve as conditions, and neither the arms nor the loop body hold a
             // statement, so the blocks consist of labels and branches alone.
             builder.Open(AstBlockType::If, ProgramBuilder::Constant(0));
             builder.Close();
             builder.Open(AstBlockType::Else);
             builder.Close();
             builder.Open(AstBlockType::DoWhile, ProgramBuilder::Constant(0));
             builder.Close();
         }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TranslationInputs translation;
        ProgramBuilder builder;
        test.write(builder);
        EXPECT_TRUE(spirv_valid(builder.Generate(translation)));
    }
}

TEST(SpirvGenerator, FragmentDiscardAndReturn)
{
    GraphicsStage stage;
    TranslationInputs translation(stage.Make());
    ProgramBuilder builder;
    builder.AddIo(StorageKind::Output, IoVariable::FragmentOutputColor, 0);
    AstOperand *value = builder.Local(AggregateType::FP32);
    // The constant is given as the bits of a float: 0x3F000000 has the exponent field 126 and a
    // zero fraction, which is 2 to the power 126 - 127, or 0.5.
    builder.Assign(value, ProgramBuilder::Constant(0x3F000000));
    // The FP32 flag selects a float comparison, so the constant 0 is read as 0.0 and the result
    // must be OpFOrdLessThan rather than an integer compare.
    AstOperation *below = ProgramBuilder::Operation(Instruction::CompareLess | Instruction::FP32,
                                                    {value, ProgramBuilder::Constant(0)});
    builder.Open(AstBlockType::If, below);
    builder.Statement(Instruction::Discard);
    builder.Close();
    builder.Statement(Instruction::Return);
    const std::vector<uint8_t> module = builder.Generate(translation);
    ASSERT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    // OpKill ends the arm by itself, so it stands in place of the branch to the merge label. The
    // single OpReturn belongs to the statement after the if.
    EXPECT_EQ(CountOf(text, "OpKill\n"), 1);
    EXPECT_EQ(CountOf(text, "OpReturn\n"), 1);
    EXPECT_EQ(CountOf(text, "OpFOrdLessThan %"), 1);
}

TEST(SpirvGenerator, MainEndingInDiscardGetsNoReturn)
{
    GraphicsStage stage;
    TranslationInputs translation(stage.Make());
    ProgramBuilder builder;
    // OpKill is already a terminator, so the return that an empty main receives must be left out
    // here; a second terminator would make the module invalid.
    builder.Statement(Instruction::Discard);
    const std::vector<uint8_t> module = builder.Generate(translation);
    ASSERT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    EXPECT_EQ(CountOf(text, "OpReturn\n"), 0);
    EXPECT_NE(text.find("OpKill\nOpFunctionEnd\n"), std::string::npos);
}

TEST(SpirvGenerator, CallsPassArgumentsByReference)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    AstOperand *argument = builder.Local(AggregateType::S32);
    AstOperand *result = builder.Local(AggregateType::S32);
    builder.Assign(argument, ProgramBuilder::Constant(4));
    // The first operand of the call is the index of the function, the rest are its arguments. Main
    // is function 0, so index 1 names the function added below, which the call has to reach before
    // its body is written.
    builder.Assign(result, ProgramBuilder::Operation(Instruction::Call,
                                                     {ProgramBuilder::Constant(1), argument}));
    // Statements added from here on belong to the next function. The tests that have only main do
    // without this call.
    builder.EndFunction();
    // fun1 (int a) { return a * 2; }
    builder.Add(ProgramBuilder::Operation(
        Instruction::Return,
        {ProgramBuilder::Operation(
            Instruction::Multiply,
            {ProgramBuilder::Operand(OperandType::Argument, 0), ProgramBuilder::Constant(2)})}));
    // The return type and the parameter types are given at the end, after the body that already
    // uses argument 0.
    builder.EndFunction(AggregateType::S32, {AggregateType::S32});
    const std::vector<uint8_t> module = builder.Generate(translation);
    ASSERT_TRUE(spirv_valid(module));
    const std::string text = spirv_disassemble(module);
    // The first id after the opcode is the result type, then come the function and its one
    // argument. That argument must be the id of an OpVariable, a pointer, and not a loaded value.
    const std::smatch call = Find(text, "OpFunctionCall %\\d+ (%\\d+) (%\\d+)\n");
    EXPECT_NE(text.find(call[1].str() + " = OpFunction "), std::string::npos);
    EXPECT_NE(text.find(call[2].str() + " = OpVariable %"), std::string::npos);
    EXPECT_EQ(CountOf(text, "OpFunctionParameter %"), 1);
    EXPECT_EQ(CountOf(text, "OpReturnValue %"), 1);
}

// --- Failures ---------------------------------------------------------------------------------

// A compute shader with a loop and a branch, the same on every call.
std::vector<uint8_t> GenerateReference()
{
    // Inputs and builder are new on each call, so two results can differ only through state kept
    // outside them. That makes the bytes usable as a probe for leftovers.
    TranslationInputs translation;
    ProgramBuilder builder;
    CountingLoop(builder, 8, [&](AstOperand *counter) {
        IfEqual(builder, counter, 3, Instruction::LoopBreak);
    });
    return builder.Generate(translation);
}

TEST(SpirvGeneratorThreads, FailingGenerationLeavesNothingBehind)
{
    // The reference is taken before the first failure, so it cannot carry traces of one.
    const std::vector<uint8_t> reference = GenerateReference();
    ASSERT_TRUE(spirv_valid(reference));

    // The message is compared as a whole, so it must match the full text of the exception.
    struct Case {
        const char *name;
        const char *message;
        void (*write)(ProgramBuilder &builder);
    };
    const Case cases[] = {
        {"operation without a generator", "Branch",
         [](ProgramBuilder &builder) {
             // The failing operation sits inside an open loop, so the exception leaves the
             // generator while it is in the middle of a nested block.
             CountingLoop(builder, 8,
                          [&](AstOperand *) { builder.Statement(Instruction::Branch); });
         }},
        {"operand of the wrong kind", "Invalid operand type \"ConstantBuffer\".",
         [](ProgramBuilder &builder) {
             builder.Assign(builder.Local(AggregateType::S32),
                            ProgramBuilder::Operand(OperandType::ConstantBuffer, 1));
         }},
        {"assignment to a constant", "Constant",
         [](ProgramBuilder &builder) {
             builder.Assign(ProgramBuilder::Constant(1), ProgramBuilder::Constant(2));
         }},
        {"constant of no value type", "Invalid type \"Void\".",
         [](ProgramBuilder &builder) {
             builder.Assign(builder.Local(AggregateType::Void), ProgramBuilder::Constant(2));
         }},
        {"call of a missing function", "The table of functions has no entry for the key.",
         [](ProgramBuilder &builder) {
             // The program has only main, function 0, so index 9 has no entry.
             builder.Statement(Instruction::Call, {ProgramBuilder::Constant(9)});
         }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TranslationInputs translation;
        ProgramBuilder builder;
        // The program is written outside the try block: only Generate is expected to throw, and an
        // exception while building fails the test.
        test.write(builder);
        try {
            builder.Generate(translation);
            ADD_FAILURE() << "no exception";
        } catch (const TranslatorException &error) {
            EXPECT_STREQ(error.what(), test.message);
        }
        // Checked after each failure, so an id, label or open block left over from the case just
        // run changes the bytes and is reported under that case's name.
        EXPECT_EQ(GenerateReference(), reference);
    }

    // A thread that never generated anything before builds the same module.
    std::vector<uint8_t> fromThread;
    // The join comes before the comparison, so the vector is complete and no longer written to
    // when it is read.
    std::thread([&] { fromThread = GenerateReference(); }).join();
    EXPECT_EQ(fromThread, reference);
}

TEST(SpirvGeneratorThreads, GenerationsOnSeveralThreadsAtOnce)
{
    const std::vector<uint8_t> reference = GenerateReference();
    // The vector has its full size before the threads start and does not grow later, so the
    // references to its elements stay valid. Each thread writes to its own element only, which
    // needs no lock.
    std::vector<std::vector<uint8_t>> modules(4);
    std::vector<std::thread> threads;
    // The capture refers to the vector element, not to the loop variable, so it stays valid after
    // the iteration ends.
    for (std::vector<uint8_t> &module : modules)
        threads.emplace_back([&module] {
            // The rounds make it likely that the generations overlap. Each one replaces the result
            // before it, so what is compared below is the module of the last round.
            for (int round = 0; round < 20; ++round)
                module = GenerateReference();
        });
    // All threads are joined before the first comparison, which keeps the expectations on the
    // test's own thread and the modules unchanged while they are read.
    for (std::thread &thread : threads)
        thread.join();
    for (const std::vector<uint8_t> &module : modules)
        EXPECT_EQ(module, reference);
}

} // namespace
} // namespace Corvane::Graphics::Shader::Testing
