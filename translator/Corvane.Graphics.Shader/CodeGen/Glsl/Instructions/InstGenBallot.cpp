/*
 * Writes one 32-bit word of a subgroup ballot, with the ARB ballot extension where the host has it
 * and the KHR subgroup built-in elsewhere.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenBallot.h"

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

std::string InstGenBallot::Ballot(CodeGenContext &context, StructuredIr::AstOperation &operation)
{
    const std::string predicate = InstGenHelper::GetSourceExpr(context, operation, 0);
    const std::string component = InstGenHelper::GetComponentSuffix(operation.Index, 4, "a ballot");
    // The ARB ballot is one 64-bit word, seen here as two 32-bit ones.
    if (context.HostCapabilities.SupportsShaderBallot)
        return "unpackUint2x32(ballotARB(" + predicate + "))" + component;
    // subgroupBallot gives a uvec4, so the suffix picks a group of 32 invocations: Index 1 becomes
    // ".y", the bits of invocations 32 to 63.
    return "subgroupBallot(" + predicate + ")" + component;
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
