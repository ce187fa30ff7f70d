/*
 * Runs the optimiser over small syntax trees and compares the printed result. Each test appends
 * assignments, uses and nested blocks to the main function of the context; the optimiser then
 * rewrites that tree in place, and AstText prints what is left. The cases cover which expressions
 * may be folded into their readers, which assignments must stay, which empty blocks go, and how
 * deep an expression may grow. A second fixture repeats the run in debug mode, where assignments
 * are kept.
 */
#include "Corvane.Graphics.Shader/StructuredIr/AstOptimizer.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"

#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramContext.h"
#include "tests/translator/support/ast_text.h"
#include "tests/translator/support/structuring_fixture.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::StructuredIr;
using namespace Corvane::Graphics::Shader::Testing;

// A function built in the context's main block, then optimised.
class AstOptimizerTest : public ::testing::Test
{
  protected:
    explicit AstOptimizerTest(bool debugMode = false)
        : context(fixture.Usage, fixture.Definitions, fixture.Resources, debugMode)
    {
        // Has to run before any test body, because Main and the optimiser work on the context's
        // current function.
        context.EnterFunction(1, "main", AggregateType::Void, {}, {});
    }

    AstOperand *Temp() { return context.NewTemp(AggregateType::S32); }
    AstOperand *Const(int value) { return AstHelper::Const(value); }
    AstOperation *Op(Instruction inst, std::vector<IAstNode *> sources)
    {
        return AstOperation::New(inst, sources);
    }
    // Gives every value a new variable, so a variable made here has one assignment. Tests that
    // need several assignments call AstHelper::Assign themselves.
    AstOperand *Assign(AstBlock *block, IAstNode *source)
    {
        AstOperand *variable = Temp();
        block->AddLast(AstHelper::Assign(variable, source));
        return variable;
    }
    // Reads the value in a Store, a statement that must stay, which keeps the value alive.
    void Use(AstBlock *block, IAstNode *value)
    {
        block->AddLast(Op(Instruction::Store, {Const(0), value}));
    }
    AstBlock *Main() { return context.CurrentFunction().MainBlock(); }
    AstBlock *Nested(AstBlock *parent, AstBlockType type, IAstNode *condition)
    {
        AstBlock *block = AstBlock::New(type, condition);
        parent->AddLast(block);
        return block;
    }

    // Changes the tree itself, so the whole function has to be built before this is called.
    std::string Optimized()
    {
        AstOptimizer::Optimize(context);
        return AstText(Main());
    }

    // Must stay above the context, whose constructor takes members of the fixture; members are
    // initialised in the order they are declared.
    StructuringFixture fixture;
    StructuredProgramContext context;
};

class AstOptimizerDebugTest : public AstOptimizerTest
{
  protected:
    AstOptimizerDebugTest() : AstOptimizerTest(true) {}
};

TEST_F(AstOptimizerTest, ASingleUseIsFoldedAndItsVariableGoes)
{
    AstOperand *sum = Assign(Main(), Op(Instruction::Add, {Const(1), Const(2)}));
    Use(Main(), sum);
    EXPECT_EQ(Optimized(), "Store(0, Add(1, 2))\n");
    // Folding also takes the variable off the function's list of locals, so none is left that
    // nothing assigns.
    EXPECT_FALSE(context.CurrentFunction().Locals.Contains(sum));
}

TEST_F(AstOptimizerTest, CheapExpressionsAreFoldedIntoEveryUse)
{
    AstOperand *input = Temp();
    Main()->AddLast(AstHelper::Assign(input, Op(Instruction::Load, {Const(1)})));
    // The negation is read twice and is still copied into both stores, while the addition, also
    // read twice, keeps its variable. The load feeds two expressions and stays too. The sum prints
    // as v1 because the variable of the negation has gone.
    AstOperand *negated = Assign(Main(), Op(Instruction::Negate, {input}));
    AstOperand *sum = Assign(Main(), Op(Instruction::Add, {input, Const(2)}));
    Use(Main(), negated);
    Use(Main(), negated);
    Use(Main(), sum);
    Use(Main(), sum);
    EXPECT_EQ(Optimized(), "v0 = Load(1)\n"
                           "v1 = Add(v0, 2)\n"
                           "Store(0, Negate(v0))\n"
                           "Store(0, Negate(v0))\n"
                           "Store(0, v1)\n"
                           "Store(0, v1)\n");
}

