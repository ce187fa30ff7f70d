/*
 * Stores an instruction's operands and turns the record into SPIR-V words. A pooled record is
 * filled by Set and then AddOperand or AddOperands, and read by Write, which asks the result type
 * and the operands to write themselves in turn. Equality and hashing follow the same operand list
 * and come in two forms, with the id and without it, the latter for finding duplicate
 * declarations.
 */
#include "Vantor/Instruction.h"

#include "Vantor/DeterministicHashCode.h"
#include "Vantor/InvalidOperationException.h"
#include "Vantor/WordWriter.h"

#include <algorithm>
#include <string>

namespace Vantor
{

void InstructionOperands::Add(IOperand *operand)
{
    if (static_cast<size_t>(count_) < InlineCount) {
        inline_[count_] = operand;
    } else {
        // The sixth operand first copies the five inline ones over, so the list stays in one
        // contiguous block; a full array then grows from 10 to 20 entries.
        if (static_cast<size_t>(count_) == InlineCount) {
            overflow_.reserve(FirstArrayLength);
            overflow_.assign(inline_.begin(), inline_.end());
        } else if (overflow_.size() == overflow_.capacity()) {
            overflow_.reserve(2 * overflow_.capacity());
        }
        overflow_.push_back(operand);
    }
    ++count_;
}

void InstructionOperands::Clear()
{
    inline_.fill(nullptr);
    // Swapping with an empty vector gives the memory back, which clear() would not, so a pooled
    // record does not keep a long list's array.
    std::vector<IOperand *>().swap(overflow_);
    count_ = 0;
}

std::span<IOperand *const> InstructionOperands::AsSpan() const
{
    // The span points into this object and holds until the next Add or Clear.
    if (static_cast<size_t>(count_) > InlineCount)
        return overflow_;
    return std::span(inline_.data(), count_);
}

void Instruction::Set(Op opcode, int32_t id, Instruction *resultType)
{
    opcode_ = opcode;
    id_ = id;
    resultType_ = resultType;
    operands_.Clear();
}

void Instruction::AddOperand(IOperand *operand)
{
    operands_.Add(operand);
}

void Instruction::AddOperands(std::span<Instruction *const> operands)
{
    for (Instruction *operand : operands)
        operands_.Add(operand);
}

uint16_t Instruction::GetTotalWordCount() const
{
    return static_cast<uint16_t>(CountWords());
}

void Instruction::Write(WordWriter &writer) const
{
    const uint32_t wordCount = CountWords();
    // The first word holds the count in 16 bits; a longer instruction cannot be encoded.
    if (wordCount > MaxWordCount)
        throw InvalidOperationException("An instruction of opcode \"" +
                                        std::to_string(static_cast<uint32_t>(opcode_)) +
                                        "\" needs " + std::to_string(wordCount) +
                                        " words, more than the 65535 one instruction can hold.");
    // OpTypeInt, opcode 21, with an id and two literals takes 1 + 1 + 2 = 4 words, so its first
    // word is 0x00040015.
    writer.WriteWord((static_cast<uint32_t>(opcode_) & 0xFFFF) | (wordCount << 16));
    if (resultType_)
        resultType_->WriteOperand(writer);
    if (id_ != InvalidId)
        writer.WriteWord(static_cast<uint32_t>(id_));
    for (const IOperand *operand : GetOperands())
        operand->WriteOperand(writer);
}

void Instruction::WriteOperand(WordWriter &writer) const
{
    // Ids are read when writing, so an instruction may get its id after it was added as an
    // operand, but must have it by now.
    if (id_ == InvalidId) {
        const char *operation = nullptr;
        if (opcode_ == Op::OpVariable)
            operation = "AddLocalVariable or AddGlobalVariable";
        else if (opcode_ == Op::OpLabel)
            operation = "AddLabel";
        else
            throw InvalidOperationException("Internal error");
        throw InvalidOperationException(
            std::string("Id wasn't bound to the module, please make sure to call ") + operation);
    }
    writer.WriteWord(static_cast<uint32_t>(id_));
}

bool Instruction::Equals(const IOperand &other) const
{
    if (other.GetOperandType() != OperandType::Instruction)
        return false;
    const auto &instruction = static_cast<const Instruction &>(other);
    if (id_ != instruction.id_)
        return false;
    if (!resultType_ || !instruction.resultType_) {
        // With at least one side null, the pointers match just when both are null.
        if (resultType_ != instruction.resultType_)
            return false;
    } else if (!resultType_->Equals(*instruction.resultType_)) {
        return false;
    }
    return EqualsContent(instruction);
}

uint32_t Instruction::GetHashCode() const
{
    return DeterministicHashCode::Combine(
        {static_cast<uint32_t>(opcode_), static_cast<uint32_t>(id_),
         resultType_ ? resultType_->GetHashCode() : 0, GetHashCodeContent()});
}

bool Instruction::EqualsContent(const Instruction &other) const
{
    // The lengths are compared too, so a list that is a prefix of another is not equal to it.
    return std::ranges::equal(
        GetOperands(), other.GetOperands(),
        [](const IOperand *left, const IOperand *right) { return left->Equals(*right); });
}

bool Instruction::EqualsResultType(const Instruction &other) const
{
    if (!resultType_ || !other.resultType_)
        return resultType_ == other.resultType_;
    return resultType_->opcode_ == other.resultType_->opcode_ &&
           resultType_->EqualsContent(*other.resultType_);
}

uint32_t Instruction::GetHashCodeContent() const
{
    return DeterministicHashCode::OfOperands(GetOperands());
}

uint32_t Instruction::CountWords() const
{
    // Counted in 32 bits so that Write sees a total above 65535 instead of its low 16 bits.
    uint32_t count = 1;
    if (resultType_)
        ++count;
    if (id_ != InvalidId)
        ++count;
    for (const IOperand *operand : GetOperands())
        count += operand->GetWordCount();
    return count;
}

uint32_t Instruction::GetHashCodeResultType() const
{
    if (!resultType_)
        return 0;
    return DeterministicHashCode::Combine(
        {static_cast<uint32_t>(resultType_->opcode_), resultType_->GetHashCodeContent()});
}

} // namespace Vantor
