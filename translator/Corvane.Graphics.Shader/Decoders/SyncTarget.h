// A push whose token the pop at the end of a block can take.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader::Decoders
{

struct PushOpInfo;

struct SyncTarget {
    PushOpInfo *PushOp;
    // The count of the block's sync targets when this one was added: 0, 1, 2 ...
    int32_t Index;
};

} // namespace Corvane::Graphics::Shader::Decoders
