// A basic block: a run of nodes entered at the top and left at the bottom.
#pragma once

#include <memory>
#include <unordered_set>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/NodeList.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// Control leaves a block to Next (falling through) or to Branch (by its last operation's
// branch). Setting either keeps the predecessor lists right: the block leaves the old
// successor's predecessors and joins the new one's, so a block whose conditional branch targets
// the block it falls into is listed there twice.
//
// Blocks are made by New in the current IrArena.
class BasicBlock
{
  public:
    explicit BasicBlock(int index) : Index(index) {}
    BasicBlock(const BasicBlock &) = delete;
    BasicBlock &operator=(const BasicBlock &) = delete;

    static BasicBlock *New(int index);

    BasicBlock *Next() const { return next_; }
    BasicBlock *Branch() const { return branch_; }
    void SetNext(BasicBlock *block);
    void SetBranch(BasicBlock *block);
    const std::vector<BasicBlock *> &Predecessors() const { return predecessors_; }

    // The blocks where the dominance of this block ends, each once, in the order they were
    // found.
    const std::vector<BasicBlock *> &DominanceFrontiers() const { return dominanceFrontiers_; }
    // Adds block unless it is there already.
    void AddDominanceFrontier(BasicBlock *block);

    // The last node, or null for an empty block.
    INode *GetLastOp() const { return Operations.Last(); }
    // Adds node at the end, or in front of the last node when that is an operation that leaves
    // the block (Branch, BranchIfFalse, BranchIfTrue, Discard, Return).
    void Append(INode *node);

    // The position in the function's block array.
    int Index;
    NodeList Operations;
    // Set by the dominator search; the entry is its own immediate dominator.
    BasicBlock *ImmediateDominator = nullptr;

  private:
    // Moves this block from old's predecessors to successor's.
    void ChangeSuccessor(BasicBlock *old, BasicBlock *successor);
    void RemovePredecessor(BasicBlock *block);

    BasicBlock *next_ = nullptr;
    BasicBlock *branch_ = nullptr;
    std::vector<BasicBlock *> predecessors_;
    // Frontier lists longer than this are looked up in frontierIndex_.
    static constexpr size_t SearchedFrontiers = 16;

    std::vector<BasicBlock *> dominanceFrontiers_;
    std::unique_ptr<std::unordered_set<const BasicBlock *>> frontierIndex_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
