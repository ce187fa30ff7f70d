// The failures the translator raises. Each carries the name of its kind, which the program puts
// before the message when it reports a failed job, and, when TULQ_STACK is set, the stack at the
// point where it was raised.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "Corvane.Graphics.Shader/StackTrace.h"

namespace Corvane::Graphics::Shader
{

class TranslatorException : public std::runtime_error
{
  public:
    explicit TranslatorException(const std::string &message);

    // The name of the failure's kind, such as "ArgumentException".
    virtual const char *KindName() const = 0;
    // The stack where the failure was raised; empty unless TULQ_STACK was set.
    const StackTrace &Stack() const { return stack_; }

    // text in double quotes, with quotes, backslashes and control characters escaped, for
    // messages that name an item taken from the outside.
    static std::string Quote(std::string_view text);

  private:
    StackTrace stack_;
};

// A value handed to an operation is not one it accepts.
class ArgumentException : public TranslatorException
{
  public:
    using TranslatorException::TranslatorException;
    const char *KindName() const override { return "ArgumentException"; }
};

// A number, an index or an address lies outside the range an operation accepts.
class ArgumentOutOfRangeException : public TranslatorException
{
  public:
    using TranslatorException::TranslatorException;
    const char *KindName() const override { return "ArgumentOutOfRangeException"; }
};

// An index lies outside the array, table or header it reads.
class IndexOutOfRangeException : public TranslatorException
{
  public:
    using TranslatorException::TranslatorException;
    const char *KindName() const override { return "IndexOutOfRangeException"; }
};

// An operation meets a state in which it cannot go on.
class InvalidOperationException : public TranslatorException
{
  public:
    using TranslatorException::TranslatorException;
    const char *KindName() const override { return "InvalidOperationException"; }
};

// A job or a request holds a value of the wrong form.
class FormatException : public TranslatorException
{
  public:
    using TranslatorException::TranslatorException;
    const char *KindName() const override { return "FormatException"; }
};

// A file or a folder cannot be read, written or created.
class IOException : public TranslatorException
{
  public:
    using TranslatorException::TranslatorException;
    const char *KindName() const override { return "IOException"; }
};

// A text is not one JSON document.
class JsonException : public TranslatorException
{
  public:
    using TranslatorException::TranslatorException;
    const char *KindName() const override { return "JsonException"; }
};

// A module the translation made is not a valid SPIR-V module for the host.
class InvalidModuleException : public TranslatorException
{
  public:
    using TranslatorException::TranslatorException;
    const char *KindName() const override { return "InvalidModuleException"; }
};

// A job needs more than one of its limits allows: instructions, blocks, IR nodes or time.
class LimitExceededException : public TranslatorException
{
  public:
    using TranslatorException::TranslatorException;
    const char *KindName() const override { return "LimitExceededException"; }
};

// A table has no entry under the key an operation looks up.
class KeyNotFoundException : public TranslatorException
{
  public:
    using TranslatorException::TranslatorException;
    const char *KindName() const override { return "KeyNotFoundException"; }
};

// The translator has no support for what was asked.
class NotImplementedException : public TranslatorException
{
  public:
    using TranslatorException::TranslatorException;
    const char *KindName() const override { return "NotImplementedException"; }
};

} // namespace Corvane::Graphics::Shader
