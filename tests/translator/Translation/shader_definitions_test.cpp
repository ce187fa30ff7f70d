/*
 * Checks what ShaderDefinitions derives from a stage, the graphics state and the transform
 * feedback table. The graphics tests set fields of a Graphics value and call Make, which builds a
 * new object each time, so one value can serve several variants in a row. The Outputs helper fills
 * the table, where entry n stands for attribute offset n * 4, and TestLookup turns such an offset
 * into a variable and a location. Entry 36 thus means offset 0x90, the first component of user
 * attribute 1.
 */
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/fake_gpu_accessor.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::Testing::FakeGpuAccessor;
using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::IoVariable;

// The outputs the attribute map gives for a vertex-pipeline stage: the position at 0x70 and the
// user attributes from 0x80.
IoVariable TestLookup(const ShaderDefinitions &, int offset, int &location)
{
    if (offset >= 0x70 && offset < 0x80)
        return IoVariable::Position;
    // The 0x200 bytes hold 32 attributes of 16 bytes each, so 0xA0 gives (0xA0 - 0x80) / 16 = 2.
    // The other branches leave location as the caller set it.
    if (offset >= 0x80 && offset < 0x280) {
        location = (offset - 0x80) / 16;
        return IoVariable::UserDefined;
    }
    return IoVariable::Invalid;
}

// The defaults describe a vertex shader, so a test names just the fields it is about. Designated
// initialisers must follow the declaration order, so moving a field can stop the tests from
// compiling.
struct Graphics {
    ShaderStage Stage = ShaderStage::Vertex;
    bool Passthrough = false;
    OutputTopology Topology = OutputTopology::PointList;
    int MaxOutputVertices = 0;
    GpuGraphicsState State = FakeGpuAccessor::DefaultGraphicsState();
    bool ScaledFormats = true;
    uint64_t VecMap = 0;
    std::vector<TransformFeedbackOutput> Outputs = {};

    ShaderDefinitions Make() const
    {
        return ShaderDefinitions(Stage, Passthrough, 1, Topology, MaxOutputVertices, State, {}, 0xF,
                                 false, false, ScaledFormats, VecMap, Outputs, TestLookup);
    }
};

// 192 entries with the given ones valid in buffer 0 at their byte offsets.
std::vector<TransformFeedbackOutput> Outputs(std::vector<std::pair<int, int>> entryOffsets)
{
    // Entries that are not listed stay default constructed. An entry number is used as an index
    // without a check, so it must be below 192.
    std::vector<TransformFeedbackOutput> outputs(ShaderDefinitions::TransformFeedbackOutputCount);
    for (auto [entry, offset] : entryOffsets)
        outputs[entry] = {true, 0, offset, 64};
    return outputs;
}

TEST(ShaderDefinitions, ComputeDefinitions)
{
    ShaderDefinitions definitions(ShaderStage::Compute, 64, 2, 1);
    EXPECT_EQ(definitions.Stage(), ShaderStage::Compute);
    EXPECT_EQ(definitions.ComputeLocalSizeX(), 64);
    EXPECT_EQ(definitions.ComputeLocalSizeY(), 2);
    EXPECT_EQ(definitions.ComputeLocalSizeZ(), 1);
    EXPECT_FALSE(definitions.TransformFeedbackEnabled());
    EXPECT_FALSE(definitions.HasTransformFeedbackOutputs());
    EXPECT_EQ(definitions.InputTopology(), InputTopology::Points);
}

TEST(ShaderDefinitions, PassthroughTakesTheVertexCountOfTheInputTopology)
{
    Graphics graphics{.Stage = ShaderStage::Geometry, .Passthrough = true, .MaxOutputVertices = 9};
    // Passthrough overrides the 9 asked for. Adjacent vertices are left out of the count: a line
    // with adjacency brings four vertices but gives 2.
    EXPECT_EQ(graphics.Make().MaxOutputVertices(), 3);
    graphics.State.Topology = InputTopology::LinesAdjacency;
    EXPECT_EQ(graphics.Make().MaxOutputVertices(), 2);
    graphics.Passthrough = false;
    EXPECT_EQ(graphics.Make().MaxOutputVertices(), 9);
}

TEST(ShaderDefinitions, GeometryOutputIndexBufferStride)
{
    Graphics graphics{.Stage = ShaderStage::Geometry, .MaxOutputVertices = 9};
    // Each stride equals the vertex count plus one for every smallest primitive those vertices can
    // form, rounded down: 9 + 9 / 3 = 12, 9 + 9 / 2 = 13 and 9 + 9 = 18.
    const std::pair<OutputTopology, int> cases[] = {{OutputTopology::TriangleStrip, 12},
                                                    {OutputTopology::LineStrip, 13},
                                                    {OutputTopology::PointList, 18}};
    for (auto [topology, stride] : cases) {
        graphics.Topology = topology;
        EXPECT_EQ(graphics.Make().GetGeometryOutputIndexBufferStridePerInstance(), stride);
    }
}

