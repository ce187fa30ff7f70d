// The conversions between float and integer formats: F2F (also rounding to an integral value),
// F2I, I2F and I2I (with sub-word selection and saturation). A half operand is unpacked to
// single precision, so the precision of a value is double for F64 and single otherwise.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include <stdint.h>

#include <algorithm>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitAluHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitOperands.h"
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using Translation::EmitterContext;
using Insts = Translation::EmitterContextInsts;
using Src = InstEmitOperands;

namespace
{

// Half values are held in single precision. The undefined format 0 is written as a double pair
// (and rejected as a source), so a value for it is converted to double precision as for F64.
Instruction FloatTypeOf(DstFmt format)
{
    return format == DstFmt::F32 || format == DstFmt::F16 ? Instruction::FP32 : Instruction::FP64;
}

// The words a float source is read from: single for the 32-bit and half formats, low and high
// for a double.
struct FloatSource {
    Operand *Single;
    Operand *Low;
    Operand *High;
};

FloatSource RegisterSource(int index)
{
    return {Src::Register(index), Src::Register(index), Src::Register(index | 1)};
}

FloatSource ConstantBufferSource(int slot, int offset)
{
    return {Src::ConstantBuffer(slot, offset), Src::ConstantBuffer(slot, offset),
            Src::ConstantBuffer(slot, offset + 1)};
}

// The immediate is the high word of a double; its low word is 0.
FloatSource ImmediateSource(uint32_t imm20)
{
    return {Src::FloatImmediate(imm20), OperandHelper::Const(0), Src::FloatImmediate(imm20)};
}

// The source as a float value; high selects the upper half of a half source.
Operand *Unpack(EmitterContext &context, DstFmt format, bool high, const FloatSource &source)
{
    switch (format) {
    case DstFmt::F64:
        return Insts::PackDouble2x32(context, source.Low, source.High);
    case DstFmt::F16:
        return InstEmitHelper::GetHalfUnpacked(context, source.Single, HalfSwizzle::F16)[high];
    case DstFmt::F32:
        return source.Single;
    }
    throw ArgumentException("Invalid floating point type " +
                            TranslatorException::Quote(std::to_string(static_cast<int>(format))) +
                            ".");
}

// A half result takes the low half and clears the high one; anything but F32 and F16 is
// written as a double pair.
void WriteFP(EmitterContext &context, DstFmt format, Operand *value, int rd)
{
    switch (format) {
    case DstFmt::F32:
        Insts::Copy(context, Src::Register(rd), value);
        return;
    case DstFmt::F16:
        Insts::Copy(context, Src::Register(rd),
                    Insts::PackHalf2x16(context, value, OperandHelper::Const(0)));
        return;
    default:
        InstEmitHelper::SetDest(context, value, rd, true);
    }
}

template <class Op>
void EmitF2F(EmitterContext &context, const Op &op, const FloatSource &source)
{
    const DstFmt srcFormat = op.SrcFmt();
    const DstFmt dstFormat = op.DstFmt();
    const Instruction srcType = FloatTypeOf(srcFormat);
    const Instruction dstType = FloatTypeOf(dstFormat);
    Operand *value = Unpack(context, srcFormat, op.Sh(), source);
    value = Src::FPAbsNeg(context, value, op.AbsB(), op.NegB(), srcType);
    if (srcFormat == dstFormat) {
        switch (op.RoundMode()) {
        case 4:
            value = Insts::FPRound(context, value, dstType);
            break;
        case 5:
            value = Insts::FPFloor(context, value, dstType);
            break;
        case 6:
            value = Insts::FPCeiling(context, value, dstType);
            break;
        case 7:
            value = Insts::FPTruncate(context, value, dstType);
            break;
        default:
            break;
        }
    }
    // Half values are held in single precision, so a half to double conversion or back goes
    // through the single-precision one.
    if (srcType == Instruction::FP32 && dstType == Instruction::FP64) {
        value = Insts::FP32ConvertToFP64(context, value);
    } else if (srcType == Instruction::FP64 && dstType == Instruction::FP32) {
        value = Insts::FP64ConvertToFP32(context, value);
    }
    if (op.Sat()) {
        value = Insts::FPSaturate(context, value, dstType);
    }
    WriteFP(context, dstFormat, value, op.Dest());
}

bool IsSignedIntegerDest(uint32_t format)
{
    return format >= 5;
}

// Negative inputs of unsigned destinations become 0 before the conversion; 16-bit destinations
// are clamped to their range after it.
template <class Op>
void EmitF2I(EmitterContext &context, const Op &op, const FloatSource &source)
{
    const DstFmt srcFormat = op.SrcFmt();
    const Instruction type = FloatTypeOf(srcFormat);
    const uint32_t dstFormat = op.IDstFmt();
    const bool isSigned = IsSignedIntegerDest(dstFormat);
    Operand *value = Unpack(context, srcFormat, op.Sh(), source);
    value = Src::FPAbsNeg(context, value, op.AbsB(), op.NegB(), type);
    switch (op.RoundMode()) {
    case 0:
        value = Insts::FPRound(context, value, type);
        break;
    case 1:
        value = Insts::FPFloor(context, value, type);
        break;
    case 2:
        value = Insts::FPCeiling(context, value, type);
        break;
    default:
        value = Insts::FPTruncate(context, value, type);
        break;
    }
    if (!isSigned) {
        Operand *zero = type == Instruction::FP64 ? Insts::PackDouble2x32(context, 0.0)
                                                  : OperandHelper::Const(0);
        value = Insts::FPMaximum(context, value, zero, type);
    }
    if (type == Instruction::FP64) {
        value = isSigned ? Insts::FP64ConvertToS32(context, value)
                         : Insts::FP64ConvertToU32(context, value);
    } else {
        value = isSigned ? Insts::FP32ConvertToS32(context, value)
                         : Insts::FP32ConvertToU32(context, value);
    }
    const auto format = static_cast<IDstFmt>(dstFormat);
    if (format == IDstFmt::U16 || format == IDstFmt::S16) {
        Operand *min =
            OperandHelper::Const(static_cast<int32_t>(InstEmitAluHelper::GetIntMin(format)));
        Operand *max =
            OperandHelper::Const(static_cast<int32_t>(InstEmitAluHelper::GetIntMax(format)));
        value = isSigned ? Insts::IClampS32(context, value, min, max)
                         : Insts::IClampU32(context, value, min, max);
    }
    Insts::Copy(context, Src::Register(op.Dest()), value);
}

// The byte or 16-bit field at byte selector of an integer source format (0-2 and 4-6 the
// unsigned and signed byte, 16-bit and 32-bit formats; 3 and 7 the 64-bit ones); the other
// formats take the whole word.
Operand *SelectSubWord(EmitterContext &context, uint32_t format, uint32_t byteSelector,
                       Operand *value)
{
    const uint32_t width = format & 3;
    if (width > 1) {
        return value;
    }
    Operand *offset = OperandHelper::Const(static_cast<int32_t>(byteSelector * 8));
    Operand *size = OperandHelper::Const(width == 1 ? 16 : 8);
    return format >= 4 ? Insts::BitfieldExtractS32(context, value, offset, size)
                       : Insts::BitfieldExtractU32(context, value, offset, size);
}

Operand *IntegerAbsNeg(EmitterContext &context, Operand *value, bool absolute, bool negate)
{
    if (absolute) {
        value = Insts::IAbsolute(context, value);
    }
    if (negate) {
        value = Insts::INegate(context, value);
    }
    return value;
}

// The 64-bit source formats convert the one source register as a 32-bit value.
template <class Op>
void EmitI2F(EmitterContext &context, const Op &op, Operand *source)
{
    const uint32_t srcFormat = op.ISrcFmt();
    const bool isSigned = srcFormat >= 4;
    Operand *value = IntegerAbsNeg(context, source, op.AbsB(), op.NegB());
    value = SelectSubWord(context, srcFormat, op.ByteSel(), value);
    if (FloatTypeOf(op.DstFmt()) == Instruction::FP64) {
        value = isSigned ? Insts::IConvertS32ToFP64(context, value)
                         : Insts::IConvertU32ToFP64(context, value);
    } else {
        value = isSigned ? Insts::IConvertS32ToFP32(context, value)
                         : Insts::IConvertU32ToFP32(context, value);
    }
    WriteFP(context, op.DstFmt(), value, op.Dest());
}

bool Is64BitFormat(uint32_t format)
{
    return (format & 3) == 3;
}

// 64-bit formats are not converted: nothing is emitted and the destination keeps its value.
// Without saturation a narrower destination is not truncated.
template <class Op>
void EmitI2I(EmitterContext &context, const Op &op, Operand *source)
{
    const uint32_t srcFormat = op.ISrcFmt();
    const uint32_t dstFormat = op.IDstFmt();
    if (Is64BitFormat(srcFormat) || Is64BitFormat(dstFormat)) {
        return;
    }
    Operand *value = SelectSubWord(context, srcFormat, op.ByteSel(), source);
    value = IntegerAbsNeg(context, value, op.AbsB(), op.NegB());
    if (op.Sat()) {
        // The clamp compares as the source is signed, within the part of the destination's
        // range that reading can express: a negative source saturates to 0 of an unsigned
        // destination, a source above 2^31 to the largest value of a signed one.
        const auto format = static_cast<ISrcDstFmt>(dstFormat);
        const bool signedSource = srcFormat >= 4;
        int64_t lowest = InstEmitAluHelper::GetIntMin(format);
        int64_t highest = InstEmitAluHelper::GetIntMax(format);
        if (signedSource) {
            highest = std::min<int64_t>(highest, INT32_MAX);
        } else {
            lowest = std::max<int64_t>(lowest, 0);
        }
        Operand *min = OperandHelper::Const(static_cast<int32_t>(lowest));
        Operand *max = OperandHelper::Const(static_cast<int32_t>(static_cast<uint32_t>(highest)));
        value = signedSource ? Insts::IClampS32(context, value, min, max)
                             : Insts::IClampU32(context, value, min, max);
    }
    Insts::Copy(context, Src::Register(op.Dest()), value);
    InstEmitAluHelper::SetZnFlags(context, value, op.WriteCC());
}

} // namespace

