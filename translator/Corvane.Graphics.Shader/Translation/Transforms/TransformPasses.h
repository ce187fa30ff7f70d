// The loop that runs one transform pass over the operations of a function.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/NodeList.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformContext.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

class TransformPasses
{
  public:
    TransformPasses() = delete;

    // Runs T over every operation of the context's blocks when T declares itself enabled. The
    // walk goes on after the node T returns, so nodes a pass puts before the current one are
    // not visited and nodes it puts after the returned one are.
    template <typename T>
    static void RunPass(TransformContext context)
    {
        if (!T::IsEnabled(context.GpuAccessor, context.Stage, context.TargetLanguage,
                          context.UsedFeatures))
            return;
        for (IntermediateRepresentation::BasicBlock *block : context.Blocks) {
            for (IntermediateRepresentation::INode *node = block->Operations.First();
                 node != nullptr; node = node->NextNode()) {
                if (node->AsOperation() != nullptr)
                    node = T::RunPass(context, node);
            }
        }
    }
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
