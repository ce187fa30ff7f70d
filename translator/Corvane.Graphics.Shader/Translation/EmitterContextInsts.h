// The builders of intermediate representation operations: each appends one operation to an
// emitter context and hands back the operand that holds its result.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/StorageKind.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureFlags.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/SetBindingPair.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

namespace Corvane::Graphics::Shader::Translation
{

// Unless said otherwise a builder makes a new local variable for its result, an operation of
// its instruction with that destination and its operands as sources in argument order, appends
// it with EmitterContext::Add and returns the local. Int arguments become constant sources at
// their place. fpType is Instruction::FP32 or Instruction::FP64, or-ed into the instruction. The
// builders check nothing.
class EmitterContextInsts
{
  public:
    using Operand = IntermediateRepresentation::Operand;
    using Instruction = IntermediateRepresentation::Instruction;
    using IoVariable = IntermediateRepresentation::IoVariable;
    using StorageKind = IntermediateRepresentation::StorageKind;
    using TextureFlags = IntermediateRepresentation::TextureFlags;
    using OperandPair = std::pair<Operand *, Operand *>;
    using Operands = std::vector<Operand *>;

    EmitterContextInsts() = delete;

    // Integer arithmetic and comparisons.
    static Operand *IAbsolute(EmitterContext &context, Operand *a);
    static Operand *IAdd(EmitterContext &context, Operand *a, Operand *b);
    static Operand *IClampS32(EmitterContext &context, Operand *a, Operand *min, Operand *max);
    static Operand *IClampU32(EmitterContext &context, Operand *a, Operand *min, Operand *max);
    static Operand *ICompareEqual(EmitterContext &context, Operand *a, Operand *b);
    static Operand *ICompareGreater(EmitterContext &context, Operand *a, Operand *b);
    static Operand *ICompareGreaterOrEqual(EmitterContext &context, Operand *a, Operand *b);
    static Operand *ICompareGreaterOrEqualUnsigned(EmitterContext &context, Operand *a, Operand *b);
    static Operand *ICompareGreaterUnsigned(EmitterContext &context, Operand *a, Operand *b);
    static Operand *ICompareLess(EmitterContext &context, Operand *a, Operand *b);
    static Operand *ICompareLessOrEqualUnsigned(EmitterContext &context, Operand *a, Operand *b);
    static Operand *ICompareLessUnsigned(EmitterContext &context, Operand *a, Operand *b);
    static Operand *ICompareNotEqual(EmitterContext &context, Operand *a, Operand *b);
    static Operand *IMaximumS32(EmitterContext &context, Operand *a, Operand *b);
    static Operand *IMaximumU32(EmitterContext &context, Operand *a, Operand *b);
    static Operand *IMinimumS32(EmitterContext &context, Operand *a, Operand *b);
    static Operand *IMinimumU32(EmitterContext &context, Operand *a, Operand *b);
    static Operand *IMultiply(EmitterContext &context, Operand *a, Operand *b);
    static Operand *INegate(EmitterContext &context, Operand *a);
    static Operand *ISubtract(EmitterContext &context, Operand *a, Operand *b);
    static Operand *MultiplyHighS32(EmitterContext &context, Operand *a, Operand *b);
    static Operand *MultiplyHighU32(EmitterContext &context, Operand *a, Operand *b);
    static Operand *ShiftLeft(EmitterContext &context, Operand *a, Operand *shift);
    static Operand *ShiftRightS32(EmitterContext &context, Operand *a, Operand *shift);
    static Operand *ShiftRightU32(EmitterContext &context, Operand *a, Operand *shift);

    // Float arithmetic. Cosine, ExponentB2, LogarithmB2, Sine and SquareRoot are always FP32.
    static Operand *FPAbsolute(EmitterContext &context, Operand *a, Instruction fpType);
    static Operand *FPAdd(EmitterContext &context, Operand *a, Operand *b, Instruction fpType);
    static Operand *FPCeiling(EmitterContext &context, Operand *a, Instruction fpType);
    static Operand *FPCompareEqual(EmitterContext &context, Operand *a, Operand *b,
                                   Instruction fpType);
    static Operand *FPCompareLess(EmitterContext &context, Operand *a, Operand *b,
                                  Instruction fpType);
    static Operand *FPCosine(EmitterContext &context, Operand *a);
    static Operand *FPDivide(EmitterContext &context, Operand *a, Operand *b, Instruction fpType);
    static Operand *FPExponentB2(EmitterContext &context, Operand *a);
    static Operand *FPFloor(EmitterContext &context, Operand *a, Instruction fpType);
    static Operand *FPFusedMultiplyAdd(EmitterContext &context, Operand *a, Operand *b, Operand *c,
                                       Instruction fpType);
    static Operand *FPLogarithmB2(EmitterContext &context, Operand *a);
    static Operand *FPMaximum(EmitterContext &context, Operand *a, Operand *b, Instruction fpType);
    static Operand *FPMinimum(EmitterContext &context, Operand *a, Operand *b, Instruction fpType);
    static Operand *FPModulo(EmitterContext &context, Operand *a, Operand *b, Instruction fpType);
    static Operand *FPMultiply(EmitterContext &context, Operand *a, Operand *b, Instruction fpType);
    static Operand *FPNegate(EmitterContext &context, Operand *a, Instruction fpType);
    static Operand *FPReciprocalSquareRoot(EmitterContext &context, Operand *a, Instruction fpType);
    static Operand *FPRound(EmitterContext &context, Operand *a, Instruction fpType);
    // Clamp of a to 0..1. For FP64 the bounds are first made by two PackDouble2x32 operations
    // (0.0, then 1.0), so three operations are appended.
    static Operand *FPSaturate(EmitterContext &context, Operand *a, Instruction fpType);
    static Operand *FPSine(EmitterContext &context, Operand *a);
    static Operand *FPSquareRoot(EmitterContext &context, Operand *a);
    static Operand *FPSubtract(EmitterContext &context, Operand *a, Operand *b, Instruction fpType);
    // SwizzleAdd without a float flag.
    static Operand *FPSwizzleAdd(EmitterContext &context, Operand *a, Operand *b, int mask);
    static Operand *FPTruncate(EmitterContext &context, Operand *a, Instruction fpType);
    static Operand *IsNan(EmitterContext &context, Operand *a, Instruction fpType);

