// The generators of the Instructions table that touch memory, inputs and outputs, textures and
// images, atomics, subgroup operations, barriers and fragment-shader interlock.
#include <stdint.h>

#include <array>
#include <bit>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/Instructions.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/IoMap.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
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
using Vantor::ImageOperandsMask;
using Vantor::Module;

namespace
{

// Scopes and memory semantics.
constexpr uint32_t ScopeDevice = 1;
constexpr uint32_t ScopeWorkgroup = 2;
constexpr uint32_t ScopeSubgroup = 3;
constexpr uint32_t ScopeInvocation = 4;
// AcquireRelease and WorkgroupMemory.
constexpr uint32_t BarrierSemantics = 0x108;
// AcquireRelease with uniform, workgroup, atomic-counter and image memory.
constexpr uint32_t MemoryBarrierSemantics = 0xD48;
// The float nearest to 1 / 65535, which scales a 16-bit depth reference back.
constexpr uint32_t InverseUnorm16Bits = 0x37800080;

Vantor::Instruction *ConstantU32(CodeGenContext &context, uint32_t value)
{
    return context.Constant(context.TypeU32(), context.Literal(value));
}

Vantor::Instruction *ConstantFloat(CodeGenContext &context, float value)
{
    return context.Constant(context.TypeFloat(32), context.Literal(value));
}

bool HasFlag(TextureFlags flags, TextureFlags flag)
{
    return (flags & flag) != TextureFlags::None;
}

bool HasFlag(SamplerType type, SamplerType flag)
{
    return (type & flag) != SamplerType::None;
}

// The scalar element type of type: the vector and array bits cleared.
AggregateType ElementType(AggregateType type)
{
    return type & AggregateType::ElementTypeMask;
}

// The constant operand at index, or null when that source is something else.
StructuredIr::AstOperand *ConstantSource(const AstOperation &operation, int index)
{
    StructuredIr::AstOperand *operand = operation.GetSource(index)->AsOperand();
    return operand != nullptr && operand->Type == OperandType::Constant ? operand : nullptr;
}

[[noreturn]] void ThrowNotConstant(const AstOperation &operation, const char *position)
{
    throw InvalidOperationException(
        std::string(position) + " input of " + MemberNames::Of(operation.Inst & Instruction::Mask) +
        " with " + MemberNames::Of(operation.StorageKind) + " storage must be a constant operand.");
}

int32_t ConstantValue(const AstOperation &operation, int index, const char *position)
{
    StructuredIr::AstOperand *operand = ConstantSource(operation, index);
    if (operand == nullptr)
        ThrowNotConstant(operation, position);
    return operand->Value;
}

// The variables ClipDistance, PointSize and Position are members of the per-vertex blocks in
// the stages that declare those blocks.
bool IsPerVertexMember(IoVariable variable, ShaderStage stage)
{
    if (stage < ShaderStage::Vertex || stage > ShaderStage::Geometry)
        return false;
    return variable == IoVariable::ClipDistance || variable == IoVariable::PointSize ||
           variable == IoVariable::Position;
}

// A vector of count components of element, or element itself for one.
Vantor::Instruction *VectorOf(CodeGenContext &context, Vantor::Instruction *element, int count)
{
    return count == 1 ? element : context.TypeVector(element, count);
}

// count sources from cursor on read as type, as one value or a vector of them.
Vantor::Instruction *ReadVector(CodeGenContext &context, AstOperation &operation, int &cursor,
                                AggregateType type, int count)
{
    if (count == 1)
        return context.Get(type, operation.GetSource(cursor++));
    std::vector<Vantor::Instruction *> components;
    for (int index = 0; index < count; ++index)
        components.push_back(context.Get(type, operation.GetSource(cursor++)));
    return context.CompositeConstruct(VectorOf(context, context.GetType(type), count), components);
}

// The texture operation behind a row that only texture operations reach.
AstTextureOperation &TextureOf(AstOperation &operation)
{
    AstTextureOperation *texture = operation.AsTextureOperation();
    if (texture == nullptr)
        throw InvalidOperationException("The operation \"" + MemberNames::Of(operation.Inst) +
                                        "\" is not a texture operation.");
    return *texture;
}

Vantor::Instruction *Next(CodeGenContext &context, AstOperation &operation, int &cursor,
                          AggregateType type)
{
    return context.Get(type, operation.GetSource(cursor++));
}

} // namespace

