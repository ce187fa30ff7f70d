// Bindless handles loaded from a constant buffer at a computed index become indices into an
// array of textures.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

// Works on one block: the index arithmetic goes in front of each texture operation it
// rewrites, which keeps its place. Keeps the def-use links, the blocks, their order and edges,
// and the dominators and dominance frontiers.
class BindlessToArray
{
  public:
    BindlessToArray() = delete;

    // For targetApi OpenGL, the OpenGL driver's form: handles read from constant buffer 2 at
    // (base + k) >> a >> b, a texture array of 4 whose handles begin at byte k. For the other
    // targets, handles (optionally ORed with a separate sampler word) read from any constant
    // buffer at a computed vector and component: an array of 32 eight-byte handles.
    static void RunPass(IntermediateRepresentation::BasicBlock *block,
                        ResourceManager &resourceManager, TargetGraphicsApi targetApi);
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
