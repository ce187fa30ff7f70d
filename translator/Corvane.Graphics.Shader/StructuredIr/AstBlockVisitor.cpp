/*
 * Walks nested blocks without recursion, keeping its place in the current block and the node to
 * visit next. Climbing out stops at the block of type Main, so the walk must start from one.
 */
#include "Corvane.Graphics.Shader/StructuredIr/AstBlockVisitor.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

void BlockVisitationEvent::Raise(AstBlock *block) const
{
    const BlockVisitationEventArgs args{block};
    for (const Handler &handler : handlers_)
        handler(args);
}

AstBlockVisitor::AstBlockVisitor(AstBlock *mainBlock) : block_(mainBlock), next_(mainBlock->First())
{
}

IAstNode *AstBlockVisitor::Advance()
{
    IAstNode *node = next_;
    while (node != nullptr || block_->Type() != AstBlockType::Main) {
        while (node != nullptr && node->AsBlock() != nullptr) {
            block_ = node->AsBlock();
            // The first child is read before the event, so a node that a BlockEntered handler puts
            // in front is not visited.
            node = block_->First();
            BlockEntered.Raise(block_);
        }
        if (node != nullptr) {
            next_ = node->Next();
            return node;
        }
        while (node == nullptr && block_->Type() != AstBlockType::Main) {
            BlockLeft.Raise(block_);
            node = block_->Next();
            block_ = block_->Parent();
        }
    }
    next_ = nullptr;
    return nullptr;
}

} // namespace Corvane::Graphics::Shader::StructuredIr
