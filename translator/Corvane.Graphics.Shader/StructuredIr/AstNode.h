// The common base of the syntax tree's nodes: where a node stands in its block.
#pragma once

#include "Corvane.Graphics.Shader/StructuredIr/IAstNode.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// Nodes are made by the New factories of the concrete classes in the current IrArena, like the
// IR they are built from, and live as long as it; a node taken out of its block stays valid.
class AstNode : public IAstNode
{
  public:
    AstBlock *Parent() const override { return parent_; }
    IAstNode *Previous() const override { return previous_; }
    IAstNode *Next() const override { return next_; }

  protected:
    AstNode() = default;

  private:
    // Only a block links and unlinks its children.
    friend class AstBlock;

    AstBlock *parent_ = nullptr;
    AstNode *previous_ = nullptr;
    AstNode *next_ = nullptr;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
