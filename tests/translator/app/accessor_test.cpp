// The GPU accessor of a job: answers from the job, defaults with notes where the job has none,
// the queried slots and the binding counter.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "app/Accessor.h"

using namespace Corvane::Graphics::Shader;
using Accessor = DwakXlate::Accessor;

// An accessor over no code for the job text.
struct JobAccessor {
    // The code defaults to no bytes, so tests that only look at job answers pass just the JSON
    // text. Text that does not parse fails here, before any query runs.
    explicit JobAccessor(const std::string &text, std::vector<uint8_t> code = {})
        : job(JsonDocument::Parse(text)), accessor(std::move(code), job)
    {
    }
    // Must stay declared before the accessor: members are initialised in declaration order, and
    // the accessor's constructor is handed this parsed job.
    Json job;
    Accessor accessor;
};

// Handles by byte offset in the texture constant buffer.
static int HandleAt(int byte)
{
    // A handle counts 4-byte words, so byte 360 is handle 90 and byte 368 is handle 92.
    return byte / 4;
}

// Texture slots start at handle 90 and take two handles each, so handle 92 is slot 1 and 344 is
// slot (344 - 90) / 2 = 127, the last one. Odd steps, handles below 90 and slot 128 (handle 346)
// give -1.
TEST(XlateAccessor, TexSlotOfHandles)
{
    // The last rows cover the constant buffer and the extra bits. Buffers 2 and -1 are accepted
    // and 3 is not; 0x10002 still counts as buffer 2, and bit 0x4000 of a handle does not change
    // its slot.
    struct Case {
        int handle;
        int cbufSlot;
        int slot;
    } cases[] = {
        {90, 2, 0},       {91, 2, -1},         {92, 2, 1},      {344, 2, 127},
        {346, 2, -1},     {89, 2, -1},         {90, -1, 0},     {90, 3, -1},
        {90, 0x10002, 0}, {90 | 0x4000, 2, 0}, {0x3FFF, 2, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Accessor::TexSlot(c.handle, c.cbufSlot), c.slot)
            << c.handle << " in " << c.cbufSlot;
}

// The kind is looked up in "tex" first and in "img" only when "tex" yields none: slot 13 is in
// both and stays a cube, while slots 12 and 14 get their kind from "img".
TEST(XlateAccessor, SamplerTypesFromTheJob)
{
    // Names are matched with case, so "CUBE" is an unknown kind. Unknown kinds become Texture2D,
    // and a "_depth" ending is removed before matching, leaving "3d_depth" unknown for slot 11.
    JobAccessor a(R"({"tex": {"0": "cube_depth", "1": {"type": "2darray"}, "2": "2d", "3": "CUBE",
                      "4": "1d", "5": "buffer", "6": "3d", "7": "2dms", "8": "1darray",
                      "9": "2dmsarray", "10": "cubearray_depth", "11": "3d_depth_depth",
                      "12": {"fmt": "R32Uint"}, "13": "cube"},
                      "img": {"12": "3d", "14": "1d", "13": "3d"}})");
    struct Case {
        int slot;
        SamplerType type;
    } cases[] = {
        {0, SamplerType::TextureCube},
        {1, SamplerType::Texture2D | SamplerType::Array},
        {2, SamplerType::Texture2D},
        {3, SamplerType::Texture2D},
        {4, SamplerType::Texture1D},
        {5, SamplerType::TextureBuffer},
        {6, SamplerType::Texture3D},
        {7, SamplerType::Texture2D | SamplerType::Multisample},
        {8, SamplerType::Texture1D | SamplerType::Array},
        {9, SamplerType::Texture2D | SamplerType::Multisample | SamplerType::Array},
        {10, SamplerType::TextureCube | SamplerType::Array},
        {11, SamplerType::Texture2D}, // only one "_depth" comes off
        {12, SamplerType::Texture3D}, // an object without "type" finds nothing in "tex"
        {13, SamplerType::TextureCube},
        {14, SamplerType::Texture1D}, // missing from "tex", present in "img"
    };
    // Slot 3, for example, sits at byte 360 + 24 = 384, which is handle 96.
    for (const Case &c : cases)
        EXPECT_EQ(a.accessor.QuerySamplerType(HandleAt(360 + 8 * c.slot), 2), c.type) << c.slot;
    // An unknown kind still counts as an answer from the job, so even slots 3 and 11 leave no
    // note.
    EXPECT_TRUE(a.accessor.Notes().empty());
}

