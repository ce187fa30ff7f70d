/*
 * Hands out host bindings for the guest resources a shader touches and keeps the declarations and
 * descriptor lists in step with them. A first use takes a number from the GPU accessor, records it
 * under the resource's slot, key or entry, and declares the resource in properties_; later uses
 * find that record and add to what is known, such as write bits and usage flags. The descriptor
 * getters only read these records, so they give the full picture once all uses have been
 * registered. A vertex or geometry shader run as compute also gets resources at reserved numbers,
 * which have to be declared before the program takes bindings of its own.
 */
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"

#include <stdio.h>

#include <algorithm>
#include <bit>
#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/SupportBuffer.h"
#include "Corvane.Graphics.Shader/VertexInfoBuffer.h"

namespace Corvane::Graphics::Shader::Translation
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::InstructionExtensions;
using IntermediateRepresentation::TextureFlags;
using StructuredIr::BufferDefinition;
using StructuredIr::BufferLayout;
using StructuredIr::MemoryDefinition;
using StructuredIr::StructureType;
using StructuredIr::TextureDefinition;

// Counted in four-component float vectors of 16 bytes, so a constant buffer is declared with 4096
// * 16 = 65536 bytes.
static constexpr int ConstantBufferVectors = 4096;
// Both default memory sizes are in bytes; WordsOf turns them into array lengths of 32 and 1024
// words.
static constexpr int DefaultLocalMemorySize = 128;
static constexpr int DefaultSharedMemorySize = 4096;
// The code tests Binding < 0 to tell a slot that has no binding yet. Zero could not serve, as it
// is the support buffer's binding.
static constexpr SetBindingPair Unbound{-1, -1};

std::string TextureInfo::ToString() const
{
    // Spells the flag out as True or False, where std::to_string would give 1 or 0.
    return "TextureInfo { CbufSlot = " + std::to_string(CbufSlot) +
           ", Handle = " + std::to_string(Handle) +
           ", ArrayLength = " + std::to_string(ArrayLength) +
           ", Separate = " + (Separate ? "True" : "False") +
           ", Type = " + SamplerTypeExtensions::Name(Type) +
           ", Format = " + TextureFormatExtensions::Name(Format) + " }";
}

ResourceManager::ResourceManager(ShaderStage stage, IGpuAccessor &gpuAccessor,
                                 const ResourceReservations &reservations)
    : stage_(stage), gpuAccessor_(gpuAccessor), reservations_(reservations)
{
    // Both tables must be filled before any lookup, since the getters take a Binding of 0 or more
    // as already created and declared.
    constantBufferBindings_.fill(Unbound);
    storageBufferBindings_.fill(Unbound);
    // Binding 0 is written here directly, not requested from the accessor, so the accessor's own
    // numbers have to start above it.
    properties_.AddOrUpdateConstantBuffer(
        {0, 0, "support_buffer", BufferLayout::Std140, SupportBuffer::GetStructureType()});
}

const char *ResourceManager::GetShaderStagePrefix(ShaderStage stage)
{
    // The prefix starts the names of constant buffers, storage buffers, textures and images. A
    // stage without a case gets "invalid" instead of an exception.
    switch (stage) {
    case ShaderStage::Compute:
        return "cp";
    case ShaderStage::Vertex:
        return "vp";
    case ShaderStage::TessellationControl:
        return "tcp";
    case ShaderStage::TessellationEvaluation:
        return "tep";
    case ShaderStage::Geometry:
        return "gp";
    case ShaderStage::Fragment:
        return "fp";
    default:
        return "invalid";
    }
}

static void CheckConstantBufferSlot(int slot)
{
    // The upper bound in the message is literal text, so a change of MaxConstantBuffers has to be
    // made there too.
    if (slot < 0 || slot >= ResourceManager::MaxConstantBuffers)
        throw IndexOutOfRangeException("The constant buffer slot " +
                                       TranslatorException::Quote(std::to_string(slot)) +
                                       " is outside 0 to 17.");
}

