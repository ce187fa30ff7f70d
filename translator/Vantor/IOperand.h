// What can stand in an instruction's operand list: another instruction (written as its id), a
// literal number or a literal string.
#pragma once

#include <cstdint>

namespace Vantor
{

class WordWriter;

enum class OperandType : int32_t {
    Invalid = 0,
    Number = 1,
    String = 2,
    Instruction = 3,
};

class IOperand
{
  public:
    virtual ~IOperand() = default;

    virtual OperandType GetOperandType() const = 0;
    // The words the operand takes in an instruction.
    virtual uint16_t GetWordCount() const = 0;
    virtual void WriteOperand(WordWriter &writer) const = 0;
    // Operands of different kinds are never equal; each kind says when two of it are.
    virtual bool Equals(const IOperand &other) const = 0;
    // Equal operands have equal hashes; the value only places entries in dictionaries.
    virtual uint32_t GetHashCode() const = 0;

  protected:
    IOperand() = default;
    IOperand(const IOperand &) = default;
    IOperand &operator=(const IOperand &) = default;
};

} // namespace Vantor
