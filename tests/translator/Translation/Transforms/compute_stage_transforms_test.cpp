// The vertex- and geometry-to-compute transforms: IR before and after on hand-built
// operations, the rewritten IR run on the CPU against the buffer layouts the host fills, and
// whole programs translated as compute shaders and checked by spirv-val.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/SupportBuffer.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/GeometryToCompute.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformPasses.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/VertexToCompute.h"
#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "Corvane.Graphics.Shader/VertexInfoBuffer.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/ir_interpreter.h"
#include "tests/translator/support/ir_test_support.h"
#include "tests/translator/support/maxwell_assembler.h"
#include "tests/translator/support/spirv_tools.h"
#include "tests/translator/support/vulkan_harness.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Translation;
using namespace Corvane::Graphics::Shader::Translation::Transforms;
using namespace Corvane::Graphics::Shader::Testing;
using Insts = EmitterContextInsts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps logged messages in arrival order, so a test can compare the whole list and also notice a
// message it did not expect.
class LoggingAccessor : public FakeGpuAccessor
{
  public:
    void Log(std::string_view message) override { Messages.emplace_back(message); }
    std::vector<std::string> Messages;
};

// Outputs: position (words 0-3), point size (4), user attribute 0 (5-8). Inputs: every user
// attribute, as the driver lays them out.
constexpr int OutputWords = 9;
// Position takes 4 words, point size 1 and the 32 user attributes 4 each: 4 + 1 + 32 x 4 = 133.
// Component c of attribute n is therefore word 5 + 4 x n + c.
constexpr int InputWords = 133;

// The reserved bindings: vertex information 1, vertex output 0, geometry vertex and index
// output 1 and 2, attribute buffer textures from 2.
constexpr int VertexInfo = 1;
// Attribute n is fetched from binding 2 + n, so the attribute at location 3 comes from binding 5.
constexpr int AttributeBase = 2;

// A test calls Prepare, writes operations into context, calls Run and then, if it checks values,
// Interpret. Run dereferences what Prepare creates, and Interpret needs the graph that Run leaves
// behind. Tests that loop over cases replace context first, because operations pile up in it.
class ComputeStageTest : public ::testing::Test
{
  protected:
    // Lays out the IO and declares the local arrays of stage; the geometry stage emits at most
    // maxVertices vertices of topology in each of threads invocations.
    void Prepare(ShaderStage stage, OutputTopology topology = OutputTopology::TriangleStrip,
                 int maxVertices = 4, int threads = 1)
    {
        // The definitions keep the original stage, while the resource manager below is built for a
        // compute shader, which is what the rewritten program becomes.
        definitions = std::make_unique<ShaderDefinitions>(
            stage, false, threads, topology, maxVertices, accessor.GraphicsState,
            std::array<ImapPixelType, 32>{}, 0u, false, false, true, 0,
            std::vector<TransformFeedbackOutput>{}, nullptr);
        ResourceReservations reservations(false, true);
        reservations.FillIoOffsetMap(StorageKind::Input, {FeatureFlags::None, 0, 0xFFFFFFFFu});
        // The mask has one bit per user attribute. With bit 0 alone set, the outputs take 4 + 1 +
        // 4 = 9 words, which OutputWords must match; any other user output has no place.
        reservations.FillIoOffsetMap(StorageKind::Output, {FeatureFlags::None, 0, 0b1});
        resources = std::make_unique<ResourceManager>(ShaderStage::Compute, accessor, reservations);
        resources->SetVertexAsComputeLocalMemories(stage, InputTopology::Triangles);
        // The parameter hides the member of the same name, hence the explicit this. Run hands the
        // stored stage to the pass.
        this->stage = stage;
    }

    // Pass T over the operations written so far, as text.
    template <typename T>
    std::string Run()
    {
        // The graph is held by the fixture and not by this call, because Interpret executes the
        // same blocks after the pass has changed them.
        graph = std::make_unique<ControlFlowGraph>(ControlFlowGraph::Create(context->Operations()));
        TransformPasses::RunPass<T>({helperFunctions, graph->Blocks(), *definitions, *resources,
                                     accessor, features, TargetGraphicsApi::Vulkan,
                                     TargetLanguage::Spirv, stage});
        return IrDump::Format(graph->Blocks());
    }

    // The text Run would give if a pass changed nothing. It holds for operations that form a
    // single block, so tests that use it write no branches, and they must call it before Run.
    std::string Before() const { return "block 0\n" + Indented(context->Operations()); }

    // Puts two spaces before each line to match the layout of a dumped block. Each line of the
    // dump, the last one included, has to end in a newline, since the search for the next line
    // starts one past it.
    static std::string Indented(const std::vector<Operation *> &operations)
    {
        std::string text;
        const std::string dump = IrDump::Format(operations);
        for (size_t start = 0; start < dump.size();) {
            const size_t end = dump.find('\n', start);
            text += "  " + dump.substr(start, end - start + 1);
            start = end + 1;
        }
        return text;
    }

