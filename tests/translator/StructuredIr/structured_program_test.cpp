// The structuring of IR functions: where blocks, loops and gotos come from, and how each kind
// of operation becomes tree nodes with typed variables.
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgram.h"

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstTextureOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/NestingTooDeepException.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramContext.h"
#include "tests/translator/support/ast_text.h"
#include "tests/translator/support/structuring_fixture.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::StructuredIr;
using namespace Corvane::Graphics::Shader::Testing;

// Control flow alone: blocks whose only operation is their branch, each marked in the tree by
// a Store of its index, structured up to (not including) goto elimination.
class BlockStructureTest : public ::testing::Test
{
  protected:
    // Makes blocks 0 to count - 1, each falling through to the next; the last has no successor.
    // Branch changes these links afterwards, so it must come second.
    void MakeBlocks(int count)
    {
        for (int index = 0; index < count; index++)
            blocks.push_back(BasicBlock::New(index));
        for (int index = 0; index + 1 < count; index++)
            blocks[index]->SetNext(blocks[index + 1]);
    }

    // Ends block from with a branch to block to: Branch without a condition, else on a new
    // condition variable.
    void Branch(int from, int to, Instruction inst)
    {
        std::vector<Operand *> sources;
        // A conditional branch keeps the fall-through that MakeBlocks set, beside its target; a
        // plain Branch drops it, leaving the target as the one successor.
        if (inst != Instruction::Branch)
            sources.push_back(OperandHelper::Local());
        else
            blocks[from]->SetNext(nullptr);
        blocks[from]->Operations.AddLast(Operation::New(inst, nullptr, sources));
        blocks[from]->SetBranch(blocks[to]);
    }

    // Returns the main block as text. AstText numbers variables as they appear, so in the tests
    // below v0 is often the flag of a goto and not the first condition made.
    std::string Structure()
    {
        StructureBlocks();
        return AstText(context.CurrentFunction().MainBlock());
    }

    void StructureBlocks()
    {
        // The blocks are visited in index order, and the context opens and closes tree blocks as
        // it goes, so a test's layout is its list of blocks plus the branches between them.
        context.EnterFunction(static_cast<int>(blocks.size()), "main", AggregateType::Void, {}, {});
        for (BasicBlock *block : blocks) {
            context.EnterBlock(block);
            // The marker goes in after EnterBlock, so that it lands in the tree block opened for
            // this IR block: the braces around Store(1) show where block 1 ended up.
            context.AddNode(
                AstOperation::New(Instruction::Store, {AstHelper::Const(block->Index)}));
            // Branches are looked at only after the marker, since an If opened here is to hold the
            // blocks that follow and not this one. A block without operations, such as the last in
            // most of these tests, has no branch to look at.
            if (Operation *branch =
                    block->Operations.Empty() ? nullptr : block->GetLastOp()->AsOperation())
                context.LookForIfStatements(block, branch);
        }
    }

    StructuringFixture fixture;
    // Built from members of fixture, so it must be declared after it: members are initialised in
    // order of declaration.
    StructuredProgramContext context{fixture.Usage, fixture.Definitions, fixture.Resources, false};
    std::vector<BasicBlock *> blocks;
};

TEST_F(BlockStructureTest, ForwardBranchesBecomeIfs)
{
    MakeBlocks(4);
    // Jumping over block 1 when v0 is true means running it when v0 is false, hence the
    // LogicalNot; BranchIfFalse below needs no negation.
    Branch(0, 2, Instruction::BranchIfTrue);
    // The target is also the next block, so nothing is skipped and the If stays empty.
    Branch(2, 3, Instruction::BranchIfFalse);
    EXPECT_EQ(Structure(), "Store(0)\n"
                           "if (LogicalNot(v0)) {\n"
                           "  Store(1)\n"
                           "}\n"
                           "Store(2)\n"
                           "if (v1) {\n"
                           "}\n"
                           "Store(3)\n");
    EXPECT_TRUE(context.Gotos().empty());
}

