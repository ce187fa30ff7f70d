#include "Corvane.Graphics.Shader/Decoders/DecodedProgram.h"

namespace Corvane::Graphics::Shader::Decoders
{

DecodedProgram::DecodedProgram(std::vector<std::unique_ptr<DecodedFunction>> functions,
                               Translation::AttributeUsage attributeUsage,
                               Translation::FeatureFlags usedFeatures,
                               int32_t constantBuffer1DataSize, uint8_t clipDistancesWritten)
    : AttributeUsage(std::move(attributeUsage)), UsedFeatures(usedFeatures),
      ConstantBuffer1DataSize(constantBuffer1DataSize), ClipDistancesWritten(clipDistancesWritten),
      functions_(std::move(functions))
{
    for (const auto &function : functions_) {
        functionsByAddress_.emplace(function->Address, function.get());
    }
}

DecodedFunction *DecodedProgram::GetFunctionByAddress(uint64_t address) const
{
    const auto function = functionsByAddress_.find(address);
    return function == functionsByAddress_.end() ? nullptr : function->second;
}

Translation::IoUsage DecodedProgram::GetIoUsage() const
{
    return {UsedFeatures, ClipDistancesWritten, AttributeUsage.UsedOutputAttributes};
}

} // namespace Corvane::Graphics::Shader::Decoders
