// A comment in the code: an operation of instruction Comment with a text and no operands.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class CommentNode : public Operation
{
  public:
    explicit CommentNode(std::string comment);
    // A new comment in the current IrArena.
    static CommentNode *New(std::string comment);

    CommentNode *AsCommentNode() override { return this; }
    const CommentNode *AsCommentNode() const override { return this; }

    const std::string &Comment() const { return comment_; }

  private:
    std::string comment_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
