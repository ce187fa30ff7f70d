#include "Corvane.Graphics.Shader/Decoders/InstOp.h"

#include <gtest/gtest.h>

namespace
{

using Corvane::Graphics::Shader::Decoders::InstOp;

struct TargetCase {
    uint64_t Address;
    uint32_t Offset; // bits 20-43
    uint64_t OtherBits;
    uint64_t Target;
};

// The offset counts from the next instruction, is signed with bit 43 as its sign, and the sum
// wraps in 64 bits; no other bit of the word takes part.
const TargetCase TargetCases[] = {
    {0x100, 0xFFFFFF, 0, 0x107},  {0x100, 0x000010, 0, 0x118},
    {0x100, 0x000000, 0, 0x108},  {0x100, 0x000010, 0xFFFFF000000FFFFF, 0x118},
    {0x0, 0x7FFFFF, 0, 0x800007}, {0x0, 0x800000, 0, 0xFFFFFFFFFF800008},
    {0x28, 0xFFFFD8, 0, 0x8},     {0xFFFFFFFFFFFFFFF8, 0x000008, 0, 0x8},
};

TEST(InstOp, GetAbsoluteAddress)
{
    for (const TargetCase &test : TargetCases) {
        InstOp op;
        op.Address = test.Address;
        op.Word = uint64_t{test.Offset} << 20 | test.OtherBits;
        EXPECT_EQ(op.GetAbsoluteAddress(), test.Target)
            << std::hex << test.Address << " " << test.Offset;
    }
}

} // namespace
