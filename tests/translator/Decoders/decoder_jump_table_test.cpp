// Targets of BRX jump tables in constant buffer 1.
#include "tests/translator/Decoders/decoded_shader.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace Corvane::Graphics::Shader::Decoders;
using Corvane::Graphics::Shader::Testing::DecodedShader;
using Corvane::Graphics::Shader::Testing::Graph;

// The compiler's jump table: the index clamped to 0-3, times 4, loaded from constant buffer 1
// at 0x40. Entry 3 repeats entry 0.
constexpr const char *JumpTable = R"(
        .cb1 0x40, case0 - base, case1 - base, case2 - base, case0 - base
        IMNMX R1, R0, 3, PT
        SHL R2, R1, 2
        LDC.Slot=1.Offset=0x40 R3, R2
        BRX R3, base
base:
case0:  EXIT
case1:  EXIT
case2:  EXIT
)";

std::string Replaced(std::string text, std::string_view from, std::string_view to)
{
    return text.replace(text.find(from), from.size(), to);
}

TEST(DecoderJumpTable, EveryDistinctEntryIsATarget)
{
    const DecodedShader decoded(JumpTable);
    EXPECT_EQ(Graph(decoded.Program.MainFunction()),
              "[0x0, 0x30) Imnmx Shl Ldc Brx -> 0x30 0x38 0x48\n"
              "[0x30, 0x38) Exit <- 0x0\n"
              "[0x38, 0x40) Exit <- 0x0\n"
              "[0x48, 0x50) Exit <- 0x0\n");
    EXPECT_EQ(decoded.Program.ConstantBuffer1DataSize, 0x50);
    EXPECT_EQ(decoded.Accessor.ConstantBuffer1Offsets, (std::vector<int>{0x40, 0x44, 0x48, 0x4C}));
}

// Each step of the pattern that does not hold leaves the BRX without targets and constant
// buffer 1 unread.
TEST(DecoderJumpTable, OnlyTheCompilersPatternIsATable)
{
    const std::pair<const char *, const char *> changes[] = {
        {"LDC.Slot=1", "LDC.Slot=0"},
        {"LDC.Slot=1", "LDC.AddressMode=1.Slot=1"},
        {"SHL R2, R1, 2", "SHL R2, R1, 3"},
        {"SHL R2, R1, 2", "SHL R2, R1, R4"},
        {"SHL R2, R1, 2", "IADD R2, R1, 2"},
        {"IMNMX R1, R0, 3, PT", "IMNMX.Signed R1, R0, 3, PT"},
        {"IMNMX R1, R0, 3, PT", "IMNMX R1, R0, 3, P0"},
        {"IMNMX R1, R0, 3, PT", "IMNMX R1, R0, 3, !PT"},
        {"IMNMX R1, R0, 3, PT", "IMNMX R1, R0, R5, PT"},
        {"IMNMX R1, R0, 3, PT", "MOV R1, R0"},
        {"BRX R3", "BRX R4"},
    };
    for (const auto &[from, to] : changes) {
        const DecodedShader decoded(Replaced(JumpTable, from, to));
        const Block &brx = *decoded.Program.MainFunction().Blocks()[0];
        EXPECT_TRUE(brx.Successors.empty()) << to;
        EXPECT_EQ(decoded.Program.ConstantBuffer1DataSize, 0) << to;
        EXPECT_TRUE(decoded.Accessor.ConstantBuffer1Offsets.empty()) << to;
    }
}

// The writes are looked for backwards from the BRX, through the blocks before it; the last
// write of each register counts. Each of the three searches walks the blocks afresh: the
// search for the SHL has passed the block holding the IMNMX already.
TEST(DecoderJumpTable, TheWritesAreFoundInEarlierBlocks)
{
    const DecodedShader decoded(R"(
        .cb1 0, case0 - base, case1 - base
                IMNMX R1, R0, 7, PT
                IMNMX R1, R0, 1, PT
                @P0 BRA load
                SHL R2, R1, 2
                MOV R9, R8
        load:   LDC.Slot=1 R3, R2
                BRX R3, base
        base:
        case0:  EXIT
        case1:  EXIT
    )");
    const Block &brx = decoded.BlockAt("load");
    ASSERT_EQ(brx.Successors.size(), 2u);
    EXPECT_EQ(brx.Successors[0]->Address, decoded.Shader.Label("case0"));
    EXPECT_EQ(brx.Successors[1]->Address, decoded.Shader.Label("case1"));
    EXPECT_EQ(decoded.Program.ConstantBuffer1DataSize, 8);
}

// A conditional BRX keeps its fall-through block first; a target inside a block filled before
// the table was read splits it on the next round.
TEST(DecoderJumpTable, TargetsComeAfterTheFallThrough)
{
    const DecodedShader decoded(R"(
        .cb1 0x10, inside - base
                IMNMX R1, R0, 0, PT
                SHL R2, R1, 2
                LDC.Slot=1.Offset=0x10 R3, R2
                @P0 BRX R3, base
        base:   MOV R0, R1
        inside: EXIT
    )");
    EXPECT_EQ(Graph(decoded.Program.MainFunction()), "[0x0, 0x30) Imnmx Shl Ldc Brx -> 0x30 0x38\n"
                                                     "[0x30, 0x38) Mov -> 0x38 <- 0x0\n"
                                                     "[0x38, 0x40) Exit <- 0x0 0x30\n");
}

// At most 4096 entries are read, however large the clamp.
TEST(DecoderJumpTable, TablesAreCapped)
{
    const DecodedShader decoded(
        Replaced(JumpTable, "IMNMX R1, R0, 3, PT", "IMNMX R1, R0, 0xFFFFF, PT"));
    EXPECT_EQ(decoded.Accessor.ConstantBuffer1Offsets.size(), 4096u);
    EXPECT_EQ(decoded.Accessor.OutOfRangeReads, 4096 - 4);
    EXPECT_EQ(decoded.Program.ConstantBuffer1DataSize, 0x40 + 4 * 4096);
    EXPECT_EQ(decoded.Accessor.Messages,
              std::vector<std::string>{"The jump table of the BRX at \"0x28\" has 1048576 "
                                       "entries; only the first 4096 are used."});
    // The entries past the data read 0: the address after the BRX.
    EXPECT_EQ(decoded.Program.MainFunction().Blocks()[0]->Successors.size(), 3u);
}

TEST(DecoderJumpTable, TablesOfEveryFunctionAreResolved)
{
    const DecodedShader decoded(R"(
        .cb1 0, case0 - base, case1 - base
                CAL func
                EXIT
        func:   IMNMX R1, R0, 1, PT
                SHL R2, R1, 2
                LDC.Slot=1 R3, R2
                BRX R3, base
        base:
        case0:  RET
        case1:  RET
    )");
    EXPECT_EQ(decoded.Function("func").Blocks()[0]->Successors.size(), 2u);
}

} // namespace
