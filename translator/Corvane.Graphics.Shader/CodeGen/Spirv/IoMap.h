// Which input and output variables are SPIR-V built-ins, with the type of their values and the
// shape of their arrays.
#pragma once

#include <utility>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/StorageKind.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Vantor/Spirv.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

class IoMap
{
  public:
    IoMap() = delete;

    // The built-in behind variable and the type of its value; type Invalid (and built-in 0)
    // when the variable is no built-in and is declared at a location instead.
    static std::pair<Vantor::BuiltIn, IntermediateRepresentation::AggregateType>
    GetSpirvBuiltIn(IntermediateRepresentation::IoVariable variable);
    // The array length a variable is declared with: 8 clip distances, 2 inner and 4 outer
    // tessellation levels, 16 user attributes, else 1.
    static int GetSpirvBuiltInArrayLength(IntermediateRepresentation::IoVariable variable);
    // The input is declared once per vertex of the primitive (tessellation and geometry
    // stages).
    static bool IsPerVertex(IntermediateRepresentation::IoVariable variable, ShaderStage stage,
                            bool isOutput);
    // The per-vertex block of that storage is an array in stage.
    static bool IsPerVertexArrayBuiltIn(IntermediateRepresentation::StorageKind storageKind,
                                        ShaderStage stage);
    // The member of the variable in the per-vertex block; a variable that is none of its
    // members raises ArgumentException.
    static int GetPerVertexStructFieldIndex(IntermediateRepresentation::IoVariable variable);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
