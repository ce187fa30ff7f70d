/*
 * Builds the one-line report text for a dropped instruction from its name, address and reason.
 */
#include "Corvane.Graphics.Shader/Translation/LostInstruction.h"

#include "Corvane.Graphics.Shader/Instructions/CodeLayout.h"

namespace Corvane::Graphics::Shader::Translation
{

using Instructions::CodeLayout;

std::string LostInstruction::Note() const
{
    // An unmatched word has no usable instruction name, so Op.Name is not read for it.
    const std::string name =
        Why == Reason::UnknownWord ? "???" : std::string(Decoders::ToString(Op.Name));
    std::string note = "Lost instruction " + name + " at " + CodeLayout::HexText(Op.Address, 6);
    switch (Why) {
    case Reason::NoTranslation:
        return note + ": it has no translation.";
    case Reason::UnknownWord:
        return note + ": the word " + CodeLayout::HexText(Op.Word, 16) + " matches no instruction.";
    case Reason::NoJumpTargets:
        return note + ": its jump targets were not found.";
    }
    // Reached when Why holds none of the three reasons, since each case returns.
    return note + ".";
}

} // namespace Corvane::Graphics::Shader::Translation
