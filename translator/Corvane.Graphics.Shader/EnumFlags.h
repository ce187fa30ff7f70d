// Bitwise operators for the enumerations whose members combine as flags.
#pragma once

#include <type_traits>

// Declares |, &, ~, |= and HasFlag (whether value has any bit of flag) for the enumeration Type, in
// the namespace that declares it so that argument-dependent lookup finds them wherever the type is
// used.
#define CORVANE_FLAG_OPERATORS(Type)                                                               \
    constexpr Type operator|(Type a, Type b)                                                       \
    {                                                                                              \
        using Bits = std::underlying_type_t<Type>;                                                 \
        return static_cast<Type>(static_cast<Bits>(a) | static_cast<Bits>(b));                     \
    }                                                                                              \
    constexpr Type operator&(Type a, Type b)                                                       \
    {                                                                                              \
        using Bits = std::underlying_type_t<Type>;                                                 \
        return static_cast<Type>(static_cast<Bits>(a) & static_cast<Bits>(b));                     \
    }                                                                                              \
    constexpr Type operator~(Type a)                                                               \
    {                                                                                              \
        using Bits = std::underlying_type_t<Type>;                                                 \
        return static_cast<Type>(static_cast<Bits>(~static_cast<Bits>(a)));                        \
    }                                                                                              \
    constexpr Type &operator|=(Type &a, Type b)                                                    \
    {                                                                                              \
        return a = a | b;                                                                          \
    }                                                                                              \
    constexpr bool HasFlag(Type value, Type flag)                                                  \
    {                                                                                              \
        return (value & flag) != static_cast<Type>(0);                                             \
    }
