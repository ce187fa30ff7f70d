/*
 * Turns the nodes of a structured program into SPIR-V values and places the labels of its blocks.
 * An operation goes to the instruction generators, which call back into Get for their sources, so
 * an expression tree is emitted from its leaves up. Loaded variables and operation results arrive
 * in their own type and pass through BitcastIfNeeded to reach the type the reader asked for.
 * StartFunction has to run before a function's locals and arguments are added, since it empties
 * both tables; block labels and constants are kept for the whole module.
 */
#include "Corvane.Graphics.Shader/CodeGen/Spirv/CodeGenContext.h"

#include <bit>
#include <string>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/Instructions.h"
#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstAssignment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstComment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::MemberNames;
using IntermediateRepresentation::OperandType;
using StructuredIr::AstBlock;
using StructuredIr::AstOperand;
using StructuredIr::IAstNode;
using Vantor::Instruction;

namespace
{

// The version word of the module header: major version in bits 16-23, minor in bits 8-15, hence
// 1.3.
constexpr uint32_t Spirv13 = 0x00010300;

// The class of a node that is neither an operation nor an operand, for the not-implemented
// error of Get.
std::string NodeClassName(IAstNode *node)
{
    if (node->AsBlock() != nullptr)
        return "AstBlock";
    if (node->AsAssignment() != nullptr)
        return "AstAssignment";
    if (node->AsComment() != nullptr)
        return "AstComment";
    return "IAstNode";
}

// Being noreturn, it lets GetOperand end in its default case without returning a value.
[[noreturn]] void ThrowInvalidOperandType(const AstOperand *operand)
{
    throw ArgumentException("Invalid operand type \"" + MemberNames::Of(operand->Type) + "\".");
}

} // namespace

Instruction *CodeGenContext::BlockState::GetLabel(CodeGenContext &context, int index)
{
    // With one label present, asking for index 2 makes labels 1 and 2. Later calls return the same
    // ones, so a branch made early and the entry that follows agree on the target.
    while (static_cast<int>(labels_.size()) <= index)
        labels_.push_back(context.Label());
    return labels_[index];
}

// The pools move into the module base. Program, the usage, definition and property records and the
// accessor are kept as references to the caller's objects, while the host capabilities and the
// target API are copied.
CodeGenContext::CodeGenContext(const StructuredIr::StructuredProgramInfo &program,
                               std::unique_ptr<InstructionPool> instructionPool,
                               std::unique_ptr<LiteralPool> literalPool,
                               const CodeGenParameters &parameters)
    : Module(Spirv13, std::move(instructionPool), std::move(literalPool)), Program(program),
      AttributeUsage(parameters.AttributeUsage), Definitions(parameters.Definitions),
      Properties(parameters.Properties), HostCapabilities(parameters.HostCapabilities),
      GpuAccessor(parameters.GpuAccessor), TargetApi(parameters.TargetApi), Delegates(*this)
{
}

void CodeGenContext::StartFunction(bool isMainFunction)
{
    IsMainFunction = isMainFunction;
    HasReturned = false;
    Locals.Clear();
    // Arguments are keyed by index, so without this the next function's argument 0 would collide
    // with the previous one's and Add would raise.
    Arguments.Clear();
}

void CodeGenContext::EnterBlock(const AstBlock *block)
{
    CurrentBlock = block;
    BlockState &state = GetBlockStateLazy(block);
    // The count is read before it is raised: the first entry places label 0, and from then on
    // EntryCount is the index of the label for the next entry.
    Instruction *label = state.GetLabel(*this, state.EntryCount);
    ++state.EntryCount;
    AddLabel(label);
}

CodeGenContext::BlockState &CodeGenContext::GetBlockStateLazy(const AstBlock *block)
{
    if (BlockState *state = blockStates_.Find(block))
        return *state;
    BlockState &state = blockStateStore_.emplace_back();
    blockStates_.Add(block, &state);
    return state;
}

Instruction *CodeGenContext::NewBlock()
{
    Instruction *label = Label();
    // A SPIR-V block must end in a terminator before another label may follow, so the branch comes
    // first. CurrentBlock and its entry count stay as they are.
    Branch(label);
    AddLabel(label);
    return label;
}

