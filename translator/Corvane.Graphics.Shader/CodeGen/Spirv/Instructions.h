// The generators of the SPIR-V instructions of structured-program operations, one per IR
// instruction code in a table: arithmetic, comparison, logic, bit fields, conversions, packing,
// derivatives, selection, calls and control flow, and memory, inputs and outputs, barriers and
// interlock (MemoryInstructions.cpp), textures and images (TextureInstructions.cpp), atomics
// (AtomicInstructions.cpp) and subgroups (SubgroupInstructions.cpp). Operands are generated
// depth first, before the operation that reads them.
#pragma once

#include <array>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/OperationResult.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Instruction.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstTextureOperation.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

class Instructions
{
  public:
    Instructions() = delete;

    // The instructions of operation and the value they produce. An instruction without a
    // generator raises NotImplementedException naming it.
    static OperationResult Generate(CodeGenContext &context, StructuredIr::AstOperation &operation);

  private:
    using Generator = OperationResult (*)(CodeGenContext &context,
                                          StructuredIr::AstOperation &operation);
    static constexpr int TableSize = 121;

    static const std::array<Generator, TableSize> &Table();
    static std::array<Generator, TableSize> BuildTable();
    // The rows of memory, inputs and outputs, textures and images, atomics, subgroup
    // operations, barriers and interlock.
    static void AddMemoryGenerators(std::array<Generator, TableSize> &table);

    // The families shared by many instructions. The float operation is used under the FP64 or
    // FP32 flag, the integer one (on S32 values) otherwise; a missing integer operation makes
    // an operation without a float flag fail.
    static OperationResult GenerateUnary(CodeGenContext &context,
                                         StructuredIr::AstOperation &operation,
                                         const UnaryOperation &floatOperation,
                                         const UnaryOperation *integerOperation);
    static OperationResult GenerateBinary(CodeGenContext &context,
                                          StructuredIr::AstOperation &operation,
                                          const BinaryOperation &floatOperation,
                                          const BinaryOperation *integerOperation);
    static OperationResult GenerateTernary(CodeGenContext &context,
                                           StructuredIr::AstOperation &operation,
                                           const TernaryOperation &floatOperation,
                                           const TernaryOperation *integerOperation);
    static OperationResult GenerateUnaryBool(CodeGenContext &context,
                                             StructuredIr::AstOperation &operation,
                                             const UnaryOperation &builder);
    static OperationResult GenerateBinaryBool(CodeGenContext &context,
                                              StructuredIr::AstOperation &operation,
                                              const BinaryOperation &builder);
    static OperationResult GenerateUnaryFP32(CodeGenContext &context,
                                             StructuredIr::AstOperation &operation,
                                             const UnaryOperation &builder);
    static OperationResult GenerateUnaryS32(CodeGenContext &context,
                                            StructuredIr::AstOperation &operation,
                                            const UnaryOperation &builder);
    static OperationResult GenerateBinaryS32(CodeGenContext &context,
                                             StructuredIr::AstOperation &operation,
                                             const BinaryOperation &builder);
    static OperationResult GenerateBinaryU32(CodeGenContext &context,
                                             StructuredIr::AstOperation &operation,
                                             const BinaryOperation &builder);
    static OperationResult GenerateTernaryU32(CodeGenContext &context,
                                              StructuredIr::AstOperation &operation,
                                              const TernaryOperation &builder);
    static OperationResult GenerateCompare(CodeGenContext &context,
                                           StructuredIr::AstOperation &operation,
                                           const BinaryOperation &floatOperation,
                                           const BinaryOperation &integerOperation);
    static OperationResult GenerateCompareU32(CodeGenContext &context,
                                              StructuredIr::AstOperation &operation,
                                              const BinaryOperation &builder);
    static OperationResult GenerateBitfieldExtractS32(CodeGenContext &context,
                                                      StructuredIr::AstOperation &operation,
                                                      const TernaryOperation &builder);
    static OperationResult GenerateBitfieldInsert(CodeGenContext &context,
                                                  StructuredIr::AstOperation &operation,
                                                  const QuaternaryOperation &builder);

    // The instructions with generators of their own.
    static OperationResult GenerateCall(CodeGenContext &context,
                                        StructuredIr::AstOperation &operation);
    static OperationResult GenerateConditionalSelect(CodeGenContext &context,
                                                     StructuredIr::AstOperation &operation);
    static OperationResult GenerateIsNan(CodeGenContext &context,
                                         StructuredIr::AstOperation &operation);
    static OperationResult GenerateLoopBreak(CodeGenContext &context,
                                             StructuredIr::AstOperation &operation);
    static OperationResult GenerateLoopContinue(CodeGenContext &context,
                                                StructuredIr::AstOperation &operation);
    static OperationResult GenerateMultiplyHigh(CodeGenContext &context,
                                                StructuredIr::AstOperation &operation,
                                                IntermediateRepresentation::AggregateType type);
    static OperationResult GeneratePackDouble2x32(CodeGenContext &context,
                                                  StructuredIr::AstOperation &operation);
    static OperationResult GeneratePackHalf2x16(CodeGenContext &context,
                                                StructuredIr::AstOperation &operation);
    static OperationResult GenerateUnpackDouble2x32(CodeGenContext &context,
                                                    StructuredIr::AstOperation &operation);
    static OperationResult GenerateUnpackHalf2x16(CodeGenContext &context,
                                                  StructuredIr::AstOperation &operation);
    static OperationResult GenerateReturn(CodeGenContext &context,
                                          StructuredIr::AstOperation &operation);
    static OperationResult GenerateVectorExtract(CodeGenContext &context,
                                                 StructuredIr::AstOperation &operation);
    // FConvert, ConvertFToS, ConvertFToU, ConvertSToF or ConvertUToF (builder) of the source
    // read as sourceType, giving resultType.
    static OperationResult
    GenerateConversion(CodeGenContext &context, StructuredIr::AstOperation &operation,
                       IntermediateRepresentation::AggregateType sourceType,
                       IntermediateRepresentation::AggregateType resultType,
                       Vantor::Instruction *(Vantor::Module::*builder)(Vantor::Instruction *,
                                                                       Vantor::Instruction *));