TEST_F(BlockStructureTest, AnUnconditionalForwardBranchSkipsUnderFalse)
{
    MakeBlocks(3);
    // Block 1 cannot be reached, yet it is kept under the constant condition 0: no optimiser runs
    // at this stage to drop it.
    Branch(0, 2, Instruction::Branch);
    EXPECT_EQ(Structure(), "Store(0)\nif (0) {\n  Store(1)\n}\nStore(2)\n");
}

TEST_F(BlockStructureTest, ABackEdgeBecomesADoWhile)
{
    MakeBlocks(4);
    // The head of the loop is the target, block 1, and its end is the branching block 2. The loop
    // goes on when the branch is taken, here when v0 is false, so the condition is negated.
    Branch(2, 1, Instruction::BranchIfFalse);
    EXPECT_EQ(Structure(), "Store(0)\n"
                           "do {\n"
                           "  Store(1)\n"
                           "  Store(2)\n"
                           "} while (LogicalNot(v0));\n"
                           "Store(3)\n");
    EXPECT_TRUE(context.Gotos().empty());
}

TEST_F(BlockStructureTest, LandingRightAfterALoopIsAGoto)
{
    MakeBlocks(5);
    // Block 4 lies outside the loop of blocks 1 to 3, so an If inside the loop body cannot skip to
    // it. The branch stays as a goto with a flag, v0.
    Branch(2, 4, Instruction::BranchIfTrue);
    Branch(3, 1, Instruction::BranchIfTrue);
    // The flag is 0 from the start of the function, takes the branch condition v1 just before the
    // goto, and goes back to 0 at the target, so that a jump already made is not taken for a new
    // one.
    EXPECT_EQ(Structure(), "v0 = 0\n"
                           "Store(0)\n"
                           "do {\n"
                           "  Store(1)\n"
                           "  Store(2)\n"
                           "  v0 = v1\n"
                           "  BranchIfTrue()\n"
                           "  Store(3)\n"
                           "} while (v2);\n"
                           "v0 = 0\n"
                           "Store(4)\n");
    ASSERT_EQ(context.Gotos().size(), 1u);
    // The target comes after the branch, so this is a forward goto, although it leaves from within
    // a loop.
    EXPECT_FALSE(context.Gotos()[0].IsLoop);
    EXPECT_FALSE(context.Gotos()[0].IsUnconditional());
}

TEST_F(BlockStructureTest, ASecondBackEdgeIsAGotoToTheLoopHead)
{
    MakeBlocks(5);
    // Both branches go back to block 1, but one head gets one loop. It reaches to the later
    // branch, in block 3, and the earlier one becomes a goto.
    Branch(2, 1, Instruction::BranchIfTrue);
    Branch(3, 1, Instruction::Branch);
    // The flag is cleared at the head, inside the loop, so that this happens on each time round.
    // The plain Branch of block 3 has no condition and gives the constant -1, true, for the loop.
    EXPECT_EQ(Structure(), "v0 = 0\n"
                           "Store(0)\n"
                           "do {\n"
                           "  v0 = 0\n"
                           "  Store(1)\n"
                           "  Store(2)\n"
                           "  v0 = v1\n"
                           "  BranchIfTrue()\n"
                           "  Store(3)\n"
                           "} while (-1);\n"
                           "Store(4)\n");
    ASSERT_EQ(context.Gotos().size(), 1u);
    EXPECT_TRUE(context.Gotos()[0].IsLoop);
}

TEST_F(BlockStructureTest, ALoopEndingBeyondItsBlockIsAGoto)
{
    MakeBlocks(5);
    // Block 1 lies inside the If that this branch opens, while the branch back to it comes from
    // block 3, after the If has closed. A loop from 1 to 3 would cross the border of the If, so no
    // do-while is made.
    Branch(0, 2, Instruction::BranchIfFalse);
    Branch(3, 1, Instruction::BranchIfTrue);
    // The flag is cleared at the target, so the second reset stands inside the If, in front of
    // Store(1).
    EXPECT_EQ(Structure(), "v0 = 0\n"
                           "Store(0)\n"
                           "if (v1) {\n"
                           "  v0 = 0\n"
                           "  Store(1)\n"
                           "}\n"
                           "Store(2)\n"
                           "Store(3)\n"
                           "v0 = v2\n"
                           "BranchIfTrue()\n"
                           "Store(4)\n");
    ASSERT_EQ(context.Gotos().size(), 1u);
    EXPECT_TRUE(context.Gotos()[0].IsLoop);
}

