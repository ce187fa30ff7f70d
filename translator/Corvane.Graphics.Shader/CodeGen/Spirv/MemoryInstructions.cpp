// The rows of the Instructions table that touch memory, inputs and outputs, textures and images,
// atomics, subgroup operations, barriers and fragment-shader interlock, and the generators of
// loads and stores. Textures and images are generated in TextureInstructions.cpp, atomics in
// AtomicInstructions.cpp, barriers and subgroup operations in SubgroupInstructions.cpp.
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/InstructionHelpers.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/Instructions.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/IoMap.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/ConstantSource.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::InstructionExtensions;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::StorageKind;
using StructuredIr::AstOperation;
using StructuredIr::ConstantSource;
using Vantor::Module;

namespace
{

// AcquireRelease with uniform, workgroup, atomic-counter and image memory.
constexpr uint32_t MemoryBarrierSemantics = 0xD48;

// The scalar element type of type: the vector and array bits cleared.
AggregateType ElementType(AggregateType type)
{
    // A four-component float vector comes out as plain float, and a type that is scalar already
    // comes back unchanged. GetStoragePointer and GetScalarInput need this because they load and
    // store one scalar at a time.
    return type & AggregateType::ElementTypeMask;
}

// The variables ClipDistance, PointSize and Position are members of the per-vertex blocks in
// the stages that declare those blocks.
bool IsPerVertexMember(IoVariable variable, ShaderStage stage)
{
    // The range test relies on the stages from Vertex to Geometry being consecutive in the enum.
    // Outside that range the answer is false, and GetStoragePointer then looks the variable up
    // under its own key instead of the block's.
    if (stage < ShaderStage::Vertex || stage > ShaderStage::Geometry)
        return false;
    return variable == IoVariable::ClipDistance || variable == IoVariable::PointSize ||
           variable == IoVariable::Position;
}

} // namespace

// A slot is indexed by the numeric value of its Instruction, so TableSize must exceed the largest
// value set here, and setting an instruction twice would keep the later generator. The stored
// lambdas capture nothing: they read the builder operation from the context they are called with,
// so one table can serve many contexts.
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
        // Signed and unsigned minimum need separate rows, as the bits alone do not tell them
        // apart. With 1 in memory and the operand 0xFFFFFFFF, the signed form stores 0xFFFFFFFF
        // (-1) and the unsigned form keeps 1.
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
        // Begin and end test the same capability, so a module contains both halves of the pair or
        // neither. SpirvGenerator adds the interlock capability, extension and execution mode
        // under this test too; emitting the instruction without them would make the module
        // invalid.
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
        // Orders memory accesses for the workgroup without making invocations wait for each other.
        // The MemoryBarrier row differs just in its scope, which widens to the device.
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
        // The relative forms take a distance where Shuffle takes an invocation id. In invocation
        // 5, a down shuffle by 1 reads from invocation 6, an up shuffle by 1 from 4, and an xor
        // shuffle with mask 1 from 4 as well.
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

// --- Loads and stores ------------------------------------------------------------------------

