/*
 * Checks the operations that translation emits at the start, the block labels and the return of a
 * shader. The first three tests drive a bare context by hand; the others fill a setup, assemble a
 * short program, mostly a lone EXIT, with it and read the operations back. Expected results are
 * mostly whole dumps, so the order of operations counts as much as their presence. The dither is
 * judged by its effect instead: a small interpreter runs the emitted operations on single pixels
 * and reports whether the branch keeps the fragment.
 */
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <unordered_map>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "tests/translator/support/emitted_shader.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Testing;
using ::testing::IsEmpty;
using Translation::EmitterContext;
using Translation::TranslationFlags;

// The tables show what these three compare values lead to: 1 leaves a bare discard, 5 gives a
// compare and a branch over the discard, and 8 emits no test.
constexpr int32_t AlphaNever = 1;
constexpr int32_t AlphaGreater = 5;
constexpr int32_t AlphaAlways = 8;

// Bit 4 * t + c of omapTargets enables component c of target t, so 0x8 is target 0's alpha alone
// and 0xF0 is the whole of target 1.
EmissionSetup Fragment(uint32_t omapTargets)
{
    EmissionSetup setup;
    setup.Stage = ShaderStage::Fragment;
    setup.OmapTargets = omapTargets;
    return setup;
}

TEST(EmitterContext, LabelsAreMadeOncePerAddress)
{
    // No call takes the arena as an argument. Declared before the context, it is destroyed after
    // it.
    IrArena arena;
    EmitterContext context;
    EmitterContext::BlockLabel &first = context.EnsureBlockLabel(0x10);
    Operand *label = first.Label;
    // A second address goes in between, so the next check also shows that adding an entry leaves
    // the reference to the earlier one valid.
    context.EnsureBlockLabel(0x20);
    EXPECT_EQ(&context.EnsureBlockLabel(0x10), &first);
    EXPECT_EQ(context.EnsureBlockLabel(0x10).Label, label);
    EXPECT_NE(context.EnsureBlockLabel(0x20).Label, label);
    EXPECT_EQ(label->Type(), OperandType::Label);
}

// The label is marked first; a match value then sends a mismatch on to its target's label.
TEST(EmitterContext, EnteringABlockChecksItsMatchValue)
{
    IrArena arena;
    EmitterContext context;
    Operand *selector = OperandHelper::Local();
    EmitterContext::BlockLabel &label = context.EnsureBlockLabel(0x30);
    // The three fields have to be set before EnterBlock, which reads them to decide whether a
    // check follows the label. The reference stays in use while the entry for 0x48 is made below.
    label.MatchValue = selector;
    label.MatchConstant = 0x30;
    label.MismatchTarget = 0x48;
    Operand *next = context.EnsureBlockLabel(0x48).Label;
    context.EnterBlock(0x30);
    // This entry has no match value, so entering it adds a MarkLabel and nothing more.
    context.EnterBlock(0x48);
    EXPECT_EQ(IrDump::Format(context.Operations()), "MarkLabel L0\n"
                                                    "%0 = CompareEqual %1, 48\n"
                                                    "BranchIfFalse L1, %0\n"
                                                    "MarkLabel L1\n");
    // The text gives labels only as numbers. Comparing the operand itself proves that the mismatch
    // branch leads to the very label made for 0x48.
    EXPECT_EQ(context.Operations()[2]->Dest(), next);
}

TEST(EmitterContext, BuildingAloneHasNoTranslation)
{
    IrArena arena;
    EmitterContext context;
    try {
        context.EmitStart();
        // FAIL leaves the test function at once, so the check of PrepareForReturn below runs only
        // after EmitStart has thrown.
        FAIL() << "EmitStart ran without a translation.";
    } catch (const InvalidOperationException &failure) {
        EXPECT_STREQ(failure.what(),
                     "The emitter context builds operations alone and has no translation.");
    }
    EXPECT_THROW(context.PrepareForReturn(), InvalidOperationException);
}

