// The first step of a translation: reading the shader header and decoding the guest code.
#pragma once

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"
#include "Corvane.Graphics.Shader/Translation/ShaderHeader.h"
#include "Corvane.Graphics.Shader/Translation/TransformFeedback.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Translation
{

class Translator
{
  public:
    // Compute code is decoded from address on; graphics code has its 80-byte header there.
    static TranslatorContext DecodeShader(uint64_t address, IGpuAccessor &gpuAccessor,
                                          TranslationOptions options);

    // Stage Compute with the accessor's local size.
    static ShaderDefinitions CreateComputeDefinitions(IGpuAccessor &gpuAccessor);
    static ShaderDefinitions CreateGraphicsDefinitions(IGpuAccessor &gpuAccessor,
                                                       const ShaderHeader &header);
    // No outputs (and a zero map) when transform feedback is off; else the 192 entries, the
    // j-th varying location l < 192 of a buffer being valid at byte offset 4j, and bit l / 4 of
    // vecMap set for it.
    static std::vector<TransformFeedbackOutput>
    GetTransformFeedbackOutputs(IGpuAccessor &gpuAccessor, uint64_t &vecMap);
    // Low and high local memory plus a 32nd of the call-return stack, in bytes.
    static int GetLocalMemorySize(const ShaderHeader &header);
};

} // namespace Corvane::Graphics::Shader::Translation
