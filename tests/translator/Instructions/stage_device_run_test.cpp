// Graphics programs of every stage on the Vulkan device: a vertex program's outputs interpolated
// into a fragment program's inputs, a tessellation pair and a geometry program that reshape the
// drawn triangle, and the fragment coordinate and discards. Each program is assembled, translated
// for the Vulkan target and validated; the picture drawn is checked against a model of the
// rasterisation at the pixel centres.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <format>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/SupportBuffer.h"
#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "tests/translator/support/device_run.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/glslang_tools.h"
#include "tests/translator/support/maxwell_assembler.h"
#include "tests/translator/support/spirv_tools.h"
#include "tests/translator/support/vulkan_harness.h"

// The names of this file, apart from those of the other test files of its batch.
namespace stage_device_run_test
{

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;

// The colour target is Size x Size pixels.
constexpr uint32_t Size = 8;
// How far interpolated values may stray from the model.
constexpr float Tolerance = 1e-4f;

const DeviceTranslation Generators[] = {ThroughSpirv, ThroughGlsl};

// Assembles source (which starts with its stage's header), translates it for the Vulkan target
// with the given graphics state into module, through our SPIR-V (validated) or our GLSL (compiled
// by glslang); the program's descriptors, when asked for, say where its textures go.
testing::AssertionResult
TranslateStage(const std::string &source, std::vector<uint8_t> &module,
               const DeviceTranslation &translation,
               const GpuGraphicsState &state = FakeGpuAccessor::DefaultGraphicsState(),
               std::vector<TextureDescriptor> *textures = nullptr)
{
    FakeGpuAccessor accessor;
    accessor.GraphicsState = state;
    accessor.Code = MaxwellAssembler::Assemble(source).Bytes();
    std::optional<Translation::ShaderProgram> program;
    try {
        program = Translation::Translator::DecodeShader(0, accessor,
                                                        {translation.Language,
                                                         Translation::TargetGraphicsApi::Vulkan,
                                                         Translation::TranslationFlags::None})
                      .Translate();
    } catch (const TranslatorException &error) {
        return testing::AssertionFailure() << "translation failed: " << error.what();
    }
    if (textures)
        *textures = program->Info().Textures();
    if (translation.Language == Translation::TargetLanguage::Glsl)
        return glsl_compiled(program->Code(), program->Info().Stage(), module);
    module = program->BinaryCode();
    return spirv_valid(module);
}

// The support buffer as the host fills it for a Size x Size target drawn at scale 1.
std::vector<uint8_t> SupportBufferData()
{
    std::vector<uint8_t> data(SupportBuffer::RequiredSize);
    const float viewport[2] = {float(Size), float(Size)};
    const float scale = 1.0f;
    memcpy(data.data() + SupportBuffer::ViewportSizeOffset, viewport, sizeof viewport);
    memcpy(data.data() + SupportBuffer::RenderScaleOffset, &scale, sizeof scale);
    return data;
}

// Draws with the modules the draw holds onto a Size x Size target. The programs read no guest
// constant buffer; the support buffer is bound where every program declares it, set 0
// binding 0.
testing::AssertionResult DrawStages(HarnessDraw &draw, HarnessPicture &picture)
{
    std::vector<HarnessBuffer> buffers = {{0, 0, true, SupportBufferData()}};
    draw.width = Size;
    draw.height = Size;
    return VulkanHarness::Get().Draw(draw, buffers, picture);
}

// As DrawStages, with textures bound, into the draw's colour targets.
testing::AssertionResult DrawStages(HarnessDraw &draw, HarnessImages &images,
                                    std::vector<HarnessPicture> &pictures)
{
    std::vector<HarnessBuffer> buffers = {{0, 0, true, SupportBufferData()}};
    draw.width = Size;
    draw.height = Size;
    return VulkanHarness::Get().Draw(draw, buffers, images, pictures);
}

// How a fragment input varies over a triangle: perspective-correct, linear in screen space, the
// first vertex's value, or value / w linear in screen space (what guest code reads from a
// perspective input before it multiplies by w).
enum class Interpolation { Perspective, Linear, Flat, OverW };

// A vertex as the rasteriser sees it: its position in normalised device coordinates, its clip
// w, and the value of each colour channel that the fragment program writes from it.
struct ModelVertex {
    float X, Y, W;
    std::array<float, 4> Values;
};

using ModelTriangle = std::array<ModelVertex, 3>;

// Where a pixel centre lies against a triangle: inside, outside or on an edge, where the
// coverage rules decide and the model does not say.
enum class Coverage { Inside, Outside, OnEdge };

Coverage Cover(const ModelTriangle &triangle, float x, float y, std::array<float, 3> &weights)
{
    const ModelVertex &a = triangle[0], &b = triangle[1], &c = triangle[2];
    const float area = (b.X - a.X) * (c.Y - a.Y) - (c.X - a.X) * (b.Y - a.Y);
    weights[1] = ((x - a.X) * (c.Y - a.Y) - (c.X - a.X) * (y - a.Y)) / area;
    weights[2] = ((b.X - a.X) * (y - a.Y) - (x - a.X) * (b.Y - a.Y)) / area;
    weights[0] = 1.0f - weights[1] - weights[2];
    const float nearest = std::min({weights[0], weights[1], weights[2]});
    if (std::fabs(nearest) < 1e-4f)
        return Coverage::OnEdge;
    return nearest > 0 ? Coverage::Inside : Coverage::Outside;
}

float Interpolate(const ModelTriangle &triangle, const std::array<float, 3> &weights, int channel,
                  Interpolation mode)
{
    // A triangle's first vertex provokes its flat values.
    if (mode == Interpolation::Flat)
        return triangle[0].Values[channel];
    float sum = 0, divisor = 0;
    for (int i = 0; i < 3; i++) {
        const float scale = mode == Interpolation::Linear ? 1.0f : 1.0f / triangle[i].W;
        sum += weights[i] * scale * triangle[i].Values[channel];
        divisor += weights[i] * scale;
    }
    return mode == Interpolation::Perspective ? sum / divisor : sum;
}

// Checks every pixel whose centre lies clearly inside one of the triangles, or clearly outside
// all of them (left at the cleared zero), against the model.
void ExpectPicture(const HarnessPicture &picture, const std::vector<ModelTriangle> &triangles,
                   const std::array<Interpolation, 4> &modes)
{
    ASSERT_EQ(picture.width, Size);
    ASSERT_EQ(picture.height, Size);
    for (uint32_t py = 0; py < Size; py++)
        for (uint32_t px = 0; px < Size; px++) {
            const float x = (float(px) + 0.5f) / Size * 2 - 1;
            const float y = (float(py) + 0.5f) / Size * 2 - 1;
            std::array<float, 4> expected{};
            bool decided = true;
            for (const ModelTriangle &triangle : triangles) {
                std::array<float, 3> weights;
                const Coverage coverage = Cover(triangle, x, y, weights);
                decided = decided && coverage != Coverage::OnEdge;
                if (coverage == Coverage::Inside)
                    for (int c = 0; c < 4; c++)
                        expected[c] = Interpolate(triangle, weights, c, modes[c]);
            }
            if (!decided)
                continue;
            for (int c = 0; c < 4; c++)
                EXPECT_NEAR(picture.At(px, py)[c], expected[c], Tolerance)
                    << "pixel " << px << "," << py << " channel " << c;
        }
}

// The vertex program of the draws: vertex i (its id read with ALD of the given vertex field)
// is at (-1, -1), (1, -1) or (-1, 1) with w = 1 + wSlope * i, the upper left half of the target,
// and writes (i + 1, 4 - i, 0.5, 1) to user attributes 0, 1 and 2. The triangle stays within the
// viewport: lavapipe's clipping of larger ones makes screen-linear inputs NaN when w varies.
std::string VertexProgram(float wSlope, const char *vertexField = "255")
{
    return std::format(R"(
        .header vertex
        ALD.Offset=0x2FC.Vertex={} R0, RZ
        LOP32I R1, R0, 1
        SHR R2, R0, 1
        I2F.ISrcFmt=2.Bits(8,2)=2 R1, R1
        I2F.ISrcFmt=2.Bits(8,2)=2 R2, R2
        I2F.ISrcFmt=2.Bits(8,2)=2 R3, R0
        FMUL R1, R1, 2.0
        FADD R1, R1, -1.0
        FMUL R2, R2, 2.0
        FADD R2, R2, -1.0
        FMUL R7, R3, {:.1f}
        FADD R7, R7, 1.0
        FMUL R4, R1, R7
        FMUL R5, R2, R7
        MOV32I R6, 0
        AST.Offset=0x70.Size=3 R4, RZ, RZ
        FADD R8, R3, 1.0
        FADD.NegA R9, R3, 4.0
        MOV32I R10, 0x3F000000
        MOV32I R11, 0x3F800000
        AST.Offset=0x80.Size=3 R8, RZ, RZ
        AST.Offset=0x90.Size=3 R8, RZ, RZ
        AST.Offset=0xA0.Size=3 R8, RZ, RZ
        EXIT
    )",
                       vertexField, wSlope);
}

