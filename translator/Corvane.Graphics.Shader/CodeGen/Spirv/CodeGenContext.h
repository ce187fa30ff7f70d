// The SPIR-V module of one shader under construction, with everything the generator needs while
// it writes it: the translation's inputs, the declared variables, the functions, and the labels
// of the structured program's blocks. Its central service is Get, which turns a node of the
// structured program into a SPIR-V value of a requested type.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/CodeGenParameters.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/ContextTable.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/ImageDeclaration.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/SamplerDeclaration.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/SpirvDelegates.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/InlineVector.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/SetBindingPair.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/IoDefinition.h"
#include "Corvane.Graphics.Shader/StructuredIr/PointerMap.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredFunction.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramInfo.h"
#include "Vantor/Module.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

class CodeGenContext : public Vantor::Module
{
  public:
    // The labels of one block of the structured program: label n is the one its n-th entry
    // places, so a loop header entered again starts a new SPIR-V block.
    class BlockState
    {
      public:
        // Label index, made (unplaced) with every label before it that is missing, so that a
        // block can be a branch target before it is entered.
        Vantor::Instruction *GetLabel(CodeGenContext &context, int index);

        int EntryCount = 0;

      private:
        // Most blocks are entered once and have one label, kept inside the state.
        IntermediateRepresentation::InlineVector<Vantor::Instruction *, 2> labels_;
    };

    // The header and continue-target labels of a do-while block.
    struct LoopTarget {
        Vantor::Instruction *Header;
        Vantor::Instruction *ContinueTarget;
    };

    using IoTable = ContextTable<StructuredIr::IoDefinition, Vantor::Instruction *>;

    // A SPIR-V 1.3 module drawing its records from the two pools, which it owns until it hands
    // them back (TakeInstructionPool, TakeLiteralPool).
    CodeGenContext(const StructuredIr::StructuredProgramInfo &program,
                   std::unique_ptr<InstructionPool> instructionPool,
                   std::unique_ptr<LiteralPool> literalPool, const CodeGenParameters &parameters);

    // Begins a function: sets the main-function flag, clears the returned flag and forgets
    // the previous function's locals and arguments.
    void StartFunction(bool isMainFunction);
    // Makes block current and places the label of its next entry.
    void EnterBlock(const StructuredIr::AstBlock *block);
    BlockState &GetBlockStateLazy(const StructuredIr::AstBlock *block);
    // Ends the current SPIR-V block with a branch to a new label placed right after it, at the
    // same point of the structured program; returns the label.
    Vantor::Instruction *NewBlock();
    // Every input and output variable: inputs, outputs, per-patch inputs, per-patch outputs,
    // each in the order declared.
    std::vector<Vantor::Instruction *> GetMainInterface() const;

    // The value of node converted to type. Operations are generated here, depth first;
    // locals and arguments are loaded afresh; constants are made in type directly;
    // undefined values read as zero.
    Vantor::Instruction *Get(IntermediateRepresentation::AggregateType type,
                             StructuredIr::IAstNode *node);
    // The value of an operation or a local variable in its own type, and that type.
    std::pair<Vantor::Instruction *, IntermediateRepresentation::AggregateType>
    GetWithType(StructuredIr::IAstNode *node);
    // The SPIR-V type of type; arrays get length elements, or no fixed length when length is
    // 0. A scalar element outside Void to U32 raises ArgumentException.
    Vantor::Instruction *GetType(IntermediateRepresentation::AggregateType type, int length = 1);
    // value of type source as type destination: booleans travel as -1 (true) and 0 (false),
    // other types of one width are bitcast.
    Vantor::Instruction *BitcastIfNeeded(IntermediateRepresentation::AggregateType destination,
                                         IntermediateRepresentation::AggregateType source,
                                         Vantor::Instruction *value);
    Vantor::Instruction *TypeS32() { return TypeInt(32, 1); }
    Vantor::Instruction *TypeU32() { return TypeInt(32, 0); }
    // A signed 32-bit constant.
    Vantor::Instruction *ConstantS32(int32_t value);

