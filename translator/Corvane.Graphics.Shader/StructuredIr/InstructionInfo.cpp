/*
 * Answers type queries about IR instructions from a constant table that is built on first use and
 * then shared by all calls. A destination query finds the entry by operation code and resolves its
 * type against the flags of the same instruction value. A source query first settles the groups
 * that have one fixed type and goes to the table only for the rest. Table reads pass through one
 * lookup that throws for a missing entry, so callers must pass an instruction that has one, apart
 * from the cases answered before the lookup.
 */
#include "Corvane.Graphics.Shader/StructuredIr/InstructionInfo.h"

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::MemberNames;

namespace
{

// Invalid in the table stands for the instruction's own float width (ByFlags); Void for no
// value.
constexpr AggregateType ByFlags = AggregateType::Invalid;
constexpr AggregateType Void = AggregateType::Void;
constexpr AggregateType Bool = AggregateType::Bool;
constexpr AggregateType FP32 = AggregateType::FP32;
constexpr AggregateType FP64 = AggregateType::FP64;
constexpr AggregateType S32 = AggregateType::S32;
constexpr AggregateType U32 = AggregateType::U32;

// Operation codes 0 to 120 fit. A row added for a higher code needs a larger count, because Add
// indexes the array without a bounds check.
constexpr size_t InstructionsCount = 121;

struct Entry {
    // Needed as a separate mark because the default Dest, Invalid, is the same value as ByFlags
    // and so can't tell an absent entry from a real one.
    bool Present = false;
    AggregateType Dest = AggregateType::Invalid;
    std::vector<AggregateType> Sources;
};

class Table
{
  public:
    Table()
    {
        using I = Instruction;
        // Each row gives the destination type, then the source types in operand order. ByFlags
        // columns of one row resolve to the same type, since they are resolved against the same
        // instruction.
        Add(I::Absolute, ByFlags, {ByFlags});
        Add(I::Add, ByFlags, {ByFlags, ByFlags});
        // For the atomics the source lists serve only IsUnary's count, since GetSrcVarType answers
        // S32 before it reads them; the destination type is taken from here.
        Add(I::AtomicAdd, U32, {S32, S32, U32});
        Add(I::AtomicAnd, U32, {S32, S32, U32});
        Add(I::AtomicCompareAndSwap, U32, {S32, S32, U32, U32});
        Add(I::AtomicMinS32, S32, {S32, S32, S32});
        Add(I::AtomicMinU32, U32, {S32, S32, U32});
        Add(I::AtomicMaxS32, S32, {S32, S32, S32});
        Add(I::AtomicMaxU32, U32, {S32, S32, U32});
        Add(I::AtomicOr, U32, {S32, S32, U32});
        Add(I::AtomicSwap, U32, {S32, S32, U32});
        Add(I::AtomicXor, U32, {S32, S32, U32});
        Add(I::Ballot, U32, {Bool});
        Add(I::BitCount, S32, {S32});
        Add(I::BitfieldExtractS32, S32, {S32, S32, S32});
        Add(I::BitfieldExtractU32, U32, {U32, S32, S32});
        Add(I::BitfieldInsert, S32, {S32, S32, S32, S32});
        Add(I::BitfieldReverse, S32, {S32});
        Add(I::BitwiseAnd, S32, {S32, S32});
        Add(I::BitwiseExclusiveOr, S32, {S32, S32});
        Add(I::BitwiseNot, S32, {S32});
        Add(I::BitwiseOr, S32, {S32, S32});
        Add(I::BranchIfFalse, Void, {Bool});
        Add(I::BranchIfTrue, Void, {Bool});
        Add(I::Call, ByFlags, {});
        Add(I::Ceiling, ByFlags, {ByFlags, ByFlags});
        Add(I::Clamp, ByFlags, {ByFlags, ByFlags, ByFlags});
        Add(I::ClampU32, U32, {U32, U32, U32});
        // The result is Bool whatever the flags say; they choose only the operand type. ByFlags
        // can't resolve to U32, so the unsigned comparisons have rows of their own.
        Add(I::CompareEqual, Bool, {ByFlags, ByFlags});
        Add(I::CompareGreater, Bool, {ByFlags, ByFlags});
        Add(I::CompareGreaterOrEqual, Bool, {ByFlags, ByFlags});
        Add(I::CompareGreaterOrEqualU32, Bool, {U32, U32});
        Add(I::CompareGreaterU32, Bool, {U32, U32});
        Add(I::CompareLess, Bool, {ByFlags, ByFlags});
        Add(I::CompareLessOrEqual, Bool, {ByFlags, ByFlags});
        Add(I::CompareLessOrEqualU32, Bool, {U32, U32});
        Add(I::CompareLessU32, Bool, {U32, U32});
        Add(I::CompareNotEqual, Bool, {ByFlags, ByFlags});
        // Only the two selected values follow the flags: with FP64 set, the sources are Bool,
        // FP64, FP64 and the result is FP64.
        Add(I::ConditionalSelect, ByFlags, {Bool, ByFlags, ByFlags});
        Add(I::ConvertFP32ToFP64, FP64, {FP32});
        Add(I::ConvertFP64ToFP32, FP32, {FP64});
        Add(I::ConvertFP32ToS32, S32, {FP32});
        Add(I::ConvertFP32ToU32, U32, {FP32});
        Add(I::ConvertFP64ToS32, S32, {FP64});
        Add(I::ConvertFP64ToU32, U32, {FP64});
        Add(I::ConvertS32ToFP32, FP32, {S32});
        Add(I::ConvertS32ToFP64, FP64, {S32});
        Add(I::ConvertU32ToFP32, FP32, {U32});
        Add(I::ConvertU32ToFP64, FP64, {U32});
        Add(I::Cosine, ByFlags, {ByFlags});
        Add(I::Ddx, FP32, {FP32});
        Add(I::Ddy, FP32, {FP32});
        Add(I::Divide, ByFlags, {ByFlags, ByFlags});
        Add(I::ExponentB2, ByFlags, {ByFlags});
        Add(I::FindLSB, S32, {S32});
        Add(I::FindMSBS32, S32, {S32});
        Add(I::FindMSBU32, S32, {U32});
        Add(I::Floor, ByFlags, {ByFlags});
        Add(I::FusedMultiplyAdd, ByFlags, {ByFlags, ByFlags, ByFlags});
        Add(I::ImageLoad, FP32, {});
        Add(I::ImageStore, Void, {});
        Add(I::ImageAtomic, S32, {});
        Add(I::IsNan, Bool, {ByFlags});
        Add(I::Load, FP32, {});
        Add(I::Lod, FP32, {});
        Add(I::LogarithmB2, ByFlags, {ByFlags});
        Add(I::LogicalAnd, Bool, {Bool, Bool});
        Add(I::LogicalExclusiveOr, Bool, {Bool, Bool});
        Add(I::LogicalNot, Bool, {Bool});
        Add(I::LogicalOr, Bool, {Bool, Bool});
        Add(I::Maximum, ByFlags, {ByFlags, ByFlags});
        Add(I::MaximumU32, U32, {U32, U32});
        Add(I::Minimum, ByFlags, {ByFlags, ByFlags});
        Add(I::MinimumU32, U32, {U32, U32});
        Add(I::Modulo, ByFlags, {ByFlags, ByFlags});
        Add(I::Multiply, ByFlags, {ByFlags, ByFlags});
        Add(I::MultiplyHighS32, S32, {S32, S32});
        Add(I::MultiplyHighU32, U32, {U32, U32});
        Add(I::Negate, ByFlags, {ByFlags});
        Add(I::PackDouble2x32, FP64, {U32, U32});
        Add(I::PackHalf2x16, U32, {FP32, FP32});
        Add(I::ReciprocalSquareRoot, ByFlags, {ByFlags});
        Add(I::Return, Void, {U32});
        Add(I::Round, ByFlags, {ByFlags});
        Add(I::ShiftLeft, S32, {S32, S32});
        Add(I::ShiftRightS32, S32, {S32, S32});
        // Only the shifted value is unsigned; the shift count stays S32, as in the other shifts.
        Add(I::ShiftRightU32, U32, {U32, S32});
        Add(I::Shuffle, FP32, {FP32, U32});
        Add(I::ShuffleDown, FP32, {FP32, U32});
        Add(I::ShuffleUp, FP32, {FP32, U32});
        Add(I::ShuffleXor, FP32, {FP32, U32});
        Add(I::Sine, ByFlags, {ByFlags});
        Add(I::SquareRoot, ByFlags, {ByFlags});
        Add(I::Store, Void, {});
        Add(I::Subtract, ByFlags, {ByFlags, ByFlags});
        Add(I::SwizzleAdd, FP32, {FP32, FP32, S32});
        Add(I::TextureSample, FP32, {});
        Add(I::TextureQuerySamples, S32, {S32});
        Add(I::TextureQuerySize, S32, {S32, S32});
        Add(I::Truncate, ByFlags, {ByFlags});
        Add(I::UnpackDouble2x32, U32, {FP64});
        Add(I::UnpackHalf2x16, FP32, {U32});
        // A vector of four whose element is the instruction's float width.
        Add(I::VectorExtract, ByFlags, {AggregateType::Vector4, S32});
        Add(I::VoteAll, Bool, {Bool});
        Add(I::VoteAllEqual, Bool, {Bool});
        Add(I::VoteAny, Bool, {Bool});
    }

