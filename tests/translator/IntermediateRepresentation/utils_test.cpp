/*
 * Checks the helpers that recognise patterns in the intermediate code: input loads, equal
 * operands, the branch leading into a block, matching block conditions, and the value behind a
 * phi. Small graphs are built by hand from blocks, branches and phis, and each helper is asked
 * about them. The lookups build on each other: a phi's source can be chosen by comparing the
 * condition of its block with that of the asking block. The last test checks what deleting a node
 * leaves behind in the def-use records.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class UtilsTest : public ::testing::Test
{
  protected:
    // Source 0 holds the variable and source 1 the component, both as constants, which is what the
    // longer form of IsInputLoad is asked to match.
    static Operation *InputLoad(IoVariable variable, int component)
    {
        return Operation::New(
            Instruction::Load, StorageKind::Input, OperandHelper::Local(),
            {OperandHelper::Const(static_cast<int>(variable)), OperandHelper::Const(component)});
    }

    // A block ending in a conditional branch of inst on condition that falls through into
    // target.
    static BasicBlock *Predecessor(Instruction inst, Operand *condition, BasicBlock *target)
    {
        BasicBlock *block = BasicBlock::New(0);
        block->Operations.AddLast(Operation::New(inst, OperandHelper::Label(), {condition}));
        // The link to target is the fall-through one. The label operand of the branch is not tied
        // to any block, so target is reached when the branch is not taken.
        block->SetNext(target);
        return block;
    }

    // A comparison of a and b into a new local.
    static Operand *Compare(Instruction inst, Operand *a, Operand *b)
    {
        Operand *result = OperandHelper::Local();
        // The operation is added to no block, so the tests can reach it just through its result
        // operand. Each call gives a new result, which makes two equal comparisons distinct
        // objects.
        Operation::New(inst, result, {a, b});
        return result;
    }

    IrArena arena;
    Operand *a = OperandHelper::Local();
    Operand *b = OperandHelper::Local();
};

TEST_F(UtilsTest, IsInputLoad)
{
    Operation *load = InputLoad(IoVariable::FragmentCoord, 1);
    EXPECT_TRUE(Utils::IsInputLoad(load));
    EXPECT_TRUE(Utils::IsInputLoad(load, IoVariable::FragmentCoord, 1));
    EXPECT_FALSE(Utils::IsInputLoad(load, IoVariable::FragmentCoord, 0));
    EXPECT_FALSE(Utils::IsInputLoad(load, IoVariable::Position, 1));

    Operation *output = Operation::New(Instruction::Load, StorageKind::Output, a,
                                       {OperandHelper::Const(9), OperandHelper::Const(1)});
    EXPECT_FALSE(Utils::IsInputLoad(output));
    Operation *threeSources =
        Operation::New(Instruction::Load, StorageKind::Input, a,
                       {OperandHelper::Const(9), OperandHelper::Const(1), OperandHelper::Const(0)});
    // The short form asks for an input load whatever the number of sources, while the form with
    // variable and component rejects this one with three.
    EXPECT_TRUE(Utils::IsInputLoad(threeSources));
    EXPECT_FALSE(Utils::IsInputLoad(threeSources, IoVariable::FragmentCoord, 1));
    // A phi is a node but not an operation, so it must be turned down and not cast blindly.
    EXPECT_FALSE(Utils::IsInputLoad(PhiNode::New(b)));
}

TEST_F(UtilsTest, IsSameOperand)
{
    EXPECT_TRUE(Utils::IsSameOperand(a, a));
    EXPECT_FALSE(Utils::IsSameOperand(a, b)); // two locals, both numbered 0
    // Constants and constant buffer operands are equal by type and value, so separate objects
    // match. Locals are equal by identity.
    EXPECT_TRUE(Utils::IsSameOperand(OperandHelper::Const(3), OperandHelper::Const(3)));
    EXPECT_FALSE(Utils::IsSameOperand(OperandHelper::Const(3), OperandHelper::Const(4)));
    EXPECT_TRUE(Utils::IsSameOperand(OperandHelper::Cbuf(1, 4), OperandHelper::Cbuf(1, 4)));
    // The number is built from the same 1 and 4 as the buffer operand, so the operand types have
    // to be compared as well as the values.
    EXPECT_FALSE(
        Utils::IsSameOperand(OperandHelper::Cbuf(1, 4), OperandHelper::Const(1 << 27 | 4)));
    // Two undefined operands are not known to hold the same value, so they do not count as equal.
    EXPECT_FALSE(Utils::IsSameOperand(OperandHelper::Undefined(), OperandHelper::Undefined()));
}

TEST_F(UtilsTest, SourceComparisons)
{
    Operation *x = Operation::New(Instruction::Add, nullptr, {a, OperandHelper::Const(1)});
    Operation *y = Operation::New(Instruction::Add, nullptr, {a, OperandHelper::Const(1)});
    Operation *z = Operation::New(Instruction::Add, nullptr, {a, OperandHelper::Const(1), b});
    // The two constants are separate objects, so this passes by comparing values. In z the first
    // two sources agree as well, and the third makes the difference.
    EXPECT_TRUE(Utils::AreAllSourcesEqual(x, y));
    EXPECT_FALSE(Utils::AreAllSourcesEqual(x, z));
    EXPECT_TRUE(
        Utils::AreAllSourcesTheSameOperand(Operation::New(Instruction::Copy, nullptr, {a})));
    EXPECT_TRUE(Utils::AreAllSourcesTheSameOperand(Operation::New(
        Instruction::Add, nullptr, {OperandHelper::Const(2), OperandHelper::Const(2)})));
    EXPECT_FALSE(Utils::AreAllSourcesTheSameOperand(x));
}

TEST_F(UtilsTest, FindBranchSource)
{
    // The target gets three predecessors: an empty one, one whose branch is taken to reach it, and
    // one that falls through past its branch. The last is the one whose branch is reported.
    BasicBlock *target = BasicBlock::New(1);
    BasicBlock *empty = BasicBlock::New(2);
    empty->SetNext(target);
    BasicBlock *branchesThere = BasicBlock::New(3);
    Operation *takenBranch = Operation::New(Instruction::BranchIfTrue, OperandHelper::Label(), {a});
    branchesThere->Operations.AddLast(takenBranch);
    branchesThere->SetBranch(target);
    BasicBlock *fallsThrough = Predecessor(Instruction::BranchIfFalse, a, target);
    EXPECT_EQ(Utils::FindBranchSource(target), fallsThrough->GetLastOp());
    // Nothing leads into this block, so there is no branch to find.
    EXPECT_EQ(Utils::FindBranchSource(fallsThrough), nullptr);
}

TEST_F(UtilsTest, BlockConditionsMatch)
{
    BasicBlock *first = BasicBlock::New(1);
    BasicBlock *second = BasicBlock::New(2);
    BasicBlock *third = BasicBlock::New(3);
    BasicBlock *fourth = BasicBlock::New(4);
    // Every predecessor gets its own comparison object, so a match must come from the comparison's
    // instruction and sources. The third block differs in the branch's sense, the fourth in the
    // comparison, and block 5 has no predecessor at all.
    Predecessor(Instruction::BranchIfTrue, Compare(Instruction::CompareLess, a, b), first);
    Predecessor(Instruction::BranchIfTrue, Compare(Instruction::CompareLess, a, b), second);
    Predecessor(Instruction::BranchIfFalse, Compare(Instruction::CompareLess, a, b), third);
    Predecessor(Instruction::BranchIfTrue, Compare(Instruction::CompareGreater, a, b), fourth);
    EXPECT_TRUE(Utils::BlockConditionsMatch(first, second));
    EXPECT_FALSE(Utils::BlockConditionsMatch(first, third));
    EXPECT_FALSE(Utils::BlockConditionsMatch(first, fourth));
    EXPECT_FALSE(Utils::BlockConditionsMatch(first, BasicBlock::New(5)));
}

TEST_F(UtilsTest, FindLastOperationOfOneDefinedValue)
{
    BasicBlock *block = BasicBlock::New(0);
    Operand *result = OperandHelper::Local();
    PhiNode *phi = PhiNode::New(result);
    phi->AddSource(BasicBlock::New(1), OperandHelper::Undefined());
    phi->AddSource(BasicBlock::New(2), a);
    phi->AddSource(BasicBlock::New(3), OperandHelper::Undefined());
    // Both undefined sources are ignored, which leaves a as the one value the phi can have.
    EXPECT_EQ(Utils::FindLastOperation(result, block, true), a);
    // No node assigns b, so the search ends where it began.
    EXPECT_EQ(Utils::FindLastOperation(b, block, true), b);
}

TEST_F(UtilsTest, FindLastOperationUnderTheSameCondition)
{
    Operand *condition = Compare(Instruction::CompareEqual, a, b);
    BasicBlock *asking = BasicBlock::New(0);
    BasicBlock *sameCondition = BasicBlock::New(1);
    BasicBlock *other = BasicBlock::New(2);
    // asking and sameCondition are both entered when a == b holds, through separate but equal
    // comparisons. Control in asking therefore implies the phi's path through sameCondition, and
    // value is chosen over otherValue.
    Predecessor(Instruction::BranchIfFalse, condition, asking);
    Predecessor(Instruction::BranchIfFalse, Compare(Instruction::CompareEqual, a, b),
                sameCondition);

    Operand *value = OperandHelper::Local();
    Operand *otherValue = OperandHelper::Local();
    Operand *result = OperandHelper::Local();
    PhiNode *phi = PhiNode::New(result);
    phi->AddSource(sameCondition, value);
    phi->AddSource(other, otherValue);
    EXPECT_EQ(Utils::FindLastOperation(result, asking, false), value);

    Operand *unrelated = OperandHelper::Local();
    PhiNode *twoValues = PhiNode::New(unrelated);
    twoValues->AddSource(other, value);
    twoValues->AddSource(BasicBlock::New(3), otherValue);
    // Neither source block shares the condition and the two values differ, so the operand itself
    // comes back.
    EXPECT_EQ(Utils::FindLastOperation(unrelated, asking, false), unrelated);

    // One phi deeper: the outer phi's only source is the inner phi.
    Operand *outer = OperandHelper::Local();
    PhiNode *outerPhi = PhiNode::New(outer);
    outerPhi->AddSource(BasicBlock::New(4), result);
    // With true the search goes on through the inner phi, from outer to result to value. With
    // false it stops after one step, at result.
    EXPECT_EQ(Utils::FindLastOperation(outer, asking, true), value);
    EXPECT_EQ(Utils::FindLastOperation(outer, asking, false), result);
}

TEST_F(UtilsTest, DeleteNode)
{
    BasicBlock *block = BasicBlock::New(0);
    Operand *sum = OperandHelper::Local();
    Operation *add = Operation::New(Instruction::Add, sum, {a, b});
    Operation *use = Operation::New(Instruction::Copy, OperandHelper::Local(), {a});
    block->Operations.AddLast(add);
    block->Operations.AddLast(use);
    Utils::DeleteNode(add);
    EXPECT_EQ(add->List(), nullptr);
    EXPECT_EQ(block->Operations.First(), use);
    // Both nodes read a, so the remaining use must survive. Nothing else reads b, and its list
    // becomes empty.
    EXPECT_THAT(a->UsingNodes(), ElementsAre(use));
    EXPECT_THAT(b->UsingNodes(), IsEmpty());
    EXPECT_EQ(add->DestsCount(), 0);
    // The source slot still exists after deletion but holds null, whereas the destination count
    // drops to 0.
    EXPECT_EQ(add->GetSource(0), nullptr);
    // The destination keeps its record; a replacement would have taken it over.
    EXPECT_EQ(sum->AssigningNode(), add);
    EXPECT_THAT(DefUseChecker::Violations(std::vector<BasicBlock *>{block}), IsEmpty());
}

} // namespace