void Instructions::AddMemoryGenerators(std::array<Generator, TableSize> &table)
{
    using Context = CodeGenContext;
    using Operation = AstOperation;
    auto set = [&table](Instruction inst, Generator generator) {
        table[static_cast<uint32_t>(inst)] = generator;
    };
    set(Instruction::AtomicAdd, [](Context &c, Operation &o) {
        return GenerateAtomicMemoryBinary(c, o, c.Delegates.AtomicIAdd);
    });
    set(Instruction::AtomicAnd, [](Context &c, Operation &o) {
        return GenerateAtomicMemoryBinary(c, o, c.Delegates.AtomicAnd);
    });
    set(Instruction::AtomicCompareAndSwap, GenerateAtomicMemoryCas);
    set(Instruction::AtomicMinS32, [](Context &c, Operation &o) {
        return GenerateAtomicMemoryBinary(c, o, c.Delegates.AtomicSMin);
    });
    set(Instruction::AtomicMinU32, [](Context &c, Operation &o) {
        return GenerateAtomicMemoryBinary(c, o, c.Delegates.AtomicUMin);
    });
    set(Instruction::AtomicMaxS32, [](Context &c, Operation &o) {
        return GenerateAtomicMemoryBinary(c, o, c.Delegates.AtomicSMax);
    });
    set(Instruction::AtomicMaxU32, [](Context &c, Operation &o) {
        return GenerateAtomicMemoryBinary(c, o, c.Delegates.AtomicUMax);
    });
    set(Instruction::AtomicOr, [](Context &c, Operation &o) {
        return GenerateAtomicMemoryBinary(c, o, c.Delegates.AtomicOr);
    });
    set(Instruction::AtomicSwap, [](Context &c, Operation &o) {
        return GenerateAtomicMemoryBinary(c, o, c.Delegates.AtomicExchange);
    });
    set(Instruction::AtomicXor, [](Context &c, Operation &o) {
        return GenerateAtomicMemoryBinary(c, o, c.Delegates.AtomicXor);
    });
    set(Instruction::Ballot, GenerateBallot);
    set(Instruction::Barrier, GenerateBarrier);
    set(Instruction::FSIBegin, [](Context &c, Operation &) {
        if (c.HostCapabilities.SupportsFragmentShaderInterlock)
            c.BeginInvocationInterlockEXT();
        return OperationResult::Invalid();
    });
    set(Instruction::FSIEnd, [](Context &c, Operation &) {
        if (c.HostCapabilities.SupportsFragmentShaderInterlock)
            c.EndInvocationInterlockEXT();
        return OperationResult::Invalid();
    });
    set(Instruction::GroupMemoryBarrier, [](Context &c, Operation &) {
        c.MemoryBarrier(ConstantU32(c, ScopeWorkgroup), ConstantU32(c, MemoryBarrierSemantics));
        return OperationResult::Invalid();
    });
    set(Instruction::ImageLoad, GenerateImageLoad);
    set(Instruction::ImageStore, GenerateImageStore);
    set(Instruction::ImageAtomic, GenerateImageAtomic);
    set(Instruction::Load,
        [](Context &c, Operation &o) { return GenerateLoadOrStore(c, o, false); });
    set(Instruction::Lod, GenerateLod);
    set(Instruction::MemoryBarrier, [](Context &c, Operation &) {
        c.MemoryBarrier(ConstantU32(c, ScopeDevice), ConstantU32(c, MemoryBarrierSemantics));
        return OperationResult::Invalid();
    });
    set(Instruction::Shuffle, [](Context &c, Operation &o) {
        return GenerateShuffle(c, o, &Module::GroupNonUniformShuffle);
    });
    set(Instruction::ShuffleDown, [](Context &c, Operation &o) {
        return GenerateShuffle(c, o, &Module::GroupNonUniformShuffleDown);
    });
    set(Instruction::ShuffleUp, [](Context &c, Operation &o) {
        return GenerateShuffle(c, o, &Module::GroupNonUniformShuffleUp);
    });
    set(Instruction::ShuffleXor, [](Context &c, Operation &o) {
        return GenerateShuffle(c, o, &Module::GroupNonUniformShuffleXor);
    });
    set(Instruction::Store,
        [](Context &c, Operation &o) { return GenerateLoadOrStore(c, o, true); });
    set(Instruction::SwizzleAdd, GenerateSwizzleAdd);
    set(Instruction::TextureSample, GenerateTextureSample);
    set(Instruction::TextureQuerySamples, GenerateTextureQuerySamples);
    set(Instruction::TextureQuerySize, GenerateTextureQuerySize);
    set(Instruction::VoteAll,
        [](Context &c, Operation &o) { return GenerateVote(c, o, &Module::GroupNonUniformAll); });
    set(Instruction::VoteAllEqual, [](Context &c, Operation &o) {
        return GenerateVote(c, o, &Module::GroupNonUniformAllEqual);
    });
    set(Instruction::VoteAny,
        [](Context &c, Operation &o) { return GenerateVote(c, o, &Module::GroupNonUniformAny); });
}

