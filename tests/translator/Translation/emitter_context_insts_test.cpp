/*
 * Checks that the instruction builders append the right operations to an emitter context and
 * return the right operands. Builders that turn their operands into one operation with one result
 * are driven from a table, while those with extra constants, several results, storage kinds or
 * texture data have their own tests. Most of these build a short sequence and compare its text
 * dump, after checking the links between operands and operations. The dump numbers locals in order
 * of first appearance, so an expected string depends on the order of the calls before it.
 */
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"
#include "tests/translator/support/ir_test_support.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::Testing::R;
using Insts = EmitterContextInsts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These aliases are type flags combined with a base instruction by bitwise or: Add alone is the
// integer form, Add | FP64 the double one. They also serve as the type argument of the
// floating-point builders.
constexpr Instruction FP32 = Instruction::FP32;
constexpr Instruction FP64 = Instruction::FP64;

// A builder of the common shape, given three operands of which it takes the first ones.
struct CommonCase {
    // Printed when a check fails. Rows for the same builder share it, as the two FPAdd rows do, so
    // there the compared instruction tells them apart.
    const char *Name;
    std::function<Operand *(EmitterContext &, Operand *, Operand *, Operand *)> Build;
    // The complete expected value, including the FP32 or FP64 flag where the operation carries
    // one.
    Instruction Inst;
    // How many of the three operands must appear as sources, counted from the first; the test also
    // rejects additional ones.
    int SourceCount;
};

// Expands to the first two initializers of a row, the builder's name as a string and a lambda
// calling it, so the row adds just the instruction and the source count. __VA_OPT__ emits the
// comma only when extra arguments exist: UNARY(IAbsolute) calls IAbsolute(context, a), while
// UNARY(FPAbsolute, FP64) calls FPAbsolute(context, a, FP64).
#define UNARY(builder, ...)                                                                        \
    #builder, [](EmitterContext &context, Operand *a, Operand *, Operand *) {                      \
        return Insts::builder(context, a __VA_OPT__(, ) __VA_ARGS__);                              \
    }
#define BINARY(builder, ...)                                                                       \
    #builder, [](EmitterContext &context, Operand *a, Operand *b, Operand *) {                     \
        return Insts::builder(context, a, b __VA_OPT__(, ) __VA_ARGS__);                           \
    }
// The lambda has the same signature as in the other two macros, which leave their surplus operands
// unnamed, so one std::function type can hold the builders of each arity.
#define TERNARY(builder, ...)                                                                      \
    #builder, [](EmitterContext &context, Operand *a, Operand *b, Operand *c) {                    \
        return Insts::builder(context, a, b, c __VA_OPT__(, ) __VA_ARGS__);                        \
    }

