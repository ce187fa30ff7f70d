/*
 * Records raw return addresses when a failure is raised and turns them into names only when the
 * trace is written, so capturing stays cheap. Without the environment variable the trace is empty
 * and writing it prints nothing.
 */
#include "Corvane.Graphics.Shader/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace Corvane::Graphics::Shader
{

static const int MaxFrames = 64;

bool StackTrace::Wanted()
{
    static const bool wanted = getenv("TULQ_STACK") != nullptr;
    return wanted;
}

// Inlining would remove this function's own frame, and the skip count below would then drop one
// caller too many.
__attribute__((noinline)) StackTrace StackTrace::CaptureWhenWanted(int callerFramesToSkip)
{
    StackTrace trace;
    if (!Wanted())
        return trace;
    void *frames[MaxFrames];
    int count = backtrace(frames, MaxFrames);
    // Frame 0 is this function.
    int skipped = 1 + callerFramesToSkip;
    // With callerFramesToSkip 1, frames 0 and 1 go; a stack no deeper than that leaves the trace
    // empty.
    if (count > skipped)
        trace.frames_.assign(frames + skipped, frames + count);
    return trace;
}

// The function name of a demangled symbol, without its parameter list: the text before the first
// "(" outside template arguments.
static std::string FunctionName(const char *symbol)
{
    std::string name = symbol;
    int depth = 0;
    // "A<void (int)>::f(int)" gives "A<void (int)>::f". The i > 0 test keeps a leading "(anonymous
    // namespace)" from cutting the name to nothing.
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] == '<')
            depth++;
        else if (name[i] == '>')
            depth--;
        else if (name[i] == '(' && depth == 0 && i > 0)
            return name.substr(0, i);
    }
    return name;
}

static void WriteFrame(FILE *out, void *address)
{
    Dl_info info = {};
    if (!dladdr(address, &info)) {
        fprintf(out, "   at %p\n", address);
        return;
    }
    if (info.dli_sname) {
        int status = 0;
        char *name = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        fprintf(out, "   at %s\n",
                status == 0 && name ? FunctionName(name).c_str() : info.dli_sname);
        // __cxa_demangle allocates its result with malloc; on failure name is null, which free
        // accepts.
        free(name);
        return;
    }
    const char *module = info.dli_fname ? info.dli_fname : "?";
    const char *slash = strrchr(module, '/');
    fprintf(out, "   at %s+0x%zx\n", slash ? slash + 1 : module,
            (size_t)((char *)address - (char *)info.dli_fbase));
}

void StackTrace::Write(FILE *out) const
{
    for (void *frame : frames_)
        WriteFrame(out, frame);
}

} // namespace Corvane::Graphics::Shader
