// A comment of the syntax tree, carried over from the IR into the generated code.
#pragma once

#include <string>
#include <utility>

#include "Corvane.Graphics.Shader/StructuredIr/AstNode.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

class AstComment : public AstNode
{
  public:
    explicit AstComment(std::string comment) : Comment(std::move(comment)) {}
    static AstComment *New(std::string comment);

    AstComment *AsComment() override { return this; }

    std::string Comment;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
