// The attribute map: which variable, group and stages each word of the attribute address space
// has, and the output lookup that transform feedback uses.
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Instructions/AttributeMap.h"
#include "tests/translator/support/emitted_shader.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Instructions;
using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::AggregateTypeExtensions;
using IntermediateRepresentation::IoVariable;

// Type flags combine with a bitwise or, and the entry checks compare the whole combined value, so
// a row with the right shape but another element type still fails.
constexpr AggregateType Vec4 = AggregateType::Vector4 | AggregateType::FP32;

// One lookup and its answer: Offset and PerPatch go into Find, and the remaining fields are what
// the returned entry must hold.
struct EntryCase {
    int Offset;
    bool PerPatch;
    IoVariable Variable;
    // Start of the group that holds Offset, not Offset itself. For 0x07C the group starts at
    // 0x070, so the word is component 3 of the position: (0x07C - 0x070) / 4 = 3.
    int BaseOffset;
    AggregateType Type;
    uint8_t InputMask;
    uint8_t OutputMask;
};

TEST(AttributeMap, EntriesOfTheAddressSpace)
{
    // Several rows ask for the last word of a group, to show that the whole range shares one
    // entry. User word 0x27C lies 0x1FC = 508 bytes past 0x080, which is location 31, component 3.
    // The per-patch rows use a separate space with its own numbering: 0x1FC there belongs to the
    // group that starts at 0x018.
    const EntryCase cases[] = {
        {0x060, false, IoVariable::PrimitiveId, 0x060, AggregateType::S32, 0x3C, 0x10},
        {0x064, false, IoVariable::Layer, 0x064, AggregateType::S32, 0x20, 0x1E},
        {0x06C, false, IoVariable::PointSize, 0x06C, AggregateType::FP32, 0x00, 0x1E},
        {0x07C, false, IoVariable::Position, 0x070, Vec4, 0x3C, 0x1E},
        {0x080, false, IoVariable::UserDefined, 0x080, Vec4, 0x3E, 0x1E},
        {0x27C, false, IoVariable::UserDefined, 0x080, Vec4, 0x3E, 0x1E},
        {0x2AC, false, IoVariable::BackColorDiffuse, 0x2A0, Vec4, 0x3C, 0x1E},
        {0x2C8, false, IoVariable::ClipDistance, 0x2C0, AggregateType::Array | AggregateType::FP32,
         0x3C, 0x1E},
        {0x2E4, false, IoVariable::PointCoord, 0x2E0, AggregateType::Vector2 | AggregateType::FP32,
         0x20, 0x00},
        {0x2F4, false, IoVariable::TessellationCoord, 0x2F0,
         AggregateType::Vector2 | AggregateType::FP32, 0x08, 0x00},
        {0x2FC, false, IoVariable::VertexId, 0x2FC, AggregateType::S32, 0x02, 0x00},
        {0x30C, false, IoVariable::TextureCoord, 0x300, Vec4, 0x3C, 0x1E},
        {0x3A0, false, IoVariable::ViewportMask, 0x3A0, AggregateType::Array | AggregateType::S32,
         0x20, 0x1E},
        {0x3FC, false, IoVariable::FrontFacing, 0x3FC, AggregateType::Bool, 0x20, 0x00},
        {0x00C, true, IoVariable::TessellationLevelOuter, 0x000, Vec4, 0x08, 0x04},
        {0x014, true, IoVariable::TessellationLevelInner, 0x010,
         AggregateType::Vector2 | AggregateType::FP32, 0x08, 0x04},
        {0x1FC, true, IoVariable::UserDefined, 0x018, Vec4, 0x08, 0x04},
    };
    for (const EntryCase &test : cases) {
        // The trace prints the offset in decimal, so a failure in the row for 0x2AC is reported as
        // 684.
        SCOPED_TRACE(test.Offset);
        const AttributeEntry *entry = AttributeMap::Find(test.Offset, test.PerPatch);
        // This has to be an ASSERT, since the lines below dereference the entry. A null ends the
        // test here, and the rows after it are not checked.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->IoVariable, test.Variable);
        EXPECT_EQ(entry->BaseOffset, test.BaseOffset);
        EXPECT_EQ(entry->Type, test.Type);
        // The cast turns the mask into a plain byte that can be compared with the numbers in the
        // table.
        EXPECT_EQ(static_cast<uint8_t>(entry->InputMask), test.InputMask);
        EXPECT_EQ(static_cast<uint8_t>(entry->OutputMask), test.OutputMask);
    }
}

TEST(AttributeMap, OffsetsWithoutEntries)
{
    // Most of these offsets touch the edge of a group that the previous test finds: 0x05C comes
    // just before 0x060, 0x310 just after the texture coordinate's last word 0x30C, and 0x39C and
    // 0x3A4 lie on either side of the viewport mask at 0x3A0.
    for (int offset : {0x000, 0x05C, 0x2EC, 0x310, 0x39C, 0x3A4, 0x3F8, 0x400, 0x7FC}) {
        EXPECT_EQ(AttributeMap::Find(offset, false), nullptr) << offset;
    }
    // The per-patch user group stops at its bound: location 30 has components 0 and 1 only.
    for (int offset : {0x200, 0x204, 0x400}) {
        // The last word found is 0x1FC. The next one, 0x200, is 0x1E8 = 488 bytes past 0x018,
        // which would be location 30, component 2. With the flag false, 0x200 falls inside the
        // user group instead.
        EXPECT_EQ(AttributeMap::Find(offset, true), nullptr) << offset;
    }
}

