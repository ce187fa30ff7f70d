// The basic blocks of a function and their depth-first post order.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// Blocks are in program order, block i has Index i and block 0 is the entry. Every block is
// reachable from the entry: a branch to a label that is never marked, and blocks that only a
// cycle out of the entry's reach leads to, raise InvalidOperationException when the graph is
// made, so that the dominator and SSA walks never meet a block without a dominator.
class ControlFlowGraph
{
  public:
    // The graph of blocks, with their post order.
    explicit ControlFlowGraph(std::vector<BasicBlock *> blocks);

    // Splits a function's operation list into blocks at its labels and branches (MarkLabel
    // operations themselves go into no block), links the blocks, and removes the blocks that
    // nothing enters, repeatedly, so that chains of dead blocks go too. The nodes of removed
    // blocks are unlinked from their operands. When a branch leads back to the first block, an
    // empty entry block goes in front of it, so the entry never has predecessors. A label
    // marked twice raises InvalidOperationException.
    static ControlFlowGraph Create(const std::vector<Operation *> &operations);

    // node is an operation of Branch, Discard or Return: control never falls through it.
    static bool EndsWithUnconditionalInst(const INode *node);

    const std::vector<BasicBlock *> &Blocks() const { return blocks_; }
    // The blocks in depth-first post order from the entry, fall-through successors first.
    const std::vector<BasicBlock *> &PostOrderBlocks() const { return postOrderBlocks_; }
    // At a block's Index, its position in PostOrderBlocks.
    const std::vector<int> &PostOrderMap() const { return postOrderMap_; }

  private:
    static std::vector<BasicBlock *> SplitIntoBlocks(const std::vector<Operation *> &operations);
    static void RemoveUnreachableBlocks(std::vector<BasicBlock *> &blocks);
    static void AddEntryWithoutPredecessors(std::vector<BasicBlock *> &blocks);
    void FindPostOrder();
    // The successor of block that the walk goes to, checked to be one of the graph's blocks.
    BasicBlock *CheckedSuccessor(const BasicBlock *block, BasicBlock *successor) const;

    std::vector<BasicBlock *> blocks_;
    std::vector<BasicBlock *> postOrderBlocks_;
    std::vector<int> postOrderMap_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
