// The conversion emitters: float to float (with integral rounding), float to integer, integer
// to float and integer to integer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/float_reference.h"
#include "tests/translator/support/instruction_cases.h"

// The names of this file, apart from those of the other test files of its batch.
namespace conversion_test
{

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;
using namespace Corvane::Graphics::Shader::Testing::FloatReference;

// Formats: F2F and F2I source Bits(10,2), F2F and I2F destination Bits(8,2), F2I rounding
// Bits(39,2), I2F and I2I byte selector Bits(41,2).
const InstructionCase Cases[] = {
    {"F2F.Bits(10,2)=2.Bits(8,2)=2.RoundMode=7 R0, R1", "%0 = Truncate.FP32 r1\n"
                                                        "r0 = Copy %0\n"},
    {"F2F.Bits(10,2)=2.Bits(8,2)=2 R0, R1", "r0 = Copy r1\n"},
    {"F2F.Bits(10,2)=2.Bits(8,2)=3.RoundMode=4 R2, R1", "%0 = ConvertFP32ToFP64 r1\n"
                                                        "%1 = UnpackDouble2x32 %0\n"
                                                        "r2 = Copy %1\n"
                                                        "%2 = UnpackDouble2x32 index 1 %0\n"
                                                        "r3 = Copy %2\n"},
    {"F2F.Bits(10,2)=3.Bits(8,2)=2.AbsB.NegB.Sat R0, R2", "%0 = PackDouble2x32 r2, r3\n"
                                                          "%1 = Absolute.FP64 %0\n"
                                                          "%2 = Negate.FP64 %1\n"
                                                          "%3 = ConvertFP64ToFP32 %2\n"
                                                          "%4 = Clamp.FP32 %3, 0, 0x3F800000\n"
                                                          "r0 = Copy %4\n"},
    {"F2F.Bits(10,2)=1.Bits(8,2)=2.Sh R0, R1", "%0 = UnpackHalf2x16 r1\n"
                                               "%1 = UnpackHalf2x16 index 1 r1\n"
                                               "r0 = Copy %1\n"},
    {"F2F.Bits(10,2)=2.Bits(8,2)=1 R0, R1", "%0 = PackHalf2x16 r1, 0\n"
                                            "r0 = Copy %0\n"},
    {"F2F.Bits(10,2)=1.Bits(8,2)=3 R2, R1", "%0 = UnpackHalf2x16 r1\n"
                                            "%1 = UnpackHalf2x16 index 1 r1\n"
                                            "%2 = ConvertFP32ToFP64 %0\n"
                                            "%3 = UnpackDouble2x32 %2\n"
                                            "r2 = Copy %3\n"
                                            "%4 = UnpackDouble2x32 index 1 %2\n"
                                            "r3 = Copy %4\n"},
    {"F2F.Bits(10,2)=3.Bits(8,2)=1 R0, R2", "%0 = PackDouble2x32 r2, r3\n"
                                            "%1 = ConvertFP64ToFP32 %0\n"
                                            "%2 = PackHalf2x16 %1, 0\n"
                                            "r0 = Copy %2\n"},
    {"F2F.Bits(10,2)=3.Bits(8,2)=3.RoundMode=5 R2, 1.5", "%0 = PackDouble2x32 0, 0x3FC00000\n"
                                                         "%1 = Floor.FP64 %0\n"
                                                         "%2 = UnpackDouble2x32 %1\n"
                                                         "r2 = Copy %2\n"
                                                         "%3 = UnpackDouble2x32 index 1 %1\n"
                                                         "r3 = Copy %3\n"},
    // The undefined destination format 0 is a double pair, so the value becomes a double.
    {"F2F.Bits(10,2)=2.Bits(8,2)=0 R2, c[1][0]", "%0 = ConvertFP32ToFP64 c1[0]\n"
                                                 "%1 = UnpackDouble2x32 %0\n"
                                                 "r2 = Copy %1\n"
                                                 "%2 = UnpackDouble2x32 index 1 %0\n"
                                                 "r3 = Copy %2\n"},
    {"F2I.Bits(10,2)=2.IDstFmt=2.Bits(39,2)=1 R0, R1", "%0 = Floor.FP32 r1\n"
                                                       "%1 = Maximum.FP32 %0, 0\n"
                                                       "%2 = ConvertFP32ToU32 %1\n"
                                                       "r0 = Copy %2\n"},
    {"F2I.Bits(10,2)=2.IDstFmt=6 R0, R1", "%0 = Round.FP32 r1\n"
                                          "%1 = ConvertFP32ToS32 %0\n"
                                          "r0 = Copy %1\n"},
    {"F2I.Bits(10,2)=2.IDstFmt=5.Bits(39,2)=3 R0, R1", "%0 = Truncate.FP32 r1\n"
                                                       "%1 = ConvertFP32ToS32 %0\n"
                                                       "%2 = Clamp %1, -32768, 32767\n"
                                                       "r0 = Copy %2\n"},
    {"F2I.Bits(10,2)=3.IDstFmt=1.Bits(39,2)=2.AbsB.NegB R0, R2", "%0 = PackDouble2x32 r2, r3\n"
                                                                 "%1 = Absolute.FP64 %0\n"
                                                                 "%2 = Negate.FP64 %1\n"
                                                                 "%3 = Ceiling.FP64 %2\n"
                                                                 "%4 = PackDouble2x32 0, 0\n"
                                                                 "%5 = Maximum.FP64 %3, %4\n"
                                                                 "%6 = ConvertFP64ToU32 %5\n"
                                                                 "%7 = ClampU32 %6, 0, 65535\n"
                                                                 "r0 = Copy %7\n"},
    {"F2I.Bits(10,2)=1.IDstFmt=7.Sh R0, c[1][0]", "%0 = UnpackHalf2x16 c1[0]\n"
                                                  "%1 = UnpackHalf2x16 index 1 c1[0]\n"
                                                  "%2 = Round.FP32 %1\n"
                                                  "%3 = ConvertFP32ToS32 %2\n"
                                                  "r0 = Copy %3\n"},
    {"F2I.Bits(10,2)=3.IDstFmt=6 R0, -2.5", "%0 = PackDouble2x32 0, 0xC0200000\n"
                                            "%1 = Round.FP64 %0\n"
                                            "%2 = ConvertFP64ToS32 %1\n"
                                            "r0 = Copy %2\n"},
    {"I2F.ISrcFmt=4.Bits(8,2)=2.Bits(41,2)=2 R0, R1", "%0 = BitfieldExtractS32 r1, 16, 8\n"
                                                      "%1 = ConvertS32ToFP32 %0\n"
                                                      "r0 = Copy %1\n"},
    {"I2F.ISrcFmt=0.Bits(8,2)=2.NegB R0, R1", "%0 = Negate r1\n"
                                              "%1 = BitfieldExtractU32 %0, 0, 8\n"
                                              "%2 = ConvertU32ToFP32 %1\n"
                                              "r0 = Copy %2\n"},
    {"I2F.ISrcFmt=2.Bits(8,2)=3.AbsB R2, R1", "%0 = Absolute r1\n"
                                              "%1 = ConvertU32ToFP64 %0\n"
                                              "%2 = UnpackDouble2x32 %1\n"
                                              "r2 = Copy %2\n"
                                              "%3 = UnpackDouble2x32 index 1 %1\n"
                                              "r3 = Copy %3\n"},
    {"I2F.ISrcFmt=6 R2, R1", "%0 = ConvertS32ToFP64 r1\n"
                             "%1 = UnpackDouble2x32 %0\n"
                             "r2 = Copy %1\n"
                             "%2 = UnpackDouble2x32 index 1 %0\n"
                             "r3 = Copy %2\n"},
    {"I2F.ISrcFmt=6.Bits(8,2)=1 R0, -3", "%0 = ConvertS32ToFP32 -3\n"
                                         "%1 = PackHalf2x16 %0, 0\n"
                                         "r0 = Copy %1\n"},
    {"I2F.ISrcFmt=5.Bits(8,2)=2.Bits(41,2)=1 R0, c[1][0]", "%0 = BitfieldExtractS32 c1[0], 8, 16\n"
                                                           "%1 = ConvertS32ToFP32 %0\n"
                                                           "r0 = Copy %1\n"},
    {"I2F.ISrcFmt=7.Bits(8,2)=2 R0, R1", "%0 = ConvertS32ToFP32 r1\n"
                                         "r0 = Copy %0\n"},
    {"I2I.ISrcFmt=5.IDstFmt=0.Sat R0, R1", "%0 = BitfieldExtractS32 r1, 0, 16\n"
                                           "%1 = Clamp %0, 0, 255\n"
                                           "r0 = Copy %1\n"},
    {"I2I.ISrcFmt=5.IDstFmt=0 R0, R1", "%0 = BitfieldExtractS32 r1, 0, 16\n"
                                       "r0 = Copy %0\n"},
    {"I2I.ISrcFmt=2.IDstFmt=2.Sat.AbsB.NegB.WriteCC R0, R1", "%0 = Absolute r1\n"
                                                             "%1 = Negate %0\n"
                                                             "%2 = ClampU32 %1, 0, -1\n"
                                                             "r0 = Copy %2\n"
                                                             "%3 = CompareEqual %2, 0\n"
                                                             "cc0 = Copy %3\n"
                                                             "%4 = CompareLess %2, 0\n"
                                                             "cc1 = Copy %4\n"},
    {"I2I.ISrcFmt=6.IDstFmt=2.Sat R0, -5", "%0 = Clamp -5, 0, 0x7FFFFFFF\n"
                                           "r0 = Copy %0\n"},
    {"I2I.ISrcFmt=3.IDstFmt=2.WriteCC R0, R1", ""},
    {"I2I.ISrcFmt=1.IDstFmt=7 R0, R1", ""},
    {"I2I.ISrcFmt=0.IDstFmt=6.Sat.Bits(41,2)=3 R0, c[1][0]",
     "%0 = BitfieldExtractU32 c1[0], 24, 8\n"
     "%1 = ClampU32 %0, 0, 0x7FFFFFFF\n"
     "r0 = Copy %1\n"},
};

// The listings fix the order of the steps as well as their kind. A float source has its absolute
// value taken, then its sign turned, then is rounded. For an unsigned integer target the value is
// raised to at least 0 before the conversion, and a 16-bit target is clamped after it. The two I2I
// rows with empty text expect no operation, not even a flag write for WriteCC.
TEST(ConversionThreads, EmitsItsOperations)
{
    for (const InstructionCase &test : Cases) {
        ExpectInstructionEmits(test);
    }
}

TEST(ConversionThreads, FloatSourceFormatZeroFailsTheTranslation)
{
    // The sources cover a register, an immediate and a constant buffer operand, because format 0
    // has to be refused on every one of these operand paths.
    for (const char *source : {"F2F.Bits(10,2)=0.Bits(8,2)=2 R0, R1", "F2I.Bits(10,2)=0 R0, 1.0",
                               "F2F.Bits(10,2)=0.Bits(8,2)=2 R0, c[1][0]"}) {
        SCOPED_TRACE(source);
        try {
            // The constructor is expected to throw. EXIT ends the program after the instruction
            // under test.
            EmittedShader emitted(std::string(source) + "\nEXIT\n");
            // Reached when nothing was thrown. ADD_FAILURE records the failure without leaving the
            // test, so the remaining sources are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const ArgumentException &error) {
            // Compares the characters of the message; EXPECT_EQ on two C strings would compare
            // their addresses.
            EXPECT_STREQ(error.what(), "Invalid floating point type \"0\".");
        }
    }
}

// The hand values at the end of the file pick cases by position, 0 to 15 in the order written
// here, so a case added anywhere but at the end shifts those numbers.
const std::vector<RunCase> &RunCases()
{
    // Initialised on the first call and kept, so the tests share one list. Each model repeats in
    // plain C++ the steps that the instruction should perform, in the same order.
    static const std::vector<RunCase> cases = {
        {"F2F.Bits(10,2)=2.Bits(8,2)=2.RoundMode=4 R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> { return {Single(std::nearbyint(F(r[0])))}; },
         FloatPairs()},
        {"F2F.Bits(10,2)=2.Bits(8,2)=2.RoundMode=5 R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> { return {Single(std::floor(F(r[0])))}; },
         FloatPairs()},
        {"F2F.Bits(10,2)=2.Bits(8,2)=2.RoundMode=6 R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> { return {Single(std::ceil(F(r[0])))}; },
         FloatPairs()},
        {"F2F.Bits(10,2)=2.Bits(8,2)=2.RoundMode=7.AbsB.NegB R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> {
             // The absolute value comes before the negation, so the input's own sign has no
             // effect: 2.7 and -2.7 both become -2.7 and then, truncated toward zero, -2.
             return {Single(std::trunc(-std::fabs(F(r[0]))))};
         },
         FloatPairs()},
        {"F2F.Bits(10,2)=2.Bits(8,2)=3 R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> {
             // Widening is exact, since a double can hold every finite float value. The result
             // fills two words, R8 and the register after it.
             return {DoubleWords(static_cast<double>(F(r[0])))};
         },
         FloatPairs()},
        {"F2F.Bits(10,2)=3.Bits(8,2)=2.Sat R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> {
             // The double is narrowed first and clamped as a float, as the emitted listing does.
             // The first word of a row is the low half and the second the high half, so the rows
             // stand for 0.5, 2.0, -1.0 and a NaN; the first three give 0.5, 1 and 0.
             return {Single(Saturate(static_cast<float>(D(r[0], r[1]))))};
         },
         {{0, 0x3FE00000, 0, 0},
          {0, 0x40000000, 0, 0},
          {0, 0xBFF00000, 0, 0},
          {0, 0x7FF80000, 0, 0}}},
        {"F2F.Bits(10,2)=2.Bits(8,2)=1 R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> { return {Word(PackHalves(F(r[0]), 0.0f))}; },
         FloatPairs()},
        {"F2F.Bits(10,2)=1.Bits(8,2)=2.Sh R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> { return {Single(Half(r[0], 1))}; },
         {{0x3C004000, 0, 0, 0}, {0x7C000000, 0, 0, 0}, {0x00010000, 0, 0, 0}}},
        {"F2I.Bits(10,2)=2.IDstFmt=6.Bits(39,2)=1 R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> {
             // Rounding mode 1 is the floor, so -3.5 becomes -4 and not -3. The last argument asks
             // for a signed result. The largest row, 1e9, still fits in 32 signed bits.
             return {Word(FloatToInteger(RoundIntegral(F(r[0]), 1), true))};
         },
         {{U(-3.5f)}, {U(2.5f)}, {U(0.0f)}, {U(-0.0f)}, {U(1e9f)}}},
        {"F2I.Bits(10,2)=2.IDstFmt=2.Bits(39,2)=0 R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> {
             // The same conversion to an unsigned word. The row -3.5 lies below the range and ends
             // at 0, while 4e9 is beyond the signed maximum but below 2^32. Both 2.5 and 3.5 are
             // ties, one with an even and one with an odd integer beneath it, so they show how
             // ties are rounded.
             return {Word(FloatToInteger(RoundIntegral(F(r[0]), 0), false))};
         },
         {{U(-3.5f)}, {U(2.5f)}, {U(3.5f)}, {U(4e9f)}}},
        {"F2I.Bits(10,2)=2.IDstFmt=5.Bits(39,2)=3 R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> {
             // Mode 3 truncates toward zero: -1.75 becomes -1.
             const double v = RoundIntegral(F(r[0]), 3);
             // The value is converted to a full signed word first and limited to 16 bits
             // afterwards, so 40000 gives 32767 and -40000 gives -32768. The outer cast keeps the
             // bit pattern, which makes the second result 0xFFFF8000.
             return {Word(static_cast<uint32_t>(std::clamp<int32_t>(
                 static_cast<int32_t>(FloatToInteger(v, true)), -32768, 32767)))};
         },
         {{U(-40000.0f)}, {U(40000.0f)}, {U(-1.75f)}}},
        {"I2F.ISrcFmt=4.Bits(8,2)=2.Bits(41,2)=2 R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> {
             // Byte selector 2 means a shift by 2 * 8 = 16 bits. The cast to int8_t drops the
             // higher bits and reads the byte as signed: 0x00800000 gives -128, 0x007F0000 gives
             // 127 and 0xFFFFFFFF gives -1.
             return {Single(static_cast<float>(static_cast<int8_t>(r[0] >> 16)))};
         },
         {{0x00800000}, {0x007F0000}, {0xFFFFFFFF}}},
        {"I2F.ISrcFmt=2.Bits(8,2)=3 R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> {
             // The word is read as unsigned, so 0xFFFFFFFF becomes 4294967295 and not -1. A double
             // has enough precision for all 32 bits, so no rounding takes place.
             return {DoubleWords(static_cast<double>(r[0]))};
         },
         {{0xFFFFFFFF}, {0}, {0x80000000}}},
        {"I2F.ISrcFmt=6.Bits(8,2)=2.NegB R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> {
             // Negating in unsigned arithmetic avoids signed overflow: 0x80000000 wraps to itself
             // and reads as -2147483648. The row 0x7FFFFFFF gives -2147483647, which needs more
             // than the 24 bits of precision in a float, so this row also exercises the rounding
             // of the conversion.
             return {Single(static_cast<float>(static_cast<int32_t>(0u - r[0])))};
         },
         {{5}, {0x80000000}, {0x7FFFFFFF}}},
        {"I2I.ISrcFmt=5.IDstFmt=0.Sat R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> {
             // The low half is sign-extended before it is clamped to the byte range. So 0x8000 is
             // -32768 and gives 0, 0x0100 is 256 and gives 255, 0x0042 stays 66, and 0xFFFF is -1
             // and gives 0.
             return {Word(
                 static_cast<uint32_t>(std::clamp<int32_t>(static_cast<int16_t>(r[0]), 0, 255)))};
         },
         {{0x8000}, {0x0100}, {0x0042}, {0xFFFF}}},
        {"I2I.ISrcFmt=6.IDstFmt=4.Sat.NegB R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> {
             // The negation comes before the clamp, so 1000 turns into -1000 and stops at -128,
             // and 0xFFFFFF00, which is -256, turns into 256 and stops at 127. The word 0x80000000
             // is its own negation and stops at -128; the unsigned subtraction keeps that step
             // defined.
             return {Word(static_cast<uint32_t>(
                 std::clamp<int32_t>(static_cast<int32_t>(0u - r[0]), -128, 127)))};
         },
         {{0x80000000}, {1000}, {0xFFFFFF00}}},
    };
    return cases;
}

