/*
 * Builds a syntax tree for one IR function at a time from its index-ordered blocks, using If and
 * DoWhile nesting where a branch fits and recording gotos where it does not. The caller starts a
 * function, enters its blocks in ascending order, adds each block's nodes, then hands over its
 * final branch, and at the end leaves the function. The current block, its end index and the
 * innermost loop's end index steer these steps, and a stack saves all three when a block opens.
 * Inputs, used buffers and finished functions accumulate across functions.
 */
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramContext.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/NestingTooDeepException.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using namespace IntermediateRepresentation;

// The definitions and the resource manager are kept by reference, so both must outlive the
// context.
StructuredProgramContext::StructuredProgramContext(
    const Translation::AttributeUsage &attributeUsage,
    const Translation::ShaderDefinitions &definitions,
    Translation::ResourceManager &resourceManager, bool debugMode)
    : definitions_(definitions), resourceManager_(resourceManager), debugMode_(debugMode)
{
    if (definitions.Stage() == ShaderStage::Geometry && definitions.GpPassthrough())
        AddPassthroughInputs(attributeUsage);
}

void StructuredProgramContext::AddPassthroughInputs(
    const Translation::AttributeUsage &attributeUsage)
{
    // Each round takes the lowest set bit and then clears it: mask 0b1010 adds attributes 1 and 3.
    // A zero mask adds none.
    for (uint32_t mask = attributeUsage.PassthroughAttributes; mask != 0; mask &= mask - 1)
        info_.IoDefinitions.Add(
            {StorageKind::Input, IoVariable::UserDefined, std::countr_zero(mask), 0});
    for (IoVariable variable :
         {IoVariable::Position, IoVariable::PointSize, IoVariable::ClipDistance})
        info_.IoDefinitions.Add({StorageKind::Input, variable, 0, 0});
}

void StructuredProgramContext::EnterFunction(int blocksCount, std::string name,
                                             AggregateType returnType,
                                             std::vector<AggregateType> inArguments,
                                             std::vector<AggregateType> outArguments)
{
    loopTails_.clear();
    blockStack_.clear();
    locals_.Clear();
    gotoTempAsgs_.clear();
    gotos_.clear();
    blockBranches_.clear();
    currentBlock_ = AstBlock::New(AstBlockType::Main);
    // With blocksCount as its end, Main stays open through the last block, whose index is
    // blocksCount - 1.
    currentEndIndex_ = blocksCount;
    loopEndIndex_ = blocksCount;
    currentFunction_ =
        std::make_unique<StructuredFunction>(currentBlock_, std::move(name), returnType,
                                             std::move(inArguments), std::move(outArguments));
}

void StructuredProgramContext::LeaveFunction()
{
    // The function is moved out, so whatever works on the current function, such as the nesting
    // check or new temporaries, has to come before this call.
    info_.Functions.push_back(std::move(*currentFunction_));
    currentFunction_.reset();
}

void StructuredProgramContext::EnterBlock(BasicBlock *block)
{
    // Several blocks may end at the same index, so closing repeats: an If ending at 5 inside
    // another If ending at 5 closes both when block 5 is entered.
    while (currentEndIndex_ == block->Index && !blockStack_.empty()) {
        const Enclosing enclosing = blockStack_.back();
        blockStack_.pop_back();
        currentBlock_ = enclosing.Block;
        currentEndIndex_ = enclosing.EndIndex;
        loopEndIndex_ = enclosing.LoopEndIndex;
    }
    // An entry here means an earlier branch already became a goto to this block. Its label goes in
    // after the ended blocks close and before a loop opens, so it stands outside that loop.
    const auto label = gotoTempAsgs_.find(block->Index);
    if (label != gotoTempAsgs_.end())
        AddGotoTempReset(block, label->second);
    LookForDoWhileStatements(block);
}

