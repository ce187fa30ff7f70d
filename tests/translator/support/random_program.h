// Random functions of branches, loops and register arithmetic, for checking structuring
// against the block interpreter (program_interpreters.h).
#pragma once

#include <random>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::Testing
{

// The operations (with MarkLabel operations) of a function of 2 to maxBlocks blocks. Each block
// stores its number to the trace and does some register arithmetic, constant-buffer reads and
// stores of registers, then falls through, branches to any block (forward, backward, itself),
// branches on the condition stream, or returns. Blocks only a branch could reach may be left
// unreached, so ControlFlowGraph::Create may refuse the function. Made in the current IrArena.
std::vector<IntermediateRepresentation::Operation *> RandomProgram(std::mt19937 &random,
                                                                   int maxBlocks);

} // namespace Corvane::Graphics::Shader::Testing
