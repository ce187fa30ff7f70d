#include "Corvane.Graphics.Shader/StructuredIr/AstOptimizer.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlockVisitor.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/InstructionInfo.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramContext.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::StorageKind;

namespace
{

bool HasSideEffects(IAstNode *node)
{
    AstOperation *operation = node != nullptr ? node->AsOperation() : nullptr;
    if (operation == nullptr)
        return false;
    const Instruction inst = operation->Inst & Instruction::Mask;
    return (inst >= Instruction::AtomicAdd && inst <= Instruction::AtomicXor) ||
           inst == Instruction::Call || inst == Instruction::ImageAtomic;
}

// Storage that the shader itself may write between a read and a later use of its value.
bool IsWritableStorage(StorageKind kind)
{
    return kind != StorageKind::None && kind != StorageKind::Input &&
           kind != StorageKind::InputPerPatch && kind != StorageKind::ConstantBuffer;
}

// Folding stops short of expressions this deep, so that the code generators, which walk an
// expression by recursion, stay within their stack whatever the guest code chains.
constexpr int MaxFoldedDepth = 256;
// No folded expression may nest deeper than this: an expression that grew past MaxFoldedDepth
// by later folds into it (a use that stands before its definition) fails the translation.
constexpr int MaxExpressionDepth = 1024;

// What folding an expression into its users would bring.
struct ExpressionFacts {
    // Its value may differ at a later point of the function: it reads a local assigned more
    // than once (the phi and goto temporaries) or memory that the shader writes.
    bool MayChangeLater = false;
    // It nests deeper than the depth it was examined against.
    bool TooDeep = false;
};

// The nodes of an expression still to examine, with their depths: one stack serves every
// examination of a function, which keeps the walk of each assignment free of allocations.
using ExaminationStack = std::vector<std::pair<IAstNode *, int>>;

// The facts of node's expression, walked on pending (left empty), down to maxDepth levels.
ExpressionFacts Examine(IAstNode *node, int maxDepth, ExaminationStack &pending)
{
    ExpressionFacts facts;
    pending.assign(1, {node, 1});
    while (!pending.empty() && !facts.MayChangeLater) {
        TranslationBudget::Step();
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (current == nullptr)
            continue;
        if (depth > maxDepth) {
            facts.TooDeep = true;
            break;
        }
        if (AstOperand *operand = current->AsOperand()) {
            facts.MayChangeLater =
                operand->Type == OperandType::LocalVariable && operand->Defs.Count() > 1;
            continue;
        }
        AstOperation *operation = current->AsOperation();
        if (operation == nullptr)
            continue;
        if (operation->Inst == Instruction::ImageLoad ||
            (operation->Inst == Instruction::Load && IsWritableStorage(operation->StorageKind))) {
            facts.MayChangeLater = true;
            continue;
        }
        for (int index = 0; index < operation->SourcesCount(); index++)
            pending.emplace_back(operation->GetSource(index), depth + 1);
    }
    pending.clear();
    return facts;
}

bool IsWorthPropagating(IAstNode *source)
{
    AstOperation *operation = source->AsOperation();
    if (operation == nullptr)
        return false;
    if (operation->Inst == Instruction::Copy)
        return true;
    return InstructionInfo::IsUnary(operation->Inst) && operation->SourcesCount() > 0 &&
           operation->GetSource(0) != nullptr && operation->GetSource(0)->AsOperand() != nullptr;
}

bool IsUsedByCall(const AstOperand &variable)
{
    for (IAstNode *user : variable.Uses) {
        AstOperation *operation = user->AsOperation();
        if (operation != nullptr && operation->Inst == Instruction::Call)
            return true;
    }
    return false;
}

// Replaces variable by source in every node that reads it; all of them share source.
void PropagateExpression(AstOperand *variable, IAstNode *source)
{
    // The readers change while they are rewritten; walk a copy.
    IntermediateRepresentation::InlineVector<IAstNode *, 4> users;
    for (IAstNode *user : variable->Uses)
        users.push_back(user);
    for (IAstNode *user : users) {
        if (AstBlock *block = user->AsBlock()) {
            if (block->Condition() == variable)
                block->SetCondition(source);
        } else if (AstOperation *operation = user->AsOperation()) {
            for (int index = 0; index < operation->SourcesCount(); index++) {
                if (operation->GetSource(index) == variable)
                    operation->SetSource(index, source);
            }
        } else if (AstAssignment *assignment = user->AsAssignment()) {
            if (assignment->Source() == variable)
                assignment->SetSource(source);
        }
    }
}

void OptimizeAssignment(StructuredFunction &function, AstAssignment *assignment,
                        ExaminationStack &pending)
{
    AstOperand *variable = assignment->Destination()->AsOperand();
    if (variable == nullptr)
        return;
    IAstNode *source = assignment->Source();
    const bool sideEffects = HasSideEffects(source);
    if (!sideEffects && variable->Defs.Count() == 1 && !IsUsedByCall(*variable) &&
        (variable->Uses.Count() == 1 || IsWorthPropagating(source))) {
        const ExpressionFacts facts = Examine(source, MaxFoldedDepth, pending);
        if (!facts.MayChangeLater && !facts.TooDeep)
            PropagateExpression(variable, source);
    }
    if (variable->Type == OperandType::LocalVariable && !sideEffects && variable->Uses.Empty()) {
        assignment->Parent()->Remove(assignment);
        function.Locals.Remove(variable);
    }
}

// An empty If goes, and the Else after it becomes an If on the inverted condition; an empty
// Else goes. Loops stay, since their condition still runs.
void RemoveEmptyBlock(AstBlock *block)
{
    if (block->Type() == AstBlockType::If) {
        IAstNode *next = block->Next();
        if (next != nullptr && next->AsBlock() != nullptr &&
            next->AsBlock()->Type() == AstBlockType::Else)
            next->AsBlock()->TurnIntoIf(AstHelper::InverseCond(block->Condition()));
        block->SetCondition(nullptr);
        block->Parent()->Remove(block);
    } else if (block->Type() == AstBlockType::Else) {
        block->Parent()->Remove(block);
    }
}

void RemoveEmptyBlocks(AstBlock *mainBlock)
{
    std::deque<AstBlock *> queue{mainBlock};
    while (!queue.empty()) {
        AstBlock *block = queue.front();
        queue.pop_front();
        for (IAstNode *child : *block) {
            if (AstBlock *childBlock = child->AsBlock())
                queue.push_back(childBlock);
        }
        if (block->Parent() != nullptr && block->Count() == 0)
            RemoveEmptyBlock(block);
    }
}

// LimitExceededException when an expression of the function nests deeper than
// MaxExpressionDepth.
void RequireShallowExpressions(StructuredFunction &function, ExaminationStack &pending)
{
    const auto check = [&pending](IAstNode *expression) {
        if (Examine(expression, MaxExpressionDepth, pending).TooDeep)
            throw LimitExceededException("An expression of the shader nests deeper than " +
                                         std::to_string(MaxExpressionDepth) + " levels.");
    };
    AstBlockVisitor visitor(function.MainBlock());
    visitor.BlockEntered.Add(
        [&](const BlockVisitationEventArgs &args) { check(args.Block->Condition()); });
    for (IAstNode *node : visitor.Visit()) {
        if (AstAssignment *assignment = node->AsAssignment())
            check(assignment->Source());
        else
            check(node);
    }
}

} // namespace

void AstOptimizer::Optimize(StructuredProgramContext &context)
{
    StructuredFunction &function = context.CurrentFunction();
    if (!context.DebugMode()) {
        ExaminationStack pending;
        AstBlockVisitor visitor(function.MainBlock());
        for (IAstNode *node : visitor.Visit()) {
            if (AstAssignment *assignment = node->AsAssignment())
                OptimizeAssignment(function, assignment, pending);
        }
        RequireShallowExpressions(function, pending);
    }
    RemoveEmptyBlocks(function.MainBlock());
}

} // namespace Corvane::Graphics::Shader::StructuredIr
