/*
 * Checks how a shader translation hands out binding numbers and records the buffers, textures,
 * images and memory arrays behind them. The fixture builds a manager for a chosen stage on top of
 * a fake accessor and one set of reservations. A test then requests resources and reads the
 * outcome back through two views: the definitions in Properties() and the descriptor lists.
 * Constant buffers, storage buffers, textures and images draw on one running binding counter, so
 * the order of requests inside a test decides the numbers it expects. The final test covers only
 * the text form of a texture key and needs no manager.
 */
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/fake_gpu_accessor.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::Testing::FakeGpuAccessor;
using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::TextureFlags;
using StructuredIr::BufferLayout;
using Usage = TextureUsageFlags;

// The accessor and the reservations are declared ahead of the manager, so they are built before it
// and destroyed after it. Keep that order, because the manager is constructed from both.
class ResourceManagerTest : public ::testing::Test
{
  protected:
    // Every call replaces the manager held by the fixture, which invalidates references taken from
    // an earlier call. A test that needs two stages must finish with the first manager, and with
    // tables borrowed from it, before asking for the second.
    ResourceManager &Manager(ShaderStage stage = ShaderStage::Fragment)
    {
        manager = std::make_unique<ResourceManager>(stage, accessor, reservations);
        return *manager;
    }

    // Puts the arguments that vary between tests first and gives the rest defaults. A call with
    // only a handle means a single texture, not an array, with constant buffer slot -1 and no
    // known format. The order differs from GetTextureOrImageBinding, so take care when moving a
    // call from one to the other.
    SetBindingPair Texture(ResourceManager &resources, Instruction inst, SamplerType type,
                           int handle, TextureFlags flags = TextureFlags::None, int arrayLength = 1,
                           int cbufSlot = -1, TextureFormat format = TextureFormat::Unknown)
    {
        return resources.GetTextureOrImageBinding(inst, type, format, flags, cbufSlot, handle,
                                                  arrayLength, false);
    }

    // Lives as long as the test, not as long as one manager, so the component type queries it
    // records pile up across managers until a test clears them.
    FakeGpuAccessor accessor;
    // Passed to each manager the fixture creates. A test that needs reserved outputs fills the map
    // here before it calls Manager().
    ResourceReservations reservations{false, true};
    std::unique_ptr<ResourceManager> manager;
};

TEST_F(ResourceManagerTest, SupportBufferIsBindingZero)
{
    // Nothing has been requested yet, so the one constant buffer found here comes from
    // construction. It occupies binding 0, which is why the first request in the other tests gets
    // binding 1.
    ResourceManager &resources = Manager();
    ASSERT_EQ(resources.Properties().ConstantBuffers().size(), 1u);
    const StructuredIr::BufferDefinition &support = resources.Properties().ConstantBuffers()[0];
    EXPECT_EQ(support.Name, "support_buffer");
    EXPECT_EQ(support.Set, 0);
    EXPECT_EQ(support.Binding, 0);
    EXPECT_EQ(support.Type.Fields.size(), 9u);
    // An id of -1 means that no such memory has been declared.
    EXPECT_EQ(resources.LocalMemoryId(), -1);
    EXPECT_EQ(resources.SharedMemoryId(), -1);
}

TEST_F(ResourceManagerTest, StagePrefixes)
{
    // The last pair passes Count, which is not a real stage: the lookup answers with the text
    // "invalid" instead of throwing.
    const std::pair<ShaderStage, const char *> prefixes[] = {
        {ShaderStage::Compute, "cp"},
        {ShaderStage::Vertex, "vp"},
        {ShaderStage::TessellationControl, "tcp"},
        {ShaderStage::TessellationEvaluation, "tep"},
        {ShaderStage::Geometry, "gp"},
        {ShaderStage::Fragment, "fp"},
        {ShaderStage::Count, "invalid"},
    };
    for (auto [stage, prefix] : prefixes)
        EXPECT_STREQ(ResourceManager::GetShaderStagePrefix(stage), prefix);
}

