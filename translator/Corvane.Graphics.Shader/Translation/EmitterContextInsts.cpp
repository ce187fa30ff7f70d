/*
 * Turns calls on operands into intermediate operations and appends them to the context's operation
 * list; the builders compute no shader values themselves. A value-producing builder hands back the
 * operand its operation writes, so a caller composes an expression by passing one result as a
 * source of the next call. Append order is the order of the operations in the function body, so a
 * source has to be built before the operation that reads it. The builders keep no state of their
 * own; the context passed in holds it all. They differ mainly in where an argument ends up: as a
 * source, in the operation's index field, in its destination slot, or as a flag on the
 * instruction.
 */
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

#include <bit>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"

namespace Corvane::Graphics::Shader::Translation
{

using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::TextureOperation;
using Operand = EmitterContextInsts::Operand;
using Operands = EmitterContextInsts::Operands;
using OperandPair = EmitterContextInsts::OperandPair;
using Instruction = EmitterContextInsts::Instruction;
using IoVariable = EmitterContextInsts::IoVariable;
using StorageKind = EmitterContextInsts::StorageKind;
using TextureFlags = EmitterContextInsts::TextureFlags;

// The common shape: a new local written by inst from sources.
static Operand *Emit(EmitterContext &context, Instruction inst, Operands sources)
{
    // The operation is appended before the local is returned, so a caller that receives the
    // operand can use it at once as a source. Calling a builder twice with the same arguments
    // appends two operations with two separate results.
    Operand *result = OperandHelper::Local();
    context.Add(Operation::New(inst, result, std::move(sources)));
    return result;
}

// The same shape for operations that touch memory or IO: the storage kind goes into the
// operation's own field, so the sources hold just the address parts and the values.
static Operand *Emit(EmitterContext &context, Instruction inst, StorageKind kind, Operands sources)
{
    Operand *result = OperandHelper::Local();
    context.Add(Operation::New(inst, kind, result, std::move(sources)));
    return result;
}

// Shortens the constants that the builders mix into their source lists, such as bindings, masks
// and the halves of a double.
static Operand *Const(int value)
{
    return OperandHelper::Const(value);
}

// Integer arithmetic and comparisons.

Operand *EmitterContextInsts::IAbsolute(EmitterContext &context, Operand *a)
{
    // The integer builders pass the bare instruction, and the float builders OR a type flag onto
    // the same base value. The missing flag is what makes this an integer operation, so float bits
    // passed here would be treated as an integer.
    return Emit(context, Instruction::Absolute, {a});
}

Operand *EmitterContextInsts::IAdd(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::Add, {a, b});
}

// The signed clamp is the plain Clamp instruction, which the float saturate also uses with a type
// flag added; the unsigned clamp needs an instruction of its own. The source order is value, lower
// bound, upper bound.
Operand *EmitterContextInsts::IClampS32(EmitterContext &context, Operand *a, Operand *min,
                                        Operand *max)
{
    return Emit(context, Instruction::Clamp, {a, min, max});
}

Operand *EmitterContextInsts::IClampU32(EmitterContext &context, Operand *a, Operand *min,
                                        Operand *max)
{
    return Emit(context, Instruction::ClampU32, {a, min, max});
}

Operand *EmitterContextInsts::ICompareEqual(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::CompareEqual, {a, b});
}

// Unsuffixed order comparisons are signed, and the unsigned ones have U32 instructions. The choice
// matters once bit 31 is set: 0xFFFFFFFF against 1 is not greater here, being -1, but it is
// greater in the unsigned form.
Operand *EmitterContextInsts::ICompareGreater(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::CompareGreater, {a, b});
}

Operand *EmitterContextInsts::ICompareGreaterOrEqual(EmitterContext &context, Operand *a,
                                                     Operand *b)
{
    return Emit(context, Instruction::CompareGreaterOrEqual, {a, b});
}

Operand *EmitterContextInsts::ICompareGreaterOrEqualUnsigned(EmitterContext &context, Operand *a,
                                                             Operand *b)
{
    return Emit(context, Instruction::CompareGreaterOrEqualU32, {a, b});
}

Operand *EmitterContextInsts::ICompareGreaterUnsigned(EmitterContext &context, Operand *a,
                                                      Operand *b)
{
    return Emit(context, Instruction::CompareGreaterU32, {a, b});
}

Operand *EmitterContextInsts::ICompareLess(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::CompareLess, {a, b});
}

