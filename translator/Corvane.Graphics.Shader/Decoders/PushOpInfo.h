// One SSY, PBK or PCNT of a decoded block, with the blocks whose pops can take its token.
#pragma once

#include <memory>

#include "Corvane.Graphics.Shader/Decoders/InstOp.h"
#include "Corvane.Graphics.Shader/Decoders/OrderedMap.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"

namespace Corvane::Graphics::Shader::Decoders
{

class Block;

struct PushOpInfo {
    explicit PushOpInfo(const InstOp &op) : Op(op) {}

    InstOp Op;
    // Each block ending in a BRK, CONT or SYNC that can pop this push's token, with the local
    // variable through which the push tells that pop where to return.
    OrderedMap<const Block *, std::unique_ptr<IntermediateRepresentation::Operand>> Consumers;
};

} // namespace Corvane::Graphics::Shader::Decoders
