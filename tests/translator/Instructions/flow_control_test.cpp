// The flow-control emitters on assembled programs: branches, the locals that stand in for the
// token stack of SSY, PBK and PCNT, indirect branches, calls, returns, exits and discards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Decoders/InstTable.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/emitted_shader.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct FlowCase {
    const char *Name;
    const char *Source;
    const char *Ir;
    // A fragment shader for the cases that discard (a fragment shader with no outputs
    // returns as a compute shader does), else a compute shader.
    ShaderStage Stage = ShaderStage::Compute;
};

// Emits source as the case's stage and checks the IR of its main function, its def-use links,
// and that it goes into SSA form with sound links.
void ExpectEmits(const FlowCase &test)
{
    SCOPED_TRACE(test.Name);
    EmissionSetup setup;
    setup.Stage = test.Stage;
    EmittedShader emitted(test.Source, setup);
    EXPECT_EQ(emitted.Dump(), test.Ir);
    EXPECT_THAT(emitted.Violations(), IsEmpty());
    emitted.SsaDump();
    EXPECT_THAT(emitted.SsaViolations, IsEmpty());
}

const FlowCase BranchCases[] = {
    {"a branch to the next instruction is dropped, one further is kept", R"(
        BRA next
next:   BRA far
        NOP
far:    EXIT
)",
     "MarkLabel L0\n"
     "MarkLabel L1\n"
     "Branch L2\n"
     "MarkLabel L2\n"
     "Return\n"},
    // The branch tests its own guard: the driver wraps nothing.
    {"guard predicates and condition tests", R"(
        @P1 BRA.CC=10 far
        BRA.CC=5 far
        @!P2 BRA far
        @P3 BRA far
        NOP
far:    EXIT
)",
     "MarkLabel L0\n"
     "%0 = BitwiseAnd p1, cc0\n"
     "BranchIfTrue L1, %0\n"
     "MarkLabel L2\n"
     "%1 = BitwiseNot cc0\n"
     "BranchIfTrue L1, %1\n"
     "MarkLabel L3\n"
     "BranchIfFalse L1, p2\n"
     "MarkLabel L4\n"
     "BranchIfTrue L1, p3\n"
     "MarkLabel L5\n"
     "MarkLabel L1\n"
     "Return\n"},
    {"an inverted guard with a condition test", R"(
        @!P4 BRA.CC=22 far
        NOP
far:    EXIT
)",
     "MarkLabel L0\n"
     "%0 = BitwiseNot p4\n"
     "%1 = BitwiseAnd %0, cc2\n"
     "BranchIfTrue L1, %1\n"
     "MarkLabel L2\n"
     "MarkLabel L1\n"
     "Return\n"},
};

TEST(FlowControl, Branches)
{
    for (const FlowCase &test : BranchCases) {
        ExpectEmits(test);
    }
}

