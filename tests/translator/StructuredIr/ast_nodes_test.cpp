// The syntax tree's nodes: block lists, the readers and writers of variables, and the walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlockVisitor.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstTextureOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredFunction.h"
#include "tests/translator/support/ast_text.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::StructuredIr;
using Corvane::Graphics::Shader::Testing::AstText;

// The arena comes with the fixture, so each test builds its tree from new nodes and frees none of
// them itself.
class AstNodesTest : public ::testing::Test
{
  protected:
    // Each local has the value 0, so locals are told apart by object and not by number. AstText
    // gives them numbers of its own: three of them print as v0, v1 and v2 in the test of combined
    // conditions.
    AstOperand *Local()
    {
        AstOperand *local = AstOperand::New(OperandType::LocalVariable, 0);
        return local;
    }
    // A statement that is easy to recognise: it prints as Store(value), and the visitor test reads
    // the number back from source 0.
    AstOperation *Marker(int value)
    {
        return AstOperation::New(Instruction::Store, {AstHelper::Const(value)});
    }

    IrArena arena;
};

TEST_F(AstNodesTest, BlocksKeepTheirChildrenInOrder)
{
    AstBlock *block = AstBlock::New(AstBlockType::Main);
    AstOperation *a = Marker(1);
    AstOperation *b = Marker(2);
    AstOperation *c = Marker(3);
    AstOperation *d = Marker(4);
    // The nodes go in out of order to use all four ways of inserting: 2, then 1 2, then 1 2 4,
    // then 1 2 3 4.
    block->AddLast(b);
    block->AddFirst(a);
    block->AddAfter(b, d);
    block->AddBefore(d, c);
    EXPECT_EQ(AstText(block), "Store(1)\nStore(2)\nStore(3)\nStore(4)\n");
    EXPECT_EQ(block->Count(), 4u);
    EXPECT_EQ(block->First(), a);
    EXPECT_EQ(block->Last(), d);
    EXPECT_EQ(AstHelper::Next(b), c);
    EXPECT_EQ(AstHelper::Previous(b), a);
    EXPECT_EQ(AstHelper::Previous(a), nullptr);

    // Taking a node from the middle must join its neighbours and clear its own parent and links.
    // Removing the first and last nodes afterwards moves both ends of the list onto b.
    block->Remove(c);
    EXPECT_EQ(c->Parent(), nullptr);
    EXPECT_EQ(c->Next(), nullptr);
    EXPECT_EQ(c->Previous(), nullptr);
    EXPECT_EQ(AstHelper::Next(b), d);
    block->Remove(a);
    block->Remove(d);
    EXPECT_EQ(block->First(), b);
    EXPECT_EQ(block->Last(), b);
    EXPECT_EQ(block->Count(), 1u);
}

TEST_F(AstNodesTest, ANodeBelongsToOneBlock)
{
    AstBlock *first = AstBlock::New(AstBlockType::Main);
    AstBlock *second = AstBlock::New(AstBlockType::If, AstHelper::ConstBool(true));
    AstOperation *node = Marker(1);
    first->AddLast(node);
    try {
        second->AddLast(node);
        ADD_FAILURE();
    } catch (const ArgumentException &error) {
        EXPECT_STREQ(error.what(), "Node already belongs to a block.");
    }
    // A node that has a parent is refused even by that same parent, so moving a node takes a
    // Remove first.
    EXPECT_THROW(first->AddFirst(node), ArgumentException);
    // Removing a node, or inserting next to one, requires that node to be a child of this very
    // block. The failed calls leave the node's parent as it was.
    EXPECT_THROW(second->Remove(node), InvalidOperationException);
    EXPECT_THROW(second->AddAfter(node, Marker(2)), InvalidOperationException);
    EXPECT_EQ(node->Parent(), first);
}

TEST_F(AstNodesTest, OnlyLocalsRecordTheirReadersAndWriters)
{
    AstOperand *local = Local();
    AstOperand *constant = AstHelper::Const(5);
    AstOperation *sum = AstOperation::New(Instruction::Add, {local, constant});
    AstAssignment *assignment = AstHelper::Assign(local, sum);
    AstBlock *block = AstBlock::New(AstBlockType::If, local);
    // Uses are listed in the order they were made. The assignment writes local and reads sum, so
    // it appears among the definitions and not among the uses.
    EXPECT_EQ(local->Uses.Items(), (std::vector<IAstNode *>{sum, block}));
    EXPECT_EQ(local->Defs.Items(), (std::vector<IAstNode *>{assignment}));
    EXPECT_TRUE(constant->Uses.Empty());

    // Every writer of the bookkeeping moves the use from the old to the new node.
    AstOperand *other = Local();
    sum->SetSource(0, other);
    block->SetCondition(other);
    EXPECT_TRUE(local->Uses.Empty());
    EXPECT_EQ(other->Uses.Items(), (std::vector<IAstNode *>{sum, block}));
    assignment->SetSource(other);
    // The assignment lets go of sum as its source, yet sum remains a usable operation node.
    EXPECT_TRUE(sum->AsOperation() != nullptr);
    EXPECT_TRUE(other->Uses.Contains(assignment));
}

