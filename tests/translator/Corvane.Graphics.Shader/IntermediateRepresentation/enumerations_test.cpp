// Facts about the IR's operation codes and value types.
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"

using namespace Corvane::Graphics::Shader::IntermediateRepresentation;

// Each row states all five predicates for one instruction, so a code that slips into a second
// family fails as well as one that drops out of its own.
TEST(IrInstruction, Families)
{
    using I = Instruction;
    // The families overlap in one way here: ImageStore and ImageAtomic are both image and image
    // store, while ImageLoad is only image. ImageAtomic is not atomic in the sense of IsAtomic.
    // CompareNotEqual carries an FP32 flag to show that a type modifier must not hide the family.
    struct Case {
        Instruction instruction;
        bool atomic, comparison, textureQuery, image, imageStore;
    } cases[] = {
        {I::Add, false, false, false, false, false},
        {I::AtomicAdd, true, false, false, false, false},
        {I::AtomicXor, true, false, false, false, false},
        {I::Ballot, false, false, false, false, false},
        {I::CompareEqual, false, true, false, false, false},
        {I::CompareNotEqual | I::FP32, false, true, false, false, false},
        {I::ConditionalSelect, false, false, false, false, false},
        {I::Lod, false, false, true, false, false},
        {I::TextureQuerySamples, false, false, true, false, false},
        {I::TextureQuerySize, false, false, true, false, false},
        {I::TextureSample, false, false, false, false, false},
        {I::ImageLoad, false, false, false, true, false},
        {I::ImageStore, false, false, false, true, true},
        {I::ImageAtomic, false, false, false, true, true},
    };
    for (const Case &c : cases) {
        // Streamed as a number to identify the failing row; it includes any type flag.
        unsigned code = static_cast<unsigned>(c.instruction);
        EXPECT_EQ(InstructionExtensions::IsAtomic(c.instruction), c.atomic) << code;
        EXPECT_EQ(InstructionExtensions::IsComparison(c.instruction), c.comparison) << code;
        EXPECT_EQ(InstructionExtensions::IsTextureQuery(c.instruction), c.textureQuery) << code;
        EXPECT_EQ(InstructionExtensions::IsImage(c.instruction), c.image) << code;
        EXPECT_EQ(InstructionExtensions::IsImageStore(c.instruction), c.imageStore) << code;
    }
    // Pins the numeric values at three points, so an inserted or removed entry that shifts the
    // codes is noticed.
    EXPECT_EQ(static_cast<unsigned>(I::Absolute), 1u);
    EXPECT_EQ(static_cast<unsigned>(I::Comment), 31u);
    EXPECT_EQ(static_cast<unsigned>(I::VoteAny), 120u);
}

TEST(IrAggregateType, SizeInBytes)
{
    using A = AggregateType;
    // The size is the element size times the component count: Vector3 of U32 is 3 * 4 = 12,
    // Vector4 of FP64 is 4 * 8 = 32. The Array flag adds nothing, so an array of Vector4 S32 gives
    // 16, the size of one element. Bool takes 4 bytes, and Void and Invalid give 0.
    struct Case {
        AggregateType type;
        uint32_t size;
    } cases[] = {
        {A::Bool, 4},
        {A::FP32, 4},
        {A::S32, 4},
        {A::U32, 4},
        {A::FP64, 8},
        {A::Void, 0},
        {A::Invalid, 0},
        {A::Vector2 | A::FP32, 8},
        {A::Vector3 | A::U32, 12},
        {A::Vector4 | A::FP64, 32},
        {A::Array | A::Vector4 | A::S32, 16},
        {A::Array | A::FP32, 4},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AggregateTypeExtensions::GetSizeInBytes(c.type), c.size)
            << static_cast<unsigned>(c.type);
}
