#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

#include <bit>

#include "Corvane.Graphics.Shader/Decoders/Decoder.h"
#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::Translation
{

using IntermediateRepresentation::StorageKind;

namespace
{

// Vertex and geometry programs run as compute ones in groups of 32 x 32.
constexpr int AsComputeLocalSize = 32;

} // namespace

TranslatorContext::TranslatorContext(uint64_t address, int size, int localMemorySize,
                                     std::unique_ptr<ShaderDefinitions> definitions,
                                     IGpuAccessor &gpuAccessor, Decoders::DecodedProgram program,
                                     TranslationOptions options)
    : address_(address), size_(size), localMemorySize_(localMemorySize),
      definitions_(std::move(definitions)), gpuAccessor_(gpuAccessor), program_(std::move(program)),
      options_(options)
{
}

TranslatorContext::TranslatorContext(ShaderDefinitions definitions, IGpuAccessor &gpuAccessor,
                                     TranslationOptions options, uint64_t codeAddress)
    : address_(codeAddress), size_(0), localMemorySize_(0),
      definitions_(std::make_unique<ShaderDefinitions>(std::move(definitions))),
      gpuAccessor_(gpuAccessor),
      program_(Decoders::Decoder::Decode(*definitions_, gpuAccessor, codeAddress)),
      options_(options)
{
}

std::unique_ptr<ShaderDefinitions> TranslatorContext::GetDefinitions(bool asCompute) const
{
    if (!asCompute)
        return std::make_unique<ShaderDefinitions>(*definitions_);
    return std::make_unique<ShaderDefinitions>(ShaderStage::Compute, AsComputeLocalSize,
                                               AsComputeLocalSize, 1);
}

ResourceReservations TranslatorContext::GetResourceReservations() const
{
    IoUsage usage = program_.GetIoUsage();
    if (definitions_->GpPassthrough())
        usage = usage.Combine(previousStageOutputs_);
    ResourceReservations reservations(IsTransformFeedbackEmulated(), true);
    reservations.InputSizePerInvocation =
        reservations.FillIoOffsetMap(StorageKind::Input, previousStageOutputs_);
    reservations.OutputSizePerInvocation = reservations.FillIoOffsetMap(StorageKind::Output, usage);
    return reservations;
}

ResourceManager TranslatorContext::CreateResourceManager(bool asCompute) const
{
    const ShaderStage stage = asCompute ? ShaderStage::Compute : definitions_->Stage();
    return ResourceManager(stage, gpuAccessor_, GetResourceReservations());
}

int TranslatorContext::GetDepthRegister() const
{
    return std::popcount(definitions_->OmapTargets()) + 1;
}

} // namespace Corvane::Graphics::Shader::Translation
