/*
 * Hands out bindings from running counters and keeps one slot layout per storage kind. The
 * constructor gives a reserved resource the current count and then raises it, so the final counts
 * are the first bindings left for the program. FillIoOffsetMap has to run for a kind before
 * TryGetOffset can answer for it.
 */
#include "Corvane.Graphics.Shader/Translation/ResourceReservations.h"

#include <algorithm>

namespace Corvane::Graphics::Shader::Translation
{

using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::StorageKind;

static constexpr int TransformFeedbackBufferCount = 4;
// The index buffer, the topology remap buffer and the 32 vertex buffers.
static constexpr int VertexAsComputeTextureCount = 34;

ResourceReservations::ResourceReservations(bool isTransformFeedbackEmulated, bool vertexAsCompute)
{
    // The four feedback buffers go first, so with both options on the compute outputs follow at
    // storage bindings 4, 5 and 6 and the count ends at 7; without emulation they take 0, 1 and 2.
    if (isTransformFeedbackEmulated) {
        TfeBufferBaseBinding = ReservedStorageBuffers;
        ReservedStorageBuffers += TransformFeedbackBufferCount;
    }
    if (vertexAsCompute) {
        VertexInfoConstantBufferBinding = ReservedConstantBuffers++;
        VertexOutputStorageBufferBinding = ReservedStorageBuffers++;
        GeometryVertexOutputStorageBufferBinding = ReservedStorageBuffers++;
        GeometryIndexOutputStorageBufferBinding = ReservedStorageBuffers++;
        IndexBufferTextureBinding = ReservedTextures;
        TopologyRemapBufferTextureBinding = ReservedTextures + 1;
        VertexBufferTextureBaseBinding = ReservedTextures + 2;
        ReservedTextures += VertexAsComputeTextureCount;
    }
}

int ResourceReservations::FillIoOffsetMap(StorageKind kind, const IoUsage &usage)
{
    const IoSlotLayout layout(usage);
    auto found = std::find_if(layouts_.begin(), layouts_.end(),
                              [kind](const auto &entry) { return entry.first == kind; });
    // A kind filled again has its layout replaced in place, so TryGetOffset meets one entry per
    // kind.
    if (found != layouts_.end())
        found->second = layout;
    else
        layouts_.emplace_back(kind, layout);
    const int count = layout.Count();
    // Input and InputPerPatch share one size field, so the later fill of the two decides it.
    bool isInput = kind == StorageKind::Input || kind == StorageKind::InputPerPatch;
    (isInput ? InputSizePerInvocation : OutputSizePerInvocation) = count;
    return count;
}

bool ResourceReservations::TryGetOffset(StorageKind kind, IoVariable variable, int location,
                                        int component, int &offset) const
{
    for (const auto &[filled, layout] : layouts_) {
        if (filled == kind)
            return layout.TryGetOffset(variable, location, component, offset);
    }
    // A kind that was never filled leaves offset untouched.
    return false;
}

bool ResourceReservations::IsVectorOrArrayVariable(IoVariable variable)
{
    return variable == IoVariable::ClipDistance || variable == IoVariable::Position;
}

} // namespace Corvane::Graphics::Shader::Translation