const FlowCase TokenCases[] = {
    // Each SYNC can take one push only, so it branches straight to the SSY's target; the SSY
    // still tells both pops its number.
    {"one SSY taken by two SYNCs", R"(
        SSY end
        @P0 BRA skip
        NOP
        SYNC
skip:   @P1 SYNC
        NOP
end:    EXIT
)",
     "MarkLabel L0\n"
     "%0 = Copy 0\n"
     "%1 = Copy 0\n"
     "BranchIfTrue L1, p0\n"
     "MarkLabel L2\n"
     "Branch L3\n"
     "MarkLabel L1\n"
     "BranchIfTrue L3, p1\n"
     "MarkLabel L4\n"
     "MarkLabel L3\n"
     "Return\n"},
    // Both pushes write their number into the one local of the SYNC, which then tests it;
    // the guard of the SYNC is the driver's branch to the next block.
    {"one SYNC that two SSYs reach", R"(
        @P0 BRA second
        SSY end1
        BRA common
second: SSY end2
common: @P2 SYNC
end1:   EXIT
end2:   KIL
)",
     "MarkLabel L0\n"
     "BranchIfTrue L1, p0\n"
     "MarkLabel L2\n"
     "%0 = Copy 0\n"
     "Branch L3\n"
     "MarkLabel L1\n"
     "%0 = Copy 1\n"
     "MarkLabel L3\n"
     "BranchIfFalse L4, p2\n"
     "%1 = CompareEqual %0, 0\n"
     "BranchIfTrue L4, %1\n"
     "%2 = CompareEqual %0, 1\n"
     "BranchIfTrue L5, %2\n"
     "MarkLabel L4\n"
     "Return\n"
     "MarkLabel L5\n"
     "Discard\n",
     ShaderStage::Fragment},
    {"a loop left by BRK and continued by CONT", R"(
        PCNT loop_end
        PBK done
loop:   @P0 BRK
        @P1 CONT
        NOP
        CONT
loop_end:
        BRA loop
done:   EXIT
)",
     "MarkLabel L0\n"
     "%0 = Copy 0\n"
     "%1 = Copy 0\n"
     "%2 = Copy 0\n"
     "MarkLabel L1\n"
     "BranchIfTrue L2, p0\n"
     "MarkLabel L3\n"
     "BranchIfTrue L4, p1\n"
     "MarkLabel L5\n"
     "Branch L4\n"
     "MarkLabel L4\n"
     "Branch L1\n"
     "MarkLabel L2\n"
     "Return\n"},
    {"a SYNC that no SSY reaches emits nothing", R"(
        SYNC
)",
     "MarkLabel L0\n"},
};

TEST(FlowControl, TokenStack)
{
    for (const FlowCase &test : TokenCases) {
        ExpectEmits(test);
    }
}

// The SYNC of the two pushes becomes a two-way choice on the number the path wrote: in SSA form
// the local's copies stay, and the tests read the one local both paths assign.
TEST(FlowControl, TokenStackInSsaForm)
{
    EmissionSetup setup;
    setup.Stage = TokenCases[1].Stage;
    EmittedShader emitted(TokenCases[1].Source, setup);
    EXPECT_EQ(emitted.SsaDump(), "block 0 next 1 branch 2\n"
                                 "  BranchIfTrue L0, undef\n"
                                 "block 1 preds 0 branch 3\n"
                                 "  %0 = Copy 0\n"
                                 "  Branch L1\n"
                                 "block 2 preds 0 next 3\n"
                                 "  %0 = Copy 1\n"
                                 "block 3 preds 1 2 next 4 branch 6\n"
                                 "  BranchIfFalse L2, undef\n"
                                 "block 4 preds 3 next 5 branch 6\n"
                                 "  %1 = CompareEqual %0, 0\n"
                                 "  BranchIfTrue L2, %1\n"
                                 "block 5 preds 4 next 6 branch 7\n"
                                 "  %2 = CompareEqual %0, 1\n"
                                 "  BranchIfTrue L3, %2\n"
                                 "block 6 preds 3 4 5\n"
                                 "  Return\n"
                                 "block 7 preds 5\n"
                                 "  Discard\n");
    EXPECT_THAT(emitted.SsaViolations, IsEmpty());
}

// The compiler's jump table: the index clamped to 0-3, times 4, loaded from constant buffer 1.
// Entry 3 repeats entry 0.
constexpr const char *JumpTable = R"(
        .cb1 0x40, case0 - base, case1 - base, case2 - base, case0 - base
        IMNMX R1, R0, 3, PT
        SHL R2, R1, 2
        LDC.Slot=1.Offset=0x40.LsSize=4 R3, R2
        BRX R3, base
base:
case0:  CASE0
case1:  EXIT
case2:  EXIT
)";

std::string JumpTableWith(std::string_view case0)
{
    std::string source = JumpTable;
    return source.replace(source.find("CASE0"), 5, case0);
}