// Creates the binding on first use and returns the stored one afterwards. This alone does not list
// the buffer in the descriptors: AddUsedConstantBufferBinding must also be called with the
// returned number.
int ResourceManager::GetConstantBufferBinding(int slot)
{
    CheckConstantBufferSlot(slot);
    // A reference, so the assignment below fills the table and the next call for this slot skips
    // creation.
    SetBindingPair &pair = constantBufferBindings_[slot];
    if (pair.Binding < 0) {
        pair = {0, gpuAccessor_.CreateBinding(1)};
        StructureType type{
            {{"data", AggregateType::Array | AggregateType::Vector4 | AggregateType::FP32,
              ConstantBufferVectors}}};
        properties_.AddOrUpdateConstantBuffer(
            {pair.SetIndex, pair.Binding,
             std::string(GetShaderStagePrefix(stage_)) + "_c" + std::to_string(slot),
             BufferLayout::Std140, std::move(type)});
    }
    return pair.Binding;
}

// Maps the place of a buffer's address to a storage slot, then the slot to a binding. On failure
// binding is set to 0, which is also the support buffer's number, so callers have to test the
// result and not the binding.
bool ResourceManager::TryGetStorageBufferBinding(int cbufSlot, int offset, bool write, int &binding)
{
    // The descriptor may lie in any constant buffer an operand can name, also one the host
    // binds no buffer for: only the storage buffer it describes is bound.
    if (cbufSlot < 0 || cbufSlot >= MaxOperandConstantBuffers)
        throw IndexOutOfRangeException("The constant buffer slot " +
                                       TranslatorException::Quote(std::to_string(cbufSlot)) +
                                       " of a storage buffer descriptor is outside 0 to 31.");
    // Packs both parts into one int: slot 2 with offset 0x10 gives 0x20010. Only the low 16 bits
    // of the offset are kept, so they cannot spill into the slot bits, and offsets that agree in
    // those bits share a key.
    int key = cbufSlot << 16 | (offset & 0xFFFF);
    // The number of keys so far is the next free storage slot, so slots are dense and numbered by
    // first use. For a known key try_emplace changes nothing and returns its old slot.
    auto [found, added] = storageBufferSlots_.try_emplace(key, storageBufferKeys_.size());
    if (added) {
        if (found->second >= MaxStorageBuffers) {
            // The entry was inserted before the limit was checked. Left in place, it would be
            // found by the next call with this key and yield slot 16, one past the end of
            // storageBufferBindings_.
            storageBufferSlots_.erase(found);
            binding = 0;
            return false;
        }
        // Keeps the list in step with the map: the key of slot n is at index n, which the
        // descriptor list relies on.
        storageBufferKeys_.push_back(key);
    }
    int slot = found->second;

    SetBindingPair &pair = storageBufferBindings_[slot];
    if (pair.Binding < 0) {
        pair = {0, gpuAccessor_.CreateBinding(1)};
        // Length 0 stands for an array whose size is not fixed in the declaration, unlike the
        // constant buffers with their set length.
        StructureType type{{{"data", AggregateType::Array | AggregateType::U32, 0}}};
        properties_.AddOrUpdateStorageBuffer(
            {pair.SetIndex, pair.Binding,
             std::string(GetShaderStagePrefix(stage_)) + "_s" + std::to_string(slot),
             BufferLayout::Std430, std::move(type)});
    }
    // Bits are only added, so one write marks the buffer as written even if the other accesses are
    // reads. The slot is below 16 and fits the 32-bit mask.
    if (write)
        storageBufferWriteMask_ |= 1u << slot;
    binding = pair.Binding;
    return true;
}

