/*
 * Exercises the shared emitter helpers by calling them directly on an empty context and comparing
 * the operations they append, printed as text, with exact listings. The fixture holds one context
 * per test, so output accumulates: a later expectation repeats all that earlier calls in the same
 * test emitted. Local names such as %0 are given out by the dump in order of first appearance,
 * which makes the order of the calls part of each expectation. The table-driven tests build their
 * own arena and context, and the last ones check integer limits and the text of thrown errors.
 */
#include "Corvane.Graphics.Shader/Instructions/InstEmitAluHelper.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmitHelper.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "tests/translator/support/ir_test_support.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Instructions;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using Corvane::Graphics::Shader::Testing::R;
using Translation::EmitterContext;
using Alu = InstEmitAluHelper;
using Helper = InstEmitHelper;

// GoogleTest builds a new fixture for each TEST_F, so no operation carries over from one test to
// the next and numbering restarts at %0.
class EmitterHelpers : public ::testing::Test
{
  protected:
    // Prints everything emitted since the fixture was built, not just the last call. Comparing
    // with an empty string therefore proves that no helper so far has emitted an operation.
    std::string Dump() const { return IrDump::Format(context.Operations()); }

    // The text of an operand as the dump names it, after the operations emitted so far.
    std::string Named(Operand *operand)
    {
        // Works on a local vector: the extra Copy pushed here shows up only in this text, and
        // later calls of Dump do not contain it.
        std::vector<Operation *> operations = context.Operations();
        operations.push_back(Operation::New(Instruction::Copy, nullptr, {operand}));
        const std::string text = IrDump::Format(operations);
        // Searches from the end because emitted operations can contain "Copy " too; the last match
        // is the one appended above.
        const size_t last = text.rfind("Copy ");
        // Skips the 5 characters of "Copy " and drops the final newline, hence 6 in the length.
        // For "Copy p3\n" the size is 8 and last is 0, so 2 characters from position 5 give "p3".
        return text.substr(last + 5, text.size() - last - 6);
    }

    // Declared ahead of the context so that it is constructed first and destroyed last; the tests
    // that build both by hand keep the same order.
    IrArena arena;
    EmitterContext context;
};

TEST_F(EmitterHelpers, Predicates)
{
    // Predicate 7 is the constant true, held as -1 with all bits set, and reading it emits
    // nothing.
    EXPECT_EQ(Named(Helper::GetPredicate(context, 7, false)), "-1");
    EXPECT_EQ(Dump(), "");
    // Inverting the constant is not folded to 0: a BitwiseNot of -1 is still emitted.
    EXPECT_EQ(Named(Helper::GetPredicate(context, 7, true)), "%0");
    EXPECT_EQ(Named(Helper::GetPredicate(context, 2, true)), "%1");
    EXPECT_EQ(Named(Helper::GetPredicate(context, 3, false)), "p3");
    EXPECT_EQ(Dump(), "%0 = BitwiseNot -1\n%1 = BitwiseNot p2\n");
}

TEST_F(EmitterHelpers, PredicateCombination)
{
    Operand *a = Testing::P(0);
    Operand *b = Testing::P(1);
    // With no operator the first operand comes back as the same pointer, and the second is
    // ignored.
    EXPECT_EQ(Alu::GetPredLogicalOp(context, BoolOp::None, a, b), a);
    EXPECT_EQ(Dump(), "");
    Alu::GetPredLogicalOp(context, BoolOp::And, a, b);
    Alu::GetPredLogicalOp(context, BoolOp::Or, a, b);
    Alu::GetPredLogicalOp(context, BoolOp::Xor, a, b);
    EXPECT_EQ(Dump(), "%0 = BitwiseAnd p0, p1\n"
                      "%1 = BitwiseOr p0, p1\n"
                      "%2 = BitwiseExclusiveOr p0, p1\n");
}

// The zero register and the always-true predicate drop the copies, the computation stays.
TEST_F(EmitterHelpers, Destinations)
{
    // No operation writes this local, so the dump first meets it as the source of the first unpack
    // and calls it %1, after that operation's own result %0.
    Operand *value = OperandHelper::Local();
    Helper::SetDest(context, value, 255, false);
    // Both words are still unpacked, as %0 and %2, though neither is copied to a register.
    Helper::SetDest(context, value, 255, true);
    Helper::SetDest(context, value, 4, true);
    // The second register of a pair is the first with its lowest bit set. From 4 that gives 5, but
    // 5 stays 5, so both copies go to r5 and the high word, written last, is what remains there.
    Helper::SetDest(context, value, 5, true);
    Helper::SetDest(context, value, 6, false);
    EXPECT_EQ(Dump(), "%0 = UnpackDouble2x32 %1\n"
                      "%2 = UnpackDouble2x32 index 1 %1\n"
                      "%3 = UnpackDouble2x32 %1\n"
                      "r4 = Copy %3\n"
                      "%4 = UnpackDouble2x32 index 1 %1\n"
                      "r5 = Copy %4\n"
                      "%5 = UnpackDouble2x32 %1\n"
                      "r5 = Copy %5\n"
                      "%6 = UnpackDouble2x32 index 1 %1\n"
                      "r5 = Copy %6\n"
                      "r6 = Copy %1\n");
}

