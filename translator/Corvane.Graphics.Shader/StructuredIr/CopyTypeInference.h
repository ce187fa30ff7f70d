// The type a local variable made by a copy or a select takes in the structured program: the
// type its readers expect.
#pragma once

#include <deque>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/StructuredIr/PointerMap.h"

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
    void Record(const IntermediateRepresentation::Operand *local, Answer answer);
    bool OnChain(const IntermediateRepresentation::Operand *local);

    // A chain up to this long is searched by a walk; a longer one gets an index.
    static constexpr size_t WalkedChain = 8;

    // The answers, by local; they lie in answerStore_, which keeps their places as it grows.
    PointerMap<IntermediateRepresentation::Operand, Answer> answers_;
    std::deque<Answer> answerStore_;
    // The chain of the search under way, and once it is longer than WalkedChain its locals.
    std::vector<const IntermediateRepresentation::Operand *> chain_;
    PointerMap<IntermediateRepresentation::Operand, const IntermediateRepresentation::Operand>
        onChain_;
    // The search under way passed over a copy into a local already on its chain.
    bool skippedChainLocal_ = false;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
