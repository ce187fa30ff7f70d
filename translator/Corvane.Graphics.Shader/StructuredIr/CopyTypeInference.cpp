#include "Corvane.Graphics.Shader/StructuredIr/CopyTypeInference.h"

#include <algorithm>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/StructuredIr/InstructionInfo.h"
#include "Corvane.Graphics.Shader/StructuredIr/OperandInfo.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using namespace IntermediateRepresentation;

AggregateType CopyTypeInference::TypeOf(const Operand *dest)
{
    if (const Answer *known = answers_.Find(dest))
        return known->Type;
    const AggregateType type = Search(dest);
    if (answers_.Find(dest) == nullptr)
        Record(dest, {type, false});
    return type;
}

// A local that is settled ends the search with its answer. Each local a search passes first
// has no answer that is settled: the settled locals of earlier searches are the whole chains of
// those searches, so a chain that reaches one stays off the locals behind it, and its answer
// holds here too.
AggregateType CopyTypeInference::Search(const Operand *dest)
{
    chain_.assign(1, dest);
    onChain_.Clear();
    skippedChainLocal_ = false;
    const Operand *current = dest;
    AggregateType type;
    while (true) {
        const Step step = StepFrom(current);
        if (step.Next == nullptr) {
            type = step.Type;
            break;
        }
        const Answer *known = answers_.Find(step.Next);
        if (known != nullptr && known->Settled) {
            type = known->Type;
            break;
        }
        chain_.push_back(step.Next);
        if (chain_.size() > WalkedChain + 1)
            onChain_.Add(step.Next, step.Next);
        else if (chain_.size() == WalkedChain + 1)
            for (const Operand *local : chain_)
                onChain_.Add(local, local);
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
            if (!OnChain(copied))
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
        Record(local, {type, true});
}

// Records answer for local, in place of the one it had.
void CopyTypeInference::Record(const Operand *local, Answer answer)
{
    if (Answer *known = answers_.Find(local)) {
        *known = answer;
        return;
    }
    answerStore_.push_back(answer);
    answers_.Add(local, &answerStore_.back());
}

bool CopyTypeInference::OnChain(const Operand *local)
{
    if (chain_.size() > WalkedChain)
        return onChain_.Contains(local);
    return std::find(chain_.begin(), chain_.end(), local) != chain_.end();
}

} // namespace Corvane::Graphics::Shader::StructuredIr
