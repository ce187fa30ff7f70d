// The form of the GLSL text of an instruction: the arity in the low byte and kind bits above.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/EnumFlags.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

enum class InstType : int32_t {
    None = 0,
    OpNullary = 0x200,
    OpUnary = 0x201,
    OpBinary = 0x202,
    OpBinaryCom = 0x302,
    OpTernary = 0x203,
    CallNullary = 0x400,
    CallUnary = 0x401,
    CallBinary = 0x402,
    CallTernary = 0x403,
    CallQuaternary = 0x404,
    AtomicBinary = 0xC03,
    AtomicTernary = 0xC04,

    // The number of operands.
    ArityMask = 0xFF,
    Commutative = 0x100,
    Op = 0x200,
    Call = 0x400,
    Atomic = 0x800,
    // Written by a writer of its own.
    Special = 0x1000,
};
CORVANE_FLAG_OPERATORS(InstType)

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