// Signed integer builders expect the plain instruction where a U32 variant exists, so IMaximumS32
// gives Maximum and IMaximumU32 gives MaximumU32. Floating-point rows reuse the plain instruction
// with a type flag. FPCosine, FPExponentB2, FPLogarithmB2, FPSine and FPSquareRoot take no type
// here and must yield FP32. Conversions carry no flag, since the instruction itself names both
// types.
const CommonCase CommonCases[] = {
    {UNARY(IAbsolute), Instruction::Absolute, 1},
    {BINARY(IAdd), Instruction::Add, 2},
    {TERNARY(IClampS32), Instruction::Clamp, 3},
    {TERNARY(IClampU32), Instruction::ClampU32, 3},
    {BINARY(ICompareEqual), Instruction::CompareEqual, 2},
    {BINARY(ICompareGreater), Instruction::CompareGreater, 2},
    {BINARY(ICompareGreaterOrEqual), Instruction::CompareGreaterOrEqual, 2},
    {BINARY(ICompareGreaterOrEqualUnsigned), Instruction::CompareGreaterOrEqualU32, 2},
    {BINARY(ICompareGreaterUnsigned), Instruction::CompareGreaterU32, 2},
    {BINARY(ICompareLess), Instruction::CompareLess, 2},
    {BINARY(ICompareLessOrEqualUnsigned), Instruction::CompareLessOrEqualU32, 2},
    {BINARY(ICompareLessUnsigned), Instruction::CompareLessU32, 2},
    {BINARY(ICompareNotEqual), Instruction::CompareNotEqual, 2},
    {BINARY(IMaximumS32), Instruction::Maximum, 2},
    {BINARY(IMaximumU32), Instruction::MaximumU32, 2},
    {BINARY(IMinimumS32), Instruction::Minimum, 2},
    {BINARY(IMinimumU32), Instruction::MinimumU32, 2},
    {BINARY(IMultiply), Instruction::Multiply, 2},
    {UNARY(INegate), Instruction::Negate, 1},
    {BINARY(ISubtract), Instruction::Subtract, 2},
    {BINARY(MultiplyHighS32), Instruction::MultiplyHighS32, 2},
    {BINARY(MultiplyHighU32), Instruction::MultiplyHighU32, 2},
    {BINARY(ShiftLeft), Instruction::ShiftLeft, 2},
    {BINARY(ShiftRightS32), Instruction::ShiftRightS32, 2},
    {BINARY(ShiftRightU32), Instruction::ShiftRightU32, 2},

    {UNARY(FPAbsolute, FP64), Instruction::Absolute | FP64, 1},
    {BINARY(FPAdd, FP64), Instruction::Add | FP64, 2},
    {BINARY(FPAdd, FP32), Instruction::Add | FP32, 2},
    {UNARY(FPCeiling, FP32), Instruction::Ceiling | FP32, 1},
    {BINARY(FPCompareEqual, FP64), Instruction::CompareEqual | FP64, 2},
    {BINARY(FPCompareLess, FP32), Instruction::CompareLess | FP32, 2},
    {UNARY(FPCosine), Instruction::Cosine | FP32, 1},
    {BINARY(FPDivide, FP64), Instruction::Divide | FP64, 2},
    {UNARY(FPExponentB2), Instruction::ExponentB2 | FP32, 1},
    {UNARY(FPFloor, FP64), Instruction::Floor | FP64, 1},
    {TERNARY(FPFusedMultiplyAdd, FP64), Instruction::FusedMultiplyAdd | FP64, 3},
    {UNARY(FPLogarithmB2), Instruction::LogarithmB2 | FP32, 1},
    {BINARY(FPMaximum, FP32), Instruction::Maximum | FP32, 2},
    {BINARY(FPMinimum, FP64), Instruction::Minimum | FP64, 2},
    {BINARY(FPModulo, FP32), Instruction::Modulo | FP32, 2},
    {BINARY(FPMultiply, FP64), Instruction::Multiply | FP64, 2},
    {UNARY(FPNegate, FP64), Instruction::Negate | FP64, 1},
    {UNARY(FPReciprocalSquareRoot, FP64), Instruction::ReciprocalSquareRoot | FP64, 1},
    {UNARY(FPRound, FP32), Instruction::Round | FP32, 1},
    {UNARY(FPSine), Instruction::Sine | FP32, 1},
    {UNARY(FPSquareRoot), Instruction::SquareRoot | FP32, 1},
    {BINARY(FPSubtract, FP64), Instruction::Subtract | FP64, 2},
    {UNARY(FPTruncate, FP64), Instruction::Truncate | FP64, 1},
    {UNARY(IsNan, FP64), Instruction::IsNan | FP64, 1},

    {UNARY(BitCount), Instruction::BitCount, 1},
    {TERNARY(BitfieldExtractS32), Instruction::BitfieldExtractS32, 3},
    {TERNARY(BitfieldExtractU32), Instruction::BitfieldExtractU32, 3},
    {UNARY(BitfieldReverse), Instruction::BitfieldReverse, 1},
    {BINARY(BitwiseAnd), Instruction::BitwiseAnd, 2},
    {BINARY(BitwiseExclusiveOr), Instruction::BitwiseExclusiveOr, 2},
    {UNARY(BitwiseNot), Instruction::BitwiseNot, 1},
    {BINARY(BitwiseOr), Instruction::BitwiseOr, 2},
    {UNARY(FindLSB), Instruction::FindLSB, 1},
    {UNARY(FindMSBS32), Instruction::FindMSBS32, 1},
    {UNARY(FindMSBU32), Instruction::FindMSBU32, 1},
    {TERNARY(ConditionalSelect), Instruction::ConditionalSelect, 3},
    {UNARY(Copy), Instruction::Copy, 1},
    {UNARY(FP32ConvertToFP64), Instruction::ConvertFP32ToFP64, 1},
    {UNARY(FP64ConvertToFP32), Instruction::ConvertFP64ToFP32, 1},
    {UNARY(FP32ConvertToS32), Instruction::ConvertFP32ToS32, 1},
    {UNARY(FP32ConvertToU32), Instruction::ConvertFP32ToU32, 1},
    {UNARY(FP64ConvertToS32), Instruction::ConvertFP64ToS32, 1},
    {UNARY(FP64ConvertToU32), Instruction::ConvertFP64ToU32, 1},
    {UNARY(IConvertS32ToFP32), Instruction::ConvertS32ToFP32, 1},
    {UNARY(IConvertS32ToFP64), Instruction::ConvertS32ToFP64, 1},
    {UNARY(IConvertU32ToFP32), Instruction::ConvertU32ToFP32, 1},
    {UNARY(IConvertU32ToFP64), Instruction::ConvertU32ToFP64, 1},
    {BINARY(PackDouble2x32), Instruction::PackDouble2x32, 2},
    {BINARY(PackHalf2x16), Instruction::PackHalf2x16, 2},
    {BINARY(Shuffle), Instruction::Shuffle, 2},
    {UNARY(VoteAll), Instruction::VoteAll, 1},
    {UNARY(VoteAllEqual), Instruction::VoteAllEqual, 1},
    {UNARY(VoteAny), Instruction::VoteAny, 1},
};

