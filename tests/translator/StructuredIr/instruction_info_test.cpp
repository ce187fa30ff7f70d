/*
 * Pins down the types that the structured program gives to instructions and operands, and the
 * identity of an IoDefinition. The instruction tests walk tables of cases through the static
 * InstructionInfo lookups for destination type, source type and unary instructions, then check
 * which exception a missing answer raises. The flags FP32 and FP64 are part of the instruction
 * value, so one operation can appear with several types. The last two tests cover the types of
 * operands and the text, hash and equality of IoDefinition.
 */
#include "Corvane.Graphics.Shader/StructuredIr/InstructionInfo.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/StructuredIr/IoDefinition.h"
#include "Corvane.Graphics.Shader/StructuredIr/OperandInfo.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::StructuredIr;

// The flag is combined into the same enum value as the operation, so a lookup has to separate the
// two. Being constexpr, it can be used in the tables below.
constexpr Instruction WithFP32(Instruction inst)
{
    return inst | Instruction::FP32;
}
constexpr Instruction WithFP64(Instruction inst)
{
    return inst | Instruction::FP64;
}

struct DestCase {
    Instruction Inst;
    AggregateType Expected;
};

// Instructions whose type is left open follow the flags: Add is S32 with none, FP64 with that
// flag, and FP32 when both are set. Others have a fixed type: CompareLess gives Bool even with
// FP32, which describes what it compares, and FindMSBU32 gives S32 although it reads an unsigned
// value.
const DestCase DestCases[] = {
    {Instruction::Add, AggregateType::S32},
    {WithFP32(Instruction::Add), AggregateType::FP32},
    {WithFP64(Instruction::Add), AggregateType::FP64},
    {Instruction::Add | Instruction::FP32 | Instruction::FP64, AggregateType::FP32},
    {Instruction::AtomicAdd, AggregateType::U32},
    {Instruction::AtomicMinS32, AggregateType::S32},
    {Instruction::Ballot, AggregateType::U32},
    {Instruction::BitfieldExtractU32, AggregateType::U32},
    {WithFP32(Instruction::CompareLess), AggregateType::Bool},
    {Instruction::ConvertFP32ToFP64, AggregateType::FP64},
    {Instruction::FindMSBU32, AggregateType::S32},
    {Instruction::ImageAtomic, AggregateType::S32},
    {Instruction::Load, AggregateType::FP32},
    {Instruction::PackHalf2x16, AggregateType::U32},
    {Instruction::Shuffle, AggregateType::FP32},
    {Instruction::TextureQuerySize, AggregateType::S32},
    {WithFP64(Instruction::VectorExtract), AggregateType::FP64},
    {Instruction::VoteAny, AggregateType::Bool},
};

TEST(InstructionInfo, DestinationTypes)
{
    for (const DestCase &test : DestCases)
        EXPECT_EQ(InstructionInfo::GetDestVarType(test.Inst), test.Expected)
            << static_cast<uint32_t>(test.Inst);
}

struct SourceCase {
    Instruction Inst;
    // Counted from 0.
    int Index;
    AggregateType Expected;
};

// The type can differ between the sources of one instruction: ShiftRightU32 shifts a U32 by an
// S32, and ConditionalSelect reads a Bool at 0 while source 2 follows the flags.
const SourceCase SourceCases[] = {
    // The texture and image instructions read FP32 and the memory ones S32 at any index.
    {Instruction::TextureSample, 5, AggregateType::FP32},
    {Instruction::ImageStore, 0, AggregateType::FP32},
    {Instruction::Lod, 3, AggregateType::FP32},
    {Instruction::Call, 4, AggregateType::S32},
    {Instruction::Load, 2, AggregateType::S32},
    {Instruction::Store, 7, AggregateType::S32},
    // The atomic rule comes before the table's U32.
    {Instruction::AtomicAdd, 2, AggregateType::S32},
    {Instruction::AtomicCompareAndSwap, 3, AggregateType::S32},
    {Instruction::ShiftRightU32, 0, AggregateType::U32},
    {Instruction::ShiftRightU32, 1, AggregateType::S32},
    {Instruction::ConditionalSelect, 0, AggregateType::Bool},
    {WithFP32(Instruction::ConditionalSelect), 2, AggregateType::FP32},
    {WithFP64(Instruction::FusedMultiplyAdd), 1, AggregateType::FP64},
    {Instruction::SwizzleAdd, 2, AggregateType::S32},
    {Instruction::UnpackDouble2x32, 0, AggregateType::FP64},
    {Instruction::BranchIfTrue, 0, AggregateType::Bool},
    // Only the value 0 is resolved by the flags: the vector keeps its bits.
    {WithFP32(Instruction::VectorExtract), 0, AggregateType::Vector4},
    {WithFP32(Instruction::VectorExtract), 1, AggregateType::S32},
};

