#include "Corvane.Graphics.Shader/StructuredIr/CopyTypeInference.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/StructuredIr/InstructionInfo.h"
#include "Corvane.Graphics.Shader/StructuredIr/OperandInfo.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using namespace IntermediateRepresentation;

AggregateType CopyTypeInference::TypeOf(const Operand *dest)
{
    const auto known = answers_.find(dest);
    if (known != answers_.end())
        return known->second.Type;
    const AggregateType type = Search(dest);
    answers_.emplace(dest, Answer{type, false});
    return type;
}

// A local that is settled ends the search with its answer. Each local a search passes first
// has no answer that is settled: the settled locals of earlier searches are the whole chains of
// those searches, so a chain that reaches one stays off the locals behind it, and its answer
// holds here too.
AggregateType CopyTypeInference::Search(const Operand *dest)
{
    chain_.assign(1, dest);
    onChain_.clear();
    onChain_.insert(dest);
    skippedChainLocal_ = false;
    const Operand *current = dest;
    AggregateType type;
    while (true) {
        const Step step = StepFrom(current);
        if (step.Next == nullptr) {
            type = step.Type;
            break;
        }
        const auto known = answers_.find(step.Next);
        if (known != answers_.end() && known->second.Settled) {
            type = known->second.Type;
            break;
        }
        chain_.push_back(step.Next);
        onChain_.insert(step.Next);
        current = step.Next;
    }
    if (!skippedChainLocal_)
        SettleChain(type);
    return type;
}

CopyTypeInference::Step CopyTypeInference::StepFrom(const Operand *current)
{
    for (INode *use : current->UsingNodes()) {
        const Operation *operation = use->AsOperation();
        if (operation == nullptr)
            continue;
        if (operation->Inst == Instruction::Copy) {
            const Operand *copied = operation->Dest();
            if (copied == nullptr)
                continue;
            if (copied->Type() != OperandType::LocalVariable)
                return {nullptr, OperandInfo::GetVarType(copied->Type())};
            if (!onChain_.contains(copied))
                return {copied, AggregateType::S32};
            skippedChainLocal_ = true;
            continue;
        }
        for (int index = 0; index < operation->SourcesCount(); index++) {
            if (operation->GetSource(index) == current)
                return {nullptr, InstructionInfo::GetSrcVarType(operation->Inst, index)};
        }
    }
    return {nullptr, AggregateType::S32};
}

void CopyTypeInference::SettleChain(AggregateType type)
{
    for (const Operand *local : chain_)
        answers_.insert_or_assign(local, Answer{type, true});
}

} // namespace Corvane::Graphics::Shader::StructuredIr