    // Bit operations, conversions, selection and packing.
    static Operand *BitCount(EmitterContext &context, Operand *a);
    static Operand *BitfieldExtractS32(EmitterContext &context, Operand *a, Operand *offset,
                                       Operand *bits);
    static Operand *BitfieldExtractU32(EmitterContext &context, Operand *a, Operand *offset,
                                       Operand *bits);
    static Operand *BitfieldInsert(EmitterContext &context, Operand *base, Operand *insert,
                                   Operand *offset, Operand *bits);
    static Operand *BitfieldReverse(EmitterContext &context, Operand *a);
    static Operand *BitwiseAnd(EmitterContext &context, Operand *a, Operand *b);
    static Operand *BitwiseExclusiveOr(EmitterContext &context, Operand *a, Operand *b);
    static Operand *BitwiseNot(EmitterContext &context, Operand *a);
    static Operand *BitwiseOr(EmitterContext &context, Operand *a, Operand *b);
    static Operand *FindLSB(EmitterContext &context, Operand *a);
    static Operand *FindMSBS32(EmitterContext &context, Operand *a);
    static Operand *FindMSBU32(EmitterContext &context, Operand *a);
    static Operand *ConditionalSelect(EmitterContext &context, Operand *condition, Operand *ifTrue,
                                      Operand *ifFalse);
    // A copy of a in a new local.
    static Operand *Copy(EmitterContext &context, Operand *a);
    // A copy of src into dest; nothing when dest is a constant (the zero register or the
    // always-true predicate).
    static void Copy(EmitterContext &context, Operand *dest, Operand *src);
    static Operand *FP32ConvertToFP64(EmitterContext &context, Operand *a);
    static Operand *FP64ConvertToFP32(EmitterContext &context, Operand *a);
    static Operand *FP32ConvertToS32(EmitterContext &context, Operand *a);
    static Operand *FP32ConvertToU32(EmitterContext &context, Operand *a);
    static Operand *FP64ConvertToS32(EmitterContext &context, Operand *a);
    static Operand *FP64ConvertToU32(EmitterContext &context, Operand *a);
    static Operand *IConvertS32ToFP32(EmitterContext &context, Operand *a);
    static Operand *IConvertS32ToFP64(EmitterContext &context, Operand *a);
    static Operand *IConvertU32ToFP32(EmitterContext &context, Operand *a);
    static Operand *IConvertU32ToFP64(EmitterContext &context, Operand *a);
    // The double value from two constants: the low and the high 32 bits of its bit pattern.
    static Operand *PackDouble2x32(EmitterContext &context, double value);
    static Operand *PackDouble2x32(EmitterContext &context, Operand *low, Operand *high);
    static Operand *PackHalf2x16(EmitterContext &context, Operand *low, Operand *high);
    // The word (0 low, 1 high) or half of a in the index field.
    static Operand *UnpackDouble2x32(EmitterContext &context, Operand *a, int component);
    static Operand *UnpackHalf2x16(EmitterContext &context, Operand *a, int component);

    // Control flow. The branches write label as their destination and return it.
    static Operand *BranchIfFalse(EmitterContext &context, Operand *label, Operand *condition);
    static Operand *BranchIfTrue(EmitterContext &context, Operand *label, Operand *condition);
    // The return of a function result.
    static void Return(EmitterContext &context, Operand *value);

