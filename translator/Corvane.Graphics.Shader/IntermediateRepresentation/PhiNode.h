// An SSA phi node: the value of one local variable chosen by the block control came from.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/InlineVector.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class BasicBlock;

// A phi takes at most one source per block. Phi nodes are made by New in the current IrArena
// and stand at the start of their block, before its operations.
class PhiNode : public INode
{
  public:
    struct PhiSource {
        BasicBlock *Block;
        Operand *Value;
    };

    // dest (a local variable, or null) records the phi as its assigning node.
    explicit PhiNode(Operand *dest);
    static PhiNode *New(Operand *dest);

    PhiNode *AsPhiNode() override { return this; }
    const PhiNode *AsPhiNode() const override { return this; }

    Operand *Dest() const { return dest_; }
    // 1, or 0 without a destination.
    int DestsCount() const override { return dest_ != nullptr ? 1 : 0; }
    int SourcesCount() const override { return static_cast<int>(sources_.size()); }
    // Index 0 only.
    Operand *GetDest(int index) const override;
    Operand *GetSource(int index) const override;
    void SetSource(int index, Operand *source) override;
    // The block the source at index comes from.
    BasicBlock *GetBlock(int index) const;

    // Appends (block, operand) unless block already has a source, in which case nothing
    // changes.
    void AddSource(BasicBlock *block, Operand *operand);

  private:
    void CheckSourceIndex(int index) const;
    bool IsRead(const Operand *operand) const;
    bool HasSourceFrom(const BasicBlock *block) const;

    Operand *dest_;
    // Most phis join two blocks; their sources lie inside the node. Adding a source scans the
    // others (for its value's reading), so finding its block by the same scan costs no more.
    InlineVector<PhiSource, 2> sources_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