// Up to SPIR-V 1.3 an entry point lists only its input and output variables, so buffers, images
// and shared memory are left out.
std::vector<Instruction *> CodeGenContext::GetMainInterface() const
{
    std::vector<Instruction *> interface;
    interface.reserve(Inputs.Count() + Outputs.Count() + InputsPerPatch.Count() +
                      OutputsPerPatch.Count());
    for (const IoTable *table : {&Inputs, &Outputs, &InputsPerPatch, &OutputsPerPatch})
        for (const auto &[definition, variable] : *table)
            interface.push_back(variable);
    return interface;
}

// Results of operations are not remembered here: calling Get twice on the same operation node runs
// its generator twice.
Instruction *CodeGenContext::Get(AggregateType type, IAstNode *node)
{
    if (StructuredIr::AstOperation *operation = node->AsOperation()) {
        const OperationResult result = Instructions::Generate(*this, *operation);
        // A generator reports an operation without a result by a null value, which is an error
        // only once something tries to read it.
        if (result.Value == nullptr)
            throw InvalidOperationException("The operation \"" + MemberNames::Of(operation->Inst) +
                                            "\" has no value to read.");
        return BitcastIfNeeded(type, result.Type, result.Value);
    }
    if (AstOperand *operand = node->AsOperand())
        return GetOperand(type, operand);
    throw NotImplementedException(NodeClassName(node));
}

// Unlike Get, this passes on the null value of an operation without a result, so the caller has to
// expect it. Constants, arguments and undefined operands raise ArgumentException.
std::pair<Instruction *, AggregateType> CodeGenContext::GetWithType(IAstNode *node)
{
    if (StructuredIr::AstOperation *operation = node->AsOperation()) {
        const OperationResult result = Instructions::Generate(*this, *operation);
        return {result.Value, result.Type};
    }
    if (AstOperand *operand = node->AsOperand()) {
        if (operand->Type != OperandType::LocalVariable)
            ThrowInvalidOperandType(operand);
        // Asking for the variable's own type makes the conversion in GetLocal a no-op.
        return {GetLocal(operand->VarType, operand), operand->VarType};
    }
    throw NotImplementedException(NodeClassName(node));
}

Instruction *CodeGenContext::GetOperand(AggregateType type, AstOperand *operand)
{
    switch (operand->Type) {
    case OperandType::Argument:
        return GetArgument(type, operand);
    case OperandType::Constant:
        return GetConstant(type, operand);
    case OperandType::LocalVariable:
        return GetLocal(type, operand);
    case OperandType::Undefined:
        return GetUndefined(type);
    default:
        ThrowInvalidOperandType(operand);
    }
}

Instruction *CodeGenContext::GetLocal(AggregateType type, const AstOperand *operand)
{
    // Locals are found by the address of the operand, not by its contents, so a read must use the
    // same operand object the variable was declared with.
    Instruction *loaded = Load(GetType(operand->VarType), Locals.At(operand));
    return BitcastIfNeeded(type, operand->VarType, loaded);
}

Instruction *CodeGenContext::GetArgument(AggregateType type, const AstOperand *operand)
{
    Instruction *loaded = Load(GetType(operand->VarType), Arguments.At(operand->Value));
    return BitcastIfNeeded(type, operand->VarType, loaded);
}

Instruction *CodeGenContext::GetConstant(AggregateType type, const AstOperand *operand)
{
    // The type is part of the key because the same bits differ by type: 0x3F800000 is 1.0 as FP32
    // and 1065353216 as S32. The cast to uint32_t keeps a negative value from sign-extending over
    // the type: -1 fills only the low 32 bits.
    const uint64_t key = static_cast<uint64_t>(type) << 32 | static_cast<uint32_t>(operand->Value);
    if (Instruction *const *known = constantsRead_.Find(key))
        return *known;
    Instruction *constant = NewConstant(type, operand->Value);
    constantsRead_.Add(key, constant);
    return constant;
}

