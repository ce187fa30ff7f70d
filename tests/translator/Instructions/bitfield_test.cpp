// The bitfield emitters BFE, BFI, FLO and POPC and the condition-code tests CSET and CSETP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <utility>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/float_reference.h"
#include "tests/translator/support/instruction_cases.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;
using namespace Corvane::Graphics::Shader::Testing::FloatReference;

// CSET and CSETP: the test code in Bits(8,5), the predicate combination in Bits(45,2).
const InstructionCase Cases[] = {
    {"BFE R0, R1, R2", "%0 = BitwiseAnd r2, 255\n"
                       "%1 = BitfieldExtractU32 r2, 8, 8\n"
                       "%2 = BitfieldExtractU32 r1, %0, %1\n"
                       "r0 = Copy %2\n"},
    {"BFE.Signed.Brev R0, R1, 0x0808", "%0 = BitfieldReverse r1\n"
                                       "%1 = BitwiseAnd 2056, 255\n"
                                       "%2 = BitfieldExtractU32 2056, 8, 8\n"
                                       "%3 = BitfieldExtractS32 %0, %1, %2\n"
                                       "r0 = Copy %3\n"},
    {"BFE R0, R1, c[1][0]", "%0 = BitwiseAnd c1[0], 255\n"
                            "%1 = BitfieldExtractU32 c1[0], 8, 8\n"
                            "%2 = BitfieldExtractU32 r1, %0, %1\n"
                            "r0 = Copy %2\n"},
    {"BFI R0, R1, R2, R3", "%0 = BitwiseAnd r2, 255\n"
                           "%1 = BitfieldExtractU32 r2, 8, 8\n"
                           "%2 = BitfieldInsert r3, r1, %0, %1\n"
                           "r0 = Copy %2\n"},
    {"BFI R0, R1, 0x0808, R3", "%0 = BitwiseAnd 2056, 255\n"
                               "%1 = BitfieldExtractU32 2056, 8, 8\n"
                               "%2 = BitfieldInsert r3, r1, %0, %1\n"
                               "r0 = Copy %2\n"},
    {"BFI R0, R1, c[1][0], R3", "%0 = BitwiseAnd c1[0], 255\n"
                                "%1 = BitfieldExtractU32 c1[0], 8, 8\n"
                                "%2 = BitfieldInsert r3, r1, %0, %1\n"
                                "r0 = Copy %2\n"},
    {"BFI R0, R1, R3, c[1][0]", "%0 = BitwiseAnd r3, 255\n"
                                "%1 = BitfieldExtractU32 r3, 8, 8\n"
                                "%2 = BitfieldInsert c1[0], r1, %0, %1\n"
                                "r0 = Copy %2\n"},
    {"FLO R0, R1", "%0 = FindMSBU32 r1\n"
                   "r0 = Copy %0\n"},
    {"FLO.Signed.NegB R0, R1", "%0 = BitwiseNot r1\n"
                               "%1 = FindMSBS32 %0\n"
                               "r0 = Copy %1\n"},
    {"FLO.Sh R0, 0x10000", "%0 = BitfieldReverse 65536\n"
                           "%1 = FindLSB %0\n"
                           "r0 = Copy %1\n"},
    {"FLO R0, c[1][0]", "%0 = FindMSBU32 c1[0]\n"
                        "r0 = Copy %0\n"},
    {"POPC.NegB R0, R1", "%0 = BitwiseNot r1\n"
                         "%1 = BitCount %0\n"
                         "r0 = Copy %1\n"},
    {"POPC R0, 7", "%0 = BitCount 7\n"
                   "r0 = Copy %0\n"},
    {"POPC R0, c[1][0]", "%0 = BitCount c1[0]\n"
                         "r0 = Copy %0\n"},
    {"CSET.Bits(8,5)=15.Bits(45,2)=0 R0, PT", "%0 = BitwiseAnd -1, -1\n"
                                              "r0 = Copy %0\n"},
    {"CSET.Bits(8,5)=15.Bits(45,2)=0.BVal R0, PT", "%0 = BitwiseAnd -1, -1\n"
                                                   "%1 = ConditionalSelect %0, 0x3F800000, 0\n"
                                                   "r0 = Copy %1\n"},
    {"CSET.Bits(8,5)=25.Bits(45,2)=1 R0, !P2", "%0 = BitwiseNot p2\n"
                                               "%1 = BitwiseOr -1, %0\n"
                                               "r0 = Copy %1\n"},
    {"CSET.Bits(8,5)=3.Bits(45,2)=3 R0, PT", "%0 = BitwiseOr cc0, cc3\n"
                                             "%1 = BitwiseExclusiveOr cc1, %0\n"
                                             "r0 = Copy %1\n"},
    {"CSETP.Bits(8,5)=10.Bits(45,2)=0 P0, P1, P2", "%0 = BitwiseNot cc0\n"
                                                   "%1 = BitwiseAnd cc0, p2\n"
                                                   "%2 = BitwiseAnd %0, p2\n"
                                                   "p0 = Copy %1\n"
                                                   "p1 = Copy %2\n"},
    {"CSETP.Bits(8,5)=12.Bits(45,2)=2 P0, P1, !P2", "%0 = BitwiseNot cc1\n"
                                                    "%1 = BitwiseOr cc3, cc0\n"
                                                    "%2 = BitwiseExclusiveOr %0, %1\n"
                                                    "%3 = BitwiseNot %2\n"
                                                    "%4 = BitwiseNot p2\n"
                                                    "%5 = BitwiseExclusiveOr %2, %4\n"
                                                    "%6 = BitwiseExclusiveOr %3, %4\n"
                                                    "p0 = Copy %5\n"
                                                    "p1 = Copy %6\n"},

};

