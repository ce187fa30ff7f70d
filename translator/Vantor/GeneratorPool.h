// A pool of pre-made records in chunks, handed out one after another and all handed out again
// after a reset. A module draws its instruction and literal records from two of these, so that
// building module after module makes new records only when one needs more than any before it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Vantor
{

template <typename Record>
class GeneratorPool
{
  public:
    // The chunk list is sized for 2 * listCapacityFactor chunks of chunkSize records each.
    explicit GeneratorPool(int32_t listCapacityFactor = 1000, int32_t chunkSize = 200)
        : chunkSize_(chunkSize)
    {
        chunks_.reserve(2 * static_cast<size_t>(listCapacityFactor));
        AdvanceChunk();
    }

    GeneratorPool(const GeneratorPool &) = delete;
    GeneratorPool &operator=(const GeneratorPool &) = delete;

    // The next record, as the last user left it: callers re-initialise what they take.
    Record *Allocate()
    {
        if (++slotIndex_ == chunkSize_) {
            AdvanceChunk();
            slotIndex_ = 0;
        }
        return &chunks_[chunkIndex_][slotIndex_];
    }

    // Hands out the existing records again from the first one on. Records handed out before
    // must not be used any more.
    void Reset()
    {
        chunkIndex_ = 0;
        slotIndex_ = -1;
    }

    // Resets the pool and frees its chunks past the first maxChunks (at least one is kept), so
    // that a pool kept for later modules does not hold on to what one very large module took.
    void Trim(size_t maxChunks)
    {
        Reset();
        if (chunks_.size() > std::max<size_t>(maxChunks, 1))
            chunks_.resize(std::max<size_t>(maxChunks, 1));
    }

    // The records the pool holds, handed out or not.
    size_t Capacity() const { return chunks_.size() * static_cast<size_t>(chunkSize_); }

  private:
    void AdvanceChunk()
    {
        if (static_cast<size_t>(++chunkIndex_) == chunks_.size())
            chunks_.push_back(std::make_unique<Record[]>(chunkSize_));
    }

    std::vector<std::unique_ptr<Record[]>> chunks_;
    int32_t chunkIndex_ = -1;
    int32_t slotIndex_ = -1;
    int32_t chunkSize_;
};

} // namespace Vantor