// One row is a stage with its flags and the complete dump expected for it. What stands before
// MarkLabel L0 is the prologue, and what stands between that label and Return is the epilogue.
struct EpilogueCase {
    const char *Name;
    ShaderStage Stage;
    TranslationFlags Flags;
    // Where the fix-up applies, x and y of output 23 are each multiplied by a buffer value and
    // added to 0xBF800000, which is -1.0 as a float, so a position of 0 becomes -1. The VertexA
    // and geometry rows set this as well, to show that the flag alone does not bring the fix-up.
    bool ViewportTransformDisable;
    const char *Ir;
};

// The prologue and the epilogue of an unconditional EXIT, by stage.
const EpilogueCase VertexCases[] = {
    {"vertex: point size from the support buffer", ShaderStage::Vertex, TranslationFlags::None,
     false,
     "%0 = Load ConstantBuffer 0, 8\n"
     "Store Output 22, %0\n"
     "MarkLabel L0\n"
     "Return\n"},
    {"vertex without viewport transform: position to -1..1", ShaderStage::Vertex,
     TranslationFlags::None, true,
     "%0 = Load ConstantBuffer 0, 8\n"
     "Store Output 22, %0\n"
     "MarkLabel L0\n"
     "%1 = Load Output 23, 0\n"
     "%2 = Load Output 23, 1\n"
     "%3 = Load ConstantBuffer 0, 2, 0\n"
     "%4 = Load ConstantBuffer 0, 2, 1\n"
     "%5 = FusedMultiplyAdd.FP32 %1, %3, 0xBF800000\n"
     "Store Output 23, 0, %5\n"
     "%6 = FusedMultiplyAdd.FP32 %2, %4, 0xBF800000\n"
     "Store Output 23, 1, %6\n"
     "Return\n"},
    {"tessellation evaluation: the fix-up without the point size",
     ShaderStage::TessellationEvaluation, TranslationFlags::None, true,
     "MarkLabel L0\n"
     "%0 = Load Output 23, 0\n"
     "%1 = Load Output 23, 1\n"
     "%2 = Load ConstantBuffer 0, 2, 0\n"
     "%3 = Load ConstantBuffer 0, 2, 1\n"
     "%4 = FusedMultiplyAdd.FP32 %0, %2, 0xBF800000\n"
     "Store Output 23, 0, %4\n"
     "%5 = FusedMultiplyAdd.FP32 %1, %3, 0xBF800000\n"
     "Store Output 23, 1, %5\n"
     "Return\n"},
    {"VertexA: no point size, no fix-up", ShaderStage::Vertex, TranslationFlags::VertexA, true,
     "MarkLabel L0\n"
     "Return\n"},
    {"geometry: nothing", ShaderStage::Geometry, TranslationFlags::None, true,
     "MarkLabel L0\n"
     "Return\n"},
};

TEST(EmitterContext, VertexPipelinePrologueAndEpilogue)
{
    for (const EpilogueCase &test : VertexCases) {
        SCOPED_TRACE(test.Name);
        // The setup is made anew for each row, so no flag or state of one row reaches the next.
        EmissionSetup setup;
        setup.Stage = test.Stage;
        setup.Flags = test.Flags;
        setup.GraphicsState.ViewportTransformDisable = test.ViewportTransformDisable;
        EmittedShader emitted("EXIT\n", setup);
        EXPECT_EQ(emitted.Dump(), test.Ir);
        EXPECT_THAT(emitted.Violations(), IsEmpty());
    }
}

// One row is a set of enabled outputs with the depth and alpha test state, and the complete dump
// expected for it.
struct FragmentCase {
    const char *Name;
    // Registers are handed out four to a target, but a target without a bit takes none. 0x3B has
    // bits 0, 1 and 3 for target 0, giving r0, r1 and r3, and bits 4 and 5 for target 1, giving r4
    // and r5; r2 is passed over. With 0xF0 target 0 is empty, so target 1 starts at r0.
    uint32_t OmapTargets;
    // With 0xF the colours take r0 to r3 and the depth is read from r5, so r4 is skipped. The
    // depth store comes before the colour stores.
    bool OmapDepth;
    // The test comes before the stores. A failing fragment falls through the branch into the
    // discard, and a passing one jumps to L1, where the stores begin. With never, neither stores
    // nor a return follow the discard.
    int32_t AlphaTestCompare;
    const char *Ir;
};

