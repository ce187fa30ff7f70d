// The generators of the Instructions table for textures and images: sampling, gathering,
// fetching, level-of-detail and size queries, image loads and stores.
#include <stdint.h>

#include <array>
#include <bit>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/InstructionHelpers.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/Instructions.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::TextureFlags;
using StructuredIr::AstOperation;
using StructuredIr::AstTextureOperation;
using Vantor::ImageOperandsMask;

namespace
{

// The float nearest to 1 / 65535, which scales a 16-bit depth reference back.
constexpr uint32_t InverseUnorm16Bits = 0x37800080;

// A vector of count components of element, or element itself for one.
Vantor::Instruction *VectorOf(CodeGenContext &context, Vantor::Instruction *element, int count)
{
    // SPIR-V has no vectors of one component, so a count of one must yield the bare element type.
    return count == 1 ? element : context.TypeVector(element, count);
}

// count sources from cursor on read as type, as one value or a vector of them.
Vantor::Instruction *ReadVector(CodeGenContext &context, AstOperation &operation, int &cursor,
                                AggregateType type, int count)
{
    // A single value is returned as it is, because a composite of one component would have no
    // valid vector type. Either way cursor ends count sources further on, ready for the next
    // operand.
    if (count == 1)
        return context.Get(type, operation.GetSource(cursor++));
    std::vector<Vantor::Instruction *> components;
    for (int index = 0; index < count; ++index)
        components.push_back(context.Get(type, operation.GetSource(cursor++)));
    return context.CompositeConstruct(VectorOf(context, context.GetType(type), count), components);
}

// Decorates a resource access NonUniform when the host allows it.
void MarkNonUniform(CodeGenContext &context, Vantor::Instruction *instruction)
{
    // Without host support the access stays undecorated, and neither the extension nor the
    // capabilities enter the module.
    if (!context.HostCapabilities.SupportsNonUniformResourceDecoration)
        return;
    // The extension and its capabilities are declared with the first decorated access, and the
    // flag in the context stops later ones from repeating them. Modules without such accesses
    // therefore do not require them.
    if (!context.NonUniformDeclared) {
        context.AddExtension("SPV_EXT_descriptor_indexing");
        context.AddCapability(Vantor::Capability::ShaderNonUniform);
        context.AddCapability(Vantor::Capability::SampledImageArrayNonUniformIndexing);
        context.AddCapability(Vantor::Capability::StorageImageArrayNonUniformIndexing);
        context.NonUniformDeclared = true;
    }
    context.Decorate(instruction, Vantor::Decoration::NonUniform);
}

// The variable of declaration, or, when it is an array, its element at the index that source
// cursor holds (cursor moves past it); such an element is a NonUniform access.
template <typename Declaration>
Vantor::Instruction *ResourceVariable(CodeGenContext &context, AstTextureOperation &operation,
                                      const Declaration &declaration, int &cursor)
{
    // A plain declaration consumes no source, so cursor stays where it was. Reading an index here
    // would take the operand meant for the next step, such as the first coordinate.
    if (!declaration.IsIndexed)
        return declaration.Image;
    Vantor::Instruction *index = Next(context, operation, cursor, AggregateType::S32);
    Vantor::Instruction *element =
        context.AccessChain(declaration.ImagePointerType, declaration.Image, index);
    // The pointer is decorated here and the value loaded through it in LoadResource, because the
    // decoration on one does not carry over to the other.
    MarkNonUniform(context, element);
    return element;
}

// variable loaded as type, a NonUniform access when it is an element of an array.
Vantor::Instruction *LoadResource(CodeGenContext &context, Vantor::Instruction *type,
                                  Vantor::Instruction *variable, bool isElement)
{
    Vantor::Instruction *value = context.Load(type, variable);
    if (isElement)
        MarkNonUniform(context, value);
    return value;
}

} // namespace

// --- Shared helpers of textures and images ----------------------------------------------------

