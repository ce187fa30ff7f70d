/*
 * Builds small IR blocks around one bindless texture or image operation, runs a pass over them and
 * compares a dump of the block with the expected text. The fixture's helpers append to one shared
 * block, so the order of helper calls is the order of lines in the dump. One pass resolves or
 * drops the handle; the other turns a computed index into a constant buffer into a texture array
 * index. Tests then read back the descriptors that the pass left in the resource manager and,
 * where type or format matters, the questions it put to the accessor.
 */
#include "Corvane.Graphics.Shader/Translation/Optimizations/BindlessElimination.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/DefUseChecker.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrDump.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/BindlessToArray.h"
#include "tests/translator/support/fake_gpu_accessor.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Translation;
using namespace Corvane::Graphics::Shader::Translation::Optimizations;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using HandleQuery = std::pair<int, int>;

// An accessor that answers one sampler type and records the sampler-type and format questions.
class TextureQueryAccessor : public Testing::FakeGpuAccessor
{
  public:
    // The recorded pair is handle first, slot second. TextureHandles returns the slot first, so
    // one image shows up as {6, 2} here and as {2, 6} there.
    SamplerType QuerySamplerType(int handle, int cbufSlot) override
    {
        SamplerTypeQueries.push_back({handle, cbufSlot});
        return Type;
    }
    // The question is recorded before the base class answers it, so a test can preset Formats
    // under the same {handle, slot} key and still see what was asked.
    TextureFormat QueryTextureFormat(int handle, int cbufSlot) override
    {
        FormatQueries.push_back({handle, cbufSlot});
        return FakeGpuAccessor::QueryTextureFormat(handle, cbufSlot);
    }

    // Given as the answer for any handle. A test sets it before running the pass, usually to a
    // type that differs from the one in the instruction.
    SamplerType Type = SamplerType::Texture2D;
    std::vector<HandleQuery> SamplerTypeQueries;
    std::vector<HandleQuery> FormatQueries;
};

class BindlessTest : public ::testing::Test
{
  protected:
    Operand *Const(int value) { return OperandHelper::Const(value); }
    Operand *Cbuf(int slot, int offset) { return OperandHelper::Cbuf(slot, offset); }
    // Returns a fresh local, so calls can nest as sources of later instructions; a nested call
    // appends its instruction first.
    Operand *Emit(Instruction inst, std::vector<Operand *> sources,
                  StorageKind kind = StorageKind::None)
    {
        Operand *dest = OperandHelper::Local();
        block->Append(Operation::New(inst, kind, dest, std::move(sources)));
        return dest;
    }
    // UserDefined prints as 37, so Input(1) reads "Load Input 37, 1" in the dumps. Each call
    // appends a new load, even for a component that was loaded before.
    Operand *Input(int component)
    {
        return Emit(Instruction::Load,
                    {Const(static_cast<int>(IoVariable::UserDefined)), Const(component)},
                    StorageKind::Input);
    }
    // A bindless operation with handle as source 0 and dests results kept alive by stores.
    void Bindless(Instruction inst, SamplerType type, TextureFlags flags, Operand *handle,
                  std::vector<Operand *> coords, int dests = 1)
    {
        std::vector<Operand *> results;
        for (int i = 0; i < dests; i++)
            results.push_back(OperandHelper::Local());
        // The handle has to come before the coordinates. When a pass resolves it, this source
        // either disappears or gives its place to an array index.
        coords.insert(coords.begin(), handle);
        // The format is left Unknown here, which is what makes the image atomic test depend on the
        // accessor for its format.
        block->Append(TextureOperation::New(inst, type, TextureFormat::Unknown,
                                            flags | TextureFlags::Bindless, 0, -1, 1, results,
                                            std::move(coords)));
        for (Operand *result : results)
            block->Append(Operation::New(
                Instruction::Store, StorageKind::Output, nullptr,
                {Const(static_cast<int>(IoVariable::UserDefined)), Const(0), result}));
    }
    void Sample(Operand *handle)
    {
        Bindless(Instruction::TextureSample, SamplerType::Texture2D, TextureFlags::None, handle,
                 {Input(0), Input(1)});
    }

