// The Maxwell instruction forms: one per emitter and field record, named after the
// instruction and how its operand B is given (FaddR, FaddI, FaddC, Fadd32i).
#pragma once

#include <cstdint>
#include <string_view>

namespace Corvane::Graphics::Shader::Decoders
{

// Invalid is the form of a word that matches no table entry.
enum class InstForm : uint16_t {
    Invalid,
#define ZYQ_INST(form, name, operands, props, bits) form,
#define ZYQ_INST_PATTERN(form, name, operands, props, bits)
#include "Corvane.Graphics.Shader/Decoders/InstTable.def"
#undef ZYQ_INST
#undef ZYQ_INST_PATTERN
    Count
};

inline constexpr int InstFormCount = static_cast<int>(InstForm::Count);

// How operand B of a form is given, as its name's suffix tells.
enum class OperandForm : uint8_t {
    None,  // no operand B, or one the form's own fields describe
    R,     // register (bits 20-27)
    I,     // 20-bit immediate (bits 20-38, bit 56)
    C,     // constant-buffer word (slot bits 34-38, word offset bits 20-33)
    Rc,    // register (bits 39-46), operand C from a constant buffer
    Imm32, // 32-bit immediate (bits 20-51)
};

// The member's name ("FaddR"), or "" for a value outside the enumeration.
std::string_view ToString(InstForm form);

} // namespace Corvane::Graphics::Shader::Decoders
