// The surface instructions on the Vulkan device: loads, stores, atomics and reductions on
// storage images of known texels. Row n works on texel n of a 4x4 image (x = n mod 4,
// y = n / 4); both what the program returns and what it leaves in the image must match a
// model of the instruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/translator/support/device_run.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Testing;

// Each case assembles one surface instruction, runs it once per row against a small storage image,
// and compares registers and texels with lambdas that model the instruction. The case builders
// return lists of SurfaceCase, and the tests pass each entry to ExpectSurface, which fills the
// image, runs the rows and checks both results. The rows of a run address different texels, so the
// expected values do not depend on the order in which rows execute. Register numbers, row inputs
// and models have to agree: R0 to R3 are in[0] to in[3], and the outputs follow from in[4].
constexpr int Handle = 8;
// The literal 8 has to equal Handle, because ExpectSurface binds the image under Handle while the
// bound instructions carry the number in this field.
const std::string HandleField = ".Bits(36,13)=8";
// This is both the texel count of one 4x4 layer and the number of rows in a run, so row n can be
// paired with texel n.
constexpr int Texels = 16;

using Words = std::vector<uint32_t>;

// A program of one surface instruction; each row holds x, y and two operands in R0 to R3 and
// receives the results of R8 up.
struct SurfaceCase {
    // SUATOM and SURED cases made from the same model share a name, so the failure trace prints
    // the instruction text beside it.
    const char *Name;
    std::string Instruction;
    HarnessImageKind Kind;
    HarnessFormat Format;
    AttributeType Component;
    SamplerType Type;
    // Must be at least 1, since LayerOf takes a remainder by it and the image gets Texels * Layers
    // texels.
    uint32_t Layers;
    // The words of texel n before the run, counting the texels of all layers in order.
    std::function<Words(int texel)> Initial;
    // The inputs of row n.
    std::function<Words(int row)> Inputs;
    // Register numbers to capture after the instruction, in the order Returned lists its words.
    // Returned must not give more words than there are registers here, because ExpectSurface reads
    // one captured word for each. Stores and reductions leave it empty.
    std::vector<int> Outputs;
    // What row n returns and what its texel holds afterwards, given its inputs and the texel's
    // words before the run.
    std::function<Words(const uint32_t *in, const Words &before)> Returned;
    // May give fewer words than the texel has; the missing ones are expected to be zero.
    std::function<Words(const uint32_t *in, const Words &before)> After;
    // -1 for the bound handle 8; 2 for a bindless handle read from word 8 of constant buffer 2.
    int CbufSlot = -1;
};

// The layer row n works on in an image of layers layers.
uint32_t LayerOf(int row, uint32_t layers)
{
    // With one layer this is always 0; with two, even rows use layer 0 and odd rows layer 1.
    return uint32_t(row) % layers;
}

// Mismatches are reported with EXPECT_EQ, so one run shows every differing row. A failed device
// run ends only this call through ASSERT_TRUE, and the calling loop goes on to the next case.
void ExpectSurface(const SurfaceCase &test)
{
    SCOPED_TRACE(std::string(test.Name) + ": " + test.Instruction);
    // Whole words per texel: 4 for Rgba32Uint but 0 for the one-byte R8Uint, which is why the
    // buffers below are sized with a minimum of one word.
    const uint32_t words = harness_texel_bytes(test.Format) / 4;
    DeviceTexture image;
    image.Handle = Handle;
    image.CbufSlot = test.CbufSlot;
    image.Type = test.Type;
    image.Component = test.Component;
    image.Format = TextureFormat::R32Uint;
    // The pixel data starts empty and is appended texel by texel in the loop below, layer after
    // layer.
    image.Image = {test.Kind, test.Format, 4, 4, 1, test.Layers, 1, {}};
    std::vector<Words> before(Texels * test.Layers);
    for (size_t texel = 0; texel < before.size(); texel++) {
        before[texel] = test.Initial(int(texel));
        // A copy is padded for the upload, so before keeps exactly the words that Initial gave and
        // the models see those.
        Words initial = before[texel];
        initial.resize(std::max<size_t>(words, 1));
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(initial.data());
        // Only the texel's own bytes are appended. For R8Uint that is the first byte of the word,
        // the low one on a little-endian host, so 16 texels take 16 bytes.
        image.Image.data.insert(image.Image.data.end(), bytes,
                                bytes + harness_texel_bytes(test.Format));
    }
    DeviceResources resources;
    resources.Images.push_back(image);
    DeviceRows rows;
    for (int row = 0; row < Texels; row++)
        rows.Add(test.Inputs(row));
    // The 4 is the number of input words per row. It fixes where the outputs begin in each row,
    // which the comparison below relies on.
    ASSERT_TRUE(RunRowsOnDevice(test.Instruction, 4, test.Outputs, rows, resources));

    // The image was copied into resources, so the contents after the run are read from there and
    // not from the local image.
    const std::vector<uint8_t> &after = resources.Images[0].Image.data;
    const size_t texelBytes = harness_texel_bytes(test.Format);
    for (int row = 0; row < Texels; row++) {
        const uint32_t *in = rows.Row(row);
        // Texels are numbered through all layers. Row 5 of a two-layer image is in layer 1, so its
        // texel is 1 * 16 + 5 = 21; with one layer it is texel 5.
        const size_t texel = LayerOf(row, test.Layers) * Texels + size_t(row);
        const Words returned = test.Returned(in, before[texel]);
        for (size_t j = 0; j < returned.size(); j++)
            EXPECT_EQ(in[4 + j], returned[j]) << "row " << row << ", output " << j;
        Words expected = test.After(in, before[texel]);
        // The words start as zero, so a texel shorter than a word compares as its value with clear
        // upper bits.
        Words left(std::max<size_t>(words, 1));
        memcpy(left.data(), after.data() + texel * texelBytes, texelBytes);
        expected.resize(left.size());
        if (texelBytes < 4)
            left[0] &= (1u << (8 * texelBytes)) - 1;
        EXPECT_EQ(left, expected) << "texel " << row;
    }
}