TEST(ShaderDefinitions, TransformFeedbackOutputComponents)
{
    Graphics graphics{.Outputs = Outputs({{32, 0}, {33, 4}, {34, 8}, {35, 12}})};
    ShaderDefinitions whole = graphics.Make();
    for (int component = 0; component < 4; component++)
        EXPECT_EQ(whole.GetTransformFeedbackOutputComponents(0, component), 4);

    // The offsets jump from 4 to 12, so the run that starts at component 0 is two long. Components
    // 2 and 3 report 1 each although 12 and 16 are adjacent, because only a run from component 0
    // is joined.
    graphics.Outputs = Outputs({{32, 0}, {33, 4}, {34, 12}, {35, 16}});
    ShaderDefinitions broken = graphics.Make();
    EXPECT_EQ(broken.GetTransformFeedbackOutputComponents(0, 0), 2);
    EXPECT_EQ(broken.GetTransformFeedbackOutputComponents(0, 1), 2);
    EXPECT_EQ(broken.GetTransformFeedbackOutputComponents(0, 2), 1);
    EXPECT_EQ(broken.GetTransformFeedbackOutputComponents(0, 3), 1);
    EXPECT_EQ(broken.GetTransformFeedbackOutputComponents(1, 0), 1);
    EXPECT_THROW(broken.GetTransformFeedbackOutputComponents(32, 0), IndexOutOfRangeException);
}

// Position captured whole, user attribute 1 one component at a time, user attribute 2 as a
// vector: a variable's component is part of its key only in the second case.
TEST(ShaderDefinitions, TransformFeedbackDefinitions)
{
    // Each map bit selects four table entries, so bits 7, 9 and 10 select those from 28, 36 and
    // 40. Attribute 1 has offsets 16 and 24, which are not 4 apart, so its components stay
    // separate, while 32 and 36 join into one vector for attribute 2.
    Graphics graphics{
        .VecMap = 1u << 7 | 1u << 9 | 1u << 10,
        .Outputs =
            Outputs({{28, 0}, {29, 4}, {30, 8}, {31, 12}, {36, 16}, {37, 24}, {40, 32}, {41, 36}}),
    };
    ShaderDefinitions definitions = graphics.Make();
    EXPECT_TRUE(definitions.TransformFeedbackEnabled());
    const auto &map = definitions.TransformFeedbackDefinitions();
    // Eight valid entries shrink to four keys, since entries that share a key keep the offset of
    // the first: Position is stored with 0, not 12.
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at({IoVariable::Position, 0, 0}).Offset, 0);
    EXPECT_EQ(map.at({IoVariable::UserDefined, 1, 0}).Offset, 16);
    EXPECT_EQ(map.at({IoVariable::UserDefined, 1, 1}).Offset, 24);
    EXPECT_EQ(map.at({IoVariable::UserDefined, 2, 0}).Offset, 32);

    // A fragment shader's inputs are never keyed by component.
    graphics.Stage = ShaderStage::Fragment;
    ShaderDefinitions fragment = graphics.Make();
    EXPECT_EQ(fragment.TransformFeedbackDefinitions().size(), 3u);
    EXPECT_EQ(fragment.TransformFeedbackDefinitions().at({IoVariable::UserDefined, 1, 0}).Offset,
              16);
}

TEST(ShaderDefinitions, TransformFeedbackLayoutIsChecked)
{
    Graphics graphics{.Outputs = std::vector<TransformFeedbackOutput>(10)};
    EXPECT_THROW(graphics.Make(), ArgumentException);
    graphics.Outputs = Outputs({});
    // The 192 entries make 48 groups of four, so the highest usable map bit is 47, and bit 50
    // would start at entry 200.
    graphics.VecMap = uint64_t{1} << 50;
    EXPECT_THROW(graphics.Make(), IndexOutOfRangeException);
    // The table size and the map are valid here and entry 0 is in use, so the lookup is needed and
    // a null one is refused.
    EXPECT_THROW(ShaderDefinitions(ShaderStage::Vertex, false, 1, OutputTopology::PointList, 0,
                                   FakeGpuAccessor::DefaultGraphicsState(), {}, 0, false, false,
                                   true, 1, Outputs({{0, 0}}), nullptr),
                 ArgumentException);
}

TEST(TransformFeedbackVariable, HashAndText)
{
    TransformFeedbackVariable variable{IoVariable::UserDefined, 3, 2};
    // Location 3 is placed from bit 8 and component 2 from bit 16, giving 37 + 768 + 131072 =
    // 131877.
    EXPECT_EQ(variable.Hash(), 37 | 3 << 8 | 2 << 16);
    EXPECT_EQ(variable.ToString(), "UserDefined.3.2");
    EXPECT_NE(variable, (TransformFeedbackVariable{IoVariable::UserDefined, 3, 1}));
}

