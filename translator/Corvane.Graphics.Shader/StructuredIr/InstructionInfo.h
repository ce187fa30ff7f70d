// The types that every IR instruction writes and reads, which decide the type of each
// variable of the structured program and the casts the code generators insert.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// The table is indexed by the operation code (inst & 0xFFFF). Its "by flags" entries resolve
// to FP32 when inst carries the FP32 flag, else FP64 with the FP64 flag, else S32; a Void entry
// raises ArgumentException "Invalid operand for instruction "<inst>".". Instructions without an
// entry (Barrier, Branch, Comment, Copy, ...) raise InvalidOperationException, and a source
// index past the entry's list raises IndexOutOfRangeException.
class InstructionInfo
{
  public:
    InstructionInfo() = delete;

    static IntermediateRepresentation::AggregateType
    GetDestVarType(IntermediateRepresentation::Instruction inst);
    // FP32 for the image and texture instructions, S32 for Call, Load, Store and the atomics,
    // whatever the index; else the table's type of source index.
    static IntermediateRepresentation::AggregateType
    GetSrcVarType(IntermediateRepresentation::Instruction inst, int index);
    // Copy, and every instruction whose table entry lists one source type, except
    // TextureSample.
    static bool IsUnary(IntermediateRepresentation::Instruction inst);
};

} // namespace Corvane::Graphics::Shader::StructuredIr