Operand *EmitterContextInsts::ICompareLessOrEqualUnsigned(EmitterContext &context, Operand *a,
                                                          Operand *b)
{
    return Emit(context, Instruction::CompareLessOrEqualU32, {a, b});
}

Operand *EmitterContextInsts::ICompareLessUnsigned(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::CompareLessU32, {a, b});
}

Operand *EmitterContextInsts::ICompareNotEqual(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::CompareNotEqual, {a, b});
}

// Minimum and maximum follow the same split as the comparisons: the plain instruction is signed
// and the U32 one unsigned. For 0xFFFFFFFF and 1 the signed maximum is 1 and the unsigned maximum
// is 0xFFFFFFFF.
Operand *EmitterContextInsts::IMaximumS32(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::Maximum, {a, b});
}

Operand *EmitterContextInsts::IMaximumU32(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::MaximumU32, {a, b});
}

Operand *EmitterContextInsts::IMinimumS32(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::Minimum, {a, b});
}

Operand *EmitterContextInsts::IMinimumU32(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::MinimumU32, {a, b});
}

Operand *EmitterContextInsts::IMultiply(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::Multiply, {a, b});
}

Operand *EmitterContextInsts::INegate(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::Negate, {a});
}

// Source order carries the meaning here: the result is a minus b, so swapping the operands changes
// its sign.
Operand *EmitterContextInsts::ISubtract(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::Subtract, {a, b});
}

// The upper 32 bits of the 64-bit product, which depend on signedness. For 0x80000000 times 2 the
// signed product is -2^32, giving 0xFFFFFFFF, while the unsigned product is 2^32, giving 1.
Operand *EmitterContextInsts::MultiplyHighS32(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::MultiplyHighS32, {a, b});
}

Operand *EmitterContextInsts::MultiplyHighU32(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::MultiplyHighU32, {a, b});
}

Operand *EmitterContextInsts::ShiftLeft(EmitterContext &context, Operand *a, Operand *shift)
{
    return Emit(context, Instruction::ShiftLeft, {a, shift});
}

// The signed shift copies the sign bit into the vacated bits and the unsigned one fills them with
// zeros: 0x80000000 shifted by 4 gives 0xF8000000 here and 0x08000000 from ShiftRightU32.
Operand *EmitterContextInsts::ShiftRightS32(EmitterContext &context, Operand *a, Operand *shift)
{
    return Emit(context, Instruction::ShiftRightS32, {a, shift});
}

Operand *EmitterContextInsts::ShiftRightU32(EmitterContext &context, Operand *a, Operand *shift)
{
    return Emit(context, Instruction::ShiftRightU32, {a, shift});
}

// Float arithmetic.

Operand *EmitterContextInsts::FPAbsolute(EmitterContext &context, Operand *a, Instruction fpType)
{
    // The float width is a flag ORed onto the base instruction, so one builder serves FP32 and
    // FP64. The operands are not checked against the flag; the caller must pass values of the
    // width it names.
    return Emit(context, Instruction::Absolute | fpType, {a});
}

Operand *EmitterContextInsts::FPAdd(EmitterContext &context, Operand *a, Operand *b,
                                    Instruction fpType)
{
    return Emit(context, Instruction::Add | fpType, {a, b});
}

Operand *EmitterContextInsts::FPCeiling(EmitterContext &context, Operand *a, Instruction fpType)
{
    return Emit(context, Instruction::Ceiling | fpType, {a});
}

// The flag describes the operands being compared, not the result. Without it the same base
// instruction would compare the raw integer bits, which differs for floats: 0.0 and -0.0 are equal
// as floats but have different bits.
Operand *EmitterContextInsts::FPCompareEqual(EmitterContext &context, Operand *a, Operand *b,
                                             Instruction fpType)
{
    return Emit(context, Instruction::CompareEqual | fpType, {a, b});
}

Operand *EmitterContextInsts::FPCompareLess(EmitterContext &context, Operand *a, Operand *b,
                                            Instruction fpType)
{
    return Emit(context, Instruction::CompareLess | fpType, {a, b});
}

// Takes no type parameter and fixes the flag to FP32, as do the sine, the base-2 exponent and
// logarithm, and the square root below. A 64-bit value has to be converted before it is passed to
// any of these.
Operand *EmitterContextInsts::FPCosine(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::Cosine | Instruction::FP32, {a});
}

Operand *EmitterContextInsts::FPDivide(EmitterContext &context, Operand *a, Operand *b,
                                       Instruction fpType)
{
    return Emit(context, Instruction::Divide | fpType, {a, b});
}

