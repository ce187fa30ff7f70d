// The resource tables of a program: its buffers, textures, images and memory arrays, filled by
// the resource manager and read by the code generators to declare them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructureType.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"
#include "Corvane.Graphics.Shader/TextureUsageFlags.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// How the members of a buffer are aligned: to 16 bytes, or to 4.
enum class BufferLayout : int32_t {
    Std140 = 0,
    Std430 = 1,
};

struct BufferDefinition {
    int32_t Set;
    int32_t Binding;
    std::string Name;
    BufferLayout Layout;
    StructureType Type;
};

struct TextureDefinition {
    int32_t Set;
    int32_t Binding;
    std::string Name;
    // 1 for a single texture, 0 for an array without a fixed length.
    int32_t ArrayLength;
    SamplerType Type;
    TextureFormat Format;
    TextureUsageFlags Flags;
    // A texture without a combined sampler.
    bool Separate;
};

struct MemoryDefinition {
    std::string Name;
    IntermediateRepresentation::AggregateType Type;
    int32_t ArrayLength;
};

// Each table keeps its entries in the order they were first added; replacing an entry keeps
// its place. Memory ids are the positions in their table.
class ShaderProperties
{
  public:
    const std::vector<BufferDefinition> &ConstantBuffers() const { return constantBuffers_; }
    const std::vector<BufferDefinition> &StorageBuffers() const { return storageBuffers_; }
    const std::vector<TextureDefinition> &Textures() const { return textures_; }
    const std::vector<TextureDefinition> &Images() const { return images_; }
    const std::vector<MemoryDefinition> &LocalMemories() const { return localMemories_; }
    const std::vector<MemoryDefinition> &SharedMemories() const { return sharedMemories_; }

    // Insert or replace the entry of the definition's binding (set and binding for textures
    // and images).
    void AddOrUpdateConstantBuffer(BufferDefinition definition);
    void AddOrUpdateStorageBuffer(BufferDefinition definition);
    void AddOrUpdateTexture(TextureDefinition definition);
    void AddOrUpdateImage(TextureDefinition definition);
    // Add a memory array; returns its id.
    int AddLocalMemory(MemoryDefinition definition);
    int AddSharedMemory(MemoryDefinition definition);

    // The format to declare an image with that is not used by atomics: always Unknown.
    static TextureFormat GetTextureFormat(IGpuAccessor &gpuAccessor, int handle, int cbufSlot);
    // The format to declare an image used by atomics with: the image's format when it is
    // R32Uint or R32Sint, else R32Sint.
    static TextureFormat GetTextureFormatAtomic(IGpuAccessor &gpuAccessor, int handle,
                                                int cbufSlot);

  private:
    std::vector<BufferDefinition> constantBuffers_;
    std::vector<BufferDefinition> storageBuffers_;
    std::vector<TextureDefinition> textures_;
    std::vector<TextureDefinition> images_;
    std::vector<MemoryDefinition> localMemories_;
    std::vector<MemoryDefinition> sharedMemories_;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
