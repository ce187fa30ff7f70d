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