// The model of the vertex program's triangle; channel c of vertex i is values(i)[c].
template <typename Values>
ModelTriangle VertexTriangle(float wSlope, Values values)
{
    const float positions[3][2] = {{-1, -1}, {1, -1}, {-1, 1}};
    ModelTriangle triangle;
    for (int i = 0; i < 3; i++)
        triangle[i] = {positions[i][0], positions[i][1], 1 + wSlope * float(i), values(float(i))};
    return triangle;
}

// Writes user attribute 0, linearly interpolated, as the colour.
const char *const LinearColourProgram = R"(
    .header fragment
    .headerword 6, 0xFF
    .headerword 18, 0xF
    IPA.Offset=0x80 R0, RZ, RZ, RZ
    IPA.Offset=0x84 R1, RZ, RZ, RZ
    IPA.Offset=0x88 R2, RZ, RZ, RZ
    IPA.Offset=0x8C R3, RZ, RZ, RZ
    EXIT
)";

struct InterpolationCase {
    const char *Name;
    float WSlope;
    const char *VertexField; // the vertex register field of the ALD of the vertex id
};

void PrintTo(const InterpolationCase &test, std::ostream *out)
{
    *out << test.Name;
}

class StageDeviceRunInterpolationThreads : public testing::TestWithParam<InterpolationCase>
{
};

