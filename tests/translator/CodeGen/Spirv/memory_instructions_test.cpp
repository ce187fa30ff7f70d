// The generators of memory, input and output, texture, image, atomic, subgroup, barrier and
// interlock operations: valid modules with the expected instructions, and compute programs run
// on the Vulkan device.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstTextureOperation.h"
#include "tests/translator/CodeGen/Spirv/spirv_shader.h"
#include "tests/translator/support/spirv_tools.h"
#include "tests/translator/support/vulkan_harness.h"

namespace Corvane::Graphics::Shader::Testing
{
namespace
{

using IntermediateRepresentation::TextureFlags;
using StructuredIr::AstTextureOperation;
using StructuredIr::BufferDefinition;
using StructuredIr::BufferLayout;
using StructuredIr::TextureDefinition;

// Two overloads keep the operand lists short: this one for plain numbers, the next for input and
// output variables.
AstOperand *C(int32_t value)
{
    return ProgramBuilder::Constant(value);
}

// An input or output is addressed by its enum value as an ordinary integer constant, the first
// source of the load or store.
AstOperand *C(IoVariable variable)
{
    return ProgramBuilder::Constant(static_cast<int32_t>(variable));
}

// A load, store or atomic on the given storage. The sources are the address parts from the outside
// in, followed by the values to write if there are any.
AstOperation *Memory(Instruction inst, StorageKind kind, std::vector<IAstNode *> sources)
{
    // Read before the call on purpose. The order in which arguments are evaluated is not
    // specified, so calling sources.size() next to std::move(sources) could count an already
    // emptied vector.
    const int count = static_cast<int>(sources.size());
    return AstOperation::New(inst, kind, false, std::move(sources), count);
}

// A buffer with a single field, an array of 32-bit unsigned words. An address in it is therefore
// binding, field 0 and element, which is why the operand lists below start with C(binding), C(0).
void AddStorageBuffer(TranslationInputs &translation, int binding, int length = 128)
{
    translation.Properties.AddOrUpdateStorageBuffer(
        BufferDefinition{0,
                         binding,
                         "sb" + std::to_string(binding),
                         BufferLayout::Std430,
                         {{{"data", AggregateType::Array | U32, length}}}});
}

// The module of the builder's program: it must pass spirv-val; returns its disassembly.
std::string ValidText(ProgramBuilder &builder, const TranslationInputs &translation)
{
    const std::vector<uint8_t> module = builder.Generate(translation);
    // Not fatal, so the disassembly is still returned and the pattern checks of the caller still
    // run on it.
    EXPECT_TRUE(spirv_valid(module));
    return spirv_disassemble(module);
}

// Searches anywhere in the text and prints both the pattern and the module when nothing matches.
void ExpectMatch(const std::string &text, const std::string &pattern)
{
    EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << pattern << "\n" << text;
}

// --- Loads and stores -------------------------------------------------------------------------

TEST(MemoryInstructionsThreads, LoadsAndStoresOfEachStorageKind)
{
    // One resource of each kind is declared first, since the operations below refer to them only
    // by number.
    TranslationInputs translation;
    translation.Properties.AddOrUpdateConstantBuffer(
        BufferDefinition{0,
                         2,
                         "cb2",
                         BufferLayout::Std140,
                         {{{"data", AggregateType::Array | AggregateType::Vector4 | FP32, 16}}}});
    AddStorageBuffer(translation, 0);
    translation.Properties.AddLocalMemory({"local", U32, 1});
    // An array, unlike the local memory above, so its accesses carry an element index and go
    // through an access chain.
    translation.Properties.AddSharedMemory({"shared", AggregateType::Array | U32, 8});
    ProgramBuilder builder;
    // Never assigned, which is fine because this module is only validated and not run. Being a
    // local, it makes the element index a run-time value.
    AstOperand *index = builder.Local(S32);
    AstOperand *value = builder.Local(U32);
    // Binding 2, field 0, element index, component 1. The field is an array of vectors, so it
    // takes one index more than the storage buffer below.
    builder.Assign(
        value, Memory(Instruction::Load, StorageKind::ConstantBuffer, {C(2), C(0), index, C(1)}));
    builder.Assign(value, Memory(Instruction::Load, StorageKind::LocalMemory, {C(0)}));
    // Shared memory has no fields: memory 0, the element, then the value.
    builder.Add(Memory(Instruction::Store, StorageKind::SharedMemory, {C(0), index, value}));
    // The same store to a buffer needs the field as well: binding 0, field 0, the element, then
    // the value.
    builder.Add(Memory(Instruction::Store, StorageKind::StorageBuffer, {C(0), C(0), index, value}));
    const std::string text = ValidText(builder, translation);
    // The constant buffer: field 0, the element and the component, in the Uniform class.
    ExpectMatch(text, "OpTypePointer Uniform %\\d+\n(.|\n)*OpAccessChain %\\d+ %\\d+ %\\d+ %\\d+ "
                      "%\\d+\n");
    // Local memory without an index is loaded whole, without a chain.
    std::smatch local;
    // Fetches the id of the private variable so that the next check can demand a load straight
    // from it. A load through an access chain would name the chain's id instead.
    ASSERT_TRUE(std::regex_search(text, local, std::regex("(%\\d+) = OpVariable %\\d+ Private")));
    ExpectMatch(text, "OpLoad %\\d+ " + local[1].str() + "\n");
    ExpectMatch(text, "OpTypePointer Workgroup ");
    EXPECT_EQ(CountOf(text, "OpStore "), 4) << text; // two stores, two local assignments
}

// The resource and the field have to be known while the code is generated, so a run-time value in
// their place must be refused with a message that names the position, the instruction and the
// storage.
TEST(MemoryInstructionsThreads, AddressesThatAreNotConstantFail)
{
    // secondVariable chooses which source is the local: the first one by default, or the second
    // one with a constant in front of it.
    struct Case {
        StorageKind kind;
        bool secondVariable;
        const char *message;
    };
    const Case cases[] = {
        {StorageKind::StorageBuffer, false,
         "First input of Load with StorageBuffer storage must be a constant operand."},
        {StorageKind::StorageBuffer, true,
         "Second input of Load with StorageBuffer storage must be a constant operand."},
        {StorageKind::SharedMemory, false,
         "First input of Load with SharedMemory storage must be a constant operand."},
        {StorageKind::GlobalMemory, false, "Invalid storage kind GlobalMemory."},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.message);
        TranslationInputs translation;
        // Both resources exist for each row, so a missing declaration cannot be what makes the
        // generation fail.
        AddStorageBuffer(translation, 0);
        translation.Properties.AddSharedMemory({"shared", AggregateType::Array | U32, 8});
        ProgramBuilder builder;
        AstOperand *variable = builder.Local(S32);
        std::vector<IAstNode *> sources = {variable, C(0), C(1)};
        // For global memory the first source is a constant too, so the error is about the storage
        // kind and not about the operand in front.
        if (test.secondVariable || test.kind == StorageKind::GlobalMemory)
            sources = {C(0), variable, C(1)};
        builder.Assign(builder.Local(U32), Memory(Instruction::Load, test.kind, sources));
        // Written out instead of EXPECT_THROW because the message is compared too. Reaching the
        // line after Generate counts as a failure, and an exception of another type is not caught
        // here and fails the test as well.
        try {
            builder.Generate(translation);
            ADD_FAILURE() << "no exception";
        } catch (const InvalidOperationException &error) {
            EXPECT_STREQ(error.what(), test.message);
        }
    }
}

// --- Inputs, outputs and built-ins per stage --------------------------------------------------

TEST(MemoryInstructionsThreads, PerVertexPositionInVertexAndTessellationControlShaders)
{
    {
        GraphicsStage stage;
        stage.Stage = ShaderStage::Vertex;
        TranslationInputs translation(stage.Make());
        ProgramBuilder builder;
        // Each input and output that the program touches is declared first; the loads and stores
        // name it only by its enum value.
        builder.AddIo(StorageKind::Output, IoVariable::Position);
        builder.AddIo(StorageKind::Input, IoVariable::VertexIndex);
        AstOperand *id = builder.Local(S32);
        // A scalar built-in is loaded with the variable alone, without a component.
        builder.Assign(id,
                       Memory(Instruction::Load, StorageKind::Input, {C(IoVariable::VertexIndex)}));
        // The sources are the variable, component 2 and the value. There is no vertex index,
        // because a vertex shader writes just one vertex.
        builder.Add(Memory(Instruction::Store, StorageKind::Output,
                           {C(IoVariable::Position), C(2), builder.Local(FP32)}));
        const std::string text = ValidText(builder, translation);
        // (member 0, component 2) over the output block.
        ExpectMatch(text, "OpAccessChain %\\d+ %\\d+ %\\d+ %\\d+\n");
        // The pointer must belong to the Output storage class, the same class as the variable it
        // leads into.
        ExpectMatch(text, "OpTypePointer Output %\\d+\n");
    }
    {
        GraphicsStage stage;
        stage.Stage = ShaderStage::TessellationControl;
        stage.ThreadsPerInputPrimitive = 4;
        TranslationInputs translation(stage.Make());
        ProgramBuilder builder;
        builder.AddIo(StorageKind::Output, IoVariable::Position);
        builder.AddIo(StorageKind::Input, IoVariable::InvocationId);
        // The stage writes outputs for a whole patch, and an invocation may write only the vertex
        // that belongs to it. That is why the vertex index of the store is the loaded invocation
        // id.
        AstOperand *invocation = builder.Local(S32);
        builder.Assign(invocation, Memory(Instruction::Load, StorageKind::Input,
                                          {C(IoVariable::InvocationId)}));
        // One source more than in the vertex shader: the variable, the vertex, component 1 and the
        // value. The chain in the pattern below grows by one index accordingly.
        builder.Add(Memory(Instruction::Store, StorageKind::Output,
                           {C(IoVariable::Position), invocation, C(1), builder.Local(FP32)}));
        const std::string text = ValidText(builder, translation);
        // (vertex, member 0, component 1).
        ExpectMatch(text, "OpAccessChain %\\d+ %\\d+ %\\d+ %\\d+ %\\d+\n");
    }
}

TEST(MemoryInstructionsThreads, GeometryPerVertexInputs)
{
    {
        GraphicsStage stage;
        stage.Stage = ShaderStage::Geometry;
        TranslationInputs translation(stage.Make());
        ProgramBuilder builder;
        builder.AddIo(StorageKind::Input, IoVariable::Position);
        builder.AddIo(StorageKind::Output, IoVariable::Position);
        AstOperand *x = builder.Local(FP32);
        // A geometry shader sees all vertices of its primitive, so the input takes a vertex index:
        // vertex 1, component 0.
        builder.Assign(x, Memory(Instruction::Load, StorageKind::Input,
                                 {C(IoVariable::Position), C(1), C(0)}));
        // The output has no vertex index. It describes the vertex being built, so only component 0
        // is given.
        builder.Add(
            Memory(Instruction::Store, StorageKind::Output, {C(IoVariable::Position), C(0), x}));
        // Comes after the store, since emitting a vertex takes the output values as they are at
        // that moment.
        builder.Statement(Instruction::EmitVertex);
        const std::string text = ValidText(builder, translation);
        ExpectMatch(text, "OpTypePointer Input %\\d+\n");
    }
}

TEST(MemoryInstructionsThreads, FragmentBuiltInsAndColours)
{
    {
        // The default graphics stage is the fragment shader; the other graphics tests set Stage
        // themselves.
        TranslationInputs translation(GraphicsStage().Make());
        ProgramBuilder builder;
        builder.AddIo(StorageKind::Input, IoVariable::FragmentCoord);
        builder.AddIo(StorageKind::Input, IoVariable::FrontFacing);
        // Colour outputs are numbered, so the declaration carries a 0 and the store below repeats
        // it.
        builder.AddIo(StorageKind::Output, IoVariable::FragmentOutputColor, 0);
        builder.AddIo(StorageKind::Output, IoVariable::FragmentOutputDepth);
        AstOperand *x = builder.Local(FP32);
        builder.Assign(
            x, Memory(Instruction::Load, StorageKind::Input, {C(IoVariable::FragmentCoord), C(0)}));
        // Front facing is a Boolean, so the local that receives it has to be one too.
        AstOperand *front = builder.Local(AggregateType::Bool);
        builder.Assign(front,
                       Memory(Instruction::Load, StorageKind::Input, {C(IoVariable::FrontFacing)}));
        // Output 0, component 1, then the value. The depth store further down has neither number,
        // because depth is a single scalar.
        builder.Add(Memory(Instruction::Store, StorageKind::Output,
                           {C(IoVariable::FragmentOutputColor), C(0), C(1), x}));
        builder.Add(Memory(Instruction::Store, StorageKind::Output,
                           {C(IoVariable::FragmentOutputDepth), x}));
        const std::string text = ValidText(builder, translation);
        // Colour and facing have no pattern of their own; their loads and stores are covered by
        // the validation in ValidText.
        ExpectMatch(text, "BuiltIn FragCoord");
        ExpectMatch(text, "BuiltIn FragDepth");
    }
}

// --- Textures ---------------------------------------------------------------------------------

struct TextureCase {
    // Printed through SCOPED_TRACE, so a failure names its row.
    const char *name;
    ShaderStage stage;
    Instruction inst;
    SamplerType type;
    // The flags decide how the sources are read. The same three floats are two coordinates and a
    // bias with LodBias, and two coordinates and a reference on a shadow texture.
    TextureFlags flags;
    // f: an FP32 local, i: an S32 local, c: the constant 1.
    const char *sources;
    // For samples and fetches this is a mask of components: 0b101 keeps components 0 and 2, and
    // 0xF keeps all four. For size and level of detail queries it is the number of one component,
    // so 1 extracts component 1.
    int32_t index;
    // Must have as many components as the mask has bits: two for 0b101, four for 0xF.
    AggregateType result;
    // All of these must be found, in no particular order; none of the patterns in absent may be.
    std::vector<const char *> present;
    std::vector<const char *> absent = {};
    // Unknown for each row of the table below; the member comes last so that the rows can leave it
    // out.
    TextureFormat format = TextureFormat::Unknown;
};

// Turns a string into operands, one for each character. An empty string gives an empty list, as
// the queries without a level need. Each f or i makes a new local, so no two sources share one.
std::vector<IAstNode *> Sources(ProgramBuilder &builder, const char *kinds)
{
    std::vector<IAstNode *> sources;
    // Any character other than c and f makes an S32 local, so a mistyped letter is not reported
    // here.
    for (const char *kind = kinds; *kind != '\0'; ++kind)
        sources.push_back(*kind == 'c'   ? static_cast<IAstNode *>(C(1))
                          : *kind == 'f' ? builder.Local(FP32)
                                         : builder.Local(S32));
    return sources;
}

std::string GenerateTexture(const TextureCase &test)
{
    GraphicsStage stage;
    stage.Stage = test.stage;
    // Compute passes an empty optional and so gets the default inputs. The other stages hand over
    // definitions made for them.
    TranslationInputs translation(test.stage == ShaderStage::Compute
                                      ? std::optional<Translation::ShaderDefinitions>()
                                      : stage.Make());
    // The texture is declared under the numbers 0 and 1, and the operation below gives the same
    // two. If they differ, the operation refers to a texture that does not exist.
    translation.Properties.AddOrUpdateTexture(
        TextureDefinition{0, 1, "tex", 1, test.type, test.format, TextureUsageFlags::None, false});
    ProgramBuilder builder;
    AstTextureOperation *operation =
        AstTextureOperation::New(test.inst, test.type, test.format, test.flags, 0, 1, -1, -1,
                                 test.index, Sources(builder, test.sources));
    // The local has the row's result type, so a generator that returns the wrong number of
    // components shows up as a mismatch here.
    builder.Assign(builder.Local(test.result), operation);
    return ValidText(builder, translation);
}

// Each row sets stage, texture type, flags and operand string, and lists what must and must not
// appear in the module. GenerateTexture validates the module before the patterns are tried.
TEST(MemoryInstructionsThreads, TextureSamplingFetchesGathersAndQueries)
{
    const SamplerType T2D = SamplerType::Texture2D;
    // The layer follows the coordinates as an integer: "fffi" is a cube direction and a layer.
    // Image coordinates are floats in SPIR-V sampling, which is why the shadow array row expects
    // OpConvertSToF.
    const SamplerType Array = SamplerType::Array;
    // The reference comes after coordinates and layer: in "ffif" two coordinates, the layer and
    // the reference. With an array the reference must pass through a clamp and a floor, while the
    // plain shadow row forbids the floor.
    const SamplerType Shadow = SamplerType::Shadow;
    // With IntCoords the same instruction becomes a fetch. The last i of "iii" is then the level,
    // or the sample number on a multisample texture. A fetch works on the image and not on the
    // sampled image, hence the OpImage expected first.
    const Instruction Sample = Instruction::TextureSample;
    // Index 3 on the 2D texture asks for the number of levels and takes no source. A buffer has no
    // levels, so its size query must be the form without Lod.
    const Instruction Size = Instruction::TextureQuerySize;
    // Implicit level selection needs screen-space derivatives, which a vertex shader does not
    // have. Samples there must name a level explicitly, and a bias, having no computed level to be
    // added to, becomes the level itself.
    const ShaderStage Vertex = ShaderStage::Vertex;
    // Here the level can be implicit, and a bias stays a bias. The float result is also tested
    // with OpIsNan and chosen through OpSelect, which the fetch row in turn must not contain.
    const ShaderStage Fragment = ShaderStage::Fragment;
    const TextureFlags None = TextureFlags::None;
    // Offsets and the gathered component are c sources because they must be constants. The
    // four-offset gather has eleven sources: two coordinates, four pairs of offsets and the
    // component. The gradient row has six floats: two coordinates and two derivatives for each
    // direction.
    const TextureCase cases[] = {
        {"vertex sample without a level",
         Vertex,
         Sample,
         T2D,
         None,
         "ff",
         1,
         FP32,
         {"OpImageSampleExplicitLod %\\d+ %\\d+ %\\d+ Lod %\\d+\n"}},
        {"vertex sample with a bias uses it as the level",
         Vertex,
         Sample,
         T2D,
         TextureFlags::LodBias,
         "fff",
         1,
         FP32,
         {"OpImageSampleExplicitLod %\\d+ %\\d+ %\\d+ Lod %\\d+\n"},
         {"Bias"}},
        {"fragment sample",
         Fragment,
         Sample,
         T2D,
         None,
         "ff",
         1,
         FP32,
         {"OpImageSampleImplicitLod %\\d+ %\\d+ %\\d+ None\n", "OpIsNan ", "OpSelect "}},
        {"fragment sample with a bias",
         Fragment,
         Sample,
         T2D,
         TextureFlags::LodBias,
         "fff",
         1,
         FP32,
         {"OpImageSampleImplicitLod %\\d+ %\\d+ %\\d+ Bias %\\d+\n"}},
        {"two components",
         Fragment,
         Sample,
         T2D,
         None,
         "ff",
         0b101,
         AggregateType::Vector2 | FP32,
         {"OpVectorShuffle %\\d+ %\\d+ %\\d+ 0 2\n"}},
        {"shadow array quantises the reference",
         Fragment,
         Sample,
         T2D | Array | Shadow,
         None,
         "ffif",
         1,
         FP32,
         {"OpImageSampleDrefImplicitLod ", "FClamp ", "Floor ", "OpConvertSToF "}},
        {"plain shadow keeps the reference",
         Fragment,
         Sample,
         T2D | Shadow,
         None,
         "fff",
         1,
         FP32,
         {"OpImageSampleDrefImplicitLod "},
         {"Floor "}},
        {"fetch",
         ShaderStage::Compute,
         Sample,
         T2D,
         TextureFlags::IntCoords | TextureFlags::LodLevel,
         "iii",
         0xF,
         AggregateType::Vector4 | FP32,
         {"OpImage %\\d+ ", "OpImageFetch %\\d+ %\\d+ %\\d+ Lod "},
         {"OpIsNan"}},
        {"multisample fetch",
         ShaderStage::Compute,
         Sample,
         T2D | SamplerType::Multisample,
         TextureFlags::IntCoords,
         "iii",
         1,
         FP32,
         {"OpImageFetch %\\d+ %\\d+ %\\d+ Sample "}},
        {"gather", Fragment, Sample, T2D, TextureFlags::Gather, "ffc", 1, FP32, {"OpImageGather "}},
        {"gather with four offsets",
         Fragment,
         Sample,
         T2D,
         TextureFlags::Gather | TextureFlags::Offsets,
         "ffccccccccc",
         1,
         FP32,
         {"OpImageGather %\\d+ %\\d+ %\\d+ %\\d+ ConstOffsets "}},
        {"depth gather",
         Fragment,
         Sample,
         T2D | Shadow,
         TextureFlags::Gather,
         "fff",
         1,
         FP32,
         {"OpImageDrefGather "}},
        {"gradients",
         ShaderStage::Compute,
         Sample,
         T2D,
         TextureFlags::Derivatives,
         "ffffff",
         1,
         FP32,
         {"OpImageSampleExplicitLod %\\d+ %\\d+ %\\d+ Grad %\\d+ %\\d+\n"}},
        {"offset",
         Fragment,
         Sample,
         T2D,
         TextureFlags::Offset,
         "ffcc",
         1,
         FP32,
         {"ConstOffset %\\d+\n"}},
        {"1D",
         Fragment,
         Sample,
         SamplerType::Texture1D,
         None,
         "f",
         1,
         FP32,
         {"OpCapability Sampled1D\n"}},
        {"cube array",
         Fragment,
         Sample,
         SamplerType::TextureCube | Array,
         None,
         "fffi",
         1,
         FP32,
         {"OpCapability SampledCubeArray\n"}},
        {"size of a cube",
         Fragment,
         Size,
         SamplerType::TextureCube,
         None,
         "i",
         1,
         S32,
         {"OpImageQuerySizeLod %\\d+ %\\d+ %\\d+\n%\\d+ = OpCompositeExtract %\\d+ %\\d+ 1\n"}},
        {"levels", Fragment, Size, T2D, None, "", 3, S32, {"OpImageQueryLevels "}},
        {"size of a buffer",
         ShaderStage::Compute,
         Size,
         SamplerType::TextureBuffer,
         None,
         "",
         0,
         S32,
         {"OpImageQuerySize "},
         {"OpImageQuerySizeLod"}},
        {"samples",
         Fragment,
         Instruction::TextureQuerySamples,
         T2D | SamplerType::Multisample,
         None,
         "",
         0,
         S32,
         {"OpImageQuerySamples "}},
        {"level of detail",
         Fragment,
         Instruction::Lod,
         T2D,
         None,
         "ff",
         1,
         FP32,
         {"OpImageQueryLod %\\d+ %\\d+ %\\d+\n%\\d+ = OpCompositeExtract %\\d+ %\\d+ 1\n"}},
    };
    for (const TextureCase &test : cases) {
        SCOPED_TRACE(test.name);
        const std::string text = GenerateTexture(test);
        // Checked before the absent patterns, so a row whose main instruction is missing reports
        // that first.
        for (const char *pattern : test.present)
            ExpectMatch(text, pattern);
        for (const char *pattern : test.absent)
            EXPECT_FALSE(std::regex_search(text, std::regex(pattern))) << pattern << "\n" << text;
    }
}

// A plain cube has a width and a height; the array adds the number of layers, so the query must
// return three components.
TEST(MemoryInstructionsThreads, CubeArraySizeHasThreeComponents)
{
    TranslationInputs translation;
    const SamplerType type = SamplerType::TextureCube | SamplerType::Array;
    translation.Properties.AddOrUpdateTexture(TextureDefinition{
        0, 1, "tex", 1, type, TextureFormat::Unknown, TextureUsageFlags::None, false});
    ProgramBuilder builder;
    // Component 2 is the layer count. The single source C(0) is the level to be measured.
    builder.Assign(builder.Local(S32),
                   AstTextureOperation::New(Instruction::TextureQuerySize, type,
                                            TextureFormat::Unknown, TextureFlags::None, 0, 1, -1,
                                            -1, 2, {C(0)}));
    const std::string text = ValidText(builder, translation);
    std::smatch vector;
    // Looks up the id of the three-component vector type, so the next check can demand it as the
    // result type of the query. ASSERT, because without the id that pattern would say nothing.
    ASSERT_TRUE(std::regex_search(text, vector, std::regex("(%\\d+) = OpTypeVector %\\d+ 3\n")));
    ExpectMatch(text, "OpImageQuerySizeLod " + vector[1].str() + " ");
}

// --- Images -----------------------------------------------------------------------------------

struct ImageProgram {
    // The declarations and the builder live together because an image operation needs both: its
    // operands are locals of the builder, and the image it names is declared in translation.
    TranslationInputs translation;
    ProgramBuilder builder;

