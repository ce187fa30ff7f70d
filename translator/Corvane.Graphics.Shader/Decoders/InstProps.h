// The property bits of a Maxwell instruction form: what the decoder, the driver and the
// helper-function matcher know of an instruction without reading its fields.
#pragma once

#include <cstdint>

namespace Corvane::Graphics::Shader::Decoders
{

enum class InstProps : uint16_t {
    None = 0,
    Rd = 0x0001,  // writes the register of bits 0-7 (RZ counts as no write)
    Rd2 = 0x0002, // also writes the register of bits 28-35
    Ra = 0x0004,  // reads the register of bits 8-15
    Rb = 0x0008,  // reads the register of bits 20-27
    Rb2 = 0x0010, // reads the register of bits 0-7 (data of attribute stores and reductions)
    Ib = 0x0020,  // operand B is an immediate of the word
    Rc = 0x0040,  // reads the register of bits 39-46
    // Bits 7-9 are one field naming where the predicate destination is.
    Pd = 0x0080,     // bits 3-5
    LPd = 0x0100,    // bits 48-50
    SPd = 0x0180,    // bits 30-32
    TPd = 0x0200,    // bits 51-53
    VPd = 0x0280,    // bits 45-47
    PdMask = 0x0380, // the field; as a value (7) it names no destination
    Pdn = 0x0400,    // also writes the predicate of bits 0-2
    Ps = 0x0800,     // reads the predicate of bits 39-41, inverted by bit 42
    Tex = 0x1000,    // texture or surface access through a bound handle
    TexB = 0x2000,   // bindless texture or surface access (the handle is in a register)
    Bra = 0x4000,    // control flow: ends a decoded block
    NoPred = 0x8000, // not guarded by the predicate of bits 16-19
};

constexpr InstProps operator|(InstProps a, InstProps b)
{
    return static_cast<InstProps>(static_cast<uint16_t>(a) | static_cast<uint16_t>(b));
}

constexpr InstProps operator&(InstProps a, InstProps b)
{
    return static_cast<InstProps>(static_cast<uint16_t>(a) & static_cast<uint16_t>(b));
}

// Whether props has every bit of flag; not meant for the predicate-destination field.
constexpr bool HasFlag(InstProps props, InstProps flag)
{
    return (props & flag) == flag;
}

// The predicate-destination field of props: None, Pd, LPd, SPd, TPd, VPd, or another value of
// the field (0x300, PdMask) that names no destination.
constexpr InstProps PredicateDestination(InstProps props)
{
    return props & InstProps::PdMask;
}

// The lowest bit of the predicate that a predicate-destination field names; -1 for None and
// for the values of the field that name no destination.
constexpr int PredicateDestinationShift(InstProps field)
{
    switch (field) {
    case InstProps::Pd:
        return 3;
    case InstProps::LPd:
        return 48;
    case InstProps::SPd:
        return 30;
    case InstProps::TPd:
        return 51;
    case InstProps::VPd:
        return 45;
    default:
        return -1;
    }
}

} // namespace Corvane::Graphics::Shader::Decoders
