#include "Corvane.Graphics.Shader/Translation/FunctionMatch.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "Corvane.Graphics.Shader/Decoders/Register.h"
#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::Translation
{

using Decoders::Block;
using Decoders::DecodedFunction;
using Decoders::DecodedFunctionKind;
using Decoders::DecodedProgram;
using Decoders::InstName;
using Decoders::InstOp;
using Decoders::InstProps;
using Decoders::Register;

namespace
{

constexpr int PredicateCount = Register::PredicateTrueIndex;
constexpr int RegisterCount = Register::ZeroIndex;

int Field(const InstOp &op, int shift, int width)
{
    return static_cast<int>(op.Word >> shift & ((uint64_t{1} << width) - 1));
}

// Builds the tree of one function: walks its instructions in order, keeping the last
// definition of every register and predicate; a definition that an instruction reads stops
// being a root and hangs below that instruction.
class TreeBuilder
{
  public:
    FunctionMatch::Tree Build(const std::vector<std::unique_ptr<Block>> &blocks)
    {
        for (const auto &block : blocks) {
            if (block->Predecessors.size() > 1)
                AddLabel(block->Address);
            for (const InstOp &op : block->Ops)
                AddInstruction(op);
        }
        return std::move(roots_);
    }

  private:
    void AddLabel(uint64_t address)
    {
        auto label = std::make_shared<TreeNode>(TreeNodeType::Label, region_, InstOp{});
        roots_.push_back(label);
        labels_[address] = std::move(label);
        region_++;
    }

    void AddInstruction(const InstOp &op)
    {
        const uint8_t order = FunctionMatch::IsOrderDependant(op.Name) ? region_ : 0;
        auto node = std::make_shared<TreeNode>(TreeNodeType::Op, order, op);
        AddUses(*node);
        RecordDefinitions(node);
        roots_.push_back(std::move(node));
    }

    // The guard predicate, the predicate source, registers A, B (or the data register) and C,
    // and the label of a branch's target when the target starts with one.
    void AddUses(TreeNode &node)
    {
        const InstOp &op = node.Op;
        if (!HasFlag(op.Props, InstProps::NoPred))
            node.Uses.push_back(PredicateUse(Field(op, 16, 3), Field(op, 19, 1) != 0));
        if (HasFlag(op.Props, InstProps::Ps))
            node.Uses.push_back(PredicateUse(Field(op, 39, 3), Field(op, 42, 1) != 0));
        if (HasFlag(op.Props, InstProps::Ra))
            node.Uses.push_back(RegisterUse(Field(op, 8, 8)));
        if (HasFlag(op.Props, InstProps::Rb2))
            node.Uses.push_back(RegisterUse(Field(op, 0, 8)));
        else if (HasFlag(op.Props, InstProps::Rb))
            node.Uses.push_back(RegisterUse(Field(op, 20, 8)));
        if (HasFlag(op.Props, InstProps::Rc))
            node.Uses.push_back(RegisterUse(Field(op, 39, 8)));
        if (op.Name == InstName::Bra) {
            const auto label = labels_.find(op.GetAbsoluteAddress());
            if (label != labels_.end())
                node.Uses.push_back({label->second, 0, false});
        }
    }

    TreeNodeUse PredicateUse(int predicate, bool inverted)
    {
        if (predicate == Register::PredicateTrueIndex)
            return {};
        TreeNodeUse use = Use(predicates_[predicate], predicate);
        use.Inverted = inverted;
        return use;
    }

    TreeNodeUse RegisterUse(int reg)
    {
        return reg == Register::ZeroIndex ? TreeNodeUse{} : Use(registers_[reg], reg);
    }

    // The last definition, which stops being a root; a value from outside the function when
    // there is none.
    TreeNodeUse Use(const TreeNodeUse &definition, int number)
    {
        if (definition.Node == nullptr)
            return {nullptr, -(number + 2), false};
        std::erase(roots_, definition.Node);
        return definition;
    }

    void RecordDefinitions(const std::shared_ptr<TreeNode> &node)
    {
        const InstOp &op = node->Op;
        const InstProps destination = Decoders::PredicateDestination(op.Props);
        const bool writesPredicate = destination != InstProps::None;
        if (writesPredicate) {
            const int shift = Decoders::PredicateDestinationShift(destination);
            if (shift < 0)
                throw InvalidOperationException("Table has unknown predicate destination " +
                                                std::to_string(static_cast<int>(destination)) +
                                                ".");
            const int predicate = Field(op, shift, 3);
            if (predicate != Register::PredicateTrueIndex)
                predicates_[predicate] = {node, 0, false};
        }
        const int dest = Field(op, 0, 8);
        if (HasFlag(op.Props, InstProps::Rd) && dest != Register::ZeroIndex)
            registers_[dest] = {node, writesPredicate ? 1 : 0, false};
    }

    uint8_t region_ = 0;
    std::array<TreeNodeUse, PredicateCount> predicates_{};
    std::array<TreeNodeUse, RegisterCount> registers_{};
    std::unordered_map<uint64_t, std::shared_ptr<TreeNode>> labels_;
    FunctionMatch::Tree roots_;
};

// Bits 0-7 of a root's word: the register it writes.
int DestinationOf(const FunctionMatch::Tree &tree, size_t root)
{
    return Field(tree[root]->Op, 0, 8);
}

} // namespace

void FunctionMatch::RunPass(DecodedProgram &program)
{
    ExternalRegisters externalRegisters{};
    if (FindAddressFunction(program, externalRegisters))
        MarkInterlockFunctions(program, externalRegisters);
}

bool FunctionMatch::FindAddressFunction(DecodedProgram &program,
                                        ExternalRegisters &externalRegisters)
{
    for (DecodedFunction &function : program.Functions()) {
        if (&function == &program.MainFunction())
            continue;
        if (MatchesAddressFunction(BuildTree(function.Blocks()), externalRegisters)) {
            function.Type = DecodedFunctionKind::Dropped;
            return true;
        }
    }
    return false;
}

bool FunctionMatch::MatchesAddressFunction(const Tree &tree, ExternalRegisters &externalRegisters)
{
    int low, increment, ticket, high;
    if (Matches(GetPatterns().GetAddress, tree)) {
        low = DestinationOf(tree, 0);
        increment = DestinationOf(tree, 2);
        ticket = DestinationOf(tree, 1);
    } else if (Matches(GetPatterns().GetAddressV2, tree)) {
        low = DestinationOf(tree, 2);
        increment = DestinationOf(tree, 1);
        ticket = DestinationOf(tree, 0);
    } else {
        return false;
    }
    high = DestinationOf(tree, 3);
    // The address is a register pair, and the loads and the advance must see the increment and
    // the ticket beside it, not in its place.
    const bool distinct = low != increment && low != ticket && increment != ticket &&
                          low + 1 != increment && low + 1 != ticket;
    const bool written = increment != Register::ZeroIndex && ticket != Register::ZeroIndex &&
                         high != Register::ZeroIndex;
    if (!distinct || low + 1 != high || !written)
        return false;
    externalRegisters[1] = static_cast<uint8_t>(low);
    externalRegisters[2] = static_cast<uint8_t>(increment);
    externalRegisters[3] = static_cast<uint8_t>(ticket);
    return true;
}

void FunctionMatch::MarkInterlockFunctions(DecodedProgram &program,
                                           ExternalRegisters &externalRegisters)
{
    for (DecodedFunction &function : program.Functions()) {
        if (function.Type != DecodedFunctionKind::User || &function == &program.MainFunction())
            continue;
        const Tree tree = BuildTree(function.Blocks());
        if (MatchesFsi(GetPatterns().Begin, function, tree, externalRegisters, program))
            function.Type = DecodedFunctionKind::InterlockBegin;
        else if (MatchesFsi(GetPatterns().End, function, tree, externalRegisters, program))
            function.Type = DecodedFunctionKind::InterlockEnd;
    }
}

FunctionMatch::Tree FunctionMatch::BuildTree(const std::vector<std::unique_ptr<Block>> &blocks)
{
    return TreeBuilder().Build(blocks);
}

bool FunctionMatch::Matches(const PatternTrees::Pattern &pattern, const Tree &tree,
                            const ExternalRegisters &externalRegisters)
{
    if (pattern.size() != tree.size())
        return false;
    for (size_t root = 0; root < pattern.size(); root++) {
        if (!NodeMatches(*pattern[root], *tree[root], externalRegisters))
            return false;
    }
    return true;
}

bool FunctionMatch::NodeMatches(const IPatternTreeNode &pattern, const TreeNode &node,
                                const ExternalRegisters &externalRegisters)
{
    if (!pattern.Matches(node.Op) || pattern.Type != node.Type || pattern.Order != node.Order ||
        pattern.IsImm != HasFlag(node.Op.Props, InstProps::Ib))
        return false;
    if (pattern.Type == TreeNodeType::Label)
        return true;
    if (pattern.Uses.size() != node.Uses.size())
        return false;
    for (size_t use = 0; use < pattern.Uses.size(); use++) {
        if (!UseMatches(pattern.Uses[use], node.Uses[use], externalRegisters))
            return false;
    }
    return true;
}

bool FunctionMatch::UseMatches(const PatternTreeNodeUse &pattern, const TreeNodeUse &use,
                               const ExternalRegisters &externalRegisters)
{
    const int32_t index =
        pattern.Index < -1 ? -(externalRegisters.at(-pattern.Index - 2) + 2) : pattern.Index;
    if (use.Index != index || use.Inverted != pattern.Inverted ||
        (use.Node == nullptr) != (pattern.Node == nullptr))
        return false;
    return pattern.Node == nullptr || NodeMatches(*pattern.Node, *use.Node, externalRegisters);
}

bool FunctionMatch::MatchesFsi(const PatternTrees::Pattern &pattern, DecodedFunction &function,
                               const Tree &tree, ExternalRegisters &externalRegisters,
                               const DecodedProgram &program)
{
    if (function.Blocks().empty())
        return false;
    const InstOp call = function.Blocks().front()->GetLastOp();
    if (call.Name != InstName::Cal)
        return false;
    DecodedFunction *callee = program.GetFunctionByAddress(call.GetAbsoluteAddress());
    if (callee == nullptr)
        return false;
    const Tree calleeTree = BuildTree(callee->Blocks());
    if (!Matches(GetPatterns().IsLastWarpThread, calleeTree))
        return false;
    externalRegisters[0] = static_cast<uint8_t>(calleeTree.front()->GetPd());
    if (!Matches(pattern, tree, externalRegisters))
        return false;
    callee->RemoveCaller(function);
    return true;
}

bool FunctionMatch::IsOrderDependant(InstName name)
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

const FunctionMatch::Patterns &FunctionMatch::GetPatterns()
{
    static const Patterns patterns;
    return patterns;
}

} // namespace Corvane::Graphics::Shader::Translation
