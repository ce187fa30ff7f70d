// The enumerated fields of the integer, move, shift, multifunction, video and warp instruction
// words; the values are the encodings.
#pragma once

#include <stdint.h>

namespace Corvane::Graphics::Shader::Instructions
{

// The negation of IADD, IMAD, ISCADD and VMAD: NegB negates the second addend (the addend C of
// IMAD and VMAD), NegA the first (the product of IMAD and VMAD); PlusOne adds nothing in the
// integer forms and 1 in VMAD.
enum class AvgMode : int32_t {
    NoNeg = 0,
    NegB = 1,
    NegA = 2,
    PlusOne = 3,
};

// The shift of the partial sum of IADD3.
enum class Lrs : int32_t {
    None = 0,
    RightShift = 1,
    LeftShift = 2,
    NoneAlt = 3,
};

// The part of an IADD3 source that is added.
enum class HalfSelect : int32_t {
    B32 = 0,
    H0 = 1,
    H1 = 2,
    Invalid = 3,
};

// The treatment of the addend C of XMAD in its R and I forms.
enum class XmadCop : int32_t {
    Cfull = 0,
    Clo = 1,
    Chi = 2,
    Csfu = 3,
    Cbcc = 4,
};

// The same in the C and Rc forms, which cannot encode Cbcc.
enum class XmadCop2 : int32_t {
    Cfull = 0,
    Clo = 1,
    Chi = 2,
    Csfu = 3,
};

// The integer condition of the comparisons.
enum class IComp : int32_t {
    F = 0,
    Lt = 1,
    Eq = 2,
    Le = 3,
    Gt = 4,
    Ne = 5,
    Ge = 6,
    T = 7,
};

// The operation of LOP and LOP32I.
enum class LogicOp : int32_t {
    And = 0,
    Or = 1,
    Xor = 2,
    PassB = 3,
};

// The predicate that LOP and LOP3 write from their result.
enum class PredicateOp : int32_t {
    F = 0,
    T = 1,
    Z = 2,
    Nz = 3,
};

// The operation of MUFU; 9 to 15 are invalid.
enum class MufuOp : int32_t {
    Cos = 0,
    Sin = 1,
    Ex2 = 2,
    Lg2 = 3,
    Rcp = 4,
    Rsq = 5,
    Rcp64h = 6,
    Rsq64h = 7,
    Sqrt = 8,
};

// The width SHF shifts within: 32 bits, or the 64-bit pair with a logical or an arithmetic
// right shift of the high word.
enum class MaxShift : int32_t {
    U32 = 0,
    U32Alt = 1,
    U64 = 2,
    S64 = 3,
};

// The special registers that S2R reads as more than the constant 0.
enum class SReg : int32_t {
    LaneId = 0x00,
    InvocationId = 0x11,
    YDirection = 0x12,
    ThreadKill = 0x13,
    InvocationInfo = 0x1D,
    TId = 0x20,
    TIdX = 0x21,
    TIdY = 0x22,
    TIdZ = 0x23,
    CtaIdX = 0x25,
    CtaIdY = 0x26,
    CtaIdZ = 0x27,
    EqMask = 0x38,
    LtMask = 0x39,
    LeMask = 0x3A,
    GtMask = 0x3B,
    GeMask = 0x3C,
};

// The right shift of the 64-bit VMAD result.
enum class VideoScale : int32_t {
    None = 0,
    Shr7 = 1,
    Shr15 = 2,
    NoneAlt = 3,
};

// The operation of VMNMX that combines its min/max result with C.
enum class VideoRed : int32_t {
    Mrg16h = 0,
    Mrg16l = 1,
    Mrg8b0 = 2,
    Mrg8b2 = 3,
    Acc = 4,
    Min = 5,
    Max = 6,
    Pass = 7,
};

// The lane addressing of SHFL.
enum class ShflMode : int32_t {
    Idx = 0,
    Up = 1,
    Down = 2,
    Bfly = 3,
};

// The vote of VOTE; 3 is invalid.
enum class VoteMode : int32_t {
    All = 0,
    Any = 1,
    Eq = 2,
};

} // namespace Corvane::Graphics::Shader::Instructions
