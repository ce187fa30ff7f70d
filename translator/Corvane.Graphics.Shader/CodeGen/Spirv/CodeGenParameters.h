// What the translation hands the SPIR-V generator besides the structured program.
#pragma once

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/StructuredIr/ShaderProperties.h"
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"
#include "Corvane.Graphics.Shader/Translation/HostCapabilities.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

// The records are the translation's own; they must outlive the generation.
struct CodeGenParameters {
    const Translation::AttributeUsage &AttributeUsage;
    const Translation::ShaderDefinitions &Definitions;
    const StructuredIr::ShaderProperties &Properties;
    Translation::HostCapabilities HostCapabilities;
    IGpuAccessor &GpuAccessor;
    Translation::TargetGraphicsApi TargetApi;
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
