// How the decoder splits code into functions and blocks.
#include "Corvane.Graphics.Shader/Decoders/InstTable.h"
#include "tests/translator/Decoders/decoded_shader.h"

#include <gtest/gtest.h>

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Decoders;
using Corvane::Graphics::Shader::Testing::DecodedShader;
using Corvane::Graphics::Shader::Testing::Graph;

TEST(DecoderBlocks, ASingleExitIsOneBlockAfterTheControlWord)
{
    const DecodedShader decoded("EXIT");
    ASSERT_EQ(std::ranges::distance(decoded.Program.Functions()), 1);
    const DecodedFunction &main = decoded.Program.MainFunction();
    EXPECT_EQ(main.Address, 0u);
    EXPECT_EQ(Graph(main), "[0x0, 0x10) Exit\n");
    const InstOp &exit = main.Blocks()[0]->Ops[0];
    EXPECT_EQ(exit.Address, 8u);
    EXPECT_EQ(exit.Word, decoded.Shader.Words[1]);
    EXPECT_TRUE(decoded.Program.FunctionsWithId.empty());
    EXPECT_EQ(main.Id, -1);
    EXPECT_EQ(main.Type, DecodedFunctionKind::User);
}

TEST(DecoderBlocks, ControlWordsInsideABlockAreSteppedOver)
{
    const DecodedShader decoded(R"(
        MOV R0, R1
        MOV R0, R1
        MOV R0, R1
        MOV R0, R1
        EXIT
    )");
    EXPECT_EQ(Graph(decoded.Program.MainFunction()), "[0x0, 0x38) Mov Mov Mov Mov Exit\n");
}

// The left part keeps the instructions below the target and goes on into the right part;
// the right part takes over the left's edges, its self loop included.
TEST(DecoderBlocks, ABranchIntoAFilledBlockSplitsIt)
{
    const DecodedShader decoded(R"(
              MOV R0, R1
              MOV R0, R1
        mid:  MOV R0, R1
              @P0 BRA mid
              EXIT
    )");
    EXPECT_EQ(Graph(decoded.Program.MainFunction()),
              "[0x0, 0x18) Mov Mov -> 0x18\n"
              "[0x18, 0x30) Mov Bra -> 0x30 0x18 <- 0x18 0x0\n"
              "[0x30, 0x38) Exit <- 0x18\n");
}

// Blocks already in the list bound the blocks filled after them.
TEST(DecoderBlocks, AKnownBlockEndsTheBlockInFrontOfIt)
{
    const DecodedShader decoded(R"(
                @P0 BRA late
                BRA early
        early:  MOV R0, R1
        late:   EXIT
    )");
    EXPECT_EQ(Graph(decoded.Program.MainFunction()), "[0x0, 0x10) Bra -> 0x10 0x28\n"
                                                     "[0x10, 0x18) Bra -> 0x18 <- 0x0\n"
                                                     "[0x18, 0x28) Mov -> 0x28 <- 0x10\n"
                                                     "[0x28, 0x30) Exit <- 0x0 0x18\n");
}

// Which instructions at the end of a block let execution go on after them.
TEST(DecoderBlocks, FallThroughAfterTheLastInstruction)
{
    const struct {
        const char *Instruction;
        const char *FirstBlock;
    } cases[] = {
        {"BRA target", "[0x0, 0x10) Bra -> 0x18"},
        {"@P0 BRA target", "[0x0, 0x10) Bra -> 0x10 0x18"},
        {"@!PT BRA target", "[0x0, 0x10) Bra -> 0x10 0x18"},
        // A condition test other than always makes a branch conditional even under PT.
        {"BRA.CC=3 target", "[0x0, 0x10) Bra -> 0x10 0x18"},
        {"EXIT.CC=3", "[0x0, 0x10) Exit -> 0x10"},
        {"@P1 EXIT", "[0x0, 0x10) Exit -> 0x10"},
        {"@!P2 RET", "[0x0, 0x10) Ret -> 0x10"},
        {"RET", "[0x0, 0x10) Ret"},
        {"KIL", "[0x0, 0x10) Kil"},
        // Only BRA and EXIT have their condition test looked at.
        {"SYNC.CC=3", "[0x0, 0x10) Sync"},
        // Execution goes on after a call, whatever its guard.
        {"CAL target", "[0x0, 0x10) Cal -> 0x10"},
        {"@P0 CAL target", "[0x0, 0x10) Cal -> 0x10"},
        {"MOV R0, R1", "[0x0, 0x18) Mov Exit"},
    };
    for (const auto &[instruction, firstBlock] : cases) {
        const DecodedShader decoded(std::string(instruction) + "\nEXIT\ntarget: EXIT");
        const std::string graph = Graph(decoded.Program.MainFunction());
        EXPECT_EQ(graph.substr(0, graph.find('\n')), firstBlock) << instruction;
    }
}

