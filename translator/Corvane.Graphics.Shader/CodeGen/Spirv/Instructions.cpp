/*
 * Turns one operation of the structured program into SPIR-V instructions and returns the result
 * with its type. Generate strips the flags from the instruction code and uses the rest as an index
 * into a table built on first use. Most rows pass a builder from the context's delegates to a
 * family method, which fetches the sources in the type it needs and calls the builder; calls, loop
 * exits, returns and packing have methods of their own. Operations that yield no value return
 * OperationResult::Invalid. The flags left in the operation decide between FP64, FP32 and integer
 * forms.
 */
#include "Corvane.Graphics.Shader/CodeGen/Spirv/Instructions.h"

#include <stdint.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::OperandType;
using StructuredIr::AstBlock;
using StructuredIr::AstBlockType;
using StructuredIr::AstOperation;
using Vantor::Module;

namespace
{

// The float type the operation's flags select, FP64 before FP32; Invalid without a flag.
AggregateType FloatType(const AstOperation &operation)
{
    if (HasFlag(operation.Inst, Instruction::FP64))
        return AggregateType::FP64;
    if (HasFlag(operation.Inst, Instruction::FP32))
        return AggregateType::FP32;
    // Invalid is a signal, not an error: the callers take it as a request for the integer form, or
    // refuse the operation if there is none.
    return AggregateType::Invalid;
}

// The value type of an operation that has float and S32 forms.
AggregateType FloatOrS32Type(const AstOperation &operation)
{
    const AggregateType floatType = FloatType(operation);
    // An Add flagged FP32 gives FP32 here, while a bare Add gives S32.
    return floatType == AggregateType::Invalid ? AggregateType::S32 : floatType;
}

// The attribute tells the compiler that control does not come back, so callers can use this as a
// plain statement and go on to dereference what they have just checked.
[[noreturn]] void ThrowNotImplemented(const AstOperation &operation)
{
    throw NotImplementedException(MemberNames::Of(operation.Inst));
}

// The type is the one the SPIR-V instruction needs for this operand, which may differ from the
// operation's result type: a comparison asks for FP32 or S32 sources and yields Bool.
Vantor::Instruction *Source(CodeGenContext &context, AstOperation &operation, int index,
                            AggregateType type)
{
    return context.Get(type, operation.GetSource(index));
}

} // namespace

// The single way in for an operation. The code picks the row and the row picks the SPIR-V
// instruction, so supporting another instruction means adding a row, not a branch here.
OperationResult Instructions::Generate(CodeGenContext &context, AstOperation &operation)
{
    // Without the mask, Add and Add with the FP32 flag would be different indices. The flags stay
    // in operation.Inst, where the generator reads them again to choose its type.
    const auto code = static_cast<uint32_t>(operation.Inst & Instruction::Mask);
    // The range test has to come before the lookup, as the array's operator[] does not check. A
    // code past the end is treated like an empty row, and both raise NotImplementedException.
    const Generator generator = code < TableSize ? Table()[code] : nullptr;
    if (generator == nullptr)
        ThrowNotImplemented(operation);
    return generator(context, operation);
}

// The local static is built by the first call, and C++ makes that initialisation happen once even
// with concurrent callers. One table can serve every context because the rows take their delegates
// from the context passed to them.
const std::array<Instructions::Generator, Instructions::TableSize> &Instructions::Table()
{
    static const std::array<Generator, TableSize> table = BuildTable();
    return table;
}

