// One SPIR-V module under construction: the instructions of each section of the binary layout,
// the id counter, and the dictionaries that keep types, constants and extended instruction set
// imports unique. Each builder operation takes a record from the module's instruction pool,
// fills it, files it in its section and returns it; Generate writes the module as bytes.
//
// Everything a module needs while it is built lives in the module object: its two record pools
// and the strings of its literals. The module keeps nothing per thread or per process, so
// modules can be built one after another or side by side on one thread, and a module given up
// half-built (an exception thrown while building or writing it) takes its pools with it and
// leaves nothing behind for the next one. The pools themselves may outlive the module: the
// SPIR-V generator lends each module a pool it keeps for the whole process and takes it back
// (Take...Pool) when the module is written.
#pragma once

#include "Vantor/DictionaryKeys.h"
#include "Vantor/GeneratorPool.h"
#include "Vantor/Instruction.h"
#include "Vantor/LiteralInteger.h"
#include "Vantor/LiteralString.h"
#include "Vantor/Spirv.h"

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace Vantor
{

// The image-operands mask argument of the sampling and fetch operations that leaves out both the
// mask word and its operands.
inline constexpr ImageOperandsMask ImageOperandsOmitted =
    static_cast<ImageOperandsMask>(0x7FFFFFFF);

// The values a literal number is made from; other integer types must be converted first.
template <typename Value>
concept LiteralValue = std::is_same_v<Value, int32_t> || std::is_same_v<Value, uint32_t> ||
                       std::is_same_v<Value, bool> || std::is_same_v<Value, float> ||
                       std::is_same_v<Value, double> || std::is_enum_v<Value>;

class Module
{
  public:
    using InstructionPool = GeneratorPool<Instruction>;
    using LiteralPool = GeneratorPool<LiteralInteger>;

    // version is the header's version word (0x00010300 for SPIR-V 1.3). A pool given as null is
    // made as a GeneratorPool (1000, 200). The module owns its pools until Take...Pool.
    explicit Module(uint32_t version, std::unique_ptr<InstructionPool> instructionPool = nullptr,
                    std::unique_ptr<LiteralPool> literalPool = nullptr);
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    // A literal number from the module's literal pool, to pass as an operand: Int32 for signed
    // integers, booleans and SPIR-V enumerants; UInt32, Float32 and the two-word Float64.
    template <typename Value>
        requires LiteralValue<Value>
    LiteralInteger *Literal(Value value)
    {
        LiteralInteger *literal = literalPool_->Allocate();
        if constexpr (std::is_enum_v<Value>)
            literal->Set(static_cast<int32_t>(value));
        else
            literal->Set(value);
        return literal;
    }

    // --- The module's sections -------------------------------------------------------------

    // Capabilities and extensions are written in call order; a repeat is written again.
    void AddCapability(Capability capability);
    void AddExtension(std::string_view name);
    // The OpExtInstImport of the set; the first call for a name makes it and gives it an id.
    Instruction *AddExtInstImport(std::string_view name);
    // Both models are 0 (Logical, Simple) until set.
    void SetMemoryModel(AddressingModel addressingModel, MemoryModel memoryModel);
    Instruction *AddEntryPoint(ExecutionModel executionModel, Instruction *function,
                               std::string_view name, std::span<Instruction *const> interfaces);
    Instruction *AddExecutionMode(Instruction *function, ExecutionMode mode,
                                  std::span<const int32_t> parameters = {});
    Instruction *Name(Instruction *target, std::string_view name);
    Instruction *MemberName(Instruction *structureType, int32_t member, std::string_view name);
    Instruction *Decorate(Instruction *target, Decoration decoration);
    Instruction *Decorate(Instruction *target, Decoration decoration, IOperand *parameter);
    Instruction *MemberDecorate(Instruction *structureType, int32_t member, Decoration decoration);
    Instruction *MemberDecorate(Instruction *structureType, int32_t member, Decoration decoration,
                                IOperand *parameter);

    // --- Types: a request equal to an earlier one (opcode and operands) gets that type's id and
    // files nothing; forceIdAllocation declares a new type of its own id regardless. -----------

    Instruction *TypeVoid(bool forceIdAllocation = false);
    Instruction *TypeBool(bool forceIdAllocation = false);
    Instruction *TypeInt(int32_t width, int32_t signedness, bool forceIdAllocation = false);
    Instruction *TypeFloat(int32_t width, bool forceIdAllocation = false);
    Instruction *TypeVector(Instruction *componentType, int32_t componentCount,
                            bool forceIdAllocation = false);
    // No access qualifier.
    Instruction *TypeImage(Instruction *sampledType, Dim dim, int32_t depth, int32_t arrayed,
                           int32_t multisampled, int32_t sampled, ImageFormat imageFormat,
                           bool forceIdAllocation = false);
    Instruction *TypeSampler(bool forceIdAllocation = false);
    Instruction *TypeSampledImage(Instruction *imageType, bool forceIdAllocation = false);
    // length is a constant instruction.
    Instruction *TypeArray(Instruction *elementType, Instruction *length,
                           bool forceIdAllocation = false);
    Instruction *TypeRuntimeArray(Instruction *elementType, bool forceIdAllocation = false);
    Instruction *TypeStruct(std::span<Instruction *const> memberTypes,
                            bool forceIdAllocation = false);
    Instruction *TypePointer(StorageClass storageClass, Instruction *type,
                             bool forceIdAllocation = false);
    Instruction *TypeFunction(Instruction *returnType, std::span<Instruction *const> parameterTypes,
                              bool forceIdAllocation = false);

    // --- Constants: one per opcode, operands and result type (result types compared by
    // content); a repeat gets the first one's id and files nothing. --------------------------

    Instruction *Constant(Instruction *resultType, LiteralInteger *value);
    Instruction *ConstantComposite(Instruction *resultType,
                                   std::span<Instruction *const> constituents);
    Instruction *ConstantTrue(Instruction *boolType);
    Instruction *ConstantFalse(Instruction *boolType);

    // --- Variables, functions and labels ---------------------------------------------------

    // An OpVariable without an id, filed by AddGlobalVariable or AddLocalVariable.
    Instruction *Variable(Instruction *pointerType, StorageClass storageClass);
    Instruction *AddGlobalVariable(Instruction *variable);
    // Appends the variable to the function body: call it right after the function's first label.
    Instruction *AddLocalVariable(Instruction *variable);
    // An OpFunction with its id, placed in the function body by AddFunction.
    Instruction *Function(Instruction *returnType, FunctionControlMask functionControl,
                          Instruction *functionType);
    Instruction *AddFunction(Instruction *function);
    Instruction *FunctionParameter(Instruction *type);
    Instruction *FunctionEnd();
    // An OpLabel without an id; it may be a branch target before AddLabel places it and gives
    // it its id, which starts a block at that point of the function body.
    Instruction *Label();
    Instruction *AddLabel(Instruction *label);

    // --- Value instructions: the result type first, then the operands in the order SPIR-V
    // gives them; each takes the next id and is appended to the function body. -----------------

    Instruction *Load(Instruction *resultType, Instruction *pointer);
    Instruction *ImageTexelPointer(Instruction *resultType, Instruction *image,
                                   Instruction *coordinate, Instruction *sample);
    Instruction *AccessChain(Instruction *resultType, Instruction *base, Instruction *index);
    Instruction *AccessChain(Instruction *resultType, Instruction *base, Instruction *index0,
                             Instruction *index1);
    Instruction *AccessChain(Instruction *resultType, Instruction *base, Instruction *index0,
                             Instruction *index1, Instruction *index2);
    Instruction *AccessChain(Instruction *resultType, Instruction *base,
                             std::span<Instruction *const> indexes);
    Instruction *FunctionCall(Instruction *resultType, Instruction *function,
                              std::span<Instruction *const> arguments);
    Instruction *SampledImage(Instruction *resultType, Instruction *image, Instruction *sampler);

    // The sampling and fetch members write the mask literal (also None) and its operands,
    // or neither when imageOperands is ImageOperandsOmitted.
    Instruction *ImageSampleImplicitLod(Instruction *resultType, Instruction *sampledImage,
                                        Instruction *coordinate, ImageOperandsMask imageOperands,
                                        std::span<Instruction *const> operands);
    Instruction *ImageSampleExplicitLod(Instruction *resultType, Instruction *sampledImage,
                                        Instruction *coordinate, ImageOperandsMask imageOperands,
                                        std::span<Instruction *const> operands);
    Instruction *ImageSampleDrefImplicitLod(Instruction *resultType, Instruction *sampledImage,
                                            Instruction *coordinate, Instruction *depthReference,
                                            ImageOperandsMask imageOperands,
                                            std::span<Instruction *const> operands);
    Instruction *ImageSampleDrefExplicitLod(Instruction *resultType, Instruction *sampledImage,
                                            Instruction *coordinate, Instruction *depthReference,
                                            ImageOperandsMask imageOperands,
                                            std::span<Instruction *const> operands);
    Instruction *ImageFetch(Instruction *resultType, Instruction *image, Instruction *coordinate,
                            ImageOperandsMask imageOperands,
                            std::span<Instruction *const> operands);
    Instruction *ImageGather(Instruction *resultType, Instruction *sampledImage,
                             Instruction *coordinate, Instruction *component,
                             ImageOperandsMask imageOperands,
                             std::span<Instruction *const> operands);
    Instruction *ImageDrefGather(Instruction *resultType, Instruction *sampledImage,
                                 Instruction *coordinate, Instruction *depthReference,
                                 ImageOperandsMask imageOperands,
                                 std::span<Instruction *const> operands);
    // Always writes the mask literal, then its operands.
    Instruction *ImageRead(Instruction *resultType, Instruction *image, Instruction *coordinate,
                           ImageOperandsMask imageOperands, std::span<Instruction *const> operands);
    Instruction *Image(Instruction *resultType, Instruction *sampledImage);
    Instruction *ImageQuerySizeLod(Instruction *resultType, Instruction *image,
                                   Instruction *levelOfDetail);
    Instruction *ImageQuerySize(Instruction *resultType, Instruction *image);
    Instruction *ImageQueryLod(Instruction *resultType, Instruction *sampledImage,
                               Instruction *coordinate);
    Instruction *ImageQueryLevels(Instruction *resultType, Instruction *image);
    Instruction *ImageQuerySamples(Instruction *resultType, Instruction *image);

    Instruction *ConvertFToU(Instruction *resultType, Instruction *floatValue);
    Instruction *ConvertFToS(Instruction *resultType, Instruction *floatValue);
    Instruction *ConvertSToF(Instruction *resultType, Instruction *signedValue);
    Instruction *ConvertUToF(Instruction *resultType, Instruction *unsignedValue);
    Instruction *FConvert(Instruction *resultType, Instruction *floatValue);
    Instruction *Bitcast(Instruction *resultType, Instruction *operand);

    Instruction *VectorExtractDynamic(Instruction *resultType, Instruction *vector,
                                      Instruction *index);
    Instruction *VectorShuffle(Instruction *resultType, Instruction *vector1, Instruction *vector2,
                               std::span<const int32_t> components);
    Instruction *CompositeConstruct(Instruction *resultType,
                                    std::span<Instruction *const> constituents);
    Instruction *CompositeExtract(Instruction *resultType, Instruction *composite,
                                  std::span<const int32_t> indexes);

    Instruction *SNegate(Instruction *resultType, Instruction *operand);
    Instruction *FNegate(Instruction *resultType, Instruction *operand);
    Instruction *IAdd(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *FAdd(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *ISub(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *FSub(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *IMul(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *FMul(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *SDiv(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *FDiv(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *FMod(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *UMulExtended(Instruction *resultType, Instruction *operand1,
                              Instruction *operand2);
    Instruction *SMulExtended(Instruction *resultType, Instruction *operand1,
                              Instruction *operand2);

    Instruction *ShiftRightLogical(Instruction *resultType, Instruction *base, Instruction *shift);
    Instruction *ShiftRightArithmetic(Instruction *resultType, Instruction *base,
                                      Instruction *shift);
    Instruction *ShiftLeftLogical(Instruction *resultType, Instruction *base, Instruction *shift);
    Instruction *BitwiseOr(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *BitwiseXor(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *BitwiseAnd(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *Not(Instruction *resultType, Instruction *operand);
    Instruction *BitFieldInsert(Instruction *resultType, Instruction *base, Instruction *insert,
                                Instruction *offset, Instruction *count);
    Instruction *BitFieldSExtract(Instruction *resultType, Instruction *base, Instruction *offset,
                                  Instruction *count);
    Instruction *BitFieldUExtract(Instruction *resultType, Instruction *base, Instruction *offset,
                                  Instruction *count);
    Instruction *BitReverse(Instruction *resultType, Instruction *base);
    Instruction *BitCount(Instruction *resultType, Instruction *base);

    Instruction *IsNan(Instruction *resultType, Instruction *x);
    Instruction *LogicalNotEqual(Instruction *resultType, Instruction *operand1,
                                 Instruction *operand2);
    Instruction *LogicalOr(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *LogicalAnd(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *LogicalNot(Instruction *resultType, Instruction *operand);
    Instruction *Select(Instruction *resultType, Instruction *condition, Instruction *object1,
                        Instruction *object2);
    Instruction *IEqual(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *INotEqual(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *UGreaterThan(Instruction *resultType, Instruction *operand1,
                              Instruction *operand2);
    Instruction *SGreaterThan(Instruction *resultType, Instruction *operand1,
                              Instruction *operand2);
    Instruction *UGreaterThanEqual(Instruction *resultType, Instruction *operand1,
                                   Instruction *operand2);
    Instruction *SGreaterThanEqual(Instruction *resultType, Instruction *operand1,
                                   Instruction *operand2);
    Instruction *ULessThan(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *SLessThan(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *ULessThanEqual(Instruction *resultType, Instruction *operand1,
                                Instruction *operand2);
    Instruction *SLessThanEqual(Instruction *resultType, Instruction *operand1,
                                Instruction *operand2);
    Instruction *FOrdEqual(Instruction *resultType, Instruction *operand1, Instruction *operand2);
    Instruction *FOrdNotEqual(Instruction *resultType, Instruction *operand1,
                              Instruction *operand2);
    Instruction *FOrdLessThan(Instruction *resultType, Instruction *operand1,
                              Instruction *operand2);
    Instruction *FOrdGreaterThan(Instruction *resultType, Instruction *operand1,
                                 Instruction *operand2);
    Instruction *FOrdLessThanEqual(Instruction *resultType, Instruction *operand1,
                                   Instruction *operand2);
    Instruction *FOrdGreaterThanEqual(Instruction *resultType, Instruction *operand1,
                                      Instruction *operand2);
    Instruction *DPdx(Instruction *resultType, Instruction *p);
    Instruction *DPdy(Instruction *resultType, Instruction *p);

    // Scopes and semantics are ids of constants, as SPIR-V requires.
    Instruction *AtomicExchange(Instruction *resultType, Instruction *pointer, Instruction *memory,
                                Instruction *semantics, Instruction *value);
    Instruction *AtomicCompareExchange(Instruction *resultType, Instruction *pointer,
                                       Instruction *memory, Instruction *equal,
                                       Instruction *unequal, Instruction *value,
                                       Instruction *comparator);
    Instruction *AtomicIIncrement(Instruction *resultType, Instruction *pointer,
                                  Instruction *memory, Instruction *semantics);
    Instruction *AtomicIDecrement(Instruction *resultType, Instruction *pointer,
                                  Instruction *memory, Instruction *semantics);
    Instruction *AtomicIAdd(Instruction *resultType, Instruction *pointer, Instruction *memory,
                            Instruction *semantics, Instruction *value);
    Instruction *AtomicSMin(Instruction *resultType, Instruction *pointer, Instruction *memory,
                            Instruction *semantics, Instruction *value);
    Instruction *AtomicUMin(Instruction *resultType, Instruction *pointer, Instruction *memory,
                            Instruction *semantics, Instruction *value);
    Instruction *AtomicSMax(Instruction *resultType, Instruction *pointer, Instruction *memory,
                            Instruction *semantics, Instruction *value);
    Instruction *AtomicUMax(Instruction *resultType, Instruction *pointer, Instruction *memory,
                            Instruction *semantics, Instruction *value);
    Instruction *AtomicAnd(Instruction *resultType, Instruction *pointer, Instruction *memory,
                           Instruction *semantics, Instruction *value);
    Instruction *AtomicOr(Instruction *resultType, Instruction *pointer, Instruction *memory,
                          Instruction *semantics, Instruction *value);
    Instruction *AtomicXor(Instruction *resultType, Instruction *pointer, Instruction *memory,
                           Instruction *semantics, Instruction *value);

    Instruction *GroupNonUniformAll(Instruction *resultType, Instruction *execution,
                                    Instruction *predicate);
    Instruction *GroupNonUniformAny(Instruction *resultType, Instruction *execution,
                                    Instruction *predicate);
    Instruction *GroupNonUniformAllEqual(Instruction *resultType, Instruction *execution,
                                         Instruction *value);
    Instruction *GroupNonUniformBallot(Instruction *resultType, Instruction *execution,
                                       Instruction *predicate);
    Instruction *GroupNonUniformShuffle(Instruction *resultType, Instruction *execution,
                                        Instruction *value, Instruction *id);
    Instruction *GroupNonUniformShuffleXor(Instruction *resultType, Instruction *execution,
                                           Instruction *value, Instruction *mask);
    Instruction *GroupNonUniformShuffleUp(Instruction *resultType, Instruction *execution,
                                          Instruction *value, Instruction *delta);
    Instruction *GroupNonUniformShuffleDown(Instruction *resultType, Instruction *execution,
                                            Instruction *value, Instruction *delta);

    // --- Instructions without a result, appended to the function body -----------------------

    Instruction *Store(Instruction *pointer, Instruction *object);
    // Always writes the mask literal, then its operands.
    Instruction *ImageWrite(Instruction *image, Instruction *coordinate, Instruction *texel,
                            ImageOperandsMask imageOperands,
                            std::span<Instruction *const> operands);
    Instruction *LoopMerge(Instruction *mergeBlock, Instruction *continueTarget,
                           LoopControlMask loopControl);
    Instruction *SelectionMerge(Instruction *mergeBlock, SelectionControlMask selectionControl);
    Instruction *Branch(Instruction *targetLabel);
    Instruction *BranchConditional(Instruction *condition, Instruction *trueLabel,
                                   Instruction *falseLabel,
                                   std::span<const int32_t> branchWeights = {});
    Instruction *Return();
    Instruction *ReturnValue(Instruction *value);
    Instruction *Kill();
    Instruction *EmitVertex();
    Instruction *EndPrimitive();
    Instruction *ControlBarrier(Instruction *execution, Instruction *memory,
                                Instruction *semantics);
    Instruction *MemoryBarrier(Instruction *memory, Instruction *semantics);
    Instruction *BeginInvocationInterlockEXT();
    Instruction *EndInvocationInterlockEXT();

    // --- Extended instructions -------------------------------------------------------------

    Instruction *ExtInst(Instruction *resultType, Instruction *set, int32_t instruction,
                         std::span<Instruction *const> operands);
    // GLSL.std.450, importing the set on first use.
    Instruction *GlslRoundEven(Instruction *resultType, Instruction *x);
    Instruction *GlslTrunc(Instruction *resultType, Instruction *x);
    Instruction *GlslFAbs(Instruction *resultType, Instruction *x);
    Instruction *GlslSAbs(Instruction *resultType, Instruction *x);
    Instruction *GlslFloor(Instruction *resultType, Instruction *x);
    Instruction *GlslCeil(Instruction *resultType, Instruction *x);
    Instruction *GlslSin(Instruction *resultType, Instruction *x);
    Instruction *GlslCos(Instruction *resultType, Instruction *x);
    Instruction *GlslExp2(Instruction *resultType, Instruction *x);
    Instruction *GlslLog2(Instruction *resultType, Instruction *x);
    Instruction *GlslSqrt(Instruction *resultType, Instruction *x);
    Instruction *GlslInverseSqrt(Instruction *resultType, Instruction *x);
    Instruction *GlslFMin(Instruction *resultType, Instruction *x, Instruction *y);
    Instruction *GlslUMin(Instruction *resultType, Instruction *x, Instruction *y);
    Instruction *GlslSMin(Instruction *resultType, Instruction *x, Instruction *y);
    Instruction *GlslFMax(Instruction *resultType, Instruction *x, Instruction *y);
    Instruction *GlslUMax(Instruction *resultType, Instruction *x, Instruction *y);
    Instruction *GlslSMax(Instruction *resultType, Instruction *x, Instruction *y);
    Instruction *GlslFClamp(Instruction *resultType, Instruction *x, Instruction *minVal,
                            Instruction *maxVal);
    Instruction *GlslUClamp(Instruction *resultType, Instruction *x, Instruction *minVal,
                            Instruction *maxVal);
    Instruction *GlslSClamp(Instruction *resultType, Instruction *x, Instruction *minVal,
                            Instruction *maxVal);
    Instruction *GlslFma(Instruction *resultType, Instruction *a, Instruction *b, Instruction *c);
    Instruction *GlslPackHalf2x16(Instruction *resultType, Instruction *v);
    Instruction *GlslPackDouble2x32(Instruction *resultType, Instruction *v);
    Instruction *GlslUnpackHalf2x16(Instruction *resultType, Instruction *v);
    Instruction *GlslUnpackDouble2x32(Instruction *resultType, Instruction *v);
    Instruction *GlslFindILsb(Instruction *resultType, Instruction *value);
    Instruction *GlslFindSMsb(Instruction *resultType, Instruction *value);
    Instruction *GlslFindUMsb(Instruction *resultType, Instruction *value);

    // --- Writing ---------------------------------------------------------------------------

    // The finished module as little-endian words: the header (magic, version, generator 0, the
    // id bound, schema 0), then each section in the order of the SPIR-V binary layout, types,
    // constants and global variables together in id order. Resets both pools, so this is the
    // last operation on the module: no record obtained from it may be used afterwards. Throws
    // InvalidOperationException when an instruction refers to a variable or label that never
    // got its id; the module can then only be dropped.
    std::vector<uint8_t> Generate();

    // Hands a pool back, reset, to be lent to the next module; the module is finished with it.
    // Each may be taken once.
    std::unique_ptr<InstructionPool> TakeInstructionPool();
    std::unique_ptr<LiteralPool> TakeLiteralPool();

  private:
    int32_t TakeNextId() { return nextId_++; }
    LiteralString *String(std::string_view text);
    Instruction *NewInstruction(Op opcode, int32_t id, Instruction *resultType,
                                std::initializer_list<IOperand *> operands);
    // With the next id, appended to the function body.
    Instruction *AddValue(Op opcode, Instruction *resultType,
                          std::initializer_list<IOperand *> operands);
    // Without an id, appended to the function body.
    Instruction *AddStatement(Op opcode, std::initializer_list<IOperand *> operands);
    Instruction *AddImageOperands(Instruction *instruction, ImageOperandsMask imageOperands,
                                  std::span<Instruction *const> operands);
    // Nothing when imageOperands is ImageOperandsOmitted.
    Instruction *AddOptionalImageOperands(Instruction *instruction, ImageOperandsMask imageOperands,
                                          std::span<Instruction *const> operands);
    Instruction *DeclareType(Op opcode, std::initializer_list<IOperand *> operands,
                             bool forceIdAllocation);
    Instruction *AddTypeDeclaration(Instruction *type, bool forceIdAllocation);
    // The newest declaration of the common scalar type of slot (SlotCount for any other type),
    // unless a new one is forced; null when there is none yet.
    Instruction *CommonScalar(size_t slot, bool forceIdAllocation) const;
    // Remembers type as the newest declaration of slot's type; type.
    Instruction *RememberScalar(size_t slot, Instruction *type);
    Instruction *AddConstant(Instruction *constant);
    Instruction *Glsl(GlslStd450 instruction, Instruction *resultType,
                      std::initializer_list<Instruction *> operands);
    void WriteDeclarations(WordWriter &writer) const;
    // Writes each of instructions, in order.
    template <typename Instructions>
    static void WriteAll(WordWriter &writer, const Instructions &instructions);

    std::vector<Capability> capabilities_;
    std::vector<LiteralString *> extensions_;
    std::unordered_map<DeterministicStringKey, Instruction *, DeterministicStringKey::Hash>
        importsByName_;
    std::vector<Instruction *> imports_; // in the order of first use
    std::vector<Instruction *> entryPoints_;
    std::vector<Instruction *> executionModes_;
    std::vector<Instruction *> debug_;
    std::vector<Instruction *> annotations_;
    std::unordered_map<TypeDeclarationKey, Instruction *, TypeDeclarationKey::Hash> typesByKey_;
    std::vector<Instruction *> types_; // every type that got an id of its own
    // The newest declaration of the scalar types that nearly every load, store and conversion
    // names (void, bool, 32-bit signed and unsigned integers, 32- and 64-bit floats), so that
    // naming one again costs neither a record nor a lookup.
    enum ScalarSlot : size_t { VoidSlot, BoolSlot, S32Slot, U32Slot, F32Slot, F64Slot, SlotCount };
    std::array<Instruction *, SlotCount> commonScalars_{};
    std::vector<Instruction *> globalVariables_;
    std::unordered_map<ConstantKey, Instruction *, ConstantKey::Hash> constantsByKey_;
    std::vector<Instruction *> constants_;
    std::vector<Instruction *> functionBody_;
    std::unique_ptr<InstructionPool> instructionPool_;
    std::unique_ptr<LiteralPool> literalPool_;
    std::deque<LiteralString> strings_; // the string literals of this module's instructions
    uint32_t version_;
    int32_t nextId_ = 1;
    AddressingModel addressingModel_ = AddressingModel::Logical;
    MemoryModel memoryModel_ = MemoryModel::Simple;
};

} // namespace Vantor
