/*
 * Keeps a block's children in a doubly linked list whose links live in the nodes themselves, so
 * adding and removing allocate nothing. The add methods check first and then share Link, so a
 * refused node leaves the list untouched. A node's parent pointer is what marks it as taken, so
 * moving a node means Remove from its block, then an add. Conditions are replaced through
 * SetCondition, which keeps the use links right.
 */
#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IrArena;

AstBlock::AstBlock(AstBlockType type, IAstNode *condition) : type_(type)
{
    SetCondition(condition);
}

AstBlock *AstBlock::New(AstBlockType type, IAstNode *condition)
{
    return IrArena::Current().Make<AstBlock>(type, condition);
}

void AstBlock::SetCondition(IAstNode *condition)
{
    AstHelper::RemoveUse(condition_, this);
    condition_ = condition;
    AstHelper::AddUse(condition, this);
}

void AstBlock::AndCondition(IAstNode *condition)
{
    // The old condition becomes the left operand, and the block then reads the new operation in
    // its place.
    SetCondition(AstOperation::New(Instruction::LogicalAnd, {condition_, condition}));
}

void AstBlock::OrCondition(IAstNode *condition)
{
    SetCondition(AstOperation::New(Instruction::LogicalOr, {condition_, condition}));
}

// The children stay as they are; only the type and condition change.
void AstBlock::TurnIntoIf(IAstNode *condition)
{
    type_ = AstBlockType::If;
    SetCondition(condition);
}

void AstBlock::AddFirst(IAstNode *node)
{
    AstNode *links = Links(node);
    CheckFree(links);
    Link(nullptr, links, first_);
}

void AstBlock::AddLast(IAstNode *node)
{
    AstNode *links = Links(node);
    CheckFree(links);
    Link(last_, links, nullptr);
}

void AstBlock::AddBefore(IAstNode *existing, IAstNode *node)
{
    AstNode *position = Links(existing);
    AstNode *links = Links(node);
    CheckChild(position);
    // This also refuses existing and node being the same, since a child of this block is not free.
    CheckFree(links);
    Link(position->previous_, links, position);
}

void AstBlock::AddAfter(IAstNode *existing, IAstNode *node)
{
    AstNode *position = Links(existing);
    AstNode *links = Links(node);
    CheckChild(position);
    CheckFree(links);
    Link(position, links, position->next_);
}

void AstBlock::Remove(IAstNode *node)
{
    AstNode *links = Links(node);
    // Removing B from A, B, C joins A and C; at an end of the list, first_ or last_ moves instead.
    CheckChild(links);
    (links->previous_ != nullptr ? links->previous_->next_ : first_) = links->next_;
    (links->next_ != nullptr ? links->next_->previous_ : last_) = links->previous_;
    // With the parent cleared, CheckFree accepts the node again.
    links->parent_ = nullptr;
    links->previous_ = nullptr;
    links->next_ = nullptr;
    count_--;
}

AstNode *AstBlock::Links(IAstNode *node)
{
    return static_cast<AstNode *>(node);
}

void AstBlock::CheckFree(const AstNode *node) const
{
    if (node->parent_ != nullptr)
        throw ArgumentException("Node already belongs to a block.");
}

void AstBlock::CheckChild(const AstNode *node) const
{
    // A detached node has a null parent and fails here too.
    if (node->parent_ != this)
        throw InvalidOperationException("The node is not a child of this block.");
}

// In an empty block both neighbours are null, so first_ and last_ both become node.
void AstBlock::Link(AstNode *previous, AstNode *node, AstNode *next)
{
    node->parent_ = this;
    node->previous_ = previous;
    node->next_ = next;
    (previous != nullptr ? previous->next_ : first_) = node;
    (next != nullptr ? next->previous_ : last_) = node;
    count_++;
}

} // namespace Corvane::Graphics::Shader::StructuredIr
