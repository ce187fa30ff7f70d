/*
 * Pins the text form of the intermediate representation, comparing whole dumps with expected
 * strings. One test formats a flat list of operations that covers the operand kinds and optional
 * fields; the other formats linked blocks with a phi. Any change to the layout, the numbering or
 * the order of fields shows up here as a string difference.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/CommentNode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"
#include "tests/translator/support/ir_test_support.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Testing;

TEST(IrDump, OperandsAndFields)
{
    IrArena arena;
    Operand *x = OperandHelper::Local();
    Operand *y = OperandHelper::Local();
    Operand *label = OperandHelper::Label();
    // Reads the local that the load writes, so the dump must give it the same number on both
    // lines.
    Operation *add =
        Operation::New(Instruction::Add | Instruction::FP32, y, {x, OperandHelper::ConstF(1.0f)});
    add->ForcePrecise = true;
    std::vector<Operation *> operations{
        Operation::New(Instruction::Load, StorageKind::Input, x,
                       {OperandHelper::Const(23), OperandHelper::Const(-1)}),
        add,
        Operation::New(Instruction::UnpackHalf2x16, 1, {OperandHelper::Local(), nullptr},
                       {OperandHelper::Cbuf(3, 17)}),
        Operation::New(
            Instruction::Call, nullptr,
            {OperandHelper::Argument(2), R(4), P(1), Flag(3), OperandHelper::Undefined()}),
        TextureOperation::New(Instruction::ImageLoad, SamplerType::Texture2D | SamplerType::Array,
                              TextureFormat::R32Uint, TextureFlags::IntCoords, 0, 5, 3, {x}, {y}),
        Operation::New(Instruction::BranchIfTrue, label, {y}),
        Operation::New(Instruction::MarkLabel, label, {}),
        CommentNode::New("note"),
    };
    // Locals are numbered as the text first meets them. A destination left null prints as an
    // underscore, keeping its place. Fields at their defaults are left out: the load has index 0
    // and prints none, while the unpack prints its 1. The float constant appears as its bits,
    // 0x3F800000 for 1.0, and small integers in decimal.
    EXPECT_EQ(IrDump::Format(operations),
              "%0 = Load Input 23, -1\n"
              "%1 = Add.FP32 precise %0, 0x3F800000\n"
              "%2, _ = UnpackHalf2x16 index 1 c3[17]\n"
              "Call arg2, r4, p1, cc3, undef\n"
              "%0 = ImageLoad 259 format R32Uint flags 0x8 set 0 binding 5 index 3 %1\n"
              "BranchIfTrue L0, %1\n"
              "MarkLabel L0\n"
              "Comment \"note\"\n");
}

TEST(IrDump, BlocksAndPhis)
{
    IrArena arena;
    BasicBlock *entry = BasicBlock::New(0);
    BasicBlock *loop = BasicBlock::New(1);
    entry->SetNext(loop);
    // A block that branches to itself is its own predecessor, which is why the dump lists both 0
    // and 1.
    loop->SetBranch(loop);
    Operand *value = OperandHelper::Local();
    PhiNode *phi = PhiNode::New(value);
    // One source for each predecessor: 0 on entry, and the phi's own result when coming round the
    // loop.
    phi->AddSource(entry, OperandHelper::Const(0));
    phi->AddSource(loop, value);
    loop->Operations.AddLast(phi);
    // The entry has no predecessors, branch or operations, so its line carries only the next
    // block. Operations are indented below their block.
    EXPECT_EQ(IrDump::Format(std::vector<BasicBlock *>{entry, loop}), "block 0 next 1\n"
                                                                      "block 1 preds 0 1 branch 1\n"
                                                                      "  %0 = Phi b0:0 b1:%0\n");
}

} // namespace
