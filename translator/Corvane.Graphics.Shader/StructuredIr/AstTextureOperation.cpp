/*
 * Builds texture and image operations as AstOperation nodes that also carry the format, flags and
 * bindings of their resource. The base constructor links each source as an input, so uses are
 * tracked as for other operations, and New places the node in the current IrArena.
 */
#include "Corvane.Graphics.Shader/StructuredIr/AstTextureOperation.h"

#include <utility>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IrArena;
using IntermediateRepresentation::StorageKind;
using IntermediateRepresentation::TextureFlags;

// sources is copied into the base rather than moved: its size is read in the same argument list,
// whose evaluation order is unspecified, so a move could empty it before the count is taken.
AstTextureOperation::AstTextureOperation(Instruction inst, SamplerType type, TextureFormat format,
                                         TextureFlags flags, int32_t set, int32_t binding,
                                         int32_t samplerSet, int32_t samplerBinding, int32_t index,
                                         AstSources sources)
    : AstOperation(inst, StorageKind::None, false, sources, static_cast<int>(sources.size())),
      Type(type), Format(format), Flags(flags), Set(set), Binding(binding), SamplerSet(samplerSet),
      SamplerBinding(samplerBinding)
{
    // Set in the body because Index is a member of the base class, which starts it at 0.
    Index = index;
}

AstTextureOperation *AstTextureOperation::New(Instruction inst, SamplerType type,
                                              TextureFormat format, TextureFlags flags, int32_t set,
                                              int32_t binding, int32_t samplerSet,
                                              int32_t samplerBinding, int32_t index,
                                              AstSources sources)
{
    return IrArena::Current().Make<AstTextureOperation>(inst, type, format, flags, set, binding,
                                                        samplerSet, samplerBinding, index,
                                                        std::move(sources));
}

} // namespace Corvane::Graphics::Shader::StructuredIr