bool ResourceManager::TryGetConstantBufferSlot(int binding, int &slot) const
{
    // The test for a bound slot keeps a binding of -1 from matching the first unused slot. When
    // nothing matches, slot is left as the caller had it.
    for (int index = 0; index < MaxConstantBuffers; index++) {
        if (constantBufferBindings_[index].Binding >= 0 &&
            constantBufferBindings_[index].Binding == binding) {
            slot = index;
            return true;
        }
    }
    return false;
}

void ResourceManager::AddUsedConstantBufferBinding(int binding)
{
    // A set, so marking a binding twice has no further effect. The number is not checked here; one
    // that belongs to no constant buffer slot just never shows up in the descriptors.
    usedConstantBufferBindings_.insert(binding);
}

bool ResourceManager::CanScale(SamplerType type, int arrayLength) const
{
    // UsageFor and SetUsageFlagsForTextureQuery share this test, so an integer-coordinate read and
    // a size query of the same texture are judged alike.
    bool scaledStage = stage_ == ShaderStage::Compute || stage_ == ShaderStage::Vertex ||
                       stage_ == ShaderStage::Fragment;
    return scaledStage && arrayLength == 1 && SamplerTypeExtensions::Dimensions(type) == 2;
}

// Works out the flags of this one use; the caller merges them into the entry. A load from a single
// 2D image in a fragment shader gives NeedsScaleValue, while a store to it gives
// ResScaleUnsupported, NeedsScaleValue and ImageStore, before any component type flag.
TextureUsageFlags ResourceManager::UsageFor(Instruction inst, SamplerType type,
                                            TextureFormat format, TextureFlags flags, int cbufSlot,
                                            int handle, int arrayLength)
{
    bool isImage = InstructionExtensions::IsImage(inst);
    bool isWrite = InstructionExtensions::IsImageStore(inst);
    // Scaling matters where the program sees texel units: image accesses, fetches with integer
    // coordinates and size queries. The mask strips modifier bits from inst before the comparison.
    // Other uses get no scale flags.
    bool intCoords = isImage || (flags & TextureFlags::IntCoords) != TextureFlags::None ||
                     (inst & Instruction::Mask) == Instruction::TextureQuerySize;
    bool coherent = (flags & TextureFlags::Coherent) != TextureFlags::None;

    TextureUsageFlags usage = TextureUsageFlags::None;
    if (intCoords) {
        // A store rules out scaling even for a texture that CanScale accepts. NeedsScaleValue is
        // set on both branches.
        usage = !isWrite && CanScale(type, arrayLength)
                    ? TextureUsageFlags::NeedsScaleValue
                    : TextureUsageFlags::ResScaleUnsupported | TextureUsageFlags::NeedsScaleValue;
    }
    if (isWrite)
        usage |= TextureUsageFlags::ImageStore;
    if (coherent)
        usage |= TextureUsageFlags::ImageCoherent;
    // Leaves out separate samplers, which have type None, and shadow samplers, for which no
    // component type is queried.
    bool plainType = type != SamplerType::None && (type & SamplerType::Shadow) == SamplerType::None;
    // An image with a known format skips the query, as do arrays, where one handle does not speak
    // for all elements.
    if (arrayLength == 1 && plainType && (!isImage || format == TextureFormat::Unknown)) {
        // The accessor takes the handle first and the slot second, the reverse of the order used
        // in this class. Both are ints, so swapped arguments would still compile.
        switch (gpuAccessor_.QueryTextureComponentType(handle, cbufSlot)) {
        case AttributeType::Sint:
            usage |= TextureUsageFlags::SintFormat;
            break;
        case AttributeType::Uint:
            usage |= TextureUsageFlags::UintFormat;
            break;
        default:
            break;
        }
    }
    return usage;
}

static std::string HexHandle(int handle)
{
    char text[16];
    // The cast matches %X, which expects an unsigned value. Eight digits and the terminator are
    // the most it writes, so 16 characters suffice; handle 90 becomes "5A".
    snprintf(text, sizeof text, "%X", static_cast<uint32_t>(handle));
    return text;
}