    // Declares the image under the numbers 0 and 2, which Operation repeats so that its nodes
    // refer to this image.
    ImageProgram(SamplerType type, TextureFormat format, TextureUsageFlags flags)
    {
        translation.Properties.AddOrUpdateImage(
            TextureDefinition{0, 2, "img", 1, type, format, flags, false});
    }

    // Makes the operands from a string as the texture tests do. Type and format must be the ones
    // given to the constructor, since they are stored in the node separately from the declaration.
    AstTextureOperation *Operation(Instruction inst, SamplerType type, TextureFormat format,
                                   TextureFlags flags, int32_t index, const char *sources)
    {
        return AstTextureOperation::New(inst, type, format, flags, 0, 2, -1, -1, index,
                                        Sources(builder, sources));
    }
};

TEST(MemoryInstructionsThreads, ImageLoadsStoresAndAtomics)
{
    const SamplerType T2D = SamplerType::Texture2D;
    {
        // A signed format declared unsigned: the texel is bitcast before the component is taken.
        ImageProgram program(T2D, TextureFormat::R32Sint, TextureUsageFlags::UintFormat);
        // The index is a component mask again: 1 keeps the first component, which is the extract
        // of component 0 in the pattern below.
        program.builder.Assign(program.builder.Local(S32),
                               program.Operation(Instruction::ImageLoad, T2D,
                                                 TextureFormat::R32Sint, TextureFlags::None, 1,
                                                 "ii"));
        const std::string text = ValidText(program.builder, program.translation);
        // The pattern runs over three lines, so the read, the cast and the extract must follow
        // each other directly and in this order.
        ExpectMatch(text, "OpImageRead %\\d+ %\\d+ %\\d+ None\n%\\d+ = OpBitcast %\\d+ %\\d+\n"
                          "%\\d+ = OpCompositeExtract %\\d+ %\\d+ 0\n");
    }
    {
        // Reading an image without a format takes its capability.
        ImageProgram program(SamplerType::Texture1D, TextureFormat::Unknown,
                             TextureUsageFlags::ImageStore);
        // Mask 2 selects the second component only, so the result is still a single float.
        program.builder.Assign(program.builder.Local(FP32),
                               program.Operation(Instruction::ImageLoad, SamplerType::Texture1D,
                                                 TextureFormat::Unknown, TextureFlags::None, 2,
                                                 "i"));
        // One coordinate for the 1D image, followed by the two texel components. The index is not
        // used to select anything, since a store has no result.
        program.builder.Add(program.Operation(Instruction::ImageStore, SamplerType::Texture1D,
                                              TextureFormat::Unknown, TextureFlags::None, 0,
                                              "iff"));
        const std::string text = ValidText(program.builder, program.translation);
        ExpectMatch(text, "OpCapability StorageImageReadWithoutFormat\n");
        // A storage image of one dimension needs Image1D; the sampled 1D texture earlier needs
        // Sampled1D instead.
        ExpectMatch(text, "OpCapability Image1D\n");
        // Two texel components given, two zeros filled in.
        ExpectMatch(text, "OpImageWrite %\\d+ %\\d+ %\\d+ None\n");
    }
    // One image atomic. The kind of operation is carried in the texture flags, and the instruction
    // is ImageAtomic for all rows.
    struct Atomic {
        TextureFlags operation;
        TextureFormat format;
        const char *sources;
        const char *pattern;
    };
    // Minimum appears twice to show that the format decides about the sign: R32Sint gives
    // OpAtomicSMin and R32Uint OpAtomicUMin. Three sources are two coordinates and a value;
    // compare and swap takes one more. Increment is also given a value, but its pattern allows
    // only type, pointer, scope and semantics, so the value must be dropped.
    const Atomic atomics[] = {
        {TextureFlags::Add, TextureFormat::R32Uint, "iii", "OpAtomicIAdd "},
        {TextureFlags::Minimum, TextureFormat::R32Sint, "iii", "OpAtomicSMin "},
        {TextureFlags::Minimum, TextureFormat::R32Uint, "iii", "OpAtomicUMin "},
        {TextureFlags::Maximum, TextureFormat::R32Sint, "iii", "OpAtomicSMax "},
        {TextureFlags::Increment, TextureFormat::R32Uint, "iii",
         "OpAtomicIIncrement %\\d+ %\\d+ %\\d+ %\\d+\n"},
        {TextureFlags::Decrement, TextureFormat::R32Uint, "iii", "OpAtomicIDecrement "},
        {TextureFlags::BitwiseAnd, TextureFormat::R32Uint, "iii", "OpAtomicAnd "},
        {TextureFlags::BitwiseOr, TextureFormat::R32Uint, "iii", "OpAtomicOr "},
        {TextureFlags::BitwiseXor, TextureFormat::R32Uint, "iii", "OpAtomicXor "},
        {TextureFlags::Swap, TextureFormat::R32Uint, "iii", "OpAtomicExchange "},
        {TextureFlags::CompareAndSwap, TextureFormat::R32Uint, "iiii", "OpAtomicCompareExchange "},
    };
    for (const Atomic &atomic : atomics) {
        SCOPED_TRACE(atomic.pattern);
        // The usage flag has to agree with the format, because it sets the component type with
        // which the image is declared.
        const TextureUsageFlags flags = atomic.format == TextureFormat::R32Sint
                                            ? TextureUsageFlags::SintFormat
                                            : TextureUsageFlags::UintFormat;
        ImageProgram program(T2D, atomic.format, flags | TextureUsageFlags::ImageStore);
        // The result goes to a U32 local in all rows, so the signed rows also cover bringing a
        // signed result to an unsigned type.
        program.builder.Assign(program.builder.Local(U32),
                               program.Operation(Instruction::ImageAtomic, T2D, atomic.format,
                                                 atomic.operation, 0, atomic.sources));
        const std::string text = ValidText(program.builder, program.translation);
        // SPIR-V atomics work on a pointer, so the texel's address has to be formed before the
        // operation itself.
        ExpectMatch(text, "OpImageTexelPointer ");
        ExpectMatch(text, atomic.pattern);
    }
}

TEST(MemoryInstructionsThreads, AnImageAtomicOutsideTheTableFails)
{
    const SamplerType T2D = SamplerType::Texture2D;
    // The image itself is an ordinary one, as in the atomics above, so only the operation value
    // can be what is refused.
    ImageProgram program(T2D, TextureFormat::R32Uint, TextureUsageFlags::UintFormat);
    program.builder.Assign(program.builder.Local(U32),
                           program.Operation(Instruction::ImageAtomic, T2D, TextureFormat::R32Uint,
                                             static_cast<TextureFlags>(0xA0000), 0, "iii"));
    // Only the generation is inside the macro: building the node with the odd value must succeed,
    // and the exception has to come from the generator.
    EXPECT_THROW(program.builder.Generate(program.translation), InvalidOperationException);
}

// --- Memory atomics, subgroups, barriers and interlock ----------------------------------------

TEST(MemoryInstructionsThreads, AtomicsOnStorageAndSharedMemory)
{
    // Unlike the image atomics, minimum and maximum carry the sign in the instruction, so each has
    // a signed and an unsigned row.
    const std::pair<Instruction, const char *> cases[] = {
        {Instruction::AtomicAdd, "OpAtomicIAdd "},
        {Instruction::AtomicAnd, "OpAtomicAnd "},
        {Instruction::AtomicMinS32, "OpAtomicSMin "},
        {Instruction::AtomicMinU32, "OpAtomicUMin "},
        {Instruction::AtomicMaxS32, "OpAtomicSMax "},
        {Instruction::AtomicMaxU32, "OpAtomicUMax "},
        {Instruction::AtomicOr, "OpAtomicOr "},
        {Instruction::AtomicSwap, "OpAtomicExchange "},
        {Instruction::AtomicXor, "OpAtomicXor "},
        {Instruction::AtomicCompareAndSwap, "OpAtomicCompareExchange "},
    };
    for (const auto &[inst, pattern] : cases) {
        // The opcode must be the same for both kinds of storage; only the address in front of the
        // value differs.
        for (StorageKind kind : {StorageKind::StorageBuffer, StorageKind::SharedMemory}) {
            SCOPED_TRACE(std::string(pattern) +
                         (kind == StorageKind::SharedMemory ? "shared" : ""));
            // A new module for each combination, so a match cannot come from an earlier operation.
            TranslationInputs translation;
            AddStorageBuffer(translation, 0);
            translation.Properties.AddSharedMemory({"shared", AggregateType::Array | U32, 8});
            ProgramBuilder builder;
            std::vector<IAstNode *> sources = {C(0)};
            // A buffer address has the extra field number: binding, field, element. Shared memory
            // has only its own number and the element.
            if (kind == StorageKind::StorageBuffer)
                sources.push_back(C(0));
            sources.push_back(builder.Local(S32));
            sources.push_back(builder.Local(U32));
            // The one instruction with two values, the compared and the new one, so it gets a
            // further U32 operand.
            if (inst == Instruction::AtomicCompareAndSwap)
                sources.push_back(builder.Local(U32));
            builder.Assign(builder.Local(U32), Memory(inst, kind, sources));
            ExpectMatch(ValidText(builder, translation), pattern);
        }
    }
}

TEST(MemoryInstructionsThreads, SubgroupOperations)
{
    // One subgroup operation: the types of its operands, the type of its result and the start of
    // the instruction expected.
    struct Case {
        Instruction inst;
        std::vector<AggregateType> sources;
        AggregateType result;
        const char *pattern;
    };
    // SwizzleAdd has no single SPIR-V opcode, so its row looks for OpVectorExtractDynamic, part of
    // the helper function that does the work.
    const Case cases[] = {
        {Instruction::Ballot,
         {AggregateType::Bool},
         U32,
         "OpGroupNonUniformBallot %\\d+ %\\d+ %\\d+\n%\\d+ = OpCompositeExtract %\\d+ %\\d+ 1\n"},
        {Instruction::VoteAll, {AggregateType::Bool}, AggregateType::Bool, "OpGroupNonUniformAll "},
        {Instruction::VoteAny, {AggregateType::Bool}, AggregateType::Bool, "OpGroupNonUniformAny "},
        {Instruction::VoteAllEqual,
         {AggregateType::Bool},
         AggregateType::Bool,
         "OpGroupNonUniformAllEqual "},
        {Instruction::Shuffle, {FP32, U32}, FP32, "OpGroupNonUniformShuffle "},
        {Instruction::ShuffleDown, {FP32, U32}, FP32, "OpGroupNonUniformShuffleDown "},
        {Instruction::ShuffleUp, {FP32, U32}, FP32, "OpGroupNonUniformShuffleUp "},
        {Instruction::ShuffleXor, {FP32, U32}, FP32, "OpGroupNonUniformShuffleXor "},
        {Instruction::SwizzleAdd, {FP32, FP32, U32}, FP32, "OpVectorExtractDynamic "},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.pattern);
        TranslationInputs translation;
        ProgramBuilder builder;
        std::vector<IAstNode *> sources;
        for (AggregateType type : test.sources)
            sources.push_back(builder.Local(type));
        AstOperation *operation = ProgramBuilder::Operation(test.inst, sources);
        // Set for all rows, but it shows only in the ballot: the ballot is a four-component mask
        // and the result one word of it, here component 1.
        operation->Index = 1;
        builder.Assign(builder.Local(test.result), operation);
        // The helper has to be requested in the program before generation, as the structuring step
        // that would normally note it is not part of this test.
        if (test.inst == Instruction::SwizzleAdd)
            builder.Program().UsedHelperFunctions = StructuredIr::HelperFunctionsMask::SwizzleAdd;
        const std::string text = ValidText(builder, translation);
        ExpectMatch(text, test.pattern);
        // The helper needs the position of the invocation in its subgroup, so the built-in must be
        // declared too.
        if (test.inst == Instruction::SwizzleAdd)
            ExpectMatch(text, "BuiltIn SubgroupLocalInvocationId");
    }
}

