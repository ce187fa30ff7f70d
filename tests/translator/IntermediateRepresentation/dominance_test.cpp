#include "Corvane.Graphics.Shader/IntermediateRepresentation/Dominance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "tests/translator/support/ir_test_support.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Testing;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DominanceTest : public ::testing::Test
{
  protected:
    // The immediate dominator of each block, by index.
    static std::vector<int> Dominators(const ControlFlowGraph &graph)
    {
        std::vector<int> dominators;
        for (const BasicBlock *block : graph.Blocks())
            dominators.push_back(block->ImmediateDominator->Index);
        return dominators;
    }

    // The dominance frontier of block, by index.
    static std::vector<int> Frontier(const BasicBlock *block)
    {
        std::vector<int> frontier;
        for (const BasicBlock *member : block->DominanceFrontiers())
            frontier.push_back(member->Index);
        return frontier;
    }

    IrArena arena;
    EmitterContext context;
};

TEST_F(DominanceTest, OneBlock)
{
    Return(context);
    ControlFlowGraph graph = GraphWithDominance(context);
    EXPECT_THAT(Dominators(graph), ElementsAre(0));
    EXPECT_THAT(Frontier(graph.Blocks()[0]), IsEmpty());
}

TEST_F(DominanceTest, Diamond)
{
    Operand *elseLabel = OperandHelper::Label();
    Operand *endLabel = OperandHelper::Label();
    Insts::BranchIfFalse(context, elseLabel, P(0));
    Insts::Copy(context, R(1), R(2));
    Branch(context, endLabel);
    MarkLabel(context, elseLabel);
    Insts::Copy(context, R(1), R(3));
    MarkLabel(context, endLabel);
    Return(context);
    ControlFlowGraph graph = GraphWithDominance(context);
    EXPECT_THAT(Dominators(graph), ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(Frontier(graph.Blocks()[0]), IsEmpty());
    EXPECT_THAT(Frontier(graph.Blocks()[1]), ElementsAre(3));
    EXPECT_THAT(Frontier(graph.Blocks()[2]), ElementsAre(3));
    EXPECT_THAT(Frontier(graph.Blocks()[3]), IsEmpty());
}

// entry -> header <-> body, header -> exit: the header is in its own frontier and the body's.
TEST_F(DominanceTest, Loop)
{
    Operand *header = OperandHelper::Label();
    Operand *exit = OperandHelper::Label();
    Insts::Copy(context, R(0), R(1));
    MarkLabel(context, header);
    Insts::BranchIfFalse(context, exit, P(0));
    Insts::Copy(context, R(0), R(0));
    Branch(context, header);
    MarkLabel(context, exit);
    Return(context);
    ControlFlowGraph graph = GraphWithDominance(context);
    ASSERT_EQ(graph.Blocks().size(), 4u);
    EXPECT_THAT(Dominators(graph), ElementsAre(0, 0, 1, 1));
    EXPECT_THAT(Frontier(graph.Blocks()[1]), ElementsAre(1));
    EXPECT_THAT(Frontier(graph.Blocks()[2]), ElementsAre(1));
    EXPECT_THAT(Frontier(graph.Blocks()[3]), IsEmpty());
}

// if (p0) { if (p1) { A } B } C: the inner join is dominated by the outer then-block.
TEST_F(DominanceTest, NestedBranches)
{
    Operand *outerEnd = OperandHelper::Label();
    Operand *innerEnd = OperandHelper::Label();
    Insts::BranchIfFalse(context, outerEnd, P(0)); // block 0
    Insts::BranchIfFalse(context, innerEnd, P(1)); // block 1
    Insts::Copy(context, R(1), R(2));              // block 2
    MarkLabel(context, innerEnd);                  // block 3
    Insts::Copy(context, R(3), R(1));
    MarkLabel(context, outerEnd); // block 4
    Return(context);
    ControlFlowGraph graph = GraphWithDominance(context);
    EXPECT_THAT(Dominators(graph), ElementsAre(0, 0, 1, 1, 0));
    EXPECT_THAT(Frontier(graph.Blocks()[1]), ElementsAre(4));
    EXPECT_THAT(Frontier(graph.Blocks()[2]), ElementsAre(3));
    EXPECT_THAT(Frontier(graph.Blocks()[3]), ElementsAre(4));
}

TEST_F(DominanceTest, FrontiersNeedDominators)
{
    Operand *end = OperandHelper::Label();
    Insts::BranchIfTrue(context, end, P(0));
    Insts::Copy(context, R(1), R(2));
    MarkLabel(context, end);
    Return(context);
    ControlFlowGraph graph = ControlFlowGraph::Create(context.Operations());
    EXPECT_THROW(Dominance::FindDominanceFrontiers(graph.Blocks()), InvalidOperationException);
}

} // namespace