Vantor::Instruction *Instructions::GenerateSampledImageLoad(CodeGenContext &context,
                                                            AstTextureOperation &operation,
                                                            const SamplerDeclaration &declaration,
                                                            int &cursor)
{
    // The texture's array index, if it has one, comes before the sampler's, and both come before
    // the coordinates. Callers pass their cursor in and go on reading from where this method
    // leaves it.
    Vantor::Instruction *texture = ResourceVariable(context, operation, declaration, cursor);
    // A negative sampler binding means that texture and sampler share one declaration, so a single
    // load already gives the sampled image. Otherwise the two are loaded apart and joined below.
    if (operation.SamplerBinding < 0)
        return LoadResource(context, declaration.SampledImageType, texture, declaration.IsIndexed);
    Vantor::Instruction *image =
        LoadResource(context, declaration.ImageType, texture, declaration.IsIndexed);

    // Separate samplers are kept in the same table as textures, under their own set and binding.
    // For such an entry ImageType is the type that the sampler is loaded as.
    const SamplerDeclaration &samplerDeclaration =
        context.Samplers.At(operation.GetSamplerSetAndBinding());
    Vantor::Instruction *sampler =
        LoadResource(context, samplerDeclaration.ImageType,
                     ResourceVariable(context, operation, samplerDeclaration, cursor),
                     samplerDeclaration.IsIndexed);
    Vantor::Instruction *sampledImage =
        context.SampledImage(declaration.SampledImageType, image, sampler);
    // The joined value is a new instruction and needs its own decoration. One indexed operand is
    // enough, as the combination then varies between invocations too.
    if (declaration.IsIndexed || samplerDeclaration.IsIndexed)
        MarkNonUniform(context, sampledImage);
    return sampledImage;
}

// The mask has one bit per wanted component of a four-component value, and at least one bit must
// be set. The number of set bits has to agree with the component count in resultType.
Vantor::Instruction *Instructions::GetSwizzledResult(CodeGenContext &context,
                                                     Vantor::Instruction *value,
                                                     AggregateType resultType, int32_t mask)
{
    // Element count bits in resultType mean a vector result. The set bits are gathered from low to
    // high, so mask 0b1010 shuffles out components 1 and 3, in that order.
    if ((resultType & AggregateType::ElementCountMask) != AggregateType::Invalid) {
        std::vector<int32_t> components;
        for (int32_t component = 0; component < 4; ++component)
            if (mask >> component & 1)
                components.push_back(component);
        return context.VectorShuffle(context.GetType(resultType), value, value, components);
    }
    // For a scalar result the lowest set bit names the component: mask 0b0100 has two trailing
    // zeros and extracts component 2.
    const std::array<int32_t, 1> component = {std::countr_zero(static_cast<uint32_t>(mask))};
    return context.CompositeExtract(context.GetType(resultType), value, component);
}

// With load unset the caller gets the pointer to the image, with load set the image value. In both
// cases an array index is consumed first, so cursor then stands at the coordinates.
Vantor::Instruction *Instructions::GetImage(CodeGenContext &context, AstTextureOperation &operation,
                                            const ImageDeclaration &declaration, bool load,
                                            int &cursor)
{
    Vantor::Instruction *image = ResourceVariable(context, operation, declaration, cursor);
    if (!load)
        return image;
    return LoadResource(context, declaration.ImageType, image, declaration.IsIndexed);
}

// Image coordinates are integers, with the array layer as one more component after the dimensions.
// A 2D array image therefore reads three sources.
Vantor::Instruction *Instructions::GetImageCoordinates(CodeGenContext &context,
                                                       AstTextureOperation &operation, int &cursor)
{
    const int count = SamplerTypeExtensions::Dimensions(operation.Type) +
                      (HasFlag(operation.Type, SamplerType::Array) ? 1 : 0);
    return ReadVector(context, operation, cursor, AggregateType::S32, count);
}

// --- Images -----------------------------------------------------------------------------------