// --- Loads, stores and memory atomics ---------------------------------------------------------

Vantor::Instruction *Instructions::GetStoragePointer(CodeGenContext &context,
                                                     AstOperation &operation,
                                                     AggregateType &elementType)
{
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    const ShaderStage stage = definitions.Stage();
    const StorageKind storageKind = operation.StorageKind;
    Vantor::StorageClass storageClass;
    Vantor::Instruction *variable;
    int cursor = 1;
    bool isPerVertexMember = false;
    IoVariable ioVariable = IoVariable::Invalid;

    switch (storageKind) {
    case StorageKind::Input:
    case StorageKind::InputPerPatch:
    case StorageKind::Output:
    case StorageKind::OutputPerPatch: {
        ioVariable = static_cast<IoVariable>(ConstantValue(operation, 0, "First"));
        const bool isOutput =
            storageKind == StorageKind::Output || storageKind == StorageKind::OutputPerPatch;
        const bool isPerPatch =
            storageKind == StorageKind::InputPerPatch || storageKind == StorageKind::OutputPerPatch;
        int location = 0;
        int component = 0;
        if (definitions.HasPerLocationInputOrOutput(ioVariable, isOutput)) {
            location = ConstantValue(operation, 1, "Second");
            cursor = 2;
            if (!isPerPatch && operation.SourcesCount() > 2 &&
                ConstantSource(operation, 2) != nullptr && ioVariable == IoVariable::UserDefined &&
                definitions.HasTransformFeedbackOutputs(isOutput)) {
                const int candidate = ConstantSource(operation, 2)->Value;
                if (definitions.GetTransformFeedbackOutputComponents(location, candidate) == 1) {
                    component = candidate;
                    cursor = 3;
                }
            }
        }
        if (ioVariable == IoVariable::UserDefined)
            elementType = definitions.GetUserDefinedType(location, isOutput);
        else if (ioVariable == IoVariable::FragmentOutputColor)
            elementType = definitions.GetFragmentOutputColorType(location);
        else
            elementType = IoMap::GetSpirvBuiltIn(ioVariable).second;
        isPerVertexMember = !isPerPatch && IsPerVertexMember(ioVariable, stage);
        const StorageKind tableKind = isOutput ? StorageKind::Output : StorageKind::Input;
        const StructuredIr::IoDefinition key =
            isPerVertexMember
                ? StructuredIr::IoDefinition{tableKind, IoVariable::Position, 0, 0}
                : StructuredIr::IoDefinition{storageKind, ioVariable, location, component};
        const CodeGenContext::IoTable &table =
            isOutput ? (isPerPatch ? context.OutputsPerPatch : context.Outputs)
                     : (isPerPatch ? context.InputsPerPatch : context.Inputs);
        variable = table.At(key);
        storageClass = isOutput ? Vantor::StorageClass::Output : Vantor::StorageClass::Input;
        break;
    }
    case StorageKind::ConstantBuffer:
    case StorageKind::StorageBuffer: {
        const int32_t binding = ConstantValue(operation, 0, "First");
        const int32_t field = ConstantValue(operation, 1, "Second");
        const bool isStorage = storageKind == StorageKind::StorageBuffer;
        const std::vector<StructuredIr::BufferDefinition> &buffers =
            isStorage ? context.Properties.StorageBuffers() : context.Properties.ConstantBuffers();
        const StructuredIr::BufferDefinition *buffer = nullptr;
        for (const StructuredIr::BufferDefinition &definition : buffers)
            if (definition.Binding == binding)
                buffer = &definition;
        if (buffer == nullptr || field < 0 ||
            field >= static_cast<int32_t>(buffer->Type.Fields.size()))
            throw InvalidOperationException("Field " + std::to_string(field) + " of buffer \"" +
                                            std::to_string(binding) + "\" is not declared.");
        elementType = buffer->Type.Fields[field].Type;
        variable = (isStorage ? context.StorageBuffers : context.ConstantBuffers).At(binding);
        storageClass = Vantor::StorageClass::Uniform;
        break;
    }
    case StorageKind::LocalMemory:
    case StorageKind::SharedMemory: {
        const int32_t id = ConstantValue(operation, 0, "First");
        const bool isShared = storageKind == StorageKind::SharedMemory;
        const std::vector<StructuredIr::MemoryDefinition> &memories =
            isShared ? context.Properties.SharedMemories() : context.Properties.LocalMemories();
        if (id < 0 || id >= static_cast<int32_t>(memories.size()))
            throw InvalidOperationException("Memory \"" + std::to_string(id) +
                                            "\" is not declared.");
        elementType = memories[id].Type;
        variable = (isShared ? context.SharedMemories : context.LocalMemories).At(id);
        storageClass = isShared ? Vantor::StorageClass::Workgroup : Vantor::StorageClass::Private;
        break;
    }
    default:
        throw InvalidOperationException("Invalid storage kind " + MemberNames::Of(storageKind) +
                                        ".");
    }
    elementType = ElementType(elementType);

    const Instruction code = operation.Inst & Instruction::Mask;
    const bool hasValue = code == Instruction::Store || InstructionExtensions::IsAtomic(code);
    int indexCount = operation.SourcesCount() - cursor - (hasValue ? 1 : 0);
    if (!isPerVertexMember && code == Instruction::AtomicCompareAndSwap)
        --indexCount;
    std::vector<Vantor::Instruction *> indexes;
    for (int index = 0; index < indexCount; ++index)
        indexes.push_back(Next(context, operation, cursor, AggregateType::S32));
    if (isPerVertexMember) {
        const int position = IoMap::IsPerVertexArrayBuiltIn(storageKind, stage) ? 1 : 0;
        if (static_cast<int>(indexes.size()) < position)
            throw InvalidOperationException("The vertex index of " + MemberNames::Of(ioVariable) +
                                            " is missing.");
        indexes.insert(indexes.begin() + position,
                       context.ConstantS32(IoMap::GetPerVertexStructFieldIndex(ioVariable)));
    }
    if (indexes.empty())
        return variable;
    Vantor::Instruction *pointerType =
        context.TypePointer(storageClass, context.GetType(elementType));
    return context.AccessChain(pointerType, variable, indexes);
}