// User attribute 0 is perspective-correct: its x (red) is read as guest code reads it, by IPA
// multiplying by the reciprocal of the fragment w, its y (green) without that multiply. The
// fragment header's input map makes attribute 1 flat (blue) and attribute 2 linear in screen
// space (alpha).
TEST_P(StageDeviceRunInterpolationThreads, VertexOutputsReachTheFragmentInputs)
{
    const InterpolationCase &test = GetParam();
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        HarnessDraw draw;
        ASSERT_TRUE(
            TranslateStage(VertexProgram(test.WSlope, test.VertexField), draw.vertex, translation));
        ASSERT_TRUE(TranslateStage(R"(
        .header fragment
        .headerword 6, 0x00FF55AA
        .headerword 18, 0xF
        IPA.Offset=0x7C R8, RZ, RZ, RZ
        MUFU.Bits(20,4)=4 R8, R8
        IPA.Offset=0x80.Mode=1 R0, RZ, R8, RZ
        IPA.Offset=0x84 R1, RZ, RZ, RZ
        IPA.Offset=0x90 R2, RZ, RZ, RZ
        IPA.Offset=0xA0 R3, RZ, RZ, RZ
        EXIT
    )",
                                   draw.fragment, translation));
        HarnessPicture picture;
        ASSERT_TRUE(DrawStages(draw, picture));
        ExpectPicture(picture,
                      {VertexTriangle(test.WSlope,
                                      [](float i) {
                                          return std::array<float, 4>{i + 1, 4 - i, i + 1, i + 1};
                                      })},
                      {Interpolation::Perspective, Interpolation::OverW, Interpolation::Flat,
                       Interpolation::Linear});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StageDeviceRunInterpolationThreads,
    testing::Values(InterpolationCase{"EqualW", 0.0f, "255"},
                    InterpolationCase{"WGrowingWithTheVertex", 1.0f, "255"},
                    InterpolationCase{"VertexIdReadWithAVertexRegister", 1.0f, "0"}),
    [](const testing::TestParamInfo<InterpolationCase> &info) { return info.param.Name; });

