/*
 * Builds syntax trees with gotos, runs GotoElimination::Eliminate over them and checks the tree
 * left behind, as text or by the values it stores when run. The fixture's main and gotos are the
 * shared state: Mark, Label, Goto and Nested append to a block, so calls follow statement order,
 * and Goto also records the jump in gotos. A label has to be created before its gotos, which write
 * to its temporary, and placed before the elimination. In the expected texts locals are numbered
 * by first appearance, true is -1 and false is 0.
 */
#include "Corvane.Graphics.Shader/StructuredIr/GotoElimination.h"

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"
#include "tests/translator/support/ast_text.h"
#include "tests/translator/support/program_interpreters.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::StructuredIr;
using namespace Corvane::Graphics::Shader::Testing;

// Trees with gotos as the structured program leaves them: a label is the assignment of false
// to the goto's temporary, a goto the assignment of its condition to the temporary and the
// branch operation. Store(n) statements mark the code.
class GotoEliminationTest : public ::testing::Test
{
  protected:
    AstOperand *Local() { return AstOperand::New(OperandType::LocalVariable, 0); }

    // The value is what identifies the statement: it shows in the text as Store(0, value), and
    // Trace returns the stored values in the order they ran.
    AstOperation *Mark(AstBlock *block, int value)
    {
        AstOperation *store =
            AstOperation::New(Instruction::Store, {AstHelper::Const(0), AstHelper::Const(value)});
        block->AddLast(store);
        return store;
    }

    // A new goto temporary with its label placed at the end of block.
    AstAssignment *Label(AstBlock *block)
    {
        // Local() makes a new operand on each call, so no two labels share a temporary. The reset
        // to false is real code that stays in the tree: past the label, the temporary no longer
        // says that a goto was taken.
        AstAssignment *label = AstHelper::Assign(Local(), AstHelper::ConstBool(false));
        block->AddLast(label);
        return label;
    }
    // For labels that stand after their goto: Goto needs the temporary before the label has its
    // place. The caller adds the label to a block itself before eliminating.
    AstAssignment *UnplacedLabel()
    {
        return AstHelper::Assign(Local(), AstHelper::ConstBool(false));
    }

    // A goto at the end of block to label, taken when condition is true (always when null).
    void Goto(AstBlock *block, AstAssignment *label, bool isLoop, IAstNode *condition = nullptr)
    {
        // The condition lives in this assignment, not in the branch, which gets no sources. The
        // elimination drops the branch and keeps the assignment, so the conditions it builds can
        // test the temporary later.
        block->AddLast(AstHelper::Assign(
            label->Destination(), condition != nullptr ? condition : AstHelper::ConstBool(true)));
        AstOperation *branch = AstOperation::New(
            condition != nullptr ? Instruction::BranchIfTrue : Instruction::Branch, {});
        block->AddLast(branch);
        // The order of Goto calls is the order of the list, and the elimination works through it
        // from the end. isLoop is true when the label stands before the goto.
        gotos.push_back(GotoStatement{branch, label, isLoop});
    }

    // An Else takes a null condition and has to be nested right after its If, since the two are
    // paired only by their place in the parent.
    AstBlock *Nested(AstBlock *parent, AstBlockType type, IAstNode *condition)
    {
        AstBlock *block = AstBlock::New(type, condition);
        parent->AddLast(block);
        return block;
    }

    // The elimination rewrites the tree in place, so this is called once for each tree, after all
    // its labels are placed.
    std::string Eliminated()
    {
        GotoElimination::Eliminate(gotos);
        return AstText(main);
    }

    // Runs the tree as it stands now, so it belongs after the elimination.
    std::vector<int32_t> Trace() { return RunTree(main, 1, 100).Values; }

    // Members are initialised in the order of declaration, so the arena exists before main's block
    // is made.
    IrArena arena;
    AstBlock *main = AstBlock::New(AstBlockType::Main);
    std::vector<GotoStatement> gotos;
};

