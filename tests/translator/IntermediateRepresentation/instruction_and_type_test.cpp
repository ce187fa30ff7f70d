/*
 * Checks, by table and by a sweep over instruction codes, the byte sizes of aggregate types and
 * the predicates that sort instructions into families.
 */
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"

namespace
{

using namespace Corvane::Graphics::Shader::IntermediateRepresentation;

struct SizeCase {
    AggregateType Type;
    uint32_t Size;
};

// A size is the element size times the number of components: three FP64 components make 3 * 8 =
// 24. The array flag adds nothing, so an array of Vector4 FP32 gives the 16 bytes of one element.
const SizeCase SizeCases[] = {
    {AggregateType::Vector3 | AggregateType::FP64, 24},
    {AggregateType::Array | AggregateType::Vector4 | AggregateType::FP32, 16},
    {AggregateType::Void, 0},
    {AggregateType::Invalid, 0},
    {AggregateType::Bool, 4},
    {AggregateType::Vector2 | AggregateType::U32, 8},
    {AggregateType::Array | AggregateType::S32, 4},
    {AggregateType::FP64, 8},
};

TEST(AggregateType, GetSizeInBytes)
{
    for (const SizeCase &test : SizeCases)
        EXPECT_EQ(AggregateTypeExtensions::GetSizeInBytes(test.Type), test.Size)
            << static_cast<uint32_t>(test.Type);
}

TEST(InstructionExtensions, Families)
{
    for (uint32_t code = 1; code <= 120; code++) {
        // The type flag is set on every code, so a predicate that compares without masking it off
        // fails. Sweeping past both ends of each range catches bounds that are off by one.
        Instruction inst = static_cast<Instruction>(code) | Instruction::FP32;
        EXPECT_EQ(InstructionExtensions::IsAtomic(inst), code >= 3 && code <= 12) << code;
        EXPECT_EQ(InstructionExtensions::IsComparison(inst), code >= 32 && code <= 41) << code;
        EXPECT_EQ(InstructionExtensions::IsTextureQuery(inst),
                  code == 75 || code == 112 || code == 113)
            << code;
        EXPECT_EQ(InstructionExtensions::IsImage(inst), code >= 70 && code <= 72) << code;
        EXPECT_EQ(InstructionExtensions::IsImageStore(inst), code == 71 || code == 72) << code;
    }
}

} // namespace
