// Checks that the def-use links and the block links of a function agree with its nodes.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// The live nodes are those of the blocks (or of the operation list) given. For every local
// variable that a live node reads or writes:
// - each live node that reads it is among its readers, once, and each of its readers is a live
//   node that reads it;
// - its assigning node, when it has one, is a live node that writes it, and it has one when a
//   live node writes it (a local written by several nodes names one of them).
// For blocks also: every node sits in its block's list, Index is the position in the array,
// each block's predecessors are exactly the blocks whose Next or Branch it is (as often as they
// name it), phi nodes come before the operations of their block, and the blocks that phi
// sources name are blocks of the function.
//
// The answer lists one sentence per broken rule, naming the block and node by their position;
// it is empty when everything holds. Tests run it after every pass.
class DefUseChecker
{
  public:
    static std::vector<std::string> Violations(const std::vector<BasicBlock *> &blocks);
    static std::vector<std::string> Violations(const std::vector<Operation *> &operations);

  private:
    // Where a node is: block and node position, or operation position (Block -1).
    struct Place {
        int Block;
        int Node;
        std::string Text() const;
    };

    void AddNode(const INode *node, Place place);
    void CheckBlocks(const std::vector<BasicBlock *> &blocks);
    void CheckNodes();
    void CheckOperand(const Operand *operand);
    std::string PlaceOf(const INode *node) const;

    std::vector<const INode *> nodes_;
    std::vector<Place> places_;
    // The live nodes, each with its position in nodes_.
    std::unordered_map<const INode *, size_t> live_;
    std::unordered_map<const Operand *, const INode *> firstWriters_;
    std::vector<std::string> violations_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