// The statements between goto and label move into an If on the negated temporary. With v1 true, v0
// becomes true and stores 2 and 3 are skipped; the label stays outside the If, so v0 is reset on
// both paths.
TEST_F(GotoEliminationTest, AForwardGotoSkipsTheCodeBeforeItsLabel)
{
    Mark(main, 1);
    AstAssignment *label = UnplacedLabel();
    Goto(main, label, false, Local());
    Mark(main, 2);
    Mark(main, 3);
    main->AddLast(label);
    Mark(main, 4);
    EXPECT_EQ(Eliminated(), "Store(0, 1)\n"
                            "v0 = v1\n"
                            "if (LogicalNot(v0)) {\n"
                            "  Store(0, 2)\n"
                            "  Store(0, 3)\n"
                            "}\n"
                            "v0 = 0\n"
                            "Store(0, 4)\n");
}

// The statements from the label up to the goto become the body of a new loop, with the temporary
// as its condition. The label is inside, so v0 is cleared on each pass and only the goto can ask
// for another one.
TEST_F(GotoEliminationTest, ABackwardGotoRepeatsFromItsLabel)
{
    Mark(main, 1);
    AstAssignment *label = Label(main);
    Mark(main, 2);
    Goto(main, label, true, Local());
    Mark(main, 3);
    EXPECT_EQ(Eliminated(), "Store(0, 1)\n"
                            "do {\n"
                            "  v0 = 0\n"
                            "  Store(0, 2)\n"
                            "  v0 = v1\n"
                            "} while (v0);\n"
                            "Store(0, 3)\n");
}

// The label is the first statement of the loop, so a continue already leads back to it and no
// second loop is made. In a do-while the continue goes to the condition first, so v0 has to be
// added there: with v2 false the loop would otherwise end instead of repeating.
TEST_F(GotoEliminationTest, ALoopStartingAtTheLabelIsReused)
{
    AstBlock *loop = Nested(main, AstBlockType::DoWhile, Local());
    AstAssignment *label = Label(loop);
    Mark(loop, 2);
    Goto(loop, label, true, Local());
    Mark(loop, 3);
    EXPECT_EQ(Eliminated(), "do {\n"
                            "  v0 = 0\n"
                            "  Store(0, 2)\n"
                            "  v0 = v1\n"
                            "  if (v0) {\n"
                            "    LoopContinue()\n"
                            "  }\n"
                            "  Store(0, 3)\n"
                            "} while (LogicalOr(v2, v0));\n");
}

// Nothing stands between the goto and the end of the loop, so control falls into the condition by
// itself and v0 sends it back to the label. The term is still added to a condition that is already
// v0, hence LogicalOr(v0, v0).
TEST_F(GotoEliminationTest, ALoopOnTheTemporaryEndingInTheGotoNeedsNoContinue)
{
    AstAssignment *label = UnplacedLabel();
    AstBlock *loop = Nested(main, AstBlockType::DoWhile, label->Destination());
    loop->AddLast(label);
    Mark(loop, 2);
    Goto(loop, label, true, Local());
    EXPECT_EQ(Eliminated(), "do {\n"
                            "  v0 = 0\n"
                            "  Store(0, 2)\n"
                            "  v0 = v1\n"
                            "} while (LogicalOr(v0, v0));\n");
}

// The break only gets as far as the end of the loop, and store 3 still lies before the label. The
// temporary keeps its value across the break, so the If after the loop skips that store, while
// leaving the loop through its own condition has v0 false and runs it.
TEST_F(GotoEliminationTest, LeavingALoopBreaksOutOfIt)
{
    AstBlock *loop = Nested(main, AstBlockType::DoWhile, Local());
    Mark(loop, 1);
    AstAssignment *label = UnplacedLabel();
    Goto(loop, label, false, Local());
    Mark(loop, 2);
    Mark(main, 3);
    main->AddLast(label);
    Mark(main, 4);
    EXPECT_EQ(Eliminated(), "do {\n"
                            "  Store(0, 1)\n"
                            "  v0 = v1\n"
                            "  if (v0) {\n"
                            "    LoopBreak()\n"
                            "  }\n"
                            "  Store(0, 2)\n"
                            "} while (v2);\n"
                            "if (LogicalNot(v0)) {\n"
                            "  Store(0, 3)\n"
                            "}\n"
                            "v0 = 0\n"
                            "Store(0, 4)\n");
}

