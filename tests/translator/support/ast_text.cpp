/*
 * Turns a tree of structured statements into text by walking it depth first: Block prints each
 * child through Statement, which goes back to Block for a nested block and to Expression for
 * operands and operations. Locals get their names while the text is being built, so the order of
 * the printing calls decides the numbering and has to follow the order of the output. The names
 * belong to one Printer, and AstText makes a new one for each call, so numbering restarts at v0.
 */
#include "tests/translator/support/ast_text.h"

#include <map>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstAssignment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstComment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::Testing
{

using namespace StructuredIr;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::OperandType;

namespace
{

class Printer
{
  public:
    std::string Block(AstBlock *block, int depth)
    {
        std::string text;
        for (IAstNode *node : *block)
            text += Statement(node, depth);
        return text;
    }

  private:
    std::string Statement(IAstNode *node, int depth)
    {
        const std::string indent(static_cast<size_t>(depth) * 2, ' ');
        // Each part in its own statement: locals are named in the order they are printed.
        if (AstBlock *block = node->AsBlock()) {
            std::string text = indent + Opening(block) + "\n";
            text += Block(block, depth + 1);
            return text + indent + Closing(block) + "\n";
        }
        if (AstAssignment *assignment = node->AsAssignment()) {
            // The destination is named before the source, so a first assignment between two new
            // locals prints as "v0 = v1". With both calls in one expression, C++ would not fix
            // which runs first.
            std::string text = indent + Expression(assignment->Destination()) + " = ";
            return text + Expression(assignment->Source()) + "\n";
        }
        if (AstComment *comment = node->AsComment())
            return indent + "// " + comment->Comment() + "\n";
        return indent + Expression(node) + "\n";
    }

    std::string Opening(AstBlock *block)
    {
        switch (block->Type()) {
        case AstBlockType::If:
            return "if (" + Expression(block->Condition()) + ") {";
        case AstBlockType::Else:
            return "else {";
        case AstBlockType::DoWhile:
            return "do {";
        default:
            return "block {";
        }
    }

    std::string Closing(AstBlock *block)
    {
        // A do-while's condition is printed after its body, so locals first met in the body take
        // the lower numbers.
        if (block->Type() == AstBlockType::DoWhile)
            return "} while (" + Expression(block->Condition()) + ");";
        return "}";
    }

    std::string Expression(IAstNode *node)
    {
        if (node == nullptr)
            return "null";
        if (AstOperand *operand = node->AsOperand())
            return Operand(operand);
        AstOperation *operation = node->AsOperation();
        if (operation == nullptr)
            return "?";
        std::string text = MemberNames::Of(operation->Inst) + "(";
        for (int index = 0; index < operation->SourcesCount(); index++) {
            text += index > 0 ? ", " : "";
            text += Expression(operation->GetSource(index));
        }
        return text + ")";
    }

    std::string Operand(AstOperand *operand)
    {
        if (operand->Type == OperandType::Constant)
            return std::to_string(operand->Value);
        if (operand->Type != OperandType::LocalVariable)
            return MemberNames::Of(operand->Type) + std::to_string(operand->Value);
        // Locals are told apart by the operand's address, not its Value: two operand objects with
        // equal values get two names.
        const auto found = names_.find(operand);
        if (found != names_.end())
            return found->second;
        // The size is read before the insertion, so the first local becomes v0 and the next v1.
        std::string name = "v" + std::to_string(names_.size());
        names_.emplace(operand, name);
        return name;
    }

    std::map<const AstOperand *, std::string> names_;
};

} // namespace

std::string AstText(AstBlock *mainBlock)
{
    return Printer().Block(mainBlock, 0);
}

} // namespace Corvane::Graphics::Shader::Testing
