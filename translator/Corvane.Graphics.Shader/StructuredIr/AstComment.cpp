/*
 * Creates comment nodes in the current arena, moving the text in unformatted until it is asked
 * for.
 */
#include "Corvane.Graphics.Shader/StructuredIr/AstComment.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

AstComment *AstComment::New(IntermediateRepresentation::CommentText comment)
{
    return IntermediateRepresentation::IrArena::Current().Make<AstComment>(std::move(comment));
}

} // namespace Corvane::Graphics::Shader::StructuredIr
