// The form of the GLSL expression of an IR instruction.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/EnumFlags.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

// The arity (number of operands) in the low byte, then the kind bits: an operator, a function
// call, an atomic call on a memory location, or an instruction with a writer of its own.
enum class InstType : uint32_t {
    None = 0,
    ArityMask = 0xFF,
    Commutative = 0x100,
    Op = 0x200,
    Call = 0x400,
    Atomic = 0x800,
    Special = 0x1000,

    OpNullary = Op | 0,
    OpUnary = Op | 1,
    OpBinary = Op | 2,
    OpBinaryCom = Op | 2 | Commutative,
    OpTernary = Op | 3,

    CallNullary = Call | 0,
    CallUnary = Call | 1,
    CallBinary = Call | 2,
    CallTernary = Call | 3,
    CallQuaternary = Call | 4,

    AtomicBinary = Call | Atomic | 3,
    AtomicTernary = Call | Atomic | 4,
};
CORVANE_FLAG_OPERATORS(InstType)

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