const FragmentCase FragmentCases[] = {
    {"target 0 from R0 to R3", 0xF, false, AlphaAlways,
     "MarkLabel L0\n"
     "Store Output 10, 0, 0, r0\n"
     "Store Output 10, 0, 1, r1\n"
     "Store Output 10, 0, 2, r2\n"
     "Store Output 10, 0, 3, r3\n"
     "Return\n"},
    {"only target 1: from R0 to R3", 0xF0, false, AlphaAlways,
     "MarkLabel L0\n"
     "Store Output 10, 1, 0, r0\n"
     "Store Output 10, 1, 1, r1\n"
     "Store Output 10, 1, 2, r2\n"
     "Store Output 10, 1, 3, r3\n"
     "Return\n"},
    {"components keep their place in a target's four registers", 0x3B, false, AlphaAlways,
     "MarkLabel L0\n"
     "Store Output 10, 0, 0, r0\n"
     "Store Output 10, 0, 1, r1\n"
     "Store Output 10, 0, 3, r3\n"
     "Store Output 10, 1, 0, r4\n"
     "Store Output 10, 1, 1, r5\n"
     "Return\n"},
    {"depth from the register the depth register designates", 0xF, true, AlphaAlways,
     "MarkLabel L0\n"
     "Store Output 11, r5\n"
     "Store Output 10, 0, 0, r0\n"
     "Store Output 10, 0, 1, r1\n"
     "Store Output 10, 0, 2, r2\n"
     "Store Output 10, 0, 3, r3\n"
     "Return\n"},
    {"alpha test never: a discard and no return", 0xF, false, AlphaNever,
     "MarkLabel L0\n"
     "Discard\n"},
    {"alpha test greater: the fragment goes on when alpha is above 0.5", 0x8, false, AlphaGreater,
     "MarkLabel L0\n"
     "%0 = CompareGreater.FP32 r3, 0x3F000000\n"
     "BranchIfTrue L1, %0\n"
     "Discard\n"
     "MarkLabel L1\n"
     "Store Output 10, 0, 3, r3\n"
     "Return\n"},
    // Only target 0's alpha is tested; without it the test goes.
    {"alpha test without target 0's alpha", 0x7, false, AlphaGreater,
     "MarkLabel L0\n"
     "Store Output 10, 0, 0, r0\n"
     "Store Output 10, 0, 1, r1\n"
     "Store Output 10, 0, 2, r2\n"
     "Return\n"},
};

TEST(EmitterContext, FragmentEpilogue)
{
    for (const FragmentCase &test : FragmentCases) {
        SCOPED_TRACE(test.Name);
        EmissionSetup setup = Fragment(test.OmapTargets);
        setup.OmapDepth = test.OmapDepth;
        setup.GraphicsState.AlphaTestCompare = test.AlphaTestCompare;
        // Each row gets the reference, but only a compare that reads it shows it, as 0x3F000000,
        // the bits of 0.5.
        setup.GraphicsState.AlphaTestReference = 0.5f;
        EmittedShader emitted("EXIT\n", setup);
        EXPECT_EQ(emitted.Dump(), test.Ir);
        EXPECT_THAT(emitted.Violations(), IsEmpty());
    }
}

// A return of another function than the entry function carries no epilogue.
TEST(EmitterContext, NonMainReturnsHaveNoEpilogue)
{
    EmissionSetup setup = Fragment(0xF);
    // Never is chosen because its epilogue is easy to tell from a plain return: the entry function
    // must end in a discard while the callee keeps its Return.
    setup.GraphicsState.AlphaTestCompare = AlphaNever;
    EmittedShader emitted(R"(
        CAL callee
        EXIT
callee: RET
)",
                          setup);
    // Function 1 is the callee; function 0, looked at next, is the entry function.
    EXPECT_EQ(emitted.Dump(1), "MarkLabel L0\nReturn\n");
    EXPECT_TRUE(emitted.Functions[0].back()->Inst == Instruction::Discard);
}

// The straight-line operations of the dither, run on one pixel: whether the fragment is kept.
class DitherRun
{
  public:
    DitherRun(float x, float y, float alpha) : x_(x), y_(y), alpha_(alpha) {}