#undef UNARY
#undef BINARY
#undef TERNARY

// GoogleTest constructs a new fixture for each test, so operation indices and dump numbering start
// from zero every time.
class EmitterContextInstsTest : public ::testing::Test
{
  protected:
    // The function body so far, with its def-use links checked.
    std::string Dump()
    {
        // A non-fatal check, so a broken link is reported and the text is still returned for the
        // caller's own comparison.
        EXPECT_THAT(DefUseChecker::Violations(context.Operations()), IsEmpty());
        return IrDump::Format(context.Operations());
    }

    Operation *Only()
    {
        EXPECT_EQ(context.Operations().size(), 1u);
        return context.Operations().empty() ? nullptr : context.Operations()[0];
    }

    // Comes first because members are initialized in declaration order: the arena exists before
    // the context and the operands below are created, and is destroyed after them.
    IrArena arena;
    EmitterContext context;
    Operand *a = OperandHelper::Local();
    Operand *b = OperandHelper::Local();
    Operand *c = OperandHelper::Local();
};

TEST_F(EmitterContextInstsTest, CommonShape)
{
    for (const CommonCase &test : CommonCases) {
        // A separate arena and context per row keep the operation list down to what this one
        // builder appends, so the size check and index 0 hold for every row.
        IrArena caseArena;
        EmitterContext caseContext;
        Operand *operands[] = {OperandHelper::Local(), OperandHelper::Local(),
                               OperandHelper::Local()};
        Operand *result = test.Build(caseContext, operands[0], operands[1], operands[2]);
        // Fatal, because the next line reads element 0. A failure here or in the other ASSERT
        // lines leaves the whole test, so later rows do not run.
        ASSERT_EQ(caseContext.Operations().size(), 1u) << test.Name;
        Operation *operation = caseContext.Operations()[0];
        EXPECT_EQ(operation->Inst, test.Inst) << test.Name;
        EXPECT_EQ(operation->StorageKind, StorageKind::None) << test.Name;
        EXPECT_EQ(operation->Index, 0) << test.Name;
        ASSERT_EQ(operation->DestsCount(), 1) << test.Name;
        EXPECT_EQ(operation->Dest(), result) << test.Name;
        EXPECT_EQ(result->Type(), OperandType::LocalVariable) << test.Name;
        // The result must point back to the operation that produces it, not merely be listed as
        // its destination.
        EXPECT_EQ(result->AssigningNode(), operation) << test.Name;
        ASSERT_EQ(operation->SourcesCount(), test.SourceCount) << test.Name;
        // Compares operand identity position by position, so a builder that swaps its arguments
        // fails even though the count is right.
        for (int index = 0; index < test.SourceCount; index++)
            EXPECT_EQ(operation->GetSource(index), operands[index]) << test.Name;
        EXPECT_THAT(DefUseChecker::Violations(caseContext.Operations()), IsEmpty()) << test.Name;
    }
}

TEST_F(EmitterContextInstsTest, BitfieldInsertTakesFourSources)
{
    // A fourth source does not fit the three-operand table, hence a separate test. The result
    // prints as %0 because the destination is written first, although it was created after the
    // sources.
    Operand *bits = OperandHelper::Local();
    Insts::BitfieldInsert(context, a, b, c, bits);
    EXPECT_EQ(Dump(), "%0 = BitfieldInsert %1, %2, %3, %4\n");
}

