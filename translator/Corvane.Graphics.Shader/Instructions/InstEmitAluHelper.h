// Helpers of the integer and predicate emitters: integer ranges, predicate combination,
// sub-word extension, condition-code flag writes, 64-bit negation and add with carry.
#pragma once

#include <stdint.h>

#include <utility>

#include "Corvane.Graphics.Shader/Instructions/InstEnums.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

// Condition codes live in the flag registers (0 zero, 1 sign, 2 carry, 3 overflow); booleans
// are -1 (true) and 0 (false).
class InstEmitAluHelper
{
  public:
    using Operand = IntermediateRepresentation::Operand;
    using EmitterContext = Translation::EmitterContext;

    InstEmitAluHelper() = delete;

    // The smallest and largest value of type; ArgumentException for U64, S64 and values outside
    // the enumeration.
    static int64_t GetIntMin(IDstFmt type);
    static int64_t GetIntMax(IDstFmt type);
    static int64_t GetIntMin(ISrcDstFmt type);
    static int64_t GetIntMax(ISrcDstFmt type);

    // a combined with b by op; a itself, with nothing emitted, for None.
    static Operand *GetPredLogicalOp(EmitterContext &context, BoolOp op, Operand *a, Operand *b);

    // The sub-word selector picks from value, zero- or sign-extended to 32 bits; the whole word
    // (and any value above 13) is value itself.
    static Operand *Extend(EmitterContext &context, Operand *value, VectorSelect selector);

    // With setCC, the zero and sign flags of the integer result; extended (.X) keeps the zero
    // flag only when the earlier words were zero too.
    static void SetZnFlags(EmitterContext &context, Operand *result, bool setCC,
                           bool extended = false);
    // With setCC, the zero and sign flags of the float result; a NaN clears both.
    static void SetFPZnFlags(EmitterContext &context, Operand *result, bool setCC,
                             IntermediateRepresentation::Instruction fpType =
                                 IntermediateRepresentation::Instruction::FP32);

    // The two's complement of the 64-bit value high:low, as (low, high).
    static std::pair<Operand *, Operand *> NegateLong(EmitterContext &context, Operand *low,
                                                      Operand *high);
    // a + b; carry gets the carry-out as the integer 1 or 0.
    static Operand *AddWithCarry(EmitterContext &context, Operand *a, Operand *b, Operand *&carry);
};

} // namespace Corvane::Graphics::Shader::Instructions