Operand *EmitterContextInsts::FPExponentB2(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::ExponentB2 | Instruction::FP32, {a});
}

Operand *EmitterContextInsts::FPFloor(EmitterContext &context, Operand *a, Instruction fpType)
{
    return Emit(context, Instruction::Floor | fpType, {a});
}

// The sources stand as the two factors followed by the addend, so the result is a * b + c; c
// cannot change places with a factor.
Operand *EmitterContextInsts::FPFusedMultiplyAdd(EmitterContext &context, Operand *a, Operand *b,
                                                 Operand *c, Instruction fpType)
{
    return Emit(context, Instruction::FusedMultiplyAdd | fpType, {a, b, c});
}

Operand *EmitterContextInsts::FPLogarithmB2(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::LogarithmB2 | Instruction::FP32, {a});
}

Operand *EmitterContextInsts::FPMaximum(EmitterContext &context, Operand *a, Operand *b,
                                        Instruction fpType)
{
    return Emit(context, Instruction::Maximum | fpType, {a, b});
}

Operand *EmitterContextInsts::FPMinimum(EmitterContext &context, Operand *a, Operand *b,
                                        Instruction fpType)
{
    return Emit(context, Instruction::Minimum | fpType, {a, b});
}

Operand *EmitterContextInsts::FPModulo(EmitterContext &context, Operand *a, Operand *b,
                                       Instruction fpType)
{
    return Emit(context, Instruction::Modulo | fpType, {a, b});
}

Operand *EmitterContextInsts::FPMultiply(EmitterContext &context, Operand *a, Operand *b,
                                         Instruction fpType)
{
    return Emit(context, Instruction::Multiply | fpType, {a, b});
}

Operand *EmitterContextInsts::FPNegate(EmitterContext &context, Operand *a, Instruction fpType)
{
    return Emit(context, Instruction::Negate | fpType, {a});
}

// Unlike FPSquareRoot, which is fixed to FP32, this builder takes the float width from its caller.
Operand *EmitterContextInsts::FPReciprocalSquareRoot(EmitterContext &context, Operand *a,
                                                     Instruction fpType)
{
    return Emit(context, Instruction::ReciprocalSquareRoot | fpType, {a});
}

Operand *EmitterContextInsts::FPRound(EmitterContext &context, Operand *a, Instruction fpType)
{
    return Emit(context, Instruction::Round | fpType, {a});
}

// Clamps to the range 0 to 1. The bounds must have the same width as the value, which is why the
// two widths build them differently.
Operand *EmitterContextInsts::FPSaturate(EmitterContext &context, Operand *a, Instruction fpType)
{
    // The constants made here are 32 bits wide, so a 64-bit bound has to be assembled from two
    // halves by an operation of its own. This path therefore appends three operations, both packs
    // and then the clamp, and the packs must come first because the clamp reads their results.
    if (fpType == Instruction::FP64) {
        Operand *low = PackDouble2x32(context, 0.0);
        Operand *high = PackDouble2x32(context, 1.0);
        return Emit(context, Instruction::Clamp | fpType, {a, low, high});
    }
    // An integer zero can serve as the lower bound because 0.0f has the same all-zero bits. The
    // upper bound needs ConstF, since the integer 1 would be read as a tiny denormal instead of
    // 1.0f, whose bits are 0x3F800000.
    return Emit(context, Instruction::Clamp | fpType, {a, Const(0), OperandHelper::ConstF(1.0f)});
}

Operand *EmitterContextInsts::FPSine(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::Sine | Instruction::FP32, {a});
}

Operand *EmitterContextInsts::FPSquareRoot(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::SquareRoot | Instruction::FP32, {a});
}

Operand *EmitterContextInsts::FPSubtract(EmitterContext &context, Operand *a, Operand *b,
                                         Instruction fpType)
{
    return Emit(context, Instruction::Subtract | fpType, {a, b});
}

// The mask is an ordinary int fixed while translating, and it travels as a third, constant source.
// Unlike its neighbours this builder adds no float flag, so code that matches on the instruction
// must expect the bare SwizzleAdd.
Operand *EmitterContextInsts::FPSwizzleAdd(EmitterContext &context, Operand *a, Operand *b,
                                           int mask)
{
    return Emit(context, Instruction::SwizzleAdd, {a, b, Const(mask)});
}

