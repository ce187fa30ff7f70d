#include "Corvane.Graphics.Shader/Translation/RegisterUsage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/IoUsage.h"
#include "tests/translator/support/device_run.h"
#include "tests/translator/support/emitted_shader.h"
#include "tests/translator/support/ir_interpreter.h"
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
using Mask = RegisterUsage::RegisterMask;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Register Gpr(int index)
{
    return {index, RegisterType::GeneralPurpose};
}

class RegisterUsageTest : public ::testing::Test
{
  protected:
    // Runs the pass over the context's operations and returns the rewritten blocks as text.
    std::string Run()
    {
        graph = std::make_unique<ControlFlowGraph>(ControlFlowGraph::Create(context.Operations()));
        result = RegisterUsage::RunPass(*graph);
        return IrDump::Format(graph->Blocks());
    }

    // if (condition) { then } with nothing on the other path; then ends the function.
    template <typename Then>
    void IfThenReturn(Operand *condition, Then then)
    {
        Operand *end = OperandHelper::Label();
        Insts::BranchIfFalse(context, end, condition);
        then();
        MarkLabel(context, end);
        Return(context);
    }

    // The rewritten blocks called with arguments (the in-arguments, then room for the outputs)
    // on the IR interpreter: the arguments afterwards.
    std::vector<uint32_t> Called(std::vector<uint32_t> arguments) const
    {
        Function function(graph->Blocks(), "called", false,
                          static_cast<int>(result.InArguments.size()),
                          static_cast<int>(result.OutArguments.size()));
        IrInterpreter().Run(function, arguments);
        return arguments;
    }

    IrArena arena;
    EmitterContext context;
    std::unique_ptr<ControlFlowGraph> graph;
    RegisterUsage::FunctionRegisters result;
};

TEST(RegisterMask, MasksOfRegisters)
{
    EXPECT_EQ(RegisterUsage::GetMask(Gpr(0)).Words[0], 1u);
    EXPECT_EQ(RegisterUsage::GetMask(Gpr(70)).Words[1], 1u << 6);
    EXPECT_EQ(RegisterUsage::GetMask(Gpr(254)).Words[3], uint64_t{1} << 62);
    EXPECT_EQ(RegisterUsage::GetMask({3, RegisterType::Predicate}).Words[4], 8u);
    EXPECT_EQ(RegisterUsage::GetMask({2, RegisterType::ConditionFlag}).Words[5], 4u);
    EXPECT_EQ(RegisterUsage::GetMask({0, static_cast<RegisterType>(7)}), Mask{});
}

TEST(RegisterMask, OperatorsWorkWordByWord)
{
    const Mask a = RegisterUsage::GetMask(Gpr(1)) | RegisterUsage::GetMask(Gpr(200));
    const Mask b = RegisterUsage::GetMask(Gpr(200));
    EXPECT_EQ(a & b, b);
    EXPECT_EQ((a & ~b), RegisterUsage::GetMask(Gpr(1)));
    EXPECT_NE(a, b);
    EXPECT_EQ((~Mask{}).GetMask(5), ~uint64_t{0});
    std::unordered_set<size_t> hashes{a.GetHashCode(), b.GetHashCode()};
    EXPECT_EQ(hashes.size(), 2u);
    EXPECT_THROW(a.GetMask(6), ArgumentOutOfRangeException);
    EXPECT_THROW(a.GetMask(-1), ArgumentOutOfRangeException);
}

// R5 keeps the caller's value on the way that does not write it.
TEST_F(RegisterUsageTest, RegisterWrittenOnOnePathIsAlsoAnInput)
{
    IfThenReturn(R(4), [&] { Insts::Copy(context, R(5), Insts::IAdd(context, R(4), R(4))); });
    Run();
    EXPECT_THAT(result.InArguments, ElementsAre(Gpr(4), Gpr(5)));
    EXPECT_THAT(result.OutArguments, ElementsAre(Gpr(5)));
    // Arguments: R4 and R5 in, R5 out.
    EXPECT_EQ(Called({0, 9, 0}), (std::vector<uint32_t>{0, 9, 9}));
    EXPECT_EQ(Called({3, 9, 0}), (std::vector<uint32_t>{3, 9, 6}));
}

TEST_F(RegisterUsageTest, RegisterWrittenOnEveryPathIsOnlyAnOutput)
{
    Insts::Copy(context, R(2), OperandHelper::Const(7));
    Return(context);
    EXPECT_EQ(Run(), "block 0\n"
                     "  r2 = Copy 7\n"
                     "  arg0 = Copy r2\n"
                     "  Return\n");
    EXPECT_THAT(result.InArguments, IsEmpty());
    EXPECT_THAT(result.OutArguments, ElementsAre(Gpr(2)));
}