// The tessellation control program passes the patch's positions through, waits at a barrier
// and sets every level to 4; the evaluation program places each vertex at half the patch position
// of its tessellation coordinate and writes the coordinate (u, v, 1 - u - v, 1) to user attribute
// 0. The picture is the triangle shrunk to half, coloured by the coordinate of each pixel within
// the patch.
TEST(StageDeviceRunThreads, TessellationShrinksThePatchAndColoursItByItsCoordinate)
{
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        HarnessDraw draw;
        ASSERT_TRUE(TranslateStage(VertexProgram(0.0f), draw.vertex, translation));
        ASSERT_TRUE(TranslateStage(R"(
        .header tessellation_control
        .headerword 2, 0x03000000
        S2R.Bits(20,8)=0x11 R12
        ALD.Offset=0x70.Size=3.Vertex=12 R0, RZ
        AST.Offset=0x70.Size=3 R0, RZ, RZ
        BAR RZ, PT
        MOV32I R4, 0x40800000
        MOV32I R5, 0x40800000
        MOV32I R6, 0x40800000
        MOV32I R7, 0x40800000
        MOV32I R8, 0x40800000
        MOV32I R9, 0x40800000
        AST.P.Offset=0x0.Size=3 R4, RZ, RZ
        AST.P.Offset=0x10.Size=1 R8, RZ, RZ
        EXIT
    )",
                                   draw.tessellation_control, translation));
        ASSERT_TRUE(TranslateStage(R"(
        .header tessellation_evaluation
        ALD.Offset=0x2F0.Size=1.Vertex=255 R0, RZ
        FADD R2, R0, R1
        FADD.NegA R2, R2, 1.0
        MOV32I R3, 0x3F800000
        MOV32I R21, 1
        MOV32I R22, 2
        ALD.Offset=0x70.Size=1.Vertex=255 R4, RZ
        ALD.Offset=0x70.Size=1.Vertex=21 R6, RZ
        ALD.Offset=0x70.Size=1.Vertex=22 R8, RZ
        FMUL R10, R4, R0
        FFMA R10, R6, R1, R10
        FFMA R10, R8, R2, R10
        FMUL R10, R10, 0.5
        FMUL R11, R5, R0
        FFMA R11, R7, R1, R11
        FFMA R11, R9, R2, R11
        FMUL R11, R11, 0.5
        MOV32I R12, 0
        MOV32I R13, 0x3F800000
        AST.Offset=0x70.Size=3 R10, RZ, RZ
        AST.Offset=0x80.Size=3 R0, RZ, RZ
        EXIT
    )",
                                   draw.tessellation_evaluation, translation));
        ASSERT_TRUE(TranslateStage(LinearColourProgram, draw.fragment, translation));
        HarnessPicture picture;
        ASSERT_TRUE(DrawStages(draw, picture));

        ModelTriangle shrunk = VertexTriangle(0.0f, [](float i) {
            return std::array<float, 4>{float(i == 0), float(i == 1), float(i == 2), 1};
        });
        for (ModelVertex &vertex : shrunk) {
            vertex.X *= 0.5f;
            vertex.Y *= 0.5f;
        }
        ExpectPicture(picture, {shrunk},
                      {Interpolation::Linear, Interpolation::Linear, Interpolation::Linear,
                       Interpolation::Linear});
    }
}

// The geometry program emits the input triangle twice as strips of three vertices, halved and
// moved by (-0.5, -0.5) and by (0.5, 0.5); each copy writes the input vertex's user attribute
// 0 x and its copy number (1 or 2) to user attribute 0.
std::string GeometryProgram()
{
    std::string text = R"(
        .header geometry
        .headerword 2, 0x01000000
        .headerword 3, 0x07000000
        .headerword 4, 6
        MOV32I R20, 0
        MOV32I R21, 1
        MOV32I R22, 2
        MOV32I R6, 0
        MOV32I R7, 0x3F800000
    )";
    for (int copy = 0; copy < 2; copy++) {
        const float offset = copy == 0 ? -0.5f : 0.5f;
        for (int vertex = 0; vertex < 3; vertex++)
            text += std::format(R"(
                ALD.Offset=0x70.Size=3.Vertex={0} R0, RZ
                ALD.Offset=0x80.Vertex={0} R4, RZ
                FMUL R0, R0, 0.5
                FADD R0, R0, {1:.1f}
                FMUL R1, R1, 0.5
                FADD R1, R1, {1:.1f}
                MOV32I R5, {2}
                AST.Offset=0x70.Size=3 R0, RZ, RZ
                AST.Offset=0x80.Size=3 R4, RZ, RZ
                OUT.Bits(39,1)=1 RZ, RZ, RZ
            )",
                                20 + vertex, offset, copy == 0 ? "0x3F800000" : "0x40000000");
        text += "OUT.Bits(40,1)=1 RZ, RZ, RZ\n";
    }
    return text + "EXIT\n";
}

TEST(StageDeviceRunThreads, GeometryEmitsTwoMovedCopiesOfTheTriangle)
{
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        HarnessDraw draw;
        ASSERT_TRUE(TranslateStage(VertexProgram(0.0f), draw.vertex, translation));
        ASSERT_TRUE(TranslateStage(GeometryProgram(), draw.geometry, translation));
        ASSERT_TRUE(TranslateStage(LinearColourProgram, draw.fragment, translation));
        HarnessPicture picture;
        ASSERT_TRUE(DrawStages(draw, picture));

        std::vector<ModelTriangle> copies;
        for (int copy = 0; copy < 2; copy++) {
            const float offset = copy == 0 ? -0.5f : 0.5f;
            ModelTriangle triangle = VertexTriangle(0.0f, [copy](float i) {
                return std::array<float, 4>{i + 1, float(copy + 1), 0, 1};
            });
            for (ModelVertex &vertex : triangle) {
                vertex.X = vertex.X * 0.5f + offset;
                vertex.Y = vertex.Y * 0.5f + offset;
            }
            copies.push_back(triangle);
        }
        ExpectPicture(picture, copies,
                      {Interpolation::Linear, Interpolation::Linear, Interpolation::Linear,
                       Interpolation::Linear});
    }
}

