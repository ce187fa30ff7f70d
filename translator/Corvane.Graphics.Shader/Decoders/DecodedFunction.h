// One function of a decoded program: the code reachable from one entry address without
// following calls.
#pragma once

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Block.h"

namespace Corvane::Graphics::Shader::Decoders
{

enum class DecodedFunctionKind : uint8_t {
    User = 0,
    Dropped = 1,        // no caller is left, or the helper-function matcher found it unused
    InterlockBegin = 2, // start of a fragment-shader-interlock critical section
    InterlockEnd = 3,   // end of that section
};

class DecodedFunction
{
  public:
    explicit DecodedFunction(uint64_t address) : Address(address) {}
    DecodedFunction(const DecodedFunction &) = delete;
    DecodedFunction &operator=(const DecodedFunction &) = delete;

    // The blocks sorted by address, which the program's BlockArena owns. Raises
    // InvalidOperationException when they were set before.
    void SetBlocks(std::vector<Block *> blocks);
    // Empty until SetBlocks.
    const std::vector<Block *> &Blocks() const { return blocks_; }

    // The functions holding a CAL to this one, in the order they were added.
    const std::vector<DecodedFunction *> &Callers() const { return callers_; }
    void AddCaller(DecodedFunction &caller);
    // When caller was one and none is left, the function becomes Dropped.
    void RemoveCaller(DecodedFunction &caller);

    const uint64_t Address;
    DecodedFunctionKind Type = DecodedFunctionKind::User;
    // -1 until the translation driver numbers the function.
    int32_t Id = -1;

  private:
    std::vector<Block *> blocks_;
    bool blocksSet_ = false;
    std::vector<DecodedFunction *> callers_;
};

} // namespace Corvane::Graphics::Shader::Decoders