// The name of a texture or image; a texture of type None is a separate sampler.
std::string ResourceManager::TextureName(bool isImage, SamplerType type, TextureFormat format,
                                         int cbufSlot, int handle, int arrayLength) const
{
    std::string prefix = isImage ? "i" : "t";
    // An array's type belongs to its key, so it goes into the name as well, and arrays of
    // different types at one handle can be told apart.
    if (arrayLength != 1 && type != SamplerType::None)
        prefix += SamplerTypeExtensions::ShortTypeName(type);
    // With handle 90 in a fragment shader, a single texture in slot 2 becomes "fp_t_cb2_5A" and
    // one in slot -1 becomes "fp_t_tcb_5A". An image also ends in its format, which is part of its
    // key.
    std::string place = cbufSlot < 0 ? "tcb_" + HexHandle(handle)
                                     : "cb" + std::to_string(cbufSlot) + "_" + HexHandle(handle);
    std::string name;
    if (isImage)
        name = prefix + "_" + place + "_" + TextureFormatExtensions::ToGlslFormat(format);
    else if (type == SamplerType::None)
        name = "s_" + place;
    else
        name = prefix + "_" + place;
    return std::string(GetShaderStagePrefix(stage_)) + "_" + name;
}

// Builds a key from the use, finds or creates its entry, merges type and usage into it, and
// declares the resource again from the merged state. Textures and images are kept in separate
// lists, so the same handle used both ways gets two bindings.
SetBindingPair ResourceManager::GetTextureOrImageBinding(Instruction inst, SamplerType type,
                                                         TextureFormat format, TextureFlags flags,
                                                         int cbufSlot, int handle, int arrayLength,
                                                         bool separate)
{
    bool isImage = InstructionExtensions::IsImage(inst);
    bool accurateType = !InstructionExtensions::IsTextureQuery(inst);
    // Texture uses must not differ by format, or two samples of one handle would have different
    // keys and take two bindings.
    if (!isImage)
        format = TextureFormat::Unknown;
    TextureUsageFlags usage = UsageFor(inst, type, format, flags, cbufSlot, handle, arrayLength);

    // A single texture is keyed without its type, so a query that does not know the type still
    // finds the entry of a sample at the same handle. The type itself is kept in the meta data.
    TextureInfo info{
        cbufSlot, handle, arrayLength, separate, arrayLength > 1 ? type : SamplerType::None,
        format};
    std::vector<TextureEntry> &entries = isImage ? images_ : textures_;
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const TextureEntry &entry) { return entry.Info == info; });
    // Points into the vector, so it is taken only after any push_back, which may move the
    // elements, and must not be kept beyond this call.
    TextureMeta *meta;
    if (found != entries.end()) {
        meta = &found->Meta;
        meta->UsageFlags |= usage;
        // A query leaves the recorded type alone. Among operations that know the type, the latest
        // one wins, also over a type first recorded by a query.
        if (accurateType) {
            meta->Type = type;
            meta->AccurateType = true;
        }
    } else {
        // Asks for as many binding numbers as the array has elements and records the first.
        int binding = gpuAccessor_.CreateBinding(arrayLength);
        entries.push_back({info, {0, binding, accurateType, type, usage}});
        meta = &entries.back().Meta;
    }

    // Declared on each use, not only the first, because the type and flags may have changed since.
    // Both come from the entry, not from this call's arguments.
    TextureDefinition definition{meta->Set,
                                 meta->Binding,
                                 TextureName(isImage, type, format, cbufSlot, handle, arrayLength),
                                 arrayLength,
                                 meta->Type,
                                 format,
                                 meta->UsageFlags,
                                 separate};
    if (isImage)
        properties_.AddOrUpdateImage(std::move(definition));
    else
        properties_.AddOrUpdateTexture(std::move(definition));
    return {meta->Set, meta->Binding};
}