TEST_F(BlockStructureTest, AGotoToTheEntryNeedsNoResetOnEntry)
{
    MakeBlocks(4);
    // As with two back edges to an inner head, the later branch makes the loop and this one
    // becomes a goto.
    Branch(1, 0, Instruction::BranchIfTrue);
    Branch(2, 0, Instruction::BranchIfTrue);
    // The reset at the target is already the first statement to run, so v0 has a value before it
    // is read and needs no second assignment in front of the loop.
    EXPECT_EQ(Structure(), "do {\n"
                           "  v0 = 0\n"
                           "  Store(0)\n"
                           "  Store(1)\n"
                           "  v0 = v1\n"
                           "  BranchIfTrue()\n"
                           "  Store(2)\n"
                           "} while (v2);\n"
                           "Store(3)\n");
}

// Operations, structured whole (goto elimination and optimiser included), in debug mode so
// that every assignment stays.
// Branches nested as deep as SPIR-V allows structure; one level more fails, naming the branch
// of the block that goes too deep.
TEST_F(BlockStructureTest, BlocksNestAtMostAsDeepAsSpirvAllows)
{
    // The limit itself must pass and one more must fail, so that the check is held to the exact
    // depth.
    for (int levels : {NestingTooDeepException::MaxDepth, NestingTooDeepException::MaxDepth + 1}) {
        SCOPED_TRACE(levels);
        // The fixture is shared by both rounds, and StructureBlocks walks the whole list, so the
        // blocks of the first round must go.
        blocks.clear();
        // With 3 levels there are 7 blocks: 0 skips to 6, 1 to 5 and 2 to 4, which leaves block 3
        // inside three Ifs.
        MakeBlocks(2 * levels + 1);
        // Block i skips to block 2 * levels - i: each If lies inside the one before.
        for (int level = 0; level < levels; level++)
            Branch(level, 2 * levels - level, Instruction::BranchIfTrue);
        if (levels == NestingTooDeepException::MaxDepth) {
            EXPECT_NO_THROW(StructureBlocks());
            continue;
        }
        // Caught by hand rather than with a throw macro, because the exception's branch and
        // message are checked too.
        try {
            StructureBlocks();
            ADD_FAILURE() << "no failure";
        } catch (const NestingTooDeepException &failure) {
            // With 1024 levels the branch of block 1023 opens the innermost If, the first one
            // beyond the limit.
            EXPECT_EQ(failure.Branch(), blocks[levels - 1]->GetLastOp());
            EXPECT_STREQ(failure.what(), "A block of the shader nests deeper than the 1023 "
                                         "levels a SPIR-V module may have.");
        }
    }
}

// Runs one block of real operations through the whole structuring. Tests fill block with Add and
// Use and then call Structure, which leaves its result in info; AssignedOperation and the checks
// on info are valid only after that.
class OperationStructureTest : public ::testing::Test
{
  protected:
    Operation *Add(Operation *operation)
    {
        block->Operations.AddLast(operation);
        return operation;
    }
    Operand *Local() { return OperandHelper::Local(); }
    Operand *Const(int value) { return OperandHelper::Const(value); }
    // Gives value a reader with a store that has no result itself. It shows in the text as
    // Store(0, 0, value).
    void Use(Operand *value)
    {
        Add(Operation::New(Instruction::Store, StorageKind::StorageBuffer, nullptr,
                           {Const(0), Const(0), value}));
    }

    std::string Structure(bool debugMode = true)
    {
        info = fixture.Structure({block}, debugMode);
        return AstText(info.Functions.at(0).MainBlock());
    }

