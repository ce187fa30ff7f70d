/*
 * Finds the aggregate type of an operand: a local variable answers with the type stored on it, and
 * the remaining kinds are looked up by operand type alone.
 */
#include "Corvane.Graphics.Shader/StructuredIr/OperandInfo.h"

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::OperandType;

AggregateType OperandInfo::GetVarType(const AstOperand &operand)
{
    // Must come first: the lookup by operand type has no case for LocalVariable and would throw
    // for it.
    if (operand.Type == OperandType::LocalVariable)
        return operand.VarType;
    return GetVarType(operand.Type);
}

AggregateType OperandInfo::GetVarType(OperandType type)
{
    switch (type) {
    case OperandType::Argument:
    case OperandType::Constant:
    case OperandType::Undefined:
        return AggregateType::S32;
    default:
        throw ArgumentException("Invalid operand type " +
                                TranslatorException::Quote(MemberNames::Of(type)) + ".");
    }
}

} // namespace Corvane::Graphics::Shader::StructuredIr
