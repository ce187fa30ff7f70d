// The building state of one function: the operation list that the builders append to.
#pragma once

#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::Translation
{

class EmitterContext
{
  public:
    EmitterContext() = default;
    EmitterContext(const EmitterContext &) = delete;
    EmitterContext &operator=(const EmitterContext &) = delete;

    // Appends operation to the function body and returns it.
    IntermediateRepresentation::Operation *Add(IntermediateRepresentation::Operation *operation);
    // Appends an operation of inst with index 0, the two destinations of dests and sources;
    // returns dests.
    std::pair<IntermediateRepresentation::Operand *, IntermediateRepresentation::Operand *>
    Add(IntermediateRepresentation::Instruction inst,
        std::pair<IntermediateRepresentation::Operand *, IntermediateRepresentation::Operand *>
            dests,
        std::vector<IntermediateRepresentation::Operand *> sources);

    // The function body in emission order; only ever appended to.
    const std::vector<IntermediateRepresentation::Operation *> &Operations() const
    {
        return operations_;
    }

  private:
    std::vector<IntermediateRepresentation::Operation *> operations_;
};

} // namespace Corvane::Graphics::Shader::Translation
