/*
 * Creates assignments in the current arena and keeps the use and definition links of their
 * operands in step with them.
 */
#include "Corvane.Graphics.Shader/StructuredIr/AstAssignment.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::IrArena;

AstAssignment::AstAssignment(IAstNode *destination, IAstNode *source) : destination_(destination)
{
    // source_ is still null here, so SetSource has no old use to remove.
    SetSource(source);
    AstHelper::AddDef(destination, this);
}

AstAssignment *AstAssignment::New(IAstNode *destination, IAstNode *source)
{
    return IrArena::Current().Make<AstAssignment>(destination, source);
}

void AstAssignment::SetSource(IAstNode *source)
{
    // This must run while source_ still names the old source.
    AstHelper::RemoveUse(source_, this);
    source_ = source;
    AstHelper::AddUse(source, this);
}

} // namespace Corvane::Graphics::Shader::StructuredIr
