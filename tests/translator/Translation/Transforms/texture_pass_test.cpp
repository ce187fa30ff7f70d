/*
 * Checks how texture and image operations are lowered, by running TexturePass over one hand-built
 * block and comparing the printed IR. A test binds its resources, appends inputs and a texture
 * operation, and calls Run, which also verifies the def-use links. The resource and helper
 * managers are made on first use from the fixture's stage and accessor, so the stage has to be set
 * before the first binding. Tests that run the pass more than once start each case with a new
 * block and new managers. Locals are printed as %n in order of appearance, so the order in which
 * operations are appended decides the expected text.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/TexturePass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Function.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformPasses.h"
#include "tests/translator/support/fake_gpu_accessor.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Translation;
using namespace Corvane::Graphics::Shader::Translation::Transforms;
using Testing::FakeGpuAccessor;
using ::testing::IsEmpty;

// An accessor whose host wants gathers biased by the given precision.
class GatherBiasAccessor : public FakeGpuAccessor
{
  public:
    int QueryHostGatherBiasPrecision() const override { return Precision; }

    // At 0 the gather test expects unchanged coordinates; at 8 it expects a small bias on both.
    int Precision = 0;
};

class TexturePassTest : public ::testing::Test
{
  protected:
    Operand *Const(int value) { return OperandHelper::Const(value); }
    // A value nothing in the test knows.
    Operand *Input(int component)
    {
        // Appends its Load at once, so inputs are numbered in the order of the calls. Inside a
        // braced list C++ evaluates from left to right, which keeps {Input(0), Input(1)} stable as
        // %0 and %1.
        Operand *dest = OperandHelper::Local();
        block->Append(
            Operation::New(Instruction::Load, StorageKind::Input, dest,
                           {Const(static_cast<int>(IoVariable::UserDefined)), Const(component)}));
        return dest;
    }
    ResourceManager &Resources()
    {
        // Both managers are created together and receive the stage as it is now. Changing stage
        // later without resetting resources would leave them with the old one. Resetting resources
        // alone is enough, as hfm is replaced along with it.
        if (resources == nullptr) {
            resources = std::make_unique<ResourceManager>(stage, accessor, reservations);
            hfm = std::make_unique<HelperFunctionManager>(functions, stage);
        }
        return *resources;
    }
    // A single texture (or image) of type with handle word in constant buffer 0.
    int Bind(SamplerType type, int handle, Instruction inst = Instruction::TextureSample,
             int arrayLength = 1)
    {
        // Bindings are handed out in order and an array takes one for each element, which is where
        // the binding numbers in the expected dumps come from.
        return Resources()
            .GetTextureOrImageBinding(inst, type, TextureFormat::Unknown, TextureFlags::None, 0,
                                      handle, arrayLength, false)
            .Binding;
    }
    // Appends the operation with dests new locals, each stored to an output so it stays read.
    std::vector<Operand *> Texture(Instruction inst, SamplerType type, TextureFlags flags,
                                   int binding, int index, int dests,
                                   std::vector<Operand *> sources)
    {
        Resources();
        std::vector<Operand *> results;
        for (int i = 0; i < dests; i++)
            results.push_back(OperandHelper::Local());
        // For samples, index is a mask of the wanted components, and dests must match its set
        // bits: 15 goes with four results, 9 and 3 with two. For size queries and the image load
        // it is passed with a single result.
        block->Append(TextureOperation::New(inst, type, TextureFormat::Unknown, flags, 0, binding,
                                            index, results, std::move(sources)));
        // The stores also show what became of each result: when the pass puts a helper call behind
        // the operation, the Store must print the call's local and not the raw one.
        for (Operand *result : results)
            block->Append(Operation::New(
                Instruction::Store, StorageKind::Output, nullptr,
                {Const(static_cast<int>(IoVariable::UserDefined)), Const(0), result}));
        return results;
    }

    // Runs the pass over the block through the transform walk and dumps the block. The pass
    // reads no definitions but the stage's, which the context carries.
    std::string Run()
    {
        // Makes sure that both managers exist before they are dereferenced below, even if a test
        // has bound nothing.
        Resources();
        std::vector<BasicBlock *> blocks = {block};
        ShaderDefinitions definitions(ShaderStage::Compute, 1, 1, 1);
        FeatureFlags usedFeatures = FeatureFlags::None;
        TransformPasses::RunPass<TexturePass>({*hfm, blocks, definitions, *resources, accessor,
                                               usedFeatures, TargetGraphicsApi::Vulkan,
                                               TargetLanguage::Spirv, stage});
        // The pass swaps sources and destinations of existing operations. The text could look
        // right while a use list is stale, so the links are checked separately on each run.
        EXPECT_THAT(DefUseChecker::Violations(blocks), IsEmpty());
        return IrDump::Format(blocks);
    }

    // Names come in order of creation, so a test can check both which helper was made and that it
    // was made once.
    std::vector<std::string> FunctionNames() const
    {
        std::vector<std::string> names;
        for (const Function &function : functions)
            names.push_back(function.Name());
        return names;
    }

    // Has to stay above block, whose initializer already creates a BasicBlock while the fixture is
    // being constructed.
    IrArena arena;
    BasicBlock *block = BasicBlock::New(0);
    ShaderStage stage = ShaderStage::Fragment;
    GatherBiasAccessor accessor;
    ResourceReservations reservations{false, true};
    std::unique_ptr<ResourceManager> resources;
    // Declared before hfm, which is built on it, so the manager is destroyed first.
    std::vector<Function> functions;
    std::unique_ptr<HelperFunctionManager> hfm;
};

TEST_F(TexturePassTest, AlwaysEnabled)
{
    // Geometry gets no scaling in the fetch table below, but offsets still have to be lowered
    // there, so the pass can't be limited to the scaled stages.
    EXPECT_TRUE(TexturePass::IsEnabled(accessor, ShaderStage::Geometry, TargetLanguage::Spirv,
                                       FeatureFlags::None));
}

// The calls lines of a dump, one a line.
std::string Calls(const std::string &dump)
{
    std::string calls;
    size_t start = 0;
    while (start < dump.size()) {
        // Each line of the dump, the last one included, must end in a newline, because the next
        // search starts right after it. The text that IrDump::Format returns has that form.
        size_t end = dump.find('\n', start);
        std::string line = dump.substr(start, end - start);
        // Cuts off the result local and the equals sign, so "  %2 = Call 0, %0, 1" becomes "Call
        // 0, %0, 1" and the table needn't know the number of the result. This expects calls that
        // return a value, as the scale helper's do.
        if (line.find("Call") != std::string::npos)
            calls += line.substr(line.find('=') + 2) + "\n";
        start = end + 1;
    }
    return calls;
}

// One row of the fetch table. Calls holds the expected helper calls in the form the Calls function
// returns, one a line.
struct FetchCase {
    const char *Name;
    ShaderStage Stage;
    SamplerType Type;
    TextureFlags Flags;
    int ArrayLength;
    const char *Calls;
};

// Fetches of one 2D texture in the scaled stages go through the scale helper, one call per
// coordinate; the fragment helper also takes the axis.
TEST_F(TexturePassTest, TexelFetchScaleTable)
{
    // In "Call 0, %0, 1, 0" the numbers are the helper's index, the coordinate, the scale index 1
    // and the axis 0. The first three rows are scaled. Each later row departs from a plain 2D
    // fetch in a fragment shader in one respect: no integer coordinates, another type, another
    // stage, a bindless handle or an array of textures.
    const FetchCase cases[] = {
        {"fragment 2D array", ShaderStage::Fragment, SamplerType::Texture2D | SamplerType::Array,
         TextureFlags::IntCoords, 1, "Call 0, %0, 1, 0\nCall 0, %1, 1, 1\n"},
        {"vertex 2D array", ShaderStage::Vertex, SamplerType::Texture2D | SamplerType::Array,
         TextureFlags::IntCoords, 1, "Call 0, %0, 1\nCall 0, %1, 1\n"},
        {"compute multisample", ShaderStage::Compute,
         SamplerType::Texture2D | SamplerType::Multisample, TextureFlags::IntCoords, 1,
         "Call 0, %0, 1\nCall 0, %1, 1\n"},
        {"sampled, not fetched", ShaderStage::Fragment, SamplerType::Texture2D, TextureFlags::None,
         1, ""},
        {"3D", ShaderStage::Fragment, SamplerType::Texture3D, TextureFlags::IntCoords, 1, ""},
        {"geometry", ShaderStage::Geometry, SamplerType::Texture2D, TextureFlags::IntCoords, 1, ""},
        {"bindless", ShaderStage::Fragment, SamplerType::Texture2D,
         TextureFlags::IntCoords | TextureFlags::Bindless, 1, ""},
        {"array of textures", ShaderStage::Fragment, SamplerType::Texture2D,
         TextureFlags::IntCoords, 4, ""},
    };
    for (const FetchCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // Block, managers and helpers are renewed for each row. Without clearing functions,
        // helpers of earlier rows would shift the index in the Call and show up in FunctionNames.
        block = BasicBlock::New(0);
        resources.reset();
        functions.clear();
        // Set before the first Bind, which passes the stage to the new managers.
        stage = c.Stage;
        // Another texture first, so that the scale index is not simply 0.
        Bind(SamplerType::Texture2D, 2);
        int binding = Bind(c.Type, 4, Instruction::TextureSample, c.ArrayLength);
        std::vector<Operand *> sources;
        // Bindless textures and arrays of textures carry a handle operand in front of the
        // coordinates.
        bool hasHandle =
            c.ArrayLength != 1 || (c.Flags & TextureFlags::Bindless) != TextureFlags::None;
        // Loaded before the coordinates, so it takes %0 and the coordinates move up by one.
        Operand *handle = hasHandle ? Input(9) : nullptr;
        for (int i = 0; i < SamplerTypeExtensions::Dimensions(c.Type); i++)
            sources.push_back(Input(i));
        if (handle != nullptr)
            sources.insert(sources.begin(), handle);
        Texture(Instruction::TextureSample, c.Type, c.Flags, binding, 1, 1, sources);
        std::string dump = Run();
        // The handle, when there is one, is the first local.
        EXPECT_EQ(Calls(dump), c.Calls) << dump;
        // Two coordinates are scaled but one helper is expected: the second call must reuse the
        // function made for the first.
        if (*c.Calls != '\0') {
            EXPECT_THAT(FunctionNames(), ::testing::ElementsAre("TexelFetchScale"));
        }
    }
}

TEST_F(TexturePassTest, ImageLoadScaleIndexFollowsTheTextures)
{
    stage = ShaderStage::Compute;
    Bind(SamplerType::Texture2D, 2);
    Bind(SamplerType::Texture2D, 3);
    // An array of four textures. It takes four bindings but no scale index, which the expected
    // numbers below depend on.
    Bind(SamplerType::Texture2D, 5, Instruction::TextureSample, 4);
    Bind(SamplerType::Texture2D, 6, Instruction::ImageLoad);
    int image = Bind(SamplerType::Texture2D, 7, Instruction::ImageLoad);
    Texture(Instruction::ImageLoad, SamplerType::Texture2D, TextureFlags::None, image, 1, 1,
            {Input(0), Input(1)});
    // The scale index is 3: the two single textures have 0 and 1, the array is not counted, and
    // the images follow with 2 and 3. The binding is 8: the textures take 1 and 2, the array 3 to
    // 6 and the images 7 and 8. As this is a compute shader, the calls have no axis argument.
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 37, 0\n"
                     "  %1 = Load Input 37, 1\n"
                     "  %2 = Call 0, %0, 3\n"
                     "  %3 = Call 0, %1, 3\n"
                     "  %4 = ImageLoad Texture2D set 0 binding 8 index 1 %2, %3\n"
                     "  Store Output 37, 0, %4\n");
}

TEST_F(TexturePassTest, SizeQueriesOfWidthAndHeightAreUnscaled)
{
    int binding = Bind(SamplerType::Texture2D, 4);
    // Asks for the same texture's size with index 0 to 3. Width and height, 0 and 1, go through
    // the helper, while 2 and 3 are left alone.
    for (int index = 0; index < 4; index++) {
        std::vector<Operand *> size = Texture(Instruction::TextureQuerySize, SamplerType::Texture2D,
                                              TextureFlags::None, binding, index, 1, {Const(0)});
        // A reader of the size in two slots.
        Operand *sum = OperandHelper::Local();
        // Reads the same value twice, so a replacement that stopped after the first matching
        // source would leave the raw size in the other slot.
        block->Append(Operation::New(Instruction::Add, sum, {size[0], size[0]}));
    }
    // The Call itself must keep reading the raw query, %0, while the Store and both slots of the
    // Add read the call's result, %1. Replacing the uses after adding the call without sparing it
    // would make it read its own result. Both scaled queries share helper 0, and the last argument
    // is the scale index of the only texture.
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = TextureQuerySize Texture2D set 0 binding 1 0\n"
                     "  %1 = Call 0, %0, 0\n"
                     "  Store Output 37, 0, %1\n"
                     "  %2 = Add %1, %1\n"
                     "  %3 = TextureQuerySize Texture2D set 0 binding 1 index 1 0\n"
                     "  %4 = Call 0, %3, 0\n"
                     "  Store Output 37, 0, %4\n"
                     "  %5 = Add %4, %4\n"
                     "  %6 = TextureQuerySize Texture2D set 0 binding 1 index 2 0\n"
                     "  Store Output 37, 0, %6\n"
                     "  %7 = Add %6, %6\n"
                     "  %8 = TextureQuerySize Texture2D set 0 binding 1 index 3 0\n"
                     "  Store Output 37, 0, %8\n"
                     "  %9 = Add %8, %8\n");
}

TEST_F(TexturePassTest, GatherBias)
{
    // 0x44000000 is 512.0f and 0x3F800000 is 1.0f. For a width of 256 the bias is 1 / (256 * 512),
    // which is 1/512 of a texel. Each axis uses its own size, queried at level 0, and the gathered
    // component, the last source, stays 1.
    const std::pair<int, const char *> cases[] = {
        {0,
         "block 0\n"
         "  %0 = Load Input 37, 0\n"
         "  %1 = Load Input 37, 1\n"
         "  %2, %3, %4, %5 = TextureSample Texture2D flags 0x2 set 0 binding 1 index 15 %0, %1, 1\n"
         "  Store Output 37, 0, %2\n"
         "  Store Output 37, 0, %3\n"
         "  Store Output 37, 0, %4\n"
         "  Store Output 37, 0, %5\n"},
        // 1 / (size * 512) on each coordinate.
        {8, "block 0\n"
            "  %0 = Load Input 37, 0\n"
            "  %1 = Load Input 37, 1\n"
            "  %2 = TextureQuerySize Texture2D flags 0x2 set 0 binding 2 0\n"
            "  %3 = ConvertS32ToFP32 %2\n"
            "  %4 = Multiply.FP32 %3, 0x44000000\n"
            "  %5 = Divide.FP32 0x3F800000, %4\n"
            "  %6 = Add.FP32 %0, %5\n"
            "  %7 = TextureQuerySize Texture2D flags 0x2 set 0 binding 2 index 1 0\n"
            "  %8 = ConvertS32ToFP32 %7\n"
            "  %9 = Multiply.FP32 %8, 0x44000000\n"
            "  %10 = Divide.FP32 0x3F800000, %9\n"
            "  %11 = Add.FP32 %1, %10\n"
            "  %12, %13, %14, %15 = TextureSample Texture2D flags 0x2 set 0 binding 2 index 15 %6, "
            "%11, 1\n"
            "  Store Output 37, 0, %12\n"
            "  Store Output 37, 0, %13\n"
            "  Store Output 37, 0, %14\n"
            "  Store Output 37, 0, %15\n"},
    };
    for (const auto &[precision, expected] : cases) {
        SCOPED_TRACE(precision);
        block = BasicBlock::New(0);
        // Renews the managers but not the accessor. The binding number still goes on, so the same
        // texture is binding 1 in the first case and 2 in the second.
        resources.reset();
        // Must be set before Run, where the pass gets the accessor.
        accessor.Precision = precision;
        int binding = Bind(SamplerType::Texture2D, 4);
        Texture(Instruction::TextureSample, SamplerType::Texture2D, TextureFlags::Gather, binding,
                15, 4, {Input(0), Input(1), Const(1)});
        EXPECT_EQ(Run(), expected);
    }
}

TEST_F(TexturePassTest, ConstantOffsetsStay)
{
    // The offsets 1 and -2 are both constants, so they remain as sources and the Offset flag,
    // 0x40, stays set. The default fragment stage would also allow scaling, but this is a sample
    // with normalised coordinates, so no call appears.
    int binding = Bind(SamplerType::Texture2D, 4);
    Texture(Instruction::TextureSample, SamplerType::Texture2D, TextureFlags::Offset, binding, 1, 1,
            {Input(0), Input(1), Const(1), Const(-2)});
    EXPECT_EQ(Run(),
              "block 0\n"
              "  %0 = Load Input 37, 0\n"
              "  %1 = Load Input 37, 1\n"
              "  %2 = TextureSample Texture2D flags 0x40 set 0 binding 1 index 1 %0, %1, 1, -2\n"
              "  Store Output 37, 0, %2\n");
}

TEST_F(TexturePassTest, FetchOffsetIsAddedToTheCoordinates)
{
    // A geometry shader keeps the scale helper out of the result, so the lowered offset is seen
    // alone.
    stage = ShaderStage::Geometry;
    int binding = Bind(SamplerType::Texture2D, 4);
    // One offset is an input and the other a constant. A single offset that isn't constant is
    // enough for both to be lowered. The level, Const(0), stands before the offsets and must stay
    // behind the coordinates once they are gone.
    Texture(Instruction::TextureSample, SamplerType::Texture2D,
            TextureFlags::IntCoords | TextureFlags::LodLevel | TextureFlags::Offset, binding, 3, 2,
            {Input(0), Input(1), Const(0), Input(2), Const(1)});
    // Integer coordinates are in texels, just as the offset is, so a plain Add does and no size is
    // queried. The flags end as 0x28: the Offset bit, 0x40, is cleared along with removing the two
    // sources, as the flag and the source list have to agree.
    EXPECT_EQ(Run(),
              "block 0\n"
              "  %0 = Load Input 37, 0\n"
              "  %1 = Load Input 37, 1\n"
              "  %2 = Load Input 37, 2\n"
              "  %3 = Add %0, %2\n"
              "  %4 = Add %1, 1\n"
              "  %5, %6 = TextureSample Texture2D flags 0x28 set 0 binding 1 index 3 %3, %4, 0\n"
              "  Store Output 37, 0, %5\n"
              "  Store Output 37, 0, %6\n");
}

TEST_F(TexturePassTest, SampleOffsetDividesByTheSizeAtTheLevel)
{
    // Normalised coordinates need the offset as a fraction of the size: an offset of 1 on a 256
    // texel axis adds 1/256. The fragment case first asks for the level with Lod at the original
    // coordinates, converts it to an integer and queries each axis at that level. The queries
    // still carry the original flags, 0x50, while the final sample has 0x10, without the Offset
    // bit.
    const std::pair<ShaderStage, const char *> cases[] = {
        // No implicit level outside fragment shaders: the level-0 size.
        {ShaderStage::Vertex,
         "block 0\n"
         "  %0 = Load Input 37, 0\n"
         "  %1 = Load Input 37, 1\n"
         "  %2 = Load Input 37, 2\n"
         "  %3 = Load Input 37, 3\n"
         "  %4 = ConvertFP32ToS32 0\n"
         "  %5 = TextureQuerySize Texture2D flags 0x50 set 0 binding 1 %4\n"
         "  %6 = ConvertFP32ToS32 0\n"
         "  %7 = TextureQuerySize Texture2D flags 0x50 set 0 binding 1 index 1 %6\n"
         "  %8 = ConvertS32ToFP32 %2\n"
         "  %9 = ConvertS32ToFP32 %5\n"
         "  %10 = Divide.FP32 %8, %9\n"
         "  %11 = Add.FP32 %0, %10\n"
         "  %12 = ConvertS32ToFP32 1\n"
         "  %13 = ConvertS32ToFP32 %7\n"
         "  %14 = Divide.FP32 %12, %13\n"
         "  %15 = Add.FP32 %1, %14\n"
         "  %16 = TextureSample Texture2D flags 0x10 set 0 binding 1 index 1 %11, %15, %3\n"
         "  Store Output 37, 0, %16\n"},
        {ShaderStage::Fragment,
         "block 0\n"
         "  %0 = Load Input 37, 0\n"
         "  %1 = Load Input 37, 1\n"
         "  %2 = Load Input 37, 2\n"
         "  %3 = Load Input 37, 3\n"
         "  %4 = Lod Texture2D flags 0x50 set 0 binding 2 %0, %1\n"
         "  %5 = ConvertFP32ToS32 %4\n"
         "  %6 = TextureQuerySize Texture2D flags 0x50 set 0 binding 2 %5\n"
         "  %7 = ConvertFP32ToS32 %4\n"
         "  %8 = TextureQuerySize Texture2D flags 0x50 set 0 binding 2 index 1 %7\n"
         "  %9 = ConvertS32ToFP32 %2\n"
         "  %10 = ConvertS32ToFP32 %6\n"
         "  %11 = Divide.FP32 %9, %10\n"
         "  %12 = Add.FP32 %0, %11\n"
         "  %13 = ConvertS32ToFP32 1\n"
         "  %14 = ConvertS32ToFP32 %8\n"
         "  %15 = Divide.FP32 %13, %14\n"
         "  %16 = Add.FP32 %1, %15\n"
         "  %17 = TextureSample Texture2D flags 0x10 set 0 binding 2 index 1 %12, %16, %3\n"
         "  Store Output 37, 0, %17\n"},
    };
    for (const auto &[sampleStage, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(sampleStage));
        block = BasicBlock::New(0);
        // As in the gather test the accessor is kept, so the fragment case, which runs second, is
        // given binding 2.
        resources.reset();
        functions.clear();
        stage = sampleStage;
        int binding = Bind(SamplerType::Texture2D, 4);
        // With a bias the offsets come before the last source, unlike the fetch above, where the
        // level precedes them. The bias, %3, must survive as the last source of the lowered
        // sample.
        Texture(Instruction::TextureSample, SamplerType::Texture2D,
                TextureFlags::Offset | TextureFlags::LodBias, binding, 1, 1,
                {Input(0), Input(1), Input(2), Const(1), Input(3)});
        EXPECT_EQ(Run(), expected);
    }
}

TEST_F(TexturePassTest, FourOffsetGatherBecomesOneGatherPerComponent)
{
    int binding = Bind(SamplerType::Texture2D, 4);
    std::vector<Operand *> sources = {Input(0), Input(1)};
    // Appends four offset pairs, x before y, in the order of the gather's results: inputs 10 and
    // 11 belong to the first and 16 and 17 to the fourth.
    for (int i = 0; i < 8; i++)
        sources.push_back(Input(10 + i));
    sources.push_back(Const(2));
    // Mask 9 asks for results 0 and 3, hence two destinations. The middle offset pairs are
    // supplied all the same, since their place in the source list is fixed.
    Texture(Instruction::TextureSample, SamplerType::Texture2D,
            TextureFlags::Gather | TextureFlags::Offsets, binding, 9, 2, sources);
    // Result 0 uses the first pair, %2 and %3, and result 3 the last, %8 and %9; the pairs between
    // them are loaded but not read. Each new gather has mask 8, its fourth texel, because a gather
    // with four offsets takes that same corner at each offset. The size is queried once per axis
    // and shared. The gathers appear in reverse order, but the stores still match them correctly:
    // first %29, made from pair one, then %28.
    EXPECT_EQ(Run(),
              "block 0\n"
              "  %0 = Load Input 37, 0\n"
              "  %1 = Load Input 37, 1\n"
              "  %2 = Load Input 37, 10\n"
              "  %3 = Load Input 37, 11\n"
              "  %4 = Load Input 37, 12\n"
              "  %5 = Load Input 37, 13\n"
              "  %6 = Load Input 37, 14\n"
              "  %7 = Load Input 37, 15\n"
              "  %8 = Load Input 37, 16\n"
              "  %9 = Load Input 37, 17\n"
              "  %10 = TextureQuerySize Texture2D flags 0x82 set 0 binding 1 0\n"
              "  %11 = TextureQuerySize Texture2D flags 0x82 set 0 binding 1 index 1 0\n"
              "  %12 = ConvertS32ToFP32 %2\n"
              "  %13 = ConvertS32ToFP32 %10\n"
              "  %14 = Divide.FP32 %12, %13\n"
              "  %15 = Add.FP32 %0, %14\n"
              "  %16 = ConvertS32ToFP32 %3\n"
              "  %17 = ConvertS32ToFP32 %11\n"
              "  %18 = Divide.FP32 %16, %17\n"
              "  %19 = Add.FP32 %1, %18\n"
              "  %20 = ConvertS32ToFP32 %8\n"
              "  %21 = ConvertS32ToFP32 %10\n"
              "  %22 = Divide.FP32 %20, %21\n"
              "  %23 = Add.FP32 %0, %22\n"
              "  %24 = ConvertS32ToFP32 %9\n"
              "  %25 = ConvertS32ToFP32 %11\n"
              "  %26 = Divide.FP32 %24, %25\n"
              "  %27 = Add.FP32 %1, %26\n"
              "  %28 = TextureSample Texture2D flags 0x2 set 0 binding 1 index 8 %23, %27, 2\n"
              "  %29 = TextureSample Texture2D flags 0x2 set 0 binding 1 index 8 %15, %19, 2\n"
              "  Store Output 37, 0, %29\n"
              "  Store Output 37, 0, %28\n");
}

// A sample through the arrays of separate textures and samplers names both by the first two
// sources: the lowered offsets move the coordinates after them, and the size queries and the
// new gather read through the same texture and sampler.
TEST_F(TexturePassTest, OffsetsOfASampleThroughSeparateSamplersKeepTheSampler)
{
    // A texture array of 32, which takes bindings 1 to 32.
    int texture = Resources()
                      .GetTextureOrImageBinding(Instruction::TextureSample, SamplerType::Texture2D,
                                                TextureFormat::Unknown, TextureFlags::None, 0,
                                                0x40000000, 32, true)
                      .Binding;
    // The type None asks for samplers alone. Coming after the 32 textures, the sampler array
    // starts at binding 33, the number in the expected text.
    int sampler = Resources()
                      .GetTextureOrImageBinding(Instruction::TextureSample, SamplerType::None,
                                                TextureFormat::Unknown, TextureFlags::None, 0,
                                                0x40000000, 32, false)
                      .Binding;
    // In order: the texture's index, the sampler's index, two coordinates, two offsets and the
    // component to gather. Code that took the first source for x would add the offsets to the
    // indices.
    std::vector<Operand *> sources = {Input(0), Input(1), Input(2), Input(3),
                                      Input(4), Input(5), Const(1)};
    Operand *result = OperandHelper::Local();
    // Built here and not through Texture, because that helper appends the operation at once, and
    // this one still has to be given its sampler.
    TextureOperation *gather = TextureOperation::New(
        Instruction::TextureSample, SamplerType::Texture2D, TextureFormat::Unknown,
        TextureFlags::Gather | TextureFlags::Offset, 0, texture, 1, {result}, sources);
    // Each pair is a set and a binding, printed as "set 0 binding 1 sampler 0 33".
    gather->TurnIntoArray({0, texture}, {0, sampler});
    block->Append(gather);
    // Keeps the result read, as Texture does for the operations it appends.
    block->Append(
        Operation::New(Instruction::Store, StorageKind::Output, nullptr,
                       {Const(static_cast<int>(IoVariable::UserDefined)), Const(0), result}));
    // The offsets %4 and %5 go to the coordinates %2 and %3, and the indices %0 and %1 stay in
    // front unchanged. The size queries also begin with both indices, followed by level 0, so they
    // measure the same array element that is gathered from.
    EXPECT_EQ(Run(), "block 0\n"
                     "  %0 = Load Input 37, 0\n"
                     "  %1 = Load Input 37, 1\n"
                     "  %2 = Load Input 37, 2\n"
                     "  %3 = Load Input 37, 3\n"
                     "  %4 = Load Input 37, 4\n"
                     "  %5 = Load Input 37, 5\n"
                     "  %6 = TextureQuerySize Texture2D flags 0x42 set 0 binding 1 sampler 0 33 "
                     "%0, %1, 0\n"
                     "  %7 = TextureQuerySize Texture2D flags 0x42 set 0 binding 1 sampler 0 33 "
                     "index 1 %0, %1, 0\n"
                     "  %8 = ConvertS32ToFP32 %4\n"
                     "  %9 = ConvertS32ToFP32 %6\n"
                     "  %10 = Divide.FP32 %8, %9\n"
                     "  %11 = Add.FP32 %2, %10\n"
                     "  %12 = ConvertS32ToFP32 %5\n"
                     "  %13 = ConvertS32ToFP32 %7\n"
                     "  %14 = Divide.FP32 %12, %13\n"
                     "  %15 = Add.FP32 %3, %14\n"
                     "  %16 = TextureSample Texture2D flags 0x2 set 0 binding 1 sampler 0 33 "
                     "index 1 %0, %1, %11, %15, 1\n"
                     "  Store Output 37, 0, %16\n");
}

} // namespace