    // Walks the operations in order and stores each result under its destination operand until the
    // first BranchIfTrue. That branch jumps over the discard, so a nonzero condition means that
    // the fragment is kept. What follows the branch is not run.
    bool Keeps(const std::vector<Operation *> &operations)
    {
        for (const Operation *operation : operations) {
            if (operation->Inst == Instruction::BranchIfTrue) {
                return Value(operation->GetSource(0)) != 0;
            }
            // A label operand is the destination of MarkLabel, but there is nothing to compute for
            // it, and Run would report it as unexpected. Operations without a destination are
            // passed over.
            if (operation->Dest() != nullptr && operation->Inst != Instruction::MarkLabel) {
                values_[operation->Dest()] = Run(*operation);
            }
        }
        ADD_FAILURE() << "The dither has no branch.";
        return false;
    }

  private:
    uint32_t Run(const Operation &operation)
    {
        // The sources are read through lambdas so that each case looks up only those it uses; an
        // operation with one source is never asked for a second.
        const auto a = [&] { return Value(operation.GetSource(0)); };
        const auto b = [&] { return Value(operation.GetSource(1)); };
        const auto f = [](uint32_t bits) { return std::bit_cast<float>(bits); };
        // Clamp and Multiply come as their FP32 forms only.
        switch (operation.Inst & Instruction::Mask) {
        // Source 1 picks the component of the pixel position: 0 gives x, another value gives y.
        case Instruction::Load:
            return std::bit_cast<uint32_t>(operation.GetSource(1)->Value() == 0 ? x_ : y_);
        // The cast cuts off the fraction, so 10.5 becomes 10 and 11.5 becomes 11. C++ defines it
        // only where the whole part fits in the result, so an alpha of -1.0 has to be clamped
        // before it gets here.
        case Instruction::ConvertFP32ToU32:
            return static_cast<uint32_t>(f(a()));
        case Instruction::BitwiseAnd:
            return a() & b();
        case Instruction::BitwiseOr:
            return a() | b();
        // Both shifts are defined in C++ only for counts below 32.
        case Instruction::ShiftLeft:
            return a() << b();
        case Instruction::ShiftRightU32:
            return a() >> b();
        case Instruction::MinimumU32:
            return std::min(a(), b());
        case Instruction::Clamp:
            return std::bit_cast<uint32_t>(
                std::clamp(f(a()), f(b()), f(Value(operation.GetSource(2)))));
        case Instruction::Multiply:
            return std::bit_cast<uint32_t>(f(a()) * f(b()));
        // An operation added to the dither needs a case here, otherwise the test fails even if the
        // result would be right.
        default:
            ADD_FAILURE() << "The dither runs an unexpected operation.";
            return 0;
        }
    }

    // Gives the 32 bits of an operand. A register stands for alpha whatever its number, which
    // holds because the setup enables target 0's alpha alone.
    uint32_t Value(const Operand *operand)
    {
        if (operand->Type() == OperandType::Register) {
            return std::bit_cast<uint32_t>(alpha_);
        }
        if (operand->Type() == OperandType::Constant) {
            return static_cast<uint32_t>(operand->Value());
        }
        // at throws if the operand was not computed by an earlier operation, so a use before its
        // definition cannot pass as 0.
        return values_.at(operand);
    }

    float x_;
    float y_;
    float alpha_;
    // Results are kept as raw bits; floats go in and out through bit_cast.
    std::unordered_map<const Operand *, uint32_t> values_;
};

struct DitherCase {
    float Alpha;
    bool Kept[4]; // pixels 0 (even x, even y), 1 (odd x), 2 (odd y), 3 (odd x and y)
};

// The kept pixels grow with alpha: 0.125 keeps pixel 0, 0.5 adds pixel 3, 0.75 adds pixel 1 and
// 1.0 adds pixel 2. Values outside 0 to 1 must act like the nearer end.
const DitherCase DitherCases[] = {
    {1.0f, {true, true, true, true}},      {0.0f, {false, false, false, false}},
    {0.5f, {true, false, false, true}},    {0.125f, {true, false, false, false}},
    {0.75f, {true, true, false, true}},    {2.0f, {true, true, true, true}},
    {-1.0f, {false, false, false, false}},
};