std::array<Instructions::Generator, Instructions::TableSize> Instructions::BuildTable()
{
    using Context = CodeGenContext;
    using Operation = AstOperation;
    // The empty braces set every row to null, which Generate reads as not implemented; without
    // them the unset rows would hold indeterminate values.
    std::array<Generator, TableSize> table{};
    // The code is used as an index without masking or a range check, so inst must be a bare
    // instruction below TableSize, with no type flag attached.
    auto set = [&table](Instruction inst, Generator generator) {
        table[static_cast<uint32_t>(inst)] = generator;
    };
    set(Instruction::Absolute, [](Context &c, Operation &o) {
        // The last argument is the integer form, passed by address because it is optional. Rows
        // that pass nullptr instead, such as Ceiling, exist for floats alone and raise when the
        // operation has no float flag.
        return GenerateUnary(c, o, c.Delegates.GlslFAbs, &c.Delegates.GlslSAbs);
    });
    set(Instruction::Add, [](Context &c, Operation &o) {
        return GenerateBinary(c, o, c.Delegates.FAdd, &c.Delegates.IAdd);
    });
    set(Instruction::BitCount,
        [](Context &c, Operation &o) { return GenerateUnaryS32(c, o, c.Delegates.BitCount); });
    set(Instruction::BitfieldExtractS32, [](Context &c, Operation &o) {
        // This has a method apart from the unsigned extract because its value is signed while its
        // offset and count are not.
        return GenerateBitfieldExtractS32(c, o, c.Delegates.BitFieldSExtract);
    });
    set(Instruction::BitfieldExtractU32, [](Context &c, Operation &o) {
        return GenerateTernaryU32(c, o, c.Delegates.BitFieldUExtract);
    });
    set(Instruction::BitfieldInsert, [](Context &c, Operation &o) {
        return GenerateBitfieldInsert(c, o, c.Delegates.BitFieldInsert);
    });
    set(Instruction::BitfieldReverse,
        [](Context &c, Operation &o) { return GenerateUnaryS32(c, o, c.Delegates.BitReverse); });
    set(Instruction::BitwiseAnd,
        [](Context &c, Operation &o) { return GenerateBinaryS32(c, o, c.Delegates.BitwiseAnd); });
    set(Instruction::BitwiseExclusiveOr,
        [](Context &c, Operation &o) { return GenerateBinaryS32(c, o, c.Delegates.BitwiseXor); });
    set(Instruction::BitwiseNot,
        [](Context &c, Operation &o) { return GenerateUnaryS32(c, o, c.Delegates.Not); });
    set(Instruction::BitwiseOr,
        [](Context &c, Operation &o) { return GenerateBinaryS32(c, o, c.Delegates.BitwiseOr); });
    set(Instruction::Call, GenerateCall);
    set(Instruction::Ceiling, [](Context &c, Operation &o) {
        return GenerateUnary(c, o, c.Delegates.GlslCeil, nullptr);
    });
    set(Instruction::Clamp, [](Context &c, Operation &o) {
        return GenerateTernary(c, o, c.Delegates.GlslFClamp, &c.Delegates.GlslSClamp);
    });
    set(Instruction::ClampU32,
        [](Context &c, Operation &o) { return GenerateTernaryU32(c, o, c.Delegates.GlslUClamp); });
    set(Instruction::Comment, [](Context &, Operation &) { return OperationResult::Invalid(); });
    set(Instruction::CompareEqual, [](Context &c, Operation &o) {
        // The FOrd comparisons are ordered: each yields false as soon as one operand is NaN.
        return GenerateCompare(c, o, c.Delegates.FOrdEqual, c.Delegates.IEqual);
    });
    set(Instruction::CompareGreater, [](Context &c, Operation &o) {
        return GenerateCompare(c, o, c.Delegates.FOrdGreaterThan, c.Delegates.SGreaterThan);
    });
    set(Instruction::CompareGreaterOrEqual, [](Context &c, Operation &o) {
        return GenerateCompare(c, o, c.Delegates.FOrdGreaterThanEqual,
                               c.Delegates.SGreaterThanEqual);
    });
    set(Instruction::CompareGreaterOrEqualU32, [](Context &c, Operation &o) {
        return GenerateCompareU32(c, o, c.Delegates.UGreaterThanEqual);
    });
    set(Instruction::CompareGreaterU32, [](Context &c, Operation &o) {
        // Signedness lies in the opcode, hence separate rows: 0xFFFFFFFF is greater than 1 here,
        // but under CompareGreater the same bits are -1 and the answer is false.
        return GenerateCompareU32(c, o, c.Delegates.UGreaterThan);
    });
    set(Instruction::CompareLess, [](Context &c, Operation &o) {
        return GenerateCompare(c, o, c.Delegates.FOrdLessThan, c.Delegates.SLessThan);
    });
    set(Instruction::CompareLessOrEqual, [](Context &c, Operation &o) {
        return GenerateCompare(c, o, c.Delegates.FOrdLessThanEqual, c.Delegates.SLessThanEqual);
    });
    set(Instruction::CompareLessOrEqualU32, [](Context &c, Operation &o) {
        return GenerateCompareU32(c, o, c.Delegates.ULessThanEqual);
    });
    set(Instruction::CompareLessU32,
        [](Context &c, Operation &o) { return GenerateCompareU32(c, o, c.Delegates.ULessThan); });
    set(Instruction::CompareNotEqual, [](Context &c, Operation &o) {
        // Being ordered, even this one is false for NaN, so comparing a value with itself does not
        // detect NaN; the IsNan row does that.
        return GenerateCompare(c, o, c.Delegates.FOrdNotEqual, c.Delegates.INotEqual);
    });
    set(Instruction::ConditionalSelect, GenerateConditionalSelect);
    set(Instruction::ConvertFP32ToFP64, [](Context &c, Operation &o) {
        // Conversion rows name both types themselves, so the float flags of the operation play no
        // part in them.
        return GenerateConversion(c, o, AggregateType::FP32, AggregateType::FP64,
                                  &Module::FConvert);
    });
    set(Instruction::ConvertFP64ToFP32, [](Context &c, Operation &o) {
        return GenerateConversion(c, o, AggregateType::FP64, AggregateType::FP32,
                                  &Module::FConvert);
    });
    set(Instruction::ConvertFP32ToS32, [](Context &c, Operation &o) {
        // The conversion drops the fraction, so 2.7 becomes 2 and -2.7 becomes -2. SPIR-V defines
        // the result only when the truncated value fits the integer type.
        return GenerateConversion(c, o, AggregateType::FP32, AggregateType::S32,
                                  &Module::ConvertFToS);
    });
    set(Instruction::ConvertFP32ToU32, [](Context &c, Operation &o) {
        return GenerateConversion(c, o, AggregateType::FP32, AggregateType::U32,
                                  &Module::ConvertFToU);
    });
    set(Instruction::ConvertFP64ToS32, [](Context &c, Operation &o) {
        return GenerateConversion(c, o, AggregateType::FP64, AggregateType::S32,
                                  &Module::ConvertFToS);
    });
    set(Instruction::ConvertFP64ToU32, [](Context &c, Operation &o) {
        return GenerateConversion(c, o, AggregateType::FP64, AggregateType::U32,
                                  &Module::ConvertFToU);
    });
    set(Instruction::ConvertS32ToFP32, [](Context &c, Operation &o) {
        return GenerateConversion(c, o, AggregateType::S32, AggregateType::FP32,
                                  &Module::ConvertSToF);
    });
    set(Instruction::ConvertS32ToFP64, [](Context &c, Operation &o) {
        return GenerateConversion(c, o, AggregateType::S32, AggregateType::FP64,
                                  &Module::ConvertSToF);
    });
    set(Instruction::ConvertU32ToFP32, [](Context &c, Operation &o) {
        return GenerateConversion(c, o, AggregateType::U32, AggregateType::FP32,
                                  &Module::ConvertUToF);
    });
    set(Instruction::ConvertU32ToFP64, [](Context &c, Operation &o) {
        return GenerateConversion(c, o, AggregateType::U32, AggregateType::FP64,
                                  &Module::ConvertUToF);
    });
    set(Instruction::Cosine,
        [](Context &c, Operation &o) { return GenerateUnary(c, o, c.Delegates.GlslCos, nullptr); });
    set(Instruction::Ddx,
        [](Context &c, Operation &o) { return GenerateUnaryFP32(c, o, c.Delegates.DPdx); });
    set(Instruction::Ddy,
        [](Context &c, Operation &o) { return GenerateUnaryFP32(c, o, c.Delegates.DPdy); });
    set(Instruction::Discard, [](Context &c, Operation &) {
        // OpKill terminates its SPIR-V block, so no further instruction may be placed in that
        // block after it.
        c.Kill();
        return OperationResult::Invalid();
    });
    set(Instruction::Divide, [](Context &c, Operation &o) {
        return GenerateBinary(c, o, c.Delegates.FDiv, &c.Delegates.SDiv);
    });
    set(Instruction::EmitVertex, [](Context &c, Operation &) {
        // OpEmitVertex takes the values that the output variables hold at that moment, so the
        // stores for a vertex have to be generated before this operation.
        c.EmitVertex();
        return OperationResult::Invalid();
    });
    set(Instruction::EndPrimitive, [](Context &c, Operation &) {
        c.EndPrimitive();
        return OperationResult::Invalid();
    });
    set(Instruction::ExponentB2, [](Context &c, Operation &o) {
        return GenerateUnary(c, o, c.Delegates.GlslExp2, nullptr);
    });
    set(Instruction::FindLSB, [](Context &c, Operation &o) {
        // The result is the index of the lowest set bit: 8 gives 3. For 0 the GLSL instruction
        // gives -1, which reads as 0xFFFFFFFF in the U32 result.
        Vantor::Instruction *value = Source(c, o, 0, AggregateType::U32);
        return OperationResult{AggregateType::U32, c.GlslFindILsb(c.TypeU32(), value)};
    });
    set(Instruction::FindMSBS32, [](Context &c, Operation &o) {
        // For a negative value the signed search looks for the highest zero bit: -2 gives 0. Both
        // 0 and -1 give -1, seen as 0xFFFFFFFF because the result is typed U32 although the source
        // is S32.
        Vantor::Instruction *value = Source(c, o, 0, AggregateType::S32);
        return OperationResult{AggregateType::U32, c.GlslFindSMsb(c.TypeU32(), value)};
    });
    set(Instruction::FindMSBU32, [](Context &c, Operation &o) {
        // The unsigned search finds the highest set bit whatever the sign bit means: 0x10 gives 4
        // and 0x80000000 gives 31.
        Vantor::Instruction *value = Source(c, o, 0, AggregateType::U32);
        return OperationResult{AggregateType::U32, c.GlslFindUMsb(c.TypeU32(), value)};
    });
    set(Instruction::Floor, [](Context &c, Operation &o) {
        return GenerateUnary(c, o, c.Delegates.GlslFloor, nullptr);
    });
    set(Instruction::FusedMultiplyAdd, [](Context &c, Operation &o) {
        return GenerateTernary(c, o, c.Delegates.GlslFma, nullptr);
    });
    set(Instruction::IsNan, GenerateIsNan);
    set(Instruction::LogarithmB2, [](Context &c, Operation &o) {
        return GenerateUnary(c, o, c.Delegates.GlslLog2, nullptr);
    });
    set(Instruction::LogicalAnd,
        [](Context &c, Operation &o) { return GenerateBinaryBool(c, o, c.Delegates.LogicalAnd); });
    set(Instruction::LogicalExclusiveOr, [](Context &c, Operation &o) {
        // SPIR-V has no exclusive or for booleans; two booleans differ exactly when their
        // exclusive or is true, so the inequality serves.
        return GenerateBinaryBool(c, o, c.Delegates.LogicalNotEqual);
    });
    set(Instruction::LogicalNot,
        [](Context &c, Operation &o) { return GenerateUnaryBool(c, o, c.Delegates.LogicalNot); });
    set(Instruction::LogicalOr,
        [](Context &c, Operation &o) { return GenerateBinaryBool(c, o, c.Delegates.LogicalOr); });
    set(Instruction::LoopBreak, GenerateLoopBreak);
    set(Instruction::LoopContinue, GenerateLoopContinue);
    set(Instruction::Maximum, [](Context &c, Operation &o) {
        return GenerateBinary(c, o, c.Delegates.GlslFMax, &c.Delegates.GlslSMax);
    });
    set(Instruction::MaximumU32,
        [](Context &c, Operation &o) { return GenerateBinaryU32(c, o, c.Delegates.GlslUMax); });
    set(Instruction::Minimum, [](Context &c, Operation &o) {
        return GenerateBinary(c, o, c.Delegates.GlslFMin, &c.Delegates.GlslSMin);
    });
    set(Instruction::MinimumU32,
        [](Context &c, Operation &o) { return GenerateBinaryU32(c, o, c.Delegates.GlslUMin); });
    set(Instruction::Modulo,
        [](Context &c, Operation &o) { return GenerateBinary(c, o, c.Delegates.FMod, nullptr); });
    set(Instruction::Multiply, [](Context &c, Operation &o) {
        return GenerateBinary(c, o, c.Delegates.FMul, &c.Delegates.IMul);
    });
    set(Instruction::MultiplyHighS32,
        [](Context &c, Operation &o) { return GenerateMultiplyHigh(c, o, AggregateType::S32); });
    set(Instruction::MultiplyHighU32,
        [](Context &c, Operation &o) { return GenerateMultiplyHigh(c, o, AggregateType::U32); });
    set(Instruction::Negate, [](Context &c, Operation &o) {
        return GenerateUnary(c, o, c.Delegates.FNegate, &c.Delegates.SNegate);
    });
    set(Instruction::PackDouble2x32, GeneratePackDouble2x32);
    set(Instruction::PackHalf2x16, GeneratePackHalf2x16);
    set(Instruction::ReciprocalSquareRoot, [](Context &c, Operation &o) {
        return GenerateUnary(c, o, c.Delegates.GlslInverseSqrt, nullptr);
    });
    set(Instruction::Return, GenerateReturn);
    set(Instruction::Round, [](Context &c, Operation &o) {
        // Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
        return GenerateUnary(c, o, c.Delegates.GlslRoundEven, nullptr);
    });
    set(Instruction::ShiftLeft, [](Context &c, Operation &o) {
        // SPIR-V defines shifts of 32-bit values for counts from 0 to 31 only; this holds for the
        // two right shifts as well.
        return GenerateBinaryS32(c, o, c.Delegates.ShiftLeftLogical);
    });
    set(Instruction::ShiftRightS32, [](Context &c, Operation &o) {
        // The arithmetic shift copies the sign bit into the vacated places: -8 shifted by 1 is -4.
        return GenerateBinaryS32(c, o, c.Delegates.ShiftRightArithmetic);
    });
    set(Instruction::ShiftRightU32, [](Context &c, Operation &o) {
        // Sharing the S32 family is fine for an unsigned shift, because the logical opcode fills
        // with zeros whatever the operand type: the bits of -8 shifted by 1 become 0x7FFFFFFC.
        return GenerateBinaryS32(c, o, c.Delegates.ShiftRightLogical);
    });
    set(Instruction::Sine,
        [](Context &c, Operation &o) { return GenerateUnary(c, o, c.Delegates.GlslSin, nullptr); });
    set(Instruction::SquareRoot, [](Context &c, Operation &o) {
        return GenerateUnary(c, o, c.Delegates.GlslSqrt, nullptr);
    });
    set(Instruction::Subtract, [](Context &c, Operation &o) {
        return GenerateBinary(c, o, c.Delegates.FSub, &c.Delegates.ISub);
    });
    set(Instruction::Truncate, [](Context &c, Operation &o) {
        // Truncation goes towards zero, so -1.5 becomes -1 where Floor gives -2.
        return GenerateUnary(c, o, c.Delegates.GlslTrunc, nullptr);
    });
    set(Instruction::UnpackDouble2x32, GenerateUnpackDouble2x32);
    set(Instruction::UnpackHalf2x16, GenerateUnpackHalf2x16);
    set(Instruction::VectorExtract, GenerateVectorExtract);
    // Adds further rows to the same table. It runs last, so a row it sets replaces one of the same
    // code set above.
    AddMemoryGenerators(table);
    return table;
}

