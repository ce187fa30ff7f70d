// Compute stage: 8- and 16-bit stores to shared memory become calls of helpers that merge the
// value into its 32-bit word with a compare-and-swap loop.
#pragma once

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformContext.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

// The call takes the store's place in its block: keeps the def-use links, the blocks, their
// order and edges, and the dominators; the helper functions are new functions of the program.
class SharedStoreSmallIntCas
{
  public:
    SharedStoreSmallIntCas() = delete;

    static bool IsEnabled(const IGpuAccessor &gpuAccessor, ShaderStage stage,
                          TargetLanguage targetLanguage, FeatureFlags usedFeatures);
    // Returns the node the walk goes on after: node itself, or its replacement.
    static IntermediateRepresentation::INode *RunPass(TransformContext &context,
                                                      IntermediateRepresentation::INode *node);
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