TEST_F(EmitterHelpers, IntegerFlags)
{
    Operand *result = R(2);
    // The first flag switches the whole update off, so the extended flag has no effect here.
    Alu::SetZnFlags(context, result, false, true);
    EXPECT_EQ(Dump(), "");
    Alu::SetZnFlags(context, result, true);
    // In extended form the zero flag is combined with the one already in cc0, while the sign flag
    // is simply replaced. If a low word of 5 cleared cc0, a high word of 0 compares equal but the
    // And keeps cc0 false, as a two-word value needs.
    Alu::SetZnFlags(context, result, true, true);
    EXPECT_EQ(Dump(), "%0 = CompareEqual r2, 0\n"
                      "cc0 = Copy %0\n"
                      "%1 = CompareLess r2, 0\n"
                      "cc1 = Copy %1\n"
                      "%2 = CompareEqual r2, 0\n"
                      "%3 = BitwiseAnd %2, cc0\n"
                      "cc0 = Copy %3\n"
                      "%4 = CompareLess r2, 0\n"
                      "cc1 = Copy %4\n");
}

TEST_F(EmitterHelpers, FloatFlags)
{
    Operand *result = R(2);
    Alu::SetFPZnFlags(context, result, false);
    EXPECT_EQ(Dump(), "");
    Alu::SetFPZnFlags(context, result, true);
    // For doubles the zero has to be a double as well, so it is converted once, as %2, and both
    // comparisons share it.
    Alu::SetFPZnFlags(context, result, true, Instruction::FP64);
    EXPECT_EQ(Dump(), "%0 = CompareEqual.FP32 r2, 0\n"
                      "cc0 = Copy %0\n"
                      "%1 = CompareLess.FP32 r2, 0\n"
                      "cc1 = Copy %1\n"
                      "%2 = ConvertFP32ToFP64 0\n"
                      "%3 = CompareEqual.FP64 r2, %2\n"
                      "cc0 = Copy %3\n"
                      "%4 = CompareLess.FP64 r2, %2\n"
                      "cc1 = Copy %4\n");
}

TEST_F(EmitterHelpers, LongNegationAndCarry)
{
    // Negates by inverting both words and adding 1, with the carry found by an unsigned
    // comparison: the low sum is below its input only if it wrapped. For a low word of 0 the
    // inverse 0xFFFFFFFF plus 1 gives 0, the comparison gives true (-1), and Negate turns that
    // into the 1 added to the high word. For a low word of 1 the sum is 0xFFFFFFFF and nothing is
    // carried.
    const auto [low, high] = Alu::NegateLong(context, R(0), R(1));
    EXPECT_EQ(Named(low), "%2");
    EXPECT_EQ(Named(high), "%5");
    EXPECT_EQ(Dump(), "%0 = BitwiseNot r0\n"
                      "%1 = BitwiseNot r1\n"
                      "%2 = Add %0, 1\n"
                      "%3 = CompareLessU32 %2, %0\n"
                      "%4 = Negate %3\n"
                      "%5 = Add %1, %4\n");
}

// One selector and the full listing that Extend must produce when its source is r7.
struct ExtendCase {
    VectorSelect Selector;
    const char *Ir; // empty: the value itself
};

// A byte selector shifts by 8 times its number and a half selector by 16 times; the shift is
// emitted even when it is 0. Unsigned forms then mask, signed ones extract with sign: for r7 =
// 0x80FF, S8B1 shifts to 0x80 and gives -128. The last row uses a number with no row of its own
// kind and expects the source back unchanged.
const ExtendCase ExtendCases[] = {
    {VectorSelect::U8B0, "%0 = ShiftRightU32 r7, 0\n%1 = BitwiseAnd %0, 255\n"},
    {VectorSelect::U8B3, "%0 = ShiftRightU32 r7, 24\n%1 = BitwiseAnd %0, 255\n"},
    {VectorSelect::U16H1, "%0 = ShiftRightU32 r7, 16\n%1 = BitwiseAnd %0, 65535\n"},
    {VectorSelect::U32, ""},
    {VectorSelect::U32Alt, ""},
    {VectorSelect::S8B1, "%0 = ShiftRightU32 r7, 8\n%1 = BitfieldExtractS32 %0, 0, 8\n"},
    {VectorSelect::S16H0, "%0 = ShiftRightU32 r7, 0\n%1 = BitfieldExtractS32 %0, 0, 16\n"},
    {VectorSelect::S16H1, "%0 = ShiftRightU32 r7, 16\n%1 = BitfieldExtractS32 %0, 0, 16\n"},
    {static_cast<VectorSelect>(14), ""},
};

