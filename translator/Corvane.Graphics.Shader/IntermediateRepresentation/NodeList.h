// The doubly linked list of the nodes of a basic block.
#pragma once

#include <stddef.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/INode.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// The links live in the nodes, so a node knows its list and its neighbours and can be taken
// out or have nodes put beside it without a search. Adding a node that is already in a list
// raises InvalidOperationException; so does naming a position or a node of another list.
//
// Walk it as: for (INode *node = list.First(); node != nullptr; node = node->NextNode()).
class NodeList
{
  public:
    NodeList() = default;
    NodeList(const NodeList &) = delete;
    NodeList &operator=(const NodeList &) = delete;

    INode *First() const { return first_; }
    INode *Last() const { return last_; }
    size_t Count() const { return count_; }
    bool Empty() const { return count_ == 0; }

    void AddFirst(INode *node);
    void AddLast(INode *node);
    void AddBefore(INode *position, INode *node);
    void AddAfter(INode *position, INode *node);
    void Remove(INode *node);

  private:
    void CheckFree(const INode *node) const;
    void CheckMember(const INode *node) const;
    // Links node between previous and next, either of which may be null at an end.
    void Link(INode *previous, INode *node, INode *next);

    INode *first_ = nullptr;
    INode *last_ = nullptr;
    size_t count_ = 0;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
