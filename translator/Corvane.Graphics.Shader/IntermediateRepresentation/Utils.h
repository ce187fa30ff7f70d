// Small queries of the intermediate representation shared by the optimiser and the transform
// passes, and the removal of an operation.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

class Utils
{
  public:
    Utils() = delete;

    // node is a Load from Input storage.
    static bool IsInputLoad(const INode *node);
    // node is a Load from Input storage of exactly the constants variable and component.
    static bool IsInputLoad(const INode *node, IoVariable variable, int component);
    // a and b have one type and value, and are one object or two constants or two constant
    // buffer words; two distinct local variables are never the same.
    static bool IsSameOperand(const Operand *a, const Operand *b);
    // a and b have as many sources, pairwise the same operand.
    static bool AreAllSourcesEqual(const Operation *a, const Operation *b);
    // node has fewer than two sources, or all are the same operand as source 0.
    static bool AreAllSourcesTheSameOperand(const INode *node);
    // The conditional branch ending a predecessor of block that falls through into block when
    // it is not taken; the predecessors are tried in order, empty ones skipped. Null when none.
    static Operation *FindBranchSource(const BasicBlock *block);
    // a and b are the same operand, or are assigned by operations of one instruction whose
    // sources are all equal.
    static bool IsSameCondition(const Operand *a, const Operand *b);
    // a and b are both entered by not taking the same kind of branch on the same condition.
    static bool BlockConditionsMatch(const BasicBlock *a, const BasicBlock *b);
    // For a source assigned by a phi node, the one incoming value that matters in block: the
    // value from a block entered under the same condition as block, or the only defined value
    // among otherwise undefined ones; recurse looks one phi deeper. Otherwise source itself.
    static Operand *FindLastOperation(Operand *source, const BasicBlock *block, bool recurse);
    // Takes operation out of its block, drops it from the readers of its sources (which become
    // null) and clears its destinations, which keep the assigning node they record: a
    // replacement has taken them over.
    static void DeleteNode(Operation *operation);
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
