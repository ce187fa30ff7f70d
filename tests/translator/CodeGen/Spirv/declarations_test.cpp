// The declarations of buffers, memories, textures, images, inputs and outputs, read back from
// the disassembly of whole modules that spirv-val accepts.
#include "Corvane.Graphics.Shader/CodeGen/Spirv/Declarations.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/CodeGen/Spirv/spirv_shader.h"
#include "tests/translator/support/spirv_tools.h"

namespace Corvane::Graphics::Shader::Testing
{
namespace
{

using CodeGen::Spirv::Declarations;
using StructuredIr::BufferDefinition;
using StructuredIr::BufferLayout;
using StructuredIr::MemoryDefinition;
using StructuredIr::StructureField;
using StructuredIr::TextureDefinition;

// The id that the first match of pattern's group 1 names.
std::string IdOf(const std::string &text, const std::string &pattern)
{
    // The match points into the caller's text, so the group is copied out as a string. A failed
    // search is reported together with the whole text and yields an empty id; the test then
    // continues, and later checks built on that id may fail as a consequence.
    std::smatch match;
    EXPECT_TRUE(std::regex_search(text, match, std::regex(pattern))) << pattern << "\n" << text;
    return match.size() > 1 ? match[1].str() : std::string();
}

// The disassembly of an empty shader over the translation's declarations; the module must
// be valid unless valid is false.
std::string Declare(const TranslationInputs &translation, ProgramBuilder &builder,
                    bool valid = true)
{
    const std::vector<uint8_t> module = builder.Generate(translation);
    if (valid) {
        // A validation failure is recorded without stopping, so the checks on the text still run
        // and help to locate the cause.
        EXPECT_TRUE(spirv_valid(module));
    }
    return spirv_disassemble(module);
}

BufferDefinition Buffer(int binding, std::string name, BufferLayout layout,
                        std::vector<StructureField> fields)
{
    // The set starts at 0; a test that needs another one assigns Set on the returned definition.
    return {0, binding, std::move(name), layout, {std::move(fields)}};
}

TEST(Declarations, ConstantBufferOfVectors)
{
    TranslationInputs translation;
    // The checks below follow the chain of ids from array to struct, then find the variable by its
    // name. An array of 4096 vectors of 16 bytes makes the block 65536 bytes long.
    translation.Properties.AddOrUpdateConstantBuffer(Buffer(
        3, "cp_c1", BufferLayout::Std140,
        {{"data", AggregateType::Array | AggregateType::Vector4 | AggregateType::FP32, 4096}}));
    ProgramBuilder builder;
    const std::string text = Declare(translation, builder);
    const std::string array = IdOf(text, "(%\\d+) = OpTypeArray %\\d+ %\\d+\n");
    EXPECT_EQ(CountOf(text, "OpDecorate " + array + " ArrayStride 16\n"), 1);
    // The newline after the id makes the array the struct's last member and keeps an id such as %1
    // from matching the start of %12.
    const std::string block = IdOf(text, "(%\\d+) = OpTypeStruct " + array + "\n");
    EXPECT_EQ(CountOf(text, "OpDecorate " + block + " Block\n"), 1);
    EXPECT_EQ(CountOf(text, "OpMemberDecorate " + block + " 0 Offset 0\n"), 1);
    const std::string variable = IdOf(text, "OpName (%\\d+) \"cp_c1\"");
    EXPECT_NE(text.find(variable + " = OpVariable %"), std::string::npos);
    EXPECT_EQ(CountOf(text, "OpDecorate " + variable + " DescriptorSet 0\n"), 1);
    EXPECT_EQ(CountOf(text, "OpDecorate " + variable + " Binding 3\n"), 1);
    // A constant buffer is a Block struct in the Uniform storage class; storage buffers are told
    // apart by BufferBlock instead.
    EXPECT_NE(text.find("OpTypePointer Uniform " + block), std::string::npos);
}

TEST(Declarations, MemberOffsetsAreSumsOfAlignedSizes)
{
    // A member starts at the sum of the sizes before it. The float counts as 16 bytes under
    // Std140, so the vector starts at 16; under Std430 it counts as 4, so the vector starts at 4.
    for (auto [layout, second] :
         {std::pair{BufferLayout::Std140, 16}, std::pair{BufferLayout::Std430, 4}}) {
        TranslationInputs translation;
        translation.Properties.AddOrUpdateConstantBuffer(
            Buffer(1, "cp_c0", layout,
                   {{"a", AggregateType::FP32, 1},
                    {"b", AggregateType::Vector4 | AggregateType::FP32, 1}}));
        ProgramBuilder builder;
        // A vector at offset 4 breaks Vulkan's block layout; only the offsets are checked.
        const std::string text = Declare(translation, builder, layout == BufferLayout::Std140);
        EXPECT_EQ(CountOf(text, " 0 Offset 0\n"), 1);
        // The leading space and the index select the second member, and the newline keeps a longer
        // offset from matching.
        EXPECT_EQ(CountOf(text, " 1 Offset " + std::to_string(second) + "\n"), 1);
    }
}

TEST(Declarations, StorageBuffersOfOneLayoutShareTheirType)
{
    TranslationInputs translation;
    // The two buffers differ in binding and name only, so they are candidates for one struct type.
    // Length 0 makes their data a runtime array.
    for (int binding : {1, 2})
        translation.Properties.AddOrUpdateStorageBuffer(
            Buffer(binding, "cp_s" + std::to_string(binding), BufferLayout::Std430,
                   {{"data", AggregateType::Array | AggregateType::U32, 0}}));
    ProgramBuilder builder;
    const std::string text = Declare(translation, builder);
    // One decoration of each kind shows that the shared types are decorated once, not again for
    // the second buffer.
    EXPECT_EQ(CountOf(text, " BufferBlock\n"), 1);
    EXPECT_EQ(CountOf(text, " 0 Offset 0\n"), 1);
    EXPECT_EQ(CountOf(text, " ArrayStride 4\n"), 1);
    EXPECT_EQ(CountOf(text, "OpTypeRuntimeArray %"), 1);
    // The shader is empty, so the two buffers account for all variables in the module.
    EXPECT_EQ(CountOf(text, " = OpVariable %"), 2);
    EXPECT_EQ(CountOf(text, "\"cp_s1\""), 1);
    EXPECT_EQ(CountOf(text, "\"cp_s2\""), 1);
}

TEST(Declarations, DescriptorSetsOnlyForVulkanStyleBindings)
{
    // The definition asks for set 2 in both cases; with OpenGL as the target the decoration must
    // still say 0.
    for (auto [api, set] : {std::pair{Shader::Translation::TargetGraphicsApi::Vulkan, 2},
                            std::pair{Shader::Translation::TargetGraphicsApi::OpenGL, 0}}) {
        TranslationInputs translation;
        BufferDefinition buffer = Buffer(1, "cp_c0", BufferLayout::Std140,
                                         {{"a", AggregateType::Vector4 | AggregateType::FP32, 1}});
        buffer.Set = 2;
        translation.Properties.AddOrUpdateConstantBuffer(buffer);
        ProgramBuilder builder;
        // The target is a field of the generator's parameters, so they are adjusted here and
        // passed to SpirvGenerator directly instead of through builder.Generate.
        CodeGen::Spirv::CodeGenParameters parameters = translation.Parameters();
        parameters.TargetApi = api;
        const std::string text = spirv_disassemble(
            CodeGen::Spirv::SpirvGenerator::Generate(builder.Program(), parameters));
        EXPECT_EQ(CountOf(text, " DescriptorSet " + std::to_string(set) + "\n"), 1);
    }
}

TEST(Declarations, LocalAndSharedMemories)
{
    TranslationInputs translation;
    translation.Properties.AddLocalMemory(
        MemoryDefinition{"local_memory", AggregateType::Array | AggregateType::U32, 32});
    translation.Properties.AddSharedMemory(
        MemoryDefinition{"shared_memory", AggregateType::Array | AggregateType::U32, 1024});
    ProgramBuilder builder;
    const std::string text = Declare(translation, builder);
    // The storage class is what separates the two: Private memory belongs to one invocation,
    // Workgroup memory is shared by the whole workgroup.
    EXPECT_EQ(CountOf(text, "OpTypePointer Private %"), 1);
    EXPECT_EQ(CountOf(text, "OpTypePointer Workgroup %"), 1);
    // The local memory is declared without its name reaching the module, so it cannot be looked up
    // by OpName.
    EXPECT_EQ(CountOf(text, "\"local_memory\""), 0);
}

TextureDefinition Texture(int binding, SamplerType type, int arrayLength = 1,
                          TextureUsageFlags flags = TextureUsageFlags::None,
                          TextureFormat format = TextureFormat::Unknown)
{
    // The name follows from the binding, so binding 2 gives "tex2". The default length 1 means a
    // single texture, in contrast to 0 for a runtime array and larger values for a fixed one.
    return {0, binding, "tex" + std::to_string(binding), arrayLength, type, format, flags, false};
}

TEST(Declarations, Textures)
{
    GraphicsStage stage;
    TranslationInputs translation(stage.Make());
    translation.Properties.AddOrUpdateTexture(
        Texture(1, SamplerType::Texture2D | SamplerType::Shadow));
    translation.Properties.AddOrUpdateTexture(
        Texture(2, SamplerType::Texture2D | SamplerType::Array, 4, TextureUsageFlags::UintFormat));
    // SamplerType::None declares a sampler on its own, with no image type behind it.
    translation.Properties.AddOrUpdateTexture(Texture(3, SamplerType::None));
    ProgramBuilder builder;
    const std::string text = Declare(translation, builder);
    const std::string floatType = IdOf(text, "(%\\d+) = OpTypeFloat 32\n");
    const std::string shadow =
        IdOf(text, "(%\\d+) = OpTypeImage " + floatType + " 2D 1 0 0 1 Unknown\n");
    const std::string sampled = IdOf(text, "(%\\d+) = OpTypeSampledImage " + shadow + "\n");
    EXPECT_NE(text.find("OpTypePointer UniformConstant " + sampled + "\n"), std::string::npos);
    const std::string uintType = IdOf(text, "(%\\d+) = OpTypeInt 32 0\n");
    // The UintFormat flag changes the component type that the image returns from float to unsigned
    // integer.
    EXPECT_NE(text.find("OpTypeImage " + uintType + " 2D 0 1 0 1 Unknown\n"), std::string::npos);
    // The one array comes from the length 4 of the second texture. Its layers are part of the
    // image type and add no array of their own.
    EXPECT_EQ(CountOf(text, "OpTypeArray %"), 1);
    EXPECT_EQ(CountOf(text, "OpTypeSampler\n"), 1);
    for (const char *name : {"\"tex1\"", "\"tex2\"", "\"tex3\""})
        EXPECT_EQ(CountOf(text, name), 1) << name;
}

TEST(Declarations, ImagesWrittenWithoutFormat)
{
    TranslationInputs translation;
    // The first two images are stored to with an unknown format, which SPIR-V allows only with a
    // capability. The third has a format and no store flag.
    translation.Properties.AddOrUpdateImage(
        Texture(1, SamplerType::Texture2D, 1, TextureUsageFlags::ImageStore));
    translation.Properties.AddOrUpdateImage(
        Texture(2, SamplerType::Texture2D, 1,
                TextureUsageFlags::ImageStore | TextureUsageFlags::ImageCoherent));
    translation.Properties.AddOrUpdateImage(
        Texture(3, SamplerType::Texture3D, 1, TextureUsageFlags::None, TextureFormat::R32Uint));
    ProgramBuilder builder;
    const std::string text = Declare(translation, builder);
    EXPECT_EQ(CountOf(text, "OpCapability StorageImageWriteWithoutFormat\n"), 1);
    // Sampled is 2 for storage images. The first two share one image type although just one is
    // coherent, because Coherent decorates the variable and not the type.
    EXPECT_EQ(CountOf(text, " 2D 0 0 0 2 Unknown\n"), 1);
    EXPECT_EQ(CountOf(text, " 3D 0 0 0 2 R32ui\n"), 1);
    EXPECT_EQ(CountOf(text, " Coherent\n"), 1);
}

TEST(Declarations, ImageFormatsAndDimensions)
{
    EXPECT_EQ(Declarations::GetImageFormat(TextureFormat::R8G8B8A8Unorm),
              Vantor::ImageFormat::Rgba8);
    EXPECT_EQ(Declarations::GetImageFormat(TextureFormat::R10G10B10A2Uint),
              Vantor::ImageFormat::Rgb10a2ui);
    EXPECT_EQ(Declarations::GetImageFormat(TextureFormat::R11G11B10Float),
              Vantor::ImageFormat::R11fG11fB10f);
    EXPECT_EQ(Declarations::GetDim(SamplerType::TextureBuffer), Vantor::Dim::Buffer);
    // The array flag must not disturb the choice of dimension; layers are expressed by the image
    // type's arrayed operand.
    EXPECT_EQ(Declarations::GetDim(SamplerType::TextureCube | SamplerType::Array),
              Vantor::Dim::Cube);
    try {
        // The number has no enumerator, so the message falls back to printing 40, whereas None
        // below is printed by name.
        Declarations::GetImageFormat(static_cast<TextureFormat>(40));
        ADD_FAILURE() << "no exception";
    } catch (const ArgumentException &error) {
        EXPECT_STREQ(error.what(), "Invalid texture format \"40\".");
    }
    try {
        Declarations::GetDim(SamplerType::None);
        ADD_FAILURE() << "no exception";
    } catch (const ArgumentException &error) {
        EXPECT_STREQ(error.what(), "Invalid sampler type \"None\".");
    }
    // With both integer flags set the unsigned one wins, and the FP32 passed in is not used.
    EXPECT_EQ(Declarations::GetBoundComponentType(TextureUsageFlags::SintFormat |
                                                      TextureUsageFlags::UintFormat,
                                                  AggregateType::FP32),
              AggregateType::U32);
}

TEST(Declarations, FragmentInputsFollowTheHeadersInterpolation)
{
    using Shader::Translation::PixelImap;
    GraphicsStage stage;
    // Each location has a mode per component, and one component that is set decides for the whole
    // input: location 1 gets its mode from Y alone.
    stage.ImapTypes[0].X = PixelImap::Constant;
    stage.ImapTypes[1].Y = PixelImap::ScreenLinear;
    stage.ImapTypes[2].X = PixelImap::Perspective;
    TranslationInputs translation(stage.Make());
    ProgramBuilder builder;
    for (int location = 0; location < 3; ++location)
        builder.AddIo(StorageKind::Input, IoVariable::UserDefined, location);
    // The fragment coordinate is a built-in, so it must appear without a location and without
    // adding to the Flat and NoPerspective counts.
    builder.AddIo(StorageKind::Input, IoVariable::FragmentCoord);
    const std::string text = Declare(translation, builder);
    const std::string flat = IdOf(text, "OpDecorate (%\\d+) Location 0\n");
    const std::string linear = IdOf(text, "OpDecorate (%\\d+) Location 1\n");
    const std::string perspective = IdOf(text, "OpDecorate (%\\d+) Location 2\n");
    EXPECT_EQ(CountOf(text, "OpDecorate " + flat + " Flat\n"), 1);
    EXPECT_EQ(CountOf(text, "OpDecorate " + linear + " NoPerspective\n"), 1);
    EXPECT_EQ(CountOf(text, " Flat\n"), 1);
    EXPECT_EQ(CountOf(text, " NoPerspective\n"), 1);
    // Perspective interpolation is the default in SPIR-V, so the location is the input's sole
    // decoration. The space after the id keeps longer ids out of the count.
    EXPECT_EQ(CountOf(text, "OpDecorate " + perspective + " "), 1);
    EXPECT_EQ(CountOf(text, "BuiltIn FragCoord\n"), 1);
}

TEST(Declarations, DualSourceBlendingSharesTheFirstLocation)
{
    GraphicsStage stage;
    stage.State.DualSourceBlend = true;
    TranslationInputs translation(stage.Make());
    ProgramBuilder builder;
    // Outputs 0 and 1 become the two blend sources at location 0, told apart by Index 0 and Index
    // 1. Output 2 keeps its own location and gets no index.
    for (int location = 0; location < 3; ++location)
        builder.AddIo(StorageKind::Output, IoVariable::FragmentOutputColor, location);
    const std::vector<uint8_t> module = builder.Generate(translation);
    const std::string text = spirv_disassemble(module);
    EXPECT_EQ(CountOf(text, " Location 0\n"), 2);
    EXPECT_EQ(CountOf(text, " Index 0\n"), 1);
    EXPECT_EQ(CountOf(text, " Index 1\n"), 1);
    EXPECT_EQ(CountOf(text, " Location 2\n"), 1);
}

TEST(Declarations, PerVertexBlocks)
{
    struct Case {
        ShaderStage stage;
        int inputs;  // gl_in blocks
        int outputs; // output per-vertex blocks
    };
    // The vertex stage has no per-vertex input block, while the geometry and tessellation control
    // stages read one and write one.
    for (const Case &test : {Case{ShaderStage::Vertex, 0, 1}, Case{ShaderStage::Geometry, 1, 1},
                             Case{ShaderStage::TessellationControl, 1, 1}}) {
        SCOPED_TRACE(static_cast<int>(test.stage));
        GraphicsStage graphics;
        graphics.Stage = test.stage;
        graphics.ThreadsPerInputPrimitive = 4;
        TranslationInputs translation(graphics.Make());
        ProgramBuilder builder;
        builder.AddIo(StorageKind::Output, IoVariable::Position);
        builder.AddIo(StorageKind::Output, IoVariable::UserDefined, 1);
        const std::string text = Declare(translation, builder);
        EXPECT_EQ(CountOf(text, "\"gl_in\""), test.inputs);
        // Each block brings its own gl_PerVertex name, so geometry shows 1 + 1 = 2 and vertex 0 +
        // 1 = 1.
        EXPECT_EQ(CountOf(text, "\"gl_PerVertex\""), test.inputs + test.outputs);
        // The position lives in the per-vertex blocks only.
        EXPECT_EQ(CountOf(text, " BuiltIn Position\n"), test.inputs + test.outputs);
    }
}

// The position at attribute offset 0x70, the user attributes from 0x80.
IoVariable VertexOutputAt(const Shader::Translation::ShaderDefinitions &, int offset, int &location)
{
    if (offset >= 0x70 && offset < 0x80)
        return IoVariable::Position;
    // Each attribute takes 16 bytes: offset 0x80 is location 0 and 0xA0 is location 2. The
    // division drops the component, so 0x98 also gives location 1. For the position, location is
    // left as the caller set it.
    location = (offset - 0x80) / 16;
    return IoVariable::UserDefined;
}

TEST(Declarations, TransformFeedbackOutputs)
{
    GraphicsStage stage;
    stage.Stage = ShaderStage::Vertex;
    stage.OutputLookup = VertexOutputAt;
    // The list must have its full size before entries are assigned by index below.
    stage.TransformFeedbackOutputs.resize(
        Shader::Translation::ShaderDefinitions::TransformFeedbackOutputCount);
    // The position's four words, then component 2 of location 1 alone, then components 0 to 2
    // of location 2 in a row: all in buffer 1, 32 bytes a vertex.
    const std::pair<int, int> captured[] = {{28, 0},  {29, 4},  {30, 8},  {31, 12},
                                            {38, 16}, {40, 20}, {41, 24}, {42, 28}};
    // An entry is a word index, so its byte offset is four times as large. Entry 28 is 0x70, the
    // position; entry 38 is 0x98, component 2 of location 1; entry 40 is 0xA0, the start of
    // location 2.
    for (auto [entry, offset] : captured) {
        stage.TransformFeedbackOutputs[entry] = {true, 1, offset, 32};
        // One bit marks each group of four words with a captured entry: 28 to 31 set bit 7, 38
        // sets bit 9, and 40 to 42 set bit 10. The 64-bit one keeps shifts past bit 31 valid.
        stage.TransformFeedbackVecMap |= uint64_t{1} << (entry / 4);
    }
    TranslationInputs translation(stage.Make());
    ProgramBuilder builder;
    builder.AddIo(StorageKind::Output, IoVariable::Position);
    // The last two arguments are the location and the component, matching what the lookup returns
    // for entry 38.
    builder.AddIo(StorageKind::Output, IoVariable::UserDefined, 1, 2);
    builder.AddIo(StorageKind::Output, IoVariable::UserDefined, 2, 0);
    const std::string text = Declare(translation, builder);
    EXPECT_EQ(CountOf(text, "OpCapability TransformFeedback\n"), 1);
    // The execution mode belongs to the entry point, so it appears once however many outputs are
    // captured.
    EXPECT_EQ(CountOf(text, " Xfb\n"), 1);

    // A component captured alone becomes a scalar output of its own, placed by its Component
    // decoration and by the offset 16 given for entry 38.
    const std::string single = IdOf(text, "OpDecorate (%\\d+) Location 1\n");
    for (const char *decoration :
         {" Component 2\n", " XfbBuffer 1\n", " XfbStride 32\n", " Offset 16\n"})
        EXPECT_EQ(CountOf(text, "OpDecorate " + single + decoration), 1) << decoration;
    const std::string floatType = IdOf(text, "(%\\d+) = OpTypeFloat 32\n");
    EXPECT_NE(text.find("OpTypePointer Output " + floatType + "\n"), std::string::npos);

    const std::string vector = IdOf(text, "OpDecorate (%\\d+) Location 2\n");
    // The three words in a row merge into one three-component output with the offset of the first,
    // 20; the offsets 24 and 28 follow from the vector's layout. It starts at component 0, so no
    // Component decoration is written.
    EXPECT_EQ(CountOf(text, "OpDecorate " + vector + " Offset 20\n"), 1);
    EXPECT_EQ(CountOf(text, "OpDecorate " + vector + " Component"), 0);
    const std::string vector3 = IdOf(text, "(%\\d+) = OpTypeVector " + floatType + " 3\n");
    EXPECT_NE(text.find("OpTypePointer Output " + vector3 + "\n"), std::string::npos);

    // The position is captured through the per-vertex block's first member.
    const std::string block = IdOf(text, "OpMemberDecorate (%\\d+) 0 XfbBuffer 1\n");
    // The position's four words merge as well: one capture at offset 0 covers 0 to 15. The stride
    // is the same 32 as for the other outputs because all of them go to buffer 1.
    EXPECT_EQ(CountOf(text, "OpMemberDecorate " + block + " 0 XfbStride 32\n"), 1);
    EXPECT_EQ(CountOf(text, "OpMemberDecorate " + block + " 0 Offset 0\n"), 1);
}

TEST(Declarations, UnknownVariable)
{
    TranslationInputs translation;
    ProgramBuilder builder;
    // Adding the variable is accepted; it is generation that must refuse it, so the try block
    // starts after this call.
    builder.AddIo(StorageKind::Input, IoVariable::FogCoord);
    try {
        builder.Generate(translation);
        ADD_FAILURE() << "no exception";
    } catch (const InvalidOperationException &error) {
        // The message has to name the variable, since it is the one hint to which declaration
        // failed.
        EXPECT_STREQ(error.what(), "Unknown variable FogCoord.");
    }
}

} // namespace
} // namespace Corvane::Graphics::Shader::Testing
