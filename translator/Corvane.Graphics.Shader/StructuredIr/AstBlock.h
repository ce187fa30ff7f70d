// A block of the syntax tree: the function body, an if, an else or a do-while loop.
#pragma once

#include <stddef.h>

#include <iterator>

#include "Corvane.Graphics.Shader/StructuredIr/AstBlockType.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstNode.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// A block holds an ordered list of child nodes (statements and nested blocks) and, for If and
// DoWhile, the condition under which it runs or repeats; the block reads its condition.
// Adding a node that already belongs to a block raises ArgumentException "Node already belongs
// to a block."; naming a position that is not a child of this block raises
// InvalidOperationException.
class AstBlock : public AstNode
{
  public:
    // Walks the children in list order. Taking the current child out of the block ends the
    // walk from it; save its Next first to go on.
    class Iterator
    {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = IAstNode *;
        using difference_type = std::ptrdiff_t;
        using pointer = IAstNode **;
        using reference = IAstNode *;

        explicit Iterator(IAstNode *node) : node_(node) {}
        IAstNode *operator*() const { return node_; }
        Iterator &operator++()
        {
            node_ = node_->Next();
            return *this;
        }
        bool operator==(const Iterator &other) const = default;

      private:
        IAstNode *node_;
    };

    AstBlock(AstBlockType type, IAstNode *condition = nullptr);
    static AstBlock *New(AstBlockType type, IAstNode *condition = nullptr);

    AstBlock *AsBlock() override { return this; }

    AstBlockType Type() const { return type_; }
    IAstNode *Condition() const { return condition_; }
    // The old condition stops being read by the block, the new one (which may be null) is read.
    void SetCondition(IAstNode *condition);
    // The condition becomes LogicalAnd (or LogicalOr) of the old condition and condition.
    void AndCondition(IAstNode *condition);
    void OrCondition(IAstNode *condition);
    // An Else block whose If went away becomes an If running under condition.
    void TurnIntoIf(IAstNode *condition);

    void AddFirst(IAstNode *node);
    void AddLast(IAstNode *node);
    void AddBefore(IAstNode *existing, IAstNode *node);
    void AddAfter(IAstNode *existing, IAstNode *node);
    // Unlinks node; its Parent, Previous and Next become null.
    void Remove(IAstNode *node);

    // The first and last child, or null for an empty block.
    IAstNode *First() const { return first_; }
    IAstNode *Last() const { return last_; }
    size_t Count() const { return count_; }

    Iterator begin() const { return Iterator(first_); }
    Iterator end() const { return Iterator(nullptr); }

  private:
    // Every node of the tree derives from AstNode, which holds the links.
    static AstNode *Links(IAstNode *node);
    void CheckFree(const AstNode *node) const;
    void CheckChild(const AstNode *node) const;
    // Links node between previous and next, either of which may be null at an end.
    void Link(AstNode *previous, AstNode *node, AstNode *next);

    AstBlockType type_;
    IAstNode *condition_ = nullptr;
    AstNode *first_ = nullptr;
    AstNode *last_ = nullptr;
    size_t count_ = 0;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
