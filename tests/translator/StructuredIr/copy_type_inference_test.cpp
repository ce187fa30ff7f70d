#include "Corvane.Graphics.Shader/StructuredIr/CopyTypeInference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/StructuredIr/InstructionInfo.h"
#include "Corvane.Graphics.Shader/StructuredIr/OperandInfo.h"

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

// The search of TypeOf without anything remembered: from dest, follow the first copy into a
// local not yet on the chain, or stop at the first reader that tells a type.
AggregateType PlainSearch(const Operand *dest)
{
    std::vector<const Operand *> chain{dest};
    for (const Operand *current = dest;;) {
        const Operand *next = nullptr;
        for (INode *use : current->UsingNodes()) {
            const Operation *operation = use->AsOperation();
            if (operation->Inst == Instruction::Copy) {
                const Operand *copied = operation->Dest();
                if (copied->Type() != OperandType::LocalVariable)
                    return StructuredIr::OperandInfo::GetVarType(copied->Type());
                if (std::find(chain.begin(), chain.end(), copied) == chain.end()) {
                    next = copied;
                    break;
                }
                continue;
            }
            for (int index = 0; index < operation->SourcesCount(); index++)
                if (operation->GetSource(index) == current)
                    return StructuredIr::InstructionInfo::GetSrcVarType(operation->Inst, index);
        }
        if (next == nullptr)
            return AggregateType::S32;
        chain.push_back(next);
        current = next;
    }
}

// Chains of copies short and long (past the length whose locals the search indexes), each with
// a copy back into one of its locals and float readers before or after some copies, asked in
// random orders: every answer is that of the plain search.
TEST_F(CopyTypeInferenceTest, AnswersAsThePlainSearchOnLongLoopingChains)
{
    std::mt19937 random(28);
    for (const int length : {2, 5, 8, 9, 10, 17, 40}) {
        for (int round = 0; round < 20; round++) {
            std::vector<Operand *> chain;
            for (int index = 0; index < length; index++)
                chain.push_back(OperandHelper::Local());
            for (int index = 0; index < length; index++) {
                const unsigned reader = random() % 4;
                if (reader == 0)
                    ReadAsFloat(chain[index]);
                if (index + 1 < length)
                    Copy(chain[index + 1], chain[index]);
                if (reader == 1)
                    ReadAsFloat(chain[index]);
            }
            Copy(chain[random() % length], chain[length - 1]);
            std::vector<Operand *> order = chain;
            std::shuffle(order.begin(), order.end(), random);
            CopyTypeInference inference;
            for (const Operand *local : order)
                ASSERT_EQ(inference.TypeOf(local), PlainSearch(local))
                    << "length " << length << ", round " << round;
        }
    }
}

} // namespace