// Once the If is entered the goto is certain to be taken, so the code between the If and the label
// runs only when the If is not entered. That is what an Else says, without testing v1 again. Store
// 2 stays in the tree behind a condition that is false there.
TEST_F(GotoEliminationTest, AnUnconditionalGotoOutOfAnIfMakesAnElse)
{
    AstBlock *then = Nested(main, AstBlockType::If, Local());
    Mark(then, 1);
    AstAssignment *label = UnplacedLabel();
    Goto(then, label, false);
    Mark(then, 2);
    Mark(main, 3);
    main->AddLast(label);
    Mark(main, 4);
    EXPECT_EQ(Eliminated(), "if (v0) {\n"
                            "  Store(0, 1)\n"
                            "  v1 = -1\n"
                            "  if (LogicalNot(v1)) {\n"
                            "    Store(0, 2)\n"
                            "  }\n"
                            "}\n"
                            "else {\n"
                            "  Store(0, 3)\n"
                            "}\n"
                            "v1 = 0\n"
                            "Store(0, 4)\n");
}

// Goto B enters the If behind goto A's back: the code after the If must still run then.
TEST_F(GotoEliminationTest, NoElseWhenALabelFollowsTheGotoInItsIf)
{
    Mark(main, 0);
    AstAssignment *labelB = UnplacedLabel();
    Goto(main, labelB, false, AstHelper::ConstBool(true));
    AstBlock *then = Nested(main, AstBlockType::If, AstHelper::ConstBool(false));
    Mark(then, 1);
    AstAssignment *labelA = UnplacedLabel();
    Goto(then, labelA, false);
    then->AddLast(labelB);
    Mark(then, 2);
    Mark(main, 3);
    main->AddLast(labelA);
    Mark(main, 4);
    const std::string text = Eliminated();
    EXPECT_EQ(text.find("else"), std::string::npos) << text;
    // Goto B is taken, so the If is entered although its own condition is false. Store 1 and goto
    // A are skipped, 2 runs after label B, and 3 follows because goto A was not taken. As the Else
    // of that If, store 3 would be lost.
    EXPECT_EQ(Trace(), (std::vector<int32_t>{0, 2, 3, 4})) << text;
}

// An Else runs only when its If fails, so the goto has to make the If fail: with v2 and v0 both
// true, LogicalAnd(v2, LogicalNot(v0)) is false and control reaches the Else. There v0 skips store
// 2, and the label clears it before store 3.
TEST_F(GotoEliminationTest, EnteringAnElseSkipsItsIf)
{
    Mark(main, 0);
    AstAssignment *label = UnplacedLabel();
    Goto(main, label, false, Local());
    AstBlock *then = Nested(main, AstBlockType::If, Local());
    Mark(then, 1);
    AstBlock *otherwise = Nested(main, AstBlockType::Else, nullptr);
    Mark(otherwise, 2);
    otherwise->AddLast(label);
    Mark(otherwise, 3);
    Mark(main, 4);
    EXPECT_EQ(Eliminated(), "Store(0, 0)\n"
                            "v0 = v1\n"
                            "if (LogicalAnd(v2, LogicalNot(v0))) {\n"
                            "  Store(0, 1)\n"
                            "}\n"
                            "else {\n"
                            "  if (LogicalNot(v0)) {\n"
                            "    Store(0, 2)\n"
                            "  }\n"
                            "  v0 = 0\n"
                            "  Store(0, 3)\n"
                            "}\n"
                            "Store(0, 4)\n");
}

