/*
 * Checks the tables in which ShaderProperties keeps a shader's resources, and the formats it picks
 * for images. Definitions are added one after another and the lists read back, so position in the
 * list matters as much as content. The format checks need no instance: they call static functions
 * on a fake accessor filled by hand.
 */
#include "Corvane.Graphics.Shader/StructuredIr/ShaderProperties.h"

#include <gtest/gtest.h>

#include "tests/translator/support/fake_gpu_accessor.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::StructuredIr;
using Corvane::Graphics::Shader::Testing::FakeGpuAccessor;

// Only the set, the binding and the name vary between the tests' textures; the other fields are
// fixed.
TextureDefinition Definition(int set, int binding, const char *name)
{
    return {set,
            binding,
            name,
            1,
            SamplerType::Texture2D,
            TextureFormat::Unknown,
            TextureUsageFlags::None,
            false};
}

TEST(ShaderProperties, AddOrUpdateKeepsTheLaterDefinitionInPlace)
{
    ShaderProperties properties;
    properties.AddOrUpdateTexture(Definition(0, 1, "first"));
    properties.AddOrUpdateTexture(Definition(0, 2, "second"));
    properties.AddOrUpdateTexture(Definition(1, 1, "other set"));
    // Set and binding together are the key: this replaces entry 0, while "other set", which shares
    // binding 1 but lies in set 1, stays.
    properties.AddOrUpdateTexture(Definition(0, 1, "replaced"));
    ASSERT_EQ(properties.Textures().size(), 3u);
    EXPECT_EQ(properties.Textures()[0].Name, "replaced");
    EXPECT_EQ(properties.Textures()[1].Name, "second");
    EXPECT_EQ(properties.Textures()[2].Name, "other set");
    EXPECT_TRUE(properties.Images().empty());

    properties.AddOrUpdateConstantBuffer({0, 3, "a", BufferLayout::Std140, {}});
    properties.AddOrUpdateConstantBuffer({0, 3, "b", BufferLayout::Std140, {}});
    ASSERT_EQ(properties.ConstantBuffers().size(), 1u);
    EXPECT_EQ(properties.ConstantBuffers()[0].Name, "b");
}

TEST(ShaderProperties, MemoryIdsCount)
{
    ShaderProperties properties;
    using IntermediateRepresentation::AggregateType;
    // Ids count up from 0 in the order of adding, and local and shared memory count apart: "c"
    // gets 0 although two local memories exist.
    EXPECT_EQ(properties.AddLocalMemory({"a", AggregateType::U32, 1}), 0);
    EXPECT_EQ(properties.AddLocalMemory({"b", AggregateType::U32, 1}), 1);
    EXPECT_EQ(properties.AddSharedMemory({"c", AggregateType::U32, 1}), 0);
}

TEST(ShaderProperties, ImageFormats)
{
    FakeGpuAccessor accessor;
    accessor.Formats[{1, -1}] = TextureFormat::R32Uint;
    accessor.Formats[{2, -1}] = TextureFormat::R32Sint;
    accessor.Formats[{3, -1}] = TextureFormat::R32Float;
    // With this accessor the plain query gives Unknown even for R32Uint, while the atomic one
    // keeps R32Uint and turns the other formats tried here, the float one included, into R32Sint.
    EXPECT_EQ(ShaderProperties::GetTextureFormat(accessor, 1, -1), TextureFormat::Unknown);
    EXPECT_EQ(ShaderProperties::GetTextureFormatAtomic(accessor, 1, -1), TextureFormat::R32Uint);
    EXPECT_EQ(ShaderProperties::GetTextureFormatAtomic(accessor, 2, -1), TextureFormat::R32Sint);
    EXPECT_EQ(ShaderProperties::GetTextureFormatAtomic(accessor, 3, -1), TextureFormat::R32Sint);
    // The accessor's default, RGBA8.
    EXPECT_EQ(ShaderProperties::GetTextureFormatAtomic(accessor, 4, -1), TextureFormat::R32Sint);
}

} // namespace
