/*
 * Declares the SPIR-V variables through which generated code reaches a shader's resources,
 * memories, inputs, outputs, parameters and locals. Each group follows the same path: a definition
 * is turned into a type, a pointer type and a variable, the variable is decorated where the group
 * needs it, and it is then stored in a table of the shared CodeGenContext for later lookup.
 * Module-level variables come from one pass over the shader properties and the I/O definitions,
 * while parameters and locals are declared separately for one function at a time. Capabilities and
 * extensions that the chosen types need are added to the context along the way.
 */
#include "Corvane.Graphics.Shader/CodeGen/Spirv/Declarations.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/IoMap.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/InputTopology.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::AggregateTypeExtensions;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::StorageKind;
using StructuredIr::IoDefinition;
using Translation::PixelImap;
using Vantor::Decoration;
using Vantor::Instruction;
using Vantor::StorageClass;

namespace
{

// The dimension of the kind in the low byte of type; false for a kind outside Texture1D to
// TextureCube.
bool TryGetDim(SamplerType type, Vantor::Dim &dim)
{
    // The mask strips flags such as Array, Shadow and Multisample, so an arrayed shadow 2D texture
    // still resolves to Dim2D. Callers read those flags from the unmasked type and pass them to
    // TypeImage themselves.
    switch (type & SamplerType::Mask) {
    case SamplerType::Texture1D:
        dim = Vantor::Dim::Dim1D;
        return true;
    case SamplerType::TextureBuffer:
        dim = Vantor::Dim::Buffer;
        return true;
    case SamplerType::Texture2D:
        dim = Vantor::Dim::Dim2D;
        return true;
    case SamplerType::Texture3D:
        dim = Vantor::Dim::Dim3D;
        return true;
    case SamplerType::TextureCube:
        dim = Vantor::Dim::Cube;
        return true;
    default:
        return false;
    }
}

// The message names only the masked kind, so flags on the type don't show up in it. GetDim and
// DeclareSamplers share the text but throw different exception types.
std::string InvalidSamplerType(SamplerType type)
{
    return "Invalid sampler type \"" + SamplerTypeExtensions::Name(type & SamplerType::Mask) +
           "\".";
}

// Some definition is an array without a fixed length, which SPIR-V allows only with the
// descriptor indexing capability.
bool HasRuntimeArray(const std::vector<StructuredIr::TextureDefinition> &definitions)
{
    // The length 0 tested here is the one for which GetArrayPointerType makes a runtime array, so
    // the two must keep the same convention.
    for (const StructuredIr::TextureDefinition &definition : definitions)
        if (definition.ArrayLength == 0)
            return true;
    return false;
}

// Adds to needed the capabilities that declaring a texture (sampled) or image (storage) of
// type takes beyond the ones every module declares: one-dimensional, cube-array and
// multisample-array images.
void CollectImageCapabilities(SamplerType type, bool storage, std::set<Vantor::Capability> &needed)
{
    using Vantor::Capability;
    const SamplerType kind = type & SamplerType::Mask;
    if (kind == SamplerType::Texture1D)
        needed.insert(storage ? Capability::Image1D : Capability::Sampled1D);
    // Both conditions are needed: a plain cube adds nothing here. A sampled cube array adds
    // SampledCubeArray, and the same type as a storage image adds ImageCubeArray.
    if (kind == SamplerType::TextureCube && HasFlag(type, SamplerType::Array))
        needed.insert(storage ? Capability::ImageCubeArray : Capability::SampledCubeArray);
    if (storage && HasFlag(type, SamplerType::Multisample) && HasFlag(type, SamplerType::Array))
        needed.insert(Capability::ImageMSArray);
}

// Whether a storage image of format takes StorageImageExtendedFormats: every format but the
// few that shaders may always declare.
bool IsExtendedStorageFormat(Vantor::ImageFormat format)
{
    using Vantor::ImageFormat;
    // Unknown belongs to the formats that return false because it names no extended format.
    // DeclareImages deals with it on its own, through StorageImageWriteWithoutFormat.
    switch (format) {
    case ImageFormat::Unknown:
    case ImageFormat::Rgba32f:
    case ImageFormat::Rgba16f:
    case ImageFormat::R32f:
    case ImageFormat::Rgba8:
    case ImageFormat::Rgba8Snorm:
    case ImageFormat::Rgba32i:
    case ImageFormat::Rgba16i:
    case ImageFormat::Rgba8i:
    case ImageFormat::R32i:
    case ImageFormat::Rgba32ui:
    case ImageFormat::Rgba16ui:
    case ImageFormat::Rgba8ui:
    case ImageFormat::R32ui:
        return false;
    // A format that isn't listed above counts as extended, so a new entry in GetImageFormat's
    // table gets the capability unless it is added to the cases here.
    default:
        return true;
    }
}

void AddCapabilities(CodeGenContext &context, const std::set<Vantor::Capability> &capabilities)
{
    for (Vantor::Capability capability : capabilities)
        context.AddCapability(capability);
}

// Rounds value up to a multiple of alignment by integer division; alignment must not be 0. With
// alignment 16, a value of 12 gives (12 + 15) / 16 * 16 = 16 and 20 gives 32, while an exact
// multiple stays as it is.
uint32_t RoundUp(uint32_t value, uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

// Declares everything that lives at module level. Constant and storage buffers share one routine,
// as do local and shared memories, with the flag, table or storage class telling them apart.
// Parameters and locals are left to DeclareParameters and DeclareLocals, which take a single
// function.
void Declarations::DeclareAll(CodeGenContext &context,
                              const StructuredIr::StructuredProgramInfo &program)
{
    const StructuredIr::ShaderProperties &properties = context.Properties;
    DeclareBuffers(context, properties.ConstantBuffers(), false);
    DeclareBuffers(context, properties.StorageBuffers(), true);
    // Private memory belongs to one invocation, while Workgroup memory is shared by the
    // invocations of a workgroup. Swapping the two classes would still declare variables but
    // change who sees the writes.
    DeclareMemories(context, properties.LocalMemories(), context.LocalMemories,
                    StorageClass::Private);
    DeclareMemories(context, properties.SharedMemories(), context.SharedMemories,
                    StorageClass::Workgroup);
    DeclareSamplers(context, properties.Textures());
    DeclareImages(context, properties.Images());
    // One runtime array among the textures or images is enough, and the check covers both lists so
    // that the extension and capability are requested from a single place. Buffers play no part in
    // it.
    if (HasRuntimeArray(properties.Textures()) || HasRuntimeArray(properties.Images())) {
        context.AddExtension("SPV_EXT_descriptor_indexing");
        context.AddCapability(Vantor::Capability::RuntimeDescriptorArray);
    }
    DeclareInputsAndOutputs(context, program);
}

// Declares one pointer parameter for each argument, in index order. SPIR-V matches
// OpFunctionParameter instructions to the function type by position, so this order has to agree
// with the one used to build the function's type.
void Declarations::DeclareParameters(CodeGenContext &context,
                                     const StructuredIr::StructuredFunction &function)
{
    // In and out arguments share one numbering, so the index reaches across both lists. With two
    // in arguments and one out argument it runs from 0 to 2, and the table uses these same
    // indices.
    const int count =
        static_cast<int>(function.InArguments().size() + function.OutArguments().size());
    for (int index = 0; index < count; ++index) {
        Instruction *type = context.TypePointer(StorageClass::Function,
                                                context.GetType(function.GetArgumentType(index)));
        context.Arguments.Add(index, context.FunctionParameter(type));
    }
}

// Gives each entry of function.Locals its own variable in Function storage and files it under its
// operand. Only the pointer types are shared between locals of equal type.
void Declarations::DeclareLocals(CodeGenContext &context,
                                 const StructuredIr::StructuredFunction &function)
{
    // A function has thousands of locals of a few types: each pointer type is declared once
    // and then taken from here, rather than made and looked up in the module again.
    std::vector<std::pair<AggregateType, Instruction *>> pointerTypes;
    for (const StructuredIr::AstOperand *local : function.Locals) {
        // A linear search is enough because the list holds one entry per distinct type, not one
        // per local.
        const auto known =
            std::find_if(pointerTypes.begin(), pointerTypes.end(),
                         [local](const auto &entry) { return entry.first == local->VarType; });
        Instruction *type = known != pointerTypes.end() ? known->second : nullptr;
        if (type == nullptr) {
            type = context.TypePointer(StorageClass::Function, context.GetType(local->VarType));
            pointerTypes.emplace_back(local->VarType, type);
        }
        // The variable is handed over with AddLocalVariable rather than AddGlobalVariable, since
        // SPIR-V wants Function storage variables inside a function, at the start of its first
        // block.
        Instruction *variable = context.Variable(type, StorageClass::Function);
        context.AddLocalVariable(variable);
        context.Locals.Add(local, variable);
    }
}

// Lays out each buffer as a struct with explicit member offsets and binds it in the Uniform
// storage class. Offsets are accumulated by hand: each field's size is rounded up to the layout's
// alignment, and that rounded size also serves as the stride of an array field.
void Declarations::DeclareBuffers(CodeGenContext &context,
                                  const std::vector<StructuredIr::BufferDefinition> &definitions,
                                  bool isStorage)
{
    // Buffers of the same field types share their types, which are decorated once.
    std::unordered_set<Instruction *, Vantor::InstructionHash, Vantor::InstructionEqual> decorated;
    for (const StructuredIr::BufferDefinition &definition : definitions) {
        // Std140 pads each field or array element to a multiple of 16 bytes, and any other layout
        // to a multiple of 4. A 4-byte element therefore has stride 16 under Std140 and stride 4
        // otherwise.
        const uint32_t alignment = definition.Layout == StructuredIr::BufferLayout::Std140 ? 16 : 4;
        std::vector<Instruction *> fieldTypes;
        std::vector<uint32_t> offsets;
        uint32_t offset = 0;
        for (const StructuredIr::StructureField &field : definition.Type.Fields) {
            const uint32_t size =
                RoundUp(AggregateTypeExtensions::GetSizeInBytes(field.Type), alignment);
            Instruction *type = context.GetType(field.Type, field.ArrayLength);
            fieldTypes.push_back(type);
            // The offset is recorded before it is advanced, so it is where this field starts. The
            // vectors fieldTypes and offsets stay parallel, and their common index is the struct's
            // member index.
            offsets.push_back(offset);
            if ((field.Type & AggregateType::Array) != AggregateType::Invalid) {
                // The insert succeeds only the first time an equal type is met, which keeps
                // ArrayStride from being applied twice to one type; SPIR-V doesn't allow the same
                // decoration to be repeated on a target.
                if (decorated.insert(type).second)
                    Decorate(context, type, Decoration::ArrayStride, static_cast<int32_t>(size));
                // An array advances by its whole extent: three 4-byte elements under Std140 take
                // 16 * 3 = 48 bytes, so the next field starts 48 bytes later. A length of 0 adds
                // nothing, so such a field has to come last or its successor would share its
                // offset.
                offset += size * field.ArrayLength;
            } else {
                offset += size;
            }
        }
        Instruction *blockType = context.TypeStruct(fieldTypes);
        // Buffers with equal field types arrive here with an equal struct type, so the block and
        // offset decorations are written for the first of them only.
        if (decorated.insert(blockType).second) {
            // Both kinds use the Uniform storage class, so this decoration alone tells them apart:
            // BufferBlock marks a storage buffer and Block a uniform buffer.
            context.Decorate(blockType, isStorage ? Decoration::BufferBlock : Decoration::Block);
            for (size_t member = 0; member < offsets.size(); ++member)
                context.MemberDecorate(blockType, static_cast<int32_t>(member), Decoration::Offset,
                                       context.Literal(static_cast<int32_t>(offsets[member])));
        }
        Instruction *pointerType = context.TypePointer(StorageClass::Uniform, blockType);
        Instruction *variable = context.Variable(pointerType, StorageClass::Uniform);
        context.Name(variable, definition.Name);
        Decorate(context, variable, Decoration::DescriptorSet,
                 DescriptorSet(context, definition.Set));
        Decorate(context, variable, Decoration::Binding, definition.Binding);
        // The tables for buffers are keyed by the binding alone, unlike those for textures and
        // images, which also include the set.
        context.AddGlobalVariable(variable);
        (isStorage ? context.StorageBuffers : context.ConstantBuffers)
            .Add(definition.Binding, variable);
    }
}

// Declares each memory as a module-level variable of the given storage class. A memory's key in
// the table is its position in the definitions, so code that refers to a memory by id relies on
// that order.
void Declarations::DeclareMemories(CodeGenContext &context,
                                   const std::vector<StructuredIr::MemoryDefinition> &definitions,
                                   Table &table, StorageClass storageClass)
{
    for (size_t id = 0; id < definitions.size(); ++id) {
        const StructuredIr::MemoryDefinition &definition = definitions[id];
        Instruction *type = context.GetType(definition.Type, definition.ArrayLength);
        Instruction *variable =
            context.Variable(context.TypePointer(storageClass, type), storageClass);
        context.AddGlobalVariable(variable);
        table.Add(static_cast<int32_t>(id), variable);
    }
}

// Picks the component type a texture or image is declared with. A format flag overrides the
// default, and the unsigned flag is tested first, so it wins if both are set.
AggregateType Declarations::GetBoundComponentType(TextureUsageFlags flags,
                                                  AggregateType defaultType)
{
    if (HasFlag(flags, TextureUsageFlags::UintFormat))
        return AggregateType::U32;
    if (HasFlag(flags, TextureUsageFlags::SintFormat))
        return AggregateType::S32;
    return defaultType;
}

// The throwing form of TryGetDim: it either returns a valid dimension or raises ArgumentException,
// so dim is never read unset.
Vantor::Dim Declarations::GetDim(SamplerType type)
{
    Vantor::Dim dim;
    if (!TryGetDim(type, dim))
        throw ArgumentException(InvalidSamplerType(type));
    return dim;
}

// Declares sampled textures, and bare samplers for definitions of type None. The recorded
// declaration keeps the image type and the sampled image type side by side, so that later code can
// use either whatever the variable itself holds.
void Declarations::DeclareSamplers(CodeGenContext &context,
                                   const std::vector<StructuredIr::TextureDefinition> &definitions)
{
    // Capabilities are collected in a set and added after the loop, so ten 1D textures ask for
    // Sampled1D once. If a definition throws, none of those collected have been added.
    std::set<Vantor::Capability> capabilities;
    for (const StructuredIr::TextureDefinition &definition : definitions) {
        CollectImageCapabilities(definition.Type, false, capabilities);
        const AggregateType componentType =
            GetBoundComponentType(definition.Flags, AggregateType::FP32);
        Instruction *imageType;
        Instruction *sampledImageType;
        Instruction *elementType;
        // A definition of type None has no image, so all three types are the sampler type. This
        // test has to come before the dimension lookup, which is only meant for image kinds.
        if (definition.Type == SamplerType::None) {
            imageType = sampledImageType = elementType = context.TypeSampler();
        } else {
            Vantor::Dim dim;
            if (!TryGetDim(definition.Type, dim))
                throw InvalidOperationException(InvalidSamplerType(definition.Type));
            // The argument 1 says the image is used together with a sampler, where DeclareImages
            // passes 2 for storage use. The format is Unknown because a sampled image doesn't need
            // one in its type.
            imageType = context.TypeImage(context.GetType(componentType), dim,
                                          HasFlag(definition.Type, SamplerType::Shadow),
                                          HasFlag(definition.Type, SamplerType::Array),
                                          HasFlag(definition.Type, SamplerType::Multisample), 1,
                                          Vantor::ImageFormat::Unknown);
            sampledImageType = context.TypeSampledImage(imageType);
            // A separate texture holds only the image, to be combined with a sampler where it is
            // used; otherwise the variable holds the combined type.
            elementType = definition.Separate ? imageType : sampledImageType;
        }
        // This points to a single element, while the variable's own type may point to an array of
        // them. The element pointer is what an access chain into the array yields, so both are
        // needed.
        Instruction *pointerType = context.TypePointer(StorageClass::UniformConstant, elementType);
        Instruction *variable =
            context.Variable(GetArrayPointerType(context, elementType, definition.ArrayLength),
                             StorageClass::UniformConstant);
        const SetBindingPair key{definition.Set, definition.Binding};
        // The last value says whether the variable must be indexed. It is true for a fixed array
        // such as length 4 and for a runtime array of length 0, and false for length 1, matching
        // the types GetArrayPointerType makes.
        context.Samplers.Add(key,
                             SamplerDeclaration{imageType, sampledImageType, pointerType, variable,
                                                componentType, definition.ArrayLength != 1});
        context.SamplerTypes.Add(key, definition.Type);
        context.Name(variable, definition.Name);
        Decorate(context, variable, Decoration::DescriptorSet,
                 DescriptorSet(context, definition.Set));
        Decorate(context, variable, Decoration::Binding, definition.Binding);
        context.AddGlobalVariable(variable);
    }
    AddCapabilities(context, capabilities);
}

// Declares storage images. In contrast to DeclareSamplers, there is no case for type None, and an
// invalid kind surfaces as GetDim's ArgumentException.
void Declarations::DeclareImages(CodeGenContext &context,
                                 const std::vector<StructuredIr::TextureDefinition> &definitions)
{
    std::set<Vantor::Capability> capabilities;
    for (const StructuredIr::TextureDefinition &definition : definitions) {
        CollectImageCapabilities(definition.Type, true, capabilities);
        const Vantor::Dim dim = GetDim(definition.Type);
        // The format supplies the component type unless a flag on the definition overrides it, for
        // instance when an image is accessed as unsigned integers.
        const AggregateType componentType = GetBoundComponentType(
            definition.Flags, TextureFormatExtensions::GetComponentType(definition.Format));
        const Vantor::ImageFormat format = GetImageFormat(definition.Format);
        if (IsExtendedStorageFormat(format))
            capabilities.insert(Vantor::Capability::StorageImageExtendedFormats);
        Instruction *imageType = context.TypeImage(
            context.GetType(componentType), dim, HasFlag(definition.Type, SamplerType::Shadow),
            HasFlag(definition.Type, SamplerType::Array),
            HasFlag(definition.Type, SamplerType::Multisample), 2, format);
        Instruction *pointerType = context.TypePointer(StorageClass::UniformConstant, imageType);
        Instruction *variable =
            context.Variable(GetArrayPointerType(context, imageType, definition.ArrayLength),
                             StorageClass::UniformConstant);
        // The final value records that the format is unknown, so users of the table can tell
        // without going back to the definition.
        context.Images.Add({definition.Set, definition.Binding},
                           ImageDeclaration{imageType, pointerType, variable, componentType,
                                            definition.ArrayLength != 1,
                                            definition.Format == TextureFormat::Unknown});
        context.Name(variable, definition.Name);
        Decorate(context, variable, Decoration::DescriptorSet,
                 DescriptorSet(context, definition.Set));
        Decorate(context, variable, Decoration::Binding, definition.Binding);
        if (HasFlag(definition.Flags, TextureUsageFlags::ImageCoherent))
            context.Decorate(variable, Decoration::Coherent);
        context.AddGlobalVariable(variable);
        // SPIR-V requires this capability for writes to an image whose type has no format. An
        // image with a known format, or one without the ImageStore flag, doesn't ask for it here.
        if (definition.Format == TextureFormat::Unknown &&
            HasFlag(definition.Flags, TextureUsageFlags::ImageStore))
            capabilities.insert(Vantor::Capability::StorageImageWriteWithoutFormat);
    }
    AddCapabilities(context, capabilities);
}

// Converts by using the format's numeric value as an index into a table of 40 entries. The table
// must follow the order of the enumeration exactly, because a misplaced entry would silently give
// wrong formats.
Vantor::ImageFormat Declarations::GetImageFormat(TextureFormat format)
{
    using Vantor::ImageFormat;
    // Indexed by the texture format, Unknown to R11G11B10Float.
    static constexpr std::array<ImageFormat, 40> Formats = {
        ImageFormat::Unknown,      ImageFormat::R8,          ImageFormat::R8Snorm,
        ImageFormat::R8ui,         ImageFormat::R8i,         ImageFormat::R16f,
        ImageFormat::R16,          ImageFormat::R16Snorm,    ImageFormat::R16ui,
        ImageFormat::R16i,         ImageFormat::R32f,        ImageFormat::R32ui,
        ImageFormat::R32i,         ImageFormat::Rg8,         ImageFormat::Rg8Snorm,
        ImageFormat::Rg8ui,        ImageFormat::Rg8i,        ImageFormat::Rg16f,
        ImageFormat::Rg16,         ImageFormat::Rg16Snorm,   ImageFormat::Rg16ui,
        ImageFormat::Rg16i,        ImageFormat::Rg32f,       ImageFormat::Rg32ui,
        ImageFormat::Rg32i,        ImageFormat::Rgba8,       ImageFormat::Rgba8Snorm,
        ImageFormat::Rgba8ui,      ImageFormat::Rgba8i,      ImageFormat::Rgba16f,
        ImageFormat::Rgba16,       ImageFormat::Rgba16Snorm, ImageFormat::Rgba16ui,
        ImageFormat::Rgba16i,      ImageFormat::Rgba32f,     ImageFormat::Rgba32ui,
        ImageFormat::Rgba32i,      ImageFormat::Rgb10A2,     ImageFormat::Rgb10a2ui,
        ImageFormat::R11fG11fB10f,
    };
    // The unsigned cast lets one comparison reject both ends of the range: a negative value
    // becomes a huge index and throws just like 40 does.
    const auto index = static_cast<uint32_t>(format);
    if (index >= Formats.size())
        throw ArgumentException("Invalid texture format \"" +
                                TextureFormatExtensions::Name(format) + "\".");
    return Formats[index];
}

// Works out the direction, patch scope and interpolation of each I/O definition and passes them to
// DeclareInputOrOutput. The per-vertex block is then declared once, whether or not any definition
// refers to it.
void Declarations::DeclareInputsAndOutputs(CodeGenContext &context,
                                           const StructuredIr::StructuredProgramInfo &program)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    const bool isFragment = definitions.Stage() == ShaderStage::Fragment;
    // The largest int acts as "no color output found" and makes the first real location smaller.
    // It keeps this value when dual source blending is off, since only the blending path reads the
    // result.
    int firstColorLocation = 0x7FFFFFFF;
    if (isFragment && definitions.GraphicsState().DualSourceBlend)
        for (const IoDefinition &definition : program.IoDefinitions)
            if (definition.IoVariable == IoVariable::FragmentOutputColor &&
                definition.Location < firstColorLocation)
                firstColorLocation = definition.Location;

    for (const IoDefinition &definition : program.IoDefinitions) {
        PixelImap interpolationMode = PixelImap::Unused;
        // Outside the fragment stage these three variables are skipped because
        // DeclarePerVertexBlock declares them as members of one struct; separate variables would
        // declare the same built-ins twice. A fragment shader has no such block, so there they go
        // through as ordinary variables.
        if (!isFragment) {
            if (definition.IoVariable == IoVariable::ClipDistance ||
                definition.IoVariable == IoVariable::PointSize ||
                definition.IoVariable == IoVariable::Position)
                continue; // members of the per-vertex blocks
        } else if (definition.IoVariable == IoVariable::UserDefined) {
            interpolationMode = definitions.ImapTypes().at(definition.Location).GetFirstUsedType();
        } else {
            // Integers can't be interpolated, so integer built-ins are treated as constant and end
            // up decorated Flat when they are inputs.
            const AggregateType type = IoMap::GetSpirvBuiltIn(definition.IoVariable).second;
            if (type == AggregateType::S32 || type == AggregateType::U32)
                interpolationMode = PixelImap::Constant;
        }
        const bool isOutput = definition.StorageKind == StorageKind::Output ||
                              definition.StorageKind == StorageKind::OutputPerPatch;
        const bool isPerPatch = definition.StorageKind == StorageKind::InputPerPatch ||
                                definition.StorageKind == StorageKind::OutputPerPatch;
        DeclareInputOrOutput(context, definition, isOutput, isPerPatch, interpolationMode,
                             firstColorLocation);
    }
    DeclarePerVertexBlock(context);
}

// Declares one variable in three steps: choose its type, wrap that type in arrays where the stage
// needs a vertex dimension, then decorate it and file it in the table for its direction and scope.
// The type must be final before the variable is made, since the pointer type is built from it.
void Declarations::DeclareInputOrOutput(CodeGenContext &context, const IoDefinition &definition,
                                        bool isOutput, bool isPerPatch, PixelImap interpolationMode,
                                        int firstColorLocation)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    const ShaderStage stage = definitions.Stage();
    const IoVariable ioVariable = definition.IoVariable;
    const StorageClass storageClass = isOutput ? StorageClass::Output : StorageClass::Input;

