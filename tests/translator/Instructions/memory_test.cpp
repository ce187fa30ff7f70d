// The memory emitters: constant-buffer, global, local and shared loads and stores, global
// atomics and reductions, shared atomics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/translator/support/instruction_cases.h"
#include "tests/translator/support/translated_shader.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;

// Access sizes are set with Bits(48,3), offsets with Bits(20,24) (Bits(20,16) for LDC, whose slot
// is Bits(36,5) and address mode Bits(44,2)); atomics take their operation from Bits(52,4) and
// type from Bits(49,3), reductions from Bits(23,3) and Bits(20,3). The program has no local or
// shared memory, so their ids are -1. A base register of RZ is the constant 0, also for the
// global accesses.
const InstructionCase Cases[] = {
    {"LDG.E.Bits(48,3)=4.Bits(20,24)=8 R0, R2", "%0 = Add r2, 8\n"
                                                "%1 = CompareLessU32 %0, 8\n"
                                                "%2 = ConditionalSelect %1, 1, 0\n"
                                                "%3 = Add r3, %2\n"
                                                "%4 = Copy r2\n"
                                                "%5 = Add %4, 8\n"
                                                "%6 = Load GlobalMemory %5, %3\n"
                                                "r0 = Copy %6\n"},
    {"LDG.Bits(48,3)=5.Bits(20,24)=0xFFFFFC R0, RZ", "%0 = Add 0, -4\n"
                                                     "%1 = Copy 0\n"
                                                     "%2 = Add %1, -4\n"
                                                     "%3 = Load GlobalMemory %2, 0\n"
                                                     "r0 = Copy %3\n"
                                                     "%4 = Add %1, 0\n"
                                                     "%5 = Load GlobalMemory %4, 0\n"
                                                     "r1 = Copy %5\n"},
    {"LDG.E.Bits(48,3)=6 RZ, RZ", "%0 = Add 0, 0\n"
                                  "%1 = CompareLessU32 %0, 0\n"
                                  "%2 = ConditionalSelect %1, 1, 0\n"
                                  "%3 = Add 0, %2\n"
                                  "%4 = Copy 0\n"},
    {"LDG.Bits(48,3)=1 R4, R2", "%0 = Add r2, 0\n"
                                "%1 = Copy r2\n"
                                "%2 = Add %1, 0\n"
                                "%3 = Load GlobalMemoryS8 %2, 0\n"
                                "r4 = Copy %3\n"},
    {"LDG.E.Bits(48,3)=7 R253, R2", "%0 = Add r2, 0\n"
                                    "%1 = CompareLessU32 %0, 0\n"
                                    "%2 = ConditionalSelect %1, 1, 0\n"
                                    "%3 = Add r3, %2\n"
                                    "%4 = Copy r2\n"
                                    "%5 = Add %4, 0\n"
                                    "%6 = Load GlobalMemory %5, %3\n"
                                    "r253 = Copy %6\n"
                                    "%7 = Add %4, 4\n"
                                    "%8 = Load GlobalMemory %7, %3\n"
                                    "r254 = Copy %8\n"},
    {"STG.E.Bits(48,3)=5.Bits(20,24)=4 R4, R2", "%0 = Add r2, 4\n"
                                                "%1 = CompareLessU32 %0, 4\n"
                                                "%2 = ConditionalSelect %1, 1, 0\n"
                                                "%3 = Add r3, %2\n"
                                                "%4 = Copy r2\n"
                                                "%5 = Add %4, 4\n"
                                                "Store GlobalMemory %5, %3, r4\n"
                                                "%6 = Add %4, 8\n"
                                                "Store GlobalMemory %6, %3, r5\n"},
    {"STG.Bits(48,3)=4 RZ, RZ", "%0 = Add 0, 0\n"
                                "%1 = Copy 0\n"
                                "%2 = Add %1, 0\n"
                                "Store GlobalMemory %2, 0, 0\n"},
    {"STG.Bits(48,3)=7 R4, R2", ""},
    {"STG.Bits(48,3)=2 R254, R2", "%0 = Add r2, 0\n"
                                  "%1 = Copy r2\n"
                                  "%2 = Add %1, 0\n"
                                  "Store GlobalMemoryU16 %2, 0, r254\n"},
    {"LDC.Bits(48,3)=4 R0, R1", "%0 = Add r1, 0\n"
                                "%1 = ShiftRightU32 %0, 2\n"
                                "%2 = Add %1, 0\n"
                                "%3 = ShiftRightU32 %2, 2\n"
                                "%4 = BitwiseAnd %2, 3\n"
                                "%5 = Load ConstantBuffer 1, 0, %3, %4\n"
                                "r0 = Copy %5\n"},
    {"LDC.Bits(48,3)=5.Bits(20,16)=4.Bits(36,5)=3 R0, RZ", "%0 = Add 0, 4\n"
                                                           "%1 = ShiftRightU32 %0, 2\n"
                                                           "%2 = Add %1, 0\n"
                                                           "%3 = ShiftRightU32 %2, 2\n"
                                                           "%4 = BitwiseAnd %2, 3\n"
                                                           "%5 = Load ConstantBuffer 1, 0, %3, %4\n"
                                                           "r0 = Copy %5\n"
                                                           "%6 = Add %1, 1\n"
                                                           "%7 = ShiftRightU32 %6, 2\n"
                                                           "%8 = BitwiseAnd %6, 3\n"
                                                           "%9 = Load ConstantBuffer 1, 0, %7, %8\n"
                                                           "r1 = Copy %9\n"},
    {"LDC.Bits(48,3)=3.Bits(20,16)=2 R0, R1", "%0 = Add r1, 2\n"
                                              "%1 = ShiftRightU32 %0, 2\n"
                                              "%2 = Add %1, 0\n"
                                              "%3 = ShiftRightU32 %2, 2\n"
                                              "%4 = BitwiseAnd %2, 3\n"
                                              "%5 = Load ConstantBuffer 1, 0, %3, %4\n"
                                              "%6 = BitwiseAnd %0, 3\n"
                                              "%7 = ShiftLeft %6, 3\n"
                                              "%8 = ShiftRightU32 %5, %7\n"
                                              "%9 = BitfieldExtractS32 %8, 0, 16\n"
                                              "r0 = Copy %9\n"},
    {"LDC.Bits(48,3)=4.Bits(44,2)=2 R0, R1", "%0 = BitfieldExtractU32 r1, 16, 16\n"
                                             "%1 = Add 0, %0\n"
                                             "%2 = BitwiseAnd r1, 65535\n"
                                             "%3 = Add %2, 0\n"
                                             "%4 = ShiftRightU32 %3, 2\n"
                                             "%5 = Add %4, 0\n"
                                             "%6 = ShiftRightU32 %5, 2\n"
                                             "%7 = BitwiseAnd %5, 3\n"
                                             "r0 = Copy 0\n"},
    {"LDC.Bits(48,3)=6 R0, R1", ""},
    {"LDC.Bits(48,3)=4 RZ, R1", "%0 = Add r1, 0\n"
                                "%1 = ShiftRightU32 %0, 2\n"},
    {"LDL.Bits(48,3)=0.Bits(20,24)=1 R0, R1", "%0 = Copy r1\n"
                                              "%1 = Add %0, 1\n"
                                              "%2 = ShiftRightU32 %1, 2\n"
                                              "%3 = Load LocalMemory -1, %2\n"
                                              "%4 = BitwiseAnd %1, 3\n"
                                              "%5 = ShiftLeft %4, 3\n"
                                              "%6 = ShiftRightU32 %3, %5\n"
                                              "%7 = BitwiseAnd %6, 255\n"
                                              "r0 = Copy %7\n"},
    {"LDL.Bits(48,3)=6 R0, R0", "%0 = Copy r0\n"
                                "%1 = Add %0, 0\n"
                                "%2 = ShiftRightU32 %1, 2\n"
                                "%3 = Load LocalMemory -1, %2\n"
                                "r0 = Copy %3\n"
                                "%4 = Add %0, 4\n"
                                "%5 = ShiftRightU32 %4, 2\n"
                                "%6 = Load LocalMemory -1, %5\n"
                                "r1 = Copy %6\n"
                                "%7 = Add %0, 8\n"
                                "%8 = ShiftRightU32 %7, 2\n"
                                "%9 = Load LocalMemory -1, %8\n"
                                "r2 = Copy %9\n"
                                "%10 = Add %0, 12\n"
                                "%11 = ShiftRightU32 %10, 2\n"
                                "%12 = Load LocalMemory -1, %11\n"
                                "r3 = Copy %12\n"},
    {"STL.Bits(48,3)=0 R3, R1", "%0 = Copy r1\n"
                                "%1 = Add %0, 0\n"
                                "%2 = ShiftRightU32 %1, 2\n"
                                "%3 = BitwiseAnd %1, 3\n"
                                "%4 = ShiftLeft %3, 3\n"
                                "%5 = Load LocalMemory -1, %2\n"
                                "%6 = BitwiseAnd r3, 255\n"
                                "%7 = BitfieldInsert %5, %6, %4, 8\n"
                                "Store LocalMemory -1, %2, %7\n"},
    {"STL.Bits(48,3)=5.Bits(20,24)=8 R4, R1", "%0 = Copy r1\n"
                                              "%1 = Add %0, 8\n"
                                              "%2 = ShiftRightU32 %1, 2\n"
                                              "Store LocalMemory -1, %2, r4\n"
                                              "%3 = Add %0, 12\n"
                                              "%4 = ShiftRightU32 %3, 2\n"
                                              "Store LocalMemory -1, %4, r5\n"},
    {"STL.Bits(48,3)=7 R4, R1", ""},
    {"LDS.Bits(48,3)=3 R0, R1", "%0 = Copy r1\n"
                                "%1 = Add %0, 0\n"
                                "%2 = ShiftRightU32 %1, 2\n"
                                "%3 = Load SharedMemory -1, %2\n"
                                "%4 = BitwiseAnd %1, 3\n"
                                "%5 = ShiftLeft %4, 3\n"
                                "%6 = ShiftRightU32 %3, %5\n"
                                "%7 = BitfieldExtractS32 %6, 0, 16\n"
                                "r0 = Copy %7\n"},
    {"STS.Bits(48,3)=1 R3, R1", "%0 = Copy r1\n"
                                "%1 = Add %0, 0\n"
                                "%2 = ShiftRightU32 %1, 2\n"
                                "Store SharedMemory8 -1, %1, r3\n"},
    {"STS.Bits(48,3)=2 R3, R1", "%0 = Copy r1\n"
                                "%1 = Add %0, 0\n"
                                "%2 = ShiftRightU32 %1, 2\n"
                                "Store SharedMemory16 -1, %1, r3\n"},
    {"STS.Bits(48,3)=5 RZ, R1", "%0 = Copy r1\n"
                                "%1 = Add %0, 0\n"
                                "%2 = ShiftRightU32 %1, 2\n"
                                "Store SharedMemory -1, %2, 0\n"
                                "%3 = Add %0, 4\n"
                                "%4 = ShiftRightU32 %3, 2\n"
                                "Store SharedMemory -1, %4, 0\n"},
    {"ATOM.Bits(52,4)=0.Bits(49,3)=0 R0, R1, R2", "%0 = Add r1, 0\n"
                                                  "%1 = AtomicAdd GlobalMemory %0, 0, r2\n"
                                                  "r0 = Copy %1\n"},
    {"ATOM.E.Bits(52,4)=1.Bits(49,3)=1.Bits(28,20)=0xFFFFF R0, R2, R3",
     "%0 = Add r2, -1\n"
     "%1 = CompareLessU32 %0, -1\n"
     "%2 = ConditionalSelect %1, 1, 0\n"
     "%3 = Add r3, %2\n"
     "%4 = AtomicMinS32 GlobalMemory %0, %3, r3\n"
     "r0 = Copy %4\n"},
    {"ATOM.Bits(52,4)=1.Bits(49,3)=0 R0, R1, R2", "%0 = Add r1, 0\n"
                                                  "%1 = AtomicMinU32 GlobalMemory %0, 0, r2\n"
                                                  "r0 = Copy %1\n"},
    {"ATOM.Bits(52,4)=2.Bits(49,3)=1 R0, R1, R2", "%0 = Add r1, 0\n"
                                                  "%1 = AtomicMaxS32 GlobalMemory %0, 0, r2\n"
                                                  "r0 = Copy %1\n"},
    {"ATOM.Bits(52,4)=8.Bits(49,3)=0 R0, R1, R2", "%0 = Add r1, 0\n"
                                                  "%1 = AtomicSwap GlobalMemory %0, 0, r2\n"
                                                  "r0 = Copy %1\n"},
    {"ATOM.Bits(52,4)=0.Bits(49,3)=3 R0, R1, R2", "%0 = Add r1, 0\n"
                                                  "r0 = Copy 0\n"},
    {"ATOM.Bits(52,4)=3.Bits(49,3)=0 R0, R1, R2", "%0 = Add r1, 0\n"
                                                  "r0 = Copy 0\n"},
    {"RED.Bits(23,3)=5.Bits(20,3)=0.Bits(28,20)=0xFFFFF R0, R1",
     "%0 = Add r1, 0xFFFFF\n"
     "%1 = AtomicAnd GlobalMemory %0, 0, r0\n"},
    {"RED.E.Bits(23,3)=6.Bits(20,3)=1 R0, R2", "%0 = Add r2, 0\n"
                                               "%1 = CompareLessU32 %0, 0\n"
                                               "%2 = ConditionalSelect %1, 1, 0\n"
                                               "%3 = Add r3, %2\n"
                                               "%4 = AtomicOr GlobalMemory %0, %3, r0\n"},
    {"RED.Bits(23,3)=4.Bits(20,3)=0 R0, R1", "%0 = Add r1, 0\n"},
    {"ATOMS.Bits(52,4)=7.Bits(28,2)=1.Bits(30,22)=0x3FFFFF R0, R1, R2",
     "%0 = ShiftRightU32 r1, 2\n"
     "%1 = Add %0, -1\n"
     "%2 = AtomicXor SharedMemory -1, %1, r2\n"
     "r0 = Copy %2\n"},
    {"ATOMS.Bits(52,4)=2.Bits(28,2)=2 R0, R1, R2", "%0 = ShiftRightU32 r1, 2\n"
                                                   "%1 = Add %0, 0\n"
                                                   "r0 = Copy 0\n"},
};

