// The GLSL text of one shader under construction, with the translation's inputs that the
// generator reads while it writes it. Every line goes through AppendLine, which puts the current
// indentation (four spaces per level) in front; EnterScope and LeaveScope write the braces and
// move the level.
#pragma once

#include <string>
#include <string_view>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenParameters.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/OperandManager.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredFunction.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramInfo.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

class CodeGenContext
{
  public:
    CodeGenContext(const StructuredIr::StructuredProgramInfo &info,
                   const CodeGenParameters &parameters);

    // The indentation, text and a line feed.
    void AppendLine(std::string_view text);
    // A bare line feed: a blank line, without indentation.
    void AppendLine();
    // The line "{", then one level deeper.
    void EnterScope();
    // One level out, then the line "}" and suffix; nothing at level 0.
    void LeaveScope(std::string_view suffix = "");

    // Function id of the program; an id outside the list raises IndexOutOfRangeException.
    const StructuredIr::StructuredFunction &GetFunction(int id) const;
    // Four spaces per level; empty for level 0 or less.
    static std::string GetIndentation(int level);

    const std::string &Indentation() const { return indentation_; }
    // The text written so far.
    const std::string &Code() const { return code_; }

    // The function being printed, for the types of its arguments.
    const StructuredIr::StructuredFunction *CurrentFunction = nullptr;
    const StructuredIr::StructuredProgramInfo &Info;
    const Translation::AttributeUsage &AttributeUsage;
    const Translation::ShaderDefinitions &Definitions;
    const StructuredIr::ShaderProperties &Properties;
    const Translation::HostCapabilities HostCapabilities;
    // The names of the program's locals, numbered through the whole program.
    Glsl::OperandManager OperandManager;
    // Vulkan adds set qualifiers, picks the 460 version and turns the tessellation winding.
    const Translation::TargetGraphicsApi TargetApi;

  private:
    std::string code_;
    std::string indentation_;
    int level_ = 0;
};

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
