// An operation of the syntax tree: an instruction over source expressions.
#pragma once

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/InlineVector.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/StorageKind.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstNode.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// An operation's sources: most operations have up to four, which then lie inside the operation.
using AstSources = IntermediateRepresentation::InlineVector<IAstNode *, 4>;

// The source array holds the inputs first and then the outputs: the extra results of an
// instruction with several destinations, which the operation writes. The operation reads its
// inputs and defines its outputs in the operands' Uses and Defs.
class AstOperation : public AstNode
{
  public:
    // The first inputsCount entries of sources are inputs, the rest outputs.
    AstOperation(IntermediateRepresentation::Instruction inst,
                 IntermediateRepresentation::StorageKind storageKind, bool forcePrecise,
                 AstSources sources, int inputsCount);
    // An operation of no storage kind whose sources are all inputs.
    AstOperation(IntermediateRepresentation::Instruction inst, AstSources sources);

    static AstOperation *New(IntermediateRepresentation::Instruction inst,
                             IntermediateRepresentation::StorageKind storageKind, bool forcePrecise,
                             AstSources sources, int inputsCount);
    static AstOperation *New(IntermediateRepresentation::Instruction inst, AstSources sources);

    AstOperation *AsOperation() override { return this; }

    int SourcesCount() const { return static_cast<int>(sources_.size()); }
    // An index past the array raises IndexOutOfRangeException.
    IAstNode *GetSource(int index) const;
    // Replaces the entry at index; the old node stops being read (unless another entry still
    // holds it) and the new one is read from then on.
    void SetSource(int index, IAstNode *source);

    // scalarType widened to the vector of as many components as Index has bits set: 2, 3 or 4;
    // any other count leaves it scalar.
    IntermediateRepresentation::AggregateType
    GetVectorType(IntermediateRepresentation::AggregateType scalarType) const;

    // The instruction with its FP32/FP64 flags.
    IntermediateRepresentation::Instruction Inst;
    IntermediateRepresentation::StorageKind StorageKind;
    // The component mask of texture, image and vector operations, copied from the IR.
    int32_t Index = 0;
    bool ForcePrecise;

  private:
    // Reads the first inputsCount sources and defines the others.
    void LinkSources(int inputsCount);

    AstSources sources_;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
