/*
 * Renders IR nodes as text from the outside in: each Format overload makes a fresh dumper, Block
 * writes a header and then one line per node, Node joins the destinations, the head of the
 * operation and its operands, and Name spells a single operand. The two maps of the dumper are the
 * state shared along the way. They number locals and labels at first mention, so the order in
 * which the text is built decides the numbers.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"

#include <stdio.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/CommentNode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

using Decoders::RegisterType;

// One dumper serves the whole list, so a local assigned in one block keeps its number where
// another block reads it. The numbers start from 0 again with the next call.
std::string IrDump::Format(const std::vector<BasicBlock *> &blocks)
{
    IrDump dump;
    std::string text;
    for (const BasicBlock *block : blocks)
        text += dump.Block(block);
    return text;
}

std::string IrDump::Format(const std::vector<Operation *> &operations)
{
    IrDump dump;
    std::string text;
    for (const Operation *operation : operations)
        text += dump.Node(operation) + "\n";
    return text;
}

std::string IrDump::Block(const BasicBlock *block)
{
    std::string text = "block " + std::to_string(block->Index);
    if (!block->Predecessors().empty()) {
        text += " preds";
        for (const BasicBlock *predecessor : block->Predecessors())
            text += " " + std::to_string(predecessor->Index);
    }
    if (block->Next() != nullptr)
        text += " next " + std::to_string(block->Next()->Index);
    if (block->Branch() != nullptr)
        text += " branch " + std::to_string(block->Branch()->Index);
    text += "\n";
    for (const INode *node = block->Operations.First(); node != nullptr; node = node->NextNode())
        text += "  " + Node(node) + "\n";
    return text;
}

static std::string Hex(uint32_t value)
{
    // The prefix, at most eight digits and the terminator take 11 characters, so 16 are enough for
    // any uint32_t.
    char text[16];
    snprintf(text, sizeof text, "0x%X", value);
    return text;
}

static std::string TextureFields(const TextureOperation &texture)
{
    std::string text = " " + SamplerTypeExtensions::Name(texture.Type);
    if (texture.Format != TextureFormat::Unknown)
        text += " format " + TextureFormatExtensions::Name(texture.Format);
    if (texture.Flags != TextureFlags::None)
        text += " flags " + Hex(static_cast<uint32_t>(texture.Flags));
    text += " set " + std::to_string(texture.Set) + " binding " + std::to_string(texture.Binding);
    // One of the two being set is enough to print both, so set 0 with an unset binding gives
    // "sampler 0 -1".
    if (texture.SamplerSet != -1 || texture.SamplerBinding != -1)
        text += " sampler " + std::to_string(texture.SamplerSet) + " " +
                std::to_string(texture.SamplerBinding);
    return text;
}

static std::string OperationHead(const Operation &operation)
{
    std::string text = MemberNames::Of(operation.Inst);
    // MemberNames::Of drops the width bits, so they are tested here and appended: Add with the
    // FP32 bit gives Add.FP32.
    if ((operation.Inst & Instruction::FP32) != static_cast<Instruction>(0))
        text += ".FP32";
    if ((operation.Inst & Instruction::FP64) != static_cast<Instruction>(0))
        text += ".FP64";
    if (operation.StorageKind != StorageKind::None)
        text += " " + MemberNames::Of(operation.StorageKind);
    if (const TextureOperation *texture = operation.AsTextureOperation())
        text += TextureFields(*texture);
    if (operation.Index != 0)
        text += " index " + std::to_string(operation.Index);
    if (operation.ForcePrecise)
        text += " precise";
    if (const CommentNode *comment = operation.AsCommentNode())
        text += " \"" + comment->Comment() + "\"";
    return text;
}

std::string IrDump::Node(const INode *node)
{
    std::vector<const Operand *> dests;
    for (int index = 0; index < node->DestsCount(); index++)
        dests.push_back(node->GetDest(index));

    // A phi goes first because each source must be paired with the block it comes from. Its
    // destinations are named before its sources, so in a fresh dump the destination takes %0 and
    // the first new source %1.
    if (const PhiNode *phi = node->AsPhiNode()) {
        std::string text = (dests.empty() ? "" : Operands(dests) + " = ") + "Phi";
        for (int index = 0; index < phi->SourcesCount(); index++)
            text += " b" + std::to_string(phi->GetBlock(index)->Index) + ":" +
                    Name(phi->GetSource(index));
        return text;
    }

    // The label a branch or a mark writes reads better as its first operand.
    bool labelDest =
        dests.size() == 1 && dests[0] != nullptr && dests[0]->Type() == OperandType::Label;
    // A label destination moves to the front of the operands and the " = " part is dropped, so a
    // branch that writes a label and reads %5 comes out as BranchIfTrue L0, %5.
    std::vector<const Operand *> operands = labelDest ? dests : std::vector<const Operand *>{};
    for (int index = 0; index < node->SourcesCount(); index++)
        operands.push_back(node->GetSource(index));
    std::string text = labelDest || dests.empty() ? "" : Operands(dests) + " = ";
    // A node that is not a phi has to be an Operation, since the result of AsOperation is
    // dereferenced as it is.
    text += OperationHead(*node->AsOperation());
    if (!operands.empty())
        text += " " + Operands(operands);
    return text;
}

std::string IrDump::Operands(const std::vector<const Operand *> &operands)
{
    std::string text;
    for (const Operand *operand : operands)
        text += (text.empty() ? "" : ", ") + Name(operand);
    return text;
}

static std::string RegisterName(const Operand &operand)
{
    Decoders::Register reg = operand.GetRegister();
    // A type other than the two tested here gets the prefix cc.
    const char *prefix = reg.Type == RegisterType::GeneralPurpose ? "r"
                         : reg.Type == RegisterType::Predicate    ? "p"
                                                                  : "cc";
    return prefix + std::to_string(reg.Index);
}

static std::string ConstantName(int32_t value)
{
    // The test is on the signed value: -1 stays -1, -65537 becomes 0xFFFEFFFF, and the bits of
    // 1.0f show as 0x3F800000.
    if (value >= -65536 && value <= 65536)
        return std::to_string(value);
    return Hex(static_cast<uint32_t>(value));
}

std::string IrDump::Name(const Operand *operand)
{
    if (operand == nullptr)
        return "_";
    switch (operand->Type()) {
    case OperandType::Argument:
        return "arg" + std::to_string(operand->Value());
    case OperandType::Constant:
        return ConstantName(operand->Value());
    case OperandType::ConstantBuffer:
        return "c" + std::to_string(operand->GetCbufSlot()) + "[" +
               std::to_string(operand->GetCbufOffset()) + "]";
    case OperandType::Label:
        // try_emplace stores the current map size for a new operand and keeps the old number for a
        // known one: the first label gets 0, the second 1, and the first again 0. The key is the
        // address, so labels with equal values stay apart.
        return "L" + std::to_string(labels_.try_emplace(operand, labels_.size()).first->second);
    case OperandType::LocalVariable:
        return "%" + std::to_string(locals_.try_emplace(operand, locals_.size()).first->second);
    case OperandType::Register:
        return RegisterName(*operand);
    case OperandType::Undefined:
        return "undef";
    }
    // Reached for a type value outside the cases above, which then shows as its number.
    return "?" + std::to_string(static_cast<uint32_t>(operand->Type()));
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
