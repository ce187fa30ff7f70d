// An assignment of the syntax tree: an expression written to a variable or an output.
#pragma once

#include "Corvane.Graphics.Shader/StructuredIr/AstNode.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// The assignment defines its destination from its creation on and reads its source.
class AstAssignment : public AstNode
{
  public:
    AstAssignment(IAstNode *destination, IAstNode *source);
    static AstAssignment *New(IAstNode *destination, IAstNode *source);

    AstAssignment *AsAssignment() override { return this; }

    IAstNode *Destination() const { return destination_; }
    IAstNode *Source() const { return source_; }
    // The old source stops being read by the assignment, the new one is read.
    void SetSource(IAstNode *source);

  private:
    IAstNode *destination_;
    IAstNode *source_ = nullptr;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
