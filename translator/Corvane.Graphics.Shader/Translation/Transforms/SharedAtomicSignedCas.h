// Compute stage, targets other than SPIR-V: signed minimum and maximum atomics on shared memory
// become calls of compare-and-swap helpers.
#pragma once

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformContext.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

// The call takes the atomic's place in its block and its destination: keeps the def-use links,
// the blocks, their order and edges, and the dominators; the helper functions are new
// functions of the program.
class SharedAtomicSignedCas
{
  public:
    SharedAtomicSignedCas() = delete;

    static bool IsEnabled(const IGpuAccessor &gpuAccessor, ShaderStage stage,
                          TargetLanguage targetLanguage, FeatureFlags usedFeatures);
    // Returns the node the walk goes on after: node itself, or its replacement.
    static IntermediateRepresentation::INode *RunPass(TransformContext &context,
                                                      IntermediateRepresentation::INode *node);
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
