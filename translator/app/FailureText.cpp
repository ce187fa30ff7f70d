/*
 * Turns a caught exception into text for a reply or a log. Describe rethrows it to learn its type,
 * and both public methods build on the result: Of keeps one line, WriteStackTrace the whole
 * message and the stack.
 */
#include "app/FailureText.h"

#include <new>

#include "Corvane.Graphics.Shader/Exceptions.h"

using Corvane::Graphics::Shader::StackTrace;
using Corvane::Graphics::Shader::TranslatorException;

namespace
{

struct Failure {
    const char *kind;
    std::string message;
    // Points into the exception object, so it is good only while the caller holds the
    // exception_ptr.
    const StackTrace *stack; // null when none was recorded
};

Failure Describe(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const TranslatorException &error) {
        return {error.KindName(), error.what(), &error.Stack()};
    } catch (const std::bad_alloc &) {
        // std::bad_alloc is a std::exception too, so this handler must stand before the next one.
        return {"OutOfMemoryException", "There is not enough memory left for the job.", nullptr};
    } catch (const std::exception &error) {
        return {"Exception", error.what(), nullptr};
    } catch (...) {
        return {"Exception", "The job ended with a failure of an unknown kind.", nullptr};
    }
}

} // namespace

std::string FailureText::Of(const std::exception_ptr &failure)
{
    Failure described = Describe(failure);
    std::string text = described.kind;
    text += ": ";
    // Without a line break find gives npos and substr takes the whole message.
    text += described.message.substr(0, described.message.find('\n'));
    return text;
}

void FailureText::WriteStackTrace(const std::exception_ptr &failure, FILE *out)
{
    Failure described = Describe(failure);
    fprintf(out, "%s: %s\n", described.kind, described.message.c_str());
    if (described.stack && !described.stack->Empty())
        described.stack->Write(out);
    else
        fputs("   (no stack was recorded where this failure was raised)\n", out);
}
