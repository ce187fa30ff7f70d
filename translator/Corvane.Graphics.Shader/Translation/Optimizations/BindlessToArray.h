// Bindless handles loaded from a constant buffer at a computed index become indices into an
// array of textures.
#pragma once

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

class BindlessToArray
{
  public:
    BindlessToArray() = delete;

    // The OpenGL driver's form: handles read from constant buffer 2 at (base + k) >> a >> b,
    // a texture array of 4 whose handles begin at byte k.
    static void RunPassOgl(IntermediateRepresentation::BasicBlock *block,
                           ResourceManager &resourceManager);
    // Handles (optionally ORed with a separate sampler word) read from any constant buffer at
    // a computed vector and component: an array of 32 eight-byte handles.
    static void RunPass(IntermediateRepresentation::BasicBlock *block,
                        ResourceManager &resourceManager, IGpuAccessor &gpuAccessor);
};

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
