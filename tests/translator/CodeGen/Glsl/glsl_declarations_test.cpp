/*
 * Tests the declarations that precede the functions in generated GLSL: version, extensions,
 * resources, inputs and outputs, stage layouts and helper functions. A test fills a
 * DeclarationSetup and calls Declare, which builds a new context from the current fields, so the
 * same setup can be changed and declared again to show what one switch does. The text is then
 * compared by whole lines or by runs of consecutive lines. Several tests also add a main function
 * and pass the result to glsl_accepted, which checks that the declarations work together and not
 * only that they read as expected.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Declarations.h"

#include <sstream>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/glslang_tools.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::CodeGen::Glsl;
using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::StorageKind;
using StructuredIr::BufferDefinition;
using StructuredIr::BufferLayout;
using StructuredIr::IoDefinition;
using StructuredIr::MemoryDefinition;
using StructuredIr::TextureDefinition;
using Testing::FakeGpuAccessor;
using Translation::TargetGraphicsApi;

// The inputs of one declaration: a program without functions, its resources, its stage and
// the host.
struct DeclarationSetup {
    explicit DeclarationSetup(ShaderStage stage) : Stage(stage) {}

    Translation::ShaderDefinitions Definitions() const
    {
        // Compute has its own constructor, which takes the local size. The other stages share the
        // long one, whose triangle strip with 4 is what StageLayouts later expects as max_vertices
        // = 4.
        if (Stage == ShaderStage::Compute)
            return Translation::ShaderDefinitions(ShaderStage::Compute, LocalSizeX, 1, 1);
        return Translation::ShaderDefinitions(Stage, Passthrough, 1, OutputTopology::TriangleStrip,
                                              4, State, ImapTypes, 0xF, false, false, true, 0, {},
                                              nullptr);
    }

    // The declarations as text.
    std::string Declare()
    {
        // Definitions, usage and context are made anew on each call, while Program, Properties,
        // Host and State stay in the setup. Resources and variables added between two calls
        // therefore add to the earlier ones.
        const Translation::ShaderDefinitions definitions = Definitions();
        Translation::AttributeUsage usage(Accessor);
        // No shader code is translated here that could record these attributes, so the test's
        // value is put into the usage by hand.
        usage.PassthroughAttributes = PassthroughAttributes;
        const CodeGenParameters parameters{usage, definitions, Properties, Host, Accessor, Api};
        CodeGenContext context(Program, parameters);
        Declarations::Declare(context, Program);
        return context.Code();
    }

    // The declarations with an empty main function.
    std::string Shader() { return Declare() + "void main()\n{\n}\n"; }

    // Adds an input or output to the program as if its code used it. The location matters for
    // user-defined variables and fragment colours; a test leaves it at 0 where it plays no part,
    // as with the viewport mask.
    void Use(StorageKind kind, IoVariable variable, int location = 0)
    {
        Program.IoDefinitions.Add({kind, variable, location, 0});
    }

    ShaderStage Stage;
    // Read for compute only, while Passthrough, State and ImapTypes reach only the definitions of
    // the other stages.
    int LocalSizeX = 64;
    bool Passthrough = false;
    uint32_t PassthroughAttributes = 0;
    GpuGraphicsState State = FakeGpuAccessor::DefaultGraphicsState();
    // Indexed by attribute location. An entry left as it is stands for an attribute with no
    // interpolation set.
    std::array<Translation::ImapPixelType, 32> ImapTypes{};
    // A lambda, so that a few capabilities can be switched on while the others keep their
    // defaults. Tests switch single ones off again to see the fallback text, and they rely on the
    // viewport mask being off from the start.
    Translation::HostCapabilities Host = [] {
        Translation::HostCapabilities host;
        host.SupportsShaderBallot = true;
        host.SupportsShaderBarrierDivergence = true;
        host.SupportsGeometryShaderPassthrough = true;
        return host;
    }();
    // The expected lines with set numbers and version 460 rest on this default. Tests for OpenGL
    // change it before they declare.
    TargetGraphicsApi Api = TargetGraphicsApi::Vulkan;
    StructuredIr::ShaderProperties Properties;
    StructuredIr::StructuredProgramInfo Program;
    FakeGpuAccessor Accessor;
};

// Splits at newlines, without an extra entry for the one that ends the text: "a\n\nb\n" gives "a",
// "" and "b". An empty string in an expected list therefore stands for a blank line in the text.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Compares the whole line, indentation and qualifiers included, so "    vec4 data[16];" is not
// found in a text that only has "    precise vec4 data[16];".
bool HasLine(const std::string &text, const std::string &line)
{
    for (const std::string &candidate : Lines(text))
        if (candidate == line)
            return true;
    return false;
}

// The lines of text from the one equal to first on, count of them.
std::vector<std::string> LinesFrom(const std::string &text, const std::string &first, size_t count)
{
    const std::vector<std::string> lines = Lines(text);
    // The first match decides. The end is cut to the text, so with 10 lines, a match at index 8
    // and a count of 5, two lines come back; the comparison with the expected list then fails
    // without reading past the end. No match gives an empty list.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == first)
            return {lines.begin() + static_cast<std::ptrdiff_t>(i),
                    lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), i + count))};
    return {};
}

// Shared memory only where the stage has it: compute.
void AddEveryResource(StructuredIr::ShaderProperties &properties, bool shared = false)
{
    // The first two numbers of each resource are its set and binding. Bindings run from 0 to 6
    // over the buffers, textures and images, so each expected layout line can be told from the
    // others. In a member, 16 is the array length; scale has no Array flag, so its 1 does not
    // appear in the text.
    properties.AddOrUpdateConstantBuffer(
        {0,
         0,
         "cb0",
         BufferLayout::Std140,
         {{{"data", AggregateType::Array | AggregateType::Vector4 | AggregateType::FP32, 16},
           {"scale", AggregateType::FP32, 1}}}});
    // A length of 0 makes the member an unsized array, declared as data[].
    properties.AddOrUpdateStorageBuffer(
        {0,
         1,
         "sb0",
         BufferLayout::Std430,
         {{{"data", AggregateType::Array | AggregateType::U32, 0}}}});
    properties.AddLocalMemory({"local_memory", AggregateType::Array | AggregateType::U32, 64});
    if (shared)
        properties.AddSharedMemory(
            {"shared_memory", AggregateType::Array | AggregateType::U32, 256});
    // The number after the name is the array length: 1 declares a plain variable, 300 an array of
    // that length and 0 an unsized array. The last flag makes the texture a separate one, declared
    // as texture3D and not as a sampler type.
    properties.AddOrUpdateTexture({0, 2, "tex", 1, SamplerType::Texture2D, TextureFormat::Unknown,
                                   TextureUsageFlags::None, false});
    properties.AddOrUpdateTexture(
        {0, 3, "texArray", 300, SamplerType::Texture2D | SamplerType::Array | SamplerType::Shadow,
         TextureFormat::Unknown, TextureUsageFlags::None, false});
    properties.AddOrUpdateTexture({0, 4, "separate", 1, SamplerType::Texture3D,
                                   TextureFormat::Unknown, TextureUsageFlags::None, true});
    // The format decides both the layout qualifier and the image type: R32Uint gives r32ui and
    // uimage2D, while Unknown gives no qualifier and the float type imageBuffer.
    properties.AddOrUpdateImage({0, 5, "img", 1, SamplerType::Texture2D, TextureFormat::R32Uint,
                                 TextureUsageFlags::ImageCoherent, false});
    properties.AddOrUpdateImage({0, 6, "unformatted", 0, SamplerType::TextureBuffer,
                                 TextureFormat::Unknown, TextureUsageFlags::None, false});
}

TEST(GlslDeclarations, EveryResourceKindOfACompute)
{
    DeclarationSetup setup(ShaderStage::Compute);
    // Differs from the setup's default of 64, so the expected line shows that the value comes from
    // the definitions. It is written in hexadecimal, 1024 as 0x400.
    setup.LocalSizeX = 1024;
    AddEveryResource(setup.Properties, true);
    const std::string text = setup.Shader();
    EXPECT_TRUE(glsl_accepted(text, ShaderStage::Compute));
    // The run ends in an empty string, so the blank line behind the block is checked too. Both
    // members are 32-bit floats and carry precise; the uint member of the storage buffer below has
    // no such qualifier.
    const std::vector<std::string> constantBuffer = {
        "layout (set = 0, binding = 0, std140) uniform _cb0",
        "{",
        "    precise vec4 data[16];",
        "    precise float scale;",
        "} cb0;",
        ""};
    EXPECT_EQ(LinesFrom(text, constantBuffer[0], constantBuffer.size()), constantBuffer);
    const std::vector<std::string> storage = {"layout (set = 0, binding = 1, std430) buffer _sb0",
                                              "{", "    uint data[];", "} sb0;", ""};
    EXPECT_EQ(LinesFrom(text, storage[0], storage.size()), storage);
    // These are looked up one by one, so their order in the text is left open. The array length of
    // texArray is written in hexadecimal: 300 = 1 * 256 + 2 * 16 + 12, which is 0x12C.
    for (const char *line : {
             "uint local_memory[64];",
             "shared uint shared_memory[256];",
             "layout (binding = 2, set = 0) uniform sampler2D tex;",
             "layout (binding = 3, set = 0) uniform sampler2DArrayShadow texArray[0x12C];",
             "layout (binding = 4, set = 0) uniform texture3D separate;",
             "layout (binding = 5, set = 0, r32ui) uniform coherent uimage2D img;",
             "layout (binding = 6, set = 0) uniform imageBuffer unformatted[];",
             "layout (local_size_x = 0x400, local_size_y = 1, local_size_z = 1) in;",
             "#extension GL_ARB_compute_shader : enable",
         })
        EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
}

// A texture without a sampler is queried alone (its size, for the offsets of a gather), which
// needs the samplerless functions; a text without such a texture does not ask for them.
TEST(GlslDeclarations, SeparateTexturesTakeTheSamplerlessFunctions)
{
    const std::string extension = "#extension GL_EXT_samplerless_texture_functions : enable";
    DeclarationSetup setup(ShaderStage::Compute);
    setup.Properties.AddOrUpdateTexture({0, 2, "tex", 1, SamplerType::Texture2D,
                                         TextureFormat::Unknown, TextureUsageFlags::None, false});
    // The only texture so far has its sampler. The separate one is then added to the same setup,
    // so it alone accounts for the extension in the second text.
    EXPECT_FALSE(HasLine(setup.Declare(), extension));

    setup.Properties.AddOrUpdateTexture({0, 4, "separate", 32,
                                         SamplerType::Texture2D | SamplerType::Array,
                                         TextureFormat::Unknown, TextureUsageFlags::None, true});
    const std::string text = setup.Declare();
    EXPECT_TRUE(HasLine(text, extension)) << text;
    // textureSize on a texture without a sampler compiles only with the extension, so this shows
    // that the line has its effect. The texture is an array of 32, which makes index 1 valid.
    EXPECT_TRUE(glsl_accepted(text + "void main()\n{\n    int width = textureSize(separate[1], "
                                     "0).x;\n}\n",
                              ShaderStage::Compute));
}

// An image of half-float pairs takes the vector atomics of half floats and the half-float type
// they work on.
TEST(GlslDeclarations, HalfFloatPairImagesTakeTheirVectorAtomics)
{
    DeclarationSetup setup(ShaderStage::Compute);
    setup.Properties.AddOrUpdateImage({0, 5, "img", 1, SamplerType::Texture2D,
                                       TextureFormat::R16G16Float, TextureUsageFlags::None, false});
    const std::string text = setup.Declare();
    EXPECT_TRUE(
        HasLine(text, "#extension GL_EXT_shader_explicit_arithmetic_types_float16 : enable"));
    EXPECT_TRUE(HasLine(text, "#extension GL_NV_shader_atomic_fp16_vector : enable")) << text;
    // The atomic add on this image takes and returns an f16vec2. The old pair is widened to vec2,
    // packed into one 32-bit value and reinterpreted as a float, so the call is checked with both
    // its argument and its result in use.
    EXPECT_TRUE(glsl_accepted(text + "void main()\n{\n    float old = uintBitsToFloat("
                                     "packHalf2x16(vec2(imageAtomicAdd(img, ivec2(0, 0), "
                                     "f16vec2(1.0, 2.0)))));\n}\n",
                              ShaderStage::Compute));
}

TEST(GlslDeclarations, OpenGlHasNoSetsAndTheOlderVersion)
{
    DeclarationSetup setup(ShaderStage::Compute);
    setup.Api = TargetGraphicsApi::OpenGL;
    // Shared memory is left out, as none of the lines checked here depends on it. The same
    // resources under Vulkan carry "set = 0" in their layouts.
    AddEveryResource(setup.Properties);
    const std::string text = setup.Declare();
    EXPECT_EQ(Lines(text).front(), "#version 450 core");
    for (const char *line : {"layout (binding = 0, std140) uniform _cb0",
                             "layout (binding = 2) uniform sampler2D tex;",
                             "layout (binding = 5, r32ui) uniform coherent uimage2D img;"})
        EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
}

TEST(GlslDeclarations, TheHeadOfEveryText)
{
    // Without resources, inputs or outputs nothing follows the head, so the whole text can be
    // compared. An extra line fails the test just as a missing one does.
    DeclarationSetup setup(ShaderStage::Vertex);
    const std::vector<std::string> head = {
        "#version 460 core",
        "#extension GL_ARB_gpu_shader_int64 : enable",
        "#extension GL_ARB_shader_ballot : enable",
        "#extension GL_KHR_shader_subgroup_shuffle : enable",
        "#extension GL_KHR_shader_subgroup_shuffle_relative : enable",
        "#extension GL_ARB_shader_group_vote : enable",
        "#extension GL_EXT_shader_image_load_formatted : enable",
        "#extension GL_EXT_texture_shadow_lod : enable",
        "#extension GL_ARB_shader_draw_parameters : enable",
        "#extension GL_ARB_shader_viewport_layer_array : enable",
        "#pragma optionNV(fastmath off)",
        "",
        "int undef = 0;",
        "",
    };
    EXPECT_EQ(Lines(setup.Declare()), head);

    // Subgroup operations of the KHR extensions without ARB ballot.
    setup.Host.SupportsShaderBallot = false;
    // Index 0 is the version and index 1 the 64-bit integer extension, which the ballot switch
    // does not concern. The four lines from index 2 up to 5 are the subgroup extensions: basic and
    // ballot of KHR now stand there, and the shuffle pair follows them.
    const std::vector<std::string> lines = Lines(setup.Declare());
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 2, lines.begin() + 6),
        (std::vector<std::string>{"#extension GL_KHR_shader_subgroup_basic : enable",
                                  "#extension GL_KHR_shader_subgroup_ballot : enable",
                                  "#extension GL_KHR_shader_subgroup_shuffle : enable",
                                  "#extension GL_KHR_shader_subgroup_shuffle_relative : enable"}));
}

TEST(GlslDeclarations, EveryGraphicsStageIsAccepted)
{
    for (ShaderStage stage :
         {ShaderStage::Vertex, ShaderStage::TessellationControl,
          ShaderStage::TessellationEvaluation, ShaderStage::Geometry, ShaderStage::Fragment}) {
        // Names the stage by its number in a failure message, since the checks of all five stages
        // share the same source lines.
        SCOPED_TRACE(static_cast<int>(stage));
        DeclarationSetup setup(stage);
        AddEveryResource(setup.Properties);
        // Location 1 is added before 0 on purpose of order: the declarations must not depend on
        // the order in which variables were added.
        setup.Use(StorageKind::Input, IoVariable::UserDefined, 1);
        setup.Use(StorageKind::Input, IoVariable::UserDefined, 0);
        // A fragment shader writes colours, which are a variable kind of their own; the other
        // stages write user-defined outputs.
        setup.Use(StorageKind::Output, stage == ShaderStage::Fragment
                                           ? IoVariable::FragmentOutputColor
                                           : IoVariable::UserDefined);
        // Per-patch variables exist only between the two tessellation stages: control writes them
        // and evaluation reads them. Other stages have no patch to attach them to.
        if (stage == ShaderStage::TessellationControl) {
            setup.Use(StorageKind::OutputPerPatch, IoVariable::UserDefined, 2);
            setup.Use(StorageKind::OutputPerPatch, IoVariable::UserDefined, 1);
        }
        if (stage == ShaderStage::TessellationEvaluation)
            setup.Use(StorageKind::InputPerPatch, IoVariable::UserDefined, 2);
        EXPECT_TRUE(glsl_accepted(setup.Shader(), stage));
    }
}

TEST(GlslDeclarations, StageLayouts)
{
    DeclarationSetup control(ShaderStage::TessellationControl);
    EXPECT_TRUE(HasLine(control.Declare(), "layout (vertices = 1) out;"));

    DeclarationSetup evaluation(ShaderStage::TessellationEvaluation);
    // Vulkan turns the winding; OpenGL keeps it.
    EXPECT_TRUE(HasLine(evaluation.Declare(), "layout (triangles, equal_spacing, cw) in;"));
    evaluation.Api = TargetGraphicsApi::OpenGL;
    EXPECT_TRUE(HasLine(evaluation.Declare(), "layout (triangles, equal_spacing, ccw) in;"));
    // The host is still OpenGL, so the clockwise state comes out as cw. With the default state the
    // same host gave ccw above, and Vulkan gave cw.
    evaluation.State.TessClockwise = true;
    evaluation.State.TessPatchType = TessPatchType::Quads;
    evaluation.State.TessSpacing = TessSpacing::FractionalOddSpacing;
    EXPECT_TRUE(HasLine(evaluation.Declare(), "layout (quads, fractional_odd_spacing, cw) in;"));

    DeclarationSetup geometry(ShaderStage::Geometry);
    std::string text = geometry.Declare();
    EXPECT_TRUE(HasLine(text, "layout (invocations = 1, triangles) in;"));
    EXPECT_TRUE(HasLine(text, "layout (triangle_strip, max_vertices = 4) out;"));
}

TEST(GlslDeclarations, PassthroughGeometryNeedsTheHost)
{
    DeclarationSetup geometry(ShaderStage::Geometry);
    // Both fields are needed: the first makes the shader a passthrough one, the second marks
    // attribute 0, whose input line then carries the passthrough qualifier.
    geometry.Passthrough = true;
    geometry.PassthroughAttributes = 1;
    geometry.Use(StorageKind::Input, IoVariable::UserDefined, 0);
    std::string text = geometry.Declare();
    const std::vector<std::string> block = {"layout (passthrough) in gl_PerVertex",
                                            "{",
                                            "    vec4 gl_Position;",
                                            "    float gl_PointSize;",
                                            "    float gl_ClipDistance[];",
                                            "};",
                                            ""};
    EXPECT_EQ(LinesFrom(text, block[0], block.size()), block);
    EXPECT_FALSE(HasLine(text, "layout (triangle_strip, max_vertices = 4) out;"));
    EXPECT_TRUE(HasLine(text, "#extension GL_NV_geometry_shader_passthrough : enable"));
    EXPECT_TRUE(HasLine(text, "layout (passthrough, location = 0) in vec4 in_attr0[];"));

    // Without the host's support the same shader is declared as an ordinary geometry shader: no
    // passthrough block, a plain input, and an output layout of its own.
    geometry.Host.SupportsGeometryShaderPassthrough = false;
    text = geometry.Declare();
    EXPECT_FALSE(HasLine(text, block[0]));
    // A passthrough shader emits the vertices of its input primitive.
    EXPECT_TRUE(HasLine(text, "layout (triangle_strip, max_vertices = 3) out;"));
    EXPECT_TRUE(HasLine(text, "layout (location = 0) in vec4 in_attr0[];"));
}

// On a host with the viewport mask every stage but tessellation control enables its extension;
// tessellation control only when the program writes the mask, since glslang leaves the mask
// members of gl_out without their capability otherwise.
TEST(GlslDeclarations, ViewportMaskExtensionByStage)
{
    const std::string line = "#extension GL_NV_viewport_array2 : enable";
    for (ShaderStage stage : {ShaderStage::Vertex, ShaderStage::TessellationEvaluation,
                              ShaderStage::Geometry, ShaderStage::Fragment}) {
        SCOPED_TRACE(static_cast<int>(stage));
        DeclarationSetup setup(stage);
        // Declared once with the capability still off, so the extension in the second text can
        // only come from the switch.
        EXPECT_FALSE(HasLine(setup.Declare(), line));
        setup.Host.SupportsViewportMask = true;
        EXPECT_TRUE(HasLine(setup.Declare(), line));
    }
    DeclarationSetup control(ShaderStage::TessellationControl);
    control.Host.SupportsViewportMask = true;
    EXPECT_FALSE(HasLine(control.Declare(), line));
    // For this stage two conditions must hold together. The host has the mask already, so writing
    // it brings the extension in; taking the host's support away again below removes it although
    // the program still writes the mask.
    control.Use(StorageKind::Output, IoVariable::ViewportMask);
    EXPECT_TRUE(HasLine(control.Declare(), line));
    control.Host.SupportsViewportMask = false;
    EXPECT_FALSE(HasLine(control.Declare(), line));
}

TEST(GlslDeclarations, InputsInLocationOrderWithTheirInterpolation)
{
    DeclarationSetup fragment(ShaderStage::Fragment);
    // Each of these sets a single component of its attribute. For location 2 that is Y, so the
    // qualifier must come from whichever component is set, not from X alone. Perspective is GLSL's
    // default and needs no qualifier.
    fragment.ImapTypes[1].X = Translation::PixelImap::Constant;
    fragment.ImapTypes[2].Y = Translation::PixelImap::ScreenLinear;
    fragment.ImapTypes[3].X = Translation::PixelImap::Perspective;
    // Added as 3, 1, 2 and expected as 1, 2, 3. Because the lines are compared as one run, both
    // their order and the blank line after the last are checked.
    for (int location : {3, 1, 2})
        fragment.Use(StorageKind::Input, IoVariable::UserDefined, location);
    const std::vector<std::string> inputs = {
        "layout (location = 1) flat in vec4 in_attr1;",
        "layout (location = 2) noperspective in vec4 in_attr2;",
        "layout (location = 3) in vec4 in_attr3;",
        "",
    };
    EXPECT_EQ(LinesFrom(fragment.Declare(), inputs[0], inputs.size()), inputs);
}

TEST(GlslDeclarations, FragmentOutputsAndState)
{
    DeclarationSetup fragment(ShaderStage::Fragment);
    // Added in reverse, so the expected order shows that the outputs are sorted by location.
    fragment.Use(StorageKind::Output, IoVariable::FragmentOutputColor, 1);
    fragment.Use(StorageKind::Output, IoVariable::FragmentOutputColor, 0);
    fragment.State.ForceEarlyFragmentTests = true;
    std::string text = fragment.Declare();
    const std::vector<std::string> tail = {"layout (location = 0) out vec4 out_attr0;",
                                           "layout (location = 1) out vec4 out_attr1;",
                                           "",
                                           "layout (early_fragment_tests) in;",
                                           "",
                                           "layout (origin_upper_left) in vec4 gl_FragCoord;",
                                           ""};
    EXPECT_EQ(LinesFrom(text, tail[0], tail.size()), tail);

    // Dual-source blending: both colours at location 0, no blank line behind them.
    fragment.State.DualSourceBlend = true;
    fragment.State.ForceEarlyFragmentTests = false;
    text = fragment.Declare();
    const std::vector<std::string> dual = {"layout (location = 0, index = 0) out vec4 out_attr0;",
                                           "layout (location = 0, index = 1) out vec4 out_attr1;",
                                           "layout (origin_upper_left) in vec4 gl_FragCoord;"};
    EXPECT_EQ(LinesFrom(text, dual[0], dual.size()), dual);
    EXPECT_TRUE(glsl_accepted(text + "void main()\n{\n}\n", ShaderStage::Fragment));
}

TEST(GlslDeclarations, ReducedPrecisionDropsPreciseAndKeepsThePositionInvariant)
{
    DeclarationSetup vertex(ShaderStage::Vertex);
    // With this switch the output at location 0 is declared invariant and the one at location 1
    // has no qualifier.
    vertex.Host.ReducedPrecision = true;
    vertex.Use(StorageKind::Output, IoVariable::UserDefined, 0);
    vertex.Use(StorageKind::Output, IoVariable::UserDefined, 1);
    // Brings in the constant buffer with its float members, which are declared precise at full
    // precision. Without them the search for "precise" at the end would have less to find.
    AddEveryResource(vertex.Properties);
    const std::string text = vertex.Declare();
    EXPECT_TRUE(HasLine(text, "layout (location = 0) invariant out vec4 out_attr0;"));
    EXPECT_TRUE(HasLine(text, "layout (location = 1) out vec4 out_attr1;"));
    EXPECT_TRUE(HasLine(text, "    vec4 data[16];"));
    EXPECT_EQ(text.find("precise"), std::string::npos);
}

TEST(GlslDeclarations, TypeNames)
{
    DeclarationSetup setup(ShaderStage::Compute);
    // GetVarTypeName needs a context but no finished text, so the context is built here in the way
    // Declare does it.
    Translation::AttributeUsage usage(setup.Accessor);
    const Translation::ShaderDefinitions definitions = setup.Definitions();
    const CodeGenParameters parameters{usage,      definitions,    setup.Properties,
                                       setup.Host, setup.Accessor, setup.Api};
    CodeGenContext context(setup.Program, parameters);
    // The second string is the name asked for without precise, the third the one the default
    // argument gives. They differ only for 32-bit floats, scalar or vector; doubles, integers and
    // bools stay as they are.
    const struct {
        AggregateType type;
        const char *name;
        const char *precise;
    } cases[] = {
        {AggregateType::Void, "void", "void"},
        {AggregateType::Bool, "bool", "bool"},
        {AggregateType::FP32, "float", "precise float"},
        {AggregateType::FP64, "double", "double"},
        {AggregateType::S32, "int", "int"},
        {AggregateType::U32, "uint", "uint"},
        {AggregateType::Vector2 | AggregateType::Bool, "bvec2", "bvec2"},
        {AggregateType::Vector3 | AggregateType::FP32, "vec3", "precise vec3"},
        {AggregateType::Vector4 | AggregateType::FP64, "dvec4", "dvec4"},
        {AggregateType::Vector2 | AggregateType::S32, "ivec2", "ivec2"},
        {AggregateType::Vector4 | AggregateType::U32, "uvec4", "uvec4"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Declarations::GetVarTypeName(context, c.type, false), c.name);
        EXPECT_EQ(Declarations::GetVarTypeName(context, c.type), c.precise);
    }
    // None of these has a GLSL name to return. For arrays that is because the length is written
    // behind the variable's name, as in "uint local_memory[64];", and so cannot be part of a type
    // name.
    for (AggregateType invalid :
         {AggregateType::Invalid, AggregateType::Vector2 | AggregateType::Void,
          AggregateType::Array | AggregateType::FP32})
        EXPECT_THROW(Declarations::GetVarTypeName(context, invalid), ArgumentException);
}

TEST(GlslDeclarations, HelperFunctionsWithTheHostSubgroupNames)
{
    DeclarationSetup setup(ShaderStage::Compute);
    // The flags are combined into one mask, which keeps no order. The positions compared below
    // show the order the text gives them: signed multiply, unsigned multiply, swizzle.
    setup.Program.UsedHelperFunctions = StructuredIr::HelperFunctionsMask::SwizzleAdd |
                                        StructuredIr::HelperFunctionsMask::MultiplyHighU32 |
                                        StructuredIr::HelperFunctionsMask::MultiplyHighS32;
    std::string text = setup.Shader();
    EXPECT_TRUE(glsl_accepted(text, ShaderStage::Compute));
    const size_t high = text.find("int Helper_MultiplyHighS32(int x, int y)\n{\n");
    const size_t highUnsigned = text.find("uint Helper_MultiplyHighU32(uint x, uint y)\n");
    const size_t swizzle = text.find("float Helper_SwizzleAdd(float x, float y, int mask)\n");
    ASSERT_NE(high, std::string::npos);
    EXPECT_LT(high, highUnsigned);
    EXPECT_LT(highUnsigned, swizzle);
    EXPECT_NE(text.find("    return msb;\n}\n\n"), std::string::npos);
    // Takes the invocation's place within its group of four and doubles it: invocation 6 gives 6 &
    // 3 = 2, then 4. The host decides only the name of the built-in, from the ARB ballot extension
    // here and from the KHR subgroup extensions after the switch below.
    EXPECT_NE(text.find("(int(gl_SubGroupInvocationARB & 3u) * 2)"), std::string::npos);

    setup.Host.SupportsShaderBallot = false;
    text = setup.Shader();
    EXPECT_TRUE(glsl_accepted(text, ShaderStage::Compute));
    EXPECT_NE(text.find("(int(gl_SubgroupInvocationID & 3u) * 2)"), std::string::npos);
}

} // namespace
