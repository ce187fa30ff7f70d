// The binding model of one program: host bindings and names for the guest's constant buffers,
// storage buffers, textures and images, how each texture is used, the local and shared memory
// arrays, and the descriptor lists that end a translation.
#pragma once

#include <stdint.h>

#include <array>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Corvane.Graphics.Shader/BufferDescriptor.h"
#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/InputTopology.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureFlags.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/SetBindingPair.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/StructuredIr/ShaderProperties.h"
#include "Corvane.Graphics.Shader/TextureDescriptor.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"
#include "Corvane.Graphics.Shader/TextureUsageFlags.h"
#include "Corvane.Graphics.Shader/Translation/ResourceReservations.h"

namespace Corvane::Graphics::Shader::Translation
{

// The key of a texture or image: where its handle is and what kind of resource it is.
struct TextureInfo {
    // The constant buffer slot of the handle; -1 for the stage's texture constant buffer.
    int CbufSlot;
    // The word offset of the handle.
    int Handle;
    int ArrayLength;
    // Texture and sampler handles are separate.
    bool Separate;
    // Kept for arrays only, else None.
    SamplerType Type;
    // Kept for images only, else Unknown.
    TextureFormat Format;

    bool operator==(const TextureInfo &other) const = default;
    // "TextureInfo { CbufSlot = 2, Handle = 90, ArrayLength = 1, Separate = False, Type = None,
    // Format = Unknown }".
    std::string ToString() const;
};

// What the program does with a texture or image, and where it is bound.
struct TextureMeta {
    int Set;
    int Binding;
    // Type comes from an operation that knows it, not only from a query.
    bool AccurateType;
    SamplerType Type;
    TextureUsageFlags UsageFlags;
};

// Every new binding of a constant buffer, storage buffer, texture or image is the GPU
// accessor's next binding number, in set 0; binding 0 is the support buffer, declared at
// creation. The manager only grows.
class ResourceManager
{
  public:
    static constexpr int MaxConstantBuffers = 18;
    // The constant buffer slots an IR operand can name.
    static constexpr int MaxOperandConstantBuffers = 32;
    static constexpr int MaxStorageBuffers = 16;

    ResourceManager(ShaderStage stage, IGpuAccessor &gpuAccessor,
                    const ResourceReservations &reservations);

    // "cp", "vp", "tcp", "tep", "gp", "fp", or "invalid".
    static const char *GetShaderStagePrefix(ShaderStage stage);

    // The binding of guest constant buffer slot (0 to 17), declared as "<prefix>_c<slot>" on
    // first use. Another slot raises IndexOutOfRangeException.
    int GetConstantBufferBinding(int slot);
    // The binding of the storage buffer whose address is at word offset of constant buffer
    // slot, declared as "<prefix>_s<storage slot>" on first use; written marks it as written.
    // False, with nothing recorded, when all 16 storage slots are taken by other buffers.
    bool TryGetStorageBufferBinding(int cbufSlot, int offset, bool write, int &binding);
    // The constant buffer slot bound at binding; false when none.
    bool TryGetConstantBufferSlot(int binding, int &slot) const;
    // Marks the constant buffer at binding as read by the structured program; only such
    // buffers are listed in the descriptors.
    void AddUsedConstantBufferBinding(int binding);

    // The set and binding of a use of a texture or image by inst. Uses of one handle share an
    // entry: usage flags add up, and an operation that knows the type sets it.
    SetBindingPair GetTextureOrImageBinding(IntermediateRepresentation::Instruction inst,
                                            SamplerType type, TextureFormat format,
                                            IntermediateRepresentation::TextureFlags flags,
                                            int cbufSlot, int handle, int arrayLength,
                                            bool separate);
    // Adds the scale usage of a size query to the texture at binding, when there is one.
    void SetUsageFlagsForTextureQuery(int binding, SamplerType type);
    // The constant buffer slot and handle of the texture at binding; false (both 0) when none.
    bool TryGetCbufSlotAndHandleForTexture(int binding, int &cbufSlot, int &handle) const;
    // The entry at binding is an array (length other than 1); false when there is none.
    bool IsArrayOfTexturesOrImages(int binding, bool isImage) const;
    // The position of the first descriptor with binding, or -1.
    static int FindDescriptorIndex(const std::vector<TextureDescriptor> &descriptors, int binding);

    // The constant buffers read by the structured program, by slot.
    std::vector<BufferDescriptor> GetConstantBufferDescriptors() const;
    // The storage buffers in the order they were first seen.
    std::vector<BufferDescriptor> GetStorageBufferDescriptors() const;
    // Single textures (images) in the order they were first used, then, with includeArrays,
    // the arrays.
    std::vector<TextureDescriptor> GetTextureDescriptors(bool includeArrays) const;
    std::vector<TextureDescriptor> GetImageDescriptors(bool includeArrays) const;

