/*
 * Turns one node of the structured program into a GLSL expression, without a closing semicolon.
 * GetExpression separates operands from operations, and the instruction table then decides the
 * form of an operation: a function call, an operator, or a special case passed to a generator of
 * its own. Operand text comes from InstGenHelper, and this code adds the parentheses that keep the
 * tree's grouping once it is flat text. The context must already hold the current function,
 * because a return takes its type from there.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGen.h"

#include <stdint.h>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenBallot.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenCall.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenFSI.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenMemory.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenPacking.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenShuffle.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenVector.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/OperandManager.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/InstructionInfo.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::StorageKind;
using StructuredIr::AstOperation;
using StructuredIr::IAstNode;

namespace
{

// True when at least one of the bits is shared, not necessarily all of them.
bool HasAny(InstType type, InstType bits)
{
    return (type & bits) != InstType::None;
}

// The operand count is stored in the same value as the flags, so it has to be masked out before
// use.
int Arity(InstType type)
{
    return static_cast<int>(type & InstType::ArityMask);
}

// The operand of a unary minus: in parentheses unless it is a name, a non-negative constant or
// a call, so that no operator binds into it and no second minus makes a decrement.
bool NeedsParenthesisAfterMinus(IAstNode *node)
{
    // An operator would otherwise lose its grouping: negating a + b must give -(a + b), as -a + b
    // differs. A call brings its own parentheses.
    if (const AstOperation *operation = node->AsOperation())
        return !HasAny(InstGenHelper::GetInstructionInfo(operation->Inst).Type, InstType::Call);
    // Negating the constant -1.0 must give -(-1.0), since --1.0 would be read as a decrement.
    return InstGenHelper::IsNegativeConst(node);
}

} // namespace

std::string InstGen::GetExpression(CodeGenContext &context, IAstNode *node)
{
    // A null node skips both tests and ends in the exception below, like a node that is neither an
    // operation nor an operand.
    if (node != nullptr) {
        if (AstOperation *operation = node->AsOperation())
            return GetOperationExpression(context, *operation);
        if (StructuredIr::AstOperand *operand = node->AsOperand())
            return context.OperandManager.GetExpression(*operand);
    }
    throw ArgumentException("Invalid node type " +
                            TranslatorException::Quote(OperandManager::GetNodeTypeName(node)) +
                            ".");
}

std::string InstGen::GetOperationExpression(CodeGenContext &context, AstOperation &operation)
{
    const InstInfo &info = InstGenHelper::GetInstructionInfo(operation.Inst);
    // The call flag is tested before the operator flag, so it wins if an entry has both. An entry
    // with neither must have a case in GetSpecialExpression.
    if (HasAny(info.Type, InstType::Call))
        return GetCallExpression(context, operation, info);
    if (HasAny(info.Type, InstType::Op))
        return GetOperatorExpression(context, operation, info);
    return GetSpecialExpression(context, operation, info);
}

std::string InstGen::GetCallExpression(CodeGenContext &context, AstOperation &operation,
                                       const InstInfo &info)
{
    const int arity = Arity(info.Type);
    std::string arguments;
    // Only atomics on storage buffers and shared memory take their target from a memory access.
    // Those on other storage kinds are written as ordinary calls.
    const bool isMemoryAtomic = HasAny(info.Type, InstType::Atomic) &&
                                (operation.StorageKind == StorageKind::StorageBuffer ||
                                 operation.StorageKind == StorageKind::SharedMemory);
    if (isMemoryAtomic) {
        // The order matters for negative values: 0xFFFFFFFF is -1 as a signed number but the
        // largest unsigned one, so an unsigned minimum would pick the wrong word.
        const Instruction code = operation.Inst & Instruction::Mask;
        // GLSL compares the uint words of memory unsigned.
        if (code == Instruction::AtomicMinS32 || code == Instruction::AtomicMaxS32)
            return InstGenMemory::SignedAtomic(context, operation);
        // The load form names the memory location, which a GLSL atomic function takes as its first
        // argument.
        arguments = InstGenMemory::GenerateLoadOrStore(context, operation, false);
        // The arity counts two for the address, however many sources the address really has, and
        // the values stand last. With 5 sources and arity 3 the loop starts at 5 - 3 + 2 = 4 and
        // adds one value; with arity 4 it starts at 3 and adds two, as a compare and swap needs.
        for (int index = operation.SourcesCount() - arity + 2; index < operation.SourcesCount();
             ++index)
            arguments +=
                ", " + InstGenHelper::GetSourceExpr(context, operation, index, AggregateType::U32);
    } else {
        for (int index = 0; index < arity; ++index) {
            if (index != 0)
                arguments += ", ";
            arguments += InstGenHelper::GetSourceExpr(context, operation, index);
        }
    }
    return std::string(info.OpName) + "(" + arguments + ")";
}

std::string InstGen::GetOperatorExpression(CodeGenContext &context, AstOperation &operation,
                                           const InstInfo &info)
{
    const int arity = Arity(info.Type);
    // The returned value is requested in the function's return type, not in a type of the
    // instruction. A return without a source goes on to the switch below.
    if ((operation.Inst & Instruction::Mask) == Instruction::Return && operation.SourcesCount() > 0)
        return "return " + InstGenHelper::GetSourceExpr(context, operation, 0,
                                                        context.CurrentFunction->ReturnType());
    // GLSL's != is true when an operand is NaN, so float comparisons take another form. Integers
    // keep the plain operator.
    if ((operation.Inst & Instruction::Mask) == Instruction::CompareNotEqual &&
        InstGenHelper::IsFloatOperation(operation.Inst))
        return OrderedNotEqual(context, operation, info);
    std::string operands[3];
    for (int index = 0; index < arity; ++index) {
        operands[index] = InstGenHelper::GetSourceExpr(context, operation, index);
        // The last argument marks the left operand of a binary operator. Side matters because
        // these operators group from the left: a - b - c already means (a - b) - c, while a - (b -
        // c) needs its parentheses.
        if (InstGenHelper::NeedsParenthesis(operation.GetSource(index), operation.Inst, info,
                                            arity == 2 && index == 0))
            operands[index] = "(" + operands[index] + ")";
    }
    const std::string text = info.OpName;
    switch (arity) {
    case 0:
        return text;
    case 1:
        return text + operands[0];
    case 2:
        return operands[0] + " " + text + " " + operands[1];
    default:
        // The name of a three-operand operator holds its two signs as single characters, so "?:"
        // gives "a ? b : c".
        return operands[0] + " " + text[0] + " " + operands[1] + " " + text[1] + " " + operands[2];
    }
}

// Not equal that is false when either operand is NaN, since both < and > are then false; 1.0 and
// 2.0 give true through <. Each operand appears twice in the text. The outer parentheses keep the
// || from regrouping with operators around it.
std::string InstGen::OrderedNotEqual(CodeGenContext &context, AstOperation &operation,
                                     const InstInfo &info)
{
    std::string operands[2];
    for (int index = 0; index < 2; ++index) {
        operands[index] = InstGenHelper::GetSourceExpr(context, operation, index);
        if (InstGenHelper::NeedsParenthesis(operation.GetSource(index), operation.Inst, info,
                                            index == 0))
            operands[index] = "(" + operands[index] + ")";
    }
    return "(" + operands[0] + " < " + operands[1] + " || " + operands[0] + " > " + operands[1] +
           ")";
}

std::string InstGen::GetSpecialExpression(CodeGenContext &context, AstOperation &operation,
                                          const InstInfo &info)
{
    // An instruction whose table entry is neither a call nor an operator needs a case here, or it
    // ends in the exception.
    switch (operation.Inst & Instruction::Mask) {
    case Instruction::Ballot:
        return InstGenBallot::Ballot(context, operation);
    case Instruction::Call:
        return InstGenCall::Call(context, operation);
    case Instruction::FSIBegin:
        return InstGenFSI::FSIBegin(context, operation);
    case Instruction::FSIEnd:
        return InstGenFSI::FSIEnd(context, operation);
    case Instruction::Negate:
        return Negate(context, operation);
    case Instruction::PackDouble2x32:
        return InstGenPacking::PackDouble2x32(context, operation);
    case Instruction::PackHalf2x16:
        return InstGenPacking::PackHalf2x16(context, operation);
    case Instruction::Shuffle:
        return InstGenShuffle::Shuffle(context, operation);
    case Instruction::UnpackDouble2x32:
        return InstGenPacking::UnpackDouble2x32(context, operation);
    case Instruction::UnpackHalf2x16:
        return InstGenPacking::UnpackHalf2x16(context, operation);
    case Instruction::VectorExtract:
        return InstGenVector::VectorExtract(context, operation);
    // The three image accesses share one generator, which has to tell them apart from the
    // operation itself.
    case Instruction::ImageLoad:
    case Instruction::ImageStore:
    case Instruction::ImageAtomic:
        return InstGenMemory::ImageLoadOrStore(context, operation);
    // Loads and stores differ only in the last argument. Memory atomics use the load form too, for
    // their first argument.
    case Instruction::Load:
        return InstGenMemory::GenerateLoadOrStore(context, operation, false);
    case Instruction::Store:
        return InstGenMemory::GenerateLoadOrStore(context, operation, true);
    case Instruction::Lod:
        return InstGenMemory::Lod(context, operation);
    case Instruction::TextureSample:
        return InstGenMemory::TextureSample(context, operation);
    case Instruction::TextureQuerySamples:
        return InstGenMemory::TextureQuerySamples(context, operation);
    case Instruction::TextureQuerySize:
        return InstGenMemory::TextureQuerySize(context, operation);
    default:
        throw InvalidOperationException(
            "Unexpected instruction type " +
            TranslatorException::Quote(std::to_string(static_cast<uint32_t>(info.Type))) + ".");
    }
}

// Kept apart from the unary operators because its operand follows a stricter rule for parentheses.
// A name gives -a, and a negation inside a negation gives -(-a), as the inner one is an operation
// that is not a call.
std::string InstGen::Negate(CodeGenContext &context, AstOperation &operation)
{
    // The operand is requested in the type the instruction declares for its first source, so the
    // minus acts on that type.
    const AggregateType type = StructuredIr::InstructionInfo::GetSrcVarType(operation.Inst, 0);
    std::string operand = InstGenHelper::GetSourceExpr(context, operation, 0, type);
    if (NeedsParenthesisAfterMinus(operation.GetSource(0)))
        operand = "(" + operand + ")";
    return "-" + operand;
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
