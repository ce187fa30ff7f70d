// Compute programs that cost the translator far more than their size: the shapes of the hostile
// jobs its budget must stop (Maxwell assembly for the tests' assembler, ending with EXIT).
#pragma once

#include <string>

namespace Corvane::Graphics::Shader::Testing
{

// levels of if-else nested as compilers emit them: SSY join, @P0 BRA else, the next level,
// SYNC, else: SYNC, join:.
std::string NestedSsySource(int levels);

// levels of if-else whose regions cross instead of nesting: each level's SSY and branch come in
// order, and so do their targets, so that every region begins inside the ones before it and
// ends behind them.
std::string CrossingSsySource(int levels);

} // namespace Corvane::Graphics::Shader::Testing
