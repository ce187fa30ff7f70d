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

// Nested pushes, as compilers nest if-else: every SYNC takes the token of the SSY around it,
// and only that one, however deep the nesting.
TEST(DecoderTokens, DeeplyNestedPushesEachReachTheirOwnPops)
{
    constexpr int Levels = 300;
    std::string source;
    for (int level = 0; level < Levels; level++)
        source +=
            "SSY join" + std::to_string(level) + "\n@P0 BRA else" + std::to_string(level) + "\n";
    for (int level = Levels - 1; level >= 0; level--)
        source +=
            "SYNC\nelse" + std::to_string(level) + ": SYNC\njoin" + std::to_string(level) + ":\n";
    const DecodedShader decoded(source + "EXIT\n");
    int pops = 0;
    for (const auto &block : decoded.Program.MainFunction().Blocks()) {
        if (block->GetLastOp().Name != InstName::Sync)
            continue;
        pops++;
        ASSERT_EQ(block->SyncTargets.Count(), 1u)
            << Corvane::Graphics::Shader::Testing::Hex(block->Address);
        const PushOpInfo &push = *block->SyncTargets.begin()->second.PushOp;
        // The SYNC continues at the join of its own level: the SSY's target follows it.
        EXPECT_EQ(push.Op.GetAbsoluteAddress(), block->Successors.back()->Address);
        EXPECT_EQ(Consumers(push).size(), 2u);
    }
    EXPECT_EQ(pops, 2 * Levels);
}

// Many SSYs whose paths meet at one SYNC: the SYNC numbers them in address order.
TEST(DecoderTokens, OneSyncTakesTheTokensOfManyPushesNumberedInAddressOrder)
{
    constexpr int Pushes = 500;
    std::string source;
    for (int push = 0; push < Pushes; push++)
        source += "SSY end\n@P0 BRA common\n";
    const DecodedShader decoded(source + "common: SYNC\nend: EXIT\n");
    const Block &common = decoded.BlockAt("common");
    ASSERT_EQ(common.SyncTargets.Count(), static_cast<size_t>(Pushes));
    uint64_t previous = 0;
    int32_t index = 0;
    for (const auto &[address, target] : common.SyncTargets) {
        EXPECT_EQ(target.Index, index++);
        EXPECT_GE(address, previous);
        previous = address;
    }
}

// A push in a loop that never pops its token grows the stack on every round: the walk still
// ends, and the pop after the loop takes the token.
TEST(DecoderTokens, APushInALoopWithoutItsPopEnds)
{
    const DecodedShader decoded(R"(
        loop:   SSY after
                @P0 BRA loop
        pop:    SYNC
        after:  EXIT
    )");
    EXPECT_EQ(SyncTargets(decoded.BlockAt("pop")), "0x8:0");
}

// A push in code that no path from the entry reaches (the target of a push never popped) still
// finds its pops, as a walk from each push would.
TEST(DecoderTokens, APushThatNoPathReachesStillFindsItsPops)
{
    const DecodedShader decoded(R"(
                SSY never
                EXIT
        never:  SSY after
                SYNC
        after:  EXIT
    )");
    EXPECT_EQ(SyncTargets(decoded.BlockAt("never")), "0x18:0");
}

} // namespace
