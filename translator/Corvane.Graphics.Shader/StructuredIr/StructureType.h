// The description of a buffer's structure: its members in order.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

struct StructureField {
    std::string Name;
    IntermediateRepresentation::AggregateType Type;
    // 1 for a plain member.
    int32_t ArrayLength;
};

struct StructureType {
    std::vector<StructureField> Fields;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