    bool isBuiltIn = false;
    Vantor::BuiltIn builtIn{};
    AggregateType type;
    if (ioVariable == IoVariable::UserDefined) {
        type = definitions.GetUserDefinedType(definition.Location, isOutput);
    } else if (ioVariable == IoVariable::FragmentOutputColor) {
        type = definitions.GetFragmentOutputColorType(definition.Location);
    } else {
        // The value of builtIn means something only on this path, and isBuiltIn records that. A
        // variable without a known built-in comes back as Invalid and stops the translation
        // instead of getting an arbitrary decoration.
        std::tie(builtIn, type) = IoMap::GetSpirvBuiltIn(ioVariable);
        if (type == AggregateType::Invalid)
            throw InvalidOperationException("Unknown variable " + MemberNames::Of(ioVariable) +
                                            ".");
        isBuiltIn = true;
    }

    // Attributes captured by transform feedback are declared split as the capture splits them;
    // attributes indexed by a register stay one array of vectors, and patches are not captured.
    bool isComponentSplit = false;
    if (ioVariable == IoVariable::UserDefined && !isPerPatch &&
        definitions.HasPerLocationInputOrOutput(ioVariable, isOutput) &&
        definitions.HasTransformFeedbackOutputs(isOutput)) {
        const int components = definitions.GetTransformFeedbackOutputComponents(
            definition.Location, definition.Component);
        const AggregateType elementType = type & AggregateType::ElementTypeMask;
        // Only a scalar piece gets a Component decoration further down. With 3 components the type
        // becomes the element type combined with (3 - 1) << 8 = 0x200, a vector of three; with 1
        // it is the bare element type.
        isComponentSplit = components == 1;
        type = components >= 2 && components <= 4
                   ? elementType | static_cast<AggregateType>((components - 1) << 8)
                   : elementType;
    }

