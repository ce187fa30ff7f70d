// The GLSL names and types of the IR's input and output variables.
#pragma once

#include <string>
#include <utility>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/HostCapabilities.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

class IoMap
{
  public:
    IoMap() = delete;

    // The variable's name and type; a variable without one gives an empty name and type
    // Invalid. location -1 stands for an attribute array addressed as a whole.
    static std::pair<std::string, IntermediateRepresentation::AggregateType>
    GetGlslVariable(const Translation::ShaderDefinitions &definitions,
                    const Translation::HostCapabilities &hostCapabilities,
                    IntermediateRepresentation::IoVariable variable, int location, int component,
                    bool isOutput, bool isPerPatch);
    // The variable is a member of gl_PerVertex that the stage addresses per vertex (gl_in,
    // gl_out).
    static bool IsPerVertexBuiltIn(ShaderStage stage,
                                   IntermediateRepresentation::IoVariable variable, bool isOutput);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