TEST_F(AstNodesTest, AnOperationDefinesItsOutputs)
{
    AstOperand *input = Local();
    AstOperand *output = Local();
    // The final 1 is the number of inputs, so the operand after it in the list is an output and is
    // recorded as a definition. Index 2 lies past both.
    AstOperation *operation =
        AstOperation::New(Instruction::Add, StorageKind::None, false, {input, output}, 1);
    EXPECT_TRUE(input->Uses.Contains(operation));
    EXPECT_TRUE(input->Defs.Empty());
    EXPECT_TRUE(output->Defs.Contains(operation));
    EXPECT_TRUE(output->Uses.Empty());
    EXPECT_THROW(operation->GetSource(2), IndexOutOfRangeException);
}

TEST_F(AstNodesTest, ReplacingOneOfTwoReadsKeepsTheUse)
{
    AstOperand *local = Local();
    AstOperation *sum = AstOperation::New(Instruction::Add, {local, local});
    // The operation reads local twice. The use may go just when the last read is replaced, or the
    // optimiser would take a variable that is still read for an unused one.
    sum->SetSource(0, AstHelper::Const(1));
    EXPECT_TRUE(local->Uses.Contains(sum));
    sum->SetSource(1, AstHelper::Const(2));
    EXPECT_FALSE(local->Uses.Contains(sum));
}

TEST_F(AstNodesTest, ConditionsCombine)
{
    AstOperand *a = Local();
    AstOperand *b = Local();
    AstOperand *c = Local();
    AstBlock *block = AstBlock::New(AstBlockType::If, a);
    // Each call wraps the condition built so far: a becomes LogicalAnd(a, b), and that becomes the
    // left side of the LogicalOr with the inverse of c.
    block->AndCondition(b);
    block->OrCondition(AstHelper::InverseCond(c));
    AstBlock *main = AstBlock::New(AstBlockType::Main);
    main->AddLast(block);
    EXPECT_EQ(AstText(main), "if (LogicalOr(LogicalAnd(v0, v1), LogicalNot(v2))) {\n}\n");
    // Wrapping moves the read of a from the block to the inner LogicalAnd, which is source 0 of
    // the outer LogicalOr.
    EXPECT_TRUE(a->Uses.Contains(block->Condition()->AsOperation()->GetSource(0)));
    EXPECT_FALSE(a->Uses.Contains(block));

    AstBlock *elseBlock = AstBlock::New(AstBlockType::Else);
    // The else block was made without a condition, so the conversion has to set the type and also
    // record the block as a reader of a.
    elseBlock->TurnIntoIf(a);
    EXPECT_EQ(elseBlock->Type(), AstBlockType::If);
    EXPECT_TRUE(a->Uses.Contains(elseBlock));
}

TEST_F(AstNodesTest, VectorTypesFollowTheMask)
{
    // The number of set bits gives the vector size, not their position: 0b0101 has two bits and
    // gives Vector2. One bit gives the plain scalar, and so do an empty mask and one with five
    // bits.
    const std::pair<int32_t, AggregateType> cases[] = {
        {0b0001, AggregateType::FP32},
        {0b0101, AggregateType::FP32 | AggregateType::Vector2},
        {0b1011, AggregateType::FP32 | AggregateType::Vector3},
        {0b1111, AggregateType::FP32 | AggregateType::Vector4},
        {0b11111, AggregateType::FP32},
        {0, AggregateType::FP32},
    };
    AstOperation *operation = AstOperation::New(Instruction::TextureSample, {});
    for (const auto &[mask, type] : cases) {
        // The type is worked out from the current Index at each call, so one operation can serve
        // all the cases.
        operation->Index = mask;
        EXPECT_EQ(operation->GetVectorType(AggregateType::FP32), type) << mask;
    }
}