// --- Families ---------------------------------------------------------------------------------

OperationResult Instructions::GenerateUnary(CodeGenContext &context, AstOperation &operation,
                                            const UnaryOperation &floatOperation,
                                            const UnaryOperation *integerOperation)
{
    // The flag alone selects the form; the types of the operand nodes are not consulted.
    const AggregateType floatType = FloatType(operation);
    if (floatType != AggregateType::Invalid) {
        Vantor::Instruction *source = Source(context, operation, 0, floatType);
        Vantor::Instruction *result = floatOperation(context.GetType(floatType), source);
        // Only the float path is decorated, since contraction concerns floating-point arithmetic;
        // the integer path below returns its result as it is.
        DecoratePrecise(context, operation, result);
        return {floatType, result};
    }
    // Reached without a float flag only. A Floor without a flag ends here rather than being
    // emitted in a guessed type.
    if (integerOperation == nullptr)
        ThrowNotImplemented(operation);
    Vantor::Instruction *source = Source(context, operation, 0, AggregateType::S32);
    return {AggregateType::S32, (*integerOperation)(context.TypeS32(), source)};
}

OperationResult Instructions::GenerateBinary(CodeGenContext &context, AstOperation &operation,
                                             const BinaryOperation &floatOperation,
                                             const BinaryOperation *integerOperation)
{
    const AggregateType floatType = FloatType(operation);
    // Checked before any source is fetched, so a refused operation asks the context for nothing.
    // Past this point an Invalid float type guarantees that integerOperation can be dereferenced.
    if (floatType == AggregateType::Invalid && integerOperation == nullptr)
        ThrowNotImplemented(operation);
    const AggregateType type = FloatOrS32Type(operation);
    // The sources are fetched in statements of their own, which fixes their order; as arguments of
    // one call C++ could evaluate them either way round.
    Vantor::Instruction *first = Source(context, operation, 0, type);
    Vantor::Instruction *second = Source(context, operation, 1, type);
    if (floatType == AggregateType::Invalid)
        return {type, (*integerOperation)(context.TypeS32(), first, second)};
    Vantor::Instruction *result = floatOperation(context.GetType(type), first, second);
    DecoratePrecise(context, operation, result);
    return {type, result};
}

