// The root types' derived facts: names, counts, component types and the errors of kinds that
// have none.
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/AttributeType.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/InputTopology.h"
#include "Corvane.Graphics.Shader/OutputTopology.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/SetBindingPair.h"
#include "Corvane.Graphics.Shader/TessPatchType.h"
#include "Corvane.Graphics.Shader/TessSpacing.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"

using namespace Corvane::Graphics::Shader;
using IntermediateRepresentation::AggregateType;

// The message of the ArgumentException that call raises; empty when it raises none.
template <typename Call>
static std::string ArgumentError(Call call)
{
    // Another type of exception is not caught here; it leaves the helper and fails the calling
    // test, so the empty result really means that the call returned.
    try {
        call();
    } catch (const ArgumentException &error) {
        return error.what();
    }
    return "";
}

TEST(ShaderSamplerType, Names)
{
    // These aliases keep the table rows short where flags are combined with a base kind.
    const SamplerType Array = SamplerType::Array, Ms = SamplerType::Multisample,
                      Shadow = SamplerType::Shadow;
    // The dimensions count the coordinates of the base kind, without the array layer: a 2D array
    // still has 2 and a cube array 3. In the last row Shadow shows up in the short name and the
    // sampler name, while the texture and image names leave it out.
    struct Case {
        SamplerType type;
        int dimensions;
        const char *shortName, *sampler, *texture, *image;
    } cases[] = {
        {SamplerType::Texture1D, 1, "1d", "sampler1D", "texture1D", "image1D"},
        {SamplerType::TextureBuffer, 1, "b", "samplerBuffer", "textureBuffer", "imageBuffer"},
        {SamplerType::Texture2D, 2, "2d", "sampler2D", "texture2D", "image2D"},
        {SamplerType::Texture3D, 3, "3d", "sampler3D", "texture3D", "image3D"},
        {SamplerType::TextureCube, 3, "cube", "samplerCube", "textureCube", "imageCube"},
        {SamplerType::Texture2D | Array, 2, "2da", "sampler2DArray", "texture2DArray",
         "image2DArray"},
        {SamplerType::TextureCube | Array, 3, "cubea", "samplerCubeArray", "textureCubeArray",
         "imageCubeArray"},
        {SamplerType::Texture2D | Ms | Array, 2, "2dmsa", "sampler2DMSArray", "texture2DMSArray",
         "image2DMSArray"},
        {SamplerType::Texture2D | Array | Shadow, 2, "2das", "sampler2DArrayShadow",
         "texture2DArray", "image2DArray"},
    };
    for (const Case &c : cases) {
        // The row's short name is printed with a failure because two bare numbers would not tell
        // which row is wrong; the string comparisons below show it by themselves.
        EXPECT_EQ(SamplerTypeExtensions::Dimensions(c.type), c.dimensions) << c.shortName;
        EXPECT_EQ(SamplerTypeExtensions::ShortTypeName(c.type), c.shortName);
        EXPECT_EQ(SamplerTypeExtensions::GlslSamplerTypeName(c.type), c.sampler);
        EXPECT_EQ(SamplerTypeExtensions::GlslTextureTypeName(c.type), c.texture);
        EXPECT_EQ(SamplerTypeExtensions::GetGlslImageTypeName(c.type, AggregateType::FP32),
                  c.image);
    }
    // The component type picks the prefix of the image name: U32 gives "u", S32 gives "i", and
    // FP32 in the table above gives none. The array suffix is added independently of the prefix.
    EXPECT_EQ(
        SamplerTypeExtensions::GetGlslImageTypeName(SamplerType::Texture2D, AggregateType::U32),
        "uimage2D");
    EXPECT_EQ(
        SamplerTypeExtensions::GetGlslImageTypeName(SamplerType::Texture2D, AggregateType::S32),
        "iimage2D");
    EXPECT_EQ(SamplerTypeExtensions::GetGlslImageTypeName(SamplerType::Texture2D | Array,
                                                          AggregateType::U32),
              "uimage2DArray");
    // A sampler name exists even for None, the plain "sampler", whereas Dimensions and
    // GlslTextureTypeName raise an error for the same value.
    EXPECT_EQ(SamplerTypeExtensions::GlslSamplerTypeName(SamplerType::None), "sampler");
}

TEST(ShaderSamplerType, KindsWithoutNamesRaiseArgumentErrors)
{
    EXPECT_EQ(ArgumentError([] { SamplerTypeExtensions::Dimensions(SamplerType::None); }),
              "Invalid sampler type \"None\".");
    EXPECT_EQ(ArgumentError([] { SamplerTypeExtensions::ShortTypeName(SamplerType::Mask); }),
              "Invalid sampler type \"Mask\".");
    // A value without a name of its own is reported as a decimal number: 0x106 is 256 + 6 = 262.
    EXPECT_EQ(ArgumentError([] {
                  SamplerTypeExtensions::GlslSamplerTypeName(static_cast<SamplerType>(0x106));
              }),
              "Invalid sampler type \"262\".");
    // The texture name function words its message differently, with "texture type" in place of
    // "sampler type", so the two texts are not interchangeable.
    EXPECT_EQ(ArgumentError([] { SamplerTypeExtensions::GlslTextureTypeName(SamplerType::None); }),
              "Invalid texture type \"None\".");
    // Array by itself is a flag without a base kind, so there is no image name to attach the
    // suffix to and the call raises.
    EXPECT_EQ(ArgumentError([] {
                  SamplerTypeExtensions::GetGlslImageTypeName(SamplerType::Array,
                                                              AggregateType::FP32);
              }),
              "Invalid sampler type \"Array\".");
}