TEST_F(ResourceManagerTest, ConstantBuffers)
{
    ResourceManager &resources = Manager(ShaderStage::Vertex);
    // Asking twice for slot 3 gives the same binding and does not advance the counter: slot 0,
    // asked for next, gets 2 and not 3.
    EXPECT_EQ(resources.GetConstantBufferBinding(3), 1);
    EXPECT_EQ(resources.GetConstantBufferBinding(3), 1);
    EXPECT_EQ(resources.GetConstantBufferBinding(0), 2);
    // Index 0 of the table is the support buffer, so the first requested buffer sits at index 1.
    const StructuredIr::BufferDefinition &c3 = resources.Properties().ConstantBuffers()[1];
    EXPECT_EQ(c3.Name, "vp_c3");
    EXPECT_EQ(c3.Binding, 1);
    EXPECT_EQ(c3.Layout, BufferLayout::Std140);
    ASSERT_EQ(c3.Type.Fields.size(), 1u);
    EXPECT_EQ(c3.Type.Fields[0].Name, "data");
    EXPECT_EQ(c3.Type.Fields[0].Type,
              AggregateType::Array | AggregateType::Vector4 | AggregateType::FP32);
    // 4096 vectors of four 32-bit floats, 16 bytes each, make 64 KiB.
    EXPECT_EQ(c3.Type.Fields[0].ArrayLength, 4096);

    // The lookup runs backwards from binding to slot: binding 2 was given to slot 0 above. Binding
    // 7 was not handed out, so that lookup reports failure.
    int slot = -1;
    EXPECT_TRUE(resources.TryGetConstantBufferSlot(2, slot));
    EXPECT_EQ(slot, 0);
    EXPECT_FALSE(resources.TryGetConstantBufferSlot(7, slot));

    // Valid slots run from 0 to 17, so 18 is the first one past the end. Both ends are checked
    // because a bad slot must raise and not index outside the table.
    EXPECT_THROW(resources.GetConstantBufferBinding(18), IndexOutOfRangeException);
    EXPECT_THROW(resources.GetConstantBufferBinding(-1), IndexOutOfRangeException);
}

// Only the constant buffers the structured program reads are listed, by slot.
TEST_F(ResourceManagerTest, ConstantBufferDescriptors)
{
    ResourceManager &resources = Manager();
    // Slot 5 is requested first and gets binding 1, then slot 1 gets binding 2. Slot order and
    // binding order therefore disagree, which lets the checks below tell the two sort orders
    // apart.
    int c5 = resources.GetConstantBufferBinding(5);
    int c1 = resources.GetConstantBufferBinding(1);
    // Slot 2 receives a binding but is not marked as used, so it must be missing from the
    // descriptors.
    resources.GetConstantBufferBinding(2);
    resources.AddUsedConstantBufferBinding(c5);
    resources.AddUsedConstantBufferBinding(c1);
    std::vector<BufferDescriptor> descriptors = resources.GetConstantBufferDescriptors();
    ASSERT_EQ(descriptors.size(), 2u);
    // Slot 1 comes first although its binding is the higher one and it was marked as used second.
    EXPECT_EQ(descriptors[0].Slot, 1);
    EXPECT_EQ(descriptors[0].Binding, c1);
    EXPECT_EQ(descriptors[1].Slot, 5);
    EXPECT_EQ(descriptors[1].Binding, c5);
    EXPECT_EQ(descriptors[1].CbSlot, 0);
    EXPECT_EQ(descriptors[1].Flags, 0);
}

TEST_F(ResourceManagerTest, StorageBuffers)
{
    ResourceManager &resources = Manager();
    int first = -1;
    int again = -1;
    // Bit 16 of the offset does not count: 0x10010 and 0x10 in slot 1 name the same buffer, and
    // the descriptor below reports offset 0x10.
    EXPECT_TRUE(resources.TryGetStorageBufferBinding(1, 0x10010, false, first));
    EXPECT_EQ(first, 1);
    // The third argument marks a write. The first use only read the buffer, so the flag of 1
    // checked below shows that a later write is added to the existing entry.
    EXPECT_TRUE(resources.TryGetStorageBufferBinding(1, 0x10, true, again));
    EXPECT_EQ(again, first);
    const StructuredIr::BufferDefinition &s0 = resources.Properties().StorageBuffers()[0];
    EXPECT_EQ(s0.Name, "fp_s0");
    EXPECT_EQ(s0.Layout, BufferLayout::Std430);
    EXPECT_EQ(s0.Type.Fields[0].Type, AggregateType::Array | AggregateType::U32);
    EXPECT_EQ(s0.Type.Fields[0].ArrayLength, 0);

    std::vector<BufferDescriptor> descriptors = resources.GetStorageBufferDescriptors();
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].Binding, 1);
    EXPECT_EQ(descriptors[0].Slot, 0);
    EXPECT_EQ(descriptors[0].CbSlot, 1);
    EXPECT_EQ(descriptors[0].CbOffset, 0x10);
    EXPECT_EQ(descriptors[0].Flags, 1);
    // A descriptor may lie in any constant buffer an operand names, beyond the 18 bound ones.
    int last = -1;
    EXPECT_TRUE(resources.TryGetStorageBufferBinding(31, 8, false, last));
    EXPECT_EQ(last, 2);
    EXPECT_EQ(resources.GetStorageBufferDescriptors()[1].CbSlot, 31);
    // Slot 31 was accepted just above, so 32 is the first slot out of range.
    EXPECT_THROW(resources.TryGetStorageBufferBinding(32, 0, false, first),
                 IndexOutOfRangeException);
}