    Instruction *spirvType = context.GetType(type, IoMap::GetSpirvBuiltInArrayLength(ioVariable));
    bool passthrough = false;
    // The vertex array is wrapped around the type after any array length of the built-in itself,
    // so the vertex index is the outermost one. The patch check comes first because a patch has
    // one value for all its vertices.
    if (!isPerPatch && IoMap::IsPerVertex(ioVariable, stage, isOutput)) {
        spirvType = context.TypeArray(
            spirvType,
            context.Constant(context.TypeU32(),
                             context.Literal(static_cast<int32_t>(PerVertexInputCount(context)))));
        passthrough = definitions.GpPassthrough() &&
                      context.HostCapabilities.SupportsGeometryShaderPassthrough;
    }
    // Tessellation control outputs have one element per output vertex, and
    // ThreadsPerInputPrimitive gives that count. Patch outputs are shared by those invocations and
    // stay without this dimension.
    if (stage == ShaderStage::TessellationControl && isOutput && !isPerPatch)
        spirvType = context.TypeArray(
            spirvType,
            context.Constant(context.TypeU32(), context.Literal(static_cast<int32_t>(
                                                    definitions.ThreadsPerInputPrimitive()))));

    Instruction *variable =
        context.Variable(context.TypePointer(storageClass, spirvType), storageClass);

