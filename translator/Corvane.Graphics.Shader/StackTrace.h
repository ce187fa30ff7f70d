// The call stack of the point where a failure was raised, kept so that TULQ_STACK can show it.
#pragma once

#include <stdio.h>

#include <vector>

namespace Corvane::Graphics::Shader
{

class StackTrace
{
  public:
    // The caller's stack, without its innermost callerFramesToSkip frames, when the environment
    // variable TULQ_STACK is set (to any value); else an empty trace. The variable is read once
    // per process.
    static StackTrace CaptureWhenWanted(int callerFramesToSkip);
    // Whether TULQ_STACK is set.
    static bool Wanted();

    bool Empty() const { return frames_.empty(); }
    // Writes one line per frame, "   at " and the function (demangled when the program exports
    // its name) or the module and offset of the return address.
    void Write(FILE *out) const;

  private:
    std::vector<void *> frames_;
};

} // namespace Corvane::Graphics::Shader