// Each run case on the Vulkan device, over its rows, against its model.
TEST(ConversionThreads, RunCasesGiveTheModelsResultsOnTheDevice)
{
    ExpectDeviceAccepts(RunCases());
}

TEST(ConversionThreads, RunCasesComputeTheSameWithAndWithoutTheOptimiserAndDebugMode)
{
    ExpectEveryTranslationAlike(RunCases());
}

// Each run case through the translator's GLSL, compiled by glslang, against its SPIR-V.
TEST(ConversionThreads, RunCasesGiveTheSameResultsThroughGlsl)
{
    ExpectGlslRunsMatchSpirvRuns(RunCases());
}

TEST(ConversionThreads, RunCasesEmitTheirInstructionAlone)
{
    for (const RunCase &test : RunCases()) {
        SCOPED_TRACE(test.Instruction);
        // These texts hold a single instruction, so the check of the emitted shader concerns that
        // instruction and the EXIT added here.
        EmittedShader emitted(std::string(test.Instruction) + "\nEXIT\n");
        EXPECT_THAT(emitted.Violations(), ::testing::IsEmpty());
        // An empty list of rows would let the comparisons over rows pass without checking
        // anything.
        EXPECT_FALSE(test.Rows.empty());
    }
}

TEST(ConversionThreads, ModelsGiveHandValues)
{
    const std::vector<RunCase> &cases = RunCases();
    // Runs one model on a single row and asks whether the given output is accepted. The last
    // argument is set for results that fill a register pair, as in case 4; the other calls leave
    // it false. Float inputs are passed as their bit patterns.
    const auto accepts = [&](size_t index, Inputs in, Outputs out, bool twoWords = false) {
        return Accepts(cases[index].Reference, in, out, twoWords);
    };
    // A tie goes to the even neighbour: nearbyint in the default rounding mode turns 2.5 into 2,
    // not 3.
    EXPECT_TRUE(accepts(0, {U(2.5f)}, Single(2.0f)));
    // The positive input gives a negative result because the modifiers force the sign before
    // truncation.
    EXPECT_TRUE(accepts(3, {U(2.7f)}, Single(-2.0f)));
    EXPECT_TRUE(accepts(4, {U(1.5f)}, DoubleWords(1.5), true));
    // 1.0 is 0x3C00 as a half float. The upper half of the word is zero, because the model packs
    // 0.0 there.
    EXPECT_TRUE(accepts(6, {U(1.0f)}, Word(0x00003C00)));
    // The word holds two half floats: 0x4000 below, which is 2.0, and 0x3C00 above, which is 1.0.
    // The .Sh form takes the upper one.
    EXPECT_TRUE(accepts(7, {0x3C004000}, Single(1.0f)));
    // An unsigned target has no place for a negative value, so -3.5 ends at 0; the next line sends
    // the same input to a signed target.
    EXPECT_TRUE(accepts(9, {U(-3.5f)}, Word(0)));
    EXPECT_TRUE(accepts(8, {U(-3.5f)}, Word(static_cast<uint32_t>(-4))));
    // Truncation leaves -40000 unchanged, and the 16-bit clamp then raises it to -32768.
    EXPECT_TRUE(accepts(10, {U(-40000.0f)}, Word(static_cast<uint32_t>(-32768))));
    // The selected byte is 0x80, the smallest signed byte, hence -128 and not 128.
    EXPECT_TRUE(accepts(11, {0x00800000}, Single(-128.0f)));
    EXPECT_TRUE(accepts(14, {0x8000}, Word(0)));
    // 256 is one above the byte range and is limited to 255; without the clamp its low byte would
    // be 0.
    EXPECT_TRUE(accepts(14, {0x0100}, Word(255)));
    EXPECT_TRUE(accepts(15, {1000}, Word(static_cast<uint32_t>(-128))));
}

} // namespace

} // namespace conversion_test
