/*
 * Checks how registers are renamed into single-assignment values, with phi nodes where control
 * flow joins. A test emits instructions and labels into the fixture's context, then calls Renamed,
 * which builds the graph, renames it in place, checks the definition and use links and returns a
 * text dump to compare. Values in the dump are numbered by first mention, so a changed operation
 * shifts the numbers after it. The key tests need no graph and cover the mapping between registers
 * and integers.
 */
#include "Corvane.Graphics.Shader/Translation/Ssa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "tests/translator/support/ir_test_support.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Translation;
using namespace Corvane::Graphics::Shader::Testing;
using Decoders::Register;
using Decoders::RegisterType;
using Insts = EmitterContextInsts;
using ::testing::IsEmpty;

class SsaTest : public ::testing::Test
{
  protected:
    // Builds the graph of the context, renames it, checks the links and dumps it.
    std::string Renamed()
    {
        // The graph is kept in the fixture, not in a local, so that a test can still follow its
        // blocks and operands after the dump is returned.
        graph = std::make_unique<ControlFlowGraph>(GraphWithDominance(context));
        Ssa::Rename(graph->Blocks());
        // A fatal ASSERT would not compile here, since GoogleTest allows it only in functions
        // returning void.
        EXPECT_THAT(DefUseChecker::Violations(graph->Blocks()), IsEmpty());
        return IrDump::Format(graph->Blocks());
    }

    Operand *Const(int value) { return OperandHelper::Const(value); }

    // if (p0) { then } else { otherwise }, both bodies given as functions of the context.
    template <typename Then, typename Else>
    void IfElse(Then then, Else otherwise)
    {
        Operand *elseLabel = OperandHelper::Label();
        Operand *endLabel = OperandHelper::Label();
        // The false case jumps to the else label and the true case falls into the first body. That
        // body needs the branch to the end label, or it would run on into the second one; the
        // second simply falls through. Each body emits into the context at the moment it is
        // called.
        Insts::BranchIfFalse(context, elseLabel, P(0));
        then();
        Branch(context, endLabel);
        MarkLabel(context, elseLabel);
        otherwise();
        MarkLabel(context, endLabel);
    }

    // Members are destroyed in reverse order, so the arena outlives the context and the graph
    // declared after it.
    IrArena arena;
    EmitterContext context;
    std::unique_ptr<ControlFlowGraph> graph;
};

struct KeyCase {
    Register Reg;
    int Key;
};

// The three register types share one run of integers: general purpose registers take 0 to 254,
// predicates start at 255 and condition flags at 262. Predicate 6 is thus 255 + 6 = 261, and flag
// 3 is 262 + 3 = 265, the last key.
const KeyCase KeyCases[] = {
    {{0, RegisterType::GeneralPurpose}, 0},  {{254, RegisterType::GeneralPurpose}, 254},
    {{0, RegisterType::Predicate}, 255},     {{6, RegisterType::Predicate}, 261},
    {{0, RegisterType::ConditionFlag}, 262}, {{3, RegisterType::ConditionFlag}, 265},
};

TEST(SsaKeys, RoundTrip)
{
    for (const KeyCase &test : KeyCases) {
        EXPECT_EQ(Ssa::GetKeyFromRegister(test.Reg), test.Key);
        EXPECT_EQ(Ssa::GetRegisterFromKey(test.Key), test.Reg);
    }
}

TEST(SsaKeys, RegistersWithoutAKeyRaise)
{
    // The first two are the constant registers. Given keys by the same sums they would collide
    // with others: general purpose 255 with predicate 0, and predicate 7, at 255 + 7 = 262, with
    // flag 0.
    const Register noKey[] = {{255, RegisterType::GeneralPurpose},
                              {7, RegisterType::Predicate},
                              {4, RegisterType::ConditionFlag},
                              {-1, RegisterType::GeneralPurpose}};
    for (Register reg : noKey)
        EXPECT_THROW(Ssa::GetKeyFromRegister(reg), ArgumentOutOfRangeException) << reg.Index;
    EXPECT_THROW(Ssa::GetRegisterFromKey(266), ArgumentOutOfRangeException);
    EXPECT_THROW(Ssa::GetRegisterFromKey(-1), ArgumentOutOfRangeException);
}

// Reads before any write become undefined values, one per lookup: a block reuses its own.
TEST_F(SsaTest, ReadsWithoutADefinitionAreUndefined)
{
    Operand *end = OperandHelper::Label();
    Insts::IAdd(context, R(0), R(0));
    Insts::BranchIfTrue(context, end, P(1));
    Insts::Copy(context, R(1), R(0));
    MarkLabel(context, end);
    Return(context);
    EXPECT_EQ(Renamed(), "block 0 next 1 branch 2\n"
                         "  %0 = Add undef, undef\n"
                         "  BranchIfTrue L0, undef\n"
                         "block 1 preds 0 next 2\n"
                         "  %1 = Copy undef\n"
                         "block 2 preds 0 1\n"
                         "  Return\n");
    // The dump prints every undefined value as undef, so only comparing the operands themselves
    // shows that block 0 shares one between both sources and block 1 has another.
    Operation *add = graph->Blocks()[0]->Operations.First()->AsOperation();
    Operation *copy = graph->Blocks()[1]->Operations.First()->AsOperation();
    EXPECT_EQ(add->GetSource(0), add->GetSource(1));
    EXPECT_NE(add->GetSource(0), copy->GetSource(0));
}

