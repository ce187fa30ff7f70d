// The operation codes of the intermediate representation.
#pragma once

#include <stdint.h>

#include "Corvane.Graphics.Shader/EnumFlags.h"

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// An operation code in the low 16 bits, plus the float width of the arithmetic codes that exist
// for both single and double precision.
enum class Instruction : uint32_t {
    // Numbering starts at 1, so a value whose low 16 bits are zero names no operation.
    Absolute = 1,
    Add = 2,
    // Lower bound of the range IsAtomic tests by number; a code placed between here and AtomicXor
    // is taken for an atomic.
    AtomicAdd = 3,
    AtomicAnd = 4,
    AtomicCompareAndSwap = 5,
    AtomicMinS32 = 6,
    AtomicMinU32 = 7,
    AtomicMaxS32 = 8,
    AtomicMaxU32 = 9,
    AtomicOr = 10,
    AtomicSwap = 11,
    // Upper bound of that range: an atomic numbered above 12 is missed unless IsAtomic changes
    // too.
    AtomicXor = 12,
    Ballot = 13,
    Barrier = 14,
    BitCount = 15,
    BitfieldExtractS32 = 16,
    BitfieldExtractU32 = 17,
    BitfieldInsert = 18,
    BitfieldReverse = 19,
    BitwiseAnd = 20,
    BitwiseExclusiveOr = 21,
    BitwiseNot = 22,
    BitwiseOr = 23,
    Branch = 24,
    BranchIfFalse = 25,
    BranchIfTrue = 26,
    Call = 27,
    Ceiling = 28,
    Clamp = 29,
    ClampU32 = 30,
    Comment = 31,
    // Lower bound of the range IsComparison tests, 32 to 41, which holds the U32 forms as well.
    CompareEqual = 32,
    CompareGreater = 33,
    CompareGreaterOrEqual = 34,
    CompareGreaterOrEqualU32 = 35,
    CompareGreaterU32 = 36,
    CompareLess = 37,
    CompareLessOrEqual = 38,
    CompareLessOrEqualU32 = 39,
    CompareLessU32 = 40,
    // Upper bound of the comparisons; ConditionalSelect follows at once and must stay outside.
    CompareNotEqual = 41,
    ConditionalSelect = 42,
    ConvertFP32ToFP64 = 43,
    ConvertFP64ToFP32 = 44,
    ConvertFP32ToS32 = 45,
    ConvertFP32ToU32 = 46,
    ConvertFP64ToS32 = 47,
    ConvertFP64ToU32 = 48,
    ConvertS32ToFP32 = 49,
    ConvertS32ToFP64 = 50,
    ConvertU32ToFP32 = 51,
    ConvertU32ToFP64 = 52,
    Copy = 53,
    Cosine = 54,
    Ddx = 55,
    Ddy = 56,
    Discard = 57,
    Divide = 58,
    EmitVertex = 59,
    EndPrimitive = 60,
    ExponentB2 = 61,
    FSIBegin = 62,
    FSIEnd = 63,
    FindLSB = 64,
    FindMSBS32 = 65,
    FindMSBU32 = 66,
    Floor = 67,
    FusedMultiplyAdd = 68,
    GroupMemoryBarrier = 69,
    ImageLoad = 70,
    ImageStore = 71,
    // At 72 this lies outside the range of IsAtomic, which answers false for it; IsImage and
    // IsImageStore name it instead.
    ImageAtomic = 72,
    IsNan = 73,
    Load = 74,
    // Lies apart from the other two texture queries, 112 and 113, so IsTextureQuery names each
    // code rather than testing a range.
    Lod = 75,
    LogarithmB2 = 76,
    LogicalAnd = 77,
    LogicalExclusiveOr = 78,
    LogicalNot = 79,
    LogicalOr = 80,
    LoopBreak = 81,
    LoopContinue = 82,
    MarkLabel = 83,
    Maximum = 84,
    MaximumU32 = 85,
    MemoryBarrier = 86,
    Minimum = 87,
    MinimumU32 = 88,
    Modulo = 89,
    Multiply = 90,
    MultiplyHighS32 = 91,
    MultiplyHighU32 = 92,
    Negate = 93,
    PackDouble2x32 = 94,
    PackHalf2x16 = 95,
    ReciprocalSquareRoot = 96,
    Return = 97,
    Round = 98,
    ShiftLeft = 99,
    ShiftRightS32 = 100,
    ShiftRightU32 = 101,
    Shuffle = 102,
    ShuffleDown = 103,
    ShuffleUp = 104,
    ShuffleXor = 105,
    Sine = 106,
    SquareRoot = 107,
    Store = 108,
    Subtract = 109,
    SwizzleAdd = 110,
    TextureSample = 111,
    TextureQuerySamples = 112,
    TextureQuerySize = 113,
    Truncate = 114,
    UnpackDouble2x32 = 115,
    UnpackHalf2x16 = 116,
    VectorExtract = 117,
    VoteAll = 118,
    VoteAllEqual = 119,
    // The highest code; a new one numbered after it disturbs neither of the ranges tested by
    // number.
    VoteAny = 120,

    // Not an operation: ANDed with a value it leaves the bare code, so codes must fit in 16 bits.
    Mask = 0xFFFF,
    // The width flags start just above the mask, so they combine with a code without changing it:
    // Add with FP32 is 0x10002, and masking gives 2 again.
    FP32 = 0x10000,
    FP64 = 0x20000,
};
// A scoped enum has no bitwise operators of its own; masking a code, as the InstructionExtensions
// tests do, depends on these.
CORVANE_FLAG_OPERATORS(Instruction)

// Facts about an operation code; the float width bits are ignored.
class InstructionExtensions
{
  public:
    // AtomicAdd to AtomicXor.
    static bool IsAtomic(Instruction instruction);
    // CompareEqual to CompareNotEqual.
    static bool IsComparison(Instruction instruction);
    // Lod, TextureQuerySamples and TextureQuerySize.
    static bool IsTextureQuery(Instruction instruction);
    // ImageLoad, ImageStore and ImageAtomic.
    static bool IsImage(Instruction instruction);
    // ImageStore and ImageAtomic: the image operations that write.
    static bool IsImageStore(Instruction instruction);
};

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