// Gotos of one temporary that pass the same blocks combine it into their conditions once: the
// If and the If of the Else each get the one term, however many gotos pass them.
TEST_F(GotoEliminationTest, EachTemporaryGoesIntoAConditionOnce)
{
    struct Case {
        AstBlockType labelBlock;
        const char *condition;
    };
    const Case cases[] = {
        {AstBlockType::If, "if (LogicalOr(v4, v0)) {"},
        {AstBlockType::Else, "if (LogicalAnd(v4, LogicalNot(v0))) {"},
    };
    // Both cases run in one fixture, so the tree and the goto list start afresh; gotos left from
    // the first case would point into its old tree.
    for (const Case &c : cases) {
        gotos.clear();
        main = AstBlock::New(AstBlockType::Main);
        AstAssignment *label = UnplacedLabel();
        Goto(main, label, false, Local());
        Goto(main, label, false, Local());
        Goto(main, label, false, Local());
        AstBlock *then = Nested(main, AstBlockType::If, Local());
        Mark(then, 1);
        AstBlock *target = then;
        if (c.labelBlock == AstBlockType::Else)
            target = Nested(main, AstBlockType::Else, nullptr);
        target->AddLast(label);
        Mark(target, 2);
        const std::string text = Eliminated();
        // The searched text is the whole condition line: v0 is the temporary, v1 to v3 are the
        // conditions of the three gotos and v4 is the If's own. A term added twice would nest
        // another operator and no longer match.
        EXPECT_NE(text.find(c.condition), std::string::npos) << text;
    }
}

// Jumping into an Else means changing the condition of the If right before it. Here a store stands
// in that place, so there is no condition to change and the elimination throws.
TEST_F(GotoEliminationTest, AnElseWithoutItsIfFails)
{
    AstAssignment *label = UnplacedLabel();
    Goto(main, label, false, Local());
    Mark(main, 1);
    AstBlock *otherwise = Nested(main, AstBlockType::Else, nullptr);
    otherwise->AddLast(label);
    try {
        GotoElimination::Eliminate(gotos);
        ADD_FAILURE();
    } catch (const InvalidOperationException &error) {
        EXPECT_STREQ(error.what(), "Found an else without a matching if.");
    }
}

// g1 ... g2 ... L1 ... L2: g2 goes first, so L1 ends up inside g2's If and g1 moves in.
// A goto out of ifs nested shallow and deeper than a walk up from its block searches by a
// plain look at the blocks passed: the rest of every level is skipped, down to the label.
TEST_F(GotoEliminationTest, AGotoOutOfDeepNestingSkipsTheRestOfEveryLevel)
{
    for (const int depth : {3, 16, 17, 40}) {
        main = AstBlock::New(AstBlockType::Main);
        gotos.clear();
        AstAssignment *label = UnplacedLabel();
        std::vector<AstBlock *> levels{main};
        std::vector<int32_t> expected;
        // Each level stores its number before the nested If, and the Ifs are all true, so control
        // reaches the innermost block. For depth 3 the expected values are 0, 1, 2 and then 9999.
        for (int level = 0; level < depth; level++) {
            Mark(levels.back(), level);
            expected.push_back(level);
            levels.push_back(Nested(levels.back(), AstBlockType::If, AstHelper::ConstBool(true)));
        }
        Goto(levels.back(), label, false);
        // These stores follow the goto or the nested If on each level, from the innermost out to
        // main. One that runs shows up in the trace as 1000 plus its level, which tells where the
        // skipping stopped.
        for (int level = depth; level >= 0; level--)
            Mark(levels[level], 1000 + level);
        main->AddLast(label);
        Mark(main, 9999);
        expected.push_back(9999);
        GotoElimination::Eliminate(gotos);
        EXPECT_EQ(Trace(), expected) << "depth " << depth;
    }
}