TEST(XlateAccessor, MissingSamplerTypesAnswerTexture2DWithANoteEach)
{
    // Neither entry gives a kind: the object has no "type", and an "img" that is a string rather
    // than an object is treated as having no entries instead of failing.
    JobAccessor a(R"({"tex": {"3": {"kind": "cube"}}, "img": "all 2d"})");
    // Handle 96 is slot (96 - 90) / 2 = 3. Asking twice shows that these notes are not merged,
    // unlike the ones for constant buffer reads past the end.
    EXPECT_EQ(a.accessor.QuerySamplerType(96, 2), SamplerType::Texture2D);
    EXPECT_EQ(a.accessor.QuerySamplerType(96, 2), SamplerType::Texture2D);
    EXPECT_EQ(a.accessor.QuerySamplerType(90, -1), SamplerType::Texture2D);
    EXPECT_EQ(a.accessor.QuerySamplerType(0xABC, 5), SamplerType::Texture2D);
    // The whole text is compared, so any change of wording breaks this. Handles are printed in
    // uppercase hex without a prefix (96 is 60, 90 is 5A), while buffer and slot are decimal.
    EXPECT_EQ(a.accessor.Notes(), (std::vector<std::string>{
                                      "贴图句柄 60（常量段 2，槽 3）无 PC 类型，按 2D",
                                      "贴图句柄 60（常量段 2，槽 3）无 PC 类型，按 2D",
                                      "贴图句柄 5A（常量段 -1，槽 0）无 PC 类型，按 2D",
                                      "贴图句柄 ABC（常量段 5，槽 -1）无 PC 类型，按 2D",
                                  }));
    // Slots are listed once, ascending; a handle without a slot is not listed.
    EXPECT_EQ(a.accessor.QueriedTextureSlots(), (std::set<int>{0, 3}));
    EXPECT_TRUE(a.accessor.QueriedImageSlots().empty());
}

// A missing kind falls back to 2D, but an entry that is present with the wrong JSON type throws.
// This holds for the entry itself, for its "type" and for entries of "img".
TEST(XlateAccessor, KindEntriesOfAnotherFormFailTheJob)
{
    for (const char *job :
         {R"({"tex": {"0": 5}})", R"({"tex": {"0": {"type": 3}}})", R"({"img": {"0": ["2d"]}})"}) {
        JobAccessor a(job);
        EXPECT_THROW(a.accessor.QuerySamplerType(90, 2), FormatException) << job;
    }
    // The loop above already requires the throw for this same job, so this part only checks the
    // message, which names the path of the entry and its value.
    JobAccessor a(R"({"tex": {"0": 5}})");
    try {
        a.accessor.QuerySamplerType(90, 2);
    } catch (const FormatException &error) {
        EXPECT_STREQ(error.what(),
                     "The value of \"tex.0\" must be a texture kind or an object, not 5.");
    }
}