    // The entry of inst's operation code; InvalidOperationException when it has none.
    const Entry &Of(Instruction inst) const
    {
        // Dropping the flags lets Add and Add with the FP32 flag share one entry. The range test
        // must come before Present is read, or a code of 121 or more would index past the array.
        const uint32_t code = static_cast<uint32_t>(inst & Instruction::Mask);
        if (code >= InstructionsCount || !entries_[code].Present)
            throw InvalidOperationException("Instruction " +
                                            TranslatorException::Quote(MemberNames::Of(inst)) +
                                            " has no operand types.");
        return entries_[code];
    }

  private:
    void Add(Instruction inst, AggregateType dest, std::initializer_list<AggregateType> sources)
    {
        // Stores by the bare value, so inst must be passed without flags. A second row for the
        // same code would replace the first.
        entries_[static_cast<size_t>(inst)] = Entry{true, dest, sources};
    }

    std::array<Entry, InstructionsCount> entries_;
};

// The static local is built once, on the first call, even when several threads arrive together,
// and is const afterwards, so references into it stay valid until program exit.
const Table &TheTable()
{
    static const Table table;
    return table;
}

// type of the table resolved against inst: the float width of the flags for ByFlags.
AggregateType Resolve(AggregateType type, Instruction inst)
{
    // An instruction without a value, such as Store, ends here when its destination type is asked
    // for.
    if (type == Void)
        throw ArgumentException("Invalid operand for instruction " +
                                TranslatorException::Quote(MemberNames::Of(inst)) + ".");
    // Fixed types ignore the flags, so VectorExtract's first source comes back as plain Vector4
    // and the caller must take the element type from elsewhere.
    if (type != ByFlags)
        return type;
    // FP32 is tested first and wins if both flags are set. Add with FP32 gives FP32, with only
    // FP64 gives FP64, and with neither gives S32.
    if ((inst & Instruction::FP32) != static_cast<Instruction>(0))
        return FP32;
    if ((inst & Instruction::FP64) != static_cast<Instruction>(0))
        return FP64;
    return S32;
}

bool IsTextureOrImage(Instruction inst)
{
    return inst == Instruction::ImageLoad || inst == Instruction::ImageStore ||
           inst == Instruction::ImageAtomic || inst == Instruction::Lod ||
           inst == Instruction::TextureSample;
}

// A range test on the masked code: it relies on the atomic operations being numbered without a gap
// from AtomicAdd to AtomicXor, so an unrelated code placed between them would be taken for an
// atomic.
bool IsAtomic(Instruction inst)
{
    const Instruction code = inst & Instruction::Mask;
    return code >= Instruction::AtomicAdd && code <= Instruction::AtomicXor;
}

} // namespace

