/*
 * Answers questions about operands, conditions and phi values by following assigning nodes and
 * block predecessors, and detaches operations that are no longer wanted. Operand equality is the
 * base: source comparison builds on it, condition comparison on that, and matching of block
 * conditions lets FindLastOperation choose a phi value. Only DeleteNode changes the
 * representation.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

static bool IsConstant(const Operand *operand, int32_t value)
{
    return operand != nullptr && operand->Type() == OperandType::Constant &&
           operand->Value() == value;
}

// Null for a null operand, for one without an assigning node and for one assigned by an ordinary
// operation.
static PhiNode *AssigningPhi(const Operand *operand)
{
    return operand != nullptr && operand->AssigningNode() != nullptr
               ? operand->AssigningNode()->AsPhiNode()
               : nullptr;
}

bool Utils::IsInputLoad(const INode *node)
{
    const Operation *operation = node != nullptr ? node->AsOperation() : nullptr;
    return operation != nullptr && operation->Inst == Instruction::Load &&
           operation->StorageKind == StorageKind::Input;
}

bool Utils::IsInputLoad(const INode *node, IoVariable variable, int component)
{
    // The count is checked first, as GetSource throws for a missing index; a load with further
    // sources does not match.
    return IsInputLoad(node) && node->SourcesCount() == 2 &&
           IsConstant(node->GetSource(0), static_cast<int32_t>(variable)) &&
           IsConstant(node->GetSource(1), component);
}

bool Utils::IsSameOperand(const Operand *a, const Operand *b)
{
    // Two nulls are the same operand; a null and an operand are not.
    if (a == nullptr || b == nullptr)
        return a == b;
    if (a->Type() != b->Type() || a->Value() != b->Value())
        return false;
    // Constants and constant buffer words may be separate objects for one value, so equal type and
    // value suffice. The other types need the same object.
    return a == b || a->Type() == OperandType::Constant || a->Type() == OperandType::ConstantBuffer;
}

bool Utils::AreAllSourcesEqual(const Operation *a, const Operation *b)
{
    if (a->SourcesCount() != b->SourcesCount())
        return false;
    for (int index = 0; index < a->SourcesCount(); index++) {
        if (!IsSameOperand(a->GetSource(index), b->GetSource(index)))
            return false;
    }
    return true;
}

bool Utils::AreAllSourcesTheSameOperand(const INode *node)
{
    for (int index = 1; index < node->SourcesCount(); index++) {
        if (!IsSameOperand(node->GetSource(0), node->GetSource(index)))
            return false;
    }
    return true;
}

Operation *Utils::FindBranchSource(const BasicBlock *block)
{
    for (BasicBlock *predecessor : block->Predecessors()) {
        INode *last = predecessor->GetLastOp();
        Operation *operation = last != nullptr ? last->AsOperation() : nullptr;
        // Next must be block, so a predecessor that reaches block only by its taken branch is
        // passed over.
        if (operation == nullptr || predecessor->Next() != block)
            continue;
        if (operation->Inst == Instruction::BranchIfFalse ||
            operation->Inst == Instruction::BranchIfTrue)
            return operation;
    }
    return nullptr;
}

// Looks one assignment deep: the sources of the two operations must be the same operands, and are
// not themselves traced back to their assignments.
bool Utils::IsSameCondition(const Operand *a, const Operand *b)
{
    if (IsSameOperand(a, b))
        return true;
    const INode *assignA = a != nullptr ? a->AssigningNode() : nullptr;
    const INode *assignB = b != nullptr ? b->AssigningNode() : nullptr;
    const Operation *opA = assignA != nullptr ? assignA->AsOperation() : nullptr;
    const Operation *opB = assignB != nullptr ? assignB->AsOperation() : nullptr;
    return opA != nullptr && opB != nullptr && opA->Inst == opB->Inst &&
           AreAllSourcesEqual(opA, opB);
}

// The instructions must agree, because falling through BranchIfTrue and BranchIfFalse on one
// condition implies opposite values. The source counts are tested before GetSource(0), which would
// throw on an empty list.
bool Utils::BlockConditionsMatch(const BasicBlock *a, const BasicBlock *b)
{
    const Operation *branchA = FindBranchSource(a);
    const Operation *branchB = FindBranchSource(b);
    return branchA != nullptr && branchB != nullptr && branchA->Inst == branchB->Inst &&
           branchA->SourcesCount() > 0 && branchB->SourcesCount() > 0 &&
           IsSameCondition(branchA->GetSource(0), branchB->GetSource(0));
}

// Sources are tried from last to first, and the first match is returned at once. The nested call
// passes false for recurse, so at most two phis are examined; getting its own argument back means
// that it found nothing.
Operand *Utils::FindLastOperation(Operand *source, const BasicBlock *block, bool recurse)
{
    const PhiNode *phi = AssigningPhi(source);
    if (phi == nullptr)
        return source;

    int undefinedCount = 0;
    for (int index = phi->SourcesCount() - 1; index >= 0; index--) {
        Operand *value = phi->GetSource(index);
        if (BlockConditionsMatch(block, phi->GetBlock(index)))
            return value;
        if (recurse && AssigningPhi(value) != nullptr) {
            Operand *inner = FindLastOperation(value, block, false);
            if (inner != value)
                return inner;
        } else if (value != nullptr && value->Type() == OperandType::Undefined) {
            undefinedCount++;
        }
    }
    // Exactly one source must be left over: of 3 sources, 2 must be undefined. A phi with a single
    // source passes with a count of 0, while one without sources compares 0 with -1 and returns
    // source.
    if (undefinedCount != phi->SourcesCount() - 1)
        return source;
    for (int index = phi->SourcesCount() - 1; index >= 0; index--) {
        Operand *value = phi->GetSource(index);
        if (value != nullptr && value->Type() != OperandType::Undefined)
            return value;
    }
    return source;
}

// The sources are nulled through SetSource, not erased, so the indices hold still during the loop
// and each operand loses its reader record once its last slot is cleared. SetDest(nullptr) would
// not do for the destinations, as it calls Unassign on them.
void Utils::DeleteNode(Operation *operation)
{
    if (operation->List() != nullptr)
        operation->List()->Remove(operation);
    for (int index = 0; index < operation->SourcesCount(); index++)
        operation->SetSource(index, nullptr);
    operation->ClearDestsKeepingAssignments();
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