// A format comes only from a string "fmt" of an "img" object. Its name is matched without regard
// to case, and a string of digits such as "35" is taken as the number of the format.
TEST(XlateAccessor, ImageFormats)
{
    JobAccessor a(R"({"img": {"1": {"fmt": "r32uint"}, "2": {"fmt": "NoSuchFormat"},
                      "3": "2d", "4": {"type": "2d"}, "5": {"fmt": "35"}, "6": {"fmt": 11}}})");
    // A note marks a missing format, not an unknown one: "NoSuchFormat" falls back to
    // R8G8B8A8Unorm silently, while a plain string, an object without "fmt", a numeric "fmt" and
    // an absent slot are all noted.
    struct Case {
        int slot;
        TextureFormat format;
        bool noted;
    } cases[] = {
        {1, TextureFormat::R32Uint, false},          {2, TextureFormat::R8G8B8A8Unorm, false},
        {3, TextureFormat::R8G8B8A8Unorm, true},     {4, TextureFormat::R8G8B8A8Unorm, true},
        {5, TextureFormat::R32G32B32A32Uint, false}, {6, TextureFormat::R8G8B8A8Unorm, true},
        {7, TextureFormat::R8G8B8A8Unorm, true},
    };
    for (const Case &c : cases) {
        // Notes pile up over the loop, so each case compares against the count taken just before
        // its own query.
        size_t notes = a.accessor.Notes().size();
        EXPECT_EQ(a.accessor.QueryTextureFormat(HandleAt(360 + 8 * c.slot), 2), c.format) << c.slot;
        EXPECT_EQ(a.accessor.Notes().size(), notes + (c.noted ? 1 : 0)) << c.slot;
    }
    // The first noted case is slot 3, whose handle is 90 + 2 * 3 = 96, or 60 in hex.
    EXPECT_EQ(a.accessor.Notes()[0], "图像句柄 60 槽 3 无 PC 格式，按 R8G8B8A8Unorm");
    // Slots are recorded whether or not the job had a format, and image queries leave the texture
    // set untouched.
    EXPECT_EQ(a.accessor.QueriedImageSlots(), (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(a.accessor.QueriedTextureSlots().empty());
    // Buffer 4 gives the handle no slot, yet the query still answers with the default and notes
    // slot -1.
    EXPECT_EQ(a.accessor.QueryTextureFormat(90, 4), TextureFormat::R8G8B8A8Unorm);
    EXPECT_EQ(a.accessor.Notes().back(), "图像句柄 5A 槽 -1 无 PC 格式，按 R8G8B8A8Unorm");
}

// Component types use a wider layout than TexSlot. Bytes from 32 and from 360 read "texint", bytes
// from 288 read "imgint", and each slot takes 8 bytes.
TEST(XlateAccessor, TextureComponentTypes)
{
    JobAccessor a(R"({"texint": {"0": "sint", "1": "uint", "127": "uint", "2": "float"},
                      "imgint": {"0": "uint", "8": "sint"}})");
    // Byte 40 is (40 - 32) / 8 = slot 1 of "texint", and byte 352 is (352 - 288) / 8 = slot 8 of
    // "imgint", just before the textures at 360. Byte 364 rounds down to slot 0, though TexSlot
    // rejects its odd handle 91. Byte 28, slot 128 at byte 1384 and buffer 3 give Float.
    struct Case {
        int byte;
        int cbufSlot;
        AttributeType type;
    } cases[] = {
        {360, 2, AttributeType::Sint},
        {368, 2, AttributeType::Uint},
        {364, 2, AttributeType::Sint},
        {376, -1, AttributeType::Float},
        {360 + 8 * 127, 2, AttributeType::Uint},
        {1384, 2, AttributeType::Float},
        {32, 2, AttributeType::Sint},
        {40, 2, AttributeType::Uint},
        {28, 2, AttributeType::Float},
        {288, 2, AttributeType::Uint},
        {288 + 64, 2, AttributeType::Sint},
        {360, 3, AttributeType::Float},
        {360, -1, AttributeType::Sint},
    };
    for (const Case &c : cases)
        EXPECT_EQ(a.accessor.QueryTextureComponentType(HandleAt(c.byte), c.cbufSlot), c.type)
            << c.byte;
    // A Float default is silent here, and these queries do not add to the queried slots.
    EXPECT_TRUE(a.accessor.Notes().empty());
    EXPECT_TRUE(a.accessor.QueriedTextureSlots().empty());

    JobAccessor wrong(R"({"texint": ["sint"], "imgint": {"0": 1}})");
    // Handle 90 reads "texint", which is an array instead of an object; handle 72 is byte 288 and
    // reads the numeric entry of "imgint". Both forms throw rather than give Float.
    EXPECT_THROW(wrong.accessor.QueryTextureComponentType(90, 2), FormatException);
    EXPECT_THROW(wrong.accessor.QueryTextureComponentType(72, 2), FormatException);
}