// The expected text pins the address arithmetic as well as the access itself. In the LDG.E rows
// the address is a register pair: the low half is register plus offset, and a low half below the
// offset, compared unsigned, means that the sum wrapped. With r2 = 0xFFFFFFFC and offset 8 the sum
// is 4, 4 < 8 selects 1, and r3 + 1 becomes the high half. Rows without .E pass 0 as the high
// half. The %n numbers belong to the text, so an added, dropped or reordered operation renumbers
// what follows, and the rows have to change with it.
TEST(Memory, EmitsItsOperations)
{
    // Rows that move several registers guard the order of reads and writes. LDL of size 6 with R0
    // as both base and destination copies r0 to %0 first, because the first loaded word overwrites
    // r0 while offsets 4, 8 and 12 still need the old base. The register range has an end too:
    // LDG.E of size 7 from R253 loads r253 and r254 and stops there, since the next register would
    // be RZ. A load into RZ keeps its address operations but performs no load, and a store from RZ
    // writes the constant 0.
    for (const InstructionCase &test : Cases) {
        // Narrow accesses go through the word that holds them. For LDL of size 0 with r1 = 4 and
        // offset 1 the address is 5: 5 >> 2 picks word 1, (5 & 3) << 3 gives a shift of 8, and the
        // mask 255 keeps the byte. STL of size 0 inserts its byte into the loaded word and stores
        // the whole word back, while STS of sizes 1 and 2 stores at the byte address directly. LDC
        // splits the word index once more: byte offset 4 is word 1, which is vector 1 >> 2 = 0,
        // component 1 & 3 = 1, and the second register takes component 2.
        ExpectInstructionEmits(test);
    }
}

