#include "Corvane.Graphics.Shader/Translation/ShaderHeader.h"

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/fake_gpu_accessor.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::Testing::FakeGpuAccessor;

// Eight bytes of code before the header, then the header's twenty words, little-endian.
const std::vector<uint8_t> HeaderBytes = {
    0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, // code before the header
    // w0: type 1, version 3, stage 4 (geometry), MRT, global stores, SASS version 10,
    // passthrough, FP64, stream-out mask 5.
    0x61, 0x50, 0x15, 0x59,
    // w1: local memory low size 16, 7 per-patch attributes.
    0x10, 0x00, 0x00, 0x07,
    // w2: local memory high size 8, 3 threads per input primitive.
    0x08, 0x00, 0x00, 0x03,
    // w3: call-return stack 64, output topology 7 (triangle strip).
    0x40, 0x00, 0x00, 0x07,
    // w4: 0x123 output vertices, store request start 0xAB, bits 20-23 unused, end 0xCD.
    0x23, 0xB1, 0xFA, 0xCD,
    // w5: unused.
    0xFF, 0xFF, 0xFF, 0xFF,
    // w6-w13: input map bytes; attribute 0 is 0x1B, attribute 5 0xE4, attribute 31 0x80.
    0x1B, 0x00, 0x00, 0x00, 0x00, 0xE4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,
    // w14-w17: not read.
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    // w18: output target mask.
    0xF3, 0x00, 0x00, 0x00,
    // w19: sample mask written, depth not (the other bits are not read).
    0xFD, 0xFF, 0xFF, 0xFF};

TEST(ShaderHeader, FieldsByByte)
{
    FakeGpuAccessor accessor;
    accessor.Code = HeaderBytes;
    ShaderHeader header(accessor, 8);
    EXPECT_EQ(header.SphType, 1);
    EXPECT_EQ(header.Version, 3);
    EXPECT_EQ(header.Stage, ShaderStage::Geometry);
    EXPECT_TRUE(header.MrtEnable);
    EXPECT_FALSE(header.KillsPixels);
    EXPECT_TRUE(header.DoesGlobalStore);
    EXPECT_EQ(header.SassVersion, 10);
    EXPECT_TRUE(header.GpPassthrough);
    EXPECT_FALSE(header.DoesLoadOrStore);
    EXPECT_TRUE(header.DoesFp64);
    EXPECT_EQ(header.StreamOutMask, 5);
    EXPECT_EQ(header.ShaderLocalMemoryLowSize, 16);
    EXPECT_EQ(header.PerPatchAttributeCount, 7);
    EXPECT_EQ(header.ShaderLocalMemoryHighSize, 8);
    EXPECT_EQ(header.ThreadsPerInputPrimitive, 3);
    EXPECT_EQ(header.ShaderLocalMemoryCrsSize, 64);
    EXPECT_EQ(header.OutputTopology, OutputTopology::TriangleStrip);
    EXPECT_EQ(header.MaxOutputVertexCount, 0x123);
    EXPECT_EQ(header.StoreReqStart, 0xAB);
    EXPECT_EQ(header.StoreReqEnd, 0xCD);
    EXPECT_EQ(header.OmapTargets, 0xF3u);
    EXPECT_TRUE(header.OmapSampleMask);
    EXPECT_FALSE(header.OmapDepth);

    const ImapPixelType &first = header.ImapTypes[0];
    EXPECT_EQ(first.X, PixelImap::ScreenLinear);
    EXPECT_EQ(first.Y, PixelImap::Perspective);
    EXPECT_EQ(first.Z, PixelImap::Constant);
    EXPECT_EQ(first.W, PixelImap::Unused);
    EXPECT_EQ(first.GetFirstUsedType(), PixelImap::ScreenLinear);
    EXPECT_EQ(header.ImapTypes[5].X, PixelImap::Unused);
    EXPECT_EQ(header.ImapTypes[5].W, PixelImap::ScreenLinear);
    EXPECT_EQ(header.ImapTypes[5].GetFirstUsedType(), PixelImap::Constant);
    EXPECT_EQ(header.ImapTypes[31].GetFirstUsedType(), PixelImap::Perspective);
    EXPECT_EQ(header.ImapTypes[30].GetFirstUsedType(), PixelImap::Unused);
}

TEST(ShaderHeader, StageZeroReadsAsVertex)
{
    FakeGpuAccessor accessor;
    accessor.Code.assign(80, 0);
    EXPECT_EQ(ShaderHeader(accessor, 0).Stage, ShaderStage::Vertex);
    accessor.Code[1] = 5 << 2; // stage 5 in bits 10-13
    EXPECT_EQ(ShaderHeader(accessor, 0).Stage, ShaderStage::Fragment);
}

TEST(ShaderHeader, CodeShorterThanTheHeaderFails)
{
    FakeGpuAccessor accessor;
    accessor.Code.assign(87, 0);
    EXPECT_THROW(ShaderHeader(accessor, 8), IndexOutOfRangeException);
    try {
        ShaderHeader(accessor, 16);
    } catch (const IndexOutOfRangeException &error) {
        EXPECT_STREQ(error.what(), "The shader code holds \"64\" bytes, fewer than the 80 bytes of "
                                   "a graphics shader header.");
    }
    EXPECT_NO_THROW(ShaderHeader(accessor, 0));
}

} // namespace
