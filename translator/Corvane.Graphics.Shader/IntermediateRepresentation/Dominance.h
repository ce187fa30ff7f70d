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

    // Sets the ImmediateDominator of every block of graph (the entry dominates itself), the
    // blocks out of the entry's reach to none.
    static void FindDominators(const ControlFlowGraph &graph);
    // Adds to the dominance frontiers of blocks: a block with two or more predecessors is in
    // the frontier of every block on the dominator chains from its predecessors up to, not
    // including, its immediate dominator. The dominators must have been found.
    static void FindDominanceFrontiers(const std::vector<BasicBlock *> &blocks);

  private:
    // The state of one search for dominators, by vertex: the blocks in depth-first preorder.
    class DominatorSearch
    {
      public:
        explicit DominatorSearch(const std::vector<BasicBlock *> &blocks);
        // Sets the ImmediateDominator of every vertex's block.
        void Run();

      private:
        static constexpr int Unvisited = -1;

        void NumberDepthFirst(BasicBlock *entry);
        int Evaluate(int vertex);
        void Compress(int vertex);

        std::vector<int> preorderOf_; // by block Index; Unvisited when out of reach
        std::vector<BasicBlock *> vertices_;
        std::vector<int> parent_; // in the depth-first tree
        std::vector<int> semi_;
        std::vector<int> label_;
        std::vector<int> ancestor_; // in the forest linked so far
        std::vector<int> dominator_;
        std::vector<std::vector<int>> bucket_;
        std::vector<int> compressPath_;
    };
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