TEST_F(EmitterContextInstsTest, CopyIntoAConstantAppendsNothing)
{
    // These two destinations make Copy append nothing, which the empty list confirms before the
    // real copies follow.
    Insts::Copy(context, R(255), a);
    Insts::Copy(context, Testing::P(7), a);
    EXPECT_TRUE(context.Operations().empty());
    Insts::Copy(context, R(3), a);
    EXPECT_EQ(Dump(), "r3 = Copy %0\n");
    Insts::Copy(context, b, a);
    // The dropped copies take no slot, so the copy into b is operation 1, after the one into r3. A
    // destination supplied by the caller gets its assigning node just as a new local would.
    EXPECT_EQ(b->AssigningNode(), context.Operations()[1]);
}

TEST_F(EmitterContextInstsTest, SaturateAndPacks)
{
    // Saturating clamps to the range 0 to 1. For FP32 the bounds are direct constants, 0x3F800000
    // being the bits of 1.0f. For FP64 each bound is first built by a PackDouble2x32, so the
    // second call appends three operations.
    Insts::FPSaturate(context, a, FP32);
    Insts::FPSaturate(context, b, FP64);
    // A double constant is split into low and high words, low first: -2.0 has the bits
    // 0xC000000000000000, which gives 0 and 0xC0000000.
    Insts::PackDouble2x32(context, -2.0);
    // The mask becomes a third, constant source, printed in decimal: 0x5A is 90. The unpack
    // builders below instead keep their selector in the operation's index.
    Insts::FPSwizzleAdd(context, a, b, 0x5A);
    Insts::UnpackDouble2x32(context, c, 1);
    Insts::UnpackHalf2x16(context, c, 0);
    EXPECT_EQ(Dump(), "%0 = Clamp.FP32 %1, 0, 0x3F800000\n"
                      "%2 = PackDouble2x32 0, 0\n"
                      "%3 = PackDouble2x32 0, 0x3FF00000\n"
                      "%4 = Clamp.FP64 %5, %2, %3\n"
                      "%6 = PackDouble2x32 0, 0xC0000000\n"
                      "%7 = SwizzleAdd %1, %5, 90\n"
                      "%8 = UnpackDouble2x32 index 1 %9\n"
                      "%10 = UnpackHalf2x16 %9\n");
    // Pins the numeric value behind Clamp.FP64, which the text does not show. It is operation 3
    // because the FP32 clamp and the two packed bounds come before it.
    EXPECT_EQ(context.Operations()[3]->Inst, static_cast<Instruction>(0x2001D));
}

TEST_F(EmitterContextInstsTest, ControlFlowAndSubgroup)
{
    Operand *label = OperandHelper::Label();
    // Branches create no local: they return the label they were given, which is printed ahead of
    // the condition.
    EXPECT_EQ(Insts::BranchIfFalse(context, label, a), label);
    EXPECT_EQ(Insts::BranchIfTrue(context, label, b), label);
    Insts::Return(context, c);
    Insts::Ballot(context, a, 2);
    // With three sources Shuffle returns a pair, unlike the two-source overload in the table. Both
    // locals must be distinct and assigned by the same operation, as a single Shuffle defines them
    // together.
    auto [value, valid] = Insts::Shuffle(context, a, b, c);
    EXPECT_NE(value, valid);
    EXPECT_EQ(value->AssigningNode(), valid->AssigningNode());
    Insts::ShuffleDown(context, a, b, c);
    Insts::ShuffleUp(context, a, b, c);
    Insts::ShuffleXor(context, a, b, c);
    EXPECT_EQ(Dump(), "BranchIfFalse L0, %0\n"
                      "BranchIfTrue L0, %1\n"
                      "Return %2\n"
                      "%3 = Ballot index 2 %0\n"
                      "%4, %5 = Shuffle %0, %1, %2\n"
                      "%6, %7 = ShuffleDown %0, %1, %2\n"
                      "%8, %9 = ShuffleUp %0, %1, %2\n"
                      "%10, %11 = ShuffleXor %0, %1, %2\n");
}