TEST(XlateAccessor, ConstantBuffer1Reads)
{
    // The hex text holds the bytes in memory order and reads are little-endian, so 01 02 03 04
    // reads as 0x04030201. Offsets need no alignment.
    JobAccessor a(R"({"c1": "0102030405060708"})");
    EXPECT_EQ(a.accessor.ConstantBuffer1Read(0), 0x04030201u);
    EXPECT_EQ(a.accessor.ConstantBuffer1Read(4), 0x08070605u);
    EXPECT_EQ(a.accessor.ConstantBuffer1Read(1), 0x05040302u);
    EXPECT_TRUE(a.accessor.Notes().empty());
    // Reads that do not fit return 0. Offset 5 would need bytes 5 to 8 of an 8-byte buffer, and
    // 0x7FFFFFFF checks that adding the read size to the offset cannot wrap into range.
    EXPECT_EQ(a.accessor.ConstantBuffer1Read(-4), 0u);
    EXPECT_EQ(a.accessor.ConstantBuffer1Read(5), 0u);
    EXPECT_EQ(a.accessor.ConstantBuffer1Read(0x7FFFFFFF), 0u);
    // Every read past the data is counted in the one note of the first.
    EXPECT_EQ(a.accessor.Notes(),
              (std::vector<std::string>{"c1 读越界 +FFFFFFFC（c1 长 8） 共 3 次"}));
    JobAccessor none("{}");
    EXPECT_EQ(none.accessor.ConstantBuffer1Read(0), 0u);
    // A single bad read carries no count; the count is added to the note from a repeat on.
    EXPECT_EQ(none.accessor.Notes(), (std::vector<std::string>{"c1 读越界 +0（c1 长 0）"}));
    JobAccessor mixedCase(R"({"c1": "aBcDeF01"})");
    EXPECT_EQ(mixedCase.accessor.ConstantBuffer1Read(0), 0x01EFCDABu);
}

// The words a view shows, copied out to compare.
static std::vector<uint64_t> Words(CodeView code)
{
    std::vector<uint64_t> words;
    for (size_t i = 0; i < code.WordCount(); i++)
        words.push_back(code.Word(i));
    return words;
}

TEST(XlateAccessor, CodeWords)
{
    // Twenty bytes make two whole words and four left over, with each byte holding its index plus
    // one so that a wrong start or byte order shows.
    std::vector<uint8_t> code(20);
    for (size_t i = 0; i < code.size(); i++)
        code[i] = static_cast<uint8_t>(i + 1);
    JobAccessor a("{}", code);
    // Only whole words are shown, so bytes 16 to 19 are dropped, and a second argument of 80
    // neither pads the view nor fails.
    EXPECT_EQ(Words(a.accessor.GetCode(0, 80)),
              (std::vector<uint64_t>{0x0807060504030201ull, 0x100F0E0D0C0B0A09ull}));
    EXPECT_EQ(Words(a.accessor.GetCode(8, 0)), (std::vector<uint64_t>{0x100F0E0D0C0B0A09ull}));
    // The start need not be a multiple of 8. From 12 exactly one word remains; from 13 only 7
    // bytes do, so the view is empty.
    EXPECT_EQ(Words(a.accessor.GetCode(12, 0)), (std::vector<uint64_t>{0x14131211100F0E0Dull}));
    EXPECT_TRUE(a.accessor.GetCode(13, 0).Empty());
    // Starting right at the end is allowed and empty; one byte further throws.
    EXPECT_TRUE(a.accessor.GetCode(20, 0).Empty());
    EXPECT_THROW(a.accessor.GetCode(21, 0), ArgumentOutOfRangeException);
}