TEST_F(AstOptimizerTest, SideEffectsStay)
{
    // Nothing reads the results of the two atomics, but their effect on memory must remain. The
    // call's result has a single reader and is still not folded into it.
    Assign(Main(), Op(Instruction::AtomicAdd, {Const(0), Const(0), Const(1)}));
    Assign(Main(), Op(Instruction::ImageAtomic, {Const(0)}));
    AstOperand *result = Assign(Main(), Op(Instruction::Call, {Const(1)}));
    Use(Main(), result);
    EXPECT_EQ(Optimized(), "v0 = AtomicAdd(0, 0, 1)\n"
                           "v1 = ImageAtomic(0)\n"
                           "v2 = Call(1)\n"
                           "Store(0, v2)\n");
}

TEST_F(AstOptimizerTest, AVariableACallReadsKeepsItsAssignment)
{
    // The variable has one reader, which would normally fold the addition, but that reader is a
    // call.
    AstOperand *argument = Assign(Main(), Op(Instruction::Add, {Const(1), Const(2)}));
    Main()->AddLast(Op(Instruction::Call, {Const(1), argument}));
    EXPECT_EQ(Optimized(), "v0 = Add(1, 2)\nCall(1, v0)\n");
}

TEST_F(AstOptimizerTest, DeadAssignmentsGo)
{
    Assign(Main(), Op(Instruction::Add, {Const(1), Const(2)}));
    // An argument's value can be seen outside the function, so its assignment stays without a
    // reader here, while the unread local above goes.
    AstOperand *output = AstOperand::New(OperandType::Argument, 1);
    Main()->AddLast(AstHelper::Assign(output, Const(3)));
    EXPECT_EQ(Optimized(), "Argument1 = 3\n");
}

// Where a variable with several assignments (a phi's) or writable memory changes between the
// assignment and the use, the expression must be read at the assignment.
TEST_F(AstOptimizerTest, ValuesThatMayChangeAreNotFolded)
{
    AstOperand *phi = Temp();
    Main()->AddLast(AstHelper::Assign(phi, Const(1)));
    // Both copied and plusOne read phi while it holds 1. Folding them into the stores at the end
    // would read it after it became 2, giving 2 and 3 instead of 1 and 2.
    AstOperand *copied = Assign(Main(), phi);
    AstOperand *plusOne = Assign(Main(), Op(Instruction::Add, {phi, Const(1)}));
    Main()->AddLast(AstHelper::Assign(phi, Const(2)));
    AstOperand *stored = Temp();
    // The load has one reader, but the store to the same buffer comes in between, so a folded load
    // could return the 5 written there.
    AstOperation *load = AstOperation::New(Instruction::Load, StorageKind::StorageBuffer, false,
                                           {Const(0), Const(0)}, 2);
    Main()->AddLast(AstHelper::Assign(stored, load));
    Main()->AddLast(AstOperation::New(Instruction::Store, StorageKind::StorageBuffer, false,
                                      {Const(0), Const(0), Const(5)}, 3));
    Use(Main(), copied);
    Use(Main(), plusOne);
    Use(Main(), stored);
    EXPECT_EQ(Optimized(), "v0 = 1\n"
                           "v1 = v0\n"
                           "v2 = Add(v0, 1)\n"
                           "v0 = 2\n"
                           "v3 = Load(0, 0)\n"
                           "Store(0, 0, 5)\n"
                           "Store(0, v1)\n"
                           "Store(0, v2)\n"
                           "Store(0, v3)\n");
}

TEST_F(AstOptimizerTest, ConditionsAndAssignmentsAreFoldedToo)
{
    AstOperand *condition = Assign(Main(), Op(Instruction::CompareEqual, {Const(1), Const(2)}));
    // The condition of a block is a reader like any other, and so is the source of an assignment:
    // both single-use variables below disappear.
    AstBlock *then = Nested(Main(), AstBlockType::If, condition);
    AstOperand *sum = Assign(then, Op(Instruction::Add, {Const(1), Const(2)}));
    AstOperand *output = AstOperand::New(OperandType::Argument, 0);
    then->AddLast(AstHelper::Assign(output, sum));
    EXPECT_EQ(Optimized(), "if (CompareEqual(1, 2)) {\n  Argument0 = Add(1, 2)\n}\n");
}

