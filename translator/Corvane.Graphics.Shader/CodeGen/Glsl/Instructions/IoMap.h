// The GLSL names of the IR's input and output variables: the built-in variables, and the
// declared names of the user attributes and fragment colour outputs.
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

    // The name and the type of variable as the GLSL text reads it. location selects the user
    // attribute or colour output (negative: the bare prefix), component the captured component
    // of a transform-feedback output. A variable without a GLSL name gives an empty name and
    // type Invalid.
    static std::pair<std::string, IntermediateRepresentation::AggregateType>
    GetGlslVariable(const Translation::ShaderDefinitions &definitions,
                    const Translation::HostCapabilities &hostCapabilities,
                    IntermediateRepresentation::IoVariable variable, int location, int component,
                    bool isOutput, bool isPerPatch);

    // variable is a member of the per-vertex arrays gl_in (inputs) or gl_out (outputs) in stage.
    static bool IsPerVertexBuiltIn(ShaderStage stage,
                                   IntermediateRepresentation::IoVariable variable, bool isOutput);

  private:
    static std::pair<std::string, IntermediateRepresentation::AggregateType>
    GetUserDefined(const Translation::ShaderDefinitions &definitions, int location, int component,
                   bool isOutput, bool isPerPatch);
    // The subgroup mask variable whose name carries the two letters of relation.
    static std::pair<std::string, IntermediateRepresentation::AggregateType>
    GetSubgroupMask(const Translation::HostCapabilities &hostCapabilities, const char *relation);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