    // Runs the transformed blocks, which end with a Return, on the CPU.
    std::optional<uint32_t> Interpret()
    {
        // The result is the operand of the Return that was executed, as raw 32-bit data; float
        // results are compared by their bit pattern.
        Function function(graph->Blocks(), "main", false, 0, 0);
        std::vector<uint32_t> arguments;
        return interpreter.Run(function, arguments);
    }

    // The variable's number goes in front of the indexes, which is the operand order of an IO
    // load: UserDefined with {3, 2} becomes a load of 37, 3, 2. The returned local holds the
    // loaded value and can feed later operations.
    Operand *LoadInput(IoVariable variable, std::vector<Operand *> indexes = {})
    {
        indexes.insert(indexes.begin(), OperandHelper::Const(static_cast<int>(variable)));
        Operand *value = OperandHelper::Local();
        context->Add(Operation::New(Instruction::Load, StorageKind::Input, value, indexes));
        return value;
    }

    // Has to come last, so that the value is computed before the Return.
    void ReturnValue(Operand *value)
    {
        context->Add(Operation::New(Instruction::Return, nullptr, {value}));
    }

    static Operand *Const(int value) { return OperandHelper::Const(value); }

    // Members are constructed in declaration order and destroyed in reverse, so the arena exists
    // before the context and the graph and outlives them.
    IrArena arena;
    std::unique_ptr<EmitterContext> context = std::make_unique<EmitterContext>();
    LoggingAccessor accessor;
    std::vector<Function> functions;
    // Takes functions in its initialiser, so functions has to be declared above it.
    HelperFunctionManager helperFunctions{functions, ShaderStage::Compute};
    std::unique_ptr<ShaderDefinitions> definitions;
    std::unique_ptr<ResourceManager> resources;
    ShaderStage stage = ShaderStage::Vertex;
    // The flag without which neither transform is enabled.
    FeatureFlags features = FeatureFlags::VtgAsCompute;
    std::unique_ptr<ControlFlowGraph> graph;
    IrInterpreter interpreter;
};

TEST_F(ComputeStageTest, TransformsRunOnlyAsComputeAndInTheirStage)
{
    // Both flag sets lack VtgAsCompute. Shuffle shows that having some other feature is not enough
    // to enable a pass.
    for (FeatureFlags flags : {FeatureFlags::None, FeatureFlags::Shuffle}) {
        EXPECT_FALSE(VertexToCompute::IsEnabled(accessor, ShaderStage::Vertex,
                                                TargetLanguage::Spirv, flags));
        EXPECT_FALSE(GeometryToCompute::IsEnabled(accessor, ShaderStage::Geometry,
                                                  TargetLanguage::Spirv, flags));
    }
    EXPECT_TRUE(VertexToCompute::IsEnabled(accessor, ShaderStage::Vertex, TargetLanguage::Spirv,
                                           FeatureFlags::VtgAsCompute));

    // Each pass is given the stage the other one acts in, and a fragment stage.
    auto unchanged = [&](ShaderStage current, bool vertexPass) {
        SCOPED_TRACE(static_cast<int>(current));
        // Starts from an empty operation list, so that the previous stage's operations do not show
        // up in this dump.
        context = std::make_unique<EmitterContext>();
        Prepare(current);
        // The load and store here and the EmitVertex below are operations the transforms handle in
        // their own stages, so an unchanged dump shows that the stage check stopped the pass.
        // LoadInput runs while the arguments are evaluated, which places the load ahead of the
        // store.
        Insts::Store(*context, StorageKind::Output, IoVariable::Position, Const(0),
                     LoadInput(IoVariable::UserDefined, {Const(0), Const(1)}));
        context->Add(Operation::New(Instruction::EmitVertex, nullptr, {}));
        // Taken ahead of Run, because the pass may edit the operations in place.
        const std::string before = Before();
        EXPECT_EQ(vertexPass ? Run<VertexToCompute>() : Run<GeometryToCompute>(), before);
    };
    unchanged(ShaderStage::Fragment, true);
    unchanged(ShaderStage::Fragment, false);
    unchanged(ShaderStage::Geometry, true);
    unchanged(ShaderStage::Vertex, false);
}