Vantor::Instruction *Instructions::GetStoragePointer(CodeGenContext &context,
                                                     AstOperation &operation,
                                                     AggregateType &elementType)
{
    // Splits the sources of operation into three runs: constants that select a variable, indexes
    // into it, and for stores and atomics the data operands at the end. The result points at a
    // scalar, whose type is handed back through elementType; the caller must use that type for its
    // load or store.
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    const ShaderStage stage = definitions.Stage();
    const StorageKind storageKind = operation.StorageKind;
    Vantor::StorageClass storageClass;
    Vantor::Instruction *variable;
    // Source 0 is consumed as the constant that selects the variable. For buffers, the field
    // number in source 1 is read below but not skipped, because it must also become the first
    // index of the access chain.
    int cursor = 1;
    bool isPerVertexMember = false;
    IoVariable ioVariable = IoVariable::Invalid;

    switch (storageKind) {
    case StorageKind::Input:
    case StorageKind::InputPerPatch:
    case StorageKind::Output:
    case StorageKind::OutputPerPatch: {
        ioVariable = static_cast<IoVariable>(ConstantSource::Value(operation, 0));
        const bool isOutput =
            storageKind == StorageKind::Output || storageKind == StorageKind::OutputPerPatch;
        const bool isPerPatch =
            storageKind == StorageKind::InputPerPatch || storageKind == StorageKind::OutputPerPatch;
        int location = 0;
        int component = 0;
        // Variables with one instance per location carry the location as a constant in source 1.
        // It selects the variable itself, so it must not remain among the indexes.
        if (definitions.HasPerLocationInputOrOutput(ioVariable, isOutput)) {
            location = ConstantSource::Value(operation, 1);
            cursor = 2;
            // With transform feedback, a user-defined location may be split into separate
            // variables per component. When the constant in source 2 names a component that is
            // captured alone (a count of 1), it becomes part of the table key and is skipped.
            // Otherwise it stays in the index list and selects the component inside the whole
            // vector.
            if (!isPerPatch && operation.SourcesCount() > 2 &&
                ConstantSource::Find(operation, 2) != nullptr &&
                ioVariable == IoVariable::UserDefined &&
                definitions.HasTransformFeedbackOutputs(isOutput)) {
                const int candidate = ConstantSource::Find(operation, 2)->Value;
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
        // Per-vertex members have no variable of their own. The whole block is stored under
        // Position, so a lookup of PointSize uses the Position key, and the member is selected
        // later by an extra index.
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
        const int32_t binding = ConstantSource::Value(operation, 0);
        const int32_t field = ConstantSource::Value(operation, 1);
        const bool isStorage = storageKind == StorageKind::StorageBuffer;
        const std::vector<StructuredIr::BufferDefinition> &buffers =
            isStorage ? context.Properties.StorageBuffers() : context.Properties.ConstantBuffers();
        const StructuredIr::BufferDefinition *buffer = nullptr;
        for (const StructuredIr::BufferDefinition &definition : buffers)
            if (definition.Binding == binding)
                buffer = &definition;
        // The null test comes first, so the field count is read only from a buffer that was found.
        // A negative field is refused before it can index the vector.
        if (buffer == nullptr || field < 0 ||
            field >= static_cast<int32_t>(buffer->Type.Fields.size()))
            throw InvalidOperationException("Field " + std::to_string(field) + " of buffer \"" +
                                            std::to_string(binding) + "\" is not declared.");
        elementType = buffer->Type.Fields[field].Type;
        variable = (isStorage ? context.StorageBuffers : context.ConstantBuffers).At(binding);
        // Storage buffers use the Uniform class here just as constant buffers do. The pointer type
        // built below must name the same class as the variable, or the access chain is invalid.
        storageClass = Vantor::StorageClass::Uniform;
        break;
    }
    case StorageKind::LocalMemory:
    case StorageKind::SharedMemory: {
        const int32_t id = ConstantSource::Value(operation, 0);
        const bool isShared = storageKind == StorageKind::SharedMemory;
        const std::vector<StructuredIr::MemoryDefinition> &memories =
            isShared ? context.Properties.SharedMemories() : context.Properties.LocalMemories();
        // The id is a position in the list of memories, so valid values run from 0 to the size
        // less one.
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
    // From here on the type is that of the scalar the index path ends at, not of the declared
    // vector or array.
    elementType = ElementType(elementType);

    // The mask drops flag bits that may be combined with the instruction, which would make the
    // comparisons below fail.
    const Instruction code = operation.Inst & Instruction::Mask;
    const bool hasValue = code == Instruction::Store || InstructionExtensions::IsAtomic(code);
    // What remains between the cursor and the data operand is indexes. A store to a storage buffer
    // with the sources binding, field, element and value gives 4 - 1 - 1 = 2 indexes, field and
    // element; the matching load has 3 sources and gives 3 - 1 = 2 as well.
    int indexCount = operation.SourcesCount() - cursor - (hasValue ? 1 : 0);
    // Compare-and-swap has two data operands, the comparand and the new value. Five sources on a
    // buffer give 5 - 1 - 1 - 1 = 2 indexes; without this step the comparand would be taken for an
    // index.
    if (!isPerVertexMember && code == Instruction::AtomicCompareAndSwap)
        --indexCount;
    std::vector<Vantor::Instruction *> indexes;
    for (int index = 0; index < indexCount; ++index)
        indexes.push_back(Next(context, operation, cursor, AggregateType::S32));
    if (isPerVertexMember) {
        // Where the block is an array over vertices, the vertex index must stay first and the
        // member number goes after it: indexes {2, 1} with member m become {2, m, 1}. For a single
        // block the member number goes in front, giving {m, 1}.
        const int position = IoMap::IsPerVertexArrayBuiltIn(storageKind, stage) ? 1 : 0;
        if (static_cast<int>(indexes.size()) < position)
            throw InvalidOperationException("The vertex index of " + MemberNames::Of(ioVariable) +
                                            " is missing.");
        indexes.insert(indexes.begin() + position,
                       context.ConstantS32(IoMap::GetPerVertexStructFieldIndex(ioVariable)));
    }
    // With nothing to index, the variable already is the scalar, and an access chain would add
    // nothing.
    if (indexes.empty())
        return variable;
    Vantor::Instruction *pointerType =
        context.TypePointer(storageClass, context.GetType(elementType));
    return context.AccessChain(pointerType, variable, indexes);
}

OperationResult Instructions::GenerateLoadOrStore(CodeGenContext &context, AstOperation &operation,
                                                  bool isStore)
{
    // Left unset until GetStoragePointer fills it in, so that call must come before any use of the
    // type.
    AggregateType elementType;
    Vantor::Instruction *pointer = GetStoragePointer(context, operation, elementType);
    if (!isStore)
        return {elementType, context.Load(context.GetType(elementType), pointer)};
    // The value is the last source, the one GetStoragePointer left out of its index count. It is
    // requested in the element type because SPIR-V demands that a stored object match the pointee
    // type exactly.
    Vantor::Instruction *value =
        context.Get(elementType, operation.GetSource(operation.SourcesCount() - 1));
    context.Store(pointer, value);
    return OperationResult::Invalid();
}

Vantor::Instruction *Instructions::GetScalarInput(CodeGenContext &context, IoVariable variable)
{
    // Loads the variable directly with its element type and no access chain, so it suits built-ins
    // that are declared as scalars. The input must have been declared under location 0 and
    // component 0.
    const AggregateType type = ElementType(IoMap::GetSpirvBuiltIn(variable).second);
    Vantor::Instruction *input = context.Inputs.At({StorageKind::Input, variable, 0, 0});
    return context.Load(context.GetType(type), input);
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
