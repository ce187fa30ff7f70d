/*
 * These tests build small shader functions in the intermediate representation, run the optimiser
 * or one of its passes over them, and compare the result with expected text or properties. Most
 * emit operations into an EmitterContext, turn that into a control flow graph with dominance, and
 * then read the graph back through IrDump, which numbers locals as %0, %1 in the order they
 * appear. The fixture holds the shared context, graph and resource objects. Emission has to come
 * before the graph is built, and edits made directly to blocks come after it. Values a test wants
 * to keep are stored to an output, because the full optimiser deletes unused results.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/Optimizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/Simplification.h"
#include "Corvane.Graphics.Shader/Translation/ResourceReservations.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/ir_interpreter.h"
#include "tests/translator/support/ir_test_support.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Translation;
using namespace Corvane::Graphics::Shader::Translation::Optimizations;
using namespace Corvane::Graphics::Shader::Testing;
using Insts = EmitterContextInsts;
using ::testing::IsEmpty;

// Members are constructed in the order they are declared and destroyed in reverse. The arena
// therefore exists before the context and graph and outlives both, while accessor, reservations
// and functions exist before the objects built from them. Keep that order when adding members.
class OptimizerTest : public ::testing::Test
{
  protected:
    Operand *Const(int value) { return OperandHelper::Const(value); }
    // A local whose value the optimiser cannot know.
    Operand *Unknown(int component = 0)
    {
        // ThreadId appears as 35 in the dumps, so Unknown(1) reads as "Load Input 35, 1". An input
        // load gives the optimiser nothing to fold, which keeps expressions built on it from
        // collapsing to constants.
        return Insts::Load(context, StorageKind::Input, static_cast<int>(IoVariable::ThreadId),
                           Const(component));
    }
    void Use(Operand *value)
    {
        // The store is a side effect that keeps value and whatever it depends on alive.
        // UserDefined appears as 37, and the null operand leaves no trace in the dump, giving
        // "Store Output 37, %n".
        Insts::Store(context, StorageKind::Output, IoVariable::UserDefined, nullptr, value);
    }
    // The graph of what the test built, ended by a Return unless the test ended it itself.
    void Build(bool addReturn = true)
    {
        // Pass false when the test has already emitted its own Return, as the product test with
        // arguments does; otherwise the function would end in two.
        if (addReturn)
            Return(context);
        // The graph is taken from what the context holds at this moment, so emit everything first.
        // A non-null graph also tells Optimize not to build again.
        graph = std::make_unique<ControlFlowGraph>(GraphWithDominance(context));
    }
    std::string Dump() { return IrDump::Format(graph->Blocks()); }
    // Stores value in front of the last block's final operation, optimises, and expects no phi
    // left and the first input stored.
    void ExpectPhisBecomeTheFirstInput(Operand *value)
    {
        BasicBlock *last = graph->Blocks().back();
        // The graph already exists here, so the store is inserted straight into the block instead
        // of being emitted through the context. It goes before the last operation because nothing
        // may follow the Return. Const(37) is written out so that the line reads like one made by
        // Use.
        last->Operations.AddBefore(
            last->GetLastOp(),
            Operation::New(Instruction::Store, StorageKind::Output, nullptr, {Const(37), value}));
        std::string after = Optimize();
        EXPECT_THAT(after, ::testing::Not(::testing::HasSubstr("Phi"))) << after;
        // The callers load x before anything else, so it is %0. Finding %0 in the store shows that
        // the phi's result was replaced by x itself, and not merely that the phi vanished.
        EXPECT_THAT(after, ::testing::HasSubstr("Store Output 37, %0")) << after;
    }
    void ExpectLinksHold()
    {
        // Rewrites change operands and definitions in many places, so the links between values and
        // their users are checked as well as the text. A dump can look right while those links are
        // stale.
        EXPECT_THAT(DefUseChecker::Violations(graph->Blocks()), IsEmpty()) << Dump();
    }
    // Runs the whole optimiser over a function of stage and dumps the result.
    std::string Optimize(ShaderStage stage = ShaderStage::Compute)
    {
        // Tests that insert phis or otherwise edit blocks call Build themselves first; rebuilding
        // here would throw their edits away.
        if (graph == nullptr)
            Build();
        // The stage argument reaches only the pass context. The fixture's resources and helper
        // manager stay set up for Compute, even when a test asks for Fragment.
        Optimizer::RunPass({hfm, graph->Blocks(), resources, accessor, TargetGraphicsApi::Vulkan,
                            TargetLanguage::Spirv, stage},
                           OptimizerPasses::All);
        ExpectLinksHold();
        return Dump();
    }

    IrArena arena;
    EmitterContext context;
    FakeGpuAccessor accessor;
    ResourceReservations reservations{false, true};
    ResourceManager resources{ShaderStage::Compute, accessor, reservations};
    // Null until Build runs.
    std::unique_ptr<ControlFlowGraph> graph;
    // Lowering passes append the helper functions they generate to this list through hfm, so it
    // has to be declared before hfm.
    std::vector<Function> functions;
    HelperFunctionManager hfm{functions, ShaderStage::Compute};
};

// Simplification

struct SimplifyCase {
    // Only labels a failure; the comparison does not use it.
    const char *Name;
    Instruction Inst;
    // Source values; kX stands for the unknown local x.
    std::vector<int32_t> Sources;
    // The expected right-hand side of the operation's dump line. The load of x is always printed
    // first, so x is %0 and the result under test is %1.
    const char *After;
};

// A marker, not a value: no case can use this number as a real constant, because the loop below
// would replace it with x.
constexpr int32_t kX = 0x7EADBEEF;

// The table mixes identities that must fold with near misses that must not. Subtraction and
// division are not symmetric: x - 0 is x but 0 - x is a negation, and x / 1 is x but 1 / x is not.
// The float product shows that the integer rule for a factor of 1 is not applied to FP32.
TEST_F(OptimizerTest, SimplificationRemovesIdentities)
{
    // Sources are integers, so the float is passed as its bit pattern, 0x3F800000, the same form
    // the expected text shows.
    const int32_t one = std::bit_cast<int32_t>(1.0f);
    const std::vector<SimplifyCase> cases = {
        {"x + 0", Instruction::Add, {kX, 0}, "Copy %0"},
        {"0 + x", Instruction::Add, {0, kX}, "Copy %0"},
        {"x - 0", Instruction::Subtract, {kX, 0}, "Copy %0"},
        {"0 - x", Instruction::Subtract, {0, kX}, "Subtract 0, %0"},
        {"x << 0", Instruction::ShiftLeft, {kX, 0}, "Copy %0"},
        {"0 << x", Instruction::ShiftLeft, {0, kX}, "ShiftLeft 0, %0"},
        {"x >> 0", Instruction::ShiftRightS32, {kX, 0}, "Copy %0"},
        {"x >>> 0", Instruction::ShiftRightU32, {kX, 0}, "Copy %0"},
        {"x / 1", Instruction::Divide, {kX, 1}, "Copy %0"},
        {"1 / x", Instruction::Divide, {1, kX}, "Divide 1, %0"},
        {"x * 1", Instruction::Multiply, {kX, 1}, "Copy %0"},
        {"1 * x", Instruction::Multiply, {1, kX}, "Copy %0"},
        {"x and -1", Instruction::BitwiseAnd, {kX, -1}, "Copy %0"},
        {"-1 and x", Instruction::BitwiseAnd, {-1, kX}, "Copy %0"},
        {"x and 0", Instruction::BitwiseAnd, {kX, 0}, "Copy 0"},
        {"x or 0", Instruction::BitwiseOr, {kX, 0}, "Copy %0"},
        {"x or -1", Instruction::BitwiseOr, {kX, -1}, "Copy -1"},
        {"x xor 0", Instruction::BitwiseExclusiveOr, {0, kX}, "Copy %0"},
        {"select true", Instruction::ConditionalSelect, {-1, kX, 5}, "Copy %0"},
        {"select false", Instruction::ConditionalSelect, {0, kX, 5}, "Copy 5"},
        {"select unknown",
         Instruction::ConditionalSelect,
         {kX, 1, 5},
         "ConditionalSelect %0, 1, 5"},
        {"x != 0 of a value", Instruction::CompareNotEqual, {kX, 0}, "CompareNotEqual %0, 0"},
        {"float x * 1.0",
         Instruction::Multiply | Instruction::FP32,
         {kX, one},
         "Multiply.FP32 %0, 0x3F800000"},
        {"not", Instruction::BitwiseNot, {kX}, "BitwiseNot %0"},
    };
    for (const SimplifyCase &c : cases) {
        IrArena inner;
        Operand *x = OperandHelper::Local();
        // Gives x a defining operation, so the simplifier sees a local that was computed by
        // something it cannot evaluate.
        Operation *load = Operation::New(Instruction::Load, StorageKind::Input, x, {Const(35)});
        std::vector<Operand *> sources;
        for (int32_t value : c.Sources)
            sources.push_back(value == kX ? x : Const(value));
        Operation *operation = Operation::New(c.Inst, OperandHelper::Local(), sources);
        // The pass works on one operation and rewrites it in place, which is why the same pointer
        // can be dumped afterwards. The source x is not replaced in later users here; a fold just
        // leaves a Copy behind.
        Simplification::RunPass(operation);
        EXPECT_EQ(IrDump::Format(std::vector<Operation *>{load, operation}),
                  "%0 = Load Input 35\n%1 = " + std::string(c.After) + "\n")
            << c.Name;
    }
}

// A comparison already yields a truth value, so testing it against zero gives the same value back.
// A sum can be any number, so its test has to stay. The zero is on the left in the first case and
// on the right in the second.
TEST_F(OptimizerTest, CompareNotEqualZeroOfAComparisonIsTheComparison)
{
    Operand *x = Unknown(0);
    Operand *y = Unknown(1);
    Operand *less = Insts::ICompareLess(context, x, y);
    Use(Insts::ICompareNotEqual(context, Const(0), less));
    Use(Insts::ICompareNotEqual(context, Insts::IAdd(context, Unknown(2), Const(1)), Const(0)));
    EXPECT_EQ(Optimize(), "block 0\n"
                          "  %0 = Load Input 35, 0\n"
                          "  %1 = Load Input 35, 1\n"
                          "  %2 = CompareLess %0, %1\n"
                          "  Store Output 37, %2\n"
                          "  %3 = Load Input 35, 2\n"
                          "  %4 = Add %3, 1\n"
                          "  %5 = CompareNotEqual %4, 0\n"
                          "  Store Output 37, %5\n"
                          "  Return\n");
}

// With a = x ^ y, b = a ^ y is x again, and a ^ b is y. For x = 6 and y = 3, a is 5, b is 5 ^ 3 =
// 6 and a ^ b is 5 ^ 6 = 3. All three operations disappear once their uses point at the loads.
TEST_F(OptimizerTest, XorSwapBecomesCopies)
{
    Operand *x = Unknown(0);
    Operand *y = Unknown(1);
    Operand *a = Insts::BitwiseExclusiveOr(context, x, y);
    Operand *b = Insts::BitwiseExclusiveOr(context, a, y);
    Use(b);
    Use(Insts::BitwiseExclusiveOr(context, a, b));
    EXPECT_EQ(Optimize(), "block 0\n"
                          "  %0 = Load Input 35, 0\n"
                          "  %1 = Load Input 35, 1\n"
                          "  Store Output 37, %0\n"
                          "  Store Output 37, %1\n"
                          "  Return\n");
}

// Here a is read by b, by the last exclusive or, and by the store. That third use means a must
// still be computed, and the test expects the whole sequence to be left alone.
TEST_F(OptimizerTest, XorSwapWithAThirdUseStays)
{
    Operand *x = Unknown(0);
    Operand *y = Unknown(1);
    Operand *a = Insts::BitwiseExclusiveOr(context, x, y);
    Operand *b = Insts::BitwiseExclusiveOr(context, a, y);
    Use(Insts::BitwiseExclusiveOr(context, a, b));
    Use(a);
    EXPECT_EQ(Optimize(), "block 0\n"
                          "  %0 = Load Input 35, 0\n"
                          "  %1 = Load Input 35, 1\n"
                          "  %2 = BitwiseExclusiveOr %0, %1\n"
                          "  %3 = BitwiseExclusiveOr %2, %1\n"
                          "  %4 = BitwiseExclusiveOr %2, %3\n"
                          "  Store Output 37, %4\n"
                          "  Store Output 37, %2\n"
                          "  Return\n");
}

// Optimiser driver

TEST_F(OptimizerTest, CopyChainsFoldAway)
{
    Operand *b = Insts::Copy(context, Unknown());
    Operand *c = Insts::Copy(context, b);
    Use(Insts::IAdd(context, c, Const(1)));
    // Needs two steps: 6 * 7 folds to 42, and then 42 + 0 folds too, so the store takes the
    // constant directly and no local remains.
    Use(Insts::IAdd(context, Insts::IMultiply(context, Const(6), Const(7)), Const(0)));
    EXPECT_EQ(Optimize(), "block 0\n"
                          "  %0 = Load Input 35, 0\n"
                          "  %1 = Add %0, 1\n"
                          "  Store Output 37, %1\n"
                          "  Store Output 37, 42\n"
                          "  Return\n");
}

// Removal works backwards: the second addition has no users, and once it goes the first addition
// loses its last user, then the loads do. The result of the atomic is unused as well, but it
// writes shared memory and has to stay.
TEST_F(OptimizerTest, UnusedValuesGoButSideEffectsStay)
{
    Operand *x = Unknown(0);
    Operand *unused = Insts::IAdd(context, x, Unknown(1));
    Insts::IAdd(context, unused, Const(3));
    Insts::AtomicAdd(context, StorageKind::SharedMemory, Const(0), Const(4), Const(1));
    EXPECT_EQ(Optimize(), "block 0\n"
                          "  %0 = AtomicAdd SharedMemory 0, 4, 1\n"
                          "  Return\n");
}

TEST_F(OptimizerTest, PackThenUnpackIsTheHalf)
{
    Operand *x = Unknown(0);
    Operand *y = Unknown(1);
    Operand *pack = Insts::PackHalf2x16(context, x, y);
    // Half 1 is read before half 0, so the expected stores come in the order %1, %0. A mix-up of
    // the two halves would show as swapped stores.
    Use(Insts::UnpackHalf2x16(context, pack, 1));
    Use(Insts::UnpackHalf2x16(context, pack, 0));
    EXPECT_EQ(Optimize(), "block 0\n"
                          "  %0 = Load Input 35, 0\n"
                          "  %1 = Load Input 35, 1\n"
                          "  Store Output 37, %1\n"
                          "  Store Output 37, %0\n"
                          "  Return\n");
}

// The two sequences differ only in the exclusive-or operand of the shuffle, 1 against 2. With
// swizzle 0x99 the first is recognised as Ddx; the second does not match that swizzle and stays as
// it was. The dump prints these constants in decimal, 0x1C03 as 7171 and 0x99 as 153.
TEST_F(OptimizerTest, ShuffleAndSwizzleBecomeDerivatives)
{
    Operand *v = Unknown(0);
    Operand *shuffle = Operation::New(Instruction::ShuffleXor, OperandHelper::Local(),
                                      {v, Const(1), Const(0x1C03)})
                           ->Dest();
    // Operation::New does not place the operation anywhere. Its node is fetched back from the
    // destination and added to the context, and this has to happen before the swizzle that reads
    // the result.
    context.Add(shuffle->AssigningNode()->AsOperation());
    Use(Insts::FPSwizzleAdd(context, shuffle, v, 0x99));
    Operand *other = Operation::New(Instruction::ShuffleXor, OperandHelper::Local(),
                                    {v, Const(2), Const(0x1C03)})
                         ->Dest();
    context.Add(other->AssigningNode()->AsOperation());
    Use(Insts::FPSwizzleAdd(context, other, v, 0x99));
    EXPECT_EQ(Optimize(), "block 0\n"
                          "  %0 = Load Input 35, 0\n"
                          "  %1 = Ddx %0\n"
                          "  Store Output 37, %1\n"
                          "  %2 = ShuffleXor %0, 2, 7171\n"
                          "  %3 = SwizzleAdd %2, %0, 153\n"
                          "  Store Output 37, %3\n"
                          "  Return\n");
}

TEST_F(OptimizerTest, PhiOfOneValueDisappears)
{
    Operand *label = OperandHelper::Label();
    Operand *x = Unknown(0);
    Insts::BranchIfTrue(context, label, Unknown(1));
    MarkLabel(context, label);
    Build();
    BasicBlock *join = graph->Blocks().back();
    Operand *merged = OperandHelper::Local();
    PhiNode *phi = PhiNode::New(merged);
    // Both sources carry the same x, so the phi can have only one value whichever way control
    // arrives.
    phi->AddSource(graph->Blocks()[0], x);
    phi->AddSource(graph->Blocks()[0], x);
    join->Operations.AddFirst(phi);
    ExpectPhisBecomeTheFirstInput(merged);
}

// Each phi of x and the phi after it becomes x only once that phi has gone: one sweep per
// phi, and the optimiser goes on until a sweep changes nothing.
TEST_F(OptimizerTest, SweepsGoOnUntilNothingChanges)
{
    Operand *label = OperandHelper::Label();
    Operand *x = Unknown(0);
    Insts::BranchIfTrue(context, label, Unknown(1));
    // This store gives the fall-through path a block with content, which serves as the second
    // predecessor of the join.
    Use(Const(1));
    MarkLabel(context, label);
    Build();
    BasicBlock *entry = graph->Blocks()[0];
    BasicBlock *side = graph->Blocks()[1];
    BasicBlock *join = graph->Blocks().back();
    // The first phi built reads x from both sides and can go at once. Each later one reads the
    // previous phi's result from entry and x from side, so it looks like a choice between two
    // values until the previous phi has been replaced.
    Operand *later = x;
    for (int phis = 0; phis < 6; phis++) {
        Operand *merged = OperandHelper::Local();
        PhiNode *phi = PhiNode::New(merged);
        phi->AddSource(entry, later);
        phi->AddSource(side, x);
        // Adding at the front reverses the order: the last phi built stands first in the block,
        // ahead of the ones it depends on. A front-to-back sweep thus meets the only removable phi
        // last.
        join->Operations.AddFirst(phi);
        later = merged;
    }
    ExpectPhisBecomeTheFirstInput(later);
}

// Both outcomes of the condition lead to the same label, one directly and one through a block that
// only jumps there, so the condition need not be tested.
TEST_F(OptimizerTest, BranchToWhereTheFallThroughBranchesGoes)
{
    Operand *end = OperandHelper::Label();
    Insts::BranchIfTrue(context, end, Unknown(0));
    Branch(context, end);
    // Neither path reaches this store. It keeps the jump's target from being the next block in the
    // listing.
    Use(Const(1));
    MarkLabel(context, end);
    Build();
    std::string before = Dump();
    std::string after = Optimize();
    // Confirms that the conditional branch existed beforehand; without this, its absence
    // afterwards would prove nothing.
    EXPECT_THAT(before, ::testing::HasSubstr("BranchIfTrue"));
    EXPECT_THAT(after, ::testing::Not(::testing::HasSubstr("BranchIfTrue"))) << after;
    EXPECT_THAT(after, ::testing::HasSubstr("  Branch L0")) << after;
}

// A conditional branch to the end, then an empty block (two labels in a row), then a block
// that branches to the end.
void BuildBranchPastAnEmptyBlock(EmitterContext &context, Operand *condition)
{
    Operand *end = OperandHelper::Label();
    Insts::BranchIfTrue(context, end, condition);
    // Nothing branches to these two labels. The second follows the first immediately, which leaves
    // the first one's block without operations.
    MarkLabel(context, OperandHelper::Label());
    MarkLabel(context, OperandHelper::Label());
    Branch(context, end);
    MarkLabel(context, end);
}

// The fall-through path looks past empty blocks.
TEST_F(OptimizerTest, BranchEliminationLooksPastEmptyBlocks)
{
    BuildBranchPastAnEmptyBlock(context, Unknown(0));
    Build();
    BasicBlock *first = graph->Blocks()[0];
    // The test depends on this layout. If graph building ever stopped producing an empty block
    // here, the check below would pass without covering the look-ahead.
    ASSERT_TRUE(graph->Blocks()[1]->Operations.Empty()) << Dump();
    // The pass reports true when it removed the branch, and the block then has no branch target
    // and simply falls through.
    EXPECT_TRUE(BranchElimination::RunPass(first));
    EXPECT_EQ(first->Branch(), nullptr);
}

TEST_F(OptimizerTest, BranchEliminationRefusesAnEmptyBlockWithABranchTarget)
{
    BuildBranchPastAnEmptyBlock(context, Unknown(0));
    Build();
    // An empty block has no final operation that could be a branch, so a target on it contradicts
    // its contents. Graph building does not give this one a target, so the test sets it by hand.
    graph->Blocks()[1]->SetBranch(graph->Blocks().back());
    try {
        BranchElimination::RunPass(graph->Blocks()[0]);
        // Reached only when the pass returns normally. The message is compared in full, so
        // changing its wording in the pass means changing it here.
        FAIL() << "no exception";
    } catch (const InvalidOperationException &error) {
        EXPECT_STREQ(error.what(), "Found a bogus empty block that \"ends with a branch\".");
    }
}

// In a fragment shader v * w * (1 / w) is taken to be v: with v = 8 and w = 4, 32 * 0.25 is 8. The
// second product has the same shape but starts from an addition instead of an input load, and it
// must survive.
TEST_F(OptimizerTest, MultiplyByFragmentCoordWCancels)
{
    // Each call emits a new load, so the two w operands of one product are different locals. The
    // match has to recognise them by what they load, not by identity.
    auto w = [&] {
        return Insts::Load(context, StorageKind::Input, static_cast<int>(IoVariable::FragmentCoord),
                           Const(3));
    };
    const Instruction f32 = Instruction::FP32;
    Operand *v = Insts::Load(context, StorageKind::Input, static_cast<int>(IoVariable::UserDefined),
                             Const(0), Const(0));
    Operand *inner = Insts::FPMultiply(context, v, w(), f32);
    Operand *recip = Insts::FPDivide(context, OperandHelper::ConstF(1.0f), w(), f32);
    Use(Insts::FPMultiply(context, inner, recip, f32));
    Operand *notInput = Insts::IAdd(context, Unknown(), Const(1));
    Operand *inner2 = Insts::FPMultiply(context, notInput, w(), f32);
    Use(Insts::FPMultiply(context, inner2,
                          Insts::FPDivide(context, OperandHelper::ConstF(1.0f), w(), f32), f32));
    std::string after = Optimize(ShaderStage::Fragment);
    EXPECT_THAT(after, ::testing::HasSubstr("Store Output 37, %0\n")) << after;
    // After the first product is gone the locals are v %0, the thread id load %1, the addition %2,
    // w %3, inner2 %4, the second w %5 and the reciprocal %6. The last multiplication therefore
    // reads %4 and %6.
    EXPECT_THAT(after, ::testing::HasSubstr("Multiply.FP32 %4, %6")) << after;
}

TEST_F(OptimizerTest, WholeDriverRunsEveryStep)
{
    Operand *b = Insts::Copy(context, Unknown());
    Use(Insts::IAdd(context, b, Const(0)));
    Build();
    std::vector<Function> functions;
    // This manager and its list hide the fixture's members of the same names, so that the helper
    // manager is set to Fragment like the stage passed below.
    HelperFunctionManager hfm{functions, ShaderStage::Fragment};
    Optimizer::RunPass({hfm, graph->Blocks(), resources, accessor, TargetGraphicsApi::Vulkan,
                        TargetLanguage::Spirv, ShaderStage::Fragment},
                       OptimizerPasses::All);
    ExpectLinksHold();
    EXPECT_EQ(Dump(), "block 0\n"
                      "  %0 = Load Input 35, 0\n"
                      "  Store Output 37, %0\n"
                      "  Return\n");
}

// With LoweringOnly the copies vanish, but x + 0 is not simplified, 6 * 7 is not folded and the
// unused x + 1 is not removed. Optimisations that leak into this mode would change the dump.
TEST_F(OptimizerTest, LoweringAloneOnlyRemovesCopies)
{
    Operand *b = Insts::Copy(context, Unknown());
    Use(Insts::IAdd(context, Insts::Copy(context, b), Const(0)));
    Use(Insts::IMultiply(context, Const(6), Const(7)));
    Insts::IAdd(context, Unknown(1), Const(1));
    Build();
    std::vector<Function> functions;
    HelperFunctionManager hfm{functions, ShaderStage::Compute};
    Optimizer::RunPass({hfm, graph->Blocks(), resources, accessor, TargetGraphicsApi::Vulkan,
                        TargetLanguage::Spirv, ShaderStage::Compute},
                       OptimizerPasses::LoweringOnly);
    ExpectLinksHold();
    EXPECT_EQ(Dump(), "block 0\n"
                      "  %0 = Load Input 35, 0\n"
                      "  %1 = Add %0, 0\n"
                      "  Store Output 37, %1\n"
                      "  %2 = Multiply 6, 7\n"
                      "  Store Output 37, %2\n"
                      "  %3 = Load Input 35, 1\n"
                      "  %4 = Add %3, 1\n"
                      "  Return\n");
}

TEST_F(OptimizerTest, SweepsStayWithinTheBoundOnLongChains)
{
    // A chain of additions of 0 whose end is unused takes one sweep per link to remove, and
    // the optimiser raises when its sweeps pass their bound.
    Operand *value = Unknown();
    // The addends repeat 0, 1, 2, so 67 of the 200 links add zero and the other 133 are real
    // additions. Those can go only because nothing reads the end of the chain.
    for (int index = 0; index < 200; index++)
        value = Insts::IAdd(context, Insts::Copy(context, value), Const(index % 3));
    EXPECT_EQ(Optimize(), "block 0\n  Return\n");
}

// XMAD products

// lo(x)*lo(y) [+ addend] + ((lo(lo(x)*hi(y)) | y << 16) << 16) + (hi(x)*hi(merge)) << 16.
Operand *Xmad32x32(EmitterContext &c, Operand *x, Operand *y, Operand *addend, bool withCopies)
{
    // Detours that leave a value unchanged, a copy followed by adding 0. With them the product
    // pattern is hidden until the simpler rewrites have cleared the way.
    auto copy = [&](Operand *v) {
        return withCopies
                   ? Insts::IAdd(c, Insts::Copy(c, v), Operand::New(OperandType::Constant, 0))
                   : v;
    };
    Operand *mask = OperandHelper::Const(0xFFFF);
    Operand *sixteen = OperandHelper::Const(16);
    Operand *lx = Insts::BitwiseAnd(c, x, mask);
    Operand *low = Insts::IMultiply(c, lx, Insts::BitwiseAnd(c, y, mask));
    // The addend joins the low product before the shifted parts are added, so a rewrite has to
    // take it back out and add it to the full product: x * y + addend.
    if (addend != nullptr)
        low = Insts::IAdd(c, low, addend);
    Operand *mid = copy(Insts::IMultiply(c, lx, Insts::ShiftRightU32(c, y, sixteen)));
    // The low half of merge holds the low half of lo(x) * hi(y), and its high half holds lo(y).
    // One word thus carries both the middle product and the factor that the high part needs.
    Operand *merge =
        Insts::BitwiseOr(c, Insts::BitwiseAnd(c, mid, mask), Insts::ShiftLeft(c, y, sixteen));
    Operand *high =
        Insts::ShiftLeft(c,
                         Insts::IMultiply(c, Insts::ShiftRightU32(c, x, sixteen),
                                          Insts::ShiftRightU32(c, copy(merge), sixteen)),
                         sixteen);
    // Sums to x * y modulo 2^32. For x = 0x00020003 and y = 0x00050007, low is 21, mid is 15 and
    // merge is 0x0007000F; high is (2 * 7) << 16, and the total is 21 + ((15 + 14) << 16) =
    // 0x001D0015. The hi(x) * hi(y) term falls beyond 32 bits. C++ does not fix the order in which
    // the two arguments are emitted, so do not test the order of these intermediate operations.
    Operand *sum = Insts::IAdd(c, copy(low), Insts::ShiftLeft(c, copy(merge), sixteen));
    return Insts::IAdd(c, high, sum);
}

// lo(x)*lo(k) [+ addend] + (hi(x)*lo(k)) << 16.
Operand *Xmad32x16(EmitterContext &c, Operand *x, Operand *k, Operand *addend)
{
    // Equals x * k only when k fits in 16 bits, since just its low half is used. For x =
    // 0x00020003 and k = 5 the parts are 15 and 10 << 16, together 0x000A000F.
    Operand *mask = OperandHelper::Const(0xFFFF);
    Operand *low =
        Insts::IMultiply(c, Insts::BitwiseAnd(c, x, mask), Insts::BitwiseAnd(c, k, mask));
    if (addend != nullptr)
        low = Insts::IAdd(c, low, addend);
    Operand *high =
        Insts::ShiftLeft(c,
                         Insts::IMultiply(c, Insts::ShiftRightU32(c, x, OperandHelper::Const(16)),
                                          Insts::BitwiseAnd(c, k, mask)),
                         OperandHelper::Const(16));
    return Insts::IAdd(c, high, low);
}

TEST_F(OptimizerTest, Xmad32x32BecomesOneMultiply)
{
    Operand *x = Unknown(0);
    Operand *y = Unknown(1);
    Use(Xmad32x32(context, x, y, nullptr, false));
    EXPECT_EQ(Optimize(), "block 0\n"
                          "  %0 = Load Input 35, 0\n"
                          "  %1 = Load Input 35, 1\n"
                          "  %2 = Multiply %0, %1\n"
                          "  Store Output 37, %2\n"
                          "  Return\n");
}

// The result needs two operations, the product and then the addend, and no trace of the copies or
// zero additions may be left.
TEST_F(OptimizerTest, Xmad32x32WithAddendAndCopies)
{
    Operand *x = Unknown(0);
    Operand *y = Unknown(1);
    Operand *addend = Unknown(2);
    Use(Xmad32x32(context, x, y, addend, true));
    EXPECT_EQ(Optimize(), "block 0\n"
                          "  %0 = Load Input 35, 0\n"
                          "  %1 = Load Input 35, 1\n"
                          "  %2 = Load Input 35, 2\n"
                          "  %3 = Multiply %0, %1\n"
                          "  %4 = Add %3, %2\n"
                          "  Store Output 37, %4\n"
                          "  Return\n");
}

TEST_F(OptimizerTest, Xmad32x16ByASmallConstant)
{
    // 0x1234 fits in 16 bits, so masking it changes nothing and the product is exact. It is
    // printed as 4660.
    Use(Xmad32x16(context, Unknown(0), Const(0x1234), nullptr));
    EXPECT_EQ(Optimize(), "block 0\n"
                          "  %0 = Load Input 35, 0\n"
                          "  %1 = Multiply %0, 4660\n"
                          "  Store Output 37, %1\n"
                          "  Return\n");
}

// A local of c whose value the optimiser cannot know.
Operand *In(EmitterContext &c, int component)
{
    // Does what Unknown does, but for a given context, because the cases below are built in
    // contexts of their own.
    return Insts::Load(c, StorageKind::Input, static_cast<int>(IoVariable::ThreadId),
                       OperandHelper::Const(component));
}

TEST_F(OptimizerTest, XmadNegativeVariantsStay)
{
    struct Case {
        const char *Name;
        std::function<Operand *(EmitterContext &)> Build;
    };
    // Sequences that resemble a product but do not equal one. A local factor may have bits above
    // the low 16, which the mask drops. The constant 0x12345 is masked to 0x2345, so multiplying
    // by the whole constant would change the result.
    const std::vector<Case> cases = {
        {"32x16 by a local",
         [&](EmitterContext &c) { return Xmad32x16(c, In(c, 0), In(c, 1), nullptr); }},
        {"32x16 by 17 bits",
         [&](EmitterContext &c) { return Xmad32x16(c, In(c, 0), Const(0x12345), nullptr); }},
        {"low product and merge only",
         [&](EmitterContext &c) {
             // Leaves out the hi(x) * lo(y) part. For x = 0x00020003 and y = 0x00050007 this gives
             // 0x000F0015 and not the full 0x001D0015.
             Operand *x = In(c, 0);
             Operand *y = In(c, 1);
             Operand *mask = Const(0xFFFF);
             Operand *lx = Insts::BitwiseAnd(c, x, mask);
             Operand *low = Insts::IMultiply(c, lx, Insts::BitwiseAnd(c, y, mask));
             Operand *mid = Insts::IMultiply(c, lx, Insts::ShiftRightU32(c, y, Const(16)));
             Operand *merge = Insts::BitwiseOr(c, Insts::BitwiseAnd(c, mid, mask),
                                               Insts::ShiftLeft(c, y, Const(16)));
             return Insts::IAdd(c, low, Insts::ShiftLeft(c, merge, Const(16)));
         }},
    };
    for (const Case &c : cases) {
        IrArena inner;
        EmitterContext local;
        Operand *result = c.Build(local);
        Insts::Store(local, StorageKind::Output, IoVariable::UserDefined, nullptr, result);
        Return(local);
        ControlFlowGraph cfg = GraphWithDominance(local);
        Optimizer::RunPass({hfm, cfg.Blocks(), resources, accessor, TargetGraphicsApi::Vulkan,
                            TargetLanguage::Spirv, ShaderStage::Compute},
                           OptimizerPasses::All);
        EXPECT_THAT(DefUseChecker::Violations(cfg.Blocks()), IsEmpty()) << c.Name;
        std::string after = IrDump::Format(cfg.Blocks());
        // A rewritten product would be a single multiplication without shifts, so a remaining
        // ShiftLeft shows that the sequence was kept.
        EXPECT_THAT(after, ::testing::HasSubstr("ShiftLeft")) << c.Name << "\n" << after;
    }
}

uint32_t Random(std::mt19937 &random)
{
    // The generator's result type may be wider than 32 bits, though its values are not, so the
    // cast loses nothing.
    return static_cast<uint32_t>(random());
}

// The interpreter gives the same products before and after, on random inputs.
TEST_F(OptimizerTest, XmadRewritesKeepTheProduct)
{
    // Arguments take the place of input loads here so that the interpreter can be given their
    // values.
    Operand *x = OperandHelper::Argument(0);
    Operand *y = OperandHelper::Argument(1);
    Operand *c = OperandHelper::Argument(2);
    Operand *r32 = Xmad32x32(context, x, y, c, true);
    Operand *r16 = Xmad32x16(context, x, Const(0xBEEF), nullptr);
    // Both products feed one return value, so an error in either shows up. The shift keeps the
    // second from being combined bit for bit with the first.
    Insts::Return(
        context, Insts::BitwiseExclusiveOr(context, r32, Insts::ShiftLeft(context, r16, Const(1))));
    Build(false);
    // The function is made over the blocks that Optimize later rewrites in place, so running it
    // again below executes the optimised code.
    Function function(graph->Blocks(), "xmad", true, 3, 0);
    std::mt19937 random(19);
    std::vector<std::vector<uint32_t>> inputs;
    std::vector<uint32_t> before;
    for (int index = 0; index < 64; index++) {
        // Braces guarantee evaluation from left to right, and the seed is fixed, so the same
        // inputs come up on each run.
        std::vector<uint32_t> arguments{Random(random), Random(random), Random(random)};
        inputs.push_back(arguments);
        IrInterpreter interpreter;
        before.push_back(interpreter.Run(function, arguments).value());
        // Checks the sequences themselves against plain unsigned arithmetic, which wraps at 32
        // bits like the shader's. Otherwise the comparison below could only show that two results
        // agree, not that they are the product.
        EXPECT_EQ(before.back(),
                  (arguments[0] * arguments[1] + arguments[2]) ^ ((arguments[0] * 0xBEEFu) << 1));
    }
    Optimize();
    // Both sequences take the high half of x with a right shift. Its absence proves that both were
    // rewritten, so the comparison below is not between identical code. ShiftLeft cannot serve
    // here, since the test adds one of its own.
    EXPECT_THAT(Dump(), ::testing::Not(::testing::HasSubstr("ShiftRightU32")));
    for (size_t index = 0; index < inputs.size(); index++) {
        IrInterpreter interpreter;
        EXPECT_EQ(interpreter.Run(function, inputs[index]).value(), before[index]);
    }
}

} // namespace

namespace
{

class NoFloat64Accessor : public FakeGpuAccessor
{
  public:
    // This answer is what makes the optimiser lower 64-bit floats to 32-bit ones; the rest of the
    // accessor behaves as in the base class.
    bool QueryHostSupportsShaderFloat64() const override { return false; }
};

TEST_F(OptimizerTest, DoublesBecomeSinglesWithoutHostFloat64)
{
    NoFloat64Accessor noDoubles;
    Operand *x = Unknown(0);
    Operand *y = Unknown(1);
    Operand *pair = OperandHelper::Local();
    context.Add(Operation::New(Instruction::PackDouble2x32, pair, {x, y}));
    Operand *sum = OperandHelper::Local();
    context.Add(Operation::New(Instruction::Add | Instruction::FP64, sum, {pair, pair}));
    Operand *high = OperandHelper::Local();
    // Index 1 selects the second word of the double. Storing it keeps the whole chain of pack,
    // addition and unpack alive through dead code removal.
    context.Add(Operation::New(Instruction::UnpackDouble2x32, 1, {high}, {sum}));
    Use(high);
    Build();
    std::vector<Function> functions;
    HelperFunctionManager hfm{functions, ShaderStage::Compute};
    Optimizer::RunPass({hfm, graph->Blocks(), resources, noDoubles, TargetGraphicsApi::Vulkan,
                        TargetLanguage::Spirv, ShaderStage::Compute},
                       OptimizerPasses::All);
    std::string after = Dump();
    EXPECT_THAT(after, ::testing::Not(::testing::HasSubstr("FP64"))) << after;
    EXPECT_THAT(after, ::testing::HasSubstr("Add.FP32")) << after;
    // One helper turns a pair of words into a single and the other turns a single back into words.
    // Both land in the local list, which the manager was given above.
    EXPECT_EQ(functions.size(), 2u);
}

// Each kind of double operation in one block, before and after the lowering.
TEST_F(OptimizerTest, DoubleToFloatRewritesEveryKindOfDoubleOperation)
{
    Operand *pair = OperandHelper::Local();
    // The braced list evaluates left to right, so component 0 is loaded first and becomes %0. The
    // same two calls as ordinary function arguments would have no fixed order.
    context.Add(Operation::New(Instruction::PackDouble2x32, pair, {Unknown(0), Unknown(1)}));
    Operand *product = OperandHelper::Local();
    context.Add(Operation::New(Instruction::Multiply | Instruction::FP64, product, {pair, pair}));
    Operand *converted = OperandHelper::Local();
    context.Add(Operation::New(Instruction::ConvertFP64ToS32, converted, {product}));
    Use(converted);
    // Unpacks the two words with separate operations, so the lowering has to choose the right
    // output for each index.
    for (int index : {0, 1}) {
        Operand *word = OperandHelper::Local();
        context.Add(Operation::New(Instruction::UnpackDouble2x32, index, {word}, {product}));
        Use(word);
    }
    Build();
    EXPECT_EQ(Dump(), "block 0\n"
                      "  %0 = Load Input 35, 0\n"
                      "  %1 = Load Input 35, 1\n"
                      "  %2 = PackDouble2x32 %0, %1\n"
                      "  %3 = Multiply.FP64 %2, %2\n"
                      "  %4 = ConvertFP64ToS32 %3\n"
                      "  Store Output 37, %4\n"
                      "  %5 = UnpackDouble2x32 %3\n"
                      "  Store Output 37, %5\n"
                      "  %6 = UnpackDouble2x32 index 1 %3\n"
                      "  Store Output 37, %6\n"
                      "  Return\n");
    std::vector<Function> functions;
    HelperFunctionManager hfm{functions, ShaderStage::Compute};
    // Runs the lowering alone, with no cleanup after it. Each unpack becomes its own call with two
    // new locals, of which one is read: %5 for word 0 and %8 for word 1, while %6 and %7 stay
    // unused.
    DoubleToFloat::RunPass(hfm, graph->Blocks()[0]);
    // Function 0 turns a double's words into a single, function 1 a single into a double's
    // words, written through its last two arguments.
    EXPECT_EQ(Dump(), "block 0\n"
                      "  %0 = Load Input 35, 0\n"
                      "  %1 = Load Input 35, 1\n"
                      "  %2 = Call 0, %0, %1\n"
                      "  %3 = Multiply.FP32 %2, %2\n"
                      "  %4 = ConvertFP32ToS32 %3\n"
                      "  Store Output 37, %4\n"
                      "  Call 1, %3, %5, %6\n"
                      "  Store Output 37, %5\n"
                      "  Call 1, %3, %7, %8\n"
                      "  Store Output 37, %8\n"
                      "  Return\n");
    // There are three calls but two functions: the second unpack reuses the helper created for the
    // first.
    ASSERT_EQ(functions.size(), 2u);
}

} // namespace