TEST_F(AstOptimizerTest, EmptyIfsAndElsesGo)
{
    AstOperand *a = Temp();
    AstOperand *b = Temp();
    Main()->AddLast(AstHelper::Assign(a, Op(Instruction::Load, {Const(1)})));
    Main()->AddLast(AstHelper::Assign(b, Op(Instruction::Load, {Const(2)})));
    // An empty if followed by a filled else becomes one if with the inverted condition, so the
    // else body still runs when a is false.
    Nested(Main(), AstBlockType::If, a);
    Use(Nested(Main(), AstBlockType::Else, nullptr), Const(1));
    Use(Nested(Main(), AstBlockType::If, b), Const(2));
    Nested(Main(), AstBlockType::Else, nullptr);
    // An empty loop is kept, since dropping it could change whether the shader ends.
    Nested(Main(), AstBlockType::DoWhile, b);
    // Emptied only by the removal of its child: stays.
    Nested(Nested(Main(), AstBlockType::If, a), AstBlockType::If, b);
    EXPECT_EQ(Optimized(), "v0 = Load(1)\n"
                           "v1 = Load(2)\n"
                           "if (LogicalNot(v0)) {\n"
                           "  Store(0, 1)\n"
                           "}\n"
                           "if (v1) {\n"
                           "  Store(0, 2)\n"
                           "}\n"
                           "do {\n"
                           "} while (v1);\n"
                           "if (v0) {\n"
                           "}\n");
}

// The deepest nesting of operations in node's expression.
int ExpressionDepth(IAstNode *node)
{
    // A null node counts 0 and a plain operand 1, and an operation adds one level to its deepest
    // source: Add(1, 2) gives 2, and Negate(Add(1, 2)) gives 3.
    AstOperation *operation = node != nullptr ? node->AsOperation() : nullptr;
    if (operation == nullptr)
        return node != nullptr ? 1 : 0;
    int deepest = 0;
    for (int index = 0; index < operation->SourcesCount(); index++)
        deepest = std::max(deepest, ExpressionDepth(operation->GetSource(index)));
    return deepest + 1;
}

TEST_F(AstOptimizerTest, FoldingStopsBeforeExpressionsGrowTooDeepForTheGenerators)
{
    // A chain of 600 single-use additions, as a long run of IADD R0, R0, 1 gives.
    AstOperand *value = Assign(Main(), Op(Instruction::Load, {Const(1)}));
    for (int i = 0; i < 600; i++)
        value = Assign(Main(), Op(Instruction::Add, {value, Const(1)}));
    Use(Main(), value);
    AstOptimizer::Optimize(context);
    int statements = 0;
    int deepest = 0;
    for (IAstNode *node : *Main()) {
        statements++;
        AstAssignment *assignment = node->AsAssignment();
        // For an assignment the depth is taken from its source, as the assignment itself is not an
        // operation and would count as 1.
        deepest = std::max(deepest, ExpressionDepth(assignment ? assignment->Source() : node));
    }
    // A depth of 257 means 256 nested operations above a plain operand. The lower bound makes sure
    // that folding still goes on for a long way before it is cut.
    EXPECT_LE(deepest, 257);
    EXPECT_GE(deepest, 200);
    // The chain is cut into a few assignments, each folding a long stretch of it.
    EXPECT_GE(statements, 3);
    EXPECT_LE(statements, 6);
}

TEST_F(AstOptimizerTest, AnExpressionBeyondWhatTheGeneratorsTakeFailsTheTranslation)
{
    IAstNode *deep = Const(1);
    // The 1100 levels are built directly as one tree with no variables between them, so this depth
    // does not come from folding and holding back on folding cannot reduce it.
    for (int i = 0; i < 1100; i++)
        deep = Op(Instruction::Negate, {deep});
    Use(Main(), deep);
    try {
        AstOptimizer::Optimize(context);
        // Reached just when no exception was thrown, so a missing limit fails the test.
        ADD_FAILURE() << "an expression of 1100 levels passed";
    } catch (const LimitExceededException &failure) {
        EXPECT_STREQ(failure.what(), "An expression of the shader nests deeper than 1024 levels.");
    }
}

TEST_F(AstOptimizerDebugTest, DebugModeKeepsEveryAssignment)
{
    AstOperand *sum = Assign(Main(), Op(Instruction::Add, {Const(1), Const(2)}));
    Assign(Main(), Op(Instruction::Add, {Const(3), Const(4)}));
    Use(Main(), sum);
    // The empty if is removed in debug mode as well. Of the two sums, v0 is not folded into its
    // reader and v1 stays although nothing reads it.
    Nested(Main(), AstBlockType::If, sum);
    EXPECT_EQ(Optimized(), "v0 = Add(1, 2)\nv1 = Add(3, 4)\nStore(0, v0)\n");
}

} // namespace
