/*
 * Writes the GLSL text that reaches memory: loads and stores of buffers, shared and local memory
 * and shader inputs and outputs, signed atomics, image access, and texture sampling and queries.
 * An operation's sources form one flat list, consumed through an index that is passed by reference
 * and moved on by Next. The order of the reads therefore matters: for textures and images, array
 * indices come first, then coordinates, then the optional arguments. Declarations are looked up by
 * binding or id in the context's properties, and an undeclared one raises an exception.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenMemory.h"

#include <stdint.h>

#include <bit>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Declarations.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/IoMap.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/NumberFormatter.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureFlags.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/ConstantSource.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::InstructionExtensions;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::StorageKind;
using IntermediateRepresentation::TextureFlags;
using StructuredIr::AstOperation;
using StructuredIr::AstTextureOperation;
using StructuredIr::ConstantSource;
using StructuredIr::TextureDefinition;

namespace
{

// The bits of the float nearest to 1 / 65535.
constexpr uint32_t InverseUnorm16Bits = 0x37800080;

// The texture operation behind a row that only texture operations reach.
AstTextureOperation &TextureOf(AstOperation &operation)
{
    AstTextureOperation *texture = operation.AsTextureOperation();
    if (texture == nullptr)
        throw InvalidOperationException(
            "The operation " + TranslatorException::Quote(MemberNames::Of(operation.Inst)) +
            " is not a texture operation.");
    return *texture;
}

// The GLSL vector prefix of a component type: "i", "u" or none.
const char *VectorPrefix(AggregateType type)
{
    if (type == AggregateType::S32)
        return "i";
    if (type == AggregateType::U32)
        return "u";
    return "";
}

// The number of sources that an operation reading a memory location uses as its address:
// every source but the value of a store or an atomic and the comparand of a compare-and-swap.
int AddressSourcesCount(const AstOperation &operation)
{
    const Instruction code = operation.Inst & Instruction::Mask;
    int count = operation.SourcesCount();
    // A compare-and-swap passes both tests: with binding, field, element, comparand and value it
    // has 5 sources, of which 3 remain as the address.
    if (code == Instruction::Store || InstructionExtensions::IsAtomic(code))
        --count;
    if (code == Instruction::AtomicCompareAndSwap)
        --count;
    return count;
}

// What a texture sample asks for, after the host's limits on shadow samplers.
struct SampleForm {
    bool IntCoords;
    bool Gather;
    bool Derivatives;
    bool Offset;
    bool Offsets;
    bool LodBias;
    bool LodLevel;
    bool Array;
    bool Multisample;
    bool Shadow;
    // A level-of-detail source the host cannot take: it is read past, not written.
    bool SkipLodBias;
    // Set only when LodLevel is cleared, so the two are never both true; TextureSample then steps
    // over the source to keep the later ones in place.
    bool SkipLodLevel;
    // Outside the fragment stage a bias has no implicit level to add to: it is the level.
    bool BiasAsLevel;
    int Dimensions;
};

// Computed afresh by TextureSample, GetTextureSampleName and GetSampleCoordinates. The function
// name, the coordinates and the arguments fit together only because each call gives the same
// result.
SampleForm GetSampleForm(const CodeGenContext &context, const AstTextureOperation &operation)
{
    const TextureFlags flags = operation.Flags;
    const SamplerType type = operation.Type;
    SampleForm form{};
    form.IntCoords = HasFlag(flags, TextureFlags::IntCoords);
    form.Gather = HasFlag(flags, TextureFlags::Gather);
    form.Derivatives = HasFlag(flags, TextureFlags::Derivatives);
    form.Offset = HasFlag(flags, TextureFlags::Offset);
    form.Offsets = HasFlag(flags, TextureFlags::Offsets);
    form.LodBias = HasFlag(flags, TextureFlags::LodBias);
    form.LodLevel = HasFlag(flags, TextureFlags::LodLevel);
    form.Array = HasFlag(type, SamplerType::Array);
    form.Multisample = HasFlag(type, SamplerType::Multisample);
    form.Shadow = HasFlag(type, SamplerType::Shadow);
    form.Dimensions = SamplerTypeExtensions::Dimensions(type);

    const SamplerType kind = type & SamplerType::Mask;
    // Without host support, 2D array and cube array shadow samplers lose both bias and level, a
    // plain cube shadow sampler only the level. The flags move from the Lod fields to the Skip
    // fields because the source is still in the list.
    if (!context.HostCapabilities.SupportsTextureShadowLod && form.Shadow) {
        if (form.Array && (kind == SamplerType::Texture2D || kind == SamplerType::TextureCube)) {
            form.SkipLodBias = form.LodBias;
            form.SkipLodLevel = form.LodLevel;
            form.LodBias = false;
            form.LodLevel = false;
        } else if (kind == SamplerType::TextureCube) {
            form.SkipLodLevel = form.LodLevel;
            form.LodLevel = false;
        }
    }
    // Judged after the limits above, so a bias dropped there does not come back as a level. An
    // explicit level, a fetch, a gather, gradients and a multisample read rule it out, since none
    // of them samples at an implicit level.
    form.BiasAsLevel = form.LodBias && !form.LodLevel && !form.IntCoords && !form.Gather &&
                       !form.Derivatives && !form.Multisample &&
                       context.Definitions.Stage() != ShaderStage::Fragment;
    return form;
}

} // namespace

// --- Loads and stores ---------------------------------------------------------------------

std::string InstGenMemory::GenerateLoadOrStore(CodeGenContext &context, AstOperation &operation,
                                               bool isStore)
{
    // Each branch fills in the base name, the type and the index of the first source that has not
    // been used yet.
    StorageTarget target;
    switch (operation.StorageKind) {
    case StorageKind::ConstantBuffer:
    case StorageKind::StorageBuffer:
        target = GetBufferTarget(context, operation);
        break;
    case StorageKind::LocalMemory:
    case StorageKind::SharedMemory:
        target = GetMemoryTarget(context, operation);
        break;
    case StorageKind::Input:
    case StorageKind::InputPerPatch:
    case StorageKind::Output:
    case StorageKind::OutputPerPatch:
        target = GetIoTarget(context, operation);
        break;
    default:
        throw InvalidOperationException("Invalid storage kind " +
                                        MemberNames::Of(operation.StorageKind) + ".");
    }

    // Sources from target.Index up to this count are array indices or a component; a store's value
    // sits right at it.
    const int inputsCount = AddressSourcesCount(operation);
    const bool isVector = (target.Type & AggregateType::ElementCountMask) != AggregateType::Scalar;
    // A tessellation control shader writes only its own invocation's vertex; the built-ins of
    // the gl_out block carry that vertex in front of their name already.
    const ShaderStage stage = context.Definitions.Stage();
    // The order of the tests matters: source 0 is read as an I/O variable only once the storage
    // kind says it is one.
    const bool ownVertexOnly =
        stage == ShaderStage::TessellationControl && operation.StorageKind == StorageKind::Output &&
        !IoMap::IsPerVertexBuiltIn(
            stage, static_cast<IoVariable>(ConstantSource::Value(operation, 0)), true);
    const int first = target.Index;
    std::string name = target.Name;
    // A reference into target, so that after the loop it points at the store's value.
    int &index = target.Index;
    for (; index < inputsCount; ++index) {
        const StructuredIr::AstOperand *constant = ConstantSource::Find(operation, index);
        // The last index of a vector is a component: the constant 1 becomes ".y". A variable
        // component stays in brackets, which GLSL also accepts on a vector. The mask keeps the
        // constant within the four letters.
        if (isVector && index == inputsCount - 1 && constant != nullptr)
            name += InstGenHelper::GetComponentSuffix(constant->Value & 3, 4, "a vector");
        else if (index == first && ownVertexOnly)
            name += "[gl_InvocationID]";
        else
            name += "[" +
                    InstGenHelper::GetSourceExpr(context, operation, index, AggregateType::S32) +
                    "]";
    }
    if (!isStore)
        return name;
    // The value is read in the element type, without the vector size bits. Next takes the source
    // after the address, which is why the loop has to finish first.
    return name + " = " +
           Next(context, operation, index, target.Type & AggregateType::ElementTypeMask);
}

InstGenMemory::StorageTarget InstGenMemory::GetBufferTarget(CodeGenContext &context,
                                                            AstOperation &operation)
{
    // Sources 0 and 1 are read as constants, because they select a declared block and field by
    // name during translation, which a runtime value could not do.
    const int32_t binding = ConstantSource::Value(operation, 0);
    const int32_t fieldIndex = ConstantSource::Value(operation, 1);
    const std::vector<StructuredIr::BufferDefinition> &buffers =
        operation.StorageKind == StorageKind::StorageBuffer ? context.Properties.StorageBuffers()
                                                            : context.Properties.ConstantBuffers();
    for (const StructuredIr::BufferDefinition &buffer : buffers) {
        if (buffer.Binding != binding)
            continue;
        // A bad field ends the search and shares the exception below with an unknown binding, so
        // the field list is never read out of bounds.
        if (fieldIndex < 0 || fieldIndex >= static_cast<int32_t>(buffer.Type.Fields.size()))
            break;
        const StructuredIr::StructureField &field = buffer.Type.Fields[fieldIndex];
        // The 2 skips binding and field: these two give "buffer.field", and source 2 becomes the
        // first index after it.
        return {buffer.Name + "." + field.Name, field.Type, 2};
    }
    throw KeyNotFoundException("Field " + TranslatorException::Quote(std::to_string(fieldIndex)) +
                               " of the buffer at binding " +
                               TranslatorException::Quote(std::to_string(binding)) +
                               " is not declared.");
}

std::string InstGenMemory::SignedAtomic(CodeGenContext &context, AstOperation &operation)
{
    const int32_t id = ConstantSource::Value(operation, 0);
    const bool onBuffer = operation.StorageKind == StorageKind::StorageBuffer;
    // Stays null unless the memory has the signed helpers; the check below then raises instead of
    // writing a call to a function that was not declared for it.
    const std::string *name = nullptr;
    if (onBuffer) {
        // The helper is named after the buffer alone and works on its first field, hence the test
        // for field 0.
        for (const StructuredIr::BufferDefinition &buffer : context.Properties.StorageBuffers())
            if (buffer.Binding == id && Declarations::HasSignedAtomicHelpers(buffer) &&
                ConstantSource::Value(operation, 1) == 0)
                name = &buffer.Name;
    } else {
        const std::vector<StructuredIr::MemoryDefinition> &memories =
            context.Properties.SharedMemories();
        if (id >= 0 && id < static_cast<int32_t>(memories.size()) &&
            Declarations::HasSignedAtomicHelpers(memories[id]))
            name = &memories[id].Name;
    }
    // The word is one of an array of words (of the buffer's first field), at one index; the
    // value comes last.
    const int index = onBuffer ? 2 : 1;
    // A buffer atomic must have exactly 4 sources (binding, field, element, value) and a shared
    // one 3 (id, element, value). More would mean a deeper address, which the helper's two
    // arguments cannot carry.
    if (name == nullptr || operation.SourcesCount() != index + 2)
        throw InvalidOperationException(
            "The atomic " + TranslatorException::Quote(MemberNames::Of(operation.Inst)) + " on " +
            MemberNames::Of(operation.StorageKind) + " " +
            TranslatorException::Quote(std::to_string(id)) +
            " does not address one word of an array of words.");
    // Anything but AtomicMinS32 is taken as the maximum, so callers must pass only the two signed
    // forms.
    const bool isMin = (operation.Inst & Instruction::Mask) == Instruction::AtomicMinS32;
    return Declarations::GetSignedAtomicHelperName(isMin, *name) + "(" +
           InstGenHelper::GetSourceExpr(context, operation, index, AggregateType::S32) + ", " +
           InstGenHelper::GetSourceExpr(context, operation, index + 1, AggregateType::S32) + ")";
}

InstGenMemory::StorageTarget InstGenMemory::GetMemoryTarget(CodeGenContext &context,
                                                            AstOperation &operation)
{
    // The id is a position in the list of its storage kind, so the same number names different
    // memories as shared and as local.
    const int32_t id = ConstantSource::Value(operation, 0);
    const std::vector<StructuredIr::MemoryDefinition> &memories =
        operation.StorageKind == StorageKind::SharedMemory ? context.Properties.SharedMemories()
                                                           : context.Properties.LocalMemories();
    if (id < 0 || id >= static_cast<int32_t>(memories.size()))
        throw KeyNotFoundException("Memory " + TranslatorException::Quote(std::to_string(id)) +
                                   " is not declared.");
    return {memories[id].Name, memories[id].Type, 1};
}

InstGenMemory::StorageTarget InstGenMemory::GetIoTarget(CodeGenContext &context,
                                                        AstOperation &operation)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    const StorageKind kind = operation.StorageKind;
    const auto variable = static_cast<IoVariable>(ConstantSource::Value(operation, 0));
    const bool isOutput = kind == StorageKind::Output || kind == StorageKind::OutputPerPatch;
    const bool isPerPatch =
        kind == StorageKind::InputPerPatch || kind == StorageKind::OutputPerPatch;
    // -1 stands for a variable without a location. index counts the sources used so far, starting
    // after the variable itself.
    int location = -1;
    int component = 0;
    int index = 1;
    if (definitions.HasPerLocationInputOrOutput(variable, isOutput)) {
        location = ConstantSource::Value(operation, 1);
        index = 2;
        // Where transform feedback reports a single component at this place, source 2 takes part
        // in choosing the variable and is used up here. Otherwise it stays in the list, and
        // GenerateLoadOrStore writes it as an index or a swizzle.
        const StructuredIr::AstOperand *third =
            operation.SourcesCount() > 2 ? ConstantSource::Find(operation, 2) : nullptr;
        if (third != nullptr && variable == IoVariable::UserDefined &&
            definitions.HasTransformFeedbackOutputs(isOutput) &&
            definitions.GetTransformFeedbackOutputComponents(location, third->Value) == 1) {
            component = third->Value;
            index = 3;
        }
    }
    auto [name, type] = IoMap::GetGlslVariable(definitions, context.HostCapabilities, variable,
                                               location, component, isOutput, isPerPatch);
    // Built-ins of the gl_in and gl_out blocks need the vertex before the member, as in
    // gl_in[2].gl_Position, so its source is consumed here and not left for the index loop.
    // Per-patch variables have no vertex.
    if (!isPerPatch && IoMap::IsPerVertexBuiltIn(definitions.Stage(), variable, isOutput)) {
        const std::string vertex = Next(context, operation, index, AggregateType::S32);
        name = (isOutput ? "gl_out[" : "gl_in[") + vertex + "]." + name;
    }
    return {name, type, index};
}

// --- Images -------------------------------------------------------------------------------

std::string InstGenMemory::ImageLoadOrStore(CodeGenContext &context, AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    const Instruction code = operation.Inst & Instruction::Mask;
    // The atomic kind sits in the flags, not in the instruction, so the one code ImageAtomic
    // covers a whole family of functions.
    const TextureFlags atomic = texture.Flags & TextureFlags::AtomicMask;
    const char *function = "imageLoad";
    if (code == Instruction::ImageStore) {
        function = "imageStore";
    } else if (code == Instruction::ImageAtomic) {
        switch (atomic) {
        case TextureFlags::Minimum:
            function = "imageAtomicMin";
            break;
        case TextureFlags::Maximum:
            function = "imageAtomicMax";
            break;
        case TextureFlags::BitwiseAnd:
            function = "imageAtomicAnd";
            break;
        case TextureFlags::BitwiseOr:
            function = "imageAtomicOr";
            break;
        case TextureFlags::BitwiseXor:
            function = "imageAtomicXor";
            break;
        case TextureFlags::Swap:
            function = "imageAtomicExchange";
            break;
        case TextureFlags::CompareAndSwap:
            function = "imageAtomicCompSwap";
            break;
        default:
            // Add, and increment and decrement as the addition of 1 and -1.
            function = "imageAtomicAdd";
            break;
        }
    }
    int index = 0;
    // GetImageName may move index past a source for the array element, so the coordinates start
    // wherever it leaves off.
    std::string text = std::string(function) + "(" + GetImageName(context, texture, index);
    // The layer is one more integer coordinate: a 2D array image reads 3 sources into "ivec3(x, y,
    // layer)".
    const int count = SamplerTypeExtensions::Dimensions(texture.Type) +
                      (HasFlag(texture.Type, SamplerType::Array) ? 1 : 0);
    text += ", " + NextVector(context, operation, index, AggregateType::S32, "ivec", count);

    const AggregateType componentType = TextureFormatExtensions::GetComponentType(texture.Format);
    // An image without a format is bound with the component type its usage flags name.
    const AggregateType boundType = Declarations::GetBoundComponentType(
        FindTexture(context.Properties.Images(), texture.Set, texture.Binding).Flags,
        componentType);
    // imageStore takes a four-component vector whatever the format, so missing components are
    // filled with a zero of the bound type: two sources give a, b and two zeros.
    if (code == Instruction::ImageStore) {
        std::string values;
        for (int component = 0; component < 4; ++component) {
            if (component != 0)
                values += ", ";
            values += index < operation.SourcesCount()
                          ? Next(context, operation, index, boundType)
                          : NumberFormatter::TryFormat(0, boundType).value();
        }
        return text + ", " + VectorPrefix(boundType) + "vec4(" + values + "))";
    }
    // This format holds two floats per texel, which the single-value form below cannot express, so
    // it has to be caught first. The call is passed on still open, ending in a comma, for the
    // value to be appended.
    if (code == Instruction::ImageAtomic && texture.Format == TextureFormat::R16G16Float)
        return HalfPairAtomic(context, operation, text + ", ", index);
    if (code == Instruction::ImageAtomic) {
        // GLSL takes the comparand before the new value, and the sources are read in the same
        // order.
        if (atomic == TextureFlags::CompareAndSwap)
            text += ", " + Next(context, operation, index, componentType);
        // For increment and decrement the constant is written in and no value source is read.
        if (atomic == TextureFlags::Increment)
            text += ", " + NumberFormatter::FormatInt(1, componentType);
        else if (atomic == TextureFlags::Decrement)
            text += ", " + NumberFormatter::FormatInt(-1, componentType);
        else
            text += ", " + Next(context, operation, index, componentType);
        // The value has the type of the image's components, as the readers of the result
        // expect: an int() around it would turn the bits of a float into a number.
        return text + ")";
    }
    // BitsAs needs the whole four-component result and so has to come before the swizzle, whose
    // mask in Index may leave fewer components.
    return BitsAs(text + ")", boundType, componentType) + GetMaskMultiDest(operation.Index);
}

// Between float and integer the bits are reinterpreted: a U32 vector wanted as FP32 becomes
// "uintBitsToFloat(v)". Between signed and unsigned the uvec4 or ivec4 constructor keeps the bits
// as well, but needs a four-component argument.
std::string InstGenMemory::BitsAs(const std::string &vector, AggregateType from, AggregateType to)
{
    if (from == to)
        return vector;
    if (to == AggregateType::FP32)
        return (from == AggregateType::U32 ? "uintBitsToFloat(" : "intBitsToFloat(") + vector + ")";
    if (from == AggregateType::FP32)
        return (to == AggregateType::U32 ? "floatBitsToUint(" : "floatBitsToInt(") + vector + ")";
    return std::string(to == AggregateType::U32 ? "uvec4(" : "ivec4(") + vector + ")";
}

std::string InstGenMemory::HalfPairAtomic(CodeGenContext &context, AstOperation &operation,
                                          const std::string &callHead, int &index)
{
    // Each half of the word takes the operation of its own half of the value: the vector
    // atomics of half floats, on the pair unpacked from the value's bits. An integer atomic on
    // the word would carry from one half into the other.
    const TextureFlags atomic = TextureOf(operation).Flags & TextureFlags::AtomicMask;
    // Compare-and-swap, the bitwise kinds, increment and decrement all end in the exception, since
    // only the four listed kinds pass.
    if (atomic != TextureFlags::Add && atomic != TextureFlags::Minimum &&
        atomic != TextureFlags::Maximum && atomic != TextureFlags::Swap)
        throw InvalidOperationException(
            "The image atomic operation " +
            TranslatorException::Quote(std::to_string(static_cast<uint32_t>(atomic) >> 16)) +
            " has no form for the half-float pairs of format \"R16G16Float\".");
    // The low half of the word is the first element: 0x40003C00 unpacks to (1.0, 2.0).
    const std::string value =
        "f16vec2(unpackHalf2x16(" + Next(context, operation, index, AggregateType::U32) + "))";
    // The old pair goes back into the bits of one float, the component type of the format.
    return "uintBitsToFloat(packHalf2x16(vec2(" + callHead + value + "))))";
}

std::string InstGenMemory::GetImageName(CodeGenContext &context, AstTextureOperation &operation,
                                        int &index)
{
    const TextureDefinition &definition =
        FindTexture(context.Properties.Images(), operation.Set, operation.Binding);
    return IndexedName(context, operation, definition, index);
}

// --- Textures -----------------------------------------------------------------------------

std::string InstGenMemory::GetSamplerName(CodeGenContext &context, AstTextureOperation &operation,
                                          int &index)
{
    const std::vector<TextureDefinition> &textures = context.Properties.Textures();
    // The texture's array index comes before the sampler's in the source list, so the two names
    // must be built in this order and in separate statements.
    const std::string texture = IndexedName(
        context, operation, FindTexture(textures, operation.Set, operation.Binding), index);
    // A negative sampler binding means that the texture's name already stands for a complete
    // sampler.
    if (operation.SamplerBinding < 0)
        return texture;
    const std::string sampler =
        IndexedName(context, operation,
                    FindTexture(textures, operation.SamplerSet, operation.SamplerBinding), index);
    const TextureUsageFlags flags = FindTexture(textures, operation.Set, operation.Binding).Flags;
    // A separate pair is joined by the GLSL constructor, whose prefix must match the declared
    // component type: an unsigned 2D texture gives "usampler2D(t, s)".
    return VectorPrefix(Declarations::GetBoundComponentType(flags, AggregateType::FP32)) +
           SamplerTypeExtensions::GlslSamplerTypeName(operation.Type) + "(" + texture + ", " +
           sampler + ")";
}

std::string InstGenMemory::TextureSample(CodeGenContext &context, AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    const SampleForm form = GetSampleForm(context, texture);
    const AggregateType coordinateType = form.IntCoords ? AggregateType::S32 : AggregateType::FP32;
    const int dims = form.Dimensions;
    int index = 0;
    std::string text =
        GetTextureSampleName(context, texture) + "(" + GetSamplerName(context, texture, index);
    bool hasSeparateReference = false;
    // Has to be a statement of its own: it sets hasSeparateReference, which the next test reads.
    text += ", " + GetSampleCoordinates(context, texture, index, hasSeparateReference);
    if (hasSeparateReference)
        text += ", " + NextDepthReference(context, texture, index);
    if (form.Derivatives) {
        text += ", " + NextVector(context, operation, index, AggregateType::FP32, "vec", dims);
        text += ", " + NextVector(context, operation, index, AggregateType::FP32, "vec", dims);
    }
    // At most one of sample number, level and default 0 is written. A level is read in the
    // coordinate type, an int for a fetch and a float for a sample.
    if (form.Multisample)
        text += ", " + Next(context, operation, index, AggregateType::S32);
    else if (form.LodLevel)
        text += ", " + Next(context, operation, index, coordinateType);
    else if (form.SkipLodLevel)
        ++index;
    else if (form.IntCoords && (texture.Type & SamplerType::Mask) != SamplerType::TextureBuffer)
        // A fetch without a level reads level 0, which texelFetch must be told.
        text += ", 0";

    // The Offsets form carries one offset for each of four texels, so a 2D one takes 4 * 2 = 8
    // sources.
    const int offsetSources = form.Offset ? dims : form.Offsets ? 4 * dims : 0;
    // The bias follows the offsets in the source list, while textureLodOffset takes the level
    // before them. A copy of the index looks ahead, so the offsets are still read from their own
    // place. In a plain 2D sample with coordinates in sources 0 and 1 and offsets in 2 and 3, the
    // bias is source 4.
    if (form.BiasAsLevel) {
        int biasIndex = index + offsetSources;
        text += ", " + Next(context, operation, biasIndex, AggregateType::FP32);
    }
    if (form.Offset) {
        text += ", " + NextVector(context, operation, index, AggregateType::S32, "ivec", dims);
    } else if (form.Offsets) {
        std::string offsets;
        for (int offset = 0; offset < 4; ++offset) {
            if (offset != 0)
                offsets += ", ";
            offsets += NextVector(context, operation, index, AggregateType::S32, "ivec", dims);
        }
        text += ", ivec" + std::to_string(dims) + "[4](" + offsets + ")";
    }
    // Either the bias was written above as the level or the host cannot take it. In both cases its
    // source is stepped over, so that index stays in step with the list.
    if (form.BiasAsLevel || form.SkipLodBias)
        ++index;
    else if (form.LodBias)
        text += ", " + Next(context, operation, index, AggregateType::FP32);
    // A shadow gather compares instead of choosing a component, so no such source is read for it.
    if (form.Gather && !form.Shadow)
        text += ", " + Next(context, operation, index, AggregateType::S32);
    text += ")";
    // A gather returns four values even from a shadow sampler, hence the swizzle; a shadow sample
    // returns a single float, handled below.
    if (form.Gather || !form.Shadow)
        return FloatBitsOf(context, texture, text) + GetMaskMultiDest(operation.Index);
    // A comparison gives one value; every component asked for gets it.
    const int components = std::popcount(static_cast<uint32_t>(operation.Index));
    // Index is a mask here: 5 has two bits set and gives "vec2(...)", while one bit or none keeps
    // the bare float.
    return components < 2 ? text : "vec" + std::to_string(components) + "(" + text + ")";
}

std::string InstGenMemory::GetTextureSampleName(CodeGenContext &context,
                                                AstTextureOperation &operation)
{
    const SampleForm form = GetSampleForm(context, operation);
    std::string name = form.IntCoords ? "texelFetch" : "texture";
    // The suffixes follow the GLSL naming order, as in textureLodOffset or textureGatherOffsets. A
    // fetch gets no Lod suffix, because texelFetch takes its level as a plain argument.
    if (form.Gather)
        name += "Gather";
    else if (form.Derivatives)
        name += "Grad";
    else if ((form.LodLevel || form.BiasAsLevel) && !form.IntCoords)
        name += "Lod";
    if (form.Offset)
        name += "Offset";
    else if (form.Offsets)
        name += "Offsets";
    return name;
}

std::string InstGenMemory::GetSampleCoordinates(CodeGenContext &context,
                                                AstTextureOperation &operation, int &index,
                                                bool &hasSeparateReference)
{
    const SampleForm form = GetSampleForm(context, operation);
    const int dims = form.Dimensions;
    const int count = dims + (form.Array ? 1 : 0);
    // The 1D shadow sampler reads its reference from the third element.
    const bool hasDummy = operation.Type == (SamplerType::Texture1D | SamplerType::Shadow);
    // A gather takes its reference as an argument of its own.
    const bool referenceInVector = form.Shadow && !form.Gather;
    // A 2D array shadow sample has 2 + 1 + 1 = 4 elements and a 1D shadow sample 1 + 1 + 1 = 3. A
    // cube array shadow sample reaches 3 + 1 + 1 = 5, more than a GLSL vector can hold.
    int length = count + (referenceInVector ? 1 : 0) + (hasDummy ? 1 : 0);
    hasSeparateReference = form.Shadow && form.Gather;
    // The reference is the element that drops out of the five, so the caller has to write it as an
    // argument of its own, as texture() expects for a samplerCubeArrayShadow.
    if (length == 5) {
        length = 4;
        hasSeparateReference = true;
    }
    // A single coordinate stays a scalar, as GLSL has no one-element vector.
    if (length == 1)
        return NextCoordinate(context, operation, index, form.IntCoords);
    std::string elements;
    for (int element = 0; element < length; ++element) {
        if (element != 0)
            elements += ", ";
        // The layer sits right after the coordinates and is an integer source, so a sample needs
        // it as float(layer), while a fetch takes it as it is.
        if (form.Array && element == dims) {
            const std::string layer = Next(context, operation, index, AggregateType::S32);
            elements += form.IntCoords ? layer : "float(" + layer + ")";
        } else if (hasDummy && element == 1) {
            // The filler uses up no source, so the reference is still the next one.
            elements += "0.0";
        } else if (element < dims) {
            elements += NextCoordinate(context, operation, index, form.IntCoords);
        } else {
            elements += NextDepthReference(context, operation, index);
        }
    }
    return (form.IntCoords ? "ivec" : "vec") + std::to_string(length) + "(" + elements + ")";
}

std::string InstGenMemory::NextCoordinate(CodeGenContext &context, AstTextureOperation &operation,
                                          int &index, bool intCoords)
{
    if (intCoords)
        return Next(context, operation, index, AggregateType::S32);
    // Sampling at NaN is undefined on the host; the guest samples at 0. A source is never a
    // comma expression, so the choice needs no parentheses around it.
    const std::string coordinate = Next(context, operation, index, AggregateType::FP32);
    // The coordinate's text is written twice, but its source is read once, so index moves by one.
    return "(isnan(" + coordinate + ") ? 0.0 : " + coordinate + ")";
}

std::string InstGenMemory::NextDepthReference(CodeGenContext &context,
                                              AstTextureOperation &operation, int &index)
{
    const std::string reference = Next(context, operation, index, AggregateType::FP32);
    // The reference for an array texture is rounded to a multiple of 1 / 65535: 0.5 becomes
    // floor(32767.5 + 0.5) = 32768, which scales back to about 0.500008.
    if (!HasFlag(operation.Type, SamplerType::Array))
        return reference;
    // Array shadow textures compare against a 16-bit reference, scaled back by the float
    // nearest to 1 / 65535.
    return "(floor(clamp(" + reference + ", 0.0, 1.0) * 65535.0 + 0.5) * " +
           NumberFormatter::FormatFloat(std::bit_cast<float>(InverseUnorm16Bits)) + ")";
}

std::string InstGenMemory::Lod(CodeGenContext &context, AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    int index = 0;
    std::string text = "textureQueryLod(" + GetSamplerName(context, texture, index);
    // textureQueryLod takes neither a layer nor a reference, so the coordinates are counted
    // without the array layer.
    const int dims = SamplerTypeExtensions::Dimensions(texture.Type);
    text += ", " + NextVector(context, operation, index, AggregateType::FP32, "vec", dims) + ")";
    // Index is a component number here, not a mask as in TextureSample.
    return text + GetMask(operation.Index);
}

std::string InstGenMemory::TextureQuerySamples(CodeGenContext &context, AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    // GLSL counts the samples of multisample textures only; any other has one.
    if (!HasFlag(texture.Type, SamplerType::Multisample))
        return "1";
    int index = 0;
    return "textureSamples(" + GetSamplerName(context, texture, index) + ")";
}

std::string InstGenMemory::TextureQuerySize(CodeGenContext &context, AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    int index = 0;
    // Building the name also moves index past the array indices, to the source that holds the
    // level.
    const std::string sampler = GetSamplerName(context, texture, index);
    const SamplerType type =
        FindTexture(context.Properties.Textures(), texture.Set, texture.Binding).Type;
    // A multisample texture has one level, which GLSL does not count.
    if (operation.Index == 3)
        return HasFlag(type, SamplerType::Multisample) ? "1"
                                                       : "textureQueryLevels(" + sampler + ")";
    const SamplerType kind = type & SamplerType::Mask;
    // A cube's size is that of one face, so it has 2 components, and an array adds the layer
    // count: a cube array has 3, for Index 0 to 2.
    const int components =
        (kind == SamplerType::TextureCube ? 2 : SamplerTypeExtensions::Dimensions(type)) +
        (HasFlag(type, SamplerType::Array) ? 1 : 0);
    // A component past the texture's size (the depth of a 2D texture) has no size to select;
    // such a texture is one texel deep.
    if (operation.Index >= components)
        return "1";
    // Neither kind has mip levels, so textureSize takes no level argument for them.
    if (HasFlag(type, SamplerType::Multisample) || kind == SamplerType::TextureBuffer)
        return "textureSize(" + sampler + ")" + GetMask(operation.Index);
    // The level follows the texture and sampler indices, wherever they leave it: the table's
    // source types count from the first source and cannot name it.
    return "textureSize(" + sampler + ", " + Next(context, operation, index, AggregateType::S32) +
           ")" + GetMask(operation.Index);
}

// --- Names and sources --------------------------------------------------------------------

std::string InstGenMemory::FloatBitsOf(CodeGenContext &context, AstTextureOperation &operation,
                                       const std::string &texels)
{
    // The results of the IR are floats; an integer texture's texels keep their bits.
    const TextureUsageFlags flags =
        FindTexture(context.Properties.Textures(), operation.Set, operation.Binding).Flags;
    return BitsAs(texels, Declarations::GetBoundComponentType(flags, AggregateType::FP32),
                  AggregateType::FP32);
}

const TextureDefinition &InstGenMemory::FindTexture(const std::vector<TextureDefinition> &table,
                                                    int set, int binding)
{
    // The first match wins. The result refers into table, so it lasts only as long as the
    // declaration list is left unchanged.
    for (const TextureDefinition &definition : table)
        if (definition.Set == set && definition.Binding == binding)
            return definition;
    throw KeyNotFoundException("No texture or image is declared at " +
                               TranslatorException::Quote(SetBindingPair{set, binding}.ToString()) +
                               ".");
}

std::string InstGenMemory::IndexedName(CodeGenContext &context, AstTextureOperation &operation,
                                       const TextureDefinition &definition, int &index)
{
    // A length of 1 means a plain variable without an index source. Any other length consumes one
    // source, so a length that disagrees with the operation would shift the reads that follow.
    if (definition.ArrayLength == 1)
        return definition.Name;
    return definition.Name + "[" + Next(context, operation, index, AggregateType::S32) + "]";
}

std::string InstGenMemory::GetMask(int index)
{
    if (index < 0 || index > 3)
        throw ArgumentOutOfRangeException("The component " +
                                          TranslatorException::Quote(std::to_string(index)) +
                                          " of a texture result is outside 0 to 3.");
    return std::string(".") + "rgba"[index];
}

std::string InstGenMemory::GetMaskMultiDest(int mask)
{
    // Bit 0 is x and bit 3 is w: mask 5, binary 101, gives ".xz".
    std::string swizzle;
    for (int component = 0; component < 4; ++component)
        if ((mask >> component & 1) != 0)
            swizzle += "xyzw"[component];
    // A result without components is not read: the call stands alone.
    return swizzle.empty() ? swizzle : "." + swizzle;
}

std::string InstGenMemory::Next(CodeGenContext &context, AstOperation &operation, int &index,
                                AggregateType type)
{
    // The increment leaves index at the next unread source. Two calls must not share one
    // expression where their order matters: C++ leaves the order of such calls open, and the
    // sources could change places.
    return InstGenHelper::GetSourceExpr(context, operation, index++, type);
}

std::string InstGenMemory::NextVector(CodeGenContext &context, AstOperation &operation, int &index,
                                      AggregateType type, const char *prefix, int count)
{
    // One element is returned bare, since there is no vec1 or ivec1 to wrap it in.
    if (count == 1)
        return Next(context, operation, index, type);
    std::string elements;
    for (int element = 0; element < count; ++element) {
        if (element != 0)
            elements += ", ";
        elements += Next(context, operation, index, type);
    }
    return prefix + std::to_string(count) + "(" + elements + ")";
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
