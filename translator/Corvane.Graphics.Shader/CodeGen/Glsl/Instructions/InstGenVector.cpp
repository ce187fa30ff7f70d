/*
 * Writes one component of a vector as text: source 0 becomes an expression, and a suffix chosen by
 * the kind of source 1 is appended to it.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenVector.h"

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGen.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::OperandType;

std::string InstGenVector::VectorExtract(CodeGenContext &context,
                                         StructuredIr::AstOperation &operation)
{
    const std::string vector = InstGen::GetExpression(context, operation.GetSource(0));
    const StructuredIr::AstOperand *index = operation.GetSource(1)->AsOperand();
    // A constant index is known now, so it can be checked against the limit of 4 and become a
    // suffix.
    if (index != nullptr && index->Type == OperandType::Constant)
        return vector + InstGenHelper::GetComponentSuffix(index->Value, 4, "a vector");
    // The index is requested as S32, and the brackets leave the choice of component to run time.
    return vector + "[" + InstGenHelper::GetSourceExpr(context, operation, 1, AggregateType::S32) +
           "]";
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
