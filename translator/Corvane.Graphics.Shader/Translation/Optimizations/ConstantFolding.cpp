/*
 * Evaluates an operation during translation when its sources are constants, and rewrites it in
 * place as a copy of the result. RunPass checks the sources and uses the instruction's type bits
 * to choose FoldInteger or FoldFloat, whose switches hand a small function to an Evaluate helper.
 * The helper reads the sources as raw 32-bit words and stores the result through one of the
 * TurnInto functions. A load from a constant address differs: it becomes a copy of a
 * constant-buffer operand, as the data itself is not known here.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/ConstantFolding.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::StorageKind;

namespace
{

// Wrapping arithmetic goes through unsigned values, where overflow is defined.
uint32_t U(int32_t value)
{
    return static_cast<uint32_t>(value);
}

int32_t S(uint32_t value)
{
    return static_cast<int32_t>(value);
}

int32_t SignedDivide(int32_t x, int32_t y)
{
    // Integer division by zero is undefined in C++, so it must not reach the division; it folds to
    // 0.
    if (y == 0)
        return 0;
    // The one quotient that does not fit wraps to the dividend, as two's complement does.
    if (x == std::numeric_limits<int32_t>::min() && y == -1)
        return x;
    return x / y;
}

// The single-precision value of an IEEE half-precision number.
float HalfToFloat(uint32_t half)
{
    uint32_t sign = (half & 0x8000u) << 16;
    uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t mantissa = half & 0x3FFu;
    // An exponent of all ones is an infinity or a NaN. The mantissa grows from 10 to 23 bits, so
    // the shift by 13 keeps a NaN's payload in the top bits.
    if (exponent == 0x1F)
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    // The exponent bias changes from 15 to 127, hence 112. For 0x3C00 the exponent 15 becomes 127,
    // which gives 1.0.
    if (exponent != 0)
        return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
    // Zero and the subnormals: mantissa * 2^-24, exact in single precision.
    float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    // Negating the magnitude also keeps the sign of zero: 0x8000 becomes -0.0.
    return sign != 0 ? -magnitude : magnitude;
}

} // namespace

// One variable source prevents folding, even where the result would not depend on it, as in a
// multiplication by zero. A null source counts as not constant.
bool ConstantFolding::AreAllSourcesConstant(const Operation *operation)
{
    for (int index = 0; index < operation->SourcesCount(); index++) {
        const Operand *source = operation->GetSource(index);
        if (source == nullptr || source->Type() != OperandType::Constant)
            return false;
    }
    return true;
}

void ConstantFolding::RunPass(const ResourceManager &resourceManager, Operation *operation)
{
    if (!AreAllSourcesConstant(operation))
        return;
    // An instruction without type bits is an integer one, and one whose sole extra bit pattern is
    // FP32 is single precision. Other combinations match neither test and stay unfolded.
    if (operation->Inst == (operation->Inst & Instruction::Mask))
        FoldInteger(resourceManager, operation);
    else if (operation->Inst == ((operation->Inst & Instruction::Mask) | Instruction::FP32))
        FoldFloat(operation);
}

// The return type of each lambda picks the Evaluate overload: an int32_t is stored as it is, while
// a bool becomes -1 or 0. Signedness matters in the comparisons: with -1 and 0, CompareLess is
// true, but CompareLessU32 sees 0xFFFFFFFF and is false.
void ConstantFolding::FoldInteger(const ResourceManager &resourceManager, Operation *operation)
{
    switch (operation->Inst) {
    case Instruction::Add:
        // The sum wraps at 32 bits: 0x7FFFFFFF + 1 gives 0x80000000.
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return S(U(x) + U(y)); });
        break;
    case Instruction::BitCount:
        BitCount(operation);
        break;
    case Instruction::BitfieldExtractS32:
        BitfieldExtractS32(operation);
        break;
    case Instruction::BitfieldExtractU32:
        BitfieldExtractU32(operation);
        break;
    case Instruction::BitwiseAnd:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x & y; });
        break;
    case Instruction::BitwiseExclusiveOr:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x ^ y; });
        break;
    case Instruction::BitwiseNot:
        EvaluateUnary(operation, [](int32_t x) { return ~x; });
        break;
    case Instruction::BitwiseOr:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x | y; });
        break;
    case Instruction::Clamp:
        // With crossed bounds the result would depend on which bound is tested first, so the range
        // is checked before evaluating. In a valid range, 12 clamped to 0 and 10 gives 10.
        CheckClampRange(operation, Source(operation, 1) > Source(operation, 2));
        EvaluateTernary(
            operation, [](int32_t x, int32_t y, int32_t z) { return x < y ? y : (x > z ? z : x); });
        break;
    case Instruction::ClampU32:
        // The bounds are compared unsigned as well: minimum 1 and maximum -1 is a valid range
        // here, while Clamp would throw for it.
        CheckClampRange(operation, U(Source(operation, 1)) > U(Source(operation, 2)));
        EvaluateTernary(operation, [](int32_t x, int32_t y, int32_t z) {
            return U(x) < U(y) ? y : (U(x) > U(z) ? z : x);
        });
        break;
    case Instruction::CompareEqual:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x == y; });
        break;
    case Instruction::CompareGreater:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x > y; });
        break;
    case Instruction::CompareGreaterOrEqual:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x >= y; });
        break;
    case Instruction::CompareGreaterOrEqualU32:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return U(x) >= U(y); });
        break;
    case Instruction::CompareGreaterU32:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return U(x) > U(y); });
        break;
    case Instruction::CompareLess:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x < y; });
        break;
    case Instruction::CompareLessOrEqual:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x <= y; });
        break;
    case Instruction::CompareLessOrEqualU32:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return U(x) <= U(y); });
        break;
    case Instruction::CompareLessU32:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return U(x) < U(y); });
        break;
    case Instruction::CompareNotEqual:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x != y; });
        break;
    case Instruction::Divide:
        EvaluateBinary(operation, SignedDivide);
        break;
    case Instruction::Load:
        // The constant sources of a load are its address, not its data.
        FoldConstantBufferLoad(resourceManager, operation);
        break;
    case Instruction::Maximum:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x > y ? x : y; });
        break;
    case Instruction::MaximumU32:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return U(x) > U(y) ? x : y; });
        break;
    case Instruction::Minimum:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x < y ? x : y; });
        break;
    case Instruction::MinimumU32:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return U(x) < U(y) ? x : y; });
        break;
    case Instruction::Multiply:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return S(U(x) * U(y)); });
        break;
    case Instruction::Negate:
        // The smallest integer negates to itself, because 0 - 0x80000000 wraps.
        EvaluateUnary(operation, [](int32_t x) { return S(0u - U(x)); });
        break;
    case Instruction::ShiftLeft:
        // A shift by 32 or more is undefined in C++, so just the low five bits of the amount
        // count: 33 shifts by 1. The two right shifts do the same.
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return S(U(x) << (y & 31)); });
        break;
    case Instruction::ShiftRightS32:
        // Shifting the signed value copies the sign bit: -8 by 1 gives -4, where ShiftRightU32
        // gives 0x7FFFFFFC.
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return x >> (y & 31); });
        break;
    case Instruction::ShiftRightU32:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return S(U(x) >> (y & 31)); });
        break;
    case Instruction::Subtract:
        EvaluateBinary(operation, [](int32_t x, int32_t y) { return S(U(x) - U(y)); });
        break;
    case Instruction::UnpackHalf2x16:
        UnpackHalf2x16(operation);
        break;

    default:
        break;
    }
}

void ConstantFolding::FoldFloat(Operation *operation)
{
    // The type bits are masked off so that the cases can use the plain instruction names;
    // operation->Inst itself still carries FP32.
    switch (operation->Inst & Instruction::Mask) {
    case Instruction::Add:
        EvaluateFPBinary(operation, [](float x, float y) { return x + y; });
        break;
    case Instruction::Clamp:
        CheckClampRange(operation, SourceF(operation, 1) > SourceF(operation, 2));
        // A NaN x fails both comparisons and passes through unchanged. A NaN bound does not make
        // the range check throw, since its comparison is false too.
        EvaluateFPTernary(operation,
                          [](float x, float y, float z) { return y > x ? y : (x > z ? z : x); });
        break;
    case Instruction::CompareEqual:
        EvaluateFPBinary(operation, [](float x, float y) { return x == y; });
        break;
    case Instruction::CompareGreater:
        EvaluateFPBinary(operation, [](float x, float y) { return x > y; });
        break;
    case Instruction::CompareGreaterOrEqual:
        EvaluateFPBinary(operation, [](float x, float y) { return x >= y; });
        break;
    case Instruction::CompareLess:
        EvaluateFPBinary(operation, [](float x, float y) { return x < y; });
        break;
    case Instruction::CompareLessOrEqual:
        EvaluateFPBinary(operation, [](float x, float y) { return x <= y; });
        break;
    case Instruction::CompareNotEqual:
        // A NaN operand makes this comparison true, even against itself; the other comparisons
        // here are false for it.
        EvaluateFPBinary(operation, [](float x, float y) { return x != y; });
        break;
    case Instruction::Divide:
        // Under IEEE arithmetic a zero divisor gives an infinity or a NaN, unlike the integer
        // Divide, which folds to 0.
        EvaluateFPBinary(operation, [](float x, float y) { return x / y; });
        break;
    case Instruction::IsNan:
        EvaluateFPIsNan(operation);
        break;
    case Instruction::Multiply:
        EvaluateFPBinary(operation, [](float x, float y) { return x * y; });
        break;
    case Instruction::Negate:
        // The sign bit flips on the integer form, so a NaN keeps its payload.
        EvaluateUnary(operation, [](int32_t x) { return S(U(x) ^ 0x80000000u); });
        break;
    case Instruction::Subtract:
        EvaluateFPBinary(operation, [](float x, float y) { return x - y; });
        break;
    default:
        break;
    }
}

void ConstantFolding::EvaluateUnary(Operation *operation, IntUnary op)
{
    TurnIntoConst(operation, op(Source(operation, 0)));
}

void ConstantFolding::EvaluateBinary(Operation *operation, IntBinary op)
{
    TurnIntoConst(operation, op(Source(operation, 0), Source(operation, 1)));
}

void ConstantFolding::EvaluateBinary(Operation *operation, IntPredicate op)
{
    TurnIntoBool(operation, op(Source(operation, 0), Source(operation, 1)));
}

void ConstantFolding::EvaluateTernary(Operation *operation, IntTernary op)
{
    TurnIntoConst(operation, op(Source(operation, 0), Source(operation, 1), Source(operation, 2)));
}

void ConstantFolding::EvaluateFPBinary(Operation *operation, FloatBinary op)
{
    TurnIntoConstF(operation, op(SourceF(operation, 0), SourceF(operation, 1)));
}

void ConstantFolding::EvaluateFPBinary(Operation *operation, FloatPredicate op)
{
    TurnIntoBool(operation, op(SourceF(operation, 0), SourceF(operation, 1)));
}

void ConstantFolding::EvaluateFPTernary(Operation *operation, FloatTernary op)
{
    TurnIntoConstF(operation,
                   op(SourceF(operation, 0), SourceF(operation, 1), SourceF(operation, 2)));
}

void ConstantFolding::EvaluateFPIsNan(Operation *operation)
{
    // The source is read as a float, but the result is an integer truth value like that of the
    // comparisons.
    TurnIntoBool(operation, std::isnan(SourceF(operation, 0)));
}

void ConstantFolding::BitfieldExtractU32(Operation *operation)
{
    uint32_t value = U(Source(operation, 0));
    int offset = Source(operation, 1) & 31;
    // The number of bits above the field, 32 - width modulo 32. For 0x12345678 with offset 8 and
    // width 8 it is 24, the mask is 0xFF and the result 0x56.
    int unused = (-Source(operation, 2)) & 31;
    TurnIntoConst(operation, S((value >> offset) & (0xFFFFFFFFu >> unused)));
}

void ConstantFolding::BitfieldExtractS32(Operation *operation)
{
    uint32_t value = U(Source(operation, 0));
    int offset = Source(operation, 1) & 31;
    int unused = (-Source(operation, 2)) & 31;
    uint32_t field = (value >> offset) & (0xFFFFFFFFu >> unused);
    // Moves the field's top bit up to bit 31 and shifts back as a signed value, which extends the
    // sign. From 0x0000F000, offset 12 and width 4 give field 0xF, then 0xF0000000, then -1.
    TurnIntoConst(operation, S(field << unused) >> unused);
}

void ConstantFolding::UnpackHalf2x16(Operation *operation)
{
    // Only the two halves of the word exist; any other index is left for the code generator.
    if (operation->Index != 0 && operation->Index != 1)
        return;
    // Index 0 takes the low half and index 1 the high half: 0x3C000000 at index 1 gives 0x3C00,
    // which is 1.0.
    uint32_t half = (U(Source(operation, 0)) >> (16 * operation->Index)) & 0xFFFFu;
    TurnIntoConstF(operation, HalfToFloat(half));
}

void ConstantFolding::BitCount(Operation *operation)
{
    // std::popcount takes unsigned types, hence U; a source of -1 counts 32 bits.
    TurnIntoConst(operation, std::popcount(U(Source(operation, 0))));
}

// Replaces a load at a constant address with the constant-buffer operand form that
// BindlessElimination tests handles for. Other storage kinds, bindings that name no guest slot and
// fields other than 0 stay loads.
void ConstantFolding::FoldConstantBufferLoad(const ResourceManager &resourceManager,
                                             Operation *operation)
{
    if (operation->StorageKind != StorageKind::ConstantBuffer || operation->SourcesCount() != 4)
        return;
    int slot = 0;
    if (!resourceManager.TryGetConstantBufferSlot(Source(operation, 0), slot) ||
        Source(operation, 1) != 0)
        return;
    // A vector holds four words, so vector 3, component 2 is word 14. The 64-bit sum keeps a large
    // vector index from overflowing before the range test.
    int64_t offset = int64_t{Source(operation, 2)} * 4 + Source(operation, 3);
    // A word outside the operand's range stays a load rather than failing the job.
    if (offset < 0 || offset > Operand::CbufOffsetMask)
        return;
    operation->TurnInto(Instruction::Copy, OperandHelper::Cbuf(slot, static_cast<int>(offset)));
    // The operation is now a plain copy and no longer accesses storage itself, so the kind is
    // cleared along with the instruction.
    operation->StorageKind = StorageKind::None;
}

// Relies on RunPass having found the sources constant, which makes Value() the literal's 32 bits.
int32_t ConstantFolding::Source(const Operation *operation, int index)
{
    return operation->GetSource(index)->Value();
}

float ConstantFolding::SourceF(const Operation *operation, int index)
{
    // The bits are reinterpreted, not converted: 0x3F800000 reads as 1.0.
    return std::bit_cast<float>(Source(operation, index));
}

void ConstantFolding::TurnIntoConst(Operation *operation, int32_t value)
{
    operation->TurnInto(Instruction::Copy, OperandHelper::Const(value));
}

void ConstantFolding::TurnIntoConstF(Operation *operation, float value)
{
    operation->TurnInto(Instruction::Copy, OperandHelper::ConstF(value));
}

void ConstantFolding::TurnIntoBool(Operation *operation, bool value)
{
    // True has every bit set, so folding BitwiseNot on it gives false, and BitwiseAnd and
    // BitwiseOr work as logical operators on these values.
    TurnIntoConst(operation, value ? -1 : 0);
}

// Throws before the operation is rewritten, and the exception leaves RunPass. Equal bounds are
// accepted. The message gives the instruction as a number, including its type bits.
void ConstantFolding::CheckClampRange(const Operation *operation, bool minimumAboveMaximum)
{
    if (minimumAboveMaximum)
        throw ArgumentException("The constant minimum of \"" +
                                std::to_string(static_cast<uint32_t>(operation->Inst)) +
                                "\" exceeds its constant maximum.");
}

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
