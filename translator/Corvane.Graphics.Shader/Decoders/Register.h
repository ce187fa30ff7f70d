// A guest register: a condition flag, a general-purpose register or a predicate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Corvane::Graphics::Shader::Decoders
{

enum class RegisterType : int32_t {
    ConditionFlag = 0, // 0 zero, 1 negative, 2 carry, 3 overflow
    GeneralPurpose = 1,
    Predicate = 2,
};

struct Register {
    // RZ reads as 0 and drops writes; PT reads as true.
    static constexpr int32_t ZeroIndex = 255;
    static constexpr int32_t PredicateTrueIndex = 7;

    int32_t Index = 0;
    RegisterType Type = RegisterType::ConditionFlag;

    friend constexpr bool operator==(Register a, Register b) = default;

    // The low 16 bits of Index, with the low 16 bits of Type above them.
    constexpr int32_t GetHashCode() const
    {
        return static_cast<int32_t>((static_cast<uint32_t>(Index) & 0xFFFF) |
                                    (static_cast<uint32_t>(Type) & 0xFFFF) << 16);
    }

    // Both fields in 64 bits: Index in the low half, Type in the high half.
    constexpr uint64_t Pack() const
    {
        return static_cast<uint32_t>(Index) | static_cast<uint64_t>(Type) << 32;
    }

    static constexpr Register Unpack(uint64_t packed)
    {
        return {static_cast<int32_t>(packed), static_cast<RegisterType>(packed >> 32)};
    }
};

} // namespace Corvane::Graphics::Shader::Decoders

template <>
struct std::hash<Corvane::Graphics::Shader::Decoders::Register> {
    size_t operator()(Corvane::Graphics::Shader::Decoders::Register reg) const
    {
        return static_cast<size_t>(reg.GetHashCode());
    }
};
