/*
 * Turns the IR of a shader's functions into one structured program: a tree per function plus a
 * record of what the program uses. One context, and one builder that writes into it, serve the
 * functions in turn, so the inputs, outputs and helper functions in use add up across them. For
 * each function the phi nodes go first; then the blocks are walked in order, branches going to the
 * context to shape the nesting and other operations becoming nodes of the current block. Goto
 * elimination, the nesting check and the optimiser follow, in that order.
 */
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgram.h"

#include <bit>
#include <string>
#include <utility>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/CommentNode.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstComment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOptimizer.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstTextureOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/CopyTypeInference.h"
#include "Corvane.Graphics.Shader/StructuredIr/GotoElimination.h"
#include "Corvane.Graphics.Shader/StructuredIr/InstructionInfo.h"
#include "Corvane.Graphics.Shader/StructuredIr/OperandInfo.h"
#include "Corvane.Graphics.Shader/StructuredIr/PhiFunctions.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramContext.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using namespace IntermediateRepresentation;
using Translation::TargetLanguage;

namespace
{

// Tells apart the operations that shape the tree from those that become nodes in it.
bool IsBranch(Instruction inst)
{
    return inst == Instruction::Branch || inst == Instruction::BranchIfFalse ||
           inst == Instruction::BranchIfTrue;
}

// The instructions whose one destination per set bit of the component mask is read from a
// vector result.
bool IsVectorDestInst(Instruction inst)
{
    return inst == Instruction::ImageLoad || inst == Instruction::TextureSample;
}

bool IsIo(StorageKind kind)
{
    // Relies on the four input and output kinds being consecutive in StorageKind.
    return kind >= StorageKind::Input && kind <= StorageKind::OutputPerPatch;
}

// False as soon as one source is null or is not a plain operand, because only an operand has a
// VarType to compare; true for an empty list.
bool AreAllSourceTypesEqual(const AstSources &sources, AggregateType type)
{
    for (IAstNode *source : sources) {
        AstOperand *operand = source != nullptr ? source->AsOperand() : nullptr;
        if (operand == nullptr || operand->VarType != type)
            return false;
    }
    return true;
}

// The logical instruction that does on booleans what a bitwise one does on integers.
Instruction GetLogicalFromBitwiseInst(Instruction inst)
{
    switch (inst) {
    case Instruction::BitwiseAnd:
        return Instruction::LogicalAnd;
    case Instruction::BitwiseExclusiveOr:
        return Instruction::LogicalExclusiveOr;
    case Instruction::BitwiseNot:
        return Instruction::LogicalNot;
    case Instruction::BitwiseOr:
        return Instruction::LogicalOr;
    default:
        // Reached if the range tested by IsBitwise ever takes in an instruction that has no case
        // here.
        throw ArgumentException("Unexpected instruction " +
                                TranslatorException::Quote(MemberNames::Of(inst)) + ".");
    }
}

bool IsBitwise(Instruction inst)
{
    // A range test on the enumeration: an instruction placed between BitwiseAnd and BitwiseOr
    // counts as bitwise and needs a case in GetLogicalFromBitwiseInst.
    return inst >= Instruction::BitwiseAnd && inst <= Instruction::BitwiseOr;
}

// Turns the IR operations of one translation into tree nodes in the context's current block.
class OperationBuilder
{
  public:
    OperationBuilder(StructuredProgramContext &context, const std::vector<Function> &functions,
                     TargetLanguage targetLanguage)
        : context_(context), functions_(functions), targetLanguage_(targetLanguage)
    {
    }

    // Starts the operations of a function, whose IR the builder does not know yet.
    void EnterFunction() { copyTypes_ = {}; }
    void AddOperation(Operation *operation);