// Builds definitions in which the stage is the one setting changed from the setup's defaults, so
// differing lookup results come from the stage.
Translation::ShaderDefinitions DefinitionsOf(ShaderStage stage)
{
    Testing::EmissionSetup setup;
    setup.Stage = stage;
    return Testing::EmissionDefinitions(setup);
}

TEST(AttributeMap, OutputLookupPerStage)
{
    struct Case {
        ShaderStage Stage;
        int Offset;
        IoVariable Variable;
        // Index of the 16-byte vector inside the user group: 0x0B4 - 0x080 = 52, and 52 / 16 = 3.
        // Rows for built-in variables expect 0, even 0x2C8, which is the third clip distance, and
        // so do rows without a variable.
        int Location;
    } cases[] = {
        {ShaderStage::Vertex, 0x070, IoVariable::Position, 0},
        {ShaderStage::Vertex, 0x0B4, IoVariable::UserDefined, 3},
        {ShaderStage::Vertex, 0x27C, IoVariable::UserDefined, 31},
        {ShaderStage::Vertex, 0x2C8, IoVariable::ClipDistance, 0},
        {ShaderStage::Vertex, 0x060, IoVariable::Invalid, 0}, // written by geometry shaders only
        {ShaderStage::Vertex, 0x2FC, IoVariable::Invalid, 0}, // an input
        {ShaderStage::Vertex, 0x310, IoVariable::Invalid, 0}, // no entry
        {ShaderStage::Geometry, 0x060, IoVariable::PrimitiveId, 0},
        {ShaderStage::TessellationEvaluation, 0x064, IoVariable::Layer, 0},
        {ShaderStage::Fragment, 0x080, IoVariable::Invalid, 0},
        {ShaderStage::Compute, 0x070, IoVariable::Invalid, 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.Offset);
        // Starting from -1 shows that the lookup writes the location itself, also when it returns
        // Invalid: a skipped write would leave -1 where 0 is expected.
        int location = -1;
        EXPECT_EQ(AttributeMap::GetIoVariable(DefinitionsOf(test.Stage), test.Offset, location),
                  test.Variable);
        EXPECT_EQ(location, test.Location);
    }
}

// The translator's definitions find their transform-feedback outputs through the map.
TEST(AttributeMap, NamesTheTransformFeedbackOutputs)
{
    // One slot per 32-bit word of the attribute space, so the index is the byte offset divided by
    // 4. Slots not set below keep their default value.
    std::vector<Translation::TransformFeedbackOutput> outputs(
        Translation::ShaderDefinitions::TransformFeedbackOutputCount);
    for (int word : {28, 29, 30, 31}) // the position, 0x70-0x7C
        outputs[word] = {true, 0, (word - 28) * 4, 32};
    // The capture offset 16 follows directly on the four position words, which take bytes 0 to 15.
    outputs[37] = {true, 0, 16, 32}; // user attribute 1 component 1, 0x94
    // The two mask bits match the slots filled above, at four words to a bit: 28 / 4 = 7 and 37 /
    // 4 = 9. The lookup is handed over as a function pointer, through which the definitions reach
    // the map.
    const Translation::ShaderDefinitions definitions(
        ShaderStage::Vertex, false, 1, OutputTopology::TriangleStrip, 3,
        Testing::FakeGpuAccessor::DefaultGraphicsState(), {}, 0, false, false, true,
        uint64_t{1} << 7 | uint64_t{1} << 9, outputs, &AttributeMap::GetIoVariable);
    const auto &captured = definitions.TransformFeedbackDefinitions();
    // Five words were marked but two entries are expected: the four position words appear as one
    // entry, keyed by component 0 and holding the offset of the first word.
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured.at({IoVariable::Position, 0, 0}).Offset, 0);
    EXPECT_EQ(captured.at({IoVariable::UserDefined, 1, 1}).Offset, 16);
}

TEST(AttributeMap, VertexIndexingAndElementCounts)
{
    EXPECT_FALSE(AttributeMap::HasPrimitiveVertex(ShaderStage::Vertex, false));
    EXPECT_TRUE(AttributeMap::HasPrimitiveVertex(ShaderStage::TessellationControl, false));
    EXPECT_TRUE(AttributeMap::HasPrimitiveVertex(ShaderStage::TessellationEvaluation, false));
    EXPECT_TRUE(AttributeMap::HasPrimitiveVertex(ShaderStage::Geometry, false));
    // For the geometry stage the second argument alone turns the answer from true to false.
    EXPECT_FALSE(AttributeMap::HasPrimitiveVertex(ShaderStage::Geometry, true));
    EXPECT_FALSE(AttributeMap::HasPrimitiveVertex(ShaderStage::Fragment, false));

    EXPECT_EQ(AggregateTypeExtensions::ComponentCount(AggregateType::S32), 1);
    EXPECT_EQ(AggregateTypeExtensions::ComponentCount(AggregateType::Vector2 | AggregateType::FP32),
              2);
    EXPECT_EQ(AggregateTypeExtensions::ComponentCount(AggregateType::Vector3 | AggregateType::FP32),
              3);
    EXPECT_EQ(AggregateTypeExtensions::ComponentCount(Vec4), 4);
    // An array counts as one component, like a scalar; its length plays no part.
    EXPECT_EQ(AggregateTypeExtensions::ComponentCount(AggregateType::Array | AggregateType::FP32),
              1);
}

} // namespace
