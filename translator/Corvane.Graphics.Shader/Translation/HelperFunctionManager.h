// The IR helper functions of one translation: each is written on its first request, appended to
// the program's function list and known by its number there from then on.
#pragma once

#include <stdint.h>

#include <unordered_map>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Function.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"
#include "Corvane.Graphics.Shader/Translation/HelperFunctionName.h"

namespace Corvane::Graphics::Shader::Translation
{

// The list is the driver's: the guest functions take its first places and helpers go behind
// them, in the order of their first request. A name of the wrong family for a lookup raises
// ArgumentException and changes nothing.
class HelperFunctionManager
{
  public:
    using Operand = IntermediateRepresentation::Operand;

    HelperFunctionManager(std::vector<IntermediateRepresentation::Function> &functions,
                          ShaderStage stage);

    // ConvertDoubleToFloat, ConvertFloatToDouble, TexelFetchScale or TextureSizeUnscale.
    int GetOrCreateFunctionId(HelperFunctionName name);
    // SharedAtomicMaxS32, SharedAtomicMinS32, SharedStore8 or SharedStore16 of the shared
    // memory with binding id.
    int GetOrCreateFunctionId(HelperFunctionName name, int id);
    // One of the four shuffles, for a host whose subgroups have subgroupSize invocations (the
    // same for the whole translation).
    int GetOrCreateShuffleFunctionId(HelperFunctionName name, int subgroupSize);

    // The bit position of the byte at byteOffset inside its 32-bit word: (byteOffset & 3) << 3.
    static Operand *GetBitOffset(EmitterContext &context, Operand *byteOffset);

    std::vector<IntermediateRepresentation::Function> &Functions() { return functions_; }

  private:
    // The number of the function with key, made by generate on a miss.
    template <typename Generate>
    int GetOrCreate(uint32_t key, Generate generate);

    IntermediateRepresentation::Function GenerateConvertDoubleToFloat() const;
    IntermediateRepresentation::Function GenerateConvertFloatToDouble() const;
    IntermediateRepresentation::Function GenerateSharedAtomicSigned(HelperFunctionName name,
                                                                    int id) const;
    IntermediateRepresentation::Function GenerateSharedStore(HelperFunctionName name, int id) const;
    IntermediateRepresentation::Function GenerateShuffle(HelperFunctionName name,
                                                         int subgroupSize) const;
    IntermediateRepresentation::Function GenerateTexelFetchScale() const;
    IntermediateRepresentation::Function GenerateTextureSizeUnscale() const;
    // The render scale of the texture with index textureIndex, from the support buffer.
    Operand *GetScale(EmitterContext &context, Operand *textureIndex) const;
    Operand *GetScaleIndex(EmitterContext &context, Operand *textureIndex) const;

    std::vector<IntermediateRepresentation::Function> &functions_;
    std::unordered_map<uint32_t, int> functionIds_;
    ShaderStage stage_;
};

} // namespace Corvane::Graphics::Shader::Translation