TEST_F(EmitterContextInstsTest, LoadsAndStores)
{
    // The global memory form has no binding, so both sources are the operands passed. The forms
    // taking an integer put it first as a constant source: a binding, or the number of an input
    // variable such as 14 for FrontFacing.
    Insts::Load(context, StorageKind::GlobalMemory, a, b);
    Insts::Load(context, StorageKind::Input, static_cast<int>(IoVariable::FrontFacing));
    Insts::Load(context, StorageKind::LocalMemory, 0, a);
    Insts::Load(context, StorageKind::Input, static_cast<int>(IoVariable::UserDefined), a, b);
    Insts::Load(context, StorageKind::ConstantBuffer, 1, a, b, c);
    Insts::Store(context, StorageKind::SharedMemory, 0, c);
    Insts::Store(context, StorageKind::LocalMemory, 0, a, c);
    Insts::Store(context, StorageKind::StorageBuffer, 2, a, b, c);
    // A null operand is left out of the sources instead of leaving a gap: the variable 23 is
    // followed directly by the constant 1 and the stored value. PointSize below shrinks to two
    // sources in the same way.
    Insts::Store(context, StorageKind::Output, IoVariable::Position, nullptr,
                 OperandHelper::Const(1), c);
    Insts::Store(context, StorageKind::Output, IoVariable::PointSize, nullptr, c);
    Insts::Store(context, StorageKind::Output, IoVariable::UserDefined, a, b, c);
    // The longest form, with three operands between the variable and the value. Passing b twice
    // must keep both uses, seen as %2, %2 in the dump.
    Insts::Store(context, StorageKind::Output, IoVariable::ClipDistance, a, b, b, c);
    EXPECT_EQ(Dump(), "%0 = Load GlobalMemory %1, %2\n"
                      "%3 = Load Input 14\n"
                      "%4 = Load LocalMemory 0, %1\n"
                      "%5 = Load Input 37, %1, %2\n"
                      "%6 = Load ConstantBuffer 1, %1, %2, %7\n"
                      "Store SharedMemory 0, %7\n"
                      "Store LocalMemory 0, %1, %7\n"
                      "Store StorageBuffer 2, %1, %2, %7\n"
                      "Store Output 23, 1, %7\n"
                      "Store Output 22, %7\n"
                      "Store Output 37, %1, %2, %7\n"
                      "Store Output 5, %1, %2, %2, %7\n");
    // Five loads and three stores precede it, so operation 8 is the Position store; a store
    // defines no result.
    EXPECT_EQ(context.Operations()[8]->DestsCount(), 0);
}

TEST_F(EmitterContextInstsTest, Atomics)
{
    using Builder = Operand *(*)(EmitterContext &, StorageKind, Operand *, Operand *, Operand *);
    using BindingBuilder =
        Operand *(*)(EmitterContext &, StorageKind, int, Operand *, Operand *, Operand *);
    // Each builder name stands for a set of overloads. The exact function pointer types of the
    // fields select one each, so the same name can fill both Direct and Bound.
    struct AtomicCase {
        Builder Direct;
        BindingBuilder Bound;
        Instruction Inst;
    };
    const AtomicCase cases[] = {
        {Insts::AtomicAdd, Insts::AtomicAdd, Instruction::AtomicAdd},
        {Insts::AtomicAnd, Insts::AtomicAnd, Instruction::AtomicAnd},
        {Insts::AtomicMinS32, Insts::AtomicMinS32, Instruction::AtomicMinS32},
        {Insts::AtomicMinU32, Insts::AtomicMinU32, Instruction::AtomicMinU32},
        {Insts::AtomicMaxS32, Insts::AtomicMaxS32, Instruction::AtomicMaxS32},
        {Insts::AtomicMaxU32, Insts::AtomicMaxU32, Instruction::AtomicMaxU32},
        {Insts::AtomicOr, Insts::AtomicOr, Instruction::AtomicOr},
        {Insts::AtomicSwap, Insts::AtomicSwap, Instruction::AtomicSwap},
        {Insts::AtomicXor, Insts::AtomicXor, Instruction::AtomicXor},
    };
    for (const AtomicCase &test : cases) {
        IrArena caseArena;
        // A new context per row restarts the numbering, so one text pattern fits each instruction
        // once its name is inserted.
        EmitterContext caseContext;
        Operand *x = OperandHelper::Local();
        Operand *y = OperandHelper::Local();
        Operand *z = OperandHelper::Local();
        Operand *result = test.Direct(caseContext, StorageKind::GlobalMemory, x, y, z);
        // Reuses the same operands, which therefore keep the numbers %1 to %3, while the new
        // result becomes %4. The binding 3 shows up as a constant ahead of them.
        test.Bound(caseContext, StorageKind::StorageBuffer, 3, x, y, z);
        std::string name = MemberNames::Of(test.Inst);
        EXPECT_EQ(IrDump::Format(caseContext.Operations()),
                  "%0 = " + name + " GlobalMemory %1, %2, %3\n%4 = " + name +
                      " StorageBuffer 3, %1, %2, %3\n");
        EXPECT_EQ(result->AssigningNode(), caseContext.Operations()[0]);
        EXPECT_THAT(DefUseChecker::Violations(caseContext.Operations()), IsEmpty());
    }
    // Back on the fixture's context, which the loop left untouched. Compare-and-swap is tested
    // outside the table because its storage buffer form takes four operands after the binding, one
    // more than BindingBuilder allows.
    Insts::AtomicCompareAndSwap(context, StorageKind::SharedMemory, 0, a, b, c);
    Insts::AtomicCompareAndSwap(context, StorageKind::StorageBuffer, 1, a, a, b, c);
    EXPECT_EQ(Dump(), "%0 = AtomicCompareAndSwap SharedMemory 0, %1, %2, %3\n"
                      "%4 = AtomicCompareAndSwap StorageBuffer 1, %1, %1, %2, %3\n");
}

