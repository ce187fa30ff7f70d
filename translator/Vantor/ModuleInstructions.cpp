// The builder operations of the instructions inside functions: values, statements and extended
// instructions.
#include "Vantor/Module.h"

namespace Vantor
{

// Builders that yield a value hand AddValue the opcode, the result type and the operands in SPIR-V
// word order, so the order inside the braces is part of the binary format. For a load, resultType
// must be the type the pointer points to. No memory access mask is attached here, so Volatile or
// Aligned would have to be appended to the returned instruction.
Instruction *Module::Load(Instruction *resultType, Instruction *pointer)
{
    return AddValue(Op::OpLoad, resultType, {pointer});
}

// Here image is a pointer to the image variable, not a loaded image as in ImageRead. The result is
// a pointer to a single texel, meant as the pointer operand of the Atomic builders. SPIR-V demands
// a sample operand even for single-sampled images, where it must be a constant 0.
Instruction *Module::ImageTexelPointer(Instruction *resultType, Instruction *image,
                                       Instruction *coordinate, Instruction *sample)
{
    return AddValue(Op::OpImageTexelPointer, resultType, {image, coordinate, sample});
}

// resultType is a pointer type, in the same storage class as base, and not the type of the element
// reached. The index is an id, unlike the literal indexes of CompositeExtract, so it may be
// computed at run time, except that a struct member must be chosen by a constant.
Instruction *Module::AccessChain(Instruction *resultType, Instruction *base, Instruction *index)
{
    return AddValue(Op::OpAccessChain, resultType, {base, index});
}

// Indexes apply from the outside in. For a buffer block whose member 0 is an array, index0 is the
// constant 0 that picks the array and index1 is the element number; swapping them would address
// something else.
Instruction *Module::AccessChain(Instruction *resultType, Instruction *base, Instruction *index0,
                                 Instruction *index1)
{
    return AddValue(Op::OpAccessChain, resultType, {base, index0, index1});
}

Instruction *Module::AccessChain(Instruction *resultType, Instruction *base, Instruction *index0,
                                 Instruction *index1, Instruction *index2)
{
    return AddValue(Op::OpAccessChain, resultType, {base, index0, index1, index2});
}

// For index paths whose length is known only at run time. An empty span leaves a chain with just
// the base, which denotes the same object as base itself.
Instruction *Module::AccessChain(Instruction *resultType, Instruction *base,
                                 std::span<Instruction *const> indexes)
{
    // A braced list has a fixed length, so the base goes in first and the indexes are appended
    // behind it. Four indexes give five operands in total.
    Instruction *chain = AddValue(Op::OpAccessChain, resultType, {base});
    chain->AddOperands(indexes);
    return chain;
}

// Arguments must match the callee's parameters in number, order and type. A call to a void
// function also goes through AddValue, because OpFunctionCall carries a result type and a result
// id even then.
Instruction *Module::FunctionCall(Instruction *resultType, Instruction *function,
                                  std::span<Instruction *const> arguments)
{
    Instruction *call = AddValue(Op::OpFunctionCall, resultType, {function});
    call->AddOperands(arguments);
    return call;
}

// SPIR-V requires the combined value to be consumed in the block that creates it, so build it
// beside the sampling instruction rather than caching it across branches or storing it in a
// variable.
Instruction *Module::SampledImage(Instruction *resultType, Instruction *image, Instruction *sampler)
{
    return AddValue(Op::OpSampledImage, resultType, {image, sampler});
}

// imageOperands says which extras are present and operands holds their ids, ordered from the
// lowest mask bit to the highest. With Bias | ConstOffset the span is {bias, offset}. The level
// comes from implicit derivatives, so the stage must provide them, as a fragment shader does.
Instruction *Module::ImageSampleImplicitLod(Instruction *resultType, Instruction *sampledImage,
                                            Instruction *coordinate,
                                            ImageOperandsMask imageOperands,
                                            std::span<Instruction *const> operands)
{
    // The inner AddValue has finished before the helper runs, so the mask and its ids land behind
    // the coordinate, where the format expects them.
    return AddOptionalImageOperands(
        AddValue(Op::OpImageSampleImplicitLod, resultType, {sampledImage, coordinate}),
        imageOperands, operands);
}

// This opcode needs Lod or Grad in the mask, so unlike the implicit form the caller must pass a
// mask. Lod takes one id, Grad takes two: the x derivative, then the y derivative.
Instruction *Module::ImageSampleExplicitLod(Instruction *resultType, Instruction *sampledImage,
                                            Instruction *coordinate,
                                            ImageOperandsMask imageOperands,
                                            std::span<Instruction *const> operands)
{
    return AddOptionalImageOperands(
        AddValue(Op::OpImageSampleExplicitLod, resultType, {sampledImage, coordinate}),
        imageOperands, operands);
}

// The depth reference is a fixed operand and must precede the image operands mask. The result is
// the outcome of the comparison, so resultType is a scalar and not the four-component vector of an
// ordinary sample.
Instruction *Module::ImageSampleDrefImplicitLod(Instruction *resultType, Instruction *sampledImage,
                                                Instruction *coordinate,
                                                Instruction *depthReference,
                                                ImageOperandsMask imageOperands,
                                                std::span<Instruction *const> operands)
{
    return AddOptionalImageOperands(AddValue(Op::OpImageSampleDrefImplicitLod, resultType,
                                             {sampledImage, coordinate, depthReference}),
                                    imageOperands, operands);
}

// Combines both rules above: the reference follows the coordinate, and the mask must contain Lod
// or Grad.
Instruction *Module::ImageSampleDrefExplicitLod(Instruction *resultType, Instruction *sampledImage,
                                                Instruction *coordinate,
                                                Instruction *depthReference,
                                                ImageOperandsMask imageOperands,
                                                std::span<Instruction *const> operands)
{
    return AddOptionalImageOperands(AddValue(Op::OpImageSampleDrefExplicitLod, resultType,
                                             {sampledImage, coordinate, depthReference}),
                                    imageOperands, operands);
}

// Takes a plain image and integer texel coordinates, with no sampler involved. If only a sampled
// image is at hand, pass it through Image first.
Instruction *Module::ImageFetch(Instruction *resultType, Instruction *image,
                                Instruction *coordinate, ImageOperandsMask imageOperands,
                                std::span<Instruction *const> operands)
{
    return AddOptionalImageOperands(AddValue(Op::OpImageFetch, resultType, {image, coordinate}),
                                    imageOperands, operands);
}

// component is an id, not a literal, and selects which channel, 0 to 3, is collected from the four
// texels. The four-component result therefore holds one channel of four texels, not four channels
// of one.
Instruction *Module::ImageGather(Instruction *resultType, Instruction *sampledImage,
                                 Instruction *coordinate, Instruction *component,
                                 ImageOperandsMask imageOperands,
                                 std::span<Instruction *const> operands)
{
    return AddOptionalImageOperands(
        AddValue(Op::OpImageGather, resultType, {sampledImage, coordinate, component}),
        imageOperands, operands);
}

// The depth reference takes the slot that component has in ImageGather, since there is just the
// depth channel to gather. Each of the four result components is one texel's comparison.
Instruction *Module::ImageDrefGather(Instruction *resultType, Instruction *sampledImage,
                                     Instruction *coordinate, Instruction *depthReference,
                                     ImageOperandsMask imageOperands,
                                     std::span<Instruction *const> operands)
{
    return AddOptionalImageOperands(
        AddValue(Op::OpImageDrefGather, resultType, {sampledImage, coordinate, depthReference}),
        imageOperands, operands);
}

// Goes through AddImageOperands, as ImageWrite does, while the sampling, gather and fetch builders
// use AddOptionalImageOperands. Keep that difference in mind when modelling a new builder on one
// of these.
Instruction *Module::ImageRead(Instruction *resultType, Instruction *image, Instruction *coordinate,
                               ImageOperandsMask imageOperands,
                               std::span<Instruction *const> operands)
{
    return AddImageOperands(AddValue(Op::OpImageRead, resultType, {image, coordinate}),
                            imageOperands, operands);
}

// The reverse of SampledImage: it takes the image out of a combined value, for instructions such
// as ImageFetch and the size queries that accept no sampler.
Instruction *Module::Image(Instruction *resultType, Instruction *sampledImage)
{
    return AddValue(Op::OpImage, resultType, {sampledImage});
}

// For images with mip levels. resultType needs one component per dimension plus one for the layer
// count of an arrayed image, so a 2D array asks for three.
Instruction *Module::ImageQuerySizeLod(Instruction *resultType, Instruction *image,
                                       Instruction *levelOfDetail)
{
    return AddValue(Op::OpImageQuerySizeLod, resultType, {image, levelOfDetail});
}

// For images without a selectable level, such as multisampled, buffer and storage images. The
// component count of resultType follows the same rule as in ImageQuerySizeLod.
Instruction *Module::ImageQuerySize(Instruction *resultType, Instruction *image)
{
    return AddValue(Op::OpImageQuerySize, resultType, {image});
}

// Needs the sampled image, because sampler state affects the answer, and derivatives, like an
// implicit-level sample. The result is a two-component float vector: the mip level that would be
// accessed, then the computed level relative to the base. The coordinate leaves out the array
// layer.
Instruction *Module::ImageQueryLod(Instruction *resultType, Instruction *sampledImage,
                                   Instruction *coordinate)
{
    return AddValue(Op::OpImageQueryLod, resultType, {sampledImage, coordinate});
}

Instruction *Module::ImageQueryLevels(Instruction *resultType, Instruction *image)
{
    return AddValue(Op::OpImageQueryLevels, resultType, {image});
}

// Valid for multisampled images; the others have no sample count to query.
Instruction *Module::ImageQuerySamples(Instruction *resultType, Instruction *image)
{
    return AddValue(Op::OpImageQuerySamples, resultType, {image});
}

// Drops the fraction, so 3.9 becomes 3. A value that does not fit the result type, negative ones
// included, gives an undefined result, so a caller that needs saturation must clamp before
// converting.
Instruction *Module::ConvertFToU(Instruction *resultType, Instruction *floatValue)
{
    return AddValue(Op::OpConvertFToU, resultType, {floatValue});
}

// Rounds toward zero, so -3.7 becomes -3. For another rounding, apply GlslFloor, GlslCeil or
// GlslRoundEven first. Out-of-range input is undefined here too.
Instruction *Module::ConvertFToS(Instruction *resultType, Instruction *floatValue)
{
    return AddValue(Op::OpConvertFToS, resultType, {floatValue});
}

// The opcode, not the operand's declared type, decides how the bits are read: 0xFFFFFFFF converts
// to -1.0 here and to about 4.29e9 through ConvertUToF.
Instruction *Module::ConvertSToF(Instruction *resultType, Instruction *signedValue)
{
    return AddValue(Op::OpConvertSToF, resultType, {signedValue});
}

Instruction *Module::ConvertUToF(Instruction *resultType, Instruction *unsignedValue)
{
    return AddValue(Op::OpConvertUToF, resultType, {unsignedValue});
}

// Changes the width of a float, for example from 32 to 16 bits. Source and result widths must
// differ, so a caller must skip the call when they are equal.
Instruction *Module::FConvert(Instruction *resultType, Instruction *floatValue)
{
    return AddValue(Op::OpFConvert, resultType, {floatValue});
}

// Keeps the bits and changes the type, so 1.0 as a 32-bit float becomes 0x3F800000. The total
// number of bits must be the same on both sides; numeric conversion belongs to the Convert
// builders.
Instruction *Module::Bitcast(Instruction *resultType, Instruction *operand)
{
    return AddValue(Op::OpBitcast, resultType, {operand});
}

// For an index known only at run time; an index past the last component gives an undefined value.
// With a fixed index CompositeExtract does the job without an index id.
Instruction *Module::VectorExtractDynamic(Instruction *resultType, Instruction *vector,
                                          Instruction *index)
{
    return AddValue(Op::OpVectorExtractDynamic, resultType, {vector, index});
}

// Components are numbered across both vectors in sequence. With two four-component inputs, 0 to 3
// come from vector1 and 4 to 7 from vector2, so {0, 5, 2, 7} yields x and z of the first and y and
// w of the second. The number of entries must equal the component count of resultType.
Instruction *Module::VectorShuffle(Instruction *resultType, Instruction *vector1,
                                   Instruction *vector2, std::span<const int32_t> components)
{
    Instruction *shuffle = AddValue(Op::OpVectorShuffle, resultType, {vector1, vector2});
    // The selectors are literal words in the instruction, so they are wrapped by Literal instead
    // of being passed as constant ids.
    for (int32_t component : components)
        shuffle->AddOperand(Literal(component));
    return shuffle;
}

// Structs and arrays take one constituent per member, in order. A vector result also accepts
// smaller vectors, which are laid end to end: a two-component vector and two scalars make a
// four-component one.
Instruction *Module::CompositeConstruct(Instruction *resultType,
                                        std::span<Instruction *const> constituents)
{
    Instruction *composite = AddValue(Op::OpCompositeConstruct, resultType, {});
    composite->AddOperands(constituents);
    return composite;
}

// The indexes are literals walked from the outside in: {1, 2} on a struct whose member 1 is a
// vector returns that vector's third component. It is also how the two halves of UMulExtended and
// SMulExtended are read.
Instruction *Module::CompositeExtract(Instruction *resultType, Instruction *composite,
                                      std::span<const int32_t> indexes)
{
    Instruction *extract = AddValue(Op::OpCompositeExtract, resultType, {composite});
    for (int32_t index : indexes)
        extract->AddOperand(Literal(index));
    return extract;
}

// Two's complement negation, in which the most negative value has no positive counterpart:
// 0x80000000 maps to itself.
Instruction *Module::SNegate(Instruction *resultType, Instruction *operand)
{
    return AddValue(Op::OpSNegate, resultType, {operand});
}

// Flips the sign of zero as well, which a subtraction from +0.0 does not: 0.0 - 0.0 is +0.0, while
// negating 0.0 gives -0.0.
Instruction *Module::FNegate(Instruction *resultType, Instruction *operand)
{
    return AddValue(Op::OpFNegate, resultType, {operand});
}

// One opcode serves signed and unsigned integers, because the low bits are the same for both.
// Overflow wraps: 0xFFFFFFFF + 1 is 0 at 32 bits.
Instruction *Module::IAdd(Instruction *resultType, Instruction *operand1, Instruction *operand2)
{
    return AddValue(Op::OpIAdd, resultType, {operand1, operand2});
}

Instruction *Module::FAdd(Instruction *resultType, Instruction *operand1, Instruction *operand2)
{
    return AddValue(Op::OpFAdd, resultType, {operand1, operand2});
}

// Computes operand1 - operand2 and wraps below zero, so 2 - 3 is 0xFFFFFFFF, which reads as -1
// when signed.
Instruction *Module::ISub(Instruction *resultType, Instruction *operand1, Instruction *operand2)
{
    return AddValue(Op::OpISub, resultType, {operand1, operand2});
}

Instruction *Module::FSub(Instruction *resultType, Instruction *operand1, Instruction *operand2)
{
    return AddValue(Op::OpFSub, resultType, {operand1, operand2});
}

// Keeps the low bits of the product: 0x10000 * 0x10000 is 0 at 32 bits. Use one of the extended
// forms when the high half matters.
Instruction *Module::IMul(Instruction *resultType, Instruction *operand1, Instruction *operand2)
{
    return AddValue(Op::OpIMul, resultType, {operand1, operand2});
}

Instruction *Module::FMul(Instruction *resultType, Instruction *operand1, Instruction *operand2)
{
    return AddValue(Op::OpFMul, resultType, {operand1, operand2});
}

// The result is undefined for a zero divisor and for the most negative value divided by -1, so
// both cases must be ruled out before the division is emitted.
Instruction *Module::SDiv(Instruction *resultType, Instruction *operand1, Instruction *operand2)
{
    return AddValue(Op::OpSDiv, resultType, {operand1, operand2});
}

Instruction *Module::FDiv(Instruction *resultType, Instruction *operand1, Instruction *operand2)
{
    return AddValue(Op::OpFDiv, resultType, {operand1, operand2});
}

// A nonzero result takes the sign of operand2. For -1.5 and 1.0 it is 0.5, where a truncating
// remainder such as C's fmod gives -0.5.
Instruction *Module::FMod(Instruction *resultType, Instruction *operand1, Instruction *operand2)
{
    return AddValue(Op::OpFMod, resultType, {operand1, operand2});
}

// resultType must be a struct of two identical members of the operand type: low half first, high
// half second. 0xFFFFFFFF * 2 gives low 0xFFFFFFFE and high 1. Read the halves with
// CompositeExtract at 0 and 1.
Instruction *Module::UMulExtended(Instruction *resultType, Instruction *operand1,
                                  Instruction *operand2)
{
    return AddValue(Op::OpUMulExtended, resultType, {operand1, operand2});
}

// Differs from UMulExtended in the high half. The same bits 0xFFFFFFFF and 2 now mean -1 * 2, so
// low is still 0xFFFFFFFE but high is 0xFFFFFFFF.
Instruction *Module::SMulExtended(Instruction *resultType, Instruction *operand1,
                                  Instruction *operand2)
{
    return AddValue(Op::OpSMulExtended, resultType, {operand1, operand2});
}

// Fills with zeros from the top. In all three shift builders a shift equal to or above the bit
// width is undefined, so a source that wraps its shift amount needs a BitwiseAnd with 31 first for
// 32-bit values.
Instruction *Module::ShiftRightLogical(Instruction *resultType, Instruction *base,
                                       Instruction *shift)
{
    return AddValue(Op::OpShiftRightLogical, resultType, {base, shift});
}

// Fills with the sign bit: 0x80000000 shifted by 4 gives 0xF8000000, where the logical form gives
// 0x08000000.
Instruction *Module::ShiftRightArithmetic(Instruction *resultType, Instruction *base,
                                          Instruction *shift)
{
    return AddValue(Op::OpShiftRightArithmetic, resultType, {base, shift});
}

Instruction *Module::ShiftLeftLogical(Instruction *resultType, Instruction *base,
                                      Instruction *shift)
{
    return AddValue(Op::OpShiftLeftLogical, resultType, {base, shift});
}

// The bitwise builders work on integers. SPIR-V booleans are a separate type without a bit pattern
// and need the Logical builders instead.
Instruction *Module::BitwiseOr(Instruction *resultType, Instruction *operand1,
                               Instruction *operand2)
{
    return AddValue(Op::OpBitwiseOr, resultType, {operand1, operand2});
}

Instruction *Module::BitwiseXor(Instruction *resultType, Instruction *operand1,
                                Instruction *operand2)
{
    return AddValue(Op::OpBitwiseXor, resultType, {operand1, operand2});
}

Instruction *Module::BitwiseAnd(Instruction *resultType, Instruction *operand1,
                                Instruction *operand2)
{
    return AddValue(Op::OpBitwiseAnd, resultType, {operand1, operand2});
}

// Inverts each bit, so 0 becomes 0xFFFFFFFF. For a boolean use LogicalNot.
Instruction *Module::Not(Instruction *resultType, Instruction *operand)
{
    return AddValue(Op::OpNot, resultType, {operand});
}

// Replaces count bits of base, starting at bit offset, with the low bits of insert. Base
// 0xFFFF0000, insert 0xAB, offset 8 and count 8 give 0xFFFFAB00. A count of 0 returns base, and
// offset + count beyond the width is undefined.
Instruction *Module::BitFieldInsert(Instruction *resultType, Instruction *base, Instruction *insert,
                                    Instruction *offset, Instruction *count)
{
    return AddValue(Op::OpBitFieldInsert, resultType, {base, insert, offset, count});
}

// The top bit of the field is copied upward. From 0x00000F00 with offset 8 and count 4 the field
// is 0xF, which becomes 0xFFFFFFFF; BitFieldUExtract returns 0x0000000F. A count of 0 yields 0.
Instruction *Module::BitFieldSExtract(Instruction *resultType, Instruction *base,
                                      Instruction *offset, Instruction *count)
{
    return AddValue(Op::OpBitFieldSExtract, resultType, {base, offset, count});
}

Instruction *Module::BitFieldUExtract(Instruction *resultType, Instruction *base,
                                      Instruction *offset, Instruction *count)
{
    return AddValue(Op::OpBitFieldUExtract, resultType, {base, offset, count});
}

// Bit 0 trades places with the top bit, so 0x00000001 becomes 0x80000000 at 32 bits.
Instruction *Module::BitReverse(Instruction *resultType, Instruction *base)
{
    return AddValue(Op::OpBitReverse, resultType, {base});
}

Instruction *Module::BitCount(Instruction *resultType, Instruction *base)
{
    return AddValue(Op::OpBitCount, resultType, {base});
}

// Needed as a separate test because the FOrd comparisons below are all false when an operand is
// NaN.
Instruction *Module::IsNan(Instruction *resultType, Instruction *x)
{
    return AddValue(Op::OpIsNan, resultType, {x});
}

// On booleans, inequality is exclusive or, which makes this the Logical counterpart of BitwiseXor.
Instruction *Module::LogicalNotEqual(Instruction *resultType, Instruction *operand1,
                                     Instruction *operand2)
{
    return AddValue(Op::OpLogicalNotEqual, resultType, {operand1, operand2});
}

// There is no short circuit: both operands are values computed earlier. To skip work on one side,
// use BranchConditional.
Instruction *Module::LogicalOr(Instruction *resultType, Instruction *operand1,
                               Instruction *operand2)
{
    return AddValue(Op::OpLogicalOr, resultType, {operand1, operand2});
}

Instruction *Module::LogicalAnd(Instruction *resultType, Instruction *operand1,
                                Instruction *operand2)
{
    return AddValue(Op::OpLogicalAnd, resultType, {operand1, operand2});
}

Instruction *Module::LogicalNot(Instruction *resultType, Instruction *operand)
{
    return AddValue(Op::OpLogicalNot, resultType, {operand});
}

// A true condition picks object1, a false one object2. Both have been computed by then, so this
// cannot shield a load or a division that must not run; that takes a branch.
Instruction *Module::Select(Instruction *resultType, Instruction *condition, Instruction *object1,
                            Instruction *object2)
{
    return AddValue(Op::OpSelect, resultType, {condition, object1, object2});
}

// Equality compares bits, so signed and unsigned share one opcode, unlike the ordering comparisons
// that follow.
Instruction *Module::IEqual(Instruction *resultType, Instruction *operand1, Instruction *operand2)
{
    return AddValue(Op::OpIEqual, resultType, {operand1, operand2});
}

Instruction *Module::INotEqual(Instruction *resultType, Instruction *operand1,
                               Instruction *operand2)
{
    return AddValue(Op::OpINotEqual, resultType, {operand1, operand2});
}

// The U and S forms differ once the top bit is set: 0xFFFFFFFF against 1 is greater here, but as
// -1 it is not greater in SGreaterThan. Choose by the meaning of the operation, since SPIR-V does
// not take it from the operand types.
Instruction *Module::UGreaterThan(Instruction *resultType, Instruction *operand1,
                                  Instruction *operand2)
{
    return AddValue(Op::OpUGreaterThan, resultType, {operand1, operand2});
}

Instruction *Module::SGreaterThan(Instruction *resultType, Instruction *operand1,
                                  Instruction *operand2)
{
    return AddValue(Op::OpSGreaterThan, resultType, {operand1, operand2});
}

Instruction *Module::UGreaterThanEqual(Instruction *resultType, Instruction *operand1,
                                       Instruction *operand2)
{
    return AddValue(Op::OpUGreaterThanEqual, resultType, {operand1, operand2});
}

Instruction *Module::SGreaterThanEqual(Instruction *resultType, Instruction *operand1,
                                       Instruction *operand2)
{
    return AddValue(Op::OpSGreaterThanEqual, resultType, {operand1, operand2});
}

Instruction *Module::ULessThan(Instruction *resultType, Instruction *operand1,
                               Instruction *operand2)
{
    return AddValue(Op::OpULessThan, resultType, {operand1, operand2});
}

Instruction *Module::SLessThan(Instruction *resultType, Instruction *operand1,
                               Instruction *operand2)
{
    return AddValue(Op::OpSLessThan, resultType, {operand1, operand2});
}

Instruction *Module::ULessThanEqual(Instruction *resultType, Instruction *operand1,
                                    Instruction *operand2)
{
    return AddValue(Op::OpULessThanEqual, resultType, {operand1, operand2});
}

Instruction *Module::SLessThanEqual(Instruction *resultType, Instruction *operand1,
                                    Instruction *operand2)
{
    return AddValue(Op::OpSLessThanEqual, resultType, {operand1, operand2});
}

// Ordered means false if either side is NaN. It also treats +0.0 and -0.0 as equal, which IEqual
// on their bits would not.
Instruction *Module::FOrdEqual(Instruction *resultType, Instruction *operand1,
                               Instruction *operand2)
{
    return AddValue(Op::OpFOrdEqual, resultType, {operand1, operand2});
}

// False for NaN too, so comparing a value with itself does not detect NaN here. LogicalNot of
// FOrdEqual gives the form that is true for NaN.
Instruction *Module::FOrdNotEqual(Instruction *resultType, Instruction *operand1,
                                  Instruction *operand2)
{
    return AddValue(Op::OpFOrdNotEqual, resultType, {operand1, operand2});
}

// Inverting an ordered comparison is not the same as using the opposite one. With a NaN operand,
// LogicalNot of this is true while FOrdGreaterThanEqual is false.
Instruction *Module::FOrdLessThan(Instruction *resultType, Instruction *operand1,
                                  Instruction *operand2)
{
    return AddValue(Op::OpFOrdLessThan, resultType, {operand1, operand2});
}

Instruction *Module::FOrdGreaterThan(Instruction *resultType, Instruction *operand1,
                                     Instruction *operand2)
{
    return AddValue(Op::OpFOrdGreaterThan, resultType, {operand1, operand2});
}

Instruction *Module::FOrdLessThanEqual(Instruction *resultType, Instruction *operand1,
                                       Instruction *operand2)
{
    return AddValue(Op::OpFOrdLessThanEqual, resultType, {operand1, operand2});
}

Instruction *Module::FOrdGreaterThanEqual(Instruction *resultType, Instruction *operand1,
                                          Instruction *operand2)
{
    return AddValue(Op::OpFOrdGreaterThanEqual, resultType, {operand1, operand2});
}

// The derivative is formed from neighbouring invocations of a quad, so it needs a stage that has
// them, and it is undefined where those neighbours did not take the same control flow.
Instruction *Module::DPdx(Instruction *resultType, Instruction *p)
{
    return AddValue(Op::OpDPdx, resultType, {p});
}

Instruction *Module::DPdy(Instruction *resultType, Instruction *p)
{
    return AddValue(Op::OpDPdy, resultType, {p});
}

// In the atomic builders memory (the scope) and semantics are ids of integer constants, not
// literals like the masks of LoopMerge. The result is the value held before the operation.
Instruction *Module::AtomicExchange(Instruction *resultType, Instruction *pointer,
                                    Instruction *memory, Instruction *semantics, Instruction *value)
{
    return AddValue(Op::OpAtomicExchange, resultType, {pointer, memory, semantics, value});
}

// value, the new content, comes before comparator, the reverse of many compare-and-swap
// interfaces. With 5 in memory, comparator 5 and value 9, memory becomes 9 and the result is 5.
// Success is found by comparing the result with comparator. The unequal semantics must not include
// a release, since nothing is written in that case.
Instruction *Module::AtomicCompareExchange(Instruction *resultType, Instruction *pointer,
                                           Instruction *memory, Instruction *equal,
                                           Instruction *unequal, Instruction *value,
                                           Instruction *comparator)
{
    return AddValue(Op::OpAtomicCompareExchange, resultType,
                    {pointer, memory, equal, unequal, value, comparator});
}

// Has no value operand, as the step is fixed at 1. Memory holding 7 becomes 8 and the result is 7;
// code that wants the new value must add 1 itself.
Instruction *Module::AtomicIIncrement(Instruction *resultType, Instruction *pointer,
                                      Instruction *memory, Instruction *semantics)
{
    return AddValue(Op::OpAtomicIIncrement, resultType, {pointer, memory, semantics});
}

// Wraps rather than stopping at zero: 0 becomes 0xFFFFFFFF, and the result is 0.
Instruction *Module::AtomicIDecrement(Instruction *resultType, Instruction *pointer,
                                      Instruction *memory, Instruction *semantics)
{
    return AddValue(Op::OpAtomicIDecrement, resultType, {pointer, memory, semantics});
}

// Also covers subtraction through wrapping: adding 0xFFFFFFFF lowers a 32-bit value by 1.
Instruction *Module::AtomicIAdd(Instruction *resultType, Instruction *pointer, Instruction *memory,
                                Instruction *semantics, Instruction *value)
{
    return AddValue(Op::OpAtomicIAdd, resultType, {pointer, memory, semantics, value});
}

// Signedness comes from the opcode. With 0xFFFFFFFF in memory and value 1, this keeps the memory
// as -1, while AtomicUMin stores 1.
Instruction *Module::AtomicSMin(Instruction *resultType, Instruction *pointer, Instruction *memory,
                                Instruction *semantics, Instruction *value)
{
    return AddValue(Op::OpAtomicSMin, resultType, {pointer, memory, semantics, value});
}

Instruction *Module::AtomicUMin(Instruction *resultType, Instruction *pointer, Instruction *memory,
                                Instruction *semantics, Instruction *value)
{
    return AddValue(Op::OpAtomicUMin, resultType, {pointer, memory, semantics, value});
}

Instruction *Module::AtomicSMax(Instruction *resultType, Instruction *pointer, Instruction *memory,
                                Instruction *semantics, Instruction *value)
{
    return AddValue(Op::OpAtomicSMax, resultType, {pointer, memory, semantics, value});
}

Instruction *Module::AtomicUMax(Instruction *resultType, Instruction *pointer, Instruction *memory,
                                Instruction *semantics, Instruction *value)
{
    return AddValue(Op::OpAtomicUMax, resultType, {pointer, memory, semantics, value});
}

Instruction *Module::AtomicAnd(Instruction *resultType, Instruction *pointer, Instruction *memory,
                               Instruction *semantics, Instruction *value)
{
    return AddValue(Op::OpAtomicAnd, resultType, {pointer, memory, semantics, value});
}

Instruction *Module::AtomicOr(Instruction *resultType, Instruction *pointer, Instruction *memory,
                              Instruction *semantics, Instruction *value)
{
    return AddValue(Op::OpAtomicOr, resultType, {pointer, memory, semantics, value});
}

Instruction *Module::AtomicXor(Instruction *resultType, Instruction *pointer, Instruction *memory,
                               Instruction *semantics, Instruction *value)
{
    return AddValue(Op::OpAtomicXor, resultType, {pointer, memory, semantics, value});
}

// execution is the id of a constant holding the scope, as in the other group builders. Inactive
// invocations take no part, so the answer covers those that reach this instruction together.
Instruction *Module::GroupNonUniformAll(Instruction *resultType, Instruction *execution,
                                        Instruction *predicate)
{
    return AddValue(Op::OpGroupNonUniformAll, resultType, {execution, predicate});
}

Instruction *Module::GroupNonUniformAny(Instruction *resultType, Instruction *execution,
                                        Instruction *predicate)
{
    return AddValue(Op::OpGroupNonUniformAny, resultType, {execution, predicate});
}

Instruction *Module::GroupNonUniformAllEqual(Instruction *resultType, Instruction *execution,
                                             Instruction *value)
{
    return AddValue(Op::OpGroupNonUniformAllEqual, resultType, {execution, value});
}

// resultType is a vector of four 32-bit unsigned integers with one bit per invocation: invocation
// 33 is bit 1 of component 1. Inactive invocations leave 0, so a predicate of true yields the mask
// of active ones.
Instruction *Module::GroupNonUniformBallot(Instruction *resultType, Instruction *execution,
                                           Instruction *predicate)
{
    return AddValue(Op::OpGroupNonUniformBallot, resultType, {execution, predicate});
}

// Returns value as held by the invocation numbered id. The result is undefined if that invocation
// is inactive or id lies outside the group.
Instruction *Module::GroupNonUniformShuffle(Instruction *resultType, Instruction *execution,
                                            Instruction *value, Instruction *id)
{
    return AddValue(Op::OpGroupNonUniformShuffle, resultType, {execution, value, id});
}

// The source is the own invocation number xor mask, so mask 1 pairs neighbours: invocation 5 reads
// from 4, and 4 from 5.
Instruction *Module::GroupNonUniformShuffleXor(Instruction *resultType, Instruction *execution,
                                               Instruction *value, Instruction *mask)
{
    return AddValue(Op::OpGroupNonUniformShuffleXor, resultType, {execution, value, mask});
}

// Values move toward higher numbers, so the source is the own number minus delta: with delta 2,
// invocation 5 reads from 3. GroupNonUniformShuffleDown reads from 7.
Instruction *Module::GroupNonUniformShuffleUp(Instruction *resultType, Instruction *execution,
                                              Instruction *value, Instruction *delta)
{
    return AddValue(Op::OpGroupNonUniformShuffleUp, resultType, {execution, value, delta});
}

Instruction *Module::GroupNonUniformShuffleDown(Instruction *resultType, Instruction *execution,
                                                Instruction *value, Instruction *delta)
{
    return AddValue(Op::OpGroupNonUniformShuffleDown, resultType, {execution, value, delta});
}

// Statements go through AddStatement, which takes no result type because these opcodes define no
// result id. The returned instruction is therefore not usable as an operand; it serves for
// appending more operands. The type of object must be the one pointer points to.
Instruction *Module::Store(Instruction *pointer, Instruction *object)
{
    return AddStatement(Op::OpStore, {pointer, object});
}

// image is a loaded image value here, not the pointer that ImageTexelPointer takes. The mask
// follows the texel, which is why it is appended after the statement has its three operands.
Instruction *Module::ImageWrite(Instruction *image, Instruction *coordinate, Instruction *texel,
                                ImageOperandsMask imageOperands,
                                std::span<Instruction *const> operands)
{
    return AddImageOperands(AddStatement(Op::OpImageWrite, {image, coordinate, texel}),
                            imageOperands, operands);
}

// Must stand directly before the Branch or BranchConditional that ends the loop header. Both
// blocks are labels that normally come later in the function, so they have to exist as
// instructions before this call. The control mask is a literal word, not an id.
Instruction *Module::LoopMerge(Instruction *mergeBlock, Instruction *continueTarget,
                               LoopControlMask loopControl)
{
    return AddStatement(Op::OpLoopMerge, {mergeBlock, continueTarget, Literal(loopControl)});
}

// Belongs directly before the conditional branch or switch that ends the block, and names the
// block where the paths meet again.
Instruction *Module::SelectionMerge(Instruction *mergeBlock, SelectionControlMask selectionControl)
{
    return AddStatement(Op::OpSelectionMerge, {mergeBlock, Literal(selectionControl)});
}

// Ends the current block, as do BranchConditional, Return, ReturnValue and Kill. What follows must
// begin with a new label.
Instruction *Module::Branch(Instruction *targetLabel)
{
    return AddStatement(Op::OpBranch, {targetLabel});
}

// branchWeights is either empty or holds exactly two entries, the true label's first. {3, 1} says
// the true side is expected three times out of four; it is a hint and does not change the result.
Instruction *Module::BranchConditional(Instruction *condition, Instruction *trueLabel,
                                       Instruction *falseLabel,
                                       std::span<const int32_t> branchWeights)
{
    Instruction *branch = AddStatement(Op::OpBranchConditional, {condition, trueLabel, falseLabel});
    // Weights are literal words and come last, so an empty span leaves the plain three-operand
    // form.
    for (int32_t weight : branchWeights)
        branch->AddOperand(Literal(weight));
    return branch;
}

// For functions whose return type is void; the others must end in ReturnValue with a value of the
// declared type.
Instruction *Module::Return()
{
    return AddStatement(Op::OpReturn, {});
}

Instruction *Module::ReturnValue(Instruction *value)
{
    return AddStatement(Op::OpReturnValue, {value});
}

// Valid in fragment shaders. As it ends the block, a conditional discard needs its own block,
// reached by BranchConditional.
Instruction *Module::Kill()
{
    return AddStatement(Op::OpKill, {});
}

// Does not end the block. The output variables are undefined afterwards, so they must all be
// stored again before the next vertex, even those that keep their value.
Instruction *Module::EmitVertex()
{
    return AddStatement(Op::OpEmitVertex, {});
}

Instruction *Module::EndPrimitive()
{
    return AddStatement(Op::OpEndPrimitive, {});
}

// Scopes and semantics are constant ids, with the execution scope first. MemoryBarrier has the
// same operands without that scope: it orders memory accesses but makes no invocation wait.
Instruction *Module::ControlBarrier(Instruction *execution, Instruction *memory,
                                    Instruction *semantics)
{
    return AddStatement(Op::OpControlBarrier, {execution, memory, semantics});
}

Instruction *Module::MemoryBarrier(Instruction *memory, Instruction *semantics)
{
    return AddStatement(Op::OpMemoryBarrier, {memory, semantics});
}

// Opens the critical section that EndInvocationInterlockEXT closes. An invocation must run the
// pair once and in this order, and the module needs the interlock extension, capability and
// execution mode declared.
Instruction *Module::BeginInvocationInterlockEXT()
{
    return AddStatement(Op::OpBeginInvocationInterlockEXT, {});
}

Instruction *Module::EndInvocationInterlockEXT()
{
    return AddStatement(Op::OpEndInvocationInterlockEXT, {});
}

// The number has a meaning only within its set, so set must be the import it was taken from. It is
// stored as a literal behind the set id, and the operands follow as ids.
Instruction *Module::ExtInst(Instruction *resultType, Instruction *set, int32_t instruction,
                             std::span<Instruction *const> operands)
{
    Instruction *extInst = AddValue(Op::OpExtInst, resultType, {set, Literal(instruction)});
    extInst->AddOperands(operands);
    return extInst;
}

// Ties go to the even neighbour: 2.5 becomes 2.0 and 3.5 becomes 4.0.
Instruction *Module::GlslRoundEven(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::RoundEven, resultType, {x});
}