struct FragmentCoordCase {
    const char *Name;
    bool FlipY;
};

void PrintTo(const FragmentCoordCase &test, std::ostream *out)
{
    *out << test.Name;
}

class StageDeviceRunFragmentCoordThreads : public testing::TestWithParam<FragmentCoordCase>
{
};

// The fragment program writes its pixel centre (x, y, 0, 1) and discards the pixels left of
// x = 4, which keep the cleared zero; with the flipped y of the graphics state, y counts from
// the bottom of the viewport.
TEST_P(StageDeviceRunFragmentCoordThreads, FragmentsSeeTheirCentreAndDiscardTheLeftHalf)
{
    GpuGraphicsState state = FakeGpuAccessor::DefaultGraphicsState();
    state.FlipFragCoordY = GetParam().FlipY;
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        HarnessDraw draw;
        ASSERT_TRUE(TranslateStage(R"(
        .header fragment
        .headerword 18, 0xF
        IPA.Offset=0x70 R0, RZ, RZ, RZ
        IPA.Offset=0x74 R1, RZ, RZ, RZ
        FSETP.Bits(48,4)=1 P0, PT, R0, 4.0, PT
        @P0 KIL
        MOV32I R2, 0
        MOV32I R3, 0x3F800000
        EXIT
    )",
                                   draw.fragment, translation, state));
        HarnessPicture picture;
        ASSERT_TRUE(DrawStages(draw, picture));
        for (uint32_t y = 0; y < Size; y++)
            for (uint32_t x = 0; x < Size; x++) {
                const float centreY = GetParam().FlipY ? Size - (y + 0.5f) : y + 0.5f;
                const std::array<float, 4> expected =
                    x < 4 ? std::array<float, 4>{} : std::array<float, 4>{x + 0.5f, centreY, 0, 1};
                for (int c = 0; c < 4; c++)
                    EXPECT_EQ(picture.At(x, y)[c], expected[c])
                        << x << "," << y << " channel " << c;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StageDeviceRunFragmentCoordThreads,
                         testing::Values(FragmentCoordCase{"Downwards", false},
                                         FragmentCoordCase{"FlippedY", true}),
                         [](const testing::TestParamInfo<FragmentCoordCase> &info) {
                             return info.param.Name;
                         });

} // namespace

namespace
{

// A fragment program that writes the colour of user attribute 0 and the pixels of a picture
// that hold it: the model of a draw of points or lines, whose pixels are exact.
void ExpectPixels(
    const HarnessPicture &picture,
    const std::function<std::optional<std::array<float, 4>>(uint32_t x, uint32_t y)> &colour)
{
    for (uint32_t y = 0; y < Size; y++)
        for (uint32_t x = 0; x < Size; x++) {
            const std::optional<std::array<float, 4>> expected = colour(x, y);
            if (!expected)
                continue;
            for (int c = 0; c < 4; c++)
                EXPECT_EQ(picture.At(x, y)[c], (*expected)[c])
                    << "pixel " << x << "," << y << " channel " << c;
        }
}

// Vertex i is at the centre of pixel (2i + 1, 2i + 1), point size 1, and writes (i + 1, 0, 0, 1)
// to user attribute 0.
const char *const DiagonalPointsProgram = R"(
    .header vertex
    ALD.Offset=0x2FC.Vertex=255 R8, RZ
    I2F.ISrcFmt=2.Bits(8,2)=2 R9, R8
    FMUL R0, R9, 0.5
    FADD R0, R0, -0.625
    MOV R1, R0
    MOV32I R2, 0
    MOV32I R3, 0x3F800000
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    AST.Offset=0x6C R3, RZ, RZ
    FADD R4, R9, 1.0
    MOV32I R5, 0
    MOV32I R6, 0
    MOV32I R7, 0x3F800000
    AST.Offset=0x80.Size=3 R4, RZ, RZ
    EXIT
)";