Operand *EmitterContextInsts::FPTruncate(EmitterContext &context, Operand *a, Instruction fpType)
{
    return Emit(context, Instruction::Truncate | fpType, {a});
}

// The flag gives the width of the operand under test. It cannot be left out, as the operand itself
// is passed without any statement of its type.
Operand *EmitterContextInsts::IsNan(EmitterContext &context, Operand *a, Instruction fpType)
{
    return Emit(context, Instruction::IsNan | fpType, {a});
}

// Bit operations, conversions, selection and packing.

Operand *EmitterContextInsts::BitCount(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::BitCount, {a});
}

// The sources are the value, the lowest bit of the field and the field's width. The signed form
// extends the field's top bit: taking 4 bits at offset 4 from 0x80 yields the field 1000, which is
// -8 here and 8 in the unsigned form.
Operand *EmitterContextInsts::BitfieldExtractS32(EmitterContext &context, Operand *a,
                                                 Operand *offset, Operand *bits)
{
    return Emit(context, Instruction::BitfieldExtractS32, {a, offset, bits});
}

Operand *EmitterContextInsts::BitfieldExtractU32(EmitterContext &context, Operand *a,
                                                 Operand *offset, Operand *bits)
{
    return Emit(context, Instruction::BitfieldExtractU32, {a, offset, bits});
}

// Replaces a field of base with the low bits of insert and keeps the other bits of base. With base
// 0xFFFF, insert 5, offset 8 and 4 bits, the result is 0xF5FF.
Operand *EmitterContextInsts::BitfieldInsert(EmitterContext &context, Operand *base,
                                             Operand *insert, Operand *offset, Operand *bits)
{
    return Emit(context, Instruction::BitfieldInsert, {base, insert, offset, bits});
}

Operand *EmitterContextInsts::BitfieldReverse(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::BitfieldReverse, {a});
}

Operand *EmitterContextInsts::BitwiseAnd(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::BitwiseAnd, {a, b});
}

Operand *EmitterContextInsts::BitwiseExclusiveOr(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::BitwiseExclusiveOr, {a, b});
}

// Inverts each bit. A comparison result can be negated this way only if true is represented with
// all bits set.
Operand *EmitterContextInsts::BitwiseNot(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::BitwiseNot, {a});
}

Operand *EmitterContextInsts::BitwiseOr(EmitterContext &context, Operand *a, Operand *b)
{
    return Emit(context, Instruction::BitwiseOr, {a, b});
}

Operand *EmitterContextInsts::FindLSB(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::FindLSB, {a});
}

// The signed and unsigned searches can disagree only when bit 31 is set, so the caller has to
// choose by how the value is meant to be read.
Operand *EmitterContextInsts::FindMSBS32(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::FindMSBS32, {a});
}

Operand *EmitterContextInsts::FindMSBU32(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::FindMSBU32, {a});
}

// A choice between two values that already exist: the operations that produce both have been
// appended earlier and run whatever the condition is. Use a branch when one side must not be
// executed.
Operand *EmitterContextInsts::ConditionalSelect(EmitterContext &context, Operand *condition,
                                                Operand *ifTrue, Operand *ifFalse)
{
    return Emit(context, Instruction::ConditionalSelect, {condition, ifTrue, ifFalse});
}

// Gives the current value of an operand a local of its own, so that a later write to the original
// does not change what was captured.
Operand *EmitterContextInsts::Copy(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::Copy, {a});
}

// Writes to an operand the caller already has, where the other overload makes a new local. This is
// the form for assigning to an existing variable or register.
void EmitterContextInsts::Copy(EmitterContext &context, Operand *dest, Operand *src)
{
    // A constant cannot be assigned, so a copy into one is dropped without an error and nothing is
    // appended. Callers can therefore pass a destination that turned out to be a constant without
    // testing for it. The operations that produced src stay in the list. dest is dereferenced
    // here, so it must not be null.
    if (dest->Type() == OperandType::Constant)
        return;
    context.Add(Operation::New(Instruction::Copy, dest, {src}));
}

// The conversions name both their source and result types in the instruction, so no float flag is
// ORed on.
Operand *EmitterContextInsts::FP32ConvertToFP64(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::ConvertFP32ToFP64, {a});
}

Operand *EmitterContextInsts::FP64ConvertToFP32(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::ConvertFP64ToFP32, {a});
}

// Signedness belongs to the integer side of a conversion and has to match how the result is used
// later: -1.0 is representable as S32 but lies outside the range of U32.
Operand *EmitterContextInsts::FP32ConvertToS32(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::ConvertFP32ToS32, {a});
}