TEST_F(AstNodesTest, TextureOperationsNameTheirBindings)
{
    // The numbers are, in order, texture set 1 and binding 4, then sampler set 2 and binding 7,
    // then the component mask.
    AstTextureOperation *texture = AstTextureOperation::New(
        Instruction::TextureSample, SamplerType::Texture2D, TextureFormat::Unknown,
        TextureFlags::None, 1, 4, 2, 7, 0b11, {AstHelper::Const(0)});
    EXPECT_EQ(texture->GetTextureSetAndBinding(), (SetBindingPair{1, 4}));
    EXPECT_EQ(texture->GetSamplerSetAndBinding(), (SetBindingPair{2, 7}));
    EXPECT_EQ(texture->Index, 0b11);
    EXPECT_EQ(texture->StorageKind, StorageKind::None);
    EXPECT_EQ(texture->AsOperation(), texture);
}

TEST_F(AstNodesTest, ArgumentTypesCountInputsFirst)
{
    const StructuredFunction function(AstBlock::New(AstBlockType::Main), "f", AggregateType::Void,
                                      {AggregateType::S32, AggregateType::FP32},
                                      {AggregateType::U32});
    // Inputs take indices 0 and 1, and the single output follows at 2. Both 3 and -1 are out of
    // range and throw.
    EXPECT_EQ(function.GetArgumentType(0), AggregateType::S32);
    EXPECT_EQ(function.GetArgumentType(1), AggregateType::FP32);
    EXPECT_EQ(function.GetArgumentType(2), AggregateType::U32);
    EXPECT_THROW(function.GetArgumentType(3), IndexOutOfRangeException);
    EXPECT_THROW(function.GetArgumentType(-1), IndexOutOfRangeException);
}

// main: 1, if { 2, if {}, do { 3 } }, 4
TEST_F(AstNodesTest, TheVisitorPairsBlockEventsAndAllowsRemoval)
{
    AstBlock *main = AstBlock::New(AstBlockType::Main);
    AstBlock *outer = AstBlock::New(AstBlockType::If, AstHelper::ConstBool(true));
    AstBlock *empty = AstBlock::New(AstBlockType::If, AstHelper::ConstBool(true));
    AstBlock *loop = AstBlock::New(AstBlockType::DoWhile, AstHelper::ConstBool(false));
    main->AddLast(Marker(1));
    main->AddLast(outer);
    outer->AddLast(Marker(2));
    outer->AddLast(empty);
    outer->AddLast(loop);
    loop->AddLast(Marker(3));
    main->AddLast(Marker(4));

    AstBlockVisitor visitor(main);
    std::string events;
    auto name = [&](AstBlock *block) {
        return block == outer ? "outer" : block == empty ? "empty" : "loop";
    };
    visitor.BlockEntered.Add([&](const BlockVisitationEventArgs &args) {
        events += std::string("enter ") + name(args.Block) + "; ";
    });
    visitor.BlockLeft.Add([&](const BlockVisitationEventArgs &args) {
        events += std::string("leave ") + name(args.Block) + "; ";
    });
    // A second handler on the same event shows that handlers run in the order they were added, as
    // "(again)" follows each "leave".
    visitor.BlockLeft.Add([&](const BlockVisitationEventArgs &) { events += "(again) "; });
    for (IAstNode *node : visitor.Visit()) {
        // Blocks are not yielded by the walk and show up just as events, so each node here is a
        // marker with a constant in source 0.
        const int32_t value = node->AsOperation()->GetSource(0)->AsOperand()->Value;
        events += std::to_string(value) + (visitor.Block() == main ? " in main; " : "; ");
        // The walk found the successor before it yielded the node.
        visitor.Block()->Remove(node);
    }
    // The empty block still gets its enter and leave pair. The main block raises no events of its
    // own; statement 4 is reported in main again after outer has been left.
    EXPECT_EQ(events, "1 in main; enter outer; 2; enter empty; leave empty; (again) enter loop; "
                      "3; leave loop; (again) leave outer; (again) 4 in main; ");
    // Removing each marker during the walk leaves the nested blocks in place. A true constant
    // prints as -1 and a false one as 0.
    EXPECT_EQ(AstText(main), "if (-1) {\n  if (-1) {\n  }\n  do {\n  } while (0);\n}\n");
}

TEST_F(AstNodesTest, AnEmptyTreeYieldsNothing)
{
    AstBlockVisitor visitor(AstBlock::New(AstBlockType::Main));
    int count = 0;
    for (IAstNode *node : visitor.Visit())
        count += node != nullptr;
    EXPECT_EQ(count, 0);
}

} // namespace