OperationResult Instructions::GenerateLoadOrStore(CodeGenContext &context, AstOperation &operation,
                                                  bool isStore)
{
    AggregateType elementType;
    Vantor::Instruction *pointer = GetStoragePointer(context, operation, elementType);
    if (!isStore)
        return {elementType, context.Load(context.GetType(elementType), pointer)};
    Vantor::Instruction *value =
        context.Get(elementType, operation.GetSource(operation.SourcesCount() - 1));
    context.Store(pointer, value);
    return OperationResult::Invalid();
}

Vantor::Instruction *Instructions::GetScalarInput(CodeGenContext &context, IoVariable variable)
{
    const AggregateType type = ElementType(IoMap::GetSpirvBuiltIn(variable).second);
    Vantor::Instruction *input = context.Inputs.At({StorageKind::Input, variable, 0, 0});
    return context.Load(context.GetType(type), input);
}

OperationResult Instructions::GenerateAtomicMemoryBinary(CodeGenContext &context,
                                                         AstOperation &operation,
                                                         const AtomicOperation &builder)
{
    AggregateType elementType;
    Vantor::Instruction *pointer = GetStoragePointer(context, operation, elementType);
    Vantor::Instruction *value =
        context.Get(elementType, operation.GetSource(operation.SourcesCount() - 1));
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
    Vantor::Instruction *comparand = context.Get(elementType, operation.GetSource(count - 2));
    Vantor::Instruction *value = context.Get(elementType, operation.GetSource(count - 1));
    Vantor::Instruction *none = ConstantU32(context, 0);
    return {elementType, context.AtomicCompareExchange(context.GetType(elementType), pointer,
                                                       ConstantU32(context, ScopeDevice), none,
                                                       none, value, comparand)};
}

// --- Barriers and subgroups -------------------------------------------------------------------

namespace
{

// A barrier of the workgroup's invocations. In a tessellation control shader the invocations
// are the patch's, whose output writes the barrier orders by itself: Vulkan's GLSL450 memory
// model allows no workgroup memory scope there, so the memory scope is the invocation's and
// there are no memory semantics.
void EmitControlBarrier(CodeGenContext &context)
{
    const bool patch = context.Definitions.Stage() == ShaderStage::TessellationControl;
    context.ControlBarrier(ConstantU32(context, ScopeWorkgroup),
                           ConstantU32(context, patch ? ScopeInvocation : ScopeWorkgroup),
                           ConstantU32(context, patch ? 0 : BarrierSemantics));
}

} // namespace

