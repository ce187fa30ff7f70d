// The texture instructions on the Vulkan device: programs that sample, fetch, gather and query
// textures of known texels, each row with its own coordinates, levels, offsets or references;
// every result must be the texel (or the size) that the row's inputs name.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/translator/support/device_run.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;

// The bound handle of every texture below.
constexpr int Handle = 8;
// The field of bound instructions that holds the handle, ready to be appended before the operands.
// Its 8 must stay equal to Handle, or the program names a texture other than the one that is
// bound.
const std::string HandleField = ".Bits(36,13)=8";

// Rows and results are register words, so floats travel as their bit patterns: 1.0f becomes
// 0x3F800000.
uint32_t F(float value)
{
    return std::bit_cast<uint32_t>(value);
}

// The shape of a test texture; every texel component is a distinct small integer.
struct Shape {
    // Shapes are initialised by position below, so the order of these fields matters: {Array2D, 4,
    // 4, 1, 3, 1} is 4x4, depth 1, three layers, one level.
    HarnessImageKind Kind = HarnessImageKind::Image2D;
    uint32_t Width = 4;
    uint32_t Height = 4;
    uint32_t Depth = 1;
    // Cube faces count as layers: a cube has 6 and an array of two cubes has 12.
    uint32_t Layers = 1;
    uint32_t Levels = 3;

    // Each level halves the size and stops at 1, so a width of 4 gives 4, 2, 1. Layers have no
    // such method because their number is the same at each level.
    uint32_t LevelWidth(int level) const { return std::max(1u, Width >> level); }
    uint32_t LevelHeight(int level) const { return std::max(1u, Height >> level); }
    uint32_t LevelDepth(int level) const { return std::max(1u, Depth >> level); }

    // The texel at (x, y, z) of layer and level, clamped to the level's edges as the samplers
    // below do.
    float Texel(int level, int layer, int x, int y, int z, int component) const
    {
        // Clamping lets the expectations step over an edge, as a gather with an offset does, and
        // still name the texel that clamped sampling returns.
        x = std::clamp(x, 0, int(LevelWidth(level)) - 1);
        y = std::clamp(y, 0, int(LevelHeight(level)) - 1);
        z = std::clamp(z, 0, int(LevelDepth(level)) - 1);
        // Level 1, layer 0, texel (1, 0, 0), component 2 gives (8 * 4 * 16 + 1) * 4 + 2 = 2054.
        // Values are distinct while x, y and z stay below 4 and the layer below 8. The 8-wide line
        // has a single row and the 12-layer cube array a single level, so they stay distinct too;
        // the other larger shapes are asked only for their sizes.
        return float(((((level * 8 + layer) * 4 + z) * 16 + y * 4 + x) * 4) + component);
    }
};

// The depth texels of a compared texture: 0.1 steps along x, 0.4 more per row.
float Depth(int x, int y)
{
    // The texel (2, 1) holds about 0.6. Rows overlap in no value, since x adds at most 0.3, but
    // the last row exceeds 1.
    return 0.1f * float(std::clamp(x, 0, 3)) + 0.4f * float(std::clamp(y, 0, 3));
}

HarnessImageData Texels(const Shape &shape)
{
    HarnessImageData image{shape.Kind,   HarnessFormat::Rgba32Float,
                           shape.Width,  shape.Height,
                           shape.Depth,  shape.Layers,
                           shape.Levels, {}};
    std::vector<float> values;
    // The nesting is the memory layout of the upload: levels outermost, then layers, slices, rows,
    // texels and components, without padding. Changing the order would put correct values at wrong
    // texels.
    for (int level = 0; level < int(shape.Levels); level++)
        for (int layer = 0; layer < int(shape.Layers); layer++)
            for (int z = 0; z < int(shape.LevelDepth(level)); z++)
                for (int y = 0; y < int(shape.LevelHeight(level)); y++)
                    for (int x = 0; x < int(shape.LevelWidth(level)); x++)
                        for (int c = 0; c < 4; c++)
                            values.push_back(shape.Texel(level, layer, x, y, z, c));
    // Four bytes per float. The size is set first because the copy below takes its length from the
    // image data.
    image.data.resize(values.size() * 4);
    memcpy(image.data.data(), values.data(), image.data.size());
    return image;
}

// The sampler type is separate from the shape because the two may differ: the 1D fetch below binds
// an Image2D of height 1 as Texture1D.
DeviceTexture ColourTexture(const Shape &shape, SamplerType type)
{
    DeviceTexture texture;
    texture.Handle = Handle;
    texture.Type = type;
    texture.Image = Texels(shape);
    return texture;
}

DeviceTexture DepthTexture()
{
    DeviceTexture texture;
    texture.Handle = Handle;
    texture.Type = SamplerType::Texture2D;
    texture.Image = {HarnessImageKind::Image2D, HarnessFormat::D32Float, 4, 4, 1, 1, 1, {}};
    std::vector<float> depths;
    // Row by row, x fastest, one float per texel, so that Depth(x, y) in an expectation names the
    // texel uploaded here.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            depths.push_back(Depth(x, y));
    texture.Image.data.resize(depths.size() * 4);
    memcpy(texture.Image.data.data(), depths.data(), texture.Image.data.size());
    // Makes this a comparison sampler: the instruction returns the outcome of the test, 1 or 0,
    // instead of the stored depth.
    texture.Sampler.compare = true;
    return texture;
}

// A depth reference as the 16-bit unorm the guest compares, in the host's float steps.
float Unorm16(float reference)
{
    // Adding 0.5 before the floor rounds to the nearest step: 500.3 steps give 500 and 500.6 give
    // 501. References outside 0 to 1 are clamped first.
    const float scaled = std::floor(std::clamp(reference, 0.0f, 1.0f) * 65535.0f + 0.5f);
    // The constant is 2^-16 * (1 + 2^-16), the float nearest to 1/65535. Dividing by 65535 could
    // round differently in the last bit, and the comparisons that depend on equality would then
    // change their result.
    return scaled * std::bit_cast<float>(0x37800080u);
}

// The depth texels of a compared 2D array: values of the 16-bit grid, growing along x and with
// the layer.
float GridDepth(int layer, int x)
{
    // Layer 1, x = 2 gives step 1000 * 6 + 500 = 6500. Neighbouring texels lie 1000 steps apart,
    // so a reference moved by less than one step can change the result for its own texel only. The
    // outer Unorm16 puts the value exactly on the grid.
    return Unorm16(float(1000 * (4 * layer + x) + 500) / 65535.0f);
}

// A 4x4 depth array of two layers whose columns hold GridDepth.
DeviceTexture GridDepthArray()
{
    DeviceTexture texture;
    texture.Handle = Handle;
    texture.Type = SamplerType::Texture2D | SamplerType::Array;
    texture.Image = {HarnessImageKind::Array2D, HarnessFormat::D32Float, 4, 4, 1, 2, 1, {}};
    std::vector<float> depths;
    // The value does not depend on y, so an expectation needs just the layer and x.
    for (int layer = 0; layer < 2; layer++)
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                depths.push_back(GridDepth(layer, x));
    texture.Image.data.resize(depths.size() * 4);
    memcpy(texture.Image.data.data(), depths.data(), texture.Image.data.size());
    texture.Sampler.compare = true;
    return texture;
}

// The normalised coordinate of the centre of texel index in a level of size texels.
float Centre(int index, uint32_t size)
{
    // Texel 1 of 4 gives 0.375. At the centre, small rounding errors in the coordinate cannot move
    // the sample into a neighbouring texel.
    return (float(index) + 0.5f) / float(size);
}

// 4-bit texel offsets packed as TEX.AOFFI and TLD.TOFF read them.
uint32_t Offsets4(int x, int y)
{
    // Each offset is a two's complement nibble, x in the low one: (-1, 1) packs to 0x1F. The range
    // is -8 to 7; the mask cuts off anything beyond it.
    return (uint32_t(x) & 0xF) | (uint32_t(y) & 0xF) << 4;
}

// A program made of one texture instruction: the row's inputs in R0 up, the results from R8.
struct TextureCase {
    // Printed in the failure trace together with the language and the instruction.
    const char *Name;
    // May hold several lines: some cases first move inputs into the registers that the texture
    // instruction reads.
    std::string Instruction;
    // The texture the program reads. It is stored by value, so a case can change the sampler of
    // its own copy.
    DeviceTexture Texture;
    // The number of words per row, loaded into R0 up. It is also the index in the row at which the
    // results start, so it must match the length of the rows.
    int Inputs;
    // The registers to read back, in the order in which Expected returns its words.
    std::vector<int> Outputs;
    // One run of the program per entry. The words are raw bits, and unused inputs are padded with
    // 0.
    std::vector<std::vector<uint32_t>> Rows;
    // The words the outputs must hold for a row's inputs.
    std::function<std::vector<uint32_t>(const uint32_t *inputs)> Expected;
    // The gather bias the host asks for (0: none).
    int GatherBiasPrecision = 0;
};

