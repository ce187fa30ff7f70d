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

// The frontier search adds a block to the frontiers above each of its predecessors one block
// after another, so a repeat is almost always the block added last. Short lists are searched;
// long ones, which nested loops make (a block's frontier holds every loop around it), keep an
// index. The entries count against the translation budget like IR nodes, since their number
// grows with the square of the nesting.
void BasicBlock::AddDominanceFrontier(BasicBlock *block)
{
    if (!dominanceFrontiers_.empty() && dominanceFrontiers_.back() == block)
        return;
    if (frontierIndex_ == nullptr) {
        if (std::find(dominanceFrontiers_.begin(), dominanceFrontiers_.end(), block) !=
            dominanceFrontiers_.end())
            return;
        if (dominanceFrontiers_.size() == SearchedFrontiers)
            frontierIndex_ = std::make_unique<std::unordered_set<const BasicBlock *>>(
                dominanceFrontiers_.begin(), dominanceFrontiers_.end());
    }
    if (frontierIndex_ != nullptr && !frontierIndex_->insert(block).second)
        return;
    TranslationBudget::ChargeIrNode();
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