// The After model of loads: the texel must hold what it held before the run.
Words Unchanged(const uint32_t *, const Words &before)
{
    return before;
}

// The Returned model of instructions without a result; being empty, it makes the output comparison
// loop run zero times.
Words Nothing(const uint32_t *, const Words &)
{
    return {};
}

// A distinct value per texel and component.
Words Distinct(int texel, int components)
{
    // The component sits in the upper half and the texel in the lower: texel 3, component 1 gives
    // 0x20333. Even texel 31 adds only 0x210F, so the halves never overlap and a wrong value shows
    // which texel and component it came from.
    Words words;
    for (int c = 0; c < components; c++)
        words.push_back(0x10000u * uint32_t(c + 1) + 0x111u * uint32_t(texel));
    return words;
}

// Row 6 gives x = 2, y = 1 and the operands 0x5012 and 0x9FE2. The two operands differ in every
// row, so swapped source registers are noticed.
Words Coordinates(int row)
{
    return {uint32_t(row % 4), uint32_t(row / 4), 0x5000u + 3u * uint32_t(row),
            0xA000u - 5u * uint32_t(row)};
}

// Loads expect the old texel in R8 up and an unchanged image; stores return nothing and expect R2
// up in the texel. Except in the byte-addressed and array cases, the inputs are plain Coordinates.
std::vector<SurfaceCase> LoadAndStoreCases()
{
    const auto D = HarnessImageKind::Image2D;
    const SamplerType T2 = SamplerType::Texture2D;
    auto rgba = [](int texel) { return Distinct(texel, 4); };
    auto single = [](int texel) { return Distinct(texel, 1); };
    std::vector<SurfaceCase> cases;
    cases.push_back({"SULD.P with mask 0xF reads all four components",
                     "SULD.Bits(33,3)=3.Bits(20,4)=15" + HandleField + " R8, PT, R0",
                     D,
                     HarnessFormat::Rgba32Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     rgba,
                     Coordinates,
                     {8, 9, 10, 11},
                     [](const uint32_t *, const Words &b) { return b; },
                     Unchanged});
    // Mask 10 is binary 1010, which selects components 1 and 3. They arrive packed in R8 and R9,
    // with no gap for the components left out.
    cases.push_back({"SULD.P with mask 0xA reads g and a",
                     "SULD.Bits(33,3)=3.Bits(20,4)=10" + HandleField + " R8, PT, R0",
                     D,
                     HarnessFormat::Rgba32Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     rgba,
                     Coordinates,
                     {8, 9},
                     [](const uint32_t *, const Words &b) { return Words{b[1], b[3]}; },
                     Unchanged});
    cases.push_back({"SULD.D.32 with byte addressing",
                     "SULD.D.Bits(33,3)=3.Bits(20,3)=4.Bits(23,1)=1" + HandleField + " R8, PT, R0",
                     D,
                     HarnessFormat::R32Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     single,
                     [](int row) {
                         // An R32Uint texel is 4 bytes wide, so x is given as a byte offset: row 6
                         // has x = 2 and passes 8. y still counts rows of texels.
                         Words in = Coordinates(row);
                         in[0] *= 4;
                         return in;
                     },
                     {8},
                     [](const uint32_t *, const Words &b) { return b; },
                     Unchanged});
    // The initial bytes run from 0x80 to 0xE9, so the top bit is set in each one. A sign-extending
    // load of texel 0 would return 0xFFFFFF80 instead of 0x80.
    cases.push_back({"SULD.D.U8 zero-extends the byte",
                     "SULD.D.Bits(33,3)=3.Bits(20,3)=0" + HandleField + " R8, PT, R0",
                     D,
                     HarnessFormat::R8Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     [](int texel) { return Words{0x80u + 7u * uint32_t(texel)}; },
                     Coordinates,
                     {8},
                     [](const uint32_t *, const Words &b) { return Words{b[0] & 0xFF}; },
                     [](const uint32_t *, const Words &b) { return Words{b[0] & 0xFF}; }});
    cases.push_back({"SULD.D.64 on a 2D array reads the layer after y",
                     "SULD.D.Bits(33,3)=4.Bits(20,3)=5" + HandleField + " R8, PT, R0",
                     HarnessImageKind::Array2D,
                     HarnessFormat::Rg32Uint,
                     AttributeType::Uint,
                     T2 | SamplerType::Array,
                     2,
                     [](int texel) { return Distinct(texel, 2); },
                     [](int row) {
                         Words in = Coordinates(row);
                         // The layer goes into R2, right after x and y, and must come from the
                         // same LayerOf that ExpectSurface uses to find the texel. Row 5 reads
                         // texel 21 and expects 0x11665 and 0x21665; layer 0 would give 0x10555
                         // first.
                         in[2] = LayerOf(row, 2);
                         return in;
                     },
                     {8, 9},
                     [](const uint32_t *, const Words &b) { return b; },
                     Unchanged});
    cases.push_back({"SULD.D.128 reads four words",
                     "SULD.D.Bits(33,3)=3.Bits(20,3)=6" + HandleField + " R8, PT, R0",
                     D,
                     HarnessFormat::Rgba32Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     rgba,
                     Coordinates,
                     {8, 9, 10, 11},
                     [](const uint32_t *, const Words &b) { return b; },
                     Unchanged});
    // The sources are packed: R2 goes to r and R3 to b, the components of mask binary 0101. The
    // components outside the mask are expected to become 0, not to keep their old values, which
    // were nonzero.
    cases.push_back({"SUST.P with mask 0x5 writes r and b",
                     "SUST.Bits(33,3)=3.Bits(20,4)=5" + HandleField + " R2, R0",
                     D,
                     HarnessFormat::Rgba32Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     rgba,
                     Coordinates,
                     {},
                     Nothing,
                     [](const uint32_t *in, const Words &) { return Words{in[2], 0, in[3], 0}; }});
    cases.push_back({"SUST.D.32 with byte addressing",
                     "SUST.D.Bits(33,3)=3.Bits(20,3)=4.Bits(23,1)=1" + HandleField + " R2, R0",
                     D,
                     HarnessFormat::R32Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     single,
                     [](int row) {
                         Words in = Coordinates(row);
                         // x is a byte offset here as in the byte-addressed load, while the stored
                         // word still comes from R2.
                         in[0] *= 4;
                         return in;
                     },
                     {},
                     Nothing,
                     [](const uint32_t *in, const Words &) { return Words{in[2]}; }});
    cases.push_back({"SUST.D.64 writes two words",
                     "SUST.D.Bits(33,3)=3.Bits(20,3)=5" + HandleField + " R2, R0",
                     D,
                     HarnessFormat::Rg32Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     [](int texel) { return Distinct(texel, 2); },
                     Coordinates,
                     {},
                     Nothing,
                     [](const uint32_t *in, const Words &) { return Words{in[2], in[3]}; }});
    return cases;
}