TEST(EmitterContext, AlphaToCoverageDither)
{
    EmissionSetup setup = Fragment(0x8);
    setup.GraphicsState.AlphaToCoverageEnable = true;
    setup.GraphicsState.AlphaToCoverageDitherEnable = true;
    EmittedShader emitted("EXIT\n", setup);
    const std::vector<Operation *> &operations = emitted.Functions[0];
    EXPECT_THAT(emitted.Violations(), IsEmpty());
    for (const DitherCase &test : DitherCases) {
        for (int pixel = 0; pixel < 4; pixel++) {
            // Bit 0 of pixel moves x and bit 1 moves y, so pixel 3 lies at 11.5, 21.25, which is
            // cut to 11, 21, both odd. A new run for each pixel starts without results of the one
            // before.
            DitherRun run(10.5f + static_cast<float>(pixel & 1),
                          20.25f + static_cast<float>(pixel >> 1), test.Alpha);
            EXPECT_EQ(run.Keeps(operations), test.Kept[pixel])
                << "alpha " << test.Alpha << ", pixel " << pixel;
        }
    }
}

TEST(EmitterContext, DitherNeedsBothFlagsAndTheAlpha)
{
    // Each row takes away one of the three conditions: the dither flag, the coverage flag, and the
    // alpha component of target 0, which 0x7 lacks.
    const std::tuple<bool, bool, uint32_t> cases[] = {
        {true, false, 0x8}, {false, true, 0x8}, {true, true, 0x7}};
    for (const auto &[enable, dither, targets] : cases) {
        EmissionSetup setup = Fragment(targets);
        setup.GraphicsState.AlphaToCoverageEnable = enable;
        setup.GraphicsState.AlphaToCoverageDitherEnable = dither;
        EmittedShader emitted("EXIT\n", setup);
        EXPECT_EQ(emitted.Dump().find("Discard"), std::string::npos) << emitted.Dump();
    }
}

// The vertex information buffer is constant buffer binding 1: the counts of vertices (field
// 0) and of primitives (field 1), with the instance count, base vertex, base instance and
// index offset in their components. Invocations outside the counts return at once. The vertex
// index comes from the index buffer texture (set 2, binding 0) at the index offset plus x;
// each output word i goes to slot (y x count + x) x 2 + i of the vertex output buffer.
TEST(EmitterContext, VertexRunAsCompute)
{
    EmissionSetup setup;
    setup.Stage = ShaderStage::Vertex;
    setup.AsCompute = true;
    // Two words give the two storage buffer writes at the end. With a count of 3, x = 1 and y = 2,
    // they go to slots (2 * 3 + 1) * 2 = 14 and 15.
    setup.OutputWords = 2;
    EmittedShader emitted("EXIT\n", setup);
    // The point size store still comes first, ahead of the range checks. The two early returns are
    // bare: the copy to the storage buffer belongs to the EXIT at L2 alone. Base vertex plus
    // fetched index is kept in local memory 1 and base instance plus y in local memory 2.
    EXPECT_EQ(emitted.Dump(),
              "%0 = Load ConstantBuffer 0, 8\n"
              "Store Output 22, %0\n"
              "%1 = Load Input 15, 0\n"
              "%2 = Load ConstantBuffer 1, 0, 0\n"
              "%3 = CompareGreaterOrEqualU32 %1, %2\n"
              "BranchIfFalse L0, %3\n"
              "Return\n"
              "MarkLabel L0\n"
              "%4 = Load Input 15, 1\n"
              "%5 = Load ConstantBuffer 1, 0, 1\n"
              "%6 = Load ConstantBuffer 1, 0, 2\n"
              "%7 = Load ConstantBuffer 1, 0, 3\n"
              "%8 = Load ConstantBuffer 1, 1, 3\n"
              "%9 = CompareGreaterOrEqualU32 %4, %5\n"
              "BranchIfFalse L1, %9\n"
              "Return\n"
              "MarkLabel L1\n"
              "%10 = Add %8, %1\n"
              "%11 = TextureSample TextureBuffer flags 0x8 set 2 binding 0 index 1 %10\n"
              "%12 = Add %6, %11\n"
              "Store LocalMemory 1, %12\n"
              "%13 = Add %7, %4\n"
              "Store LocalMemory 2, %13\n"
              "MarkLabel L2\n"
              "%14 = Load ConstantBuffer 1, 0, 0\n"
              "%15 = Load Input 15, 0\n"
              "%16 = Load Input 15, 1\n"
              "%17 = Multiply %16, %14\n"
              "%18 = Add %17, %15\n"
              "%19 = Multiply %18, 2\n"
              "%20 = Add %19, 0\n"
              "%21 = Load LocalMemory 0, 0\n"
              "Store StorageBuffer 0, 0, %20, %21\n"
              "%22 = Add %19, 1\n"
              "%23 = Load LocalMemory 0, 1\n"
              "Store StorageBuffer 0, 0, %22, %23\n"
              "Return\n");
    EXPECT_THAT(emitted.Violations(), IsEmpty());
}