// A seventeenth buffer is refused and leaves no trace.
TEST_F(ResourceManagerTest, SixteenStorageBuffersAtMost)
{
    ResourceManager &resources = Manager();
    int binding = -1;
    // The offsets are 0, 2, 4 up to 30, and the bindings run from 1 to 16 after the support
    // buffer. Only index 3, at offset 6, is written.
    for (int index = 0; index < 16; index++)
        ASSERT_TRUE(resources.TryGetStorageBufferBinding(0, index * 2, index == 3, binding));
    EXPECT_EQ(binding, 16);
    // A refusal returns false and sets the output to 0, so the 16 left over from the loop does not
    // survive as a plausible binding.
    EXPECT_FALSE(resources.TryGetStorageBufferBinding(0, 100, true, binding));
    EXPECT_EQ(binding, 0);
    // The same request is repeated because a refused buffer that had been recorded would be found
    // this time and reported as a success.
    EXPECT_FALSE(resources.TryGetStorageBufferBinding(0, 100, true, binding));
    // A full table still answers for buffers it already holds: offset 6 belongs to index 3, whose
    // binding is 1 + 3 = 4.
    EXPECT_TRUE(resources.TryGetStorageBufferBinding(0, 6, false, binding));
    EXPECT_EQ(binding, 4);

    std::vector<BufferDescriptor> descriptors = resources.GetStorageBufferDescriptors();
    ASSERT_EQ(descriptors.size(), 16u);
    // Index 3 keeps its write flag even though the last lookup of offset 6 was a read, and the
    // refused writes have not marked its neighbour.
    EXPECT_EQ(descriptors[3].Flags, 1);
    EXPECT_EQ(descriptors[4].Flags, 0);
    EXPECT_EQ(descriptors[15].CbOffset, 30);
    // The next free number is 17, so the two refused requests did not use up any bindings.
    EXPECT_EQ(resources.GetConstantBufferBinding(0), 17);
}

TEST_F(ResourceManagerTest, BindingNumbersAcrossKinds)
{
    // Traces the shared counter: the support buffer holds 0, the constant buffer gets 1, the array
    // of four textures takes 2 to 5, the storage buffer gets 6 and the image 7. An array must
    // advance the counter by its length, or the next resource would overlap its elements.
    ResourceManager &resources = Manager();
    EXPECT_EQ(resources.GetConstantBufferBinding(3), 1);
    SetBindingPair array =
        Texture(resources, Instruction::TextureSample, SamplerType::Texture2D | SamplerType::Array,
                0x40, TextureFlags::None, 4);
    EXPECT_EQ(array.SetIndex, 0);
    EXPECT_EQ(array.Binding, 2);
    int storage = -1;
    ASSERT_TRUE(resources.TryGetStorageBufferBinding(0, 0, false, storage));
    EXPECT_EQ(storage, 6);
    EXPECT_EQ(Texture(resources, Instruction::ImageLoad, SamplerType::Texture2D, 0x41).Binding, 7);
}

