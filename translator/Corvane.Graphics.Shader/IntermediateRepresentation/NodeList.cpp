/*
 * Keeps the nodes of a block in a doubly linked list. The Add methods check membership, pick the
 * two neighbours and leave the splice to Link; Remove undoes it. A null list_ marks a node as free
 * to be added.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/NodeList.h"

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

void NodeList::CheckFree(const INode *node) const
{
    if (node->list_ != nullptr)
        throw InvalidOperationException(
            "A node that is already in a block cannot be added to a block again.");
}

void NodeList::CheckMember(const INode *node) const
{
    if (node->list_ != this)
        throw InvalidOperationException("The node is not in this block.");
}

void NodeList::Link(INode *previous, INode *node, INode *next)
{
    // In an empty list both neighbours are null, so first_ and last_ both come to point at node.
    node->list_ = this;
    node->previous_ = previous;
    node->next_ = next;
    (previous != nullptr ? previous->next_ : first_) = node;
    (next != nullptr ? next->previous_ : last_) = node;
    count_++;
}

void NodeList::AddFirst(INode *node)
{
    CheckFree(node);
    Link(nullptr, node, first_);
}

void NodeList::AddLast(INode *node)
{
    CheckFree(node);
    Link(last_, node, nullptr);
}

void NodeList::AddBefore(INode *position, INode *node)
{
    // Both checks run before a link changes, so a throw leaves the list intact.
    CheckMember(position);
    CheckFree(node);
    Link(position->previous_, node, position);
}

void NodeList::AddAfter(INode *position, INode *node)
{
    CheckMember(position);
    CheckFree(node);
    Link(position, node, position->next_);
}

void NodeList::Remove(INode *node)
{
    CheckMember(node);
    (node->previous_ != nullptr ? node->previous_->next_ : first_) = node->next_;
    (node->next_ != nullptr ? node->next_->previous_ : last_) = node->previous_;
    // The node can now be added again. Its next_ is cleared too, so a walk that removes must fetch
    // the next node first.
    node->list_ = nullptr;
    node->previous_ = nullptr;
    node->next_ = nullptr;
    count_--;
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
