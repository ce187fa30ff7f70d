// A comment in the code: an operation of instruction Comment with a text and no operands.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/CommentText.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class CommentNode : public Operation
{
  public:
    explicit CommentNode(CommentText comment);
    // A new comment in the current IrArena.
    static CommentNode *New(CommentText comment);

    CommentNode *AsCommentNode() override { return this; }
    const CommentNode *AsCommentNode() const override { return this; }

    const CommentText &Text() const { return comment_; }
    std::string Comment() const { return comment_.ToString(); }

  private:
    CommentText comment_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
