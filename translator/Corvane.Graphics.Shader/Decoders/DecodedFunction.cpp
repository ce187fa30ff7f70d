/*
 * Keeps a function's block list, which can be set once, and its callers without duplicates; losing
 * the last caller marks the function Dropped.
 */
#include "Corvane.Graphics.Shader/Decoders/DecodedFunction.h"

#include <algorithm>

#include "Corvane.Graphics.Shader/Exceptions.h"

namespace Corvane::Graphics::Shader::Decoders
{

void DecodedFunction::SetBlocks(std::vector<Block *> blocks)
{
    if (blocksSet_) {
        throw InvalidOperationException("Blocks have already been set.");
    }
    blocks_ = std::move(blocks);
    blocksSet_ = true;
}

void DecodedFunction::AddCaller(DecodedFunction &caller)
{
    if (std::ranges::find(callers_, &caller) == callers_.end()) {
        callers_.push_back(&caller);
    }
}

void DecodedFunction::RemoveCaller(DecodedFunction &caller)
{
    // Removing a function that is not a caller changes nothing, so one that had no callers keeps
    // its Type.
    const auto position = std::ranges::find(callers_, &caller);
    if (position == callers_.end()) {
        return;
    }
    callers_.erase(position);
    if (callers_.empty()) {
        Type = DecodedFunctionKind::Dropped;
    }
}

} // namespace Corvane::Graphics::Shader::Decoders
