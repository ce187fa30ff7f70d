// The names of the Maxwell instructions.
#pragma once

#include <cstdint>
#include <string_view>

namespace Corvane::Graphics::Shader::Decoders
{

// One name per instruction; its forms (register, immediate, constant-buffer operands) share it.
// Invalid names a word that matches no table entry; Shf_2 to Shf_4 are names no entry uses.
enum class InstName : uint8_t {
#define ZYQ_INST_NAME(name) name,
#include "Corvane.Graphics.Shader/Decoders/InstName.def"
#undef ZYQ_INST_NAME
};

inline constexpr int InstNameCount = static_cast<int>(InstName::Xmad) + 1;
static_assert(InstNameCount == 181);

// The member's name ("Ffma"), or "" for a value outside the enumeration.
std::string_view ToString(InstName name);

} // namespace Corvane::Graphics::Shader::Decoders