    // The source of the index-th statement of the main block, which must be an assignment.
    AstOperation *AssignedOperation(int index)
    {
        // Statements are counted from 0 along the sibling links. Nothing checks the range, so
        // index must lie within the block, and a Store there has no assignment to look into.
        IAstNode *node = info.Functions.at(0).MainBlock()->First();
        for (; index > 0; index--)
            node = node->Next();
        return node->AsAssignment()->Source()->AsOperation();
    }

    StructuringFixture fixture;
    BasicBlock *block = BasicBlock::New(0);
    StructuredProgramInfo info;
};

TEST_F(OperationStructureTest, AConstantBufferCopyBecomesALoad)
{
    Operand *value = Local();
    // Word 6 of slot 1 lies in the second vector of four words: 6 / 4 = 1 and 6 % 4 = 2, the last
    // two numbers of the Load.
    Add(Operation::New(Instruction::Copy, value, {OperandHelper::Cbuf(1, 6)}));
    Use(value);
    // The binding is asked of the resource manager and not written out, so the expected text does
    // not depend on how bindings are numbered.
    const int binding = fixture.Resources.GetConstantBufferBinding(1);
    EXPECT_EQ(Structure(),
              "v0 = Load(" + std::to_string(binding) + ", 0, 1, 2)\nStore(0, 0, v0)\n");
    EXPECT_EQ(AssignedOperation(0)->StorageKind, StorageKind::ConstantBuffer);
    ASSERT_EQ(fixture.Resources.GetConstantBufferDescriptors().size(), 1u);
    EXPECT_EQ(fixture.Resources.GetConstantBufferDescriptors()[0].Slot, 1);
}

TEST_F(OperationStructureTest, ALoadFromAConstantBindingMarksItUsed)
{
    const int binding = fixture.Resources.GetConstantBufferBinding(3);
    Operand *value = Local();
    // The operation names the binding and not the slot, so structuring has to find the buffer from
    // the constant first source and record its use.
    Add(Operation::New(Instruction::Load, StorageKind::ConstantBuffer, value,
                       {Const(binding), Const(0), Const(0)}));
    Use(value);
    Structure();
    ASSERT_EQ(fixture.Resources.GetConstantBufferDescriptors().size(), 1u);
    EXPECT_EQ(fixture.Resources.GetConstantBufferDescriptors()[0].Binding, binding);
}

TEST_F(OperationStructureTest, BitwiseOperationsOnBooleansBecomeLogical)
{
    Operand *a = Local();
    Operand *b = Local();
    Operand *both = Local();
    Operand *withConstant = Local();
    Add(Operation::New(Instruction::CompareEqual, a, {Const(1), Const(2)}));
    Add(Operation::New(Instruction::CompareEqual, b, {Const(3), Const(3)}));
    // Both sources are results of comparisons and so boolean, which lets the operation become
    // LogicalOr. With the constant -1 as one source, the next one stays BitwiseOr.
    Add(Operation::New(Instruction::BitwiseOr, both, {a, b}));
    Add(Operation::New(Instruction::BitwiseOr, withConstant, {a, Const(-1)}));
    Use(both);
    Use(withConstant);
    EXPECT_EQ(Structure(), "v0 = CompareEqual(1, 2)\n"
                           "v1 = CompareEqual(3, 3)\n"
                           "v2 = LogicalOr(v0, v1)\n"
                           "v3 = BitwiseOr(v0, -1)\n"
                           "Store(0, 0, v2)\n"
                           "Store(0, 0, v3)\n");
}