TEST(MemoryInstructionsThreads, BarriersAndInterlock)
{
    {
        TranslationInputs translation;
        ProgramBuilder builder;
        builder.Statement(Instruction::Barrier);
        builder.Statement(Instruction::MemoryBarrier);
        builder.Statement(Instruction::GroupMemoryBarrier);
        const std::string text = ValidText(builder, translation);
        // Barrier synchronises execution and is the only one of the three that becomes a control
        // barrier.
        ExpectMatch(text, "OpControlBarrier %\\d+ %\\d+ %\\d+\n");
        // The two memory barriers order memory accesses only, without making invocations wait, so
        // both become OpMemoryBarrier.
        EXPECT_EQ(CountOf(text, "OpMemoryBarrier "), 2) << text;
    }
    {
        // Without divergent barriers only the entry function's top level keeps one.
        TranslationInputs translation;
        translation.Host.SupportsShaderBarrierDivergence = false;
        ProgramBuilder builder;
        builder.Statement(Instruction::Barrier);
        // Puts the second barrier under a condition, where some invocations may not reach it.
        // Close ends the block, and only the barrier before it may survive.
        builder.Open(AstBlockType::If, builder.Local(AggregateType::Bool));
        builder.Statement(Instruction::Barrier);
        builder.Close();
        EXPECT_EQ(CountOf(ValidText(builder, translation), "OpControlBarrier "), 1);
    }
    {
        // Interlock exists only in fragment shaders, so this block cannot use the default compute
        // inputs.
        TranslationInputs translation(GraphicsStage().Make());
        ProgramBuilder builder;
        builder.Statement(Instruction::FSIBegin);
        builder.Statement(Instruction::FSIEnd);
        // The mask is what makes the module declare the capability, extension and execution mode
        // of the interlock. Without them the two instructions would not validate.
        builder.Program().UsedHelperFunctions = StructuredIr::HelperFunctionsMask::FSI;
        const std::string text = ValidText(builder, translation);
        ExpectMatch(text, "OpBeginInvocationInterlockEXT\nOpEndInvocationInterlockEXT\n");
    }
}

