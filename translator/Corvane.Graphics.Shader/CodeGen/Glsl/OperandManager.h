// The names and texts of the structured program's operands in GLSL, and the type of the value
// of any node of the syntax tree.
#pragma once

#include <string>
#include <unordered_map>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/IAstNode.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

class CodeGenContext;

// One per context: a local keeps the name it was declared with for the whole program, and the
// numbering runs on from one function to the next.
class OperandManager
{
  public:
    // "temp_" and the number of locals named before; naming an operand twice raises
    // ArgumentException.
    std::string DeclareLocal(const StructuredIr::AstOperand *operand);
    // The text of an argument, a constant (as a signed integer), a declared local or an
    // undefined value ("undef"). Other operand types raise ArgumentException, a local never
    // declared KeyNotFoundException.
    std::string GetExpression(const StructuredIr::AstOperand &operand) const;

    // "a" and the index.
    static std::string GetArgumentName(int index);
    // The type of the value node yields: the element type of what a load or an atomic
    // addresses, the return type of a called function, the element of an extracted vector,
    // the vector a texture sample or an image operation gives, else the instruction's
    // destination type; for operands their own type.
    static IntermediateRepresentation::AggregateType GetNodeDestType(CodeGenContext &context,
                                                                     StructuredIr::IAstNode *node);
    // The class name of node ("AstBlock", "AstOperation", ...) for messages; "null" for none.
    static std::string GetNodeTypeName(StructuredIr::IAstNode *node);

  private:
    std::unordered_map<const StructuredIr::AstOperand *, std::string> locals_;
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
