/*
 * Wraps a comment text in an operation node that sits among the others, moving the text from New
 * through the constructor into the node.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/CommentNode.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

CommentNode::CommentNode(CommentText comment)
    : Operation(Instruction::Comment, nullptr, {}), comment_(std::move(comment))
{
}

CommentNode *CommentNode::New(CommentText comment)
{
    return IrArena::Current().Make<CommentNode>(std::move(comment));
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
