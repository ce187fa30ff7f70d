// What the texture and surface emitters share: the dimension codes of their instruction words,
// the readers of consecutive source registers, the destination lists and the test of a flag.
#pragma once

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Register.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureFlags.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"

namespace Corvane::Graphics::Shader::Instructions
{

// The 3-bit dimension of the texture instructions.
enum class TexDim : uint32_t {
    _1d = 0,
    Array1d = 1,
    _2d = 2,
    Array2d = 3,
    _3d = 4,
    Array3d = 5,
    Cube = 6,
    ArrayCube = 7,
};

// The 3-bit dimension of the surface instructions; 6 and 7 name no surface.
enum class SuDim : uint32_t {
    _1d = 0,
    BufferTexture = 1,
    Array1d = 2,
    _2d = 3,
    Array2d = 4,
    _3d = 5,
};

// Reads consecutive registers from a first index: each read is a copy of the register in a new
// local, and once the index has passed RZ every further read is the constant 0.
class SourceRegisterReader
{
  public:
    SourceRegisterReader(Translation::EmitterContext &context, int first)
        : context_(context), index_(first)
    {
    }

    IntermediateRepresentation::Operand *Next()
    {
        if (index_ > Decoders::Register::ZeroIndex) {
            return IntermediateRepresentation::OperandHelper::Const(0);
        }
        return Translation::EmitterContextInsts::Copy(
            context_, IntermediateRepresentation::OperandHelper::Register(
                          index_++, Decoders::RegisterType::GeneralPurpose));
    }

  private:
    Translation::EmitterContext &context_;
    int index_;
};

// One destination register per set bit of mask: rd, rd + 1, ... in the order of the bits; the
// list stops before a register above the last writable one.
inline std::vector<IntermediateRepresentation::Operand *> MaskedDestinations(int rd, uint32_t mask)
{
    std::vector<IntermediateRepresentation::Operand *> dests;
    for (int bit = 0; bit < 4; bit++) {
        if ((mask & (1u << bit)) == 0) {
            continue;
        }
        const int reg = rd + static_cast<int>(dests.size());
        if (reg >= Decoders::Register::ZeroIndex) {
            break;
        }
        dests.push_back(IntermediateRepresentation::OperandHelper::Register(
            reg, Decoders::RegisterType::GeneralPurpose));
    }
    return dests;
}

} // namespace Corvane::Graphics::Shader::Instructions