// Goto 2 first wraps everything up to label2 in an If, which then holds label1, so goto 1 has to
// enter it: its term v0 is added to the condition. With v1 true, store 1 and the assignment of v2
// are skipped, v0 opens the If, store 2 is skipped, and 3 and 4 run.
TEST_F(GotoEliminationTest, GotosGoFromTheLastToTheFirst)
{
    AstAssignment *label1 = UnplacedLabel();
    AstAssignment *label2 = UnplacedLabel();
    Goto(main, label1, false, Local());
    Mark(main, 1);
    Goto(main, label2, false, Local());
    Mark(main, 2);
    main->AddLast(label1);
    Mark(main, 3);
    main->AddLast(label2);
    Mark(main, 4);
    EXPECT_EQ(Eliminated(), "v0 = v1\n"
                            "if (LogicalNot(v0)) {\n"
                            "  Store(0, 1)\n"
                            "  v2 = v3\n"
                            "}\n"
                            "if (LogicalOr(LogicalNot(v2), v0)) {\n"
                            "  if (LogicalNot(v0)) {\n"
                            "    Store(0, 2)\n"
                            "  }\n"
                            "  v0 = 0\n"
                            "  Store(0, 3)\n"
                            "}\n"
                            "v2 = 0\n"
                            "Store(0, 4)\n");
}

// Exit is the operation already in the loop before the elimination, Expected the whole tree after
// it.
struct LoopExitCase {
    Instruction Exit;
    const char *Expected;
};

// In both cases the exit inside the new loop is a LoopBreak, because a continue there would only
// go to the new loop's condition. The If on v0 is repeated behind the new loop, and there the
// original break or continue acts on the old loop.
const LoopExitCase LoopExitCases[] = {
    {Instruction::LoopBreak, "do {\n"
                             "  v0 = -1\n"
                             "  Store(0, 0)\n"
                             "  do {\n"
                             "    v1 = 0\n"
                             "    Store(0, 1)\n"
                             "    if (v0) {\n"
                             "      LoopBreak()\n"
                             "    }\n"
                             "    Store(0, 2)\n"
                             "    v1 = -1\n"
                             "  } while (v1);\n"
                             "  if (v0) {\n"
                             "    LoopBreak()\n"
                             "  }\n"
                             "  Store(0, 3)\n"
                             "} while (0);\n"
                             "Store(0, 9)\n"},
    {Instruction::LoopContinue, "do {\n"
                                "  v0 = -1\n"
                                "  Store(0, 0)\n"
                                "  do {\n"
                                "    v1 = 0\n"
                                "    Store(0, 1)\n"
                                "    if (v0) {\n"
                                "      LoopBreak()\n"
                                "    }\n"
                                "    Store(0, 2)\n"
                                "    v1 = -1\n"
                                "  } while (v1);\n"
                                "  if (v0) {\n"
                                "    LoopContinue()\n"
                                "  }\n"
                                "  Store(0, 3)\n"
                                "} while (0);\n"
                                "Store(0, 9)\n"},
};

// A backward goto inside a loop, over a break (or continue) of that loop that an earlier goto
// left there: the new loop passes the exit on to the old one.
TEST_F(GotoEliminationTest, ANewLoopPassesOnTheExitsOfTheLoopAroundIt)
{
    for (const LoopExitCase &test : LoopExitCases) {
        main = AstBlock::New(AstBlockType::Main);
        gotos.clear();
        AstBlock *loop = Nested(main, AstBlockType::DoWhile, AstHelper::ConstBool(false));
        // One operand is both set here and used as the condition of the If below, so the text
        // shows it as v0 in both places.
        AstOperand *leaving = Local();
        loop->AddLast(AstHelper::Assign(leaving, AstHelper::ConstBool(true)));
        Mark(loop, 0);
        AstAssignment *label = Label(loop);
        Mark(loop, 1);
        Nested(loop, AstBlockType::If, leaving)->AddLast(AstOperation::New(test.Exit, {}));
        Mark(loop, 2);
        Goto(loop, label, true);
        Mark(loop, 3);
        Mark(main, 9);
        EXPECT_EQ(Eliminated(), test.Expected);
        if (test.Exit == Instruction::LoopBreak) {
            // v0 is true from the start: after 0 and 1 the break leaves the new loop, the second
            // one leaves the old loop, and 9 runs. Without the exit the new loop would not end, as
            // v1 is true at its condition.
            EXPECT_EQ(Trace(), (std::vector<int32_t>{0, 1, 9}));
        }
    }
}

} // namespace
