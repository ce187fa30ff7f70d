/*
 * Builds small shader functions, turns them into control flow graphs and checks the immediate
 * dominators and dominance frontiers found for their blocks. The fixed cases compare block indexes
 * with answers worked out by hand, each for one shape of control flow. The random case has no such
 * answers, so it compares the search with a slow reachability computation written straight from
 * the definition. Dominators have to be found before frontiers, and one test pins the exception
 * raised when that order is not kept.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Dominance.h"

#include <optional>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "tests/translator/support/ir_test_support.h"
#include "tests/translator/support/random_program.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Testing;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Turns block pointers into indexes, so that an expectation can be a plain list of numbers and a
// failure prints readably. Blocks are numbered in program order, the entry being 0.
class DominanceTest : public ::testing::Test
{
  protected:
    // The immediate dominator of each block, by index.
    static std::vector<int> Dominators(const ControlFlowGraph &graph)
    {
        std::vector<int> dominators;
        // The pointer is followed without a null check, so dominators must already have been found
        // for the graph. The entry is recorded as its own immediate dominator, which is why
        // expected lists start with 0.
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

    // Must stay declared before the context and outlive it: operands can be made only while an
    // arena is current, and members are built in declaration order and destroyed in reverse.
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
    // Ends block 0: the fall-through is block 1, the label is block 2, and both arms meet at block
    // 3.
    Insts::BranchIfFalse(context, elseLabel, P(0));
    Insts::Copy(context, R(1), R(2));
    Branch(context, endLabel);
    MarkLabel(context, elseLabel);
    Insts::Copy(context, R(1), R(3));
    MarkLabel(context, endLabel);
    Return(context);
    ControlFlowGraph graph = GraphWithDominance(context);
    // Either arm can be avoided by taking the other, so neither dominates the join, and block 3
    // falls to the entry as well.
    EXPECT_THAT(Dominators(graph), ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(Frontier(graph.Blocks()[0]), IsEmpty());
    // An arm dominates itself, a predecessor of block 3, but not block 3, which puts the join in
    // its frontier.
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
    // An assertion rather than an expectation, because the lines below index the blocks up to 3.
    ASSERT_EQ(graph.Blocks().size(), 4u);
    EXPECT_THAT(Dominators(graph), ElementsAre(0, 0, 1, 1));
    // The header dominates the body, which jumps back to it, and no block strictly dominates
    // itself, so the header lands in its own frontier.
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
    // Block 3 is reached from 1 and 2, both behind block 1, so 1 dominates it. Block 4 is also
    // reached straight from the entry, which skips block 1, so its dominator is 0.
    EXPECT_THAT(Dominators(graph), ElementsAre(0, 0, 1, 1, 0));
    EXPECT_THAT(Frontier(graph.Blocks()[1]), ElementsAre(4));
    // Block 2 stops at the inner join, since block 1 can jump there without it; blocks 1 and 3
    // reach as far as the outer join.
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
    // Create alone does not run the dominator search. The graph has a join with two predecessors,
    // blocks 0 and 1, so there is a frontier to work out.
    ControlFlowGraph graph = ControlFlowGraph::Create(context.Operations());
    EXPECT_THROW(Dominance::FindDominanceFrontiers(graph.Blocks()), InvalidOperationException);
}

// The immediate dominators by their definition, for checking the search: d dominates b when b
// cannot be reached from the entry without passing d; of b's strict dominators, which lie on one
// chain, the immediate one has the most dominators itself.
std::vector<int> DominatorsByDefinition(const ControlFlowGraph &graph)
{
    const std::vector<BasicBlock *> &blocks = graph.Blocks();
    const size_t count = blocks.size();
    // dominates[d][b]
    std::vector<std::vector<bool>> dominates(count, std::vector<bool>(count, false));
    // Takes each block out in turn and walks the graph from the entry: whatever can no longer be
    // reached is dominated by the block taken out.
    for (size_t removed = 0; removed < count; removed++) {
        std::vector<bool> reached(count, false);
        std::vector<const BasicBlock *> stack;
        // With the entry itself taken out the walk never starts, so block 0 comes out as
        // dominating every block.
        if (removed != 0) {
            reached[0] = true;
            stack.push_back(blocks[0]);
        }
        while (!stack.empty()) {
            const BasicBlock *block = stack.back();
            stack.pop_back();
            // A block has at most two successors, the fall-through and the branch target, and
            // either may be null.
            for (const BasicBlock *successor : {block->Next(), block->Branch()})
                if (successor != nullptr && successor->Index != static_cast<int>(removed) &&
                    !reached[successor->Index]) {
                    // Marked when pushed, not when popped, so a block goes on the stack at most
                    // once and cycles end.
                    reached[successor->Index] = true;
                    stack.push_back(successor);
                }
        }
        // The removed block is never reached either, so each block counts as dominating itself;
        // the search below has to leave that case out.
        for (size_t block = 0; block < count; block++)
            dominates[removed][block] = !reached[block];
    }
    std::vector<int> dominatorCounts(count, 0);
    for (size_t d = 0; d < count; d++)
        for (size_t b = 0; b < count; b++)
            dominatorCounts[b] += dominates[d][b] ? 1 : 0;
    // The entry keeps the 0 set here, matching the search, which makes it its own dominator.
    std::vector<int> immediate(count, 0);
    // For a chain 0, 1, 2 the strict dominators of block 2 are 0, with one dominator, and 1, with
    // two, so 1 is chosen. Block 0 dominates every block, so best never stays at -1.
    for (size_t b = 1; b < count; b++) {
        int best = -1;
        for (size_t d = 0; d < count; d++)
            if (d != b && dominates[d][b] &&
                (best < 0 || dominatorCounts[d] > dominatorCounts[best]))
                best = static_cast<int>(d);
        immediate[b] = best;
    }
    return immediate;
}

// Random functions with loops, gotos into loops and irreducible cycles.
TEST(DominanceRandom, ImmediateDominatorsMatchTheirDefinition)
{
    int tested = 0;
    // Counts graphs tested, not seeds tried, so rejected programs do not thin out the check. The
    // seed in the failure message is enough to rebuild the same program.
    for (uint32_t seed = 1; tested < 2000; seed++) {
        IrArena arena;
        std::mt19937 random(seed);
        const std::vector<Operation *> operations = RandomProgram(random, 40);
        // Held in an optional so that only the building of the graph lies inside the try: an
        // exception from the dominator search must fail the test, not skip the seed.
        std::optional<ControlFlowGraph> graph;
        try {
            graph.emplace(ControlFlowGraph::Create(operations));
        } catch (const InvalidOperationException &) {
            continue;
        }
        tested++;
        Dominance::FindDominators(*graph);
        std::vector<int> found;
        for (const BasicBlock *block : graph->Blocks())
            found.push_back(block->ImmediateDominator->Index);
        ASSERT_EQ(found, DominatorsByDefinition(*graph)) << "seed " << seed;
    }
}

} // namespace
