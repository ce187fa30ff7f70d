// How the program reports a failure: the name of its kind, ": ", and the first line of its
// message; with TULQ_STACK set, also the stack where it was raised.
#pragma once

#include <stdio.h>

#include <exception>
#include <string>
#include <string_view>

class FailureText
{
  public:
    // The error text of failure.
    static std::string Of(const std::exception_ptr &failure);
    // Writes failure's kind and message, then the stack where it was raised (when it was
    // recorded) to out.
    static void WriteStackTrace(const std::exception_ptr &failure, FILE *out);

    // The error text for when memory ran out so far that not even a text can be composed.
    static constexpr std::string_view OutOfMemory =
        "OutOfMemoryException: There is not enough memory left for the job.";
};
