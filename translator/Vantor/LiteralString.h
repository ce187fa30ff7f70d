// A literal string operand: its bytes, then one to four zero bytes, so that it is NUL-terminated
// and fills whole words.
#pragma once

#include "Vantor/IOperand.h"

#include <string>

namespace Vantor
{

class LiteralString final : public IOperand
{
  public:
    explicit LiteralString(std::string text);

    const std::string &GetText() const { return text_; }

    OperandType GetOperandType() const override { return OperandType::String; }
    uint16_t GetWordCount() const override;
    void WriteOperand(WordWriter &writer) const override;
    // The same text, byte for byte.
    bool Equals(const IOperand &other) const override;
    uint32_t GetHashCode() const override;

  private:
    std::string text_;
};

} // namespace Vantor
