// Which SSY, PBK and PCNT tokens the decoder finds each SYNC, BRK and CONT to pop.
#include "tests/translator/Decoders/decoded_shader.h"

#include <gtest/gtest.h>

#include <set>

namespace
{

using namespace Corvane::Graphics::Shader::Decoders;
using Corvane::Graphics::Shader::IntermediateRepresentation::OperandType;
using Corvane::Graphics::Shader::Testing::DecodedShader;
using Corvane::Graphics::Shader::Testing::Graph;

// "0x10:0" for each sync target: the push instruction's address and the target's index, with
// the push checked to be the one at that address.
std::string SyncTargets(const Block &block)
{
    std::string text;
    for (const auto &[address, target] : block.SyncTargets) {
        EXPECT_EQ(target.PushOp->Op.Address, address);
        text += (text.empty() ? "" : " ") + Corvane::Graphics::Shader::Testing::Hex(address) + ":" +
                std::to_string(target.Index);
    }
    return text;
}

// The addresses of the blocks that pop push, each checked to have its own local variable.
std::vector<uint64_t> Consumers(const PushOpInfo &push)
{
    std::vector<uint64_t> addresses;
    std::set<const void *> locals;
    for (const auto &[block, local] : push.Consumers) {
        addresses.push_back(block->Address);
        EXPECT_EQ(local->Type(), OperandType::LocalVariable);
        EXPECT_EQ(local->Value(), 0);
        EXPECT_TRUE(locals.insert(local.get()).second);
    }
    return addresses;
}

TEST(DecoderTokens, ASyncReachedFromTwoPushesHasTwoTargets)
{
    const DecodedShader decoded(R"(
                @P0 BRA other
                SSY target
                BRA common
        other:  SSY target
                NOP
        common: SYNC
        target: EXIT
    )");
    EXPECT_EQ(Graph(decoded.Program.MainFunction()), "[0x0, 0x10) Bra -> 0x10 0x28\n"
                                                     "[0x10, 0x20) Ssy Bra -> 0x38 <- 0x0\n"
                                                     "[0x28, 0x38) Ssy Nop -> 0x38 <- 0x0\n"
                                                     "[0x38, 0x40) Sync -> 0x48 0x48 <- 0x10 0x28\n"
                                                     "[0x48, 0x50) Exit <- 0x38 0x38\n");
    // The pushes are propagated in address order.
    EXPECT_EQ(SyncTargets(decoded.BlockAt("common")), "0x10:0 0x28:1");
    const Block &first = *decoded.Program.MainFunction().Blocks()[1];
    const Block &second = decoded.BlockAt("other");
    ASSERT_EQ(first.PushOps.size(), 1u);
    ASSERT_EQ(second.PushOps.size(), 1u);
    EXPECT_EQ(decoded.BlockAt("common").SyncTargets.Find(0x10)->PushOp, first.PushOps[0].get());
    EXPECT_EQ(Consumers(*first.PushOps[0]), std::vector<uint64_t>{0x38});
    EXPECT_EQ(Consumers(*second.PushOps[0]), std::vector<uint64_t>{0x38});
}

// A BRK pops the SSY token above the PBK token on its way; where it does not branch, the SYNC
// still finds the SSY token.
TEST(DecoderTokens, ABreakInsideASyncRegionTakesTheBreakToken)
{
    const DecodedShader decoded(R"(
                PBK after
                SSY join
                @P0 BRK
                SYNC
        join:   BRK
        after:  EXIT
    )");
    EXPECT_EQ(Graph(decoded.Program.MainFunction()), "[0x0, 0x20) Pbk Ssy Brk -> 0x20 0x38\n"
                                                     "[0x20, 0x30) Sync -> 0x30 <- 0x0\n"
                                                     "[0x30, 0x38) Brk -> 0x38 <- 0x20\n"
                                                     "[0x38, 0x40) Exit <- 0x0 0x30\n");
    const auto &blocks = decoded.Program.MainFunction().Blocks();
    EXPECT_EQ(SyncTargets(*blocks[0]), "0x8:0");
    EXPECT_EQ(SyncTargets(*blocks[1]), "0x10:0");
    EXPECT_EQ(SyncTargets(*blocks[2]), "0x8:0");
    EXPECT_EQ(Consumers(*blocks[0]->PushOps[0]), (std::vector<uint64_t>{0x0, 0x30}));
    EXPECT_EQ(Consumers(*blocks[0]->PushOps[1]), std::vector<uint64_t>{0x20});
}

// A pop that matches an inner token goes on at that token's target, where the outer token is
// popped.
TEST(DecoderTokens, NestedPushesArePoppedInnerFirst)
{
    const DecodedShader decoded(R"(
                SSY outer
                SSY inner
                SYNC
        inner:  SYNC
        outer:  EXIT
    )");
    EXPECT_EQ(Graph(decoded.Program.MainFunction()), "[0x0, 0x20) Ssy Ssy Sync -> 0x28\n"
                                                     "[0x28, 0x30) Sync -> 0x30 <- 0x0\n"
                                                     "[0x30, 0x38) Exit <- 0x28\n");
    const auto &blocks = decoded.Program.MainFunction().Blocks();
    EXPECT_EQ(SyncTargets(*blocks[0]), "0x10:0");
    EXPECT_EQ(SyncTargets(*blocks[1]), "0x8:0");
}

// A loop with break and continue tokens: the walk ends although the flow is cyclic, and the
// split that the loop's back edge makes takes the PCNT with it.
TEST(DecoderTokens, LoopWithBreakAndContinue)
{
    const DecodedShader decoded(R"(
                PBK done
        loop:   PCNT next
                @P0 BRK
                CONT
        next:   BRA loop
        done:   EXIT
    )");
    EXPECT_EQ(Graph(decoded.Program.MainFunction()),
              "[0x0, 0x10) Pbk -> 0x10\n"
              "[0x10, 0x20) Pcnt Brk -> 0x20 0x38 <- 0x30 0x0\n"
              "[0x20, 0x30) Cont -> 0x30 <- 0x10\n"
              "[0x30, 0x38) Bra -> 0x10 <- 0x20\n"
              "[0x38, 0x40) Exit <- 0x10\n");
    const auto &blocks = decoded.Program.MainFunction().Blocks();
    ASSERT_EQ(blocks[0]->PushOps.size(), 1u);
    ASSERT_EQ(blocks[1]->PushOps.size(), 1u);
    EXPECT_EQ(blocks[1]->PushOps[0]->Op.Name, InstName::Pcnt);
    EXPECT_EQ(SyncTargets(*blocks[1]), "0x8:0");
    EXPECT_EQ(SyncTargets(*blocks[2]), "0x10:0");
}

TEST(DecoderTokens, APopWithoutItsTokenGetsNoTarget)
{
    const DecodedShader decoded(R"(
                SSY join
                @P0 BRK
                SYNC
        join:   EXIT
    )");
    const auto &blocks = decoded.Program.MainFunction().Blocks();
    EXPECT_TRUE(blocks[0]->SyncTargets.Empty());
    EXPECT_EQ(SyncTargets(*blocks[1]), "0x8:0");
}

} // namespace
