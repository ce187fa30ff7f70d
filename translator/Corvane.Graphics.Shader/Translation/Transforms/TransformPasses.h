// The loop that runs one transform pass over the operations of a function, and the steps the
// passes share.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/NodeList.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/Translation/HelperFunctionName.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformContext.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

// The transforms run after the optimiser, on each function in SSA form. Every one adds and
// replaces operations inside blocks only, so the blocks, their order and edges stay as the
// optimiser left them, and so do the dominators (stale where the optimiser dropped a branch);
// each pass's header says what it keeps of the def-use links.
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

    // Replaces operation, whose source 0 is a constant that selects the helper's variant and
    // whose sources 1 and 2 are the helper's arguments, with a call writing dest to the
    // helper function name made for that variant. Returns the call, which takes the place of
    // operation in its list.
    static IntermediateRepresentation::INode *
    ReplaceWithHelperCall(TransformContext &context,
                          IntermediateRepresentation::Operation *operation, HelperFunctionName name,
                          IntermediateRepresentation::Operand *dest);
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