TEST(StageDeviceRunThreads, PointsColourTheirPixel)
{
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        HarnessDraw draw;
        ASSERT_TRUE(TranslateStage(DiagonalPointsProgram, draw.vertex, translation));
        ASSERT_TRUE(TranslateStage(LinearColourProgram, draw.fragment, translation));
        draw.topology = HarnessTopology::Points;
        draw.vertex_count = 4;
        HarnessPicture picture;
        ASSERT_TRUE(DrawStages(draw, picture));
        ExpectPixels(picture, [](uint32_t x, uint32_t y) {
            if (x == y && x % 2 == 1)
                return std::optional(std::array<float, 4>{float(x / 2 + 1), 0, 0, 1});
            return std::optional(std::array<float, 4>{});
        });
    }
}

// Vertex i is at (2i - 1, -0.125), on the centre line of row 3, and writes (1, 2, 3, 4) to user
// attribute 0: a line through row 3.
const char *const RowLineProgram = R"(
    .header vertex
    ALD.Offset=0x2FC.Vertex=255 R8, RZ
    I2F.ISrcFmt=2.Bits(8,2)=2 R9, R8
    FMUL R0, R9, 2.0
    FADD R0, R0, -1.0
    MOV32I R1, 0xBE000000
    MOV32I R2, 0
    MOV32I R3, 0x3F800000
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    MOV32I R4, 0x3F800000
    MOV32I R5, 0x40000000
    MOV32I R6, 0x40400000
    MOV32I R7, 0x40800000
    AST.Offset=0x80.Size=3 R4, RZ, RZ
    EXIT
)";

TEST(StageDeviceRunThreads, LinesColourTheirRow)
{
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        HarnessDraw draw;
        ASSERT_TRUE(TranslateStage(RowLineProgram, draw.vertex, translation));
        ASSERT_TRUE(TranslateStage(LinearColourProgram, draw.fragment, translation));
        draw.topology = HarnessTopology::Lines;
        draw.vertex_count = 2;
        HarnessPicture picture;
        ASSERT_TRUE(DrawStages(draw, picture));
        // The ends of the line are left to the rasteriser's rules.
        ExpectPixels(picture, [](uint32_t x, uint32_t y) -> std::optional<std::array<float, 4>> {
            if (y != 3)
                return std::array<float, 4>{};
            if (x >= 1 && x <= 6)
                return std::array<float, 4>{1, 2, 3, 4};
            return std::nullopt;
        });
    }
}

// The geometry program takes points and emits, for each, a line strip through its row from
// half a pixel before it to half a pixel after it, coloured by the point's attribute.
const char *const PointToLineProgram = R"(
    .header geometry
    .headerword 2, 0x01000000
    .headerword 3, 0x06000000
    .headerword 4, 2
    ALD.Offset=0x70.Size=3.Vertex=255 R0, RZ
    ALD.Offset=0x80.Size=3.Vertex=255 R4, RZ
    MOV R8, R0
    FADD R0, R8, -0.125
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    AST.Offset=0x80.Size=3 R4, RZ, RZ
    OUT.Bits(39,1)=1 RZ, RZ, RZ
    FADD R0, R8, 0.125
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    AST.Offset=0x80.Size=3 R4, RZ, RZ
    OUT.Bits(39,1)=1 RZ, RZ, RZ
    OUT.Bits(40,1)=1 RZ, RZ, RZ
    EXIT
)";

// The geometry program takes lines and emits a point of size 1 at each end.
const char *const LineToPointsProgram = R"(
    .header geometry
    .headerword 2, 0x01000000
    .headerword 3, 0x01000000
    .headerword 4, 2
    MOV32I R20, 0
    MOV32I R21, 1
    MOV32I R9, 0x3F800000
    ALD.Offset=0x70.Size=3.Vertex=20 R0, RZ
    ALD.Offset=0x80.Size=3.Vertex=20 R4, RZ
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    AST.Offset=0x6C R9, RZ, RZ
    AST.Offset=0x80.Size=3 R4, RZ, RZ
    OUT.Bits(39,1)=1 RZ, RZ, RZ
    ALD.Offset=0x70.Size=3.Vertex=21 R0, RZ
    ALD.Offset=0x80.Size=3.Vertex=21 R4, RZ
    AST.Offset=0x70.Size=3 R0, RZ, RZ
    AST.Offset=0x6C R9, RZ, RZ
    AST.Offset=0x80.Size=3 R4, RZ, RZ
    OUT.Bits(39,1)=1 RZ, RZ, RZ
    OUT.Bits(40,1)=1 RZ, RZ, RZ
    EXIT
)";

