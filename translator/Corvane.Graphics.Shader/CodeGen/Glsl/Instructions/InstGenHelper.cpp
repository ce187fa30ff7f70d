/*
 * Maps IR instructions to GLSL names and operators, decides where an operator expression needs
 * parentheses, and reads the sources of an operation in a wanted type. A table built on first use
 * holds name, kind and precedence by instruction code, and the parenthesis rule compares two of
 * its rows. Reading a source finds the node's own type and has the text converted to the target
 * type, which comes from the caller or from the instruction itself. Apart from the table, which
 * does not change once built, no state is kept.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"

#include <array>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/OperandManager.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/TypeConversion.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandType.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/InstructionInfo.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::OperandType;
using StructuredIr::AstOperand;
using StructuredIr::AstOperation;
using StructuredIr::IAstNode;

namespace
{

// One more than the highest instruction code the table can hold. BuildTable indexes the array
// without a range check, so a new instruction with a code of 121 or more needs a larger size here;
// lookups beyond it get the empty row.
constexpr size_t TableSize = 121;
using Table = std::array<InstInfo, TableSize>;

Table BuildTable()
{
    using I = Instruction;
    using T = InstType;
    // Value-initialised, so a code that gets no row below still reads as a default InstInfo.
    Table table{};
    auto add = [&table](Instruction inst, const char *name, InstType type, int32_t precedence) {
        // The code is used unmasked, so a row must be added under the plain instruction, without
        // the FP32 or FP64 bits that GetInstructionInfo strips off.
        table[static_cast<size_t>(inst)] = InstInfo{name, type, precedence};
    };
    // The last number is the precedence, lower binding tighter: 0 for calls, unary operators and
    // keywords, then 1 for * and / up to 12 for ?:. Only the order of these numbers matters, since
    // NeedsParenthesis just compares them.
    add(I::Absolute, "abs", T::CallUnary, 0);
    add(I::Add, "+", T::OpBinaryCom, 2);
    add(I::AtomicAdd, "atomicAdd", T::AtomicBinary, 0);
    add(I::AtomicAnd, "atomicAnd", T::AtomicBinary, 0);
    add(I::AtomicCompareAndSwap, "atomicCompSwap", T::AtomicTernary, 0);
    add(I::AtomicMinS32, "atomicMin", T::AtomicBinary, 0);
    add(I::AtomicMinU32, "atomicMin", T::AtomicBinary, 0);
    add(I::AtomicMaxS32, "atomicMax", T::AtomicBinary, 0);
    add(I::AtomicMaxU32, "atomicMax", T::AtomicBinary, 0);
    add(I::AtomicOr, "atomicOr", T::AtomicBinary, 0);
    add(I::AtomicSwap, "atomicExchange", T::AtomicBinary, 0);
    add(I::AtomicXor, "atomicXor", T::AtomicBinary, 0);
    // Special rows carry a null name: their text comes from a writer of their own, so the name
    // must not be read for them.
    add(I::Ballot, nullptr, T::Special, 0);
    add(I::Barrier, "barrier", T::CallNullary, 0);
    add(I::BitCount, "bitCount", T::CallUnary, 0);
    // The signed and unsigned variants share a GLSL name because the overload follows the operand
    // type: bitfieldExtract extends the sign for an int and fills with zeros for a uint. The
    // sources must therefore be printed in the type the variant asks for.
    add(I::BitfieldExtractS32, "bitfieldExtract", T::CallTernary, 0);
    add(I::BitfieldExtractU32, "bitfieldExtract", T::CallTernary, 0);
    add(I::BitfieldInsert, "bitfieldInsert", T::CallQuaternary, 0);
    add(I::BitfieldReverse, "bitfieldReverse", T::CallUnary, 0);
    add(I::BitwiseAnd, "&", T::OpBinaryCom, 6);
    add(I::BitwiseExclusiveOr, "^", T::OpBinaryCom, 7);
    add(I::BitwiseNot, "~", T::OpUnary, 0);
    add(I::BitwiseOr, "|", T::OpBinaryCom, 8);
    add(I::Call, nullptr, T::Special, 0);
    add(I::Ceiling, "ceil", T::CallUnary, 0);
    add(I::Clamp, "clamp", T::CallTernary, 0);
    add(I::ClampU32, "clamp", T::CallTernary, 0);
    add(I::CompareEqual, "==", T::OpBinaryCom, 5);
    add(I::CompareGreater, ">", T::OpBinary, 4);
    add(I::CompareGreaterOrEqual, ">=", T::OpBinary, 4);
    add(I::CompareGreaterOrEqualU32, ">=", T::OpBinary, 4);
    add(I::CompareGreaterU32, ">", T::OpBinary, 4);
    add(I::CompareLess, "<", T::OpBinary, 4);
    add(I::CompareLessOrEqual, "<=", T::OpBinary, 4);
    add(I::CompareLessOrEqualU32, "<=", T::OpBinary, 4);
    add(I::CompareLessU32, "<", T::OpBinary, 4);
    add(I::CompareNotEqual, "!=", T::OpBinaryCom, 5);
    add(I::ConditionalSelect, "?:", T::OpTernary, 12);
    add(I::ConvertFP32ToFP64, "double", T::CallUnary, 0);
    add(I::ConvertFP64ToFP32, "float", T::CallUnary, 0);
    add(I::ConvertFP32ToS32, "int", T::CallUnary, 0);
    add(I::ConvertFP32ToU32, "uint", T::CallUnary, 0);
    add(I::ConvertFP64ToS32, "int", T::CallUnary, 0);
    add(I::ConvertFP64ToU32, "uint", T::CallUnary, 0);
    add(I::ConvertS32ToFP32, "float", T::CallUnary, 0);
    add(I::ConvertS32ToFP64, "double", T::CallUnary, 0);
    add(I::ConvertU32ToFP32, "float", T::CallUnary, 0);
    add(I::ConvertU32ToFP64, "double", T::CallUnary, 0);
    add(I::Cosine, "cos", T::CallUnary, 0);
    add(I::Ddx, "dFdx", T::CallUnary, 0);
    add(I::Ddy, "dFdy", T::CallUnary, 0);
    add(I::Discard, "discard", T::OpNullary, 0);
    add(I::Divide, "/", T::OpBinary, 1);
    add(I::EmitVertex, "EmitVertex", T::CallNullary, 0);
    add(I::EndPrimitive, "EndPrimitive", T::CallNullary, 0);
    add(I::ExponentB2, "exp2", T::CallUnary, 0);
    add(I::FSIBegin, nullptr, T::Special, 0);
    add(I::FSIEnd, nullptr, T::Special, 0);
    add(I::FindLSB, "findLSB", T::CallUnary, 0);
    add(I::FindMSBS32, "findMSB", T::CallUnary, 0);
    add(I::FindMSBU32, "findMSB", T::CallUnary, 0);
    add(I::Floor, "floor", T::CallUnary, 0);
    add(I::FusedMultiplyAdd, "fma", T::CallTernary, 0);
    add(I::GroupMemoryBarrier, "groupMemoryBarrier", T::CallNullary, 0);
    add(I::ImageLoad, nullptr, T::Special, 0);
    add(I::ImageStore, nullptr, T::Special, 0);
    add(I::ImageAtomic, nullptr, T::Special, 0);
    add(I::IsNan, "isnan", T::CallUnary, 0);
    add(I::Load, nullptr, T::Special, 0);
    add(I::Lod, nullptr, T::Special, 0);
    add(I::LogarithmB2, "log2", T::CallUnary, 0);
    add(I::LogicalAnd, "&&", T::OpBinaryCom, 9);
    add(I::LogicalExclusiveOr, "^^", T::OpBinaryCom, 10);
    add(I::LogicalNot, "!", T::OpUnary, 0);
    add(I::LogicalOr, "||", T::OpBinaryCom, 11);
    add(I::LoopBreak, "break", T::OpNullary, 0);
    add(I::LoopContinue, "continue", T::OpNullary, 0);
    add(I::Maximum, "max", T::CallBinary, 0);
    add(I::MaximumU32, "max", T::CallBinary, 0);
    add(I::MemoryBarrier, "memoryBarrier", T::CallNullary, 0);
    add(I::Minimum, "min", T::CallBinary, 0);
    add(I::MinimumU32, "min", T::CallBinary, 0);
    add(I::Modulo, "mod", T::CallBinary, 0);
    add(I::Multiply, "*", T::OpBinaryCom, 1);
    // The Helper_ names are not GLSL built-ins, so the shader text has to define these functions
    // before a call uses them.
    add(I::MultiplyHighS32, "Helper_MultiplyHighS32", T::CallBinary, 0);
    add(I::MultiplyHighU32, "Helper_MultiplyHighU32", T::CallBinary, 0);
    add(I::Negate, nullptr, T::Special, 0);
    add(I::PackDouble2x32, nullptr, T::Special, 0);
    add(I::PackHalf2x16, nullptr, T::Special, 0);
    add(I::ReciprocalSquareRoot, "inversesqrt", T::CallUnary, 0);
    add(I::Return, "return", T::OpNullary, 0);
    add(I::Round, "roundEven", T::CallUnary, 0);
    add(I::ShiftLeft, "<<", T::OpBinary, 3);
    add(I::ShiftRightS32, ">>", T::OpBinary, 3);
    add(I::ShiftRightU32, ">>", T::OpBinary, 3);
    add(I::Shuffle, nullptr, T::Special, 0);
    add(I::ShuffleDown, "subgroupShuffleDown", T::CallBinary, 0);
    add(I::ShuffleUp, "subgroupShuffleUp", T::CallBinary, 0);
    add(I::ShuffleXor, "subgroupShuffleXor", T::CallBinary, 0);
    add(I::Sine, "sin", T::CallUnary, 0);
    add(I::SquareRoot, "sqrt", T::CallUnary, 0);
    add(I::Store, nullptr, T::Special, 0);
    add(I::Subtract, "-", T::OpBinary, 2);
    add(I::SwizzleAdd, "Helper_SwizzleAdd", T::CallTernary, 0);
    add(I::TextureSample, nullptr, T::Special, 0);
    add(I::TextureQuerySamples, nullptr, T::Special, 0);
    add(I::TextureQuerySize, nullptr, T::Special, 0);
    add(I::Truncate, "trunc", T::CallUnary, 0);
    add(I::UnpackDouble2x32, nullptr, T::Special, 0);
    add(I::UnpackHalf2x16, nullptr, T::Special, 0);
    add(I::VectorExtract, nullptr, T::Special, 0);
    add(I::VoteAll, "allInvocationsARB", T::CallUnary, 0);
    add(I::VoteAllEqual, "allInvocationsEqualARB", T::CallUnary, 0);
    add(I::VoteAny, "anyInvocationARB", T::CallUnary, 0);
    return table;
}

bool HasAny(InstType type, InstType bits)
{
    return (type & bits) != InstType::None;
}

} // namespace

const InstInfo &InstGenHelper::GetInstructionInfo(Instruction inst)
{
    // Built once, on the first call, and kept for the life of the program, so the returned
    // references stay valid.
    static const Table table = BuildTable();
    static const InstInfo empty{};
    const auto code = static_cast<size_t>(inst & Instruction::Mask);
    return code < TableSize ? table[code] : empty;
}

bool InstGenHelper::NeedsParenthesis(IAstNode *node, Instruction parentInst,
                                     const InstInfo &parentInfo, bool isLeftOperand)
{
    const AstOperation *operation = node != nullptr ? node->AsOperation() : nullptr;
    // An operand or a null node needs none, except a constant with a minus sign of its own behind
    // a unary operator, as in ~(-1).
    if (operation == nullptr)
        return IsNegativeConst(node) && parentInfo.Type == InstType::OpUnary;
    // The commas and brackets of a call already separate its arguments, so even a loose operator
    // such as ?: stands bare inside one.
    if (HasAny(parentInfo.Type, InstType::Call | InstType::Special))
        return false;
    const InstInfo &info = GetInstructionInfo(operation->Inst);
    if (HasAny(info.Type, InstType::Call | InstType::Special))
        return false;
    if (info.Precedence < parentInfo.Precedence)
        return false;
    // Binary operators of equal precedence group from the left in GLSL: (a - b) - c can lose its
    // parentheses, while a - (b - c) falls through and keeps them.
    if (info.Precedence == parentInfo.Precedence && isLeftOperand)
        return false;
    // a + (b + c) may drop its parentheses only where the sum is the same either way: for
    // integers and truth values, never for floats.
    if (operation->Inst == parentInst && info.Type == InstType::OpBinaryCom &&
        !IsFloatOperation(parentInst))
        return false;
    return true;
}

bool InstGenHelper::IsFloatOperation(Instruction inst)
{
    return (inst & (Instruction::FP32 | Instruction::FP64)) != static_cast<Instruction>(0);
}

bool InstGenHelper::IsNegativeConst(IAstNode *node)
{
    const AstOperand *operand = node != nullptr ? node->AsOperand() : nullptr;
    // The sign bit decides whatever the constant's type: the float -1.0 has the bits 0xBF800000,
    // negative when read as an integer.
    return operand != nullptr && operand->Type == OperandType::Constant && operand->Value < 0;
}

std::string InstGenHelper::GetSourceExpr(CodeGenContext &context, const AstOperation &operation,
                                         int index, AggregateType type)
{
    IAstNode *source = operation.GetSource(index);
    // Both types are passed on, so the conversion starts from what the node really yields and not
    // from what the instruction expects.
    return TypeConversion::ReinterpretCast(context, source,
                                           OperandManager::GetNodeDestType(context, source), type);
}

std::string InstGenHelper::GetComponentSuffix(int index, int count, const char *what)
{
    if (index < 0 || index >= count)
        throw ArgumentOutOfRangeException(
            "The component " + TranslatorException::Quote(std::to_string(index)) + " of " + what +
            " is outside 0 to " + std::to_string(count - 1) + ".");
    // Indexing the literal yields a single char, which is appended to the string on the left:
    // index 2 gives ".z".
    return std::string(".") + "xyzw"[index];
}

std::string InstGenHelper::GetSourceExpr(CodeGenContext &context, const AstOperation &operation,
                                         int index)
{
    // The instruction is passed with its width bits, which a code such as Add needs to tell FP32
    // sources from FP64 or integer ones.
    return GetSourceExpr(context, operation, index,
                         StructuredIr::InstructionInfo::GetSrcVarType(operation.Inst, index));
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
