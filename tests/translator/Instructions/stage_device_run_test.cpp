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
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/SupportBuffer.h"
#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/maxwell_assembler.h"
#include "tests/translator/support/spirv_tools.h"
#include "tests/translator/support/vulkan_harness.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;

// The colour target is Size x Size pixels.
constexpr uint32_t Size = 8;
// How far interpolated values may stray from the model.
constexpr float Tolerance = 1e-4f;

// Assembles source (which starts with its stage's header), translates it for the Vulkan target
// with the given graphics state into module, and validates the module.
testing::AssertionResult
TranslateStage(const std::string &source, std::vector<uint8_t> &module,
               const GpuGraphicsState &state = FakeGpuAccessor::DefaultGraphicsState())
{
    FakeGpuAccessor accessor;
    accessor.GraphicsState = state;
    accessor.Code = MaxwellAssembler::Assemble(source).Bytes();
    std::optional<Translation::ShaderProgram> program;
    try {
        program = Translation::Translator::DecodeShader(0, accessor,
                                                        {Translation::TargetLanguage::Spirv,
                                                         Translation::TargetGraphicsApi::Vulkan,
                                                         Translation::TranslationFlags::None})
                      .Translate();
    } catch (const TranslatorException &error) {
        return testing::AssertionFailure() << "translation failed: " << error.what();
    }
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

class StageDeviceRunInterpolation : public testing::TestWithParam<InterpolationCase>
{
};

// User attribute 0 is perspective-correct: its x (red) is read as guest code reads it, by IPA
// multiplying by the reciprocal of the fragment w, its y (green) without that multiply. The
// fragment header's input map makes attribute 1 flat (blue) and attribute 2 linear in screen
// space (alpha).
TEST_P(StageDeviceRunInterpolation, VertexOutputsReachTheFragmentInputs)
{
    const InterpolationCase &test = GetParam();
    HarnessDraw draw;
    ASSERT_TRUE(TranslateStage(VertexProgram(test.WSlope, test.VertexField), draw.vertex));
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
                               draw.fragment));
    HarnessPicture picture;
    ASSERT_TRUE(DrawStages(draw, picture));
    ExpectPicture(
        picture,
        {VertexTriangle(test.WSlope,
                        [](float i) { return std::array<float, 4>{i + 1, 4 - i, i + 1, i + 1}; })},
        {Interpolation::Perspective, Interpolation::OverW, Interpolation::Flat,
         Interpolation::Linear});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StageDeviceRunInterpolation,
    testing::Values(InterpolationCase{"EqualW", 0.0f, "255"},
                    InterpolationCase{"WGrowingWithTheVertex", 1.0f, "255"},
                    InterpolationCase{"VertexIdReadWithAVertexRegister", 1.0f, "0"}),
    [](const testing::TestParamInfo<InterpolationCase> &info) { return info.param.Name; });

// The tessellation control program passes the patch's positions through, waits at a barrier
// and sets every level to 4; the evaluation program places each vertex at half the patch position
// of its tessellation coordinate and writes the coordinate (u, v, 1 - u - v, 1) to user attribute
// 0. The picture is the triangle shrunk to half, coloured by the coordinate of each pixel within
// the patch.
TEST(StageDeviceRun, TessellationShrinksThePatchAndColoursItByItsCoordinate)
{
    HarnessDraw draw;
    ASSERT_TRUE(TranslateStage(VertexProgram(0.0f), draw.vertex));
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
                               draw.tessellation_control));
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
                               draw.tessellation_evaluation));
    ASSERT_TRUE(TranslateStage(LinearColourProgram, draw.fragment));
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

TEST(StageDeviceRun, GeometryEmitsTwoMovedCopiesOfTheTriangle)
{
    HarnessDraw draw;
    ASSERT_TRUE(TranslateStage(VertexProgram(0.0f), draw.vertex));
    ASSERT_TRUE(TranslateStage(GeometryProgram(), draw.geometry));
    ASSERT_TRUE(TranslateStage(LinearColourProgram, draw.fragment));
    HarnessPicture picture;
    ASSERT_TRUE(DrawStages(draw, picture));

    std::vector<ModelTriangle> copies;
    for (int copy = 0; copy < 2; copy++) {
        const float offset = copy == 0 ? -0.5f : 0.5f;
        ModelTriangle triangle = VertexTriangle(
            0.0f, [copy](float i) { return std::array<float, 4>{i + 1, float(copy + 1), 0, 1}; });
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

struct FragmentCoordCase {
    const char *Name;
    bool FlipY;
};

void PrintTo(const FragmentCoordCase &test, std::ostream *out)
{
    *out << test.Name;
}

class StageDeviceRunFragmentCoord : public testing::TestWithParam<FragmentCoordCase>
{
};

// The fragment program writes its pixel centre (x, y, 0, 1) and discards the pixels left of
// x = 4, which keep the cleared zero; with the flipped y of the graphics state, y counts from
// the bottom of the viewport.
TEST_P(StageDeviceRunFragmentCoord, FragmentsSeeTheirCentreAndDiscardTheLeftHalf)
{
    GpuGraphicsState state = FakeGpuAccessor::DefaultGraphicsState();
    state.FlipFragCoordY = GetParam().FlipY;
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
                               draw.fragment, state));
    HarnessPicture picture;
    ASSERT_TRUE(DrawStages(draw, picture));
    for (uint32_t y = 0; y < Size; y++)
        for (uint32_t x = 0; x < Size; x++) {
            const float centreY = GetParam().FlipY ? Size - (y + 0.5f) : y + 0.5f;
            const std::array<float, 4> expected =
                x < 4 ? std::array<float, 4>{} : std::array<float, 4>{x + 0.5f, centreY, 0, 1};
            for (int c = 0; c < 4; c++)
                EXPECT_EQ(picture.At(x, y)[c], expected[c]) << x << "," << y << " channel " << c;
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, StageDeviceRunFragmentCoord,
                         testing::Values(FragmentCoordCase{"Downwards", false},
                                         FragmentCoordCase{"FlippedY", true}),
                         [](const testing::TestParamInfo<FragmentCoordCase> &info) {
                             return info.param.Name;
                         });

} // namespace
