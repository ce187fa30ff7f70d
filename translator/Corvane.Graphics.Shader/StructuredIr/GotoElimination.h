// The removal of the gotos that the structured program could not nest.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/StructuredIr/GotoStatement.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// Each goto is moved, level by level, into the block of its label; then the code between them
// is enclosed in an If (a forward jump, skipped while the goto temporary is true) or a DoWhile
// (a backward jump, repeated while it is true), with breaks and continues guarded by the
// temporary where a loop must be left or repeated.
class GotoElimination
{
  public:
    GotoElimination() = delete;

    // Eliminates gotos (in creation order) from the last to the first; afterwards no goto
    // operation is left in the tree. An Else met on a goto's path without its If raises
    // InvalidOperationException "Found an else without a matching if.".
    static void Eliminate(std::vector<GotoStatement> &gotos);
};

} // namespace Corvane::Graphics::Shader::StructuredIr
