#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"

#include <algorithm>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

BasicBlock *BasicBlock::New(int index)
{
    return IrArena::Current().Make<BasicBlock>(index);
}

void BasicBlock::SetNext(BasicBlock *block)
{
    ChangeSuccessor(next_, block);
    next_ = block;
}

void BasicBlock::SetBranch(BasicBlock *block)
{
    ChangeSuccessor(branch_, block);
    branch_ = block;
}

void BasicBlock::ChangeSuccessor(BasicBlock *old, BasicBlock *successor)
{
    if (old != nullptr)
        old->RemovePredecessor(this);
    if (successor != nullptr)
        successor->predecessors_.push_back(this);
}

void BasicBlock::RemovePredecessor(BasicBlock *block)
{
    auto found = std::find(predecessors_.begin(), predecessors_.end(), block);
    if (found != predecessors_.end())
        predecessors_.erase(found);
}

void BasicBlock::AddDominanceFrontier(BasicBlock *block)
{
    if (std::find(dominanceFrontiers_.begin(), dominanceFrontiers_.end(), block) ==
        dominanceFrontiers_.end())
        dominanceFrontiers_.push_back(block);
}

static bool LeavesBlock(const INode *node)
{
    const Operation *operation = node != nullptr ? node->AsOperation() : nullptr;
    if (operation == nullptr)
        return false;
    switch (operation->Inst & Instruction::Mask) {
    case Instruction::Branch:
    case Instruction::BranchIfFalse:
    case Instruction::BranchIfTrue:
    case Instruction::Discard:
    case Instruction::Return:
        return true;
    default:
        return false;
    }
}

void BasicBlock::Append(INode *node)
{
    INode *last = GetLastOp();
    if (LeavesBlock(last))
        Operations.AddBefore(last, node);
    else
        Operations.AddLast(node);
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
