/*
 * Builds IR by hand for tests. The four control-flow helpers append one operation each to the
 * context. GraphWithDominance then takes the context's operations and splits them into blocks, so
 * it is called once the code is complete; operations added later are not in its graph.
 */
#include "tests/translator/support/ir_test_support.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Dominance.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"

namespace Corvane::Graphics::Shader::Testing
{

using Decoders::RegisterType;
using IntermediateRepresentation::ControlFlowGraph;
using IntermediateRepresentation::Dominance;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::Operation;
using Translation::EmitterContext;

void MarkLabel(EmitterContext &context, Operand *label)
{
    context.Add(Operation::New(Instruction::MarkLabel, label, {}));
}

void Branch(EmitterContext &context, Operand *label)
{
    context.Add(Operation::New(Instruction::Branch, label, {}));
}

void Return(EmitterContext &context)
{
    context.Add(Operation::New(Instruction::Return, nullptr, {}));
}

void Discard(EmitterContext &context)
{
    context.Add(Operation::New(Instruction::Discard, nullptr, {}));
}

Operand *R(int index)
{
    // The register type is part of the operand, so R(0), P(0) and Flag(0) name three different
    // registers.
    return OperandHelper::Register(index, RegisterType::GeneralPurpose);
}

Operand *P(int index)
{
    return OperandHelper::Register(index, RegisterType::Predicate);
}

Operand *Flag(int index)
{
    return OperandHelper::Register(index, RegisterType::ConditionFlag);
}

ControlFlowGraph GraphWithDominance(const EmitterContext &context)
{
    ControlFlowGraph graph = ControlFlowGraph::Create(context.Operations());
    // The order matters: dominance frontiers are worked out from the dominators, so those must be
    // in the graph first.
    Dominance::FindDominators(graph);
    Dominance::FindDominanceFrontiers(graph.Blocks());
    return graph;
}

} // namespace Corvane::Graphics::Shader::Testing