void StructuredProgramContext::LookForDoWhileStatements(BasicBlock *block)
{
    std::vector<BasicBlock *> &predecessors = latestPredecessors_;
    predecessors.assign(block->Predecessors().begin(), block->Predecessors().end());
    const auto later = [](const BasicBlock *a, const BasicBlock *b) { return a->Index > b->Index; };
    // Most blocks have one or two predecessors: sorted in place, without the buffer
    // stable_sort takes.
    if (predecessors.size() <= 16) {
        // Strict comparison keeps predecessors of equal index in their order, as the stable sort
        // below does.
        for (size_t at = 1; at < predecessors.size(); at++)
            for (size_t back = at; back > 0 && later(predecessors[back], predecessors[back - 1]);
                 back--)
                std::swap(predecessors[back], predecessors[back - 1]);
    } else {
        std::stable_sort(predecessors.begin(), predecessors.end(), later);
    }
    bool loopMade = false;
    for (BasicBlock *predecessor : predecessors) {
        // With the latest first, one forward predecessor means the remaining ones are forward too.
        if (predecessor->Index < block->Index)
            return;
        // The latest back edge that fits becomes the loop, so the body spans the earlier ones. For
        // block 2 with predecessors 6, 4 and 1, the DoWhile ends at 7 and the edge from 4 needs a
        // label inside it.
        if (!loopMade && predecessor->Index < currentEndIndex_) {
            Operation *branch = predecessor->GetLastOp()->AsOperation();
            NewBlock(AstBlockType::DoWhile, GetBranchCond(AstBlockType::DoWhile, branch),
                     predecessor->Index + 1, branch);
            loopTails_.insert(predecessor);
            loopMade = true;
            continue;
        }
        AddGotoTempReset(block, GetGotoTempAsg(block->Index));
        return;
    }
}

void StructuredProgramContext::LookForIfStatements(BasicBlock *block, Operation *branch)
{
    if (block->Branch() == nullptr)
        return;
    const int target = block->Branch()->Index;
    // In a loop ending at 7, a branch to 7 from directly inside becomes a goto. Within an If
    // ending at 5 in that loop, a branch to 5 still makes an If, as 5 is below 7.
    const bool fitsEnclosing =
        target < currentEndIndex_ || (target == currentEndIndex_ && target < loopEndIndex_);
    if (fitsEnclosing && target > block->Index) {
        NewBlock(AstBlockType::If, GetBranchCond(AstBlockType::If, branch), target, branch);
        return;
    }
    // This back edge is already expressed by the condition of its DoWhile; a goto would repeat the
    // jump.
    if (loopTails_.count(block) != 0)
        return;
    // The temporary receives the condition under which the branch is taken, ahead of the goto
    // node, which carries no operands itself. A target at or before this block, itself included,
    // is recorded as a backward goto.
    AstAssignment *label = GetGotoTempAsg(target);
    AddNode(AstHelper::Assign(label->Destination(), GetBranchCond(AstBlockType::DoWhile, branch)));
    AstOperation *gotoOperation = AstOperation::New(branch->Inst, {});
    AddNode(gotoOperation);
    gotos_.push_back(GotoStatement{gotoOperation, label, target <= block->Index});
}

void StructuredProgramContext::NewBlock(AstBlockType type, IAstNode *condition, int endIndex,
                                        Operation *branch)
{
    // The block stack holds every block around the new one, the main block included.
    if (blockStack_.size() >= static_cast<size_t>(NestingTooDeepException::MaxDepth))
        throw NestingTooDeepException(branch);
    AstBlock *newBlock = AstBlock::New(type, condition);
    blockBranches_.emplace(newBlock, branch);
    // The new block must be appended, and the old state pushed, before currentBlock_ changes;
    // otherwise it would become its own parent and the enclosing ends would be lost.
    AddNode(newBlock);
    PushCurrentBlock();
    currentBlock_ = newBlock;
    currentEndIndex_ = endIndex;
    if (type == AstBlockType::DoWhile)
        loopEndIndex_ = endIndex;
}

// The goto elimination nests code further, in blocks that no branch made: the nearest block
// around them that one made is named.
void StructuredProgramContext::RequireNestingWithinLimit() const
{
    // An explicit list replaces recursion, so a deep tree does not use up the call stack. Main
    // counts as depth 0, which matches the stack size tested when a block is opened.
    std::vector<std::pair<AstBlock *, int>> pending{{currentFunction_->MainBlock(), 0}};
    while (!pending.empty()) {
        TranslationBudget::Step();
        const auto [block, depth] = pending.back();
        pending.pop_back();
        if (depth > NestingTooDeepException::MaxDepth) {
            const AstBlock *named = block;
            // Main has no recorded branch, so the walk can run past the root; the exception then
            // gets null.
            while (named != nullptr && !blockBranches_.contains(named))
                named = named->Parent();
            throw NestingTooDeepException(named != nullptr ? blockBranches_.at(named) : nullptr);
        }
        for (IAstNode *node : *block)
            if (AstBlock *child = node->AsBlock())
                pending.emplace_back(child, depth + 1);
    }
}