// A query first and a sample later share one entry: the sample's type, the union of the uses.
TEST_F(ResourceManagerTest, UsesOfOneHandleMerge)
{
    ResourceManager &resources = Manager();
    // The key is the handle followed by the constant buffer slot, and it has to match the slot of
    // -1 that the helper passes by default.
    accessor.ComponentTypes[{0x50, -1}] = AttributeType::Sint;
    SetBindingPair query =
        Texture(resources, Instruction::TextureQuerySize, SamplerType::Texture2D, 0x50);
    SetBindingPair sample = Texture(resources, Instruction::TextureSample, SamplerType::TextureCube,
                                    0x50, TextureFlags::LodLevel);
    EXPECT_EQ(query, sample);
    std::vector<TextureDescriptor> textures = resources.GetTextureDescriptors(true);
    ASSERT_EQ(textures.size(), 1u);
    EXPECT_EQ(textures[0].Type, SamplerType::TextureCube);
    // The scale flag comes from the size query and the signed format from the component type set
    // in the accessor. The sample with an explicit level adds no flag of its own.
    EXPECT_EQ(textures[0].Flags, Usage::NeedsScaleValue | Usage::SintFormat);
    EXPECT_EQ(textures[0].Handle, 0x50);
    EXPECT_EQ(textures[0].CbufSlot, -1);
    // The definition is stored apart from the descriptor, so it must be updated as well when uses
    // merge. Otherwise the declared texture type would differ from the described one.
    ASSERT_EQ(resources.Properties().Textures().size(), 1u);
    EXPECT_EQ(resources.Properties().Textures()[0].Type, SamplerType::TextureCube);
    EXPECT_EQ(resources.Properties().Textures()[0].Flags, textures[0].Flags);

    // A query after the sample leaves the type alone.
    Texture(resources, Instruction::Lod, SamplerType::Texture2D, 0x50);
    EXPECT_EQ(resources.GetTextureDescriptors(true)[0].Type, SamplerType::TextureCube);
}

TEST_F(ResourceManagerTest, Names)
{
    ResourceManager &resources = Manager();
    // A sampler type of None stands for a separate sampler, which gets the letter "s" in its name
    // where a texture gets "t".
    SetBindingPair sampler = Texture(resources, Instruction::TextureSample, SamplerType::None, 0x5A,
                                     TextureFlags::None, 1, 2);
    // Finds an entry by its binding and not by its position. A missing binding gives "none", which
    // turns into a readable mismatch in the expectation.
    auto name = [&](const std::vector<StructuredIr::TextureDefinition> &table, int binding) {
        for (const StructuredIr::TextureDefinition &definition : table) {
            if (definition.Binding == binding)
                return definition.Name;
        }
        return std::string("none");
    };
    EXPECT_EQ(name(resources.Properties().Textures(), sampler.Binding), "fp_s_cb2_5A");
    // The same handle is now sampled with a real type. Looking it up under the old binding shows
    // that the entry is renamed in place: it keeps its number while "s" becomes "t".
    Texture(resources, Instruction::TextureSample, SamplerType::Texture2D, 0x5A, TextureFlags::None,
            1, 2);
    EXPECT_EQ(name(resources.Properties().Textures(), sampler.Binding), "fp_t_cb2_5A");

    // Without a constant buffer slot the name has "tcb" where the others have "cb" and the slot
    // number. The handle is written in upper case hexadecimal without a prefix.
    SetBindingPair bound =
        Texture(resources, Instruction::TextureSample, SamplerType::Texture2D, 0x1F);
    EXPECT_EQ(name(resources.Properties().Textures(), bound.Binding), "fp_t_tcb_1F");
    SetBindingPair array =
        Texture(resources, Instruction::TextureSample, SamplerType::Texture2D | SamplerType::Array,
                0x20, TextureFlags::None, 4, 2);
    // The name of an array also carries its sampler type, here "2da" after the letter "t".
    EXPECT_EQ(name(resources.Properties().Textures(), array.Binding), "fp_t2da_cb2_20");
    SetBindingPair image = Texture(resources, Instruction::ImageStore, SamplerType::Texture2D, 0xAB,
                                   TextureFlags::None, 1, -1, TextureFormat::R32Uint);
    EXPECT_EQ(name(resources.Properties().Images(), image.Binding), "fp_i_tcb_AB_r32ui");
    // An image name ends with its format. With an unknown format that part is empty but its
    // underscore stays, hence the trailing "_".
    SetBindingPair plain = Texture(resources, Instruction::ImageLoad, SamplerType::Texture3D, 0xC,
                                   TextureFlags::None, 1, 2);
    EXPECT_EQ(name(resources.Properties().Images(), plain.Binding), "fp_i_cb2_C_");
}

// One row of the usage table. Expected leaves out the component format flag, because the test adds
// it for the rows where AsksComponentType is set.
struct UsageCase {
    const char *Name;
    ShaderStage Stage;
    Instruction Inst;
    SamplerType Type;
    TextureFlags Flags;
    int ArrayLength;
    TextureFormat Format;
    TextureUsageFlags Expected;
    bool AsksComponentType;
};

