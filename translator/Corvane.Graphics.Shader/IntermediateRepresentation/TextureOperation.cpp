/*
 * Adds the resource description to an operation and rewrites it when a bindless access gets a
 * fixed place. Operand linking is left to the base constructor and RemoveSource.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

TextureOperation::TextureOperation(Instruction inst, SamplerType type, TextureFormat format,
                                   TextureFlags flags, int32_t set, int32_t binding,
                                   int32_t compIndex, Dests dests, Sources sources)
    : Operation(inst, compIndex, std::move(dests), std::move(sources)), Type(type), Format(format),
      Flags(flags), Set(set), Binding(binding)
{
}

TextureOperation *TextureOperation::New(Instruction inst, SamplerType type, TextureFormat format,
                                        TextureFlags flags, int32_t set, int32_t binding,
                                        int32_t compIndex, Dests dests, Sources sources)
{
    return IrArena::Current().Make<TextureOperation>(
        inst, type, format, flags, set, binding, compIndex, std::move(dests), std::move(sources));
}

// The sampler set and binding are untouched, and the source indices do not shift because the
// handle stays in place.
void TextureOperation::TurnIntoArray(SetBindingPair binding)
{
    Flags = Flags & ~TextureFlags::Bindless;
    Set = binding.SetIndex;
    Binding = binding.Binding;
}

void TextureOperation::TurnIntoArray(SetBindingPair binding, SetBindingPair samplerBinding)
{
    TurnIntoArray(binding);
    SamplerSet = samplerBinding.SetIndex;
    SamplerBinding = samplerBinding.Binding;
}

// The flag decides whether source 0 is a handle, so a second call changes only the set and binding
// and removes no further source. After TurnIntoArray the flag is already clear, and the handle
// would therefore stay. Removal moves the later sources down one index.
void TextureOperation::SetBinding(SetBindingPair binding)
{
    if ((Flags & TextureFlags::Bindless) != TextureFlags::None) {
        Flags = Flags & ~TextureFlags::Bindless;
        RemoveSource(0);
    }
    Set = binding.SetIndex;
    Binding = binding.Binding;
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