    if (passthrough)
        context.Decorate(variable, Decoration::PassthroughNV);
    if (isBuiltIn) {
        if (isPerPatch)
            context.Decorate(variable, Decoration::Patch);
        if (ioVariable == IoVariable::Position)
            context.Decorate(variable, Decoration::Invariant);
        Decorate(context, variable, Decoration::BuiltIn, static_cast<int32_t>(builtIn));
    } else if (isPerPatch) {
        context.Decorate(variable, Decoration::Patch);
        if (ioVariable == IoVariable::UserDefined)
            Decorate(context, variable, Decoration::Location,
                     context.AttributeUsage.GetPerPatchAttributeLocation(definition.Location));
    } else if (ioVariable == IoVariable::UserDefined) {
        Decorate(context, variable, Decoration::Location, definition.Location);
        if (isComponentSplit)
            Decorate(context, variable, Decoration::Component, definition.Component);
        // Each bit of PassthroughAttributes stands for one location, and the shift is evaluated
        // before the mask. A value of 0x20 shifted right by 5 gives 1, so location 5 is passed
        // through and location 4 is not.
        if (!isOutput &&
            (context.AttributeUsage.PassthroughAttributes >> definition.Location & 1) &&
            context.HostCapabilities.SupportsGeometryShaderPassthrough)
            context.Decorate(variable, Decoration::PassthroughNV);
    } else if (ioVariable == IoVariable::FragmentOutputColor) {
        const uint32_t index =
            static_cast<uint32_t>(definition.Location) - static_cast<uint32_t>(firstColorLocation);
        // Dual source blending puts two outputs on one location and tells them apart by Index.
        // With a first location of 0, locations 0 and 1 both become Location 0, with Index 0 and
        // 1, while location 3 has index 3 and keeps its own. When blending is off, the
        // subtraction's result is never looked at.
        if (stage == ShaderStage::Fragment && definitions.GraphicsState().DualSourceBlend &&
            index < 2) {
            Decorate(context, variable, Decoration::Location, firstColorLocation);
            Decorate(context, variable, Decoration::Index, static_cast<int32_t>(index));
        } else {
            Decorate(context, variable, Decoration::Location, definition.Location);
        }
    }