// Neighbouring rows differ in few fields, so each one isolates a rule. An integer fetch needs the
// scale value; it also loses scaling support when the texture is 3D, the stage is geometry or the
// handle names an array. Stores and atomics lose it too and count as image stores. The component
// type is not asked for when the format is known, or for arrays, shadow samplers and separate
// samplers.
const UsageCase UsageCases[] = {
    {"sample", ShaderStage::Fragment, Instruction::TextureSample, SamplerType::Texture2D,
     TextureFlags::None, 1, TextureFormat::Unknown, Usage::None, true},
    {"fetch 2D", ShaderStage::Fragment, Instruction::TextureSample, SamplerType::Texture2D,
     TextureFlags::IntCoords, 1, TextureFormat::Unknown, Usage::NeedsScaleValue, true},
    {"fetch 3D", ShaderStage::Fragment, Instruction::TextureSample, SamplerType::Texture3D,
     TextureFlags::IntCoords, 1, TextureFormat::Unknown,
     Usage::ResScaleUnsupported | Usage::NeedsScaleValue, true},
    {"fetch in geometry", ShaderStage::Geometry, Instruction::TextureSample, SamplerType::Texture2D,
     TextureFlags::IntCoords, 1, TextureFormat::Unknown,
     Usage::ResScaleUnsupported | Usage::NeedsScaleValue, true},
    {"fetch of an array", ShaderStage::Compute, Instruction::TextureSample, SamplerType::Texture2D,
     TextureFlags::IntCoords, 2, TextureFormat::Unknown,
     Usage::ResScaleUnsupported | Usage::NeedsScaleValue, false},
    {"size query", ShaderStage::Vertex, Instruction::TextureQuerySize, SamplerType::Texture2D,
     TextureFlags::None, 1, TextureFormat::Unknown, Usage::NeedsScaleValue, true},
    {"image load", ShaderStage::Compute, Instruction::ImageLoad, SamplerType::Texture2D,
     TextureFlags::None, 1, TextureFormat::Unknown, Usage::NeedsScaleValue, true},
    {"image load with format", ShaderStage::Compute, Instruction::ImageLoad, SamplerType::Texture2D,
     TextureFlags::None, 1, TextureFormat::R32Float, Usage::NeedsScaleValue, false},
    {"image store", ShaderStage::Fragment, Instruction::ImageStore, SamplerType::Texture2D,
     TextureFlags::None, 1, TextureFormat::Unknown,
     Usage::ResScaleUnsupported | Usage::NeedsScaleValue | Usage::ImageStore, true},
    {"coherent atomic", ShaderStage::Compute, Instruction::ImageAtomic, SamplerType::Texture1D,
     TextureFlags::Coherent, 1, TextureFormat::R32Uint,
     Usage::ResScaleUnsupported | Usage::NeedsScaleValue | Usage::ImageStore | Usage::ImageCoherent,
     false},
    {"shadow", ShaderStage::Fragment, Instruction::TextureSample,
     SamplerType::Texture2D | SamplerType::Shadow, TextureFlags::None, 1, TextureFormat::Unknown,
     Usage::None, false},
    {"separate sampler", ShaderStage::Fragment, Instruction::TextureSample, SamplerType::None,
     TextureFlags::None, 1, TextureFormat::Unknown, Usage::None, false},
};

TEST_F(ResourceManagerTest, UsageFlags)
{
    // The handle and slot match the ones the loop passes for every row, so a query, when it is
    // made, always answers Uint.
    accessor.ComponentTypes[{0x30, 1}] = AttributeType::Uint;
    for (const UsageCase &test : UsageCases) {
        // The accessor outlives the manager of the previous row, so its recorded queries have to
        // be dropped for the count below to concern this row alone.
        accessor.ComponentTypeQueries.clear();
        // A fresh manager per row keeps the uses apart. With a shared one, the rows that use the
        // same handle would merge and their flags would add up.
        ResourceManager &resources = Manager(test.Stage);
        bool isImage = IntermediateRepresentation::InstructionExtensions::IsImage(test.Inst);
        Texture(resources, test.Inst, test.Type, 0x30, test.Flags, test.ArrayLength, 1,
                test.Format);
        std::vector<TextureDescriptor> descriptors =
            isImage ? resources.GetImageDescriptors(true) : resources.GetTextureDescriptors(true);
        ASSERT_EQ(descriptors.size(), 1u) << test.Name;
        // Uint is expected only where the row says the accessor is asked. The flag thus shows that
        // the answer was used, while the count below shows that it was asked for exactly once or
        // not at all.
        TextureUsageFlags expected =
            test.AsksComponentType ? test.Expected | Usage::UintFormat : test.Expected;
        EXPECT_EQ(descriptors[0].Flags, expected) << test.Name;
        EXPECT_EQ(accessor.ComponentTypeQueries.size(), test.AsksComponentType ? 1u : 0u)
            << test.Name;
        EXPECT_EQ(descriptors[0].Format, isImage ? test.Format : TextureFormat::Unknown)
            << test.Name;
    }
}