OperationResult Instructions::GenerateBarrier(CodeGenContext &context, AstOperation &)
{
    const bool inMainBlock = context.CurrentFunction != nullptr &&
                             context.CurrentBlock == context.CurrentFunction->MainBlock() &&
                             context.CurrentBlock->Type() == StructuredIr::AstBlockType::Main;
    if (context.HostCapabilities.SupportsShaderBarrierDivergence ||
        (inMainBlock && !context.HasReturned && context.IsMainFunction))
        EmitControlBarrier(context);
    return OperationResult::Invalid();
}

OperationResult Instructions::GenerateBallot(CodeGenContext &context, AstOperation &operation)
{
    Vantor::Instruction *predicate = context.Get(AggregateType::Bool, operation.GetSource(0));
    Vantor::Instruction *mask = context.GroupNonUniformBallot(
        context.TypeVector(context.TypeU32(), 4), ConstantU32(context, ScopeSubgroup), predicate);
    const std::array<int32_t, 1> component = {operation.Index};
    return {AggregateType::U32, context.CompositeExtract(context.TypeU32(), mask, component)};
}

OperationResult Instructions::GenerateVote(
    CodeGenContext &context, AstOperation &operation,
    Vantor::Instruction *(Vantor::Module::*builder)(Vantor::Instruction *, Vantor::Instruction *,
                                                    Vantor::Instruction *))
{
    Vantor::Instruction *predicate = context.Get(AggregateType::Bool, operation.GetSource(0));
    return {AggregateType::Bool,
            (context.*builder)(context.TypeBool(), ConstantU32(context, ScopeSubgroup), predicate)};
}

OperationResult Instructions::GenerateShuffle(
    CodeGenContext &context, AstOperation &operation,
    Vantor::Instruction *(Vantor::Module::*builder)(Vantor::Instruction *, Vantor::Instruction *,
                                                    Vantor::Instruction *, Vantor::Instruction *))
{
    Vantor::Instruction *value = context.Get(AggregateType::FP32, operation.GetSource(0));
    Vantor::Instruction *lane = context.Get(AggregateType::U32, operation.GetSource(1));
    return {AggregateType::FP32,
            (context.*builder)(context.TypeFloat(32), ConstantU32(context, ScopeSubgroup), value,
                               lane)};
}

OperationResult Instructions::GenerateSwizzleAdd(CodeGenContext &context, AstOperation &operation)
{
    Vantor::Instruction *floatType = context.TypeFloat(32);
    Vantor::Instruction *u32 = context.TypeU32();
    Vantor::Instruction *x = context.Get(AggregateType::FP32, operation.GetSource(0));
    Vantor::Instruction *y = context.Get(AggregateType::FP32, operation.GetSource(1));
    Vantor::Instruction *mask = context.Get(AggregateType::U32, operation.GetSource(2));

    Vantor::Instruction *vectorType = context.TypeVector(floatType, 4);
    auto constantVector = [&](std::array<float, 4> values) {
        std::array<Vantor::Instruction *, 4> constituents;
        for (size_t index = 0; index < values.size(); ++index)
            constituents[index] = ConstantFloat(context, values[index]);
        return context.ConstantComposite(vectorType, constituents);
    };
    // Per two-bit selector: the factors of x and of y (add, subtract, reverse subtract, move).
    Vantor::Instruction *xFactors = constantVector({1.0f, -1.0f, 1.0f, 0.0f});
    Vantor::Instruction *yFactors = constantVector({1.0f, 1.0f, -1.0f, 1.0f});

    Vantor::Instruction *lane = GetScalarInput(context, IoVariable::SubgroupLaneId);
    Vantor::Instruction *shift = context.ShiftLeftLogical(
        u32, context.BitwiseAnd(u32, lane, ConstantU32(context, 3)), ConstantU32(context, 1));
    Vantor::Instruction *selector = context.BitwiseAnd(
        u32, context.ShiftRightLogical(u32, mask, shift), ConstantU32(context, 3));
    Vantor::Instruction *xFactor = context.VectorExtractDynamic(floatType, xFactors, selector);
    Vantor::Instruction *yFactor = context.VectorExtractDynamic(floatType, yFactors, selector);
    Vantor::Instruction *result = context.FAdd(floatType, context.FMul(floatType, x, xFactor),
                                               context.FMul(floatType, y, yFactor));
    return {AggregateType::FP32, result};
}

// --- Shared helpers of textures and images ----------------------------------------------------

