// Code that cannot be decoded fails the translation with a message, and nothing else.
#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "tests/translator/Decoders/decoded_shader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace
{

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Decoders;
using Corvane::Graphics::Shader::Testing::CodeOnlyGpuAccessor;
using Corvane::Graphics::Shader::Testing::FailureOf;
using Corvane::Graphics::Shader::Testing::MaxwellEncodings;

// The assembler puts a control word at 0x0, so the first instruction sits at 0x8 and a source of
// two instructions is 24 bytes long. Targets count from the start of the code and the end is
// exclusive: 0x18 in 24 bytes is already outside, and 0xC fails on alignment although it lies
// inside.
TEST(DecoderFailures, BranchTargetsMustLieOnTheCode)
{
    const struct {
        const char *Source;
        // The stage decides what lies in front of the code. The graphics stages here have a header
        // of 0x50 bytes, so -0x50 is its first byte and still inside it, while -0x58 is before it
        // and counts as outside the code. Compute has no header, so even -0x8 is outside.
        ShaderStage Stage;
        // In the jump-table case the clamp to 0 leaves one entry, 0x1000, which is added to the
        // base 0x30 to give 0x1030. The BRX is at 0x28 because a control word takes 0x20.
        const char *Failure;
    } cases[] = {
        {"BRA 0xC\nEXIT", ShaderStage::Compute,
         "ArgumentException: The branch target \"0xC\" of the instruction at \"0x8\" is not a "
         "multiple of 8."},
        {"CAL 0x14\nEXIT", ShaderStage::Compute,
         "ArgumentException: The branch target \"0x14\" of the instruction at \"0x8\" is not a "
         "multiple of 8."},
        {"BRA 0x18\nEXIT", ShaderStage::Compute,
         "ArgumentOutOfRangeException: The branch target \"0x18\" of the instruction at \"0x8\" "
         "lies outside the code (24 bytes)."},
        {"NOP\nSSY 0x100000\nEXIT", ShaderStage::Compute,
         "ArgumentOutOfRangeException: The branch target \"0x100000\" of the instruction at "
         "\"0x10\" lies outside the code (32 bytes)."},
        {"BRA -0x8\nEXIT", ShaderStage::Compute,
         "ArgumentOutOfRangeException: The branch target \"-0x8\" of the instruction at \"0x8\" "
         "lies outside the code (24 bytes)."},
        {"BRA -0x50\nEXIT", ShaderStage::Vertex,
         "ArgumentOutOfRangeException: The branch target \"-0x50\" of the instruction at \"0x8\" "
         "lies inside the program header."},
        {"PBK -0x8\nEXIT", ShaderStage::Fragment,
         "ArgumentOutOfRangeException: The branch target \"-0x8\" of the instruction at \"0x8\" "
         "lies inside the program header."},
        {"BRA -0x58\nEXIT", ShaderStage::Geometry,
         "ArgumentOutOfRangeException: The branch target \"-0x58\" of the instruction at \"0x8\" "
         "lies outside the code (24 bytes)."},
        // A jump-table entry is a branch target of the BRX.
        {R"(
            .cb1 0, 0x1000
            IMNMX R1, R0, 0, PT
            SHL R2, R1, 2
            LDC.Slot=1 R3, R2
            BRX R3, 0x30
            EXIT)",
         ShaderStage::Compute,
         "ArgumentOutOfRangeException: The branch target \"0x1030\" of the instruction at "
         "\"0x28\" lies outside the code (56 bytes)."},
    };
    for (const auto &[source, stage, failure] : cases) {
        // The expected text starts with the exception's type, so the right message thrown as the
        // wrong type fails as well.
        EXPECT_EQ(FailureOf(source, stage), failure) << source;
    }
}

