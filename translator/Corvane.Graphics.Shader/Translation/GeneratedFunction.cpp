/*
 * Appends the IR operations that generated helper functions have in common and turns a finished
 * operation list into a function. A caller fills one EmitterContext in program order, with
 * CompareAndSwapLoop writing its own label and back branch into it. Build comes last, since it
 * splits the operations the context holds at that moment.
 */
#include "Corvane.Graphics.Shader/Translation/GeneratedFunction.h"

#include <utility>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/ControlFlowGraph.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Translation
{

using IntermediateRepresentation::ControlFlowGraph;
using IntermediateRepresentation::Function;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::StorageKind;
using Insts = EmitterContextInsts;
using Operand = GeneratedFunction::Operand;

void GeneratedFunction::MarkLabel(EmitterContext &context, Operand *label)
{
    context.Add(Operation::New(Instruction::MarkLabel, label, {}));
}

void GeneratedFunction::Return(EmitterContext &context)
{
    context.Add(Operation::New(Instruction::Return, nullptr, {}));
}

Operand *GeneratedFunction::CompareAndSwapLoop(EmitterContext &context, StorageKind kind, int id,
                                               const std::vector<Operand *> &indices,
                                               const NewValue &newValue)
{
    // The label stands before the load, so each retry reads the word afresh.
    Operand *loop = OperandHelper::Label();
    MarkLabel(context, loop);

    std::vector<Operand *> address{OperandHelper::Const(id)};
    address.insert(address.end(), indices.begin(), indices.end());
    Operand *old = OperandHelper::Local();
    context.Add(Operation::New(Instruction::Load, kind, old, address));

    // The swap takes the address, then the expected value, then the replacement.
    std::vector<Operand *> swap = address;
    swap.push_back(old);
    // newValue runs once, while the IR is written; the operations it appends lie inside the loop
    // and are executed again on each retry.
    swap.push_back(newValue(old));
    Operand *replaced = OperandHelper::Local();
    context.Add(Operation::New(Instruction::AtomicCompareAndSwap, kind, replaced, swap));

    // The swap yields the word it found; if that differs from old, nothing was stored and the loop
    // starts over.
    Insts::BranchIfTrue(context, loop, Insts::ICompareNotEqual(context, replaced, old));
    return old;
}

Function GeneratedFunction::Build(const EmitterContext &context, std::string name,
                                  bool returnsValue, int inArgumentsCount, int outArgumentsCount)
{
    ControlFlowGraph graph = ControlFlowGraph::Create(context.Operations());
    return Function(graph.Blocks(), std::move(name), returnsValue, inArgumentsCount,
                    outArgumentsCount);
}

} // namespace Corvane::Graphics::Shader::Translation
