/*
 * Builds the text of one GLSL shader line by line in a single string. AppendLine puts the current
 * indentation in front of its text, and EnterScope and LeaveScope keep that indentation in step
 * with the braces they write.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

namespace
{

constexpr std::string_view Tab = "    ";

} // namespace

// Info, AttributeUsage, Definitions and Properties are kept as references, so what they refer to
// must outlive the context.
CodeGenContext::CodeGenContext(const StructuredIr::StructuredProgramInfo &info,
                               const CodeGenParameters &parameters)
    : Info(info), AttributeUsage(parameters.AttributeUsage), Definitions(parameters.Definitions),
      Properties(parameters.Properties), HostCapabilities(parameters.HostCapabilities),
      TargetApi(parameters.TargetApi)
{
}

void CodeGenContext::AppendLine(std::string_view text)
{
    // Only the start of text is indented; a line feed inside text gets no indentation after it.
    code_ += indentation_;
    code_ += text;
    code_ += '\n';
}

void CodeGenContext::AppendLine()
{
    code_ += '\n';
}

void CodeGenContext::EnterScope()
{
    AppendLine("{");
    indentation_ = GetIndentation(++level_);
}

void CodeGenContext::LeaveScope(std::string_view suffix)
{
    if (level_ == 0)
        return;
    // The level drops before the brace is written, so "}" lines up with its "{".
    indentation_ = GetIndentation(--level_);
    AppendLine("}" + std::string(suffix));
}

const StructuredIr::StructuredFunction &CodeGenContext::GetFunction(int id) const
{
    if (id < 0 || static_cast<size_t>(id) >= Info.Functions.size())
        throw IndexOutOfRangeException("Function \"" + std::to_string(id) +
                                       "\" is not a function of the program.");
    return Info.Functions[static_cast<size_t>(id)];
}

std::string CodeGenContext::GetIndentation(int level)
{
    std::string indentation;
    for (int i = 0; i < level; ++i)
        indentation += Tab;
    return indentation;
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