// Decoding a block needs an instruction that ends it before the code runs out. In the CAL case a
// control word and three instructions fill 32 bytes, so the block after the call would start at
// 0x20, exactly the size, with nothing left to decode.
TEST(DecoderFailures, BlocksMustEndInsideTheCode)
{
    const std::pair<const char *, const char *> cases[] = {
        {"", "ArgumentOutOfRangeException: The block at \"0x0\" runs past the end of the code (0 "
             "bytes)."},
        {"MOV R0, R1", "ArgumentOutOfRangeException: The block at \"0x0\" runs past the end of "
                       "the code (16 bytes)."},
        // The fall-through block of a conditional exit at the end.
        {"@P0 EXIT", "ArgumentOutOfRangeException: The block at \"0x10\" runs past the end of "
                     "the code (16 bytes)."},
        // The code after a call at the end.
        {"NOP\nNOP\nCAL 0x8", "ArgumentOutOfRangeException: The block at \"0x20\" runs past "
                              "the end of the code (32 bytes)."},
    };
    for (const auto &[source, failure] : cases) {
        EXPECT_EQ(FailureOf(source), failure) << source;
    }
}

TEST(DecoderFailures, OpOutsideTheBlockIsARangeFailure)
{
    const Testing::DecodedShader decoded("EXIT");
    const Block &block = *decoded.Program.MainFunction().Blocks()[0];
    EXPECT_EQ(Decoder::GetOp<Instructions::InstExit>(block, 0).Word(), block.Ops[0].Word);
    // FAIL is reached only when GetOp returns normally. An exception of another type passes this
    // handler and fails the test through GoogleTest.
    try {
        Decoder::GetOp<Instructions::InstExit>(block, 1);
        FAIL();
    } catch (const ArgumentOutOfRangeException &failure) {
        EXPECT_STREQ(failure.what(), "The instruction index \"1\" lies outside the block at "
                                     "\"0x0\", which holds 1 instructions.");
    }
}

// Writes the word least significant byte first: 0x0102 becomes 02 01 and six zero bytes.
void Append(std::vector<uint8_t> &bytes, uint64_t word)
{
    for (int byte = 0; byte < 8; byte++) {
        bytes.push_back(static_cast<uint8_t>(word >> 8 * byte));
    }
}

// What every decoded program holds to: blocks in address order that do not overlap, their
// instructions inside them and off the control words, every edge recorded at both of its
// ends, and every sync target known to its push.
void ExpectWellFormed(const DecodedProgram &program)
{
    // A failed ASSERT returns from this function only, so the random test still counts the program
    // as decoded and goes on to the next one.
    ASSERT_EQ(program.MainFunction().Address, 0u);
    for (const DecodedFunction &function : program.Functions()) {
        ASSERT_EQ(program.GetFunctionByAddress(function.Address), &function);
        const auto &blocks = function.Blocks();
        ASSERT_FALSE(blocks.empty());
        for (size_t i = 0; i < blocks.size(); i++) {
            const Block &block = *blocks[i];
            // Gaps between blocks are allowed, since code that no block covers may lie between
            // them; only an overlap is an error.
            if (i + 1 < blocks.size()) {
                EXPECT_LE(block.EndAddress, blocks[i + 1]->Address);
            }
            // The lowest address the next instruction may have. It may lie higher, because a
            // control word in between is skipped: a block at 0x0 has its first instruction at 0x8.
            uint64_t address = block.Address;
            for (const InstOp &op : block.Ops) {
                EXPECT_GE(op.Address, address);
                EXPECT_NE(op.Address % 32, 0u);
                address = op.Address + 8;
            }
            EXPECT_LE(address, block.EndAddress);
            for (const Block *successor : block.Successors) {
                // Counts are compared, not mere presence, because an edge may occur twice: a SYNC
                // that pops two tokens with the same target lists that block as a successor twice.
                EXPECT_EQ(std::ranges::count(successor->Predecessors, &block),
                          std::ranges::count(block.Successors, successor));
            }
            for (const Block *predecessor : block.Predecessors) {
                EXPECT_EQ(std::ranges::count(predecessor->Successors, &block),
                          std::ranges::count(block.Predecessors, predecessor));
            }
            for (const auto &[pushAddress, target] : block.SyncTargets) {
                EXPECT_EQ(target.PushOp->Op.Address, pushAddress);
                EXPECT_TRUE(target.PushOp->Consumers.Contains(&block));
            }
        }
    }
}

