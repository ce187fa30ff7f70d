// The type a local variable made by a copy or a select takes in the structured program: the
// type its readers expect.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// The readers of a local are searched in the order they began to read it; a copy into another
// local carries the search on from that local, so chains of copies (the ones that replace phi
// nodes) are followed to the first reader that tells a type.
//
// Every answer is remembered per local. A search that never met a copy into a local already on
// its chain answers the same for every local on the chain, so each of them is remembered as
// settled, and later searches that reach one of them stop there: the chains of a function are
// walked once, not once per copy. The IR must not change between two calls of TypeOf on the
// same object; make one per function.
class CopyTypeInference
{
  public:
    // The type the readers of dest expect, S32 when no reader tells.
    IntermediateRepresentation::AggregateType
    TypeOf(const IntermediateRepresentation::Operand *dest);

  private:
    struct Answer {
        IntermediateRepresentation::AggregateType Type;
        // The search from any local on the answer's chain comes to the same answer.
        bool Settled;
    };

    // What the search from the chain's last local does next: it stops with a type, or it
    // follows a copy into next.
    struct Step {
        const IntermediateRepresentation::Operand *Next;
        IntermediateRepresentation::AggregateType Type;
    };

    IntermediateRepresentation::AggregateType
    Search(const IntermediateRepresentation::Operand *dest);
    Step StepFrom(const IntermediateRepresentation::Operand *current);
    void SettleChain(IntermediateRepresentation::AggregateType type);

    std::unordered_map<const IntermediateRepresentation::Operand *, Answer> answers_;
    // The chain of the search under way and its locals.
    std::vector<const IntermediateRepresentation::Operand *> chain_;
    std::unordered_set<const IntermediateRepresentation::Operand *> onChain_;
    // The search under way passed over a copy into a local already on its chain.
    bool skippedChainLocal_ = false;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
