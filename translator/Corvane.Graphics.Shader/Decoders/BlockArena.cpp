#include "Corvane.Graphics.Shader/Decoders/BlockArena.h"

#include <ranges>

namespace Corvane::Graphics::Shader::Decoders
{

BlockArena::~BlockArena()
{
    // The instructions and edge lists go with the chunks, whose memory resource ignores their
    // deallocation: only a block whose pushes or sync targets took memory of their own (one of
    // a few) has anything to give back.
    for (Block *block : std::views::reverse(blocks_)) {
        if (block->PushOps.capacity() != 0 || block->SyncTargets.HoldsMemory())
            block->~Block();
    }
}

Block &BlockArena::MakeBlock(uint64_t address)
{
    std::pmr::polymorphic_allocator<Block> allocator(&memory_);
    blocks_.push_back(allocator.new_object<Block>(address, &memory_));
    return *blocks_.back();
}

} // namespace Corvane::Graphics::Shader::Decoders
