// The lines of the serve loop's input: a line feed, a carriage return, or both together end a
// line; a last line without an end is still a line.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/InputLines.h"

// The lines of input, a line longer than maxLength as "<too long>".
static std::vector<std::string> LinesOf(const std::string &input, size_t maxLength = 64)
{
    FILE *stream = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    std::vector<std::string> lines;
    if (!stream && !input.empty()) {
        ADD_FAILURE() << "fmemopen failed";
        return lines;
    }
    if (!stream)
        return lines;
    InputLines reader(stream, maxLength);
    std::string line;
    for (InputLines::Read read; (read = reader.Next(line)) != InputLines::Read::End;)
        lines.push_back(read == InputLines::Read::TooLong ? "<too long>" : line);
    fclose(stream);
    return lines;
}

TEST(XlateInputLines, LineEnds)
{
    using Lines = std::vector<std::string>;
    struct Case {
        std::string input;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r", {"a"}},
        {"a\r\n", {"a"}},
        {"a\nb\rc\r\nd", {"a", "b", "c", "d"}},
        {"\n", {""}},
        {"\r\n\r\n", {"", ""}},
        {"\r\r", {"", ""}},
        {"\n\r", {"", ""}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
        {"  \t\n", {"  \t"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LinesOf(c.input), c.lines) << c.input;
}

TEST(XlateInputLines, ALineOverTheLimitIsPassedOverToItsEnd)
{
    using Lines = std::vector<std::string>;
    struct Case {
        std::string input;
        Lines lines;
    } cases[] = {
        {"abcd\nxy\n", {"abcd", "xy"}},
        {"abcde\nxy\n", {"<too long>", "xy"}},
        {"abcdefgh\rxy", {"<too long>", "xy"}},
        {"abcdefgh\r\nxy", {"<too long>", "xy"}},
        {"abcdefgh", {"<too long>"}},
        {"abcdefgh\n\nabc", {"<too long>", "", "abc"}},
        {"ab\nabcdefgh\nabcdefgh\r", {"ab", "<too long>", "<too long>"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LinesOf(c.input, 4), c.lines) << c.input;
}
