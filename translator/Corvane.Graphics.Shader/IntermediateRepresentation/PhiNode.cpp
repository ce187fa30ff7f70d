/*
 * Stores a phi's sources as pairs of incoming block and value, and keeps the values' reader
 * records and the destination's assigning node up to date. Sources are appended one per block, and
 * SetSource later replaces a value without changing its block. As the same value may arrive from
 * several blocks, each change first works out whether the phi reads it elsewhere.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

PhiNode::PhiNode(Operand *dest) : dest_(dest)
{
    Assign(dest);
}

PhiNode *PhiNode::New(Operand *dest)
{
    return IrArena::Current().Make<PhiNode>(dest);
}

// Index 0 is accepted even when the phi has no destination; it then returns null although
// DestsCount is 0.
Operand *PhiNode::GetDest(int index) const
{
    if (index != 0)
        throw ArgumentOutOfRangeException("The index " +
                                          TranslatorException::Quote(std::to_string(index)) +
                                          " names no destination of a phi node, which has only "
                                          "destination 0.");
    return dest_;
}

void PhiNode::CheckSourceIndex(int index) const
{
    if (index < 0 || index >= SourcesCount())
        throw ArgumentOutOfRangeException(
            "The index " + TranslatorException::Quote(std::to_string(index)) + " is outside the " +
            std::to_string(SourcesCount()) + " sources of the phi node.");
}

Operand *PhiNode::GetSource(int index) const
{
    CheckSourceIndex(index);
    return sources_[index].Value;
}

BasicBlock *PhiNode::GetBlock(int index) const
{
    CheckSourceIndex(index);
    return sources_[index].Block;
}

bool PhiNode::IsRead(const Operand *operand) const
{
    for (const PhiSource &source : sources_) {
        if (source.Value == operand)
            return true;
    }
    return false;
}

// Whether source is read is settled before the slot changes, and whether old is still read
// afterwards, so neither answer counts the slot being replaced.
void PhiNode::SetSource(int index, Operand *source)
{
    CheckSourceIndex(index);
    Operand *old = sources_[index].Value;
    const bool alreadyRead = IsRead(source);
    sources_[index].Value = source;
    Use(source, alreadyRead);
    Release(old, IsRead(old));
}

bool PhiNode::HasSourceFrom(const BasicBlock *block) const
{
    for (const PhiSource &source : sources_) {
        if (source.Block == block)
            return true;
    }
    return false;
}

// The first value given for a block wins. The value is looked up before the pair is appended, so
// the new pair does not find itself: adding v from one block and then from another passes false,
// then true.
void PhiNode::AddSource(BasicBlock *block, Operand *operand)
{
    if (HasSourceFrom(block))
        return;
    Use(operand, IsRead(operand));
    sources_.push_back({block, operand});
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
