// UTF-8 to UTF-16: valid texts, malformed sequences and the room left.
#include <vector>

#include <gtest/gtest.h>

#include "runtime/utf16.h"

static std::vector<uint16_t> convert(const char *text, int cap = UTF16_MAX_UNITS + 1)
{
    std::vector<uint16_t> out(cap + 1, 0xEEEE);
    int n = utf8_to_utf16(text, out.data(), cap);
    EXPECT_EQ(out[n], 0) << text;
    out.resize(n);
    return out;
}

TEST(Utf16, ConvertsEachFormAndReplacesWhatIsMalformed)
{
    const struct {
        const char *text;
        std::vector<uint16_t> want;
    } cases[] = {
        {"", {}},
        {"Ab", {'A', 'b'}},
        {"\xc3\xa9", {0xE9}},                   // two bytes
        {"\xe5\xb0\x8f", {0x5C0F}},             // three bytes
        {"\xf0\x9f\x90\xb4", {0xD83D, 0xDC34}}, // four bytes: a surrogate pair
        {"\x80z", {0xFFFD, 'z'}},               // a lone continuation byte
        {"\xc3z", {0xFFFD, 'z'}},               // a missing continuation resumes there
        {"\xe5\xb0z", {0xFFFD, 'z'}},
        {"\xed\xa0\x80", {0xFFFD}},                                 // an encoded surrogate
        {"\xf4\x90\x80\x80", {0xFFFD}},                             // above U+10FFFF
        {"\xf8\x81\x82", {(uint16_t)(0x8 << 12 | 0x1 << 6 | 0x2)}}, // 0xF8.. take two bytes
    };
    for (const auto &c : cases)
        EXPECT_EQ(convert(c.text), c.want) << c.text;
}

TEST(Utf16, StopsWhereTheNextValueDoesNotFit)
{
    // Room for two units: a pair after one unit does not fit and ends the text.
    EXPECT_EQ(convert("a\xf0\x9f\x90\xb4", 3), (std::vector<uint16_t>{'a'}));
    EXPECT_EQ(convert("ab\xf0\x9f\x90\xb4", 5), (std::vector<uint16_t>{'a', 'b', 0xD83D, 0xDC34}));
    std::string long_text(200, 'x');
    EXPECT_EQ(convert(long_text.c_str(), 256).size(), (size_t)UTF16_MAX_UNITS);
}
