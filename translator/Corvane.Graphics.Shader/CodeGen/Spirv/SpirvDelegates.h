// The module builder's operations that the table-driven instruction generators hand to their
// shared helpers, each bound to the module of one generation context.
#pragma once

#include "Vantor/Module.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

// One builder operation of one module, called like the operation itself.
template <typename... Operands>
class BuilderOperation
{
  public:
    using Method = Vantor::Instruction *(Vantor::Module::*)(Operands...);

    // The method's signature must match Operands exactly, so a builder method with a different
    // number of operands is refused at compile time. Default arguments of the method are lost
    // through the pointer, and callers have to pass each operand.
    BuilderOperation(Vantor::Module &module, Method method) : module_(module), method_(method) {}

    // Const although the call appends to the module: constness covers the reference, not what it
    // refers to. The const members of SpirvDelegates could not be called otherwise.
    Vantor::Instruction *operator()(Operands... operands) const
    {
        // The parentheses are required, since a call binds more tightly than the member-pointer
        // operator.
        return (module_.*method_)(operands...);
    }

  private:
    // Held by reference, so the module must outlive the operation, and an operation cannot be
    // assigned to another.
    Vantor::Module &module_;
    Method method_;
};

using Operand = Vantor::Instruction *;
// (result type, operand)
using UnaryOperation = BuilderOperation<Operand, Operand>;
// (result type, operand, operand)
using BinaryOperation = BuilderOperation<Operand, Operand, Operand>;
// (result type, pointer, scope, semantics, value)
using AtomicOperation = BuilderOperation<Operand, Operand, Operand, Operand, Operand>;
// (result type, three operands)
using TernaryOperation = BuilderOperation<Operand, Operand, Operand, Operand>;
// (result type, base, insert, offset, count)
using QuaternaryOperation = BuilderOperation<Operand, Operand, Operand, Operand, Operand>;

// Lets a row of the instruction table name an operation, such as c.Delegates.AtomicIAdd, while the
// shared helper prepares the operands and decides when to call it. AtomicOperation and
// QuaternaryOperation are the same type underneath, so the compiler does not catch one passed for
// the other.
class SpirvDelegates
{
  public:
    explicit SpirvDelegates(Vantor::Module &module) : module_(module) {}
    // A memberwise copy would hold operations still bound to the module of the object it was
    // copied from, so copying is ruled out.
    SpirvDelegates(const SpirvDelegates &) = delete;
    SpirvDelegates &operator=(const SpirvDelegates &) = delete;

  private:
    // Declared first: every operation below is bound to it.
    Vantor::Module &module_;

  public:
    const UnaryOperation GlslFAbs{module_, &Vantor::Module::GlslFAbs};
    // Float and integer forms are separate members because SPIR-V selects the arithmetic by
    // opcode, not by operand type. A helper must be given the one that fits its operands.
    const UnaryOperation GlslSAbs{module_, &Vantor::Module::GlslSAbs};
    const UnaryOperation GlslCeil{module_, &Vantor::Module::GlslCeil};
    const UnaryOperation GlslCos{module_, &Vantor::Module::GlslCos};
    const UnaryOperation GlslExp2{module_, &Vantor::Module::GlslExp2};
    const UnaryOperation GlslFloor{module_, &Vantor::Module::GlslFloor};
    const UnaryOperation GlslLog2{module_, &Vantor::Module::GlslLog2};
    const UnaryOperation FNegate{module_, &Vantor::Module::FNegate};
    const UnaryOperation SNegate{module_, &Vantor::Module::SNegate};
    const UnaryOperation GlslInverseSqrt{module_, &Vantor::Module::GlslInverseSqrt};
    // Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
    const UnaryOperation GlslRoundEven{module_, &Vantor::Module::GlslRoundEven};
    const UnaryOperation GlslSin{module_, &Vantor::Module::GlslSin};
    const UnaryOperation GlslSqrt{module_, &Vantor::Module::GlslSqrt};
    const UnaryOperation GlslTrunc{module_, &Vantor::Module::GlslTrunc};
    const UnaryOperation LogicalNot{module_, &Vantor::Module::LogicalNot};
    const UnaryOperation DPdx{module_, &Vantor::Module::DPdx};
    const UnaryOperation DPdy{module_, &Vantor::Module::DPdy};
    const UnaryOperation BitCount{module_, &Vantor::Module::BitCount};
    const UnaryOperation BitReverse{module_, &Vantor::Module::BitReverse};
    // Inverts bits, so 0 becomes 0xFFFFFFFF. Booleans need LogicalNot, as they have no bit pattern
    // in SPIR-V.
    const UnaryOperation Not{module_, &Vantor::Module::Not};