    // Runs no pass, so tests of BindlessToArray can call it after their own. The def-use check
    // catches a replaced source whose links were not updated, which the printed text alone would
    // not show.
    std::string Check()
    {
        std::vector<BasicBlock *> blocks = {block};
        EXPECT_THAT(DefUseChecker::Violations(blocks), IsEmpty());
        return IrDump::Format(blocks);
    }
    std::string Eliminate()
    {
        BindlessElimination::RunPass(block, resources, accessor);
        return Check();
    }
    // The constant-buffer slot and handle fields of each texture, in declaration order.
    std::vector<HandleQuery> TextureHandles(bool images = false) const
    {
        std::vector<HandleQuery> handles;
        for (const TextureDescriptor &descriptor :
             images ? resources.GetImageDescriptors(true) : resources.GetTextureDescriptors(true))
            handles.push_back({descriptor.CbufSlot, descriptor.Handle});
        return handles;
    }

    IrArena arena;
    BasicBlock *block = BasicBlock::New(0);
    TextureQueryAccessor accessor;
    ResourceReservations reservations{false, true};
    // Initialised from accessor and reservations, so it must stay declared after both. It lives
    // for the whole test, and descriptors pile up when a test runs the pass more than once.
    ResourceManager resources{ShaderStage::Fragment, accessor, reservations};
};

TEST_F(BindlessTest, ConstantBufferWordBindsDirectly)
{
    // One word holds the whole handle, so the descriptor is the plain slot and word, with no
    // sampler fields above them.
    Sample(Cbuf(2, 0x1A));
    EXPECT_EQ(Eliminate(), "block 0\n"
                           "  %0 = Load Input 37, 0\n"
                           "  %1 = Load Input 37, 1\n"
                           "  %2 = TextureSample Texture2D set 0 binding 1 index 1 %0, %1\n"
                           "  Store Output 37, 0, %2\n");
    EXPECT_THAT(TextureHandles(), ElementsAre(HandleQuery{2, 0x1A}));
}

// Kind picks how the handle expression is built. It is not the tag in the top bits of the expected
// handle: kinds 1 and 4 both expect tag 1.
struct SplitCase {
    const char *Name;
    int Kind;
    HandleQuery Expected;
};

// The texture and sampler words combined in the ways the guest compilers write.
TEST_F(BindlessTest, SplitHandlesTable)
{
    // The first number holds the texture slot in its low 16 bits and the sampler slot plus one
    // above them, so two words of slot 2 give 2 | 3 << 16. The second holds the texture word, the
    // sampler word from bit 14 and a tag from bit 28: 1 masked, 2 shifted, 3 constant. For the
    // constant, the sampler field is 0x300000 >> 20 = 3 and the upper slot half is 1.
    const SplitCase cases[] = {
        {"masked words", 1, {2 | 3 << 16, 5 | 9 << 14 | 1 << 28}},
        {"masked words, sampler mask first", 4, {2 | 3 << 16, 5 | 9 << 14 | 1 << 28}},
        {"shifted sampler word", 2, {2 | 3 << 16, 5 | 9 << 14 | 2 << 28}},
        {"constant sampler", 3, {2 | 0x10000, 5 | 3 << 14 | 3 << 28}},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.Name);
        block = BasicBlock::New(0);
        Operand *handle = nullptr;
        // The texture keeps the low 20 bits and the sampler the top 12. The mask is the second
        // source of one AND and the first of the other, and kind 4 swaps the OR as well, so the
        // match must not depend on operand order.
        if (c.Kind == 1 || c.Kind == 4) {
            Operand *texture = Emit(Instruction::BitwiseAnd, {Cbuf(2, 5), Const(0xFFFFF)});
            Operand *sampler =
                Emit(Instruction::BitwiseAnd, {Const(static_cast<int>(0xFFF00000u)), Cbuf(2, 9)});
            handle = c.Kind == 1 ? Emit(Instruction::BitwiseOr, {texture, sampler})
                                 : Emit(Instruction::BitwiseOr, {sampler, texture});
        } else if (c.Kind == 2) {
            // The shift moves the low 12 bits of the sampler word to bits 20 to 31. The texture
            // word is matched here without a mask.
            Operand *sampler = Emit(Instruction::ShiftLeft, {Cbuf(2, 9), Const(20)});
            handle = Emit(Instruction::BitwiseOr, {Cbuf(2, 5), sampler});
        } else {
            handle = Emit(Instruction::BitwiseOr, {Cbuf(2, 5), Const(0x300000)});
        }
        Sample(handle);
        std::string dump = Eliminate();
        EXPECT_EQ(dump.find("Bindless"), std::string::npos) << dump;
        // Descriptors of earlier cases are still in resources, so only the last one belongs to
        // this case. Kinds 1 and 4 expect equal values and run back to back, so this holds whether
        // the second adds a descriptor or reuses the first.
        EXPECT_EQ(TextureHandles().back(), c.Expected) << dump;
    }
}