Operand *EmitterContextInsts::FP32ConvertToU32(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::ConvertFP32ToU32, {a});
}

Operand *EmitterContextInsts::FP64ConvertToS32(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::ConvertFP64ToS32, {a});
}

Operand *EmitterContextInsts::FP64ConvertToU32(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::ConvertFP64ToU32, {a});
}

Operand *EmitterContextInsts::IConvertS32ToFP32(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::ConvertS32ToFP32, {a});
}

Operand *EmitterContextInsts::IConvertS32ToFP64(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::ConvertS32ToFP64, {a});
}

// Reads the bits as unsigned: 0xFFFFFFFF becomes about 4294967296.0 here, while the S32 form gives
// -1.0.
Operand *EmitterContextInsts::IConvertU32ToFP32(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::ConvertU32ToFP32, {a});
}

Operand *EmitterContextInsts::IConvertU32ToFP64(EmitterContext &context, Operand *a)
{
    return Emit(context, Instruction::ConvertU32ToFP64, {a});
}

Operand *EmitterContextInsts::PackDouble2x32(EmitterContext &context, double value)
{
    // Splits the double's bit pattern into two 32-bit constants, as the constants used here are no
    // wider. For 1.0 the pattern is 0x3FF0000000000000, so the low half is 0 and the high half
    // 0x3FF00000. The cast to int32_t keeps just the low 32 bits, and shifting the unsigned
    // pattern brings the upper half down without sign extension.
    uint64_t bits = std::bit_cast<uint64_t>(value);
    return PackDouble2x32(context, Const(static_cast<int32_t>(bits)),
                          Const(static_cast<int32_t>(bits >> 32)));
}

// The low word comes first. Swapped halves would still form a valid operation but a quite
// different number, and nothing here would notice.
Operand *EmitterContextInsts::PackDouble2x32(EmitterContext &context, Operand *low, Operand *high)
{
    return Emit(context, Instruction::PackDouble2x32, {low, high});
}

// Takes two 32-bit floats, converts each to half precision and places low in bits 0 to 15 and high
// in bits 16 to 31 of one word.
Operand *EmitterContextInsts::PackHalf2x16(EmitterContext &context, Operand *low, Operand *high)
{
    return Emit(context, Instruction::PackHalf2x16, {low, high});
}

// The unpacks keep their component in the index field rather than as a source.
static Operand *Unpack(EmitterContext &context, Instruction inst, Operand *a, int component)
{
    // As the component is a plain int, it is fixed during translation and cannot depend on a
    // shader value. Code that compares or rewrites unpack operations must look at the index as
    // well as the sources, since the two halves of one value differ in nothing else but their
    // result.
    Operand *result = OperandHelper::Local();
    context.Add(Operation::New(inst, component, {result}, {a}));
    return result;
}

Operand *EmitterContextInsts::UnpackDouble2x32(EmitterContext &context, Operand *a, int component)
{
    return Unpack(context, Instruction::UnpackDouble2x32, a, component);
}

Operand *EmitterContextInsts::UnpackHalf2x16(EmitterContext &context, Operand *a, int component)
{
    return Unpack(context, Instruction::UnpackHalf2x16, a, component);
}

// Control flow.

Operand *EmitterContextInsts::BranchIfFalse(EmitterContext &context, Operand *label,
                                            Operand *condition)
{
    // The label takes the destination slot although the branch writes no value to it, so passes
    // that treat destinations as written values must make an exception for branches. The label
    // comes before the condition in the parameters. It is returned unchanged, and its position
    // still has to be marked separately in the list.
    context.Add(Operation::New(Instruction::BranchIfFalse, label, {condition}));
    return label;
}

Operand *EmitterContextInsts::BranchIfTrue(EmitterContext &context, Operand *label,
                                           Operand *condition)
{
    context.Add(Operation::New(Instruction::BranchIfTrue, label, {condition}));
    return label;
}

// Appends just the return with its value as the single source and no destination. It does not run
// the entry function's epilogue; that is the work of PrepareForReturn on the context, which has to
// come before the return is appended.
void EmitterContextInsts::Return(EmitterContext &context, Operand *value)
{
    context.Add(Operation::New(Instruction::Return, nullptr, {value}));
}

// Subgroup operations.

