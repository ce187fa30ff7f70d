/*
 * Builds a SPIR-V module in memory and writes it out as bytes. Instructions come from the
 * instruction pool through NewInstruction and are kept in one list per section, while function
 * code goes into functionBody_ in the order of the calls. Types and constants pass through
 * dictionaries that let equal declarations share an id. Operands are pointers whose ids are read
 * at writing time, so a use may be recorded before its target has an id. Generate writes the
 * sections and then resets both pools, which ends the life of the records.
 */
#include "Vantor/Module.h"

#include "Vantor/WordWriter.h"

#include "Corvane.Graphics.Shader/TranslationBudget.h"

#include <algorithm>
#include <string>
#include <utility>

namespace Vantor
{

namespace
{

constexpr uint32_t MagicNumber = 0x07230203;

} // namespace

// A pool passed in becomes the module's own and may hold used records, as NewInstruction fills
// each record anew; a null one is replaced by a new pool.
Module::Module(uint32_t version, std::unique_ptr<InstructionPool> instructionPool,
               std::unique_ptr<LiteralPool> literalPool)
    : instructionPool_(instructionPool ? std::move(instructionPool)
                                       : std::make_unique<InstructionPool>()),
      literalPool_(literalPool ? std::move(literalPool) : std::make_unique<LiteralPool>()),
      version_(version)
{
}

void Module::AddCapability(Capability capability)
{
    capabilities_.push_back(capability);
}

void Module::AddExtension(std::string_view name)
{
    extensions_.push_back(String(name));
}

// A set is imported once per name: a second request returns the first record, takes no id and adds
// nothing to imports_.
Instruction *Module::AddExtInstImport(std::string_view name)
{
    DeterministicStringKey key{std::string(name)};
    if (auto found = importsByName_.find(key); found != importsByName_.end())
        return found->second;
    Instruction *import =
        NewInstruction(Op::OpExtInstImport, TakeNextId(), nullptr, {String(name)});
    importsByName_.emplace(std::move(key), import);
    imports_.push_back(import);
    return import;
}

void Module::SetMemoryModel(AddressingModel addressingModel, MemoryModel memoryModel)
{
    addressingModel_ = addressingModel;
    memoryModel_ = memoryModel;
}

Instruction *Module::AddEntryPoint(ExecutionModel executionModel, Instruction *function,
                                   std::string_view name, std::span<Instruction *const> interfaces)
{
    Instruction *entryPoint = NewInstruction(Op::OpEntryPoint, Instruction::InvalidId, nullptr,
                                             {Literal(executionModel), function, String(name)});
    entryPoint->AddOperands(interfaces);
    entryPoints_.push_back(entryPoint);
    return entryPoint;
}

Instruction *Module::AddExecutionMode(Instruction *function, ExecutionMode mode,
                                      std::span<const int32_t> parameters)
{
    Instruction *executionMode = NewInstruction(Op::OpExecutionMode, Instruction::InvalidId,
                                                nullptr, {function, Literal(mode)});
    for (int32_t parameter : parameters)
        executionMode->AddOperand(Literal(parameter));
    executionModes_.push_back(executionMode);
    return executionMode;
}

// The target's id is read in Generate, so a variable can be named or decorated before it is added
// to the module.
Instruction *Module::Name(Instruction *target, std::string_view name)
{
    Instruction *instruction =
        NewInstruction(Op::OpName, Instruction::InvalidId, nullptr, {target, String(name)});
    debug_.push_back(instruction);
    return instruction;
}

Instruction *Module::MemberName(Instruction *structureType, int32_t member, std::string_view name)
{
    Instruction *instruction = NewInstruction(Op::OpMemberName, Instruction::InvalidId, nullptr,
                                              {structureType, Literal(member), String(name)});
    debug_.push_back(instruction);
    return instruction;
}

Instruction *Module::Decorate(Instruction *target, Decoration decoration)
{
    Instruction *instruction = NewInstruction(Op::OpDecorate, Instruction::InvalidId, nullptr,
                                              {target, Literal(decoration)});
    annotations_.push_back(instruction);
    return instruction;
}

Instruction *Module::Decorate(Instruction *target, Decoration decoration, IOperand *parameter)
{
    Instruction *instruction = Decorate(target, decoration);
    // The instruction is already in annotations_, but that list holds pointers, so an operand
    // added now is still written.
    instruction->AddOperand(parameter);
    return instruction;
}

Instruction *Module::MemberDecorate(Instruction *structureType, int32_t member,
                                    Decoration decoration)
{
    Instruction *instruction =
        NewInstruction(Op::OpMemberDecorate, Instruction::InvalidId, nullptr,
                       {structureType, Literal(member), Literal(decoration)});
    annotations_.push_back(instruction);
    return instruction;
}

Instruction *Module::MemberDecorate(Instruction *structureType, int32_t member,
                                    Decoration decoration, IOperand *parameter)
{
    Instruction *instruction = MemberDecorate(structureType, member, decoration);
    instruction->AddOperand(parameter);
    return instruction;
}

Instruction *Module::TypeVoid(bool forceIdAllocation)
{
    // The slot gives back the earlier record without a dictionary lookup or a new pool record; a
    // forced request goes past it.
    if (Instruction *declared = CommonScalar(VoidSlot, forceIdAllocation))
        return declared;
    return RememberScalar(VoidSlot, DeclareType(Op::OpTypeVoid, {}, forceIdAllocation));
}

Instruction *Module::TypeBool(bool forceIdAllocation)
{
    if (Instruction *declared = CommonScalar(BoolSlot, forceIdAllocation))
        return declared;
    return RememberScalar(BoolSlot, DeclareType(Op::OpTypeBool, {}, forceIdAllocation));
}

Instruction *Module::TypeInt(int32_t width, int32_t signedness, bool forceIdAllocation)
{
    // SlotCount stands for no slot. TypeInt(32, 1) uses S32Slot, while TypeInt(16, 0) gets
    // SlotCount, so nothing is cached and the dictionary alone finds the duplicate.
    const size_t slot = width != 32       ? SlotCount
                        : signedness == 1 ? S32Slot
                        : signedness == 0 ? U32Slot
                                          : SlotCount;
    if (Instruction *declared = CommonScalar(slot, forceIdAllocation))
        return declared;
    return RememberScalar(
        slot, DeclareType(Op::OpTypeInt, {Literal(width), Literal(signedness)}, forceIdAllocation));
}

Instruction *Module::TypeFloat(int32_t width, bool forceIdAllocation)
{
    const size_t slot = width == 32 ? F32Slot : width == 64 ? F64Slot : SlotCount;
    if (Instruction *declared = CommonScalar(slot, forceIdAllocation))
        return declared;
    return RememberScalar(slot, DeclareType(Op::OpTypeFloat, {Literal(width)}, forceIdAllocation));
}

Instruction *Module::TypeVector(Instruction *componentType, int32_t componentCount,
                                bool forceIdAllocation)
{
    return DeclareType(Op::OpTypeVector, {componentType, Literal(componentCount)},
                       forceIdAllocation);
}

Instruction *Module::TypeImage(Instruction *sampledType, Dim dim, int32_t depth, int32_t arrayed,
                               int32_t multisampled, int32_t sampled, ImageFormat imageFormat,
                               bool forceIdAllocation)
{
    return DeclareType(Op::OpTypeImage,
                       {sampledType, Literal(dim), Literal(depth), Literal(arrayed),
                        Literal(multisampled), Literal(sampled), Literal(imageFormat)},
                       forceIdAllocation);
}

Instruction *Module::TypeSampler(bool forceIdAllocation)
{
    return DeclareType(Op::OpTypeSampler, {}, forceIdAllocation);
}

Instruction *Module::TypeSampledImage(Instruction *imageType, bool forceIdAllocation)
{
    return DeclareType(Op::OpTypeSampledImage, {imageType}, forceIdAllocation);
}

Instruction *Module::TypeArray(Instruction *elementType, Instruction *length,
                               bool forceIdAllocation)
{
    // The length is the instruction of a constant, not a number, so the constant is made first and
    // WriteDeclarations puts it ahead of the array.
    return DeclareType(Op::OpTypeArray, {elementType, length}, forceIdAllocation);
}

Instruction *Module::TypeRuntimeArray(Instruction *elementType, bool forceIdAllocation)
{
    return DeclareType(Op::OpTypeRuntimeArray, {elementType}, forceIdAllocation);
}

Instruction *Module::TypeStruct(std::span<Instruction *const> memberTypes, bool forceIdAllocation)
{
    Instruction *type = NewInstruction(Op::OpTypeStruct, Instruction::InvalidId, nullptr, {});
    // All members must be in place before AddTypeDeclaration, which hashes the operands and keeps
    // the record as a dictionary key.
    type->AddOperands(memberTypes);
    return AddTypeDeclaration(type, forceIdAllocation);
}

Instruction *Module::TypePointer(StorageClass storageClass, Instruction *type,
                                 bool forceIdAllocation)
{
    return DeclareType(Op::OpTypePointer, {Literal(storageClass), type}, forceIdAllocation);
}

Instruction *Module::TypeFunction(Instruction *returnType,
                                  std::span<Instruction *const> parameterTypes,
                                  bool forceIdAllocation)
{
    Instruction *type =
        NewInstruction(Op::OpTypeFunction, Instruction::InvalidId, nullptr, {returnType});
    type->AddOperands(parameterTypes);
    return AddTypeDeclaration(type, forceIdAllocation);
}

Instruction *Module::Constant(Instruction *resultType, LiteralInteger *value)
{
    // The literal's kind is part of the comparison: an Int32 1 and a UInt32 1 under the same type
    // become two constants.
    return AddConstant(NewInstruction(Op::OpConstant, Instruction::InvalidId, resultType, {value}));
}

Instruction *Module::ConstantComposite(Instruction *resultType,
                                       std::span<Instruction *const> constituents)
{
    Instruction *constant =
        NewInstruction(Op::OpConstantComposite, Instruction::InvalidId, resultType, {});
    constant->AddOperands(constituents);
    return AddConstant(constant);
}

Instruction *Module::ConstantTrue(Instruction *boolType)
{
    // True and false have no operands and may share a type; the opcode in ConstantKey keeps them
    // apart.
    return AddConstant(NewInstruction(Op::OpConstantTrue, Instruction::InvalidId, boolType, {}));
}

Instruction *Module::ConstantFalse(Instruction *boolType)
{
    return AddConstant(NewInstruction(Op::OpConstantFalse, Instruction::InvalidId, boolType, {}));
}

Instruction *Module::Variable(Instruction *pointerType, StorageClass storageClass)
{
    // There is no id yet: AddGlobalVariable or AddLocalVariable gives it and decides where the
    // variable is written. Variables are not deduplicated, as two alike are still separate
    // storage.
    return NewInstruction(Op::OpVariable, Instruction::InvalidId, pointerType,
                          {Literal(storageClass)});
}

Instruction *Module::AddGlobalVariable(Instruction *variable)
{
    variable->SetId(TakeNextId());
    globalVariables_.push_back(variable);
    return variable;
}

Instruction *Module::AddLocalVariable(Instruction *variable)
{
    // SPIR-V wants a function's variables at the top of its first block, so call this after the
    // first AddLabel and before other code of the function.
    variable->SetId(TakeNextId());
    functionBody_.push_back(variable);
    return variable;
}

Instruction *Module::Function(Instruction *returnType, FunctionControlMask functionControl,
                              Instruction *functionType)
{
    // The id is taken at once but the function enters the body with AddFunction, so calls to it
    // can be built earlier.
    return NewInstruction(Op::OpFunction, TakeNextId(), returnType,
                          {Literal(functionControl), functionType});
}

Instruction *Module::AddFunction(Instruction *function)
{
    functionBody_.push_back(function);
    return function;
}

Instruction *Module::FunctionParameter(Instruction *type)
{
    // Belongs between AddFunction and the first AddLabel, once per parameter in the order of the
    // function type.
    return AddValue(Op::OpFunctionParameter, type, {});
}

Instruction *Module::FunctionEnd()
{
    return AddStatement(Op::OpFunctionEnd, {});
}

Instruction *Module::Label()
{
    // A branch can take the label as an operand before the block is placed. If AddLabel is never
    // called for it, writing that branch throws.
    return NewInstruction(Op::OpLabel, Instruction::InvalidId, nullptr, {});
}

Instruction *Module::AddLabel(Instruction *label)
{
    label->SetId(TakeNextId());
    functionBody_.push_back(label);
    return label;
}

std::vector<uint8_t> Module::Generate()
{
    WordWriter writer(32 * functionBody_.size() + 1024);
    // Magic, version, generator, id bound, schema.
    for (uint32_t word : {MagicNumber, version_, 0u, static_cast<uint32_t>(nextId_), 0u})
        writer.WriteWord(word);

    // SPIR-V fixes the order of the sections from here on. The records made for capabilities,
    // extensions and the memory model come from the pool as well, behind those of the module, so
    // they overwrite nothing that is still to be written.
    for (Capability capability : capabilities_)
        NewInstruction(Op::OpCapability, Instruction::InvalidId, nullptr, {Literal(capability)})
            ->Write(writer);
    for (LiteralString *extension : extensions_)
        NewInstruction(Op::OpExtension, Instruction::InvalidId, nullptr, {extension})
            ->Write(writer);
    for (const Instruction *import : imports_)
        import->Write(writer);
    NewInstruction(Op::OpMemoryModel, Instruction::InvalidId, nullptr,
                   {Literal(addressingModel_), Literal(memoryModel_)})
        ->Write(writer);
    for (const auto *section : {&entryPoints_, &executionModes_, &debug_, &annotations_})
        WriteAll(writer, *section);
    WriteDeclarations(writer);
    WriteAll(writer, functionBody_);

    // The resets have to follow the last Write. From here on a new instruction reuses the module's
    // first records, so Generate works once per module and instruction pointers from it must not
    // be used again.
    instructionPool_->Reset();
    literalPool_->Reset();
    return writer.TakeBytes();
}

std::unique_ptr<Module::InstructionPool> Module::TakeInstructionPool()
{
    // Covers a module given up before Generate reached its own reset. The module is left without a
    // pool and can make no more instructions.
    instructionPool_->Reset();
    return std::move(instructionPool_);
}

std::unique_ptr<Module::LiteralPool> Module::TakeLiteralPool()
{
    literalPool_->Reset();
    return std::move(literalPool_);
}

LiteralString *Module::String(std::string_view text)
{
    // Instructions keep this address, so strings_ must not move its elements when it grows.
    return &strings_.emplace_back(std::string(text));
}

Instruction *Module::NewInstruction(Op opcode, int32_t id, Instruction *resultType,
                                    std::initializer_list<IOperand *> operands)
{
    // Every instruction of the module is made here: its making charges the job's time.
    Corvane::Graphics::Shader::TranslationBudget::Step();
    Instruction *instruction = instructionPool_->Allocate();
    // Set drops the previous user's operands, so it has to run before the first AddOperand.
    instruction->Set(opcode, id, resultType);
    for (IOperand *operand : operands)
        instruction->AddOperand(operand);
    return instruction;
}

Instruction *Module::AddValue(Op opcode, Instruction *resultType,
                              std::initializer_list<IOperand *> operands)
{
    // The instruction gets a result id, unlike in AddStatement, and lands at the current end of
    // the body, so the order of calls is the order of the code.
    Instruction *instruction = NewInstruction(opcode, TakeNextId(), resultType, operands);
    functionBody_.push_back(instruction);
    return instruction;
}

Instruction *Module::AddStatement(Op opcode, std::initializer_list<IOperand *> operands)
{
    Instruction *instruction = NewInstruction(opcode, Instruction::InvalidId, nullptr, operands);
    functionBody_.push_back(instruction);
    return instruction;
}

Instruction *Module::AddImageOperands(Instruction *instruction, ImageOperandsMask imageOperands,
                                      std::span<Instruction *const> operands)
{
    // The mask is a literal word and the ids follow it; SPIR-V expects them in the order of the
    // mask's bits, lowest first, which the caller must keep.
    instruction->AddOperand(Literal(imageOperands));
    instruction->AddOperands(operands);
    return instruction;
}

Instruction *Module::AddOptionalImageOperands(Instruction *instruction,
                                              ImageOperandsMask imageOperands,
                                              std::span<Instruction *const> operands)
{
    // Omitted means no mask word at all, which differs from writing a mask of zero; operands
    // passed along are ignored.
    if (imageOperands == ImageOperandsOmitted)
        return instruction;
    return AddImageOperands(instruction, imageOperands, operands);
}

Instruction *Module::DeclareType(Op opcode, std::initializer_list<IOperand *> operands,
                                 bool forceIdAllocation)
{
    return AddTypeDeclaration(NewInstruction(opcode, Instruction::InvalidId, nullptr, operands),
                              forceIdAllocation);
}

Instruction *Module::CommonScalar(size_t slot, bool forceIdAllocation) const
{
    // The bound is tested before the index, as SlotCount is not a slot. A null result sends the
    // caller on to DeclareType.
    return slot < SlotCount && !forceIdAllocation ? commonScalars_[slot] : nullptr;
}

Instruction *Module::RememberScalar(size_t slot, Instruction *type)
{
    // A forced type replaces the cached one, in step with insert_or_assign in AddTypeDeclaration.
    if (slot < SlotCount)
        commonScalars_[slot] = type;
    return type;
}

Instruction *Module::AddTypeDeclaration(Instruction *type, bool forceIdAllocation)
{
    const TypeDeclarationKey key{type};
    if (!forceIdAllocation) {
        if (auto found = typesByKey_.find(key); found != typesByKey_.end()) {
            // The caller gets its new record with the old id, so two requests for one type can
            // differ in address but not in id; compare with InstructionEqual, not by pointer. The
            // duplicate stays out of types_, so the type is written once.
            type->SetId(found->second->GetId());
            return type;
        }
    }
    // Setting the id does not disturb the key, whose hash and equality use opcode and operands.
    type->SetId(TakeNextId());
    // A later request finds the newest declaration, also when a forced one replaces another.
    typesByKey_.insert_or_assign(key, type);
    types_.push_back(type);
    return type;
}

Instruction *Module::AddConstant(Instruction *constant)
{
    const ConstantKey key{constant};
    if (auto found = constantsByKey_.find(key); found != constantsByKey_.end()) {
        // As with types, the new record takes over the known id: if a first constant got 12, an
        // equal one gets 12 too, uses up no id and is not written.
        constant->SetId(found->second->GetId());
        return constant;
    }
    constant->SetId(TakeNextId());
    constantsByKey_.emplace(key, constant);
    constants_.push_back(constant);
    return constant;
}

void Module::WriteDeclarations(WordWriter &writer) const
{
    // Operands are created, and given their ids, before the instructions that use them, so id
    // order puts every declaration before its uses.
    std::vector<const Instruction *> declarations;
    declarations.reserve(types_.size() + globalVariables_.size() + constants_.size());
    declarations.insert(declarations.end(), types_.begin(), types_.end());
    declarations.insert(declarations.end(), globalVariables_.begin(), globalVariables_.end());
    declarations.insert(declarations.end(), constants_.begin(), constants_.end());
    // Sorting mixes the three lists. With an int type as 1, a length constant as 2 and an array
    // type as 3, types_ holds 1 and 3; written list by list, the array would come before its
    // length.
    std::ranges::sort(declarations, {}, &Instruction::GetId);
    WriteAll(writer, declarations);
}

template <typename Instructions>
void Module::WriteAll(WordWriter &writer, const Instructions &instructions)
{
    // A hostile program's module can be large enough for its writing to matter to the job's time.
    for (const Instruction *instruction : instructions) {
        // Writing is charged on top of the making in NewInstruction.
        Corvane::Graphics::Shader::TranslationBudget::Step();
        instruction->Write(writer);
    }
}

} // namespace Vantor
