// The generators of the Instructions table for atomic operations on buffer, shared and local
// memory and on image texels.
#include <stdint.h>

#include <string>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/InstructionHelpers.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/Instructions.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::TextureFlags;
using StructuredIr::AstOperation;
using StructuredIr::AstTextureOperation;

namespace
{

// The atomic operation code of flags (bits 16-19).
uint32_t AtomicOperationCode(TextureFlags flags)
{
    // The mask leaves the bits where they stand, so they are shifted down to give a small number
    // for the error messages: 0x30000 becomes 3.
    return static_cast<uint32_t>(flags & TextureFlags::AtomicMask) >> 16;
}

// Vulkan has image atomics on single 32-bit texels only: every operation on R32Uint and R32Sint
// texels, and the exchange of R32Float texels. Any other format, such as the half-float pairs of
// R16G16Float or the 64-bit texels of R32G32Uint, would give a module the host refuses.
void RequireHostImageAtomic(const AstTextureOperation &texture)
{
    const TextureFlags operation = texture.Flags & TextureFlags::AtomicMask;
    if (texture.Format == TextureFormat::R32Uint || texture.Format == TextureFormat::R32Sint ||
        (texture.Format == TextureFormat::R32Float && operation == TextureFlags::Swap))
        return;
    throw InvalidOperationException(
        "The image atomic operation \"" + std::to_string(AtomicOperationCode(texture.Flags)) +
        "\" on format \"" + TextureFormatExtensions::Name(texture.Format) +
        "\" has no form on the host.");
}

} // namespace

// Serves the read-modify-write operations that take one operand: builder supplies the SPIR-V
// instruction, and its result is returned in the element type of the memory.
OperationResult Instructions::GenerateAtomicMemoryBinary(CodeGenContext &context,
                                                         AstOperation &operation,
                                                         const AtomicOperation &builder)
{
    AggregateType elementType;
    // This call also sets elementType, which the lines after it need, so it has to come first.
    Vantor::Instruction *pointer = GetStoragePointer(context, operation, elementType);
    // The operand is the last source, counted from the end so that the number of sources before it
    // does not matter here.
    Vantor::Instruction *value =
        context.Get(elementType, operation.GetSource(operation.SourcesCount() - 1));
    // Semantics 0 asks for atomicity alone: the operation does not order other memory accesses
    // around it.
    return {elementType,
            builder(context.GetType(elementType), pointer, ConstantU32(context, ScopeDevice),
                    ConstantU32(context, 0), value)};
}

OperationResult Instructions::GenerateAtomicMemoryCas(CodeGenContext &context,
                                                      AstOperation &operation)
{
    AggregateType elementType;
    Vantor::Instruction *pointer = GetStoragePointer(context, operation, elementType);
    const int count = operation.SourcesCount();
    // The last two sources are the comparand and then the new value: of four sources, number 2 is
    // compared and number 3 is stored.
    Vantor::Instruction *comparand = context.Get(elementType, operation.GetSource(count - 2));
    Vantor::Instruction *value = context.Get(elementType, operation.GetSource(count - 1));
    Vantor::Instruction *none = ConstantU32(context, 0);
    // SPIR-V wants the new value before the comparand, the reverse of the source order. The two
    // zeros are the semantics for a match and for a mismatch.
    return {elementType, context.AtomicCompareExchange(context.GetType(elementType), pointer,
                                                       ConstantU32(context, ScopeDevice), none,
                                                       none, value, comparand)};
}

// The sources are read through one cursor in a fixed order: image, coordinates, value and, for
// compare-and-swap, a second value. Reordering these calls would hand them each other's sources.
OperationResult Instructions::GenerateImageAtomic(CodeGenContext &context, AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    RequireHostImageAtomic(texture);
    const AggregateType componentType = TextureFormatExtensions::GetComponentType(texture.Format);
    const ImageDeclaration &declaration = context.Images.At(texture.GetTextureSetAndBinding());
    Vantor::Instruction *type = context.GetType(componentType);
    // SPIR-V requires the Image storage class for the result of ImageTexelPointer.
    Vantor::Instruction *pointerType = context.TypePointer(Vantor::StorageClass::Image, type);
    int cursor = 0;
    Vantor::Instruction *image = GetImage(context, texture, declaration, false, cursor);
    Vantor::Instruction *coordinates = GetImageCoordinates(context, texture, cursor);
    Vantor::Instruction *value = Next(context, operation, cursor, componentType);
    // The last operand is the sample, which must be 0 for an image that is not multisampled.
    Vantor::Instruction *pointer =
        context.ImageTexelPointer(pointerType, image, coordinates, ConstantU32(context, 0));
    Vantor::Instruction *scope = ConstantU32(context, ScopeDevice);
    Vantor::Instruction *none = ConstantU32(context, 0);
    // Only minimum and maximum depend on the sign: against 0, the bits 0xFFFFFFFF are the smaller
    // value as S32 (-1) but the larger as U32.
    const bool isSigned = componentType == AggregateType::S32;
    Vantor::Instruction *result;
    // R32Float texels get this far only with Swap, so the arithmetic and bitwise instructions
    // below meet integer formats alone.
    switch (texture.Flags & TextureFlags::AtomicMask) {
    case TextureFlags::Add:
        result = context.AtomicIAdd(type, pointer, scope, none, value);
        break;
    case TextureFlags::Minimum:
        result = isSigned ? context.AtomicSMin(type, pointer, scope, none, value)
                          : context.AtomicUMin(type, pointer, scope, none, value);
        break;
    case TextureFlags::Maximum:
        result = isSigned ? context.AtomicSMax(type, pointer, scope, none, value)
                          : context.AtomicUMax(type, pointer, scope, none, value);
        break;
    case TextureFlags::Increment:
        // Adds 1 to the texel and takes no operand, so the value read above stays unused, as it
        // does for Decrement.
        result = context.AtomicIIncrement(type, pointer, scope, none);
        break;
    case TextureFlags::Decrement:
        result = context.AtomicIDecrement(type, pointer, scope, none);
        break;
    case TextureFlags::BitwiseAnd:
        result = context.AtomicAnd(type, pointer, scope, none, value);
        break;
    case TextureFlags::BitwiseOr:
        result = context.AtomicOr(type, pointer, scope, none, value);
        break;
    case TextureFlags::BitwiseXor:
        result = context.AtomicXor(type, pointer, scope, none, value);
        break;
    case TextureFlags::Swap:
        result = context.AtomicExchange(type, pointer, scope, none, value);
        break;
    case TextureFlags::CompareAndSwap: {
        // The value read first is the comparand here, and this next source is what gets stored on
        // a match.
        Vantor::Instruction *newValue = Next(context, operation, cursor, componentType);
        result = context.AtomicCompareExchange(type, pointer, scope, none, none, newValue, value);
        break;
    }
    default:
        // An operation outside the table must not silently become another one.
        throw InvalidOperationException("Invalid image atomic operation \"" +
                                        std::to_string(AtomicOperationCode(texture.Flags)) + "\".");
    }
    return {componentType, result};
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