TEST(SurfaceDeviceRunThreads, LoadsAndStoresReachTheTexelOfTheCoordinates)
{
    for (const SurfaceCase &test : LoadAndStoreCases())
        ExpectSurface(test);
}

// A 32-bit atomic of the table: its operation code and its model.
struct AtomicModel {
    const char *Name;
    // Goes into the operation field of both SUATOM and SURED. Signed and unsigned minimum share
    // code 1, and the maximum shares code 2; Signed tells them apart.
    int Code;
    // Selects the size field value 1 instead of 0, together with a signed image format and
    // component type.
    bool Signed;
    std::function<uint32_t(uint32_t old, uint32_t value)> Apply;
};

// EXCH has to stay last: AtomicCases builds a SURED case for every entry and then drops the final
// one, because code 8 does not fit in SURED's three bits. The INC and DEC models ignore the
// operand, and unsigned arithmetic wraps modulo 2 to the 32.
const AtomicModel AtomicModels[] = {
    {"ADD", 0, false, [](uint32_t a, uint32_t b) { return a + b; }},
    {"MIN.U32", 1, false, [](uint32_t a, uint32_t b) { return std::min(a, b); }},
    {"MAX.U32", 2, false, [](uint32_t a, uint32_t b) { return std::max(a, b); }},
    {"MIN.S32", 1, true,
     [](uint32_t a, uint32_t b) { return uint32_t(std::min(int32_t(a), int32_t(b))); }},
    {"MAX.S32", 2, true,
     [](uint32_t a, uint32_t b) { return uint32_t(std::max(int32_t(a), int32_t(b))); }},
    {"INC", 3, false, [](uint32_t a, uint32_t) { return a + 1; }},
    {"DEC", 4, false, [](uint32_t a, uint32_t) { return a - 1; }},
    {"AND", 5, false, [](uint32_t a, uint32_t b) { return a & b; }},
    {"OR", 6, false, [](uint32_t a, uint32_t b) { return a | b; }},
    {"XOR", 7, false, [](uint32_t a, uint32_t b) { return a ^ b; }},
    {"EXCH", 8, false, [](uint32_t, uint32_t b) { return b; }},
};

