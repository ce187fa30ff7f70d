/*
 * Cuts a decoded block in two and tells how a block ends. Split moves edges, instructions, pushes
 * and sync targets in one go, since each of them names a block or an address that the cut changes.
 */
#include "Corvane.Graphics.Shader/Decoders/Block.h"

#include <algorithm>
#include <iterator>

#include "Corvane.Graphics.Shader/Decoders/Decoder.h"
#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::Decoders
{

void Block::Split(Block &right)
{
    // Ops is in address order, so a binary search works; a right address that falls on a control
    // word picks the instruction after it.
    const auto splitPoint = std::ranges::lower_bound(Ops, right.Address, {}, &InstOp::Address);
    if (splitPoint == Ops.end()) {
        throw ArgumentException("Can't split at right block address.");
    }

    // The edges out of this block now leave from right.
    for (Block *successor : Successors) {
        // A block that loops to itself finds itself here, and its own predecessor becomes right.
        std::ranges::replace(successor->Predecessors, this, &right);
    }
    right.EndAddress = EndAddress;
    right.Successors.insert(right.Successors.end(), Successors.begin(), Successors.end());
    right.Predecessors.push_back(this);
    EndAddress = right.Address;
    Successors.assign({&right});

    right.Ops.insert(right.Ops.end(), splitPoint, Ops.end());
    Ops.erase(splitPoint, Ops.end());

    // This has to precede MoveAllTo, which takes away the entries walked here.
    for (const auto &[address, target] : SyncTargets) {
        target.PushOp->Consumers.Rekey(this, &right);
    }
    SyncTargets.MoveAllTo(right.SyncTargets);

    const auto firstMoved = std::ranges::find_if(
        PushOps, [&](const auto &push) { return push->Op.Address >= right.Address; });
    std::move(firstMoved, PushOps.end(), std::back_inserter(right.PushOps));
    PushOps.erase(firstMoved, PushOps.end());
}

InstOp Block::GetLastOp() const
{
    return Ops.empty() ? InstOp{} : Ops.back();
}

bool Block::HasNext() const
{
    return !Ops.empty() && !Decoder::IsUnconditionalBranch(Ops.back());
}

} // namespace Corvane::Graphics::Shader::Decoders