TEST(EmitterHelpersExtend, SubWords)
{
    for (const ExtendCase &test : ExtendCases) {
        SCOPED_TRACE(static_cast<int>(test.Selector));
        // A new arena and context for each row keep every listing starting at %0.
        IrArena arena;
        EmitterContext context;
        Operand *value = R(7);
        Operand *extended = Alu::Extend(context, value, test.Selector);
        EXPECT_EQ(IrDump::Format(context.Operations()), test.Ir);
        // Ties the two outcomes together: an empty listing must come with the very same operand,
        // and a listing with operations must come with a different one.
        EXPECT_EQ(extended == value, *test.Ir == '\0');
    }
}

TEST_F(EmitterHelpers, ZeroExtension)
{
    Helper::ZeroExtendTo32(context, R(1), 8);
    Helper::ZeroExtendTo32(context, R(1), 16);
    // A width of 32 masks with -1, which keeps every bit; the And is emitted all the same.
    Helper::ZeroExtendTo32(context, R(1), 32);
    EXPECT_EQ(Dump(), "%0 = BitwiseAnd r1, 255\n"
                      "%1 = BitwiseAnd r1, 65535\n"
                      "%2 = BitwiseAnd r1, -1\n");
}

TEST_F(EmitterHelpers, HalfSources)
{
    // 0xBC00 is -1.0, 0x3C00 1.0, 0x3800 0.5; the 10-bit forms hold the top of a half.
    const HalfPair immediate = Helper::GetHalfSrc(context, 0x3C00BC00u);
    // The shifts make the 10-bit fields 0xE0 and 0x2F0; moved back up by 6 bits they are the
    // halves 0x3800 and 0xBC00 again.
    const HalfPair tenBits = Helper::GetHalfSrc(context, 0x3800 >> 6, 0xBC00 >> 6);
    const HalfPair smallest = Helper::GetHalfSrc(context, 0x0001u);
    // Element 0 comes from the low 16 bits, here 0xBC00, and element 1 from the high ones. The
    // conversion to single precision happens at translation time, which is why the dump below
    // stays empty.
    EXPECT_EQ(Named(immediate[0]), "0xBF800000");
    EXPECT_EQ(Named(immediate[1]), "0x3F800000");
    EXPECT_EQ(Named(tenBits[0]), "0x3F000000");
    EXPECT_EQ(Named(tenBits[1]), "0xBF800000");
    // The smallest subnormal half, 2^-24, is exact in single precision.
    EXPECT_EQ(Named(smallest[0]), "0x33800000");
    EXPECT_EQ(Named(smallest[1]), "0");
    EXPECT_EQ(Dump(), "");
}

TEST_F(EmitterHelpers, HalfUnpacking)
{
    Operand *source = R(3);
    // F32 means the register is already one single-precision value, so both lanes share it without
    // unpacking.
    const HalfPair both = Helper::GetHalfUnpacked(context, source, HalfSwizzle::F32);
    EXPECT_EQ(both[0], source);
    EXPECT_EQ(both[1], source);
    EXPECT_EQ(Dump(), "");
    Helper::GetHalfUnpacked(context, source, HalfSwizzle::F16);
    // Repeating a half still unpacks it once per lane, giving two operations with the same source.
    Helper::GetHalfUnpacked(context, source, HalfSwizzle::H0H0);
    Helper::GetHalfUnpacked(context, source, HalfSwizzle::H1H1);
    EXPECT_EQ(Dump(), "%0 = UnpackHalf2x16 r3\n"
                      "%1 = UnpackHalf2x16 index 1 r3\n"
                      "%2 = UnpackHalf2x16 r3\n"
                      "%3 = UnpackHalf2x16 r3\n"
                      "%4 = UnpackHalf2x16 index 1 r3\n"
                      "%5 = UnpackHalf2x16 index 1 r3\n");
}

TEST_F(EmitterHelpers, HalfPacking)
{
    HalfPair pair = {R(1), R(2)};
    // F32 output keeps lane 0 alone and discards lane 1.
    EXPECT_EQ(Helper::GetHalfPacked(context, OFmt::F32, pair, 0), pair[0]);
    Helper::GetHalfPacked(context, OFmt::F16, pair, 0);
    // A merge replaces one half and reads the other back from the destination. Register 255 reads
    // as the constant 0, so the kept upper half is unpacked from 0.
    Helper::GetHalfPacked(context, OFmt::MrgH0, pair, 255);
    Helper::GetHalfPacked(context, OFmt::MrgH1, pair, 4);
    EXPECT_EQ(Dump(), "%0 = PackHalf2x16 r1, r2\n"
                      "%1 = UnpackHalf2x16 index 1 0\n"
                      "%2 = PackHalf2x16 r1, %1\n"
                      "%3 = UnpackHalf2x16 r4\n"
                      "%4 = PackHalf2x16 %3, r2\n");
}

