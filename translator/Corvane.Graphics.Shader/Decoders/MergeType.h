// Which kind of stack token a push (SSY, PBK, PCNT) leaves and a pop (SYNC, BRK, CONT) takes.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/Decoders/InstName.h"

namespace Corvane::Graphics::Shader::Decoders
{

enum class MergeType : int32_t {
    Brk = 0,  // PBK and BRK
    Cont = 1, // PCNT and CONT
    Sync = 2, // SSY and SYNC
};

// The token a push instruction leaves: PBK Brk, PCNT Cont, anything else (SSY) Sync.
constexpr MergeType PushMergeType(InstName name)
{
    return name == InstName::Pbk    ? MergeType::Brk
           : name == InstName::Pcnt ? MergeType::Cont
                                    : MergeType::Sync;
}

// The token a pop instruction takes: BRK Brk, CONT Cont, anything else (SYNC) Sync.
constexpr MergeType PopMergeType(InstName name)
{
    return name == InstName::Brk    ? MergeType::Brk
           : name == InstName::Cont ? MergeType::Cont
                                    : MergeType::Sync;
}

} // namespace Corvane::Graphics::Shader::Decoders