// The programs, translated whole, make GLSL that glslang accepts.
TEST(Memory, ProgramsTranslateToAcceptedGlsl)
{
    // The table is shared with the test above, so a new row is checked in both ways without
    // further work. It also means that a row's source has to make sense as a program by itself,
    // not just as one instruction handed to an emitter. The two tests fail for different reasons:
    // the first when the emitted operations change, this one when the GLSL written from them no
    // longer compiles.
    for (const InstructionCase &test : Cases) {
        // All rows run through the same expectation on the same source line, so a failure would
        // not tell which instruction caused it. The trace adds the row's assembly text to the
        // message and ends with the iteration, so it never labels the next row.
        SCOPED_TRACE(test.Source);
        // Only the source is used here; the row's expected operations play no part. EXPECT rather
        // than ASSERT lets the loop go on after a rejected row, so one run reports every
        // instruction whose GLSL fails.
        EXPECT_TRUE(TranslatesToAcceptedGlsl(test.Source));
    }
}

// A load, a store and an atomic are each emitted for a stage other than compute, and the dump is
// searched for what must be absent. GLSL allows shared variables in compute shaders only, so an
// access that slipped through would leave a graphics program that cannot compile. The test asks
// for absence instead of a full expected text, which leaves address arithmetic free to remain in
// the dump.
TEST(Memory, SharedMemoryExistsInTheComputeStageOnly)
{
    // Fields that a source does not set are zero, as the zero offsets in the table's rows show, so
    // ATOMS here runs with operation 0 and type 0. Each source names R0 as its first register: the
    // destination of LDS and ATOMS, but the value stored by STS. The register check at the end of
    // the loop relies on this choice.
    for (const char *source :
         {"LDS.Bits(48,3)=4 R0, R1", "STS.Bits(48,3)=4 R0, R1", "ATOMS R0, R1, R2"}) {
        // The trace names the instruction in the message of either expectation below, as both are
        // shared by the three sources.
        SCOPED_TRACE(source);
        // A fresh setup for each source keeps one iteration's settings from reaching the next;
        // apart from the stage, it stays at its defaults.
        EmissionSetup setup;
        // The stage has to be chosen before the shader is constructed, since the setup is passed
        // to the constructor.
        setup.Stage = ShaderStage::Fragment;
        // The table's rows leave out EXIT, but this program is written out whole, so it needs its
        // own line to end it. The conversion to std::string is required because two C strings
        // cannot be joined with +.
        EmittedShader emitted(std::string(source) + "\nEXIT\n", setup);
        // The search is for the common prefix, so it covers SharedMemory, SharedMemory8 and
        // SharedMemory16 alike, whether loaded, stored or used by an atomic. It is case-sensitive
        // and depends on the dump's spelling of these names; if they are renamed there, this
        // string must follow, or the check would pass without testing anything.
        EXPECT_THAT(emitted.Dump(), ::testing::Not(::testing::HasSubstr("Shared")));
        // The destination must stay unwritten, not merely be zeroed. That sets this case apart
        // from an unsupported atomic in the table, which emits "r0 = Copy 0" and would fail here.
        // The " = " matters: it matches an assignment to r0 but not a use of r0 as an operand, as
        // in a store's value.
        EXPECT_THAT(emitted.Dump(), ::testing::Not(::testing::HasSubstr("r0 = ")));
    }
}

} // namespace