Operand *EmitterContextInsts::Ballot(EmitterContext &context, Operand *predicate, int index)
{
    // Like the component of the unpacks, index goes into the operation's index field and is fixed
    // while translating; the predicate is the only source.
    Operand *result = OperandHelper::Local();
    context.Add(Operation::New(Instruction::Ballot, index, {result}, {predicate}));
    return result;
}

// The plain form has two sources and one result. The overload with a mask uses the same Shuffle
// instruction with three sources and two results, so later code has to tell them apart by their
// operand counts.
Operand *EmitterContextInsts::Shuffle(EmitterContext &context, Operand *value, Operand *index)
{
    return Emit(context, Instruction::Shuffle, {value, index});
}

// A shuffle with a clamp and segment mask, writing the value and its validity.
static OperandPair MaskedShuffle(EmitterContext &context, Instruction inst, Operand *value,
                                 Operand *index, Operand *mask)
{
    // Uses the context's overload for two destinations, which appends the operation and returns
    // the same pair. The order is fixed: first the shuffled value, then its validity. Both belong
    // to one operation, so neither can be moved or dropped as if it had been computed separately.
    return context.Add(inst, {OperandHelper::Local(), OperandHelper::Local()},
                       {value, index, mask});
}

OperandPair EmitterContextInsts::Shuffle(EmitterContext &context, Operand *value, Operand *index,
                                         Operand *mask)
{
    return MaskedShuffle(context, Instruction::Shuffle, value, index, mask);
}

OperandPair EmitterContextInsts::ShuffleDown(EmitterContext &context, Operand *value,
                                             Operand *index, Operand *mask)
{
    return MaskedShuffle(context, Instruction::ShuffleDown, value, index, mask);
}

OperandPair EmitterContextInsts::ShuffleUp(EmitterContext &context, Operand *value, Operand *index,
                                           Operand *mask)
{
    return MaskedShuffle(context, Instruction::ShuffleUp, value, index, mask);
}

OperandPair EmitterContextInsts::ShuffleXor(EmitterContext &context, Operand *value, Operand *index,
                                            Operand *mask)
{
    return MaskedShuffle(context, Instruction::ShuffleXor, value, index, mask);
}

Operand *EmitterContextInsts::VoteAll(EmitterContext &context, Operand *predicate)
{
    return Emit(context, Instruction::VoteAll, {predicate});
}

// Tests whether the predicate is the same across the group, so it also holds when it is false
// everywhere, where VoteAll does not.
Operand *EmitterContextInsts::VoteAllEqual(EmitterContext &context, Operand *predicate)
{
    return Emit(context, Instruction::VoteAllEqual, {predicate});
}

Operand *EmitterContextInsts::VoteAny(EmitterContext &context, Operand *predicate)
{
    return Emit(context, Instruction::VoteAny, {predicate});
}

// Memory.

Operand *EmitterContextInsts::Load(EmitterContext &context, StorageKind kind, Operand *a,
                                   Operand *b)
{
    // This overload takes both address parts as ready operands. The ones below take an int and
    // make the leading constant themselves.
    return Emit(context, Instruction::Load, kind, {a, b});
}

// The id becomes a constant first source, and the indexes of the longer overloads follow it in the
// order given. Unlike the array index of a variable store, they are passed on without a null test,
// so a caller with fewer indexes must choose the shorter overload.
Operand *EmitterContextInsts::Load(EmitterContext &context, StorageKind kind, int id)
{
    return Emit(context, Instruction::Load, kind, {Const(id)});
}

Operand *EmitterContextInsts::Load(EmitterContext &context, StorageKind kind, int id, Operand *e0)
{
    return Emit(context, Instruction::Load, kind, {Const(id), e0});
}

Operand *EmitterContextInsts::Load(EmitterContext &context, StorageKind kind, int id, Operand *e0,
                                   Operand *e1)
{
    return Emit(context, Instruction::Load, kind, {Const(id), e0, e1});
}

Operand *EmitterContextInsts::Load(EmitterContext &context, StorageKind kind, int id, Operand *e0,
                                   Operand *e1, Operand *e2)
{
    return Emit(context, Instruction::Load, kind, {Const(id), e0, e1, e2});
}

// A store is made from its sources alone and then given its instruction and storage kind.
static void EmitStore(EmitterContext &context, StorageKind kind, Operands sources)
{
    // A store has no result, so it is built without a destination. The instruction and storage
    // kind are filled in before Add, so the operation is complete when it enters the list.
    Operation *operation = Operation::New(std::move(sources));
    operation->Inst = Instruction::Store;
    operation->StorageKind = kind;
    context.Add(operation);
}

