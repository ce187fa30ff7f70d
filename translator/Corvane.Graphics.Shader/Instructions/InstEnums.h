// The enumerated fields of instruction words that the emitter helpers interpret; the values are
// the encodings.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader::Instructions
{

// The destination format of integer conversions.
enum class IDstFmt : int32_t {
    U16 = 1,
    U32 = 2,
    U64 = 3,
    S16 = 5,
    S32 = 6,
    S64 = 7,
};

// The source or destination format of integer conversions between sub-word types.
enum class ISrcDstFmt : int32_t {
    U8 = 0,
    U16 = 1,
    U32 = 2,
    S8 = 4,
    S16 = 5,
    S32 = 6,
};

// How a predicate result combines with a source predicate.
enum class BoolOp : int32_t {
    And = 0,
    Or = 1,
    Xor = 2,
    None = 3,
};

// How a source register is read as a pair of halves.
enum class HalfSwizzle : int32_t {
    F16 = 0,
    F32 = 1,
    H0H0 = 2,
    H1H1 = 3,
};

// How a result pair of halves is written.
enum class OFmt : int32_t {
    F16 = 0,
    F32 = 1,
    MrgH0 = 2,
    MrgH1 = 3,
};

// The float comparisons; 9-14 are 1-6 that also hold when an operand is a NaN.
enum class FComp : int32_t {
    F = 0,
    Lt = 1,
    Eq = 2,
    Le = 3,
    Gt = 4,
    Ne = 5,
    Ge = 6,
    Num = 7,
    Nan = 8,
    Ltu = 9,
    Equ = 10,
    Leu = 11,
    Gtu = 12,
    Neu = 13,
    Geu = 14,
    T = 15,
};

// A float format of the float conversions; 0 is no format.
enum class DstFmt : int32_t {
    F16 = 1,
    F32 = 2,
    F64 = 3,
};

// The factor FMUL applies to operand A; 7 is no factor.
enum class MultiplyScale : int32_t {
    NoScale = 0,
    D2 = 1,
    D4 = 2,
    D8 = 3,
    M8 = 4,
    M4 = 5,
    M2 = 6,
};

// The operation of an atomic or a reduction.
enum class AtomOp : int32_t {
    Add = 0,
    Min = 1,
    Max = 2,
    Inc = 3,
    Dec = 4,
    And = 5,
    Or = 6,
    Xor = 7,
    Exch = 8,
    Safeadd = 9,
};

// The operand type of an atomic or a reduction.
enum class AtomSize : int32_t {
    U32 = 0,
    S32 = 1,
    U64 = 2,
    F32FtzRn = 3,
    F16x2FtzRn = 4,
    S64 = 5,
};

// A sub-word of a 32-bit register: unsigned bytes 0-3, unsigned halves 4-5, the whole word 6
// and 7, signed bytes 8-11, signed halves 12-13.
enum class VectorSelect : int32_t {
    U8B0 = 0,
    U8B1 = 1,
    U8B2 = 2,
    U8B3 = 3,
    U16H0 = 4,
    U16H1 = 5,
    U32 = 6,
    U32Alt = 7,
    S8B0 = 8,
    S8B1 = 9,
    S8B2 = 10,
    S8B3 = 11,
    S16H0 = 12,
    S16H1 = 13,
};

} // namespace Corvane::Graphics::Shader::Instructions