    // --- Memory, textures, atomics and subgroups -------------------------------------------

    // A pointer to the one scalar element the operation's address sources select, with the
    // type of that element.
    static Vantor::Instruction *
    GetStoragePointer(CodeGenContext &context, StructuredIr::AstOperation &operation,
                      IntermediateRepresentation::AggregateType &elementType);
    static OperationResult GenerateLoadOrStore(CodeGenContext &context,
                                               StructuredIr::AstOperation &operation, bool isStore);
    // The load of a scalar built-in input.
    static Vantor::Instruction *GetScalarInput(CodeGenContext &context,
                                               IntermediateRepresentation::IoVariable variable);
    static OperationResult GenerateAtomicMemoryBinary(CodeGenContext &context,
                                                      StructuredIr::AstOperation &operation,
                                                      const AtomicOperation &builder);
    static OperationResult GenerateAtomicMemoryCas(CodeGenContext &context,
                                                   StructuredIr::AstOperation &operation);
    // The sampled image (or the combined image when the texture has no separate sampler) of
    // the texture operation; cursor moves past the array index sources it read.
    static Vantor::Instruction *
    GenerateSampledImageLoad(CodeGenContext &context, StructuredIr::AstTextureOperation &operation,
                             const SamplerDeclaration &declaration, int &cursor);
    // The components of a four-component value that mask selects, as resultType.
    static Vantor::Instruction *
    GetSwizzledResult(CodeGenContext &context, Vantor::Instruction *value,
                      IntermediateRepresentation::AggregateType resultType, int32_t mask);
    // The result of a depth comparison sample: its one value in each component it asks for.
    static OperationResult ReplicatedComparison(CodeGenContext &context,
                                                StructuredIr::AstOperation &operation,
                                                Vantor::Instruction *comparison);
    // The image of an image operation, loaded unless load is false, indexed by the first
    // source when the declaration is an array; cursor moves past that source.
    static Vantor::Instruction *GetImage(CodeGenContext &context,
                                         StructuredIr::AstTextureOperation &operation,
                                         const ImageDeclaration &declaration, bool load,
                                         int &cursor);
    // The integer coordinates of an image operation from cursor on.
    static Vantor::Instruction *GetImageCoordinates(CodeGenContext &context,
                                                    StructuredIr::AstTextureOperation &operation,
                                                    int &cursor);

    static OperationResult GenerateBallot(CodeGenContext &context,
                                          StructuredIr::AstOperation &operation);
    static OperationResult GenerateBarrier(CodeGenContext &context,
                                           StructuredIr::AstOperation &operation);
    static OperationResult GenerateImageLoad(CodeGenContext &context,
                                             StructuredIr::AstOperation &operation);
    static OperationResult GenerateImageStore(CodeGenContext &context,
                                              StructuredIr::AstOperation &operation);
    static OperationResult GenerateImageAtomic(CodeGenContext &context,
                                               StructuredIr::AstOperation &operation);
    static OperationResult GenerateLod(CodeGenContext &context,
                                       StructuredIr::AstOperation &operation);
    static OperationResult GenerateSwizzleAdd(CodeGenContext &context,
                                              StructuredIr::AstOperation &operation);
    static OperationResult GenerateTextureSample(CodeGenContext &context,
                                                 StructuredIr::AstOperation &operation);
    static OperationResult GenerateTextureQuerySamples(CodeGenContext &context,
                                                       StructuredIr::AstOperation &operation);
    static OperationResult GenerateTextureQuerySize(CodeGenContext &context,
                                                    StructuredIr::AstOperation &operation);
    // OpGroupNonUniformShuffle and its relatives (builder) of an FP32 value and a U32 lane,
    // delta or mask.
    static OperationResult GenerateShuffle(CodeGenContext &context,
                                           StructuredIr::AstOperation &operation,
                                           Vantor::Instruction *(Vantor::Module::*builder)(
                                               Vantor::Instruction *, Vantor::Instruction *,
                                               Vantor::Instruction *, Vantor::Instruction *));
    // OpGroupNonUniformAll, AllEqual or Any (builder) of a Bool.
    static OperationResult
    GenerateVote(CodeGenContext &context, StructuredIr::AstOperation &operation,
                 Vantor::Instruction *(Vantor::Module::*builder)(Vantor::Instruction *,
                                                                 Vantor::Instruction *,
                                                                 Vantor::Instruction *));

    // The do-while block around the current block.
    static const StructuredIr::AstBlock *FindInnermostLoop(const CodeGenContext &context);
    // Decorates a float result NoContraction unless the host allows reduced precision and the
    // operation is not marked precise.
    static void DecoratePrecise(CodeGenContext &context,
                                const StructuredIr::AstOperation &operation,
                                Vantor::Instruction *result);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