// Rounds toward zero, so -1.5 becomes -1.0, while GlslFloor gives -2.0.
Instruction *Module::GlslTrunc(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::Trunc, resultType, {x});
}

Instruction *Module::GlslFAbs(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::FAbs, resultType, {x});
}

Instruction *Module::GlslSAbs(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::SAbs, resultType, {x});
}

Instruction *Module::GlslFloor(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::Floor, resultType, {x});
}

Instruction *Module::GlslCeil(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::Ceil, resultType, {x});
}

// The angle is in radians. Sin, Cos, Exp2 and Log2 of this set accept 16-bit and 32-bit floats but
// not doubles, which need an FConvert first.
Instruction *Module::GlslSin(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::Sin, resultType, {x});
}

Instruction *Module::GlslCos(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::Cos, resultType, {x});
}

Instruction *Module::GlslExp2(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::Exp2, resultType, {x});
}

Instruction *Module::GlslLog2(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::Log2, resultType, {x});
}

Instruction *Module::GlslSqrt(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::Sqrt, resultType, {x});
}

// Undefined for zero and negative input, so a source that expects infinity at zero needs its own
// handling.
Instruction *Module::GlslInverseSqrt(Instruction *resultType, Instruction *x)
{
    return Glsl(GlslStd450::InverseSqrt, resultType, {x});
}