void Instructions::MarkNonUniform(CodeGenContext &context, Vantor::Instruction *instruction)
{
    if (!context.HostCapabilities.SupportsNonUniformResourceDecoration)
        return;
    if (!context.NonUniformDeclared) {
        context.AddExtension("SPV_EXT_descriptor_indexing");
        context.AddCapability(Vantor::Capability::ShaderNonUniform);
        context.AddCapability(Vantor::Capability::SampledImageArrayNonUniformIndexing);
        context.AddCapability(Vantor::Capability::StorageImageArrayNonUniformIndexing);
        context.NonUniformDeclared = true;
    }
    context.Decorate(instruction, Vantor::Decoration::NonUniform);
}

Vantor::Instruction *Instructions::GenerateSampledImageLoad(CodeGenContext &context,
                                                            AstTextureOperation &operation,
                                                            const SamplerDeclaration &declaration,
                                                            int &cursor)
{
    Vantor::Instruction *texture = declaration.Image;
    if (declaration.IsIndexed) {
        Vantor::Instruction *index = Next(context, operation, cursor, AggregateType::S32);
        texture = context.AccessChain(declaration.ImagePointerType, texture, index);
        MarkNonUniform(context, texture);
    }
    if (operation.SamplerBinding < 0) {
        Vantor::Instruction *combined = context.Load(declaration.SampledImageType, texture);
        if (declaration.IsIndexed)
            MarkNonUniform(context, combined);
        return combined;
    }
    Vantor::Instruction *image = context.Load(declaration.ImageType, texture);
    if (declaration.IsIndexed)
        MarkNonUniform(context, image);

    const SamplerDeclaration &samplerDeclaration =
        context.Samplers.At(operation.GetSamplerSetAndBinding());
    Vantor::Instruction *sampler = samplerDeclaration.Image;
    if (samplerDeclaration.IsIndexed) {
        Vantor::Instruction *index = Next(context, operation, cursor, AggregateType::S32);
        sampler = context.AccessChain(samplerDeclaration.ImagePointerType, sampler, index);
        MarkNonUniform(context, sampler);
    }
    sampler = context.Load(samplerDeclaration.ImageType, sampler);
    if (samplerDeclaration.IsIndexed)
        MarkNonUniform(context, sampler);
    Vantor::Instruction *sampledImage =
        context.SampledImage(declaration.SampledImageType, image, sampler);
    if (declaration.IsIndexed || samplerDeclaration.IsIndexed)
        MarkNonUniform(context, sampledImage);
    return sampledImage;
}

Vantor::Instruction *Instructions::GetSwizzledResult(CodeGenContext &context,
                                                     Vantor::Instruction *value,
                                                     AggregateType resultType, int32_t mask)
{
    if ((resultType & AggregateType::ElementCountMask) != AggregateType::Invalid) {
        std::vector<int32_t> components;
        for (int32_t component = 0; component < 4; ++component)
            if (mask >> component & 1)
                components.push_back(component);
        return context.VectorShuffle(context.GetType(resultType), value, value, components);
    }
    const std::array<int32_t, 1> component = {std::countr_zero(static_cast<uint32_t>(mask))};
    return context.CompositeExtract(context.GetType(resultType), value, component);
}

Vantor::Instruction *Instructions::GetImage(CodeGenContext &context, AstTextureOperation &operation,
                                            const ImageDeclaration &declaration, bool load,
                                            int &cursor)
{
    Vantor::Instruction *image = declaration.Image;
    if (declaration.IsIndexed) {
        Vantor::Instruction *index = Next(context, operation, cursor, AggregateType::S32);
        image = context.AccessChain(declaration.ImagePointerType, image, index);
        MarkNonUniform(context, image);
    }
    if (!load)
        return image;
    image = context.Load(declaration.ImageType, image);
    if (declaration.IsIndexed)
        MarkNonUniform(context, image);
    return image;
}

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
    AstTextureOperation &texture = TextureOf(operation);
    const AggregateType componentType = TextureFormatExtensions::GetComponentType(texture.Format);
    const ImageDeclaration &declaration = context.Images.At(texture.GetTextureSetAndBinding());
    if (declaration.IsUnformatted && !context.UnformattedReadDeclared) {
        context.AddCapability(Vantor::Capability::StorageImageReadWithoutFormat);
        context.UnformattedReadDeclared = true;
    }
    int cursor = 0;
    Vantor::Instruction *image = GetImage(context, texture, declaration, true, cursor);
    Vantor::Instruction *coordinates = GetImageCoordinates(context, texture, cursor);
    Vantor::Instruction *texel =
        context.ImageRead(context.TypeVector(context.GetType(declaration.ComponentType), 4), image,
                          coordinates, ImageOperandsMask::None, {});
    if (declaration.ComponentType != componentType)
        texel = context.Bitcast(context.TypeVector(context.GetType(componentType), 4), texel);
    const AggregateType resultType = operation.GetVectorType(componentType);
    return {resultType, GetSwizzledResult(context, texel, resultType, operation.Index)};
}