TEST(DecoderBlocks, UnconditionalBranchOnlyWithGuardPTAndConditionAlways)
{
    const auto op = [](const char *text) {
        return InstTable::GetOp(8, Testing::MaxwellAssembler::Encode(text));
    };
    EXPECT_TRUE(Decoder::IsUnconditional(op("BRA 0x100")));
    EXPECT_FALSE(Decoder::IsUnconditional(op("BRA.CC=0 0x100")));
    EXPECT_FALSE(Decoder::IsUnconditional(op("@P6 BRA 0x100")));
    EXPECT_FALSE(Decoder::IsUnconditional(op("@!PT EXIT")));
    EXPECT_TRUE(Decoder::IsUnconditional(op("MOV R0, R1")));
    EXPECT_TRUE(Decoder::IsUnconditional(op("BRK.CC=3")));

    EXPECT_TRUE(Decoder::IsUnconditionalBranch(op("BRA 0x100")));
    EXPECT_TRUE(Decoder::IsUnconditionalBranch(op("BRX R0, 0x100")));
    EXPECT_FALSE(Decoder::IsUnconditionalBranch(op("CAL 0x100")));
    EXPECT_FALSE(Decoder::IsUnconditionalBranch(op("MOV R0, R1")));
}

std::vector<uint64_t> CallerAddresses(const DecodedFunction &function)
{
    std::vector<uint64_t> addresses;
    for (const DecodedFunction *caller : function.Callers()) {
        addresses.push_back(caller->Address);
    }
    return addresses;
}

TEST(DecoderBlocks, CallsMakeFunctionsWithTheirCallers)
{
    const DecodedShader decoded(R"(
                CAL func
                CAL func
                EXIT
        func:   CAL leaf
                RET
        leaf:   CAL 0
                RET
    )");
    std::vector<uint64_t> addresses;
    for (const DecodedFunction &function : decoded.Program.Functions()) {
        addresses.push_back(function.Address);
    }
    EXPECT_EQ(addresses, (std::vector<uint64_t>{0, 0x28, 0x38}));

    const DecodedFunction &main = decoded.Program.MainFunction();
    const DecodedFunction &func = decoded.Function("func");
    const DecodedFunction &leaf = decoded.Function("leaf");
    EXPECT_EQ(Graph(main), "[0x0, 0x10) Cal -> 0x10\n"
                           "[0x10, 0x18) Cal -> 0x18 <- 0x0\n"
                           "[0x18, 0x20) Exit <- 0x10\n");
    EXPECT_EQ(Graph(func), "[0x28, 0x30) Cal -> 0x30\n"
                           "[0x30, 0x38) Ret <- 0x28\n");
    // The block after the call starts at the control word in front of the RET.
    EXPECT_EQ(Graph(leaf), "[0x38, 0x40) Cal -> 0x40\n"
                           "[0x40, 0x50) Ret <- 0x38\n");
    EXPECT_EQ(CallerAddresses(main), std::vector<uint64_t>{0x38});
    EXPECT_EQ(CallerAddresses(func), std::vector<uint64_t>{0});
    EXPECT_EQ(CallerAddresses(leaf), std::vector<uint64_t>{0x28});
    EXPECT_EQ(decoded.Program.GetFunctionByAddress(0x30), nullptr);
}

// Functions are decoded apart: code two functions share is in the blocks of both.
TEST(DecoderBlocks, FunctionsSplitTheirOwnBlocks)
{
    const DecodedShader decoded(R"(
                CAL inner
                MOV R0, R1
        inner:  MOV R0, R1
                EXIT
    )");
    EXPECT_EQ(Graph(decoded.Program.MainFunction()), "[0x0, 0x10) Cal -> 0x10\n"
                                                     "[0x10, 0x30) Mov Mov Exit <- 0x0\n");
    EXPECT_EQ(Graph(decoded.Function("inner")), "[0x18, 0x30) Mov Exit\n");
}

} // namespace
