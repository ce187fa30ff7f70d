/*
 * Makes operands in the current arena, takes apart the fields packed into value_ and maintains the
 * readers of a local.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"

#include <algorithm>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

Operand *Operand::New(OperandType type, int32_t value)
{
    return IrArena::Current().Make<Operand>(type, value);
}

Decoders::Register Operand::GetRegister() const
{
    return {value_ & RegisterIndexMask,
            static_cast<Decoders::RegisterType>(value_ >> RegisterTypeShift)};
}

int Operand::GetCbufSlot() const
{
    // The shift is unsigned because slots from 16 up set the sign bit; a signed one would turn
    // slot 31 into -1.
    return static_cast<int>(static_cast<uint32_t>(value_) >> CbufSlotShift);
}

int Operand::GetCbufOffset() const
{
    return value_ & CbufOffsetMask;
}

void Operand::AddUse(INode *node)
{
    usingNodes_.push_back(node);
}

void Operand::RemoveUse(INode *node)
{
    // A node that is not among the readers is ignored.
    auto found = std::find(usingNodes_.begin(), usingNodes_.end(), node);
    if (found != usingNodes_.end())
        usingNodes_.erase(found);
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
