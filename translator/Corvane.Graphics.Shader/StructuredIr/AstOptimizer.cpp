#include "Corvane.Graphics.Shader/StructuredIr/AstOptimizer.h"

#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramContext.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

void AstOptimizer::Optimize(StructuredProgramContext &context)
{
    (void)context;
}

} // namespace Corvane::Graphics::Shader::StructuredIr
