// The two uniform blocks the host fills: their members laid out as the SPIR-V generator lays
// them out (every member's size rounded up to 16 bytes, arrays with a 16-byte stride) must land
// on the offsets the host relies on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/SupportBuffer.h"
#include "Corvane.Graphics.Shader/VertexInfoBuffer.h"

using namespace Corvane::Graphics::Shader;
using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::AggregateTypeExtensions;

// The vectors run in parallel: names[i] and offsets[i] describe the same field, in declaration
// order. size is the end of the fields placed so far, so it finishes as the size of the whole
// block.
struct Layout {
    std::vector<std::string> names;
    std::vector<uint32_t> offsets;
    uint32_t size = 0;
};

static Layout LayOut(const StructuredIr::StructureType &type)
{
    Layout layout;
    for (const StructuredIr::StructureField &field : type.Fields) {
        // Adding 15 before the integer division rounds up to a multiple of 16: 4 bytes give 19 /
        // 16 * 16 = 16, and 16 bytes give 31 / 16 * 16 = 16.
        uint32_t slot = (AggregateTypeExtensions::GetSizeInBytes(field.Type) + 15) / 16 * 16;
        layout.names.push_back(field.Name);
        layout.offsets.push_back(layout.size);
        // The offset is recorded before this addition, so it marks the field's start. A single
        // member needs ArrayLength 1, as 0 would put the next field on the same offset.
        layout.size += slot * (uint32_t)field.ArrayLength;
    }
    return layout;
}

TEST(ShaderBufferLayout, SupportBuffer)
{
    Layout layout = LayOut(SupportBuffer::GetStructureType());
    EXPECT_EQ(layout.names,
              (std::vector<std::string>{"alpha_test", "is_bgra", "viewport_inverse",
                                        "viewport_size", "frag_scale_count", "render_scale",
                                        "tfe_offset", "tfe_vertex_count", "point_size"}));
    // The last offset has no constant to compare with. It is the sum of the slots before it: 16 +
    // 8 * 16 + 3 * 16 + 73 * 16 + 2 * 16 = 1392, and point_size's own 16 bytes bring the block to
    // 1408.
    EXPECT_EQ(layout.offsets,
              (std::vector<uint32_t>{
                  SupportBuffer::AlphaTestOffset, SupportBuffer::IsBgraOffset,
                  SupportBuffer::ViewportInverseOffset, SupportBuffer::ViewportSizeOffset,
                  SupportBuffer::FragScaleCountOffset, SupportBuffer::RenderScaleOffset,
                  SupportBuffer::TfeOffsetOffset, SupportBuffer::TfeVertexCountOffset, 1392}));
    EXPECT_EQ(layout.size, 1408u);
    EXPECT_EQ(SupportBuffer::RequiredSize, 1408);
    EXPECT_EQ(SupportBuffer::FieldSize, 16);
    // One array element takes 16 bytes, so the graphics scales begin at element 1 of render_scale.
    EXPECT_EQ(SupportBuffer::GraphicsRenderScaleOffset, SupportBuffer::RenderScaleOffset + 16);
    const StructuredIr::StructureType type = SupportBuffer::GetStructureType();
    // The indices follow the order of the names above: 1 is is_bgra, 5 is render_scale and 6 is
    // tfe_offset.
    EXPECT_EQ(type.Fields[1].Type, AggregateType::Array | AggregateType::U32);
    EXPECT_EQ(type.Fields[1].ArrayLength, 8);
    EXPECT_EQ(type.Fields[5].Type, AggregateType::Array | AggregateType::FP32);
    EXPECT_EQ(type.Fields[5].ArrayLength, 73);
    EXPECT_EQ(type.Fields[6].Type, AggregateType::Vector4 | AggregateType::S32);
}

TEST(ShaderBufferLayout, VertexInfoBuffer)
{
    Layout layout = LayOut(VertexInfoBuffer::GetStructureType());
    EXPECT_EQ(layout.names, (std::vector<std::string>{"vertex_counts", "geometry_counts",
                                                      "vertex_strides", "vertex_offsets"}));
    EXPECT_EQ(layout.offsets, (std::vector<uint32_t>{VertexInfoBuffer::VertexCountsOffset,
                                                     VertexInfoBuffer::GeometryCountsOffset,
                                                     VertexInfoBuffer::VertexStridesOffset,
                                                     VertexInfoBuffer::VertexOffsetsOffset}));
    // The literal offsets guard against the constants and the structure changing together.
    // vertex_strides spans 544 - 32 = 512 bytes, which is 32 slots of 16, and vertex_offsets takes
    // another 512 up to 1056.
    EXPECT_EQ(layout.offsets, (std::vector<uint32_t>{0, 16, 32, 544}));
    EXPECT_EQ(layout.size, 1056u);
    EXPECT_EQ(VertexInfoBuffer::RequiredSize, 1056);
}