    if (isOutput) {
        // The lookup uses the exact component, so each split scalar finds its own buffer, stride
        // and offset. An output that isn't captured gets null and no capture decorations.
        if (const Translation::TransformFeedbackOutput *feedback = FindTransformFeedback(
                context, ioVariable, definition.Location, definition.Component)) {
            Decorate(context, variable, Decoration::XfbBuffer, feedback->Buffer);
            Decorate(context, variable, Decoration::XfbStride, feedback->Stride);
            Decorate(context, variable, Decoration::Offset, feedback->Offset);
        }
    } else if (interpolationMode == PixelImap::Constant) {
        // Interpolation applies to inputs only, as outputs take the branch above. Other modes need
        // no decoration, because perspective-correct interpolation is SPIR-V's default.
        context.Decorate(variable, Decoration::Flat);
    } else if (interpolationMode == PixelImap::ScreenLinear) {
        context.Decorate(variable, Decoration::NoPerspective);
    }

    context.AddGlobalVariable(variable);
    CodeGenContext::IoTable &table = isOutput
                                         ? (isPerPatch ? context.OutputsPerPatch : context.Outputs)
                                         : (isPerPatch ? context.InputsPerPatch : context.Inputs);
    // The full definition is the key, so lookups must use the same storage kind, variable,
    // location and component. The four tables keep per-patch variables apart from per-vertex ones.
    table.Add(definition, variable);
}

