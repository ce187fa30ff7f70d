/*
 * Rewrites an expression so that its 32 bits are read as another scalar type. The node overload
 * writes constants directly as literals of the wanted type and sends other nodes through InstGen
 * to the text overload, which wraps the text in a GLSL bit cast, constructor or comparison. A Bool
 * turns into an integer with all bits set or none, so casts from Bool share one helper.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/TypeConversion.h"

#include <optional>
#include <string>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGen.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/NumberFormatter.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::OperandType;

namespace
{

// expression in parentheses when node, as an operand of the operator of parent, needs them.
std::string Enclosed(const std::string &expression, StructuredIr::IAstNode *node,
                     Instruction parent, bool isLeftOperand)
{
    // The operator of parent and the side on which node stands decide, so parentheses appear only
    // where that rule asks for them.
    const Instructions::InstInfo &info = Instructions::InstGenHelper::GetInstructionInfo(parent);
    if (Instructions::InstGenHelper::NeedsParenthesis(node, parent, info, isLeftOperand))
        return "(" + expression + ")";
    return expression;
}

} // namespace

std::string TypeConversion::ReinterpretCast(CodeGenContext &context, StructuredIr::IAstNode *node,
                                            AggregateType sourceType, AggregateType destinationType)
{
    // The constant 0x3F800000 wanted as FP32 becomes "1.0" with no cast. A NaN pattern such as
    // 0x7FC00000 has no literal, so it falls through and, from S32, becomes
    // "intBitsToFloat(0x7FC00000)".
    if (StructuredIr::AstOperand *operand = node == nullptr ? nullptr : node->AsOperand())
        if (operand->Type == OperandType::Constant)
            if (std::optional<std::string> text =
                    NumberFormatter::TryFormat(operand->Value, destinationType))
                return *text;
    return ReinterpretCast(Instructions::InstGen::GetExpression(context, node), node, sourceType,
                           destinationType);
}

std::string TypeConversion::ReinterpretCast(const std::string &expression,
                                            StructuredIr::IAstNode *node, AggregateType sourceType,
                                            AggregateType destinationType)
{
    if (sourceType == destinationType)
        return expression;
    if (sourceType == AggregateType::FP32) {
        switch (destinationType) {
        case AggregateType::Bool:
            // The bits are tested, not the number: -0.0 has its sign bit set and so counts as
            // true.
            return "(floatBitsToInt(" + expression + ") != 0)";
        case AggregateType::S32:
            return "floatBitsToInt(" + expression + ")";
        case AggregateType::U32:
            return "floatBitsToUint(" + expression + ")";
        default:
            break;
        }
    } else if (destinationType == AggregateType::FP32) {
        switch (sourceType) {
        case AggregateType::Bool:
            // GLSL has no bit cast from bool, so the value first becomes the integer -1 or 0.
            return "intBitsToFloat(" + ReinterpretBoolToInt(expression, node, AggregateType::S32) +
                   ")";
        case AggregateType::S32:
            return "intBitsToFloat(" + expression + ")";
        case AggregateType::U32:
            return "uintBitsToFloat(" + expression + ")";
        default:
            break;
        }
    } else if (sourceType == AggregateType::Bool) {
        return ReinterpretBoolToInt(expression, node, destinationType);
    } else if (destinationType == AggregateType::Bool) {
        return "(" + Enclosed(expression, node, Instruction::CompareNotEqual, true) + " != 0)";
    } else if (destinationType == AggregateType::S32) {
        // Between int and uint the GLSL constructors keep the bit pattern, so no bit cast function
        // is needed.
        return "int(" + expression + ")";
    } else if (destinationType == AggregateType::U32) {
        return "uint(" + expression + ")";
    }
    throw ArgumentException("Invalid reinterpret cast from \"" + MemberNames::Of(sourceType) +
                            "\" to \"" + MemberNames::Of(destinationType) + "\".");
}

std::string TypeConversion::ReinterpretBoolToInt(const std::string &expression,
                                                 StructuredIr::IAstNode *node,
                                                 AggregateType destinationType)
{
    // True is all ones: "-1" for S32 and "0xFFFFFFFFu" for U32. FormatInt raises ArgumentException
    // for other destination types.
    const std::string trueValue = NumberFormatter::FormatInt(-1, destinationType);
    const std::string falseValue = NumberFormatter::FormatInt(0, destinationType);
    // The outer parentheses are there because ?: binds more loosely than nearly all operators that
    // may surround the result.
    return "(" + Enclosed(expression, node, Instruction::ConditionalSelect, false) + " ? " +
           trueValue + " : " + falseValue + ")";
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
