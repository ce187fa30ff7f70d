// The error text of a failure: its kind's name, ": " and the first line of its message.
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "app/FailureText.h"

using namespace Corvane::Graphics::Shader;

// make_exception_ptr copies the failure by its static type. The template keeps the concrete type,
// where a parameter of a base class would slice it.
template <typename Failure>
static std::string TextOf(const Failure &failure)
{
    return FailureText::Of(std::make_exception_ptr(failure));
}

TEST(XlateFailureText, KindAndFirstLine)
{
    EXPECT_EQ(TextOf(NotImplementedException("Arb")), "NotImplementedException: Arb");
    EXPECT_EQ(TextOf(ArgumentException("first line\nsecond line")),
              "ArgumentException: first line");
    EXPECT_EQ(TextOf(FormatException("")), "FormatException: ");
    EXPECT_EQ(TextOf(std::bad_alloc()),
              "OutOfMemoryException: There is not enough memory left for the job.");
    EXPECT_EQ(TextOf(std::bad_alloc()), FailureText::OutOfMemory);
    EXPECT_EQ(TextOf(std::runtime_error("broken\nmore")), "Exception: broken");
    // An int is no std::exception and has no message to take, so a fixed text is used.
    EXPECT_EQ(TextOf(5), "Exception: The job ended with a failure of an unknown kind.");
}

TEST(XlateFailureText, QuotedItemsCannotBreakTheLine)
{
    EXPECT_EQ(TranslatorException::Quote("a\"b\\c\nd\re\tf\x01g\x7f"),
              "\"a\\\"b\\\\c\\nd\\re\\tf\\u0001g\\u007F\"");
    EXPECT_EQ(TranslatorException::Quote("é"), "\"é\"");
}