// If one operand is NaN, which of the two is returned is undefined. Where that matters, combine
// IsNan with Select.
Instruction *Module::GlslFMin(Instruction *resultType, Instruction *x, Instruction *y)
{
    return Glsl(GlslStd450::FMin, resultType, {x, y});
}

// The U and S forms read the same bits differently: for 0xFFFFFFFF and 1, this returns 1 and
// GlslSMin returns 0xFFFFFFFF, that is -1.
Instruction *Module::GlslUMin(Instruction *resultType, Instruction *x, Instruction *y)
{
    return Glsl(GlslStd450::UMin, resultType, {x, y});
}

Instruction *Module::GlslSMin(Instruction *resultType, Instruction *x, Instruction *y)
{
    return Glsl(GlslStd450::SMin, resultType, {x, y});
}

Instruction *Module::GlslFMax(Instruction *resultType, Instruction *x, Instruction *y)
{
    return Glsl(GlslStd450::FMax, resultType, {x, y});
}

Instruction *Module::GlslUMax(Instruction *resultType, Instruction *x, Instruction *y)
{
    return Glsl(GlslStd450::UMax, resultType, {x, y});
}

Instruction *Module::GlslSMax(Instruction *resultType, Instruction *x, Instruction *y)
{
    return Glsl(GlslStd450::SMax, resultType, {x, y});
}

