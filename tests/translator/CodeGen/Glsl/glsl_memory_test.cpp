// The GLSL text of loads and stores of buffers, memory, inputs and outputs, of image loads,
// stores and atomics, and of texture samples and queries.
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenMemory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/IoMap.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/CodeGen/Glsl/glsl_expression.h"

namespace Corvane::Graphics::Shader::Testing
{
namespace
{

using CodeGen::Glsl::Instructions::InstGenMemory;
using CodeGen::Glsl::Instructions::IoMap;
using IntermediateRepresentation::TextureFlags;
using StructuredIr::AstTextureOperation;
using E = GlslExpressions;

// The test tables hold their sources as signed integers, because -1 has a meaning of its own
// there, so the enumerators need this cast.
constexpr int32_t Variable(IoVariable variable)
{
    return static_cast<int32_t>(variable);
}

Translation::ShaderDefinitions StageDefinitions(ShaderStage stage)
{
    GraphicsStage graphics;
    graphics.Stage = stage;
    return graphics.Make();
}

// A fixture whose program has the storage buffer "sb0" (binding 0, a U32 array and a vector
// array), the shared memory "shared_memory" and the textures and images of the tests.
struct MemoryFixture : GlslExpressions {
    // Compute passes an empty optional and leaves the definitions to the base class. The stage is
    // fixed during construction, so a test that covers several stages needs a fixture for each.
    explicit MemoryFixture(ShaderStage stage = ShaderStage::Compute)
        : GlslExpressions(stage == ShaderStage::Compute
                              ? std::optional<Translation::ShaderDefinitions>()
                              : StageDefinitions(stage))
    {
        // The order of the fields matters: the second source of a buffer access picks a field by
        // its position, so 0 gives sb0.data and 1 gives sb0.vectors.
        StructuredIr::StructureType type{
            {{"data", AggregateType::Array | AggregateType::U32, 0},
             {"vectors", AggregateType::Array | AggregateType::Vector4 | AggregateType::FP32, 0}}};
        Inputs.Properties.AddOrUpdateStorageBuffer(
            {0, 0, "sb0", StructuredIr::BufferLayout::Std430, type});
        // The tests reach this memory with the constant 0 as their first source. Its elements are
        // unsigned words, which decides the conversions the stores and atomics expect.
        Inputs.Properties.AddSharedMemory(
            {"shared_memory", AggregateType::Array | AggregateType::U32, 64});
    }

    // With an arrayLength above 1 the operation takes an array index as its first source, ahead of
    // the coordinates.
    void AddTexture(int binding, const char *name, SamplerType type, int arrayLength = 1)
    {
        Inputs.Properties.AddOrUpdateTexture({0, binding, name, arrayLength, type,
                                              TextureFormat::Unknown, TextureUsageFlags::None,
                                              false});
    }
    // The format is given here and again on each operation. The two need not agree in these tests,
    // and the value types in the expected text follow the one on the operation.
    void AddImage(int binding, const char *name, SamplerType type, TextureFormat format)
    {
        Inputs.Properties.AddOrUpdateImage(
            {0, binding, name, 1, type, format, TextureUsageFlags::None, false});
    }

    // The local of letter a, b, c, i or j.
    AstOperand *Named(char letter) const
    {
        // A letter outside the list falls through to j without an error, so a typing mistake in a
        // source string shows only as a wrong temp_4 in the text.
        switch (letter) {
        case 'a':
            return a;
        case 'b':
            return b;
        case 'c':
            return c;
        case 'i':
            return i;
        default:
            return j;
        }
    }