TEST_F(ResourceManagerTest, SizeQueryUsage)
{
    ResourceManager &resources = Manager();
    // Plain samples set no usage flags, so the flags found at the end come from the query calls
    // alone.
    SetBindingPair flat = Texture(resources, Instruction::TextureSample, SamplerType::Texture2D, 1);
    SetBindingPair deep = Texture(resources, Instruction::TextureSample, SamplerType::Texture3D, 2);
    resources.SetUsageFlagsForTextureQuery(flat.Binding, SamplerType::Texture2D);
    resources.SetUsageFlagsForTextureQuery(deep.Binding, SamplerType::Texture3D);
    // Binding 99 belongs to no texture. The call must pass without raising and leave the two real
    // entries as they are.
    resources.SetUsageFlagsForTextureQuery(99, SamplerType::Texture3D);
    std::vector<TextureDescriptor> textures = resources.GetTextureDescriptors(true);
    EXPECT_EQ(textures[0].Flags, Usage::NeedsScaleValue);
    // As with fetches, a 3D type adds the unsupported flag on top of the scale flag that the 2D
    // texture gets.
    EXPECT_EQ(textures[1].Flags, Usage::ResScaleUnsupported | Usage::NeedsScaleValue);
}

TEST_F(ResourceManagerTest, TextureLookups)
{
    ResourceManager &resources = Manager();
    SetBindingPair single = Texture(resources, Instruction::TextureSample, SamplerType::Texture2D,
                                    0x10, TextureFlags::None, 1, 3);
    SetBindingPair array =
        Texture(resources, Instruction::TextureSample, SamplerType::Texture2D | SamplerType::Array,
                0x20, TextureFlags::None, 8);
    SetBindingPair second =
        Texture(resources, Instruction::TextureSample, SamplerType::Texture1D, 0x30);
    // The image is an array of two, so that the array check below can be made against the image
    // table as well as the texture table.
    SetBindingPair image = Texture(resources, Instruction::ImageLoad, SamplerType::Texture2D, 0x40,
                                   TextureFlags::None, 2);

    int slot = -1;
    int handle = -1;
    EXPECT_TRUE(resources.TryGetCbufSlotAndHandleForTexture(single.Binding, slot, handle));
    EXPECT_EQ(slot, 3);
    EXPECT_EQ(handle, 0x10);
    // The lookup covers textures only. An image binding fails and both outputs are reset to 0,
    // replacing the 3 and 0x10 left by the successful call.
    EXPECT_FALSE(resources.TryGetCbufSlotAndHandleForTexture(image.Binding, slot, handle));
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(handle, 0);

    // The second argument chooses the table: true searches the images and false the textures. The
    // binding of the image array is therefore no array when looked up among textures.
    EXPECT_TRUE(resources.IsArrayOfTexturesOrImages(array.Binding, false));
    EXPECT_FALSE(resources.IsArrayOfTexturesOrImages(single.Binding, false));
    EXPECT_TRUE(resources.IsArrayOfTexturesOrImages(image.Binding, true));
    EXPECT_FALSE(resources.IsArrayOfTexturesOrImages(image.Binding, false));

    // Single textures first, in order of first use, then the arrays.
    std::vector<TextureDescriptor> all = resources.GetTextureDescriptors(true);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].Binding, single.Binding);
    EXPECT_EQ(all[1].Binding, second.Binding);
    EXPECT_EQ(all[2].Binding, array.Binding);
    EXPECT_EQ(all[2].ArrayLength, 8);
    EXPECT_EQ(all[2].Type, SamplerType::Texture2D | SamplerType::Array);
    // Passing false leaves out the arrays, so only the two single textures remain.
    EXPECT_EQ(resources.GetTextureDescriptors(false).size(), 2u);
    // The result is a position in the given list, not a binding: the array comes last of three, at
    // index 2. A binding that is not in the list gives -1.
    EXPECT_EQ(ResourceManager::FindDescriptorIndex(all, array.Binding), 2);
    EXPECT_EQ(ResourceManager::FindDescriptorIndex(all, 99), -1);
}