// Texels and operands on both sides of each other and of zero.
Words AtomicTexel(int texel)
{
    // The unsigned subtraction wraps below zero for some texels: texel 1 is 0x3331 - 0x8000 =
    // 0xFFFFB331, negative when read as signed, while texel 3 is 0x9993.
    return {uint32_t(texel * 0x3331) - 0x8000u * uint32_t(texel % 3)};
}

Words AtomicInputs(int row)
{
    Words in = Coordinates(row);
    // Odd rows have the top bit flipped, which separates the signed from the unsigned comparisons.
    // Row 3 has the operand 0x800062FD against texel 0x9993, so MIN.U32 keeps 0x9993 and MIN.S32
    // stores 0x800062FD.
    in[2] = uint32_t(0x9999 - row * 0x1234) ^ (row % 2 ? 0x80000000u : 0u);
    return in;
}

std::vector<SurfaceCase> AtomicCases()
{
    std::vector<SurfaceCase> cases;
    for (const AtomicModel &model : AtomicModels) {
        const std::string code = std::to_string(model.Code);
        const HarnessFormat format = model.Signed ? HarnessFormat::R32Sint : HarnessFormat::R32Uint;
        const AttributeType component = model.Signed ? AttributeType::Sint : AttributeType::Uint;
        const std::string size = model.Signed ? "1" : "0";
        auto apply = model.Apply;
        // SUATOM returns the texel's value from before the operation in R8, while the image
        // receives the model's result.
        cases.push_back(
            {model.Name,
             "SUATOM.Bits(33,3)=3.Bits(29,4)=" + code + ".Bits(51,3)=" + size + HandleField +
                 " R8, R0, R2",
             HarnessImageKind::Image2D,
             format,
             component,
             SamplerType::Texture2D,
             1,
             AtomicTexel,
             AtomicInputs,
             {8},
             [](const uint32_t *, const Words &b) { return b; },
             [apply](const uint32_t *in, const Words &b) { return Words{apply(b[0], in[2])}; }});
        // SURED applies the same model but has no result register, so only the texel is checked.
        // Its operation and size fields sit at other bit positions than those of SUATOM.
        cases.push_back(
            {model.Name,
             "SURED.Bits(33,3)=3.Bits(24,3)=" + code + ".Bits(20,3)=" + size + HandleField +
                 " R2, R0",
             HarnessImageKind::Image2D,
             format,
             component,
             SamplerType::Texture2D,
             1,
             AtomicTexel,
             AtomicInputs,
             {},
             Nothing,
             [apply](const uint32_t *in, const Words &b) { return Words{apply(b[0], in[2])}; }});
    }
    // SURED has a 3-bit operation: no exchange.
    cases.pop_back();
    // The compare value is in R2 and the new value in R3, the register after it. The old texel is
    // returned whether or not the swap happens.
    cases.push_back(
        {"CAS swaps where the texel equals the compare value",
         "SUATOM.CAS.Bits(33,3)=3.Bits(51,3)=0" + HandleField + " R8, PT, R0, R2",
         HarnessImageKind::Image2D,
         HarnessFormat::R32Uint,
         AttributeType::Uint,
         SamplerType::Texture2D,
         1,
         AtomicTexel,
         [](int row) {
             Words in = Coordinates(row);
             // Odd rows compare against their own texel and swap; row 3 replaces 0x9993 with
             // 0x9FF1. Even rows use 0x7777, which no even texel holds, so they stay as they were.
             in[2] = row % 2 ? AtomicTexel(row)[0] : 0x7777u;
             return in;
         },
         {8},
         [](const uint32_t *, const Words &b) { return b; },
         [](const uint32_t *in, const Words &b) { return Words{b[0] == in[2] ? in[3] : b[0]}; }});
    return cases;
}

