#include "Corvane.Graphics.Shader/IntermediateRepresentation/Dominance.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

void Dominance::FindDominators(const ControlFlowGraph &graph)
{
    const std::vector<BasicBlock *> &postOrder = graph.PostOrderBlocks();
    if (postOrder.empty())
        return;
    for (BasicBlock *block : graph.Blocks())
        block->ImmediateDominator = nullptr;
    BasicBlock *entry = graph.Blocks()[0];
    entry->ImmediateDominator = entry;

    bool changed;
    do {
        changed = false;
        for (int index = static_cast<int>(postOrder.size()) - 2; index >= 0; index--) {
            TranslationBudget::Step();
            BasicBlock *block = postOrder[index];
            BasicBlock *candidate = nullptr;
            for (BasicBlock *predecessor : block->Predecessors()) {
                if (predecessor->ImmediateDominator == nullptr)
                    continue;
                candidate =
                    candidate == nullptr ? predecessor : Intersect(graph, predecessor, candidate);
            }
            if (block->ImmediateDominator != candidate) {
                block->ImmediateDominator = candidate;
                changed = true;
            }
        }
    } while (changed);
}

BasicBlock *Dominance::Intersect(const ControlFlowGraph &graph, BasicBlock *a, BasicBlock *b)
{
    const std::vector<int> &number = graph.PostOrderMap();
    while (a != b) {
        while (number[a->Index] < number[b->Index]) {
            TranslationBudget::Step();
            a = a->ImmediateDominator;
        }
        while (number[b->Index] < number[a->Index]) {
            TranslationBudget::Step();
            b = b->ImmediateDominator;
        }
    }
    return b;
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
