// What every transform pass is given for one function: the program-wide helpers and state, the
// function's blocks, and the choices of the translation.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"
#include "Corvane.Graphics.Shader/Translation/HelperFunctionManager.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

// Built once per function and passed by value. UsedFeatures is the translation's own mask:
// passes read and extend it, and code generation sees what they added.
struct TransformContext {
    HelperFunctionManager &HelperFunctions;
    const std::vector<IntermediateRepresentation::BasicBlock *> &Blocks;
    Translation::ShaderDefinitions &Definitions;
    Translation::ResourceManager &ResourceManager;
    IGpuAccessor &GpuAccessor;
    FeatureFlags &UsedFeatures;
    TargetGraphicsApi TargetApi;
    Translation::TargetLanguage TargetLanguage;
    ShaderStage Stage;
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