    // The meaning of index depends on the instruction. For samples and image loads it is a mask of
    // components, 0xF being all four; for size and level queries it is the number of one
    // component. A negative samplerBinding means there is no separate sampler, and the sampler's
    // set then becomes -1 as well.
    static AstTextureOperation *Texture(Instruction inst, SamplerType type, TextureFlags flags,
                                        std::vector<IAstNode *> sources, int index = 0xF,
                                        int binding = 0, int samplerBinding = -1,
                                        TextureFormat format = TextureFormat::Unknown)
    {
        return AstTextureOperation::New(inst, type, format, flags, 0, binding,
                                        samplerBinding < 0 ? -1 : 0, samplerBinding, index,
                                        std::move(sources));
    }
};

TEST(GlslMemory, BufferAndMemoryLocations)
{
    // The expected texts name the fixture's locals by number: a, b and c are the floats temp_0 to
    // temp_2, i and j the integers temp_3 and temp_4, and u the unsigned temp_5.
    MemoryFixture e;
    EXPECT_EQ(e.Expression(E::Memory(Instruction::Load, StorageKind::StorageBuffer,
                                     {E::Constant(0), E::Constant(0), e.i})),
              "sb0.data[temp_3]");
    // A constant component can be written as a swizzle, so component 2 becomes .z.
    EXPECT_EQ(e.Expression(E::Memory(Instruction::Load, StorageKind::StorageBuffer,
                                     {E::Constant(0), E::Constant(1), e.i, E::Constant(2)})),
              "sb0.vectors[temp_3].z");
    // A component known only at run time cannot be a swizzle, so the vector is indexed instead.
    EXPECT_EQ(e.Expression(E::Memory(Instruction::Load, StorageKind::StorageBuffer,
                                     {E::Constant(0), E::Constant(1), e.i, e.j})),
              "sb0.vectors[temp_3][temp_4]");
    // Two conversions meet here. The unsigned index is cast to int, and the float value keeps its
    // bits on the way into the uint array: storing 1.0 writes 0x3F800000, not 1.
    EXPECT_EQ(e.Expression(E::Memory(Instruction::Store, StorageKind::StorageBuffer,
                                     {E::Constant(0), E::Constant(0), e.u, e.a})),
              "sb0.data[int(temp_5)] = floatBitsToUint(temp_0)");
    // Shared memory has no fields, so the sources are only the memory, the element index and the
    // value. The constant 7 is printed as 7u to match the uint element.
    EXPECT_EQ(e.Expression(E::Memory(Instruction::Store, StorageKind::SharedMemory,
                                     {E::Constant(0), E::Constant(3), E::Constant(7)})),
              "shared_memory[3] = 7u");
}

TEST(GlslMemory, AtomicsTakeTheLocationAndTheValueInTheirType)
{
    MemoryFixture e;
    // Each call supplies only the values; the location is fixed to sb0.data[temp_3].
    auto atomic = [&](Instruction inst, std::vector<IAstNode *> values) {
        std::vector<IAstNode *> sources = {E::Constant(0), E::Constant(0), e.i};
        sources.insert(sources.end(), values.begin(), values.end());
        return e.Expression(E::Memory(inst, StorageKind::StorageBuffer, sources));
    };
    // The value is a signed local while the word is unsigned, and GLSL's atomicAdd wants both of
    // one type, hence the uint() around it.
    EXPECT_EQ(atomic(Instruction::AtomicAdd, {e.i}), "atomicAdd(sb0.data[temp_3], uint(temp_3))");
    // GLSL's atomicMin of a uint word compares unsigned: the helper of the buffer or memory
    // compares signed.
    EXPECT_EQ(atomic(Instruction::AtomicMinS32, {e.u}),
              "Helper_AtomicMinS32_sb0(temp_3, int(temp_5))");
    // The helper's name already carries the buffer, so its arguments are the index and the value.
    // The value here is an int already and needs no cast, unlike temp_5 in the minimum.
    EXPECT_EQ(atomic(Instruction::AtomicMaxS32, {e.i}), "Helper_AtomicMaxS32_sb0(temp_3, temp_3)");
    // The same helper scheme for shared memory, with one source fewer because there is no field to
    // choose.
    EXPECT_EQ(e.Expression(E::Memory(Instruction::AtomicMinS32, StorageKind::SharedMemory,
                                     {E::Constant(0), e.i, e.u})),
              "Helper_AtomicMinS32_shared_memory(temp_3, int(temp_5))");
    // The value to compare with comes before the value to store, and both are unsigned like the
    // word.
    EXPECT_EQ(atomic(Instruction::AtomicCompareAndSwap, {e.u, E::Constant(5)}),
              "atomicCompSwap(sb0.data[temp_3], temp_5, 5u)");
    EXPECT_EQ(e.Expression(E::Memory(Instruction::AtomicXor, StorageKind::SharedMemory,
                                     {E::Constant(0), e.i, e.u})),
              "atomicXor(shared_memory[temp_3], temp_5)");
}

TEST(GlslMemory, InputsAndOutputsByStage)
{
    // The stage is part of each case because the same variable has different names by stage and
    // direction: PrimitiveId in a geometry shader is gl_PrimitiveIDIn as an input and
    // gl_PrimitiveID as an output.
    struct IoCase {
        const char *name;
        ShaderStage stage;
        Instruction inst;
        StorageKind kind;
        std::vector<int32_t> constants; // the sources, all constants but a vertex index of -1
        const char *expected;
    };
    // The constants run from the outside in: the variable, the location if it is UserDefined, the
    // vertex if there is one, then the component or element. So {UserDefined, 2, -1, 1} is
    // location 2, vertex temp_3, component 1, and gives out_attr2[gl_InvocationID].y, where the
    // invocation takes the place of the vertex source. Position has no location, so its second
    // constant is already the vertex or the component.
    const IoCase cases[] = {
        {"geometry position input",
         ShaderStage::Geometry,
         Instruction::Load,
         StorageKind::Input,
         {Variable(IoVariable::Position), -1, 0},
         "gl_in[temp_3].gl_Position.x"},
        {"vertex position output",
         ShaderStage::Vertex,
         Instruction::Load,
         StorageKind::Output,
         {Variable(IoVariable::Position), 1},
         "gl_Position.y"},
        {"geometry primitive input",
         ShaderStage::Geometry,
         Instruction::Load,
         StorageKind::Input,
         {Variable(IoVariable::PrimitiveId)},
         "gl_PrimitiveIDIn"},
        {"geometry primitive output",
         ShaderStage::Geometry,
         Instruction::Load,
         StorageKind::Output,
         {Variable(IoVariable::PrimitiveId)},
         "gl_PrimitiveID"},
        {"tessellation control output",
         ShaderStage::TessellationControl,
         Instruction::Store,
         StorageKind::Output,
         {Variable(IoVariable::UserDefined), 2, -1, 1},
         "out_attr2[gl_InvocationID].y = temp_0"},
        {"tessellation control position output",
         ShaderStage::TessellationControl,
         Instruction::Store,
         StorageKind::Output,
         {Variable(IoVariable::Position), -1, 3},
         "gl_out[temp_3].gl_Position.w = temp_0"},
        // The vertex of the gl_out block is not printed again as the element index.
        {"tessellation control clip distance output",
         ShaderStage::TessellationControl,
         Instruction::Store,
         StorageKind::Output,
         {Variable(IoVariable::ClipDistance), -1, 2},
         "gl_out[temp_3].gl_ClipDistance[2] = temp_0"},
        {"tessellation per-patch output",
         ShaderStage::TessellationControl,
         Instruction::Store,
         StorageKind::OutputPerPatch,
         {Variable(IoVariable::TessellationLevelOuter), 2},
         "gl_TessLevelOuter[2] = temp_0"},
        {"fragment input",
         ShaderStage::Fragment,
         Instruction::Load,
         StorageKind::Input,
         {Variable(IoVariable::UserDefined), 4, 3},
         "in_attr4.w"},
        {"fragment colour",
         ShaderStage::Fragment,
         Instruction::Store,
         StorageKind::Output,
         {Variable(IoVariable::FragmentOutputColor), 1, 0},
         "out_attr1.x = temp_0"},
    };
    for (const IoCase &test : cases) {
        // The stage can only be given at construction, so the fixture is made anew for each case.
        MemoryFixture e(test.stage);
        std::vector<IAstNode *> sources;
        // A negative entry stands for the local i, since a vertex index is normally not known
        // until run time. All other entries become constants, which lets the generator print them
        // as swizzles and names.
        for (int32_t value : test.constants)
            sources.push_back(value < 0 ? static_cast<IAstNode *>(e.i) : E::Constant(value));
        // The value of a store follows all the sources that make up its location.
        if (test.inst == Instruction::Store)
            sources.push_back(e.a);
        EXPECT_EQ(e.Expression(E::Memory(test.inst, test.kind, sources)), test.expected)
            << test.name;
    }
}

TEST(GlslMemory, IoMapNamesHostDependentBuiltIns)
{
    const Translation::ShaderDefinitions definitions(ShaderStage::Compute, 1, 1, 1);
    Translation::HostCapabilities host;
    // The result pairs the name with its type, because the caller needs the type to convert the
    // value. With the default host the names are those of the KHR subgroup extensions.
    EXPECT_EQ(
        IoMap::GetGlslVariable(definitions, host, IoVariable::SubgroupLaneId, -1, 0, false, false),
        std::make_pair(std::string("gl_SubgroupInvocationID"), AggregateType::U32));
    EXPECT_EQ(
        IoMap::GetGlslVariable(definitions, host, IoVariable::SubgroupLtMask, -1, 0, false, false)
            .first,
        "gl_SubgroupLtMask");
    // The flag is changed between the calls on the same host object, so the checks that follow
    // depend on their place after this line.
    host.SupportsShaderBallot = true;
    // The ARB mask is a single 64-bit integer, while the translated code works on 32-bit words.
    // Unpacking gives two words, and the returned type says so with Vector2.
    EXPECT_EQ(
        IoMap::GetGlslVariable(definitions, host, IoVariable::SubgroupGeMask, -1, 0, false, false),
        std::make_pair(std::string("unpackUint2x32(gl_SubGroupGeMaskARB)"),
                       AggregateType::Vector2 | AggregateType::U32));
    // A variable without a GLSL name does not throw. It gives an empty name and the Invalid type,
    // which the caller has to test for.
    EXPECT_EQ(IoMap::GetGlslVariable(definitions, host, IoVariable::Invalid, -1, 0, false, false),
              std::make_pair(std::string(), AggregateType::Invalid));
    // This call and the next differ only in the last flag. A tessellation evaluation shader reads
    // the clip distances of many vertices from gl_in but writes those of one vertex, so the
    // built-in is per vertex on one side only.
    EXPECT_TRUE(IoMap::IsPerVertexBuiltIn(ShaderStage::TessellationEvaluation,
                                          IoVariable::ClipDistance, false));
    EXPECT_FALSE(IoMap::IsPerVertexBuiltIn(ShaderStage::TessellationEvaluation,
                                           IoVariable::ClipDistance, true));
    // The tessellation coordinate is one value for the invocation and is no member of the gl_in
    // block.
    EXPECT_FALSE(
        IoMap::IsPerVertexBuiltIn(ShaderStage::Geometry, IoVariable::TessellationCoord, false));
}

TEST(GlslMemory, ImagesStoreFourComponentsAndAtomicsGiveTheComponentType)
{
    MemoryFixture e;
    e.AddImage(1, "img", SamplerType::Texture2D, TextureFormat::R32Uint);
    // The sources are two coordinates and one value. imageStore takes a four-component vector
    // whatever the format, so the missing components are filled with 0u.
    EXPECT_EQ(e.Expression(MemoryFixture::Texture(Instruction::ImageStore, SamplerType::Texture2D,
                                                  TextureFlags::None, {e.i, e.j, e.u}, 0, 1, -1,
                                                  TextureFormat::R32Uint)),
              "imageStore(img, ivec2(temp_3, temp_4), uvec4(temp_5, 0u, 0u, 0u))");
    // GLSL has no image atomic that decrements, so the expected text adds the largest uint, which
    // wraps round to minus one: 5 + 0xFFFFFFFF is 4 modulo 2^32. The operation has no value
    // source, only the coordinates.
    EXPECT_EQ(e.Expression(MemoryFixture::Texture(Instruction::ImageAtomic, SamplerType::Texture2D,
                                                  TextureFlags::Decrement, {e.i, e.j}, 0, 1, -1,
                                                  TextureFormat::R32Uint)),
              "imageAtomicAdd(img, ivec2(temp_3, temp_4), 0xFFFFFFFFu)");
    // After the coordinates come the value to compare with and then the new one. The operation
    // says R32Sint although the image was added as R32Uint, and the signed locals stay without a
    // cast, so the format of the operation decides.
    EXPECT_EQ(e.Expression(MemoryFixture::Texture(
                  Instruction::ImageAtomic, SamplerType::Texture2D, TextureFlags::CompareAndSwap,
                  {e.i, e.j, e.i, e.j}, 0, 1, -1, TextureFormat::R32Sint)),
              "imageAtomicCompSwap(img, ivec2(temp_3, temp_4), temp_3, temp_4)");
    // The mask 0x5 has bits 0 and 2 set, which select x and z.
    EXPECT_EQ(e.Expression(MemoryFixture::Texture(Instruction::ImageLoad, SamplerType::Texture2D,
                                                  TextureFlags::None, {e.i, e.j}, 0x5, 1)),
              "imageLoad(img, ivec2(temp_3, temp_4)).xz");
}

// An atomic on a pair of half floats adds (or takes the minimum, maximum or swap of) each half
// of the word on its own, through the vector atomics of half floats; the old pair goes back into
// the bits of one float. An operation that has no such form fails.
TEST(GlslMemory, AtomicsOfHalfFloatPairsWorkOnEachHalf)
{
    MemoryFixture e;
    e.AddImage(1, "img", SamplerType::Texture2D, TextureFormat::R16G16Float);
    // The value source is the float local a, whose 32 bits carry the pair of halves.
    auto atomic = [&](TextureFlags operation) {
        return e.Expression(MemoryFixture::Texture(Instruction::ImageAtomic, SamplerType::Texture2D,
                                                   operation, {e.i, e.j, e.a}, 0, 1, -1,
                                                   TextureFormat::R16G16Float));
    };
    // Read from the inside, the float becomes its bits, the bits two floats, and those the f16vec2
    // that the atomic takes; the result goes back the same way. An integer add on the whole word
    // would be wrong: the pair (1.0, 2.0) is 0x40003C00, and adding it to itself gives 0x80007800,
    // which is (32768.0, -0.0) and not (2.0, 4.0).
    EXPECT_EQ(atomic(TextureFlags::Add),
              "uintBitsToFloat(packHalf2x16(vec2(imageAtomicAdd(img, ivec2(temp_3, temp_4), "
              "f16vec2(unpackHalf2x16(floatBitsToUint(temp_0)))))))");
    EXPECT_EQ(atomic(TextureFlags::Maximum),
              "uintBitsToFloat(packHalf2x16(vec2(imageAtomicMax(img, ivec2(temp_3, temp_4), "
              "f16vec2(unpackHalf2x16(floatBitsToUint(temp_0)))))))");
    // The try block lets the message be compared, which EXPECT_THROW alone does not do.
    // ADD_FAILURE is reached only if nothing was thrown.
    try {
        atomic(TextureFlags::BitwiseAnd);
        ADD_FAILURE() << "no half-float form of a bitwise and";
    } catch (const InvalidOperationException &error) {
        // The message gives the operation by its number and the format by its name, so renumbering
        // the texture flags changes this text.
        EXPECT_STREQ(error.what(), "The image atomic operation \"5\" has no form for the "
                                   "half-float pairs of format \"R16G16Float\".");
    }
}

TEST(GlslMemory, TextureSamples)
{
    // Each case builds one TextureSample operation on a texture called tex and compares the whole
    // expression, so a change in spacing or brackets is a failure too.
    struct SampleCase {
        const char *name;
        SamplerType type;
        TextureFlags flags;
        // The sources in order, each a letter of the fixture's locals a, b, c, i, j.
        const char *sources;
        // Float coordinates of samples are expected with a test that turns NaN into 0.0, while
        // levels, gradients and integer coordinates go in as they are. A plain sample ends in
        // .xyzw because the mask is 0xF; a shadow sample gives one float, which vec4() spreads
        // over four components instead.
        const char *expected;
        // Copied to the host's SupportsTextureShadowLod; one case turns it off to see the level
        // dropped.
        bool shadowLod = true;
        // The stage matters for a bias, which GLSL accepts only in the fragment stage. Elsewhere
        // the expected text passes the same value as an explicit level.
        ShaderStage stage = ShaderStage::Fragment;
    };
    // Core GLSL has no textureLod for this kind of sampler, so whether a level can be kept depends
    // on the host. The two cases that use it cover both answers.
    const SamplerType array2DShadow =
        SamplerType::Texture2D | SamplerType::Array | SamplerType::Shadow;
    // Sources come in the order coordinates, layer, reference, level or gradients, offsets, then
    // bias or gathered component. So "abiccji" is the coordinates a and b, layer i, reference c,
    // level c and offset (j, i). Array shadows round the reference to steps of 1/65535: 0.25
    // becomes floor(16383.75 + 0.5) = 16384, or about 0.250004. A cube array fills the vec4 with
    // direction and layer, so its reference is a separate argument. The one-dimensional shadow has
    // an unused middle component, filled with 0.0.
    const SampleCase cases[] = {
        {"fetch with a level", SamplerType::Texture2D,
         TextureFlags::IntCoords | TextureFlags::LodLevel, "iji",
         "texelFetch(tex, ivec2(temp_3, temp_4), temp_3).xyzw"},
        {"fetch without a level reads level 0", SamplerType::Texture2D, TextureFlags::IntCoords,
         "ij", "texelFetch(tex, ivec2(temp_3, temp_4), 0).xyzw"},
        {"buffer fetch", SamplerType::TextureBuffer, TextureFlags::IntCoords, "i",
         "texelFetch(tex, temp_3).xyzw"},
        {"sample with level and offset", SamplerType::Texture2D,
         TextureFlags::LodLevel | TextureFlags::Offset, "abcij",
         "textureLodOffset(tex, vec2((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : "
         "temp_1)), temp_2, ivec2(temp_3, temp_4)).xyzw"},
        {"array shadow without shadow levels drops the level", array2DShadow,
         TextureFlags::LodLevel | TextureFlags::Offset, "abiccji",
         "vec4(textureOffset(tex, vec4((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : "
         "temp_1), float(temp_3), "
         "(floor(clamp(temp_2, 0.0, 1.0) * 65535.0 + 0.5) * 1.52590219E-05)), ivec2(temp_4, "
         "temp_3)))",
         false},
        {"array shadow with shadow levels", array2DShadow, TextureFlags::LodLevel, "abicc",
         "vec4(textureLod(tex, vec4((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : "
         "temp_1), float(temp_3), "
         "(floor(clamp(temp_2, 0.0, 1.0) * 65535.0 + 0.5) * 1.52590219E-05)), temp_2))"},
        {"cube array shadow passes its reference apart",
         SamplerType::TextureCube | SamplerType::Array | SamplerType::Shadow, TextureFlags::None,
         "abcia",
         "vec4(texture(tex, vec4((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : temp_1), "
         "(isnan(temp_2) ? 0.0 : temp_2), float(temp_3)), "
         "(floor(clamp(temp_0, 0.0, 1.0) * 65535.0 + 0.5) * 1.52590219E-05)))"},
        {"one-dimensional shadow", SamplerType::Texture1D | SamplerType::Shadow, TextureFlags::None,
         "ab", "vec4(texture(tex, vec3((isnan(temp_0) ? 0.0 : temp_0), 0.0, temp_1)))"},
        {"gather of a component", SamplerType::Texture2D, TextureFlags::Gather, "abi",
         "textureGather(tex, vec2((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : temp_1)), "
         "temp_3).xyzw"},
        {"gather of a shadow compares with its reference",
         SamplerType::Texture2D | SamplerType::Shadow, TextureFlags::Gather, "abc",
         "textureGather(tex, vec2((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : temp_1)), "
         "temp_2).xyzw"},
        {"gradients", SamplerType::Texture2D, TextureFlags::Derivatives, "abcabc",
         "textureGrad(tex, vec2((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : temp_1)), "
         "vec2(temp_2, "
         "temp_0), vec2(temp_1, temp_2)).xyzw"},
        {"bias in the fragment stage", SamplerType::Texture2D, TextureFlags::LodBias, "abc",
         "texture(tex, vec2((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : temp_1)), "
         "temp_2).xyzw"},
        {"bias outside the fragment stage is the level", SamplerType::Texture2D,
         TextureFlags::LodBias | TextureFlags::Offset, "abijc",
         "textureLodOffset(tex, vec2((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : "
         "temp_1)), temp_2, "
         "ivec2(temp_3, temp_4)).xyzw",
         true, ShaderStage::Vertex},
        {"four offsets", SamplerType::Texture2D, TextureFlags::Gather | TextureFlags::Offsets,
         "abijijijiji",
         "textureGatherOffsets(tex, vec2((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : "
         "temp_1)), "
         "ivec2[4](ivec2(temp_3, temp_4), "
         "ivec2(temp_3, temp_4), ivec2(temp_3, temp_4), ivec2(temp_3, temp_4)), temp_3).xyzw"},
        {"multisample fetch", SamplerType::Texture2D | SamplerType::Multisample,
         TextureFlags::IntCoords, "iji", "texelFetch(tex, ivec2(temp_3, temp_4), temp_3).xyzw"},
    };
    for (const SampleCase &test : cases) {
        // Each case declares its own texture type at binding 0 and may change the host, so no
        // state may pass from one case to the next.
        MemoryFixture e(test.stage);
        // The host flag has to be set before Expression generates the text.
        e.Inputs.Host.SupportsTextureShadowLod = test.shadowLod;
        e.AddTexture(0, "tex", test.type);
        std::vector<IAstNode *> sources;
        // One letter makes one source, so the length of the string is the number of sources the
        // operation gets.
        for (const char *letter = test.sources; *letter != 0; ++letter)
            sources.push_back(e.Named(*letter));
        // The sampler type goes both to the declared texture and to the operation, and the two
        // have to stay the same.
        EXPECT_EQ(e.Expression(MemoryFixture::Texture(Instruction::TextureSample, test.type,
                                                      test.flags, sources)),
                  test.expected)
            << test.name;
    }
}

TEST(GlslMemory, SeparateSamplersAndQueries)
{
    MemoryFixture e;
    e.AddTexture(0, "tex", SamplerType::Texture2D);
    // SamplerType::None declares a sampler without a texture, to be joined with a texture at the
    // point of use.
    e.AddTexture(1, "smp", SamplerType::None);
    // The length of 4 makes this an array of textures, so its operations need an index.
    e.AddTexture(2, "texs", SamplerType::Texture2D, 4);
    // The texture is at binding 0 and the sampler at binding 1. GLSL joins them with a sampler2D
    // constructor, and the mask 0x1 leaves only .x.
    EXPECT_EQ(
        e.Expression(MemoryFixture::Texture(Instruction::TextureSample, SamplerType::Texture2D,
                                            TextureFlags::None, {e.a, e.b}, 0x1, 0, 1)),
        "texture(sampler2D(tex, smp), vec2((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : "
        "temp_1))).x");
    // The first source, i, is taken as the index into the array, and the coordinates start after
    // it. Mask 0x3 selects .xy.
    EXPECT_EQ(
        e.Expression(MemoryFixture::Texture(Instruction::TextureSample, SamplerType::Texture2D,
                                            TextureFlags::None, {e.i, e.a, e.b}, 0x3, 2)),
        "texture(texs[temp_3], vec2((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : "
        "temp_1))).xy");
    // For a query the index is a component number and not a mask: 1 is the height, printed as .g.
    // The one source is the level whose size is asked for.
    EXPECT_EQ(
        e.Expression(MemoryFixture::Texture(Instruction::TextureQuerySize, SamplerType::Texture2D,
                                            TextureFlags::None, {e.i}, 1)),
        "textureSize(tex, temp_3).g");
    // A 2D texture is one texel deep: its depth is no component of its size.
    EXPECT_EQ(
        e.Expression(MemoryFixture::Texture(Instruction::TextureQuerySize, SamplerType::Texture2D,
                                            TextureFlags::None, {e.i}, 2)),
        "1");
    // Index 3 asks for the number of levels, which is no component of textureSize and has its own
    // function. It depends on no level, so there are no sources.
    EXPECT_EQ(
        e.Expression(MemoryFixture::Texture(Instruction::TextureQuerySize, SamplerType::Texture2D,
                                            TextureFlags::None, {}, 3)),
        "textureQueryLevels(tex)");
    // The coordinates go in without the NaN test that samples have.
    EXPECT_EQ(e.Expression(MemoryFixture::Texture(Instruction::Lod, SamplerType::Texture2D,
                                                  TextureFlags::None, {e.a, e.b}, 1)),
              "textureQueryLod(tex, vec2(temp_0, temp_1)).g");
    // A texture that is not multisample has one sample, which GLSL does not count.
    EXPECT_EQ(e.Expression(MemoryFixture::Texture(Instruction::TextureQuerySamples,
                                                  SamplerType::Texture2D, TextureFlags::None, {})),
              "1");
    const SamplerType multisample = SamplerType::Texture2D | SamplerType::Multisample;
    // Binding 3 is still free in this fixture; the multisample queries below name it explicitly.
    e.AddTexture(3, "texms", multisample);
    EXPECT_EQ(e.Expression(MemoryFixture::Texture(Instruction::TextureQuerySamples, multisample,
                                                  TextureFlags::None, {}, 1, 3)),
              "textureSamples(texms)");
    // textureSize of a multisample texture takes no level argument, so the call has no sources.
    EXPECT_EQ(e.Expression(MemoryFixture::Texture(Instruction::TextureQuerySize, multisample,
                                                  TextureFlags::None, {}, 0, 3)),
              "textureSize(texms).r");
    // A multisample texture has one level.
    EXPECT_EQ(e.Expression(MemoryFixture::Texture(Instruction::TextureQuerySize, multisample,
                                                  TextureFlags::None, {}, 3, 3)),
              "1");
    // A sample whose result is not read has no components to select.
    EXPECT_EQ(
        e.Expression(MemoryFixture::Texture(Instruction::TextureSample, SamplerType::Texture2D,
                                            TextureFlags::None, {e.a, e.b}, 0)),
        "texture(tex, vec2((isnan(temp_0) ? 0.0 : temp_0), (isnan(temp_1) ? 0.0 : temp_1)))");
}

TEST(GlslMemory, FailuresNameTheItem)
{
    MemoryFixture e;
    // The binding picks a declared buffer by name while the text is generated, so a local such as
    // i, known only at run time, cannot serve as one.
    try {
        e.Expression(
            E::Memory(Instruction::Load, StorageKind::StorageBuffer, {e.i, E::Constant(0)}));
        ADD_FAILURE() << "a binding must be a constant";
    } catch (const InvalidOperationException &error) {
        EXPECT_STREQ(error.what(),
                     "First input of Load with StorageBuffer storage must be a constant operand.");
    }
    // The message names the storage kind, so that a failure in a large program can be traced to
    // its access.
    try {
        e.Expression(E::Memory(Instruction::Load, StorageKind::GlobalMemory, {e.i}));
        ADD_FAILURE() << "global memory has no GLSL location";
    } catch (const InvalidOperationException &error) {
        EXPECT_STREQ(error.what(), "Invalid storage kind GlobalMemory.");
    }
    // The fixture declares only binding 0, so the lookup of buffer 3 fails with an exception
    // instead of printing a name that does not exist.
    EXPECT_THROW(e.Expression(E::Memory(Instruction::Load, StorageKind::StorageBuffer,
                                        {E::Constant(3), E::Constant(0), e.i})),
                 KeyNotFoundException);
    // The same for textures: no texture was added at binding 9.
    EXPECT_THROW(
        e.Expression(MemoryFixture::Texture(Instruction::TextureSample, SamplerType::Texture2D,
                                            TextureFlags::None, {e.a, e.b}, 1, 9)),
        KeyNotFoundException);
    // GetMask takes one component number, and 4 is the first one past w.
    EXPECT_THROW(InstGenMemory::GetMask(4), ArgumentOutOfRangeException);
    // GetMaskMultiDest takes a set of bits: 0xB is 1011 in binary, so bits 0, 1 and 3 give x, y
    // and w, and the gap at z is skipped.
    EXPECT_EQ(InstGenMemory::GetMaskMultiDest(0xB), ".xyw");
}

} // namespace
} // namespace Corvane::Graphics::Shader::Testing