// In the expected listings of BFE and BFI the control operand is split into two bytes: the low
// byte is the start bit and the next one the size. The immediate 2056 is 0x0808, so start 8 and
// size 8.
TEST(BitfieldThreads, EmitsItsOperations)
{
    for (const InstructionCase &test : Cases) {
        ExpectInstructionEmits(test);
    }
}

// Codes 24-29 are not modelled: CSET takes them as the constant true, like code 15.
TEST(BitfieldThreads, UnmodelledConditionsHold)
{
    for (int code = 24; code <= 29; code++) {
        SCOPED_TRACE(code);
        // Bits(45,2)=3 leaves the predicate out of the result, so a bare copy of -1 is expected.
        // The text is a temporary string that lives until the end of this full expression, which
        // keeps the pointer from c_str() valid during the call; building the case in an earlier
        // statement would not.
        ExpectInstructionEmits(
            {("CSET.Bits(45,2)=3.Bits(8,5)=" + std::to_string(code) + " R0, PT").c_str(),
             "r0 = Copy -1\n"});
    }
}

// The flags come from an integer add of R0 and R1; the test turns them into a mask.
template <int Code>
std::vector<Outputs> CsetModel(const Inputs &r)
{
    // Unsigned addition wraps modulo 2^32, so the sum is well defined for every row and the flags
    // can be worked out from it afterwards.
    const uint32_t sum = r[0] + r[1];
    // A wrapped sum is smaller than either operand: 1 + 0xFFFFFFFF gives 0, and 0 < 1 means carry.
    const bool carry = sum < r[0];
    // Signed overflow needs operands of equal sign and a sum of the other sign; bit 31 of the
    // expression holds exactly that. For 0x7FFFFFFF + 1 the left part is 0x80000001 and the right
    // part 0xFFFFFFFF, so the shift leaves 1.
    const bool overflow = ((~(r[0] ^ r[1]) & (r[0] ^ sum)) >> 31) != 0;
    const bool holds = Condition(Code, sum == 0, static_cast<int32_t>(sum) < 0, carry, overflow);
    // True is a word of all ones, the same value as the -1 in the emitted listings.
    return {Word(holds ? 0xFFFFFFFF : 0)};
}

// Appends one run case per condition code. The model gets nothing but the row's words, so the code
// has to be fixed at compile time: each case points at its own instance of CsetModel.
template <int... Codes>
void AddCsetCases(std::vector<RunCase> &list, std::integer_sequence<int, Codes...>)
{
    // The cases keep pointers into these strings, so the array is static and outlives the call.
    // The lookup texts[Codes] below relies on the sequence being 0, 1, 2 and so on; a sequence
    // with another start or order would pair codes with the wrong text. The sum itself is not
    // used, just the flags that the add leaves for CSET.
    static const std::string texts[] = {"IADD.WriteCC RZ, R0, R1\nCSET.Bits(45,2)=3.Bits(8,5)=" +
                                        std::to_string(Codes) + " R8, PT" ...};
    // The rows reach different flag sets: zero alone; zero with carry; sign with overflow; zero
    // with carry and overflow (0x80000000 twice); no flag at all (5 + 3); and sign alone, since
    // 0xFFFFFFF0 + 4 = 0xFFFFFFF4 does not wrap.
    const std::vector<Inputs> rows = {{0, 0},          {1, 0xFFFFFFFF},
                                      {0x7FFFFFFF, 1}, {0x80000000, 0x80000000},
                                      {5, 3},          {0xFFFFFFF0, 4}};
    (list.push_back({texts[Codes].c_str(), &CsetModel<Codes>, rows}), ...);
}

