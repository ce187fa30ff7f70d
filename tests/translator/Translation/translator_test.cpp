#include "Corvane.Graphics.Shader/Translation/Translator.h"

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/StorageKind.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/maxwell_assembler.h"
#include "tests/translator/support/spirv_tools.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::IntermediateRepresentation::IoVariable;
using Corvane::Graphics::Shader::IntermediateRepresentation::StorageKind;
using Corvane::Graphics::Shader::Testing::FakeGpuAccessor;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

constexpr TranslationOptions ComputeOptions{TargetLanguage::Spirv, TargetGraphicsApi::Vulkan,
                                            TranslationFlags::Compute};
constexpr TranslationOptions GraphicsOptions{TargetLanguage::Spirv, TargetGraphicsApi::Vulkan,
                                             TranslationFlags::None};

// An accessor whose transform feedback buffers capture the given varying locations.
class FeedbackAccessor : public FakeGpuAccessor
{
  public:
    std::array<std::vector<uint8_t>, 4> Locations;
    bool QueryTransformFeedbackEnabled() const override { return true; }
    std::vector<uint8_t> QueryTransformFeedbackVaryingLocations(int buffer) const override
    {
        return Locations[buffer];
    }
    int QueryTransformFeedbackStride(int buffer) const override { return 16 * (buffer + 1); }
};

TEST(Translator, ComputeCodeStartsAtItsAddressWithFixedLocalMemory)
{
    FakeGpuAccessor accessor;
    // No header: decoding starts at address 0, and the local memory size is fixed.
    accessor.Code = MaxwellAssembler::Assemble("NOP\nNOP\nEXIT\n").Bytes();
    TranslatorContext context = Translator::DecodeShader(0, accessor, ComputeOptions);
    EXPECT_EQ(context.Definitions().Stage(), ShaderStage::Compute);
    EXPECT_EQ(context.LocalMemorySize(), 4096);
    // A control word and three instructions end at byte 32.
    EXPECT_EQ(context.Size(), 32);
}

TEST(Translator, GraphicsCodeFollowsItsHeader)
{
    FakeGpuAccessor accessor;
    accessor.Code = MaxwellAssembler::Assemble(R"(
        .header fragment
        .headerword 1, 16
        .headerword 2, 8
        .headerword 3, 64
        .headerword 18, 0x00F3
        EXIT
    )")
                        .Bytes();
    TranslatorContext context = Translator::DecodeShader(0, accessor, GraphicsOptions);
    EXPECT_EQ(context.Definitions().Stage(), ShaderStage::Fragment);
    EXPECT_EQ(context.LocalMemorySize(), 16 + 8 + 64 / 32);
    // The header, one control word and the EXIT.
    EXPECT_EQ(context.Size(), 80 + 16);
    // Six colour components written: the depth is in the seventh register.
    EXPECT_EQ(context.GetDepthRegister(), 7);
}

// The definitions get the outputs, and the variables of the vectors the valid outputs mark:
// location 36 is the first component of user attribute 1, 5 and 191 lie outside every
// attribute.
TEST(Translator, FeedbackLocationsBecomeValidOutputs)
{
    FeedbackAccessor accessor;
    accessor.Code = MaxwellAssembler::Assemble(".header vertex\nEXIT\n").Bytes();
    accessor.Locations[0] = {200, 5};
    accessor.Locations[1] = {36};
    accessor.Locations[2] = {191};
    TranslatorContext context = Translator::DecodeShader(0, accessor, GraphicsOptions);
    const std::vector<TransformFeedbackOutput> &outputs =
        context.Definitions().TransformFeedbackOutputs();
    ASSERT_EQ(outputs.size(), 192u);
    EXPECT_TRUE(outputs[5].Valid);
    EXPECT_EQ(outputs[5].Buffer, 0);
    EXPECT_EQ(outputs[5].Offset, 4); // the second location of its buffer
    EXPECT_EQ(outputs[5].Stride, 16);
    EXPECT_TRUE(outputs[191].Valid);
    EXPECT_EQ(outputs[191].Buffer, 2);
    EXPECT_EQ(outputs[191].Offset, 0);
    EXPECT_EQ(outputs[191].Stride, 48);
    int valid = 0;
    for (const TransformFeedbackOutput &output : outputs)
        valid += output.Valid;
    EXPECT_EQ(valid, 3); // 200 lies past the outputs and is ignored
    const auto &variables = context.Definitions().TransformFeedbackDefinitions();
    EXPECT_EQ(variables.size(), 2u);
    const auto attribute = variables.find({IoVariable::UserDefined, 1, 0});
    ASSERT_NE(attribute, variables.end());
    EXPECT_EQ(attribute->second.Buffer, 1);
    EXPECT_EQ(attribute->second.Stride, 32);
    EXPECT_EQ(variables.count({IoVariable::Invalid, 0, 0}), 1u);

    FakeGpuAccessor off;
    off.Code = accessor.Code;
    TranslatorContext without = Translator::DecodeShader(0, off, GraphicsOptions);
    EXPECT_FALSE(without.Definitions().TransformFeedbackEnabled());
    EXPECT_TRUE(without.Definitions().TransformFeedbackDefinitions().empty());
}

TEST(Translator, ReservationsTakeEveryUserAttributeAsInput)
{
    FakeGpuAccessor accessor;
    accessor.Code = MaxwellAssembler::Assemble(".header vertex\nEXIT\n").Bytes();
    TranslatorContext context = Translator::DecodeShader(0, accessor, GraphicsOptions);
    const ResourceReservations reservations = context.GetResourceReservations();
    EXPECT_EQ(reservations.InputSizePerInvocation, 133);
    int slot = -1;
    ASSERT_TRUE(reservations.TryGetOffset(StorageKind::Input, IoVariable::UserDefined, 3, 2, slot));
    EXPECT_EQ(slot, 5 + 4 * 3 + 2);
}

TEST(Translator, AsComputeDefinitionsRunInGroupsOf32By32)
{
    FakeGpuAccessor accessor;
    accessor.Code = MaxwellAssembler::Assemble(".header geometry\nEXIT\n").Bytes();
    TranslatorContext context = Translator::DecodeShader(0, accessor, GraphicsOptions);
    const auto definitions = context.GetDefinitions(true);
    EXPECT_EQ(definitions->Stage(), ShaderStage::Compute);
    EXPECT_EQ(definitions->ComputeLocalSizeX(), 32);
    EXPECT_EQ(definitions->ComputeLocalSizeY(), 32);
    EXPECT_EQ(definitions->ComputeLocalSizeZ(), 1);
    EXPECT_EQ(context.GetDefinitions(false)->Stage(), ShaderStage::Geometry);
}

} // namespace

// Transform feedback that captures x, y and z of a vertex output: the translation still stores
// the component left out (the outputs' start values write all four), to a variable of its own.
TEST(Translator, AnOutputCapturedInPartTranslates)
{
    FeedbackAccessor accessor;
    accessor.Locations[0] = {32, 33, 34};
    accessor.Code = MaxwellAssembler::Assemble(R"(
        .header vertex
        ALD.Offset=0x80.Size=3 R0, RZ
        AST.Offset=0x70.Size=3 R0, RZ, RZ
        AST.Offset=0x80.Size=2 R0, RZ, RZ
        EXIT
    )")
                        .Bytes();
    TranslatorContext context = Translator::DecodeShader(0, accessor, GraphicsOptions);
    const ShaderProgram program = context.Translate();
    EXPECT_TRUE(spirv_valid(program.BinaryCode()));
}
