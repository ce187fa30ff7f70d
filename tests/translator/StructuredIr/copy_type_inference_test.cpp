#include "Corvane.Graphics.Shader/StructuredIr/CopyTypeInference.h"

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using StructuredIr::CopyTypeInference;

class CopyTypeInferenceTest : public ::testing::Test
{
  protected:
    void Copy(Operand *dest, Operand *source) { Operation::New(Instruction::Copy, dest, {source}); }
    void ReadAsFloat(Operand *source)
    {
        Operation::New(Instruction::Multiply | Instruction::FP32, OperandHelper::Local(),
                       {source, OperandHelper::Const(2)});
    }

    IrArena arena;
    Operand *a = OperandHelper::Local();
    Operand *b = OperandHelper::Local();
    Operand *c = OperandHelper::Local();
};

// A chain of copies takes the type of the reader at its end, asked from any of its locals in
// any order; a local nobody reads is S32.
TEST_F(CopyTypeInferenceTest, ChainsTakeTheTypeOfTheirLastReader)
{
    Copy(b, a);
    Copy(c, b);
    ReadAsFloat(c);
    const Operand *orders[][3] = {{a, b, c}, {c, b, a}, {b, a, c}};
    for (const auto &order : orders) {
        CopyTypeInference inference;
        for (const Operand *local : order)
            EXPECT_EQ(inference.TypeOf(local), AggregateType::FP32);
    }
    EXPECT_EQ(CopyTypeInference().TypeOf(OperandHelper::Local()), AggregateType::S32);
}

// Around a loop the search passes over the copy back into a local it came through, so the
// answer depends on where it starts: from a it goes to b and finds b's float reader behind
// b's copy back into a; from b it follows that copy into a and finds nothing. An answer got
// by passing over a copy settles no other local.
TEST_F(CopyTypeInferenceTest, LoopsAnswerByWhereTheSearchStarts)
{
    Copy(b, a);
    Copy(a, b);
    ReadAsFloat(b);
    {
        CopyTypeInference inference;
        EXPECT_EQ(inference.TypeOf(a), AggregateType::FP32);
        EXPECT_EQ(inference.TypeOf(b), AggregateType::S32);
    }
    {
        CopyTypeInference inference;
        EXPECT_EQ(inference.TypeOf(b), AggregateType::S32);
        EXPECT_EQ(inference.TypeOf(a), AggregateType::FP32);
    }
}

} // namespace
