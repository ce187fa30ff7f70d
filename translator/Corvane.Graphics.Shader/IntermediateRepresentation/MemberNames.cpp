/*
 * Turns enumeration values into names by using the value as an index into a string table. Each Of
 * overload converts its value to uint32_t and hands it to NameIn with its table, and NameIn falls
 * back to decimal digits outside the table; the overload for AggregateType first tries the members
 * that the table leaves out. A string belongs to its member by position alone, so the entries must
 * follow the order of the enumeration.
 */
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"

#include <stdint.h>

#include <iterator>

namespace Corvane::Graphics::Shader::IntermediateRepresentation
{

// Each table lists the members in value order, from the first member's value on.
static const char *const InstructionNames[] = {
    "Absolute",
    "Add",
    "AtomicAdd",
    "AtomicAnd",
    "AtomicCompareAndSwap",
    "AtomicMinS32",
    "AtomicMinU32",
    "AtomicMaxS32",
    "AtomicMaxU32",
    "AtomicOr",
    "AtomicSwap",
    "AtomicXor",
    "Ballot",
    "Barrier",
    "BitCount",
    "BitfieldExtractS32",
    "BitfieldExtractU32",
    "BitfieldInsert",
    "BitfieldReverse",
    "BitwiseAnd",
    "BitwiseExclusiveOr",
    "BitwiseNot",
    "BitwiseOr",
    "Branch",
    "BranchIfFalse",
    "BranchIfTrue",
    "Call",
    "Ceiling",
    "Clamp",
    "ClampU32",
    "Comment",
    "CompareEqual",
    "CompareGreater",
    "CompareGreaterOrEqual",
    "CompareGreaterOrEqualU32",
    "CompareGreaterU32",
    "CompareLess",
    "CompareLessOrEqual",
    "CompareLessOrEqualU32",
    "CompareLessU32",
    "CompareNotEqual",
    "ConditionalSelect",
    "ConvertFP32ToFP64",
    "ConvertFP64ToFP32",
    "ConvertFP32ToS32",
    "ConvertFP32ToU32",
    "ConvertFP64ToS32",
    "ConvertFP64ToU32",
    "ConvertS32ToFP32",
    "ConvertS32ToFP64",
    "ConvertU32ToFP32",
    "ConvertU32ToFP64",
    "Copy",
    "Cosine",
    "Ddx",
    "Ddy",
    "Discard",
    "Divide",
    "EmitVertex",
    "EndPrimitive",
    "ExponentB2",
    "FSIBegin",
    "FSIEnd",
    "FindLSB",
    "FindMSBS32",
    "FindMSBU32",
    "Floor",
    "FusedMultiplyAdd",
    "GroupMemoryBarrier",
    "ImageLoad",
    "ImageStore",
    "ImageAtomic",
    "IsNan",
    "Load",
    "Lod",
    "LogarithmB2",
    "LogicalAnd",
    "LogicalExclusiveOr",
    "LogicalNot",
    "LogicalOr",
    "LoopBreak",
    "LoopContinue",
    "MarkLabel",
    "Maximum",
    "MaximumU32",
    "MemoryBarrier",
    "Minimum",
    "MinimumU32",
    "Modulo",
    "Multiply",
    "MultiplyHighS32",
    "MultiplyHighU32",
    "Negate",
    "PackDouble2x32",
    "PackHalf2x16",
    "ReciprocalSquareRoot",
    "Return",
    "Round",
    "ShiftLeft",
    "ShiftRightS32",
    "ShiftRightU32",
    "Shuffle",
    "ShuffleDown",
    "ShuffleUp",
    "ShuffleXor",
    "Sine",
    "SquareRoot",
    "Store",
    "Subtract",
    "SwizzleAdd",
    "TextureSample",
    "TextureQuerySamples",
    "TextureQuerySize",
    "Truncate",
    "UnpackDouble2x32",
    "UnpackHalf2x16",
    "VectorExtract",
    "VoteAll",
    "VoteAllEqual",
    "VoteAny",
};
// These names count from 1, so the count and the last value are both 120; in the tables below the
// last value is one less than the count. A member inserted before VoteAny without a name here
// moves VoteAny to 121 and stops the build. Two swapped names, or a member appended after VoteAny,
// pass this test, so those need care by hand.
static_assert(std::size(InstructionNames) == 120 &&
              static_cast<uint32_t>(Instruction::VoteAny) == 120);
static const char *const StorageKindNames[] = {
    "None",           "Input",           "InputPerPatch",  "Output",
    "OutputPerPatch", "ConstantBuffer",  "StorageBuffer",  "LocalMemory",
    "SharedMemory",   "SharedMemory8",   "SharedMemory16", "GlobalMemory",
    "GlobalMemoryS8", "GlobalMemoryS16", "GlobalMemoryU8", "GlobalMemoryU16",
};
// Counted from 0, the 16 names cover the values 0 to 15. With four to a row, StorageBuffer, value
// 6, is the third name of the second row.
static_assert(std::size(StorageKindNames) == 16 &&
              static_cast<uint32_t>(StorageKind::GlobalMemoryU16) == 15);
static const char *const IoVariableNames[] = {
    "Invalid",
    "BackColorDiffuse",
    "BackColorSpecular",
    "BaseInstance",
    "BaseVertex",
    "ClipDistance",
    "CtaId",
    "DrawIndex",
    "FogCoord",
    "FragmentCoord",
    "FragmentOutputColor",
    "FragmentOutputDepth",
    "FrontColorDiffuse",
    "FrontColorSpecular",
    "FrontFacing",
    "GlobalId",
    "InstanceId",
    "InstanceIndex",
    "InvocationId",
    "Layer",
    "PatchVertices",
    "PointCoord",
    "PointSize",
    "Position",
    "PrimitiveId",
    "SubgroupEqMask",
    "SubgroupGeMask",
    "SubgroupGtMask",
    "SubgroupLaneId",
    "SubgroupLeMask",
    "SubgroupLtMask",
    "TessellationCoord",
    "TessellationLevelInner",
    "TessellationLevelOuter",
    "TextureCoord",
    "ThreadId",
    "ThreadKill",
    "UserDefined",
    "VertexId",
    "VertexIndex",
    "ViewportIndex",
    "ViewportMask",
};
// Counted from 0, entry 23 is Position and entry 41 is the last. A name put in or taken out in the
// middle shifts those after it by one.
static_assert(std::size(IoVariableNames) == 42 &&
              static_cast<uint32_t>(IoVariable::ViewportMask) == 41);
static const char *const OperandTypeNames[] = {
    "Argument", "Constant", "ConstantBuffer", "Label", "LocalVariable", "Register", "Undefined",
};
// A type added after Undefined would be printed as "7" until it gets a name here and both numbers
// of this test go up by one.
static_assert(std::size(OperandTypeNames) == 7 &&
              static_cast<uint32_t>(OperandType::Undefined) == 6);

// The name at value in names, whose first entry is the member of value first; the value in
// decimal when no member has it.
template <size_t Count>
static std::string NameIn(const char *const (&names)[Count], uint32_t first, uint32_t value)
{
    // Count is deduced from the array, so the bound follows the table as it grows. With first at
    // 1, Add (2) reads entry 1; 0 fails the left test and gives "0"; 121 leads to 120, which is
    // not below 120, and gives "121".
    if (value >= first && value - first < Count)
        return names[value - first];
    return std::to_string(value);
}

std::string MemberNames::Of(Instruction value)
{
    // The mask has to come before the lookup: with a width bit left in, the value would lie far
    // past the table and come back as digits.
    return NameIn(InstructionNames, 1, static_cast<uint32_t>(value & Instruction::Mask));
}

// None has an entry as well and comes back as "None"; the IR dump tests for it beforehand and
// leaves it out.
std::string MemberNames::Of(StorageKind value)
{
    return NameIn(StorageKindNames, 0, static_cast<uint32_t>(value));
}

std::string MemberNames::Of(IoVariable value)
{
    return NameIn(IoVariableNames, 0, static_cast<uint32_t>(value));
}

std::string MemberNames::Of(OperandType value)
{
    return NameIn(OperandTypeNames, 0, static_cast<uint32_t>(value));
}

// Aggregate types: the element types, then the members above the low byte.
static const char *const AggregateElementNames[] = {
    "Invalid", "Void", "Bool", "FP32", "FP64", "S32", "U32",
};
// The table covers the values 0 to 6; a member beyond them needs a case in the switch below.
static_assert(std::size(AggregateElementNames) == 7 &&
              static_cast<uint32_t>(AggregateType::U32) == 6);

std::string MemberNames::Of(AggregateType value)
{
    switch (value) {
    case AggregateType::ElementTypeMask:
        return "ElementTypeMask";
    case AggregateType::ElementCountShift:
        return "ElementCountShift";
    case AggregateType::Vector2:
        return "Vector2";
    case AggregateType::Vector3:
        return "Vector3";
    case AggregateType::Vector4:
        return "Vector4";
    case AggregateType::Array:
        return "Array";
    default:
        // Element types land here, such as S32 with value 5. A combination such as Vector4 | FP32
        // equals none of the cases and lies past the table, so it comes back in decimal.
        return NameIn(AggregateElementNames, 0, static_cast<uint32_t>(value));
    }
}

} // namespace Corvane::Graphics::Shader::IntermediateRepresentation
