/*
 * Checks the exact GLSL text that NumberFormatter and TypeConversion produce for constants and
 * casts. The number tests pass 32-bit patterns both to the typed functions and to the ones that
 * take an AggregateType, so the two routes must agree on one spelling. A sweep then parses float
 * text back and compares bits, which holds the value as well as the form. The cast test hands
 * ReinterpretCast a ready expression string with its operand node and compares the wrapped text.
 * The tests share no state and can run in any order.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/NumberFormatter.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/TypeConversion.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::CodeGen::Glsl;
using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::OperandType;

TEST(GlslNumbers, IntegersAreDecimalUpTo256AndHexadecimalBeyond)
{
    // The limit is on magnitude for signed text: -256 stays decimal, while -257 turns into its
    // two's complement bits, 0xFFFFFEFF. Unsigned text sees the same bits as a large number, so
    // -256 is already hexadecimal there.
    const struct {
        int32_t value;
        const char *signedText;
        const char *unsignedText;
    } cases[] = {
        {0, "0", "0u"},
        {7, "7", "7u"},
        {256, "256", "256u"},
        {257, "0x101", "0x101u"},
        {-256, "-256", "0xFFFFFF00u"},
        {-257, "0xFFFFFEFF", "0xFFFFFEFFu"},
        {-1, "-1", "0xFFFFFFFFu"},
        {0x7FFFFFFF, "0x7FFFFFFF", "0x7FFFFFFFu"},
        {std::numeric_limits<int32_t>::min(), "0x80000000", "0x80000000u"},
        {0xABCDEF, "0xABCDEF", "0xABCDEFu"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(NumberFormatter::FormatInt(c.value), c.signedText);
        EXPECT_EQ(NumberFormatter::FormatInt(c.value, AggregateType::S32), c.signedText);
        // The cast wraps modulo 2^32, so -257 arrives as 4294967039, which is the 0xFFFFFEFFu of
        // the table.
        EXPECT_EQ(NumberFormatter::FormatUint(static_cast<uint32_t>(c.value)), c.unsignedText);
        EXPECT_EQ(NumberFormatter::FormatInt(c.value, AggregateType::U32), c.unsignedText);
    }
    // The type argument picks the signed or unsigned spelling; a float type is refused even for a
    // value as simple as 1.
    EXPECT_THROW(NumberFormatter::FormatInt(1, AggregateType::FP32), ArgumentException);
}

TEST(GlslNumbers, FloatsHaveNineSignificantDigitsAndAPointOrExponent)
{
    // Nine significant digits tell any two 32-bit floats apart, so 0.1f shows its rounding as
    // 0.100000001. The rows also mark where the form changes: 0.001f is positional but 0.0001f
    // takes an exponent, and 123456792.0 is positional but 1e9f is 1E+09.
    const struct {
        float value;
        const char *text;
    } cases[] = {
        {1.0f, "1.0"},
        {0.5f, "0.5"},
        {100.0f, "100.0"},
        {-2.25f, "-2.25"},
        {0.1f, "0.100000001"},
        {1e10f, "1E+10"},
        {0.0001f, "9.99999975E-05"},
        {0.001f, "0.00100000005"},
        {123456789.0f, "123456792.0"},
        {1e9f, "1E+09"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {std::numeric_limits<float>::max(), "3.40282347E+38"},
        {std::numeric_limits<float>::denorm_min(), "1.40129846E-45"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NumberFormatter::FormatFloat(c.value), c.text);
        // TryFormat takes the raw bits in an integer, so 1.0f has to be passed as 0x3F800000 and
        // not as 1.
        EXPECT_EQ(NumberFormatter::TryFormat(std::bit_cast<int32_t>(c.value), AggregateType::FP32),
                  c.text);
    }
}

TEST(GlslNumbers, EveryFiniteFloatReadsBackAsItself)
{
    // A spread of bit patterns over all exponents, signs and both ends of the mantissa.
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 0x00012345u) {
        // The counter has 64 bits because a 32-bit one would wrap before exceeding 0xFFFFFFFF and
        // the loop would not end. The step gives about 57,600 patterns, and being odd it also
        // varies the lowest mantissa bits.
        const float value = std::bit_cast<float>(static_cast<uint32_t>(bits));
        // Patterns with all exponent bits set are infinities or NaNs, for which FormatFloat
        // throws.
        if (!std::isfinite(value))
            continue;
        const std::string text = NumberFormatter::FormatFloat(value);
        const float back = std::strtof(text.c_str(), nullptr);
        // Bits are compared because float equality would accept a zero of the wrong sign.
        ASSERT_EQ(std::bit_cast<uint32_t>(back), static_cast<uint32_t>(bits)) << text;
    }
}

TEST(GlslNumbers, NanAndInfinityHaveNoLiteral)
{
    // Both infinities and two NaNs, one of them with the sign bit and a payload. The Try functions
    // answer with an empty optional where FormatFloat throws.
    for (uint32_t bits : {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u}) {
        EXPECT_FALSE(NumberFormatter::TryFormatFloat(std::bit_cast<float>(bits)).has_value());
        EXPECT_FALSE(NumberFormatter::TryFormat(static_cast<int32_t>(bits), AggregateType::FP32));
        EXPECT_THROW(NumberFormatter::FormatFloat(std::bit_cast<float>(bits)), ArgumentException);
    }
}

TEST(GlslNumbers, ConstantsOfEachType)
{
    EXPECT_EQ(NumberFormatter::TryFormat(0, AggregateType::Bool), "false");
    // Any nonzero pattern counts as true, not just the -1 that the casts below use for it.
    EXPECT_EQ(NumberFormatter::TryFormat(-1, AggregateType::Bool), "true");
    EXPECT_EQ(NumberFormatter::TryFormat(2, AggregateType::Bool), "true");
    EXPECT_EQ(NumberFormatter::TryFormat(0x3F800000, AggregateType::FP32), "1.0");
    EXPECT_EQ(NumberFormatter::TryFormat(300, AggregateType::S32), "0x12C");
    EXPECT_EQ(NumberFormatter::TryFormat(-1, AggregateType::U32), "0xFFFFFFFFu");
    // An unsupported type throws, unlike a NaN, which gives an empty result; callers have to tell
    // the two apart.
    EXPECT_THROW(NumberFormatter::TryFormat(0, AggregateType::FP64), ArgumentException);
    EXPECT_THROW(NumberFormatter::TryFormat(0, AggregateType::Vector2 | AggregateType::S32),
                 ArgumentException);
}

TEST(GlslTypeConversion, TextFormOfEachPair)
{
    // A plain name: none of the conversions needs parentheses around it.
    StructuredIr::AstOperand local(OperandType::LocalVariable, 0);
    // Casts between floats and integers keep the bits. A float read as a boolean is therefore
    // tested on its bits, and -0.0, with bits 0x80000000, counts as true. True is all ones as an
    // integer, so a boolean reaches float through -1.
    const struct {
        AggregateType from;
        AggregateType to;
        const char *text;
    } cases[] = {
        {AggregateType::S32, AggregateType::S32, "x"},
        {AggregateType::FP32, AggregateType::Bool, "(floatBitsToInt(x) != 0)"},
        {AggregateType::FP32, AggregateType::S32, "floatBitsToInt(x)"},
        {AggregateType::FP32, AggregateType::U32, "floatBitsToUint(x)"},
        {AggregateType::Bool, AggregateType::FP32, "intBitsToFloat((x ? -1 : 0))"},
        {AggregateType::S32, AggregateType::FP32, "intBitsToFloat(x)"},
        {AggregateType::U32, AggregateType::FP32, "uintBitsToFloat(x)"},
        {AggregateType::Bool, AggregateType::S32, "(x ? -1 : 0)"},
        {AggregateType::Bool, AggregateType::U32, "(x ? 0xFFFFFFFFu : 0u)"},
        {AggregateType::S32, AggregateType::Bool, "(x != 0)"},
        {AggregateType::U32, AggregateType::Bool, "(x != 0)"},
        {AggregateType::U32, AggregateType::S32, "int(x)"},
        {AggregateType::S32, AggregateType::U32, "uint(x)"},
        {AggregateType::FP64, AggregateType::S32, "int(x)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TypeConversion::ReinterpretCast("x", &local, c.from, c.to), c.text);
    }
    // FP64 is refused as a target from each of these three sources, although the table accepts it
    // as a source for S32.
    EXPECT_THROW(
        TypeConversion::ReinterpretCast("x", &local, AggregateType::FP32, AggregateType::FP64),
        ArgumentException);
    EXPECT_THROW(
        TypeConversion::ReinterpretCast("x", &local, AggregateType::S32, AggregateType::FP64),
        ArgumentException);
    EXPECT_THROW(
        TypeConversion::ReinterpretCast("x", &local, AggregateType::Bool, AggregateType::FP64),
        ArgumentException);
}

} // namespace