// Runs the case through the translation; the run must give the expected words.
void ExpectTexels(const TextureCase &test, const DeviceTranslation &translation)
{
    // The trace is needed because one test runs many cases in two languages, and the comparison
    // below prints only the row and the output.
    SCOPED_TRACE(std::string(test.Name) + " through " + LanguageName(translation) + ": " +
                 test.Instruction);
    DeviceRows rows;
    for (const std::vector<uint32_t> &row : test.Rows)
        rows.Add(row);
    DeviceResources resources;
    resources.Textures.push_back(test.Texture);
    // The run holds a pointer to resources, which therefore has to live until RunRowsOnDevice has
    // returned.
    DeviceRun run{DeviceSpread::GroupPerRow, translation, &resources};
    run.GatherBiasPrecision = test.GatherBiasPrecision;
    // Without a successful run the rows hold no results to compare. ASSERT leaves this function
    // only, so the caller still goes on to the next case.
    ASSERT_TRUE(RunRowsOnDevice(test.Instruction, test.Inputs, test.Outputs, rows, run));
    for (size_t i = 0; i < rows.Count(); i++) {
        // After the run a row holds its inputs followed by the results, so the same pointer feeds
        // Expected and gives the words to check.
        const uint32_t *row = rows.Row(i);
        const std::vector<uint32_t> expected = test.Expected(row);
        // Words are compared bit for bit, without a tolerance. The cases are chosen so that exact
        // results are possible: small integers, halves of even sums, and 0 or 1.
        for (size_t j = 0; j < expected.size(); j++)
            EXPECT_EQ(row[test.Inputs + j], expected[j])
                << "row " << i << ", output " << j << " (as float "
                << std::bit_cast<float>(row[test.Inputs + j]) << ", expected "
                << std::bit_cast<float>(expected[j]) << ")";
    }
}

// Every case through our SPIR-V, and through our GLSL (a sample of them under the sanitizers).
void ExpectTexels(const std::vector<TextureCase> &cases)
{
    for (const TextureCase &test : cases)
        ExpectTexels(test, ThroughSpirv);
    for (const TextureCase &test : SampledUnderSanitizers(cases))
        ExpectTexels(test, ThroughGlsl);
}

// The default shape, 4x4 with levels of 4x4, 2x2 and 1x1. At namespace scope, it can be used by
// lambdas that capture nothing.
const Shape Plain2D{};

// All four components of the 2D texel (x, y) of level.
std::vector<uint32_t> Rgba(const Shape &shape, int level, int x, int y, int layer = 0, int z = 0)
{
    // The layer and z come last here, so that 2D calls can omit them; Texel takes the layer
    // second. Mixing up the two orders compiles without an error.
    std::vector<uint32_t> words;
    for (int c = 0; c < 4; c++)
        words.push_back(F(shape.Texel(level, layer, x, y, z, c)));
    return words;
}

// Rows that address the texel (x, y) of level by normalised coordinates, the level in the
// third input.
std::vector<std::vector<uint32_t>> CentreRows(const Shape &shape, bool levels)
{
    // With levels, Plain2D gives 16 + 4 + 1 = 21 rows; without, the 16 rows of level 0. The level
    // is a float, as sampling reads it, and the last word pads the row to four inputs.
    std::vector<std::vector<uint32_t>> rows;
    for (int level = 0; level < (levels ? int(shape.Levels) : 1); level++)
        for (int y = 0; y < int(shape.LevelHeight(level)); y++)
            for (int x = 0; x < int(shape.LevelWidth(level)); x++)
                rows.push_back({F(Centre(x, shape.LevelWidth(level))),
                                F(Centre(y, shape.LevelHeight(level))), F(float(level)), 0});
    return rows;
}

// The texel index that a normalised coordinate falls in at a level of size texels.
int Index(uint32_t word, uint32_t size)
{
    // The inverse of Centre: 0.375 * 4 = 1.5 gives 1. A coordinate on a texel boundary gives the
    // texel above it, which the corner rows rely on.
    return int(std::floor(std::bit_cast<float>(word) * float(size)));
}

// The 2D texel a sampling row of CentreRows names, at the row's level (or level 0).
std::vector<uint32_t> CentreTexel(const uint32_t *in, bool levels, int dx = 0, int dy = 0)
{
    // The size of the level has to be used for the index: 0.75 is texel 3 of level 0 but texel 1
    // of level 1.
    const int level = levels ? int(std::bit_cast<float>(in[2])) : 0;
    return Rgba(Plain2D, level, Index(in[0], Plain2D.LevelWidth(level)) + dx,
                Index(in[1], Plain2D.LevelHeight(level)) + dy);
}

