// One basic block of decoded Maxwell code.
#pragma once

#include <stdint.h>

#include <memory>
#include <memory_resource>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/InstOp.h"
#include "Corvane.Graphics.Shader/Decoders/OrderedMap.h"
#include "Corvane.Graphics.Shader/Decoders/PushOpInfo.h"
#include "Corvane.Graphics.Shader/Decoders/SyncTarget.h"

namespace Corvane::Graphics::Shader::Decoders
{

// The blocks of a function point at each other through their edge lists. The decoder makes
// them in its BlockArena, whose memory their instructions and edge lists take too.
class Block
{
  public:
    explicit Block(uint64_t address,
                   std::pmr::memory_resource *memory = std::pmr::get_default_resource())
        : Address(address), EndAddress(address), Predecessors(memory), Successors(memory),
          Ops(memory)
    {
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    // Moves this block's tail, from right's address on, into right, which has not been filled:
    // right takes the instructions, the successors, the sync targets (and with them this
    // block's place among their pushes' consumers) and the pushes at or above its address;
    // this block ends at right's address and continues into right alone, and the successors
    // that moved name right as their predecessor. Raises ArgumentException when no
    // instruction lies at or above right's address.
    void Split(Block &right);

    // The last instruction, or an all-zero one (Invalid, no emitter) when there is none.
    InstOp GetLastOp() const;
    // Whether execution can go on at EndAddress: there are instructions and the last one is
    // not an unconditional branch.
    bool HasNext() const;

    uint64_t Address;
    // Just past the last instruction; control words stepped over inside the block count.
    uint64_t EndAddress;
    // In the order the edges were made.
    std::pmr::vector<Block *> Predecessors;
    // The fall-through block first when there is one (HasNext), then the taken target of BRA,
    // the targets of BRX and the targets added for BRK, CONT and SYNC.
    std::pmr::vector<Block *> Successors;
    // In address order; control words are not in it.
    std::pmr::vector<InstOp> Ops;
    // One for each SSY, PBK and PCNT, in address order.
    std::vector<std::unique_ptr<PushOpInfo>> PushOps;
    // For a block ending in BRK, CONT or SYNC: each push whose token it can pop, by the push
    // instruction's address.
    OrderedMap<uint64_t, SyncTarget> SyncTargets;
};

} // namespace Corvane::Graphics::Shader::Decoders
