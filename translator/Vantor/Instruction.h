// One SPIR-V instruction record: opcode, result type, result id and operands. Records come from
// a module's instruction pool; an instruction used as another one's operand stands for its id.
#pragma once

#include "Vantor/IOperand.h"
#include "Vantor/Spirv.h"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace Vantor
{

// An operand list that holds up to five operands inline and moves to an array of its own, 10
// entries long and doubled when full, from the sixth on.
class InstructionOperands
{
  public:
    void Add(IOperand *operand);
    void Clear();
    std::span<IOperand *const> AsSpan() const;

  private:
    static constexpr size_t InlineCount = 5;
    static constexpr size_t FirstArrayLength = 10;

    std::array<IOperand *, InlineCount> inline_{};
    std::vector<IOperand *> overflow_; // the list while it holds more than five operands
    int32_t count_ = 0;
};

class Instruction final : public IOperand
{
  public:
    static constexpr int32_t InvalidId = -1;

    Instruction() = default;
    Instruction(const Instruction &) = delete;
    Instruction &operator=(const Instruction &) = delete;

    // Re-initialises a pooled record: the three values, and no operands.
    void Set(Op opcode, int32_t id = InvalidId, Instruction *resultType = nullptr);
    void SetId(int32_t id) { id_ = id; }
    void AddOperand(IOperand *operand);
    void AddOperands(std::span<Instruction *const> operands);

    Op GetOpcode() const { return opcode_; }
    // The result id, InvalidId while the instruction has none.
    int32_t GetId() const { return id_; }
    Instruction *GetResultType() const { return resultType_; }
    std::span<IOperand *const> GetOperands() const { return operands_.AsSpan(); }

    // The opcode word, the result type and id when present, and every operand's words; kept in
    // 16 bits as the first word has it.
    uint16_t GetTotalWordCount() const;
    // The whole instruction: opcode | word count << 16, result type id, result id, operands.
    // Throws InvalidOperationException for an instruction of more than 65535 words, which the
    // first word cannot count.
    void Write(WordWriter &writer) const;

    OperandType GetOperandType() const override { return OperandType::Instruction; }
    uint16_t GetWordCount() const override { return 1; }
    // The result id. Throws InvalidOperationException while the instruction has none, naming
    // the builder operation that gives variables and labels their ids.
    void WriteOperand(WordWriter &writer) const override;
    // Equal ids, equal result types (both absent, or equal by this rule) and equal operand
    // lists; the opcode is not compared.
    bool Equals(const IOperand &other) const override;
    uint32_t GetHashCode() const override;

    // The same number of operands, each equal to the other's at the same position.
    bool EqualsContent(const Instruction &other) const;
    // Result types with the same opcode and equal contents, whatever their ids.
    bool EqualsResultType(const Instruction &other) const;
    uint32_t GetHashCodeContent() const;
    uint32_t GetHashCodeResultType() const;

  private:
    static constexpr uint32_t MaxWordCount = 0xFFFF;

    uint32_t CountWords() const;

    Instruction *resultType_ = nullptr;
    Op opcode_ = Op::OpName;
    int32_t id_ = InvalidId;
    InstructionOperands operands_;
};

// Hash and equality of instruction records by id and content, for sets and maps in which two
// records of one deduplicated declaration must count as the same instruction.
struct InstructionHash {
    size_t operator()(const Instruction *instruction) const { return instruction->GetHashCode(); }
};

struct InstructionEqual {
    bool operator()(const Instruction *left, const Instruction *right) const
    {
        return left->Equals(*right);
    }
};

} // namespace Vantor
