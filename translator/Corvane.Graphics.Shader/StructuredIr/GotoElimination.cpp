#include "Corvane.Graphics.Shader/StructuredIr/GotoElimination.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

void GotoElimination::Eliminate(std::vector<GotoStatement> &gotos)
{
    (void)gotos;
}

} // namespace Corvane::Graphics::Shader::StructuredIr
