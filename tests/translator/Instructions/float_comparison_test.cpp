// The float comparison, set, select and minimum/maximum emitters, in double, single and packed
// half precision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/translator/support/float_reference.h"
#include "tests/translator/support/instruction_cases.h"

// The names of this file, apart from those of the other test files of its batch.
namespace float_comparison_test
{

namespace
{

using namespace Corvane::Graphics::Shader::Testing;
using namespace Corvane::Graphics::Shader::Testing::FloatReference;

// Comparison codes are set with Bits(48,4) (Bits(35,4) and Bits(49,4) in the half forms) and the
// predicate combination with Bits(45,2); constants are not folded.
const InstructionCase Cases[] = {
    {"FSETP.Bits(48,4)=15 P0, P1, R1, R2, PT", "%0 = BitwiseNot -1\n"
                                               "%1 = BitwiseAnd -1, -1\n"
                                               "%2 = BitwiseAnd %0, -1\n"
                                               "p0 = Copy %1\n"
                                               "p1 = Copy %2\n"},
    {"FSET.Bits(48,4)=9 R0, R1, R2, PT", "%0 = CompareLess.FP32 r1, r2\n"
                                         "%1 = IsNan.FP32 r1\n"
                                         "%2 = BitwiseOr %0, %1\n"
                                         "%3 = IsNan.FP32 r2\n"
                                         "%4 = BitwiseOr %2, %3\n"
                                         "%5 = BitwiseAnd %4, -1\n"
                                         "r0 = Copy %5\n"},
    {"FSET.Bits(48,4)=1.Bits(45,2)=1.BVal.WriteCC R0, R1, R2, !P3",
     "%0 = CompareLess.FP32 r1, r2\n"
     "%1 = BitwiseNot p3\n"
     "%2 = BitwiseOr %0, %1\n"
     "%3 = ConditionalSelect %2, 0x3F800000, 0\n"
     "r0 = Copy %3\n"
     "%4 = CompareEqual.FP32 %3, 0\n"
     "cc0 = Copy %4\n"
     "%5 = CompareLess.FP32 %3, 0\n"
     "cc1 = Copy %5\n"},
    {"FSET.Bits(48,4)=7.Bits(45,2)=3.WriteCC R0, R1, 1.0, PT", "%0 = IsNan.FP32 r1\n"
                                                               "%1 = IsNan.FP32 0x3F800000\n"
                                                               "%2 = BitwiseOr %0, %1\n"
                                                               "%3 = BitwiseNot %2\n"
                                                               "r0 = Copy %3\n"
                                                               "%4 = CompareEqual %3, 0\n"
                                                               "cc0 = Copy %4\n"
                                                               "%5 = CompareLess %3, 0\n"
                                                               "cc1 = Copy %5\n"},
    {"FSET.Bits(48,4)=8.Bits(45,2)=3.AbsA.NegA.AbsB.NegB R0, R1, c[1][0], PT",
     "%0 = Absolute.FP32 r1\n"
     "%1 = Negate.FP32 %0\n"
     "%2 = Absolute.FP32 c1[0]\n"
     "%3 = Negate.FP32 %2\n"
     "%4 = IsNan.FP32 %1\n"
     "%5 = IsNan.FP32 %3\n"
     "%6 = BitwiseOr %4, %5\n"
     "r0 = Copy %6\n"},
    {"DSET.Bits(48,4)=2.Bits(45,2)=2 R0, R2, R4, P1", "%0 = PackDouble2x32 r2, r3\n"
                                                      "%1 = PackDouble2x32 r4, r5\n"
                                                      "%2 = CompareEqual.FP64 %0, %1\n"
                                                      "%3 = BitwiseExclusiveOr %2, p1\n"
                                                      "r0 = Copy %3\n"},
    {"DSET.Bits(48,4)=2.Bits(45,2)=3.BVal.WriteCC R0, R2, 2.0, PT",
     "%0 = PackDouble2x32 r2, r3\n"
     "%1 = PackDouble2x32 0, 0x40000000\n"
     "%2 = CompareEqual.FP64 %0, %1\n"
     "%3 = ConditionalSelect %2, 0x3F800000, 0\n"
     "r0 = Copy %3\n"
     "%4 = CompareEqual.FP32 %3, 0\n"
     "cc0 = Copy %4\n"
     "%5 = CompareLess.FP32 %3, 0\n"
     "cc1 = Copy %5\n"},
    {"DSETP.Bits(48,4)=14.Bits(45,2)=1.Bits(7,1)=1.Bits(6,1)=1 P2, PT, R2, c[1][0], P4",
     "%0 = PackDouble2x32 r2, r3\n"
     "%1 = PackDouble2x32 c1[0], c1[1]\n"
     "%2 = Absolute.FP64 %0\n"
     "%3 = Negate.FP64 %1\n"
     "%4 = CompareGreaterOrEqual.FP64 %2, %3\n"
     "%5 = IsNan.FP64 %2\n"
     "%6 = BitwiseOr %4, %5\n"
     "%7 = IsNan.FP64 %3\n"
     "%8 = BitwiseOr %6, %7\n"
     "%9 = BitwiseNot %8\n"
     "%10 = BitwiseOr %8, p4\n"
     "%11 = BitwiseOr %9, p4\n"
     "p2 = Copy %10\n"},
    {"FSETP.Bits(48,4)=3.Bits(45,2)=0.Bits(7,1)=1.NegA.AbsB.Bits(6,1)=1 P2, P3, R1, -1.0, !P4",
     "%0 = Absolute.FP32 r1\n"
     "%1 = Negate.FP32 %0\n"
     "%2 = Absolute.FP32 0xBF800000\n"
     "%3 = Negate.FP32 %2\n"
     "%4 = CompareLessOrEqual.FP32 %1, %3\n"
     "%5 = BitwiseNot %4\n"
     "%6 = BitwiseNot p4\n"
     "%7 = BitwiseAnd %4, %6\n"
     "%8 = BitwiseAnd %5, %6\n"
     "p2 = Copy %7\n"
     "p3 = Copy %8\n"},
    {"FCMP.Bits(48,4)=2 R0, R1, R2, R3", "%0 = CompareEqual.FP32 r3, 0\n"
                                         "%1 = ConditionalSelect %0, r1, r2\n"
                                         "r0 = Copy %1\n"},
    {"FCMP.Bits(48,4)=12 R0, R1, 1.0, R3", "%0 = CompareGreater.FP32 r3, 0\n"
                                           "%1 = IsNan.FP32 r3\n"
                                           "%2 = BitwiseOr %0, %1\n"
                                           "%3 = IsNan.FP32 0\n"
                                           "%4 = BitwiseOr %2, %3\n"
                                           "%5 = ConditionalSelect %4, r1, 0x3F800000\n"
                                           "r0 = Copy %5\n"},
    {"FCMP.Bits(48,4)=0 R0, R1, c[1][0], R3", "%0 = ConditionalSelect 0, r1, c1[0]\n"
                                              "r0 = Copy %0\n"},
    {"FCMP.Bits(48,4)=4 R0, R1, R3, c[1][0]", "%0 = CompareGreater.FP32 c1[0], 0\n"
                                              "%1 = ConditionalSelect %0, r1, r3\n"
                                              "r0 = Copy %1\n"},
    {"HSET2.Bits(35,4)=2.Bits(45,2)=0 R0, R1, R2, P1", "%0 = UnpackHalf2x16 r1\n"
                                                       "%1 = UnpackHalf2x16 index 1 r1\n"
                                                       "%2 = UnpackHalf2x16 r2\n"
                                                       "%3 = UnpackHalf2x16 index 1 r2\n"
                                                       "%4 = CompareEqual.FP32 %0, %2\n"
                                                       "%5 = CompareEqual.FP32 %1, %3\n"
                                                       "%6 = BitwiseAnd %4, p1\n"
                                                       "%7 = BitwiseAnd %5, p1\n"
                                                       "%8 = BitwiseAnd %6, 65535\n"
                                                       "%9 = ShiftLeft %7, 16\n"
                                                       "%10 = BitwiseOr %8, %9\n"
                                                       "r0 = Copy %10\n"},
    {"HSET2.Bits(35,4)=4.Bits(45,2)=3.Bval.Bits(28,2)=2.Bits(30,1)=1.Bits(31,1)=1 R0, R1, R2, PT",
     "%0 = UnpackHalf2x16 r1\n"
     "%1 = UnpackHalf2x16 index 1 r1\n"
     "%2 = UnpackHalf2x16 r2\n"
     "%3 = UnpackHalf2x16 r2\n"
     "%4 = Absolute.FP32 %2\n"
     "%5 = Negate.FP32 %4\n"
     "%6 = Absolute.FP32 %3\n"
     "%7 = Negate.FP32 %6\n"
     "%8 = CompareGreater.FP32 %0, %5\n"
     "%9 = CompareGreater.FP32 %1, %7\n"
     "%10 = ConditionalSelect %8, 0x3F800000, 0\n"
     "%11 = ConditionalSelect %9, 0x3F800000, 0\n"
     "%12 = PackHalf2x16 %10, %11\n"
     "r0 = Copy %12\n"},
    {"HSET2.Bits(49,4)=1.Bits(45,2)=3 R0, R1, 0x400F0, PT", "%0 = UnpackHalf2x16 r1\n"
                                                            "%1 = UnpackHalf2x16 index 1 r1\n"
                                                            "%2 = CompareLess.FP32 %0, 0x3F800000\n"
                                                            "%3 = CompareLess.FP32 %1, 0x40000000\n"
                                                            "%4 = BitwiseAnd %2, 65535\n"
                                                            "%5 = ShiftLeft %3, 16\n"
                                                            "%6 = BitwiseOr %4, %5\n"
                                                            "r0 = Copy %6\n"},
    {"HSET2.Bits(49,4)=1.Bits(45,2)=3.NegB.Bval R0, R1, c[1][0], PT",
     "%0 = UnpackHalf2x16 r1\n"
     "%1 = UnpackHalf2x16 index 1 r1\n"
     "%2 = Negate.FP32 c1[0]\n"
     "%3 = Negate.FP32 c1[0]\n"
     "%4 = CompareLess.FP32 %0, %2\n"
     "%5 = CompareLess.FP32 %1, %3\n"
     "%6 = ConditionalSelect %4, 0x3F800000, 0\n"
     "%7 = ConditionalSelect %5, 0x3F800000, 0\n"
     "%8 = PackHalf2x16 %6, %7\n"
     "r0 = Copy %8\n"},
    {"HSETP2.Bits(35,4)=1.Bits(45,2)=3.HAnd P0, P1, R1, R2, PT", "%0 = UnpackHalf2x16 r1\n"
                                                                 "%1 = UnpackHalf2x16 index 1 r1\n"
                                                                 "%2 = UnpackHalf2x16 r2\n"
                                                                 "%3 = UnpackHalf2x16 index 1 r2\n"
                                                                 "%4 = CompareLess.FP32 %0, %2\n"
                                                                 "%5 = CompareLess.FP32 %1, %3\n"
                                                                 "%6 = BitwiseAnd %4, %5\n"
                                                                 "%7 = BitwiseNot %6\n"
                                                                 "p0 = Copy %6\n"
                                                                 "p1 = Copy %7\n"},
    {"HSETP2.Bits(35,4)=1.Bits(45,2)=1 P0, P1, R1, R2, !P2", "%0 = UnpackHalf2x16 r1\n"
                                                             "%1 = UnpackHalf2x16 index 1 r1\n"
                                                             "%2 = UnpackHalf2x16 r2\n"
                                                             "%3 = UnpackHalf2x16 index 1 r2\n"
                                                             "%4 = CompareLess.FP32 %0, %2\n"
                                                             "%5 = CompareLess.FP32 %1, %3\n"
                                                             "%6 = BitwiseNot p2\n"
                                                             "%7 = BitwiseOr %4, %6\n"
                                                             "%8 = BitwiseOr %5, %6\n"
                                                             "p0 = Copy %7\n"
                                                             "p1 = Copy %8\n"},
    {"HSETP2.Bits(49,4)=6.Bits(45,2)=3.AbsB.NegB.HAnd P0, P1, R1, c[1][0], PT",
     "%0 = UnpackHalf2x16 r1\n"
     "%1 = UnpackHalf2x16 index 1 r1\n"
     "%2 = Absolute.FP32 c1[0]\n"
     "%3 = Negate.FP32 %2\n"
     "%4 = Absolute.FP32 c1[0]\n"
     "%5 = Negate.FP32 %4\n"
     "%6 = CompareGreaterOrEqual.FP32 %0, %3\n"
     "%7 = CompareGreaterOrEqual.FP32 %1, %5\n"
     "%8 = BitwiseAnd %6, %7\n"
     "%9 = BitwiseNot %8\n"
     "p0 = Copy %8\n"
     "p1 = Copy %9\n"},
    {"HSETP2.Bits(49,4)=6.Bits(45,2)=3 P0, P1, R1, 0x400F0, PT",
     "%0 = UnpackHalf2x16 r1\n"
     "%1 = UnpackHalf2x16 index 1 r1\n"
     "%2 = CompareGreaterOrEqual.FP32 %0, 0x3F800000\n"
     "%3 = CompareGreaterOrEqual.FP32 %1, 0x40000000\n"
     "p0 = Copy %2\n"
     "p1 = Copy %3\n"},
    {"FMNMX R0, R1, R2, PT", "%0 = Minimum.FP32 r1, r2\n"
                             "%1 = Maximum.FP32 r1, r2\n"
                             "%2 = ConditionalSelect -1, %0, %1\n"
                             "r0 = Copy %2\n"},
    {"FMNMX.AbsA.NegA.AbsB.NegB.WriteCC R0, R1, 1.0, !P1", "%0 = BitwiseNot p1\n"
                                                           "%1 = Absolute.FP32 r1\n"
                                                           "%2 = Negate.FP32 %1\n"
                                                           "%3 = Absolute.FP32 0x3F800000\n"
                                                           "%4 = Negate.FP32 %3\n"
                                                           "%5 = Minimum.FP32 %2, %4\n"
                                                           "%6 = Maximum.FP32 %2, %4\n"
                                                           "%7 = ConditionalSelect %0, %5, %6\n"
                                                           "r0 = Copy %7\n"
                                                           "%8 = CompareEqual.FP32 %7, 0\n"
                                                           "cc0 = Copy %8\n"
                                                           "%9 = CompareLess.FP32 %7, 0\n"
                                                           "cc1 = Copy %9\n"},
    {"DMNMX.WriteCC R2, R4, c[1][0], P1", "%0 = PackDouble2x32 r4, r5\n"
                                          "%1 = PackDouble2x32 c1[0], c1[1]\n"
                                          "%2 = Minimum.FP64 %0, %1\n"
                                          "%3 = Maximum.FP64 %0, %1\n"
                                          "%4 = ConditionalSelect p1, %2, %3\n"
                                          "%5 = UnpackDouble2x32 %4\n"
                                          "r2 = Copy %5\n"
                                          "%6 = UnpackDouble2x32 index 1 %4\n"
                                          "r3 = Copy %6\n"
                                          "%7 = ConvertFP32ToFP64 0\n"
                                          "%8 = CompareEqual.FP64 %4, %7\n"
                                          "cc0 = Copy %8\n"
                                          "%9 = CompareLess.FP64 %4, %7\n"
                                          "cc1 = Copy %9\n"},
    {"DMNMX R2, R4, R6, !PT", "%0 = PackDouble2x32 r4, r5\n"
                              "%1 = PackDouble2x32 r6, r7\n"
                              "%2 = BitwiseNot -1\n"
                              "%3 = Minimum.FP64 %0, %1\n"
                              "%4 = Maximum.FP64 %0, %1\n"
                              "%5 = ConditionalSelect %2, %3, %4\n"
                              "%6 = UnpackDouble2x32 %5\n"
                              "r2 = Copy %6\n"
                              "%7 = UnpackDouble2x32 index 1 %5\n"
                              "r3 = Copy %7\n"},

};

// Each row of the table pairs an instruction with the listing expected of it, and values are
// numbered in the order they are made, so an extra or moved operation shifts every later number.
// The rows show how Bits(45,2) joins the comparison to the predicate: 0 gives BitwiseAnd, 1
// BitwiseOr, 2 BitwiseExclusiveOr, and 3 takes the comparison as it is. FSET with Bits(45,2)=1 and
// !P3, for example, first negates p3 and then ORs it in.
TEST(FloatComparisonThreads, EmitsItsOperations)
{
    for (const InstructionCase &test : Cases) {
        ExpectInstructionEmits(test);
    }
}

// Every code of FSET: the ordered comparisons 1-6, the NaN tests 7 and 8, the unordered forms.
TEST(FloatComparisonThreads, EveryCodeMapsToItsComparison)
{
    // Indexed by the low three bits of the code less one, so the order of the names matters. Codes
    // 1 and 9 share CompareLess at entry 0, and code 12 gives (12 & 7) - 1 = 3, CompareGreater.
    const char *const comparisons[] = {"CompareLess",        "CompareEqual",
                                       "CompareLessOrEqual", "CompareGreater",
                                       "CompareNotEqual",    "CompareGreaterOrEqual"};
    // Codes 0 and 15 stay outside the loop because they have no entry in the array: their low
    // bits, 0 and 7, would give the indexes -1 and 6, and the array has only entries 0 to 5.
    for (int code = 1; code <= 14; code++) {
        if (code == 7 || code == 8) {
            // Codes 7 and 8 emit only NaN tests and no comparison, so there is no name to look
            // for. Their indexes, 6 and -1, would also read outside the array.
            continue;
        }
        // The same two checks run for twelve codes, so the trace adds the code to a failure
        // message; without it the message would not tell which one failed.
        SCOPED_TRACE(code);
        // Bits(45,2)=3 leaves the predicate out of the result, so no combining operation follows
        // the comparison and the listing holds little besides what the code itself calls for.
        EmittedShader emitted("FSET.Bits(45,2)=3.Bits(48,4)=" + std::to_string(code) +
                              " R0, R1, R2, PT\nEXIT\n");
        // The text pins the comparison as the first value made and fixes its operand order. The
        // ".FP32" straight after the name matters too: without it, CompareLess would also be found
        // inside CompareLessOrEqual.
        const std::string first =
            std::string("%0 = ") + comparisons[(code & 7) - 1] + ".FP32 r1, r2\n";
        EXPECT_THAT(emitted.Dump(), ::testing::HasSubstr(first));
        // Comparing two booleans checks both directions at once: codes 9 to 14 must test for NaN,
        // and codes 1 to 6 must not. An ordered comparison is already false when an operand is
        // NaN, so a NaN test there would be an extra operation.
        EXPECT_EQ(emitted.Dump().find("IsNan") != std::string::npos, code >= 9);
    }
}

// FSET of one comparison code, writing the boolean mask.
template <int Code>
std::vector<Outputs> FsetModel(const Inputs &r)
{
    // One entry in the list means one acceptable result. Without BVal, true is written as all ones
    // and not as 1.0. The code is a template parameter so that each code has a function of its
    // own, whose address can go into the case table; for code 9 and a NaN operand it returns
    // 0xFFFFFFFF.
    return {Word(Compare(Code, F(r[0]), F(r[1])) ? 0xFFFFFFFF : 0)};
}

// The values of the pack serve both as comparison codes and as indexes into the texts, so the
// sequence must start at 0 and rise by one. A sequence starting at 3 would pair the model of code
// 3 with the text of code 6. The fold over the comma operator runs left to right, so the cases are
// appended in code order.
template <int... Codes>
void AddFsetCases(std::vector<RunCase> &list, std::integer_sequence<int, Codes...>)
{
    // Static storage keeps the strings alive after this function returns, so the c_str() pointers
    // handed to the list stay valid. With a local array they would dangle as soon as the call
    // ended. The pack expansion makes one string for each code.
    static const std::string texts[] = {"FSET.Bits(45,2)=3.Bits(48,4)=" + std::to_string(Codes) +
                                        " R8, R0, R1, PT" ...};
    (list.push_back({texts[Codes].c_str(), &FsetModel<Codes>, FloatPairs()}), ...);
}

// FSET and FSETP write booleans; the program turns the predicate into a word with a select.
const std::vector<RunCase> &RunCases()
{
    // The lambda builds the list once, on the first call, and later calls return a reference to
    // the same vector. The tests can therefore share it and hold references into it.
    static const std::vector<RunCase> cases = [] {
        std::vector<RunCase> list;
        // The sixteen codes go in first, so a case's place in the list equals its code from 0 to
        // 15, and the cases below start at 16. ModelsGiveHandValues picks cases by position, so a
        // case inserted before one of those it uses means changing its indexes.
        AddFsetCases(list, std::make_integer_sequence<int, 16>());
        // With BVal the instruction writes the float 1.0 or 0.0 in place of the mask. Code 9 is
        // the unordered less-than, so this case also covers a NaN operand, which must give 1.0.
        list.push_back({"FSET.BVal.Bits(45,2)=3.Bits(48,4)=9 R8, R0, R1, PT",
                        [](const Inputs &r) -> std::vector<Outputs> {
                            return {Single(Compare(9, F(r[0]), F(r[1])) ? 1.0f : 0.0f)};
                        },
                        FloatPairs()});
        // P1 receives the negation of the comparison, and the program reads it through a
        // conditional move. R8 is set to 0 first so that it has a defined value when P1 is false
        // and the second move is skipped.
        list.push_back({"FSETP.Bits(45,2)=3.Bits(48,4)=3 P0, P1, R0, R1, PT\n"
                        "MOV32I R8, 0\n@P1 MOV32I R8, 1",
                        [](const Inputs &r) -> std::vector<Outputs> {
                            // The values look swapped because the program reports P1, the inverse
                            // of the comparison. For 2.0 and 1.0, less-or-equal is false, so P1
                            // holds and the word is 1. A NaN operand also gives 1, since code 3 is
                            // ordered and the comparison fails.
                            return {Word(Compare(3, F(r[0]), F(r[1])) ? 0 : 1)};
                        },
                        FloatPairs()});
        // A double takes two registers, low word first, so the operands are R0 with R1 and R2 with
        // R3, and each row lists its words in that order.
        list.push_back(
            {"DSET.Bits(45,2)=3.Bits(48,4)=4 R8, R0, R2, PT",
             [](const Inputs &r) -> std::vector<Outputs> {
                 // Code 4 is the ordered greater-than. The first row compares 2.0 with 1.0 and
                 // gives the mask; the second has a NaN and gives 0; the third compares 0.0 with
                 // -0.0, which are equal, and also gives 0.
                 return {Word(Compare(4, D(r[0], r[1]), D(r[2], r[3])) ? 0xFFFFFFFF : 0)};
             },
             {{0, 0x40000000, 0, 0x3FF00000}, {0, 0x7FF80000, 0, 0}, {0, 0, 0, 0x80000000}}});
        // The value tested against zero is the last operand, R2, while R0 and R1 are only the two
        // choices.
        list.push_back({"FCMP.Bits(48,4)=3 R8, R0, R1, R2",
                        [](const Inputs &r) -> std::vector<Outputs> {
                            // The chosen word is returned as raw bits and never read as a float,
                            // so a NaN among the choices must come through unchanged. A test word
                            // of 0x80000000 is -0.0, which counts as equal to zero, so
                            // less-or-equal holds and r[0] is chosen.
                            return {Word(Compare(3, F(r[2]), 0.0) ? r[0] : r[1])};
                        },
                        FloatPairs(0x80000000)});
        list.push_back({"FMNMX R8, R0, R1, PT",
                        [](const Inputs &r) -> std::vector<Outputs> {
                            // A true predicate selects the minimum. The model returns its whole
                            // list of acceptable results, because some operands, such as zeros of
                            // opposite sign, allow more than one.
                            return MinimumOrMaximum(F(r[0]), F(r[1]), true);
                        },
                        FloatPairs()});
        // The negated PT is false, so the same instruction now yields the maximum, and the model
        // is called with false to match.
        list.push_back({"FMNMX R8, R0, R1, !PT",
                        [](const Inputs &r) -> std::vector<Outputs> {
                            return MinimumOrMaximum(F(r[0]), F(r[1]), false);
                        },
                        FloatPairs()});
        // A predicate the program computes (a is negative) keeps the select of the two doubles
        // to the device.
        list.push_back({"ISETP.Bits(49,3)=1.Signed P1, PT, R1, RZ, PT\nDMNMX R8, R0, R2, P1",
                        [](const Inputs &r) -> std::vector<Outputs> {
                            // R1 is the high word of a, so the signed test of R1 against zero in
                            // the program reads the sign bit of a. The model must use std::signbit
                            // and not a < 0 to agree with it, since -0.0 has the bit set but is
                            // not below zero.
                            const double a = D(r[0], r[1]), b = D(r[2], r[3]);
                            // The rows reach both sides of the select. For 2.0 and 1.0 the maximum
                            // is 2.0; for -2.0 and 1.0 the minimum is -2.0; for -1.0 and -2.0 the
                            // minimum is -2.0. In the last row a is one step above 1.0, a
                            // difference held only in the low word, so losing that word would
                            // show.
                            return {
                                DoubleWords(std::signbit(a) ? std::fmin(a, b) : std::fmax(a, b))};
                        },
                        {{0, 0x40000000, 0, 0x3FF00000},
                         {0, 0xC0000000, 0, 0x3FF00000},
                         {0, 0xBFF00000, 0, 0xC0000000},
                         {1, 0x3FF00000, 0, 0x3FF00000}}});
        list.push_back({"HSET2.Bits(45,2)=3.Bits(35,4)=1 R8, R0, R1, PT",
                        [](const Inputs &r) -> std::vector<Outputs> {
                            // The lane returns uint32_t because the upper one is shifted left by
                            // 16 below: 0xFFFF shifted that far does not fit a signed int.
                            const auto lane = [&](int i) -> uint32_t {
                                // Lane 0 is the low half of a register and lane 1 the high half.
                                // Each is compared with the same half of the other operand and
                                // fills only its own 16 bits of the result.
                                return Compare(1, Half(r[0], i), Half(r[1], i)) ? 0xFFFF : 0;
                            };
                            // In the first row the low halves are 2.0 and 1.0 and the high halves
                            // 1.0 and 2.0, so only the high lane is less and the word is
                            // 0xFFFF0000. In the second, -1.0 is below 1.0 in the low lane while
                            // the high lane holds a NaN, which gives 0x0000FFFF.
                            return {Word(lane(0) | lane(1) << 16)};
                        },
                        {{0x3C004000, 0x40003C00, 0, 0}, {0x7E00BC00, 0x3C003C00, 0, 0}}});
        return list;
    }();
    return cases;
}

// Each run case on the Vulkan device, over its rows, against its model.
TEST(FloatComparisonThreads, RunCasesGiveTheModelsResultsOnTheDevice)
{
    ExpectDeviceAccepts(RunCases());
}

// This takes the same list as the device test, so a case added to RunCases is covered here without
// further change.
TEST(FloatComparisonThreads, RunCasesComputeTheSameWithAndWithoutTheOptimiserAndDebugMode)
{
    ExpectEveryTranslationAlike(RunCases());
}

// Each run case through the translator's GLSL, compiled by glslang, against its SPIR-V.
TEST(FloatComparisonThreads, RunCasesGiveTheSameResultsThroughGlsl)
{
    ExpectGlslRunsMatchSpirvRuns(RunCases());
}

// Checks the case table itself: each program must translate with no violations and must have input
// to run on.
TEST(FloatComparisonThreads, RunCasesEmitTheirInstructionAlone)
{
    for (const RunCase &test : RunCases()) {
        SCOPED_TRACE(test.Instruction);
        // The case texts carry neither an EXIT nor a final newline, so both are added here. A text
        // may span several lines, as the FSETP case does with its two moves.
        EmittedShader emitted(std::string(test.Instruction) + "\nEXIT\n");
        EXPECT_THAT(emitted.Violations(), ::testing::IsEmpty());
        // A case without rows has no inputs to compare, so it could pass the run tests while
        // checking nothing.
        EXPECT_FALSE(test.Rows.empty());
    }
}

// The models supply the expected values of the run cases, so an error in them would make a wrong
// result look right. This test ties them to values worked out by hand.
TEST(FloatComparisonThreads, ModelsGiveHandValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(Compare(9, nan, 1.0));  // Ltu with a NaN
    EXPECT_FALSE(Compare(1, nan, 1.0)); // Lt with a NaN
    // C++'s own != is true when an operand is NaN, so the model of code 5 cannot be that operator
    // alone.
    EXPECT_FALSE(Compare(5, nan, 1.0)); // Ne is ordered
    // Code 13 is code 5 with the unordered bit, 8, added, so NaN operands now make it true.
    EXPECT_TRUE(Compare(13, nan, nan));
    // The two zeros have different bits but compare equal, so equality has to be decided on the
    // values and not on the words.
    EXPECT_TRUE(Compare(2, 0.0, -0.0));
    // Code 7 asks only that neither operand is NaN, so it holds although 1.0 and 2.0 differ.
    EXPECT_TRUE(Compare(7, 1.0, 2.0));
    // Code 15 holds even for two NaNs, and code 0 below fails even for equal operands: neither
    // depends on its operands.
    EXPECT_TRUE(Compare(15, nan, nan));
    EXPECT_FALSE(Compare(0, 1.0, 1.0));
    // When one operand is NaN the other is the result, and it is the only one accepted. The next
    // line checks the same for the maximum, with the NaN in second place.
    EXPECT_EQ(MinimumOrMaximum(nan, 2.0f, true), std::vector<Outputs>{Single(2.0f)});
    EXPECT_EQ(MinimumOrMaximum(-1.0f, nan, false), std::vector<Outputs>{Single(-1.0f)});
    // Zeros of opposite sign compare equal, so the model lists two acceptable results. Only their
    // number is checked here.
    EXPECT_EQ(MinimumOrMaximum(0.0f, -0.0f, true).size(), 2u);
    // The indexes below follow the order in which RunCases fills its list: 16 is the first case
    // after the sixteen FSET codes, 19 is FCMP and 23 is HSET2.
    const std::vector<RunCase> &cases = RunCases();
    // 1.0 is less than 2.0, so the BVal form must give the float 1.0 and not the mask.
    EXPECT_TRUE(Accepts(cases[16].Reference, {U(1.0f), U(2.0f)}, Single(1.0f), false));
    // The test word is -0.0, so less-or-equal to zero holds and the first choice, 7, is taken over
    // 9.
    EXPECT_TRUE(Accepts(cases[19].Reference, {7, 9, 0x80000000}, Word(7), false));
    // Only the high halves, 1.0 and 2.0, satisfy less-than, so the upper 16 bits are set and the
    // lower ones stay clear.
    EXPECT_TRUE(Accepts(cases[23].Reference, {0x3C004000, 0x40003C00}, Word(0xFFFF0000), false));
}

} // namespace

} // namespace float_comparison_test
