/*
 * Keeps a local variable's readers and its assigning node in step with the nodes that read and
 * write it.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

static bool IsLocal(const Operand *operand)
{
    return operand != nullptr && operand->Type() == OperandType::LocalVariable;
}

void INode::Use(Operand *source, bool alreadyRead)
{
    if (IsLocal(source) && !alreadyRead)
        source->AddUse(this);
}

void INode::Release(Operand *old, bool stillRead)
{
    if (IsLocal(old) && !stillRead)
        old->RemoveUse(this);
}

void INode::Assign(Operand *dest)
{
    if (IsLocal(dest))
        dest->SetAssigningNode(this);
}

void INode::Unassign(Operand *old, bool stillWritten)
{
    // A local names one writer: if A and then B assigned it, the link is B's, so unassigning A
    // must leave it alone.
    if (IsLocal(old) && !stillWritten && old->AssigningNode() == this)
        old->SetAssigningNode(nullptr);
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
