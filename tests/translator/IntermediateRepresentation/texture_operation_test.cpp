/*
 * Checks the fields of a texture operation and the two ways of giving a bindless one a fixed
 * binding. SetBinding removes the bindless handle from the sources, while TurnIntoArray keeps it;
 * both clear the Bindless flag.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"

#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;

class TextureOperationTest : public ::testing::Test
{
  protected:
    // Builds an operation with the handle as source 0 and the coordinates after it. The
    // destination is new on each call, but handle, x and y are shared, so their use records gather
    // across calls in one test.
    TextureOperation *Sample(TextureFlags flags)
    {
        return TextureOperation::New(Instruction::TextureSample, SamplerType::Texture2D,
                                     TextureFormat::Unknown, flags, 0, 0, 0xF,
                                     {OperandHelper::Local()}, {handle, x, y});
    }

    IrArena arena;
    Operand *handle = OperandHelper::Local();
    Operand *x = OperandHelper::Local();
    Operand *y = OperandHelper::Local();
};

TEST_F(TextureOperationTest, Fields)
{
    TextureOperation *texture =
        TextureOperation::New(Instruction::ImageLoad, SamplerType::Texture3D,
                              TextureFormat::R32Uint, TextureFlags::IntCoords, 0, 5, 3, {}, {x});
    EXPECT_EQ(texture->Type, SamplerType::Texture3D);
    EXPECT_EQ(texture->Format, TextureFormat::R32Uint);
    EXPECT_EQ(texture->Flags, TextureFlags::IntCoords);
    EXPECT_EQ(texture->Set, 0);
    EXPECT_EQ(texture->Binding, 5);
    EXPECT_EQ(texture->Index, 3);
    // No sampler pair was passed, and -1 marks both halves as unset.
    EXPECT_EQ(texture->SamplerSet, -1);
    EXPECT_EQ(texture->SamplerBinding, -1);
    EXPECT_EQ(texture->AsOperation()->AsTextureOperation(), texture);
}

TEST_F(TextureOperationTest, SetBindingDropsTheHandleOfABindlessOperation)
{
    TextureOperation *texture = Sample(TextureFlags::Bindless | TextureFlags::LodLevel);
    // Three sources become two: the handle leaves, x moves from index 1 to 0, and the handle loses
    // its use. LodLevel survives because just the Bindless bit is cleared.
    texture->SetBinding({0, 7});
    EXPECT_EQ(texture->Flags, TextureFlags::LodLevel);
    EXPECT_EQ(texture->Binding, 7);
    ASSERT_EQ(texture->SourcesCount(), 2);
    EXPECT_EQ(texture->GetSource(0), x);
    EXPECT_TRUE(handle->UsingNodes().empty());

    // Created after the check on the handle's uses, since this call makes the handle used again.
    // Without the Bindless flag source 0 is not dropped, so all three sources remain.
    TextureOperation *bound = Sample(TextureFlags::None);
    bound->SetBinding({1, 2});
    EXPECT_EQ(bound->SourcesCount(), 3);
    EXPECT_EQ(bound->Set, 1);
    EXPECT_EQ(bound->Binding, 2);
}

TEST_F(TextureOperationTest, TurnIntoArrayKeepsTheHandle)
{
    TextureOperation *texture = Sample(TextureFlags::Bindless);
    texture->TurnIntoArray({0, 3});
    EXPECT_EQ(texture->Flags, TextureFlags::None);
    EXPECT_EQ(texture->Binding, 3);
    EXPECT_EQ(texture->SourcesCount(), 3);
    EXPECT_EQ(texture->SamplerBinding, -1);

    TextureOperation *separate = Sample(TextureFlags::Bindless);
    // The second pair fills the sampler fields, which the call with one pair leaves at -1.
    separate->TurnIntoArray({0, 3}, {0, 9});
    EXPECT_EQ(separate->SamplerSet, 0);
    EXPECT_EQ(separate->SamplerBinding, 9);
}

} // namespace
