// The value an instruction generator produced and its type; operations without a value have
// type Invalid and no instruction.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Vantor/Instruction.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

struct OperationResult {
    static OperationResult Invalid()
    {
        return {IntermediateRepresentation::AggregateType::Invalid, nullptr};
    }

    IntermediateRepresentation::AggregateType Type;
    Vantor::Instruction *Value;
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