OperationResult Instructions::GenerateTernary(CodeGenContext &context, AstOperation &operation,
                                              const TernaryOperation &floatOperation,
                                              const TernaryOperation *integerOperation)
{
    const AggregateType floatType = FloatType(operation);
    // The same precondition as in GenerateBinary. FusedMultiplyAdd passes null and so needs a
    // float flag, while Clamp falls back to its signed form.
    if (floatType == AggregateType::Invalid && integerOperation == nullptr)
        ThrowNotImplemented(operation);
    // All three sources share this one type, so for Clamp the value and both bounds are fetched
    // alike.
    const AggregateType type = FloatOrS32Type(operation);
    Vantor::Instruction *first = Source(context, operation, 0, type);
    Vantor::Instruction *second = Source(context, operation, 1, type);
    Vantor::Instruction *third = Source(context, operation, 2, type);
    if (floatType == AggregateType::Invalid)
        return {type, (*integerOperation)(context.TypeS32(), first, second, third)};
    Vantor::Instruction *result = floatOperation(context.GetType(type), first, second, third);
    DecoratePrecise(context, operation, result);
    return {type, result};
}

OperationResult Instructions::GenerateUnaryBool(CodeGenContext &context, AstOperation &operation,
                                                const UnaryOperation &builder)
{
    // Logical operations work on Bool, which SPIR-V keeps apart from integers, so the source is
    // requested as Bool and not as a 0 or 1 word.
    Vantor::Instruction *source = Source(context, operation, 0, AggregateType::Bool);
    return {AggregateType::Bool, builder(context.TypeBool(), source)};
}

