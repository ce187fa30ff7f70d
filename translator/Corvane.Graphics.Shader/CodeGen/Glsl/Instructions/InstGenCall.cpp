/*
 * Writes the call of a program function, whose index in source 0 is resolved through the context
 * to the function's name and argument types.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenCall.h"

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

std::string InstGenCall::Call(CodeGenContext &context, StructuredIr::AstOperation &operation)
{
    const StructuredIr::AstOperand *callee = operation.GetSource(0)->AsOperand();
    if (callee == nullptr)
        throw InvalidOperationException("The callee of \"Call\" is not an operand.");
    const StructuredIr::StructuredFunction &function = context.GetFunction(callee->Value);
    std::string arguments;
    for (int index = 1; index < operation.SourcesCount(); ++index) {
        if (index != 1)
            arguments += ", ";
        // Source 0 is the callee, so source 1 is argument 0: the shift by one reads each argument
        // as the declared type of its own parameter. A call with three sources becomes "f(a, b)".
        arguments += InstGenHelper::GetSourceExpr(context, operation, index,
                                                  function.GetArgumentType(index - 1));
    }
    return function.Name() + "(" + arguments + ")";
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