TEST(XlateAccessor, ComputeAndHostAnswers)
{
    JobAccessor defaults("{}");
    // Reading through a const reference also keeps these queries const, since the test would not
    // compile otherwise.
    const Accessor &d = defaults.accessor;
    EXPECT_EQ(d.Local(0), 1);
    EXPECT_EQ(d.Local(1), 1);
    EXPECT_EQ(d.Local(2), 1);
    EXPECT_THROW(d.Local(3), ArgumentOutOfRangeException);
    EXPECT_EQ(d.QueryComputeSharedMemorySize(), 0);
    EXPECT_TRUE(d.QueryHostSupportsShaderFloat64());
    EXPECT_EQ(d.QueryHostGatherBiasPrecision(), 0);
    EXPECT_FALSE(d.QueryHostReducedPrecision());
    EXPECT_FALSE(d.QueryHasUnalignedStorageBuffer());
    EXPECT_EQ(d.QueryHostStorageBufferOffsetAlignment(), 16);
    EXPECT_EQ(d.QueryHostSubgroupSize(), 32);
    EXPECT_FALSE(d.QueryTransformFeedbackEnabled());
    EXPECT_TRUE(d.QueryTransformFeedbackVaryingLocations(0).empty());
    EXPECT_EQ(d.QueryTransformFeedbackStride(0), 0);

    // "softfloat64" is inverted: true means the host lacks 64-bit floats. "local" gives only one
    // size, so the other two axes keep 1.
    JobAccessor set(R"({"local": [64], "shared": 8192, "softfloat64": true, "gather_bias": 8,
                        "reduced": true, "sbuf_align": 64, "subgroup": 64,
                        "xfb": {"words": [5, 300, -1], "stride": 48}})");
    const Accessor &s = set.accessor;
    EXPECT_EQ(s.Local(0), 64);
    EXPECT_EQ(s.Local(1), 1);
    EXPECT_EQ(s.Local(2), 1);
    EXPECT_EQ(s.QueryComputeSharedMemorySize(), 8192);
    EXPECT_FALSE(s.QueryHostSupportsShaderFloat64());
    EXPECT_EQ(s.QueryHostGatherBiasPrecision(), 8);
    EXPECT_TRUE(s.QueryHostReducedPrecision());
    EXPECT_TRUE(s.QueryHasUnalignedStorageBuffer());
    EXPECT_EQ(s.QueryHostStorageBufferOffsetAlignment(), 64);
    EXPECT_EQ(s.QueryHostSubgroupSize(), 64);
    EXPECT_TRUE(s.QueryTransformFeedbackEnabled());
    // Each word is cut to its low byte: 300 becomes 300 - 256 = 44 and -1 becomes 255.
    EXPECT_EQ(s.QueryTransformFeedbackVaryingLocations(0), (std::vector<uint8_t>{5, 44, 255}));
    EXPECT_EQ(s.QueryTransformFeedbackStride(0), 48);
    // "xfb" describes buffer 0 alone; another index answers as if nothing were set, even with
    // transform feedback enabled.
    EXPECT_TRUE(s.QueryTransformFeedbackVaryingLocations(1).empty());
    EXPECT_EQ(s.QueryTransformFeedbackStride(1), 0);

    // Values of the wrong type are ignored here instead of throwing: a bare number is no size
    // list, and the string "yes" does not count as true.
    JobAccessor notArray(R"({"local": 64, "softfloat64": "yes"})");
    EXPECT_EQ(notArray.accessor.Local(0), 1);
    EXPECT_TRUE(notArray.accessor.QueryHostSupportsShaderFloat64());
}

TEST(XlateAccessor, GraphicsState)
{
    JobAccessor defaults("{}");
    GpuGraphicsState d = defaults.accessor.QueryGraphicsState();
    EXPECT_FALSE(d.ForceEarlyFragmentTests);
    EXPECT_EQ(d.Topology, InputTopology::Triangles);
    EXPECT_FALSE(d.TessClockwise);
    EXPECT_EQ(d.TessPatchType, TessPatchType::Triangles);
    EXPECT_EQ(d.TessSpacing, TessSpacing::EqualSpacing);
    EXPECT_FALSE(d.AlphaToCoverageEnable);
    EXPECT_FALSE(d.AlphaToCoverageDitherEnable);
    EXPECT_FALSE(d.ViewportTransformDisable);
    EXPECT_FALSE(d.VertexEpilogueFlag);
    EXPECT_FALSE(d.UnusedFlag);
    EXPECT_EQ(d.UnusedValue, 1.0f);
    EXPECT_EQ(d.AlphaTestCompare, 8);
    EXPECT_EQ(d.AlphaTestReference, 0.0f);
    for (AttributeType type : d.AttributeTypes)
        EXPECT_EQ(type, AttributeType::Float);
    EXPECT_FALSE(d.UnusedAttributeFlag);
    for (AttributeType type : d.FragmentOutputTypes)
        EXPECT_EQ(type, AttributeType::Float);
    EXPECT_FALSE(d.DualSourceBlend);
    EXPECT_FALSE(d.FlipFragCoordY);
    EXPECT_TRUE(d.FragCoordOriginUpperLeft);
    EXPECT_FALSE(d.HalvePrimitiveId);

    // "a2c_dither" alone turns on both alpha-to-coverage flags. An unknown type name such as
    // "snorm", or a null, leaves the attribute at Float without failing.
    JobAccessor set(R"({"early_fragment_tests": true, "a2c_dither": true,
                        "attr": {"0": "sint", "31": "uint", "5": "snorm", "6": null},
                        "fout": {"7": "uint", "0": "sint"}})");
    GpuGraphicsState s = set.accessor.QueryGraphicsState();
    EXPECT_TRUE(s.ForceEarlyFragmentTests);
    EXPECT_TRUE(s.AlphaToCoverageEnable);
    EXPECT_TRUE(s.AlphaToCoverageDitherEnable);
    EXPECT_EQ(s.AttributeTypes[0], AttributeType::Sint);
    EXPECT_EQ(s.AttributeTypes[31], AttributeType::Uint);
    EXPECT_EQ(s.AttributeTypes[5], AttributeType::Float);
    EXPECT_EQ(s.FragmentOutputTypes[0], AttributeType::Sint);
    EXPECT_EQ(s.FragmentOutputTypes[7], AttributeType::Uint);
    EXPECT_EQ(s.FragmentOutputTypes[1], AttributeType::Float);
}

