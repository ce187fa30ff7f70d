// One operation of the intermediate representation: an instruction code with its destinations
// and sources.
#pragma once

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandList.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/StorageKind.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class CommentNode;
class TextureOperation;

// Destination and source arrays may hold null entries (a call's empty result slot, the sources
// of a deleted operation). Every local-variable destination records the operation as its
// assigning node and every local-variable source records it among its readers, from the
// constructor on and across every change made through the methods below. A local read by two
// sources of one operation lists the operation once, and keeps it until neither reads it.
//
// Operations are made by the New factories in the current IrArena.
class Operation : public INode
{
  public:
    // The destinations and sources, taken from braced lists or vectors.
    using Dests = OperandList<1>;
    using Sources = OperandList<4>;

    // An operation with those sources, no destination and instruction 0; the caller sets the
    // instruction.
    explicit Operation(Sources sources);
    Operation(Instruction inst, int32_t index, Dests dests, Sources sources);
    // One destination, or none when dest is null.
    Operation(Instruction inst, Operand *dest, Sources sources);
    Operation(Instruction inst, IntermediateRepresentation::StorageKind storageKind, Operand *dest,
              Sources sources);

    static Operation *New(Sources sources);
    static Operation *New(Instruction inst, int32_t index, Dests dests, Sources sources);
    static Operation *New(Instruction inst, Operand *dest, Sources sources);
    static Operation *New(Instruction inst, IntermediateRepresentation::StorageKind storageKind,
                          Operand *dest, Sources sources);

    Operation *AsOperation() override { return this; }
    const Operation *AsOperation() const override { return this; }
    virtual TextureOperation *AsTextureOperation() { return nullptr; }
    virtual const TextureOperation *AsTextureOperation() const { return nullptr; }
    virtual CommentNode *AsCommentNode() { return nullptr; }
    virtual const CommentNode *AsCommentNode() const { return nullptr; }

    int DestsCount() const override { return static_cast<int>(dests_.size()); }
    int SourcesCount() const override { return static_cast<int>(sources_.size()); }
    Operand *GetDest(int index) const override;
    Operand *GetSource(int index) const override;
    void SetSource(int index, Operand *source) override;
    void SetDest(int index, Operand *dest);

    // The first destination, or null.
    Operand *Dest() const { return dests_.empty() ? nullptr : dests_[0]; }
    // Makes dest the only destination (none when null).
    void SetDest(Operand *dest);

    void AppendDests(const std::vector<Operand *> &dests);
    void AppendSources(const std::vector<Operand *> &sources);
    // Puts source at index (0 to SourcesCount), moving the later sources one place on.
    void InsertSource(int index, Operand *source);
    void RemoveSource(int index);
    // Drops every destination without touching the assigning node the destinations record;
    // for removing an operation whose results another node took over.
    void ClearDestsKeepingAssignments() { dests_.clear(); }

    // Makes this an operation of inst reading source alone.
    void TurnInto(Instruction inst, Operand *source);
    // The single-precision form of a double-precision operation: the FP64 flag becomes FP32,
    // the conversions between the widths become Copy, and the conversions from and to FP64
    // take FP32 instead. Other operations stay as they are.
    void TurnDoubleIntoFloat();

    Instruction Inst;
    IntermediateRepresentation::StorageKind StorageKind =
        IntermediateRepresentation::StorageKind::None;
    // The result or member an operation addresses: the component of packs, unpacks and
    // ballots, the component mask of texture operations.
    int32_t Index = 0;
    bool ForcePrecise = false;

  private:
    void LinkAll();

    Dests dests_;
    Sources sources_;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
