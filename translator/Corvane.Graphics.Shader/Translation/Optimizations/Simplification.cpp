/*
 * Turns integer operations whose result is already one of their sources or a constant into copies,
 * and unlinks a block's branch when falling through leads to the same label.
 * Simplification::RunPass picks one test by instruction, and an operation that fails its test
 * stays as it was. The xor swap test also looks back through assigning nodes and rewrites the two
 * xors before the operation. BranchElimination compares a block's last operation with the first
 * one reached by falling through, clears only the graph edge, and reports this so that the caller
 * can remove the operation.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/Simplification.h"

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"

namespace Corvane::Graphics::Shader::Translation::Optimizations
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::InstructionExtensions;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;

void Simplification::RunPass(Operation *operation)
{
    switch (operation->Inst) {
    case Instruction::Add:
        TryEliminateBinaryOpCommutative(operation, 0);
        break;
    case Instruction::BitwiseAnd:
        TryEliminateBitwiseAnd(operation);
        break;
    case Instruction::BitwiseExclusiveOr:
        // The identity test runs only when no swap was found, because a found swap has already
        // made the operation a Copy with a single source.
        if (!TryEliminateXorSwap(operation))
            TryEliminateBinaryOpCommutative(operation, 0);
        break;
    case Instruction::BitwiseOr:
        TryEliminateBitwiseOr(operation);
        break;
    case Instruction::CompareNotEqual:
        TryEliminateCompareNotEqual(operation);
        break;
    case Instruction::ConditionalSelect:
        TryEliminateConditionalSelect(operation);
        break;
    // Only the divisor is tested: x / 1 is x, but 1 / x is not.
    case Instruction::Divide:
        TryEliminateRightIdentity(operation, 1);
        break;
    case Instruction::Multiply:
        TryEliminateBinaryOpCommutative(operation, 1);
        break;
    case Instruction::ShiftLeft:
    case Instruction::ShiftRightS32:
    case Instruction::ShiftRightU32:
    // As with the shifts, only a zero on the right is an identity: x - 0 is x, while 0 - x is -x.
    case Instruction::Subtract:
        TryEliminateRightIdentity(operation, 0);
        break;
    default:
        break;
    }
}

void Simplification::TryEliminateBitwiseAnd(Operation *operation)
{
    Operand *x = operation->GetSource(0);
    Operand *y = operation->GetSource(1);
    // -1 has all 32 bits set, so it leaves the other source unchanged, while a 0 on either side
    // clears every bit whatever the other source holds.
    if (IsConstEqual(x, -1))
        operation->TurnInto(Instruction::Copy, y);
    else if (IsConstEqual(y, -1))
        operation->TurnInto(Instruction::Copy, x);
    else if (IsConstEqual(x, 0) || IsConstEqual(y, 0))
        operation->TurnInto(Instruction::Copy, OperandHelper::Const(0));
}

void Simplification::TryEliminateBitwiseOr(Operation *operation)
{
    Operand *x = operation->GetSource(0);
    Operand *y = operation->GetSource(1);
    // The mirror of the And case: 0 is the identity here and -1 is the value that absorbs the
    // other source.
    if (IsConstEqual(x, 0))
        operation->TurnInto(Instruction::Copy, y);
    else if (IsConstEqual(y, 0))
        operation->TurnInto(Instruction::Copy, x);
    else if (IsConstEqual(x, -1) || IsConstEqual(y, -1))
        operation->TurnInto(Instruction::Copy, OperandHelper::Const(-1));
}

bool Simplification::TryEliminateXorSwap(Operation *operation)
{
    Operand *t = operation->GetSource(0);
    Operation *first = AssigningOperation(t);
    Operation *second = AssigningOperation(operation->GetSource(1));
    if (first == nullptr || second == nullptr || first == second ||
        first->Inst != Instruction::BitwiseExclusiveOr ||
        second->Inst != Instruction::BitwiseExclusiveOr)
        return false;
    // The second xor must undo the first with the same b operand, in this source order; a swap
    // written with its sources exchanged is not matched.
    if (second->GetSource(0) != t || second->GetSource(1) != first->GetSource(1))
        return false;
    // The rewrite changes the value t holds, so t may have no readers beyond the second xor and
    // this operation. With a = 5 and b = 3, t goes from 6 to 3, which another reader would notice;
    // u stays 5 and v stays 3.
    if (t->UsingNodes().size() != 2)
        return false;

    // Both operands are fetched before the first TurnInto, which replaces the sources they are
    // read from.
    Operand *a = first->GetSource(0);
    Operand *b = first->GetSource(1);
    first->TurnInto(Instruction::Copy, b);
    second->TurnInto(Instruction::Copy, a);
    operation->TurnInto(Instruction::Copy, first->Dest());
    return true;
}

void Simplification::TryEliminateBinaryOpCommutative(Operation *operation, int32_t c)
{
    Operand *x = operation->GetSource(0);
    Operand *y = operation->GetSource(1);
    if (IsConstEqual(x, c))
        operation->TurnInto(Instruction::Copy, y);
    else if (IsConstEqual(y, c))
        operation->TurnInto(Instruction::Copy, x);
}

void Simplification::TryEliminateCompareNotEqual(Operation *operation)
{
    Operand *a = operation->GetSource(0);
    Operand *b = operation->GetSource(1);
    // Brings a constant on the left over to the right, so that 0 != a is handled like a != 0.
    if (a->Type() == OperandType::Constant)
        std::swap(a, b);
    if (!IsConstEqual(b, 0))
        return;
    // A comparison already yields a truth value, so testing it against 0 gives the same value
    // back. For any other a, such as 5, the result of a != 0 differs from a, and the operation
    // must stay.
    const Operation *assigner = AssigningOperation(a);
    if (assigner != nullptr && InstructionExtensions::IsComparison(assigner->Inst))
        operation->TurnInto(Instruction::Copy, a);
}

void Simplification::TryEliminateConditionalSelect(Operation *operation)
{
    Operand *condition = operation->GetSource(0);
    if (condition->Type() != OperandType::Constant)
        return;
    // Any non-zero condition selects source 1, so -1 and 1 act alike; 0 selects source 2.
    operation->TurnInto(Instruction::Copy, operation->GetSource(condition->Value() != 0 ? 1 : 2));
}

void Simplification::TryEliminateRightIdentity(Operation *operation, int32_t c)
{
    if (IsConstEqual(operation->GetSource(1), c))
        operation->TurnInto(Instruction::Copy, operation->GetSource(0));
}

bool Simplification::IsConstEqual(const Operand *operand, int32_t c)
{
    return operand != nullptr && operand->Type() == OperandType::Constant && operand->Value() == c;
}

Simplification::Operation *Simplification::AssigningOperation(const Operand *operand)
{
    if (operand == nullptr || operand->AssigningNode() == nullptr)
        return nullptr;
    return operand->AssigningNode()->AsOperation();
}

bool BranchElimination::RunPass(BasicBlock *block)
{
    if (block->Branch() == nullptr)
        return false;
    const Operation *current =
        block->GetLastOp() != nullptr ? block->GetLastOp()->AsOperation() : nullptr;
    if (current == nullptr || !IsRedundantBranch(current, Next(block)))
        return false;
    // Clearing the edge must go together with the caller's removal of the last operation, or the
    // graph and the code would disagree about where the block leads.
    block->SetBranch(nullptr);
    return true;
}

bool BranchElimination::IsRedundantBranch(const Operation *current, const BasicBlock *next)
{
    if (next == nullptr)
        return false;
    // First() can be used without a test because Next returns only blocks that have nodes.
    const Operation *branch = next->Operations.First()->AsOperation();
    // The current branch may be conditional: taken or not, control ends at the same label. The
    // null test keeps two operations without a destination from counting as equal.
    return branch != nullptr && branch->Inst == Instruction::Branch && current->Dest() != nullptr &&
           current->Dest() == branch->Dest();
}

BranchElimination::BasicBlock *BranchElimination::Next(const BasicBlock *block)
{
    BasicBlock *next = block->Next();
    while (next != nullptr && next->Operations.Empty()) {
        // A branch edge needs an operation to carry it, so an empty block with one means the graph
        // is inconsistent. Skipping it would follow only the fall-through and ignore the other
        // path.
        if (next->Branch() != nullptr)
            throw InvalidOperationException(
                "Found a bogus empty block that \"ends with a branch\".");
        next = next->Next();
    }
    return next;
}

} // namespace Corvane::Graphics::Shader::Translation::Optimizations
