/*
 * Tracks one function's blocks while they are decoded. GetBlock makes and queues a block the first
 * time an address is asked for, TakeQueued hands it out for filling, and MarkFilled then enters
 * its range. Sorted reads those ranges back in address order, and Release accepts the result only
 * once the queue is drained.
 */
#include "Corvane.Graphics.Shader/Decoders/FunctionBlocks.h"

#include <algorithm>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::Decoders
{

FunctionBlocks::FunctionBlocks(BlockArena &arena, std::span<uint32_t> madeAt,
                               std::span<uint32_t> filledAt)
    : arena_(arena), madeAt_(madeAt), filledAt_(filledAt)
{
}

FunctionBlocks::~FunctionBlocks()
{
    for (const Block *block : made_)
        madeAt_[block->Address / WordSize] = 0;
    // With nothing filled the bounds are still UINT64_MAX and 0, so no range is cleared.
    if (filledFrom_ < filledTo_)
        std::fill(filledAt_.begin() + filledFrom_, filledAt_.begin() + filledTo_, 0);
}

Block &FunctionBlocks::GetBlock(uint64_t address)
{
    uint32_t &entry = madeAt_[address / WordSize];
    if (entry != 0)
        return *made_[entry - 1];
    Block &block = arena_.MakeBlock(address);
    made_.push_back(&block);
    entry = static_cast<uint32_t>(made_.size());
    queue_.push_back(&block);
    return block;
}

Block *FunctionBlocks::TakeQueued()
{
    if (queueHead_ == queue_.size()) {
        queue_.clear();
        queueHead_ = 0;
        return nullptr;
    }
    return queue_[queueHead_++];
}

void FunctionBlocks::MarkFilled(Block &block)
{
    const uint64_t from = block.Address / WordSize;
    const uint64_t to = block.EndAddress / WordSize;
    // A block from 0x10 to 0x28 covers words 2 to 4; if a tail starting at 0x20 is marked later,
    // its entry replaces word 4.
    std::fill(filledAt_.begin() + from, filledAt_.begin() + to, madeAt_[from]);
    filledFrom_ = std::min(filledFrom_, from);
    filledTo_ = std::max(filledTo_, to);
}

// The filled ranges do not overlap, so each block's words form one run of its entry: a read of
// the words in order, which touches no block, meets the blocks in address order.
std::vector<Block *> FunctionBlocks::Sorted() const
{
    std::vector<Block *> sorted;
    sorted.reserve(made_.size());
    uint32_t previous = 0;
    for (uint64_t word = filledFrom_; word < filledTo_; word++) {
        const uint32_t entry = filledAt_[word];
        if (entry != 0 && entry != previous)
            sorted.push_back(made_[entry - 1]);
        previous = entry;
    }
    return sorted;
}

std::vector<Block *> FunctionBlocks::Release(std::vector<Block *> sorted)
{
    // A block without filled words is absent from sorted, so the sizes differ.
    if (sorted.size() != made_.size() || queueHead_ != queue_.size()) {
        throw InvalidOperationException("A block of the function was never filled.");
    }
    return sorted;
}

} // namespace Corvane::Graphics::Shader::Decoders