// The draw's vertex counts hold (count, instances, base vertex 40, base instance 7); the
// invocation runs instance 3, and the vertex-rate index in local memory 1 (45) holds the base
// vertex already, so the vertex id and index count it once.
TEST_F(ComputeStageTest, VertexDrawParametersComeFromTheVertexInformation)
{
    struct Case {
        IoVariable Variable;
        uint32_t Expected;
    };
    // The instance index adds the base instance, 3 + 7 = 10, whereas the instance id stays 3.
    // Adding the base vertex to the vertex index again would give 85 instead of 45.
    const Case cases[] = {
        {IoVariable::BaseInstance, 7}, {IoVariable::BaseVertex, 40},
        {IoVariable::InstanceId, 3},   {IoVariable::InstanceIndex, 10},
        {IoVariable::VertexId, 45},    {IoVariable::VertexIndex, 45},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Variable));
        context = std::make_unique<EmitterContext>();
        Prepare(ShaderStage::Vertex);
        ReturnValue(LoadInput(c.Variable));
        Run<VertexToCompute>();

        // Keys are pairs of local memory and word, so this sets word 0 of memory 1.
        interpreter.LocalMemory = {{{1, 0}, 45}};
        interpreter.ConstantLoad = [&](int binding, const std::vector<uint32_t> &indices) {
            EXPECT_EQ(binding, VertexInfo);
            EXPECT_EQ(indices.at(0), uint32_t(VertexInfoBuffer::VertexCountsField));
            // The values 100 and 20 match no expected result, so reading the wrong one of the four
            // counts fails the case.
            const uint32_t counts[] = {100, 20, 40, 7};
            return counts[indices.at(1)];
        };
        interpreter.Input = [&](IoVariable variable, int component) -> uint32_t {
            EXPECT_EQ(variable, IoVariable::GlobalId);
            // The instance is the y component; 1000 in the others makes a read of the wrong
            // component show up in the result.
            return component == 1 ? 3 : 1000;
        };
        EXPECT_EQ(Interpret(), c.Expected);
    }
}

// The attribute at location 3 of the given type: stride 4 words from word 8, per vertex
// unless perInstance; its y, z and w are there when the mask says so. Vertex 5, instance 7.
struct AttributeCase {
    const char *Name;
    AttributeType Type;
    int Component;
    bool PerInstance;
    // Bit 1 stands for y, bit 2 for z and bit 3 for w. Bit 0 is unused, because index 0 of the
    // same entry holds the stride.
    uint32_t PresentMask;
    // The texel the attribute texture answers; 0 for binding x 1000 + coordinate.
    uint32_t Texel;
    uint32_t Expected;
};

TEST_F(ComputeStageTest, VertexAttributeFetchesFollowTheBufferLayout)
{
    // Without a fixed texel the answer encodes the address: binding 5 and word 8 + 5 x 4 + 2 = 30
    // give 5030, and instance 7 gives 8 + 7 x 4 = 36, so 5036. For the signed integer case, ten
    // set bits extend to -1, which is 0xFFFFFFFF. The packed cases have an empty mask and still
    // expect the fetched value, so the presence flags do not apply to them.
    const AttributeCase cases[] = {
        {"texel 8 + 5 x 4 + 2 of buffer texture base + 3", AttributeType::Float, 2, false, 0b1110,
         0, 5030},
        {"per instance", AttributeType::Float, 0, true, 0b1110, 0, 5036},
        {"a missing w reads 1.0", AttributeType::Float, 3, false, 0b0110, 0, 0x3F800000},
        {"a missing y reads 0", AttributeType::Float, 1, false, 0b1100, 0, 0},
        {"signed normalised w of binary 10", AttributeType::AnyPacked, 3, false, 0, 2,
         std::bit_cast<uint32_t>(-1.0f)},
        {"signed normalised x of 0x1FF", AttributeType::AnyPacked, 0, false, 0, 0x1FF,
         std::bit_cast<uint32_t>(511.0f / 512.0f)},
        {"signed integer x of 0x3FF", AttributeType::AnyPacked | AttributeType::Sint, 0, false, 0,
         0x3FF, 0xFFFFFFFFu},
        {"unsigned packed z as read", AttributeType::Packed, 2, false, 0, 0x155, 0x155},
    };
    for (const AttributeCase &c : cases) {
        SCOPED_TRACE(c.Name);
        context = std::make_unique<EmitterContext>();
        // Set ahead of Prepare, which passes the graphics state on to the shader definitions.
        accessor.GraphicsState.AttributeTypes[3] = c.Type;
        Prepare(ShaderStage::Vertex);
        ReturnValue(LoadInput(IoVariable::UserDefined, {Const(3), Const(c.Component)}));
        Run<VertexToCompute>();

        // Word 0 of memory 1 is the vertex-rate index and word 0 of memory 2 the instance-rate
        // one. They differ, so the coordinate reveals which was used.
        interpreter.LocalMemory = {{{1, 0}, 5}, {{2, 0}, 7}};
        interpreter.ConstantLoad = [&](int binding, const std::vector<uint32_t> &indices) {
            EXPECT_EQ(binding, VertexInfo);
            // The second index picks the entry of the attribute's location in both the offset and
            // the stride arrays.
            EXPECT_EQ(indices.at(1), 3u);
            // An offset entry holds the first word in component 0 and the per-instance flag in
            // component 1.
            if (indices.at(0) == VertexInfoBuffer::VertexOffsetsField)
                return indices.at(2) == 0 ? 8u : uint32_t(c.PerInstance);
            // A stride entry holds the stride in component 0 and the presence of y, z and w in
            // components 1 to 3. For mask 0b0110, component 3 yields 0, so w falls back to 1.0.
            return indices.at(2) == 0 ? 4u : c.PresentMask >> indices.at(2) & 1;
        };
        // Stays -1 if nothing is fetched, which fails the check below. The cases with a missing
        // component need the fetch too: the default is chosen after it and does not replace it.
        int fetchedComponent = -1;
        interpreter.TexelFetch = [&](int binding, uint32_t coordinate, int component) {
            fetchedComponent = component;
            return c.Texel != 0 ? c.Texel : static_cast<uint32_t>(binding) * 1000 + coordinate;
        };
        EXPECT_EQ(Interpret(), c.Expected);
        // Float serves as the value with no flag set, so this asks whether the Packed bit is
        // present. A packed texel holds all components and the fetch selects one; otherwise each
        // component is a texel of its own, chosen by the coordinate and read from component 0.
        const bool packed = (c.Type & AttributeType::Packed) != AttributeType::Float;
        EXPECT_EQ(fetchedComponent, packed ? c.Component : 0);
    }
}