const ResourceManager::TextureEntry *
ResourceManager::FindByBinding(const std::vector<TextureEntry> &entries, int binding)
{
    // The result points into the list and is valid only until an entry is added.
    for (const TextureEntry &entry : entries) {
        if (entry.Meta.Binding == binding)
            return &entry;
    }
    return nullptr;
}

void ResourceManager::SetUsageFlagsForTextureQuery(int binding, SamplerType type)
{
    // Searches by hand because FindByBinding returns a const entry and the flags are changed here.
    auto found = std::find_if(textures_.begin(), textures_.end(), [&](const TextureEntry &entry) {
        return entry.Meta.Binding == binding;
    });
    if (found == textures_.end())
        return;
    // Updates the entry only, so the descriptors show the new flags at once, while the declaration
    // in properties_ receives them with the next GetTextureOrImageBinding for the same key. Flags
    // already set stay set.
    found->Meta.UsageFlags |=
        CanScale(type, found->Info.ArrayLength)
            ? TextureUsageFlags::NeedsScaleValue
            : TextureUsageFlags::ResScaleUnsupported | TextureUsageFlags::NeedsScaleValue;
}

bool ResourceManager::TryGetCbufSlotAndHandleForTexture(int binding, int &cbufSlot,
                                                        int &handle) const
{
    // Looks at textures only, so an image's binding counts as not found. Slot 0 and handle 0 can
    // also be real values; the result tells the cases apart.
    const TextureEntry *entry = FindByBinding(textures_, binding);
    cbufSlot = entry != nullptr ? entry->Info.CbufSlot : 0;
    handle = entry != nullptr ? entry->Info.Handle : 0;
    return entry != nullptr;
}

bool ResourceManager::IsArrayOfTexturesOrImages(int binding, bool isImage) const
{
    const TextureEntry *entry = FindByBinding(isImage ? images_ : textures_, binding);
    return entry != nullptr && entry->Info.ArrayLength != 1;
}

int ResourceManager::FindDescriptorIndex(const std::vector<TextureDescriptor> &descriptors,
                                         int binding)
{
    for (size_t index = 0; index < descriptors.size(); index++) {
        if (descriptors[index].Binding == binding)
            return static_cast<int>(index);
    }
    return -1;
}

std::vector<BufferDescriptor> ResourceManager::GetConstantBufferDescriptors() const
{
    std::vector<BufferDescriptor> descriptors;
    for (int slot = 0; slot < MaxConstantBuffers; slot++) {
        const SetBindingPair &pair = constantBufferBindings_[slot];
        // Needs both a binding and a mark: a buffer that was declared but never marked as used is
        // left out. The last three fields are 0 here; storage buffers use them for the address's
        // slot, its offset and the write flag.
        if (pair.Binding >= 0 && usedConstantBufferBindings_.contains(pair.Binding))
            descriptors.push_back(
                {pair.SetIndex, pair.Binding, static_cast<uint8_t>(slot), 0, 0, 0});
    }
    return descriptors;
}

std::vector<BufferDescriptor> ResourceManager::GetStorageBufferDescriptors() const
{
    std::vector<BufferDescriptor> descriptors;
    for (size_t slot = 0; slot < storageBufferKeys_.size(); slot++) {
        const SetBindingPair &pair = storageBufferBindings_[slot];
        if (pair.Binding < 0)
            continue;
        int key = storageBufferKeys_[slot];
        // Unpacks the key made in TryGetStorageBufferBinding: 0x20010 gives back slot 2 and offset
        // 0x10. The write flag is the slot's bit of the mask, so a mask of binary 101 gives 1 for
        // slot 2 and 0 for slot 1.
        descriptors.push_back({pair.SetIndex, pair.Binding, static_cast<uint8_t>(slot),
                               static_cast<uint8_t>(key >> 16), static_cast<uint16_t>(key & 0xFFFF),
                               static_cast<uint8_t>(storageBufferWriteMask_ >> slot & 1)});
    }
    return descriptors;
}