// The sources of a store to an IO variable: its constant, the optional array index and the rest.
static Operands VariableSources(IoVariable variable, Operand *e0, Operands rest)
{
    // The leading null test keeps an absent array index out of the sources instead of leaving a
    // gap. With e0 null and the rest {e1, value} the sources are {variable, e1, value}; with e0
    // set they are {variable, e0, e1, value}. The positions of later sources shift accordingly,
    // while the stored value stays last.
    Operands sources{Const(static_cast<int>(variable))};
    if (e0 != nullptr)
        sources.push_back(e0);
    sources.insert(sources.end(), rest.begin(), rest.end());
    return sources;
}

// In all the store overloads the address parts come first and the value last. The forms that take
// a binding pass their indexes on untested, so a null index is not skipped here as it is for
// variables.
void EmitterContextInsts::Store(EmitterContext &context, StorageKind kind, int binding,
                                Operand *value)
{
    EmitStore(context, kind, {Const(binding), value});
}

void EmitterContextInsts::Store(EmitterContext &context, StorageKind kind, int binding, Operand *e0,
                                Operand *value)
{
    EmitStore(context, kind, {Const(binding), e0, value});
}

void EmitterContextInsts::Store(EmitterContext &context, StorageKind kind, int binding, Operand *e0,
                                Operand *e1, Operand *value)
{
    EmitStore(context, kind, {Const(binding), e0, e1, value});
}

// Only e0 may be null, for a variable that is not arrayed. The later indexes of the longer
// overloads go into the sources as they are.
void EmitterContextInsts::Store(EmitterContext &context, StorageKind kind, IoVariable variable,
                                Operand *e0, Operand *value)
{
    EmitStore(context, kind, VariableSources(variable, e0, {value}));
}

void EmitterContextInsts::Store(EmitterContext &context, StorageKind kind, IoVariable variable,
                                Operand *e0, Operand *e1, Operand *value)
{
    EmitStore(context, kind, VariableSources(variable, e0, {e1, value}));
}

void EmitterContextInsts::Store(EmitterContext &context, StorageKind kind, IoVariable variable,
                                Operand *e0, Operand *e1, Operand *e2, Operand *value)
{
    EmitStore(context, kind, VariableSources(variable, e0, {e1, e2, value}));
}

// Defines two overloads for one atomic: one with three ready operands, and one that turns a
// binding into the leading constant. The name is used both as the method and as the Instruction
// enumerator, so an entry in the list needs an enumerator of exactly the same name and matching
// declarations.
#define ZYQ_ATOMIC_BUILDER(name)                                                                   \
    Operand *EmitterContextInsts::name(EmitterContext &context, StorageKind kind, Operand *a,      \
                                       Operand *b, Operand *c)                                     \
    {                                                                                              \
        return Emit(context, Instruction::name, kind, {a, b, c});                                  \
    }                                                                                              \
    Operand *EmitterContextInsts::name(EmitterContext &context, StorageKind kind, int binding,     \
                                       Operand *e0, Operand *e1, Operand *value)                   \
    {                                                                                              \
        return Emit(context, Instruction::name, kind, {Const(binding), e0, e1, value});            \
    }
// Expands the builder once for each name in the list, so adding a simple atomic means extending
// the list instead of writing a method. Compare-and-swap is written out below because it takes two
// values where the macro has room for one.
ZYQ_ATOMIC_OPERATIONS(ZYQ_ATOMIC_BUILDER)
#undef ZYQ_ATOMIC_BUILDER

Operand *EmitterContextInsts::AtomicCompareAndSwap(EmitterContext &context, StorageKind kind,
                                                   int binding, Operand *e0, Operand *compare,
                                                   Operand *value)
{
    // The compare value stands before the new value. Both are operand pointers, so exchanging them
    // would compile and silently build a different operation.
    return Emit(context, Instruction::AtomicCompareAndSwap, kind,
                {Const(binding), e0, compare, value});
}

// The form with a second index. Seven arguments select it and six select the one above, so leaving
// out an index does not fail to compile but makes the remaining operands shift their roles.
Operand *EmitterContextInsts::AtomicCompareAndSwap(EmitterContext &context, StorageKind kind,
                                                   int binding, Operand *e0, Operand *e1,
                                                   Operand *compare, Operand *value)
{
    return Emit(context, Instruction::AtomicCompareAndSwap, kind,
                {Const(binding), e0, e1, compare, value});
}

