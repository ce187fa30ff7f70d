// A decoded instruction that the translation drops: the program still translates, but runs
// without it, so the job's report names it for the host to log.
#pragma once

#include <stdint.h>

#include <string>

#include "Corvane.Graphics.Shader/Decoders/InstOp.h"

namespace Corvane::Graphics::Shader::Translation
{

struct LostInstruction {
    enum class Reason : uint8_t {
        NoTranslation, // a form the translator recognises and translates to nothing
        UnknownWord,   // a word that matches no instruction form
        NoJumpTargets, // a BRX whose jump table was not found
    };

    Decoders::InstOp Op;
    Reason Why;

    // "Lost instruction PrmtR at 0x000010: it has no translation."; an unmatched word is named
    // "???".
    std::string Note() const;
};

} // namespace Corvane::Graphics::Shader::Translation