// Two passes put the arrays after the single entries while keeping the order of first use in each
// group. A single texture therefore has the same index with and without arrays, which matters to
// positions found with FindDescriptorIndex.
std::vector<TextureDescriptor>
ResourceManager::GetDescriptors(const std::vector<TextureEntry> &entries, bool includeArrays)
{
    std::vector<TextureDescriptor> descriptors;
    auto add = [&](const TextureEntry &entry) {
        const TextureInfo &info = entry.Info;
        const TextureMeta &meta = entry.Meta;
        // The type comes from the meta data, since the key holds None for single entries.
        descriptors.push_back({meta.Set, meta.Binding, meta.Type, info.Format, info.CbufSlot,
                               info.Handle, info.ArrayLength, info.Separate, meta.UsageFlags});
    };
    for (const TextureEntry &entry : entries) {
        if (entry.Info.ArrayLength <= 1)
            add(entry);
    }
    if (includeArrays) {
        for (const TextureEntry &entry : entries) {
            if (entry.Info.ArrayLength > 1)
                add(entry);
        }
    }
    return descriptors;
}

std::vector<TextureDescriptor> ResourceManager::GetTextureDescriptors(bool includeArrays) const
{
    return GetDescriptors(textures_, includeArrays);
}

std::vector<TextureDescriptor> ResourceManager::GetImageDescriptors(bool includeArrays) const
{
    return GetDescriptors(images_, includeArrays);
}

// The number of 32-bit words that size bytes take, size first replaced by fallback when it is
// 0 or less.
static int WordsOf(int size, int fallback)
{
    // Widened to 64 bits so that adding 3 cannot overflow for a size near the int limit. Rounds
    // up: 5 bytes take 2 words, and size 0 with fallback 128 takes 32.
    int64_t bytes = size > 0 ? size : fallback;
    return static_cast<int>((bytes + 3) / 4);
}

void ResourceManager::SetCurrentLocalMemory(int size, bool isUsed)
{
    // An unused memory resets the id to -1 but does not withdraw an earlier declaration. Each call
    // with isUsed set adds a definition and replaces the id.
    localMemoryId_ =
        isUsed
            ? properties_.AddLocalMemory({"local_memory", AggregateType::Array | AggregateType::U32,
                                          WordsOf(size, DefaultLocalMemorySize)})
            : -1;
}

void ResourceManager::SetCurrentSharedMemory(int size, bool isUsed)
{
    sharedMemoryId_ = isUsed ? properties_.AddSharedMemory(
                                   {"shared_memory", AggregateType::Array | AggregateType::U32,
                                    WordsOf(size, DefaultSharedMemorySize)})
                             : -1;
}

int ResourceManager::AddMemoryDefinition(const std::string &name, AggregateType type,
                                         int arrayLength)
{
    // The length counts elements of type, not bytes as in SetCurrentLocalMemory, and no fallback
    // is applied.
    return properties_.AddLocalMemory({name, type, arrayLength});
}

