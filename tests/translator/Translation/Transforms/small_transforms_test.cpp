// The small transform passes, each run through the pass loop on hand-built IR and checked as
// text before and after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/DrawParametersReplace.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/ForcePreciseEnable.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/SharedAtomicSignedCas.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/SharedStoreSmallIntCas.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/ShufflePass.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformPasses.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/VectorComponentSelect.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/ir_interpreter.h"
#include "tests/translator/support/ir_test_support.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Translation;
using namespace Corvane::Graphics::Shader::Translation::Transforms;
using namespace Corvane::Graphics::Shader::Testing;
using Insts = EmitterContextInsts;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers the host precision query from a public field, so a test can change the answer between
// cases without another accessor type.
class ReducedPrecisionAccessor : public FakeGpuAccessor
{
  public:
    bool QueryHostReducedPrecision() const override { return ReducedPrecision; }
    bool ReducedPrecision = true;
};

// Tests build operations in an EmitterContext, and Run cuts them into blocks, hands those to one
// pass and returns the printed result. A test with several programs points current at a fresh
// local context first, because operations left in an earlier context would show up in the expected
// text.
class TransformTest : public ::testing::Test
{
  protected:
    // The context's operations as blocks, given to pass T for stage; returns them as text.
    template <typename T>
    std::string Run(ShaderStage stage, TargetLanguage language = TargetLanguage::Spirv)
    {
        // The graph is stored in the fixture, not in a local, because Context reads
        // graph->Blocks() and some tests look at the blocks after the pass has run.
        graph = std::make_unique<ControlFlowGraph>(ControlFlowGraph::Create(current->Operations()));
        TransformPasses::RunPass<T>(Context(stage, language));
        return IrDump::Format(graph->Blocks());
    }

    // The text of the context's operations without any pass.
    std::string Before() const { return IrDump::Format(current->Operations()); }

    // Dereferences graph, so a graph must exist before the call; Run makes one, and a test that
    // calls a pass directly has to make its own. A flag the pass sets is seen afterwards in the
    // fixture's features, which the draw parameter test relies on.
    TransformContext Context(ShaderStage stage, TargetLanguage language)
    {
        return {helperFunctions, graph->Blocks(),           definitions, resources, accessor,
                features,        TargetGraphicsApi::Vulkan, language,    stage};
    }

    Operand *Const(int value) { return OperandHelper::Const(value); }

    // Declared first, so it is constructed before the other members and destroyed after them.
    IrArena arena;
    EmitterContext context;
    // The operations Run works on: the fixture's, or those of a case of a table.
    EmitterContext *current = &context;
    ReducedPrecisionAccessor accessor;
    // Must come before helperFunctions, which is built on it and adds the helpers here. Tests read
    // its size to learn whether a pass created a helper and how many.
    std::vector<Function> functions;
    HelperFunctionManager helperFunctions{functions, ShaderStage::Compute};
    ShaderDefinitions definitions{ShaderStage::Compute, 1, 1, 1};
    // Takes accessor in its initializer, so it has to stay below that member.
    ResourceManager resources{ShaderStage::Compute, accessor, ResourceReservations(false, false)};
    FeatureFlags features = FeatureFlags::None;
    std::unique_ptr<ControlFlowGraph> graph;
};

// A pass that records the operations it is given and puts a Copy after every Add, returning the
// Add: the loop must visit the Copy too.
class RecordingPass
{
  public:
    // Enabled for any stage, language and feature set, so the loop test depends on nothing but the
    // walk itself.
    static bool IsEnabled(const IGpuAccessor &, ShaderStage, TargetLanguage, FeatureFlags)
    {
        return true;
    }
    // Returns the Add and not the new Copy, which leaves the Copy directly after the node the loop
    // continues from. A visited Copy inserts nothing, so the walk ends.
    static INode *RunPass(TransformContext &, INode *node)
    {
        Operation *operation = node->AsOperation();
        Visited.push_back(operation->Inst);
        if (operation->Inst == Instruction::Add)
            node->List()->AddAfter(node, Operation::New(Instruction::Copy, OperandHelper::Local(),
                                                        {OperandHelper::Const(1)}));
        return node;
    }
    // Static because the pass has only static methods. It outlives a single Run, so a test clears
    // it before running the pass.
    static inline std::vector<Instruction> Visited;
};

