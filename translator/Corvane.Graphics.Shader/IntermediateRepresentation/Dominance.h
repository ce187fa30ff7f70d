// Immediate dominators and dominance frontiers of the blocks of a function.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/ControlFlowGraph.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class Dominance
{
  public:
    Dominance() = delete;

    // Sets the ImmediateDominator of every block of graph (the entry dominates itself), by the
    // iterative algorithm of Cooper, Harvey and Kennedy over the reverse post order.
    static void FindDominators(const ControlFlowGraph &graph);
    // Adds to the dominance frontiers of blocks: a block with two or more predecessors is in
    // the frontier of every block on the dominator chains from its predecessors up to, not
    // including, its immediate dominator. The dominators must have been found.
    static void FindDominanceFrontiers(const std::vector<BasicBlock *> &blocks);

  private:
    // The nearest common dominator of a and b.
    static BasicBlock *Intersect(const ControlFlowGraph &graph, BasicBlock *a, BasicBlock *b);
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
