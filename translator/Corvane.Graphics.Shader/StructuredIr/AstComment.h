// A comment of the syntax tree, carried over from the IR into the generated code.
#pragma once

#include <string>
#include <utility>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/CommentText.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstNode.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

class AstComment : public AstNode
{
  public:
    explicit AstComment(IntermediateRepresentation::CommentText comment) : text_(std::move(comment))
    {
    }
    static AstComment *New(IntermediateRepresentation::CommentText comment);

    AstComment *AsComment() override { return this; }

    // The text, formatted now.
    std::string Comment() const { return text_.ToString(); }

  private:
    IntermediateRepresentation::CommentText text_;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