std::vector<TextureCase> SampleCases()
{
    std::vector<TextureCase> cases;
    const DeviceTexture plain = ColourTexture(Plain2D, SamplerType::Texture2D);
    // In these rows Bits(28,3) gives the dimension, Bits(31,4) the component mask and Bits(55,3)
    // the level mode: 1 for level zero, 2 for a bias, 3 for a level register. The coordinates are
    // in R0 and R1.
    cases.push_back(
        {"TEX.LZ of a 2D texture",
         "TEX.Bits(28,3)=2.Bits(31,4)=15.Bits(55,3)=1" + HandleField + " R8, PT, R0, R2",
         plain,
         4,
         {8, 9, 10, 11},
         CentreRows(Plain2D, false),
         [](const uint32_t *in) { return CentreTexel(in, false); }});
    // The rows visit all three levels, and the texel values of different levels differ, so a level
    // that is ignored or read from a wrong register shows up as a wrong texel.
    cases.push_back(
        {"TEX.LL of a 2D texture reads the level register",
         "TEX.Bits(28,3)=2.Bits(31,4)=15.Bits(55,3)=3" + HandleField + " R8, PT, R0, R2",
         plain,
         4,
         {8, 9, 10, 11},
         CentreRows(Plain2D, true),
         [](const uint32_t *in) { return CentreTexel(in, true); }});
    // A compute shader has no implicit derivatives, so the level that the bias is added to is 0
    // and a bias of 1 gives level 1. That is why the rows and the expectation equal those of
    // TEX.LL.
    cases.push_back(
        {"TEX.LB in a compute shader takes the bias as the level",
         "TEX.Bits(28,3)=2.Bits(31,4)=15.Bits(55,3)=2" + HandleField + " R8, PT, R0, R2",
         plain,
         4,
         {8, 9, 10, 11},
         CentreRows(Plain2D, true),
         [](const uint32_t *in) { return CentreTexel(in, true); }});
    // Mask 9 selects the first and the fourth component. They are written to consecutive
    // registers, R8 and R9, without gaps for the two left out.
    cases.push_back({"TEX without a level samples level 0",
                     "TEX.Bits(28,3)=2.Bits(31,4)=9" + HandleField + " R8, PT, R0, R2",
                     plain,
                     4,
                     {8, 9},
                     CentreRows(Plain2D, false),
                     [](const uint32_t *in) {
                         // The words that remain under mask 9, in register order.
                         const std::vector<uint32_t> texel = CentreTexel(in, false);
                         return std::vector<uint32_t>{texel[0], texel[3]};
                     }});
    {
        // Halfway between the texels x and x + 1 of the repeated texture, one period on.
        DeviceTexture blended = plain;
        // Replaces the whole sampler of a copy; plain itself keeps its settings for the cases that
        // follow.
        blended.Sampler = {HarnessFilter::Linear, HarnessWrap::Repeat, false};
        std::vector<std::vector<uint32_t>> rows;
        // For x = 0 the coordinate is 1.25: a quarter is the border of texels 0 and 1, and the
        // added 1 is a full period. For x = 3 it is 2.0, the border of texel 3 and the repeated
        // texel 0.
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                rows.push_back({F(1.0f + float(x + 1) / 4), F(Centre(y, 4)), 0, 0});
        cases.push_back(
            {"TEX.LZ with a linear filter and repeat wrap",
             "TEX.Bits(28,3)=2.Bits(31,4)=15.Bits(55,3)=1" + HandleField + " R8, PT, R0, R2",
             blended,
             4,
             {8, 9, 10, 11},
             rows,
             [](const uint32_t *in) {
                 // Undoes the coordinate: 1.25 * 4 - 5 = 0 and 2.0 * 4 - 5 = 3.
                 const int x = int(std::bit_cast<float>(in[0]) * 4) - 5;
                 const int y = Index(in[1], 4);
                 std::vector<uint32_t> words;
                 // On the border both weights are one half, and the two integers have an even sum,
                 // so the mean is exact. The index is wrapped by % 4 because Texel would clamp 4
                 // to 3. As y lies on a centre, no other row takes part.
                 for (int c = 0; c < 4; c++)
                     words.push_back(F((Plain2D.Texel(0, 0, x, y, 0, c) +
                                        Plain2D.Texel(0, 0, (x + 1) % 4, y, 0, c)) /
                                       2));
                 return words;
             }});
    }
    {
        // Offsets from a register: R2 holds them packed, R3 is unused.
        std::vector<std::vector<uint32_t>> rows;
        // From texel (1, 2) these offsets reach x from 0 to 3 and y from 0 to 3, all 16 texels
        // once. None leaves the texture, so clamping cannot hide a wrong offset.
        for (int dy = -2; dy <= 1; dy++)
            for (int dx = -1; dx <= 2; dx++)
                rows.push_back({F(Centre(1, 4)), F(Centre(2, 4)), Offsets4(dx, dy), 0});
        cases.push_back(
            {"TEX.LZ.AOFFI with offsets in a register",
             "TEX.Aoffi.Bits(28,3)=2.Bits(31,4)=15.Bits(55,3)=1" + HandleField + " R8, PT, R0, R2",
             plain,
             4,
             {8, 9, 10, 11},
             rows,
             [](const uint32_t *in) {
                 // Shifts the nibble to the top of the word, then back with the sign: a low nibble
                 // of 0xF gives -1. For y the nibble starts at bit 4, hence the shift by 24.
                 const int dx = int(in[2] << 28) >> 28, dy = int(in[2] << 24) >> 28;
                 return Rgba(Plain2D, 0, 1 + dx, 2 + dy);
             }});
    }
    {
        const Shape array{HarnessImageKind::Array2D, 4, 4, 1, 3, 1};
        std::vector<std::vector<uint32_t>> rows;
        // The layer is a plain integer while the coordinates are floats. Setting y to 3 - x makes
        // the two coordinates differ in every row, so swapping them gives another texel.
        for (uint32_t layer = 0; layer < 3; layer++)
            for (int x = 0; x < 4; x++)
                rows.push_back({layer, F(Centre(x, 4)), F(Centre(3 - x, 4)), 0});
        cases.push_back(
            {"TEX.LZ of a 2D array takes the layer first",
             "TEX.Bits(28,3)=3.Bits(31,4)=15.Bits(55,3)=1" + HandleField + " R8, PT, R0, R4",
             ColourTexture(array, SamplerType::Texture2D | SamplerType::Array),
             4,
             {8, 9, 10, 11},
             rows,
             [array](const uint32_t *in) {
                 // The layer comes from the first register but is the last argument here.
                 return Rgba(array, 0, Index(in[1], 4), Index(in[2], 4), int(in[0]));
             }});
    }
    {
        const Shape volume{HarnessImageKind::Image3D, 4, 4, 4, 1, 1};
        std::vector<std::vector<uint32_t>> rows;
        // x ^ 1 pairs each x with its neighbour (0 with 1, 2 with 3), so y never equals x and an
        // exchange of the two would be noticed.
        for (int z = 0; z < 4; z++)
            for (int x = 0; x < 4; x++)
                rows.push_back({F(Centre(x, 4)), F(Centre(x ^ 1, 4)), F(Centre(z, 4)), 0});
        cases.push_back(
            {"TEX.LZ of a 3D texture",
             "TEX.Bits(28,3)=4.Bits(31,4)=15.Bits(55,3)=1" + HandleField + " R8, PT, R0, R4",
             ColourTexture(volume, SamplerType::Texture3D),
             4,
             {8, 9, 10, 11},
             rows,
             [volume](const uint32_t *in) {
                 return Rgba(volume, 0, Index(in[0], 4), Index(in[1], 4), 0, Index(in[2], 4));
             }});
    }
    {
        // One texel per face: the major axis picks the face.
        const Shape cube{HarnessImageKind::Cube, 1, 1, 1, 6, 1};
        // One component of each direction is exactly 1 or -1 and the others are at most 0.2, so
        // the major axis is clear. The rows run through the faces in layer order: +x, -x, +y, -y,
        // +z, -z. Faces of one texel make the position within the face irrelevant.
        const float axes[6][3] = {{1, 0.2f, 0.1f},  {-1, 0.1f, 0.2f}, {0.1f, 1, 0.2f},
                                  {0.2f, -1, 0.1f}, {0.1f, 0.2f, 1},  {0.2f, 0.1f, -1}};
        std::vector<std::vector<uint32_t>> rows;
        for (const auto &axis : axes)
            rows.push_back({F(axis[0]), F(axis[1]), F(axis[2]), 0});
        cases.push_back(
            {"TEX.LZ of a cube picks the face of the major axis",
             "TEX.Bits(28,3)=6.Bits(31,4)=15.Bits(55,3)=1" + HandleField + " R8, PT, R0, R4",
             ColourTexture(cube, SamplerType::TextureCube),
             4,
             {8, 9, 10, 11},
             rows,
             [cube](const uint32_t *in) {
                 int face = 0;
                 // The exact comparison finds the major axis, as no other component has magnitude
                 // 1. For (0.2, -1, 0.1) the axis is 1 and the sign negative, so the face is 2 * 1
                 // + 1 = 3.
                 for (int axis = 0; axis < 3; axis++) {
                     const float value = std::bit_cast<float>(in[axis]);
                     if (std::fabs(value) == 1.0f)
                         face = 2 * axis + (value < 0);
                 }
                 return Rgba(cube, 0, 0, 0, face);
             }});
    }
    {
        // R2 holds the depth reference; the texel passes when the reference is not above it.
        std::vector<std::vector<uint32_t>> rows;
        // Takes the first and the last row of texels, with depths of 0 to 0.3 and of 1.2 to 1.5.
        // The references thus meet texels on both sides: 0.35 fails throughout row 0 and passes
        // throughout row 3.
        for (int y = 0; y < 4; y += 3)
            for (int x = 0; x < 4; x++)
                for (float reference : {0.05f, 0.35f, 0.75f, 1.5f})
                    rows.push_back({F(Centre(x, 4)), F(Centre(y, 4)), F(reference), 0});
        cases.push_back(
            {"TEX.LZ.DC compares with the reference",
             "TEX.Dc.Bits(28,3)=2.Bits(31,4)=1.Bits(55,3)=1" + HandleField + " R8, PT, R0, R2",
             DepthTexture(),
             4,
             {8},
             rows,
             [](const uint32_t *in) {
                 // At texel (0, 0), depth 0, the reference 0.05 gives 0; at (1, 0), depth 0.1, it
                 // gives 1.
                 const float texel = Depth(Index(in[0], 4), Index(in[1], 4));
                 return std::vector<uint32_t>{
                     F(std::bit_cast<float>(in[2]) <= texel ? 1.0f : 0.0f)};
             }});
    }
    {
        // A NaN coordinate samples at 0, the first texel of its axis.
        const uint32_t nan = 0x7FC00000;
        std::vector<std::vector<uint32_t>> rows;
        // Tests NaN in one coordinate while the other one walks along its axis. Adding i to the
        // pattern varies the low bits, which must not matter.
        for (int i = 0; i < 4; i++) {
            rows.push_back({nan, F(Centre(i, 4)), 0, 0});
            rows.push_back({F(Centre(i, 4)), nan | uint32_t(i), 0, 0});
        }
        // Both coordinates are NaN here, the second one with the sign bit set; the expected texel
        // is (0, 0).
        rows.push_back({nan, 0xFFC00001, 0, 0});
        DeviceTexture repeated = plain;
        repeated.Sampler.wrap = HarnessWrap::Repeat;
        cases.push_back(
            {"TEX.LZ at NaN coordinates samples at 0",
             "TEX.Bits(28,3)=2.Bits(31,4)=15.Bits(55,3)=1" + HandleField + " R8, PT, R0, R2",
             repeated,
             4,
             {8, 9, 10, 11},
             rows,
             [](const uint32_t *in) {
                 // NaN has to be sorted out before Index, since converting NaN to int is undefined
                 // in C++.
                 auto index = [](uint32_t word) {
                     return std::isnan(std::bit_cast<float>(word)) ? 0 : Index(word, 4);
                 };
                 return Rgba(Plain2D, 0, index(in[0]), index(in[1]));
             }});
    }
    {
        // The references of a 2D array are compared as 16-bit values: each row's reference lies
        // a fraction of a step above or below a texel of the step grid.
        std::vector<std::vector<uint32_t>> rows;
        // For layer 0, x = 0 the texel lies at step 500. The reference at 500.3 rounds to 500 and
        // passes, while a comparison of the raw floats would fail it; 500.6 rounds to 501 and
        // fails. The two references below the texel pass either way.
        for (uint32_t layer = 0; layer < 2; layer++)
            for (int x = 0; x < 4; x++)
                for (float step : {-0.6f, -0.3f, 0.3f, 0.6f})
                    rows.push_back({layer, F(Centre(x, 4)), F(Centre(x, 4)), 0,
                                    F(GridDepth(layer, x) + step / 65535.0f)});
        // Five inputs: layer, x and y in R0 to R2, R3 unused, and the reference in R4, which is
        // the instruction's Rb.
        cases.push_back(
            {"TEX.LZ.DC of a 2D array compares a 16-bit reference",
             "TEX.Dc.Bits(28,3)=3.Bits(31,4)=1.Bits(55,3)=1" + HandleField + " R8, PT, R0, R4",
             GridDepthArray(),
             5,
             {8},
             rows,
             [](const uint32_t *in) {
                 // The texel is on the grid already, so only the reference is rounded before the
                 // comparison. The y input is not needed, as the columns are uniform.
                 const float texel = GridDepth(int(in[0]), Index(in[1], 4));
                 return std::vector<uint32_t>{
                     F(Unorm16(std::bit_cast<float>(in[4])) <= texel ? 1.0f : 0.0f)};
             }});
    }
    {
        // Gradients of two texels per invocation step select level 1.
        std::vector<std::vector<uint32_t>> rows;
        // The coordinates are the texel centres of level 1, which is 2x2. A gradient of 0.5 covers
        // 0.5 * 4 = 2 texels of level 0, and the base-2 logarithm of 2 is level 1.
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++)
                rows.push_back({F(Centre(x, 2)), F(Centre(y, 2)), F(0.5f), F(0.5f)});
        // TXD reads four gradient words from R4 up. The moves spread the two inputs over R4 and R7
        // and put zeros between them, so each gradient runs along one axis.
        cases.push_back({"TXD with gradients of level 1",
                         "MOV R4, R2\nMOV R5, RZ\nMOV R6, RZ\nMOV R7, R3\n"
                         "TXD.Bits(28,3)=2.Bits(31,4)=15" +
                             HandleField + " R8, PT, R0, R4",
                         plain,
                         4,
                         {8, 9, 10, 11},
                         rows,
                         [](const uint32_t *in) {
                             return Rgba(Plain2D, 1, Index(in[0], 2), Index(in[1], 2));
                         }});
    }
    return cases;
}