OperationResult Instructions::GenerateImageLoad(CodeGenContext &context, AstOperation &operation)
{
    // Two component types matter here: the one that this operation's format implies and the one
    // that the image was declared with. The read has to use the declared type, while the result is
    // handed on in the operation's type.
    AstTextureOperation &texture = TextureOf(operation);
    const AggregateType componentType = TextureFormatExtensions::GetComponentType(texture.Format);
    const ImageDeclaration &declaration = context.Images.At(texture.GetTextureSetAndBinding());
    // Reading an image declared without a format needs a capability of its own. The flag in the
    // context keeps it to one declaration per module.
    if (declaration.IsUnformatted && !context.UnformattedReadDeclared) {
        context.AddCapability(Vantor::Capability::StorageImageReadWithoutFormat);
        context.UnformattedReadDeclared = true;
    }
    // The sources are an optional array index followed by the coordinates, so the image must be
    // fetched before the coordinates are read.
    int cursor = 0;
    Vantor::Instruction *image = GetImage(context, texture, declaration, true, cursor);
    Vantor::Instruction *coordinates = GetImageCoordinates(context, texture, cursor);
    Vantor::Instruction *texel =
        context.ImageRead(context.TypeVector(context.GetType(declaration.ComponentType), 4), image,
                          coordinates, ImageOperandsMask::None, {});
    // When the types differ, the bits are reinterpreted and not converted, so a texel read as
    // integers keeps its exact bit pattern when taken as floats.
    if (declaration.ComponentType != componentType)
        texel = context.Bitcast(context.TypeVector(context.GetType(componentType), 4), texel);
    // The result has as many components as the operation asks for, and operation.Index serves as
    // the component mask in GetSwizzledResult.
    const AggregateType resultType = operation.GetVectorType(componentType);
    return {resultType, GetSwizzledResult(context, texel, resultType, operation.Index)};
}

// After the optional array index and the coordinates, the remaining sources are the texel's
// components. They are read in the type the image was declared with, so no cast of the whole texel
// is needed.
OperationResult Instructions::GenerateImageStore(CodeGenContext &context, AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    const ImageDeclaration &declaration = context.Images.At(texture.GetTextureSetAndBinding());
    int cursor = 0;
    Vantor::Instruction *image = GetImage(context, texture, declaration, true, cursor);
    Vantor::Instruction *coordinates = GetImageCoordinates(context, texture, cursor);
    const AggregateType type = declaration.ComponentType;
    std::array<Vantor::Instruction *, 4> components;
    // The texel written has four components, whatever the operation supplies. With two data
    // sources, the first two components come from them and the last two become zero.
    for (Vantor::Instruction *&component : components) {
        if (cursor < operation.SourcesCount())
            component = Next(context, operation, cursor, type);
        else if (type == AggregateType::FP32)
            component = ConstantFloat(context, 0.0f);
        else
            component = context.Constant(context.GetType(type), context.Literal(0));
    }
    // The vector type is built from the same component type as the four values, which the
    // composite requires.
    Vantor::Instruction *texel =
        context.CompositeConstruct(context.TypeVector(context.GetType(type), 4), components);
    context.ImageWrite(image, coordinates, texel, ImageOperandsMask::None, {});
    return OperationResult::Invalid();
}

// --- Textures ---------------------------------------------------------------------------------

