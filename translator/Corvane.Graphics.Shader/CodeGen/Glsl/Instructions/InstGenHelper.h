// The table of the GLSL texts of the IR instructions, and the rule of where an operand of an
// operator needs parentheses.
#pragma once

#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstInfo.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/StructuredIr/IAstNode.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

class InstGenHelper
{
  public:
    InstGenHelper() = delete;

    // The entry of inst, chosen by its low 16 bits (the float width flags do not count); an
    // empty entry for an instruction without one.
    static const InstInfo &GetInstructionInfo(IntermediateRepresentation::Instruction inst);
    // Whether node, as an operand of an operation of parentInstruction, must be put in
    // parentheses.
    static bool NeedsParenthesis(StructuredIr::IAstNode *node,
                                 IntermediateRepresentation::Instruction parentInstruction,
                                 const InstInfo &parentInfo, bool isLeftOperand);
    // node is a constant operand whose value is negative.
    static bool IsNegativeConst(StructuredIr::IAstNode *node);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
