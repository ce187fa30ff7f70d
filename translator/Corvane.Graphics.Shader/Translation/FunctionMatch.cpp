/*
 * Recognises guest functions by comparing their dataflow trees with fixed patterns and records the
 * outcome in each matched function's Type and the callee's caller list. The address search runs
 * first because it fills entries 1 to 3 of one shared register array, against which the begin and
 * end candidates are then compared. Entry 0 is filled per candidate, from the function that
 * candidate calls. The comparison recurses between NodeMatches and UseMatches and stops at the
 * first difference.
 */
#include "Corvane.Graphics.Shader/Translation/FunctionMatch.h"

#include "Corvane.Graphics.Shader/Decoders/Register.h"

namespace Corvane::Graphics::Shader::Translation
{

using Decoders::DecodedFunction;
using Decoders::DecodedFunctionKind;
using Decoders::DecodedProgram;
using Decoders::InstName;
using Decoders::InstOp;
using Decoders::InstProps;
using Decoders::Register;

namespace
{

// Bits 0-7 of a root's word: the register it writes.
int DestinationOf(const FunctionMatch::Tree &tree, size_t root)
{
    // The mask keeps the result in 0..255, so narrowing it to uint8_t later loses nothing. The
    // index is not checked here: match the tree against a pattern first.
    return static_cast<int>(tree[root]->Op.Word & 0xFF);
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
        if (MatchesAddressFunction(TreeBuilder::Build(function.Blocks()), externalRegisters)) {
            function.Type = DecodedFunctionKind::Dropped;
            return true;
        }
    }
    return false;
}

// The two shapes yield the same values in a different root order; only root 3, the high word, is
// common to both. The array is written after the last check, so a rejected candidate leaves it
// untouched.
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
    // For example, low 4, high 5, increment 6 and ticket 7 pass and store 4, 6 and 7; an increment
    // of 5 fails because it would overwrite the high word.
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
        // The kind test also passes over the address function, which is already Dropped by now.
        if (function.Type != DecodedFunctionKind::User || &function == &program.MainFunction())
            continue;
        const Tree tree = TreeBuilder::Build(function.Blocks());
        if (MatchesFsi(GetPatterns().Begin, function, tree, externalRegisters, program))
            function.Type = DecodedFunctionKind::InterlockBegin;
        else if (MatchesFsi(GetPatterns().End, function, tree, externalRegisters, program))
            function.Type = DecodedFunctionKind::InterlockEnd;
    }
}

bool FunctionMatch::Matches(const PatternTrees::Pattern &pattern, const Tree &tree,
                            const ExternalRegisters &externalRegisters)
{
    // Equal sizes keep tree[root] in range below. Roots are paired by position, so their order
    // matters.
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
    // The uses of a label are not compared.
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
    // Indices below -1 stand for external registers: -2 selects entry 0 and -5 entry 3. With 6 in
    // entry 2, pattern index -4 becomes -(6 + 2) = -8, the value the use must hold. Indices from
    // -1 up are compared as they are.
    const int32_t index =
        pattern.Index < -1 ? -(externalRegisters.at(-pattern.Index - 2) + 2) : pattern.Index;
    // Requiring both nodes or neither makes the dereference of use.Node below valid.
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
    const Tree calleeTree = TreeBuilder::Build(callee->Blocks());
    if (!Matches(GetPatterns().IsLastWarpThread, calleeTree))
        return false;
    // Must precede the match, which resolves external uses through this entry. It stays set if the
    // match fails, and the next candidate to get this far overwrites it.
    externalRegisters[0] = static_cast<uint8_t>(calleeTree.front()->GetPd());
    if (!Matches(pattern, tree, externalRegisters))
        return false;
    // Done only after the full match, since a rejected function keeps its call and still needs the
    // callee.
    callee->RemoveCaller(function);
    return true;
}

const FunctionMatch::Patterns &FunctionMatch::GetPatterns()
{
    static const Patterns patterns;
    return patterns;
}

} // namespace Corvane::Graphics::Shader::Translation
