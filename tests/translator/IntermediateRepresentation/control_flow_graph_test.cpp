/*
 * Checks how a control-flow graph is built from the flat operation list that an EmitterContext
 * records. Tests emit instructions and labels in order, turn them into blocks, and compare blocks,
 * edges and post-order with expected results, often as dumped text. The cases cover fall-through
 * and branch edges, an added entry block, removal of blocks nothing enters, and input that must be
 * rejected with InvalidOperationException. A last case runs a very long function through block
 * building and dominance.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/ControlFlowGraph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Dominance.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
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

class ControlFlowGraphTest : public ::testing::Test
{
  protected:
    ControlFlowGraph Graph() { return ControlFlowGraph::Create(context.Operations()); }

    static std::string Dump(const ControlFlowGraph &graph)
    {
        // EXPECT_THAT does not abort, so a broken def-use link is reported and the text is still
        // returned for comparison.
        EXPECT_THAT(DefUseChecker::Violations(graph.Blocks()), IsEmpty());
        return IrDump::Format(graph.Blocks());
    }

    IrArena arena;
    EmitterContext context;
};

TEST_F(ControlFlowGraphTest, SingleReturnIsOneBlock)
{
    Return(context);
    ControlFlowGraph graph = Graph();
    ASSERT_EQ(graph.Blocks().size(), 1u);
    EXPECT_THAT(graph.PostOrderBlocks(), ElementsAre(graph.Blocks()[0]));
    EXPECT_THAT(graph.PostOrderMap(), ElementsAre(0));
    EXPECT_EQ(Dump(graph), "block 0\n"
                           "  Return\n");
}

TEST_F(ControlFlowGraphTest, EmptyFunctionHasNoBlocks)
{
    EXPECT_TRUE(Graph().Blocks().empty());
}

// A label directly after a plain operation continues the path; MarkLabel goes into no block.
TEST_F(ControlFlowGraphTest, LabelAfterAPlainOperationFallsThrough)
{
    Operand *label = OperandHelper::Label();
    Insts::Copy(context, R(1), R(0));
    MarkLabel(context, label);
    Insts::Copy(context, R(2), R(1));
    Return(context);
    EXPECT_EQ(Dump(Graph()), "block 0 next 1\n"
                             "  r1 = Copy r0\n"
                             "block 1 preds 0\n"
                             "  r2 = Copy r1\n"
                             "  Return\n");
}

TEST_F(ControlFlowGraphTest, ConditionalBranchToTheNextLabel)
{
    Operand *label = OperandHelper::Label();
    Insts::BranchIfTrue(context, label, P(0));
    MarkLabel(context, label);
    Return(context);
    ControlFlowGraph graph = Graph();
    ASSERT_EQ(graph.Blocks().size(), 2u);
    BasicBlock *entry = graph.Blocks()[0];
    // The branch target is also the fall-through block, so both edges lead to block 1 and entry is
    // listed twice as its predecessor; the edges are not merged.
    EXPECT_EQ(entry->Next(), graph.Blocks()[1]);
    EXPECT_EQ(entry->Branch(), graph.Blocks()[1]);
    EXPECT_THAT(graph.Blocks()[1]->Predecessors(), ElementsAre(entry, entry));
    EXPECT_THAT(DefUseChecker::Violations(graph.Blocks()), IsEmpty());
}

TEST_F(ControlFlowGraphTest, Diamond)
{
    Operand *elseLabel = OperandHelper::Label();
    Operand *endLabel = OperandHelper::Label();
    Insts::BranchIfFalse(context, elseLabel, P(0));
    Insts::Copy(context, R(1), OperandHelper::Const(1));
    Branch(context, endLabel);
    MarkLabel(context, elseLabel);
    Insts::Copy(context, R(1), OperandHelper::Const(2));
    MarkLabel(context, endLabel);
    Return(context);
    ControlFlowGraph graph = Graph();
    EXPECT_EQ(Dump(graph), "block 0 next 1 branch 2\n"
                           "  BranchIfFalse L0, p0\n"
                           "block 1 preds 0 branch 3\n"
                           "  r1 = Copy 1\n"
                           "  Branch L1\n"
                           "block 2 preds 0 next 3\n"
                           "  r1 = Copy 2\n"
                           "block 3 preds 1 2\n"
                           "  Return\n");
    // From block 0 the walk takes next to 1, then branch to 3, which finishes first; 1 follows,
    // then 2, whose successor 3 is already visited, and finally 0.
    const std::vector<BasicBlock *> &blocks = graph.Blocks();
    // Depth first, fall-through successors first.
    EXPECT_THAT(graph.PostOrderBlocks(), ElementsAre(blocks[3], blocks[1], blocks[2], blocks[0]));
    // Indexed by block, the map gives the position in the post-order: block 0 is at 3 and block 3
    // is at 0.
    EXPECT_THAT(graph.PostOrderMap(), ElementsAre(3, 1, 2, 0));
}

// A loop back to the function's first instruction: the entry is a new empty block in front,
// so nothing but the call enters it.
TEST_F(ControlFlowGraphTest, LoopToTheFirstBlockGetsAnEntryInFront)
{
    Operand *top = OperandHelper::Label();
    MarkLabel(context, top);
    Insts::Copy(context, R(1), R(0));
    Insts::BranchIfTrue(context, top, P(0));
    Return(context);
    ControlFlowGraph graph = Graph();
    // The back edge from block 1 is listed ahead of the edge from the added entry, and the
    // expected text depends on that order.
    EXPECT_EQ(Dump(graph), "block 0 next 1\n"
                           "block 1 preds 1 0 next 2 branch 1\n"
                           "  r1 = Copy r0\n"
                           "  BranchIfTrue L0, p0\n"
                           "block 2 preds 1\n"
                           "  Return\n");
    const std::vector<BasicBlock *> &blocks = graph.Blocks();
    EXPECT_THAT(graph.PostOrderBlocks(), ElementsAre(blocks[2], blocks[1], blocks[0]));
}

// A first block that no branch returns to stays the entry, label or not.
TEST_F(ControlFlowGraphTest, LabelOfAFirstBlockNothingReturnsToAddsNoEntry)
{
    Operand *top = OperandHelper::Label();
    MarkLabel(context, top);
    Return(context);
    EXPECT_EQ(Dump(Graph()), "block 0\n"
                             "  Return\n");
}

// Operations after an unconditional branch and before the next label form a block nothing
// enters; it goes, and so does every block that only it entered.
TEST_F(ControlFlowGraphTest, ChainsOfDeadBlocksGo)
{
    Operand *live = OperandHelper::Label();
    Operand *deadLater = OperandHelper::Label();
    Operand *deadEarlier = OperandHelper::Label();
    Operand *deadEnd = OperandHelper::Label();
    // Blocks form in emission order: entry, deadEarlier, the unlabelled one, deadLater, deadEnd,
    // live. Nothing enters the unlabelled block; dropping it leaves deadLater without
    // predecessors, then deadEarlier, then deadEnd. Since deadEarlier lies before the blocks whose
    // removal releases it, one forward pass would not be enough. The live block is then dumped as
    // block 1.
    Branch(context, live);
    // Dead block that is entered only from the dead block after it.
    MarkLabel(context, deadEarlier);
    Insts::Copy(context, R(3), R(3));
    Branch(context, deadEnd);
    // Dead block: nothing branches here.
    Insts::Copy(context, R(4), R(4));
    Branch(context, deadLater);
    MarkLabel(context, deadLater);
    Insts::Copy(context, R(5), R(5));
    Branch(context, deadEarlier);
    MarkLabel(context, deadEnd);
    Return(context);
    MarkLabel(context, live);
    Return(context);
    EXPECT_EQ(Dump(Graph()), "block 0 branch 1\n"
                             "  Branch L0\n"
                             "block 1 preds 0\n"
                             "  Return\n");
}

TEST_F(ControlFlowGraphTest, NodesOfDeadBlocksLeaveTheirOperands)
{
    Operand *end = OperandHelper::Label();
    Operand *value = Insts::IAdd(context, R(0), R(1));
    Branch(context, end);
    // Follows an unconditional branch without a label, so its block is dropped. It reads value
    // twice, and both reads must disappear from the readers of value.
    Operand *deadSum = Insts::IAdd(context, value, value);
    MarkLabel(context, end);
    Insts::Copy(context, R(2), value);
    Return(context);

    ControlFlowGraph graph = Graph();
    ASSERT_EQ(graph.Blocks().size(), 2u);
    // The remaining reader is the Copy after the end label.
    EXPECT_EQ(value->UsingNodes().size(), 1u);
    EXPECT_EQ(deadSum->AssigningNode(), nullptr);
    EXPECT_THAT(DefUseChecker::Violations(graph.Blocks()), IsEmpty());
}

TEST_F(ControlFlowGraphTest, BranchToALabelNeverMarkedFails)
{
    Insts::BranchIfTrue(context, OperandHelper::Label(), P(0));
    Return(context);
    EXPECT_THROW(Graph(), InvalidOperationException);
}

TEST_F(ControlFlowGraphTest, LabelMarkedTwiceFails)
{
    Operand *label = OperandHelper::Label();
    MarkLabel(context, label);
    Return(context);
    // The second mark leaves two candidate blocks for one label. Marking itself does not fail;
    // building the graph does.
    MarkLabel(context, label);
    Return(context);
    EXPECT_THROW(Graph(), InvalidOperationException);
}

// Two blocks that enter each other and nothing else: they keep their predecessors, so the
// removal leaves them, but no walk from the entry reaches them.
TEST_F(ControlFlowGraphTest, CycleOutOfTheEntrysReachFails)
{
    Operand *first = OperandHelper::Label();
    Operand *second = OperandHelper::Label();
    // The entry returns at once, so the labelled blocks 1 and 2 are entered just by each other's
    // branches.
    Return(context);
    MarkLabel(context, first);
    Branch(context, second);
    MarkLabel(context, second);
    Branch(context, first);
    try {
        Graph();
        // Without this the test would pass when nothing is thrown. Catching the exception by hand
        // gives access to its message, which names block 1, the first of the two in order.
        FAIL() << "no failure";
    } catch (const InvalidOperationException &error) {
        EXPECT_STREQ(error.what(), "Block \"1\" cannot be reached from the entry of its function.");
    }
}

TEST_F(ControlFlowGraphTest, EndsWithUnconditionalInst)
{
    EXPECT_TRUE(ControlFlowGraph::EndsWithUnconditionalInst(
        Operation::New(Instruction::Branch, OperandHelper::Label(), {})));
    EXPECT_TRUE(ControlFlowGraph::EndsWithUnconditionalInst(
        Operation::New(Instruction::Discard, nullptr, {})));
    EXPECT_TRUE(ControlFlowGraph::EndsWithUnconditionalInst(
        Operation::New(Instruction::Return, nullptr, {})));
    EXPECT_FALSE(ControlFlowGraph::EndsWithUnconditionalInst(
        Operation::New(Instruction::BranchIfTrue, OperandHelper::Label(), {})));
    // A null operation is what GetLastOp gives for an empty block, so it must be accepted and
    // counts as not unconditional.
    EXPECT_FALSE(ControlFlowGraph::EndsWithUnconditionalInst(nullptr));
}

// A long chain of conditional branches over single blocks: every walk is iterative.
TEST_F(ControlFlowGraphTest, DeepControlFlowNeedsNoDeepStack)
{
    const int depth = 200000;
    for (int index = 0; index < depth; index++) {
        Operand *skip = OperandHelper::Label();
        Insts::BranchIfTrue(context, skip, P(0));
        // Each round adds a block ending in the branch and a block holding this copy; the label
        // then opens the next block. With the final return that makes 400001 blocks for a depth of
        // 200000.
        Insts::Copy(context, R(1), R(1));
        MarkLabel(context, skip);
    }
    Return(context);
    ControlFlowGraph graph = GraphWithDominance(context);
    ASSERT_EQ(graph.Blocks().size(), static_cast<size_t>(depth) * 2 + 1);
    EXPECT_EQ(graph.PostOrderBlocks().back(), graph.Blocks()[0]);
    // The last block, 400000, is entered from the copy block 399999 and directly from the branch
    // block 399998, so the branch block is its immediate dominator.
    EXPECT_EQ(graph.Blocks().back()->ImmediateDominator, graph.Blocks()[depth * 2 - 2]);
}

} // namespace
