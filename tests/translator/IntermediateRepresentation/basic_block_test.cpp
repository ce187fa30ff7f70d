/*
 * Checks how a basic block keeps its operation list, control-flow edges and dominance frontier
 * consistent while they are edited. The fixture supplies one block, and the list tests read it
 * back by walking NextNode from First until null. Edges are set from the predecessor's side
 * through SetNext and SetBranch, then verified through the successor's Predecessors. A node has to
 * leave its list before it can join another.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BasicBlockTest : public ::testing::Test
{
  protected:
    static Operation *Op(Instruction inst) { return Operation::New(inst, nullptr, {}); }

    // The nodes of block, first to last.
    static std::vector<INode *> Nodes(const BasicBlock *block)
    {
        std::vector<INode *> nodes;
        for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode())
            nodes.push_back(node);
        return nodes;
    }

    // Members are constructed in declaration order, so the arena already exists when the
    // initializer of block calls BasicBlock::New.
    IrArena arena;
    BasicBlock *block = BasicBlock::New(0);
};

TEST_F(BasicBlockTest, AppendGoesBeforeAnOperationThatLeavesTheBlock)
{
    const Instruction leaving[] = {Instruction::Branch, Instruction::BranchIfFalse,
                                   Instruction::BranchIfTrue, Instruction::Discard,
                                   Instruction::Return};
    for (Instruction inst : leaving) {
        BasicBlock *target = BasicBlock::New(0);
        Operation *last = Op(inst);
        target->Append(last);
        Operation *copy = Op(Instruction::Copy);
        // The copy is appended second yet lands ahead of last, so the leaving operation stays what
        // GetLastOp returns.
        target->Append(copy);
        EXPECT_THAT(Nodes(target), ElementsAre(copy, last)) << static_cast<int>(inst);
        EXPECT_EQ(target->GetLastOp(), last);
    }

    Operation *first = Op(Instruction::Add);
    Operation *second = Op(Instruction::Copy);
    block->Append(first);
    block->Append(second);
    EXPECT_THAT(Nodes(block), ElementsAre(first, second));
}

TEST_F(BasicBlockTest, GetLastOpOfAnEmptyBlock)
{
    EXPECT_EQ(block->GetLastOp(), nullptr);
}

TEST_F(BasicBlockTest, SuccessorsKeepPredecessorsRight)
{
    BasicBlock *a = BasicBlock::New(1);
    BasicBlock *b = BasicBlock::New(2);
    block->SetNext(a);
    block->SetBranch(a);
    EXPECT_THAT(a->Predecessors(), ElementsAre(block, block));
    // Next and branch both pointed at a, giving two entries; moving the branch must drop exactly
    // one of them, since the next edge still enters a.
    block->SetBranch(b);
    EXPECT_THAT(a->Predecessors(), ElementsAre(block));
    EXPECT_THAT(b->Predecessors(), ElementsAre(block));
    block->SetNext(nullptr);
    EXPECT_THAT(a->Predecessors(), IsEmpty());
    EXPECT_EQ(block->Next(), nullptr);
    EXPECT_EQ(block->Branch(), b);
}

TEST_F(BasicBlockTest, DominanceFrontiersAreASet)
{
    BasicBlock *a = BasicBlock::New(1);
    BasicBlock *b = BasicBlock::New(2);
    block->AddDominanceFrontier(b);
    block->AddDominanceFrontier(a);
    block->AddDominanceFrontier(b);
    // The second add of b is ignored and the order is that of first insertion: b, a, b gives b, a.
    EXPECT_THAT(block->DominanceFrontiers(), ElementsAre(b, a));
}

TEST_F(BasicBlockTest, NodeListLinks)
{
    NodeList &list = block->Operations;
    Operation *a = Op(Instruction::Add);
    Operation *b = Op(Instruction::Copy);
    Operation *c = Op(Instruction::Negate);
    Operation *d = Op(Instruction::Floor);
    list.AddLast(b);
    list.AddFirst(a);
    list.AddAfter(b, d);
    // The list grows as b, then a b, then a b d, then a b c d.
    list.AddBefore(d, c);
    EXPECT_THAT(Nodes(block), ElementsAre(a, b, c, d));
    EXPECT_EQ(list.Count(), 4u);
    EXPECT_EQ(c->List(), &list);
    EXPECT_EQ(c->PreviousNode(), b);

    list.Remove(a);
    list.Remove(d);
    list.Remove(c);
    EXPECT_THAT(Nodes(block), ElementsAre(b));
    EXPECT_EQ(a->List(), nullptr);
    EXPECT_EQ(a->NextNode(), nullptr);
    EXPECT_EQ(list.First(), b);
    EXPECT_EQ(list.Last(), b);

    // A node is in one list at a time, and positions must be in the list.
    EXPECT_THROW(list.AddLast(b), InvalidOperationException);
    BasicBlock *other = BasicBlock::New(1);
    EXPECT_THROW(other->Operations.AddLast(b), InvalidOperationException);
    // a is free after its removal, so the failure here comes from b, a position that belongs to
    // list and not to other.
    EXPECT_THROW(other->Operations.AddAfter(b, a), InvalidOperationException);
    EXPECT_THROW(other->Operations.Remove(b), InvalidOperationException);
    // Succeeds because the rejected calls above left b linked in list.
    list.Remove(b);
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(list.First(), nullptr);
}

} // namespace