TEST_F(BindlessTest, BufferDescribedAs1DBecomesA2DFetchOfLevel0)
{
    // The instruction says buffer and the accessor says 1D. The result is a 2D access, so two
    // zeros follow the single coordinate: one for y and one for the level.
    accessor.Type = SamplerType::Texture1D;
    Bindless(Instruction::TextureSample, SamplerType::TextureBuffer, TextureFlags::IntCoords,
             Cbuf(2, 7), {Input(0)});
    EXPECT_EQ(Eliminate(),
              "block 0\n"
              "  %0 = Load Input 37, 0\n"
              "  %1 = TextureSample Texture2D flags 0x28 set 0 binding 1 index 1 %0, 0, 0\n"
              "  Store Output 37, 0, %1\n");
    EXPECT_THAT(accessor.SamplerTypeQueries, ElementsAre(HandleQuery{7, 2}));
}

TEST_F(BindlessTest, SizeQueryTakesTheTypeOfTheTexture)
{
    // The instruction is emitted as Texture2D, so Texture3D in the dump can only come from this
    // answer.
    accessor.Type = SamplerType::Texture3D;
    Bindless(Instruction::TextureQuerySize, SamplerType::Texture2D, TextureFlags::None, Cbuf(3, 4),
             {Const(0)});
    EXPECT_EQ(Eliminate(), "block 0\n"
                           "  %0 = TextureQuerySize Texture3D set 0 binding 1 index 1 0\n"
                           "  Store Output 37, 0, %0\n");
    EXPECT_THAT(accessor.SamplerTypeQueries, ElementsAre(HandleQuery{4, 3}));
}

TEST_F(BindlessTest, ImageAtomicOfUnknownFormatAsksTheFormat)
{
    // The key is handle first, like the query. The dump prints R32Uint although the operation was
    // emitted with an unknown format.
    accessor.Formats[{6, 2}] = TextureFormat::R32Uint;
    Bindless(Instruction::ImageAtomic, SamplerType::Texture2D, TextureFlags::None, Cbuf(2, 6),
             {Input(0), Input(1), Const(1)});
    EXPECT_EQ(Eliminate(),
              "block 0\n"
              "  %0 = Load Input 37, 0\n"
              "  %1 = Load Input 37, 1\n"
              "  %2 = ImageAtomic Texture2D format R32Uint set 0 binding 1 index 1 %0, %1, 1\n"
              "  Store Output 37, 0, %2\n");
    EXPECT_THAT(accessor.FormatQueries, ElementsAre(HandleQuery{6, 2}));
    EXPECT_THAT(TextureHandles(true), ElementsAre(HandleQuery{2, 6}));
}

TEST_F(BindlessTest, StorageBufferHandleIndexesArraysOf32)
{
    // The low 20 bits of the loaded word index the textures and the top 12 the samplers:
    // 0x00500007 picks texture 7 and sampler 5. Both are limited to 31, the last element. The
    // texture array takes bindings 1 to 32, which is why the sampler array starts at 33.
    Sample(Emit(Instruction::Load, {Const(1), Const(0), Const(3)}, StorageKind::StorageBuffer));
    EXPECT_EQ(Eliminate(),
              "block 0\n"
              "  %0 = Load StorageBuffer 1, 0, 3\n"
              "  %1 = Load Input 37, 0\n"
              "  %2 = Load Input 37, 1\n"
              "  %3 = BitwiseAnd %0, 0xFFFFF\n"
              "  %4 = ShiftRightU32 %0, 20\n"
              "  %5 = MinimumU32 %3, 31\n"
              "  %6 = MinimumU32 %4, 31\n"
              "  %7 = TextureSample Texture2D set 0 binding 1 sampler 0 33 index 1 %5, %6, %1, %2\n"
              "  Store Output 37, 0, %7\n");
    // The texture array and the sampler array add one descriptor each. No constant-buffer slot is
    // involved, so both carry only tag 4 from bit 28.
    EXPECT_THAT(TextureHandles(),
                ElementsAre(HandleQuery{0, 0x40000000}, HandleQuery{0, 0x40000000}));
}