// Early fragment tests survive only while the compare value is 8. With "op" 2 the state reports
// them off although the job asks for them.
TEST(XlateAccessor, AlphaTest)
{
    // Values 0 and 9 are out of range and 1.0 is not an integer, so each falls back to 8. "ref" is
    // read on its own: an integer 1 is accepted, a string gives 0, and 0.25 is kept even without
    // an "op".
    struct Case {
        const char *job;
        int compare;
        float reference;
        bool forceEarly;
    } cases[] = {
        {R"({"early_fragment_tests": true})", 8, 0.0f, true},
        {R"({"early_fragment_tests": 1})", 8, 0.0f, false},
        {R"({"alpha_test": {"op": 8}, "early_fragment_tests": true})", 8, 0.0f, true},
        {R"({"alpha_test": {"op": 2, "ref": 0.5}, "early_fragment_tests": true})", 2, 0.5f, false},
        {R"({"alpha_test": {"op": 7, "ref": 1}})", 7, 1.0f, false},
        {R"({"alpha_test": {"op": 9, "ref": "0.5"}})", 8, 0.0f, false},
        {R"({"alpha_test": {"op": 0}})", 8, 0.0f, false},
        {R"({"alpha_test": {"op": 1.0}})", 8, 0.0f, false},
        {R"({"alpha_test": {"ref": 0.25}})", 8, 0.25f, false},
        {R"({"alpha_test": 2})", 8, 0.0f, false},
    };
    for (const Case &c : cases) {
        JobAccessor a(c.job);
        GpuGraphicsState state = a.accessor.QueryGraphicsState();
        EXPECT_EQ(state.AlphaTestCompare, c.compare) << c.job;
        // Exact comparison works because 0.25, 0.5 and 1 have exact float values.
        EXPECT_EQ(state.AlphaTestReference, c.reference) << c.job;
        EXPECT_EQ(state.ForceEarlyFragmentTests, c.forceEarly) << c.job;
    }
}

// The argument is how many numbers to reserve, and the result is the first of them. Reserving 4
// returns 3 and takes 3 to 6, so the next call gives 7.
TEST(XlateAccessor, BindingNumbersCountFromOne)
{
    JobAccessor a("{}");
    EXPECT_EQ(a.accessor.CreateBinding(1), 1);
    EXPECT_EQ(a.accessor.CreateBinding(1), 2);
    EXPECT_EQ(a.accessor.CreateBinding(4), 3);
    EXPECT_EQ(a.accessor.CreateBinding(1), 7);
    // The counter belongs to the accessor, so a new job starts again at 1.
    JobAccessor next("{}");
    EXPECT_EQ(next.accessor.CreateBinding(1), 1);
}

TEST(XlateAccessor, FixedAnswers)
{
    JobAccessor a("{}");
    // Called through the interface, so this checks the overrides that a user of IGpuAccessor
    // reaches.
    const IGpuAccessor &g = a.accessor;
    EXPECT_EQ(g.QueryComputeLocalMemorySize(), 4096);
    EXPECT_TRUE(g.QueryHostSupportsScaledVertexFormats());
    EXPECT_TRUE(g.QueryHostSupportsTransformFeedback());
    EXPECT_TRUE(g.QueryHostSupportsViewportIndexVertexTessellation());
    EXPECT_TRUE(g.QueryHostSupportsViewportMask());
    EXPECT_TRUE(g.QueryHostSupportsImageLoadFormatted());
    EXPECT_FALSE(g.QueryHostNeedsTextureCoordinateNormalization());
    EXPECT_FALSE(g.QueryHostSupportsNonConstantTextureOffset());
    EXPECT_FALSE(g.QueryHostNeedsVectorComponentSelect());
}
