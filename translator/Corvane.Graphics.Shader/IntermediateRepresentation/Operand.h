// A value an operation reads or writes: a constant, a constant buffer word, a guest register, a
// local variable, a label, a function argument or the undefined value.
#pragma once

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Register.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/InlineVector.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandType.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class INode;

// What Value holds depends on the type: the bits of a Constant; slot << 27 | word offset of a
// ConstantBuffer word; register type << 24 | index of a Register; the index of an Argument; 0
// for a new local variable.
//
// Local variables keep their def-use links: the node that assigns them and the nodes that read
// them. The nodes keep these links right themselves when their operands change; no other code
// needs to touch them. Operands of the other types have no links.
//
// Operands are made by OperandHelper in the current IrArena.
class Operand
{
  public:
    static constexpr int CbufSlotShift = 27;
    static constexpr int32_t CbufOffsetMask = (1 << CbufSlotShift) - 1;
    static constexpr int RegisterTypeShift = 24;
    static constexpr int32_t RegisterIndexMask = (1 << RegisterTypeShift) - 1;

    Operand(OperandType type, int32_t value) : type_(type), value_(value) {}

    // A new operand of type with value, owned by the current IrArena.
    static Operand *New(OperandType type, int32_t value);

    OperandType Type() const { return type_; }
    int32_t Value() const { return value_; }

    // The register of a Register operand: index = Value & 0xFFFFFF, type = Value >> 24.
    Decoders::Register GetRegister() const;
    // The slot and word offset of a ConstantBuffer operand.
    int GetCbufSlot() const;
    int GetCbufOffset() const;

    // The node that assigns a local variable, or null.
    INode *AssigningNode() const { return assigningNode_; }
    void SetAssigningNode(INode *node) { assigningNode_ = node; }
    // The readers of a local: most locals have one or two, kept inside the operand.
    using Users = InlineVector<INode *, 2>;

    // The nodes that read a local variable, each once, in the order they began to read it.
    const Users &UsingNodes() const { return usingNodes_; }
    // Adds node, which begins to read the local, at the end of the readers; it must not be
    // among them (the nodes see to that from their own sources, so that adding takes constant
    // time however many readers a local has).
    void AddUse(INode *node);
    // Takes node out of the readers.
    void RemoveUse(INode *node);

  private:
    OperandType type_;
    int32_t value_;
    INode *assigningNode_ = nullptr;
    Users usingNodes_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