TEST(TextureDeviceRunThreads, SamplingGivesTheTexelOfTheCoordinates)
{
    ExpectTexels(SampleCases());
}

// Rows that address the texel (x, y) of a level by integer coordinates, the level third.
std::vector<std::vector<uint32_t>> IntegerRows(const Shape &shape)
{
    // Level 0 has to come first: FetchCases takes the leading 16 rows as the rows of level 0.
    // Coordinates and level are integers here, not float bits.
    std::vector<std::vector<uint32_t>> rows;
    for (uint32_t level = 0; level < shape.Levels; level++)
        for (uint32_t y = 0; y < shape.LevelHeight(int(level)); y++)
            for (uint32_t x = 0; x < shape.LevelWidth(int(level)); x++)
                rows.push_back({x, y, level, 0});
    return rows;
}

std::vector<TextureCase> FetchCases()
{
    std::vector<TextureCase> cases;
    const DeviceTexture plain = ColourTexture(Plain2D, SamplerType::Texture2D);
    // The expectation for rows of the form x, y, level, shared by the long and the compact
    // fetches.
    auto atLevel = [](const uint32_t *in) {
        return Rgba(Plain2D, int(in[2]), int(in[0]), int(in[1]));
    };
    auto atLevelZero = [](const uint32_t *in) { return Rgba(Plain2D, 0, int(in[0]), int(in[1])); };
    const std::vector<std::vector<uint32_t>> levelRows = IntegerRows(Plain2D);
    // The 4 * 4 texels of level 0, which IntegerRows puts first. The count has to change with the
    // size of Plain2D.
    const std::vector<std::vector<uint32_t>> baseRows(levelRows.begin(), levelRows.begin() + 16);
    // The level in R2 is an integer, unlike the float that TEX.LL reads from the same place.
    cases.push_back({"TLD.LL of a 2D texture reads the level register",
                     "TLD.Lod.Bits(28,3)=2.Bits(31,4)=15" + HandleField + " R8, PT, R0, R2",
                     plain,
                     4,
                     {8, 9, 10, 11},
                     levelRows,
                     atLevel});
    cases.push_back({"TLD.LZ of a 2D texture fetches level 0",
                     "TLD.Bits(28,3)=2.Bits(31,4)=15" + HandleField + " R8, PT, R0, R2",
                     plain,
                     4,
                     {8, 9, 10, 11},
                     baseRows,
                     atLevelZero});
    {
        std::vector<std::vector<uint32_t>> rows;
        // Offsets around texel (1, 2) reach columns 0 to 3 and rows 1 to 3, so every fetch stays
        // inside the texture. A fetch by integer coordinates is not clamped by the sampler.
        for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 2; dx++)
                rows.push_back({1, 2, 0, Offsets4(dx, dy)});
        // Rb starts at R2, which holds the level 0; the packed offsets follow it in R3.
        cases.push_back(
            {"TLD.LL.TOFF adds the offsets of a register",
             "TLD.Lod.Toff.Bits(28,3)=2.Bits(31,4)=15" + HandleField + " R8, PT, R0, R2",
             plain,
             4,
             {8, 9, 10, 11},
             rows,
             [](const uint32_t *in) {
                 const int dx = int(in[3] << 28) >> 28, dy = int(in[3] << 24) >> 28;
                 return Rgba(Plain2D, 0, 1 + dx, 2 + dy);
             }});
    }
    // The compact form has two destinations, each the start of a register pair: R8 and R9 take the
    // first two components, R10 and R11 the others. Bits(53,4) picks the layout of the sources.
    cases.push_back({"TLDS target 5 (2D, level register)",
                     "TLDS.Bits(53,4)=5.Bits(50,3)=4" + HandleField + " R8, R10, R0, R2",
                     plain,
                     4,
                     {8, 9, 10, 11},
                     levelRows,
                     atLevel});
    // Here Rb is R1 and holds y alone; the level is fixed at 0 and read from no register, so the
    // rows of level 0 are used.
    cases.push_back({"TLDS target 2 (2D, level 0, y in Rb)",
                     "TLDS.Bits(53,4)=2.Bits(50,3)=4" + HandleField + " R8, R10, R0, R1",
                     plain,
                     4,
                     {8, 9, 10, 11},
                     baseRows,
                     atLevelZero});
    {
        std::vector<std::vector<uint32_t>> rows;
        // From texel (2, 1) the columns 0 to 3 and the rows 0 to 2 are reached, again without
        // leaving the texture.
        for (int dy = -1; dy <= 1; dy++)
            for (int dx = -2; dx <= 1; dx++)
                rows.push_back({2, 1, 0, Offsets4(dx, dy)});
        cases.push_back({"TLDS target 12 takes the offsets after the level",
                         "TLDS.Bits(53,4)=12.Bits(50,3)=4" + HandleField + " R8, R10, R0, R2",
                         plain,
                         4,
                         {8, 9, 10, 11},
                         rows,
                         [](const uint32_t *in) {
                             const int dx = int(in[3] << 28) >> 28, dy = int(in[3] << 24) >> 28;
                             return Rgba(Plain2D, 0, 2 + dx, 1 + dy);
                         }});
    }
    {
        // Bound as 2D: the fetch passes a zero y.
        const Shape line{HarnessImageKind::Image2D, 8, 1, 1, 1, 3};
        std::vector<std::vector<uint32_t>> rows;
        for (uint32_t level = 0; level < 3; level++)
            for (uint32_t x = 0; x < line.LevelWidth(int(level)); x++)
                rows.push_back({x, level, 0, 0});
        cases.push_back(
            {"TLDS target 1 (1D, level register)",
             "TLDS.Bits(53,4)=1.Bits(50,3)=4" + HandleField + " R8, R10, R0, R1",
             ColourTexture(line, SamplerType::Texture1D),
             4,
             {8, 9, 10, 11},
             rows,
             [line](const uint32_t *in) { return Rgba(line, int(in[1]), int(in[0]), 0); }});
    }
    {
        const Shape array{HarnessImageKind::Array2D, 4, 4, 1, 3, 1};
        std::vector<std::vector<uint32_t>> rows;
        // The second word stays 0: the layer is alone in R0, and x and y start at R2, the
        // instruction's Rb. With y = 3 - x the coordinates differ in every row.
        for (uint32_t layer = 0; layer < 3; layer++)
            for (uint32_t x = 0; x < 4; x++)
                rows.push_back({layer, 0, x, 3 - x});
        cases.push_back({"TLDS target 8 (2D array: layer in Ra, x and y in Rb)",
                         "TLDS.Bits(53,4)=8.Bits(50,3)=4" + HandleField + " R8, R10, R0, R2",
                         ColourTexture(array, SamplerType::Texture2D | SamplerType::Array),
                         4,
                         {8, 9, 10, 11},
                         rows,
                         [array](const uint32_t *in) {
                             return Rgba(array, 0, int(in[2]), int(in[3]), int(in[0]));
                         }});
    }
    {
        // Component tells the translation that the texels are unsigned integers; the image format
        // has to agree with it.
        DeviceTexture integers;
        integers.Handle = Handle;
        integers.Component = AttributeType::Uint;
        integers.Image = {HarnessImageKind::Image2D, HarnessFormat::R32Uint, 4, 4, 1, 1, 1, {}};
        for (uint32_t i = 0; i < 16; i++) {
            // The second texel is 0xF1010101, which has more significant bits than a float can
            // hold, so a conversion to float on the way would change the word.
            const uint32_t value = 0xF0000000u + i * 0x01010101u;
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&value);
            integers.Image.data.insert(integers.Image.data.end(), bytes, bytes + 4);
        }
        // The expectation rebuilds the value from the texel's position, y * 4 + x, which is the
        // upload index i above.
        cases.push_back({"TLD.LZ of an unsigned integer texture keeps the bits",
                         "TLD.Bits(28,3)=2.Bits(31,4)=1" + HandleField + " R8, PT, R0, R2",
                         integers,
                         4,
                         {8},
                         baseRows,
                         [](const uint32_t *in) {
                             return std::vector<uint32_t>{0xF0000000u +
                                                          (in[1] * 4 + in[0]) * 0x01010101u};
                         }});
    }
    return cases;
}

