/*
 * Cross-checks the links between a function's nodes and its local variables and returns each
 * mismatch as a sentence. AddNode first gathers the nodes in program order; for a block list
 * CheckBlocks does this while it tests the block links and the placement of phi nodes. CheckNodes
 * then compares each node's operands with the readers and the assigning node that the locals
 * record. The gathering must be complete by then, because a node absent from live_ counts as
 * outside the function.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

static bool IsLocal(const Operand *operand)
{
    return operand != nullptr && operand->Type() == OperandType::LocalVariable;
}

static bool Reads(const INode *node, const Operand *operand)
{
    for (int index = 0; index < node->SourcesCount(); index++) {
        if (node->GetSource(index) == operand)
            return true;
    }
    return false;
}

static bool Writes(const INode *node, const Operand *operand)
{
    for (int index = 0; index < node->DestsCount(); index++) {
        if (node->GetDest(index) == operand)
            return true;
    }
    return false;
}

std::vector<std::string> DefUseChecker::Violations(const std::vector<BasicBlock *> &blocks)
{
    DefUseChecker checker;
    checker.CheckBlocks(blocks);
    checker.CheckNodes();
    return checker.violations_;
}

// A flat list has no block links to test, and Block -1 makes Text give a place as "operation 5"
// without a block.
std::vector<std::string> DefUseChecker::Violations(const std::vector<Operation *> &operations)
{
    DefUseChecker checker;
    for (size_t index = 0; index < operations.size(); index++)
        checker.AddNode(operations[index], {-1, static_cast<int>(index)});
    checker.CheckNodes();
    return checker.violations_;
}

std::string DefUseChecker::Place::Text() const
{
    if (Block < 0)
        return "operation " + std::to_string(Node);
    return "block " + std::to_string(Block) + " node " + std::to_string(Node);
}

// nodes_ and places_ grow together, and live_ holds a node's index in both. A node met again is
// reported but not added, so its operands are checked once: one at operations 2 and 5 yields
// "operation 5 is also operation 2."
void DefUseChecker::AddNode(const INode *node, Place place)
{
    auto [found, added] = live_.try_emplace(node, places_.size());
    if (!added) {
        violations_.push_back(place.Text() + " is also " + places_[found->second].Text() + ".");
        return;
    }
    nodes_.push_back(node);
    places_.push_back(place);
}

std::string DefUseChecker::PlaceOf(const INode *node) const
{
    auto found = live_.find(node);
    return found != live_.end() ? places_[found->second].Text() : "a node outside the function";
}

void DefUseChecker::CheckBlocks(const std::vector<BasicBlock *> &blocks)
{
    // Counts edges, not blocks: a block whose Next and Branch are the same adds 2, matching its
    // two entries in that successor's predecessor list.
    std::unordered_map<const BasicBlock *, int> entries;
    for (const BasicBlock *block : blocks) {
        if (block->Next() != nullptr)
            entries[block->Next()]++;
        if (block->Branch() != nullptr)
            entries[block->Branch()]++;
    }
    std::unordered_set<const BasicBlock *> inFunction(blocks.begin(), blocks.end());

    for (size_t position = 0; position < blocks.size(); position++) {
        const BasicBlock *block = blocks[position];
        // Uses the position in the list, since Index is itself under test.
        auto name = [position] { return "block " + std::to_string(position); };
        if (block->Index != static_cast<int>(position))
            violations_.push_back(name() + " has Index " + std::to_string(block->Index) + ".");
        for (const BasicBlock *predecessor : block->Predecessors()) {
            if (!inFunction.contains(predecessor))
                violations_.push_back(name() + " has a predecessor outside the function.");
        }
        // For a block that nothing enters, entries[block] is created as 0, which agrees with an
        // empty predecessor list.
        if (static_cast<int>(block->Predecessors().size()) != entries[block])
            violations_.push_back(
                name() + " lists " + std::to_string(block->Predecessors().size()) +
                " predecessors but is entered " + std::to_string(entries[block]) + " times.");

        int index = 0;
        // Phi nodes must lead the block: once another node has been met, each later phi is
        // reported.
        bool pastPhis = false;
        for (const INode *node = block->Operations.First(); node != nullptr;
             node = node->NextNode(), index++) {
            Place place{static_cast<int>(position), index};
            if (node->List() != &block->Operations)
                violations_.push_back(place.Text() + " does not name its block's list.");
            if (const PhiNode *phi = node->AsPhiNode()) {
                if (pastPhis)
                    violations_.push_back(place.Text() + " is a phi node after an operation.");
                for (int source = 0; source < phi->SourcesCount(); source++) {
                    if (!inFunction.contains(phi->GetBlock(source)))
                        violations_.push_back(place.Text() + " takes a source from a block outside "
                                                             "the function.");
                }
            } else {
                pastPhis = true;
            }
            AddNode(node, place);
        }
    }
}

void DefUseChecker::CheckNodes()
{
    // The writers are collected before any operand is checked, because a read can precede the
    // write in program order, as with a phi node at a loop head. Of several writers, try_emplace
    // keeps the first.
    for (const INode *node : nodes_) {
        for (int index = 0; index < node->DestsCount(); index++) {
            const Operand *dest = node->GetDest(index);
            if (IsLocal(dest))
                firstWriters_.try_emplace(dest, node);
        }
    }

    std::unordered_set<const Operand *> seen;
    for (size_t position = 0; position < nodes_.size(); position++) {
        const INode *node = nodes_[position];
        for (int index = 0; index < node->SourcesCount(); index++) {
            const Operand *source = node->GetSource(index);
            if (!IsLocal(source))
                continue;
            const Operand::Users &users = source->UsingNodes();
            // Tests the link from reader to local, for each read; CheckOperand tests the opposite
            // direction, once per local because of seen.
            if (std::find(users.begin(), users.end(), node) == users.end())
                violations_.push_back(places_[position].Text() +
                                      " reads a local that does not list it "
                                      "among its readers.");
            if (seen.insert(source).second)
                CheckOperand(source);
        }
        // Reaches the locals that are written but that no node reads.
        for (int index = 0; index < node->DestsCount(); index++) {
            const Operand *dest = node->GetDest(index);
            if (IsLocal(dest) && seen.insert(dest).second)
                CheckOperand(dest);
        }
    }
}

void DefUseChecker::CheckOperand(const Operand *operand)
{
    const Operand::Users &users = operand->UsingNodes();
    std::unordered_set<const INode *> listed;
    // The order matters: user is only looked up by address until live_ shows that it belongs to
    // the function, and only then does Reads follow the pointer.
    for (const INode *user : users) {
        if (!listed.insert(user).second)
            violations_.push_back("A local lists " + PlaceOf(user) + " twice among its readers.");
        else if (!live_.contains(user))
            violations_.push_back("A local lists a node outside the function among its readers.");
        else if (!Reads(user, operand))
            violations_.push_back("A local lists " + PlaceOf(user) +
                                  " among its readers, which does not read it.");
    }

    auto writer = firstWriters_.find(operand);
    const INode *assigning = operand->AssigningNode();
    // A local with neither a writer nor an assigning node passes, so reading one that is never
    // written is not reported. A recorded node may be any writer in the function, not just the
    // first.
    if (assigning == nullptr) {
        if (writer != firstWriters_.end())
            violations_.push_back(PlaceOf(writer->second) +
                                  " writes a local that records no assigning node.");
    } else if (!live_.contains(assigning)) {
        violations_.push_back("A local records a node outside the function as its assigning "
                              "node.");
    } else if (!Writes(assigning, operand)) {
        violations_.push_back("A local records " + PlaceOf(assigning) +
                              " as its assigning node, which does not write it.");
    }
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
