// A texture or image operation of the syntax tree, with the resource it addresses.
#pragma once

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureFlags.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/SetBindingPair.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// Every source is an input; the storage kind is None and the operation is never precise. The
// sampler set and binding are -1 while the texture has no separate sampler.
class AstTextureOperation : public AstOperation
{
  public:
    AstTextureOperation(IntermediateRepresentation::Instruction inst, SamplerType type,
                        TextureFormat format, IntermediateRepresentation::TextureFlags flags,
                        int32_t set, int32_t binding, int32_t samplerSet, int32_t samplerBinding,
                        int32_t index, AstSources sources);
    static AstTextureOperation *New(IntermediateRepresentation::Instruction inst, SamplerType type,
                                    TextureFormat format,
                                    IntermediateRepresentation::TextureFlags flags, int32_t set,
                                    int32_t binding, int32_t samplerSet, int32_t samplerBinding,
                                    int32_t index, AstSources sources);

    AstTextureOperation *AsTextureOperation() override { return this; }

    SetBindingPair GetTextureSetAndBinding() const { return {Set, Binding}; }
    SetBindingPair GetSamplerSetAndBinding() const { return {SamplerSet, SamplerBinding}; }

    SamplerType Type;
    TextureFormat Format;
    IntermediateRepresentation::TextureFlags Flags;
    int32_t Set;
    int32_t Binding;
    int32_t SamplerSet;
    int32_t SamplerBinding;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
