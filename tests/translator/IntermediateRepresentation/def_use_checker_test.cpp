/*
 * Breaks links between operands, operations and blocks on purpose and compares the messages
 * DefUseChecker returns. The fixture starts from a consistent two-block function; a test damages
 * it through setters and calls Violations, which passes entry and exit in that order. Messages
 * name blocks and nodes by position, and ElementsAre also fixes the order of the messages.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A two-block function: block 0 computes %sum and falls into block 1, which copies it.
class DefUseCheckerTest : public ::testing::Test
{
  protected:
    DefUseCheckerTest()
    {
        entry->SetNext(exit);
        entry->Operations.AddLast(add);
        exit->Operations.AddLast(copy);
    }

    std::vector<std::string> Violations() const
    {
        return DefUseChecker::Violations(std::vector<BasicBlock *>{entry, exit});
    }

    IrArena arena;
    // Read by add but written by no operation. SoundFunction expects no violation for it, so a
    // local without a writer is accepted.
    Operand *a = OperandHelper::Local();
    Operand *sum = OperandHelper::Local();
    Operation *add = Operation::New(Instruction::Add, sum, {a, a});
    Operation *copy = Operation::New(Instruction::Copy, OperandHelper::Local(), {sum});
    BasicBlock *entry = BasicBlock::New(0);
    BasicBlock *exit = BasicBlock::New(1);
};

TEST_F(DefUseCheckerTest, SoundFunction)
{
    EXPECT_THAT(Violations(), IsEmpty());
}

TEST_F(DefUseCheckerTest, MissingReader)
{
    // copy still has sum as its source; just the record on the local's side goes.
    sum->RemoveUse(copy);
    EXPECT_THAT(Violations(),
                ElementsAre("block 1 node 0 reads a local that does not list it among its "
                            "readers."));
}

TEST_F(DefUseCheckerTest, StaleReader)
{
    // add writes sum but does not read it. The Negate below reads a without being in a block,
    // which gives the first message.
    sum->AddUse(add);
    Operation *gone = Operation::New(Instruction::Negate, nullptr, {a});
    EXPECT_THAT(Violations(),
                ElementsAre("A local lists a node outside the function among its readers.",
                            "A local lists block 0 node 0 among its readers, which does not "
                            "read it."));
    (void)gone;
}

TEST_F(DefUseCheckerTest, WrongAssigningNode)
{
    sum->SetAssigningNode(copy);
    EXPECT_THAT(Violations(), ElementsAre("A local records block 1 node 0 as its assigning node, "
                                          "which does not write it."));
    // Replaces the previous wrong record, so again one message is expected; with null, the
    // complaint comes from the writing node instead of the local.
    sum->SetAssigningNode(nullptr);
    EXPECT_THAT(Violations(),
                ElementsAre("block 0 node 0 writes a local that records no assigning node."));
    sum->SetAssigningNode(Operation::New(Instruction::Copy, nullptr, {}));
    EXPECT_THAT(Violations(), ElementsAre("A local records a node outside the function as its "
                                          "assigning node."));
}

TEST_F(DefUseCheckerTest, BlockLinks)
{
    exit->Index = 4;
    entry->SetBranch(exit);
    BasicBlock *stray = BasicBlock::New(2);
    // stray is not passed to the checker, so entry lists its edge but the edge is not counted: 1
    // predecessor against 0 entries.
    stray->SetNext(entry);
    EXPECT_THAT(Violations(), ElementsAre("block 0 has a predecessor outside the function.",
                                          "block 0 lists 1 predecessors but is entered 0 times.",
                                          "block 1 has Index 4."));
}

TEST_F(DefUseCheckerTest, PhiAfterAnOperation)
{
    PhiNode *phi = PhiNode::New(OperandHelper::Local());
    phi->AddSource(BasicBlock::New(7), sum);
    // exit already holds copy, so the phi lands at node 1, behind an operation.
    exit->Operations.AddLast(phi);
    EXPECT_THAT(Violations(),
                ElementsAre("block 1 node 1 is a phi node after an operation.",
                            "block 1 node 1 takes a source from a block outside the function."));
}

TEST_F(DefUseCheckerTest, OperationList)
{
    EXPECT_THAT(DefUseChecker::Violations(std::vector<Operation *>{add, copy}), IsEmpty());
    // In the flat form an operation may appear once; here position 2 repeats position 0.
    EXPECT_THAT(DefUseChecker::Violations(std::vector<Operation *>{add, copy, add}),
                ElementsAre("operation 2 is also operation 0."));
}

} // namespace