TEST_F(ComputeStageTest, OutputsLiveInTheLocalVertexData)
{
    Prepare(ShaderStage::Vertex);
    // User attribute 0 starts at word 5, so its component 2 lands in word 7 of local memory 0.
    Insts::Store(*context, StorageKind::Output, IoVariable::UserDefined, Const(0), Const(2), R(1));
    Insts::Store(*context, StorageKind::Output, IoVariable::PointSize, nullptr, R(2));
    Insts::Copy(*context, R(3),
                Insts::Load(*context, StorageKind::Output, static_cast<int>(IoVariable::Position),
                            Const(3)));
    // The reservations lay out no layer and no user attribute 1.
    Insts::Store(*context, StorageKind::Output, IoVariable::Layer, nullptr, R(4));
    Insts::Store(*context, StorageKind::Output, IoVariable::UserDefined, Const(1), Const(0), R(5));
    // The first three accesses become local memory words 7, 4 and 3. The last two have no place in
    // the layout and keep their output form, in which 19 is the layer and 37 the user attributes.
    EXPECT_EQ(Run<VertexToCompute>(), "block 0\n"
                                      "  Store LocalMemory 0, 7, r1\n"
                                      "  Store LocalMemory 0, 4, r2\n"
                                      "  %0 = Load LocalMemory 0, 3\n"
                                      "  r3 = Copy %0\n"
                                      "  Store Output 19, r4\n"
                                      "  Store Output 37, 1, 0, r5\n");
    // One message for each output without a place, in program order, and none for the three that
    // were rewritten.
    EXPECT_THAT(accessor.Messages,
                ElementsAre("Invalid output \"Layer\".", "Invalid output \"UserDefined\"."));
}

TEST_F(ComputeStageTest, InputsWithoutARewriteStayAndOnlyForeignOnesAreReported)
{
    for (ShaderStage current : {ShaderStage::Vertex, ShaderStage::Geometry}) {
        SCOPED_TRACE(static_cast<int>(current));
        context = std::make_unique<EmitterContext>();
        // The accessor is shared by both rounds, so the first stage's message would otherwise be
        // counted again.
        accessor.Messages.clear();
        Prepare(current);
        // The global id and the subgroup lane id are available to a compute shader, so they pass
        // without a message. Front facing belongs to fragment shaders: it stays in the code as
        // well, but is reported.
        Insts::Copy(*context, R(0), LoadInput(IoVariable::GlobalId, {Const(0)}));
        Insts::Copy(*context, R(1), LoadInput(IoVariable::SubgroupLaneId));
        Insts::Copy(*context, R(2), LoadInput(IoVariable::FrontFacing));
        const std::string before = Before();
        EXPECT_EQ(current == ShaderStage::Vertex ? Run<VertexToCompute>()
                                                 : Run<GeometryToCompute>(),
                  before);
        EXPECT_THAT(accessor.Messages, ElementsAre("Invalid input \"FrontFacing\"."));
    }
}

// The vertex of the primitive is the instance (the global id's y) times the draw's vertex count
// plus the topology's index of vertex 1 (local memory 1); its words lie 133 apart in the vertex
// stage's output buffer.
TEST_F(ComputeStageTest, GeometryInputsComeFromTheVertexStageOutput)
{
    Prepare(ShaderStage::Geometry);
    // User attribute 2, component 1 of the primitive's vertex 1: input word 5 + 4 x 2 + 1.
    ReturnValue(LoadInput(IoVariable::UserDefined, {Const(2), Const(1), Const(1)}));
    Run<GeometryToCompute>();
    interpreter.Input = [](IoVariable variable, int component) -> uint32_t {
        EXPECT_EQ(variable, IoVariable::GlobalId);
        // Instance 2; the value 1000 would push the address far off if x or z were used.
        return component == 1 ? 2 : 1000;
    };
    interpreter.ConstantLoad = [](int binding, const std::vector<uint32_t> &indices) {
        EXPECT_EQ(binding, VertexInfo);
        EXPECT_EQ(indices, (std::vector<uint32_t>{VertexInfoBuffer::VertexCountsField, 0}));
        return 6u;
    };
    // The entries are the vertices of one triangle. They differ so that picking the wrong one
    // addresses another vertex, for example 12 + 9 = 21 instead of 16.
    interpreter.LocalMemory = {{{1, 0}, 9}, {{1, 1}, 4}, {{1, 2}, 11}};
    // Vertex 2 x 6 + 4 = 16.
    interpreter.StorageBuffers[{0, 16 * 133 + 14}] = 0xC0FFEE;
    // The one word the test stored is 16 x 133 + 14 = 2142, so the value comes back only if
    // vertex, stride and component are all right.
    EXPECT_EQ(Interpret(), 0xC0FFEEu);
}

