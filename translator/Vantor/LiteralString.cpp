/*
 * Packs text into whole words, and compares and hashes it by its bytes.
 */
#include "Vantor/LiteralString.h"

#include "Vantor/DeterministicHashCode.h"
#include "Vantor/WordWriter.h"

#include <utility>

namespace Vantor
{

LiteralString::LiteralString(std::string text) : text_(std::move(text)) {}

uint16_t LiteralString::GetWordCount() const
{
    // The + 1 leaves room for the terminator: "abc" takes 3 / 4 + 1 = 1 word, "main" 4 / 4 + 1 =
    // 2.
    return static_cast<uint16_t>(text_.size() / 4 + 1);
}

void LiteralString::WriteOperand(WordWriter &writer) const
{
    // The padding is 1 byte for length 3 and 4 bytes for length 4.
    writer.WriteBytes(text_, 4 - text_.size() % 4);
}

bool LiteralString::Equals(const IOperand &other) const
{
    return other.GetOperandType() == OperandType::String &&
           static_cast<const LiteralString &>(other).text_ == text_;
}

uint32_t LiteralString::GetHashCode() const
{
    return DeterministicHashCode::Combine({2, DeterministicHashCode::OfString(text_)});
}

} // namespace Vantor
