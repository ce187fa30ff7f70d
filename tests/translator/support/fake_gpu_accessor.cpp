#include "tests/translator/support/fake_gpu_accessor.h"

#include "Corvane.Graphics.Shader/Exceptions.h"

#include <stdexcept>

namespace Corvane::Graphics::Shader::Testing
{

namespace
{

[[noreturn]] void Unexpected(const char *question)
{
    throw std::logic_error(std::string("The decoder asked ") + question + ".");
}

} // namespace

std::vector<uint64_t> FakeGpuAccessor::GetCode(uint64_t address, int)
{
    if (address > code_.size()) {
        throw ArgumentOutOfRangeException("The code address lies past the end of the code.");
    }
    std::vector<uint64_t> words((code_.size() - address) / 8);
    for (size_t i = 0; i < words.size(); i++) {
        for (int byte = 7; byte >= 0; byte--) {
            words[i] = words[i] << 8 | code_[address + i * 8 + byte];
        }
    }
    return words;
}

uint32_t FakeGpuAccessor::ConstantBuffer1Read(int offset)
{
    ConstantBuffer1Offsets.push_back(offset);
    if (offset < 0 || static_cast<size_t>(offset) + 4 > constantBuffer1_.size()) {
        OutOfRangeReads++;
        return 0;
    }
    const uint8_t *word = &constantBuffer1_[offset];
    return word[0] | word[1] << 8 | word[2] << 16 | static_cast<uint32_t>(word[3]) << 24;
}

SamplerType FakeGpuAccessor::QuerySamplerType(int, int)
{
    Unexpected("QuerySamplerType");
}

TextureFormat FakeGpuAccessor::QueryTextureFormat(int, int)
{
    Unexpected("QueryTextureFormat");
}

AttributeType FakeGpuAccessor::QueryTextureComponentType(int, int)
{
    Unexpected("QueryTextureComponentType");
}

int FakeGpuAccessor::Local(int) const
{
    Unexpected("Local");
}

int FakeGpuAccessor::QueryComputeSharedMemorySize() const
{
    Unexpected("QueryComputeSharedMemorySize");
}

GpuGraphicsState FakeGpuAccessor::QueryGraphicsState() const
{
    Unexpected("QueryGraphicsState");
}

bool FakeGpuAccessor::QueryHostSupportsShaderFloat64() const
{
    Unexpected("QueryHostSupportsShaderFloat64");
}

int FakeGpuAccessor::QueryHostGatherBiasPrecision() const
{
    Unexpected("QueryHostGatherBiasPrecision");
}

bool FakeGpuAccessor::QueryHostReducedPrecision() const
{
    Unexpected("QueryHostReducedPrecision");
}

bool FakeGpuAccessor::QueryHasUnalignedStorageBuffer() const
{
    Unexpected("QueryHasUnalignedStorageBuffer");
}

int FakeGpuAccessor::QueryHostStorageBufferOffsetAlignment() const
{
    Unexpected("QueryHostStorageBufferOffsetAlignment");
}

int FakeGpuAccessor::QueryHostSubgroupSize() const
{
    Unexpected("QueryHostSubgroupSize");
}

bool FakeGpuAccessor::QueryTransformFeedbackEnabled() const
{
    Unexpected("QueryTransformFeedbackEnabled");
}

std::vector<uint8_t> FakeGpuAccessor::QueryTransformFeedbackVaryingLocations(int) const
{
    Unexpected("QueryTransformFeedbackVaryingLocations");
}

int FakeGpuAccessor::QueryTransformFeedbackStride(int) const
{
    Unexpected("QueryTransformFeedbackStride");
}

int FakeGpuAccessor::CreateBinding(int)
{
    Unexpected("CreateBinding");
}

} // namespace Corvane::Graphics::Shader::Testing