TEST(ShaderDefinitions, WhereTransformFeedbackApplies)
{
    // No entry is valid, yet feedback is reported, so a full-size table is enough. The argument
    // picks outputs with true and inputs with false: the vertex stage answers for its outputs, the
    // fragment stage for its inputs.
    Graphics graphics{.Outputs = Outputs({})};
    ShaderDefinitions vertex = graphics.Make();
    EXPECT_TRUE(vertex.HasTransformFeedbackOutputs());
    EXPECT_TRUE(vertex.HasTransformFeedbackOutputs(true));
    EXPECT_FALSE(vertex.HasTransformFeedbackOutputs(false));
    vertex.SetLastInVertexPipeline(false);
    EXPECT_FALSE(vertex.HasTransformFeedbackOutputs());

    graphics.Stage = ShaderStage::Fragment;
    ShaderDefinitions fragment = graphics.Make();
    EXPECT_FALSE(fragment.LastInVertexPipeline());
    EXPECT_TRUE(fragment.HasTransformFeedbackOutputs());
    EXPECT_FALSE(fragment.HasTransformFeedbackOutputs(true));
    EXPECT_TRUE(fragment.HasTransformFeedbackOutputs(false));
}

TEST(ShaderDefinitions, PerLocationVariables)
{
    ShaderDefinitions definitions = Graphics{}.Make();
    EXPECT_TRUE(definitions.HasPerLocationInputOrOutput(IoVariable::UserDefined, false));
    EXPECT_TRUE(definitions.HasPerLocationInputOrOutput(IoVariable::FragmentOutputColor, false));
    EXPECT_FALSE(definitions.HasPerLocationInputOrOutput(IoVariable::Position, true));
    definitions.SetIndexedInputAccess(true);
    EXPECT_FALSE(definitions.HasPerLocationInputOrOutput(IoVariable::UserDefined, false));
    EXPECT_TRUE(definitions.HasPerLocationInputOrOutput(IoVariable::UserDefined, true));
}

TEST(ShaderDefinitions, UserDefinedTypes)
{
    Graphics graphics;
    graphics.State.AttributeTypes[2] = AttributeType::Sint;
    graphics.State.AttributeTypes[3] = AttributeType::Sscaled | AttributeType::Packed;
    ShaderDefinitions vertex = graphics.Make();
    const AggregateType vec4Float = AggregateType::Vector4 | AggregateType::FP32;
    EXPECT_EQ(vertex.GetUserDefinedType(2, false), AggregateType::Vector4 | AggregateType::S32);
    // With scaled formats on, Sscaled counts as float. With them off, further down, the same
    // attribute becomes S32.
    EXPECT_EQ(vertex.GetUserDefinedType(3, false), vec4Float);
    EXPECT_EQ(vertex.GetUserDefinedType(2, true), vec4Float);
    EXPECT_EQ(vertex.GetUserDefinedType(0, false), vec4Float);
    vertex.SetIndexedOutputAccess(true);
    EXPECT_EQ(static_cast<uint32_t>(vertex.GetUserDefinedType(2, true)), 0x703u);
    EXPECT_THROW(vertex.GetUserDefinedType(32, false), IndexOutOfRangeException);
    // The location is checked even while indexed output access is on, so -1 still throws.
    EXPECT_THROW(vertex.GetUserDefinedType(-1, true), IndexOutOfRangeException);

    graphics.ScaledFormats = false;
    EXPECT_EQ(graphics.Make().GetUserDefinedType(3, false),
              AggregateType::Vector4 | AggregateType::S32);
    // The attribute types apply to vertex inputs, so the Sint set on attribute 2 has no effect in
    // a fragment shader.
    graphics.Stage = ShaderStage::Fragment;
    EXPECT_EQ(graphics.Make().GetUserDefinedType(2, false), vec4Float);
}

TEST(ShaderDefinitions, AttributeAndOutputTypes)
{
    Graphics graphics;
    graphics.State.AttributeTypes[1] = AttributeType::Sint | AttributeType::Packed;
    graphics.State.AttributeTypes[4] = AttributeType::PackedRgb10A2Signed;
    graphics.State.FragmentOutputTypes[1] = AttributeType::Uint;
    ShaderDefinitions definitions = graphics.Make();
    // The Packed flag is kept apart from the base type, so attribute 1 is both Sint and packed.
    EXPECT_TRUE(definitions.IsAttributeSint(1));
    EXPECT_TRUE(definitions.IsAttributePacked(1));
    EXPECT_FALSE(definitions.IsAttributePackedRgb10A2Signed(1));
    EXPECT_FALSE(definitions.IsAttributeSint(4));
    EXPECT_TRUE(definitions.IsAttributePackedRgb10A2Signed(4));
    EXPECT_THROW(definitions.IsAttributeSint(32), IndexOutOfRangeException);

    EXPECT_EQ(definitions.GetFragmentOutputColorType(1),
              AggregateType::Vector4 | AggregateType::U32);
    EXPECT_EQ(definitions.GetFragmentOutputColorType(0),
              AggregateType::Vector4 | AggregateType::FP32);
    EXPECT_THROW(definitions.GetFragmentOutputColorType(8), IndexOutOfRangeException);
}

} // namespace
