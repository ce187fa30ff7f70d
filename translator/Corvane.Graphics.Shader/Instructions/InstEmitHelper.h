// Helpers of the emitters: half-precision pairs, predicate sources, destination writes and zero
// extension.
#pragma once

#include <stdint.h>

#include <array>

#include "Corvane.Graphics.Shader/Instructions/InstEnums.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

// A half pair: element 0 is the low half of a packed register (lane 0), element 1 the high
// half, each held as a single-precision float. Half arithmetic is done on pairs in single
// precision and packed back at the end.
using HalfPair = std::array<IntermediateRepresentation::Operand *, 2>;

class InstEmitHelper
{
  public:
    using Operand = IntermediateRepresentation::Operand;
    using EmitterContext = Translation::EmitterContext;

    InstEmitHelper() = delete;

    // The pair of two 10-bit immediates: sign, exponent and the top 4 mantissa bits of each
    // half, converted to single-precision constants at translation time.
    static HalfPair GetHalfSrc(EmitterContext &context, uint32_t low10, uint32_t high10);
    // The pair of the two halves of a 32-bit immediate, as single-precision constants.
    static HalfPair GetHalfSrc(EmitterContext &context, uint32_t imm32);
    // Each element made absolute and then negated, as asked; pair is changed and returned.
    static HalfPair &FPAbsNeg(EmitterContext &context, HalfPair &pair, bool absolute, bool negate);
    // source read as a pair; ArgumentException for a swizzle outside the enumeration.
    static HalfPair GetHalfUnpacked(EmitterContext &context, Operand *source, HalfSwizzle swizzle);
    // The word to write to register rd for pair; the merge formats keep the other half of rd.
    // ArgumentException for a format outside the enumeration.
    static Operand *GetHalfPacked(EmitterContext &context, OFmt format, const HalfPair &pair,
                                  int rd);

    // Predicate index, through BitwiseNot when invert is set.
    static Operand *GetPredicate(EmitterContext &context, int index, bool invert);
    // Writes value to register rd, or a double to rd (low word) and rd | 1 (high word).
    static void SetDest(EmitterContext &context, Operand *value, int rd, bool isFP64);
    // The low size bits of value (size taken modulo 32, so 32 keeps them all).
    static Operand *ZeroExtendTo32(EmitterContext &context, Operand *value, int size);
};

} // namespace Corvane::Graphics::Shader::Instructions