// Builds the struct behind both the input and the output per-vertex block. The member order is a
// contract: 0 is position, 1 point size, 2 clip distances and 3 cull distances, and the names, the
// built-ins and the decorations added by DeclarePerVertexBlock all address members by these
// numbers.
Instruction *Declarations::CreatePerVertexStructType(CodeGenContext &context)
{
    Instruction *floatType = context.TypeFloat(32);
    // The distance arrays have fixed lengths, 8 for clip and 1 for cull, regardless of how many
    // the shader writes.
    const std::array<Instruction *, 4> members = {
        context.TypeVector(floatType, 4),
        floatType,
        context.TypeArray(floatType, context.Constant(context.TypeU32(), context.Literal(8))),
        context.TypeArray(floatType, context.Constant(context.TypeU32(), context.Literal(1))),
    };
    Instruction *type = context.TypeStruct(members, true);
    context.Name(type, "gl_PerVertex");
    context.MemberName(type, 0, "gl_Position");
    context.MemberName(type, 1, "gl_PointSize");
    context.MemberName(type, 2, "gl_ClipDistance");
    context.MemberName(type, 3, "gl_CullDistance");
    context.Decorate(type, Decoration::Block);
    context.MemberDecorate(type, 0, Decoration::Invariant);
    // Entry n is the built-in of member n, so this list has to be reordered along with the members
    // above.
    const std::array<Vantor::BuiltIn, 4> builtIns = {
        Vantor::BuiltIn::Position, Vantor::BuiltIn::PointSize, Vantor::BuiltIn::ClipDistance,
        Vantor::BuiltIn::CullDistance};
    for (int32_t member = 0; member < 4; ++member)
        context.MemberDecorate(type, member, Decoration::BuiltIn,
                               context.Literal(builtIns[member]));
    return type;
}