TEST_F(TransformTest, LoopGoesOnAfterTheReturnedNode)
{
    Insts::Copy(context, R(0), Insts::IAdd(context, R(1), R(2)));
    RecordingPass::Visited.clear();
    Run<RecordingPass>(ShaderStage::Compute);
    // The program has two operations, Add and Copy, yet three visits are expected: the Add, the
    // Copy inserted behind it and the original Copy. A loop that fetched the next node before
    // calling the pass would miss the middle one.
    EXPECT_EQ(RecordingPass::Visited,
              (std::vector<Instruction>{Instruction::Add, Instruction::Copy, Instruction::Copy}));
}

TEST_F(TransformTest, DrawParametersAreFoundInConstantBufferZero)
{
    struct Case {
        int slot;
        int offset;
        ShaderStage stage;
        bool found;
    };
    // Offsets 400 to 402 of slot 0 count in the vertex stage. The rows for 399 and 403 pin both
    // ends of that range, and the last two rows change the slot and the stage while keeping an
    // offset that would otherwise match.
    const Case cases[] = {
        {0, 400, ShaderStage::Vertex, true},    {0, 401, ShaderStage::Vertex, true},
        {0, 402, ShaderStage::Vertex, true},    {0, 403, ShaderStage::Vertex, false},
        {0, 399, ShaderStage::Vertex, false},   {1, 400, ShaderStage::Vertex, false},
        {0, 401, ShaderStage::Fragment, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        EmitterContext local;
        current = &local;
        // Starts with an unrelated flag set, to show that the pass adds DrawParameters to the
        // flags already there and does not replace them.
        features = FeatureFlags::Shuffle;
        Insts::Copy(local, R(0), OperandHelper::Cbuf(c.slot, c.offset));
        // Formatting plain operations gives no block heading or indent, so both are put in front
        // by hand; one prefix is enough because the program is a single Copy. Equal text shows
        // that the pass reports the feature without changing the IR.
        const std::string before = "block 0\n  " + Before();
        EXPECT_EQ(Run<DrawParametersReplace>(c.stage), before);
        EXPECT_EQ(features, c.found ? FeatureFlags::Shuffle | FeatureFlags::DrawParameters
                                    : FeatureFlags::Shuffle);
    }
}

TEST_F(TransformTest, ReciprocalOfABiasedSumKeepsTheAdditionPrecise)
{
    struct Case {
        const char *name;
        float numerator;
        bool constantBias;
        ShaderStage stage;
        bool reducedPrecision;
        bool precise;
    };
    // The first row meets the conditions together: numerator 1, constant bias, fragment stage and
    // a host with reduced precision. Each later row breaks exactly one of them, so a failure
    // points at the condition that is no longer checked.
    const Case cases[] = {
        {"1 / (x + c)", 1.0f, true, ShaderStage::Fragment, true, true},
        {"non-constant bias", 1.0f, false, ShaderStage::Fragment, true, false},
        {"numerator 2", 2.0f, true, ShaderStage::Fragment, true, false},
        {"full precision host", 1.0f, true, ShaderStage::Fragment, false, false},
        {"vertex stage", 1.0f, true, ShaderStage::Vertex, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EmitterContext local;
        current = &local;
        // The accessor is shared by the cases, so the field is set in each one and never left over
        // from the row before.
        accessor.ReducedPrecision = c.reducedPrecision;
        Operand *bias = c.constantBias ? OperandHelper::ConstF(0.0001f) : R(1);
        Operand *sum = Insts::FPAdd(local, R(0), bias, Instruction::FP32);
        Insts::Copy(
            local, R(2),
            Insts::FPDivide(local, OperandHelper::ConstF(c.numerator), sum, Instruction::FP32));
        const std::string after = Run<ForcePreciseEnable>(c.stage);
        // 0x38D1B717 is the bit pattern of 0.0001f, the constant bias. The mark belongs on the
        // addition, although the pattern is recognised through the division that reads it. The
        // other branch searches the whole dump, so a mark on any other operation fails too.
        if (c.precise)
            EXPECT_THAT(after, HasSubstr("= Add.FP32 precise r0, 0x38D1B717\n"));
        else
            EXPECT_THAT(after, Not(HasSubstr("precise")));
    }
}

TEST_F(TransformTest, VectorComponentSelectIsNeverEnabledHere)
{
    // Run would therefore not reach this pass in such a configuration, which is why the next test
    // calls RunPass directly.
    EXPECT_FALSE(VectorComponentSelect::IsEnabled(accessor, ShaderStage::Fragment,
                                                  TargetLanguage::Spirv, FeatureFlags::None));
}

// A component of a vector field picked by a register (R7, the function's argument) becomes a
// load of each component and selects between them: an index past the last picks the first.
TEST_F(TransformTest, DynamicVectorComponentBecomesSelects)
{
    resources.Properties().AddOrUpdateConstantBuffer(
        {0,
         3,
         "cb3",
         StructuredIr::BufferLayout::Std140,
         {{{"data", AggregateType::Vector3 | AggregateType::FP32, 1}}}});
    // The index comes in as an argument, so one transformed function can be run with several
    // indices.
    Insts::Copy(context, R(7), OperandHelper::Argument(0));
    Operand *value = Insts::Load(context, StorageKind::ConstantBuffer, Const(3), Const(0));
    // Load is emitted with binding 3 and field 0 only; appending R7 to its sources makes the
    // register the component index, the form the pass looks for.
    Operation *load = value->AssigningNode()->AsOperation();
    load->AppendSources({R(7)});
    Insts::Copy(context, R(0), value);
    Insts::Return(context, R(0));
    graph = std::make_unique<ControlFlowGraph>(ControlFlowGraph::Create(context.Operations()));
    TransformContext transform = Context(ShaderStage::Fragment, TargetLanguage::Spirv);
    // The pass hands back the same node it was given, so a pass loop would go on from the load.
    EXPECT_EQ(VectorComponentSelect::RunPass(transform, load), load);
    EXPECT_THAT(IrDump::Format(graph->Blocks()),
                ::testing::Not(::testing::HasSubstr("Load ConstantBuffer 3, 0, r7")));

    Function function(graph->Blocks(), "select", true, 1, 0);
    IrInterpreter interpreter;
    // The fake buffer returns 10 plus the component index, so the result tells which component was
    // selected: 12 means component 2.
    interpreter.ConstantLoad = [](int binding, const std::vector<uint32_t> &indices) {
        EXPECT_EQ(binding, 3);
        EXPECT_EQ(indices.size(), 2u);
        return 10 + indices.at(1);
    };
    // Indices 0 to 2 give 10 to 12. Index 3 is the first one past the vector and 0xFFFFFFFF the
    // largest possible; both must give 10, the value of component 0.
    for (uint32_t index : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
        std::vector<uint32_t> arguments{index};
        EXPECT_EQ(interpreter.Run(function, arguments), index < 3 ? 10 + index : 10u) << index;
    }
}

TEST_F(TransformTest, SmallSharedStoresBecomeHelperCalls)
{
    features = FeatureFlags::SharedMemory;
    context.Add(Operation::New(Instruction::Store, StorageKind::SharedMemory8, nullptr,
                               {Const(0), R(1), R(2)}));
    context.Add(Operation::New(Instruction::Store, StorageKind::SharedMemory16, nullptr,
                               {Const(0), R(3), R(4)}));
    context.Add(Operation::New(Instruction::Store, StorageKind::SharedMemory, nullptr,
                               {Const(0), R(5), R(6)}));
    // The first number of a Call is the helper's index, 0 for the 8-bit store and 1 for the 16-bit
    // one. The memory's own id, the leading 0 of each Store, is not passed on. The full-width
    // store is left as it was.
    EXPECT_EQ(Run<SharedStoreSmallIntCas>(ShaderStage::Compute),
              "block 0\n"
              "  Call 0, r1, r2\n"
              "  Call 1, r3, r4\n"
              "  Store SharedMemory 0, r5, r6\n");
    ASSERT_EQ(functions.size(), 2u);
}

TEST_F(TransformTest, SmallSharedStoresStayWithoutSharedMemoryOrOutsideCompute)
{
    // The two arrays are read in pairs: compute without the feature, then the feature in a
    // fragment shader. Each pair misses just one of the two conditions.
    const FeatureFlags featureCases[] = {FeatureFlags::None, FeatureFlags::SharedMemory};
    const ShaderStage stageCases[] = {ShaderStage::Compute, ShaderStage::Fragment};
    for (int i = 0; i < 2; i++) {
        EmitterContext local;
        current = &local;
        features = featureCases[i];
        local.Add(Operation::New(Instruction::Store, StorageKind::SharedMemory8, nullptr,
                                 {Const(0), R(1), R(2)}));
        EXPECT_EQ(Run<SharedStoreSmallIntCas>(stageCases[i]),
                  "block 0\n  Store SharedMemory8 0, r1, r2\n");
    }
    EXPECT_TRUE(functions.empty());
}

TEST_F(TransformTest, SignedSharedAtomicsBecomeCallsOutsideSpirv)
{
    EmitterContext glsl;
    features = FeatureFlags::SharedMemory;
    // Builds the same atomic in two contexts, so that each language gets its own untouched
    // operations.
    for (EmitterContext *emitter : {&context, &glsl})
        Insts::Copy(*emitter, R(0),
                    Insts::AtomicMaxS32(*emitter, StorageKind::SharedMemory, Const(0), R(1), R(2)));
    EXPECT_THAT(Run<SharedAtomicSignedCas>(ShaderStage::Compute, TargetLanguage::Spirv),
                HasSubstr("= AtomicMaxS32 SharedMemory 0, r1, r2\n"));
    // Checked between the two runs, since the GLSL run is expected to add a helper and its Call
    // must get index 0.
    EXPECT_TRUE(functions.empty());
    current = &glsl;
    EXPECT_EQ(Run<SharedAtomicSignedCas>(ShaderStage::Compute, TargetLanguage::Glsl),
              "block 0\n"
              "  %0 = Call 0, r1, r2\n"
              "  r0 = Copy %0\n");
}

TEST_F(TransformTest, ShufflesWithTheInRangeFlagBecomeCalls)
{
    features = FeatureFlags::Shuffle;
    Operand *value = OperandHelper::Local();
    Operand *inRange = OperandHelper::Local();
    // Two destinations, the value and the in-range flag, make this the form to be replaced. In the
    // expected Call the flag, %1, has moved from the destinations to the end of the arguments,
    // while the value stays the result. The later Shuffle with one destination is kept.
    context.Add(Operation::New(Instruction::ShuffleXor, 0, {value, inRange}, {R(1), R(2), R(3)}));
    Insts::Copy(context, R(0), value);
    context.Add(Operation::New(Instruction::Shuffle, R(4), {R(1), R(2), R(3)}));
    EXPECT_EQ(Run<ShufflePass>(ShaderStage::Compute), "block 0\n"
                                                      "  %0 = Call 0, r1, r2, r3, %1\n"
                                                      "  r0 = Copy %0\n"
                                                      "  r4 = Shuffle r1, r2, r3\n");
}

TEST_F(TransformTest, ShufflesStayWithoutTheFeature)
{
    // Has the second destination that would otherwise trigger the rewrite, so the missing feature
    // flag alone keeps it.
    context.Add(Operation::New(Instruction::ShuffleUp, 0, {OperandHelper::Local(), R(5)},
                               {R(1), R(2), R(3)}));
    EXPECT_THAT(Run<ShufflePass>(ShaderStage::Compute), HasSubstr("ShuffleUp r1, r2, r3\n"));
    EXPECT_TRUE(functions.empty());
}

} // namespace