TEST(ShaderAttributeType, Aggregates)
{
    EXPECT_EQ(AttributeTypeExtensions::Aggregate(AttributeType::Float), AggregateType::FP32);
    EXPECT_EQ(AttributeTypeExtensions::Aggregate(AttributeType::Sint), AggregateType::S32);
    // Packed does not influence the component type; it has to be masked off before the kind is
    // compared.
    EXPECT_EQ(AttributeTypeExtensions::Aggregate(AttributeType::Uint | AttributeType::Packed),
              AggregateType::U32);
    // The second argument decides how the scaled kinds are seen: with true both become FP32, with
    // false Sscaled becomes S32 and Uscaled U32. Sint is S32 with false, just as Aggregate reports
    // it.
    EXPECT_EQ(AttributeTypeExtensions::AsAggregate(AttributeType::Sscaled, true),
              AggregateType::FP32);
    EXPECT_EQ(AttributeTypeExtensions::AsAggregate(AttributeType::Uscaled, true),
              AggregateType::FP32);
    EXPECT_EQ(AttributeTypeExtensions::AsAggregate(AttributeType::Uscaled, false),
              AggregateType::U32);
    EXPECT_EQ(
        AttributeTypeExtensions::AsAggregate(AttributeType::Sscaled | AttributeType::Packed, false),
        AggregateType::S32);
    EXPECT_EQ(AttributeTypeExtensions::AsAggregate(AttributeType::Sint, false), AggregateType::S32);
    // Aggregate has no such argument to choose between float and integer, so it rejects the scaled
    // kinds that AsAggregate accepts.
    EXPECT_EQ(ArgumentError([] { AttributeTypeExtensions::Aggregate(AttributeType::Sscaled); }),
              "Invalid attribute type \"Sscaled\".");
    // The message reports the value as passed in, with the Packed flag still set. The combination
    // has no single name, so its number is printed.
    EXPECT_EQ(ArgumentError([] {
                  AttributeTypeExtensions::Aggregate(AttributeType::Uscaled |
                                                     AttributeType::Packed);
              }),
              "Invalid attribute type \"68\".");
    // The argument that turns scaled kinds into floats does not hide an unknown kind: 5 still
    // raises an error.
    EXPECT_EQ(ArgumentError([] {
                  AttributeTypeExtensions::AsAggregate(static_cast<AttributeType>(5), true);
              }),
              "Invalid attribute type \"5\".");
}

TEST(ShaderTopology, NamesAndVertexCounts)
{
    // The last column drops the adjacent vertices: lines_adjacency goes from 4 to 2 and
    // triangles_adjacency from 6 to 3, while the other rows keep their count. Value 5 gets the
    // same answers as points.
    struct Case {
        int value;
        const char *glsl;
        int vertices, verticesNoAdjacency;
    } cases[] = {
        {0, "points", 1, 1},
        {1, "lines", 2, 2},
        {2, "lines_adjacency", 4, 2},
        {3, "triangles", 3, 3},
        {4, "triangles_adjacency", 6, 3},
        {5, "points", 1, 1},
    };
    for (const Case &c : cases) {
        // Casting from plain numbers pins the numeric values of the enumeration as well as the
        // results.
        InputTopology topology = static_cast<InputTopology>(c.value);
        EXPECT_STREQ(InputTopologyExtensions::GlslString(topology), c.glsl);
        EXPECT_EQ(InputTopologyExtensions::InputVertexCount(topology), c.vertices);
        EXPECT_EQ(InputTopologyExtensions::InputVertexCountNoAdjacency(topology),
                  c.verticesNoAdjacency);
    }
    EXPECT_STREQ(OutputTopologyExtensions::GlslString(OutputTopology::PointList), "points");
    EXPECT_STREQ(OutputTopologyExtensions::GlslString(OutputTopology::LineStrip), "line_strip");
    EXPECT_STREQ(OutputTopologyExtensions::GlslString(OutputTopology::TriangleStrip),
                 "triangle_strip");
    // A value cast from a number yields a usable word here and raises nothing, unlike the sampler
    // and attribute types: 0 gives "points", patch type 3 "triangles" and spacing 7
    // "equal_spacing".
    EXPECT_STREQ(OutputTopologyExtensions::GlslString(static_cast<OutputTopology>(0)), "points");
    EXPECT_STREQ(TessPatchTypeExtensions::Glsl(TessPatchType::Isolines), "isolines");
    EXPECT_STREQ(TessPatchTypeExtensions::Glsl(TessPatchType::Triangles), "triangles");
    EXPECT_STREQ(TessPatchTypeExtensions::Glsl(TessPatchType::Quads), "quads");
    EXPECT_STREQ(TessPatchTypeExtensions::Glsl(static_cast<TessPatchType>(3)), "triangles");
    EXPECT_STREQ(TessSpacingExtensions::Glsl(TessSpacing::EqualSpacing), "equal_spacing");
    EXPECT_STREQ(TessSpacingExtensions::Glsl(TessSpacing::FractionalEvenSpacing),
                 "fractional_even_spacing");
    EXPECT_STREQ(TessSpacingExtensions::Glsl(TessSpacing::FractionalOddSpacing),
                 "fractional_odd_spacing");
    EXPECT_STREQ(TessSpacingExtensions::Glsl(static_cast<TessSpacing>(7)), "equal_spacing");
}

