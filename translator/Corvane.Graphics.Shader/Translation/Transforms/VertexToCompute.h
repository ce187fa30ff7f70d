// Vertex stage run as a compute shader: attributes are fetched from buffer textures, the draw
// parameters come from the vertex information buffer and the outputs live in
// "local_vertex_data" until the epilogue writes them out.
#pragma once

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/FeatureFlags.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/ComputeStageIo.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformContext.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

// Rewrites each input and output access in place inside its block (ComputeStageIo): keeps the
// def-use links, the blocks, their order and edges, and the dominators.
class VertexToCompute
{
  public:
    VertexToCompute() = delete;

    static bool IsEnabled(const IGpuAccessor &gpuAccessor, ShaderStage stage,
                          TargetLanguage targetLanguage, FeatureFlags usedFeatures);
    // Returns the node the walk goes on after: node itself, or the operation that now gives
    // the result.
    static IntermediateRepresentation::INode *RunPass(TransformContext &context,
                                                      IntermediateRepresentation::INode *node);

  private:
    static IntermediateRepresentation::INode *RewriteInput(TransformContext &context,
                                                           ComputeStageIo &io);
    // The attribute fetch of location, component into the current load's destination.
    static IntermediateRepresentation::INode *
    FetchAttribute(TransformContext &context, ComputeStageIo &io, int location, int component);
    static IntermediateRepresentation::INode *FetchPackedAttribute(TransformContext &context,
                                                                   ComputeStageIo &io, int location,
                                                                   int component);
    // The word of the attribute buffer that holds component of the current vertex's (or
    // instance's) attribute at location.
    static IntermediateRepresentation::Operand *GenerateVertexOffset(TransformContext &context,
                                                                     ComputeStageIo &io,
                                                                     int location, int component);
    // Reads mask's component of texel offset of the attribute buffer of location into dest.
    static IntermediateRepresentation::INode *
    SampleAttribute(TransformContext &context, ComputeStageIo &io, int location, int mask,
                    IntermediateRepresentation::Operand *dest,
                    IntermediateRepresentation::Operand *offset);
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