TEST(TextureDeviceRunThreads, FetchesGiveTheTexelOfTheIntegerCoordinates)
{
    ExpectTexels(FetchCases());
}

// Rows whose coordinates lie on the corner shared by the texels (x, y) to (x + 1, y + 1).
std::vector<std::vector<uint32_t>> CornerRows(uint32_t third = 0, uint32_t fourth = 0)
{
    // For x = 0 the coordinate 0.25 lies between texels 0 and 1. Three corners per axis keep the
    // footprint of 2x2 texels inside the 4x4 level. The last two words carry whatever the
    // instruction reads from R2 and R3, such as offsets or a reference.
    std::vector<std::vector<uint32_t>> rows;
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++)
            rows.push_back({F(float(x + 1) / 4), F(float(y + 1) / 4), third, fourth});
    return rows;
}

// The four texels a gather at a corner row returns, component component of each, in the
// order (x, y + 1), (x + 1, y + 1), (x + 1, y), (x, y); dx and dy move the corner.
std::vector<uint32_t> Gathered(const uint32_t *in, int component, int dx = 0, int dy = 0)
{
    // The corner at 0.5 gives Index 2, and one less is the lower texel, 1. Offsets are added
    // afterwards, in texels.
    const int x = Index(in[0], 4) - 1 + dx, y = Index(in[1], 4) - 1 + dy;
    const int corners[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    std::vector<uint32_t> words;
    // With an offset, a corner may lie outside the level; Texel then returns the edge texel, as
    // the clamping sampler does.
    for (const auto &corner : corners)
        words.push_back(F(Plain2D.Texel(0, 0, x + corner[0], y + corner[1], 0, component)));
    return words;
}

std::vector<TextureCase> GatherCases()
{
    std::vector<TextureCase> cases;
    const Shape single{HarnessImageKind::Image2D, 4, 4, 1, 1, 1};
    const DeviceTexture plain = ColourTexture(single, SamplerType::Texture2D);
    // One case per component. The lambda must copy component, since it runs after the loop has
    // ended.
    for (int component = 0; component < 4; component++) {
        static const char *const Names[4] = {"TLD4.R", "TLD4.G", "TLD4.B", "TLD4.A"};
        cases.push_back({Names[component],
                         "TLD4.Bits(28,3)=2.Bits(31,4)=15.Bits(56,2)=" + std::to_string(component) +
                             HandleField + " R8, PT, R0, R2",
                         plain,
                         4,
                         {8, 9, 10, 11},
                         CornerRows(),
                         [component](const uint32_t *in) { return Gathered(in, component); }});
    }
    // Gathers take 6-bit two's complement offsets with y starting at bit 8, unlike the nibbles of
    // Offsets4: (1, -1) packs to 0x3F01.
    auto packed6 = [](int x, int y) { return (uint32_t(x) & 0x3F) | (uint32_t(y) & 0x3F) << 8; };
    // Bits(54,2)=1 asks for a single offset that moves the whole footprint. At the corners of the
    // last column and the first row it leaves the texture, so clamping is tested as well.
    cases.push_back({"TLD4.AOFFI with an offset register",
                     "TLD4.Bits(28,3)=2.Bits(31,4)=15.Bits(54,2)=1.Bits(56,2)=1" + HandleField +
                         " R8, PT, R0, R2",
                     plain,
                     4,
                     {8, 9, 10, 11},
                     CornerRows(packed6(1, -1)),
                     [](const uint32_t *in) { return Gathered(in, 1, 1, -1); }});
    {
        // Four offsets in R2 and R3: each result component comes from its own corner.
        const int offsets[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {1, 1}};
        uint32_t words[2] = {0, 0};
        // Two offsets per word, the second of each pair in the upper half. The four become
        // 0x01000001 for R2 and 0x0101003F for R3.
        for (int i = 0; i < 4; i++)
            words[i / 2] |= packed6(offsets[i][0], offsets[i][1]) << (16 * (i % 2));
        cases.push_back({"TLD4.PTP takes one offset per result",
                         "TLD4.Bits(28,3)=2.Bits(31,4)=15.Bits(54,2)=2.Bits(56,2)=2" + HandleField +
                             " R8, PT, R0, R2",
                         plain,
                         4,
                         {8, 9, 10, 11},
                         CornerRows(words[0], words[1]),
                         [offsets](const uint32_t *in) {
                             std::vector<uint32_t> results;
                             // Result i is the last texel of the gather, (x, y), after the
                             // footprint has been moved by offset i. The other three texels of
                             // each moved footprint are not used.
                             for (int i = 0; i < 4; i++)
                                 results.push_back(
                                     Gathered(in, 2, offsets[i][0], offsets[i][1])[3]);
                             return results;
                         }});
    }
    {
        std::vector<std::vector<uint32_t>> rows;
        // Each of the three references is tried at all nine corners, which gives 27 rows with the
        // reference in R2.
        for (float reference : {0.15f, 0.55f, 0.95f})
            for (const std::vector<uint32_t> &row : CornerRows(F(reference)))
                rows.push_back(row);
        // Uses the corner order of Gathered. At the first corner the depths are about 0.4, 0.5,
        // 0.1 and 0, so the reference 0.15 gives 1, 1, 0, 0.
        auto compared = [](const uint32_t *in, int dx, int dy) {
            const int x = Index(in[0], 4) - 1 + dx, y = Index(in[1], 4) - 1 + dy;
            const int corners[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
            std::vector<uint32_t> words;
            for (const auto &corner : corners)
                words.push_back(F(std::bit_cast<float>(in[2]) <= Depth(x + corner[0], y + corner[1])
                                      ? 1.0f
                                      : 0.0f));
            return words;
        };
        cases.push_back({"TLD4.DC compares each texel",
                         "TLD4.Dc.Bits(28,3)=2.Bits(31,4)=15" + HandleField + " R8, PT, R0, R2",
                         DepthTexture(),
                         4,
                         {8, 9, 10, 11},
                         rows,
                         [compared](const uint32_t *in) { return compared(in, 0, 0); }});
        // The same rows and expectation as for TLD4.DC; only the encoding and the pair of
        // destinations differ.
        cases.push_back({"TLD4S.DC compares each texel",
                         "TLD4S.Dc" + HandleField + " R8, R10, R0, R2",
                         DepthTexture(),
                         4,
                         {8, 9, 10, 11},
                         rows,
                         [compared](const uint32_t *in) { return compared(in, 0, 0); }});
    }
    // The compact gather has its component in Bits(52,2). Rb is R1 and holds only y, so no offset
    // or reference is read.
    cases.push_back({"TLD4S of component 3 with y in Rb",
                     "TLD4S.Bits(52,2)=3" + HandleField + " R8, R10, R0, R1",
                     plain,
                     4,
                     {8, 9, 10, 11},
                     CornerRows(),
                     [](const uint32_t *in) { return Gathered(in, 3); }});
    // The offsets use the 6-bit packing too; (-1, 1) moves the footprint one texel left and one up
    // in y.
    cases.push_back({"TLD4S.AOFFI with 6-bit offsets",
                     "TLD4S.Aoffi.Bits(52,2)=0" + HandleField + " R8, R10, R0, R2",
                     plain,
                     4,
                     {8, 9, 10, 11},
                     CornerRows(packed6(-1, 1)),
                     [](const uint32_t *in) { return Gathered(in, 0, -1, 1); }});
    return cases;
}

TEST(TextureDeviceRunThreads, GathersGiveTheFourTexelsAroundTheCoordinates)
{
    ExpectTexels(GatherCases());
}

std::vector<TextureCase> CompactSampleCases()
{
    std::vector<TextureCase> cases;
    const DeviceTexture plain = ColourTexture(Plain2D, SamplerType::Texture2D);
    // The compact form of sampling, with x in R0 and y in R1. The first two components go to R8
    // and R9, the others to R10 and R11.
    cases.push_back({"TEXS target 1 (2D, y in Rb) into two pairs",
                     "TEXS.Bits(53,4)=1.Bits(50,3)=4" + HandleField + " R8, R10, R0, R1",
                     plain,
                     4,
                     {8, 9, 10, 11},
                     CentreRows(Plain2D, false),
                     [](const uint32_t *in) { return CentreTexel(in, false); }});
    // Rb is R2, the float level of the rows; R0 and R1 hold the coordinates.
    cases.push_back({"TEXS target 3 (2D, level register)",
                     "TEXS.Bits(53,4)=3.Bits(50,3)=4" + HandleField + " R8, R10, R0, R2",
                     plain,
                     4,
                     {8, 9, 10, 11},
                     CentreRows(Plain2D, true),
                     [](const uint32_t *in) { return CentreTexel(in, true); }});
    // Three components fill R8, R9 and then R10, so the second pair is only half used and R11 is
    // not read back.
    cases.push_back({"TEXS target 2 with mask rba",
                     "TEXS.Bits(53,4)=2.Bits(50,3)=2" + HandleField + " R8, R10, R0, R1",
                     plain,
                     4,
                     {8, 9, 10},
                     CentreRows(Plain2D, false),
                     [](const uint32_t *in) {
                         // The second component, texel[1], is the one that the mask leaves out.
                         const std::vector<uint32_t> texel = CentreTexel(in, false);
                         return std::vector<uint32_t>{texel[0], texel[2], texel[3]};
                     }});
    {
        std::vector<std::vector<uint32_t>> rows;
        // Row 1 holds depths from about 0.4 to 0.7. The references 0.05 and 0.25 pass everywhere;
        // 0.45 fails at x = 0 and passes from x = 1 on.
        for (int x = 0; x < 4; x++)
            for (float reference : {0.05f, 0.25f, 0.45f})
                rows.push_back({F(Centre(x, 4)), F(Centre(1, 4)), F(reference), 0});
        // A comparison gives one value, so R8 is the only output and the second destination is RZ.
        cases.push_back({"TEXS target 6 (2D depth compare, level 0)",
                         "TEXS.Bits(53,4)=6.Bits(50,3)=0" + HandleField + " R8, RZ, R0, R2",
                         DepthTexture(),
                         4,
                         {8},
                         rows,
                         [](const uint32_t *in) {
                             const float texel = Depth(Index(in[0], 4), 1);
                             return std::vector<uint32_t>{
                                 F(std::bit_cast<float>(in[2]) <= texel ? 1.0f : 0.0f)};
                         }});
    }
    {
        const Shape array{HarnessImageKind::Array2D, 4, 4, 1, 3, 1};
        std::vector<std::vector<uint32_t>> rows;
        for (uint32_t layer = 0; layer < 3; layer++)
            for (int x = 0; x < 4; x++)
                rows.push_back({layer, F(Centre(x, 4)), F(Centre(3 - x, 4)), 0});
        // R0 and R1 hold the layer and x, and y comes from R2; the level is not an input.
        cases.push_back({"TEXS target 8 (2D array: layer Ra, x Ra+1, y Rb)",
                         "TEXS.Bits(53,4)=8.Bits(50,3)=4" + HandleField + " R8, R10, R0, R2",
                         ColourTexture(array, SamplerType::Texture2D | SamplerType::Array),
                         4,
                         {8, 9, 10, 11},
                         rows,
                         [array](const uint32_t *in) {
                             return Rgba(array, 0, Index(in[1], 4), Index(in[2], 4), int(in[0]));
                         }});
    }
    return cases;
}

TEST(TextureDeviceRunThreads, CompactSamplingGivesTheTexelOfTheCoordinates)
{
    ExpectTexels(CompactSampleCases());
}

TEST(TextureDeviceRunThreads, SizeQueriesGiveTheLevelSizeAndTheLevelCount)
{
    // Width and height differ in each shape, so exchanging them in the result is noticed. The
    // texel values of these images are never read.
    const Shape shapes[] = {
        {HarnessImageKind::Image2D, 8, 4, 1, 1, 3},
        {HarnessImageKind::Array2D, 4, 8, 1, 5, 2},
        {HarnessImageKind::Image3D, 8, 4, 2, 1, 2},
    };
    // Matched with shapes by index; both arrays must keep the same length and order.
    const SamplerType types[] = {SamplerType::Texture2D,
                                 SamplerType::Texture2D | SamplerType::Array,
                                 SamplerType::Texture3D};
    std::vector<TextureCase> cases;
    for (size_t i = 0; i < std::size(shapes); i++) {
        const Shape shape = shapes[i];
        std::vector<std::vector<uint32_t>> rows;
        // The level is the single input, as an integer. For the 8x4 image, level 1 must report
        // 4x2.
        for (uint32_t level = 0; level < shape.Levels; level++)
            rows.push_back({level});
        cases.push_back({"TXQ of the dimensions",
                         "TXQ.Bits(22,6)=1.Bits(31,4)=15" + HandleField + " R8, R0",
                         ColourTexture(shape, types[i]),
                         1,
                         {8, 9, 10, 11},
                         rows,
                         [shape](const uint32_t *in) {
                             const int level = int(in[0]);
                             // The depth of a volume halves from level to level, whereas the
                             // number of layers stays the same. A plain 2D texture reports its one
                             // layer.
                             const uint32_t third = shape.Kind == HarnessImageKind::Image3D
                                                        ? shape.LevelDepth(level)
                                                        : shape.Layers;
                             // The fourth word is the number of levels of the whole texture,
                             // independent of the level that was asked for.
                             return std::vector<uint32_t>{shape.LevelWidth(level),
                                                          shape.LevelHeight(level), third,
                                                          shape.Levels};
                         }});
    }
    ExpectTexels(cases);
}

// The same texture named by a handle register that reads word 8 of constant buffer 2.
DeviceTexture Bindless(DeviceTexture texture)
{
    // Changes a copy, so the bound texture of the caller stays as it is. With the slot set, Handle
    // is the word index within that constant buffer.
    texture.CbufSlot = 2;
    return texture;
}

// Word 8 of four bytes each is byte offset 0x20, so this has to change together with Handle. It
// overwrites R3, which is free because the rows use it only as padding.
const std::string LoadHandle = "MOV R3, c[2][0x20]\n";

std::vector<TextureCase> BindlessCases()
{
    std::vector<TextureCase> cases;
    const DeviceTexture plain = Bindless(ColourTexture(Plain2D, SamplerType::Texture2D));
    // Rb is R3 with the handle, and the level must follow in the next register, so it is first
    // moved from R2 to R4. In this form the level mode stands in Bits(37,3) instead of Bits(55,3).
    cases.push_back({"TEX.B.LL takes the handle and then the level from Rb",
                     "MOV R4, R2\n" + LoadHandle +
                         "TEX.B.Bits(28,3)=2.Bits(31,4)=15.Bits(37,3)=3 R8, PT, R0, R3",
                     plain,
                     4,
                     {8, 9, 10, 11},
                     CentreRows(Plain2D, true),
                     [](const uint32_t *in) { return CentreTexel(in, true); }});
    // The same register order as for TEX.B.LL, but with an integer level and integer coordinates.
    cases.push_back(
        {"TLD.B.LL takes the handle and then the level from Rb",
         "MOV R4, R2\n" + LoadHandle + "TLD.B.Lod.Bits(28,3)=2.Bits(31,4)=15 R8, PT, R0, R3",
         plain,
         4,
         {8, 9, 10, 11},
         IntegerRows(Plain2D),
         [](const uint32_t *in) { return Rgba(Plain2D, int(in[2]), int(in[0]), int(in[1])); }});
    // The component field stands in Bits(38,2) here, not in Bits(56,2) as in the bound form.
    cases.push_back({"TLD4.B.G takes the handle from Rb",
                     LoadHandle + "TLD4.B.Bits(28,3)=2.Bits(31,4)=15.Bits(38,2)=1 R8, PT, R0, R3",
                     Bindless(ColourTexture({HarnessImageKind::Image2D, 4, 4, 1, 1, 1},
                                            SamplerType::Texture2D)),
                     4,
                     {8, 9, 10, 11},
                     CornerRows(),
                     [](const uint32_t *in) { return Gathered(in, 1); }});
    {
        const Shape array{HarnessImageKind::Array2D, 8, 4, 1, 6, 3};
        std::vector<std::vector<uint32_t>> rows;
        for (uint32_t level = 0; level < array.Levels; level++)
            rows.push_back({level, 0, 0, 0});
        // The level is copied from R0 to R4, next to the handle in R3. The outputs start at R8,
        // clear of both.
        cases.push_back(
            {"TXQ.B takes the handle and then the level from Ra",
             "MOV R4, R0\nMOV R3, c[2][0x20]\n"
             "TXQ.B.Bits(22,6)=1.Bits(31,4)=15 R8, R3",
             Bindless(ColourTexture(array, SamplerType::Texture2D | SamplerType::Array)),
             4,
             {8, 9, 10, 11},
             rows,
             [array](const uint32_t *in) {
                 const int level = int(in[0]);
                 return std::vector<uint32_t>{array.LevelWidth(level), array.LevelHeight(level),
                                              array.Layers, array.Levels};
             }});
    }
    return cases;
}

TEST(TextureDeviceRunThreads, BindlessHandlesFromConstantBuffer2ReachTheirTexture)
{
    ExpectTexels(BindlessCases());
}

} // namespace

namespace
{

// The component c of sample s of texel (x, y) of layer of a multisample texture.
float SampleValue(int layer, int x, int y, int s, int c)
{
    // Layer 1, texel (2, 0), sample 3, component 1 gives ((4 * 4 + 2) * 4 + 3) * 4 + 1 = 301. No
    // two components of the 4x4, four-sample images share a value.
    return float((((layer * 4 + y) * 4 + x) * 4 + s) * 4 + c);
}

// A 4x4 texture of four samples per texel, of layers layers (an array when more than one).
DeviceTexture MultisampleTexture(uint32_t layers)
{
    DeviceTexture texture;
    texture.Handle = Handle;
    // The type and the image kind below must agree on whether the texture is an array; both follow
    // from the same test of layers.
    texture.Type = SamplerType::Texture2D | SamplerType::Multisample |
                   (layers > 1 ? SamplerType::Array : SamplerType::None);
    texture.Image = {layers > 1 ? HarnessImageKind::Array2D : HarnessImageKind::Image2D,
                     HarnessFormat::Rgba32Float,
                     4,
                     4,
                     1,
                     layers,
                     1,
                     {},
                     4};
    std::vector<float> values;
    // The samples of one texel lie next to each other, inside the loop over x. SampleValue numbers
    // the components in the same order, so the values count up from 0.
    for (int layer = 0; layer < int(layers); layer++)
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                for (int sample = 0; sample < 4; sample++)
                    for (int c = 0; c < 4; c++)
                        values.push_back(SampleValue(layer, x, y, sample, c));
    texture.Image.data.resize(values.size() * 4);
    memcpy(texture.Image.data.data(), values.data(), texture.Image.data.size());
    return texture;
}

std::vector<uint32_t> SampleWords(int layer, int x, int y, int sample)
{
    std::vector<uint32_t> words;
    for (int c = 0; c < 4; c++)
        words.push_back(F(SampleValue(layer, x, y, sample, c)));
    return words;
}

// TLD.MS reads the sample of its Rb; TXQ gives the sizes and the sample count, 1 for a texture
// that is not multisample.
TEST(TextureDeviceRunThreads, MultisampleFetchesReadTheirSampleAndQueriesCountTheSamples)
{
    std::vector<TextureCase> cases;
    std::vector<std::vector<uint32_t>> rows;
    // Every sample of every texel, 64 rows in all, with the sample index in R2.
    for (uint32_t sample = 0; sample < 4; sample++)
        for (uint32_t y = 0; y < 4; y++)
            for (uint32_t x = 0; x < 4; x++)
                rows.push_back({x, y, sample, 0});
    cases.push_back(
        {"TLD.MS of a 2D multisample texture",
         "TLD.Ms.Bits(28,3)=2.Bits(31,4)=15" + HandleField + " R8, PT, R0, R2",
         MultisampleTexture(1),
         4,
         {8, 9, 10, 11},
         rows,
         [](const uint32_t *in) { return SampleWords(0, int(in[0]), int(in[1]), int(in[2])); }});
    std::vector<std::vector<uint32_t>> layered;
    // x = sample and y = 3 - sample, so layer, x, y and sample would give another value if two of
    // the coordinates were exchanged. With the layer in front, the sample moves to R3.
    for (uint32_t layer = 0; layer < 3; layer++)
        for (uint32_t sample = 0; sample < 4; sample++)
            layered.push_back({layer, sample % 4, 3 - sample, sample});
    cases.push_back({"TLD.MS of a 2D multisample array takes the layer first",
                     "TLD.Ms.Bits(28,3)=3.Bits(31,4)=15" + HandleField + " R8, PT, R0, R3",
                     MultisampleTexture(3),
                     4,
                     {8, 9, 10, 11},
                     layered,
                     [](const uint32_t *in) {
                         return SampleWords(int(in[0]), int(in[1]), int(in[2]), int(in[3]));
                     }});
    // Mask 4 keeps only the third component of the query, and it is written to the first
    // destination register, R8.
    cases.push_back({"TXQ of the sample count of a multisample texture",
                     "TXQ.Bits(22,6)=2.Bits(31,4)=4" + HandleField + " R8, R0",
                     MultisampleTexture(1),
                     1,
                     {8},
                     {{0}},
                     [](const uint32_t *) { return std::vector<uint32_t>{4}; }});
    // The same query on an ordinary texture must give 1, not 0.
    cases.push_back({"TXQ of the sample count of a texture that is not multisample",
                     "TXQ.Bits(22,6)=2.Bits(31,4)=4" + HandleField + " R8, R0",
                     ColourTexture(Plain2D, SamplerType::Texture2D),
                     1,
                     {8},
                     {{0}},
                     [](const uint32_t *) { return std::vector<uint32_t>{1}; }});
    // The sample count does not take part in the sizes: 4, 4, one layer and one level.
    cases.push_back({"TXQ of the dimensions of a multisample texture",
                     "TXQ.Bits(22,6)=1.Bits(31,4)=15" + HandleField + " R8, R0",
                     MultisampleTexture(1),
                     1,
                     {8, 9, 10, 11},
                     {{0}},
                     [](const uint32_t *) { return std::vector<uint32_t>{4, 4, 1, 1}; }});
    ExpectTexels(cases);
}

// A buffer texture of count texels whose components are distinct, as floats or as unsigned
// integers.
DeviceTexture BufferTexture(uint32_t count, AttributeType component)
{
    // The sampler type is a buffer, while the image handed to the device run is described as one
    // row of count texels.
    DeviceTexture texture;
    texture.Handle = Handle;
    texture.Type = SamplerType::TextureBuffer;
    texture.Component = component;
    const bool integer = component == AttributeType::Uint;
    texture.Image = {HarnessImageKind::Image1D,
                     integer ? HarnessFormat::Rgba32Uint : HarnessFormat::Rgba32Float,
                     count,
                     1,
                     1,
                     1,
                     1,
                     {}};
    std::vector<uint32_t> words;
    // The sum wraps past 32 bits from i = 16 on, which is well defined for unsigned values. The
    // expectation uses the same formula, and the words stay distinct.
    for (uint32_t i = 0; i < count * 4; i++)
        words.push_back(integer ? 0xF0000000u + i * 0x01010101u : F(float(i)));
    texture.Image.data.resize(words.size() * 4);
    memcpy(texture.Image.data.data(), words.data(), texture.Image.data.size());
    return texture;
}

// A bound 1D texture that the host reports as a buffer is read texel by texel, and its size is
// its texel count.
TEST(TextureDeviceRunThreads, BufferTexturesAreFetchedByTexelAndSized)
{
    std::vector<std::vector<uint32_t>> rows;
    for (uint32_t x = 0; x < 24; x++)
        rows.push_back({x, 0, 0, 0});
    // Builds the expectation for one component type. Texel 5, component 2 is word 5 * 4 + 2 = 22
    // of the upload.
    auto texel = [](bool integer) {
        return [integer](const uint32_t *in) {
            std::vector<uint32_t> words;
            for (uint32_t c = 0; c < 4; c++) {
                const uint32_t i = in[0] * 4 + c;
                words.push_back(integer ? 0xF0000000u + i * 0x01010101u : F(float(i)));
            }
            return words;
        };
    };
    // The instruction says 1D, dimension 0; that the texture is a buffer comes from the bound type
    // and not from the program.
    const std::string fetch = "TLD.Bits(28,3)=0.Bits(31,4)=15" + HandleField + " R8, PT, R0, R2";
    ExpectTexels({
        {"TLD of a buffer texture of floats",
         fetch,
         BufferTexture(24, AttributeType::Float),
         4,
         {8, 9, 10, 11},
         rows,
         texel(false)},
        {"TLD of a buffer texture of unsigned integers",
         fetch,
         BufferTexture(24, AttributeType::Uint),
         4,
         {8, 9, 10, 11},
         rows,
         texel(true)},
        {"TXQ of a buffer texture",
         "TXQ.Bits(22,6)=1.Bits(31,4)=1" + HandleField + " R8, R0",
         BufferTexture(24, AttributeType::Float),
         1,
         {8},
         {{0}},
         [](const uint32_t *) { return std::vector<uint32_t>{24}; }},
    });
}

// TXD with offsets in bits 16 up of the register after the coordinates, gradients of level 0.
TEST(TextureDeviceRunThreads, GradientsWithOffsetsSampleTheMovedTexel)
{
    std::vector<std::vector<uint32_t>> rows;
    // The 16 offsets reach each texel around (1, 2) once. They are moved up by 16 bits, as TXD
    // reads them from the upper half of R2.
    for (int dy = -2; dy <= 1; dy++)
        for (int dx = -1; dx <= 2; dx++)
            rows.push_back({F(Centre(1, 4)), F(Centre(2, 4)), Offsets4(dx, dy) << 16, 0});
    // 0x3E800000 is 0.25, one texel of four, so the base-2 logarithm is 0 and level 0 is sampled.
    // The gradients are loaded as constants because the rows carry only coordinates and offsets.
    ExpectTexels({{"TXD.TOFF with gradients of level 0",
                   "MOV32I R4, 0x3E800000\nMOV R5, RZ\nMOV R6, RZ\nMOV32I R7, 0x3E800000\n"
                   "TXD.Toff.Bits(28,3)=2.Bits(31,4)=15" +
                       HandleField + " R8, PT, R0, R4",
                   ColourTexture(Plain2D, SamplerType::Texture2D),
                   4,
                   {8, 9, 10, 11},
                   rows,
                   [](const uint32_t *in) {
                       // The x offset is in bits 16 to 19 and the y offset in bits 20 to 23; each
                       // is shifted to the top and back to extend its sign.
                       const int dx = int(in[2] << 12) >> 28, dy = int(in[2] << 8) >> 28;
                       return Rgba(Plain2D, 0, 1 + dx, 2 + dy);
                   }}});
}

// A cube array of two cubes of one texel per face: the layer register picks the cube, the
// major axis the face; the size query counts the cubes.
TEST(TextureDeviceRunThreads, CubeArraysPickTheCubeAndTheFace)
{
    // Two cubes of six faces make 12 layers.
    const Shape cubes{HarnessImageKind::CubeArray, 1, 1, 1, 12, 1};
    const float axes[6][3] = {{1, 0.2f, 0.1f},  {-1, 0.1f, 0.2f}, {0.1f, 1, 0.2f},
                              {0.2f, -1, 0.1f}, {0.1f, 0.2f, 1},  {0.2f, 0.1f, -1}};
    std::vector<std::vector<uint32_t>> rows;
    // The layer word selects a cube, not a face, so it runs over 0 and 1; the direction follows in
    // R1 to R3.
    for (uint32_t cube = 0; cube < 2; cube++)
        for (const auto &axis : axes)
            rows.push_back({cube, F(axis[0]), F(axis[1]), F(axis[2])});
    const DeviceTexture texture =
        ColourTexture(cubes, SamplerType::TextureCube | SamplerType::Array);
    ExpectTexels({
        {"TEX.LZ of a cube array",
         "TEX.Bits(28,3)=7.Bits(31,4)=15.Bits(55,3)=1" + HandleField + " R8, PT, R0, R4",
         texture,
         4,
         {8, 9, 10, 11},
         rows,
         [cubes](const uint32_t *in) {
             int face = 0;
             for (int axis = 0; axis < 3; axis++) {
                 const float value = std::bit_cast<float>(in[1 + axis]);
                 if (std::fabs(value) == 1.0f)
                     face = 2 * axis + (value < 0);
             }
             // Cube 1 with the direction (0.2, -1, 0.1) is layer 1 * 6 + 3 = 9 of the image.
             return Rgba(cubes, 0, 0, 0, int(in[0]) * 6 + face);
         }},
        {"TXQ of a cube array",
         "TXQ.Bits(22,6)=1.Bits(31,4)=7" + HandleField + " R8, R0",
         texture,
         1,
         {8, 9, 10},
         {{0}},
         [](const uint32_t *) { return std::vector<uint32_t>{1, 1, 2}; }},
    });
}

// Gathers at coordinates 1/64 texel below the texel centres: the host takes the footprint
// below; with a gather bias of precision 4, which moves coordinates by 1/32 texel, the one
// above, as the guest's coarser coordinates do.
TEST(TextureDeviceRunThreads, GatherBiasMovesCoordinatesPastTheTexelCentre)
{
    std::vector<std::vector<uint32_t>> rows;
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++)
            rows.push_back({F((float(x) + 0.5f) / 4 - 1.0f / 256),
                            F((float(y) + 0.5f) / 4 - 1.0f / 256), 0, 0});
    auto gathered = [](float bias) {
        return [bias](const uint32_t *in) {
            // For x = 1 the coordinate is 0.37109375: without a bias 0.984375 is rounded down to
            // 0, and with 1/128 added 1.015625 gives 1. For x = 0 the unbiased result is -1, which
            // Texel clamps to 0.
            const int x = int(std::floor((std::bit_cast<float>(in[0]) + bias) * 4 - 0.5f));
            const int y = int(std::floor((std::bit_cast<float>(in[1]) + bias) * 4 - 0.5f));
            const int corners[4][2] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
            std::vector<uint32_t> words;
            for (const auto &corner : corners)
                words.push_back(F(Plain2D.Texel(0, 0, x + corner[0], y + corner[1], 0, 1)));
            return words;
        };
    };
    const DeviceTexture texture =
        ColourTexture({HarnessImageKind::Image2D, 4, 4, 1, 1, 1}, SamplerType::Texture2D);
    const std::string gather =
        "TLD4.Bits(28,3)=2.Bits(31,4)=15.Bits(56,2)=1" + HandleField + " R8, PT, R0, R2";
    // The bias of 1/128 in normalised units is 1/32 of a texel at this size, twice the distance of
    // the rows from the centres.
    TextureCase biased{"TLD4.G with a gather bias", gather, texture, 4, {8, 9, 10, 11}, rows,
                       gathered(1.0f / 128)};
    // Set after construction, as the initialiser above leaves the last field at 0, which means no
    // bias.
    biased.GatherBiasPrecision = 4;
    // Both cases run the same program on the same rows. Their expectations name different
    // footprints, so a bias that is missing in one or applied in the other is noticed.
    ExpectTexels(
        {{"TLD4.G without a gather bias", gather, texture, 4, {8, 9, 10, 11}, rows, gathered(0)},
         biased});
}

} // namespace
