/*
 * Checks how a block is divided at an address and what it reports about its last instruction. The
 * blocks are filled and linked by hand, without running the decoder, but their instructions are
 * assembled and looked up in the instruction table as real ones would be. Split has to keep
 * several linked structures consistent: the instructions, the edges in both directions, the pushes
 * a block owns, and the sync targets with the consumers recorded on the push. The fixture
 * therefore keeps raw pointers from before the split, to compare identities afterwards.
 */
#include "Corvane.Graphics.Shader/Decoders/Block.h"

#include "Corvane.Graphics.Shader/Decoders/InstTable.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "tests/translator/support/maxwell_assembler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Decoders;
using Corvane::Graphics::Shader::IntermediateRepresentation::Operand;
using Corvane::Graphics::Shader::IntermediateRepresentation::OperandType;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;
using testing::ElementsAre;

// The address goes to both the encoder and the table lookup, so that the instruction word and the
// resulting op agree on where the instruction lies.
InstOp Op(uint64_t address, const char *instruction)
{
    return InstTable::GetOp(address, MaxwellAssembler::Encode(instruction, address));
}

std::vector<uint64_t> Addresses(std::span<const InstOp> ops)
{
    std::vector<uint64_t> addresses;
    for (const InstOp &op : ops) {
        addresses.push_back(op.Address);
    }
    return addresses;
}

// A block [0, 0x30) of SSY, MOV, SSY and SYNC that can pop its first SSY's token, with two
// successors.
struct SplitFixture {
    // The blocks point at one another and at members of this object, so a fixture must stay where
    // it was constructed.
    SplitFixture()
    {
        // Instructions are 8 bytes long, and the words at 0x0 and 0x20 are control words, which is
        // why those addresses are skipped. A split at 0x18 leaves two instructions on either side.
        left.Ops = {Op(0x8, "SSY 0x60"), Op(0x10, "MOV R0, R1"), Op(0x18, "SSY 0x60"),
                    Op(0x28, "@P0 SYNC")};
        left.EndAddress = 0x30;
        for (const InstOp &op : {left.Ops[0], left.Ops[2]}) {
            left.PushOps.push_back(std::make_unique<PushOpInfo>(op));
        }
        // Split moves the owning pointers between blocks; these raw copies let the test tell a
        // moved push from a newly made one.
        firstPush = left.PushOps[0].get();
        secondPush = left.PushOps[1].get();
        // The key is the address of the SSY that pushed the token, 0x8, not that of the SYNC which
        // pops it.
        left.SyncTargets.Add(0x8, {firstPush, 0});
        // The push owns the local and files it under the consuming block, so a split has to file
        // it again under the block that then holds the SYNC.
        local = firstPush->Consumers
                    .Add(&left, std::make_unique<Operand>(OperandType::LocalVariable, 0))
                    .get();
        for (Block *successor : {&next, &target}) {
            left.Successors.push_back(successor);
            successor->Predecessors.push_back(&left);
        }
        // right has a predecessor before the split, which shows that Split appends left to the
        // list and does not replace it.
        right.Predecessors.push_back(&target);
    }

    Block left{0x0};
    Block right{0x18};
    Block next{0x30};
    Block target{0x60};
    PushOpInfo *firstPush;
    PushOpInfo *secondPush;
    Operand *local;
};