// Declares the input block, where the stage has one, and the output block. Each is filed under the
// Position key with location and component 0, so that one entry stands for the whole block,
// including the point size and clip distances that DeclareInputsAndOutputs skipped.
void Declarations::DeclarePerVertexBlock(CodeGenContext &context)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    const ShaderStage stage = definitions.Stage();
    // This range test depends on the order of the ShaderStage enumeration, with the tessellation
    // stages lying between Vertex and Geometry. Stages outside the range have no per-vertex block.
    if (stage < ShaderStage::Vertex || stage > ShaderStage::Geometry)
        return;

    // A vertex shader has no preceding stage to receive vertices from, so it gets only the output
    // block. The others see an array with one struct per input vertex.
    if (stage != ShaderStage::Vertex) {
        Instruction *inputStruct = CreatePerVertexStructType(context);
        Instruction *type = context.TypeArray(
            inputStruct,
            context.Constant(context.TypeU32(),
                             context.Literal(static_cast<int32_t>(PerVertexInputCount(context)))));
        Instruction *variable =
            context.Variable(context.TypePointer(StorageClass::Input, type), StorageClass::Input);
        context.Name(variable, "gl_in");
        context.AddGlobalVariable(variable);
        context.Inputs.Add({StorageKind::Input, IoVariable::Position, 0, 0}, variable);
        // Passthrough is set on each member of the input struct and needs both a passthrough
        // shader and host support. DeclareInputOrOutput applies the same condition to separate
        // per-vertex inputs.
        if (stage == ShaderStage::Geometry && definitions.GpPassthrough() &&
            context.HostCapabilities.SupportsGeometryShaderPassthrough)
            for (int32_t member = 0; member < 4; ++member)
                context.MemberDecorate(inputStruct, member, Decoration::PassthroughNV);
    }

    // The output has its own struct because its members take transform feedback decorations,
    // whereas those of the input may take PassthroughNV.
    Instruction *outputStruct = CreatePerVertexStructType(context);
    // The position in this list doubles as the member index, so it must follow the struct's order.
    // Cull distance, member 3, is left out and so never receives capture decorations.
    const std::array<IoVariable, 3> captured = {IoVariable::Position, IoVariable::PointSize,
                                                IoVariable::ClipDistance};
    for (int32_t member = 0; member < 3; ++member)
        if (const Translation::TransformFeedbackOutput *feedback =
                FindTransformFeedback(context, captured[member], 0, 0)) {
            context.MemberDecorate(outputStruct, member, Decoration::XfbBuffer,
                                   context.Literal(static_cast<int32_t>(feedback->Buffer)));
            context.MemberDecorate(outputStruct, member, Decoration::XfbStride,
                                   context.Literal(static_cast<int32_t>(feedback->Stride)));
            context.MemberDecorate(outputStruct, member, Decoration::Offset,
                                   context.Literal(static_cast<int32_t>(feedback->Offset)));
        }
    Instruction *type = outputStruct;
    // Only tessellation control writes an array of output vertices, sized like its other
    // per-vertex outputs; in the remaining stages the block is a single struct.
    if (stage == ShaderStage::TessellationControl)
        type = context.TypeArray(
            outputStruct,
            context.Constant(context.TypeU32(), context.Literal(static_cast<int32_t>(
                                                    definitions.ThreadsPerInputPrimitive()))));
    Instruction *variable =
        context.Variable(context.TypePointer(StorageClass::Output, type), StorageClass::Output);
    context.AddGlobalVariable(variable);
    context.Outputs.Add({StorageKind::Output, IoVariable::Position, 0, 0}, variable);
}