    // Subgroup operations. The masked shuffles make two new locals, the shuffled value and
    // whether it is valid, and return them in that order.
    static Operand *Ballot(EmitterContext &context, Operand *predicate, int index);
    static Operand *Shuffle(EmitterContext &context, Operand *value, Operand *index);
    static OperandPair Shuffle(EmitterContext &context, Operand *value, Operand *index,
                               Operand *mask);
    static OperandPair ShuffleDown(EmitterContext &context, Operand *value, Operand *index,
                                   Operand *mask);
    static OperandPair ShuffleUp(EmitterContext &context, Operand *value, Operand *index,
                                 Operand *mask);
    static OperandPair ShuffleXor(EmitterContext &context, Operand *value, Operand *index,
                                  Operand *mask);
    static Operand *VoteAll(EmitterContext &context, Operand *predicate);
    static Operand *VoteAllEqual(EmitterContext &context, Operand *predicate);
    static Operand *VoteAny(EmitterContext &context, Operand *predicate);

    // Memory. The storage kind goes into the operation's field; id is the binding, memory id or
    // IO variable, as a constant first source.
    static Operand *Load(EmitterContext &context, StorageKind kind, Operand *a, Operand *b);
    static Operand *Load(EmitterContext &context, StorageKind kind, int id);
    static Operand *Load(EmitterContext &context, StorageKind kind, int id, Operand *e0);
    static Operand *Load(EmitterContext &context, StorageKind kind, int id, Operand *e0,
                         Operand *e1);
    static Operand *Load(EmitterContext &context, StorageKind kind, int id, Operand *e0,
                         Operand *e1, Operand *e2);
    // Stores have no destination.
    static void Store(EmitterContext &context, StorageKind kind, int binding, Operand *value);
    static void Store(EmitterContext &context, StorageKind kind, int binding, Operand *e0,
                      Operand *value);
    static void Store(EmitterContext &context, StorageKind kind, int binding, Operand *e0,
                      Operand *e1, Operand *value);
    // A null e0 (no array index) is left out of the sources.
    static void Store(EmitterContext &context, StorageKind kind, IoVariable variable, Operand *e0,
                      Operand *value);
    static void Store(EmitterContext &context, StorageKind kind, IoVariable variable, Operand *e0,
                      Operand *e1, Operand *value);
    static void Store(EmitterContext &context, StorageKind kind, IoVariable variable, Operand *e0,
                      Operand *e1, Operand *e2, Operand *value);

    // Atomics; the result holds the old memory value. ZYQ_ATOMIC_OPERATIONS(X) calls X on the
    // name of each atomic that takes one value (EmitterContextInsts.cpp defines them from it).
#define ZYQ_ATOMIC_OPERATIONS(X)                                                                   \
    X(AtomicAdd)                                                                                   \
    X(AtomicAnd)                                                                                   \
    X(AtomicMinS32)                                                                                \
    X(AtomicMinU32)                                                                                \
    X(AtomicMaxS32)                                                                                \
    X(AtomicMaxU32)                                                                                \
    X(AtomicOr)                                                                                    \
    X(AtomicSwap)                                                                                  \
    X(AtomicXor)
#define ZYQ_ATOMIC_BUILDER(name)                                                                   \
    static Operand *name(EmitterContext &context, StorageKind kind, Operand *a, Operand *b,        \
                         Operand *c);                                                              \
    static Operand *name(EmitterContext &context, StorageKind kind, int binding, Operand *e0,      \
                         Operand *e1, Operand *value);
    ZYQ_ATOMIC_OPERATIONS(ZYQ_ATOMIC_BUILDER)
#undef ZYQ_ATOMIC_BUILDER
    static Operand *AtomicCompareAndSwap(EmitterContext &context, StorageKind kind, int binding,
                                         Operand *e0, Operand *compare, Operand *value);
    static Operand *AtomicCompareAndSwap(EmitterContext &context, StorageKind kind, int binding,
                                         Operand *e0, Operand *e1, Operand *compare,
                                         Operand *value);

    // Textures and images: a TextureOperation with the component mask (or component) in its
    // index field, format Unknown where the builder takes none, and no separate sampler.
    static void TextureSample(EmitterContext &context, SamplerType type, TextureFlags flags,
                              SetBindingPair binding, int compMask, Operands dests,
                              Operands sources);
    static Operand *Lod(EmitterContext &context, SamplerType type, TextureFlags flags,
                        SetBindingPair binding, int compIndex, Operands sources);
    static Operand *TextureQuerySamples(EmitterContext &context, SamplerType type,
                                        TextureFlags flags, SetBindingPair binding,
                                        Operands sources);
    static Operand *TextureQuerySize(EmitterContext &context, SamplerType type, TextureFlags flags,
                                     SetBindingPair binding, int compIndex, Operands sources);
    static void ImageLoad(EmitterContext &context, SamplerType type, TextureFormat format,
                          TextureFlags flags, SetBindingPair binding, int compMask, Operands dests,
                          Operands sources);
    static void ImageStore(EmitterContext &context, SamplerType type, TextureFormat format,
                           TextureFlags flags, SetBindingPair binding, Operands sources);
    static Operand *ImageAtomic(EmitterContext &context, SamplerType type, TextureFormat format,
                                TextureFlags flags, SetBindingPair binding, Operands sources);
};

} // namespace Corvane::Graphics::Shader::Translation
