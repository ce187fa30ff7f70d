// The bindings set aside before a program's own, for running vertex and geometry shaders as
// compute shaders and for emulating transform feedback, and the 4-byte slots that lay out a
// stage's inputs and outputs in memory.
#pragma once

#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/StorageKind.h"
#include "Corvane.Graphics.Shader/Translation/IoSlotLayout.h"
#include "Corvane.Graphics.Shader/Translation/IoUsage.h"

namespace Corvane::Graphics::Shader::Translation
{

class ResourceReservations
{
  public:
    // The descriptor sets of the storage buffers and the buffer textures reserved for running
    // vertex and geometry shaders as compute shaders.
    static constexpr int VertexAsComputeStorageSet = 1;
    static constexpr int VertexAsComputeTextureSet = 2;

    // Binding 0 of the constant buffers is always the support buffer.
    ResourceReservations(bool isTransformFeedbackEmulated, bool vertexAsCompute);

    // Lays out the variables of kind that usage describes, counting slots from 0: position
    // (4 slots), point size, each clip distance written, the layer, the viewport index and the
    // viewport mask when used, then 4 slots per user attribute written; returns the number of
    // slots. It is also the input size per invocation for Input and InputPerPatch, the output
    // size for the other kinds.
    int FillIoOffsetMap(IntermediateRepresentation::StorageKind kind, const IoUsage &usage);
    // The slot of one component of a variable, as FillIoOffsetMap laid it out; false when it
    // has none.
    bool TryGetOffset(IntermediateRepresentation::StorageKind kind,
                      IntermediateRepresentation::IoVariable variable, int location, int component,
                      int &offset) const;
    // ClipDistance and Position take one slot per component.
    static bool IsVectorOrArrayVariable(IntermediateRepresentation::IoVariable variable);

    int ReservedConstantBuffers = 1;
    int ReservedStorageBuffers = 0;
    int ReservedTextures = 0;
    int ReservedImages = 0;
    int VertexInfoConstantBufferBinding = 0;
    int VertexOutputStorageBufferBinding = 0;
    int GeometryVertexOutputStorageBufferBinding = 0;
    int GeometryIndexOutputStorageBufferBinding = 0;
    int IndexBufferTextureBinding = 0;
    int TopologyRemapBufferTextureBinding = 0;
    int VertexBufferTextureBaseBinding = 0;
    int TfeBufferBaseBinding = 0;
    // In 4-byte slots.
    int InputSizePerInvocation = 0;
    int OutputSizePerInvocation = 0;

  private:
    // The layout of each kind filled, in the order they were filled.
    std::vector<std::pair<IntermediateRepresentation::StorageKind, IoSlotLayout>> layouts_;
};

} // namespace Corvane::Graphics::Shader::Translation
