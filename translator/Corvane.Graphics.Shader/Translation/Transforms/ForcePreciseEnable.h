// Fragment stage on hosts with reduced precision: 1.0 / (x + constant) keeps its addition
// precise, so that a small bias is not lost and the division does not blow up.
#pragma once

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformContext.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

// Only marks an addition precise: keeps every analysis (the def-use links, the blocks, their
// order and edges, the dominators).
class ForcePreciseEnable
{
  public:
    ForcePreciseEnable() = delete;

    static bool IsEnabled(const IGpuAccessor &gpuAccessor, ShaderStage stage,
                          TargetLanguage targetLanguage, FeatureFlags usedFeatures);
    // Returns the node the walk goes on after: node itself, or its replacement.
    static IntermediateRepresentation::INode *RunPass(TransformContext &context,
                                                      IntermediateRepresentation::INode *node);
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
