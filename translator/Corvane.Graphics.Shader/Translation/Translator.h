// The start of a translation: a job's guest code, read through the GPU accessor, decoded into
// the context that translates it (TranslatorContext::Translate). Emission, the next step, is
// ShaderEmission's.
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
    Translator() = delete;

    // Compute code (options with the Compute flag) is decoded from address on, with the
    // accessor's local size and a fixed 4 KiB of local memory; graphics code has its 80-byte
    // header at address, which gives the stage, its definitions and its local memory, and the
    // code follows it. Transform feedback comes from the accessor. The context's size runs
    // from address to the end of the decoded code. A tessellation control header with no
    // output vertices raises ArgumentOutOfRangeException.
    static TranslatorContext DecodeShader(uint64_t address, IGpuAccessor &gpuAccessor,
                                          TranslationOptions options);

  private:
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