TEST_F(EmitterHelpers, HalfAbsoluteAndNegation)
{
    HalfPair pair = {R(1), R(2)};
    // Changes the pair in place and returns a reference to it. The absolute value comes before the
    // negation, giving -|x|; the other way round the sign would be lost.
    HalfPair &same = Helper::FPAbsNeg(context, pair, true, true);
    EXPECT_EQ(&same, &pair);
    Helper::FPAbsNeg(context, pair, false, false);
    EXPECT_EQ(Named(pair[0]), "%1");
    EXPECT_EQ(Named(pair[1]), "%3");
    EXPECT_EQ(Dump(), "%0 = Absolute.FP32 r1\n"
                      "%1 = Negate.FP32 %0\n"
                      "%2 = Absolute.FP32 r2\n"
                      "%3 = Negate.FP32 %2\n");
}

// 64-bit bounds, so that 0xFFFFFFFF and -0x80000000 both fit one type.
struct RangeCase {
    int64_t Min;
    int64_t Max;
};

TEST(EmitterHelpersRanges, IntegerTypes)
{
    // The LL suffix matters: a plain 0x80000000 is unsigned, and its negation would still be
    // 2147483648.
    const std::pair<IDstFmt, RangeCase> destinations[] = {
        {IDstFmt::U16, {0, 0xFFFF}},
        {IDstFmt::U32, {0, 0xFFFFFFFF}},
        {IDstFmt::S16, {-0x8000, 0x7FFF}},
        {IDstFmt::S32, {-0x80000000LL, 0x7FFFFFFF}},
    };
    for (const auto &[type, range] : destinations) {
        EXPECT_EQ(Alu::GetIntMin(type), range.Min);
        EXPECT_EQ(Alu::GetIntMax(type), range.Max);
    }
    const std::pair<ISrcDstFmt, RangeCase> subWords[] = {
        {ISrcDstFmt::U8, {0, 0xFF}},          {ISrcDstFmt::U16, {0, 0xFFFF}},
        {ISrcDstFmt::U32, {0, 0xFFFFFFFF}},   {ISrcDstFmt::S8, {-0x80, 0x7F}},
        {ISrcDstFmt::S16, {-0x8000, 0x7FFF}}, {ISrcDstFmt::S32, {-0x80000000LL, 0x7FFFFFFF}},
    };
    for (const auto &[type, range] : subWords) {
        EXPECT_EQ(Alu::GetIntMin(type), range.Min);
        EXPECT_EQ(Alu::GetIntMax(type), range.Max);
    }
}

// Runs the call and returns the message of its ArgumentException, or an empty string if nothing
// was thrown, which matches none of the expected messages. Other exceptions pass through and fail
// the test.
template <typename Call>
std::string FailureOf(Call call)
{
    try {
        call();
    } catch (const ArgumentException &failure) {
        return failure.what();
    }
    return "";
}

// Types and swizzles outside the tables fail the translation, naming the value.
TEST(EmitterHelpersFailures, NameTheValue)
{
    IrArena arena;
    EmitterContext context;
    HalfPair pair = {R(1), R(2)};
    // S64 and U64 are named types without a supported range, so the message carries their names;
    // numbers without a name are printed as digits.
    const std::pair<std::function<void()>, const char *> cases[] = {
        {[] { Alu::GetIntMin(IDstFmt::S64); }, "The type \"S64\" is not a supported integer type."},
        {[] { Alu::GetIntMax(IDstFmt::U64); }, "The type \"U64\" is not a supported integer type."},
        {[] { Alu::GetIntMin(static_cast<IDstFmt>(4)); },
         "The type \"4\" is not a supported integer type."},
        {[] { Alu::GetIntMax(static_cast<ISrcDstFmt>(3)); },
         "The type \"3\" is not a supported integer type."},
        {[&] { Helper::GetHalfUnpacked(context, R(0), static_cast<HalfSwizzle>(4)); },
         "Invalid swizzle \"4\"."},
        {[&] { Helper::GetHalfPacked(context, static_cast<OFmt>(5), pair, 0); },
         "Invalid swizzle \"5\"."},
    };
    for (const auto &[call, message] : cases) {
        EXPECT_EQ(FailureOf(call), message);
    }
}

} // namespace