TEST(FlowControl, IndirectBranches)
{
    const std::string chained = JumpTableWith("EXIT");
    const std::string tested = JumpTableWith("NOP");
    const FlowCase cases[] = {
        // The table word is loaded from constant buffer 1 first. Each target is reached from
        // the BRX alone and lies after it: the labels of all but the highest check whether they
        // were meant and pass control on.
        {"chained targets", chained.c_str(),
         "MarkLabel L0\n"
         "%0 = MinimumU32 r0, 3\n"
         "%1 = MaximumU32 r0, 3\n"
         "%2 = ConditionalSelect -1, %0, %1\n"
         "r1 = Copy %2\n"
         "%3 = ShiftLeft r1, 2\n"
         "%4 = CompareLessU32 2, 32\n"
         "%5 = ConditionalSelect %4, %3, 0\n"
         "r2 = Copy %5\n"
         "%6 = Add r2, 64\n"
         "%7 = ShiftRightU32 %6, 2\n"
         "%8 = Add %7, 0\n"
         "%9 = ShiftRightU32 %8, 2\n"
         "%10 = BitwiseAnd %8, 3\n"
         "%11 = Load ConstantBuffer 1, 0, %9, %10\n"
         "r3 = Copy %11\n"
         "%12 = Add r3, 48\n"
         "Branch L1\n"
         "MarkLabel L1\n"
         "%13 = CompareEqual %12, 48\n"
         "BranchIfFalse L2, %13\n"
         "Return\n"
         "MarkLabel L2\n"
         "%14 = CompareEqual %12, 56\n"
         "BranchIfFalse L3, %14\n"
         "Return\n"
         "MarkLabel L3\n"
         "Return\n"},
        // case1 is also entered from case0: the BRX tests the targets from the highest down.
        {"tested targets", tested.c_str(),
         "MarkLabel L0\n"
         "%0 = MinimumU32 r0, 3\n"
         "%1 = MaximumU32 r0, 3\n"
         "%2 = ConditionalSelect -1, %0, %1\n"
         "r1 = Copy %2\n"
         "%3 = ShiftLeft r1, 2\n"
         "%4 = CompareLessU32 2, 32\n"
         "%5 = ConditionalSelect %4, %3, 0\n"
         "r2 = Copy %5\n"
         "%6 = Add r2, 64\n"
         "%7 = ShiftRightU32 %6, 2\n"
         "%8 = Add %7, 0\n"
         "%9 = ShiftRightU32 %8, 2\n"
         "%10 = BitwiseAnd %8, 3\n"
         "%11 = Load ConstantBuffer 1, 0, %9, %10\n"
         "r3 = Copy %11\n"
         "%12 = Add r3, 48\n"
         "%13 = CompareEqual %12, 72\n"
         "BranchIfTrue L1, %13\n"
         "%14 = CompareEqual %12, 56\n"
         "BranchIfTrue L2, %14\n"
         "Branch L3\n"
         "MarkLabel L3\n"
         "MarkLabel L2\n"
         "Return\n"
         "MarkLabel L1\n"
         "Return\n"},
    };
    for (const FlowCase &test : cases) {
        ExpectEmits(test);
    }
}

TEST(FlowControl, IndirectBranchWithoutTargetsOnlyWarns)
{
    EmittedShader emitted(R"(
        BRX R3, base
base:   EXIT
)");
    EXPECT_EQ(emitted.Dump(), "MarkLabel L0\n");
    EXPECT_THAT(emitted.Accessor.Messages,
                ElementsAre("Failed to find targets for BRX instruction at 0x8."));
}

