/*
 * Writes the begin and the end of a fragment-shader critical section from the host's capabilities
 * alone; the operation itself is not read.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenFSI.h"

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

std::string InstGenFSI::FSIBegin(CodeGenContext &context, StructuredIr::AstOperation &)
{
    // Tested first because FSIEnd tests this capability alone: on a host with both extensions the
    // begin and the end must come from the same one.
    if (context.HostCapabilities.SupportsFragmentShaderInterlock)
        return "beginInvocationInterlockARB()";
    if (context.HostCapabilities.SupportsFragmentShaderOrderingIntel)
        return "beginFragmentShaderOrderingINTEL()";
    return std::string();
}

std::string InstGenFSI::FSIEnd(CodeGenContext &context, StructuredIr::AstOperation &)
{
    // Intel ordering has no end: it lasts to the end of the invocation.
    if (context.HostCapabilities.SupportsFragmentShaderInterlock)
        return "endInvocationInterlockARB()";
    return std::string();
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
