// The GLSL expressions of operations: operator precedence and the parentheses that keep float
// rounding, negation that keeps the sign of zero, calls, subgroup operations, packing and
// vector components.
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGen.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/CodeGen/Glsl/glsl_expression.h"

namespace Corvane::Graphics::Shader::Testing
{
namespace
{

// The FP32 flag or-ed onto an operation selects its float form. The same operation without it, as
// in the integer cases below, takes S32 operands and may need different parentheses.
constexpr Instruction FAdd = Instruction::Add | Instruction::FP32;
constexpr Instruction FSub = Instruction::Subtract | Instruction::FP32;
constexpr Instruction FMul = Instruction::Multiply | Instruction::FP32;
constexpr Instruction FDiv = Instruction::Divide | Instruction::FP32;
constexpr Instruction FNeg = Instruction::Negate | Instruction::FP32;
// The bits of 1.0 and -0.0.
constexpr int32_t One = 0x3F800000;
// Constants in the tree carry raw bits in an int32_t, and the operation that uses one decides how
// it prints: One becomes 1.0 under a float operation. The sign bit alone does not fit an int32_t
// literal, hence the unsigned literal and the cast.
constexpr int32_t NegativeZero = static_cast<int32_t>(0x80000000u);

// The build function receives the fixture because nodes are made from its locals. The expected
// text is compared character for character, spaces included.
struct Case {
    const char *name;
    std::function<IAstNode *(GlslExpressions &)> build;
    const char *expected;
};

// Gives every case a fixture of its own, so its locals start again at temp_0 and no nodes are
// shared between cases. The node must be built first and printed second. A mismatch is reported
// under the case's name and the loop goes on to the next one.
void ExpectExpressions(const std::vector<Case> &cases)
{
    for (const Case &test : cases) {
        GlslExpressions fixture;
        IAstNode *node = test.build(fixture);
        EXPECT_EQ(fixture.Expression(node), test.expected) << test.name;
    }
}

using E = GlslExpressions;

// Parentheses are expected where GLSL would otherwise group the operands differently, and for
// floats also where regrouping changes the rounding. With a = 1e8, b = -1e8 and c = 1, a + b + c
// is 1, but a + (b + c) is 0, because -1e8 + 1 rounds back to -1e8 in 32 bits. Integer addition
// wraps and is associative, so its right-hand sum loses the parentheses.
TEST(GlslExpressions, ParenthesesFollowPrecedenceAndKeepFloatGrouping)
{
    ExpectExpressions({
        {"float add of a constant", [](E &e) { return E::Op(FAdd, {e.a, E::Constant(One)}); },
         "temp_0 + 1.0"},
        {"difference on the right of a difference",
         [](E &e) { return E::Op(FSub, {e.a, E::Op(FSub, {e.b, e.c})}); },
         "temp_0 - (temp_1 - temp_2)"},
        {"difference on the left of a difference",
         [](E &e) { return E::Op(FSub, {E::Op(FSub, {e.a, e.b}), e.c}); },
         "temp_0 - temp_1 - temp_2"},
        {"sum times a value", [](E &e) { return E::Op(FMul, {E::Op(FAdd, {e.a, e.b}), e.c}); },
         "(temp_0 + temp_1) * temp_2"},
        {"value plus a product", [](E &e) { return E::Op(FAdd, {e.a, E::Op(FMul, {e.b, e.c})}); },
         "temp_0 + temp_1 * temp_2"},
        {"float sum on the right of a sum rounds differently",
         [](E &e) { return E::Op(FAdd, {e.a, E::Op(FAdd, {e.b, e.c})}); },
         "temp_0 + (temp_1 + temp_2)"},
        {"float product on the right of a product rounds differently",
         [](E &e) { return E::Op(FMul, {e.a, E::Op(FMul, {e.b, e.c})}); },
         "temp_0 * (temp_1 * temp_2)"},
        {"float sum on the left of a sum",
         [](E &e) { return E::Op(FAdd, {E::Op(FAdd, {e.a, e.b}), e.c}); },
         "temp_0 + temp_1 + temp_2"},
        {"quotient on the right of a product",
         [](E &e) { return E::Op(FMul, {e.a, E::Op(FDiv, {e.b, e.c})}); },
         "temp_0 * (temp_1 / temp_2)"},
        {"product on the right of a quotient",
         [](E &e) { return E::Op(FDiv, {e.a, E::Op(FMul, {e.b, e.c})}); },
         "temp_0 / (temp_1 * temp_2)"},
        {"integer sum on the right of a sum is the same bits",
         [](E &e) { return E::Op(Instruction::Add, {e.i, E::Op(Instruction::Add, {e.j, e.i})}); },
         "temp_3 + temp_4 + temp_3"},
        {"integer sum on the right of a difference",
         [](E &e) {
             // Subtraction is not associative even for integers, so these parentheses stay. With i
             // = 5 and j = 3 the result is 5 - (3 + 5) = -3, while 5 - 3 + 5 would be 7.
             return E::Op(Instruction::Subtract, {e.i, E::Op(Instruction::Add, {e.j, e.i})});
         },
         "temp_3 - (temp_4 + temp_3)"},
        {"or inside and",
         [](E &e) {
             // In GLSL & binds tighter than |, so without parentheses the text would parse as (i &
             // j) | i, which is a different tree.
             return E::Op(Instruction::BitwiseAnd,
                          {e.i, E::Op(Instruction::BitwiseOr, {e.j, e.i})});
         },
         "temp_3 & (temp_4 | temp_3)"},
        {"and inside or",
         [](E &e) {
             // The opposite nesting needs no parentheses, since the tighter & already groups
             // first.
             return E::Op(Instruction::BitwiseOr,
                          {e.i, E::Op(Instruction::BitwiseAnd, {e.j, e.i})});
         },
         "temp_3 | temp_4 & temp_3"},
        {"shift of a sum",
         [](E &e) {
             // Addition binds tighter than a shift, so the sum is shifted as a whole without
             // parentheses.
             return E::Op(Instruction::ShiftLeft, {E::Op(Instruction::Add, {e.i, e.j}), e.i});
         },
         "temp_3 + temp_4 << temp_3"},
        {"sum with a shift",
         [](E &e) {
             // Here the shift is the inner operation and would lose its operand to the sum. With i
             // = 1 and j = 2, 1 + (2 << 1) is 5, but 1 + 2 << 1 is 6.
             return E::Op(Instruction::Add, {e.i, E::Op(Instruction::ShiftLeft, {e.j, e.i})});
         },
         "temp_3 + (temp_4 << temp_3)"},
        {"complement of a negative constant",
         [](E &) { return E::Op(Instruction::BitwiseNot, {E::Constant(-1)}); }, "~(-1)"},
        {"not of a comparison",
         [](E &e) {
             // The unary ! binds tighter than <, so without parentheses it would apply to the
             // integer temp_3 alone, which GLSL does not allow.
             return E::Op(Instruction::LogicalNot, {E::Op(Instruction::CompareLess, {e.i, e.j})});
         },
         "!(temp_3 < temp_4)"},
        {"logical and inside or",
         [](E &e) {
             // && binds tighter than ||, so the inner conjunction stands bare, as the & inside |
             // does above.
             return E::Op(Instruction::LogicalOr,
                          {e.p, E::Op(Instruction::LogicalAnd, {e.q, e.p})});
         },
         "temp_6 || temp_7 && temp_6"},
        {"selection",
         [](E &e) {
             // The flag on the selection types the two values chosen from; the condition stays a
             // Bool and is printed without conversion.
             return E::Op(Instruction::ConditionalSelect | Instruction::FP32, {e.p, e.a, e.b});
         },
         "temp_6 ? temp_0 : temp_1"},
        {"selection inside a selection",
         [](E &e) {
             const Instruction select = Instruction::ConditionalSelect | Instruction::FP32;
             // GLSL could parse a selection in the middle operand without parentheses, but the
             // expected text has them, so dropping them in the writer fails this case.
             return E::Op(select, {e.p, E::Op(select, {e.q, e.a, e.b}), e.c});
         },
         "temp_6 ? (temp_7 ? temp_0 : temp_1) : temp_2"},
        {"float inequality is false for a NaN",
         [](E &e) {
             // With a NaN operand both < and > are false, so the pair gives false where != would
             // give true. The right operand is printed twice and so stands in both halves. The
             // outer parentheses keep the || together when the expression is used inside another
             // operator.
             return E::Op(Instruction::CompareNotEqual | Instruction::FP32,
                          {e.a, E::Op(FAdd, {e.b, e.c})});
         },
         "(temp_0 < temp_1 + temp_2 || temp_0 > temp_1 + temp_2)"},
        {"integer inequality", [](E &e) { return E::Op(Instruction::CompareNotEqual, {e.i, e.j}); },
         "temp_3 != temp_4"},
        {"comparison of floats",
         [](E &e) { return E::Op(Instruction::CompareGreater | Instruction::FP32, {e.a, e.b}); },
         "temp_0 > temp_1"},
        {"unsigned comparison of signed values",
         [](E &e) { return E::Op(Instruction::CompareLessU32, {e.i, e.u}); },
         "uint(temp_3) < temp_5"},
        {"float operand of an integer operator",
         [](E &e) { return E::Op(Instruction::BitwiseAnd, {e.a, E::Constant(255)}); },
         "floatBitsToInt(temp_0) & 255"},
        {"double arithmetic",
         [](E &e) {
             // Double addition rounds too, so a sum on the right keeps its parentheses just as a
             // 32-bit one does.
             return E::Op(Instruction::Add | Instruction::FP64,
                          {e.d, E::Op(Instruction::Add | Instruction::FP64, {e.d, e.d})});
         },
         "temp_8 + (temp_8 + temp_8)"},
    });
}

// Negation must not be written as a subtraction from zero: 0.0 - 0.0 is 0.0, while -(0.0) is -0.0.
// Two minus signs in a row would be read as the decrement operator, so a negated negation or a
// negative constant is put in parentheses. After a binary minus the space already separates the
// signs, and ~- is no single token, so those cases go without.
TEST(GlslExpressions, NegationIsAUnaryMinusThatKeepsTheSignOfZero)
{
    ExpectExpressions({
        {"float local", [](E &e) { return E::Op(FNeg, {e.a}); }, "-temp_0"},
        {"integer local", [](E &e) { return E::Op(Instruction::Negate, {e.i}); }, "-temp_3"},
        {"double local", [](E &e) { return E::Op(Instruction::Negate | Instruction::FP64, {e.d}); },
         "-temp_8"},
        {"negation of a negation is no decrement",
         [](E &e) { return E::Op(FNeg, {E::Op(FNeg, {e.a})}); }, "-(-temp_0)"},
        {"negative zero constant", [](E &) { return E::Op(FNeg, {E::Constant(NegativeZero)}); },
         "-(-0.0)"},
        {"positive constant", [](E &) { return E::Op(FNeg, {E::Constant(One)}); }, "-1.0"},
        {"sum", [](E &e) { return E::Op(FNeg, {E::Op(FAdd, {e.a, e.b})}); }, "-(temp_0 + temp_1)"},
        {"call",
         [](E &e) {
             // A call is already a complete operand, so the minus goes directly in front of it,
             // unlike the sum above.
             return E::Op(FNeg, {E::Op(Instruction::Absolute | Instruction::FP32, {e.a})});
         },
         "-abs(temp_0)"},
        {"integer operand of a float negation", [](E &e) { return E::Op(FNeg, {e.i}); },
         "-intBitsToFloat(temp_3)"},
        {"negation on the right of a difference",
         [](E &e) { return E::Op(FSub, {e.a, E::Op(FNeg, {e.b})}); }, "temp_0 - -temp_1"},
        {"negation inside a complement",
         [](E &e) { return E::Op(Instruction::BitwiseNot, {E::Op(Instruction::Negate, {e.i})}); },
         "~-temp_3"},
    });
}

// Operands are converted to the type the function or the return expects. The fixture's function
// returns S32, so returning the float a goes through floatBitsToInt. For Call, the first source is
// the index of the function, here 0 for fun0, and the others are its arguments: i is passed
// unchanged to the S32 parameter and as intBitsToFloat to the FP32 one.
TEST(GlslExpressions, CallsAndFunctionsOfTheirOwn)
{
    ExpectExpressions({
        {"clamp of floats",
         [](E &e) { return E::Op(Instruction::Clamp | Instruction::FP32, {e.a, e.b, e.c}); },
         "clamp(temp_0, temp_1, temp_2)"},
        {"unsigned bit field extract",
         [](E &e) {
             // Offset and count stay signed literals, since GLSL's bitfieldExtract takes them as
             // int even when the value is a uint. An offset of 4 and a count of 8 take bits 4 to
             // 11: 0xABC0 gives 0xBC.
             return E::Op(Instruction::BitfieldExtractU32, {e.u, E::Constant(4), E::Constant(8)});
         },
         "bitfieldExtract(temp_5, 4, 8)"},
        {"high multiply helper",
         [](E &e) { return E::Op(Instruction::MultiplyHighU32, {e.u, e.i}); },
         "Helper_MultiplyHighU32(temp_5, uint(temp_3))"},
        {"conversion", [](E &e) { return E::Op(Instruction::ConvertFP32ToS32, {e.a}); },
         "int(temp_0)"},
        {"barrier", [](E &) { return E::Op(Instruction::Barrier, {}); }, "barrier()"},
        {"vote", [](E &e) { return E::Op(Instruction::VoteAll, {e.p}); },
         "allInvocationsARB(temp_6)"},
        {"shuffle down",
         [](E &e) { return E::Op(Instruction::ShuffleDown, {e.a, E::Constant(1)}); },
         "subgroupShuffleDown(temp_0, 1u)"},
        {"return without value", [](E &) { return E::Op(Instruction::Return, {}); }, "return"},
        {"return of a value", [](E &e) { return E::Op(Instruction::Return, {e.a}); },
         "return floatBitsToInt(temp_0)"},
        {"discard", [](E &) { return E::Op(Instruction::Discard, {}); }, "discard"},
        {"vector component",
         [](E &e) { return E::Op(Instruction::VectorExtract, {e.i, E::Constant(2)}); }, "temp_3.z"},
        {"vector index", [](E &e) { return E::Op(Instruction::VectorExtract, {e.i, e.j}); },
         "temp_3[temp_4]"},
        {"pack halves", [](E &e) { return E::Op(Instruction::PackHalf2x16, {e.a, e.b}); },
         "packHalf2x16(vec2(temp_0, temp_1))"},
        {"pack double", [](E &e) { return E::Op(Instruction::PackDouble2x32, {e.u, e.i}); },
         "packDouble2x32(uvec2(temp_5, uint(temp_3)))"},
        {"unpack high word",
         [](E &e) {
             // The operation yields two words but the expression names just one of them, so the
             // component is chosen through Index.
             AstOperation *unpack = E::Op(Instruction::UnpackDouble2x32, {e.d});
             // Component 1 is the high word in GLSL's unpackDouble2x32: for 1.0 it is 0x3FF00000
             // and component 0 is zero. The half-unpacking case below leaves Index alone and gets
             // .x.
             unpack->Index = 1;
             return unpack;
         },
         "unpackDouble2x32(temp_8).y"},
        {"unpack low half", [](E &e) { return E::Op(Instruction::UnpackHalf2x16, {e.u}); },
         "unpackHalf2x16(temp_5).x"},
        {"call with converted arguments",
         [](E &e) { return E::Op(Instruction::Call, {E::Constant(0), e.i, e.i}); },
         "fun0(temp_3, intBitsToFloat(temp_3))"},
    });
}

// Prints the same two operations for a host with and without ARB ballot support. Only the ballot
// changes its name; the shuffle is expected to be the same text both times.
TEST(GlslExpressions, SubgroupOperationsFollowTheHostsBallotNames)
{
    for (const bool arb : {false, true}) {
        GlslExpressions fixture;
        // The flag has to be set before Expression is called, since that call passes the host's
        // capabilities to the code generation context.
        fixture.Inputs.Host.SupportsShaderBallot = arb;
        AstOperation *ballot = E::Op(Instruction::Ballot, {fixture.p});
        // Word 1 of the mask covers lanes 32 to 63. The ARB function returns one 64-bit integer,
        // which must be unpacked into two words before .y can pick the upper one; the KHR function
        // returns a vector of words directly.
        ballot->Index = 1;
        EXPECT_EQ(fixture.Expression(ballot),
                  arb ? "unpackUint2x32(ballotARB(temp_6)).y" : "subgroupBallot(temp_6).y");
        // The shuffled value is read as a float, so the S32 local i is reinterpreted, while the
        // lane index u is already unsigned and needs no conversion.
        AstOperation *shuffle = E::Op(Instruction::Shuffle, {fixture.i, fixture.u});
        // The lane of a shuffle may differ between lanes, which readInvocationARB forbids.
        EXPECT_EQ(fixture.Expression(shuffle), "subgroupShuffle(intBitsToFloat(temp_3), temp_5)");
    }
}

TEST(GlslExpressions, InterlockFollowsTheHost)
{
    // One host configuration and the texts expected for the start and the end of the critical
    // section.
    struct InterlockCase {
        bool interlock;
        bool ordering;
        const char *begin;
        const char *end;
    };
    // When the host has both extensions, the ARB interlock is chosen. The Intel ordering has a
    // begin call only, so its end prints as empty text. With neither, both ends are empty.
    const InterlockCase cases[] = {
        {true, true, "beginInvocationInterlockARB()", "endInvocationInterlockARB()"},
        {false, true, "beginFragmentShaderOrderingINTEL()", ""},
        {false, false, "", ""},
    };
    for (const InterlockCase &test : cases) {
        GlslExpressions fixture;
        fixture.Inputs.Host.SupportsFragmentShaderInterlock = test.interlock;
        fixture.Inputs.Host.SupportsFragmentShaderOrderingIntel = test.ordering;
        EXPECT_EQ(fixture.Expression(E::Op(Instruction::FSIBegin, {})), test.begin);
        EXPECT_EQ(fixture.Expression(E::Op(Instruction::FSIEnd, {})), test.end);
    }
}

// One fixture serves all the failing calls: its function is ended once, on the first call to
// Expression, and later calls reuse the program.
TEST(GlslExpressions, FailuresNameTheItem)
{
    GlslExpressions fixture;
    EXPECT_THROW(fixture.Expression(nullptr), ArgumentException);
    // A block is a node of the tree but has no value, so it is refused with the same exception
    // type as a null node.
    EXPECT_THROW(fixture.Expression(AstBlock::New(AstBlockType::If, fixture.p)), ArgumentException);
    EXPECT_THROW(fixture.Expression(E::Op(Instruction::Copy, {fixture.i})),
                 InvalidOperationException);
    // Vector components run from 0 to 3, so 4 is the first index past w.
    EXPECT_THROW(fixture.Expression(E::Op(Instruction::VectorExtract, {fixture.i, E::Constant(4)})),
                 ArgumentOutOfRangeException);
    AstOperation *ballot = E::Op(Instruction::Ballot, {fixture.p});
    ballot->Index = 4;
    EXPECT_THROW(fixture.Expression(ballot), ArgumentOutOfRangeException);
    // The message is checked as well as the type, so the exception is caught by hand here. An
    // exception of another type escapes the handler and fails the test through googletest.
    try {
        fixture.Expression(E::Op(Instruction::Branch, {}));
        ADD_FAILURE() << "a branch has no expression";
    } catch (const InvalidOperationException &error) {
        EXPECT_STREQ(error.what(), "Unexpected instruction type \"0\".");
    }
}

} // namespace
} // namespace Corvane::Graphics::Shader::Testing
