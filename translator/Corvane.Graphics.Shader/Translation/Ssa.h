// Static single assignment form: guest registers become local variables and phi nodes.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Register.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"

namespace Corvane::Graphics::Shader::Translation
{

class Ssa
{
  public:
    // General-purpose registers 0-254, predicates 0-6 and condition flags 0-3 each have a key.
    static constexpr int RegisterKeyCount = 266;

    Ssa() = delete;

    // Rewrites a function so that every register written becomes a fresh local variable, every
    // register read the local that reaches it, with phi nodes where definitions from different
    // paths meet. A register read on a path without a definition becomes an undefined operand.
    // blocks are a control-flow graph's blocks with their immediate dominators and dominance
    // frontiers found. Every walk is iterative, so deep control flow needs no deep stack.
    // Phis go first in their blocks and operands are replaced in place: keeps the blocks, their
    // order and edges, the dominators and the dominance frontiers; afterwards every local has
    // its def-use links (its assigning node and its users).
    static void Rename(const std::vector<IntermediateRepresentation::BasicBlock *> &blocks);

    // The numbering the renaming keeps its state per register by, shared with its helpers in
    // Ssa.cpp. The key of reg: the index for a general-purpose register, 255 + index for a
    // predicate, 262 + index for a condition flag. A register without a key (the zero register, the
    // always-true predicate, an index out of range) raises ArgumentOutOfRangeException.
    static int GetKeyFromRegister(Decoders::Register reg);
    // The register of a key from 0 to 265; ArgumentOutOfRangeException for any other.
    static Decoders::Register GetRegisterFromKey(int key);
};

} // namespace Corvane::Graphics::Shader::Translation
