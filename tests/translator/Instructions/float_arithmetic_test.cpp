// The float add, multiply and fused multiply-add emitters in double, single and packed half
// precision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/translator/support/float_reference.h"
#include "tests/translator/support/instruction_cases.h"

// The names of this file, apart from those of the other test files of its batch.
namespace float_arithmetic_test
{

namespace
{

using namespace Corvane::Graphics::Shader::Testing;
using namespace Corvane::Graphics::Shader::Testing::FloatReference;

// Sources built in the order A, B, C; modifiers as the fields ask; the destination and the
// condition codes written from the (saturated) result.
const InstructionCase Cases[] = {
    {"FADD R0, R1, R2", "%0 = Add.FP32 r1, r2\n"
                        "r0 = Copy %0\n"},
    {"FADD.AbsA.NegA.AbsB.NegB.Sat.WriteCC RZ, R1, R2", "%0 = Absolute.FP32 r1\n"
                                                        "%1 = Negate.FP32 %0\n"
                                                        "%2 = Absolute.FP32 r2\n"
                                                        "%3 = Negate.FP32 %2\n"
                                                        "%4 = Add.FP32 %1, %3\n"
                                                        "%5 = Clamp.FP32 %4, 0, 0x3F800000\n"
                                                        "%6 = CompareEqual.FP32 %5, 0\n"
                                                        "cc0 = Copy %6\n"
                                                        "%7 = CompareLess.FP32 %5, 0\n"
                                                        "cc1 = Copy %7\n"},
    {"FADD R0, R1, -2.5", "%0 = Add.FP32 r1, 0xC0200000\n"
                          "r0 = Copy %0\n"},
    {"FADD R0, R1, c[2][0x10]", "%0 = Add.FP32 r1, c2[4]\n"
                                "r0 = Copy %0\n"},
    {"FADD32I.NegA.AbsB.WriteCC R0, R1, 1.5", "%0 = Negate.FP32 r1\n"
                                              "%1 = Absolute.FP32 0x3FC00000\n"
                                              "%2 = Add.FP32 %0, %1\n"
                                              "r0 = Copy %2\n"
                                              "%3 = CompareEqual.FP32 %2, 0\n"
                                              "cc0 = Copy %3\n"
                                              "%4 = CompareLess.FP32 %2, 0\n"
                                              "cc1 = Copy %4\n"},
    {"FFMA.NegA.NegC.Sat.WriteCC R0, R1, R2, R3", "%0 = Negate.FP32 r2\n"
                                                  "%1 = Negate.FP32 r3\n"
                                                  "%2 = FusedMultiplyAdd.FP32 r1, %0, %1\n"
                                                  "%3 = Clamp.FP32 %2, 0, 0x3F800000\n"
                                                  "r0 = Copy %3\n"
                                                  "%4 = CompareEqual.FP32 %3, 0\n"
                                                  "cc0 = Copy %4\n"
                                                  "%5 = CompareLess.FP32 %3, 0\n"
                                                  "cc1 = Copy %5\n"},
    {"FFMA R0, R1, 2.0, R3", "%0 = FusedMultiplyAdd.FP32 r1, 0x40000000, r3\n"
                             "r0 = Copy %0\n"},
    {"FFMA R0, R1, c[1][0x8], R3", "%0 = FusedMultiplyAdd.FP32 r1, c1[2], r3\n"
                                   "r0 = Copy %0\n"},
    {"FFMA R0, R1, R3, c[1][0x8]", "%0 = FusedMultiplyAdd.FP32 r1, r3, c1[2]\n"
                                   "r0 = Copy %0\n"},
    {"FFMA32I.NegA.NegC R5, R1, 2.0", "%0 = Negate.FP32 0x40000000\n"
                                      "%1 = Negate.FP32 r5\n"
                                      "%2 = FusedMultiplyAdd.FP32 r1, %0, %1\n"
                                      "r5 = Copy %2\n"},
    {"FMUL.Bits(41,3)=1 R0, R1, R2", "%0 = Multiply.FP32 r1, 0x3F000000\n"
                                     "%1 = Multiply.FP32 %0, r2\n"
                                     "r0 = Copy %1\n"},
    {"FMUL.Bits(41,3)=7.NegA.Sat R0, R1, R2", "%0 = Negate.FP32 r2\n"
                                              "%1 = Multiply.FP32 r1, 0x3F800000\n"
                                              "%2 = Multiply.FP32 %1, %0\n"
                                              "%3 = Clamp.FP32 %2, 0, 0x3F800000\n"
                                              "r0 = Copy %3\n"},
    {"FMUL32I.WriteCC R0, R1, 0.5", "%0 = Multiply.FP32 r1, 0x3F000000\n"
                                    "r0 = Copy %0\n"
                                    "%1 = CompareEqual.FP32 %0, 0\n"
                                    "cc0 = Copy %1\n"
                                    "%2 = CompareLess.FP32 %0, 0\n"
                                    "cc1 = Copy %2\n"},
    {"DADD.WriteCC R2, R4, R6", "%0 = PackDouble2x32 r4, r5\n"
                                "%1 = PackDouble2x32 r6, r7\n"
                                "%2 = Add.FP64 %0, %1\n"
                                "%3 = UnpackDouble2x32 %2\n"
                                "r2 = Copy %3\n"
                                "%4 = UnpackDouble2x32 index 1 %2\n"
                                "r3 = Copy %4\n"
                                "%5 = ConvertFP32ToFP64 0\n"
                                "%6 = CompareEqual.FP64 %2, %5\n"
                                "cc0 = Copy %6\n"
                                "%7 = CompareLess.FP64 %2, %5\n"
                                "cc1 = Copy %7\n"},
    {"DADD R2, R5, 1.5", "%0 = PackDouble2x32 r5, r5\n"
                         "%1 = PackDouble2x32 0, 0x3FF80000\n"
                         "%2 = Add.FP64 %0, %1\n"
                         "%3 = UnpackDouble2x32 %2\n"
                         "r2 = Copy %3\n"
                         "%4 = UnpackDouble2x32 index 1 %2\n"
                         "r3 = Copy %4\n"},
    {"DADD.AbsA.NegB R2, R4, c[0][0x8]", "%0 = PackDouble2x32 r4, r5\n"
                                         "%1 = PackDouble2x32 c0[2], c0[3]\n"
                                         "%2 = Absolute.FP64 %0\n"
                                         "%3 = Negate.FP64 %1\n"
                                         "%4 = Add.FP64 %2, %3\n"
                                         "%5 = UnpackDouble2x32 %4\n"
                                         "r2 = Copy %5\n"
                                         "%6 = UnpackDouble2x32 index 1 %4\n"
                                         "r3 = Copy %6\n"},
    {"DFMA.NegA.NegC R2, R4, R6, R8", "%0 = PackDouble2x32 r4, r5\n"
                                      "%1 = PackDouble2x32 r6, r7\n"
                                      "%2 = PackDouble2x32 r8, r9\n"
                                      "%3 = Negate.FP64 %1\n"
                                      "%4 = Negate.FP64 %2\n"
                                      "%5 = FusedMultiplyAdd.FP64 %0, %3, %4\n"
                                      "%6 = UnpackDouble2x32 %5\n"
                                      "r2 = Copy %6\n"
                                      "%7 = UnpackDouble2x32 index 1 %5\n"
                                      "r3 = Copy %7\n"},
    {"DFMA R2, R4, R6, c[3][0]", "%0 = PackDouble2x32 r4, r5\n"
                                 "%1 = PackDouble2x32 r6, r7\n"
                                 "%2 = PackDouble2x32 c3[0], c3[1]\n"
                                 "%3 = FusedMultiplyAdd.FP64 %0, %1, %2\n"
                                 "%4 = UnpackDouble2x32 %3\n"
                                 "r2 = Copy %4\n"
                                 "%5 = UnpackDouble2x32 index 1 %3\n"
                                 "r3 = Copy %5\n"},
    {"DMUL.NegA.WriteCC R2, R4, R6", "%0 = PackDouble2x32 r4, r5\n"
                                     "%1 = PackDouble2x32 r6, r7\n"
                                     "%2 = Negate.FP64 %1\n"
                                     "%3 = Multiply.FP64 %0, %2\n"
                                     "%4 = UnpackDouble2x32 %3\n"
                                     "r2 = Copy %4\n"
                                     "%5 = UnpackDouble2x32 index 1 %3\n"
                                     "r3 = Copy %5\n"
                                     "%6 = ConvertFP32ToFP64 0\n"
                                     "%7 = CompareEqual.FP64 %3, %6\n"
                                     "cc0 = Copy %7\n"
                                     "%8 = CompareLess.FP64 %3, %6\n"
                                     "cc1 = Copy %8\n"},
    {"HADD2 R0, R1, R2", "%0 = UnpackHalf2x16 r1\n"
                         "%1 = UnpackHalf2x16 index 1 r1\n"
                         "%2 = UnpackHalf2x16 r2\n"
                         "%3 = UnpackHalf2x16 index 1 r2\n"
                         "%4 = Add.FP32 %0, %2\n"
                         "%5 = Add.FP32 %1, %3\n"
                         "%6 = PackHalf2x16 %4, %5\n"
                         "r0 = Copy %6\n"},
    {"HADD2.Bits(49,2)=1 R0, R1, R2", "%0 = UnpackHalf2x16 r1\n"
                                      "%1 = UnpackHalf2x16 index 1 r1\n"
                                      "%2 = UnpackHalf2x16 r2\n"
                                      "%3 = UnpackHalf2x16 index 1 r2\n"
                                      "%4 = Add.FP32 %0, %2\n"
                                      "%5 = Add.FP32 %1, %3\n"
                                      "r0 = Copy %4\n"},
    {"HADD2.Bits(49,2)=3.Bits(47,2)=2.Bits(28,2)=3 R0, R1, R2", "%0 = UnpackHalf2x16 r1\n"
                                                                "%1 = UnpackHalf2x16 r1\n"
                                                                "%2 = UnpackHalf2x16 index 1 r2\n"
                                                                "%3 = UnpackHalf2x16 index 1 r2\n"
                                                                "%4 = Add.FP32 %0, %2\n"
                                                                "%5 = Add.FP32 %1, %3\n"
                                                                "%6 = UnpackHalf2x16 r0\n"
                                                                "%7 = PackHalf2x16 %6, %5\n"
                                                                "r0 = Copy %7\n"},
    {"HADD2.Sat.NegA.AbsA.Bits(30,1)=1.Bits(31,1)=1 R0, R1, R2",
     "%0 = UnpackHalf2x16 r1\n"
     "%1 = UnpackHalf2x16 index 1 r1\n"
     "%2 = Absolute.FP32 %0\n"
     "%3 = Negate.FP32 %2\n"
     "%4 = Absolute.FP32 %1\n"
     "%5 = Negate.FP32 %4\n"
     "%6 = UnpackHalf2x16 r2\n"
     "%7 = UnpackHalf2x16 index 1 r2\n"
     "%8 = Absolute.FP32 %6\n"
     "%9 = Negate.FP32 %8\n"
     "%10 = Absolute.FP32 %7\n"
     "%11 = Negate.FP32 %10\n"
     "%12 = Add.FP32 %3, %9\n"
     "%13 = Clamp.FP32 %12, 0, 0x3F800000\n"
     "%14 = Add.FP32 %5, %11\n"
     "%15 = Clamp.FP32 %14, 0, 0x3F800000\n"
     "%16 = PackHalf2x16 %13, %15\n"
     "r0 = Copy %16\n"},
    {"HADD2 R0, R1, 0x400F0", "%0 = UnpackHalf2x16 r1\n"
                              "%1 = UnpackHalf2x16 index 1 r1\n"
                              "%2 = Add.FP32 %0, 0x3F800000\n"
                              "%3 = Add.FP32 %1, 0x40000000\n"
                              "%4 = PackHalf2x16 %2, %3\n"
                              "r0 = Copy %4\n"},
    {"HADD2.AbsB.NegB R0, R1, c[1][0x4]", "%0 = UnpackHalf2x16 r1\n"
                                          "%1 = UnpackHalf2x16 index 1 r1\n"
                                          "%2 = Absolute.FP32 c1[1]\n"
                                          "%3 = Negate.FP32 %2\n"
                                          "%4 = Absolute.FP32 c1[1]\n"
                                          "%5 = Negate.FP32 %4\n"
                                          "%6 = Add.FP32 %0, %3\n"
                                          "%7 = Add.FP32 %1, %5\n"
                                          "%8 = PackHalf2x16 %6, %7\n"
                                          "r0 = Copy %8\n"},
    {"HADD2_32I.NegA.Sat R0, R1, 0x3C004000", "%0 = UnpackHalf2x16 r1\n"
                                              "%1 = UnpackHalf2x16 index 1 r1\n"
                                              "%2 = Negate.FP32 %0\n"
                                              "%3 = Negate.FP32 %1\n"
                                              "%4 = Add.FP32 %2, 0x40000000\n"
                                              "%5 = Clamp.FP32 %4, 0, 0x3F800000\n"
                                              "%6 = Add.FP32 %3, 0x3F800000\n"
                                              "%7 = Clamp.FP32 %6, 0, 0x3F800000\n"
                                              "%8 = PackHalf2x16 %5, %7\n"
                                              "r0 = Copy %8\n"},
    {"HMUL2.Bits(49,2)=2 R0, R1, R2", "%0 = UnpackHalf2x16 r1\n"
                                      "%1 = UnpackHalf2x16 index 1 r1\n"
                                      "%2 = UnpackHalf2x16 r2\n"
                                      "%3 = UnpackHalf2x16 index 1 r2\n"
                                      "%4 = Multiply.FP32 %0, %2\n"
                                      "%5 = Multiply.FP32 %1, %3\n"
                                      "%6 = UnpackHalf2x16 index 1 r0\n"
                                      "%7 = PackHalf2x16 %4, %6\n"
                                      "r0 = Copy %7\n"},
    {"HMUL2.NegA R0, R1, c[1][0]", "%0 = UnpackHalf2x16 r1\n"
                                   "%1 = UnpackHalf2x16 index 1 r1\n"
                                   "%2 = Negate.FP32 c1[0]\n"
                                   "%3 = Negate.FP32 c1[0]\n"
                                   "%4 = Multiply.FP32 %0, %2\n"
                                   "%5 = Multiply.FP32 %1, %3\n"
                                   "%6 = PackHalf2x16 %4, %5\n"
                                   "r0 = Copy %6\n"},
    {"HMUL2_32I R0, R1, 0x3C004000", "%0 = UnpackHalf2x16 r1\n"
                                     "%1 = UnpackHalf2x16 index 1 r1\n"
                                     "%2 = Multiply.FP32 %0, 0x40000000\n"
                                     "%3 = Multiply.FP32 %1, 0x3F800000\n"
                                     "%4 = PackHalf2x16 %2, %3\n"
                                     "r0 = Copy %4\n"},
    {"HFMA2.Bits(30,1)=1.Bits(31,1)=1 R0, R1, R2, R3", "%0 = UnpackHalf2x16 r1\n"
                                                       "%1 = UnpackHalf2x16 index 1 r1\n"
                                                       "%2 = UnpackHalf2x16 r2\n"
                                                       "%3 = UnpackHalf2x16 index 1 r2\n"
                                                       "%4 = Negate.FP32 %2\n"
                                                       "%5 = Negate.FP32 %3\n"
                                                       "%6 = UnpackHalf2x16 r3\n"
                                                       "%7 = UnpackHalf2x16 index 1 r3\n"
                                                       "%8 = Negate.FP32 %6\n"
                                                       "%9 = Negate.FP32 %7\n"
                                                       "%10 = FusedMultiplyAdd.FP32 %0, %4, %8\n"
                                                       "%11 = FusedMultiplyAdd.FP32 %1, %5, %9\n"
                                                       "%12 = PackHalf2x16 %10, %11\n"
                                                       "r0 = Copy %12\n"},
    {"HFMA2.NegC R0, R1, 0x400F0, R3", "%0 = UnpackHalf2x16 r1\n"
                                       "%1 = UnpackHalf2x16 index 1 r1\n"
                                       "%2 = UnpackHalf2x16 r3\n"
                                       "%3 = UnpackHalf2x16 index 1 r3\n"
                                       "%4 = Negate.FP32 %2\n"
                                       "%5 = Negate.FP32 %3\n"
                                       "%6 = FusedMultiplyAdd.FP32 %0, 0x3F800000, %4\n"
                                       "%7 = FusedMultiplyAdd.FP32 %1, 0x40000000, %5\n"
                                       "%8 = PackHalf2x16 %6, %7\n"
                                       "r0 = Copy %8\n"},
    {"HFMA2.NegA R0, R1, c[1][0], R3", "%0 = UnpackHalf2x16 r1\n"
                                       "%1 = UnpackHalf2x16 index 1 r1\n"
                                       "%2 = Negate.FP32 c1[0]\n"
                                       "%3 = Negate.FP32 c1[0]\n"
                                       "%4 = UnpackHalf2x16 r3\n"
                                       "%5 = UnpackHalf2x16 index 1 r3\n"
                                       "%6 = FusedMultiplyAdd.FP32 %0, %2, %4\n"
                                       "%7 = FusedMultiplyAdd.FP32 %1, %3, %5\n"
                                       "%8 = PackHalf2x16 %6, %7\n"
                                       "r0 = Copy %8\n"},
    {"HFMA2.NegA.NegC R0, R1, R3, c[1][0]", "%0 = UnpackHalf2x16 r1\n"
                                            "%1 = UnpackHalf2x16 index 1 r1\n"
                                            "%2 = UnpackHalf2x16 r3\n"
                                            "%3 = UnpackHalf2x16 index 1 r3\n"
                                            "%4 = Negate.FP32 %2\n"
                                            "%5 = Negate.FP32 %3\n"
                                            "%6 = Negate.FP32 c1[0]\n"
                                            "%7 = Negate.FP32 c1[0]\n"
                                            "%8 = FusedMultiplyAdd.FP32 %0, %4, %6\n"
                                            "%9 = FusedMultiplyAdd.FP32 %1, %5, %7\n"
                                            "%10 = PackHalf2x16 %8, %9\n"
                                            "r0 = Copy %10\n"},
    {"HFMA2_32I R0, R1, 0x3C004000", "%0 = UnpackHalf2x16 r1\n"
                                     "%1 = UnpackHalf2x16 index 1 r1\n"
                                     "%2 = UnpackHalf2x16 r0\n"
                                     "%3 = UnpackHalf2x16 index 1 r0\n"
                                     "%4 = FusedMultiplyAdd.FP32 %0, 0x40000000, %2\n"
                                     "%5 = FusedMultiplyAdd.FP32 %1, 0x3F800000, %3\n"
                                     "%6 = PackHalf2x16 %4, %5\n"
                                     "r0 = Copy %6\n"},

    // The A swizzle (bits 53-54) and the C negation (bit 52) lie above the immediate: its bit
    // 31 (word bit 51, the sign of lane 1) does not negate C.
    {"HFMA2_32I R0, R1, 0xBC003C00", "%0 = UnpackHalf2x16 r1\n"
                                     "%1 = UnpackHalf2x16 index 1 r1\n"
                                     "%2 = UnpackHalf2x16 r0\n"
                                     "%3 = UnpackHalf2x16 index 1 r0\n"
                                     "%4 = FusedMultiplyAdd.FP32 %0, 0x3F800000, %2\n"
                                     "%5 = FusedMultiplyAdd.FP32 %1, 0xBF800000, %3\n"
                                     "%6 = PackHalf2x16 %4, %5\n"
                                     "r0 = Copy %6\n"},
    {"HFMA2_32I.Bits(52,1)=1.Bits(53,2)=3 R0, R1, 0x3C004000",
     "%0 = UnpackHalf2x16 index 1 r1\n"
     "%1 = UnpackHalf2x16 index 1 r1\n"
     "%2 = UnpackHalf2x16 r0\n"
     "%3 = UnpackHalf2x16 index 1 r0\n"
     "%4 = Negate.FP32 %2\n"
     "%5 = Negate.FP32 %3\n"
     "%6 = FusedMultiplyAdd.FP32 %0, 0x40000000, %4\n"
     "%7 = FusedMultiplyAdd.FP32 %1, 0x3F800000, %5\n"
     "%8 = PackHalf2x16 %6, %7\n"
     "r0 = Copy %8\n"},
};

// Conventions a new row of Cases has to follow: Bits(p,n)=v sets the n-bit field starting at bit
// p. Registers of doubles are read as the pair n and n with its lowest bit set, so R5 packs r5
// with r5. NegA on a multiply negates the second factor, not the first. The packed immediate
// 0x400F0 holds two 10-bit fields, 0x0F0 and 0x100, which shifted up by 6 are the halves 0x3C00
// and 0x4000, or 1.0 and 2.0.
TEST(FloatArithmeticThreads, EmitsItsOperations)
{
    // The listings are complete texts with numbered locals. One extra operation early in an
    // emitter therefore shifts every later number in its rows, so a failing row is best read from
    // its first differing line.
    for (const InstructionCase &test : Cases) {
        // In the rows that write a register and the condition codes, the register copy comes
        // first, and the comparisons read the computed local rather than the register. That is why
        // the RZ row still sets cc0 and cc1 although its result is stored nowhere.
        ExpectInstructionEmits(test);
    }
}

// Covers the message alone. That the multiplication uses 1.0 is held by the matching row of Cases,
// where r1 is multiplied by 0x3F800000 before the second factor.
TEST(FloatArithmeticThreads, MultiplyScaleSevenWarnsAndMultipliesByOne)
{
    // Scale 7 is the largest value that the 3-bit field at bit 41 can hold. EXIT ends the small
    // program after the one instruction under test.
    EmittedShader emitted("FMUL.Bits(41,3)=7 R0, R1, R2\nEXIT\n");
    // Contains asks for this message among those logged, so further messages would not fail the
    // test.
    EXPECT_THAT(emitted.Accessor.Messages, ::testing::Contains("Invalid FP multiply scale \"7\"."));
}

// The run cases: one instruction over a table of inputs, with the model of its result.
const std::vector<RunCase> &RunCases()
{
    // Built once, on the first call, and shared by the tests below. Each entry joins an
    // instruction, a model that computes the result on the host from the starting words, with r[0]
    // standing for R0, and the input rows. The position of an entry matters: the hand-value test
    // picks cases by index, so a new case belongs at the end, or the indices there must move with
    // it. A model returns a list because some instructions have more than one acceptable result.
    static const std::vector<RunCase> cases = {
        {"FADD R8, R0, R1",
         [](const Inputs &r) -> std::vector<Outputs> { return {Single(F(r[0]) + F(r[1]))}; },
         FloatPairs()},
        {"FADD.AbsA.NegA.NegB R8, R0, R1",
         [](const Inputs &r) -> std::vector<Outputs> {
             // The absolute value is taken before the negation, so A contributes -|a| whatever its
             // sign, while B is only negated. With a = 2 and b = -5 the result is -2 + 5 = 3.
             return {Single(-std::fabs(F(r[0])) - F(r[1]))};
         },
         FloatPairs()},
        {"FADD.Sat R8, R0, R1",
         [](const Inputs &r) -> std::vector<Outputs> {
             // Saturation applies to the sum, not to the sources. With a = -2 and b = 2.5 the sum
             // 0.5 is kept, whereas clamping the sources first would give 0 + 1 = 1.
             return {Single(Saturate(F(r[0]) + F(r[1])))};
         },
         FloatPairs()},
        {"FADD32I R8, R0, 1.5",
         [](const Inputs &r) -> std::vector<Outputs> { return {Single(F(r[0]) + 1.5f)}; },
         FloatPairs()},
        {"FMUL R8, R0, R1",
         [](const Inputs &r) -> std::vector<Outputs> { return {Single(F(r[0]) * F(r[1]))}; },
         FloatPairs()},
        {"FMUL.Bits(41,3)=1.NegA R8, R0, R1",
         [](const Inputs &r) -> std::vector<Outputs> {
             // Follows the order of the emitted operations: A is halved first, and the negation
             // falls on B. The order shows near the limits: for a = 3e38 and b = 2, halving first
             // gives -3e38, while multiplying the sources first would overflow to infinity.
             return {Single((F(r[0]) * 0.5f) * -F(r[1]))};
         },
         FloatPairs()},
        {"FFMA R8, R0, R1, R2",
         [](const Inputs &r) -> std::vector<Outputs> {
             // Lists two results, since a multiply-add may round once or twice. For a = b = 1 +
             // 2^-12 and c = -1 the exact answer is 2^-11 + 2^-24, which the fused form returns.
             // Rounding the product to single precision first drops the 2^-24, leaving 2^-11.
             return {Single(std::fma(F(r[0]), F(r[1]), F(r[2]))),
                     Single(F(r[0]) * F(r[1]) + F(r[2]))};
         },
         FloatPairs(U(-1.0f))},
        {"FFMA.NegA.NegC.Sat R8, R0, R1, R2",
         [](const Inputs &r) -> std::vector<Outputs> {
             // The negation of the product is written on B, as the emitter does it; the product is
             // the same as with A negated. Both forms are clamped last. With a = 1, b = -0.5 and c
             // = 0.25 the value is 0.5 - 0.25 = 0.25, which the clamp leaves alone.
             return {Single(Saturate(std::fma(F(r[0]), -F(r[1]), -F(r[2])))),
                     Single(Saturate(F(r[0]) * -F(r[1]) - F(r[2])))};
         },
         FloatPairs(U(0.25f))},
        {"DADD R8, R0, R2",
         [](const Inputs &r) -> std::vector<Outputs> {
             // A double spans two registers with the low word first, so R0 and R1 form one source
             // and R2 and R3 the other. The rows add 1.0 and 2.0, then infinity and minus infinity
             // for a NaN, then the smallest denormal and minus zero, then a NaN and 1.0.
             return {DoubleWords(D(r[0], r[1]) + D(r[2], r[3]))};
         },
         {{0, 0x3FF00000, 0, 0x40000000},
          {0, 0x7FF00000, 0, 0xFFF00000},
          {1, 0, 0, 0x80000000},
          {0, 0x7FF80000, 0, 0x3FF00000}}},
        {"DMUL.NegA R8, R0, R2",
         [](const Inputs &r) -> std::vector<Outputs> {
             // The rows look at signs and special values: 1.5 times -2.0 is -3.0, infinity times
             // minus zero is a NaN, and minus zero times -1.0 is plus zero.
             return {DoubleWords(D(r[0], r[1]) * -D(r[2], r[3]))};
         },
         {{0, 0x3FF80000, 0, 0x40000000}, {0, 0x7FF00000, 0, 0}, {0, 0x80000000, 0, 0x3FF00000}}},
        {"HADD2 R8, R0, R1",
         [](const Inputs &r) -> std::vector<Outputs> {
             // Lane 0 is the low half of each word and the lanes never mix. The second row adds 0
             // to minus infinity in lane 0, and the smallest subnormal to infinity in lane 1. The
             // third pushes the largest half, 65504, both ways: adding 2^-24 in lane 0, and
             // doubling it in lane 1 to 131008, beyond the range of a half.
             return {
                 Word(PackHalves(Half(r[0], 0) + Half(r[1], 0), Half(r[0], 1) + Half(r[1], 1)))};
         },
         {{0x3C004000, 0x3C00BC00, 0, 0},
          {0x7C00FC00, 0x00010000, 0, 0},
          {0x7BFF7BFF, 0x7BFF0001, 0, 0}}},
        {"HMUL2.Sat R8, R0, R1",
         [](const Inputs &r) -> std::vector<Outputs> {
             // Each lane is clamped before packing, as in the saturating rows of Cases. The second
             // row sends a NaN through the clamp in lane 0 and -1.0 in lane 1, where the result is
             // 0.
             return {Word(PackHalves(Saturate(Half(r[0], 0) * Half(r[1], 0)),
                                     Saturate(Half(r[0], 1) * Half(r[1], 1))))};
         },
         {{0x3C004000, 0x38003800, 0, 0}, {0xBC007E00, 0x3C003C00, 0, 0}}},
        {"HFMA2 R8, R0, R1, R2",
         [](const Inputs &r) -> std::vector<Outputs> {
             // One result is enough here, unlike for FFMA. A half has 11 significant bits, so the
             // product of two needs at most 22 and is exact within the 24 of single precision;
             // rounding the product before the addition changes nothing.
             const auto lane = [&](int i) { return Half(r[0], i) * Half(r[1], i) + Half(r[2], i); };
             // Lane 0 goes to the low half of the word, matching the order in which the sources
             // are unpacked.
             return {Word(PackHalves(lane(0), lane(1)))};
         },
         {{0x3C004000, 0x40004000, 0xBC003C00, 0}}},
        // The range reduction before MUFU leaves the value as it is, but for its sign bits.
        {"RRO R8, R0", [](const Inputs &r) -> std::vector<Outputs> { return {Word(r[0])}; },
         FloatPairs()},
        {"RRO.AbsB.NegB R8, R0",
         [](const Inputs &r) -> std::vector<Outputs> { return {Single(-std::fabs(F(r[0])))}; },
         FloatPairs()},
    };
    // A reference to the static list, so callers may keep it, as the hand-value test does, without
    // copying the rows.
    return cases;
}

// Each run case on the Vulkan device, over its rows, against its model.
TEST(FloatArithmeticThreads, RunCasesGiveTheModelsResultsOnTheDevice)
{
    // Takes the whole list, so a case added to RunCases runs here without further code. Its model
    // then has to allow for each result a device may rightly give, such as both roundings of a
    // multiply-add.
    ExpectDeviceAccepts(RunCases());
}

TEST(FloatArithmeticThreads, RunCasesComputeTheSameWithAndWithoutTheOptimiserAndDebugMode)
{
    // Agreement between the settings is a separate question from correctness: a result that is
    // wrong in the same way under each of them would still agree, and the comparison with the
    // models is what catches that.
    ExpectEveryTranslationAlike(RunCases());
}

// Each run case through the translator's GLSL, compiled by glslang, against its SPIR-V.
TEST(FloatArithmeticThreads, RunCasesGiveTheSameResultsThroughGlsl)
{
    // Uses the same instructions and rows as the device test, so a difference found here alone
    // points to the GLSL route rather than to the emitted operations.
    ExpectGlslRunsMatchSpirvRuns(RunCases());
}

// Translates each run case without executing it, which separates a fault in the emitted program or
// in the table from a wrong result on the device.
TEST(FloatArithmeticThreads, RunCasesEmitTheirInstructionAlone)
{
    for (const RunCase &test : RunCases()) {
        // Adds the instruction text to any failure below, since all cases share the same three
        // expectations.
        SCOPED_TRACE(test.Instruction);
        // Same shape as the scale warning test: the one instruction followed by EXIT, with a new
        // shader for each case, so messages do not carry over from one to another.
        EmittedShader emitted(std::string(test.Instruction) + "\nEXIT\n");
        EXPECT_THAT(emitted.Violations(), ::testing::IsEmpty());
        // A run case must translate without any message. An FMUL with scale 7 could therefore not
        // join the list, as it logs a warning; it has its own test above.
        EXPECT_THAT(emitted.Accessor.Messages, ::testing::IsEmpty());
        // Guards the table itself: with no rows there is nothing to run, and a case could seem to
        // pass on the device without having been tried.
        EXPECT_FALSE(test.Rows.empty());
    }
}

// The models against values worked out by hand.
TEST(FloatArithmeticThreads, ModelsGiveHandValues)
{
    // The indices below are positions in RunCases, counted from 0: 0 to 2 are the FADD forms, 5
    // the scaled FMUL, 7 the saturating FFMA, 8 DADD, 10 HADD2, 11 HMUL2 and 12 HFMA2. The other
    // entries have no hand value here. Inserting a case in the middle of the list would silently
    // pair these values with the wrong models.
    const std::vector<RunCase> &cases = RunCases();
    // The last flag says that the result fills two words, as a double does; only the DADD check
    // sets it.
    const auto accepts = [&](size_t index, Inputs in, Outputs out, bool twoWords = false) {
        // Goes through Accepts instead of comparing words, because a right answer need not match
        // the model bit for bit, as the NaN and denormal checks below show.
        return Accepts(cases[index].Reference, in, out, twoWords);
    };
    EXPECT_TRUE(accepts(0, {U(1.0f), U(2.0f)}, Single(3.0f)));
    // The payload is deliberately unusual: host processors produce a NaN such as 0x7FC00000 or
    // 0xFFC00000 for this sum, so acceptance shows that the bits of a NaN need not match.
    EXPECT_TRUE(accepts(0, {0x7F800000, 0xFF800000}, Word(0xFFC00001))); // inf - inf is a NaN
    // The exact sum is 2^-149, the smallest positive single. A device may flush it to zero, so
    // zero has to pass as well.
    EXPECT_TRUE(accepts(0, {0x00000001, 0x00000000}, Word(0x00000000))); // a flushed denormal
    // The one check that expects a refusal. Without it, a comparison that accepted everything
    // would pass this whole test.
    EXPECT_FALSE(accepts(0, {U(1.0f), U(2.0f)}, Single(2.0f)));
    // Gives -|-3| - 1 = -4. Had the absolute value been left out, the result would be 3 - 1 = 2,
    // so this row tells the two apart.
    EXPECT_TRUE(accepts(1, {U(-3.0f), U(1.0f)}, Single(-4.0f)));
    // The sum is 1.25, above the upper bound, and becomes 1.0.
    EXPECT_TRUE(accepts(2, {U(0.75f), U(0.5f)}, Single(1.0f)));
    // Adding 0 to a NaN gives a NaN, and 0.0 is an accepted outcome of saturating it.
    EXPECT_TRUE(accepts(2, {0x7FC00000, 0}, Single(0.0f)));
    // Worked out as (3 * 0.5) * -2 = -3; without the scale it would be -6, and without the
    // negation 3.
    EXPECT_TRUE(accepts(5, {U(3.0f), U(2.0f)}, Single(-3.0f)));
    // Negating B and C gives 2 * -1 + 3 = 1. Both roundings listed by the model agree on it, and
    // it lies on the upper bound, so the clamp keeps it.
    EXPECT_TRUE(accepts(7, {U(2.0f), U(1.0f), U(-3.0f)}, Single(1.0f)));
    // The words are given low first: 0x3FF00000 and 0x40000000 are the high words of 1.0 and 2.0.
    // The sum 3.0 has a low word of 0 and a high word of 0x40080000.
    EXPECT_TRUE(accepts(8, {0, 0x3FF00000, 0, 0x40000000}, DoubleWords(3.0), true));
    // Lane 0 is 2.0 + -1.0 = 1.0, or 0x3C00, and lane 1 is 1.0 + 1.0 = 2.0, or 0x4000. The lanes
    // differ on purpose: swapped, they would give 0x3C004000 and fail.
    EXPECT_TRUE(accepts(10, {0x3C004000, 0x3C00BC00}, Word(0x40003C00)));
    // Lane 0 is 2.0 * 0.5 = 1.0 and lane 1 is 1.0 * 0.5 = 0.5, or 0x3800. Neither exceeds the
    // bounds, so the clamp changes nothing.
    EXPECT_TRUE(accepts(11, {0x3C004000, 0x38003800}, Word(0x38003C00)));
    // Lane 0 is 2 * 2 + 1 = 5, or 0x4500, and lane 1 is 1 * 2 - 1 = 1, or 0x3C00. The addends
    // differ in sign between the lanes, so reading C from the wrong half would show.
    EXPECT_TRUE(accepts(12, {0x3C004000, 0x40004000, 0xBC003C00}, Word(0x3C004500)));
}

} // namespace

} // namespace float_arithmetic_test
