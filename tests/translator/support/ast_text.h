// A compact text form of a structured function's tree, for tests that check its shape.
#pragma once

#include <string>

#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"

namespace Corvane::Graphics::Shader::Testing
{

// One statement per line, nested blocks indented by two spaces: "if (c) {", "} else {",
// "do {", "} while (c);". Constants print as numbers, locals as v0, v1, ... in the order they
// first appear, other operands as their type and value ("Argument1"), operations as the
// instruction's name with their sources in parentheses, assignments as "d = s".
std::string AstText(StructuredIr::AstBlock *mainBlock);

} // namespace Corvane::Graphics::Shader::Testing