OperationResult Instructions::GenerateTextureSample(CodeGenContext &context,
                                                    AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    const TextureFlags flags = texture.Flags;
    const bool isGather = HasFlag(flags, TextureFlags::Gather);
    const bool hasDerivatives = HasFlag(flags, TextureFlags::Derivatives);
    const bool intCoords = HasFlag(flags, TextureFlags::IntCoords);
    const bool hasLodBias = HasFlag(flags, TextureFlags::LodBias);
    const bool hasLodLevel = HasFlag(flags, TextureFlags::LodLevel);
    const bool hasOffset = HasFlag(flags, TextureFlags::Offset);
    const bool hasOffsets = HasFlag(flags, TextureFlags::Offsets);
    const bool isArray = HasFlag(texture.Type, SamplerType::Array);
    const bool isMultisample = HasFlag(texture.Type, SamplerType::Multisample);
    const bool isShadow = HasFlag(texture.Type, SamplerType::Shadow);

    const SamplerDeclaration &declaration = context.Samplers.At(texture.GetTextureSetAndBinding());
    // The sources have one fixed order, and cursor is the only record of the position: array
    // indices, coordinates with the layer, depth reference, derivatives, sample or level, offsets,
    // bias, gather component. Each optional operand is read only if its flag says that it is
    // present, so moving or skipping a read would shift all those after it.
    int cursor = 0;
    Vantor::Instruction *sampledImage =
        GenerateSampledImageLoad(context, texture, declaration, cursor);

    // Coordinates, the array layer last and always an integer.
    const int dims = SamplerTypeExtensions::Dimensions(texture.Type);
    // The layer counts as a coordinate but not as a dimension. For a 2D array dims is 2 and count
    // is 3; derivatives and offsets further down use dims.
    const int count = dims + (isArray ? 1 : 0);
    const AggregateType coordinateType = intCoords ? AggregateType::S32 : AggregateType::FP32;
    Vantor::Instruction *floatType = context.TypeFloat(32);
    Vantor::Instruction *coordinateVectorType =
        VectorOf(context, context.GetType(coordinateType), count);
    Vantor::Instruction *coordinates;
    if (count == 1) {
        coordinates = Next(context, operation, cursor, coordinateType);
    } else {
        std::vector<Vantor::Instruction *> components;
        for (int index = 0; index < count; ++index) {
            // A coordinate vector has a single component type, so the integer layer is converted
            // to float when sampling. A fetch takes integer coordinates and uses it unchanged.
            if (isArray && index == dims) {
                Vantor::Instruction *layer = Next(context, operation, cursor, AggregateType::S32);
                components.push_back(intCoords ? layer : context.ConvertSToF(floatType, layer));
            } else {
                components.push_back(Next(context, operation, cursor, coordinateType));
            }
        }
        coordinates = context.CompositeConstruct(coordinateVectorType, components);
    }
    if (!intCoords) {
        // Sampling at NaN is undefined on the host; the guest samples at 0.
        Vantor::Instruction *isNan =
            context.IsNan(VectorOf(context, context.TypeBool(), count), coordinates);
        Vantor::Instruction *zero = ConstantFloat(context, 0.0f);
        // The select works per component, so a NaN in one coordinate leaves the others alone. For
        // that, its zero operand must have the same vector type as the coordinates.
        if (count > 1) {
            const std::vector<Vantor::Instruction *> zeros(count, zero);
            zero = context.ConstantComposite(coordinateVectorType, zeros);
        }
        coordinates = context.Select(coordinateVectorType, isNan, zero, coordinates);
    }

    Vantor::Instruction *depthReference = nullptr;
    if (isShadow) {
        // The depth reference is an operand of its own in the host's comparison instructions, so
        // it stays out of the coordinate vector.
        depthReference = Next(context, operation, cursor, AggregateType::FP32);
        if (isArray) {
            // Array shadow textures compare against a 16-bit reference.
            Vantor::Instruction *clamped =
                context.GlslFClamp(floatType, depthReference, ConstantFloat(context, 0.0f),
                                   ConstantFloat(context, 1.0f));
            // Adding 0.5 before the floor rounds to the nearest step. A reference of 0.25 scales
            // to 16383.75, becomes 16384.25 and floors to 16384, which the last multiplication
            // brings back to about 0.250004. The clamp beforehand keeps the step between 0 and
            // 65535.
            Vantor::Instruction *scaled = context.FAdd(
                floatType, context.FMul(floatType, clamped, ConstantFloat(context, 65535.0f)),
                ConstantFloat(context, 0.5f));
            depthReference =
                context.FMul(floatType, context.GlslFloor(floatType, scaled),
                             ConstantFloat(context, std::bit_cast<float>(InverseUnorm16Bits)));
        }
    }

    Vantor::Instruction *derivativeX = nullptr;
    Vantor::Instruction *derivativeY = nullptr;
    // Derivatives cover the dimensions only, since an array layer has none. All components for x
    // come before those for y.
    if (hasDerivatives) {
        derivativeX = ReadVector(context, operation, cursor, AggregateType::FP32, dims);
        derivativeY = ReadVector(context, operation, cursor, AggregateType::FP32, dims);
    }

    Vantor::Instruction *sample = nullptr;
    Vantor::Instruction *lod = nullptr;
    // A texture has either samples or levels to choose from, so at most one of the two is read.
    // The level has the coordinates' type: an integer for fetches and a float for sampling.
    if (isMultisample)
        sample = Next(context, operation, cursor, AggregateType::S32);
    else if (hasLodLevel)
        lod = Next(context, operation, cursor, coordinateType);

    // Offsets are constants: an offset vector is a constant composite.
    auto readOffset = [&]() {
        // One offset has dims components and none for the array layer. The lambda advances the
        // shared cursor, so four calls in a row read four consecutive offsets.
        if (dims == 1)
            return Next(context, operation, cursor, AggregateType::S32);
        std::vector<Vantor::Instruction *> components;
        for (int index = 0; index < dims; ++index)
            components.push_back(Next(context, operation, cursor, AggregateType::S32));
        return context.ConstantComposite(context.TypeVector(context.TypeS32(), dims), components);
    };
    // A single offset and a set of four are alternatives, and the single one wins if both flags
    // are set. The array starts out as null pointers and is used only when all four entries have
    // been filled.
    Vantor::Instruction *offset = nullptr;
    std::array<Vantor::Instruction *, 4> offsets{};
    if (hasOffset)
        offset = readOffset();
    else if (hasOffsets)
        for (Vantor::Instruction *&each : offsets)
            each = readOffset();

    // The bias is read even where no implicit level exists, because the gather component may
    // follow it and the cursor has to move past it.
    Vantor::Instruction *bias =
        hasLodBias ? Next(context, operation, cursor, AggregateType::FP32) : nullptr;

    // Implicit levels of detail exist only in fragment shaders.
    if (!isGather && !intCoords && !isMultisample && !hasLodLevel && !hasDerivatives &&
        context.Definitions.Stage() != ShaderStage::Fragment) {
        // Outside fragment shaders the level is explicit and starts from 0, so the bias becomes
        // the level itself: a bias of 1.5 samples at level 1.5, and no bias samples at level 0.
        lod = bias != nullptr ? bias : ConstantFloat(context, 0.0f);
        // The bias has now been used as the level. Left set, it would also add a Bias operand,
        // which the explicit instructions do not accept.
        bias = nullptr;
    }

    // A gather reads one chosen component from four texels. A shadow gather compares depth instead
    // and has no such source.
    Vantor::Instruction *component = nullptr;
    if (isGather && !isShadow)
        component = Next(context, operation, cursor, AggregateType::S32);

    // SPIR-V expects image operands in the order of their mask bits, from low to high. The calls
    // below keep to it: Bias, Lod, Grad, ConstOffset, ConstOffsets, Sample. A new operand has to
    // be added at the place its bit demands.
    ImageOperandsMask mask = ImageOperandsMask::None;
    std::vector<Vantor::Instruction *> operands;
    auto addOperand = [&](ImageOperandsMask bit,
                          std::initializer_list<Vantor::Instruction *> values) {
        mask |= bit;
        operands.insert(operands.end(), values);
    };
    if (bias != nullptr)
        addOperand(ImageOperandsMask::Bias, {bias});
    if (lod != nullptr && !isMultisample)
        addOperand(ImageOperandsMask::Lod, {lod});
    if (hasDerivatives)
        addOperand(ImageOperandsMask::Grad, {derivativeX, derivativeY});
    if (offset != nullptr) {
        addOperand(ImageOperandsMask::ConstOffset, {offset});
    } else if (hasOffsets) {
        // The host takes the four offsets as one constant array of two-component integer vectors,
        // so each offset read above must have two components.
        Vantor::Instruction *arrayType =
            context.TypeArray(context.TypeVector(context.TypeS32(), 2), ConstantU32(context, 4));
        addOperand(ImageOperandsMask::ConstOffsets,
                   {context.ConstantComposite(arrayType, offsets)});
    }
    if (sample != nullptr)
        addOperand(ImageOperandsMask::Sample, {sample});

    // A gather gives four values, one per texel, even when it compares depth. Only a shadow sample
    // that is not a gather gives a single float.
    const bool isVector = isGather || !isShadow;
    Vantor::Instruction *resultType =
        isVector ? context.TypeVector(context.GetType(declaration.ComponentType), 4) : floatType;
    // Derivatives fix the level just as a given level does, and the Grad operand is valid only on
    // the explicit instructions.
    const bool explicitLod = lod != nullptr || hasDerivatives;
    Vantor::Instruction *result;
    // Integer coordinates are tested first, so they select a fetch whatever the other flags say. A
    // fetch uses no sampler, and the bare image has to be taken out of the sampled image.
    if (intCoords) {
        Vantor::Instruction *image = context.Image(declaration.ImageType, sampledImage);
        result = context.ImageFetch(resultType, image, coordinates, mask, operands);
    } else if (isGather) {
        result = isShadow ? context.ImageDrefGather(resultType, sampledImage, coordinates,
                                                    depthReference, mask, operands)
                          : context.ImageGather(resultType, sampledImage, coordinates, component,
                                                mask, operands);
    } else if (!isShadow) {
        result = explicitLod ? context.ImageSampleExplicitLod(resultType, sampledImage, coordinates,
                                                              mask, operands)
                             : context.ImageSampleImplicitLod(resultType, sampledImage, coordinates,
                                                              mask, operands);
    } else {
        result = explicitLod
                     ? context.ImageSampleDrefExplicitLod(resultType, sampledImage, coordinates,
                                                          depthReference, mask, operands)
                     : context.ImageSampleDrefImplicitLod(resultType, sampledImage, coordinates,
                                                          depthReference, mask, operands);
    }
    // A lone comparison has no components to swizzle, so it skips the cast and the component
    // selection below.
    if (!isVector)
        return ReplicatedComparison(context, operation, result);
    // The operation's result is handed on as floats. Texels of an integer texture keep their bits
    // and are only retyped, so later integer uses can recover the exact values.
    if (declaration.ComponentType != AggregateType::FP32)
        result = context.Bitcast(context.TypeVector(floatType, 4), result);
    const AggregateType swizzledType = operation.GetVectorType(AggregateType::FP32);
    return {swizzledType, GetSwizzledResult(context, result, swizzledType, operation.Index)};
}

