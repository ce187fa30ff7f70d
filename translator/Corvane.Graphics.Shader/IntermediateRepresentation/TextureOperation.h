// A texture or image operation: an operation that also names its resource and how it is read.
#pragma once

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureFlags.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/SetBindingPair.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// A bindless operation carries its handle as source 0 until a pass binds it. The sampler set
// and binding are -1 while the texture has no separate sampler.
class TextureOperation : public Operation
{
  public:
    // The Index field holds compIndex, the component mask or component of the operation.
    TextureOperation(Instruction inst, SamplerType type, TextureFormat format, TextureFlags flags,
                     int32_t set, int32_t binding, int32_t compIndex, Dests dests, Sources sources);
    static TextureOperation *New(Instruction inst, SamplerType type, TextureFormat format,
                                 TextureFlags flags, int32_t set, int32_t binding,
                                 int32_t compIndex, Dests dests, Sources sources);

    TextureOperation *AsTextureOperation() override { return this; }
    const TextureOperation *AsTextureOperation() const override { return this; }

    // Clears Bindless and takes the set and binding of an array element; the second form also
    // takes those of its separate sampler. The handle stays as source 0.
    void TurnIntoArray(SetBindingPair binding);
    void TurnIntoArray(SetBindingPair binding, SetBindingPair samplerBinding);
    // Binds a bindless operation: Bindless is cleared and the handle (source 0) removed. Then,
    // for any operation, the set and binding become those of binding.
    void SetBinding(SetBindingPair binding);

    SamplerType Type;
    TextureFormat Format;
    TextureFlags Flags;
    int32_t Set;
    int32_t Binding;
    int32_t SamplerSet = -1;
    int32_t SamplerBinding = -1;
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