TEST_F(OperationStructureTest, ASelectTakesTheTypeOfTheReadersOfItsCopies)
{
    Operand *selected = Local();
    Operand *copied = Local();
    Operand *sum = Local();
    // The select has no type of its own: its sources are plain constants. The one typed reader,
    // the FP32 add, sees it only through the copy, so the type must be traced from the reader back
    // across the copy.
    Add(Operation::New(Instruction::ConditionalSelect, selected, {Const(-1), Const(1), Const(2)}));
    Add(Operation::New(Instruction::Copy, copied, {selected}));
    Add(Operation::New(Instruction::Add | Instruction::FP32, sum, {Const(0), copied}));
    Use(sum);
    Structure();
    AstOperation *select = AssignedOperation(0);
    // The type shows in three places that must agree: the flag on the select's instruction, the
    // variable it is assigned to, and the variable of the copy.
    EXPECT_EQ(select->Inst, Instruction::ConditionalSelect | Instruction::FP32);
    IAstNode *first = info.Functions[0].MainBlock()->First();
    EXPECT_EQ(first->AsAssignment()->Destination()->AsOperand()->VarType, AggregateType::FP32);
    EXPECT_EQ(first->Next()->AsAssignment()->Destination()->AsOperand()->VarType,
              AggregateType::FP32);
}

TEST_F(OperationStructureTest, ASelectWithoutTypedReadersIsS32)
{
    Operand *selected = Local();
    // Nothing reads the result, so no reader can give a type, and the instruction keeps its plain
    // form without the FP32 flag. Debug mode keeps the unread assignment in the tree for the
    // check.
    Add(Operation::New(Instruction::ConditionalSelect, selected, {Const(-1), Const(1), Const(2)}));
    Structure();
    EXPECT_EQ(AssignedOperation(0)->Inst, Instruction::ConditionalSelect);
}

TEST_F(OperationStructureTest, AVectorResultIsSplitByComponent)
{
    std::vector<Operand *> dests{Local(), Local(), Local()};
    // The mask 0b1011 has three bits set, one for each destination. The result holds only the
    // chosen components side by side, so the extracts count 0, 1, 2, and the fourth component is
    // found at index 2.
    Add(TextureOperation::New(Instruction::TextureSample, SamplerType::Texture2D,
                              TextureFormat::Unknown, TextureFlags::None, 0, 5, 0b1011, dests,
                              {Const(7)}));
    for (Operand *dest : dests)
        Use(dest);
    EXPECT_EQ(Structure(), "v0 = TextureSample(7)\n"
                           "v1 = VectorExtract(v0, 0)\n"
                           "v2 = VectorExtract(v0, 1)\n"
                           "v3 = VectorExtract(v0, 2)\n"
                           "Store(0, 0, v1)\n"
                           "Store(0, 0, v2)\n"
                           "Store(0, 0, v3)\n");
    const StructuredFunction &function = info.Functions[0];
    AstOperand *vector = function.MainBlock()->First()->AsAssignment()->Destination()->AsOperand();
    // The vector is as wide as the number of components chosen, here three, and each extracted
    // value is a scalar of the same base type.
    EXPECT_EQ(vector->VarType, AggregateType::FP32 | AggregateType::Vector3);
    EXPECT_EQ(AssignedOperation(0)->AsTextureOperation()->Binding, 5);
    EXPECT_EQ(
        function.MainBlock()->First()->Next()->AsAssignment()->Destination()->AsOperand()->VarType,
        AggregateType::FP32);
}

TEST_F(OperationStructureTest, ASingleComponentIsAPlainAssignment)
{
    Operand *dest = Local();
    // One bit in the mask gives a scalar, so there is no vector to split and no VectorExtract. The
    // variable is U32, after the R32Uint format.
    Add(TextureOperation::New(Instruction::ImageLoad, SamplerType::Texture2D,
                              TextureFormat::R32Uint, TextureFlags::None, 0, 2, 0b0100, {dest},
                              {Const(1)}));
    Use(dest);
    EXPECT_EQ(Structure(), "v0 = ImageLoad(1)\nStore(0, 0, v0)\n");
    EXPECT_EQ(
        info.Functions[0].MainBlock()->First()->AsAssignment()->Destination()->AsOperand()->VarType,
        AggregateType::U32);
}

