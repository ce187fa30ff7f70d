// Geometry stage run as a compute shader: input vertices are read from the vertex stage's
// output buffer, the current output vertex lives in "local_vertex_data", and each emit appends
// it to the geometry vertex output buffer and its slot to the index output buffer, where a
// restart index ends a primitive.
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

// Rewrites each emit, primitive end and input or output access in place inside its block
// (ComputeStageIo): keeps the def-use links, the blocks, their order and edges, and the
// dominators.
class GeometryToCompute
{
  public:
    GeometryToCompute() = delete;

    static bool IsEnabled(const IGpuAccessor &gpuAccessor, ShaderStage stage,
                          TargetLanguage targetLanguage, FeatureFlags usedFeatures);
    // Returns the node the walk goes on after: node itself, or the last operation written in
    // place of it.
    static IntermediateRepresentation::INode *RunPass(TransformContext &context,
                                                      IntermediateRepresentation::INode *node);

  private:
    static IntermediateRepresentation::INode *EmitVertex(TransformContext &context,
                                                         ComputeStageIo &io);
    static IntermediateRepresentation::INode *EndPrimitive(TransformContext &context,
                                                           ComputeStageIo &io);
    static IntermediateRepresentation::INode *RewriteInput(TransformContext &context,
                                                           ComputeStageIo &io);
    // The first primitive of the invocation's instance: gy x the primitives per instance.
    static IntermediateRepresentation::Operand *InstanceBase(ComputeStageIo &io);
    // The instance base + gx, into dest when it is given.
    static IntermediateRepresentation::Operand *
    PrimitiveId(ComputeStageIo &io, IntermediateRepresentation::Operand *dest = nullptr);
    // The first of the perInvocation slots the invocation owns: primitive id x perInvocation
    // x invocations + gz x perInvocation.
    static IntermediateRepresentation::Operand *BaseOffset(TransformContext &context,
                                                           ComputeStageIo &io, int perInvocation);
    // Adds one to the local counter memoryId and returns its old value.
    static IntermediateRepresentation::Operand *IncrementLocalMemory(ComputeStageIo &io,
                                                                     int memoryId);
    // Appends value to the invocation's range of the index output buffer.
    static void AppendIndex(TransformContext &context, ComputeStageIo &io,
                            IntermediateRepresentation::Operand *value);
};

} // namespace Corvane::Graphics::Shader::Translation::Transforms