OperationResult Instructions::GenerateBinaryBool(CodeGenContext &context, AstOperation &operation,
                                                 const BinaryOperation &builder)
{
    Vantor::Instruction *first = Source(context, operation, 0, AggregateType::Bool);
    Vantor::Instruction *second = Source(context, operation, 1, AggregateType::Bool);
    return {AggregateType::Bool, builder(context.TypeBool(), first, second)};
}

// Serves the derivatives, whose type is fixed at 32-bit float. It therefore reads no flag and adds
// no NoContraction decoration.
OperationResult Instructions::GenerateUnaryFP32(CodeGenContext &context, AstOperation &operation,
                                                const UnaryOperation &builder)
{
    Vantor::Instruction *source = Source(context, operation, 0, AggregateType::FP32);
    return {AggregateType::FP32, builder(context.TypeFloat(32), source)};
}

OperationResult Instructions::GenerateUnaryS32(CodeGenContext &context, AstOperation &operation,
                                               const UnaryOperation &builder)
{
    Vantor::Instruction *source = Source(context, operation, 0, AggregateType::S32);
    return {AggregateType::S32, builder(context.TypeS32(), source)};
}

// Serves bitwise operations and shifts, where the operand's signedness does not alter the bits
// produced; what matters for a right shift is the opcode.
OperationResult Instructions::GenerateBinaryS32(CodeGenContext &context, AstOperation &operation,
                                                const BinaryOperation &builder)
{
    Vantor::Instruction *first = Source(context, operation, 0, AggregateType::S32);
    Vantor::Instruction *second = Source(context, operation, 1, AggregateType::S32);
    return {AggregateType::S32, builder(context.TypeS32(), first, second)};
}