// The order of the list matters, because ModelsGiveHandValues picks cases by index: 0 to 7 are the
// bitfield cases and 8 + code is the CSET case of that code. A case inserted in front of another
// shifts these indices.
const std::vector<RunCase> &RunCases()
{
    // Built once, on the first call; later calls return a reference to the same list.
    static const std::vector<RunCase> cases = [] {
        // Columns are the value, the control word and the base for BFI. The control words cover a
        // field inside the word (0x0808, 0x0804), one that starts at bit 31 and with size 16 runs
        // past the top (0x101F), and the full word (0x2000: start 0, size 32).
        const std::vector<Inputs> words = {{0, 0x0808, 0xFFFFFFFF},
                                           {0x12345678, 0x0804, 0xAAAAAAAA},
                                           {0x80000000, 0x101F, 0},
                                           {0xF0F0F0F0, 0x2000, 0x55}};
        std::vector<RunCase> list = {
            {"BFE R8, R0, R1",
             [](const Inputs &r) -> std::vector<Outputs> {
                 // The shift binds tighter than the mask, so this reads byte 1 of the control
                 // word. For 0x12345678 with 0x0804 the field is eight bits from bit 4: 0x67.
                 return {Word(BitfieldExtract(r[0], r[1] & 0xFF, r[1] >> 8 & 0xFF, false))};
             },
             words},
            {"BFE.Signed R8, R0, R1",
             [](const Inputs &r) -> std::vector<Outputs> {
                 return {Word(BitfieldExtract(r[0], r[1] & 0xFF, r[1] >> 8 & 0xFF, true))};
             },
             words},
            {"BFE.Brev R8, R0, R1",
             [](const Inputs &r) -> std::vector<Outputs> {
                 // The word is reversed before the field is cut out, so the start counts from the
                 // top bit of the source. With 0x12345678 and 0x0804, the reversed word is
                 // 0x1E6A2C48 and the result 0xC4.
                 return {
                     Word(BitfieldExtract(BitReverse(r[0]), r[1] & 0xFF, r[1] >> 8 & 0xFF, false))};
             },
             words},
            {"BFI R8, R0, R1, R2",
             [](const Inputs &r) -> std::vector<Outputs> {
                 // The base comes first and the inserted value second, although the instruction
                 // names them the other way round. In the second row the low eight bits of
                 // 0x12345678, 0x78, replace bits 4 to 11 of 0xAAAAAAAA: 0xAAAAA78A.
                 return {Word(BitfieldInsert(r[2], r[0], r[1] & 0xFF, r[1] >> 8 & 0xFF))};
             },
             words},
            {"FLO R8, R0",
             [](const Inputs &r) -> std::vector<Outputs> {
                 return {Word(FindMostSignificant(r[0], false))};
             },
             words},
            {"FLO.Signed R8, R0",
             [](const Inputs &r) -> std::vector<Outputs> {
                 // For a negative word the signed search looks for the highest zero bit instead of
                 // the highest one: 0xF0F0F0F0 gives 27, where the unsigned search gives 31.
                 return {Word(FindMostSignificant(r[0], true))};
             },
             words},
            {"FLO.Sh R8, R0",
             [](const Inputs &r) -> std::vector<Outputs> {
                 const uint32_t msb = FindMostSignificant(r[0], false);
                 // Counts from the top instead of from bit 0: 0x12345678 has its highest set bit
                 // at 28, so the result is 3. The "nothing found" value must pass unchanged, as 31
                 // - 0xFFFFFFFF would wrap to 32.
                 return {Word(msb == 0xFFFFFFFF ? msb : 31 - msb)};
             },
             words},
            {"POPC.NegB R8, R0",
             [](const Inputs &r) -> std::vector<Outputs> {
                 // Inverting first makes this a count of the zero bits: 32 for the word 0 and 31
                 // for 0x80000000.
                 return {Word(static_cast<uint32_t>(std::popcount(~r[0])))};
             },
             words},
        };
        // Codes 0 to 31 go in after the eight cases above, which puts the case for code 0 at index
        // 8.
        AddCsetCases(list, std::make_integer_sequence<int, 32>());
        return list;
    }();
    return cases;
}

