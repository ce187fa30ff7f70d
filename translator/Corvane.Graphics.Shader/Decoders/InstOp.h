// One decoded Maxwell instruction: where it is, its word, and what the instruction table knows
// of it.
#pragma once

#include "Corvane.Graphics.Shader/Decoders/InstForm.h"
#include "Corvane.Graphics.Shader/Decoders/InstName.h"
#include "Corvane.Graphics.Shader/Decoders/InstProps.h"

#include <cstdint>
#include <string>

namespace Corvane::Graphics::Shader::Translation
{
class EmitterContext;
}

namespace Corvane::Graphics::Shader::Decoders
{

// Turns the context's current instruction into intermediate representation.
using InstEmitter = void (*)(Translation::EmitterContext &context);

// A small value, copied freely. An unmatched word has no emitter, no properties, the name
// Invalid and the form Invalid.
struct InstOp {
    InstEmitter Emitter = nullptr;
    uint64_t Address = 0; // byte address, relative to the start of the decoded code
    uint64_t Word = 0;
    InstProps Props = InstProps::None;
    InstName Name = InstName::Invalid;
    InstForm Form = InstForm::Invalid; // which field record reads the word

    // The target of a branch-like instruction (BRA, BRX, CAL, SSY, PBK, PCNT): the address of
    // the next instruction plus the signed 24-bit offset of bits 20-43, wrapping in 64 bits.
    uint64_t GetAbsoluteAddress() const;

    // The instruction by its name and address, for messages: "The instruction "Kil" at
    // "0x000010"", or "???" for the name of an unmatched word.
    std::string Describe() const;
};

} // namespace Corvane::Graphics::Shader::Decoders
