#include "Corvane.Graphics.Shader/Translation/ResourceReservations.h"

#include <bit>

namespace Corvane::Graphics::Shader::Translation
{

using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::StorageKind;

static constexpr int TransformFeedbackBufferCount = 4;
// The index buffer, the topology remap buffer and the 32 vertex buffers.
static constexpr int VertexAsComputeTextureCount = 34;

ResourceReservations::ResourceReservations(bool isTransformFeedbackEmulated, bool vertexAsCompute)
{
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
    int count = 0;
    auto add = [&](IoVariable variable, int location, int component) {
        offsets_.insert_or_assign(IoKey{kind, variable, location, component}, count++);
    };

    for (int component = 0; component < 4; component++)
        add(IoVariable::Position, 0, component);
    add(IoVariable::PointSize, 0, 0);
    for (unsigned mask = usage.ClipDistancesWritten; mask != 0; mask &= mask - 1)
        add(IoVariable::ClipDistance, 0, std::countr_zero(mask));
    if (usage.UsesRtLayer())
        add(IoVariable::Layer, 0, 0);
    if (usage.UsesViewportIndex())
        add(IoVariable::ViewportIndex, 0, 0);
    if (usage.UsesViewportMask())
        add(IoVariable::ViewportMask, 0, 0);
    for (uint32_t mask = usage.UserDefinedMap; mask != 0; mask &= mask - 1) {
        for (int component = 0; component < 4; component++)
            add(IoVariable::UserDefined, std::countr_zero(mask), component);
    }

    bool isInput = kind == StorageKind::Input || kind == StorageKind::InputPerPatch;
    (isInput ? InputSizePerInvocation : OutputSizePerInvocation) = count;
    return count;
}

bool ResourceReservations::TryGetOffset(StorageKind kind, IoVariable variable, int location,
                                        int component, int &offset) const
{
    auto found = offsets_.find(IoKey{kind, variable, location, component});
    if (found == offsets_.end())
        return false;
    offset = found->second;
    return true;
}

bool ResourceReservations::IsVectorOrArrayVariable(IoVariable variable)
{
    return variable == IoVariable::ClipDistance || variable == IoVariable::Position;
}

} // namespace Corvane::Graphics::Shader::Translation
