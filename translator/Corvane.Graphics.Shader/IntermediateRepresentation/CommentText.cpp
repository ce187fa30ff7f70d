/*
 * Keeps the parts of an instruction's comment and joins them into text at each ToString call.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/CommentText.h"

#include "Corvane.Graphics.Shader/Instructions/CodeLayout.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

using Instructions::CodeLayout;

CommentText CommentText::OfInstruction(uint64_t address, uint64_t word, std::string_view name)
{
    CommentText comment;
    comment.instructionName_ = name;
    comment.address_ = address;
    comment.word_ = word;
    return comment;
}

std::string CommentText::ToString() const
{
    // The name alone marks an instruction's comment; one made with an empty name would yield
    // text_, which OfInstruction leaves empty.
    if (instructionName_.empty())
        return text_;
    return CodeLayout::HexText(address_, 6) + ": " + CodeLayout::HexText(word_, 16) + " " +
           std::string(instructionName_);
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
