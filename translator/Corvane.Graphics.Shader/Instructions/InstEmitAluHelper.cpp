/*
 * Supplies the arithmetic that integer, float and predicate emitters share. The range queries are
 * plain lookups that run during translation, while the other methods add instructions to the
 * context and return or store operands that stand for values computed when the shader runs. No
 * state is kept here between calls. The only link from one call to another is the zero flag
 * register, which an extended flag update reads back, so multi-word results depend on call order.
 */
#include "Corvane.Graphics.Shader/Instructions/InstEmitAluHelper.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using Decoders::RegisterType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::OperandHelper;
using Insts = Translation::EmitterContextInsts;
using Operand = InstEmitAluHelper::Operand;
using EmitterContext = InstEmitAluHelper::EmitterContext;

namespace
{

constexpr int ZeroFlag = 0;
constexpr int SignFlag = 1;

Operand *Flag(int index)
{
    return OperandHelper::Register(index, RegisterType::ConditionFlag);
}

// Both ends are inclusive. The fields are 64 bits wide so that 4294967295, the U32 maximum, and
// negative minimums fit one signed type.
struct IntRange {
    int64_t Min;
    int64_t Max;
};

const char *NameOf(IDstFmt type)
{
    switch (type) {
    case IDstFmt::U16:
        return "U16";
    case IDstFmt::U32:
        return "U32";
    case IDstFmt::U64:
        return "U64";
    case IDstFmt::S16:
        return "S16";
    case IDstFmt::S32:
        return "S32";
    case IDstFmt::S64:
        return "S64";
    }
    // Reached only by a value outside the listed formats; ThrowUnsupported then prints its number
    // instead of a name.
    return nullptr;
}

const char *NameOf(ISrcDstFmt type)
{
    switch (type) {
    case ISrcDstFmt::U8:
        return "U8";
    case ISrcDstFmt::U16:
        return "U16";
    case ISrcDstFmt::U32:
        return "U32";
    case ISrcDstFmt::S8:
        return "S8";
    case ISrcDstFmt::S16:
        return "S16";
    case ISrcDstFmt::S32:
        return "S32";
    }
    return nullptr;
}

// The argument type selects the NameOf overload. Because the function never returns, the default
// branches of RangeOf need no return value.
template <class Format>
[[noreturn]] void ThrowUnsupported(Format type)
{
    const char *name = NameOf(type);
    const std::string text = name ? name : std::to_string(static_cast<int32_t>(type));
    throw ArgumentException("The type " + TranslatorException::Quote(text) +
                            " is not a supported integer type.");
}

IntRange RangeOf(IDstFmt type)
{
    switch (type) {
    case IDstFmt::U16:
        return {0, 0xFFFF};
    case IDstFmt::U32:
        return {0, 0xFFFFFFFF};
    case IDstFmt::S16:
        return {-0x8000, 0x7FFF};
    case IDstFmt::S32:
        // The LL suffix matters: a plain 0x80000000 is an unsigned int, and negating it would give
        // +2147483648 instead of -2147483648.
        return {-0x80000000LL, 0x7FFFFFFF};
    default:
        ThrowUnsupported(type);
    }
}

IntRange RangeOf(ISrcDstFmt type)
{
    switch (type) {
    case ISrcDstFmt::U8:
        return {0, 0xFF};
    case ISrcDstFmt::U16:
        return {0, 0xFFFF};
    case ISrcDstFmt::U32:
        return {0, 0xFFFFFFFF};
    case ISrcDstFmt::S8:
        return {-0x80, 0x7F};
    case ISrcDstFmt::S16:
        return {-0x8000, 0x7FFF};
    case ISrcDstFmt::S32:
        return {-0x80000000LL, 0x7FFFFFFF};
    default:
        ThrowUnsupported(type);
    }
}

} // namespace

int64_t InstEmitAluHelper::GetIntMin(IDstFmt type)
{
    return RangeOf(type).Min;
}

int64_t InstEmitAluHelper::GetIntMax(IDstFmt type)
{
    return RangeOf(type).Max;
}

int64_t InstEmitAluHelper::GetIntMin(ISrcDstFmt type)
{
    return RangeOf(type).Min;
}

int64_t InstEmitAluHelper::GetIntMax(ISrcDstFmt type)
{
    return RangeOf(type).Max;
}

Operand *InstEmitAluHelper::GetPredLogicalOp(EmitterContext &context, BoolOp op, Operand *a,
                                             Operand *b)
{
    switch (op) {
    case BoolOp::And:
        return Insts::BitwiseAnd(context, a, b);
    case BoolOp::Or:
        return Insts::BitwiseOr(context, a, b);
    case BoolOp::Xor:
        return Insts::BitwiseExclusiveOr(context, a, b);
    default:
        return a;
    }
}

