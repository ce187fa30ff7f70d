// The member names of the enumerations of the intermediate representation, for messages and the
// IR dump.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/StorageKind.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// A value that no member has is named by its decimal value.
class MemberNames
{
  public:
    MemberNames() = delete;

    // The name of the operation code (the low 16 bits); the float width bits are left out.
    static std::string Of(Instruction value);
    static std::string Of(StorageKind value);
    static std::string Of(IoVariable value);
    static std::string Of(OperandType value);
    // Only a value that is exactly one member is named: FP32 and Vector4, but not Vector4 | FP32.
    static std::string Of(AggregateType value);
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
