/*
 * Checks how a Register compares, hashes and packs into 64 bits, with both its index and its type
 * taking part.
 */
#include "Corvane.Graphics.Shader/Decoders/Register.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace
{

using Corvane::Graphics::Shader::Decoders::Register;
using Corvane::Graphics::Shader::Decoders::RegisterType;

TEST(Register, EqualWhenBothFieldsAre)
{
    EXPECT_EQ((Register{5, RegisterType::GeneralPurpose}),
              (Register{5, RegisterType::GeneralPurpose}));
    EXPECT_NE((Register{5, RegisterType::GeneralPurpose}), (Register{5, RegisterType::Predicate}));
    EXPECT_NE((Register{5, RegisterType::Predicate}), (Register{6, RegisterType::Predicate}));
}

TEST(Register, HashCodeIsIndexWithTypeAbove)
{
    EXPECT_EQ((Register{5, RegisterType::GeneralPurpose}).GetHashCode(), 0x10005);
    EXPECT_EQ((Register{5, RegisterType::Predicate}).GetHashCode(), 0x20005);
    EXPECT_EQ((Register{3, RegisterType::ConditionFlag}).GetHashCode(), 0x3);
    // The type is ORed in from bit 16 up, so an index that already has that bit keeps its value:
    // 0x12345 | 0x10000 is still 0x12345.
    EXPECT_EQ((Register{0x12345, RegisterType::GeneralPurpose}).GetHashCode(), 0x12345);

    const std::unordered_set<Register> set = {{5, RegisterType::GeneralPurpose},
                                              {5, RegisterType::Predicate},
                                              {5, RegisterType::GeneralPurpose}};
    // The third element repeats the first and is not added.
    EXPECT_EQ(set.size(), 2u);
}

TEST(Register, PackedIndexLowTypeHigh)
{
    const Register reg{254, RegisterType::Predicate};
    // Index 254 is 0xFE in the low half, and the type Predicate, 2, starts at bit 32.
    EXPECT_EQ(reg.Pack(), 0x2000000FEu);
    EXPECT_EQ(Register::Unpack(reg.Pack()), reg);
    EXPECT_EQ(Register::Unpack(0x100000000), (Register{0, RegisterType::GeneralPurpose}));
}

} // namespace
