/*
 * Writes small IR functions that a translated shader refers to by number, and caches those
 * numbers. A lookup checks that the name belongs to its family, forms a key and goes through
 * GetOrCreate, which runs the matching generator only on a miss and appends the result to the
 * caller's list. Each generator fills an EmitterContext of its own and ends in
 * GeneratedFunction::Build, with input arguments numbered first and output arguments behind them.
 * The shader stage is fixed at construction and shapes the texture scale helpers, so the cached
 * functions hold for that stage only.
 */
#include "Corvane.Graphics.Shader/Translation/HelperFunctionManager.h"

#include <string>
#include <utility>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/SupportBuffer.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/GeneratedFunction.h"

namespace Corvane::Graphics::Shader::Translation
{

using IntermediateRepresentation::Function;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::StorageKind;
using Insts = EmitterContextInsts;
using Operand = HelperFunctionManager::Operand;

namespace
{

Operand *Const(int32_t value)
{
    return OperandHelper::Const(value);
}

Operand *Arg(int index)
{
    return OperandHelper::Argument(index);
}

Operand *And(EmitterContext &context, Operand *a, int32_t mask)
{
    return Insts::BitwiseAnd(context, a, Const(mask));
}

uint32_t KeyOf(HelperFunctionName name)
{
    return static_cast<uint32_t>(name);
}

ArgumentException InvalidName(HelperFunctionName name)
{
    return ArgumentException("Invalid function name " +
                             TranslatorException::Quote(HelperFunctionNames::Of(name)) + ".");
}

} // namespace

// The function list is kept by reference and must outlive the manager.
HelperFunctionManager::HelperFunctionManager(std::vector<Function> &functions, ShaderStage stage)
    : functions_(functions), stage_(stage)
{
}

template <typename Generate>
int HelperFunctionManager::GetOrCreate(uint32_t key, Generate generate)
{
    auto found = functionIds_.find(key);
    if (found != functionIds_.end())
        return found->second;
    // The generator runs before the list or the map is touched, so an exception from it leaves
    // both as they were.
    Function function = generate();
    // The number is the list's size before the append, which is the new function's index.
    // Functions must not be removed or reordered later, or cached numbers would point at the wrong
    // ones.
    int id = static_cast<int>(functions_.size());
    functions_.push_back(std::move(function));
    functionIds_.emplace(key, id);
    return id;
}

int HelperFunctionManager::GetOrCreateFunctionId(HelperFunctionName name)
{
    switch (name) {
    case HelperFunctionName::ConvertDoubleToFloat:
        return GetOrCreate(KeyOf(name), [this] { return GenerateConvertDoubleToFloat(); });
    case HelperFunctionName::ConvertFloatToDouble:
        return GetOrCreate(KeyOf(name), [this] { return GenerateConvertFloatToDouble(); });
    case HelperFunctionName::TexelFetchScale:
        return GetOrCreate(KeyOf(name), [this] { return GenerateTexelFetchScale(); });
    case HelperFunctionName::TextureSizeUnscale:
        return GetOrCreate(KeyOf(name), [this] { return GenerateTextureSizeUnscale(); });
    default:
        throw InvalidName(name);
    }
}

int HelperFunctionManager::GetOrCreateFunctionId(HelperFunctionName name, int id)
{
    // The name takes the low 16 bits and the binding the high ones, so each shared memory gets its
    // own function: SharedStore8 (5) with id 2 has the key 0x20005. With id 0 the key equals the
    // bare name, which cannot clash because the other lookups accept different names. The id has
    // to fit in 16 bits.
    uint32_t key = KeyOf(name) | static_cast<uint32_t>(id) << 16;
    switch (name) {
    case HelperFunctionName::SharedAtomicMaxS32:
    case HelperFunctionName::SharedAtomicMinS32:
        return GetOrCreate(key, [this, name, id] { return GenerateSharedAtomicSigned(name, id); });
    case HelperFunctionName::SharedStore8:
    case HelperFunctionName::SharedStore16:
        return GetOrCreate(key, [this, name, id] { return GenerateSharedStore(name, id); });
    default:
        throw InvalidName(name);
    }
}

int HelperFunctionManager::GetOrCreateShuffleFunctionId(HelperFunctionName name, int subgroupSize)
{
    switch (name) {
    case HelperFunctionName::Shuffle:
    case HelperFunctionName::ShuffleDown:
    case HelperFunctionName::ShuffleUp:
    case HelperFunctionName::ShuffleXor:
        // The key leaves out subgroupSize: the first request for a name decides the size its
        // function is written for.
        return GetOrCreate(KeyOf(name), [this, name, subgroupSize] {
            return GenerateShuffle(name, subgroupSize);
        });
    default:
        throw InvalidName(name);
    }
}

Operand *HelperFunctionManager::GetBitOffset(EmitterContext &context, Operand *byteOffset)
{
    // Byte offset 6 gives (6 & 3) << 3 = 16, the third byte of its word.
    return Insts::ShiftLeft(context, And(context, byteOffset, 3), Const(3));
}

// Binary64 to binary32, rounding to nearest with ties to even. The top 30 fraction bits and a
// sticky bit for the rest are enough to round once.
Function HelperFunctionManager::GenerateConvertDoubleToFloat() const
{
    EmitterContext context;
    Operand *low = Arg(0);
    Operand *high = Arg(1);

    // The 22 low bits that do not fit in the fraction collapse into one bit, which is set if at
    // least one of them was. Without it, a value just above a tie would look like an exact tie.
    Operand *sticky =
        Insts::ConditionalSelect(context, And(context, low, 0x3FFFFF), Const(1), Const(0));
    // The upper 10 bits of low fill bits 0 to 9 and the 20 fraction bits of high fill bits 10 to
    // 29. The sticky bit shares bit 0 with the lowest of them.
    Operand *fraction = Insts::BitwiseOr(
        context,
        Insts::BitwiseOr(context, Insts::ShiftRightU32(context, low, Const(22)),
                         Insts::ShiftLeft(context, And(context, high, 0xFFFFF), Const(10))),
        sticky);
    Operand *exponent = And(context, Insts::ShiftRightU32(context, high, Const(20)), 0x7FF);
    // The arithmetic shift spreads the sign over the word and the shift back leaves it in bit 31
    // alone, ready to be added or combined with the result.
    Operand *sign =
        Insts::ShiftLeft(context, Insts::ShiftRightS32(context, high, Const(31)), Const(31));

    // A zero keeps its sign.
    Operand *notZero = OperandHelper::Label();
    Insts::BranchIfTrue(
        context, notZero,
        Insts::ICompareNotEqual(context, Insts::BitwiseOr(context, fraction, exponent), Const(0)));
    Insts::Return(context, sign);
    GeneratedFunction::MarkLabel(context, notZero);

    // The implicit one goes to bit 30, so that after the shift by 7 it stands at bit 23.
    Operand *withOne = Insts::BitwiseOr(context, fraction, Const(0x40000000));
    // Adding 0x40, half of the 7 bits dropped, rounds to nearest with ties going up.
    Operand *rounded =
        Insts::ShiftRightU32(context, Insts::IAdd(context, withOne, Const(0x40)), Const(7));
    // The exclusive or is zero only when the dropped bits are exactly 0x40, a tie; the mask -2
    // then clears the lowest bit to make the result even. For withOne = 0x40000040 the sum shifted
    // is 0x800001 and the mask brings it back to 0x800000.
    Operand *tieMask = Insts::ConditionalSelect(
        context, Insts::BitwiseExclusiveOr(context, And(context, withOne, 0x7F), Const(0x40)),
        Const(-1), Const(-2));
    rounded = Insts::BitwiseAnd(context, rounded, tieMask);

    Operand *special = OperandHelper::Label();
    // This branch comes after the rounding because the special path also uses the rounded
    // fraction.
    Insts::BranchIfTrue(context, special, Insts::ICompareEqual(context, exponent, Const(0x7FF)));
    // The bias is one more than the exponent difference, 0x380, since the implicit one in bit
    // 23 of the rounded value adds one to the exponent field; a rounding carry moves on into it.
    Operand *exponentTerm = Insts::ConditionalSelect(
        context, rounded, Insts::ISubtract(context, exponent, Const(0x381)), Const(0));
    // For 1.0 the exponent is 0x3FF, so the term is 0x7E and gives 0x3F000000; adding the rounded
    // 0x800000 yields 0x3F800000. These must be additions, not a bitwise or, so that bit 23
    // carries into the exponent field.
    Insts::Return(context,
                  Insts::IAdd(context,
                              Insts::IAdd(context, rounded,
                                          Insts::ShiftLeft(context, exponentTerm, Const(23))),
                              sign));
    GeneratedFunction::MarkLabel(context, special);

    // Infinity or NaN. Rounding can clear every fraction bit of a NaN (a payload only in the
    // low bits, or a carry out of the top ones), so a NaN gets the quiet bit and stays a NaN.
    Operand *nanBit = Insts::ConditionalSelect(context, fraction, Const(0x400000), Const(0));
    // The mask drops the implicit one from bit 23, and also a carry that rounding may have moved
    // into the exponent field.
    Operand *specialFraction = Insts::BitwiseOr(context, And(context, rounded, 0x7FFFFF), nanBit);
    Insts::Return(context,
                  Insts::BitwiseOr(context, Insts::BitwiseOr(context, sign, Const(0x7F800000)),
                                   specialFraction));
    return GeneratedFunction::Build(context, "ConvertDoubleToFloat", true, 2, 0);
}

// Binary32 to binary64, exact for every input. Subnormals are normalised first; zero,
// infinity and NaN keep their kind.
Function HelperFunctionManager::GenerateConvertFloatToDouble() const
{
    EmitterContext context;
    Operand *value = Arg(0);

    Operand *fraction = And(context, value, 0x7FFFFF);
    Operand *exponent = And(context, Insts::ShiftRightU32(context, value, Const(23)), 0xFF);
    // This is 0 or -1; the shift by 31 in the high word reduces it to the sign bit.
    Operand *sign = Insts::ShiftRightS32(context, value, Const(31));

    // A subnormal 1.f * 2^(p - 149), p the position of its highest set bit: the bits below p
    // move to the top of the fraction. For a zero fraction the shift is by 24 and gives 0.
    Operand *msb = Insts::FindMSBU32(context, fraction);
    // The shift brings the highest set bit to bit 23, where the mask removes it as the implicit
    // one.
    Operand *normalised =
        And(context, Insts::ShiftLeft(context, fraction, Insts::ISubtract(context, Const(23), msb)),
            0x7FFFFF);
    // 874 is 1023 - 149. The smallest subnormal, 0x00000001, has msb 0, so its exponent is 874 and
    // its fraction 0, which is 2^-149. A zero fraction selects exponent 0 and so stays a zero.
    Operand *subnormalExponent = Insts::ConditionalSelect(
        context, fraction, Insts::IAdd(context, Const(874), msb), Const(0));

    Operand *isZeroExponent = Insts::ICompareEqual(context, exponent, Const(0));
    // 0x380 is the difference of the biases, 1023 - 127, so exponent 0x7F becomes 0x3FF. The field
    // 0xFF must map to 0x7FF instead, or infinity and NaN would turn into finite numbers.
    Operand *normalExponent =
        Insts::ConditionalSelect(context, Insts::ICompareEqual(context, exponent, Const(0xFF)),
                                 Const(0x7FF), Insts::IAdd(context, exponent, Const(0x380)));
    Operand *exponentField =
        Insts::ConditionalSelect(context, isZeroExponent, subnormalExponent, normalExponent);
    Operand *fractionField =
        Insts::ConditionalSelect(context, isZeroExponent, normalised, fraction);

    // The 23 fraction bits are split: the lowest 3 go to the top of the low word and the other 20
    // to the bottom of the high word. For 1.5 the fraction 0x400000 gives a low word of 0 and a
    // high word of 0x80000 + 0x3FF00000 = 0x3FF80000.
    Operand *lowWord = Insts::ShiftLeft(context, fractionField, Const(29));
    Operand *highWord =
        Insts::IAdd(context,
                    Insts::IAdd(context, Insts::ShiftRightU32(context, fractionField, Const(3)),
                                Insts::ShiftLeft(context, exponentField, Const(20))),
                    Insts::ShiftLeft(context, sign, Const(31)));
    // With one input, the outputs are arguments 1 and 2, low word first; they have to be written
    // before the return.
    Insts::Copy(context, Arg(1), lowWord);
    Insts::Copy(context, Arg(2), highWord);
    GeneratedFunction::Return(context);
    return GeneratedFunction::Build(context, "ConvertFloatToDouble", false, 1, 2);
}

Function HelperFunctionManager::GenerateSharedAtomicSigned(HelperFunctionName name, int id) const
{
    bool isMax = name == HelperFunctionName::SharedAtomicMaxS32;
    EmitterContext context;
    // Arg(0) is used as the word index as it stands, without the shift by 2 that
    // GenerateSharedStore applies to its byte offset. The signed comparison is part of the value
    // made inside the loop, so it is repeated against the fresh word on a retry.
    Operand *old = GeneratedFunction::CompareAndSwapLoop(
        context, StorageKind::SharedMemory, id, {Arg(0)}, [&](Operand *current) {
            return isMax ? Insts::IMaximumS32(context, current, Arg(1))
                         : Insts::IMinimumS32(context, current, Arg(1));
        });
    // The caller gets the word from before the operation, not the maximum or minimum.
    Insts::Return(context, old);
    std::string functionName =
        std::string("SharedAtomic") + (isMax ? "Max" : "Min") + "_" + std::to_string(id);
    return GeneratedFunction::Build(context, std::move(functionName), true, 2, 0);
}

Function HelperFunctionManager::GenerateSharedStore(HelperFunctionName name, int id) const
{
    int bitSize = name == HelperFunctionName::SharedStore8 ? 8 : 16;
    EmitterContext context;
    // The word index and bit position do not depend on the memory's content, so they are computed
    // once ahead of the loop. A 16-bit store at byte offset 6 goes to word 1, bit 16.
    Operand *word = Insts::ShiftRightU32(context, Arg(0), Const(2));
    Operand *bitOffset = GetBitOffset(context, Arg(0));
    // Only the inserted bits change; the neighbouring bytes come from the word just loaded, and
    // the swap fails if another invocation altered them meanwhile. The old word is not needed
    // here.
    GeneratedFunction::CompareAndSwapLoop(
        context, StorageKind::SharedMemory, id, {word}, [&](Operand *current) {
            return Insts::BitfieldInsert(context, current, Arg(1), bitOffset, Const(bitSize));
        });
    GeneratedFunction::Return(context);
    std::string functionName = "SharedStore" + std::to_string(bitSize) + "_" + std::to_string(id);
    return GeneratedFunction::Build(context, std::move(functionName), false, 2, 0);
}

// The guest's shuffles work on groups of 32 lanes; the clamp and segment mask of the third
// argument bound the lanes a source may come from. An invalid source gives the lane's own
// value, and the validity goes to output argument 3.
Function HelperFunctionManager::GenerateShuffle(HelperFunctionName name, int subgroupSize) const
{
    EmitterContext context;
    bool wideSubgroup = subgroupSize > 32;
    auto laneId = [&] {
        return Insts::Load(context, StorageKind::Input,
                           static_cast<int>(IoVariable::SubgroupLaneId));
    };
    Operand *lane = laneId();
    // Lane numbers are reduced to the position inside a group of 32, matching the 5-bit clamp and
    // mask.
    if (wideSubgroup)
        lane = And(context, lane, 0x1F);

    Operand *control = Arg(2);
    // The clamp is in bits 0 to 4 of the control word and the segment mask in bits 8 to 12.
    Operand *clamp = And(context, control, 0x1F);
    Operand *segmentMask = And(context, Insts::ShiftRightU32(context, control, Const(8)), 0x1F);
    Operand *notSegmentMask = Insts::BitwiseNot(context, segmentMask);
    // Segment mask bits are fixed to the lane's own. With mask 0x1C and clamp 3, lane 6 gets
    // minLane 4 and maxLane 3 | 4 = 7, so it may read lanes 4 to 7.
    Operand *minLane = Insts::BitwiseAnd(context, lane, segmentMask);
    Operand *maxLane =
        Insts::BitwiseOr(context, Insts::BitwiseAnd(context, clamp, notSegmentMask), minLane);

    Operand *source = nullptr;
    Operand *valid = nullptr;
    switch (name) {
    case HelperFunctionName::Shuffle:
        // The requested lane counts within the segment: for lane 6 and mask 0x1C, a request for 1
        // reads lane 5. Request bits above the lane number are kept, so an oversized request
        // exceeds maxLane and is invalid.
        source =
            Insts::BitwiseOr(context, Insts::BitwiseAnd(context, Arg(1), notSegmentMask), minLane);
        valid = Insts::ICompareLessOrEqualUnsigned(context, source, maxLane);
        break;
    case HelperFunctionName::ShuffleDown:
        source = Insts::IAdd(context, lane, Arg(1));
        valid = Insts::ICompareLessOrEqualUnsigned(context, source, maxLane);
        break;
    case HelperFunctionName::ShuffleUp:
        source = Insts::ISubtract(context, lane, Arg(1));
        // The difference can be negative, so this comparison is signed: lane 2 minus 3 is -1,
        // which is below minLane, while an unsigned comparison would accept it.
        valid = Insts::ICompareGreaterOrEqual(context, source, minLane);
        break;
    default:
        source = Insts::BitwiseExclusiveOr(context, lane, Arg(1));
        valid = Insts::ICompareLessOrEqualUnsigned(context, source, maxLane);
        break;
    }
    Insts::Copy(context, Arg(3), valid);

    // A host subgroup wider than 32 lanes holds several guest groups; the source stays in the
    // lane's own group.
    Operand *index = source;
    // The lane number is loaded again because lane has lost its upper bits. Lane 40 works as lane
    // 8 of the group starting at 32, and source 9 becomes index 41.
    if (wideSubgroup)
        index = Insts::BitwiseOr(context, And(context, laneId(), 0x60), source);
    Operand *shuffled = Insts::Shuffle(context, Arg(0), index);
    // The shuffle is emitted without a branch and may get an out-of-range index; the select then
    // discards its result.
    Insts::Return(context, Insts::ConditionalSelect(context, valid, shuffled, Arg(0)));
    return GeneratedFunction::Build(context, HelperFunctionNames::Of(name), true, 3, 1);
}

// Element 0 of the render scales belongs to the render target; a vertex shader's textures
// come after the fragment stage's.
Operand *HelperFunctionManager::GetScaleIndex(EmitterContext &context, Operand *textureIndex) const
{
    Operand *index = textureIndex;
    // Only the vertex stage loads the fragment count. With 3 fragment scales, vertex texture 2 has
    // index 1 + 2 + 3 = 6; in other stages texture 2 has index 3.
    if (stage_ == ShaderStage::Vertex) {
        Operand *fragmentCount =
            Insts::Load(context, StorageKind::ConstantBuffer, SupportBuffer::Binding,
                        Const(SupportBuffer::FragScaleCountField));
        index = Insts::IAdd(context, textureIndex, fragmentCount);
    }
    return Insts::IAdd(context, Const(1), index);
}

Operand *HelperFunctionManager::GetScale(EmitterContext &context, Operand *textureIndex) const
{
    return Insts::Load(context, StorageKind::ConstantBuffer, SupportBuffer::Binding,
                       Const(SupportBuffer::RenderScaleField),
                       GetScaleIndex(context, textureIndex));
}

// A negative scale in the fragment stage asks for the fragment's own texel of the scaled
// block: the fragment coordinate modulo the scale is added.
Function HelperFunctionManager::GenerateTexelFetchScale() const
{
    bool isFragment = stage_ == ShaderStage::Fragment;
    EmitterContext context;
    Operand *coordinate = Arg(0);
    Operand *scale = GetScale(context, Arg(1));

    Operand *scaled = OperandHelper::Label();
    // A scale of exactly one returns the coordinate untouched, which also spares large integers
    // the rounding of a trip through a float.
    Insts::BranchIfFalse(
        context, scaled,
        Insts::FPCompareEqual(context, scale, OperandHelper::ConstF(1.0f), Instruction::FP32));
    Insts::Return(context, coordinate);
    GeneratedFunction::MarkLabel(context, scaled);

    Operand *asFloat = Insts::IConvertS32ToFP32(context, coordinate);
    // This test is made while the IR is written, so other stages get neither the sign test nor a
    // load of the fragment coordinate.
    if (isFragment) {
        Operand *positive = OperandHelper::Label();
        Insts::BranchIfFalse(
            context, positive,
            Insts::FPCompareLess(context, scale, OperandHelper::ConstF(0.0f), Instruction::FP32));
        Operand *blockSize = Insts::FPNegate(context, scale, Instruction::FP32);
        auto fragmentCoord = [&](int component) {
            return Insts::Load(context, StorageKind::Input,
                               static_cast<int>(IoVariable::FragmentCoord), Const(component));
        };
        Operand *x = fragmentCoord(0);
        Operand *y = fragmentCoord(1);
        // Arg(2) selects the axis the coordinate belongs to: zero for x, anything else for y.
        Operand *axis = Insts::ConditionalSelect(
            context, Insts::ICompareNotEqual(context, Arg(2), Const(0)), y, x);
        // With scale -2, coordinate 5 and a fragment x of 11.5, the sum is 5 * 2 + 1.5 = 11.5
        // before the conversion to an integer.
        Operand *sum = Insts::FPAdd(
            context, Insts::FPMultiply(context, asFloat, blockSize, Instruction::FP32),
            Insts::FPModulo(context, axis, blockSize, Instruction::FP32), Instruction::FP32);
        Insts::Return(context, Insts::FP32ConvertToS32(context, sum));
        GeneratedFunction::MarkLabel(context, positive);
    }
    Insts::Return(context,
                  Insts::FP32ConvertToS32(
                      context, Insts::FPMultiply(context, asFloat, scale, Instruction::FP32)));
    // The argument count must agree with the stage: only the fragment version reads the axis in
    // Arg(2).
    return GeneratedFunction::Build(context, "TexelFetchScale", true, isFragment ? 3 : 2, 0);
}

Function HelperFunctionManager::GenerateTextureSizeUnscale() const
{
    EmitterContext context;
    Operand *size = Arg(0);
    // The sign is only a flag for texel fetches, so the size is divided by the magnitude: 2048 at
    // scale -2 gives 1024.
    Operand *scale = Insts::FPAbsolute(context, GetScale(context, Arg(1)), Instruction::FP32);

    Operand *scaled = OperandHelper::Label();
    Insts::BranchIfFalse(
        context, scaled,
        Insts::FPCompareEqual(context, scale, OperandHelper::ConstF(1.0f), Instruction::FP32));
    Insts::Return(context, size);
    GeneratedFunction::MarkLabel(context, scaled);

    Operand *unscaled =
        Insts::FPDivide(context, Insts::IConvertS32ToFP32(context, size), scale, Instruction::FP32);
    Insts::Return(context, Insts::FP32ConvertToS32(context, unscaled));
    return GeneratedFunction::Build(context, "TextureSizeUnscale", true, 2, 0);
}

} // namespace Corvane::Graphics::Shader::Translation