TEST_F(ComputeStageTest, GeometryInvocationAndPrimitiveIdsComeFromTheGlobalId)
{
    Prepare(ShaderStage::Geometry);
    Operand *invocation = LoadInput(IoVariable::InvocationId);
    Operand *primitive = LoadInput(IoVariable::PrimitiveId);
    // Packs both ids into the single return value; the primitive id stays below 1000 here, so the
    // two cannot mix.
    ReturnValue(
        Insts::IAdd(*context, Insts::IMultiply(*context, invocation, Const(1000)), primitive));
    Run<GeometryToCompute>();
    interpreter.Input = [](IoVariable variable, int component) -> uint32_t {
        EXPECT_EQ(variable, IoVariable::GlobalId);
        return component == 0 ? 3 : component == 1 ? 2 : 1;
    };
    // Primitives per instance, by which the instance is multiplied before the x component is
    // added.
    interpreter.ConstantLoad = [](int, const std::vector<uint32_t> &) { return 10u; };
    // Invocation gz = 1; primitive 2 x 10 + 3.
    EXPECT_EQ(Interpret(), 1000u + 23u);
}

// Runs the transformed geometry program for global id (x, y, z) with 10 primitives per
// instance, the local vertex data holding 100 + its word index.
std::map<std::pair<int, uint32_t>, uint32_t> RunGeometry(IrInterpreter &interpreter,
                                                         const Function &function, uint32_t x,
                                                         uint32_t y, uint32_t z)
{
    interpreter.Input = [=](IoVariable, int component) -> uint32_t {
        return component == 0 ? x : component == 1 ? y : z;
    };
    interpreter.ConstantLoad = [](int, const std::vector<uint32_t> &) { return 10u; };
    // Leaves just this run's writes in the returned map, which the caller relies on when it
    // compares the map's size.
    interpreter.StorageBuffers.clear();
    // Assigning the whole map also drops the local memory of an earlier run. Memories 2 and 3 have
    // to start at 0 for the first emitted vertex to land in the first slot.
    interpreter.LocalMemory = {{{2, 0}, 0}, {{3, 0}, 0}};
    // Each word gets its own nonzero value, so a swapped or unwritten word is noticed.
    for (uint32_t word = 0; word < OutputWords; word++)
        interpreter.LocalMemory[{0, word}] = 100 + word;
    std::vector<uint32_t> arguments;
    interpreter.Run(function, arguments);
    return interpreter.StorageBuffers;
}

