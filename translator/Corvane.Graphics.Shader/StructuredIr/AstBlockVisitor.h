// A walk over the statements of a syntax tree in source order, telling when blocks begin and
// end.
#pragma once

#include <functional>
#include <iterator>
#include <vector>

#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

struct BlockVisitationEventArgs {
    AstBlock *Block;
};

// The handlers of one event, called in the order they were added.
class BlockVisitationEvent
{
  public:
    using Handler = std::function<void(const BlockVisitationEventArgs &)>;

    void Add(Handler handler) { handlers_.push_back(std::move(handler)); }
    void Raise(AstBlock *block) const;

  private:
    std::vector<Handler> handlers_;
};

// Visit yields every non-block node of the tree under the main block, in source order. The
// walk is lazy: the successor of a node is found before the node is yielded, so the consumer
// may take the yielded node out of its block. BlockEntered and BlockLeft are raised around
// every nested block (empty ones included), never for the main block; Block is the block that
// holds the node last yielded.
class AstBlockVisitor
{
  public:
    class Iterator
    {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = IAstNode *;
        using difference_type = std::ptrdiff_t;
        using pointer = IAstNode **;
        using reference = IAstNode *;

        explicit Iterator(AstBlockVisitor *visitor) : visitor_(visitor) { ++*this; }
        Iterator() = default;
        IAstNode *operator*() const { return current_; }
        Iterator &operator++()
        {
            current_ = visitor_->Advance();
            return *this;
        }
        bool operator==(const Iterator &other) const { return current_ == other.current_; }

      private:
        AstBlockVisitor *visitor_ = nullptr;
        IAstNode *current_ = nullptr;
    };

    class Range
    {
      public:
        explicit Range(AstBlockVisitor *visitor) : visitor_(visitor) {}
        Iterator begin() const { return Iterator(visitor_); }
        Iterator end() const { return Iterator(); }

      private:
        AstBlockVisitor *visitor_;
    };

    explicit AstBlockVisitor(AstBlock *mainBlock);

    // The walk; take it once per visitor.
    Range Visit() { return Range(this); }
    // The next node of the walk, raising the block events on the way; null at the end.
    IAstNode *Advance();

    AstBlock *Block() const { return block_; }

    BlockVisitationEvent BlockEntered;
    BlockVisitationEvent BlockLeft;

  private:
    AstBlock *block_;
    IAstNode *next_;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
