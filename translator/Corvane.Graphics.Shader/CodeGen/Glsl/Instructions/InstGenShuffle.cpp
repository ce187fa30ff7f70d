#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenShuffle.h"

#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

using IntermediateRepresentation::AggregateType;

std::string InstGenShuffle::Shuffle(CodeGenContext &context, StructuredIr::AstOperation &operation)
{
    // Also with the ARB ballot: its readInvocationARB needs a lane that is the same in every
    // invocation, which a shuffle's lane is not.
    return "subgroupShuffle(" +
           InstGenHelper::GetSourceExpr(context, operation, 0, AggregateType::FP32) + ", " +
           InstGenHelper::GetSourceExpr(context, operation, 1, AggregateType::U32) + ")";
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