// A read takes the latest write before it, so R2 gets %0 and R3 gets %2. Only the last write, %2,
// leaves the block, and the next block needs no phi because it has a single predecessor.
TEST_F(SsaTest, RegisterWrittenTwiceInABlock)
{
    Operand *next = OperandHelper::Label();
    Insts::Copy(context, R(1), Const(1));
    Insts::Copy(context, R(2), R(1));
    Insts::Copy(context, R(1), Const(2));
    Insts::Copy(context, R(3), R(1));
    MarkLabel(context, next);
    Insts::Copy(context, R(4), R(1));
    Return(context);
    EXPECT_EQ(Renamed(), "block 0 next 1\n"
                         "  %0 = Copy 1\n"
                         "  %1 = Copy %0\n"
                         "  %2 = Copy 2\n"
                         "  %3 = Copy %2\n"
                         "block 1 preds 0\n"
                         "  %4 = Copy %2\n"
                         "  Return\n");
}

// A diamond over R1: each arm writes R1 or another register; the join merges R1 only where an
// arm wrote it, and takes the value from before the branch where one did not.
struct DiamondCase {
    const char *name;
    int thenRegister, elseRegister;
    const char *join;
};

// GoogleTest finds this overload through the type's namespace and prints the case's name instead
// of its raw bytes.
void PrintTo(const DiamondCase &c, std::ostream *os)
{
    *os << c.name;
}

class SsaDiamondTest : public SsaTest, public ::testing::WithParamInterface<DiamondCase>
{
};

TEST_P(SsaDiamondTest, MergesOnlyWhatTheArmsDefine)
{
    const DiamondCase &c = GetParam();
    Insts::Copy(context, R(1), Const(0));
    IfElse([&] { Insts::Copy(context, R(c.thenRegister), Const(1)); },
           [&] { Insts::Copy(context, R(c.elseRegister), Const(2)); });
    Insts::Copy(context, R(2), R(1));
    Return(context);
    EXPECT_EQ(Renamed(), std::string("block 0 next 1 branch 2\n"
                                     "  %0 = Copy 0\n"
                                     "  BranchIfFalse L0, undef\n"
                                     "block 1 preds 0 branch 3\n"
                                     "  %1 = Copy 1\n"
                                     "  Branch L1\n"
                                     "block 2 preds 0 next 3\n"
                                     "  %2 = Copy 2\n"
                                     "block 3 preds 1 2\n") +
                             c.join + "  Return\n");
}

// The entry and the arms use up %0 to %2, so the join starts at %3. In OneArm the second source
// carries block 0, where the value was defined, and not the arm block 2 that leads to the join.
// With neither arm writing R1 there is no phi and %0 is read directly. The names become part of
// the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Arms, SsaDiamondTest,
    ::testing::Values(DiamondCase{"BothArms", 1, 1, "  %3 = Phi b1:%1 b2:%2\n  %4 = Copy %3\n"},
                      DiamondCase{"OneArm", 1, 5, "  %3 = Phi b1:%1 b0:%0\n  %4 = Copy %3\n"},
                      DiamondCase{"NeitherArm", 5, 6, "  %3 = Copy %0\n"}),
    [](const ::testing::TestParamInfo<DiamondCase> &info) { return info.param.name; });

// The body reads R0 before writing it: the header merges the value from before the loop with
// the body's.
TEST_F(SsaTest, Loop)
{
    Operand *header = OperandHelper::Label();
    Operand *exit = OperandHelper::Label();
    Insts::Copy(context, R(0), Const(0));
    Insts::Copy(context, P(0), Const(0));
    MarkLabel(context, header);
    // P0 is written only before the loop, so the header reads %1 with no phi. R0 does get one,
    // whose second source %3 is defined further down, in block 2.
    Insts::BranchIfFalse(context, exit, P(0));
    Insts::Copy(context, R(0), Insts::IAdd(context, R(0), Const(1)));
    Branch(context, header);
    MarkLabel(context, exit);
    // The exit is reached only from the header, so it reads the merged value %2 and not the body's
    // %3.
    Insts::Copy(context, R(2), R(0));
    Return(context);
    EXPECT_EQ(Renamed(), "block 0 next 1\n"
                         "  %0 = Copy 0\n"
                         "  %1 = Copy 0\n"
                         "block 1 preds 0 2 next 2 branch 3\n"
                         "  %2 = Phi b0:%0 b2:%3\n"
                         "  BranchIfFalse L0, %1\n"
                         "block 2 preds 1 branch 1\n"
                         "  %4 = Add %2, 1\n"
                         "  %3 = Copy %4\n"
                         "  Branch L1\n"
                         "block 3 preds 1\n"
                         "  %5 = Copy %2\n"
                         "  Return\n");
}

