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
#include <unordered_map>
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

class PushWalk
{
  public:
    // blocks and pushes: how many the function has. Most blocks are reached with one stack and
    // most pushes have one pop, so the sets are made that large at once.
    PushWalk(const std::function<Block &(uint64_t)> &blockAt, size_t blocks, size_t pushes)
        : blockAt_(blockAt), pushes_(pushes)
    {
        visited_.reserve(blocks);
        walkedPushBlocks_.reserve(pushes);
        consumers_.reserve(pushes);
        foundPairs_.reserve(pushes);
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

    // Whether a path reached block, which has pushes.
    bool Walked(const Block &block) const { return walkedPushBlocks_.contains(&block); }

    // The pops found for push, in the order the walk met them.
    const std::vector<Block *> *ConsumersOf(const PushOpInfo &push) const
    {
        const auto found = consumers_.find(&push);
        return found == consumers_.end() ? nullptr : &found->second;
    }

  private:
    // The walk goes on from the lowest successor address: the fall-through comes last.
    void Walk(Block &block, const Token *tokens)
    {
        TranslationBudget::Step();
        for (const auto &push : block.PushOps)
            tokens = &tokenNodes_.emplace_back(Token{push.get(), PushMergeType(push->Op.Name),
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
        if (foundPairs_.emplace(taken->Push, &block).second)
            consumers_[taken->Push].push_back(&block);
        Visit(blockAt_(taken->Push->Op.GetAbsoluteAddress()), taken->Below);
    }

    // A stack deeper than the function's pushes holds a push twice: its path took the push
    // again without popping its token (a push in a loop that never pops it), and the walk does
    // not follow it round again, as a walk per push visits a block once.
    void Visit(Block &block, const Token *tokens)
    {
        const size_t depth = tokens ? tokens->Depth : 0;
        if (depth + block.PushOps.size() > pushes_ || !visited_.insert({&block, tokens}).second)
            return;
        if (!block.PushOps.empty())
            walkedPushBlocks_.insert(&block);
        work_.push_back({&block, tokens});
    }

    struct PairHash {
        size_t operator()(const std::pair<const PushOpInfo *, const Block *> &pair) const
        {
            return std::hash<const void *>()(pair.first) * 31 +
                   std::hash<const void *>()(pair.second);
        }
    };

    const std::function<Block &(uint64_t)> &blockAt_;
    std::deque<Token> tokenNodes_;
    std::vector<PathState> work_;
    std::unordered_set<PathState, PathStateHash, PathStateEqual> visited_;
    size_t pushes_;
    std::unordered_set<const Block *> walkedPushBlocks_;
    std::unordered_map<const PushOpInfo *, std::vector<Block *>> consumers_;
    std::unordered_set<std::pair<const PushOpInfo *, const Block *>, PairHash> foundPairs_;
};

} // namespace

// The walk starts at the function's entry and then at every block with pushes that no path from
// the entry reached, as a walk per push starts at each push. The pops are recorded push by push,
// in the order of the blocks and of their pushes, so that a pop numbers its pushes (the sync
// targets' Index) as a walk per push in that order would.
void Decoder::PropagatePushes(const FunctionBlocks &blocks, uint64_t entry)
{
    const std::function<Block &(uint64_t)> blockAt = [&](uint64_t address) -> Block & {
        return blocks.At(address);
    };
    size_t pushes = 0;
    for (const auto &[address, block] : blocks.Sorted)
        pushes += block->PushOps.size();
    PushWalk walk(blockAt, blocks.Count(), pushes);
    walk.WalkFrom(blocks.At(entry));
    for (const auto &[address, block] : blocks.Sorted)
        if (!block->PushOps.empty() && !walk.Walked(*block))
            walk.WalkFrom(*block);

    for (const auto &[address, block] : blocks.Sorted) {
        for (const auto &push : block->PushOps) {
            const std::vector<Block *> *consumers = walk.ConsumersOf(*push);
            if (consumers == nullptr)
                continue;
            Block &target = blocks.At(push->Op.GetAbsoluteAddress());
            for (Block *consumer : *consumers) {
                if (consumer->SyncTargets.Contains(push->Op.Address))
                    continue;
                const auto index = static_cast<int32_t>(consumer->SyncTargets.Count());
                consumer->SyncTargets.Add(push->Op.Address, {push.get(), index});
                push->Consumers.Add(consumer,
                                    std::make_unique<IntermediateRepresentation::Operand>(
                                        IntermediateRepresentation::OperandType::LocalVariable, 0));
                AddEdge(*consumer, target);
            }
        }
    }
}

} // namespace Corvane::Graphics::Shader::Decoders