// Length 1 means a plain variable rather than an array of one, 0 means a runtime array, and any
// other value a fixed array, so 4 gives a pointer to an array of four. The "is indexed" flags in
// the sampler and image tables depend on this same split.
Instruction *Declarations::GetArrayPointerType(CodeGenContext &context, Instruction *elementType,
                                               int arrayLength)
{
    Instruction *type = elementType;
    if (arrayLength == 0)
        type = context.TypeRuntimeArray(elementType);
    else if (arrayLength != 1)
        type = context.TypeArray(
            elementType, context.Constant(context.TypeU32(),
                                          context.Literal(static_cast<int32_t>(arrayLength))));
    return context.TypePointer(StorageClass::UniformConstant, type);
}

// Returns null both when transform feedback is off and when this particular output isn't captured,
// so callers need a single check. The pointer refers to an entry inside the table; callers read it
// at once and don't keep it.
const Translation::TransformFeedbackOutput *
Declarations::FindTransformFeedback(const CodeGenContext &context, IoVariable variable,
                                    int location, int component)
{
    if (!context.Definitions.HasTransformFeedbackOutputs())
        return nullptr;
    const auto &table = context.Definitions.TransformFeedbackDefinitions();
    const auto entry = table.find({variable, location, component});
    return entry == table.end() ? nullptr : &entry->second;
}

// Sizes the vertex dimension of input arrays, both for separate inputs and for gl_in, which keeps
// the two consistent. A geometry shader's count follows from its input primitive, for example 3
// for triangles, while other stages use a fixed 32.
int Declarations::PerVertexInputCount(const CodeGenContext &context)
{
    if (context.Definitions.Stage() == ShaderStage::Geometry)
        return InputTopologyExtensions::InputVertexCount(context.Definitions.InputTopology());
    return 32;
}

// Only Vulkan keeps the set number; any other target is decorated with set 0. This changes the
// decoration alone, as the sampler and image tables are still keyed by the definition's own set.
int32_t Declarations::DescriptorSet(const CodeGenContext &context, int32_t set)
{
    return context.TargetApi == Translation::TargetGraphicsApi::Vulkan ? set : 0;
}

// Wraps a single integer operand as a literal before decorating. Decorations without an operand,
// such as Flat or Patch, call the context directly.
void Declarations::Decorate(CodeGenContext &context, Instruction *target, Decoration decoration,
                            int32_t value)
{
    context.Decorate(target, decoration, context.Literal(value));
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