TEST_F(OperationStructureTest, InputsInUseAreRecorded)
{
    Operand *value = Local();
    // The last source picks component 1, yet the recorded definition ends in 0.0: the input is
    // noted as a whole and not by the component read.
    Add(Operation::New(Instruction::Load, StorageKind::Input, value,
                       {Const(static_cast<int>(IoVariable::ThreadId)), Const(1)}));
    Use(value);
    Structure();
    ASSERT_EQ(info.IoDefinitions.Count(), 1u);
    EXPECT_EQ(info.IoDefinitions.Items()[0].ToString(), "Input.ThreadId.0.0");
}

TEST_F(OperationStructureTest, HelperFunctionsAreNoted)
{
    const std::pair<Instruction, HelperFunctionsMask> cases[] = {
        {Instruction::MultiplyHighS32, HelperFunctionsMask::MultiplyHighS32},
        {Instruction::MultiplyHighU32, HelperFunctionsMask::MultiplyHighU32},
        {Instruction::SwizzleAdd, HelperFunctionsMask::SwizzleAdd},
        {Instruction::FSIBegin, HelperFunctionsMask::FSI},
        {Instruction::FSIEnd, HelperFunctionsMask::FSI},
        {Instruction::Add, HelperFunctionsMask::None},
    };
    for (const auto &[inst, mask] : cases) {
        // A fresh fixture and a one-operation program for each case, so that the mask can be
        // compared exactly: a helper noted by an earlier case would show up as an extra bit.
        StructuringFixture each;
        BasicBlock *only = BasicBlock::New(0);
        const bool hasResult = inst != Instruction::FSIBegin && inst != Instruction::FSIEnd;
        std::vector<Operand *> sources;
        // Sources are cut to what each instruction takes: three for SwizzleAdd, two for the
        // multiplies and Add, none for the FSI pair, which have no result either.
        if (hasResult)
            sources = {Const(1), Const(2), Const(3)};
        if (inst != Instruction::SwizzleAdd && hasResult)
            sources.pop_back();
        only->Operations.AddLast(
            Operation::New(inst, hasResult ? OperandHelper::Local() : nullptr, sources));
        EXPECT_EQ(each.Structure({only}).UsedHelperFunctions, mask);
    }
}

TEST_F(OperationStructureTest, AFunctionWithoutBlocksIsEmpty)
{
    // A function that returns a value, with two input arguments and one output. The signature must
    // come out complete even with no block to structure, its types all S32.
    const StructuredProgramInfo empty = fixture.Structure({Function({}, "nothing", true, 2, 1)});
    const StructuredFunction &function = empty.Functions.at(0);
    EXPECT_EQ(function.MainBlock()->Count(), 0u);
    EXPECT_EQ(function.Name(), "nothing");
    EXPECT_EQ(function.ReturnType(), AggregateType::S32);
    EXPECT_EQ(function.InArguments(), (std::vector<AggregateType>(2, AggregateType::S32)));
    EXPECT_EQ(function.OutArguments(), (std::vector<AggregateType>(1, AggregateType::S32)));
    EXPECT_EQ(function.MainBlock()->Type(), AstBlockType::Main);
    // A main block always runs, so it has no condition.
    EXPECT_EQ(function.MainBlock()->Condition(), nullptr);
}

// Function 0 calls function 1 (two input arguments, one output).
TEST_F(OperationStructureTest, CallArgumentsAreCopiedForSpirvOnly)
{
    // For SPIR-V the two inputs, the constant 5 and a local, are first copied into variables of
    // their own, v0 and v1, while the output argument v4 is passed as it is. GLSL takes all three
    // directly.
    const std::pair<Translation::TargetLanguage, const char *> cases[] = {
        {Translation::TargetLanguage::Spirv, "v0 = 5\n"
                                             "v1 = v2\n"
                                             "v3 = Call(1, v0, v1, v4)\n"},
        {Translation::TargetLanguage::Glsl, "v0 = Call(1, 5, v1, v2)\n"},
    };
    for (const auto &[language, expected] : cases) {
        StructuringFixture each;
        BasicBlock *caller = BasicBlock::New(0);
        // The first source is the index of the called function; the arguments follow, inputs
        // before outputs.
        caller->Operations.AddLast(Operation::New(Instruction::Call, OperandHelper::Local(),
                                                  {Const(1), Const(5), Local(), Local()}));
        BasicBlock *callee = BasicBlock::New(0);
        callee->Operations.AddLast(Operation::New(Instruction::Return, nullptr, {Const(0)}));
        // The callee must stand second, since the call finds it by position, and its counts 2 and
        // 1 tell which arguments are inputs.
        const StructuredProgramInfo program = each.Structure(
            {Function({caller}, "caller", false, 0, 0), Function({callee}, "callee", true, 2, 1)},
            true, language);
        EXPECT_EQ(AstText(program.Functions.at(0).MainBlock()), expected);
        EXPECT_EQ(program.Functions.size(), 2u);
    }
}