    const StructuredIr::StructuredProgramInfo &Program;
    const Translation::AttributeUsage &AttributeUsage;
    const Translation::ShaderDefinitions &Definitions;
    const StructuredIr::ShaderProperties &Properties;
    const Translation::HostCapabilities HostCapabilities;
    IGpuAccessor &GpuAccessor;
    const Translation::TargetGraphicsApi TargetApi;

    // Module-wide tables, filled by the declarations.
    ContextTable<int32_t, Vantor::Instruction *> ConstantBuffers{"constant buffers"};
    ContextTable<int32_t, Vantor::Instruction *> StorageBuffers{"storage buffers"};
    ContextTable<int32_t, Vantor::Instruction *> LocalMemories{"local memories"};
    ContextTable<int32_t, Vantor::Instruction *> SharedMemories{"shared memories"};
    ContextTable<SetBindingPair, SamplerType> SamplerTypes{"sampler types"};
    ContextTable<SetBindingPair, SamplerDeclaration> Samplers{"samplers"};
    ContextTable<SetBindingPair, ImageDeclaration> Images{"images"};
    IoTable Inputs{"inputs"};
    IoTable Outputs{"outputs"};
    IoTable InputsPerPatch{"per-patch inputs"};
    IoTable OutputsPerPatch{"per-patch outputs"};

    // Per-function state.
    const StructuredIr::StructuredFunction *CurrentFunction = nullptr;
    ContextTable<const StructuredIr::AstOperand *, Vantor::Instruction *> Locals{"locals"};
    ContextTable<int32_t, Vantor::Instruction *> Arguments{"arguments"};
    // Set by the generator for the function whose body it walks.
    std::unordered_map<const StructuredIr::AstBlock *, LoopTarget> LoopTargets;
    const StructuredIr::AstBlock *CurrentBlock = nullptr;
    bool IsMainFunction = false;
    // Set once the current function has generated a return.
    bool HasReturned = false;

    // Function index to its structured function and its OpFunction.
    ContextTable<int32_t,
                 std::pair<const StructuredIr::StructuredFunction *, Vantor::Instruction *>>
        Functions{"functions"};

    // Set once the extension and capabilities of non-uniform resource indexing are declared.
    bool NonUniformDeclared = false;
    // Set once the capability of reading images without a format is declared.
    bool UnformattedReadDeclared = false;

    const SpirvDelegates Delegates;

  private:
    Vantor::Instruction *GetOperand(IntermediateRepresentation::AggregateType type,
                                    StructuredIr::AstOperand *operand);
    Vantor::Instruction *GetLocal(IntermediateRepresentation::AggregateType type,
                                  const StructuredIr::AstOperand *operand);
    Vantor::Instruction *GetArgument(IntermediateRepresentation::AggregateType type,
                                     const StructuredIr::AstOperand *operand);
    Vantor::Instruction *GetConstant(IntermediateRepresentation::AggregateType type,
                                     const StructuredIr::AstOperand *operand);
    Vantor::Instruction *NewConstant(IntermediateRepresentation::AggregateType type, int32_t value);
    Vantor::Instruction *GetUndefined(IntermediateRepresentation::AggregateType type);
    Vantor::Instruction *GetScalarType(IntermediateRepresentation::AggregateType type);

    // The block states, by block; they lie in blockStateStore_, which keeps their places as it
    // grows (callers hold on to them while others are made).
    StructuredIr::PointerMap<StructuredIr::AstBlock, BlockState> blockStates_;
    std::deque<BlockState> blockStateStore_;
    // The constants the program's operands read, by type << 32 | value: each is declared once,
    // and later reads of it take it from here instead of making and looking up its declaration
    // in the module again.
    ContextTable<uint64_t, Vantor::Instruction *> constantsRead_{"constants read"};
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
