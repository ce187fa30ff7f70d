/*
 * Turns decoded blocks into a forest of nodes in a single forward pass. An instruction first looks
 * up the definitions it reads and only then records its own, so the tables hold what earlier
 * instructions wrote. Being read takes a definition out of the roots, and what is left there at
 * the end is the result. Because links lead only to nodes made earlier, the shared pointers form
 * no cycles. The tables follow the order of the block list and not the control flow, so
 * definitions from two branches are not merged: the later one in the list wins.
 */
#include "Corvane.Graphics.Shader/Translation/TreeBuilder.h"

#include <string>
#include <utility>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::Translation
{

using Decoders::Block;
using Decoders::InstName;
using Decoders::InstOp;
using Decoders::InstProps;
using Decoders::Register;

namespace
{

// Extracts width bits starting at bit shift, unsigned: shift 20 and width 8 give bits 20 to 27, a
// value from 0 to 255.
int Field(const InstOp &op, int shift, int width)
{
    return static_cast<int>(op.Word >> shift & ((uint64_t{1} << width) - 1));
}

} // namespace

TreeBuilder::Tree TreeBuilder::Build(const std::vector<Block *> &blocks)
{
    TreeBuilder builder;
    for (const Block *block : blocks) {
        if (block->Predecessors.size() > 1)
            builder.AddLabel(block->Address);
        for (const InstOp &op : block->Ops)
            builder.AddInstruction(op);
    }
    // The move is needed because roots_ is a member, which a plain return would copy.
    return std::move(builder.roots_);
}

void TreeBuilder::AddLabel(uint64_t address)
{
    // The label carries the region it closes: the first has order 0, and order-dependent
    // instructions after it get 1.
    auto label = std::make_shared<TreeNode>(TreeNodeType::Label, region_, InstOp{});
    roots_.push_back(label);
    labels_[address] = std::move(label);
    region_++;
}

void TreeBuilder::AddInstruction(const InstOp &op)
{
    const uint8_t order = IsOrderDependant(op.Name) ? region_ : 0;
    auto node = std::make_shared<TreeNode>(TreeNodeType::Op, order, op);
    // Uses come before definitions, so an instruction that reads and writes the same register
    // links to the earlier writer and not to itself.
    AddUses(*node);
    RecordDefinitions(node);
    roots_.push_back(std::move(node));
}

void TreeBuilder::AddUses(TreeNode &node)
{
    const InstOp &op = node.Op;
    if (!HasFlag(op.Props, InstProps::NoPred))
        node.Uses.push_back(PredicateUse(Field(op, 16, 3), Field(op, 19, 1) != 0));
    if (HasFlag(op.Props, InstProps::Ps))
        node.Uses.push_back(PredicateUse(Field(op, 39, 3), Field(op, 42, 1) != 0));
    if (HasFlag(op.Props, InstProps::Ra))
        node.Uses.push_back(RegisterUse(Field(op, 8, 8)));
    // The data register sits in bits 0 to 7, the field that RecordDefinitions reads as Rd.
    if (HasFlag(op.Props, InstProps::Rb2))
        node.Uses.push_back(RegisterUse(Field(op, 0, 8)));
    else if (HasFlag(op.Props, InstProps::Rb))
        node.Uses.push_back(RegisterUse(Field(op, 20, 8)));
    if (HasFlag(op.Props, InstProps::Rc))
        node.Uses.push_back(RegisterUse(Field(op, 39, 8)));
    if (op.Name == InstName::Bra) {
        // Only labels already passed are in the map, so a backward branch gets this use and a
        // forward branch gets none. The label stays a root.
        const auto label = labels_.find(op.GetAbsoluteAddress());
        if (label != labels_.end())
            node.Uses.push_back({label->second, 0, false});
    }
}

TreeNodeUse TreeBuilder::PredicateUse(int predicate, bool inverted)
{
    // predicates_ has no entry for the true index, so this return also keeps the lookup below in
    // range.
    if (predicate == Register::PredicateTrueIndex)
        return {};
    TreeNodeUse use = Use(predicates_[predicate], predicate);
    // Set on the copy, so the recorded definition stays uninverted for its other readers.
    use.Inverted = inverted;
    return use;
}

TreeNodeUse TreeBuilder::RegisterUse(int reg)
{
    return reg == Register::ZeroIndex ? TreeNodeUse{} : Use(registers_[reg], reg);
}

TreeNodeUse TreeBuilder::Use(const TreeNodeUse &definition, int number)
{
    // Register 0 gives -2 and register 4 gives -6, which keeps clear of the -1 for no value.
    if (definition.Node == nullptr)
        return {nullptr, -(number + 2), false};
    // A second reader of the same definition finds nothing left to erase.
    std::erase(roots_, definition.Node);
    return definition;
}

void TreeBuilder::RecordDefinitions(const std::shared_ptr<TreeNode> &node)
{
    const InstOp &op = node->Op;
    const InstProps destination = Decoders::PredicateDestination(op.Props);
    const bool writesPredicate = destination != InstProps::None;
    if (writesPredicate) {
        const int shift = Decoders::PredicateDestinationShift(destination);
        if (shift < 0)
            throw InvalidOperationException("Table has unknown predicate destination " +
                                            std::to_string(static_cast<int>(destination)) + ".");
        const int predicate = Field(op, shift, 3);
        if (predicate != Register::PredicateTrueIndex)
            predicates_[predicate] = {node, 0, false};
    }
    const int dest = Field(op, 0, 8);
    // Rd is output 1 even when the predicate destination is the true predicate and nothing was
    // recorded for it. An overwritten definition that nobody read remains a root.
    if (HasFlag(op.Props, InstProps::Rd) && dest != Register::ZeroIndex)
        registers_[dest] = {node, writesPredicate ? 1 : 0, false};
}

bool TreeBuilder::IsOrderDependant(InstName name)
{
    switch (name) {
    case InstName::Atom:
    case InstName::AtomCas:
    case InstName::Atoms:
    case InstName::AtomsCas:
    case InstName::Ld:
    case InstName::Ldg:
    case InstName::Ldl:
    case InstName::Lds:
    case InstName::SuatomB:
    case InstName::Suatom:
    case InstName::SuatomB2:
    case InstName::SuatomCasB:
    case InstName::SuatomCas:
    case InstName::SuldDB:
    case InstName::SuldD:
    case InstName::SuldB:
    case InstName::Suld:
        return true;
    default:
        return false;
    }
}

} // namespace Corvane::Graphics::Shader::Translation