// The clamp forms need minVal <= maxVal, otherwise the result is undefined. Here a NaN input is
// undefined as well.
Instruction *Module::GlslFClamp(Instruction *resultType, Instruction *x, Instruction *minVal,
                                Instruction *maxVal)
{
    return Glsl(GlslStd450::FClamp, resultType, {x, minVal, maxVal});
}

Instruction *Module::GlslUClamp(Instruction *resultType, Instruction *x, Instruction *minVal,
                                Instruction *maxVal)
{
    return Glsl(GlslStd450::UClamp, resultType, {x, minVal, maxVal});
}

Instruction *Module::GlslSClamp(Instruction *resultType, Instruction *x, Instruction *minVal,
                                Instruction *maxVal)
{
    return Glsl(GlslStd450::SClamp, resultType, {x, minVal, maxVal});
}

// Computes a * b + c, so the addend comes last.
Instruction *Module::GlslFma(Instruction *resultType, Instruction *a, Instruction *b,
                             Instruction *c)
{
    return Glsl(GlslStd450::Fma, resultType, {a, b, c});
}

// The first component goes to the low 16 bits: (1.0, 2.0) packs to 0x40003C00.
Instruction *Module::GlslPackHalf2x16(Instruction *resultType, Instruction *v)
{
    return Glsl(GlslStd450::PackHalf2x16, resultType, {v});
}