TEST(SurfaceDeviceRunThreads, AtomicsAndReductionsApplyTheirOperation)
{
    for (const SurfaceCase &test : AtomicCases())
        ExpectSurface(test);
}

// The bindless forms with the handle register R5, loaded from word 8 of constant buffer 2.
std::vector<SurfaceCase> BindlessCases()
{
    // Byte offset 0x20 is word 8, the same number as Handle. R5 lies outside both the row inputs
    // in R0 to R3 and the results from R8, so loading it disturbs neither.
    const std::string load = "MOV R5, c[2][0x20]\n";
    const auto D = HarnessImageKind::Image2D;
    const SamplerType T2 = SamplerType::Texture2D;
    std::vector<SurfaceCase> cases;
    // The bindless texts name R5 as their last operand instead of using HandleField, and the final
    // 2 of each case sets CbufSlot. Mask 7 selects the first three components, so R11 is not
    // captured.
    cases.push_back({"SULD.B.P with mask 0x7",
                     load + "SULD.B.Bits(33,3)=3.Bits(20,4)=7 R8, PT, R0, R5",
                     D,
                     HarnessFormat::Rgba32Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     [](int texel) { return Distinct(texel, 4); },
                     Coordinates,
                     {8, 9, 10},
                     [](const uint32_t *, const Words &b) { return Words{b[0], b[1], b[2]}; },
                     Unchanged,
                     2});
    cases.push_back({"SUST.D.B of 32 bits",
                     load + "SUST.D.B.Bits(33,3)=3.Bits(20,3)=4 R2, R0, R5",
                     D,
                     HarnessFormat::R32Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     [](int texel) { return Distinct(texel, 1); },
                     Coordinates,
                     {},
                     Nothing,
                     [](const uint32_t *in, const Words &) { return Words{in[2]}; },
                     2});
    // The size field is at bit 36 here and not at bit 51 as in the bound form, where the 13-bit
    // handle starts at bit 36. Row 3 leaves 0x9993 + 0x800062FD = 0x8000FC90 in its texel.
    cases.push_back({"SUATOM.B.ADD",
                     load + "SUATOM.B.Bits(33,3)=3.Bits(29,4)=0.Bits(36,3)=0 R8, R0, R2, R5",
                     D,
                     HarnessFormat::R32Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     AtomicTexel,
                     AtomicInputs,
                     {8},
                     [](const uint32_t *, const Words &b) { return b; },
                     [](const uint32_t *in, const Words &b) { return Words{b[0] + in[2]}; },
                     2});
    // Operation 6 is OR, as in AtomicModels. Row 3 leaves 0x9993 | 0x800062FD = 0x8000FBFF.
    cases.push_back({"SURED.B.OR",
                     load + "SURED.B.Bits(33,3)=3.Bits(24,3)=6.Bits(20,3)=0 R2, R0, R5",
                     D,
                     HarnessFormat::R32Uint,
                     AttributeType::Uint,
                     T2,
                     1,
                     AtomicTexel,
                     AtomicInputs,
                     {},
                     Nothing,
                     [](const uint32_t *in, const Words &b) { return Words{b[0] | in[2]}; },
                     2});
    return cases;
}

TEST(SurfaceDeviceRunThreads, BindlessHandlesFromConstantBuffer2ReachTheirImage)
{
    for (const SurfaceCase &test : BindlessCases())
        ExpectSurface(test);
}

} // namespace