// Each run case on the Vulkan device, over its rows, against its model.
TEST(BitfieldThreads, RunCasesGiveTheModelsResultsOnTheDevice)
{
    ExpectDeviceAccepts(RunCases());
}

TEST(BitfieldThreads, RunCasesComputeTheSameWithAndWithoutTheOptimiserAndDebugMode)
{
    ExpectEveryTranslationAlike(RunCases());
}

// Each run case through the translator's GLSL, compiled by glslang, against its SPIR-V.
TEST(BitfieldThreads, RunCasesGiveTheSameResultsThroughGlsl)
{
    ExpectGlslRunsMatchSpirvRuns(RunCases());
}

TEST(BitfieldThreads, RunCasesEmitTheirInstructionAlone)
{
    for (const RunCase &test : RunCases()) {
        SCOPED_TRACE(test.Instruction);
        // The CSET texts already hold two lines, the add and the test, so that the flags are
        // written before they are read.
        EmittedShader emitted(std::string(test.Instruction) + "\nEXIT\n");
        EXPECT_THAT(emitted.Violations(), ::testing::IsEmpty());
        // A case without rows would give the comparisons over rows nothing to check.
        EXPECT_FALSE(test.Rows.empty());
    }
}

TEST(BitfieldThreads, ModelsGiveHandValues)
{
    // The reference functions are checked against fixed numbers first, since the models above are
    // built from them and an error there would shift the expected results.
    EXPECT_EQ(BitfieldExtract(0x0000AB00, 8, 8, false), 0xABu);
    // The top bit of the field 0xAB is set, so the signed form fills the upper 24 bits with ones.
    EXPECT_EQ(BitfieldExtract(0x0000AB00, 8, 8, true), 0xFFFFFFABu);
    // Start 28 and size 8 reach past bit 31; just the four bits that exist are returned.
    EXPECT_EQ(BitfieldExtract(0xFFFFFFFF, 28, 8, false), 0xFu);
    // A field of size 0 gives 0, whatever the word holds.
    EXPECT_EQ(BitfieldExtract(0x12345678, 4, 0, false), 0u);
    EXPECT_EQ(BitfieldInsert(0xFFFFFFFF, 0, 8, 8), 0xFFFF00FFu);
    EXPECT_EQ(BitReverse(1), 0x80000000u);
    EXPECT_EQ(FindMostSignificant(0x00010000, false), 16u);
    EXPECT_EQ(FindMostSignificant(0, false), 0xFFFFFFFFu);
    EXPECT_EQ(FindMostSignificant(0xFFFFFFFF, true), 0xFFFFFFFFu);
    // The upper sixteen ones repeat the sign, so the highest bit that differs from it is bit 15.
    EXPECT_EQ(FindMostSignificant(0xFFFF0000, true), 15u);
    const std::vector<RunCase> &cases = RunCases();
    // Index 6 is FLO.Sh: the set bit is at 16, and 31 - 16 = 15.
    EXPECT_TRUE(Accepts(cases[6].Reference, {0x00010000}, Word(15), false));
    // Index 7 is POPC.NegB: all ones become all zeros, so nothing is counted.
    EXPECT_TRUE(Accepts(cases[7].Reference, {0xFFFFFFFF}, Word(0), false));
    // After 0x7FFFFFFF + 1: sign and overflow set, so "less" (N xor V) does not hold.
    EXPECT_TRUE(Accepts(cases[8 + 9].Reference, {0x7FFFFFFF, 1}, Word(0), false));
    EXPECT_TRUE(Accepts(cases[8 + 22].Reference, {1, 0xFFFFFFFF}, Word(0xFFFFFFFF), false));
    // Code 10 tests the zero flag, and 1 + 0xFFFFFFFF wraps to 0, so it holds.
    EXPECT_TRUE(Accepts(cases[8 + 10].Reference, {1, 0xFFFFFFFF}, Word(0xFFFFFFFF), false));
    // 5 + 3 sets no flag at all, yet code 25 still holds, since it counts as constant true.
    EXPECT_TRUE(Accepts(cases[8 + 25].Reference, {5, 3}, Word(0xFFFFFFFF), false));
}

} // namespace