Instruction *CodeGenContext::NewConstant(AggregateType type, int32_t value)
{
    switch (type) {
    case AggregateType::Bool:
        return value != 0 ? ConstantTrue(TypeBool()) : ConstantFalse(TypeBool());
    case AggregateType::FP32:
        return Constant(TypeFloat(32), Literal(std::bit_cast<float>(value)));
    case AggregateType::FP64:
        // The operand holds the bits of a 32-bit float even here, so the number is widened, not
        // the bits: 0x3F800000 becomes the double 1.0.
        return Constant(TypeFloat(64), Literal(static_cast<double>(std::bit_cast<float>(value))));
    case AggregateType::S32:
        return ConstantS32(value);
    case AggregateType::U32:
        return Constant(TypeU32(), Literal(static_cast<uint32_t>(value)));
    default:
        throw ArgumentException("Invalid type \"" + MemberNames::Of(type) + "\".");
    }
}

Instruction *CodeGenContext::GetUndefined(AggregateType type)
{
    switch (type) {
    case AggregateType::Bool:
        return ConstantFalse(TypeBool());
    case AggregateType::FP32:
        return Constant(TypeFloat(32), Literal(0.0f));
    case AggregateType::FP64:
        return Constant(TypeFloat(64), Literal(0.0));
    default:
        return Constant(GetType(type), Literal(0));
    }
}

Instruction *CodeGenContext::ConstantS32(int32_t value)
{
    return Constant(TypeS32(), Literal(value));
}

Instruction *CodeGenContext::GetType(AggregateType type, int length)
{
    // The array flag is peeled off first, then the vector size, then the scalar is left, so an
    // array of vectors becomes an array type around a vector type.
    if ((type & AggregateType::Array) != AggregateType::Invalid) {
        Instruction *element = GetType(type & ~AggregateType::Array);
        if (length > 0)
            return TypeArray(element, Constant(TypeU32(), Literal(static_cast<int32_t>(length))));
        return TypeRuntimeArray(element);
    }
    const AggregateType vectorBits = type & AggregateType::ElementCountMask;
    if (vectorBits != AggregateType::Invalid) {
        // The field above bit 8 holds the element count less one: 0x300 gives 3 + 1, a vector of
        // four.
        const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(vectorBits) >> 8) + 1;
        return TypeVector(GetType(type & ~AggregateType::ElementCountMask), count);
    }
    return GetScalarType(type);
}

// Expects a bare scalar: a type with any other bit still set matches no case and raises.
Instruction *CodeGenContext::GetScalarType(AggregateType type)
{
    switch (type) {
    case AggregateType::Void:
        return TypeVoid();
    case AggregateType::Bool:
        return TypeBool();
    case AggregateType::FP32:
        return TypeFloat(32);
    case AggregateType::FP64:
        return TypeFloat(64);
    case AggregateType::S32:
        return TypeS32();
    case AggregateType::U32:
        return TypeU32();
    default:
        throw ArgumentException("Invalid attribute type \"" + MemberNames::Of(type) + "\".");
    }
}

// Bool has no bit pattern in SPIR-V, so it goes through S32 both ways. Bool to FP32 takes two
// rounds: Select gives -1 or 0 as S32, then the bits are cast. Between other types, source and
// destination must have the same width, as Bitcast demands.
Instruction *CodeGenContext::BitcastIfNeeded(AggregateType destination, AggregateType source,
                                             Instruction *value)
{
    while (source != destination) {
        if (destination == AggregateType::Bool) {
            // The test is on the bits, not the number: the float -0.0 is 0x80000000 and so reads
            // as true. The recursion asks for S32 and therefore cannot come back to this branch.
            Instruction *asInteger = BitcastIfNeeded(AggregateType::S32, source, value);
            return INotEqual(TypeBool(), asInteger, ConstantS32(0));
        }
        if (source != AggregateType::Bool)
            return Bitcast(GetType(destination), value);
        value = Select(TypeS32(), value, ConstantS32(-1), ConstantS32(0));
        // For an S32 destination the loop ends here; for U32 one more round casts -1 to
        // 0xFFFFFFFF.
        source = AggregateType::S32;
    }
    return value;
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