// Serves the unsigned minimum and maximum, where sign does matter: the maximum of 1 and 0xFFFFFFFF
// is 0xFFFFFFFF here, but 1 in the signed form.
OperationResult Instructions::GenerateBinaryU32(CodeGenContext &context, AstOperation &operation,
                                                const BinaryOperation &builder)
{
    Vantor::Instruction *first = Source(context, operation, 0, AggregateType::U32);
    Vantor::Instruction *second = Source(context, operation, 1, AggregateType::U32);
    return {AggregateType::U32, builder(context.TypeU32(), first, second)};
}

// Used for two operand layouts: value, minimum, maximum for ClampU32, and value, offset, count for
// the unsigned bit field extract. Extracting 8 bits at offset 4 from 0xABCD gives 0xBC.
OperationResult Instructions::GenerateTernaryU32(CodeGenContext &context, AstOperation &operation,
                                                 const TernaryOperation &builder)
{
    Vantor::Instruction *first = Source(context, operation, 0, AggregateType::U32);
    Vantor::Instruction *second = Source(context, operation, 1, AggregateType::U32);
    Vantor::Instruction *third = Source(context, operation, 2, AggregateType::U32);
    return {AggregateType::U32, builder(context.TypeU32(), first, second, third)};
}

OperationResult Instructions::GenerateCompare(CodeGenContext &context, AstOperation &operation,
                                              const BinaryOperation &floatOperation,
                                              const BinaryOperation &integerOperation)
{
    // The flags describe the operands, not the result, which is Bool in either case.
    const AggregateType type = FloatOrS32Type(operation);
    Vantor::Instruction *first = Source(context, operation, 0, type);
    Vantor::Instruction *second = Source(context, operation, 1, type);
    // S32 stands for the absence of a float flag. Both builders are references rather than
    // pointers because each comparison row supplies both forms, so nothing needs refusing here.
    const BinaryOperation &builder = type == AggregateType::S32 ? integerOperation : floatOperation;
    return {AggregateType::Bool, builder(context.TypeBool(), first, second)};
}

OperationResult Instructions::GenerateCompareU32(CodeGenContext &context, AstOperation &operation,
                                                 const BinaryOperation &builder)
{
    Vantor::Instruction *first = Source(context, operation, 0, AggregateType::U32);
    Vantor::Instruction *second = Source(context, operation, 1, AggregateType::U32);
    return {AggregateType::Bool, builder(context.TypeBool(), first, second)};
}

// The signed extract repeats the top bit of the field through the upper bits: 4 bits at offset 4
// of 0xF0 are 1111 and give -1, where the unsigned extract gives 15.
OperationResult Instructions::GenerateBitfieldExtractS32(CodeGenContext &context,
                                                         AstOperation &operation,
                                                         const TernaryOperation &builder)
{
    Vantor::Instruction *value = Source(context, operation, 0, AggregateType::S32);
    Vantor::Instruction *offset = Source(context, operation, 1, AggregateType::U32);
    Vantor::Instruction *count = Source(context, operation, 2, AggregateType::U32);
    return {AggregateType::S32, builder(context.TypeS32(), value, offset, count)};
}

// Replaces count bits of base, from offset upwards, with the low bits of insert and keeps the
// others: base 0xFF00, insert 0xAB, offset 4 and count 8 give 0xFAB0.
OperationResult Instructions::GenerateBitfieldInsert(CodeGenContext &context,
                                                     AstOperation &operation,
                                                     const QuaternaryOperation &builder)
{
    Vantor::Instruction *base = Source(context, operation, 0, AggregateType::U32);
    Vantor::Instruction *insert = Source(context, operation, 1, AggregateType::U32);
    Vantor::Instruction *offset = Source(context, operation, 2, AggregateType::U32);
    Vantor::Instruction *count = Source(context, operation, 3, AggregateType::U32);
    return {AggregateType::U32, builder(context.TypeU32(), base, insert, offset, count)};
}

// --- Instructions of their own ----------------------------------------------------------------

OperationResult Instructions::GenerateCall(CodeGenContext &context, AstOperation &operation)
{
    // Source 0 is not an argument but the operand whose value is the key of the called function.
    StructuredIr::AstOperand *callee = operation.GetSource(0)->AsOperand();
    if (callee == nullptr)
        throw InvalidOperationException("The callee of \"Call\" is not a constant.");
    // The entry pairs the function's description with its OpFunction, so a function has to be
    // entered in Functions before a body that calls it is generated.
    const auto &[function, opFunction] = context.Functions.At(callee->Value);
    std::vector<Vantor::Instruction *> arguments;
    // Starts at 1 to skip the callee. An operation whose only source is the callee leaves the
    // argument list empty.
    for (int index = 1; index < operation.SourcesCount(); ++index) {
        StructuredIr::AstOperand *argument = operation.GetSource(index)->AsOperand();
        // Only a plain operand can stand for a variable; a nested expression has none to pass. The
        // message counts arguments from 0, so source 1 is reported as argument 0.
        if (argument == nullptr)
            throw InvalidOperationException("Argument " + std::to_string(index - 1) +
                                            " of \"Call\" is not a local variable.");
        // Passes the variable itself, not a value loaded from it, because the parameters are
        // declared as pointers in the Function storage class. The callee can therefore write back
        // through it.
        arguments.push_back(context.Locals.At(argument));
    }
    const AggregateType returnType = function->ReturnType();
    // OpFunctionCall has a result id even when the function returns void; the return type handed
    // back with it tells the caller what the result is.
    return {returnType, context.FunctionCall(context.GetType(returnType), opFunction, arguments)};
}

