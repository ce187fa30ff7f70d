// The clean-up of a structured function: expressions folded into their users, dead
// assignments dropped, empty ifs and elses removed.
#pragma once

namespace Corvane::Graphics::Shader::StructuredIr
{

class StructuredProgramContext;

class AstOptimizer
{
  public:
    AstOptimizer() = delete;

    // Works on the context's current function. Unless the context is in debug mode, an
    // assignment without side effects to a variable defined once is folded into the users
    // when it has one use or is cheap (a unary operation of an operand, a copy) and no user is
    // a call, and a local left without uses loses its assignment. Empty If and Else blocks are
    // removed in any mode.
    static void Optimize(StructuredProgramContext &context);
};

} // namespace Corvane::Graphics::Shader::StructuredIr
