// Helpers of the translator's IR tests: the control-flow operations that have no builder,
// register operands by name, and a function's graph with its dominators.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/ControlFlowGraph.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

namespace Corvane::Graphics::Shader::Testing
{

// Appends MarkLabel of label, an unconditional Branch to it, a Return without value, a
// Discard.
void MarkLabel(Translation::EmitterContext &context, IntermediateRepresentation::Operand *label);
void Branch(Translation::EmitterContext &context, IntermediateRepresentation::Operand *label);
void Return(Translation::EmitterContext &context);
void Discard(Translation::EmitterContext &context);

// General-purpose register index, predicate index, condition flag index.
IntermediateRepresentation::Operand *R(int index);
IntermediateRepresentation::Operand *P(int index);
IntermediateRepresentation::Operand *Flag(int index);

// The graph of the context's operations, with dominators and dominance frontiers found.
IntermediateRepresentation::ControlFlowGraph
GraphWithDominance(const Translation::EmitterContext &context);

} // namespace Corvane::Graphics::Shader::Testing