// Points in, line strips out: the pixels beside each point take its colour. Lines in, points
// out: a line from the first to the second point of the diagonal colours exactly their pixels.
TEST(StageDeviceRunThreads, GeometryTurnsPointsIntoLinesAndLinesIntoPoints)
{
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        GpuGraphicsState points = FakeGpuAccessor::DefaultGraphicsState();
        points.Topology = InputTopology::Points;
        HarnessDraw draw;
        ASSERT_TRUE(TranslateStage(DiagonalPointsProgram, draw.vertex, translation));
        ASSERT_TRUE(TranslateStage(PointToLineProgram, draw.geometry, translation, points));
        ASSERT_TRUE(TranslateStage(LinearColourProgram, draw.fragment, translation));
        draw.topology = HarnessTopology::Points;
        draw.vertex_count = 4;
        HarnessPicture picture;
        ASSERT_TRUE(DrawStages(draw, picture));
        ExpectPixels(picture, [](uint32_t x, uint32_t y) -> std::optional<std::array<float, 4>> {
            if (y % 2 == 0 || (x != y && x != y - 1 && x != y + 1))
                return std::array<float, 4>{};
            // The line's ends lie on the centres of the pixels beside the point.
            if (x != y)
                return std::nullopt;
            return std::array<float, 4>{float(y / 2 + 1), 0, 0, 1};
        });

        GpuGraphicsState lines = FakeGpuAccessor::DefaultGraphicsState();
        lines.Topology = InputTopology::Lines;
        ASSERT_TRUE(TranslateStage(LineToPointsProgram, draw.geometry, translation, lines));
        draw.topology = HarnessTopology::Lines;
        ASSERT_TRUE(DrawStages(draw, picture));
        ExpectPixels(picture, [](uint32_t x, uint32_t y) {
            if (x == y && x % 2 == 1)
                return std::optional(std::array<float, 4>{float(x / 2 + 1), 0, 0, 1});
            return std::optional(std::array<float, 4>{});
        });
    }
}

// The fragment program writes three colour targets, each a colour of its own.
TEST(StageDeviceRunThreads, FragmentsWriteSeveralColourTargets)
{
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        HarnessDraw draw;
        ASSERT_TRUE(TranslateStage(R"(
            .header fragment
            .headerword 18, 0xFFF
            MOV32I R0, 0x3F800000
            MOV32I R1, 0x40000000
            MOV32I R2, 0x40400000
            MOV32I R3, 0x40800000
            FADD R4, R0, 4.0
            FADD R5, R1, 4.0
            FADD R6, R2, 4.0
            FADD R7, R3, 4.0
            FADD R8, R4, 4.0
            FADD R9, R5, 4.0
            FADD R10, R6, 4.0
            FADD R11, R7, 4.0
            EXIT
        )",
                                   draw.fragment, translation));
        draw.colour_targets = 3;
        HarnessImages none;
        std::vector<HarnessPicture> pictures;
        ASSERT_TRUE(DrawStages(draw, none, pictures));
        ASSERT_EQ(pictures.size(), 3u);
        for (uint32_t target = 0; target < 3; target++) {
            SCOPED_TRACE("target " + std::to_string(target));
            ExpectPixels(pictures[target], [target](uint32_t, uint32_t) {
                const float first = 1.0f + 4 * float(target);
                return std::optional(std::array<float, 4>{first, first + 1, first + 2, first + 3});
            });
        }
    }
}

