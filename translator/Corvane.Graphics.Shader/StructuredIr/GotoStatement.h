// A branch that the structured program could not nest, left for the goto elimination.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstAssignment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// Goto is the branch operation (Branch, BranchIfFalse or BranchIfTrue, without sources)
// standing where the branch was; Label is the assignment of false to the goto temporary that
// marks the target. The temporary is set to true just before the goto when the branch is taken.
struct GotoStatement {
    AstOperation *Goto;
    AstAssignment *Label;
    // The target lies at or before the branch's block.
    bool IsLoop;

    // The goto temporary.
    IAstNode *Condition() const { return Label->Destination(); }
    bool IsUnconditional() const
    {
        return Goto->Inst == IntermediateRepresentation::Instruction::Branch;
    }
};

} // namespace Corvane::Graphics::Shader::StructuredIr