TEST_F(RegisterUsageTest, EveryReturnStoresTheSameArguments)
{
    Operand *second = OperandHelper::Label();
    Insts::BranchIfFalse(context, second, P(0));
    Insts::Copy(context, R(1), OperandHelper::Const(1));
    Return(context);
    MarkLabel(context, second);
    Insts::Copy(context, R(1), OperandHelper::Const(2));
    Insts::Copy(context, R(3), OperandHelper::Const(3));
    Return(context);
    Run();
    // R3 is written on one way out only, so the other keeps the caller's value.
    EXPECT_THAT(result.InArguments, ElementsAre(Gpr(3), Register{0, RegisterType::Predicate}));
    EXPECT_THAT(result.OutArguments, ElementsAre(Gpr(1), Gpr(3)));
    // Arguments: R3 and P0 in, R1 and R3 out.
    EXPECT_EQ(Called({8, 1, 0, 0}), (std::vector<uint32_t>{8, 1, 1, 8}));
    EXPECT_EQ(Called({8, 0, 0, 0}), (std::vector<uint32_t>{8, 0, 2, 3}));
}

TEST_F(RegisterUsageTest, GeneralRegistersComeBeforePredicatesAndFlags)
{
    Insts::Copy(context, R(9), Insts::IAdd(context, Flag(1), P(1)));
    Insts::Copy(context, R(9), Insts::IAdd(context, R(9), R(0)));
    Return(context);
    Run();
    EXPECT_THAT(result.InArguments, ElementsAre(Gpr(0), Register{1, RegisterType::Predicate},
                                                Register{1, RegisterType::ConditionFlag}));
    EXPECT_THAT(result.OutArguments, ElementsAre(Gpr(9)));
}

TEST_F(RegisterUsageTest, CallsPassTheCalleesRegisters)
{
    context.Add(Operation::New(Instruction::Call, nullptr, {OperandHelper::Const(1)}));
    context.Add(Operation::New(Instruction::Call, nullptr, {OperandHelper::Const(2)}));
    Return(context);
    ControlFlowGraph main = ControlFlowGraph::Create(context.Operations());
    std::vector<RegisterUsage::FunctionRegisters> functions(3);
    functions[1] = {{Gpr(1), Gpr(2)}, {Gpr(3)}};
    RegisterUsage::FixupCalls(main.Blocks(), functions);
    EXPECT_EQ(IrDump::Format(main.Blocks()), "block 0\n"
                                             "  _, r3 = Call 1, r1, r2\n"
                                             "  _ = Call 2\n"
                                             "  Return\n");
}

TEST_F(RegisterUsageTest, CallOfAFunctionTheProgramDoesNotHaveRaises)
{
    context.Add(Operation::New(Instruction::Call, nullptr, {OperandHelper::Const(4)}));
    Return(context);
    ControlFlowGraph main = ControlFlowGraph::Create(context.Operations());
    std::vector<RegisterUsage::FunctionRegisters> functions(2);
    EXPECT_THROW(RegisterUsage::FixupCalls(main.Blocks(), functions), IndexOutOfRangeException);
}

// Only a block whose last operation is a Return stores the outputs: not one that branches, one
// that falls through with a copy last, nor an empty one.
TEST_F(RegisterUsageTest, OnlyReturningBlocksStoreTheOutputs)
{
    Operand *empty = OperandHelper::Label();
    Operand *end = OperandHelper::Label();
    Insts::Copy(context, R(2), OperandHelper::Const(7));
    Insts::BranchIfFalse(context, empty, P(0));
    Insts::Copy(context, R(2), OperandHelper::Const(8));
    MarkLabel(context, empty);
    MarkLabel(context, end);
    Return(context);
    EXPECT_EQ(Run(), "block 0 next 1 branch 2\n"
                     "  p0 = Copy arg0\n"
                     "  r2 = Copy 7\n"
                     "  BranchIfFalse L0, p0\n"
                     "block 1 preds 0 next 2\n"
                     "  r2 = Copy 8\n"
                     "block 2 preds 0 1 next 3\n"
                     "block 3 preds 2\n"
                     "  arg1 = Copy r2\n"
                     "  Return\n");
}