// A host without fragment-shader interlock gets neither the interlock nor its capability and
// execution mode; the critical section runs unordered.
TEST(MemoryInstructionsThreads, InterlockWithoutHostSupportIsLeftOut)
{
    TranslationInputs translation(GraphicsStage().Make());
    // The only difference from the interlock block of the test above, so the missing instructions
    // can be put down to this setting.
    translation.Host.SupportsFragmentShaderInterlock = false;
    ProgramBuilder builder;
    builder.Statement(Instruction::FSIBegin);
    builder.Statement(Instruction::FSIEnd);
    // Still requested, to show that the host's answer overrides what the program asks for.
    builder.Program().UsedHelperFunctions = StructuredIr::HelperFunctionsMask::FSI;
    const std::string text = ValidText(builder, translation);
    // Four separate strings, for the instructions, the capability, the extension and the execution
    // mode. Any one left behind would make the module demand something the host does not have.
    EXPECT_EQ(CountOf(text, "InvocationInterlockEXT"), 0) << text;
    EXPECT_EQ(CountOf(text, "FragmentShaderPixelInterlockEXT"), 0) << text;
    EXPECT_EQ(CountOf(text, "SPV_EXT_fragment_shader_interlock"), 0) << text;
    EXPECT_EQ(CountOf(text, "PixelInterlockOrderedEXT"), 0) << text;
}

