// A GPU accessor for the translator's tests: answers from fields the test sets, hands out
// binding numbers from 1 as the program's accessor does, and records what it was asked.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"

namespace Corvane::Graphics::Shader::Testing
{

class FakeGpuAccessor : public IGpuAccessor
{
  public:
    // The bytes GetCode reads; words past the last whole 8 bytes are left out.
    std::vector<uint8_t> Code;
    // Answers of QueryTextureComponentType and QueryTextureFormat by (handle, slot).
    std::map<std::pair<int, int>, AttributeType> ComponentTypes;
    std::map<std::pair<int, int>, TextureFormat> Formats;
    // Answers of QuerySamplerType by (handle, slot); Texture2D for the others.
    std::map<std::pair<int, int>, SamplerType> SamplerTypes;
    GpuGraphicsState GraphicsState = DefaultGraphicsState();
    // The host subgroup size the lane masks, ballots and votes are built for.
    int HostSubgroupSize = 32;
    // The precision of the host's gathers that their coordinates are biased for (0: none).
    int HostGatherBiasPrecision = 0;
    // The questions asked of QueryTextureComponentType, in order.
    std::vector<std::pair<int, int>> ComponentTypeQueries;

    static GpuGraphicsState DefaultGraphicsState();

    CodeView GetCode(uint64_t address, int minimumSize) override;
    uint32_t ConstantBuffer1Read(int) override { return 0; }
    SamplerType QuerySamplerType(int handle, int cbufSlot) override;
    TextureFormat QueryTextureFormat(int handle, int cbufSlot) override;
    AttributeType QueryTextureComponentType(int handle, int cbufSlot) override;
    int Local(int) const override { return 1; }
    int QueryComputeSharedMemorySize() const override { return 0; }
    GpuGraphicsState QueryGraphicsState() const override { return GraphicsState; }
    bool QueryHostSupportsShaderFloat64() const override { return true; }
    int QueryHostGatherBiasPrecision() const override { return HostGatherBiasPrecision; }
    bool QueryHostReducedPrecision() const override { return false; }
    bool QueryHasUnalignedStorageBuffer() const override { return false; }
    int QueryHostStorageBufferOffsetAlignment() const override { return 16; }
    int QueryHostSubgroupSize() const override { return HostSubgroupSize; }
    bool QueryTransformFeedbackEnabled() const override { return false; }
    std::vector<uint8_t> QueryTransformFeedbackVaryingLocations(int) const override { return {}; }
    int QueryTransformFeedbackStride(int) const override { return 0; }
    int CreateBinding(int count) override;
    void Log(std::string_view) override {}

  private:
    int nextBinding_ = 1;
};

} // namespace Corvane::Graphics::Shader::Testing