OperationResult Instructions::GenerateConditionalSelect(CodeGenContext &context,
                                                        AstOperation &operation)
{
    Vantor::Instruction *condition = Source(context, operation, 0, AggregateType::Bool);
    // The flag selects the type of the two values; the condition is Bool regardless.
    const AggregateType type = FloatOrS32Type(operation);
    Vantor::Instruction *whenTrue = Source(context, operation, 1, type);
    Vantor::Instruction *whenFalse = Source(context, operation, 2, type);
    // OpSelect picks between two finished values and does not branch, so both sources have been
    // generated whichever one is chosen.
    return {type, context.Select(context.GetType(type), condition, whenTrue, whenFalse)};
}

OperationResult Instructions::GenerateConversion(
    CodeGenContext &context, AstOperation &operation, AggregateType sourceType,
    AggregateType resultType,
    Vantor::Instruction *(Vantor::Module::*builder)(Vantor::Instruction *, Vantor::Instruction *))
{
    Vantor::Instruction *source = Source(context, operation, 0, sourceType);
    // The builder is a member of Vantor::Module that can be applied to the context directly, which
    // lets a single method serve all the conversions between float widths and integers.
    return {resultType, (context.*builder)(context.GetType(resultType), source)};
}

OperationResult Instructions::GenerateIsNan(CodeGenContext &context, AstOperation &operation)
{
    // FP32 is the fallback, unlike in FloatOrS32Type, because an integer cannot be NaN and there
    // is no integer form to fall back to.
    const AggregateType type =
        HasFlag(operation.Inst, Instruction::FP64) ? AggregateType::FP64 : AggregateType::FP32;
    Vantor::Instruction *source = Source(context, operation, 0, type);
    return {AggregateType::Bool, context.IsNan(context.TypeBool(), source)};
}

// Walks from the current block outwards and stops at the first DoWhile, the current block
// included. In nested loops a break or continue thus applies to the nearest one. Running out of
// parents means the exit has no loop, which raises InvalidOperationException.
const AstBlock *Instructions::FindInnermostLoop(const CodeGenContext &context)
{
    const AstBlock *block = context.CurrentBlock;
    while (block != nullptr && block->Type() != AstBlockType::DoWhile)
        block = block->Parent();
    if (block == nullptr)
        throw InvalidOperationException("A loop exit stands outside any loop.");
    return block;
}

OperationResult Instructions::GenerateLoopBreak(CodeGenContext &context, AstOperation &)
{
    const AstBlock *loop = FindInnermostLoop(context);
    // Execution after a break resumes in the block that contains the loop, so the label comes from
    // the parent's state and not from the loop's own. EntryCount selects which of the parent's
    // labels it is.
    CodeGenContext::BlockState &merge = context.GetBlockStateLazy(loop->Parent());
    context.Branch(merge.GetLabel(context, merge.EntryCount));
    return OperationResult::Invalid();
}

OperationResult Instructions::GenerateLoopContinue(CodeGenContext &context, AstOperation &)
{
    const AstBlock *loop = FindInnermostLoop(context);
    // A continue branches to the loop's continue target and not to its header, since structured
    // SPIR-V lets only the continue construct branch back. The loop's entry in LoopTargets must
    // exist before its body is generated.
    context.Branch(context.LoopTargets.at(loop).ContinueTarget);
    return OperationResult::Invalid();
}

OperationResult Instructions::GenerateMultiplyHigh(CodeGenContext &context, AstOperation &operation,
                                                   AggregateType type)
{
    Vantor::Instruction *first = Source(context, operation, 0, type);
    Vantor::Instruction *second = Source(context, operation, 1, type);
    Vantor::Instruction *memberType = context.GetType(type);
    // The extended multiplication returns a structure of two members of the operands' type, the
    // low half first and then the high half.
    const std::array<Vantor::Instruction *, 2> members = {memberType, memberType};
    Vantor::Instruction *resultType = context.TypeStruct(members);
    // Signedness changes the high half: 0xFFFFFFFF times itself has the high word 0xFFFFFFFE
    // unsigned, but 0 signed, where it is -1 times -1.
    Vantor::Instruction *product = type == AggregateType::S32
                                       ? context.SMulExtended(resultType, first, second)
                                       : context.UMulExtended(resultType, first, second);
    // Member 1 is the high half. For U32, 0x80000000 times 4 is 0x200000000, so the extracted word
    // is 2.
    const std::array<int32_t, 1> high = {1};
    return {type, context.CompositeExtract(memberType, product, high)};
}