OperationResult Instructions::GenerateImageStore(CodeGenContext &context, AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    const ImageDeclaration &declaration = context.Images.At(texture.GetTextureSetAndBinding());
    int cursor = 0;
    Vantor::Instruction *image = GetImage(context, texture, declaration, true, cursor);
    Vantor::Instruction *coordinates = GetImageCoordinates(context, texture, cursor);
    const AggregateType type = declaration.ComponentType;
    std::array<Vantor::Instruction *, 4> components;
    for (Vantor::Instruction *&component : components) {
        if (cursor < operation.SourcesCount())
            component = Next(context, operation, cursor, type);
        else if (type == AggregateType::FP32)
            component = ConstantFloat(context, 0.0f);
        else
            component = context.Constant(context.GetType(type), context.Literal(0));
    }
    Vantor::Instruction *texel =
        context.CompositeConstruct(context.TypeVector(context.GetType(type), 4), components);
    context.ImageWrite(image, coordinates, texel, ImageOperandsMask::None, {});
    return OperationResult::Invalid();
}

namespace
{

// The atomic operation code of flags (bits 16-19).
uint32_t AtomicOperationCode(TextureFlags flags)
{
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

OperationResult Instructions::GenerateImageAtomic(CodeGenContext &context, AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    RequireHostImageAtomic(texture);
    const AggregateType componentType = TextureFormatExtensions::GetComponentType(texture.Format);
    const ImageDeclaration &declaration = context.Images.At(texture.GetTextureSetAndBinding());
    Vantor::Instruction *type = context.GetType(componentType);
    Vantor::Instruction *pointerType = context.TypePointer(Vantor::StorageClass::Image, type);
    int cursor = 0;
    Vantor::Instruction *image = GetImage(context, texture, declaration, false, cursor);
    Vantor::Instruction *coordinates = GetImageCoordinates(context, texture, cursor);
    Vantor::Instruction *value = Next(context, operation, cursor, componentType);
    Vantor::Instruction *pointer =
        context.ImageTexelPointer(pointerType, image, coordinates, ConstantU32(context, 0));
    Vantor::Instruction *scope = ConstantU32(context, ScopeDevice);
    Vantor::Instruction *none = ConstantU32(context, 0);
    const bool isSigned = componentType == AggregateType::S32;
    Vantor::Instruction *result;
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
    int cursor = 0;
    Vantor::Instruction *sampledImage =
        GenerateSampledImageLoad(context, texture, declaration, cursor);

    // Coordinates, the array layer last and always an integer.
    const int dims = SamplerTypeExtensions::Dimensions(texture.Type);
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
        if (count > 1) {
            const std::vector<Vantor::Instruction *> zeros(count, zero);
            zero = context.ConstantComposite(coordinateVectorType, zeros);
        }
        coordinates = context.Select(coordinateVectorType, isNan, zero, coordinates);
    }

    Vantor::Instruction *depthReference = nullptr;
    if (isShadow) {
        depthReference = Next(context, operation, cursor, AggregateType::FP32);
        if (isArray) {
            // Array shadow textures compare against a 16-bit reference.
            Vantor::Instruction *clamped =
                context.GlslFClamp(floatType, depthReference, ConstantFloat(context, 0.0f),
                                   ConstantFloat(context, 1.0f));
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
    if (hasDerivatives) {
        derivativeX = ReadVector(context, operation, cursor, AggregateType::FP32, dims);
        derivativeY = ReadVector(context, operation, cursor, AggregateType::FP32, dims);
    }

    Vantor::Instruction *sample = nullptr;
    Vantor::Instruction *lod = nullptr;
    if (isMultisample)
        sample = Next(context, operation, cursor, AggregateType::S32);
    else if (hasLodLevel)
        lod = Next(context, operation, cursor, coordinateType);

    // Offsets are constants: an offset vector is a constant composite.
    auto readOffset = [&]() {
        if (dims == 1)
            return Next(context, operation, cursor, AggregateType::S32);
        std::vector<Vantor::Instruction *> components;
        for (int index = 0; index < dims; ++index)
            components.push_back(Next(context, operation, cursor, AggregateType::S32));
        return context.ConstantComposite(context.TypeVector(context.TypeS32(), dims), components);
    };
    Vantor::Instruction *offset = nullptr;
    std::array<Vantor::Instruction *, 4> offsets{};
    if (hasOffset)
        offset = readOffset();
    else if (hasOffsets)
        for (Vantor::Instruction *&each : offsets)
            each = readOffset();

    Vantor::Instruction *bias =
        hasLodBias ? Next(context, operation, cursor, AggregateType::FP32) : nullptr;

    // Implicit levels of detail exist only in fragment shaders.
    if (!isGather && !intCoords && !isMultisample && !hasLodLevel && !hasDerivatives &&
        context.Definitions.Stage() != ShaderStage::Fragment) {
        lod = bias != nullptr ? bias : ConstantFloat(context, 0.0f);
        bias = nullptr;
    }

    Vantor::Instruction *component = nullptr;
    if (isGather && !isShadow)
        component = Next(context, operation, cursor, AggregateType::S32);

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
        Vantor::Instruction *arrayType =
            context.TypeArray(context.TypeVector(context.TypeS32(), 2), ConstantU32(context, 4));
        addOperand(ImageOperandsMask::ConstOffsets,
                   {context.ConstantComposite(arrayType, offsets)});
    }
    if (sample != nullptr)
        addOperand(ImageOperandsMask::Sample, {sample});

    const bool isVector = isGather || !isShadow;
    Vantor::Instruction *resultType =
        isVector ? context.TypeVector(context.GetType(declaration.ComponentType), 4) : floatType;
    const bool explicitLod = lod != nullptr || hasDerivatives;
    Vantor::Instruction *result;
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
    if (!isVector)
        return ReplicatedComparison(context, operation, result);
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
    const int components = std::popcount(static_cast<uint32_t>(operation.Index));
    if (components < 2)
        return {AggregateType::FP32, comparison};
    const AggregateType resultType = operation.GetVectorType(AggregateType::FP32);
    const std::vector<Vantor::Instruction *> values(components, comparison);
    return {resultType, context.CompositeConstruct(context.GetType(resultType), values)};
}

OperationResult Instructions::GenerateLod(CodeGenContext &context, AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    const SamplerDeclaration &declaration = context.Samplers.At(texture.GetTextureSetAndBinding());
    int cursor = 0;
    Vantor::Instruction *sampledImage =
        GenerateSampledImageLoad(context, texture, declaration, cursor);
    const int dims = SamplerTypeExtensions::Dimensions(texture.Type);
    Vantor::Instruction *coordinates =
        ReadVector(context, operation, cursor, AggregateType::FP32, dims);
    Vantor::Instruction *floatType = context.TypeFloat(32);
    Vantor::Instruction *lod =
        context.ImageQueryLod(context.TypeVector(floatType, 2), sampledImage, coordinates);
    const std::array<int32_t, 1> component = {operation.Index};
    return {AggregateType::FP32, context.CompositeExtract(floatType, lod, component)};
}

OperationResult Instructions::GenerateTextureQuerySamples(CodeGenContext &context,
                                                          AstOperation &operation)
{
    AstTextureOperation &texture = TextureOf(operation);
    const SetBindingPair key = texture.GetTextureSetAndBinding();
    // Only multisample images can be asked for their sample count; every other texture has one
    // sample.
    if (!HasFlag(context.SamplerTypes.At(key), SamplerType::Multisample))
        return {AggregateType::S32, context.ConstantS32(1)};
    const SamplerDeclaration &declaration = context.Samplers.At(key);
    int cursor = 0;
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
    int cursor = 0;
    Vantor::Instruction *image = context.Image(
        declaration.ImageType, GenerateSampledImageLoad(context, texture, declaration, cursor));
    Vantor::Instruction *s32 = context.TypeS32();
    const SamplerType type = context.SamplerTypes.At(key);
    // A multisample texture has one level, which the host does not count.
    if (operation.Index == 3)
        return {AggregateType::S32, HasFlag(type, SamplerType::Multisample)
                                        ? context.ConstantS32(1)
                                        : context.ImageQueryLevels(s32, image)};

    const SamplerType kind = type & SamplerType::Mask;
    const int components =
        (kind == SamplerType::TextureCube ? 2 : SamplerTypeExtensions::Dimensions(type)) +
        (HasFlag(type, SamplerType::Array) ? 1 : 0);
    Vantor::Instruction *resultType = VectorOf(context, s32, components);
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
    if (components == 1)
        return {AggregateType::S32, size};
    const std::array<int32_t, 1> component = {operation.Index};
    return {AggregateType::S32, context.CompositeExtract(s32, size, component)};
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
