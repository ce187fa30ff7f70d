/*
 * Maps each of the six shader stages to the execution model that a SPIR-V entry point declares,
 * and refuses other values with an exception.
 */
#include "Corvane.Graphics.Shader/CodeGen/Spirv/EnumConversion.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

Vantor::ExecutionModel EnumConversion::Convert(ShaderStage stage)
{
    using Vantor::ExecutionModel;
    switch (stage) {
    case ShaderStage::Compute:
        return ExecutionModel::GLCompute;
    case ShaderStage::Vertex:
        return ExecutionModel::Vertex;
    case ShaderStage::TessellationControl:
        return ExecutionModel::TessellationControl;
    case ShaderStage::TessellationEvaluation:
        return ExecutionModel::TessellationEvaluation;
    case ShaderStage::Geometry:
        return ExecutionModel::Geometry;
    case ShaderStage::Fragment:
        return ExecutionModel::Fragment;
    default:
        break;
    }
    // Count is an enumerator but no stage, so it is reported by name; other strays appear as their
    // number, so a raw 42 gives "42" in the message.
    const std::string name =
        stage == ShaderStage::Count ? "Count" : std::to_string(static_cast<int>(stage));
    throw ArgumentException("Invalid shader stage \"" + name + "\".");
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
