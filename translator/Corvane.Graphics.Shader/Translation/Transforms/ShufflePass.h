// Shuffles that also give the in-range flag become calls of helpers written for the host's
// subgroup size.
#pragma once

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformContext.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

// The call takes the shuffle's place in its block and its value: keeps the def-use links but
// for the in-range flag, which the helper writes through its last argument and so becomes a
// source of the call; keeps the blocks, their order and edges, and the dominators. The helper
// functions are new functions of the program.
class ShufflePass
{
  public:
    ShufflePass() = delete;

    static bool IsEnabled(const IGpuAccessor &gpuAccessor, ShaderStage stage,
                          TargetLanguage targetLanguage, FeatureFlags usedFeatures);
    // Returns the node the walk goes on after: node itself, or its replacement.
    static IntermediateRepresentation::INode *RunPass(TransformContext &context,
                                                      IntermediateRepresentation::INode *node);
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