// The first component supplies the low 32 bits, so (0, 0x3FF00000) makes the double 1.0.
Instruction *Module::GlslPackDouble2x32(Instruction *resultType, Instruction *v)
{
    return Glsl(GlslStd450::PackDouble2x32, resultType, {v});
}

Instruction *Module::GlslUnpackHalf2x16(Instruction *resultType, Instruction *v)
{
    return Glsl(GlslStd450::UnpackHalf2x16, resultType, {v});
}

Instruction *Module::GlslUnpackDouble2x32(Instruction *resultType, Instruction *v)
{
    return Glsl(GlslStd450::UnpackDouble2x32, resultType, {v});
}

// Returns the number of the lowest set bit, 3 for 0x8, and -1 when no bit is set.
Instruction *Module::GlslFindILsb(Instruction *resultType, Instruction *value)
{
    return Glsl(GlslStd450::FindILsb, resultType, {value});
}

// For negative input it looks for the highest 0 bit instead of the highest 1 bit: 0xFFFFFFF0 gives
// 3. Both 0 and -1 give -1.
Instruction *Module::GlslFindSMsb(Instruction *resultType, Instruction *value)
{
    return Glsl(GlslStd450::FindSMsb, resultType, {value});
}

// Counts from the least significant bit: 0x00800000 gives 23. A leading-zero count is 31 minus the
// result, here 8, and the -1 returned for 0 turns that into the expected 32. Defined for 32-bit
// values.
Instruction *Module::GlslFindUMsb(Instruction *resultType, Instruction *value)
{
    return Glsl(GlslStd450::FindUMsb, resultType, {value});
}

// The Glsl builders above all end here, so the name of the set is written in one place. The braced
// operands live until the caller's full expression ends, long enough for the span that ExtInst
// receives, but a span of them must not be kept.
Instruction *Module::Glsl(GlslStd450 instruction, Instruction *resultType,
                          std::initializer_list<Instruction *> operands)
{
    // The import comes first, so a first use gives the set its id before the instruction.
    Instruction *set = AddExtInstImport("GLSL.std.450");
    return ExtInst(resultType, set, static_cast<int32_t>(instruction), operands);
}

} // namespace Vantor