// Declares resources at numbers fixed by the reservations, without asking the accessor. It has to
// run before the program's own bindings are created, because those taken earlier are not moved and
// could coincide with reserved ones.
void ResourceManager::DeclareVertexAsComputeResources(ShaderStage stage,
                                                      uint32_t usedInputAttributes,
                                                      Shader::InputTopology inputTopology)
{
    const int storageSet = ResourceReservations::VertexAsComputeStorageSet;
    // These buffers go into a descriptor set of their own, while vb_info below is declared in set
    // 0.
    auto storageBuffer = [&](int binding, const char *name, AggregateType element) {
        properties_.AddOrUpdateStorageBuffer({storageSet,
                                              binding,
                                              name,
                                              BufferLayout::Std430,
                                              {{{"data", AggregateType::Array | element, 0}}}});
    };
    auto bufferTexture = [&](int binding, const std::string &name) {
        properties_.AddOrUpdateTexture({ResourceReservations::VertexAsComputeTextureSet, binding,
                                        name, 1, SamplerType::TextureBuffer, TextureFormat::Unknown,
                                        TextureUsageFlags::None, false});
    };

    properties_.AddOrUpdateConstantBuffer({0, reservations_.VertexInfoConstantBufferBinding,
                                           "vb_info", BufferLayout::Std140,
                                           VertexInfoBuffer::GetStructureType()});
    storageBuffer(reservations_.VertexOutputStorageBufferBinding, "vertex_output",
                  AggregateType::FP32);
    if (stage == ShaderStage::Vertex) {
        bufferTexture(reservations_.IndexBufferTextureBinding, "ib_data");
        // Clears the lowest set bit each round, so the loop runs once per used location. A mask of
        // binary 1010 declares vb_data1 and vb_data3 at base + 1 and base + 3; unused locations
        // leave gaps, so the binding follows from the location alone.
        for (uint32_t mask = usedInputAttributes; mask != 0; mask &= mask - 1) {
            const int location = std::countr_zero(mask);
            bufferTexture(reservations_.VertexBufferTextureBaseBinding + location,
                          "vb_data" + std::to_string(location));
        }
    } else if (stage == ShaderStage::Geometry) {
        bufferTexture(reservations_.TopologyRemapBufferTextureBinding, "trb_data");
        storageBuffer(reservations_.GeometryVertexOutputStorageBufferBinding, "geometry_vb_output",
                      AggregateType::FP32);
        storageBuffer(reservations_.GeometryIndexOutputStorageBufferBinding, "geometry_ib_output",
                      AggregateType::U32);
    }
    SkipReservedBindings();
    SetVertexAsComputeLocalMemories(stage, inputTopology);
}

void ResourceManager::SkipReservedBindings()
{
    // The larger count covers both kinds. With 3 constant and 5 storage buffers reserved, the
    // program's own bindings start at 5 or later.
    const int firstFree =
        std::max(reservations_.ReservedConstantBuffers, reservations_.ReservedStorageBuffers);
    // A request for 0 bindings reads the counter without advancing it. If it is at 1 and the first
    // free number is 5, the request below takes the 4 numbers between; a counter already at or
    // past 5 is left alone.
    const int next = gpuAccessor_.CreateBinding(0);
    if (next < firstFree)
        gpuAccessor_.CreateBinding(firstFree - next);
}

void ResourceManager::SetVertexAsComputeLocalMemories(ShaderStage stage,
                                                      Shader::InputTopology inputTopology)
{
    // Needed by both stages, so it is declared outside the branches. Its length is the output size
    // of one invocation, counted in floats.
    localVertexDataMemoryId_ =
        AddMemoryDefinition("local_vertex_data", AggregateType::Array | AggregateType::FP32,
                            reservations_.OutputSizePerInvocation);
    if (stage == ShaderStage::Vertex) {
        // The index and count memories are single values, hence length 1 and no Array flag. Ids
        // that belong to the other stage keep their -1.
        localVertexIndexVertexRateMemoryId_ =
            AddMemoryDefinition("local_vertex_index_vr", AggregateType::U32, 1);
        localVertexIndexInstanceRateMemoryId_ =
            AddMemoryDefinition("local_vertex_index_ir", AggregateType::U32, 1);
    } else if (stage == ShaderStage::Geometry) {
        // One element for each input vertex of the primitive, so the length depends on the
        // topology passed in, which the vertex branch does not use.
        localTopologyRemapMemoryId_ =
            AddMemoryDefinition("local_topology_remap", AggregateType::Array | AggregateType::U32,
                                InputTopologyExtensions::InputVertexCount(inputTopology));
        localGeometryOutputVertexCountMemoryId_ =
            AddMemoryDefinition("local_geometry_output_vertex", AggregateType::U32, 1);
        localGeometryOutputIndexCountMemoryId_ =
            AddMemoryDefinition("local_geometry_output_index", AggregateType::U32, 1);
    }
}

} // namespace Corvane::Graphics::Shader::Translation