// if (p0) { R1 = 1; if (p1) { R1 = 2 } } R2 = R1: phis at both joins.
TEST_F(SsaTest, NestedBranches)
{
    Operand *outerEnd = OperandHelper::Label();
    Operand *innerEnd = OperandHelper::Label();
    Insts::Copy(context, R(1), Const(0));
    Insts::BranchIfFalse(context, outerEnd, P(0));
    Insts::Copy(context, R(1), Const(1));
    Insts::BranchIfFalse(context, innerEnd, P(1));
    Insts::Copy(context, R(1), Const(2));
    MarkLabel(context, innerEnd);
    Insts::Copy(context, R(3), R(1));
    MarkLabel(context, outerEnd);
    Insts::Copy(context, R(2), R(1));
    Return(context);
    // The inner join merges %1 and %2 into %3, and that phi is itself a source of the outer one,
    // next to %0 from the path that skips both writes.
    EXPECT_EQ(Renamed(), "block 0 next 1 branch 4\n"
                         "  %0 = Copy 0\n"
                         "  BranchIfFalse L0, undef\n"
                         "block 1 preds 0 next 2 branch 3\n"
                         "  %1 = Copy 1\n"
                         "  BranchIfFalse L1, undef\n"
                         "block 2 preds 1 next 3\n"
                         "  %2 = Copy 2\n"
                         "block 3 preds 1 2 next 4\n"
                         "  %3 = Phi b1:%1 b2:%2\n"
                         "  %4 = Copy %3\n"
                         "block 4 preds 0 3\n"
                         "  %5 = Phi b0:%0 b3:%3\n"
                         "  %6 = Copy %5\n"
                         "  Return\n");
}

// The always-true predicate and the zero register are constants and stay; condition flags are
// renamed like any register.
TEST_F(SsaTest, ConstantsStayAndFlagsAreRenamed)
{
    Operand *next = OperandHelper::Label();
    Insts::Copy(context, Flag(2), P(7));
    // The expected dump has no line for this write to the zero register, and the copy that reads
    // it next still gets the constant 0.
    Insts::Copy(context, R(255), Flag(2));
    Insts::Copy(context, R(0), R(255));
    MarkLabel(context, next);
    Insts::Copy(context, R(1), Flag(2));
    Insts::Copy(context, R(2), Flag(3));
    Return(context);
    EXPECT_EQ(Renamed(), "block 0 next 1\n"
                         "  %0 = Copy -1\n"
                         "  %1 = Copy 0\n"
                         "block 1 preds 0\n"
                         "  %2 = Copy %0\n"
                         "  %3 = Copy undef\n"
                         "  Return\n");
}

// Many diamonds in a row, each arm redefining R1: reading R1 at the end builds one phi per
// join through a chain as long as the function, without a deep stack.
TEST_F(SsaTest, LongChainOfPhis)
{
    // A search that recursed once per join would nest 100000 calls deep here. Each pass adds two
    // blocks, the arm and the join, which with the entry makes 200001.
    const int diamonds = 100000;
    for (int index = 0; index < diamonds; index++) {
        Operand *join = OperandHelper::Label();
        Insts::BranchIfTrue(context, join, P(0));
        Insts::Copy(context, R(1), Const(index));
        MarkLabel(context, join);
    }
    Operand *last = Insts::Copy(context, R(1));
    Return(context);

    // These are the steps of Renamed without the text dump; the links are checked at the end.
    graph = std::make_unique<ControlFlowGraph>(GraphWithDominance(context));
    Ssa::Rename(graph->Blocks());
    const std::vector<BasicBlock *> &blocks = graph->Blocks();
    ASSERT_EQ(blocks.size(), static_cast<size_t>(diamonds) * 2 + 1);
    PhiNode *phi = blocks.back()->Operations.First()->AsPhiNode();
    ASSERT_NE(phi, nullptr);
    // The final copy must read the last join's phi, which shows that the chain was linked through
    // to the end.
    EXPECT_EQ(last->AssigningNode()->GetSource(0), phi->Dest());
    // The first join merges the entry's undefined value with its arm's.
    PhiNode *first = blocks[2]->Operations.First()->AsPhiNode();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetSource(0)->Type(), OperandType::Undefined);
    EXPECT_EQ(first->GetBlock(0), blocks[0]);
    EXPECT_EQ(first->GetBlock(1), blocks[1]);
    EXPECT_THAT(DefUseChecker::Violations(blocks), IsEmpty());
}

} // namespace