TEST_F(ResourceManagerTest, MemoryArrays)
{
    ResourceManager &resources = Manager(ShaderStage::Compute);
    // The size is in bytes and the array holds 32-bit words, rounded up: 10 bytes need 3 words,
    // since 2 would hold only 8 bytes.
    resources.SetCurrentLocalMemory(10, true);
    EXPECT_EQ(resources.LocalMemoryId(), 0);
    EXPECT_EQ(resources.Properties().LocalMemories()[0].Name, "local_memory");
    EXPECT_EQ(resources.Properties().LocalMemories()[0].Type,
              AggregateType::Array | AggregateType::U32);
    EXPECT_EQ(resources.Properties().LocalMemories()[0].ArrayLength, 3);
    // A size of 0 for memory that is in use falls back to 32 words. The call adds a second
    // definition and moves the current id to it, leaving the first one in the table.
    resources.SetCurrentLocalMemory(0, true);
    EXPECT_EQ(resources.LocalMemoryId(), 1);
    EXPECT_EQ(resources.Properties().LocalMemories()[1].ArrayLength, 32);
    // Memory that is not in use resets the id to -1 whatever its size, and adds no definition: the
    // next one added still gets id 2.
    resources.SetCurrentLocalMemory(64, false);
    EXPECT_EQ(resources.LocalMemoryId(), -1);
    EXPECT_EQ(resources.AddMemoryDefinition("extra", AggregateType::U32, 1), 2);

    resources.SetCurrentSharedMemory(0, true);
    // Shared memories are numbered apart from local ones, so the first id is 0 even though three
    // local memories exist by now.
    EXPECT_EQ(resources.SharedMemoryId(), 0);
    EXPECT_EQ(resources.Properties().SharedMemories()[0].Name, "shared_memory");
    // Shared memory has a fallback of its own for size 0: 1024 words.
    EXPECT_EQ(resources.Properties().SharedMemories()[0].ArrayLength, 1024);
    // The largest int checks that rounding up does not overflow: 2147483647 bytes round up to
    // 536870912 words, which is 1 << 29. Adding 3 in plain int arithmetic before dividing would
    // overflow.
    resources.SetCurrentSharedMemory(std::numeric_limits<int>::max(), true);
    EXPECT_EQ(resources.Properties().SharedMemories()[1].ArrayLength, 1 << 29);
}

TEST_F(ResourceManagerTest, VertexAsComputeLocalMemories)
{
    // The output map is filled before either manager is created, and both stages below are built
    // from the same reservations.
    reservations.FillIoOffsetMap(IntermediateRepresentation::StorageKind::Output,
                                 {FeatureFlags::None, 0, 0b1});
    ResourceManager &vertex = Manager(ShaderStage::Vertex);
    vertex.SetVertexAsComputeLocalMemories(ShaderStage::Vertex, InputTopology::Triangles);
    const std::vector<StructuredIr::MemoryDefinition> &locals = vertex.Properties().LocalMemories();
    ASSERT_EQ(locals.size(), 3u);
    EXPECT_EQ(locals[0].Name, "local_vertex_data");
    EXPECT_EQ(locals[0].Type, AggregateType::Array | AggregateType::FP32);
    EXPECT_EQ(locals[0].ArrayLength, 9);
    EXPECT_EQ(locals[1].Name, "local_vertex_index_vr");
    EXPECT_EQ(locals[2].Name, "local_vertex_index_ir");
    // The ids are positions in the table of local memories: the vertex data is at 0 and the
    // instance rate index at 2.
    EXPECT_EQ(vertex.LocalVertexDataMemoryId(), 0);
    EXPECT_EQ(vertex.LocalVertexIndexInstanceRateMemoryId(), 2);
    // The vertex stage declares no topology remap, so its id stays at -1.
    EXPECT_EQ(vertex.LocalTopologyRemapMemoryId(), -1);

    // This destroys the vertex manager, so the table borrowed from it above must not be read from
    // here on.
    ResourceManager &geometry = Manager(ShaderStage::Geometry);
    geometry.SetVertexAsComputeLocalMemories(ShaderStage::Geometry,
                                             InputTopology::TrianglesAdjacency);
    const std::vector<StructuredIr::MemoryDefinition> &geometryLocals =
        geometry.Properties().LocalMemories();
    ASSERT_EQ(geometryLocals.size(), 4u);
    EXPECT_EQ(geometryLocals[1].Name, "local_topology_remap");
    EXPECT_EQ(geometryLocals[1].Type, AggregateType::Array | AggregateType::U32);
    // A triangle with adjacency has six vertices, and the remap holds one entry for each.
    EXPECT_EQ(geometryLocals[1].ArrayLength, 6);
    EXPECT_EQ(geometryLocals[2].Name, "local_geometry_output_vertex");
    EXPECT_EQ(geometryLocals[3].Name, "local_geometry_output_index");
    EXPECT_EQ(geometry.LocalGeometryOutputIndexCountMemoryId(), 3);
}

