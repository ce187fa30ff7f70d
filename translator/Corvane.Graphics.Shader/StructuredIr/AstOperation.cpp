/*
 * Builds syntax-tree operations and keeps the operands' Uses and Defs in step with the source
 * array. Both constructors finish in LinkSources, which registers the node as reader of its inputs
 * and definer of its outputs; SetSource later moves a use from the old node to the new. The
 * folding in AstOptimizer finds the readers it rewrites through those uses.
 */
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IrArena;
using IntermediateRepresentation::StorageKind;

AstOperation::AstOperation(Instruction inst, IntermediateRepresentation::StorageKind storageKind,
                           bool forcePrecise, AstSources sources, int inputsCount)
    : Inst(inst), StorageKind(storageKind), ForcePrecise(forcePrecise), sources_(std::move(sources))
{
    LinkSources(inputsCount);
}

AstOperation::AstOperation(Instruction inst, AstSources sources)
    : Inst(inst), StorageKind(StorageKind::None), ForcePrecise(false), sources_(std::move(sources))
{
    // Counts sources_, which the initializer list has filled, because the sources parameter has
    // been moved from by now.
    LinkSources(SourcesCount());
}

void AstOperation::LinkSources(int inputsCount)
{
    // With five sources and an inputsCount of 3, entries 0 to 2 become uses and entries 3 and 4
    // defs.
    for (int index = 0; index < SourcesCount(); index++) {
        if (index < inputsCount)
            AstHelper::AddUse(sources_[index], this);
        else
            AstHelper::AddDef(sources_[index], this);
    }
}

AstOperation *AstOperation::New(Instruction inst,
                                IntermediateRepresentation::StorageKind storageKind,
                                bool forcePrecise, AstSources sources, int inputsCount)
{
    return IrArena::Current().Make<AstOperation>(inst, storageKind, forcePrecise,
                                                 std::move(sources), inputsCount);
}

AstOperation *AstOperation::New(Instruction inst, AstSources sources)
{
    return IrArena::Current().Make<AstOperation>(inst, std::move(sources));
}

IAstNode *AstOperation::GetSource(int index) const
{
    if (index < 0 || index >= SourcesCount())
        throw IndexOutOfRangeException(
            "The source index " + TranslatorException::Quote(std::to_string(index)) +
            " is outside the operation's " + std::to_string(SourcesCount()) + " sources.");
    return sources_[index];
}

void AstOperation::SetSource(int index, IAstNode *source)
{
    // GetSource checks the bounds, so a bad index throws before the array or a use list changes.
    IAstNode *old = GetSource(index);
    // Overwritten before the search below so that this entry no longer counts: with sources {x,
    // x}, replacing entry 0 keeps the use of x, and replacing entry 1 afterwards drops it.
    sources_[index] = source;
    // The operation reads an operand once however many entries hold it.
    if (std::find(sources_.begin(), sources_.end(), old) == sources_.end())
        AstHelper::RemoveUse(old, this);
    AstHelper::AddUse(source, this);
}

AggregateType AstOperation::GetVectorType(AggregateType scalarType) const
{
    // Only the number of set bits matters, not their positions: 0b1010 gives Vector2.
    // std::popcount takes unsigned types only, hence the cast.
    switch (std::popcount(static_cast<uint32_t>(Index))) {
    case 2:
        return scalarType | AggregateType::Vector2;
    case 3:
        return scalarType | AggregateType::Vector3;
    case 4:
        return scalarType | AggregateType::Vector4;
    default:
        return scalarType;
    }
}

} // namespace Corvane::Graphics::Shader::StructuredIr
