// The state of one job's translation that emission reads: the shader definitions, the GPU
// accessor and the translation options.
#pragma once

#include <bit>
#include <utility>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::Translation
{

class TranslatorContext
{
  public:
    TranslatorContext(ShaderDefinitions definitions, IGpuAccessor &gpuAccessor,
                      TranslationOptions options)
        : definitions_(std::move(definitions)), gpuAccessor_(gpuAccessor), options_(options)
    {
    }
    TranslatorContext(const TranslatorContext &) = delete;
    TranslatorContext &operator=(const TranslatorContext &) = delete;

    ShaderDefinitions &Definitions() { return definitions_; }
    const ShaderDefinitions &Definitions() const { return definitions_; }
    IGpuAccessor &GpuAccessor() const { return gpuAccessor_; }
    const TranslationOptions &Options() const { return options_; }

    bool HasFlag(TranslationFlags flag) const
    {
        return (options_.Flags & flag) != TranslationFlags::None;
    }

    // The register that holds the fragment depth: it follows the colour registers.
    int GetDepthRegister() const { return std::popcount(definitions_.OmapTargets()) + 1; }

  private:
    ShaderDefinitions definitions_;
    IGpuAccessor &gpuAccessor_;
    TranslationOptions options_;
};

} // namespace Corvane::Graphics::Shader::Translation
