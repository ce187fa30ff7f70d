// Removal of algebraic identities from integer operations, and of branches that lead where
// control would go anyway.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

// Rewrites an operation in place into a Copy where its result is one of its sources or a
// constant (a swap by three xors turns the two xors before it into copies as well). Float
// operations are never touched: x * 1.0 may differ from x for NaNs and denormals. Keeps the def-use
// links (the operation leaves its old sources' users), the blocks, their order and edges, and the
// dominators and dominance frontiers.
class Simplification
{
  public:
    using Operand = IntermediateRepresentation::Operand;
    using Operation = IntermediateRepresentation::Operation;

    Simplification() = delete;

    static void RunPass(Operation *operation);

  private:
    static void TryEliminateBitwiseAnd(Operation *operation);
    static void TryEliminateBitwiseOr(Operation *operation);
    // t = a ^ b, u = t ^ b, v = t ^ u becomes t = b, u = a, v = t.
    static bool TryEliminateXorSwap(Operation *operation);
    static void TryEliminateBinaryOpCommutative(Operation *operation, int32_t c);
    static void TryEliminateCompareNotEqual(Operation *operation);
    static void TryEliminateConditionalSelect(Operation *operation);
    // Source 1 is the constant c: the operation becomes a copy of source 0.
    static void TryEliminateRightIdentity(Operation *operation, int32_t c);
    static bool IsConstEqual(const Operand *operand, int32_t c);
    // The operation that assigns operand, or null.
    static Operation *AssigningOperation(const Operand *operand);
};

// Drops a block's final branch when the first non-empty block it falls through to begins with
// an unconditional branch to the same label. Keeps the blocks and their order, and the
// predecessor lists (the block leaves its old target's); invalidates the dominator tree and
// the dominance frontiers, which the dropped edge may change and which are not recomputed.
// The branch operation itself stays for the caller to remove, so its def-use links are the
// caller's to drop.
class BranchElimination
{
  public:
    using BasicBlock = IntermediateRepresentation::BasicBlock;
    using Operation = IntermediateRepresentation::Operation;

    BranchElimination() = delete;

    // True when the block's branch was redundant and has been unlinked from the graph; the
    // caller removes the block's last node.
    static bool RunPass(BasicBlock *block);

  private:
    static bool IsRedundantBranch(const Operation *current, const BasicBlock *next);
    // The first block with nodes on the fall-through path after block, or null. An empty
    // block with a branch target raises InvalidOperationException.
    static BasicBlock *Next(const BasicBlock *block);
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