void StructuredProgramContext::PushCurrentBlock()
{
    blockStack_.push_back(Enclosing{currentBlock_, currentEndIndex_, loopEndIndex_});
}

IAstNode *StructuredProgramContext::GetBranchCond(AstBlockType type, Operation *branch)
{
    // An If holds the code a branch skips, so its condition is the opposite of the branch's: an
    // unconditional branch gives false and BranchIfTrue is inverted. For DoWhile and gotos the
    // condition is that of taking the branch.
    if (branch->Inst == Instruction::Branch)
        return AstHelper::ConstBool(type != AstBlockType::If);
    IAstNode *condition = GetOperand(branch->GetSource(0));
    const bool invert = type == AstBlockType::If ? branch->Inst == Instruction::BranchIfTrue
                                                 : branch->Inst == Instruction::BranchIfFalse;
    return invert ? AstHelper::InverseCond(condition) : condition;
}

AstAssignment *StructuredProgramContext::GetGotoTempAsg(int index)
{
    const auto found = gotoTempAsgs_.find(index);
    if (found != gotoTempAsgs_.end())
        return found->second;
    // All gotos to one target share this assignment. It stays without a parent until the label is
    // placed, which is how a second placement is detected.
    AstAssignment *asg =
        AstHelper::Assign(NewTemp(AggregateType::Bool), AstHelper::ConstBool(false));
    gotoTempAsgs_.emplace(index, asg);
    return asg;
}

void StructuredProgramContext::AddGotoTempReset(BasicBlock *block, AstAssignment *asg)
{
    // A block can be reached by an earlier forward goto and by a back edge that needs a label; the
    // second request stops here.
    if (asg->Parent() != nullptr)
        return;
    AddNode(asg);
    // The temporary starts false on entry; block 0's label runs first anyway.
    if (block->Index != 0)
        currentFunction_->MainBlock()->AddFirst(
            AstHelper::Assign(asg->Destination(), AstHelper::ConstBool(false)));
}

void StructuredProgramContext::AddNode(IAstNode *node)
{
    currentBlock_->AddLast(node);
}

AstOperand *StructuredProgramContext::NewTemp(AggregateType type)
{
    AstOperand *temp = AstOperand::New(OperandType::LocalVariable, 0);
    temp->VarType = type;
    currentFunction_->Locals.Add(temp);
    return temp;
}

AstOperand *StructuredProgramContext::GetOperand(const Operand *operand)
{
    if (operand == nullptr)
        return nullptr;
    if (operand->Type() != OperandType::LocalVariable)
        return AstOperand::New(*operand);
    // Sharing one node per IR local lets a loop condition, built before the body, refer to the
    // same variable the body assigns later.
    if (AstOperand *found = locals_.Find(operand))
        return found;
    AstOperand *local = AstOperand::New(*operand);
    locals_.Add(operand, local);
    currentFunction_->Locals.Add(local);
    return local;
}

IAstNode *StructuredProgramContext::GetOperandOrCbLoad(const Operand *operand)
{
    if (operand == nullptr || operand->Type() != OperandType::ConstantBuffer)
        return GetOperand(operand);
    const int binding = resourceManager_.GetConstantBufferBinding(operand->GetCbufSlot());
    resourceManager_.AddUsedConstantBufferBinding(binding);
    const int offset = operand->GetCbufOffset();
    // The word offset is split into a group of four and a component: offset 13 gives 3 and 1.
    return AstOperation::New(Instruction::Load, StorageKind::ConstantBuffer, false,
                             {AstHelper::Const(binding), AstHelper::Const(0),
                              AstHelper::Const(offset >> 2), AstHelper::Const(offset & 3)},
                             4);
}

} // namespace Corvane::Graphics::Shader::StructuredIr