// Codes 0 to 3 pick a byte, 4 and 5 a halfword, and adding 8 gives the signed form. Code 10 is
// signed with 10 & 7 = 2, so it takes the byte at shift 16; code 13 gives 5, a halfword, also at
// shift 16.
Operand *InstEmitAluHelper::Extend(EmitterContext &context, Operand *value, VectorSelect selector)
{
    const int code = static_cast<int>(selector);
    // Whole-word and out-of-range selectors must leave before the arithmetic below, which assumes
    // a byte or halfword code.
    if (code < 0 || code > 13 || selector == VectorSelect::U32 ||
        selector == VectorSelect::U32Alt) {
        return value;
    }
    const bool isSigned = code >= 8;
    const int unsignedCode = code & 7;
    const bool isHalf = unsignedCode >= 4;
    const int size = isHalf ? 16 : 8;
    const int shift = (isHalf ? unsignedCode - 4 : unsignedCode) * size;
    Operand *shifted = Insts::ShiftRightU32(context, value, OperandHelper::Const(shift));
    if (isSigned) {
        return Insts::BitfieldExtractS32(context, shifted, OperandHelper::Const(0),
                                         OperandHelper::Const(size));
    }
    return InstEmitHelper::ZeroExtendTo32(context, shifted, size);
}

// For a multi-word result, call this for the lowest word first without extended, then for each
// higher word with it, and let nothing write the zero flag in between. The sign flag reflects only
// the latest word, so the highest must come last. For 0x00000001:0x00000000 the low word sets the
// zero flag and the high word clears it.
void InstEmitAluHelper::SetZnFlags(EmitterContext &context, Operand *result, bool setCC,
                                   bool extended)
{
    if (!setCC) {
        return;
    }
    Operand *zero = Insts::ICompareEqual(context, result, OperandHelper::Const(0));
    if (extended) {
        // A multi-word result is zero only if every word is.
        zero = Insts::BitwiseAnd(context, zero, Flag(ZeroFlag));
    }
    Insts::Copy(context, Flag(ZeroFlag), zero);
    Insts::Copy(context, Flag(SignFlag),
                Insts::ICompareLess(context, result, OperandHelper::Const(0)));
}

void InstEmitAluHelper::SetFPZnFlags(EmitterContext &context, Operand *result, bool setCC,
                                     Instruction fpType)
{
    if (!setCC) {
        return;
    }
    Operand *zero = OperandHelper::ConstF(0.0f);
    // The comparisons below run in fpType, so the 32-bit constant has to be widened to match a
    // 64-bit result.
    if (fpType == Instruction::FP64) {
        zero = Insts::FP32ConvertToFP64(context, zero);
    }
    // Negative zero compares equal to zero, so it sets the zero flag and leaves the sign flag
    // clear.
    Insts::Copy(context, Flag(ZeroFlag), Insts::FPCompareEqual(context, result, zero, fpType));
    Insts::Copy(context, Flag(SignFlag), Insts::FPCompareLess(context, result, zero, fpType));
}

// Inverts both words and adds 1, which reaches the high word only when low is 0. For 1:0, the low
// word becomes 0xFFFFFFFF + 1 = 0 with carry 1, and the high word 0xFFFFFFFE + 1 = 0xFFFFFFFF.
std::pair<Operand *, Operand *> InstEmitAluHelper::NegateLong(EmitterContext &context, Operand *low,
                                                              Operand *high)
{
    Operand *notLow = Insts::BitwiseNot(context, low);
    Operand *notHigh = Insts::BitwiseNot(context, high);
    Operand *carry = nullptr;
    Operand *negatedLow = AddWithCarry(context, notLow, OperandHelper::Const(1), carry);
    return {negatedLow, Insts::IAdd(context, notHigh, carry)};
}

// The sum wraps at 32 bits, so it is below a, compared unsigned, exactly when the addition
// overflowed: 0xFFFFFFFF + 2 gives 1, hence carry 1. This test holds for two addends only, and the
// incoming carry is overwritten, not added.
Operand *InstEmitAluHelper::AddWithCarry(EmitterContext &context, Operand *a, Operand *b,
                                         Operand *&carry)
{
    Operand *sum = Insts::IAdd(context, a, b);
    // The boolean true is -1; its negation is the carry 1.
    carry = Insts::INegate(context, Insts::ICompareLessUnsigned(context, sum, a));
    return sum;
}

} // namespace Corvane::Graphics::Shader::Instructions