TEST(InstructionInfo, SourceTypes)
{
    for (const SourceCase &test : SourceCases)
        EXPECT_EQ(InstructionInfo::GetSrcVarType(test.Inst, test.Index), test.Expected)
            << static_cast<uint32_t>(test.Inst) << " source " << test.Index;
}

TEST(InstructionInfo, UnaryInstructions)
{
    // Negate carries a flag here to show that the flags do not change the answer: they have to be
    // removed before the instruction is looked up.
    const std::pair<Instruction, bool> cases[] = {
        {Instruction::Copy, true},           {Instruction::Floor, true},
        {Instruction::Ceiling, false},       {Instruction::Call, false},
        {Instruction::TextureSample, false}, {Instruction::LogicalNot, true},
        {Instruction::Add, false},           {WithFP32(Instruction::Negate), true},
    };
    for (const auto &[inst, unary] : cases)
        EXPECT_EQ(InstructionInfo::IsUnary(inst), unary) << static_cast<uint32_t>(inst);
}

// Two kinds of failure are told apart. An instruction known to give no value raises
// ArgumentException with its name in the message; one without a usable entry raises
// InvalidOperationException.
TEST(InstructionInfo, VoidAndMissingEntriesRaise)
{
    for (Instruction inst : {Instruction::BranchIfFalse, Instruction::BranchIfTrue,
                             Instruction::ImageStore, Instruction::Return, Instruction::Store}) {
        try {
            InstructionInfo::GetDestVarType(inst);
            ADD_FAILURE() << static_cast<uint32_t>(inst);
        } catch (const ArgumentException &error) {
            EXPECT_EQ(std::string(error.what()),
                      "Invalid operand for instruction \"" + MemberNames::Of(inst) + "\".");
        }
    }
    // Add has the sources 0 and 1, so 2 is past its end. Load and Store, by contrast, answer for
    // any index.
    EXPECT_THROW(InstructionInfo::GetSrcVarType(Instruction::Add, 2), IndexOutOfRangeException);
    EXPECT_THROW(InstructionInfo::GetDestVarType(Instruction::Branch), InvalidOperationException);
    // A copy has no source type of its own; CopyTypeInference finds it from the readers of the
    // copied local.
    EXPECT_THROW(InstructionInfo::GetSrcVarType(Instruction::Copy, 0), InvalidOperationException);
    EXPECT_THROW(InstructionInfo::IsUnary(Instruction::Barrier), InvalidOperationException);
    // A number without an entry has to fail in the same way as Branch, not yield some type.
    EXPECT_THROW(InstructionInfo::GetDestVarType(static_cast<Instruction>(121)),
                 InvalidOperationException);
}

TEST(OperandInfo, TypesOfOperands)
{
    IrArena arena;
    AstOperand *local = AstOperand::New(OperandType::LocalVariable, 0);
    local->VarType = AggregateType::FP64;
    AstOperand *constant = AstOperand::New(OperandType::Constant, 1);
    // Set to a type other than the expected S32, so the test would notice if the constant's own
    // VarType were used.
    constant->VarType = AggregateType::FP32;
    EXPECT_EQ(OperandInfo::GetVarType(*local), AggregateType::FP64);
    // Only locals carry their own type.
    EXPECT_EQ(OperandInfo::GetVarType(*constant), AggregateType::S32);
    // This overload sees only the kind of operand, not an operand's VarType. Argument and even
    // Undefined count as S32, while Register has no type and raises.
    EXPECT_EQ(OperandInfo::GetVarType(OperandType::Argument), AggregateType::S32);
    EXPECT_EQ(OperandInfo::GetVarType(OperandType::Undefined), AggregateType::S32);
    try {
        OperandInfo::GetVarType(OperandType::Register);
        ADD_FAILURE();
    } catch (const ArgumentException &error) {
        EXPECT_STREQ(error.what(), "Invalid operand type \"Register\".");
    }
}

TEST(IoDefinition, EqualityHashAndText)
{
    const IoDefinition a{StorageKind::Input, IoVariable::UserDefined, 3, 0};
    // Differs from a in the last field alone, which must be enough to change the hash and make the
    // two unequal.
    const IoDefinition b{StorageKind::Input, IoVariable::UserDefined, 3, 1};
    EXPECT_EQ(a.ToString(), "Input.UserDefined.3.0");
    EXPECT_EQ(IoDefinition({StorageKind::OutputPerPatch, IoVariable::Position, 0, 2}).ToString(),
              "OutputPerPatch.Position.0.2");
    // The fields are packed into bytes: the third one, 3, goes to bit 16 and the fourth to bit 24.
    // This gives 206081 for a; b adds 1 << 24, or 16777216.
    EXPECT_EQ(a.HashCode(), 1 | 37 << 8 | 3 << 16);
    EXPECT_EQ(b.HashCode(), 1 | 37 << 8 | 3 << 16 | 1 << 24);
    EXPECT_NE(a, b);
    // The second a is equal to the first and is dropped, so three entries leave two. This needs
    // the hash and the equality to agree.
    std::unordered_set<IoDefinition> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

} // namespace