TEST(ShaderTextureFormat, GlslWordsComponentsAndNames)
{
    // Unknown and 40 both have an empty GLSL word and fall back to FP32 components, so an empty
    // word is how a caller notices that there is no format qualifier. They differ in the name: 40
    // has none and is printed as its digits.
    struct Case {
        uint32_t value;
        const char *name, *glsl;
        AggregateType component;
    } cases[] = {
        {0, "Unknown", "", AggregateType::FP32},
        {1, "R8Unorm", "r8", AggregateType::FP32},
        {4, "R8Sint", "r8i", AggregateType::S32},
        {11, "R32Uint", "r32ui", AggregateType::U32},
        {12, "R32Sint", "r32i", AggregateType::S32},
        {25, "R8G8B8A8Unorm", "rgba8", AggregateType::FP32},
        {31, "R16G16B16A16Snorm", "rgba16_snorm", AggregateType::FP32},
        {38, "R10G10B10A2Uint", "rgb10_a2ui", AggregateType::U32},
        {39, "R11G11B10Float", "r11f_g11f_b10f", AggregateType::FP32},
        {40, "40", "", AggregateType::FP32},
    };
    for (const Case &c : cases) {
        TextureFormat format = static_cast<TextureFormat>(c.value);
        EXPECT_EQ(TextureFormatExtensions::Name(format), c.name);
        EXPECT_STREQ(TextureFormatExtensions::ToGlslFormat(format), c.glsl);
        EXPECT_EQ(TextureFormatExtensions::GetComponentType(format), c.component) << c.name;
    }
}

TEST(ShaderTextureFormat, ParsesNamesWithoutRegardToCaseAndNumbers)
{
    // Names must match in full, apart from case. A decimal number is taken as it stands: "12"
    // gives the value of R32Sint, and "99" gives 99. A partial name, empty text, a trailing letter
    // or a leading space makes the parse fail.
    struct Case {
        const char *text;
        bool parses;
        uint32_t value;
    } cases[] = {
        {"R32Uint", true, 11},  {"r32uint", true, 11}, {"R8G8B8A8UNORM", true, 25},
        {"unknown", true, 0},   {"12", true, 12},      {"99", true, 99},
        {"R32", false, 0},      {"", false, 0},        {"1x", false, 0},
        {" R32Uint", false, 0},
    };
    for (const Case &c : cases) {
        // The variable starts afresh for each row, so a value parsed earlier can't make a later
        // row pass.
        TextureFormat format = TextureFormat::Unknown;
        EXPECT_EQ(TextureFormatExtensions::TryParse(c.text, format), c.parses) << c.text;
        // What a failed parse leaves in format is not checked, so the value column of those rows
        // has no meaning.
        if (c.parses) {
            EXPECT_EQ(static_cast<uint32_t>(format), c.value) << c.text;
        }
    }
}

TEST(ShaderSetBindingPair, EqualityHashAndText)
{
    // c holds the numbers of a in swapped order, so an equality that ignored which is the set and
    // which the binding would be caught.
    SetBindingPair a = {2, 5}, b = {2, 5}, c = {5, 2};
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.Hash(), b.Hash());
    EXPECT_NE(a, c);
    // The hash is SetIndex * 0xA5555529 + Binding, wrapped to 32 bits. Here 2 * 0xA5555529 wraps
    // to 0x4AAAAA52, and adding 5 gives 0x4AAAAA57. The expected value is computed unsigned
    // because signed overflow is undefined in C++.
    EXPECT_EQ(a.Hash(), static_cast<int32_t>(2u * 0xA5555529u + 5u));
    // As an unsigned number -1 is 0xFFFFFFFF, so the product is the negated multiplier,
    // 0x5AAAAAD7, and the binding takes off one more: 0x5AAAAAD6.
    EXPECT_EQ((SetBindingPair{-1, -1}).Hash(), static_cast<int32_t>(0u - 0xA5555529u - 1u));
    EXPECT_EQ((SetBindingPair{0, 3}).ToString(), "SetBindingPair { SetIndex = 0, Binding = 3 }");
    // a and b collapse into one entry, which needs the set's hash and equality to agree; c stays
    // separate.
    std::unordered_set<SetBindingPair> set = {a, b, c};
    EXPECT_EQ(set.size(), 2u);
}
