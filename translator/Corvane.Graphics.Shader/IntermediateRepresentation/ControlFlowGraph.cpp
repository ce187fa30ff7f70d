#include "Corvane.Graphics.Shader/IntermediateRepresentation/ControlFlowGraph.h"

#include <string>
#include <unordered_map>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

static std::string QuotedIndex(const BasicBlock *block)
{
    return TranslatorException::Quote(std::to_string(block->Index));
}

static bool IsBranch(Instruction inst)
{
    return inst == Instruction::Branch || inst == Instruction::BranchIfFalse ||
           inst == Instruction::BranchIfTrue;
}

ControlFlowGraph::ControlFlowGraph(std::vector<BasicBlock *> blocks) : blocks_(std::move(blocks))
{
    FindPostOrder();
}

bool ControlFlowGraph::EndsWithUnconditionalInst(const INode *node)
{
    const Operation *operation = node != nullptr ? node->AsOperation() : nullptr;
    return operation != nullptr &&
           (operation->Inst == Instruction::Branch || operation->Inst == Instruction::Discard ||
            operation->Inst == Instruction::Return);
}

ControlFlowGraph ControlFlowGraph::Create(const std::vector<Operation *> &operations)
{
    std::vector<BasicBlock *> blocks = SplitIntoBlocks(operations);
    RemoveUnreachableBlocks(blocks);
    AddEntryWithoutPredecessors(blocks);
    return ControlFlowGraph(std::move(blocks));
}

// A function whose first instruction a branch returns to enters its first block from inside
// too. Code that runs once on entry (a callee's copies of its arguments) and the SSA walk need
// a block that nothing but the call enters, so an empty one that falls through to the old
// first block goes in front.
void ControlFlowGraph::AddEntryWithoutPredecessors(std::vector<BasicBlock *> &blocks)
{
    if (blocks.empty() || blocks[0]->Predecessors().empty())
        return;
    BasicBlock *entry = BasicBlock::New(0);
    entry->SetNext(blocks[0]);
    blocks.insert(blocks.begin(), entry);
    for (size_t index = 0; index < blocks.size(); index++)
        blocks[index]->Index = static_cast<int>(index);
}

// Blocks that a branch names before their label is marked wait with Index -1 until the mark
// puts them in the list.
std::vector<BasicBlock *>
ControlFlowGraph::SplitIntoBlocks(const std::vector<Operation *> &operations)
{
    std::unordered_map<const Operand *, BasicBlock *> labels;
    std::vector<BasicBlock *> blocks;
    BasicBlock *current = nullptr;
    bool needsNewBlock = true;

    auto enter = [&](BasicBlock *block) {
        block->Index = static_cast<int>(blocks.size());
        blocks.push_back(block);
        if (current != nullptr && !EndsWithUnconditionalInst(current->GetLastOp()))
            current->SetNext(block);
        current = block;
    };
    auto labelBlock = [&](const Operand *label) {
        auto [found, added] = labels.try_emplace(label, nullptr);
        if (added)
            found->second = BasicBlock::New(-1);
        return found->second;
    };

    for (Operation *operation : operations) {
        if (operation->Inst == Instruction::MarkLabel) {
            BasicBlock *block = labelBlock(operation->Dest());
            if (block->Index >= 0)
                throw InvalidOperationException("The label of block " + QuotedIndex(block) +
                                                " is marked twice.");
            enter(block);
        } else {
            if (needsNewBlock)
                enter(BasicBlock::New(-1));
            current->Operations.AddLast(operation);
        }
        needsNewBlock = IsBranch(operation->Inst);
        if (needsNewBlock)
            current->SetBranch(labelBlock(operation->Dest()));
    }
    return blocks;
}

// Takes every node of a removed block off its operands, so that no operand of the function
// names a node that left it.
static void UnlinkNodes(BasicBlock *block)
{
    for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode()) {
        for (int index = 0; index < node->SourcesCount(); index++)
            node->SetSource(index, nullptr);
        if (Operation *operation = node->AsOperation())
            operation->SetDest(nullptr);
    }
}

// A block other than the entry that nothing enters is removed; its successors may then lose
// their last predecessor and go too. The order of removal does not change which blocks remain
// or their predecessor lists, so a work list does in one sweep what repeated passes over the
// list would do.
void ControlFlowGraph::RemoveUnreachableBlocks(std::vector<BasicBlock *> &blocks)
{
    std::vector<bool> removed(blocks.size(), false);
    std::vector<BasicBlock *> work;
    for (size_t index = 1; index < blocks.size(); index++) {
        if (blocks[index]->Predecessors().empty())
            work.push_back(blocks[index]);
    }
    auto isListed = [&](const BasicBlock *block) {
        return block->Index > 0 && blocks[block->Index] == block;
    };
    while (!work.empty()) {
        BasicBlock *block = work.back();
        work.pop_back();
        if (removed[block->Index])
            continue;
        removed[block->Index] = true;
        UnlinkNodes(block);
        BasicBlock *successors[] = {block->Next(), block->Branch()};
        block->SetNext(nullptr);
        block->SetBranch(nullptr);
        for (BasicBlock *successor : successors) {
            if (successor != nullptr && isListed(successor) && successor->Predecessors().empty())
                work.push_back(successor);
        }
    }

    size_t kept = 0;
    for (size_t index = 0; index < blocks.size(); index++) {
        if (removed[index])
            continue;
        blocks[kept] = blocks[index];
        blocks[kept]->Index = static_cast<int>(kept);
        kept++;
    }
    blocks.resize(kept);
}

BasicBlock *ControlFlowGraph::CheckedSuccessor(const BasicBlock *block, BasicBlock *successor) const
{
    if (successor == nullptr)
        return nullptr;
    int index = successor->Index;
    if (index < 0 || static_cast<size_t>(index) >= blocks_.size() || blocks_[index] != successor)
        throw InvalidOperationException("Block " + QuotedIndex(block) +
                                        " branches to a label that is never marked.");
    return successor;
}

void ControlFlowGraph::FindPostOrder()
{
    postOrderMap_.assign(blocks_.size(), 0);
    if (blocks_.empty())
        return;
    std::vector<bool> visited(blocks_.size(), false);
    std::vector<BasicBlock *> stack{blocks_[0]};
    visited[0] = true;
    while (!stack.empty()) {
        BasicBlock *block = stack.back();
        stack.pop_back();
        BasicBlock *next = CheckedSuccessor(block, block->Next());
        BasicBlock *branch = CheckedSuccessor(block, block->Branch());
        BasicBlock *unvisited = next != nullptr && !visited[next->Index]       ? next
                                : branch != nullptr && !visited[branch->Index] ? branch
                                                                               : nullptr;
        if (unvisited != nullptr) {
            visited[unvisited->Index] = true;
            stack.push_back(block);
            stack.push_back(unvisited);
        } else {
            postOrderMap_[block->Index] = static_cast<int>(postOrderBlocks_.size());
            postOrderBlocks_.push_back(block);
        }
    }
    if (postOrderBlocks_.size() == blocks_.size())
        return;
    for (size_t index = 0; index < blocks_.size(); index++) {
        if (!visited[index])
            throw InvalidOperationException("Block " + QuotedIndex(blocks_[index]) +
                                            " cannot be reached from the entry of its function.");
    }
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
