#include "Corvane.Graphics.Shader/Decoders/InstOp.h"

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/CodeLayout.h"

namespace Corvane::Graphics::Shader::Decoders
{

uint64_t InstOp::GetAbsoluteAddress() const
{
    // Bits 20-43 moved to the top of the word and shifted back arithmetically: sign bit 43.
    const int64_t offset = static_cast<int64_t>(Word << 20) >> 40;
    return Address + 8 + static_cast<uint64_t>(offset);
}

std::string InstOp::Describe() const
{
    const std::string_view name = Emitter != nullptr ? ToString(Name) : "???";
    return "The instruction " + TranslatorException::Quote(name) + " at " +
           TranslatorException::Quote(Instructions::CodeLayout::HexText(Address, 6));
}

} // namespace Corvane::Graphics::Shader::Decoders