OperationResult Instructions::GeneratePackDouble2x32(CodeGenContext &context,
                                                     AstOperation &operation)
{
    // Source 0 becomes the low word and source 1 the high word: 0 and 0x3FF00000 pack to 1.0. A
    // braced list is evaluated from left to right, so the fetch order is fixed here too.
    const std::array<Vantor::Instruction *, 2> words = {
        Source(context, operation, 0, AggregateType::U32),
        Source(context, operation, 1, AggregateType::U32)};
    Vantor::Instruction *vector =
        context.CompositeConstruct(context.TypeVector(context.TypeU32(), 2), words);
    return {AggregateType::FP64, context.GlslPackDouble2x32(context.TypeFloat(64), vector)};
}

OperationResult Instructions::GeneratePackHalf2x16(CodeGenContext &context, AstOperation &operation)
{
    // The first value goes to the low 16 bits after conversion to half precision: 1.0 and 2.0 are
    // 0x3C00 and 0x4000, which gives 0x40003C00.
    const std::array<Vantor::Instruction *, 2> halves = {
        Source(context, operation, 0, AggregateType::FP32),
        Source(context, operation, 1, AggregateType::FP32)};
    Vantor::Instruction *vector =
        context.CompositeConstruct(context.TypeVector(context.TypeFloat(32), 2), halves);
    return {AggregateType::U32, context.GlslPackHalf2x16(context.TypeU32(), vector)};
}

OperationResult Instructions::GenerateUnpackDouble2x32(CodeGenContext &context,
                                                       AstOperation &operation)
{
    Vantor::Instruction *value = Source(context, operation, 0, AggregateType::FP64);
    Vantor::Instruction *words =
        context.GlslUnpackDouble2x32(context.TypeVector(context.TypeU32(), 2), value);
    // The operation's Index chooses the word, 0 for the low and 1 for the high; for 1.0 these are
    // 0 and 0x3FF00000. It becomes a literal in the instruction, so it must be one of those two.
    const std::array<int32_t, 1> component = {operation.Index};
    return {AggregateType::U32, context.CompositeExtract(context.TypeU32(), words, component)};
}

OperationResult Instructions::GenerateUnpackHalf2x16(CodeGenContext &context,
                                                     AstOperation &operation)
{
    Vantor::Instruction *value = Source(context, operation, 0, AggregateType::U32);
    Vantor::Instruction *halves =
        context.GlslUnpackHalf2x16(context.TypeVector(context.TypeFloat(32), 2), value);
    // Index 0 takes the low 16 bits and 1 the high ones: from 0x40003C00 they give 1.0 and 2.0.
    const std::array<int32_t, 1> component = {operation.Index};
    return {AggregateType::FP32,
            context.CompositeExtract(context.TypeFloat(32), halves, component)};
}

OperationResult Instructions::GenerateReturn(CodeGenContext &context, AstOperation &operation)
{
    // A return terminates its SPIR-V block, and the flag leaves that fact in the context.
    context.HasReturned = true;
    // The value is fetched in the declared return type of the current function, because SPIR-V
    // requires the type of a returned value to match it.
    if (operation.SourcesCount() > 0)
        context.ReturnValue(Source(context, operation, 0, context.CurrentFunction->ReturnType()));
    else
        context.Return();
    return OperationResult::Invalid();
}

OperationResult Instructions::GenerateVectorExtract(CodeGenContext &context,
                                                    AstOperation &operation)
{
    // The vector brings its own type, because the operation's flags do not say what it holds.
    const auto [vector, vectorType] = context.GetWithType(operation.GetSource(0));
    // Clearing the element count leaves the scalar type, so a vector of four FP32 gives FP32.
    const AggregateType elementType = vectorType & ~AggregateType::ElementCountMask;
    StructuredIr::IAstNode *index = operation.GetSource(1);
    StructuredIr::AstOperand *constant = index->AsOperand();
    // OpCompositeExtract takes its index as a literal, which only a constant operand can supply.
    // An operand of another kind, or a nested expression, is known only at run time and takes the
    // dynamic path below.
    if (constant != nullptr && constant->Type == OperandType::Constant) {
        const std::array<int32_t, 1> component = {constant->Value};
        return {elementType,
                context.CompositeExtract(context.GetType(elementType), vector, component)};
    }
    Vantor::Instruction *dynamicIndex = context.Get(AggregateType::S32, index);
    return {elementType,
            context.VectorExtractDynamic(context.GetType(elementType), vector, dynamicIndex)};
}

// NoContraction forbids merging an operation with its neighbours, such as a multiply and an add
// into one fused step with a single rounding, which would change the last bits of a result.
void Instructions::DecoratePrecise(CodeGenContext &context, const AstOperation &operation,
                                   Vantor::Instruction *result)
{
    // The decoration is left out only when the host accepts reduced precision and the operation
    // does not insist on exactness; ForcePrecise wins over the host setting.
    if (!context.HostCapabilities.ReducedPrecision || operation.ForcePrecise)
        context.Decorate(result, Vantor::Decoration::NoContraction);
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
