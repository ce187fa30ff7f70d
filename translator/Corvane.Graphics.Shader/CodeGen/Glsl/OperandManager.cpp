/*
 * Names the operands of the structured program in GLSL and works out the type of a syntax tree
 * node's value. Locals are kept in a map from operand address to name, so each must be declared
 * before its text is asked for. Type lookup goes by node kind: an operand answers for itself or
 * through the current function, while an operation is resolved from the variable, buffer or memory
 * it addresses, the function it calls, its vector or its texture, and otherwise from the
 * instruction's own type. For a vector extract the lookup recurses into the vector.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/OperandManager.h"

#include <optional>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/IoMap.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/NumberFormatter.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstTextureOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/ConstantSource.h"
#include "Corvane.Graphics.Shader/StructuredIr/InstructionInfo.h"
#include "Corvane.Graphics.Shader/StructuredIr/OperandInfo.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::InstructionExtensions;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::StorageKind;
using StructuredIr::AstOperand;
using StructuredIr::AstOperation;
using StructuredIr::ConstantSource;
using StructuredIr::IAstNode;

namespace
{

// Drops the vector and array parts, so that Vector4 | FP32 becomes FP32.
AggregateType ElementType(AggregateType type)
{
    return type & AggregateType::ElementTypeMask;
}

const StructuredIr::BufferDefinition &
FindBuffer(const std::vector<StructuredIr::BufferDefinition> &buffers, int32_t binding)
{
    for (const StructuredIr::BufferDefinition &buffer : buffers)
        if (buffer.Binding == binding)
            return buffer;
    throw KeyNotFoundException("No buffer has the binding \"" + std::to_string(binding) + "\".");
}

const StructuredIr::MemoryDefinition &
FindMemory(const std::vector<StructuredIr::MemoryDefinition> &memories, int32_t id)
{
    // A memory is found by its position, unlike a buffer, so ids must follow the order of the
    // list.
    if (id < 0 || static_cast<size_t>(id) >= memories.size())
        throw KeyNotFoundException("No memory has the id \"" + std::to_string(id) + "\".");
    return memories[static_cast<size_t>(id)];
}

const StructuredIr::StructureField &FindField(const StructuredIr::BufferDefinition &buffer,
                                              int32_t index)
{
    if (index < 0 || static_cast<size_t>(index) >= buffer.Type.Fields.size())
        throw KeyNotFoundException("The buffer " + TranslatorException::Quote(buffer.Name) +
                                   " has no field \"" + std::to_string(index) + "\".");
    return buffer.Type.Fields[static_cast<size_t>(index)];
}

// The element type of the input or output variable that the operation's sources address.
AggregateType GetIoType(const CodeGenContext &context, const AstOperation &operation)
{
    const StorageKind kind = operation.StorageKind;
    const bool isOutput = kind == StorageKind::Output || kind == StorageKind::OutputPerPatch;
    const bool isPerPatch =
        kind == StorageKind::InputPerPatch || kind == StorageKind::OutputPerPatch;
    const auto variable = static_cast<IoVariable>(ConstantSource::Value(operation, 0));
    const Translation::ShaderDefinitions &definitions = context.Definitions;
    int location = 0;
    int component = 0;
    // Source 1 is read as a location just for variables that have one per location; for the others
    // it is ignored and location stays 0.
    if (definitions.HasPerLocationInputOrOutput(variable, isOutput)) {
        location = ConstantSource::Value(operation, 1);
        if (operation.SourcesCount() > 2) {
            const AstOperand *third = operation.GetSource(2)->AsOperand();
            // The third source counts as a component only when it is constant and that component
            // is captured alone, the case in which the variable is declared separately. In other
            // cases component stays 0.
            if (third != nullptr && third->Type == OperandType::Constant && !isPerPatch &&
                variable == IoVariable::UserDefined &&
                definitions.HasTransformFeedbackOutputs(isOutput) &&
                definitions.GetTransformFeedbackOutputComponents(location, third->Value) == 1)
                component = third->Value;
        }
    }
    // The name is dropped here and the type is reduced to its element, so an attribute of type
    // Vector4 | FP32 gives FP32.
    return ElementType(Instructions::IoMap::GetGlslVariable(definitions, context.HostCapabilities,
                                                            variable, location, component, isOutput,
                                                            isPerPatch)
                           .second);
}

// The element type of what a load or an atomic addresses; nothing for a storage kind without
// a declared variable.
std::optional<AggregateType> GetMemoryType(const CodeGenContext &context,
                                           const AstOperation &operation)
{
    const StructuredIr::ShaderProperties &properties = context.Properties;
    switch (operation.StorageKind) {
    case StorageKind::Input:
    case StorageKind::InputPerPatch:
    case StorageKind::Output:
    case StorageKind::OutputPerPatch:
        return GetIoType(context, operation);
    case StorageKind::ConstantBuffer:
    case StorageKind::StorageBuffer: {
        const int32_t binding = ConstantSource::Value(operation, 0);
        const int32_t field = ConstantSource::Value(operation, 1);
        const auto &buffers = operation.StorageKind == StorageKind::ConstantBuffer
                                  ? properties.ConstantBuffers()
                                  : properties.StorageBuffers();
        return ElementType(FindField(FindBuffer(buffers, binding), field).Type);
    }
    case StorageKind::LocalMemory:
    case StorageKind::SharedMemory: {
        // The declared type of a memory may be an array; an access yields one element, so the type
        // is reduced to that.
        const int32_t id = ConstantSource::Value(operation, 0);
        const auto &memories = operation.StorageKind == StorageKind::LocalMemory
                                   ? properties.LocalMemories()
                                   : properties.SharedMemories();
        return ElementType(FindMemory(memories, id).Type);
    }
    default:
        // Not an error: the caller goes on to the other rules and finally to the instruction's own
        // type.
        return std::nullopt;
    }
}

AggregateType GetOperationType(CodeGenContext &context, AstOperation &operation)
{
    // The flag bits beside the instruction number are removed, or the comparisons below would miss
    // a flagged instruction.
    const Instruction inst = operation.Inst & Instruction::Mask;
    if (inst == Instruction::Load || InstructionExtensions::IsAtomic(inst))
        if (std::optional<AggregateType> type = GetMemoryType(context, operation))
            return *type;
    if (inst == Instruction::Call) {
        // Source 0 of a call carries the function's number in its Value and is not an expression
        // to evaluate.
        const AstOperand *callee = operation.GetSource(0)->AsOperand();
        if (callee == nullptr)
            throw InvalidOperationException("The callee of a call is not an operand.");
        return context.GetFunction(callee->Value).ReturnType();
    }
    // Clearing the element count turns the vector's type into that of one component: Vector3 | U32
    // gives U32.
    if (inst == Instruction::VectorExtract)
        return OperandManager::GetNodeDestType(context, operation.GetSource(0)) &
               ~AggregateType::ElementCountMask;
    // An image access takes its component type from the texel format, a sample from the
    // instruction; other texture operations fall through to the instruction's own type.
    if (StructuredIr::AstTextureOperation *texture = operation.AsTextureOperation()) {
        if (InstructionExtensions::IsImage(inst))
            return texture->GetVectorType(
                TextureFormatExtensions::GetComponentType(texture->Format));
        if (inst == Instruction::TextureSample)
            return texture->GetVectorType(StructuredIr::InstructionInfo::GetDestVarType(inst));
    }
    return StructuredIr::InstructionInfo::GetDestVarType(operation.Inst);
}

} // namespace

std::string OperandManager::DeclareLocal(const AstOperand *operand)
{
    // The map's size is the next number: with two locals declared, this one is "temp_2". Nothing
    // is removed here, so numbers do not repeat.
    std::string name = "temp_" + std::to_string(locals_.size());
    // emplace leaves an existing entry as it was, and its false result reveals the second
    // declaration.
    if (!locals_.emplace(operand, name).second)
        throw ArgumentException("The local " + TranslatorException::Quote(name) +
                                " is declared a second time.");
    return name;
}

std::string OperandManager::GetExpression(const AstOperand &operand) const
{
    switch (operand.Type) {
    case OperandType::Argument:
        return GetArgumentName(operand.Value);
    case OperandType::Constant:
        // The bits are written as a signed integer whatever the use; a constant wanted as another
        // type can be written by TypeConversion::ReinterpretCast instead.
        return NumberFormatter::FormatInt(operand.Value);
    case OperandType::LocalVariable: {
        // The search is by address, so the operand passed must be the very object that was
        // declared, not an equal copy.
        const auto name = locals_.find(&operand);
        if (name == locals_.end())
            throw KeyNotFoundException("A local variable is used without being declared.");
        return name->second;
    }
    case OperandType::Undefined:
        return "undef";
    default:
        throw ArgumentException("Invalid operand type \"" + MemberNames::Of(operand.Type) + "\".");
    }
}

std::string OperandManager::GetArgumentName(int index)
{
    return "a" + std::to_string(index);
}

AggregateType OperandManager::GetNodeDestType(CodeGenContext &context, IAstNode *node)
{
    if (node != nullptr) {
        if (AstOperation *operation = node->AsOperation())
            return GetOperationType(context, *operation);
        if (AstOperand *operand = node->AsOperand()) {
            if (operand->Type == OperandType::Argument) {
                // Argument types belong to a function, so CurrentFunction must be set before nodes
                // of its body are typed.
                if (context.CurrentFunction == nullptr)
                    throw InvalidOperationException("An argument is read outside a function.");
                return context.CurrentFunction->GetArgumentType(operand->Value);
            }
            return StructuredIr::OperandInfo::GetVarType(*operand);
        }
    }
    // Reached for null and for nodes that are neither operation nor operand, such as a block.
    throw ArgumentException("Invalid node type \"" + GetNodeTypeName(node) + "\".");
}

std::string OperandManager::GetNodeTypeName(IAstNode *node)
{
    if (node == nullptr)
        return "null";
    if (node->AsBlock() != nullptr)
        return "AstBlock";
    // Tested before AstOperation, because a texture operation is an operation too and would get
    // the general name.
    if (node->AsTextureOperation() != nullptr)
        return "AstTextureOperation";
    if (node->AsOperation() != nullptr)
        return "AstOperation";
    if (node->AsOperand() != nullptr)
        return "AstOperand";
    if (node->AsAssignment() != nullptr)
        return "AstAssignment";
    if (node->AsComment() != nullptr)
        return "AstComment";
    return "IAstNode";
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl
