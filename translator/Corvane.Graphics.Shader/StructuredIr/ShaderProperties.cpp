/*
 * Fills the resource tables of a program and picks the formats its images are declared with.
 * Buffers, textures and images share one insert-or-replace helper and differ only in what counts
 * as the same entry, while memory arrays are simply appended and known by position.
 */
#include "Corvane.Graphics.Shader/StructuredIr/ShaderProperties.h"

#include <algorithm>

namespace Corvane::Graphics::Shader::StructuredIr
{

// Replaces the entry of table that has the definition's key, or adds the definition.
template <typename Definition, typename SameKey>
static void AddOrReplace(std::vector<Definition> &table, Definition definition, SameKey sameKey)
{
    // A linear search, so the table keeps its order and needs no second index.
    auto found = std::find_if(table.begin(), table.end(),
                              [&](const Definition &entry) { return sameKey(entry, definition); });
    if (found != table.end())
        *found = std::move(definition);
    else
        table.push_back(std::move(definition));
}

// Set takes no part in the comparison, so within one table a buffer replaces another of the same
// Binding whatever their sets.
static bool SameBinding(const BufferDefinition &a, const BufferDefinition &b)
{
    return a.Binding == b.Binding;
}

// Binding 3 of set 0 and binding 3 of set 1 are two entries.
static bool SameSetAndBinding(const TextureDefinition &a, const TextureDefinition &b)
{
    return a.Set == b.Set && a.Binding == b.Binding;
}

void ShaderProperties::AddOrUpdateConstantBuffer(BufferDefinition definition)
{
    AddOrReplace(constantBuffers_, std::move(definition), SameBinding);
}

void ShaderProperties::AddOrUpdateStorageBuffer(BufferDefinition definition)
{
    AddOrReplace(storageBuffers_, std::move(definition), SameBinding);
}

void ShaderProperties::AddOrUpdateTexture(TextureDefinition definition)
{
    AddOrReplace(textures_, std::move(definition), SameSetAndBinding);
}

void ShaderProperties::AddOrUpdateImage(TextureDefinition definition)
{
    AddOrReplace(images_, std::move(definition), SameSetAndBinding);
}

int ShaderProperties::AddLocalMemory(MemoryDefinition definition)
{
    localMemories_.push_back(std::move(definition));
    // The first array gets id 0, the second 1; nothing here removes an entry, so an id stays
    // valid.
    return static_cast<int>(localMemories_.size()) - 1;
}

int ShaderProperties::AddSharedMemory(MemoryDefinition definition)
{
    sharedMemories_.push_back(std::move(definition));
    return static_cast<int>(sharedMemories_.size()) - 1;
}

TextureFormat ShaderProperties::GetTextureFormat(IGpuAccessor &, int, int)
{
    return TextureFormat::Unknown;
}

TextureFormat ShaderProperties::GetTextureFormatAtomic(IGpuAccessor &gpuAccessor, int handle,
                                                       int cbufSlot)
{
    TextureFormat format = gpuAccessor.QueryTextureFormat(handle, cbufSlot);
    // R32Uint is kept, while Unknown, for example, becomes R32Sint.
    return format == TextureFormat::R32Uint || format == TextureFormat::R32Sint
               ? format
               : TextureFormat::R32Sint;
}

} // namespace Corvane::Graphics::Shader::StructuredIr
