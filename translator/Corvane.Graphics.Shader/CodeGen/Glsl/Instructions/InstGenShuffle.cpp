#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenShuffle.h"

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

using IntermediateRepresentation::AggregateType;

std::string InstGenShuffle::Shuffle(CodeGenContext &context, StructuredIr::AstOperation &operation)
{
    const std::string arguments =
        InstGenHelper::GetSourceExpr(context, operation, 0, AggregateType::FP32) + ", " +
        InstGenHelper::GetSourceExpr(context, operation, 1, AggregateType::U32);
    if (context.HostCapabilities.SupportsShaderBallot)
        return "readInvocationARB(" + arguments + ")";
    return "subgroupShuffle(" + arguments + ")";
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
