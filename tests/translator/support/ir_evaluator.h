// Runs the straight-line integer IR of one invocation on the CPU: registers, predicates and
// condition flags in, their values out. It stands in for the GPU until the emitted programs
// run through the SPIR-V generator; host shifts by 32 or more, which SPIR-V leaves undefined,
// give a marker value so that a result that depends on one shows.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::Testing
{

// Executes a list of operations in order on values held as raw 32-bit words, with wraparound
// arithmetic. A caller sets Registers, Predicates and Flags, calls Run and reads the results from
// the same arrays; Reset belongs between unrelated programs, because state otherwise carries over
// from one Run to the next. For an operation that yields a value, Execute gathers the sources
// through Read, computes one word in its switch and stores it through Write. Source operand types
// and instructions without a case raise a runtime_error, so a gap in the model stops the run.
class IrEvaluator
{
  public:
    using Operand = IntermediateRepresentation::Operand;
    using Operation = IntermediateRepresentation::Operation;

    // An ordinary word once produced: later operations compute with it, and a ConditionalSelect
    // that picks its other source drops it. A program may therefore compute an oversized shift and
    // discard it, which an exception here would forbid.
    static constexpr uint32_t UndefinedShift = 0xBAADF00Du;

    std::array<uint32_t, 256> Registers{};
    std::array<bool, 8> Predicates{};
    std::array<bool, 4> Flags{};

    // Clears every register and local, keeping the locals' storage: a test that runs one
    // program over thousands of inputs allocates nothing per run.
    void Reset()
    {
        Registers.fill(0);
        Predicates.fill(false);
        Flags.fill(false);
        // Locals are matched by operand address, so an entry left from an earlier program could
        // answer for a new operand allocated at the same address.
        locals_.clear();
    }

    void Run(const std::vector<Operation *> &operations)
    {
        for (Operation *operation : operations) {
            Execute(*operation);
        }
    }

  private:
    using Instruction = IntermediateRepresentation::Instruction;

    // True is all ones, not 1, so that bitwise operations double as logical ones: BitwiseNot turns
    // 0xFFFFFFFF into 0, whereas ~1 would still be nonzero.
    static uint32_t Bool(bool value) { return value ? 0xFFFFFFFFu : 0; }
    static int32_t S(uint32_t value) { return static_cast<int32_t>(value); }

    static uint32_t ShiftLeft(uint32_t value, uint32_t shift)
    {
        return shift >= 32 ? UndefinedShift : value << shift;
    }
    static uint32_t ShiftRightU(uint32_t value, uint32_t shift)
    {
        return shift >= 32 ? UndefinedShift : value >> shift;
    }
    // The shift runs on the signed value and so copies the sign bit downwards: 0x80000000 by 4
    // gives 0xF8000000, where ShiftRightU gives 0x08000000.
    static uint32_t ShiftRightS(uint32_t value, uint32_t shift)
    {
        return shift >= 32 ? UndefinedShift : static_cast<uint32_t>(S(value) >> shift);
    }
    // The low `bits` bits set: 8 gives 0xFF and 0 gives 0. A width of 32 or more needs its own
    // case because shifting 1u by 32 is undefined in C++.
    static uint32_t FieldMask(uint32_t bits) { return bits >= 32 ? ~0u : (1u << bits) - 1; }

    // Brings each readable operand to one word. A register type without a case leaves both
    // switches and reaches the same throw as an unreadable operand type; an index beyond its array
    // throws from at().
    uint32_t Read(const Operand *operand) const
    {
        using IntermediateRepresentation::OperandType;
        switch (operand->Type()) {
        case OperandType::Constant:
            return static_cast<uint32_t>(operand->Value());
        case OperandType::LocalVariable:
            return Local(operand);
        case OperandType::Register: {
            const Decoders::Register reg = operand->GetRegister();
            switch (reg.Type) {
            case Decoders::RegisterType::GeneralPurpose:
                return Registers.at(reg.Index);
            case Decoders::RegisterType::Predicate:
                return Bool(Predicates.at(reg.Index));
            case Decoders::RegisterType::ConditionFlag:
                return Bool(Flags.at(reg.Index));
            }
            break;
        }
        default:
            break;
        }
        throw std::runtime_error("The evaluator cannot read an operand of type " +
                                 std::to_string(static_cast<int>(operand->Type())) + ".");
    }

    void Write(const Operand *operand, uint32_t value)
    {
        if (operand->Type() == IntermediateRepresentation::OperandType::LocalVariable) {
            SetLocal(operand, value);
            return;
        }
        const Decoders::Register reg = operand->GetRegister();
        switch (reg.Type) {
        case Decoders::RegisterType::GeneralPurpose:
            Registers.at(reg.Index) = value;
            break;
        case Decoders::RegisterType::Predicate:
            // Any nonzero word counts as true, so a predicate or flag does not keep the exact
            // word: writing 2 reads back as 0xFFFFFFFF.
            Predicates.at(reg.Index) = value != 0;
            break;
        case Decoders::RegisterType::ConditionFlag:
            Flags.at(reg.Index) = value != 0;
            break;
        }
    }

    void Execute(const Operation &operation)
    {
        // Bits outside Mask are dropped before the switch, so they have no say in which case runs.
        const auto inst = static_cast<Instruction>(static_cast<uint32_t>(operation.Inst) &
                                                   static_cast<uint32_t>(Instruction::Mask));
        // Both are passed over without touching their operands. Return does not end the run: Run
        // goes on with whatever follows it in the list.
        if (inst == Instruction::MarkLabel || inst == Instruction::Return) {
            return;
        }
        // Sources are read before the result is written, so an operation may use its destination
        // as a source. Absent sources stay 0, and those past the fourth are not read.
        std::array<uint32_t, 4> v{};
        for (int i = 0; i < operation.SourcesCount() && i < 4; i++) {
            v[i] = Read(operation.GetSource(i));
        }
        const uint32_t a = v[0], b = v[1], c = v[2], d = v[3];
        uint32_t r;
        switch (inst) {
        case Instruction::Copy:
            r = a;
            break;
        case Instruction::Add:
            r = a + b;
            break;
        case Instruction::Subtract:
            r = a - b;
            break;
        case Instruction::Negate:
            r = 0u - a;
            break;
        case Instruction::Absolute:
            // Negating as unsigned avoids signed overflow: 0x80000000 has no positive counterpart
            // and comes back unchanged.
            r = S(a) < 0 ? 0u - a : a;
            break;
        case Instruction::Multiply:
            r = a * b;
            break;
        case Instruction::MultiplyHighS32:
            // The product needs 64 bits before its upper half is taken. For 0xFFFFFFFF and 2 the
            // signed form computes -2 and yields 0xFFFFFFFF; the unsigned form below yields 1.
            r = static_cast<uint32_t>(static_cast<uint64_t>(int64_t{S(a)} * S(b)) >> 32);
            break;
        case Instruction::MultiplyHighU32:
            r = static_cast<uint32_t>(uint64_t{a} * b >> 32);
            break;
        case Instruction::ShiftLeft:
            r = ShiftLeft(a, b);
            break;
        case Instruction::ShiftRightU32:
            r = ShiftRightU(a, b);
            break;
        case Instruction::ShiftRightS32:
            r = ShiftRightS(a, b);
            break;
        case Instruction::BitwiseAnd:
            r = a & b;
            break;
        case Instruction::BitwiseOr:
            r = a | b;
            break;
        case Instruction::BitwiseExclusiveOr:
            r = a ^ b;
            break;
        case Instruction::BitwiseNot:
            r = ~a;
            break;
        case Instruction::BitfieldReverse: {
            r = 0;
            for (int i = 0; i < 32; i++) {
                // Bit i moves to bit 31 - i, so 1 becomes 0x80000000.
                r |= (a >> i & 1) << (31 - i);
            }
            break;
        }
        case Instruction::BitfieldExtractU32:
            // b is the offset and c the width: 0xABCD with offset 4 and width 8 gives 0xBC.
            r = b >= 32 ? 0 : (a >> b) & FieldMask(c);
            break;
        case Instruction::BitfieldExtractS32: {
            const uint32_t field = (a >> b) & FieldMask(c);
            // The top bit of the field decides the extension. Width 0 has no such bit, and a width
            // of 32 or more leaves nothing above the field to fill, so both count as unsigned.
            const uint32_t sign = c == 0 || c >= 32 ? 0 : field >> (c - 1) & 1;
            // For the field 0xBC of width 8, bit 7 is set and the result is 0xFFFFFFBC.
            r = sign != 0 ? field | ~FieldMask(c) : field;
            break;
        }
        case Instruction::BitfieldInsert: {
            // c is the offset and d the width. Inserting 5 into 0xAAAAAAAA at offset 4, width 4,
            // gives mask 0xF0 and result 0xAAAAAA5A; bits of b beyond the width are masked away.
            const uint32_t mask = FieldMask(d) << c;
            r = (a & ~mask) | ((b << c) & mask);
            break;
        }
        case Instruction::CompareEqual:
            r = Bool(a == b);
            break;
        case Instruction::CompareNotEqual:
            r = Bool(a != b);
            break;
        case Instruction::CompareLess:
            r = Bool(S(a) < S(b));
            break;
        case Instruction::CompareLessOrEqual:
            r = Bool(S(a) <= S(b));
            break;
        case Instruction::CompareGreater:
            r = Bool(S(a) > S(b));
            break;
        case Instruction::CompareGreaterOrEqual:
            r = Bool(S(a) >= S(b));
            break;
        case Instruction::CompareLessU32:
            r = Bool(a < b);
            break;
        case Instruction::CompareLessOrEqualU32:
            r = Bool(a <= b);
            break;
        case Instruction::CompareGreaterU32:
            r = Bool(a > b);
            break;
        case Instruction::CompareGreaterOrEqualU32:
            r = Bool(a >= b);
            break;
        case Instruction::ConditionalSelect:
            // Both candidates have been read by now, so even the one not chosen must be a defined
            // local.
            r = a != 0 ? b : c;
            break;
        case Instruction::Minimum:
            r = S(a) < S(b) ? a : b;
            break;
        case Instruction::Maximum:
            r = S(a) > S(b) ? a : b;
            break;
        case Instruction::MinimumU32:
            r = a < b ? a : b;
            break;
        case Instruction::MaximumU32:
            r = a > b ? a : b;
            break;
        default:
            throw std::runtime_error("The evaluator has no model of instruction " +
                                     std::to_string(static_cast<int>(inst)) + ".");
        }
        // Reached only with r assigned, since the default case throws.
        Write(operation.Dest(), r);
    }

    // A program has a handful of locals: a flat list searched from the start is cheaper than a
    // hash map, above all in the sanitizer builds, where every node allocation is costly.
    uint32_t Local(const Operand *operand) const
    {
        for (const auto &[local, value] : locals_) {
            if (local == operand) {
                return value;
            }
        }
        // Throwing here exposes a program that uses a local too early, which a default of 0 could
        // hide.
        throw std::runtime_error("The evaluator read a local variable before its definition.");
    }

    void SetLocal(const Operand *operand, uint32_t value)
    {
        for (auto &[local, held] : locals_) {
            if (local == operand) {
                held = value;
                return;
            }
        }
        locals_.emplace_back(operand, value);
    }

    // Keys are operand addresses, not contents: two operand objects count as two locals, and
    // SetLocal keeps one entry per address.
    std::vector<std::pair<const Operand *, uint32_t>> locals_;
};

} // namespace Corvane::Graphics::Shader::Testing
