// Out of SSA form before structuring: phi nodes become copies.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

class PhiFunctions
{
  public:
    PhiFunctions() = delete;

    // Replaces every phi node of blocks by a new local t: each predecessor copies its value
    // into t before its final branch, and the phi's destination copies t where the phi stood.
    // Each phi has its own t, so the phis of one block never read each other's new value.
    static void Remove(const std::vector<IntermediateRepresentation::BasicBlock *> &blocks);
};

} // namespace Corvane::Graphics::Shader::StructuredIr