TEST(Block, SplitMovesTheTailWithItsEdgesTargetsAndPushes)
{
    SplitFixture blocks;
    blocks.left.Split(blocks.right);
    Block &left = blocks.left;
    Block &right = blocks.right;

    EXPECT_EQ(left.EndAddress, 0x18u);
    EXPECT_EQ(Addresses(left.Ops), (std::vector<uint64_t>{0x8, 0x10}));
    EXPECT_THAT(left.Successors, ElementsAre(&right));
    // Pushes are divided by address: the SSY at 0x8 stays, and the one at 0x18, exactly on the
    // split address, goes to the right part.
    ASSERT_EQ(left.PushOps.size(), 1u);
    EXPECT_EQ(left.PushOps[0].get(), blocks.firstPush);
    // The sync targets belong to the SYNC that ends the block, so they leave with it although the
    // push they refer to stays in left.
    EXPECT_TRUE(left.SyncTargets.Empty());

    EXPECT_EQ(right.Address, 0x18u);
    EXPECT_EQ(right.EndAddress, 0x30u);
    EXPECT_EQ(Addresses(right.Ops), (std::vector<uint64_t>{0x18, 0x28}));
    EXPECT_THAT(right.Successors, ElementsAre(&blocks.next, &blocks.target));
    EXPECT_THAT(right.Predecessors, ElementsAre(&blocks.target, &left));
    ASSERT_EQ(right.PushOps.size(), 1u);
    EXPECT_EQ(right.PushOps[0].get(), blocks.secondPush);

    ASSERT_EQ(right.SyncTargets.Count(), 1u);
    const SyncTarget *moved = right.SyncTargets.Find(0x8);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->PushOp, blocks.firstPush);
    EXPECT_EQ(moved->Index, 0);
    // The push's consumer is now the block that ends in the SYNC, with the same local.
    EXPECT_EQ(blocks.firstPush->Consumers.Count(), 1u);
    EXPECT_FALSE(blocks.firstPush->Consumers.Contains(&left));
    ASSERT_TRUE(blocks.firstPush->Consumers.Contains(&right));
    EXPECT_EQ(blocks.firstPush->Consumers.Find(&right)->get(), blocks.local);

    // The edges to the successors now come from the right part.
    EXPECT_THAT(blocks.next.Predecessors, ElementsAre(&right));
    EXPECT_THAT(blocks.target.Predecessors, ElementsAre(&right));
}

// The first instruction after a control word is the first that moves.
TEST(Block, SplitAtAControlWord)
{
    Block left(0x0);
    left.Ops = {Op(0x18, "MOV R0, R1"), Op(0x28, "EXIT")};
    left.EndAddress = 0x30;
    Block right(0x20);
    left.Split(right);
    EXPECT_EQ(Addresses(left.Ops), std::vector<uint64_t>{0x18});
    EXPECT_EQ(Addresses(right.Ops), std::vector<uint64_t>{0x28});
    EXPECT_EQ(left.EndAddress, 0x20u);
}

TEST(Block, SplitWithNothingToMoveFails)
{
    Block left(0x0);
    left.Ops = {Op(0x18, "MOV R0, R1")};
    left.EndAddress = 0x28;
    Block right(0x20);
    // The address 0x20 lies inside the block's range, but the single op at 0x18 comes before it,
    // so the right part would be empty.
    try {
        left.Split(right);
        FAIL();
    } catch (const ArgumentException &failure) {
        EXPECT_STREQ(failure.what(), "Can't split at right block address.");
    }
    // The failed split must leave the block as it was, with its op still in place.
    EXPECT_EQ(left.Ops.size(), 1u);
}

TEST(Block, LastOpAndFallThrough)
{
    Block block(0x0);
    // An empty block answers with a blank op and does not fail, and it has no next block to fall
    // into.
    const InstOp none = block.GetLastOp();
    EXPECT_EQ(none.Name, InstName::Invalid);
    EXPECT_EQ(none.Emitter, nullptr);
    EXPECT_EQ(none.Word, 0u);
    EXPECT_EQ(none.Address, 0u);
    EXPECT_FALSE(block.HasNext());

    block.Ops = {Op(0x8, "MOV R0, R1")};
    EXPECT_TRUE(block.HasNext());
    block.Ops.push_back(Op(0x10, "EXIT"));
    EXPECT_EQ(block.GetLastOp().Name, InstName::Exit);
    EXPECT_FALSE(block.HasNext());
    // The predicate makes the EXIT conditional, so execution can continue past it and the block
    // has a next one again.
    block.Ops.back() = Op(0x10, "@P0 EXIT");
    EXPECT_TRUE(block.HasNext());
}

} // namespace