// A triangle-list geometry shader loads its three vertex indexes from the topology remap
// texture (set 2, binding 1) and starts its output counts at 0; its return fills the rest of
// its 4 index slots with the restart index, slot (y x count + x) x 4 + z x 4 + k.
TEST(EmitterContext, GeometryRunAsCompute)
{
    EmissionSetup setup;
    setup.Stage = ShaderStage::Geometry;
    setup.AsCompute = true;
    EmittedShader emitted("EXIT\n", setup);
    // Primitive x reads the remap entries x * 3 to x * 3 + 2, so x = 2 reads 6, 7 and 8. Local
    // memory 3 counts the index slots used. No vertex is emitted here, so the loop from L3 to L4
    // runs from 0 to 3 and writes -1 four times. With a count of 3, x = 2, y = 1 and z = 1, the
    // slots are 20 + 4 + k, 24 to 27.
    EXPECT_EQ(emitted.Dump(),
              "%0 = Load Input 15, 0\n"
              "%1 = Load ConstantBuffer 1, 1, 0\n"
              "%2 = CompareGreaterOrEqualU32 %0, %1\n"
              "BranchIfFalse L0, %2\n"
              "Return\n"
              "MarkLabel L0\n"
              "%3 = Load Input 15, 1\n"
              "%4 = Load ConstantBuffer 1, 0, 1\n"
              "%5 = Load ConstantBuffer 1, 0, 2\n"
              "%6 = Load ConstantBuffer 1, 0, 3\n"
              "%7 = Load ConstantBuffer 1, 1, 3\n"
              "%8 = CompareGreaterOrEqualU32 %3, %4\n"
              "BranchIfFalse L1, %8\n"
              "Return\n"
              "MarkLabel L1\n"
              "%9 = Multiply %0, 3\n"
              "%10 = Add %9, 0\n"
              "%11 = TextureSample TextureBuffer flags 0x8 set 2 binding 1 index 1 %10\n"
              "Store LocalMemory 1, 0, %11\n"
              "%12 = Add %9, 1\n"
              "%13 = TextureSample TextureBuffer flags 0x8 set 2 binding 1 index 1 %12\n"
              "Store LocalMemory 1, 1, %13\n"
              "%14 = Add %9, 2\n"
              "%15 = TextureSample TextureBuffer flags 0x8 set 2 binding 1 index 1 %14\n"
              "Store LocalMemory 1, 2, %15\n"
              "Store LocalMemory 2, 0\n"
              "Store LocalMemory 3, 0\n"
              "MarkLabel L2\n"
              "MarkLabel L3\n"
              "%16 = Load LocalMemory 3\n"
              "%17 = CompareGreaterOrEqualU32 %16, 4\n"
              "BranchIfTrue L4, %17\n"
              "%18 = Load Input 15, 0\n"
              "%19 = Load Input 15, 1\n"
              "%20 = Load Input 15, 2\n"
              "%21 = Load ConstantBuffer 1, 0, 0\n"
              "%22 = Multiply %19, %21\n"
              "%23 = Add %22, %18\n"
              "%24 = Multiply %23, 4\n"
              "%25 = Multiply %20, 4\n"
              "%26 = Add %24, %25\n"
              "%27 = Add %26, %16\n"
              "Store StorageBuffer 2, 0, %27, -1\n"
              "%28 = Add %16, 1\n"
              "Store LocalMemory 3, %28\n"
              "Branch L3\n"
              "MarkLabel L4\n"
              "Return\n");
    EXPECT_THAT(emitted.Violations(), IsEmpty());
}

} // namespace