void InstEmit::F2fR(EmitterContext &context)
{
    const auto op = context.GetOp<InstF2fR>();
    EmitF2F(context, op, RegisterSource(op.SrcB()));
}

void InstEmit::F2fI(EmitterContext &context)
{
    const auto op = context.GetOp<InstF2fI>();
    EmitF2F(context, op, ImmediateSource(op.Imm20()));
}

void InstEmit::F2fC(EmitterContext &context)
{
    const auto op = context.GetOp<InstF2fC>();
    EmitF2F(context, op, ConstantBufferSource(op.CbufSlot(), op.CbufOffset()));
}

void InstEmit::F2iR(EmitterContext &context)
{
    const auto op = context.GetOp<InstF2iR>();
    EmitF2I(context, op, RegisterSource(op.SrcB()));
}

void InstEmit::F2iI(EmitterContext &context)
{
    const auto op = context.GetOp<InstF2iI>();
    EmitF2I(context, op, ImmediateSource(op.Imm20()));
}

void InstEmit::F2iC(EmitterContext &context)
{
    const auto op = context.GetOp<InstF2iC>();
    EmitF2I(context, op, ConstantBufferSource(op.CbufSlot(), op.CbufOffset()));
}

void InstEmit::I2fR(EmitterContext &context)
{
    const auto op = context.GetOp<InstI2fR>();
    EmitI2F(context, op, Src::Register(op.SrcB()));
}

void InstEmit::I2fI(EmitterContext &context)
{
    const auto op = context.GetOp<InstI2fI>();
    EmitI2F(context, op, Src::IntegerImmediate(op.Imm20()));
}

void InstEmit::I2fC(EmitterContext &context)
{
    const auto op = context.GetOp<InstI2fC>();
    EmitI2F(context, op, Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()));
}

void InstEmit::I2iR(EmitterContext &context)
{
    const auto op = context.GetOp<InstI2iR>();
    EmitI2I(context, op, Src::Register(op.SrcB()));
}

void InstEmit::I2iI(EmitterContext &context)
{
    const auto op = context.GetOp<InstI2iI>();
    EmitI2I(context, op, Src::IntegerImmediate(op.Imm20()));
}

void InstEmit::I2iC(EmitterContext &context)
{
    const auto op = context.GetOp<InstI2iC>();
    EmitI2I(context, op, Src::ConstantBuffer(op.CbufSlot(), op.CbufOffset()));
}

} // namespace Corvane::Graphics::Shader::Instructions