// Definitions for a graphics stage, where only the stage and the passthrough flag matter to the
// tests below. They call MakeStructuredProgram themselves in order to pass these.
Translation::ShaderDefinitions GraphicsDefinitions(ShaderStage stage, bool passthrough)
{
    return Translation::ShaderDefinitions(stage, passthrough, 1, OutputTopology::TriangleStrip, 3,
                                          FakeGpuAccessor::DefaultGraphicsState(), {}, 0xF, false,
                                          false, true, 0, {}, nullptr);
}

TEST(StructuredProgramIo, AGeometryPassthroughShaderReadsItsPassedAttributes)
{
    StructuringFixture fixture;
    const Translation::ShaderDefinitions definitions =
        GraphicsDefinitions(ShaderStage::Geometry, true);
    // Bits 1 and 3 are set, which become user inputs 1 and 3. The usage must be filled in before
    // the program is made.
    fixture.Usage.PassthroughAttributes = 0b1010;
    const StructuredProgramInfo info = StructuredProgram::MakeStructuredProgram(
        {Function({}, "main", false, 0, 0)}, fixture.Usage, definitions, fixture.Resources,
        Translation::TargetLanguage::Spirv, false);
    std::vector<std::string> texts;
    for (const IoDefinition &definition : info.IoDefinitions)
        texts.push_back(definition.ToString());
    // The function has no blocks, so no load could have recorded these inputs: they come from the
    // passthrough flag and the mask. The built-in ones are there whatever the mask says, after the
    // user ones.
    EXPECT_EQ(texts, (std::vector<std::string>{"Input.UserDefined.1.0", "Input.UserDefined.3.0",
                                               "Input.Position.0.0", "Input.PointSize.0.0",
                                               "Input.ClipDistance.0.0"}));
}

TEST(StructuredProgramIo, UserOutputsAreRecordedByLocation)
{
    StructuringFixture fixture;
    const Translation::ShaderDefinitions definitions =
        GraphicsDefinitions(ShaderStage::Vertex, false);
    BasicBlock *block = BasicBlock::New(0);
    // A user-defined output has a location as its second source, here 2, then the component and
    // the value; Position below has no location and so one source fewer.
    block->Operations.AddLast(Operation::New(
        Instruction::Store, StorageKind::Output, nullptr,
        {OperandHelper::Const(static_cast<int>(IoVariable::UserDefined)), OperandHelper::Const(2),
         OperandHelper::Const(1), OperandHelper::Const(0)}));
    block->Operations.AddLast(
        Operation::New(Instruction::Store, StorageKind::Output, nullptr,
                       {OperandHelper::Const(static_cast<int>(IoVariable::Position)),
                        OperandHelper::Const(0), OperandHelper::Const(0)}));
    const StructuredProgramInfo info = StructuredProgram::MakeStructuredProgram(
        {Function({block}, "main", false, 0, 0)}, fixture.Usage, definitions, fixture.Resources,
        Translation::TargetLanguage::Spirv, false);
    std::vector<std::string> texts;
    for (const IoDefinition &definition : info.IoDefinitions)
        texts.push_back(definition.ToString());
    // The location, 2, is part of the definition but component 1 is not, and the records follow
    // the order of the stores.
    EXPECT_EQ(texts, (std::vector<std::string>{"Output.UserDefined.2.0", "Output.Position.0.0"}));
}

} // namespace
