// The storage of a decoded program's blocks.
#pragma once

#include <stdint.h>

#include <memory_resource>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Block.h"

namespace Corvane::Graphics::Shader::Decoders
{

// A program of a hundred thousand blocks would otherwise allocate each block, its instructions
// and its two edge lists on their own, and free them all again with the program: here they lie
// one after the other in large chunks, which go with the arena. The program that the decoding
// made owns its arena (DecodedProgram), so a block lives as long as the program that holds it.
class BlockArena
{
  public:
    BlockArena() = default;
    // Destroys the blocks, newest first, then releases the chunks.
    ~BlockArena();
    BlockArena(const BlockArena &) = delete;
    BlockArena &operator=(const BlockArena &) = delete;

    // A new, empty block at address whose lists take their room from this arena.
    Block &MakeBlock(uint64_t address);

  private:
    std::pmr::monotonic_buffer_resource memory_;
    std::vector<Block *> blocks_;
};

} // namespace Corvane::Graphics::Shader::Decoders
