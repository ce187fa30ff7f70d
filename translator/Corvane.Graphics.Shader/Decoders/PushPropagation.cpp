// The propagation of SSY, PBK and PCNT tokens to the BRK, CONT and SYNC instructions that pop
// them, by a walk of the function's paths that models the hardware's token stack.
//
// The walk is one for the whole function, not one per push: a stack of tokens is a chain of
// nodes, each made by a push on top of the stack its path brought, so that the paths share the
// tokens below their own pushes, and a block is walked once for each distinct stack that
// reaches it. A pop takes the nearest token of its kind: that token's push gets the pop as a
// consumer, and the path goes on at the push's target with the tokens below. Each push is thus
// followed once, however deeply the pushes nest, where a walk per push would go through all the
// code nested inside it again for every push around it. The walk ends at the same pops as one
// per push: a path from a push reaches a pop with the push's token nearest of its kind on top
// of the same tokens, whatever lies below them.
#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_set>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Decoder.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"

namespace Corvane::Graphics::Shader::Decoders
{

namespace
{

bool IsPop(InstName name)
{
    return name == InstName::Brk || name == InstName::Cont || name == InstName::Sync;
}

// One token of a stack, on top of the tokens below it (null: the bottom).
struct Token {
    PushOpInfo *Push;
    // The place of the push among the function's pushes, in address order.
    size_t Number;
    MergeType Type;
    const Token *Below;
    size_t Depth; // tokens from the bottom up to this one
};

// A block to walk with the stack that reached it.
struct PathState {
    Decoders::Block *Block;
    const Token *Tokens;
};

struct PathStateHash {
    size_t operator()(const PathState &state) const
    {
        return std::hash<const void *>()(state.Block) * 31 +
               std::hash<const void *>()(state.Tokens);
    }
};

struct PathStateEqual {
    bool operator()(const PathState &a, const PathState &b) const
    {
        return a.Block == b.Block && a.Tokens == b.Tokens;
    }
};

// A pop found for a push: the pop's block, and the push's place among the function's pushes.
struct Consumer {
    size_t PushNumber;
    PushOpInfo *Push;
    Block *Pop;
};

class PushWalk
{
  public:
    // firstPushNumbers: for each block with pushes (by its place in blocks), the number of its
    // first push.
    PushWalk(const FunctionBlocks &blocks, std::vector<size_t> firstPushNumbers, size_t pushes)
        : blocks_(blocks), firstPushNumbers_(std::move(firstPushNumbers)), pushes_(pushes),
          reached_(blocks.Count())
    {
    }

    // Walks every path from start, with no token below the ones its blocks push.
    void WalkFrom(Block &start)
    {
        Visit(start, nullptr);
        while (!work_.empty()) {
            const PathState state = work_.back();
            work_.pop_back();
            Walk(*state.Block, state.Tokens);
        }
    }

    // Whether a path reached block.
    bool Walked(const Block &block) const { return reached_[blocks_.IndexOf(block)].Any; }

    // The pops found, in the order the walk met them; a pop may be there more than once.
    std::vector<Consumer> &Consumers() { return consumers_; }

  private:
    // The stacks a block was reached with: most blocks are reached with one, which is kept
    // beside the block's place; the others go to a set.
    struct Reached {
        bool Any = false;
        const Token *First = nullptr;
    };

    // The walk goes on from the lowest successor address: the fall-through comes last.
    void Walk(Block &block, const Token *tokens)
    {
        TranslationBudget::Step();
        size_t number = block.PushOps.empty() ? 0 : firstPushNumbers_[blocks_.IndexOf(block)];
        for (const auto &push : block.PushOps)
            tokens =
                &tokenNodes_.emplace_back(Token{push.get(), number++, PushMergeType(push->Op.Name),
                                                tokens, tokens ? tokens->Depth + 1 : 1});
        const bool hasNext = block.HasNext();
        if (hasNext)
            Visit(*block.Successors[0], tokens);
        const InstOp last = block.GetLastOp();
        if (IsPop(last.Name)) {
            Pop(block, PopMergeType(last.Name), tokens);
            return;
        }
        const size_t first = hasNext ? 1 : 0;
        if (block.Successors.size() <= first + 1) {
            if (block.Successors.size() == first + 1)
                Visit(*block.Successors[first], tokens);
            return;
        }
        std::vector<Block *> successors(block.Successors.begin() + first, block.Successors.end());
        std::ranges::stable_sort(successors, std::greater<>(), &Block::Address);
        for (Block *successor : successors)
            Visit(*successor, tokens);
    }

