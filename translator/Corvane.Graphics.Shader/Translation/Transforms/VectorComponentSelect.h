// For hosts that cannot index a vector in a constant buffer dynamically: the load of a
// component chosen at run time becomes loads of every component and a chain of selects.
#pragma once

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformContext.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

// The loads and selects go in front of the load they replace, which becomes a copy of the
// selection: keeps the def-use links, the blocks, their order and edges, and the dominators.
class VectorComponentSelect
{
  public:
    VectorComponentSelect() = delete;

    static bool IsEnabled(const IGpuAccessor &gpuAccessor, ShaderStage stage,
                          TargetLanguage targetLanguage, FeatureFlags usedFeatures);
    // Returns the node the walk goes on after: node itself, or its replacement.
    static IntermediateRepresentation::INode *RunPass(TransformContext &context,
                                                      IntermediateRepresentation::INode *node);
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
