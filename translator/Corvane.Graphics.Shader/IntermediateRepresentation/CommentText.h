// The text of a comment node, made when it is read.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// Debug mode gives every guest instruction a comment that travels through the passes and the
// structuring, and only the GLSL generator writes it; the SPIR-V generator drops it. So the
// comment of an instruction keeps the instruction's address, word and name, and its text is
// formatted only when something reads it.
class CommentText
{
  public:
    // A comment of this text.
    CommentText(std::string text) : text_(std::move(text)) {}
    CommentText(const char *text) : text_(text) {}

    // "0x000010: 0xE24000000007000F Bra": the comment of the instruction word at address;
    // name must outlive the comment (the instruction table's names and literals do).
    static CommentText OfInstruction(uint64_t address, uint64_t word, std::string_view name);

    std::string ToString() const;

  private:
    CommentText() = default;

    std::string text_;
    // The instruction's name when the comment is an instruction's, else empty.
    std::string_view instructionName_;
    uint64_t address_ = 0;
    uint64_t word_ = 0;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