AggregateType InstructionInfo::GetDestVarType(Instruction inst)
{
    return Resolve(TheTable().Of(inst).Dest, inst);
}

AggregateType InstructionInfo::GetSrcVarType(Instruction inst, int index)
{
    // These instructions have empty source lists in the table, so without this early answer even
    // index 0 would throw.
    if (IsTextureOrImage(inst))
        return FP32;
    // Call, Load and Store also have empty lists. The atomics do have lists, but S32 takes
    // precedence: source 2 of AtomicAdd is U32 in its row and S32 here.
    if (inst == Instruction::Call || inst == Instruction::Load || inst == Instruction::Store ||
        IsAtomic(inst))
        return S32;
    const std::vector<AggregateType> &sources = TheTable().Of(inst).Sources;
    // The negative test guards the subscript below. Subtract has two sources, so 0 and 1 pass
    // while 2 and -1 throw.
    if (index < 0 || index >= static_cast<int>(sources.size()))
        throw IndexOutOfRangeException("Instruction " +
                                       TranslatorException::Quote(MemberNames::Of(inst)) +
                                       " has no source " + std::to_string(index) + ".");
    return Resolve(sources[index], inst);
}

bool InstructionInfo::IsUnary(Instruction inst)
{
    // Must be answered before the lookup, which would throw because Copy has no entry.
    if (inst == Instruction::Copy)
        return true;
    if (inst == Instruction::TextureSample)
        return false;
    // Counts listed types, not actual operands: Negate gives true, Add false, and an empty list
    // such as Load's false.
    return TheTable().Of(inst).Sources.size() == 1;
}

} // namespace Corvane::Graphics::Shader::StructuredIr
