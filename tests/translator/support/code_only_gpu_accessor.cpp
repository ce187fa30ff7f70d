/*
 * Answers the decoder from two byte arrays, the code and constant buffer 1, and records each
 * constant buffer read so that a test can check the reads afterwards. The remaining queries go to
 * Unexpected, which throws, so a decoder that asks for other GPU state ends the test with the name
 * of the query.
 */
#include "tests/translator/support/code_only_gpu_accessor.h"

#include "Corvane.Graphics.Shader/Exceptions.h"

#include <stdexcept>

namespace Corvane::Graphics::Shader::Testing
{

namespace
{

// Being [[noreturn]], this lets the overrides below have a return type but no return statement.
[[noreturn]] void Unexpected(const char *question)
{
    throw std::logic_error(std::string("The decoder asked ") + question + ".");
}

} // namespace

CodeView CodeOnlyGpuAccessor::GetCode(uint64_t address, int)
{
    // An address equal to the size passes and gives an empty view; the first one beyond it throws.
    if (address > code_.size()) {
        throw ArgumentOutOfRangeException("The code address lies past the end of the code.");
    }
    return CodeView(code_.data() + address, code_.size() - address);
}

uint32_t CodeOnlyGpuAccessor::ConstantBuffer1Read(int offset)
{
    // The offset is recorded before the range check, so failed reads are listed too.
    ConstantBuffer1Offsets.push_back(offset);
    // Negative offsets are ruled out before the cast, which would turn them into huge values. All
    // four bytes must fit: with 8 bytes of data, offset 4 is read and offset 5 is counted as out
    // of range.
    if (offset < 0 || static_cast<size_t>(offset) + 4 > constantBuffer1_.size()) {
        OutOfRangeReads++;
        return 0;
    }
    const uint8_t *word = &constantBuffer1_[offset];
    // The word is little-endian: bytes 78 56 34 12 give 0x12345678. The top byte is cast first
    // because shifting a promoted int by 24 could reach the sign bit.
    return word[0] | word[1] << 8 | word[2] << 16 | static_cast<uint32_t>(word[3]) << 24;
}

SamplerType CodeOnlyGpuAccessor::QuerySamplerType(int, int)
{
    Unexpected("QuerySamplerType");
}

TextureFormat CodeOnlyGpuAccessor::QueryTextureFormat(int, int)
{
    Unexpected("QueryTextureFormat");
}

AttributeType CodeOnlyGpuAccessor::QueryTextureComponentType(int, int)
{
    Unexpected("QueryTextureComponentType");
}

int CodeOnlyGpuAccessor::Local(int) const
{
    Unexpected("Local");
}

int CodeOnlyGpuAccessor::QueryComputeSharedMemorySize() const
{
    Unexpected("QueryComputeSharedMemorySize");
}

GpuGraphicsState CodeOnlyGpuAccessor::QueryGraphicsState() const
{
    Unexpected("QueryGraphicsState");
}

bool CodeOnlyGpuAccessor::QueryHostSupportsShaderFloat64() const
{
    Unexpected("QueryHostSupportsShaderFloat64");
}

int CodeOnlyGpuAccessor::QueryHostGatherBiasPrecision() const
{
    Unexpected("QueryHostGatherBiasPrecision");
}

bool CodeOnlyGpuAccessor::QueryHostReducedPrecision() const
{
    Unexpected("QueryHostReducedPrecision");
}

bool CodeOnlyGpuAccessor::QueryHasUnalignedStorageBuffer() const
{
    Unexpected("QueryHasUnalignedStorageBuffer");
}

int CodeOnlyGpuAccessor::QueryHostStorageBufferOffsetAlignment() const
{
    Unexpected("QueryHostStorageBufferOffsetAlignment");
}

int CodeOnlyGpuAccessor::QueryHostSubgroupSize() const
{
    Unexpected("QueryHostSubgroupSize");
}

bool CodeOnlyGpuAccessor::QueryTransformFeedbackEnabled() const
{
    Unexpected("QueryTransformFeedbackEnabled");
}

std::vector<uint8_t> CodeOnlyGpuAccessor::QueryTransformFeedbackVaryingLocations(int) const
{
    Unexpected("QueryTransformFeedbackVaryingLocations");
}

int CodeOnlyGpuAccessor::QueryTransformFeedbackStride(int) const
{
    Unexpected("QueryTransformFeedbackStride");
}

int CodeOnlyGpuAccessor::CreateBinding(int)
{
    Unexpected("CreateBinding");
}

} // namespace Corvane::Graphics::Shader::Testing
