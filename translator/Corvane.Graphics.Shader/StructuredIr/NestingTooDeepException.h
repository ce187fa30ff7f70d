// The failure of a structuring whose blocks nest deeper than a SPIR-V module may.
#pragma once

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// The translation driver, which knows the guest instruction of each branch, names it in its
// own failure; Branch is null when no branch of the IR made the block.
class NestingTooDeepException : public InvalidOperationException
{
  public:
    // SPIR-V's limit of nested control-flow constructs.
    static constexpr int MaxDepth = 1023;

    explicit NestingTooDeepException(const IntermediateRepresentation::Operation *branch)
        : InvalidOperationException("A block of the shader nests deeper than the " +
                                    std::to_string(MaxDepth) + " levels a SPIR-V module may have."),
          branch_(branch)
    {
    }

    // The branch whose block nests too deep, or the nearest one around it.
    const IntermediateRepresentation::Operation *Branch() const { return branch_; }

  private:
    const IntermediateRepresentation::Operation *branch_;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