// The tessellation control program writes the levels and per-patch user attribute 0; the
// evaluation program places its vertices as in the tessellation test above and hands the
// per-patch attribute to the fragments, which see it in the whole shrunk triangle.
TEST(StageDeviceRunThreads, PerPatchValuesReachTheEvaluationStage)
{
    for (const DeviceTranslation &translation : Generators) {
        SCOPED_TRACE(LanguageName(translation));
        HarnessDraw draw;
        ASSERT_TRUE(TranslateStage(VertexProgram(0.0f), draw.vertex, translation));
        ASSERT_TRUE(TranslateStage(R"(
            .header tessellation_control
            .headerword 2, 0x03000000
            S2R.Bits(20,8)=0x11 R12
            ALD.Offset=0x70.Size=3.Vertex=12 R0, RZ
            AST.Offset=0x70.Size=3 R0, RZ, RZ
            MOV32I R4, 0x3F800000
            MOV32I R5, 0x3F800000
            MOV32I R6, 0x3F800000
            MOV32I R7, 0x3F800000
            AST.P.Offset=0x0.Size=3 R4, RZ, RZ
            AST.P.Offset=0x10 R4, RZ, RZ
            MOV32I R8, 0x3E800000
            MOV32I R9, 0x3F000000
            MOV32I R10, 0x3F400000
            MOV32I R11, 0x3F800000
            AST.P.Offset=0x18.Size=3 R8, RZ, RZ
            EXIT
        )",
                                   draw.tessellation_control, translation));
        ASSERT_TRUE(TranslateStage(R"(
            .header tessellation_evaluation
            ALD.Offset=0x2F0.Size=1.Vertex=255 R0, RZ
            FADD R2, R0, R1
            FADD.NegA R2, R2, 1.0
            MOV32I R21, 1
            MOV32I R22, 2
            ALD.Offset=0x70.Size=1.Vertex=255 R4, RZ
            ALD.Offset=0x70.Size=1.Vertex=21 R6, RZ
            ALD.Offset=0x70.Size=1.Vertex=22 R8, RZ
            FMUL R10, R4, R0
            FFMA R10, R6, R1, R10
            FFMA R10, R8, R2, R10
            FMUL R10, R10, 0.5
            FMUL R11, R5, R0
            FFMA R11, R7, R1, R11
            FFMA R11, R9, R2, R11
            FMUL R11, R11, 0.5
            MOV32I R12, 0
            MOV32I R13, 0x3F800000
            AST.Offset=0x70.Size=3 R10, RZ, RZ
            ALD.P.Offset=0x18.Size=3 R16, RZ
            AST.Offset=0x80.Size=3 R16, RZ, RZ
            EXIT
        )",
                                   draw.tessellation_evaluation, translation));
        ASSERT_TRUE(TranslateStage(LinearColourProgram, draw.fragment, translation));
        HarnessPicture picture;
        ASSERT_TRUE(DrawStages(draw, picture));
        ModelTriangle shrunk = VertexTriangle(
            0.0f, [](float) { return std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}; });
        for (ModelVertex &vertex : shrunk) {
            vertex.X *= 0.5f;
            vertex.Y *= 0.5f;
        }
        ExpectPicture(
            picture, {shrunk},
            {Interpolation::Flat, Interpolation::Flat, Interpolation::Flat, Interpolation::Flat});
    }
}

// A 16x16 texture of five levels, whose texels the level query does not read.
HarnessImageData LeveledTexture()
{
    HarnessImageData image{
        HarnessImageKind::Image2D, HarnessFormat::Rgba32Float, 16, 16, 1, 1, 5, {}};
    for (uint32_t level = 0; level < 5; level++)
        image.data.resize(image.data.size() + (16u >> level) * (16u >> level) * 16);
    return image;
}

// The fragment program samples the 16x16 texture at its pixel's centre times scale, so that the
// implicit derivatives span 16 x scale texels per pixel: TMML gives the level of detail log2(16
// x scale) in 8.8 fixed point, the computed one in x and the one accessed in y.
TEST(StageDeviceRunThreads, LevelOfDetailQueriesFollowTheImplicitDerivatives)
{
    for (const DeviceTranslation &translation : Generators)
        for (const int level : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::string(LanguageName(translation)) + ", level " +
                         std::to_string(level));
            const float scale = float(1 << level) / 16;
            HarnessDraw draw;
            std::vector<TextureDescriptor> textures;
            ASSERT_TRUE(TranslateStage(std::format(R"(
                .header fragment
                .headerword 18, 0xF
                IPA.Offset=0x70 R4, RZ, RZ, RZ
                IPA.Offset=0x74 R5, RZ, RZ, RZ
                FMUL R4, R4, {}
                FMUL R5, R5, {}
                TMML.Bits(28,3)=2.Bits(31,4)=3.Bits(36,13)=8 R0, R4, RZ
                I2F.ISrcFmt=2.Bits(8,2)=2 R0, R0
                I2F.ISrcFmt=2.Bits(8,2)=2 R1, R1
                MOV32I R2, 0
                MOV32I R3, 0x3F800000
                EXIT
            )",
                                                   scale, scale),
                                       draw.fragment, translation,
                                       FakeGpuAccessor::DefaultGraphicsState(), &textures));
            ASSERT_EQ(textures.size(), 1u);
            HarnessImages images;
            images.textures.push_back({uint32_t(textures[0].Set), uint32_t(textures[0].Binding),
                                       LeveledTexture(), HarnessSampler{}});
            std::vector<HarnessPicture> pictures;
            ASSERT_TRUE(DrawStages(draw, images, pictures));
            for (uint32_t y = 0; y < Size; y++)
                for (uint32_t x = 0; x < Size; x++)
                    for (int c = 0; c < 2; c++)
                        EXPECT_NEAR(pictures[0].At(x, y)[c], 256.0f * float(level), 1.0f)
                            << "pixel " << x << "," << y << " channel " << c;
        }
}

} // namespace

} // namespace stage_device_run_test