    // Declares "local_memory" of size bytes (128 when size is 0 or less) when used.
    void SetCurrentLocalMemory(int size, bool isUsed);
    // Declares "shared_memory" of size bytes (4096 when size is 0 or less) when used.
    void SetCurrentSharedMemory(int size, bool isUsed);
    // Declares the local arrays of a vertex or geometry shader run as a compute shader.
    void SetVertexAsComputeLocalMemories(ShaderStage stage, Shader::InputTopology inputTopology);
    // Declares the buffers and buffer textures at the reserved bindings that a vertex or
    // geometry shader run as a compute shader reads and writes, a vertex buffer texture for
    // each location of usedInputAttributes, then its local arrays. The program's own bindings
    // that follow are taken past the reserved constant and storage buffer bindings, which the
    // code refers to by binding alone.
    void DeclareVertexAsComputeResources(ShaderStage stage, uint32_t usedInputAttributes,
                                         Shader::InputTopology inputTopology);
    // Declares a local memory array; returns its id.
    int AddMemoryDefinition(const std::string &name, IntermediateRepresentation::AggregateType type,
                            int arrayLength);

    ShaderStage Stage() const { return stage_; }
    StructuredIr::ShaderProperties &Properties() { return properties_; }
    const StructuredIr::ShaderProperties &Properties() const { return properties_; }
    const ResourceReservations &Reservations() const { return reservations_; }
    // -1 while not declared.
    int LocalMemoryId() const { return localMemoryId_; }
    int SharedMemoryId() const { return sharedMemoryId_; }
    int LocalVertexDataMemoryId() const { return localVertexDataMemoryId_; }
    int LocalVertexIndexVertexRateMemoryId() const { return localVertexIndexVertexRateMemoryId_; }
    int LocalVertexIndexInstanceRateMemoryId() const
    {
        return localVertexIndexInstanceRateMemoryId_;
    }
    int LocalTopologyRemapMemoryId() const { return localTopologyRemapMemoryId_; }
    int LocalGeometryOutputVertexCountMemoryId() const
    {
        return localGeometryOutputVertexCountMemoryId_;
    }
    int LocalGeometryOutputIndexCountMemoryId() const
    {
        return localGeometryOutputIndexCountMemoryId_;
    }

  private:
    // Moves the accessor's binding counter past the bindings the reservations set aside.
    void SkipReservedBindings();

    struct TextureEntry {
        TextureInfo Info;
        TextureMeta Meta;
    };

    TextureUsageFlags UsageFor(IntermediateRepresentation::Instruction inst, SamplerType type,
                               TextureFormat format, IntermediateRepresentation::TextureFlags flags,
                               int cbufSlot, int handle, int arrayLength);
    // Whether a texture of type and arrayLength takes only a scale value: a single 2D texture
    // in a compute, vertex or fragment shader.
    bool CanScale(SamplerType type, int arrayLength) const;
    std::string TextureName(bool isImage, SamplerType type, TextureFormat format, int cbufSlot,
                            int handle, int arrayLength) const;
    static const TextureEntry *FindByBinding(const std::vector<TextureEntry> &entries, int binding);
    static std::vector<TextureDescriptor> GetDescriptors(const std::vector<TextureEntry> &entries,
                                                         bool includeArrays);

    ShaderStage stage_;
    IGpuAccessor &gpuAccessor_;
    ResourceReservations reservations_;
    StructuredIr::ShaderProperties properties_;

    std::array<SetBindingPair, MaxConstantBuffers> constantBufferBindings_;
    std::array<SetBindingPair, MaxStorageBuffers> storageBufferBindings_;
    // The keys (slot << 16 | word offset) of the storage buffers, by storage slot.
    std::vector<int> storageBufferKeys_;
    std::unordered_map<int, int> storageBufferSlots_;
    uint32_t storageBufferWriteMask_ = 0;
    std::set<int> usedConstantBufferBindings_;

    std::vector<TextureEntry> textures_;
    std::vector<TextureEntry> images_;

    int localMemoryId_ = -1;
    int sharedMemoryId_ = -1;
    int localVertexDataMemoryId_ = -1;
    int localVertexIndexVertexRateMemoryId_ = -1;
    int localVertexIndexInstanceRateMemoryId_ = -1;
    int localTopologyRemapMemoryId_ = -1;
    int localGeometryOutputVertexCountMemoryId_ = -1;
    int localGeometryOutputIndexCountMemoryId_ = -1;
};

} // namespace Corvane::Graphics::Shader::Translation
