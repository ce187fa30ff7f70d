#include "Corvane.Graphics.Shader/IntermediateRepresentation/Dominance.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// The dominator tree of Lengauer and Tarjan, in its simple form with path compression: it
// gives the same immediate dominators as the iterative search over the reverse post order, in
// O(e log n) time, where that search climbs the dominator chains for every merge and takes
// quadratic time on the deep chains of blocks that many pushes into one pop make.
void Dominance::FindDominators(const ControlFlowGraph &graph)
{
    const std::vector<BasicBlock *> &blocks = graph.Blocks();
    if (blocks.empty())
        return;
    for (BasicBlock *block : blocks)
        block->ImmediateDominator = nullptr;
    DominatorSearch search(blocks);
    search.Run();
}

Dominance::DominatorSearch::DominatorSearch(const std::vector<BasicBlock *> &blocks)
    : preorderOf_(blocks.size(), Unvisited)
{
    NumberDepthFirst(blocks[0]);
    const size_t count = vertices_.size();
    semi_.resize(count);
    label_.resize(count);
    ancestor_.assign(count, Unvisited);
    dominator_.assign(count, 0);
    bucket_.resize(count);
    for (size_t vertex = 0; vertex < count; vertex++)
        semi_[vertex] = label_[vertex] = static_cast<int>(vertex);
}

// Numbers the blocks reachable from entry in depth-first preorder and notes each one's parent
// in the depth-first tree; the order among successors does not change the dominators.
void Dominance::DominatorSearch::NumberDepthFirst(BasicBlock *entry)
{
    std::vector<std::pair<BasicBlock *, int>> stack{{entry, Unvisited}};
    while (!stack.empty()) {
        TranslationBudget::Step();
        const auto [block, parent] = stack.back();
        stack.pop_back();
        if (preorderOf_[block->Index] != Unvisited)
            continue;
        const int number = static_cast<int>(vertices_.size());
        preorderOf_[block->Index] = number;
        vertices_.push_back(block);
        parent_.push_back(parent);
        for (BasicBlock *successor : {block->Branch(), block->Next()})
            if (successor != nullptr && preorderOf_[successor->Index] == Unvisited)
                stack.emplace_back(successor, number);
    }
}

void Dominance::DominatorSearch::Run()
{
    const int count = static_cast<int>(vertices_.size());
    for (int vertex = count - 1; vertex > 0; vertex--) {
        for (const BasicBlock *predecessor : vertices_[vertex]->Predecessors()) {
            TranslationBudget::Step();
            const int from = preorderOf_[predecessor->Index];
            if (from == Unvisited)
                continue;
            semi_[vertex] = std::min(semi_[vertex], semi_[Evaluate(from)]);
        }
        bucket_[semi_[vertex]].push_back(vertex);
        const int parent = parent_[vertex];
        ancestor_[vertex] = parent;
        for (const int member : bucket_[parent]) {
            const int lowest = Evaluate(member);
            dominator_[member] = semi_[lowest] < semi_[member] ? lowest : parent;
        }
        bucket_[parent].clear();
    }
    vertices_[0]->ImmediateDominator = vertices_[0];
    for (int vertex = 1; vertex < count; vertex++) {
        if (dominator_[vertex] != semi_[vertex])
            dominator_[vertex] = dominator_[dominator_[vertex]];
        vertices_[vertex]->ImmediateDominator = vertices_[dominator_[vertex]];
    }
}

// The vertex of least semi-dominator on the tree path from vertex up to, not including, the
// root of its linked tree; vertex itself when it is such a root.
int Dominance::DominatorSearch::Evaluate(int vertex)
{
    if (ancestor_[vertex] == Unvisited)
        return vertex;
    Compress(vertex);
    return label_[vertex];
}

// Points every vertex on the path from vertex at the root of its linked tree, carrying the
// least semi-dominator down, with a stack of its own so that a deep tree takes no call depth.
void Dominance::DominatorSearch::Compress(int vertex)
{
    std::vector<int> &path = compressPath_;
    path.clear();
    for (int at = vertex; ancestor_[ancestor_[at]] != Unvisited; at = ancestor_[at])
        path.push_back(at);
    for (auto at = path.rbegin(); at != path.rend(); ++at) {
        TranslationBudget::Step();
        const int ancestor = ancestor_[*at];
        if (semi_[label_[ancestor]] < semi_[label_[*at]])
            label_[*at] = label_[ancestor];
        ancestor_[*at] = ancestor_[ancestor];
    }
}

static InvalidOperationException NoDominator(const BasicBlock *block)
{
    return InvalidOperationException("Block " +
                                     TranslatorException::Quote(std::to_string(block->Index)) +
                                     " has no immediate dominator.");
}

// Each walk climbs from a predecessor towards the block's immediate dominator, which dominates
// every predecessor and so lies on each chain; a missing dominator stops the walk with a failure
// rather than letting it run on at the entry. A walk that meets a block whose frontiers already
// hold the block stops there: an earlier predecessor's walk went on from it up to the immediate
// dominator, so the rest of the chain has it too, and the search costs the size of the frontiers
// rather than the depth of the chains.
void Dominance::FindDominanceFrontiers(const std::vector<BasicBlock *> &blocks)
{
    for (BasicBlock *block : blocks) {
        if (block->Predecessors().size() < 2)
            continue;
        if (block->ImmediateDominator == nullptr)
            throw NoDominator(block);
        for (BasicBlock *predecessor : block->Predecessors()) {
            for (BasicBlock *runner = predecessor; runner != block->ImmediateDominator;
                 runner = runner->ImmediateDominator) {
                TranslationBudget::Step();
                if (runner->ImmediateDominator == nullptr)
                    throw NoDominator(runner);
                const std::vector<BasicBlock *> &frontiers = runner->DominanceFrontiers();
                if (!frontiers.empty() && frontiers.back() == block)
                    break;
                runner->AddDominanceFrontier(block);
                if (runner->ImmediateDominator == runner)
                    break;
            }
        }
    }
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
