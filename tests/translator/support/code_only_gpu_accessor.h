// A GPU accessor for the decoder's tests and benchmarks: it supplies an assembled shader's code
// and constant buffer 1 and keeps what it was asked. Every other question fails, as the
// decoder must not ask it.
#pragma once

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "tests/translator/support/maxwell_assembler.h"

#include <string>
#include <vector>

namespace Corvane::Graphics::Shader::Testing
{

class CodeOnlyGpuAccessor final : public IGpuAccessor
{
  public:
    explicit CodeOnlyGpuAccessor(const AssembledShader &shader)
        : code_(shader.Bytes()), constantBuffer1_(shader.ConstantBuffer1)
    {
    }
    CodeOnlyGpuAccessor(std::vector<uint8_t> code, std::vector<uint8_t> constantBuffer1)
        : code_(std::move(code)), constantBuffer1_(std::move(constantBuffer1))
    {
    }

    // As the translator program's accessor: whole words from address on; ArgumentOutOfRange
    // past the end.
    CodeView GetCode(uint64_t address, int minimumSize) override;
    // 0 outside the data, counted in OutOfRangeReads.
    uint32_t ConstantBuffer1Read(int offset) override;
    void Log(std::string_view message) override { Messages.emplace_back(message); }

    SamplerType QuerySamplerType(int handle, int cbufSlot) override;
    TextureFormat QueryTextureFormat(int handle, int cbufSlot) override;
    AttributeType QueryTextureComponentType(int handle, int cbufSlot) override;
    int Local(int axis) const override;
    int QueryComputeSharedMemorySize() const override;
    GpuGraphicsState QueryGraphicsState() const override;
    bool QueryHostSupportsShaderFloat64() const override;
    int QueryHostGatherBiasPrecision() const override;
    bool QueryHostReducedPrecision() const override;
    bool QueryHasUnalignedStorageBuffer() const override;
    int QueryHostStorageBufferOffsetAlignment() const override;
    int QueryHostSubgroupSize() const override;
    bool QueryTransformFeedbackEnabled() const override;
    std::vector<uint8_t> QueryTransformFeedbackVaryingLocations(int buffer) const override;
    int QueryTransformFeedbackStride(int buffer) const override;
    int CreateBinding(int count) override;

    std::vector<int> ConstantBuffer1Offsets; // every offset read, in order
    int OutOfRangeReads = 0;
    std::vector<std::string> Messages;

  private:
    std::vector<uint8_t> code_;
    std::vector<uint8_t> constantBuffer1_;
};

} // namespace Corvane::Graphics::Shader::Testing