// Textures and images.

static void EmitTexture(EmitterContext &context, Instruction inst, SamplerType type,
                        TextureFormat format, TextureFlags flags, SetBindingPair binding,
                        int compIndex, Operands dests, Operands sources)
{
    // Takes the binding pair apart into set and binding, which the operation receives separately.
    // The single compIndex argument serves two uses: the sample and image load builders pass a
    // component mask through it, while the query builders pass the index of one component.
    context.Add(TextureOperation::New(inst, type, format, flags, binding.SetIndex, binding.Binding,
                                      compIndex, std::move(dests), std::move(sources)));
}

// A texture operation with one new local as its result.
static Operand *EmitTextureResult(EmitterContext &context, Instruction inst, SamplerType type,
                                  TextureFormat format, TextureFlags flags, SetBindingPair binding,
                                  int compIndex, Operands sources)
{
    // Suits the operations that yield a single scalar; those with several results get their
    // destinations from the caller instead.
    Operand *result = OperandHelper::Local();
    EmitTexture(context, inst, type, format, flags, binding, compIndex, {result},
                std::move(sources));
    return result;
}

// The caller supplies the destinations, as the number of components read varies. The format is
// Unknown because this builder has no format parameter, unlike the image builders further down.
void EmitterContextInsts::TextureSample(EmitterContext &context, SamplerType type,
                                        TextureFlags flags, SetBindingPair binding, int compMask,
                                        Operands dests, Operands sources)
{
    EmitTexture(context, Instruction::TextureSample, type, TextureFormat::Unknown, flags, binding,
                compMask, std::move(dests), std::move(sources));
}

// Yields one component per call, chosen by compIndex; a caller that needs two components appends
// two operations.
Operand *EmitterContextInsts::Lod(EmitterContext &context, SamplerType type, TextureFlags flags,
                                  SetBindingPair binding, int compIndex, Operands sources)
{
    return EmitTextureResult(context, Instruction::Lod, type, TextureFormat::Unknown, flags,
                             binding, compIndex, std::move(sources));
}

Operand *EmitterContextInsts::TextureQuerySamples(EmitterContext &context, SamplerType type,
                                                  TextureFlags flags, SetBindingPair binding,
                                                  Operands sources)
{
    // A sample count is a single number, so there is no component to choose and the index is fixed
    // to 0.
    return EmitTextureResult(context, Instruction::TextureQuerySamples, type,
                             TextureFormat::Unknown, flags, binding, 0, std::move(sources));
}

// Each dimension is a separate query: asking for width and height takes two calls with different
// compIndex values and gives two locals.
Operand *EmitterContextInsts::TextureQuerySize(EmitterContext &context, SamplerType type,
                                               TextureFlags flags, SetBindingPair binding,
                                               int compIndex, Operands sources)
{
    return EmitTextureResult(context, Instruction::TextureQuerySize, type, TextureFormat::Unknown,
                             flags, binding, compIndex, std::move(sources));
}

// Image accesses pass a real format along, where the sampling and query builders pass Unknown. As
// with TextureSample, the mask and the destinations come from the caller.
void EmitterContextInsts::ImageLoad(EmitterContext &context, SamplerType type, TextureFormat format,
                                    TextureFlags flags, SetBindingPair binding, int compMask,
                                    Operands dests, Operands sources)
{
    EmitTexture(context, Instruction::ImageLoad, type, format, flags, binding, compMask,
                std::move(dests), std::move(sources));
}

void EmitterContextInsts::ImageStore(EmitterContext &context, SamplerType type,
                                     TextureFormat format, TextureFlags flags,
                                     SetBindingPair binding, Operands sources)
{
    // A store writes no operand, so the destination list is empty and the component argument is an
    // unused 0; the coordinates and the data to write must all be in sources.
    EmitTexture(context, Instruction::ImageStore, type, format, flags, binding, 0, {},
                std::move(sources));
}

// Unlike ImageStore this has a result local, although a caller interested only in the memory
// effect may ignore the returned operand; the operation has been appended either way.
Operand *EmitterContextInsts::ImageAtomic(EmitterContext &context, SamplerType type,
                                          TextureFormat format, TextureFlags flags,
                                          SetBindingPair binding, Operands sources)
{
    return EmitTextureResult(context, Instruction::ImageAtomic, type, format, flags, binding, 0,
                             std::move(sources));
}

} // namespace Corvane::Graphics::Shader::Translation