// --- Runs on the device -----------------------------------------------------------------------

uint32_t WordAt(const HarnessBuffer &buffer, size_t index)
{
    // The data is a byte vector, so the word is copied out instead of being read through a cast
    // pointer, which could break alignment and aliasing rules. The index counts words: index 100
    // starts at byte 400, and the buffer must reach at least four bytes further.
    uint32_t word;
    std::memcpy(&word, buffer.data.data() + 4 * index, 4);
    return word;
}

// 32 invocations: each reads its word of the buffer, writes it back tripled plus one, stores
// its id to shared memory and after a barrier copies its mirror's id out; all add 1 to a
// counter and take the maximum of their ids.
TEST(MemoryInstructionsThreads, StorageBufferSharedMemoryAndAtomicsRunOnTheDevice)
{
    VulkanHarness &harness = VulkanHarness::Get();
    // Without a usable device the test fails with the harness's reason; it is not skipped.
    ASSERT_TRUE(harness.Available()) << harness.Why();

    TranslationInputs translation;
    // The default 128 words are divided by hand: 0 to 31 hold the data, 32 to 63 the mirrored ids,
    // 100 the counter and 101 the maximum. The ranges must not overlap, as all invocations write
    // at the same time.
    AddStorageBuffer(translation, 0);
    // One slot for each invocation, so no two of them write the same element.
    translation.Properties.AddSharedMemory({"shared", AggregateType::Array | U32, 32});
    ProgramBuilder builder;
    builder.AddIo(StorageKind::Input, IoVariable::GlobalId);
    const StorageKind Buffer = StorageKind::StorageBuffer;
    const StorageKind Shared = StorageKind::SharedMemory;
    AstOperand *id = builder.Local(S32);
    AstOperation *x =
        Memory(Instruction::Load, StorageKind::Input, {C(IoVariable::GlobalId), C(0)});
    AstOperation *y =
        Memory(Instruction::Load, StorageKind::Input, {C(IoVariable::GlobalId), C(1)});
    // Flattens the two-dimensional id to x + 8 * y. The largest is 7 + 8 * 3 = 31, so the 32
    // invocations get the ids 0 to 31 without gaps.
    builder.Assign(id, ProgramBuilder::Operation(
                           Instruction::Add,
                           {x, ProgramBuilder::Operation(Instruction::Multiply, {y, C(8)})}));
    // Keeps the loaded word in a local, so the store below works on the value read before the
    // buffer changes.
    AstOperand *value = builder.Local(U32);
    builder.Assign(value, Memory(Instruction::Load, Buffer, {C(0), C(0), id}));
    // Invocation 0 reads 7 and writes 7 * 3 + 1 = 22 back to the same word. Each invocation
    // touches only its own word, so no synchronisation is needed for this part.
    builder.Add(
        Memory(Instruction::Store, Buffer,
               {C(0), C(0), id,
                ProgramBuilder::Operation(
                    Instruction::Add,
                    {ProgramBuilder::Operation(Instruction::Multiply, {value, C(3)}), C(1)})}));
    builder.Add(Memory(Instruction::Store, Shared, {C(0), id, id}));
    // Makes all invocations finish their store to shared memory before any reads its mirror's
    // slot. Without it, invocation 0 could read slot 31 before invocation 31 has written it.
    builder.Statement(Instruction::Barrier);
    AstOperation *mirror = ProgramBuilder::Operation(Instruction::Subtract, {C(31), id});
    // Invocation 0 reads slot 31 and writes 31 to word 32; invocation 31 reads slot 0 and writes 0
    // to word 63.
    builder.Add(Memory(Instruction::Store, Buffer,
                       {C(0), C(0), ProgramBuilder::Operation(Instruction::Add, {id, C(32)}),
                        Memory(Instruction::Load, Shared, {C(0), mirror})}));
    // The old value that the atomic returns is assigned to a local and not used. What counts is
    // the effect on word 100, which ends at 32 in whatever order the invocations run.
    builder.Assign(builder.Local(U32),
                   Memory(Instruction::AtomicAdd, Buffer, {C(0), C(0), C(100), C(1)}));
    builder.Assign(builder.Local(U32),
                   Memory(Instruction::AtomicMaxU32, Buffer, {C(0), C(0), C(101), id}));
    const std::vector<uint8_t> module = builder.Generate(translation);
    // Fatal, so an invalid module is never handed to the driver.
    ASSERT_TRUE(spirv_valid(module));

    std::vector<HarnessBuffer> buffers(1);
    buffers[0].binding = 0;
    // 512 bytes, the full declared length of the buffer. The zeros matter: the counter and the
    // maximum both start from them.
    buffers[0].data.assign(128 * 4, 0);
    for (uint32_t index = 0; index < 32; ++index) {
        // Different for each word, so a result written to the wrong place would not match: word 0
        // holds 7, word 1 holds 12.
        const uint32_t word = index * 5 + 7;
        std::memcpy(buffers[0].data.data() + 4 * index, &word, 4);
    }
    ASSERT_TRUE(harness.Dispatch(module, buffers));
    for (uint32_t index = 0; index < 32; ++index) {
        // The input formula is applied again here instead of being read back, since the dispatch
        // has overwritten the inputs. Word 3 goes from 22 to 67.
        EXPECT_EQ(WordAt(buffers[0], index), (index * 5 + 7) * 3 + 1) << "word " << index;
        EXPECT_EQ(WordAt(buffers[0], 32 + index), 31 - index) << "mirror " << index;
    }
    // 32 invocations add 1 each, and the largest id is 31. An addition that was not atomic could
    // lose updates and leave a smaller count.
    EXPECT_EQ(WordAt(buffers[0], 100), 32u);
    EXPECT_EQ(WordAt(buffers[0], 101), 31u);
}

} // namespace
} // namespace Corvane::Graphics::Shader::Testing