    // The ordered comparisons give false when either operand is NaN, and that includes
    // FOrdNotEqual.
    const BinaryOperation FOrdEqual{module_, &Vantor::Module::FOrdEqual};
    const BinaryOperation IEqual{module_, &Vantor::Module::IEqual};
    const BinaryOperation FOrdGreaterThan{module_, &Vantor::Module::FOrdGreaterThan};
    const BinaryOperation SGreaterThan{module_, &Vantor::Module::SGreaterThan};
    const BinaryOperation FOrdGreaterThanEqual{module_, &Vantor::Module::FOrdGreaterThanEqual};
    const BinaryOperation SGreaterThanEqual{module_, &Vantor::Module::SGreaterThanEqual};
    const BinaryOperation FOrdLessThan{module_, &Vantor::Module::FOrdLessThan};
    const BinaryOperation SLessThan{module_, &Vantor::Module::SLessThan};
    const BinaryOperation FOrdLessThanEqual{module_, &Vantor::Module::FOrdLessThanEqual};
    const BinaryOperation SLessThanEqual{module_, &Vantor::Module::SLessThanEqual};
    const BinaryOperation FOrdNotEqual{module_, &Vantor::Module::FOrdNotEqual};
    const BinaryOperation INotEqual{module_, &Vantor::Module::INotEqual};
    // Unsigned order differs from signed once the top bit is set: 0xFFFFFFFF >= 1 holds here but
    // fails in SGreaterThanEqual, which reads -1. Equality needs no such pair.
    const BinaryOperation UGreaterThanEqual{module_, &Vantor::Module::UGreaterThanEqual};
    const BinaryOperation UGreaterThan{module_, &Vantor::Module::UGreaterThan};
    const BinaryOperation ULessThanEqual{module_, &Vantor::Module::ULessThanEqual};
    const BinaryOperation ULessThan{module_, &Vantor::Module::ULessThan};
    const BinaryOperation FAdd{module_, &Vantor::Module::FAdd};
    // Serves signed and unsigned operands alike, since the low 32 bits of the sum are the same:
    // 0xFFFFFFFF + 1 wraps to 0 in both readings.
    const BinaryOperation IAdd{module_, &Vantor::Module::IAdd};
    const BinaryOperation FDiv{module_, &Vantor::Module::FDiv};
    const BinaryOperation SDiv{module_, &Vantor::Module::SDiv};
    const BinaryOperation GlslFMax{module_, &Vantor::Module::GlslFMax};
    const BinaryOperation GlslSMax{module_, &Vantor::Module::GlslSMax};
    const BinaryOperation GlslFMin{module_, &Vantor::Module::GlslFMin};
    const BinaryOperation GlslSMin{module_, &Vantor::Module::GlslSMin};
    // The result takes the sign of the divisor, so -1 modulo 3 is 2, not -1.
    const BinaryOperation FMod{module_, &Vantor::Module::FMod};
    const BinaryOperation FMul{module_, &Vantor::Module::FMul};
    const BinaryOperation IMul{module_, &Vantor::Module::IMul};
    const BinaryOperation FSub{module_, &Vantor::Module::FSub};
    const BinaryOperation ISub{module_, &Vantor::Module::ISub};
    const BinaryOperation LogicalAnd{module_, &Vantor::Module::LogicalAnd};
    // On booleans this is exclusive or; BitwiseXor takes integers only.
    const BinaryOperation LogicalNotEqual{module_, &Vantor::Module::LogicalNotEqual};
    const BinaryOperation LogicalOr{module_, &Vantor::Module::LogicalOr};
    const BinaryOperation BitwiseAnd{module_, &Vantor::Module::BitwiseAnd};
    const BinaryOperation BitwiseXor{module_, &Vantor::Module::BitwiseXor};
    const BinaryOperation BitwiseOr{module_, &Vantor::Module::BitwiseOr};
    const BinaryOperation ShiftLeftLogical{module_, &Vantor::Module::ShiftLeftLogical};
    // Copies the sign bit into the vacated places: 0xFFFFFFF8 shifted by 1 gives 0xFFFFFFFC, where
    // the logical shift gives 0x7FFFFFFC.
    const BinaryOperation ShiftRightArithmetic{module_, &Vantor::Module::ShiftRightArithmetic};
    const BinaryOperation ShiftRightLogical{module_, &Vantor::Module::ShiftRightLogical};
    const BinaryOperation GlslUMax{module_, &Vantor::Module::GlslUMax};
    const BinaryOperation GlslUMin{module_, &Vantor::Module::GlslUMin};

    // Atomics return the value held before the operation: adding 3 to a 5 in memory yields 5 and
    // leaves 8.
    const AtomicOperation AtomicIAdd{module_, &Vantor::Module::AtomicIAdd};
    const AtomicOperation AtomicAnd{module_, &Vantor::Module::AtomicAnd};
    const AtomicOperation AtomicSMin{module_, &Vantor::Module::AtomicSMin};
    const AtomicOperation AtomicUMin{module_, &Vantor::Module::AtomicUMin};
    const AtomicOperation AtomicSMax{module_, &Vantor::Module::AtomicSMax};
    const AtomicOperation AtomicUMax{module_, &Vantor::Module::AtomicUMax};
    const AtomicOperation AtomicOr{module_, &Vantor::Module::AtomicOr};
    const AtomicOperation AtomicExchange{module_, &Vantor::Module::AtomicExchange};
    const AtomicOperation AtomicXor{module_, &Vantor::Module::AtomicXor};

    // The operands are value, minimum, maximum in that order: 7 clamped to 0 and 5 gives 5. The
    // result is undefined if the minimum exceeds the maximum.
    const TernaryOperation GlslFClamp{module_, &Vantor::Module::GlslFClamp};
    const TernaryOperation GlslSClamp{module_, &Vantor::Module::GlslSClamp};
    const TernaryOperation GlslFma{module_, &Vantor::Module::GlslFma};
    // Takes base, offset and count, and extends the top bit of the field. Four bits at offset 4 of
    // 0xF0 give -1 here and 15 in the unsigned form.
    const TernaryOperation BitFieldSExtract{module_, &Vantor::Module::BitFieldSExtract};
    const TernaryOperation BitFieldUExtract{module_, &Vantor::Module::BitFieldUExtract};
    const TernaryOperation GlslUClamp{module_, &Vantor::Module::GlslUClamp};

    // Replaces count bits of base, starting at offset, with the low bits of insert: 0xFF00 with
    // insert 0xA, offset 4 and count 4 gives 0xFFA0.
    const QuaternaryOperation BitFieldInsert{module_, &Vantor::Module::BitFieldInsert};
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
