// The integer, logic, move, shift, multifunction, video and warp emitters on assembled
// instructions: the IR of each modifier, the host subgroup sizes of the lane masks and votes,
// the warnings of the encodings that are not supported, all 256 LOP3 tables, and the reference
// models of the run tables against hand values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"
#include "Corvane.Graphics.Shader/Instructions/Lop3Expression.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "tests/translator/support/emitted_shader.h"
#include "tests/translator/support/integer_reference.h"
#include "tests/translator/support/ir_evaluator.h"

// The names of this file, apart from those of the other test files of its batch.
namespace integer_emitters_test
{

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;
using IntermediateRepresentation::Instruction;
using ::testing::IsEmpty;

// One row of the tables below: an instruction, the setting it is translated in, and the exact IR
// and warnings it must give. The rows are aggregates filled by position, so a change in the order
// of the fields must be made in every row as well.
struct EmitCase {
    const char *Name;
    // The same encoding can give different IR per stage: S2R 0x1D is a constant for geometry, an
    // input load and a shift for tessellation control, and 0 for compute.
    ShaderStage Stage;
    // Guest code sees groups of 32 lanes. With 64 or 128 here, the lane masks, lane ids and votes
    // need extra IR to find the guest's own 32 lanes within the host subgroup.
    int HostSubgroupSize;
    const char *Source;
    // The whole dump, compared as text: temporaries are numbered in the order they are made, so an
    // added, dropped or reordered operation changes the lines after it. MarkLabel opens each dump,
    // and Return comes from the EXIT that is appended to the source.
    const char *Ir;
    // The full list in order. An empty list asserts that the instruction gives no warning at all.
    std::vector<std::string> Messages;
};

// Emits the instruction followed by EXIT and checks its IR, the warnings given to the
// accessor, and sound def-use links before and after SSA.
void ExpectEmits(const EmitCase &test)
{
    // Names the row in each failure below, as the expectations themselves are shared by all the
    // tables.
    SCOPED_TRACE(std::string(test.Name) + ": " + test.Source);
    EmissionSetup setup;
    setup.Stage = test.Stage;
    setup.HostSubgroupSize = test.HostSubgroupSize;
    // The EXIT ends the program, which is where the Return that closes each expected dump comes
    // from.
    EmittedShader emitted(std::string(test.Source) + "\nEXIT\n", setup);
    // Taken before the SSA step below, since the tables describe the IR as the emitter leaves it,
    // with registers, predicates and flags still named.
    EXPECT_EQ(emitted.Dump(), test.Ir);
    EXPECT_EQ(emitted.Accessor.Messages, test.Messages);
    EXPECT_THAT(emitted.Violations(), IsEmpty());
    // Called for its effect, with the returned text dropped: the violations checked on the next
    // line belong to the SSA form, so this call has to come first.
    emitted.SsaDump();
    EXPECT_THAT(emitted.SsaViolations, IsEmpty());
}

// In the dumps cc0 is zero, cc1 sign, cc2 carry and cc3 overflow. A sum has carried when it is
// below its first addend as unsigned: 0xFFFFFFFF + 1 gives 0. With .X, a sum equal to the first
// addend has also carried if cc2 was set, as adding 0xFFFFFFFF and then 1 leads back to the same
// value. Overflow is the sign bit of (sum ^ a) & ~(a ^ b). These flags read the source registers
// again, so the copy into the destination comes after them; otherwise a destination that is also a
// source would spoil them.
const EmitCase ArithmeticCases[] = {
    {"IADD.X.CC carries in and out, the zero flag chained",
     ShaderStage::Compute,
     32,
     "IADD.X.WriteCC R0, R1, R2",
     "MarkLabel L0\n"
     "%0 = Add r1, r2\n"
     "%1 = BitwiseAnd cc2, 1\n"
     "%2 = Add %0, %1\n"
     "%3 = CompareEqual %2, r1\n"
     "%4 = BitwiseAnd %3, cc2\n"
     "%5 = CompareLessU32 %2, r1\n"
     "%6 = BitwiseOr %4, %5\n"
     "cc2 = Copy %6\n"
     "%7 = BitwiseExclusiveOr %2, r1\n"
     "%8 = BitwiseExclusiveOr r1, r2\n"
     "%9 = BitwiseNot %8\n"
     "%10 = BitwiseAnd %7, %9\n"
     "%11 = CompareLess %10, 0\n"
     "cc3 = Copy %11\n"
     "%12 = CompareEqual %2, 0\n"
     "%13 = BitwiseAnd %12, cc0\n"
     "cc0 = Copy %13\n"
     "%14 = CompareLess %2, 0\n"
     "cc1 = Copy %14\n"
     "r0 = Copy %2\n"
     "Return\n",
     {}},
    {"IADD.CC into RZ writes the four flags and no register",
     ShaderStage::Compute,
     32,
     "IADD.WriteCC RZ, R1, R2",
     "MarkLabel L0\n"
     "%0 = Add r1, r2\n"
     "%1 = CompareLessU32 %0, r1\n"
     "cc2 = Copy %1\n"
     "%2 = BitwiseExclusiveOr %0, r1\n"
     "%3 = BitwiseExclusiveOr r1, r2\n"
     "%4 = BitwiseNot %3\n"
     "%5 = BitwiseAnd %2, %4\n"
     "%6 = CompareLess %5, 0\n"
     "cc3 = Copy %6\n"
     "%7 = CompareEqual %0, 0\n"
     "cc0 = Copy %7\n"
     "%8 = CompareLess %0, 0\n"
     "cc1 = Copy %8\n"
     "Return\n",
     {}},
    {"IADD mode 3 neither negates nor adds one",
     ShaderStage::Compute,
     32,
     "IADD.Bits(48,2)=3 R0, R1, R2",
     "MarkLabel L0\n"
     "%0 = Add r1, r2\n"
     "r0 = Copy %0\n"
     "Return\n",
     {}},
    {"IADD3 with selector 3 warns and adds the whole word",
     ShaderStage::Compute,
     32,
     "IADD3.Bits(35,2)=3.Bits(37,2)=1.NegB R0, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = Negate r2\n"
     "%1 = Add r1, %0\n"
     "%2 = ShiftRightU32 %1, 16\n"
     "%3 = Add %2, r3\n"
     "r0 = Copy %3\n"
     "Return\n",
     {"Iadd3 has invalid component selection 3."}},
    {"IMUL.HI signed by unsigned corrects the unsigned high word",
     ShaderStage::Compute,
     32,
     "IMUL.Hilo.ASigned R0, R1, R2",
     "MarkLabel L0\n"
     "%0 = MultiplyHighU32 r1, r2\n"
     "%1 = ShiftRightS32 r1, 31\n"
     "%2 = Multiply r2, %1\n"
     "%3 = Add %0, %2\n"
     "r0 = Copy %3\n"
     "Return\n",
     {}},
    {"IMAD negating C",
     ShaderStage::Compute,
     32,
     "IMAD.Bits(51,2)=1 R0, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = Negate r3\n"
     "%1 = Multiply r1, r2\n"
     "%2 = Add %1, %0\n"
     "r0 = Copy %2\n"
     "Return\n",
     {}},
    {"IMAD32I adds its own destination",
     ShaderStage::Compute,
     32,
     "IMAD32I R0, R1, 0x10",
     "MarkLabel L0\n"
     "%0 = Multiply r1, 16\n"
     "%1 = Add %0, r0\n"
     "r0 = Copy %1\n"
     "Return\n",
     {}},
    {"ISCADD.CC negating B",
     ShaderStage::Compute,
     32,
     "ISCADD.Bits(39,5)=5.Bits(48,2)=1.WriteCC R0, R1, R2",
     "MarkLabel L0\n"
     "%0 = ShiftLeft r1, 5\n"
     "%1 = Negate r2\n"
     "%2 = Add %0, %1\n"
     "%3 = CompareLessU32 %2, %0\n"
     "cc2 = Copy %3\n"
     "%4 = BitwiseExclusiveOr %2, %0\n"
     "%5 = BitwiseExclusiveOr %0, %1\n"
     "%6 = BitwiseNot %5\n"
     "%7 = BitwiseAnd %4, %6\n"
     "%8 = CompareLess %7, 0\n"
     "cc3 = Copy %8\n"
     "%9 = CompareEqual %2, 0\n"
     "cc0 = Copy %9\n"
     "%10 = CompareLess %2, 0\n"
     "cc1 = Copy %10\n"
     "r0 = Copy %2\n"
     "Return\n",
     {}},
    {"LEA.HI with shift 0 adds C and B",
     ShaderStage::Compute,
     32,
     "LEA.HI R0, PT, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = ShiftLeft r1, 0\n"
     "%1 = ShiftLeft r3, 0\n"
     "%2 = BitwiseOr 0, %1\n"
     "%3 = Add %2, r2\n"
     "r0 = Copy %3\n"
     "Return\n",
     {}},
    {"LEA.HI negated takes the high word of the 64-bit negation",
     ShaderStage::Compute,
     32,
     "LEA.HI.NegA.Bits(28,5)=4 R0, PT, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = ShiftLeft r1, 4\n"
     "%1 = ShiftRightU32 r1, 28\n"
     "%2 = ShiftLeft r3, 4\n"
     "%3 = BitwiseOr %1, %2\n"
     "%4 = BitwiseNot %0\n"
     "%5 = BitwiseNot %3\n"
     "%6 = Add %4, 1\n"
     "%7 = CompareLessU32 %6, %4\n"
     "%8 = Negate %7\n"
     "%9 = Add %5, %8\n"
     "%10 = Add %9, r2\n"
     "r0 = Copy %10\n"
     "Return\n",
     {}},
    {"XMAD.CSFU subtracts the signs of the halves",
     ShaderStage::Compute,
     32,
     "XMAD.Bits(50,3)=3.ASigned.BSigned.HiloB R0, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = BitfieldExtractS32 r1, 0, 16\n"
     "%1 = ShiftRightS32 r2, 16\n"
     "%2 = Multiply %0, %1\n"
     "%3 = ShiftRightU32 %0, 31\n"
     "%4 = ShiftLeft %3, 16\n"
     "%5 = ShiftRightU32 %1, 31\n"
     "%6 = ShiftLeft %5, 16\n"
     "%7 = Add %4, %6\n"
     "%8 = Subtract r3, %7\n"
     "%9 = Add %2, %8\n"
     "r0 = Copy %9\n"
     "Return\n",
     {}},
    {"XMAD.X.CC.MRG: flags of the unmerged sum",
     ShaderStage::Compute,
     32,
     "XMAD.Mrg.X.WriteCC R0, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = BitwiseAnd r1, 65535\n"
     "%1 = BitwiseAnd r2, 65535\n"
     "%2 = Multiply %0, %1\n"
     "%3 = Add %2, r3\n"
     "%4 = BitwiseAnd cc2, 1\n"
     "%5 = Add %3, %4\n"
     "%6 = CompareEqual %5, %2\n"
     "%7 = BitwiseAnd %6, cc2\n"
     "%8 = CompareLessU32 %5, %2\n"
     "%9 = BitwiseOr %7, %8\n"
     "cc2 = Copy %9\n"
     "%10 = BitwiseExclusiveOr %5, %2\n"
     "%11 = BitwiseExclusiveOr %2, r3\n"
     "%12 = BitwiseNot %11\n"
     "%13 = BitwiseAnd %10, %12\n"
     "%14 = CompareLess %13, 0\n"
     "cc3 = Copy %14\n"
     "%15 = CompareEqual %5, 0\n"
     "%16 = BitwiseAnd %15, cc0\n"
     "cc0 = Copy %16\n"
     "%17 = CompareLess %5, 0\n"
     "cc1 = Copy %17\n"
     "%18 = BitwiseAnd %5, 65535\n"
     "%19 = ShiftLeft r2, 16\n"
     "%20 = BitwiseOr %18, %19\n"
     "r0 = Copy %20\n"
     "Return\n",
     {}},
    {"XMAD mode 5 warns and writes nothing",
     ShaderStage::Compute,
     32,
     "XMAD.Bits(50,3)=5 R0, R1, R2, R3",
     "MarkLabel L0\n"
     "Return\n",
     {"Invalid XMAD mode \"5\"."}},
};

// A true condition is -1 and a false one 0, so BitwiseNot negates it, and combining with PT
// appears as an AND with -1. Both results are combined with the source predicate separately: if
// that is false under AND, P0 and P1 are both false and not opposites. The .X forms compare the
// high words of a wider value: equal high words leave the answer to the flags, so less-or-equal
// then needs cc0 set or cc2 clear. In the flag-writing rows here the register copy precedes the
// flags, which test the computed value and not the register.
const EmitCase ComparisonAndLogicCases[] = {
    {"ICMP always true selects A without reading C",
     ShaderStage::Compute,
     32,
     "ICMP.Bits(49,3)=7 R0, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = ConditionalSelect -1, r1, r2\n"
     "r0 = Copy %0\n"
     "Return\n",
     {}},
    {"ICMP compares C with zero",
     ShaderStage::Compute,
     32,
     "ICMP.Bits(49,3)=3.Signed R0, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = CompareLessOrEqual r3, 0\n"
     "%1 = ConditionalSelect %0, r1, r2\n"
     "r0 = Copy %1\n"
     "Return\n",
     {}},
    {"ISETP writes the comparison and its negation",
     ShaderStage::Compute,
     32,
     "ISETP.Bits(49,3)=1.Signed P0, P1, R1, R2, PT",
     "MarkLabel L0\n"
     "%0 = CompareLess r1, r2\n"
     "%1 = BitwiseNot %0\n"
     "%2 = BitwiseAnd %0, -1\n"
     "p0 = Copy %2\n"
     "%3 = BitwiseAnd %1, -1\n"
     "p1 = Copy %3\n"
     "Return\n",
     {}},
    {"ISETP into PT computes but drops the write",
     ShaderStage::Compute,
     32,
     "ISETP.Bits(49,3)=1 P0, PT, R1, R2, !P3",
     "MarkLabel L0\n"
     "%0 = CompareLessU32 r1, r2\n"
     "%1 = BitwiseNot %0\n"
     "%2 = BitwiseNot p3\n"
     "%3 = BitwiseAnd %0, %2\n"
     "p0 = Copy %3\n"
     "%4 = BitwiseAnd %1, %2\n"
     "Return\n",
     {}},
    {"ISETP.X not-equal takes the zero flag",
     ShaderStage::Compute,
     32,
     "ISETP.X.Bits(49,3)=5 P0, P1, R1, R2, PT",
     "MarkLabel L0\n"
     "%0 = CompareNotEqual r1, r2\n"
     "%1 = BitwiseNot cc0\n"
     "%2 = BitwiseOr %0, %1\n"
     "%3 = BitwiseNot %2\n"
     "%4 = BitwiseAnd %2, -1\n"
     "p0 = Copy %4\n"
     "%5 = BitwiseAnd %3, -1\n"
     "p1 = Copy %5\n"
     "Return\n",
     {}},
    {"ISETP.X less-or-equal takes zero and carry",
     ShaderStage::Compute,
     32,
     "ISETP.X.Bits(49,3)=3.Signed P0, P1, R1, R2, PT",
     "MarkLabel L0\n"
     "%0 = CompareLess r1, r2\n"
     "%1 = CompareEqual r1, r2\n"
     "%2 = BitwiseNot cc2\n"
     "%3 = BitwiseOr cc0, %2\n"
     "%4 = BitwiseAnd %1, %3\n"
     "%5 = BitwiseOr %0, %4\n"
     "%6 = BitwiseNot %5\n"
     "%7 = BitwiseAnd %5, -1\n"
     "p0 = Copy %7\n"
     "%8 = BitwiseAnd %6, -1\n"
     "p1 = Copy %8\n"
     "Return\n",
     {}},
    {"ISET.BF writes 1.0 and float flags",
     ShaderStage::Compute,
     32,
     "ISET.BVal.WriteCC.Bits(49,3)=2 R0, R1, R2, PT",
     "MarkLabel L0\n"
     "%0 = CompareEqual r1, r2\n"
     "%1 = BitwiseAnd %0, -1\n"
     "%2 = ConditionalSelect %1, 0x3F800000, 0\n"
     "r0 = Copy %2\n"
     "%3 = CompareEqual.FP32 %2, 0\n"
     "cc0 = Copy %3\n"
     "%4 = CompareLess.FP32 %2, 0\n"
     "cc1 = Copy %4\n"
     "Return\n",
     {}},
    {"ISET.X.CC with XOR of a predicate",
     ShaderStage::Compute,
     32,
     "ISET.X.WriteCC.Bits(49,3)=2.Bits(45,2)=2 R0, R1, R2, P1",
     "MarkLabel L0\n"
     "%0 = CompareEqual r1, r2\n"
     "%1 = BitwiseAnd %0, cc0\n"
     "%2 = BitwiseExclusiveOr %1, p1\n"
     "r0 = Copy %2\n"
     "%3 = CompareEqual %2, 0\n"
     "%4 = BitwiseAnd %3, cc0\n"
     "cc0 = Copy %4\n"
     "%5 = CompareLess %2, 0\n"
     "cc1 = Copy %5\n"
     "Return\n",
     {}},
    {"LOP pass of NOT B with the zero predicate",
     ShaderStage::Compute,
     32,
     "LOP.Bits(41,2)=3.NegB.Bits(44,2)=2 R0, P0, R1, R2",
     "MarkLabel L0\n"
     "%0 = BitwiseNot r2\n"
     "%1 = CompareEqual %0, 0\n"
     "p0 = Copy %1\n"
     "r0 = Copy %0\n"
     "Return\n",
     {}},
    {"LOP.X.CC chains the zero flag",
     ShaderStage::Compute,
     32,
     "LOP.X.WriteCC R0, PT, R1, R2",
     "MarkLabel L0\n"
     "%0 = BitwiseAnd r1, r2\n"
     "r0 = Copy %0\n"
     "%1 = CompareEqual %0, 0\n"
     "%2 = BitwiseAnd %1, cc0\n"
     "cc0 = Copy %2\n"
     "%3 = CompareLess %0, 0\n"
     "cc1 = Copy %3\n"
     "Return\n",
     {}},
    {"LOP3 0xF0 is A with nothing appended",
     ShaderStage::Compute,
     32,
     "LOP3.Bits(28,8)=0xF0 R0, PT, R1, R2, R3",
     "MarkLabel L0\n"
     "r0 = Copy r1\n"
     "Return\n",
     {}},
    {"LOP3 0xCC is B",
     ShaderStage::Compute,
     32,
     "LOP3.Bits(28,8)=0xCC R0, PT, R1, R2, R3",
     "MarkLabel L0\n"
     "r0 = Copy r2\n"
     "Return\n",
     {}},
    {"LOP3 0x0F is NOT A",
     ShaderStage::Compute,
     32,
     "LOP3.Bits(28,8)=0x0F R0, PT, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = BitwiseNot r1\n"
     "r0 = Copy %0\n"
     "Return\n",
     {}},
    {"LOP3 0xAC is 0xCA with B and C swapped, and the non-zero predicate",
     ShaderStage::Compute,
     32,
     "LOP3.Bits(28,8)=0xAC.Bits(36,2)=3 R0, P2, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = BitwiseAnd r1, r3\n"
     "%1 = BitwiseNot r1\n"
     "%2 = BitwiseAnd %1, r2\n"
     "%3 = BitwiseOr %0, %2\n"
     "%4 = CompareNotEqual %3, 0\n"
     "p2 = Copy %4\n"
     "r0 = Copy %3\n"
     "Return\n",
     {}},
    {"LOP3 immediate form",
     ShaderStage::Compute,
     32,
     "LOP3.Bits(48,8)=0x96 R0, R1, 0x55, R3",
     "MarkLabel L0\n"
     "%0 = BitwiseExclusiveOr 85, r3\n"
     "%1 = BitwiseExclusiveOr r1, %0\n"
     "r0 = Copy %1\n"
     "Return\n",
     {}},
    {"IMNMX selects by the inverted predicate",
     ShaderStage::Compute,
     32,
     "IMNMX.WriteCC R0, R1, R2, !P3",
     "MarkLabel L0\n"
     "%0 = BitwiseNot p3\n"
     "%1 = MinimumU32 r1, r2\n"
     "%2 = MaximumU32 r1, r2\n"
     "%3 = ConditionalSelect %0, %1, %2\n"
     "r0 = Copy %3\n"
     "%4 = CompareEqual %3, 0\n"
     "cc0 = Copy %4\n"
     "%5 = CompareLess %3, 0\n"
     "cc1 = Copy %5\n"
     "Return\n",
     {}},
};

// Shifts of 32 or more are replaced by a select: SHL by 32 fails the comparison with 32 and gives
// 0, and a signed SHR gives the sign. SHF selects its source at shift 0, because its other half
// would be shifted by 32 - 0. On 64 lanes, bit 5 of the lane number picks the mask word: lane 40
// uses word 1 and has guest lane id 40 & 31 = 8. On 128, lane 70 uses word 70 >> 5 = 2. R2P with
// mask 5 replaces p0 and p2, and each other predicate selects its old value.
const EmitCase MoveShiftAndMultifunctionCases[] = {
    {"MOV immediate is zero-extended",
     ShaderStage::Compute,
     32,
     "MOV R0, 0xFFFFF",
     "MarkLabel L0\n"
     "r0 = Copy 0xFFFFF\n"
     "Return\n",
     {}},
    {"SEL immediate is sign-extended",
     ShaderStage::Compute,
     32,
     "SEL R0, R1, 0xFFFFF, P1",
     "MarkLabel L0\n"
     "%0 = ConditionalSelect p1, r1, -1\n"
     "r0 = Copy %0\n"
     "Return\n",
     {}},
    {"MOV32I",
     ShaderStage::Compute,
     32,
     "MOV32I R0, 0x12345678",
     "MarkLabel L0\n"
     "r0 = Copy 0x12345678\n"
     "Return\n",
     {}},
    {"S2R invocation info of a geometry shader on triangles",
     ShaderStage::Geometry,
     32,
     "S2R.Bits(20,8)=0x1D R0",
     "MarkLabel L0\n"
     "r0 = Copy 0x30000\n"
     "Return\n",
     {}},
    {"S2R invocation info of a tessellation control shader",
     ShaderStage::TessellationControl,
     32,
     "S2R.Bits(20,8)=0x1D R0",
     "MarkLabel L0\n"
     "%0 = Load Input 20\n"
     "%1 = ShiftLeft %0, 16\n"
     "r0 = Copy %1\n"
     "Return\n",
     {}},
    {"S2R invocation info of a compute shader",
     ShaderStage::Compute,
     32,
     "S2R.Bits(20,8)=0x1D R0",
     "MarkLabel L0\n"
     "r0 = Copy 0\n"
     "Return\n",
     {}},
    {"S2R equal mask on a subgroup of 32",
     ShaderStage::Compute,
     32,
     "S2R.Bits(20,8)=0x38 R0",
     "MarkLabel L0\n"
     "%0 = Load Input 25, 0\n"
     "r0 = Copy %0\n"
     "Return\n",
     {}},
    {"S2R less mask on a subgroup of 64",
     ShaderStage::Compute,
     64,
     "S2R.Bits(20,8)=0x39 R0",
     "MarkLabel L0\n"
     "%0 = Load Input 28\n"
     "%1 = Load Input 30, 0\n"
     "%2 = Load Input 30, 1\n"
     "%3 = BitwiseAnd %0, 32\n"
     "%4 = ConditionalSelect %3, %2, %1\n"
     "r0 = Copy %4\n"
     "Return\n",
     {}},
    {"S2R greater-or-equal mask on a subgroup of 128",
     ShaderStage::Compute,
     128,
     "S2R.Bits(20,8)=0x3C R0",
     "MarkLabel L0\n"
     "%0 = Load Input 28\n"
     "%1 = ShiftRightU32 %0, 5\n"
     "%2 = Load Input 26, 0\n"
     "%3 = CompareEqual %1, 1\n"
     "%4 = Load Input 26, 1\n"
     "%5 = ConditionalSelect %3, %4, %2\n"
     "%6 = CompareEqual %1, 2\n"
     "%7 = Load Input 26, 2\n"
     "%8 = ConditionalSelect %6, %7, %5\n"
     "%9 = CompareEqual %1, 3\n"
     "%10 = Load Input 26, 3\n"
     "%11 = ConditionalSelect %9, %10, %8\n"
     "r0 = Copy %11\n"
     "Return\n",
     {}},
    {"S2R lane id on a subgroup of 64",
     ShaderStage::Compute,
     64,
     "S2R.Bits(20,8)=0x00 R0",
     "MarkLabel L0\n"
     "%0 = Load Input 28\n"
     "%1 = BitwiseAnd %0, 31\n"
     "r0 = Copy %1\n"
     "Return\n",
     {}},
    {"S2R packed thread id",
     ShaderStage::Compute,
     32,
     "S2R.Bits(20,8)=0x20 R0",
     "MarkLabel L0\n"
     "%0 = Load Input 35, 0\n"
     "%1 = Load Input 35, 1\n"
     "%2 = Load Input 35, 2\n"
     "%3 = ShiftLeft %1, 16\n"
     "%4 = ShiftLeft %2, 26\n"
     "%5 = BitwiseOr %3, %4\n"
     "%6 = BitwiseOr %0, %5\n"
     "r0 = Copy %6\n"
     "Return\n",
     {}},
    {"S2R thread kill of a fragment shader",
     ShaderStage::Fragment,
     32,
     "S2R.Bits(20,8)=0x13 R0",
     "MarkLabel L0\n"
     "%0 = Load Input 36\n"
     "r0 = Copy %0\n"
     "Return\n",
     {}},
    {"S2R thread kill elsewhere",
     ShaderStage::Compute,
     32,
     "S2R.Bits(20,8)=0x13 R0",
     "MarkLabel L0\n"
     "r0 = Copy 0\n"
     "Return\n",
     {}},
    {"S2R workgroup id y",
     ShaderStage::Compute,
     32,
     "S2R.Bits(20,8)=0x26 R0",
     "MarkLabel L0\n"
     "%0 = Load Input 6, 1\n"
     "r0 = Copy %0\n"
     "Return\n",
     {}},
    {"S2R of an unnamed register is 0",
     ShaderStage::Compute,
     32,
     "S2R.Bits(20,8)=0x50 R0",
     "MarkLabel L0\n"
     "r0 = Copy 0\n"
     "Return\n",
     {}},
    {"R2P of byte 1 under a mask",
     ShaderStage::Compute,
     32,
     "R2P.Bits(41,2)=1 R1, 0x05",
     "MarkLabel L0\n"
     "%0 = BitwiseAnd 5, 1\n"
     "%1 = CompareNotEqual %0, 0\n"
     "%2 = BitwiseAnd r1, 256\n"
     "%3 = CompareNotEqual %2, 0\n"
     "%4 = ConditionalSelect %1, %3, p0\n"
     "p0 = Copy %4\n"
     "%5 = BitwiseAnd 5, 2\n"
     "%6 = CompareNotEqual %5, 0\n"
     "%7 = BitwiseAnd r1, 512\n"
     "%8 = CompareNotEqual %7, 0\n"
     "%9 = ConditionalSelect %6, %8, p1\n"
     "p1 = Copy %9\n"
     "%10 = BitwiseAnd 5, 4\n"
     "%11 = CompareNotEqual %10, 0\n"
     "%12 = BitwiseAnd r1, 1024\n"
     "%13 = CompareNotEqual %12, 0\n"
     "%14 = ConditionalSelect %11, %13, p2\n"
     "p2 = Copy %14\n"
     "%15 = BitwiseAnd 5, 8\n"
     "%16 = CompareNotEqual %15, 0\n"
     "%17 = BitwiseAnd r1, 2048\n"
     "%18 = CompareNotEqual %17, 0\n"
     "%19 = ConditionalSelect %16, %18, p3\n"
     "p3 = Copy %19\n"
     "%20 = BitwiseAnd 5, 16\n"
     "%21 = CompareNotEqual %20, 0\n"
     "%22 = BitwiseAnd r1, 4096\n"
     "%23 = CompareNotEqual %22, 0\n"
     "%24 = ConditionalSelect %21, %23, p4\n"
     "p4 = Copy %24\n"
     "%25 = BitwiseAnd 5, 32\n"
     "%26 = CompareNotEqual %25, 0\n"
     "%27 = BitwiseAnd r1, 8192\n"
     "%28 = CompareNotEqual %27, 0\n"
     "%29 = ConditionalSelect %26, %28, p5\n"
     "p5 = Copy %29\n"
     "%30 = BitwiseAnd 5, 64\n"
     "%31 = CompareNotEqual %30, 0\n"
     "%32 = BitwiseAnd r1, 16384\n"
     "%33 = CompareNotEqual %32, 0\n"
     "%34 = ConditionalSelect %31, %33, p6\n"
     "p6 = Copy %34\n"
     "Return\n",
     {}},
    {"P2R.CC packs the flags into byte 2",
     ShaderStage::Compute,
     32,
     "P2R.Ccpr.Bits(41,2)=2 R0, R1, 0xF",
     "MarkLabel L0\n"
     "%0 = BitwiseAnd 15, 255\n"
     "%1 = ConditionalSelect cc0, 65536, 0\n"
     "%2 = BitwiseOr 0, %1\n"
     "%3 = ConditionalSelect cc1, 0x20000, 0\n"
     "%4 = BitwiseOr %2, %3\n"
     "%5 = ConditionalSelect cc2, 0x40000, 0\n"
     "%6 = BitwiseOr %4, %5\n"
     "%7 = ConditionalSelect cc3, 0x80000, 0\n"
     "%8 = BitwiseOr %6, %7\n"
     "%9 = ShiftLeft %0, 16\n"
     "%10 = BitwiseNot %9\n"
     "%11 = BitwiseAnd r1, %10\n"
     "%12 = BitwiseAnd %8, %9\n"
     "%13 = BitwiseOr %11, %12\n"
     "r0 = Copy %13\n"
     "Return\n",
     {}},
    {"SHL without wrap gives 0 from 32 on",
     ShaderStage::Compute,
     32,
     "SHL R0, R1, R2",
     "MarkLabel L0\n"
     "%0 = ShiftLeft r1, r2\n"
     "%1 = CompareLessU32 r2, 32\n"
     "%2 = ConditionalSelect %1, %0, 0\n"
     "r0 = Copy %2\n"
     "Return\n",
     {}},
    {"SHL.M takes the shift modulo 32",
     ShaderStage::Compute,
     32,
     "SHL.M R0, R1, 3",
     "MarkLabel L0\n"
     "%0 = BitwiseAnd 3, 31\n"
     "%1 = ShiftLeft r1, %0\n"
     "r0 = Copy %1\n"
     "Return\n",
     {}},
    {"SHR signed fills with the sign",
     ShaderStage::Compute,
     32,
     "SHR.Signed R0, R1, R2",
     "MarkLabel L0\n"
     "%0 = ShiftRightS32 r1, r2\n"
     "%1 = ShiftRightS32 r1, 31\n"
     "%2 = CompareLessU32 r2, 32\n"
     "%3 = ConditionalSelect %2, %0, %1\n"
     "r0 = Copy %3\n"
     "Return\n",
     {}},
    {"SHR.BREV reverses first",
     ShaderStage::Compute,
     32,
     "SHR.Brev.M R0, R1, R2",
     "MarkLabel L0\n"
     "%0 = BitfieldReverse r1\n"
     "%1 = BitwiseAnd r2, 31\n"
     "%2 = ShiftRightU32 %0, %1\n"
     "r0 = Copy %2\n"
     "Return\n",
     {}},
    {"SHF.R arithmetic 64-bit, shift 0 explicit",
     ShaderStage::Compute,
     32,
     "SHF.R.Bits(37,2)=3 R0, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = ShiftRightU32 r1, r2\n"
     "%1 = Subtract 32, r2\n"
     "%2 = ShiftLeft r3, %1\n"
     "%3 = BitwiseOr %0, %2\n"
     "%4 = Subtract r2, 32\n"
     "%5 = ShiftRightS32 r3, %4\n"
     "%6 = CompareGreaterOrEqualU32 r2, 32\n"
     "%7 = ConditionalSelect %6, %5, %3\n"
     "%8 = CompareEqual r2, 0\n"
     "%9 = ConditionalSelect %8, r1, %7\n"
     "%10 = CompareLessU32 r2, 64\n"
     "%11 = ConditionalSelect %10, %9, 0\n"
     "r0 = Copy %11\n"
     "Return\n",
     {}},
    {"SHF.L.M.CC",
     ShaderStage::Compute,
     32,
     "SHF.L.M.WriteCC R0, R1, 5, R3",
     "MarkLabel L0\n"
     "%0 = BitwiseAnd 5, 31\n"
     "%1 = ShiftLeft r3, %0\n"
     "%2 = Subtract 32, %0\n"
     "%3 = ShiftRightU32 r1, %2\n"
     "%4 = BitwiseOr %1, %3\n"
     "%5 = CompareEqual %0, 0\n"
     "%6 = ConditionalSelect %5, r3, %4\n"
     "r0 = Copy %6\n"
     "%7 = CompareEqual %6, 0\n"
     "cc0 = Copy %7\n"
     "%8 = CompareLess %6, 0\n"
     "cc1 = Copy %8\n"
     "Return\n",
     {}},
    {"MUFU RCP64H divides as doubles",
     ShaderStage::Compute,
     32,
     "MUFU.Bits(20,4)=6 R0, R1",
     "MarkLabel L0\n"
     "%0 = PackDouble2x32 0, r1\n"
     "%1 = PackDouble2x32 0, 0x3FF00000\n"
     "%2 = Divide.FP64 %1, %0\n"
     "%3 = UnpackDouble2x32 index 1 %2\n"
     "r0 = Copy %3\n"
     "Return\n",
     {}},
    {"MUFU RCP with abs, neg and saturate",
     ShaderStage::Compute,
     32,
     "MUFU.Bits(20,4)=4.AbsA.NegA.Sat R0, R1",
     "MarkLabel L0\n"
     "%0 = Absolute.FP32 r1\n"
     "%1 = Negate.FP32 %0\n"
     "%2 = Divide.FP32 0x3F800000, %1\n"
     "%3 = Clamp.FP32 %2, 0, 0x3F800000\n"
     "r0 = Copy %3\n"
     "Return\n",
     {}},
    {"MUFU operation 9 warns and writes the source",
     ShaderStage::Compute,
     32,
     "MUFU.Bits(20,4)=9 R0, R1",
     "MarkLabel L0\n"
     "r0 = Copy r1\n"
     "Return\n",
     {"Invalid MUFU operation \"9\"."}},
    {"RRO only applies abs and neg",
     ShaderStage::Compute,
     32,
     "RRO.AbsB.NegB R0, R1",
     "MarkLabel L0\n"
     "%0 = Absolute.FP32 r1\n"
     "%1 = Negate.FP32 %0\n"
     "r0 = Copy %1\n"
     "Return\n",
     {}},
    {"RRO immediate",
     ShaderStage::Compute,
     32,
     "RRO R0, 2.0",
     "MarkLabel L0\n"
     "r0 = Copy 0x40000000\n"
     "Return\n",
     {}},
    {"PSET.BF of three inverted predicates",
     ShaderStage::Compute,
     32,
     "PSET.BVal.Bits(12,3)=1.Bits(15,1)=1.Bits(29,3)=2.Src1PredInv.Bits(24,2)=1.Bits(45,2)=2 R0, "
     "!P3",
     "MarkLabel L0\n"
     "%0 = BitwiseNot p1\n"
     "%1 = BitwiseNot p2\n"
     "%2 = BitwiseNot p3\n"
     "%3 = BitwiseOr %0, %1\n"
     "%4 = BitwiseExclusiveOr %3, %2\n"
     "%5 = ConditionalSelect %4, 0x3F800000, 0\n"
     "r0 = Copy %5\n"
     "Return\n",
     {}},
    {"PSETP writes the result and its negation combined with C",
     ShaderStage::Compute,
     32,
     "PSETP.Bits(12,3)=1.Bits(29,3)=2.Bits(45,2)=1 P4, P5, P3",
     "MarkLabel L0\n"
     "%0 = BitwiseAnd p1, p2\n"
     "%1 = BitwiseNot %0\n"
     "%2 = BitwiseOr %0, p3\n"
     "p4 = Copy %2\n"
     "%3 = BitwiseOr %1, p3\n"
     "p5 = Copy %3\n"
     "Return\n",
     {}},
    {"NOP appends nothing",
     ShaderStage::Compute,
     32,
     "NOP",
     "MarkLabel L0\n"
     "Return\n",
     {}},
};

// VMAD keeps a 64-bit product in two words, carrying from low to high by comparison, so its shift
// by 7 joins low >> 7 with high << 25. Saturation checks that the high word repeats the low word's
// sign. The SHFL.BFLY constant joins two fields, 224 << 5 | 0x1F = 7199, the 224 coming from the
// place of the third register. On hosts wider than 32 lanes, VOTE.ALL cannot use VoteAll, which
// would ask the whole host subgroup; it compares the guest's ballot word with the ballot of true,
// which marks the active lanes.
const EmitCase VideoAndWarpCases[] = {
    {"VMAD of unsigned bytes",
     ShaderStage::Compute,
     32,
     "VMAD.BVideo R0, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = ShiftRightU32 r1, 0\n"
     "%1 = BitwiseAnd %0, 255\n"
     "%2 = ShiftRightU32 r2, 0\n"
     "%3 = BitwiseAnd %2, 255\n"
     "%4 = Multiply %1, %3\n"
     "%5 = MultiplyHighU32 %1, %3\n"
     "%6 = Add %4, r3\n"
     "%7 = CompareLessU32 %6, %4\n"
     "%8 = Negate %7\n"
     "%9 = Add %5, %8\n"
     "r0 = Copy %6\n"
     "Return\n",
     {}},
    {"VMAD mixed signs, negated product, shift 7, saturated",
     ShaderStage::Compute,
     32,
     "VMAD.BVideo.ASelect=8.BSelect=1.Bits(53,2)=2.Bits(51,2)=1.Sat R0, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = ShiftRightU32 r1, 0\n"
     "%1 = BitfieldExtractS32 %0, 0, 8\n"
     "%2 = ShiftRightU32 r2, 8\n"
     "%3 = BitwiseAnd %2, 255\n"
     "%4 = Multiply %1, %3\n"
     "%5 = ShiftRightS32 %1, 31\n"
     "%6 = Multiply %3, %5\n"
     "%7 = MultiplyHighU32 %1, %3\n"
     "%8 = Add %6, %7\n"
     "%9 = BitwiseNot %4\n"
     "%10 = BitwiseNot %8\n"
     "%11 = Add %9, 1\n"
     "%12 = CompareLessU32 %11, %9\n"
     "%13 = Negate %12\n"
     "%14 = Add %10, %13\n"
     "%15 = Add %11, r3\n"
     "%16 = CompareLessU32 %15, %11\n"
     "%17 = Negate %16\n"
     "%18 = Add %14, %17\n"
     "%19 = ShiftRightU32 %15, 7\n"
     "%20 = ShiftLeft %18, 25\n"
     "%21 = BitwiseOr %19, %20\n"
     "%22 = ShiftRightS32 %18, 7\n"
     "%23 = ShiftRightS32 %22, 31\n"
     "%24 = ShiftRightS32 %21, 31\n"
     "%25 = CompareNotEqual %22, %24\n"
     "%26 = ConditionalSelect %23, 0x80000000, 0x7FFFFFFF\n"
     "%27 = ConditionalSelect %25, %26, %21\n"
     "r0 = Copy %27\n"
     "Return\n",
     {}},
    {"VMNMX signed maximum merged into the high half of C",
     ShaderStage::Compute,
     32,
     "VMNMX.BVideo.ASelect=12.BSelect=12.Mn.Bits(51,3)=0 R0, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = ShiftRightU32 r1, 0\n"
     "%1 = BitfieldExtractS32 %0, 0, 16\n"
     "%2 = ShiftRightU32 r2, 0\n"
     "%3 = BitfieldExtractS32 %2, 0, 16\n"
     "%4 = Maximum %1, %3\n"
     "%5 = BitfieldInsert r3, %4, 16, 16\n"
     "r0 = Copy %5\n"
     "Return\n",
     {}},
    {"VMNMX mixed minimum saturated to an unsigned destination",
     ShaderStage::Compute,
     32,
     "VMNMX.BVideo.ASelect=14.BSelect=6.Sat.Bits(51,3)=7 R0, R1, R2, R3",
     "MarkLabel L0\n"
     "%0 = CompareLess r1, 0\n"
     "%1 = MinimumU32 r1, r2\n"
     "%2 = ConditionalSelect %0, r1, %1\n"
     "%3 = Maximum %2, 0\n"
     "r0 = Copy %3\n"
     "Return\n",
     {}},
    {"VSETP of a signed word and an unsigned byte is false",
     ShaderStage::Compute,
     32,
     "VSETP.BVideo.ASelect=14.BSelect=0.VComp=1 P0, P1, R1, R2, PT",
     "MarkLabel L0\n"
     "%0 = ShiftRightU32 r2, 0\n"
     "%1 = BitwiseAnd %0, 255\n"
     "%2 = BitwiseNot 0\n"
     "%3 = BitwiseAnd 0, -1\n"
     "p0 = Copy %3\n"
     "%4 = BitwiseAnd %2, -1\n"
     "p1 = Copy %4\n"
     "Return\n",
     {}},
    {"VSETP of unsigned bytes",
     ShaderStage::Compute,
     32,
     "VSETP.BVideo.ASelect=1.BSelect=2.VComp=6 P0, P1, R1, R2, P3",
     "MarkLabel L0\n"
     "%0 = ShiftRightU32 r1, 8\n"
     "%1 = BitwiseAnd %0, 255\n"
     "%2 = ShiftRightU32 r2, 16\n"
     "%3 = BitwiseAnd %2, 255\n"
     "%4 = CompareGreaterOrEqualU32 %1, %3\n"
     "%5 = BitwiseNot %4\n"
     "%6 = BitwiseAnd %4, p3\n"
     "p0 = Copy %6\n"
     "%7 = BitwiseAnd %5, p3\n"
     "p1 = Copy %7\n"
     "Return\n",
     {}},
    {"FSWZADD.CC into RZ compares the constant 0",
     ShaderStage::Compute,
     32,
     "FSWZADD.WriteCC RZ, R1, R2",
     "MarkLabel L0\n"
     "%0 = SwizzleAdd r1, r2, 0\n"
     "%1 = CompareEqual.FP32 0, 0\n"
     "cc0 = Copy %1\n"
     "%2 = CompareLess.FP32 0, 0\n"
     "cc1 = Copy %2\n"
     "Return\n",
     {}},
    {"SHFL.BFLY with the lane and mask constants",
     ShaderStage::Compute,
     32,
     "SHFL.Bits(28,1)=1.Bits(29,1)=1.Bits(34,5)=0x1F.Bits(30,2)=3 R0, P1, R1, R3, R224",
     "MarkLabel L0\n"
     "%0, %1 = ShuffleXor r1, 3, 7199\n"
     "r0 = Copy %0\n"
     "p1 = Copy %1\n"
     "Return\n",
     {}},
    {"SHFL.UP with registers",
     ShaderStage::Compute,
     32,
     "SHFL.Bits(30,2)=1 R0, PT, R1, R2, R3",
     "MarkLabel L0\n"
     "%0, %1 = ShuffleUp r1, r2, r3\n"
     "r0 = Copy %0\n"
     "Return\n",
     {}},
    {"VOTE.ALL on a subgroup of 32 with the ballot",
     ShaderStage::Compute,
     32,
     "VOTE.Bits(48,2)=0 R0, P0, P1",
     "MarkLabel L0\n"
     "%0 = VoteAll p1\n"
     "p0 = Copy %0\n"
     "%1 = Ballot p1\n"
     "r0 = Copy %1\n"
     "Return\n",
     {}},
    {"VOTE.ALL on a subgroup of 64 compares with the ballot of true",
     ShaderStage::Compute,
     64,
     "VOTE.Bits(48,2)=0 R0, P0, !P1",
     "MarkLabel L0\n"
     "%0 = BitwiseNot p1\n"
     "%1 = Load Input 28\n"
     "%2 = Ballot %0\n"
     "%3 = Ballot index 1 %0\n"
     "%4 = BitwiseAnd %1, 32\n"
     "%5 = ConditionalSelect %4, %3, %2\n"
     "%6 = Load Input 28\n"
     "%7 = Ballot -1\n"
     "%8 = Ballot index 1 -1\n"
     "%9 = BitwiseAnd %6, 32\n"
     "%10 = ConditionalSelect %9, %8, %7\n"
     "%11 = CompareEqual %5, %10\n"
     "p0 = Copy %11\n"
     "%12 = Load Input 28\n"
     "%13 = Ballot %0\n"
     "%14 = Ballot index 1 %0\n"
     "%15 = BitwiseAnd %12, 32\n"
     "%16 = ConditionalSelect %15, %14, %13\n"
     "r0 = Copy %16\n"
     "Return\n",
     {}},
    {"VOTE.EQ on a subgroup of 128 without a ballot",
     ShaderStage::Compute,
     128,
     "VOTE.Bits(48,2)=2 RZ, P0, P1",
     "MarkLabel L0\n"
     "%0 = Load Input 28\n"
     "%1 = ShiftRightU32 %0, 5\n"
     "%2 = Ballot p1\n"
     "%3 = CompareEqual %1, 1\n"
     "%4 = Ballot index 1 p1\n"
     "%5 = ConditionalSelect %3, %4, %2\n"
     "%6 = CompareEqual %1, 2\n"
     "%7 = Ballot index 2 p1\n"
     "%8 = ConditionalSelect %6, %7, %5\n"
     "%9 = CompareEqual %1, 3\n"
     "%10 = Ballot index 3 p1\n"
     "%11 = ConditionalSelect %9, %10, %8\n"
     "%12 = Load Input 28\n"
     "%13 = ShiftRightU32 %12, 5\n"
     "%14 = Ballot -1\n"
     "%15 = CompareEqual %13, 1\n"
     "%16 = Ballot index 1 -1\n"
     "%17 = ConditionalSelect %15, %16, %14\n"
     "%18 = CompareEqual %13, 2\n"
     "%19 = Ballot index 2 -1\n"
     "%20 = ConditionalSelect %18, %19, %17\n"
     "%21 = CompareEqual %13, 3\n"
     "%22 = Ballot index 3 -1\n"
     "%23 = ConditionalSelect %21, %22, %20\n"
     "%24 = CompareEqual %11, %23\n"
     "%25 = CompareEqual %11, 0\n"
     "%26 = BitwiseOr %24, %25\n"
     "p0 = Copy %26\n"
     "Return\n",
     {}},
    {"VOTE mode 3 warns and still writes the ballot",
     ShaderStage::Compute,
     32,
     "VOTE.Bits(48,2)=3 R0, P0, P1",
     "MarkLabel L0\n"
     "%0 = Ballot p1\n"
     "r0 = Copy %0\n"
     "Return\n",
     {"Invalid vote operation: 3."}},
};

// Covers the additions and multiplications with their flag chains, as well as encodings with an
// invalid selector or mode, which must warn. An invalid XMAD mode drops the write, while an
// invalid IADD3 selector still gives a result.
TEST(IntegerEmitters, Arithmetic)
{
    // A failed expectation does not end the loop, so one run reports every row that differs.
    for (const EmitCase &test : ArithmeticCases) {
        ExpectEmits(test);
    }
}

// Besides the comparisons, these rows pin the short forms of some LOP3 tables: 0xF0 must come out
// as a bare copy of A, with no operation appended for it.
TEST(IntegerEmitters, ComparisonAndLogic)
{
    // Each row builds its own shader, so no flag or predicate written by one row reaches the next.
    for (const EmitCase &test : ComparisonAndLogicCases) {
        ExpectEmits(test);
    }
}

// These rows depend most on the setting: S2R is translated for several stages and host subgroup
// sizes, with its result loaded, computed or constant accordingly.
TEST(IntegerEmitters, MoveShiftAndMultifunction)
{
    // The stage and the subgroup size are taken from the row, so a new combination needs a new row
    // and no change here.
    for (const EmitCase &test : MoveShiftAndMultifunctionCases) {
        ExpectEmits(test);
    }
}

// The vote rows go through host sizes 32, 64 and 128, as each takes a different way to the guest's
// 32 lanes.
TEST(IntegerEmitters, VideoAndWarp)
{
    // As the IR is compared as text, a change in the order in which an emitter appends its
    // operations shows up here even if the result stays the same.
    for (const EmitCase &test : VideoAndWarpCases) {
        ExpectEmits(test);
    }
}

// Every table becomes a few bitwise operations that compute it: over the inputs 0xF0, 0xCC and
// 0xAA the result's low byte is the table itself, and other inputs agree with the bitwise
// model.
TEST(IntegerEmitters, Lop3CoversAll256Tables)
{
    // The table is an 8-bit field, so this goes through every value it can have, including the
    // constant tables 0x00 and 0xFF.
    for (int table = 0; table < 256; table++) {
        SCOPED_TRACE("table " + std::to_string(table));
        // The sources are R0 to R2 and the result R3, matching the evaluator registers that are
        // set and read below. The result must not share a register with a source, or the input
        // could be mistaken for it.
        EmittedShader emitted("LOP3.Bits(28,8)=" + std::to_string(table) +
                              " R3, PT, R0, R1, R2\nEXIT\n");
        // Counts the logic operations alone, since the bound below is on the cost of the
        // expression and not on the fixed frame around it.
        int bitwise = 0;
        // at() throws if the translation gave no function, which fails the test instead of passing
        // over an empty loop.
        for (const IntermediateRepresentation::Operation *operation : emitted.Functions.at(0)) {
            switch (operation->Inst) {
            case Instruction::BitwiseAnd:
            case Instruction::BitwiseOr:
            case Instruction::BitwiseExclusiveOr:
            case Instruction::BitwiseNot:
                bitwise++;
                break;
            // The frame of the program: the label, the copy into R3 and the return. They are
            // allowed but not counted, so a table that needs no logic, such as 0xF0, counts 0.
            case Instruction::Copy:
            case Instruction::MarkLabel:
            case Instruction::Return:
                break;
            // Anything else, such as a select or an addition, fails, even if it would compute the
            // right value.
            default:
                ADD_FAILURE() << "unexpected instruction " << static_cast<int>(operation->Inst);
            }
        }
        // The limit holds for each table on its own, so a costlier expression for a single table
        // is enough to fail.
        EXPECT_LE(bitwise, 8);
        // In the first triple, bit i of A, B and C spells i in binary, so bit i of the result is
        // bit i of the table. Bit 6 shows it: A and B have it set and C has not, which makes 110,
        // or 6. The second triple mixes the combinations over all 32 bits, so the upper bits are
        // tested as well.
        const uint32_t inputs[][3] = {{0xF0, 0xCC, 0xAA}, {0x12345678, 0x9ABCDEF0, 0x0F0F33CC}};
        for (const auto &input : inputs) {
            // A new machine for each triple, so R3 cannot hold the result of the run before.
            IrEvaluator machine;
            machine.Registers[0] = input[0];
            machine.Registers[1] = input[1];
            machine.Registers[2] = input[2];
            // Runs the emitted IR itself, so the check is on what the expression computes and not
            // on which of several equal expressions was chosen.
            machine.Run(emitted.Functions.at(0));
            // The model works out the table bit by bit from the same three inputs, independently
            // of the expression.
            EXPECT_EQ(machine.Registers[3],
                      IntegerReference::Lop3(table, input[0], input[1], input[2]));
        }
    }
}

// The eight numbers are table bit positions, listed for bit 7 of the result down to bit 0. A table
// index is A, B, C read as binary, so swapping A and B exchanges index 5 (101) with 3 (011) and 4
// (100) with 2 (010). For 0xF0 this moves the set bits 5 and 4 to 3 and 2, which gives 0xCC.
TEST(IntegerEmitters, Lop3TablePermutations)
{
    using Instructions::Lop3Expression;
    // Swapping A and B turns "A alone" into "B alone"; inverting A swaps the table's halves.
    EXPECT_EQ(Lop3Expression::PermuteTable(0xF0, 7, 6, 3, 2, 5, 4, 1, 0), 0xCC);
    // Inverting A adds or removes 4 in each index, so bits 7 to 4 trade places with bits 3 to 0.
    EXPECT_EQ(Lop3Expression::PermuteTable(0xF0, 3, 2, 1, 0, 7, 6, 5, 4), 0x0F);
    // Swapping B and C exchanges index 6 (110) with 5 (101) and 2 (010) with 1 (001). 0xAC is
    // 10101100, which becomes 11001010, or 0xCA: the select of B or C by A. It is the same
    // relation that the LOP3 0xAC row above rests on.
    EXPECT_EQ(Lop3Expression::PermuteTable(0xAC, 7, 5, 6, 4, 3, 1, 2, 0), 0xCA);
}

// The helpers are called directly because the condition field of an instruction has three bits and
// ends at 7, so no assembled program could reach this case.
TEST(IntegerEmitters, ConditionsAbove7FailTheTranslation)
{
    // Not named again below, but as the first local it is destroyed last, after the context that
    // is used with the operand.
    IntermediateRepresentation::IrArena arena;
    Translation::EmitterContext context;
    // The first value past the 3-bit range, made by a cast.
    Instructions::IComp condition = static_cast<Instructions::IComp>(8);
    // The same constant serves as both sides, since the condition is refused whatever the operands
    // are.
    auto *a = IntermediateRepresentation::OperandHelper::Const(1);
    // Caught by hand rather than with EXPECT_THROW, so that the text of the message can be checked
    // too.
    try {
        Instructions::InstEmit::GetIntComparison(context, condition, a, a, false);
        // Reached when nothing was thrown; FAIL also leaves the test here, so the checks below do
        // not run.
        FAIL() << "no exception";
    } catch (const ArgumentException &e) {
        // The message gives the condition as a decimal number in quotes.
        EXPECT_STREQ(e.what(), "Unexpected condition \"8\".");
    }
    // The extended comparison, which also reads the flags, must refuse the same value; here the
    // type of the exception is enough.
    EXPECT_THROW(Instructions::InstEmit::GetIntComparisonExtended(context, condition, a, a, true),
                 ArgumentException);
    // Both calls must throw before they append anything. The extended form is the stricter case,
    // as it could otherwise leave flag operations behind.
    EXPECT_TRUE(context.Operations().empty());
}

// The reference models against values worked out by hand, from the cases the instructions are
// known for.
TEST(IntegerReferenceModels, HandValues)
{
    using namespace IntegerReference;
    // The expected flags are in the order zero, sign, carry, overflow. The sum wraps to 0, so zero
    // and carry are set, while -1 + 1 is no signed overflow.
    EXPECT_EQ(AddFlags(0xFFFFFFFF, 1, false), Flags(true, false, true, false));
    // The sum 0x80000000 is negative although both addends are positive: sign and overflow, but no
    // unsigned carry.
    EXPECT_EQ(AddFlags(0x7FFFFFFF, 1, false), Flags(false, true, false, true));
    // The carry coming in brings the sum to 0 and carries out again. Zero still stays clear,
    // because the zero flag passed in is false and an extended addition chains it, as the IADD.X
    // row does with cc0.
    EXPECT_EQ(AddFlags(0xFFFFFFFF, 0, true, false), Flags(false, false, true, false));
    // Signed, this is -1 * 2 = -2, whose high word is all ones. The line after reads the same bits
    // as unsigned: the product is 0x1FFFFFFFE and its high word 1.
    EXPECT_EQ(High(Product(0xFFFFFFFF, true, 2, false)), 0xFFFFFFFFu);
    EXPECT_EQ(High(Product(0xFFFFFFFF, false, 2, false)), 1u);
    // Table 0xF0 is A alone, so B and C must have no influence.
    EXPECT_EQ(Lop3(0xF0, 0x1234, 0, 0), 0x1234u);
    // 0xCA takes B where A is set and C elsewhere: the high byte 0x0F comes from B and the low
    // byte 0x33 from C.
    EXPECT_EQ(Lop3(0xCA, 0xFF00, 0x0F0F, 0x3333), 0x0F33u);
    // The arguments are the low word, the shift and the high word, then whether it shifts left. A
    // left shift returns the high word of the pair and a right shift the low one, so a shift of 0
    // gives each word back unchanged.
    EXPECT_EQ(Shf(0x89ABCDEF, 0, 0x01234567, true, false, false, false), 0x01234567u);
    EXPECT_EQ(Shf(0x89ABCDEF, 0, 0x01234567, false, false, false, false), 0x89ABCDEFu);
    // The high word moves up by 8 and takes in the top byte of the low word, 0x89.
    EXPECT_EQ(Shf(0x89ABCDEF, 8, 0x01234567, true, false, false, false), 0x23456789u);
    // As a signed 64-bit shift, 40 is 32 + 8: the high word drops into the low place and is
    // shifted by 8 more, filling with its sign.
    EXPECT_EQ(Shf(0, 40, 0x80000000, false, true, true, false), 0xFF800000u);
    // Without the 64-bit flag the limit is 32, so a shift of 40 leaves nothing.
    EXPECT_EQ(Shf(0, 40, 0x80000000, false, false, false, false), 0u);
    // In the 64-bit form 33 stays 33 and is not reduced modulo 32: 1 << 33 has 2 in its high word.
    EXPECT_EQ(Shf(0x1, 33, 0, true, true, false, false), 2u);
    // Unsigned bytes: 0xFF * 0xFF = 0xFE01, and adding C, which is 1, gives 0xFE02.
    EXPECT_EQ(Vmad(0xFF, 0, 0xFF, 0, 1, 0, 0, false), 0xFE02u);
    // Scale 1 shifts the finished sum and not the product alone: 0xFE02 >> 7 = 0x1FC.
    EXPECT_EQ(Vmad(0xFF, 0, 0xFF, 0, 1, 0, 1, false), 0x1FCu);
    // Mode 3 adds one more to the sum, where it negates nothing: 0xFE01 + 1 + 1.
    EXPECT_EQ(Vmad(0xFF, 0, 0xFF, 0, 1, 3, 0, false), 0xFE03u);
    // Selector 14 reads a signed word. The product needs far more than 32 bits and saturates at
    // the largest signed value; with one negative factor, the next line reaches the smallest.
    EXPECT_EQ(Vmad(0x7FFFFFFF, 14, 0x7FFFFFFF, 14, 0, 0, 0, true), 0x7FFFFFFFu);
    EXPECT_EQ(Vmad(0x80000000, 14, 0x7FFFFFFF, 14, 0, 0, 0, true), 0x80000000u);
    // Selector 6 reads unsigned words, so 0x1FFFFFFFE is clamped to the unsigned maximum instead
    // of the signed one.
    EXPECT_EQ(Vmad(0xFFFFFFFF, 6, 2, 6, 0, 0, 0, true), 0xFFFFFFFFu);
    // The maximum of the halves, 0x5678, replaces the high half of C, and the low half 0xBBBB is
    // kept.
    EXPECT_EQ(Vmnmx(0x1234, 4, 0x5678, 4, 0xAAAABBBB, true, false, false, 0), 0x5678BBBBu);
    // The unsigned maximum 0xFFFFFFFF does not fit a signed destination, so saturation lowers it
    // to 0x7FFFFFFF.
    EXPECT_EQ(Vmnmx(0xFFFFFFFF, 6, 0, 6, 0, true, true, true, 7), 0x7FFFFFFFu);
    // A is a signed word and B an unsigned one, so A is -1 and less than 5. Comparing both as
    // unsigned would choose 5.
    EXPECT_EQ(Vmnmx(0xFFFFFFFF, 14, 5, 6, 0, false, false, false, 7), 0xFFFFFFFFu);
    // Selector 9 is byte 1 with its sign: 0x80 extends to 0xFFFFFF80. Selector 1 on the next line
    // reads the same byte as unsigned.
    EXPECT_EQ(VideoSelect(0x80FF, 9), 0xFFFFFF80u);
    EXPECT_EQ(VideoSelect(0x80FF, 1), 0x80u);
    // Condition 3 is less-or-equal. The same bits are -1 when signed, which is below 0, and the
    // largest value when unsigned, which is not.
    EXPECT_TRUE(Compare(3, 0xFFFFFFFF, 0, true));
    EXPECT_FALSE(Compare(3, 0xFFFFFFFF, 0, false));
}

} // namespace

} // namespace integer_emitters_test
