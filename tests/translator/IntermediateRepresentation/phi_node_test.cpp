/*
 * Checks the links between a phi node, its destination, its source operands and the blocks those
 * sources arrive from. Each test creates a phi over operands of the fixture, changes it, and reads
 * the result back from both sides: from the phi by index, and from the operands through
 * AssigningNode or UsingNodes.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/PhiNode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/BasicBlock.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using ::testing::ElementsAre;

class PhiNodeTest : public ::testing::Test
{
  protected:
    // Declared first so that it exists while the initialisers below create blocks and operands,
    // none of which is handed the arena.
    IrArena arena;
    BasicBlock *first = BasicBlock::New(0);
    BasicBlock *second = BasicBlock::New(1);
    Operand *dest = OperandHelper::Local();
    Operand *a = OperandHelper::Local();
    Operand *b = OperandHelper::Local();
};

TEST_F(PhiNodeTest, DestinationAndSources)
{
    PhiNode *phi = PhiNode::New(dest);
    EXPECT_EQ(dest->AssigningNode(), phi);
    EXPECT_EQ(phi->DestsCount(), 1);
    EXPECT_EQ(phi->GetDest(0), dest);
    EXPECT_THROW(phi->GetDest(1), ArgumentOutOfRangeException);

    phi->AddSource(first, a);
    phi->AddSource(second, OperandHelper::Const(3));
    ASSERT_EQ(phi->SourcesCount(), 2);
    EXPECT_EQ(phi->GetBlock(0), first);
    EXPECT_EQ(phi->GetSource(0), a);
    EXPECT_EQ(phi->GetBlock(1), second);
    EXPECT_THAT(a->UsingNodes(), ElementsAre(phi));
    EXPECT_THROW(phi->GetSource(2), ArgumentOutOfRangeException);
    EXPECT_EQ(static_cast<INode *>(phi)->AsOperation(), nullptr);
    EXPECT_EQ(static_cast<INode *>(phi)->AsPhiNode(), phi);
}

TEST_F(PhiNodeTest, OneSourcePerBlock)
{
    PhiNode *phi = PhiNode::New(dest);
    phi->AddSource(first, a);
    // A block that already has a source keeps it: a stays in slot 0, and the rejected b must not
    // record a use.
    phi->AddSource(first, b);
    ASSERT_EQ(phi->SourcesCount(), 1);
    EXPECT_EQ(phi->GetSource(0), a);
    EXPECT_TRUE(b->UsingNodes().empty());
}

TEST_F(PhiNodeTest, SetSourceKeepsTheLinks)
{
    PhiNode *phi = PhiNode::New(dest);
    phi->AddSource(first, a);
    phi->AddSource(second, a);
    phi->SetSource(0, b);
    // Slot 1 still reads a, so replacing slot 0 must not drop the use. Two slots reading one
    // operand count as one using node.
    EXPECT_THAT(a->UsingNodes(), ElementsAre(phi));
    EXPECT_THAT(b->UsingNodes(), ElementsAre(phi));
    phi->SetSource(1, b);
    EXPECT_TRUE(a->UsingNodes().empty());
    EXPECT_THROW(phi->SetSource(2, a), ArgumentOutOfRangeException);
}

TEST_F(PhiNodeTest, WithoutDestination)
{
    PhiNode *phi = PhiNode::New(nullptr);
    EXPECT_EQ(phi->DestsCount(), 0);
    // Index 0 gives null here instead of throwing, although the count is 0.
    EXPECT_EQ(phi->GetDest(0), nullptr);
}

} // namespace
