// A node of the structured program's syntax tree.
#pragma once

namespace Corvane::Graphics::Shader::StructuredIr
{

class AstAssignment;
class AstBlock;
class AstComment;
class AstOperand;
class AstOperation;
class AstTextureOperation;

// A node stands in at most one block's ordered child list, and is its own entry there: Parent,
// Previous and Next are null while it is detached (Previous and Next also at either end of the
// list). An expression node (an operand or an operation read by another node) is not in a list.
class IAstNode
{
  public:
    virtual ~IAstNode() = default;
    IAstNode(const IAstNode &) = delete;
    IAstNode &operator=(const IAstNode &) = delete;

    virtual AstBlock *Parent() const = 0;
    virtual IAstNode *Previous() const = 0;
    virtual IAstNode *Next() const = 0;

    // This node as one of the concrete kinds, or null when it is another kind.
    virtual AstBlock *AsBlock() { return nullptr; }
    virtual AstOperand *AsOperand() { return nullptr; }
    virtual AstOperation *AsOperation() { return nullptr; }
    virtual AstTextureOperation *AsTextureOperation() { return nullptr; }
    virtual AstAssignment *AsAssignment() { return nullptr; }
    virtual AstComment *AsComment() { return nullptr; }

  protected:
    IAstNode() = default;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
