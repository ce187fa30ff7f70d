/*
 * Passes the integer emitters' warnings to the log of the GPU accessor, which is reached through
 * the translator context.
 */
#include "Corvane.Graphics.Shader/Instructions/InstEmitIntOperands.h"

#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

void InstEmitIntOperands::Warn(Translation::EmitterContext &context, const std::string &message)
{
    context.GetTranslatorContext().GpuAccessor().Log(message);
}

} // namespace Corvane::Graphics::Shader::Instructions
