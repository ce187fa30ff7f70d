// The blocks of the function being decoded, found by address.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Block.h"
#include "Corvane.Graphics.Shader/Decoders/BlockArena.h"

namespace Corvane::Graphics::Shader::Decoders
{

// Every block starts on a word of the code or just past its last word, so two arrays with one
// entry per word answer what the decoder asks of an address, which block starts there and which
// filled block covers it, with one read each, where a tree or a hash map would cost a search
// and an allocation per block. The arrays belong to the decoder, whose functions use them one
// after the other; a function's blocks give their entries back when it is done, so that each
// function costs only the words its own blocks cover.
class FunctionBlocks
{
  public:
    // madeAt and filledAt: one entry per word of the code and one more, all 0.
    FunctionBlocks(BlockArena &arena, std::span<uint32_t> madeAt, std::span<uint32_t> filledAt);
    // Leaves the arrays all 0 again.
    ~FunctionBlocks();
    FunctionBlocks(const FunctionBlocks &) = delete;
    FunctionBlocks &operator=(const FunctionBlocks &) = delete;

    // The block at address, made and queued when there is none yet.
    Block &GetBlock(uint64_t address);
    // The block at address, which exists.
    Block &At(uint64_t address) const { return *made_[madeAt_[address / WordSize] - 1]; }
    // The next block to fill, first in first out; null when none is queued.
    Block *TakeQueued();

    // The filled block whose range [Address, EndAddress) holds address, or null.
    Block *FilledAt(uint64_t address) const
    {
        const uint64_t word = address / WordSize;
        return word < filledAt_.size() && filledAt_[word] != 0 ? made_[filledAt_[word] - 1]
                                                               : nullptr;
    }
    // Enters block as the filled block of its range, after it was filled or took the tail of a
    // block it split.
    void MarkFilled(Block &block);

    // How many blocks were made, and the place of block among them (0, 1, 2 ...).
    size_t Count() const { return made_.size(); }
    size_t IndexOf(const Block &block) const { return madeAt_[block.Address / WordSize] - 1; }

    // The filled blocks in address order.
    std::vector<Block *> Sorted() const;
    // sorted, which holds every block made, handed over to their function. Raises
    // InvalidOperationException when a block was left unfilled.
    std::vector<Block *> Release(std::vector<Block *> sorted);

  private:
    static constexpr uint64_t WordSize = 8;

    BlockArena &arena_;
    // 1 + the place in made_ of the block that starts at each word; 0 where none does.
    std::span<uint32_t> madeAt_;
    // 1 + the place in made_ of the filled block that covers each word; 0 where none does.
    std::span<uint32_t> filledAt_;
    // The words the filled blocks cover, from the lowest to one past the highest.
    uint64_t filledFrom_ = UINT64_MAX;
    uint64_t filledTo_ = 0;
    // Every block made, in the order they were made.
    std::vector<Block *> made_;
    std::vector<Block *> queue_;
    size_t queueHead_ = 0;
};

} // namespace Corvane::Graphics::Shader::Decoders
