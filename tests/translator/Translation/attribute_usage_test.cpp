/*
 * Exercises the bit masks that record which shader attributes are used, and the queries answered
 * from them. Tests either mark attributes through the setters or write the public masks directly.
 * They then read the masks back or ask for a free slot, a used output or a per-patch location.
 */
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/fake_gpu_accessor.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::Testing::FakeGpuAccessor;

class AttributeUsageTest : public ::testing::Test
{
  protected:
    // Declared before usage because usage's initializer binds to it, and members are initialized
    // in declaration order.
    FakeGpuAccessor accessor;
    AttributeUsage usage{accessor};
};

TEST_F(AttributeUsageTest, StartsEmpty)
{
    EXPECT_EQ(&usage.GpuAccessor(), &accessor);
    EXPECT_EQ(usage.UsedInputAttributes, 0u);
    EXPECT_FALSE(usage.NextStageInputsKnown);
    EXPECT_FALSE(usage.PerPatchLocations.has_value());
    EXPECT_FALSE(usage.NextStageInputsPerPatch.has_value());
    EXPECT_TRUE(usage.UsedInputComponents.none());
}

TEST_F(AttributeUsageTest, InputMarks)
{
    // Each attribute owns four component bits, so attribute 3, component 2 is bit 3 * 4 + 2 = 14.
    usage.SetInputUserAttribute(3, 2);
    EXPECT_EQ(usage.UsedInputAttributes, 1u << 3);
    EXPECT_EQ(usage.IndividualInputAttributes, 1u << 3);
    EXPECT_TRUE(usage.UsedInputComponents.test(14));
    EXPECT_EQ(usage.UsedInputComponents.count(), 1u);
    EXPECT_THROW(usage.SetInputUserAttribute(32, 0), IndexOutOfRangeException);
    EXPECT_THROW(usage.SetInputUserAttribute(0, 4), IndexOutOfRangeException);

    // Marks 16 attributes, hence 16 * 4 = 64 component bits, but leaves the individual mask as it
    // was.
    usage.SetAllInputUserAttributes();
    EXPECT_EQ(usage.UsedInputAttributes, 0xFFFFu);
    EXPECT_EQ(usage.IndividualInputAttributes, 1u << 3);
    EXPECT_EQ(usage.UsedInputComponents.count(), 64u);
    usage.SetAllOutputUserAttributes();
    EXPECT_EQ(usage.UsedOutputAttributes, 0xFFFFu);
}

TEST_F(AttributeUsageTest, FreeUserAttributes)
{
    usage.IndividualInputAttributes = 0b1011;
    EXPECT_EQ(usage.GetFreeUserAttribute(false, 0), 2);
    // The free bits of 0b1011 start 2, 4, 5, and the index is zero-based, so index 2 gives 5.
    EXPECT_EQ(usage.GetFreeUserAttribute(false, 2), 5);
    EXPECT_EQ(usage.GetFreeUserAttribute(true, 1), 1);
    usage.IndividualInputAttributes = 0x7FFFFFFF;
    EXPECT_EQ(usage.GetFreeUserAttribute(false, 0), 31);
    // With fewer free slots than the index asks for, the last free one is returned.
    EXPECT_EQ(usage.GetFreeUserAttribute(false, 3), 31);
    usage.IndividualInputAttributes = 0xFFFFFFFF;
    EXPECT_EQ(usage.GetFreeUserAttribute(false, 0), -1);
}

TEST_F(AttributeUsageTest, UsedOutputsAndPerPatchLocations)
{
    EXPECT_TRUE(usage.IsUsedOutputAttribute(0x90));
    usage.NextStageInputsKnown = true;
    usage.NextStageInputAttributes = 0b10;
    // Attributes take 16 bytes each from 0x80: 0x80 is attribute 0, whose bit is clear, while 0x9C
    // gives 0x1C / 16 = 1, whose bit is set. 0x70 and 0x280 count as used despite the mask.
    EXPECT_FALSE(usage.IsUsedOutputAttribute(0x80));
    EXPECT_TRUE(usage.IsUsedOutputAttribute(0x9C));
    EXPECT_TRUE(usage.IsUsedOutputAttribute(0x70));
    EXPECT_TRUE(usage.IsUsedOutputAttribute(0x280));

    EXPECT_EQ(usage.GetPerPatchAttributeLocation(4), 4);
    usage.PerPatchLocations = std::map<int, int>{{4, 0}};
    EXPECT_EQ(usage.GetPerPatchAttributeLocation(4), 0);
    // A location missing from the map stands for itself, as it does without a map.
    EXPECT_EQ(usage.GetPerPatchAttributeLocation(5), 5);
}

} // namespace
