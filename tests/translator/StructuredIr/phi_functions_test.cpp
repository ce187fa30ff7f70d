/*
 * Builds a small join by hand, takes its phis out with PhiFunctions::Remove, and checks the
 * rewritten blocks both as dumped text and through the links between operands and operations.
 * Remove works on the blocks in place, so the same pointers serve before and after the call. The
 * case is chosen so that one phi reads the result of the other, where a wrong order of copies
 * would change a value.
 */
#include "Corvane.Graphics.Shader/StructuredIr/PhiFunctions.h"

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"

namespace
{

using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using Corvane::Graphics::Shader::StructuredIr::PhiFunctions;

// Blocks 0, 1 and 2 branch to block 3, whose two phis take a value from each.
TEST(PhiFunctions, EveryPredecessorCopiesEachPhiBeforeItsBranch)
{
    IrArena arena;
    std::vector<BasicBlock *> blocks;
    for (int index = 0; index < 4; index++)
        blocks.push_back(BasicBlock::New(index));
    BasicBlock *join = blocks[3];
    // Each predecessor ends in a Branch operation, so a copy simply appended to the block would
    // land behind it.
    for (int index = 0; index < 3; index++) {
        blocks[index]->SetBranch(join);
        blocks[index]->Operations.AddLast(Operation::New(Instruction::Branch, nullptr, {}));
    }
    Operand *first = OperandHelper::Local();
    Operand *second = OperandHelper::Local();
    PhiNode *phi1 = PhiNode::New(first);
    PhiNode *phi2 = PhiNode::New(second);
    for (int index = 0; index < 3; index++) {
        phi1->AddSource(blocks[index], OperandHelper::Const(10 + index));
        // The second phi reads the first: it must see the value from before the join.
        phi2->AddSource(blocks[index], index == 2 ? first : OperandHelper::Const(20 + index));
    }
    join->Operations.AddLast(phi1);
    join->Operations.AddLast(phi2);
    // A reader of both results, to show that the phis' destinations stay the operands that later
    // code reads.
    Operation *use = Operation::New(Instruction::Add, OperandHelper::Local(), {first, second});
    join->Operations.AddLast(use);

    // Each phi gets a new local that the predecessors write and the join copies on. From block 2,
    // writing 12 straight into first would make second read 12 and not the earlier value.
    PhiFunctions::Remove(blocks);

    // Locals are named in the order the dump meets them: the two new ones first.
    EXPECT_EQ(IrDump::Format(blocks), "block 0 branch 3\n"
                                      "  %0 = Copy 10\n"
                                      "  %1 = Copy 20\n"
                                      "  Branch\n"
                                      "block 1 branch 3\n"
                                      "  %0 = Copy 11\n"
                                      "  %1 = Copy 21\n"
                                      "  Branch\n"
                                      "block 2 branch 3\n"
                                      "  %0 = Copy 12\n"
                                      "  %1 = Copy %2\n"
                                      "  Branch\n"
                                      "block 3 preds 0 1 2\n"
                                      "  %2 = Copy %0\n"
                                      "  %3 = Copy %1\n"
                                      "  %4 = Add %2, %3\n");
    // The copy at the head of the join is now what defines first, and the phi it replaces belongs
    // to no list.
    EXPECT_EQ(first->AssigningNode(), join->Operations.First());
    EXPECT_EQ(phi1->List(), nullptr);
}

} // namespace
