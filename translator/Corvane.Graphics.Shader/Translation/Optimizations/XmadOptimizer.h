// Recognition of 32-bit integer products that guest code builds from 16-bit XMAD steps.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

// Runs first in the optimiser, before copy propagation, so the matchers look through copies
// (Copy, or Add of 0). They only read the IR; a missing assigning node or another instruction
// is simply no match. A recognised sum is replaced in its block: keeps the def-use links (the
// sum's destination is assigned by its replacement), the blocks, their order and edges, and
// the dominators and dominance frontiers.
class XmadOptimizer
{
  public:
    using BasicBlock = IntermediateRepresentation::BasicBlock;
    using Instruction = IntermediateRepresentation::Instruction;
    using Operand = IntermediateRepresentation::Operand;
    using Operation = IntermediateRepresentation::Operation;

    XmadOptimizer() = delete;

    // Replaces each recognised sum in block by a Multiply (and an Add of its addend); the
    // partial products are left for dead-code removal.
    static void RunPass(BasicBlock *block);

  private:
    // A product x * y found in an operand of the sequence; addend is null without one.
    struct Match {
        Operand *X = nullptr;
        Operand *Y = nullptr;
        Operand *Addend = nullptr;
    };

    // lo(x)*lo(y) + ((lo(x)*hi(y)) << 16) + ((hi(x)*lo(y)) << 16) [+ addend].
    static bool TryMatchXmad32x32Pattern(const Operation *operation, Match &match);
    // lo(x)*lo(y) + ((hi(x)*lo(y)) << 16) [+ addend], y a 16-bit constant.
    static bool TryMatchXmad32x16Pattern(const Operation *operation, Match &match);
    static bool TryMatchLowTimesLow(const Operation *operation, Match &match);
    static bool TryMatchLowTimesHigh(const Operation *operation, const Operand *x,
                                     const Operand *y);
    static bool TryMatchHighTimesHigh(const Operation *operation, const Operand *x,
                                      const Operand *merge);
    static bool TryMatchHighTimesLow(const Operation *operation, const Operand *x,
                                     const Operand *y);

    // The source of v AND 0xFFFF, or null.
    static Operand *GetMasked16Source(const Operand *v);
    // The source of v shifted by 16 with inst (ShiftLeft or ShiftRightU32), or null.
    static Operand *GetShifted16Source(const Operand *v, Instruction inst);
    static Operand *GetCopySource(Operand *v);
    static bool IsCopy(const Operation *operation);
    // The operation that assigns v when its instruction is inst and it has two sources.
    static const Operation *AssignedBy(const Operand *v, Instruction inst);
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