TEST_F(BindlessTest, UnresolvedHandleGivesZeroResults)
{
    // A handle from shared memory leads to no descriptor. Both results become copies of 0, so the
    // stores that read them still have a definition.
    Operand *shared = Emit(Instruction::Load, {Input(2)}, StorageKind::SharedMemory);
    Bindless(Instruction::TextureSample, SamplerType::Texture2D, TextureFlags::None, shared,
             {Input(0), Input(1)}, 2);
    EXPECT_EQ(Eliminate(), "block 0\n"
                           "  %0 = Load Input 37, 2\n"
                           "  %1 = Load SharedMemory %0\n"
                           "  %2 = Load Input 37, 0\n"
                           "  %3 = Load Input 37, 1\n"
                           "  %4 = Copy 0\n"
                           "  %5 = Copy 0\n"
                           "  Store Output 37, 0, %4\n"
                           "  Store Output 37, 0, %5\n");
    EXPECT_THAT(TextureHandles(), IsEmpty());
}

TEST_F(BindlessTest, ComputedIndexIntoConstantBufferBecomesArrayOf32)
{
    // Slot 3 takes binding 1, so slot 4 gets binding 2. With binding and slot different, the test
    // shows that the descriptor names the slot.
    resources.GetConstantBufferBinding(3);
    int binding = resources.GetConstantBufferBinding(4);
    Operand *vector = Input(0);
    Operand *component = Input(1);
    Operand *word = Emit(Instruction::Load, {Const(binding), Const(0), vector, component},
                         StorageKind::ConstantBuffer);
    Sample(Emit(Instruction::BitwiseOr, {word, Cbuf(1, 6)}));
    // A handle takes two words, so the array index is (vector * 4 + component) / 2, built as
    // vector * 2 + component / 2. Vector 3, component 2 is word 14 and gives 6 + 1 = 7.
    BindlessToArray::RunPass(block, resources, TargetGraphicsApi::Vulkan);
    EXPECT_EQ(Check(), "block 0\n"
                       "  %0 = Load Input 37, 0\n"
                       "  %1 = Load Input 37, 1\n"
                       "  %2 = Load ConstantBuffer 2, 0, %0, %1\n"
                       "  %3 = BitwiseOr %2, c1[6]\n"
                       "  %4 = Load Input 37, 0\n"
                       "  %5 = Load Input 37, 1\n"
                       "  %6 = ShiftLeft %0, 1\n"
                       "  %7 = ShiftRightU32 %1, 1\n"
                       "  %8 = Add %6, %7\n"
                       "  %9 = MinimumU32 %8, 31\n"
                       "  %10 = TextureSample Texture2D set 0 binding 3 index 1 %9, %4, %5\n"
                       "  Store Output 37, 0, %10\n");
    // Slot 4 is the texture's, 2 << 16 is sampler slot 1 plus one, 6 << 14 is the sampler word and
    // the top bits are tag 1. The texture word is 0 because the index carries the whole offset.
    EXPECT_THAT(TextureHandles(), ElementsAre(HandleQuery{4 | 2 << 16, 6 << 14 | 0x10000000}));
}

TEST_F(BindlessTest, OpenGlArrayOfFour)
{
    int binding = resources.GetConstantBufferBinding(2);
    Operand *base = Input(0);
    // The address is in bytes; two shifts by 2 turn it into a word and then a vector number.
    Operand *address = Emit(Instruction::Add, {base, Const(0x40)});
    Operand *shifted = Emit(Instruction::ShiftRightU32, {address, Const(2)});
    Operand *vector = Emit(Instruction::ShiftRightU32, {shifted, Const(2)});
    Operand *word = Emit(Instruction::Load, {Const(binding), Const(0), vector, Const(0)},
                         StorageKind::ConstantBuffer);
    Sample(word);
    // The pass looks back through the shifts to the addition. The constant 0x40 bytes becomes word
    // 0x10 in the descriptor, and the rest, divided by the 8 bytes of a handle, becomes the index.
    // A base of 16 reads word 80 / 4 = 20, which is 0x10 + 2 * 2, so index 2.
    BindlessToArray::RunPass(block, resources, TargetGraphicsApi::OpenGL);
    EXPECT_EQ(Check(), "block 0\n"
                       "  %0 = Load Input 37, 0\n"
                       "  %1 = Add %0, 64\n"
                       "  %2 = ShiftRightU32 %1, 2\n"
                       "  %3 = ShiftRightU32 %2, 2\n"
                       "  %4 = Load ConstantBuffer 1, 0, %3, 0\n"
                       "  %5 = Load Input 37, 0\n"
                       "  %6 = Load Input 37, 1\n"
                       "  %7 = ShiftRightU32 %0, 3\n"
                       "  %8 = TextureSample Texture2D set 0 binding 2 index 1 %7, %5, %6\n"
                       "  Store Output 37, 0, %8\n");
    EXPECT_THAT(TextureHandles(), ElementsAre(HandleQuery{2, 0x10}));
}

} // namespace