// The names and (set, binding) of a table's entries, in order.
template <typename T>
std::vector<std::tuple<std::string, int, int>> Entries(const std::vector<T> &definitions)
{
    // Works for buffers and textures alike, since it needs only the name, set and binding. The
    // order of the table is kept, so comparing with a list also checks the order of declaration.
    std::vector<std::tuple<std::string, int, int>> entries;
    for (const T &definition : definitions)
        entries.emplace_back(definition.Name, definition.Set, definition.Binding);
    return entries;
}

TEST_F(ResourceManagerTest, VertexAsComputeResourcesTakeTheReservedBindings)
{
    using Entry = std::tuple<std::string, int, int>;
    // The manager itself is for compute, while the stage being emulated is passed to the declaring
    // call.
    ResourceManager &vertex = Manager(ShaderStage::Compute);
    vertex.DeclareVertexAsComputeResources(ShaderStage::Vertex, 0b101, InputTopology::Triangles);
    EXPECT_EQ(Entries(vertex.Properties().ConstantBuffers()),
              (std::vector<Entry>{{"support_buffer", 0, 0}, {"vb_info", 0, 1}}));
    EXPECT_EQ(Entries(vertex.Properties().StorageBuffers()),
              (std::vector<Entry>{{"vertex_output", 1, 0}}));
    // Bits 0 and 2 of the mask 0b101 select the vertex buffers. Each keeps the binding of its own
    // index, 2 + 0 and 2 + 2, so binding 3 stays free for the buffer that is absent.
    EXPECT_EQ(Entries(vertex.Properties().Textures()),
              (std::vector<Entry>{{"ib_data", 2, 0}, {"vb_data0", 2, 2}, {"vb_data2", 2, 4}}));
    EXPECT_EQ(vertex.Properties().Textures()[1].Type, SamplerType::TextureBuffer);
    // The local memories are declared by the same call, with no separate call to
    // SetVertexAsComputeLocalMemories.
    EXPECT_EQ(vertex.LocalVertexIndexInstanceRateMemoryId(), 2);
    // The program's own buffers are named by binding alone in the code: they follow the
    // reserved vertex information and storage bindings.
    EXPECT_EQ(vertex.GetConstantBufferBinding(0), 3);

    ResourceManager &geometry = Manager(ShaderStage::Compute);
    geometry.DeclareVertexAsComputeResources(ShaderStage::Geometry, 0b101,
                                             InputTopology::Triangles);
    EXPECT_EQ(Entries(geometry.Properties().StorageBuffers()),
              (std::vector<Entry>{{"vertex_output", 1, 0},
                                  {"geometry_vb_output", 1, 1},
                                  {"geometry_ib_output", 1, 2}}));
    // The same mask is passed here, but the geometry stage declares no vertex buffer textures,
    // only the remap data.
    EXPECT_EQ(Entries(geometry.Properties().Textures()), (std::vector<Entry>{{"trb_data", 2, 1}}));
    EXPECT_EQ(geometry.LocalGeometryOutputIndexCountMemoryId(), 3);
    // The counter had gone past the reserved bindings already.
    int binding = -1;
    ASSERT_TRUE(geometry.TryGetStorageBufferBinding(0, 0x10, false, binding));
    EXPECT_EQ(binding, 4);
}

TEST(TextureInfo, Text)
{
    TextureInfo info{
        2, 90, 4, true, SamplerType::Texture2D | SamplerType::Array, TextureFormat::R32Uint};
    // A combined sampler type has no single name and prints as a number, while the format prints
    // by name. The handle is decimal here, unlike in resource names: 90 is the 5A seen there.
    EXPECT_EQ(info.ToString(), "TextureInfo { CbufSlot = 2, Handle = 90, ArrayLength = 4, "
                               "Separate = True, Type = 259, Format = R32Uint }");
    TextureInfo plain{-1, 5, 1, false, SamplerType::None, TextureFormat::Unknown};
    // None is a named value, so the type prints as a word this time.
    EXPECT_EQ(plain.ToString(), "TextureInfo { CbufSlot = -1, Handle = 5, ArrayLength = 1, "
                                "Separate = False, Type = None, Format = Unknown }");
}

} // namespace
