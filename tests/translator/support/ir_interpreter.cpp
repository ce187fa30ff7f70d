/*
 * Interprets a whole function, following its branches from block to block until a Return gives the
 * result. Run walks the operations of a block, handles control flow and stores itself, and passes
 * the rest to Evaluate, whose result goes through Write. Values travel as raw 32-bit words, and
 * floats exist only inside a single operation. Locals and registers start empty on each run, while
 * Run leaves the memory that Memory addresses as it finds it. Reads of unwritten locals or
 * registers, shifts by 32 or more through Shift, and operations without a case throw instead of
 * yielding a value.
 */
#include "tests/translator/support/ir_interpreter.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"

namespace Corvane::Graphics::Shader::Testing
{

using IntermediateRepresentation::BasicBlock;
using IntermediateRepresentation::Function;
using IntermediateRepresentation::INode;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::StorageKind;
using IntermediateRepresentation::TextureOperation;

namespace
{

// Reinterprets the bits without converting the number: 0x3F800000 becomes 1.0f. U is the inverse.
float F(uint32_t bits)
{
    return std::bit_cast<float>(bits);
}

uint32_t U(float value)
{
    return std::bit_cast<uint32_t>(value);
}

// Being constexpr, it can form case labels from combined values such as Add | FP32, which need not
// be enumerators themselves.
constexpr uint32_t Code(Instruction inst)
{
    return static_cast<uint32_t>(inst);
}

uint32_t Bool(bool value)
{
    return value ? 0xFFFFFFFFu : 0;
}

// Passes on a valid amount and throws on the rest, as C++ leaves a 32-bit shift by 32 or more
// undefined.
uint32_t Shift(uint32_t amount)
{
    if (amount >= 32)
        throw std::runtime_error("shift by " + std::to_string(amount));
    return amount;
}

// Truncates toward zero and saturates, since a C++ cast of an out-of-range float is undefined:
// -2.7 gives -2, 3e9 gives 0x7FFFFFFF. NaN has to be caught first because it fails both range
// comparisons and would reach the cast.
uint32_t FloatToS32(float value)
{
    if (std::isnan(value))
        return 0;
    // The bound is 2^31 because float cannot hold 2147483647; the largest float below the bound is
    // 2147483520, which casts without overflow.
    if (value >= 2147483648.0f)
        return 0x7FFFFFFF;
    if (value < -2147483648.0f)
        return 0x80000000;
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

} // namespace

// Returns the first source of the Return reached, or nullopt when it has none. Writes to argument
// operands change the caller's vector in place. A function without blocks throws from at(0).
std::optional<uint32_t> IrInterpreter::Run(const Function &function,
                                           std::vector<uint32_t> &arguments)
{
    locals_.clear();
    registers_.clear();
    arguments_ = &arguments;
    int steps = 0;
    const BasicBlock *block = function.Blocks().at(0);
    while (block != nullptr) {
        // Falling through is the default; a taken branch only replaces next, and the rest of the
        // block still runs before control moves.
        const BasicBlock *next = block->Next();
        for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode()) {
            // The count spans the whole run, not one block, so a loop that never exits ends in an
            // exception.
            if (++steps > StepLimit)
                throw std::runtime_error("step limit reached");
            const Operation &operation = *node->AsOperation();
            Instruction inst = operation.Inst;
            if (inst == Instruction::Return) {
                if (operation.SourcesCount() == 0)
                    return std::nullopt;
                return Read(operation.GetSource(0));
            }
            if (inst == Instruction::Branch) {
                next = block->Branch();
            } else if (inst == Instruction::BranchIfTrue || inst == Instruction::BranchIfFalse) {
                bool condition = Read(operation.GetSource(0)) != 0;
                // Covers both forms: BranchIfTrue is taken on a nonzero word, and BranchIfFalse on
                // 0, where both sides of the comparison are false.
                if (condition == (inst == Instruction::BranchIfTrue))
                    next = block->Branch();
            } else if (inst == Instruction::Store) {
                // The value is the last source, however many address sources come before it.
                Memory(operation) = Read(operation.GetSource(operation.SourcesCount() - 1));
            } else {
                uint32_t value = Evaluate(operation);
                Write(operation.Dest(), value);
            }
        }
        block = next;
    }
    throw std::runtime_error("the function ended without a return");
}

uint32_t IrInterpreter::Read(const Operand *operand) const
{
    if (operand == nullptr)
        throw std::runtime_error("null operand");
    switch (operand->Type()) {
    case OperandType::Constant:
        return static_cast<uint32_t>(operand->Value());
    case OperandType::Argument:
        return arguments_->at(operand->Value());
    case OperandType::ConstantBuffer:
        return ConstantBufferWord(operand->GetCbufSlot(), operand->GetCbufOffset());
    case OperandType::LocalVariable: {
        // Locals are found by operand address, but registers by the operand's value, so separate
        // operand objects can name the same register.
        auto found = locals_.find(operand);
        if (found == locals_.end())
            throw std::runtime_error("local read before it was written");
        return found->second;
    }
    case OperandType::Register: {
        auto found = registers_.find(operand->Value());
        if (found == registers_.end())
            throw std::runtime_error("register read before it was written");
        return found->second;
    }
    default:
        throw std::runtime_error("operand of type " + MemberNames::Of(operand->Type()));
    }
}

void IrInterpreter::Write(const Operand *operand, uint32_t value)
{
    // An operation may have no destination. Its result is dropped, yet its effects, such as the
    // swap of an AtomicCompareAndSwap, have already happened in Evaluate.
    if (operand == nullptr)
        return;
    if (operand->Type() == OperandType::Argument)
        arguments_->at(operand->Value()) = value;
    else if (operand->Type() == OperandType::Register)
        registers_[operand->Value()] = value;
    else
        locals_[operand] = value;
}

// Returns a reference so that loads, stores and the atomic share one way of addressing. The
// storage kind decides which sources form the key; for a storage buffer they are sources 0 and 2.
uint32_t &IrInterpreter::Memory(const Operation &operation)
{
    int id = static_cast<int>(Read(operation.GetSource(0)));
    if (operation.StorageKind == StorageKind::SharedMemory)
        return SharedMemory[Read(operation.GetSource(1))];
    if (operation.StorageKind == StorageKind::StorageBuffer)
        return StorageBuffers[{id, Read(operation.GetSource(2))}];
    if (operation.StorageKind == StorageKind::LocalMemory) {
        // A store carries its value as an extra source, so the threshold is one higher: a store of
        // id and value, or a load of id alone, uses index 0, while one more source supplies the
        // index.
        const bool indexed =
            operation.SourcesCount() > (operation.Inst == Instruction::Store ? 2 : 1);
        return LocalMemory[{id, indexed ? Read(operation.GetSource(1)) : 0}];
    }
    throw std::runtime_error("memory of kind " + MemberNames::Of(operation.StorageKind));
}

uint32_t IrInterpreter::Evaluate(const Operation &operation)
{
    // Sources are read when a case asks for them, not up front, so a source that a case does not
    // use may be unreadable without causing an exception.
    auto src = [&](int index) { return Read(operation.GetSource(index)); };
    auto s32 = [&](int index) { return static_cast<int32_t>(src(index)); };
    auto f = [&](int index) { return F(src(index)); };

    // The full code is matched, type bits included, so Add and Add | FP32 are separate cases and
    // an unlisted combination throws.
    switch (Code(operation.Inst)) {
    case Code(Instruction::Copy):
        return src(0);
    case Code(Instruction::Add):
        return src(0) + src(1);
    case Code(Instruction::Subtract):
        return src(0) - src(1);
    case Code(Instruction::Multiply):
        return src(0) * src(1);
    case Code(Instruction::BitwiseAnd):
        return src(0) & src(1);
    case Code(Instruction::BitwiseOr):
        return src(0) | src(1);
    case Code(Instruction::BitwiseExclusiveOr):
        return src(0) ^ src(1);
    case Code(Instruction::BitwiseNot):
        return ~src(0);
    case Code(Instruction::ShiftLeft):
        return src(0) << Shift(src(1));
    case Code(Instruction::ShiftRightU32):
        return src(0) >> Shift(src(1));
    case Code(Instruction::ShiftRightS32):
        return static_cast<uint32_t>(s32(0) >> Shift(src(1)));
    case Code(Instruction::ConditionalSelect):
        // Only the chosen source is read; the other may be a local that was not written on this
        // path.
        return src(0) != 0 ? src(1) : src(2);
    case Code(Instruction::CompareEqual):
        return Bool(src(0) == src(1));
    case Code(Instruction::CompareNotEqual):
        return Bool(src(0) != src(1));
    case Code(Instruction::CompareLessU32):
        return Bool(src(0) < src(1));
    case Code(Instruction::CompareLessOrEqualU32):
        return Bool(src(0) <= src(1));
    case Code(Instruction::CompareGreaterOrEqual):
        return Bool(s32(0) >= s32(1));
    case Code(Instruction::Maximum):
        return static_cast<uint32_t>(std::max(s32(0), s32(1)));
    case Code(Instruction::Minimum):
        return static_cast<uint32_t>(std::min(s32(0), s32(1)));
    case Code(Instruction::FindMSBU32):
        // Gives the bit position counted from bit 0: 0x00010000 has 15 leading zeros and yields
        // 16. Zero has no set bit and yields all ones.
        return src(0) == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(31 - std::countl_zero(src(0)));
    case Code(Instruction::BitfieldInsert): {
        uint32_t bits = src(3);
        uint32_t mask = (bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1) << Shift(src(2));
        return (src(0) & ~mask) | ((src(1) << src(2)) & mask);
    }
    case Code(Instruction::BitfieldExtractS32): {
        uint32_t bits = src(2);
        uint32_t field = src(0) >> Shift(src(1));
        // Moves the field to the top of the word, then shifts back arithmetically to copy its
        // sign: 0xABCD with offset 4 and width 8 becomes 0xBC000000, then 0xFFFFFFBC.
        return static_cast<uint32_t>(static_cast<int32_t>(field << (32 - bits)) >> (32 - bits));
    }
    case Code(Instruction::ConvertS32ToFP32):
        return U(static_cast<float>(s32(0)));
    case Code(Instruction::ConvertFP32ToS32):
        return FloatToS32(f(0));
    case Code(Instruction::Add | Instruction::FP32):
        return U(f(0) + f(1));
    case Code(Instruction::Multiply | Instruction::FP32):
        return U(f(0) * f(1));
    case Code(Instruction::Divide | Instruction::FP32):
        return U(f(0) / f(1));
    case Code(Instruction::Modulo | Instruction::FP32):
        // Rounding the quotient down gives the result the sign of the divisor: -1 modulo 4 is 3,
        // where std::fmod would return -1.
        return U(f(0) - f(1) * std::floor(f(0) / f(1)));
    case Code(Instruction::Negate | Instruction::FP32):
        return U(-f(0));
    case Code(Instruction::Absolute | Instruction::FP32):
        return U(std::fabs(f(0)));
    case Code(Instruction::CompareEqual | Instruction::FP32):
        // Float equality differs from comparing words: 0x80000000 equals 0 as negative zero, and
        // NaN does not equal itself.
        return Bool(f(0) == f(1));
    case Code(Instruction::CompareLess | Instruction::FP32):
        return Bool(f(0) < f(1));
    case Code(Instruction::Shuffle):
        return Shuffle(src(0), src(1));
    case Code(Instruction::TextureSample): {
        const TextureOperation &texture = *operation.AsTextureOperation();
        // Index is treated as a bit mask and turned into the position of its lowest set bit: 4
        // selects component 2.
        return TexelFetch(texture.Binding, src(0),
                          std::countr_zero(static_cast<uint32_t>(texture.Index)));
    }
    case Code(Instruction::Load):
        // An input load may omit its second source; -1 then tells Input that no index was given.
        if (operation.StorageKind == StorageKind::Input)
            return Input(static_cast<IoVariable>(src(0)),
                         operation.SourcesCount() > 1 ? s32(1) : -1);
        if (operation.StorageKind == StorageKind::ConstantBuffer) {
            std::vector<uint32_t> indices;
            // Source 0 is passed on separately, so the list starts at source 1 and is empty when
            // there is no other source.
            for (int index = 1; index < operation.SourcesCount(); index++)
                indices.push_back(src(index));
            return ConstantLoad(s32(0), indices);
        }
        return Memory(operation);
    case Code(Instruction::AtomicCompareAndSwap): {
        uint32_t &word = Memory(operation);
        // The old word is copied before the swap because word refers to the memory itself. The
        // last two sources are the expected and the new value; the old word is returned whether or
        // not they matched.
        uint32_t old = word;
        int count = operation.SourcesCount();
        if (old == src(count - 2))
            word = src(count - 1);
        return old;
    }
    default:
        throw std::runtime_error("operation " + MemberNames::Of(operation.Inst));
    }
}

} // namespace Corvane::Graphics::Shader::Testing
