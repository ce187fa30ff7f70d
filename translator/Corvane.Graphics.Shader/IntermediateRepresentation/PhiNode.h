// An SSA phi node: the value of one local variable chosen by the block control came from.
#pragma once

#include <unordered_set>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"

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

    Operand *dest_;
    std::vector<PhiSource> sources_;
    std::unordered_set<const BasicBlock *> blocks_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