    void Pop(Block &block, MergeType type, const Token *tokens)
    {
        const Token *taken = tokens;
        for (; taken != nullptr && taken->Type != type; taken = taken->Below)
            TranslationBudget::Step();
        if (taken == nullptr)
            return;
        consumers_.push_back({taken->Number, taken->Push, &block});
        Visit(blocks_.At(taken->Push->Op.GetAbsoluteAddress()), taken->Below);
    }

    // A stack deeper than the function's pushes holds a push twice: its path took the push
    // again without popping its token (a push in a loop that never pops it), and the walk does
    // not follow it round again, as a walk per push visits a block once.
    void Visit(Block &block, const Token *tokens)
    {
        const size_t depth = tokens ? tokens->Depth : 0;
        if (depth + block.PushOps.size() > pushes_)
            return;
        Reached &reached = reached_[blocks_.IndexOf(block)];
        if (!reached.Any) {
            reached = {true, tokens};
        } else if (reached.First == tokens || !otherStacks_.insert({&block, tokens}).second) {
            return;
        }
        work_.push_back({&block, tokens});
    }

    const FunctionBlocks &blocks_;
    std::vector<size_t> firstPushNumbers_;
    size_t pushes_;
    std::deque<Token> tokenNodes_;
    std::vector<PathState> work_;
    // By the block's place in blocks_.
    std::vector<Reached> reached_;
    std::unordered_set<PathState, PathStateHash, PathStateEqual> otherStacks_;
    std::vector<Consumer> consumers_;
};

} // namespace

// The walk starts at the function's entry and then at every block with pushes that no path from
// the entry reached, as a walk per push starts at each push. The pops are recorded push by push,
// in the order of the blocks and of their pushes, so that a pop numbers its pushes (the sync
// targets' Index) as a walk per push in that order would.
void Decoder::PropagatePushes(const FunctionBlocks &blocks, const std::vector<Block *> &sorted,
                              uint64_t entry)
{
    std::vector<size_t> firstPushNumbers(blocks.Count());
    size_t pushes = 0;
    for (const Block *block : sorted) {
        firstPushNumbers[blocks.IndexOf(*block)] = pushes;
        pushes += block->PushOps.size();
    }
    PushWalk walk(blocks, std::move(firstPushNumbers), pushes);
    walk.WalkFrom(blocks.At(entry));
    for (Block *block : sorted)
        if (!block->PushOps.empty() && !walk.Walked(*block))
            walk.WalkFrom(*block);

    std::vector<Consumer> &consumers = walk.Consumers();
    std::ranges::stable_sort(consumers, {}, &Consumer::PushNumber);
    for (const Consumer &consumer : consumers) {
        PushOpInfo &push = *consumer.Push;
        Block &pop = *consumer.Pop;
        if (pop.SyncTargets.Contains(push.Op.Address))
            continue;
        const auto index = static_cast<int32_t>(pop.SyncTargets.Count());
        pop.SyncTargets.Add(push.Op.Address, {&push, index});
        push.Consumers.Add(&pop, std::make_unique<IntermediateRepresentation::Operand>(
                                     IntermediateRepresentation::OperandType::LocalVariable, 0));
        AddEdge(pop, blocks.At(push.Op.GetAbsoluteAddress()));
    }
}

} // namespace Corvane::Graphics::Shader::Decoders