// A comparison gives one value; every component the operation asks for gets it, as the
// operation's result is a vector when it asks for more than one.
OperationResult Instructions::ReplicatedComparison(CodeGenContext &context, AstOperation &operation,
                                                   Vantor::Instruction *comparison)
{
    // The index is a component mask here, so its set bits give the number of copies: 0b0111 asks
    // for three and yields a vector of three equal values.
    const int components = std::popcount(static_cast<uint32_t>(operation.Index));
    if (components < 2)
        return {AggregateType::FP32, comparison};
    const AggregateType resultType = operation.GetVectorType(AggregateType::FP32);
    const std::vector<Vantor::Instruction *> values(components, comparison);
    return {resultType, context.CompositeConstruct(context.GetType(resultType), values)};
}

// The query works on the sampled image and not on the bare image, because the level depends on the
// sampler's settings as well as on the coordinates.
OperationResult Instructions::GenerateLod(CodeGenContext &context, AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    const SamplerDeclaration &declaration = context.Samplers.At(texture.GetTextureSetAndBinding());
    int cursor = 0;
    Vantor::Instruction *sampledImage =
        GenerateSampledImageLoad(context, texture, declaration, cursor);
    // The array layer has no influence on the level, and the host's query takes coordinates
    // without it, so only the dimensions are read.
    const int dims = SamplerTypeExtensions::Dimensions(texture.Type);
    Vantor::Instruction *coordinates =
        ReadVector(context, operation, cursor, AggregateType::FP32, dims);
    Vantor::Instruction *floatType = context.TypeFloat(32);
    // The host returns two values: the mipmap level that would be accessed, then the level of
    // detail relative to the base level. Here operation.Index is a component number, 0 or 1, and
    // not a mask as in sampling.
    Vantor::Instruction *lod =
        context.ImageQueryLod(context.TypeVector(floatType, 2), sampledImage, coordinates);
    const std::array<int32_t, 1> component = {operation.Index};
    return {AggregateType::FP32, context.CompositeExtract(floatType, lod, component)};
}