// An assembled program: the called function receives the predicates it reads, and both calls
// of the main function pass them.
TEST(RegisterUsageProgramThreads, CalledFunctionGetsArguments)
{
    EmittedShader shader(R"(
                CAL function
                CAL function
                EXIT
        function:
                @P0 BRA skip
                @P1 RET
        skip:   RET
    )");
    ASSERT_EQ(shader.Functions.size(), 2u);
    ControlFlowGraph callee = ControlFlowGraph::Create(shader.Functions[1]);
    std::vector<RegisterUsage::FunctionRegisters> functions(2);
    functions[1] = RegisterUsage::RunPass(callee);
    EXPECT_THAT(functions[1].InArguments, ElementsAre(Register{0, RegisterType::Predicate},
                                                      Register{1, RegisterType::Predicate}));
    EXPECT_THAT(functions[1].OutArguments, IsEmpty());
    ControlFlowGraph main = ControlFlowGraph::Create(shader.Functions[0]);
    RegisterUsage::FixupCalls(main.Blocks(), functions);
    EXPECT_EQ(IrDump::Format(main.Blocks()), "block 0 next 1\n"
                                             "  _ = Call 1, p0, p1\n"
                                             "block 1 preds 0 next 2\n"
                                             "  _ = Call 1, p0, p1\n"
                                             "block 2 preds 1\n"
                                             "  Return\n");
}

// The callee's first instruction begins a loop, so its first block is entered from the loop's
// end too: the arguments are copied in once, in a block of their own ahead of the loop.
TEST(RegisterUsageProgramThreads, CalleeThatLoopsBackToItsEntryGetsArguments)
{
    EmittedShader shader(R"(
                CAL function
                EXIT
        function:
                IADD R1, R1, R2
                ISETP.Bits(49,3)=1 P0, PT, R1, RZ, PT
                @P0 BRA function
                RET
    )");
    ASSERT_EQ(shader.Functions.size(), 2u);
    ControlFlowGraph callee = ControlFlowGraph::Create(shader.Functions[1]);
    const RegisterUsage::FunctionRegisters registers = RegisterUsage::RunPass(callee);
    // P0 is written in the loop before every read, but the loop's first block is entered both
    // with and without it written, which makes it an input as well.
    const Register p0{0, RegisterType::Predicate};
    EXPECT_THAT(registers.InArguments, ElementsAre(Gpr(1), Gpr(2), p0));
    EXPECT_THAT(registers.OutArguments, ElementsAre(Gpr(1), p0));
    EXPECT_THAT(callee.Blocks()[0]->Predecessors(), IsEmpty());
    EXPECT_EQ(IrDump::Format(std::vector<BasicBlock *>{callee.Blocks()[0]}), "block 0 next 1\n"
                                                                             "  r1 = Copy arg0\n"
                                                                             "  r2 = Copy arg1\n"
                                                                             "  p0 = Copy arg2\n")
        << IrDump::Format(callee.Blocks());
}

// The same kind of callee on the device: R0 grows by R1 until it reaches R2 at least, so the
// callee must receive all three from its caller.
TEST(RegisterUsageProgramThreads, CalleeThatLoopsBackToItsEntryRunsOnTheDevice)
{
    DeviceRows rows;
    const std::vector<std::vector<uint32_t>> inputs = {{0, 1, 5}, {3, 4, 20}, {7, 2, 1}};
    for (const std::vector<uint32_t> &row : inputs)
        rows.Add(row);
    ASSERT_TRUE(RunRowsOnDevice("CAL function\n"
                                "MOV R3, R0\n"
                                "BRA done\n"
                                "function:\n"
                                "IADD R0, R0, R1\n"
                                "ISETP.Bits(49,3)=1 P0, PT, R0, R2, PT\n"
                                "@P0 BRA function\n"
                                "RET\n"
                                "done:",
                                3, {3}, rows));
    EXPECT_EQ(rows.Row(0)[3], 5u);
    EXPECT_EQ(rows.Row(1)[3], 23u);
    EXPECT_EQ(rows.Row(2)[3], 9u);
}

TEST(IoUsage, CombineIsTheMemberwiseOr)
{
    const IoUsage a{FeatureFlags::RtLayer, 0x03, 0x10};
    const IoUsage b{FeatureFlags::ViewportMask, 0x04, 0x01};
    const IoUsage both = a.Combine(b);
    EXPECT_EQ(both.ClipDistancesWritten, 0x07);
    EXPECT_EQ(both.UserDefinedMap, 0x11u);
    EXPECT_TRUE(both.UsesRtLayer());
    EXPECT_TRUE(both.UsesViewportMask());
    EXPECT_FALSE(both.UsesViewportIndex());
}

} // namespace