TEST_F(ComputeStageTest, GeometryEmitsAppendVerticesAndRestartIndexes)
{
    struct Case {
        const char *Name;
        int Threads;
        uint32_t Invocation;
        uint32_t FirstSlot;
        uint32_t FirstIndexWord;
    };
    // Primitive p = 2 x 10 + 3 = 23 with M = 4 and S = 4 + 4 / 3 = 5 index slots.
    const Case cases[] = {
        {"one invocation", 1, 0, 23 * 4, 23 * 5},
        {"the second of two invocations", 2, 1, 23 * 2 * 4 + 4, 23 * 2 * 5 + 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        context = std::make_unique<EmitterContext>();
        Prepare(ShaderStage::Geometry, OutputTopology::TriangleStrip, 4, c.Threads);
        // Three vertices, a restart and one more vertex use up all 4 vertex slots and all 5 index
        // slots, so no padding is mixed into the result.
        for (int i = 0; i < 3; i++)
            context->Add(Operation::New(Instruction::EmitVertex, nullptr, {}));
        context->Add(Operation::New(Instruction::EndPrimitive, nullptr, {}));
        context->Add(Operation::New(Instruction::EmitVertex, nullptr, {}));
        Return(*context);
        Run<GeometryToCompute>();
        const auto buffers = RunGeometry(
            interpreter, Function(graph->Blocks(), "main", false, 0, 0), 3, 2, c.Invocation);

        // The interpreter keeps both buffers in one map keyed by binding and word, so the bindings
        // tell vertex data and indexes apart.
        const int indexBuffer = resources->Reservations().GeometryIndexOutputStorageBufferBinding;
        const int vertexBuffer = resources->Reservations().GeometryVertexOutputStorageBufferBinding;
        const uint32_t s = c.FirstSlot;
        // The restart takes an index slot but no vertex slot, so the vertex after it is s + 3 and
        // not s + 4.
        const uint32_t expectedIndexes[] = {s, s + 1, s + 2, 0xFFFFFFFFu, s + 3};
        // The lookup throws for a word that was never written, so a gap in the output fails the
        // test.
        for (uint32_t i = 0; i < 5; i++)
            EXPECT_EQ(buffers.at({indexBuffer, c.FirstIndexWord + i}), expectedIndexes[i]) << i;
        for (uint32_t vertex = 0; vertex < 4; vertex++)
            for (uint32_t word = 0; word < OutputWords; word++)
                EXPECT_EQ(buffers.at({vertexBuffer, (s + vertex) * OutputWords + word}),
                          100 + word);
        // 5 index words plus 4 x 9 vertex words make 41. An exact count rules out writes outside
        // the expected slots.
        EXPECT_EQ(buffers.size(), 5u + 4u * OutputWords);
    }
}

TEST_F(ComputeStageTest, GeometryIndexStrideHoldsTheWorstCaseRestarts)
{
    struct Case {
        OutputTopology Topology;
        int MaxVertices;
        int Stride;
    };
    // The stride is the vertex limit plus one restart per smallest primitive, of 3, 2 or 1
    // vertices: 4 + 4 / 3 = 5, 6 + 6 / 2 = 9 and 6 + 6 / 1 = 12.
    const Case cases[] = {{OutputTopology::TriangleStrip, 4, 5},
                          {OutputTopology::LineStrip, 6, 9},
                          {OutputTopology::PointList, 6, 12}};
    for (const Case &c : cases) {
        context = std::make_unique<EmitterContext>();
        Prepare(ShaderStage::Geometry, c.Topology, c.MaxVertices);
        // Ending a primitive writes a restart index, so this operation alone makes the pass emit
        // the multiplication by the stride.
        context->Add(Operation::New(Instruction::EndPrimitive, nullptr, {}));
        // The number in %6 comes from the order in which locals appear in the dump, so a change to
        // the operations emitted ahead of the multiplication changes this text. The newline keeps
        // a longer number from matching by its prefix.
        EXPECT_THAT(Run<GeometryToCompute>(),
                    ::testing::HasSubstr("Multiply %6, " + std::to_string(c.Stride) + "\n"));
    }
}

// Whole programs decoded from assembled code and translated as compute shaders.
ShaderProgram TranslateAsCompute(FakeGpuAccessor &accessor, const std::string &source)
{
    // The code has to be in the accessor before decoding, which starts at address 0. The true
    // passed to Translate asks for the compute form.
    accessor.Code = MaxwellAssembler::Assemble(source).Bytes();
    TranslatorContext translator = Translator::DecodeShader(
        0, accessor, {TargetLanguage::Spirv, TargetGraphicsApi::Vulkan, TranslationFlags::None});
    return translator.Translate(true);
}

TEST(ComputeStageProgramsThreads, VertexShaderAsComputeIsValidSpirv)
{
    LoggingAccessor accessor;
    // Adding the vertex index to the first attribute word keeps that load in use up to the
    // position output. Just validity is checked here; the device test below checks values.
    const ShaderProgram program = TranslateAsCompute(accessor, R"(
        .header vertex
        ALD.Offset=0x80.Size=3 R0, RZ
        ALD.Offset=0x90.Size=1 R4, RZ
        ALD.Offset=0x2FC.Vertex=255 R6, RZ
        IADD R0, R0, R6
        AST.Offset=0x70.Size=3 R0, RZ, RZ
        AST.Offset=0x80.Size=1 R4, RZ, RZ
        EXIT
    )");
    EXPECT_TRUE(spirv_valid(program.BinaryCode()));
    // The program still reports the stage it was written for, although its code is a compute
    // shader.
    EXPECT_EQ(program.Info().Stage(), ShaderStage::Vertex);
    EXPECT_THAT(accessor.Messages, IsEmpty());
}

TEST(ComputeStageProgramsThreads, GeometryShaderAsComputeIsValidSpirv)
{
    LoggingAccessor accessor;
    const ShaderProgram program = TranslateAsCompute(accessor, R"(
        .header geometry
        .headerword 4, 0x00300
        ALD.Offset=0x70.Size=3.Vertex=8 R0, RZ
        ALD.Offset=0x80.Size=3.Vertex=8 R4, RZ
        ALD.Offset=0x60.Vertex=255 R9, RZ
        AST.Offset=0x70.Size=3 R0, RZ, RZ
        AST.Offset=0x80.Size=3 R4, RZ, RZ
        OUT.Bits(39,1)=1 R9, R9, RZ
        OUT.Bits(40,1)=1 R9, R9, RZ
        EXIT
    )");
    EXPECT_TRUE(spirv_valid(program.BinaryCode()));
    EXPECT_THAT(accessor.Messages, IsEmpty());
}

// Copies the elements in host byte order, as the buffers expect them, so T has to be trivially
// copyable.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T> &values)
{
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

class ComputeStageBaseVertexThreads : public testing::TestWithParam<uint32_t>
{
};

// Four vertices of two instances drawn through the index buffer (2, 0, 3, 1) from the base
// vertex of the parameter: each copies its attribute 0 (x, y and z in the vertex buffer, three
// words per vertex) to the position and its vertex index, which counts the base vertex once, to
// user output 0.
TEST_P(ComputeStageBaseVertexThreads, VertexShaderAsComputeWritesItsOutputsOnTheDevice)
{
    const uint32_t baseVertex = GetParam();
    VulkanHarness &harness = VulkanHarness::Get();
    // Without a usable device the test fails with the harness's reason; it is not skipped.
    ASSERT_TRUE(harness.Available()) << harness.Why();
    LoggingAccessor accessor;
    const ShaderProgram program = TranslateAsCompute(accessor, R"(
        .header vertex
        ALD.Offset=0x80.Size=3 R0, RZ
        ALD.Offset=0x2FC.Vertex=255 R6, RZ
        AST.Offset=0x70.Size=3 R0, RZ, RZ
        AST.Offset=0x80 R6, RZ, RZ
        EXIT
    )");
    ASSERT_TRUE(spirv_valid(program.BinaryCode()));

    constexpr uint32_t VertexCount = 4;
    constexpr uint32_t InstanceCount = 2;
    const std::vector<uint32_t> indexes = {2, 0, 3, 1};
    std::vector<float> vertices;
    // Indexes reach baseVertex + 3, so the buffer also holds the vertices below the base. Each
    // component differs by vertex: vertex 7 is (7.5, 70, -7), which identifies the vertex that was
    // fetched.
    for (uint32_t vertex = 0; vertex < baseVertex + VertexCount; vertex++)
        vertices.insert(vertices.end(), {vertex + 0.5f, vertex * 10.0f, -float(vertex)});
    // RequiredSize is in bytes, hence the division. Fields not set below stay 0, among them the
    // base instance and the attribute offsets, so attribute 0 starts at word 0 and advances per
    // vertex.
    std::vector<uint32_t> vertexInfo(VertexInfoBuffer::RequiredSize / 4);
    vertexInfo[0] = VertexCount;
    vertexInfo[1] = InstanceCount;
    vertexInfo[2] = baseVertex;
    // Attribute 0: three words per vertex from word 0, with y and z but no w.
    const std::vector<uint32_t> stride = {3, 1, 1, 0};
    std::copy(stride.begin(), stride.end(),
              vertexInfo.begin() + VertexInfoBuffer::VertexStridesOffset / 4);

    // The value of VK_FORMAT_R32_SFLOAT. The index buffer uses it too: its integers travel as raw
    // bits and are not converted to float.
    constexpr uint32_t R32Sfloat = 100;
    // Each entry starts with its set and binding. The order in this list matters as well, because
    // the results are read back from buffers[2], the vertex output of 2 x 4 x 9 words.
    std::vector<HarnessBuffer> buffers = {
        {0, 0, true, std::vector<uint8_t>(SupportBuffer::RequiredSize)},
        {0, 1, true, Bytes(vertexInfo)},
        {1, 0, false, std::vector<uint8_t>(InstanceCount * VertexCount * OutputWords * 4)},
        {2, 0, false, Bytes(indexes), R32Sfloat},
        {2, AttributeBase, false, Bytes(vertices), R32Sfloat},
    };
    ASSERT_TRUE(harness.Dispatch(program.BinaryCode(), buffers));

    std::vector<uint32_t> output(buffers[2].data.size() / 4);
    std::memcpy(output.data(), buffers[2].data.data(), buffers[2].data.size());
    for (uint32_t instance = 0; instance < InstanceCount; instance++) {
        for (uint32_t vertex = 0; vertex < VertexCount; vertex++) {
            SCOPED_TRACE(instance * VertexCount + vertex);
            // Outputs are placed by instance and position in the draw, not by index value. With
            // base vertex 5, instance 1 and vertex 2 write slot 6 from word 54 and hold the data
            // of vertex 5 + 3 = 8.
            const uint32_t *words = &output[(instance * VertexCount + vertex) * OutputWords];
            const uint32_t index = baseVertex + indexes[vertex];
            EXPECT_EQ(std::bit_cast<float>(words[0]), index + 0.5f);
            EXPECT_EQ(std::bit_cast<float>(words[1]), index * 10.0f);
            EXPECT_EQ(std::bit_cast<float>(words[2]), -float(index));
            // The stride entry marks w as absent, so the shader has to supply 1.0 itself.
            EXPECT_EQ(std::bit_cast<float>(words[3]), 1.0f);
            // Word 5 is the first component of user output 0. The index is stored as an integer,
            // so it is compared without a cast.
            EXPECT_EQ(words[5], index);
        }
    }
}

// With base vertex 0, adding the base twice would go unnoticed; 5 makes it visible.
INSTANTIATE_TEST_SUITE_P(BaseVertices, ComputeStageBaseVertexThreads, testing::Values(0u, 5u));

// Two triangles read through the topology remap buffer: each invocation emits its three input
// positions as a strip of at most four vertices and ends it; the epilogue pads the index range.
TEST(ComputeStageProgramsThreads, GeometryShaderAsComputeWritesVerticesAndIndexesOnTheDevice)
{
    VulkanHarness &harness = VulkanHarness::Get();
    ASSERT_TRUE(harness.Available()) << harness.Why();
    LoggingAccessor accessor;
    std::string source = R"(
        .header geometry
        .headerword 2, 0x01000000
        .headerword 3, 0x07000000
        .headerword 4, 4
    )";
    // R8 names the input vertex that the following load reads, so each pass of this loop adds code
    // to copy and emit one corner.
    for (int vertex = 0; vertex < 3; vertex++)
        source += "MOV R8, " + std::to_string(vertex) +
                  "\nALD.Offset=0x70.Size=3.Vertex=8 R0, RZ\n"
                  "AST.Offset=0x70.Size=3 R0, RZ, RZ\n"
                  "OUT.Bits(39,1)=1 R9, R9, RZ\n";
    // The primitive is ended once, after all three vertices, which adds a single restart index.
    source += "OUT.Bits(40,1)=1 R9, R9, RZ\nEXIT\n";
    const ShaderProgram program = TranslateAsCompute(accessor, source);
    ASSERT_TRUE(spirv_valid(program.BinaryCode()));

    constexpr uint32_t Primitives = 2;
    constexpr uint32_t MaxVertices = 4;
    constexpr uint32_t IndexSlots = MaxVertices + MaxVertices / 3;
    // The geometry stage writes the position and the point size.
    constexpr uint32_t GeometryOutputWords = 5;
    // The first triangle reads vertices 5, 4, 3 and the second 0, 1, 2, so a shader that ignored
    // the remap buffer would give other positions.
    const std::vector<uint32_t> remap = {5, 4, 3, 0, 1, 2};
    std::vector<float> inputs(remap.size() * InputWords);
    for (uint32_t vertex = 0; vertex < remap.size(); vertex++) {
        // The x and y values identify the input vertex; z is left at 0 and is not checked below.
        inputs[vertex * InputWords] = float(vertex);
        inputs[vertex * InputWords + 1] = vertex * 10.0f;
        inputs[vertex * InputWords + 3] = 1.0f;
    }
    std::vector<uint32_t> vertexInfo(VertexInfoBuffer::RequiredSize / 4);
    vertexInfo[0] = Primitives;
    // With a single instance the instance number is 0, so the input vertex is simply the entry
    // from the remap buffer.
    vertexInfo[1] = 1;
    // The primitives per instance, the factor used for the primitive id that places each
    // invocation's output.
    vertexInfo[VertexInfoBuffer::GeometryCountsOffset / 4] = Primitives;

    constexpr uint32_t R32Sfloat = 100;
    // The checks read buffers[3] for vertices and buffers[4] for indexes, so those entries must
    // keep their positions. Both start zeroed, so a restart index found there was written by the
    // shader.
    std::vector<HarnessBuffer> buffers = {
        {0, 0, true, std::vector<uint8_t>(SupportBuffer::RequiredSize)},
        {0, 1, true, Bytes(vertexInfo)},
        {1, 0, false, Bytes(inputs)},
        {1, 1, false, std::vector<uint8_t>(Primitives * MaxVertices * GeometryOutputWords * 4)},
        {1, 2, false, std::vector<uint8_t>(Primitives * IndexSlots * 4)},
        {2, 1, false, Bytes(remap), R32Sfloat},
    };
    ASSERT_TRUE(harness.Dispatch(program.BinaryCode(), buffers));

    std::vector<float> vertices(buffers[3].data.size() / 4);
    std::memcpy(vertices.data(), buffers[3].data.data(), buffers[3].data.size());
    std::vector<uint32_t> indexes(buffers[4].data.size() / 4);
    std::memcpy(indexes.data(), buffers[4].data.data(), buffers[4].data.size());
    for (uint32_t primitive = 0; primitive < Primitives; primitive++) {
        SCOPED_TRACE(primitive);
        const uint32_t first = primitive * MaxVertices;
        // Three vertices and their restart fill four of the five slots; the fifth is the padding,
        // which keeps an unused slot from being drawn as vertex 0.
        EXPECT_THAT(std::vector<uint32_t>(indexes.begin() + primitive * IndexSlots,
                                          indexes.begin() + (primitive + 1) * IndexSlots),
                    ElementsAre(first, first + 1, first + 2, 0xFFFFFFFFu, 0xFFFFFFFFu));
        // The fourth vertex slot of each primitive is reserved but never emitted, so three are
        // compared. For primitive 1, vertex 2, the slot is 4 + 2 = 6, the first word 30 and the
        // input vertex remap[5] = 2.
        for (uint32_t vertex = 0; vertex < 3; vertex++) {
            const float *position = &vertices[(first + vertex) * GeometryOutputWords];
            const float input = float(remap[primitive * 3 + vertex]);
            EXPECT_EQ(position[0], input);
            EXPECT_EQ(position[1], input * 10.0f);
            EXPECT_EQ(position[3], 1.0f);
        }
    }
}

} // namespace