bool HasSyncTargets(const DecodedProgram &program)
{
    for (const DecodedFunction &function : program.Functions()) {
        for (const auto &block : function.Blocks()) {
            if (!block->SyncTargets.Empty()) {
                return true;
            }
        }
    }
    return false;
}

// Random words, random words of known instructions, and known instructions whose branch
// offsets land on the code (or just past it): every one decodes or fails cleanly.
TEST(DecoderFailures, RandomWordsDecodeOrFailCleanly)
{
    // The fixed seed and the plain remainders below, in place of library distributions, give the
    // same programs on every run and platform, so a failure can be reproduced.
    std::mt19937_64 random(0x5EED2024);
    const auto &encodings = MaxwellEncodings();
    const uint64_t exit = Testing::MaxwellAssembler::Encode("EXIT");
    int decoded = 0;
    int failed = 0;
    int withSyncTargets = 0;
    int withCalls = 0;
    for (int program = 0; program < 9000; program++) {
        const int kind = program % 3;
        const uint64_t wordCount = 1 + random() % 200;
        const auto stage = static_cast<ShaderStage>(random() % 6);
        const uint64_t start = stage == ShaderStage::Compute ? 0 : 80;

        std::vector<uint8_t> code;
        for (uint64_t i = 0; i < start / 8; i++) {
            Append(code, random());
        }
        for (uint64_t i = 0; i < wordCount; i++) {
            uint64_t word = random();
            if (kind >= 1) {
                const auto &encoding = encodings[random() % encodings.size()];
                // The encoding's fixed bits sit in the top 16 bits of the word. Only those under
                // the mask are replaced, so the operands and the rest stay random.
                const uint64_t mask = static_cast<uint64_t>(encoding.Mask) << 48;
                word = (word & ~mask) | (static_cast<uint64_t>(encoding.Opcode) << 48 & mask);
            }
            if (kind == 2) {
                // With the EXIT appended below, the code has wordCount + 1 words. For wordCount 10
                // the targets run from 0 to 88, and 88 is the first address past the end.
                const uint64_t target = 8 * (random() % (wordCount + 2));
                // Offsets count from the following word and are kept in 24 bits, so backward ones
                // wrap: word 3 with target 8 gives 8 - 24 - 8 = -24, stored as 0xFFFFE8.
                const uint64_t offset = (target - 8 * i - 8) & 0xFFFFFF;
                word = (word & ~(uint64_t{0xFFFFFF} << 20)) | offset << 20;
            }
            Append(code, word);
        }
        // Most of these end where the code does.
        if (kind == 2) {
            // When wordCount is a multiple of 4, this EXIT lands on a control word's place and is
            // not decoded as an instruction.
            Append(code, exit);
        }
        std::vector<uint8_t> constantBuffer1(random() % 64);
        for (uint8_t &byte : constantBuffer1) {
            byte = static_cast<uint8_t>(random() % 0x30);
        }

        CodeOnlyGpuAccessor accessor(code, constantBuffer1);
        Translation::ShaderDefinitions definitions = Testing::DecoderDefinitions(stage);
        // Only a TranslatorException counts as a clean failure; an exception of any other type
        // leaves the loop and fails the test.
        try {
            const DecodedProgram result = Decoder::Decode(definitions, accessor, start);
            ExpectWellFormed(result);
            decoded++;
            withSyncTargets += HasSyncTargets(result);
            withCalls += std::ranges::distance(result.Functions()) > 1;
        } catch (const TranslatorException &) {
            failed++;
        }
    }
    // Both ends are reached often, and the decoded programs call and pop tokens.
    EXPECT_GT(decoded, 2000);
    // These floors keep the test from passing on too little: if nearly all 9000 programs failed,
    // ExpectWellFormed would hardly run, and without tokens or calls its checks on them would be
    // empty.
    EXPECT_GT(failed, 2000);
    EXPECT_GT(withSyncTargets, 100);
    EXPECT_GT(withCalls, 200);
}

} // namespace
