/*
 * Lowers phi nodes to plain copies by editing the operation lists of the blocks in place.
 */
#include "Corvane.Graphics.Shader/StructuredIr/PhiFunctions.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using namespace IntermediateRepresentation;

// Replaces phi in block by copies through a new local; returns the copy that took its place.
static INode *ReplacePhi(BasicBlock *block, PhiNode *phi)
{
    // For x = phi(a from A, b from B), A ends up with t = a, B with t = b, and x = t stands where
    // the phi was.
    Operand *temp = OperandHelper::Local();
    for (int index = 0; index < phi->SourcesCount(); index++)
        phi->GetBlock(index)->Append(
            Operation::New(Instruction::Copy, temp, {phi->GetSource(index)}));
    Operation *copy = Operation::New(Instruction::Copy, phi->Dest(), {temp});
    // The copy goes in before the phi is removed, since the phi marks the position; the caller
    // then walks on from the returned copy, which is still in the list.
    block->Operations.AddAfter(phi, copy);
    block->Operations.Remove(phi);
    return copy;
}

void PhiFunctions::Remove(const std::vector<BasicBlock *> &blocks)
{
    for (BasicBlock *block : blocks) {
        for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode()) {
            if (PhiNode *phi = node->AsPhiNode())
                node = ReplacePhi(block, phi);
        }
    }
}

} // namespace Corvane::Graphics::Shader::StructuredIr