TEST_F(EmitterContextInstsTest, TextureBuilders)
{
    SetBindingPair binding{0, 4};
    SamplerType type = SamplerType::Texture2D;
    Operand *texel = OperandHelper::Local();
    // The caller supplies the destinations here. The null second one keeps its place and prints as
    // an underscore, and the 0xF argument is stored as index 15.
    Insts::TextureSample(context, type, TextureFlags::LodLevel, binding, 0xF, {texel, nullptr},
                         {a, b});
    Insts::Lod(context, type, TextureFlags::None, binding, 1, {a});
    Insts::TextureQuerySamples(context, type, TextureFlags::None, binding, {});
    Insts::TextureQuerySize(context, type, TextureFlags::None, binding, 2, {c});
    // The destination b was already numbered %2 as a source of the sample above, so the load's
    // result prints as %2 and not as a new number.
    Insts::ImageLoad(context, type, TextureFormat::R32Float, TextureFlags::None, binding, 3, {b},
                     {a});
    Insts::ImageStore(context, type, TextureFormat::R32Uint, TextureFlags::None, binding, {a, c});
    // Unlike the store before it, the atomic creates a result, %7. Flags are printed only when
    // set, here 0x20000 for Maximum.
    Insts::ImageAtomic(context, type, TextureFormat::R32Sint, TextureFlags::Maximum, binding,
                       {a, c});
    EXPECT_EQ(Dump(), "%0, _ = TextureSample Texture2D flags 0x20 set 0 binding 4 index 15 %1, %2\n"
                      "%3 = Lod Texture2D set 0 binding 4 index 1 %1\n"
                      "%4 = TextureQuerySamples Texture2D set 0 binding 4\n"
                      "%5 = TextureQuerySize Texture2D set 0 binding 4 index 2 %6\n"
                      "%2 = ImageLoad Texture2D format R32Float set 0 binding 4 index 3 %1\n"
                      "ImageStore Texture2D format R32Uint set 0 binding 4 %1, %6\n"
                      "%7 = ImageAtomic Texture2D format R32Sint flags 0x20000 set 0 binding 4 "
                      "%1, %6\n");
    for (const Operation *operation : context.Operations()) {
        const TextureOperation *texture = operation->AsTextureOperation();
        // Fatal, since the pointer is dereferenced next. It also proves that every builder above
        // made a texture operation and not a plain one.
        ASSERT_NE(texture, nullptr);
        // Only one set and binding pair was passed to each builder, so the separate sampler fields
        // must stay at -1.
        EXPECT_EQ(texture->SamplerSet, -1);
        EXPECT_EQ(texture->SamplerBinding, -1);
    }
}

TEST_F(EmitterContextInstsTest, AddWithADestinationPair)
{
    Operand *first = OperandHelper::Local();
    // Calls Add directly to show that the destination pair is returned as given, null included. A
    // null destination holds its position, whereas a null source passed to Store disappears.
    auto dests = context.Add(Instruction::Shuffle, {first, nullptr}, {a, b});
    EXPECT_EQ(dests.first, first);
    EXPECT_EQ(dests.second, nullptr);
    EXPECT_EQ(Dump(), "%0, _ = Shuffle %1, %2\n");
}

} // namespace