// Functions are numbered by address; the main function's RET and the callee's EXIT emit
// nothing, their guards still get the driver's branch.
TEST(FlowControl, CallsAndReturns)
{
    EmittedShader emitted(R"(
        CAL second
        CAL first
        @P0 RET
        EXIT
first:  @P1 EXIT
        RET
second: RET
)");
    ASSERT_EQ(emitted.Functions.size(), 3u);
    EXPECT_EQ(emitted.Dump(0), "MarkLabel L0\n"
                               "Call 2\n"
                               "MarkLabel L1\n"
                               "Call 1\n"
                               "MarkLabel L2\n"
                               "BranchIfFalse L3, p0\n"
                               "MarkLabel L3\n"
                               "Return\n");
    EXPECT_EQ(emitted.Dump(1), "MarkLabel L0\n"
                               "BranchIfFalse L1, p1\n"
                               "MarkLabel L1\n"
                               "Return\n");
    EXPECT_EQ(emitted.Dump(2), "MarkLabel L0\n"
                               "Return\n");
    EXPECT_EQ(emitted.Program.GetFunctionByAddress(emitted.Shader.Label("first"))->Id, 1);
    for (size_t function = 0; function < 3; function++) {
        EXPECT_THAT(emitted.Violations(function), IsEmpty());
        emitted.SsaDump(function);
        EXPECT_THAT(emitted.SsaViolations, IsEmpty());
    }
}

TEST(FlowControl, CallsOfDroppedAndInterlockFunctions)
{
    const std::pair<Decoders::DecodedFunctionKind, const char *> cases[] = {
        {Decoders::DecodedFunctionKind::Dropped, ""},
        {Decoders::DecodedFunctionKind::InterlockBegin, "FSIBegin\n"},
        {Decoders::DecodedFunctionKind::InterlockEnd, "FSIEnd\n"},
    };
    for (const auto &[kind, operation] : cases) {
        const char *source = R"(
        CAL callee
        EXIT
callee: RET
)";
        // The kind is set before emission, as function matching does.
        AssembledShader shader = MaxwellAssembler::Assemble(source);
        AssembledGpuAccessor accessor(shader);
        Translation::TranslatorContext translator(EmissionDefinitions({}), accessor,
                                                  {Translation::TargetLanguage::Spirv,
                                                   Translation::TargetGraphicsApi::Vulkan,
                                                   Translation::TranslationFlags::None},
                                                  0);
        Decoders::DecodedProgram &program = translator.Program();
        program.GetFunctionByAddress(shader.Label("callee"))->Type = kind;
        IntermediateRepresentation::IrArena arena;
        Translation::ResourceManager resources(ShaderStage::Compute, accessor,
                                               Translation::ResourceReservations(false, false));
        int initialization = 0;
        const auto functions = Translation::ShaderEmission::EmitShader(
            translator, resources, false, false, initialization, program);
        EXPECT_EQ(functions.size(), 1u);
        EXPECT_EQ(IntermediateRepresentation::IrDump::Format(functions[0]),
                  "MarkLabel L0\n" + std::string(operation) + "MarkLabel L1\nReturn\n");
    }
}

const FlowCase ExitCases[] = {
    // A conditional exit puts the epilogue and the return behind a branch; an untested
    // condition is false, so the exit goes.
    {"condition tests", R"(
        EXIT.CC=10
        @P1 EXIT.CC=3
        EXIT.CC=24
        EXIT.CC=0
        EXIT
)",
     "MarkLabel L0\n"
     "BranchIfFalse L1, cc0\n"
     "Return\n"
     "MarkLabel L1\n"
     "MarkLabel L2\n"
     "BranchIfFalse L3, p1\n"
     "%0 = BitwiseOr cc0, cc3\n"
     "%1 = BitwiseExclusiveOr cc1, %0\n"
     "BranchIfFalse L4, %1\n"
     "Return\n"
     "MarkLabel L4\n"
     "MarkLabel L3\n"
     "MarkLabel L5\n"
     "MarkLabel L6\n"
     "Return\n"},
    {"discards", R"(
        @P0 KIL
        KIL
)",
     "MarkLabel L0\n"
     "BranchIfFalse L1, p0\n"
     "Discard\n"
     "MarkLabel L1\n"
     "Discard\n",
     ShaderStage::Fragment},
};

TEST(FlowControl, ExitsAndDiscards)
{
    for (const FlowCase &test : ExitCases) {
        ExpectEmits(test);
    }
}

struct ConditionCase {
    uint32_t Code;
    const char *Operations;
    const char *Result;
};