OperationResult Instructions::GenerateTextureQuerySamples(CodeGenContext &context,
                                                          AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    // The type is looked up in the context by set and binding, so the answer follows the texture
    // as it was declared and not the type carried by this operation.
    const SetBindingPair key = texture.GetTextureSetAndBinding();
    // Only multisample images can be asked for their sample count; every other texture has one
    // sample.
    if (!HasFlag(context.SamplerTypes.At(key), SamplerType::Multisample))
        return {AggregateType::S32, context.ConstantS32(1)};
    const SamplerDeclaration &declaration = context.Samplers.At(key);
    int cursor = 0;
    // Sample count queries take an image without a sampler. The shared loader is still used, as it
    // handles array indices and separate samplers, and the image is then taken out of its result.
    Vantor::Instruction *image = context.Image(
        declaration.ImageType, GenerateSampledImageLoad(context, texture, declaration, cursor));
    return {AggregateType::S32, context.ImageQuerySamples(context.TypeS32(), image)};
}

OperationResult Instructions::GenerateTextureQuerySize(CodeGenContext &context,
                                                       AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    const SetBindingPair key = texture.GetTextureSetAndBinding();
    const SamplerDeclaration &declaration = context.Samplers.At(key);
    // After the loader has consumed any array indices, cursor stands at the level whose size is
    // asked for. Only the query with a level, further down, reads that source.
    int cursor = 0;
    Vantor::Instruction *image = context.Image(
        declaration.ImageType, GenerateSampledImageLoad(context, texture, declaration, cursor));
    Vantor::Instruction *s32 = context.TypeS32();
    // Index 0 to 2 asks for one component of the size, while 3 asks for the number of levels and
    // returns before any size is queried.
    const SamplerType type = context.SamplerTypes.At(key);
    // A multisample texture has one level, which the host does not count.
    if (operation.Index == 3)
        return {AggregateType::S32, HasFlag(type, SamplerType::Multisample)
                                        ? context.ConstantS32(1)
                                        : context.ImageQueryLevels(s32, image)};

    // The mask strips flags such as Array and Multisample, leaving the bare kind to compare
    // against.
    const SamplerType kind = type & SamplerType::Mask;
    // A cube is addressed with three coordinates, but its size is only the width and height of a
    // face. An array adds its layer count as the last component, so a cube array and a 2D array
    // both give three.
    const int components =
        (kind == SamplerType::TextureCube ? 2 : SamplerTypeExtensions::Dimensions(type)) +
        (HasFlag(type, SamplerType::Array) ? 1 : 0);
    Vantor::Instruction *resultType = VectorOf(context, s32, components);
    // Multisample textures and buffers have no mipmap chain, and the host's query for them takes
    // no level. Every other kind must name the level whose size it wants.
    Vantor::Instruction *size;
    if (HasFlag(type, SamplerType::Multisample) || kind == SamplerType::TextureBuffer)
        size = context.ImageQuerySize(resultType, image);
    else
        size = context.ImageQuerySizeLod(resultType, image,
                                         Next(context, operation, cursor, AggregateType::S32));
    // A component past the texture's size (the depth of a 2D texture) has no size to extract;
    // such a texture is one texel deep.
    if (operation.Index >= components)
        return {AggregateType::S32, context.ConstantS32(1)};
    // With one component the query already returned a scalar, and a component can be extracted
    // only from a composite.
    if (components == 1)
        return {AggregateType::S32, size};
    // The test against components above guarantees that this index lies inside the size vector.
    const std::array<int32_t, 1> component = {operation.Index};
    return {AggregateType::S32, context.CompositeExtract(s32, size, component)};
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