  private:
    void RecordResources(const Operation *operation);
    void RecordIoDefinition(const Operation *operation);
    AstSources GetSources(const Operation *operation, Instruction inst, int extraOutputs);
    AstSources GetCallSources(const Operation *operation);
    void AddVectorResult(Operation *operation, Instruction inst, AstSources sources);
    void AddSingleResult(Operation *operation, Instruction inst, AstSources sources);
    void AddStatement(Operation *operation, Instruction inst, AstSources sources);
    void MarkHelperFunctions(const Operation &operation);
    AstOperation *NewOperation(const Operation *operation, Instruction inst,
                               AstSources sources) const;
    AstTextureOperation *GetAstTextureOperation(const TextureOperation *operation, Instruction inst,
                                                AstSources sources) const;

    // The context and the function list are held by reference, so both must outlive the builder.
    StructuredProgramContext &context_;
    const std::vector<Function> &functions_;
    TargetLanguage targetLanguage_;
    CopyTypeInference copyTypes_;
};

void OperationBuilder::AddOperation(Operation *operation)
{
    Instruction inst = operation->Inst;
    // A sample, load or query without destinations (a component mask of 0) computes nothing
    // that is kept; it has no effect either, so it is left out.
    if (operation->AsTextureOperation() != nullptr && operation->DestsCount() == 0 &&
        !InstructionExtensions::IsImageStore(inst))
        return;
    RecordResources(operation);
    const bool vectorDest = IsVectorDestInst(inst);
    // The first destination is the target of the assignment; the rest are passed as outputs behind
    // the sources. An operation with 3 destinations thus has 2 extra outputs, whereas a vector
    // instruction has none, since its destinations are elements of one result.
    const int extraOutputs =
        operation->DestsCount() == 0 || vectorDest ? 0 : operation->DestsCount() - 1;
    // Comes before the operation's own node is added, because building the sources of a call may
    // itself add assignments that have to precede the call.
    AstSources sources = GetSources(operation, inst, extraOutputs);
    // A mask of 0b0101 has two bits set and yields a vector to take apart; 0b0001 yields a single
    // value, which is assigned directly.
    if (vectorDest && std::popcount(static_cast<uint32_t>(operation->Index)) >= 2)
        AddVectorResult(operation, inst, std::move(sources));
    else if (operation->Dest() != nullptr)
        AddSingleResult(operation, inst, std::move(sources));
    else
        AddStatement(operation, inst, std::move(sources));
    // Looks at the operation's own Inst; AddSingleResult rewrites only its copy of the
    // instruction.
    MarkHelperFunctions(*operation);
}

void OperationBuilder::RecordResources(const Operation *operation)
{
    if (operation->Inst != Instruction::Load && operation->Inst != Instruction::Store)
        return;
    if (IsIo(operation->StorageKind)) {
        RecordIoDefinition(operation);
        return;
    }
    const Operand *slot = operation->SourcesCount() > 0 ? operation->GetSource(0) : nullptr;
    // Only a constant slot names its binding here; for any other operand no binding is recorded.
    if (operation->StorageKind == StorageKind::ConstantBuffer && slot != nullptr &&
        slot->Type() == OperandType::Constant)
        context_.ResourceManager().AddUsedConstantBufferBinding(slot->Value());
}

void OperationBuilder::RecordIoDefinition(const Operation *operation)
{
    const Translation::ShaderDefinitions &definitions = context_.Definitions();
    const StorageKind kind = operation->StorageKind;
    // The first source of an input or output access holds the IoVariable as a number.
    const IoVariable variable = static_cast<IoVariable>(operation->GetSource(0)->Value());
    const bool isOutput = kind == StorageKind::Output || kind == StorageKind::OutputPerPatch;
    // Transform feedback captures what vertices carry, not patches.
    const bool isPerPatch =
        kind == StorageKind::InputPerPatch || kind == StorageKind::OutputPerPatch;
    int location = 0;
    int component = 0;
    if (definitions.HasPerLocationInputOrOutput(variable, isOutput)) {
        // Only variables with a location carry it as their second source; for the others location
        // and component stay 0.
        location = operation->GetSource(1)->Value();
        // A component outside the captured run of its location is a variable of its own, as
        // the code generator looks it up.
        if (!isPerPatch && operation->SourcesCount() > 2 &&
            operation->GetSource(2)->Type() == OperandType::Constant &&
            variable == IoVariable::UserDefined &&
            definitions.HasTransformFeedbackOutputs(isOutput)) {
            const int candidate = operation->GetSource(2)->Value();
            // For location 3 and component 2, a result of 1 records the definition as 3.2; any
            // other result records 3.0, so the components of a longer run share one definition.
            if (definitions.GetTransformFeedbackOutputComponents(location, candidate) == 1)
                component = candidate;
        }
    }
    context_.Info().IoDefinitions.Add(IoDefinition{kind, variable, location, component});
}

AstSources OperationBuilder::GetSources(const Operation *operation, Instruction inst,
                                        int extraOutputs)
{
    AstSources sources;
    sources.reserve(static_cast<size_t>(operation->SourcesCount() + extraOutputs));
    // Other targets take the sources of a call as they are, like those of any other instruction.
    if (inst == Instruction::Call && targetLanguage_ == TargetLanguage::Spirv) {
        sources = GetCallSources(operation);
    } else {
        for (int index = 0; index < operation->SourcesCount(); index++)
            sources.push_back(context_.GetOperandOrCbLoad(operation->GetSource(index)));
    }
    // Also right for a SPIR-V call, as GetCallSources returns one entry per source, the function
    // id included.
    const int sourcesCount = operation->SourcesCount();
    for (int output = 0; output < extraOutputs; output++) {
        // Skips destination 0, which is the result. With 2 sources and 3 destinations,
        // destinations 1 and 2 land at source positions 2 and 3 and take the types the instruction
        // has for those positions.
        AstOperand *dest = context_.GetOperand(operation->GetDest(output + 1));
        if (dest != nullptr)
            dest->VarType = InstructionInfo::GetSrcVarType(inst, sourcesCount + output);
        // A null destination is pushed as well, so that the outputs after it keep their positions.
        sources.push_back(dest);
    }
    return sources;
}

// SPIR-V passes every input argument as a variable of its own, so each is copied into a
// temporary; output arguments are passed as they are.
AstSources OperationBuilder::GetCallSources(const Operation *operation)
{
    const int functionId = operation->GetSource(0)->Value();
    // The id indexes functions_ below, so it is checked first.
    if (functionId < 0 || functionId >= static_cast<int>(functions_.size()))
        throw IndexOutOfRangeException("The call names function " +
                                       TranslatorException::Quote(std::to_string(functionId)) +
                                       ", which the program does not have.");
    const int inArgumentsCount = functions_[functionId].InArgumentsCount();
    AstSources sources{AstHelper::Const(functionId)};
    for (int index = 1; index < operation->SourcesCount(); index++) {
        IAstNode *value = context_.GetOperandOrCbLoad(operation->GetSource(index));
        // Source 0 is the function id, so argument numbers are one less than source numbers. With
        // 2 input arguments, sources 1 and 2 are copied and source 3 onwards are outputs, which
        // the callee must write to the caller's own variable.
        if (index - 1 >= inArgumentsCount) {
            sources.push_back(value);
            continue;
        }
        // S32 matches the type AddFunction declares every argument with.
        AstOperand *temp = context_.NewTemp(AggregateType::S32);
        // The copy enters the current block now, ahead of the call, which is added only after its
        // sources are complete.
        context_.AddNode(AstHelper::Assign(temp, value));
        sources.push_back(temp);
    }
    return sources;
}

// Stores the whole vector in a temporary, so the instruction is performed once, and then extracts
// each destination from it.
void OperationBuilder::AddVectorResult(Operation *operation, Instruction inst, AstSources sources)
{
    const TextureOperation *texture = operation->AsTextureOperation();
    // What an image load returns depends on the image's format, so the instruction alone cannot
    // tell the element type.
    const AggregateType elementType =
        texture != nullptr && inst == Instruction::ImageLoad
            ? TextureFormatExtensions::GetComponentType(texture->Format)
            : InstructionInfo::GetDestVarType(inst);
    AstOperation *node = texture != nullptr
                             ? GetAstTextureOperation(texture, inst, std::move(sources))
                             : NewOperation(operation, inst, std::move(sources));
    // Asked of the finished node, which works out the vector type from the element type.
    AstOperand *vector = context_.NewTemp(node->GetVectorType(elementType));
    context_.AddNode(AstHelper::Assign(vector, node));
    for (int element = 0; element < operation->DestsCount(); element++) {
        AstOperand *dest = context_.GetOperand(operation->GetDest(element));
        // An element without a destination is skipped but still counted, so the later ones read
        // the right element.
        if (dest == nullptr)
            continue;
        dest->VarType = elementType;
        // Elements are numbered by destination, not by mask bit: a mask of 0b1010 has two
        // destinations, which read elements 0 and 1.
        context_.AddNode(
            AstHelper::Assign(dest, AstOperation::New(Instruction::VectorExtract,
                                                      {vector, AstHelper::Const(element)})));
    }
}

void OperationBuilder::AddSingleResult(Operation *operation, Instruction inst, AstSources sources)
{
    AstOperand *dest = context_.GetOperand(operation->Dest());
    // BitwiseAnd of two Bool operands becomes LogicalAnd, while a Bool with an S32 stays bitwise.
    // This comes before the destination's type is chosen, so that the type is that of the
    // instruction really used.
    if (IsBitwise(inst) && AreAllSourceTypesEqual(sources, AggregateType::Bool))
        inst = GetLogicalFromBitwiseInst(inst);
    if (inst == Instruction::ConditionalSelect || inst == Instruction::Copy) {
        // A copy or select can carry values of different types, so its type is inferred from the
        // IR destination rather than looked up by instruction.
        dest->VarType = copyTypes_.TypeOf(operation->Dest());
        // The generators read the values of a select as its flag says: a double (a select of
        // DMNMX) read as S32 would be cut to 32 bits.
        if (inst == Instruction::ConditionalSelect && dest->VarType == AggregateType::FP32)
            inst = inst | Instruction::FP32;
        else if (inst == Instruction::ConditionalSelect && dest->VarType == AggregateType::FP64)
            inst = inst | Instruction::FP64;
    } else {
        dest->VarType = InstructionInfo::GetDestVarType(inst);
    }
    IAstNode *source;
    if (const TextureOperation *texture = operation->AsTextureOperation()) {
        source = GetAstTextureOperation(texture, inst, std::move(sources));
        // Replaces the type set above, for the same reason as in AddVectorResult: the format
        // decides it.
        if (inst == Instruction::ImageLoad)
            dest->VarType = TextureFormatExtensions::GetComponentType(texture->Format);
    } else if (inst == Instruction::Copy) {
        // A copy needs no node of its own; its source becomes the right side of the assignment.
        source = sources.at(0);
    } else {
        source = NewOperation(operation, inst, std::move(sources));
    }
    context_.AddNode(AstHelper::Assign(dest, source));
}

// Handles operations without a destination. Comments are told apart first, since they become a
// comment node that keeps only the text; image stores arrive here as texture operations.
void OperationBuilder::AddStatement(Operation *operation, Instruction inst, AstSources sources)
{
    if (const CommentNode *comment = operation->AsCommentNode())
        context_.AddNode(AstComment::New(comment->Text()));
    else if (const TextureOperation *texture = operation->AsTextureOperation())
        context_.AddNode(GetAstTextureOperation(texture, inst, std::move(sources)));
    else
        context_.AddNode(NewOperation(operation, inst, std::move(sources)));
}

void OperationBuilder::MarkHelperFunctions(const Operation &operation)
{
    HelperFunctionsMask &used = context_.Info().UsedHelperFunctions;
    // The atomic minimum and maximum need their helpers only on these two kinds of storage;
    // elsewhere the cases below leave the mask alone.
    const bool onWords = operation.StorageKind == StorageKind::StorageBuffer ||
                         operation.StorageKind == StorageKind::SharedMemory;
    switch (operation.Inst) {
    case Instruction::MultiplyHighS32:
        // Flags are only ever added, so a helper used by one function stays marked while the later
        // functions are processed.
        used |= HelperFunctionsMask::MultiplyHighS32;
        break;
    case Instruction::MultiplyHighU32:
        used |= HelperFunctionsMask::MultiplyHighU32;
        break;
    case Instruction::SwizzleAdd:
        used |= HelperFunctionsMask::SwizzleAdd;
        break;
    case Instruction::FSIBegin:
    case Instruction::FSIEnd:
        used |= HelperFunctionsMask::FSI;
        break;
    case Instruction::AtomicMinS32:
        if (onWords)
            used |= HelperFunctionsMask::AtomicMinS32;
        break;
    case Instruction::AtomicMaxS32:
        if (onWords)
            used |= HelperFunctionsMask::AtomicMaxS32;
        break;
    default:
        break;
    }
}

AstOperation *OperationBuilder::NewOperation(const Operation *operation, Instruction inst,
                                             AstSources sources) const
{
    // The count of real sources is passed separately because the list may be longer: 2 sources
    // with 1 extra output make a list of 3 and a count of 2.
    AstOperation *node = AstOperation::New(inst, operation->StorageKind, operation->ForcePrecise,
                                           std::move(sources), operation->SourcesCount());
    node->Index = operation->Index;
    return node;
}

AstTextureOperation *OperationBuilder::GetAstTextureOperation(const TextureOperation *operation,
                                                              Instruction inst,
                                                              AstSources sources) const
{
    // Index carries the component mask of the texture operation over to the node.
    return AstTextureOperation::New(inst, operation->Type, operation->Format, operation->Flags,
                                    operation->Set, operation->Binding, operation->SamplerSet,
                                    operation->SamplerBinding, operation->Index,
                                    std::move(sources));
}

std::vector<AggregateType> S32Arguments(int count)
{
    return std::vector<AggregateType>(static_cast<size_t>(count), AggregateType::S32);
}

void AddFunction(StructuredProgramContext &context, OperationBuilder &builder,
                 const Function &function)
{
    const std::vector<BasicBlock *> &blocks = function.Blocks();
    // Comes before the walk, as the nodes go into the function the context has entered.
    context.EnterFunction(static_cast<int>(blocks.size()), function.Name(),
                          function.ReturnsValue() ? AggregateType::S32 : AggregateType::Void,
                          S32Arguments(function.InArgumentsCount()),
                          S32Arguments(function.OutArgumentsCount()));
    // Done for all blocks before any is walked: a phi puts copies into its predecessors, and a
    // predecessor already turned into nodes would miss them. The walk also expects every node to
    // be an operation, which a phi is not.
    PhiFunctions::Remove(blocks);
    builder.EnterFunction();
    for (BasicBlock *block : blocks) {
        // Selects where the following nodes go, so it precedes the block's first operation.
        context.EnterBlock(block);
        for (INode *node = block->Operations.First(); node != nullptr; node = node->NextNode()) {
            Operation *operation = node->AsOperation();
            if (IsBranch(operation->Inst))
                context.LookForIfStatements(block, operation);
            else
                builder.AddOperation(operation);
        }
    }
    // The gotos collected during the walk can only be removed once the whole tree exists. The
    // nesting is checked after that, on the tree without them, and the optimiser runs while the
    // context is still inside the function.
    GotoElimination::Eliminate(context.Gotos());
    context.RequireNestingWithinLimit();
    AstOptimizer::Optimize(context);
    context.LeaveFunction();
}

} // namespace

StructuredProgramInfo StructuredProgram::MakeStructuredProgram(
    const std::vector<Function> &functions, const Translation::AttributeUsage &attributeUsage,
    const Translation::ShaderDefinitions &definitions,
    Translation::ResourceManager &resourceManager, TargetLanguage targetLanguage, bool debugMode)
{
    StructuredProgramContext context(attributeUsage, definitions, resourceManager, debugMode);
    OperationBuilder builder(context, functions, targetLanguage);
    // Functions are added in list order; a call names its target by position in this same list, so
    // it may refer to a function not yet added.
    for (const Function &function : functions)
        AddFunction(context, builder, function);
    // Info returns a reference into the local context, so the move hands the result over without
    // copying its trees and tables.
    return std::move(context.Info());
}

} // namespace Corvane::Graphics::Shader::StructuredIr