// Every condition-code test, through the branch that reads it; operations come from the
// inside of the expression out, left operand first.
const ConditionCase ConditionCases[] = {
    {0, "", "0"},
    {1, "%0 = BitwiseNot cc0\n%1 = BitwiseAnd cc1, %0\n%2 = BitwiseExclusiveOr %1, cc3\n", "%2"},
    {2, "%0 = BitwiseNot cc1\n%1 = BitwiseAnd %0, cc0\n", "%1"},
    {3, "%0 = BitwiseOr cc0, cc3\n%1 = BitwiseExclusiveOr cc1, %0\n", "%1"},
    {4, "%0 = BitwiseExclusiveOr cc1, cc3\n%1 = BitwiseOr %0, cc0\n%2 = BitwiseNot %1\n", "%2"},
    {5, "%0 = BitwiseNot cc0\n", "%0"},
    {6, "%0 = BitwiseExclusiveOr cc1, cc3\n%1 = BitwiseNot %0\n", "%1"},
    {7, "%0 = BitwiseAnd cc1, cc0\n%1 = BitwiseNot %0\n", "%1"},
    {8, "%0 = BitwiseAnd cc1, cc0\n", "%0"},
    {9, "%0 = BitwiseExclusiveOr cc1, cc3\n", "%0"},
    {10, "", "cc0"},
    {11, "%0 = BitwiseExclusiveOr cc1, cc3\n%1 = BitwiseOr %0, cc0\n", "%1"},
    {12, "%0 = BitwiseNot cc1\n%1 = BitwiseOr cc3, cc0\n%2 = BitwiseExclusiveOr %0, %1\n", "%2"},
    {13, "%0 = BitwiseNot cc0\n%1 = BitwiseOr cc1, %0\n", "%1"},
    {14, "%0 = BitwiseNot cc1\n%1 = BitwiseOr %0, cc0\n%2 = BitwiseExclusiveOr %1, cc3\n", "%2"},
    {16, "%0 = BitwiseNot cc3\n", "%0"},
    {17, "%0 = BitwiseNot cc2\n", "%0"},
    {18, "%0 = BitwiseNot cc1\n", "%0"},
    {19, "%0 = BitwiseNot cc2\n%1 = BitwiseOr cc0, %0\n", "%1"},
    {20, "%0 = BitwiseNot cc0\n%1 = BitwiseAnd cc2, %0\n", "%1"},
    {21, "", "cc1"},
    {22, "", "cc2"},
    {23, "", "cc3"},
    {24, "", "-1"},
    {29, "", "-1"},
    {30, "%0 = BitwiseOr cc1, cc0\n", "%0"},
    {31, "%0 = BitwiseOr cc1, cc0\n%1 = BitwiseNot %0\n", "%1"},
};

TEST(FlowControl, ConditionCodeTests)
{
    for (const ConditionCase &test : ConditionCases) {
        SCOPED_TRACE(test.Code);
        EmittedShader emitted("BRA.CC=" + std::to_string(test.Code) + " far\nNOP\nfar: EXIT\n");
        EXPECT_EQ(emitted.Dump(), "MarkLabel L0\n" + std::string(test.Operations) +
                                      "BranchIfTrue L1, " + test.Result +
                                      "\nMarkLabel L2\nMarkLabel L1\nReturn\n");
    }
}

} // namespace

namespace
{

// Emitters that need the decoded block fail with a clear message when driven without one.
TEST(FlowControl, EmittersOutsideABlockFail)
{
    EmittedShader emitted("EXIT\n");
    Translation::EmitterContext context(emitted.Translator, emitted.Resources, emitted.Program,
                                        false, false);
    context.CurrentOp = Decoders::InstTable::GetOp(0x10, MaxwellAssembler::Encode("SYNC", 0x10));
    try {
        context.CurrentOp.Emitter(context);
        FAIL() << "SYNC emitted without a block.";
    } catch (const InvalidOperationException &failure) {
        EXPECT_STREQ(failure.what(), "The instruction at \"0x10\" is emitted outside a block.");
    }
}

} // namespace
