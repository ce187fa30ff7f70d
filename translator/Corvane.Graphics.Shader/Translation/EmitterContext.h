// The building state of one function: the operation list that the builders append to, the
// labels of the function's code addresses, and the code every function needs beyond its guest
// instructions (the prologue of compute-mode stages, the epilogue of returns).
#pragma once

#include <stdint.h>

#include <string_view>

#include <unordered_map>
#include <utility>
#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Block.h"
#include "Corvane.Graphics.Shader/Decoders/DecodedProgram.h"
#include "Corvane.Graphics.Shader/Decoders/InstOp.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::Translation
{

class ResourceManager;
class TranslatorContext;

class EmitterContext
{
  public:
    using Operand = IntermediateRepresentation::Operand;

    // The label of one code address, and the check that entering its block first makes: when
    // MatchValue is set and differs from MatchConstant, control goes on to the block at
    // MismatchTarget. The indirect-branch emitter chains the targets of a jump table this way.
    struct BlockLabel {
        Operand *Label = nullptr;
        Operand *MatchValue = nullptr;
        int32_t MatchConstant = 0;
        uint64_t MismatchTarget = 0;
    };

    // A context for building operations alone: Add and the builders work; what needs a
    // translation raises InvalidOperationException.
    EmitterContext() = default;
    // The context of one function of program. vertexAsCompute: the stage runs as a compute
    // shader; isNonMainFunction: the function is not the entry function.
    EmitterContext(TranslatorContext &translatorContext, ResourceManager &resourceManager,
                   const Decoders::DecodedProgram &program, bool vertexAsCompute,
                   bool isNonMainFunction);
    EmitterContext(const EmitterContext &) = delete;
    EmitterContext &operator=(const EmitterContext &) = delete;

    // Appends operation to the function body and returns it.
    IntermediateRepresentation::Operation *Add(IntermediateRepresentation::Operation *operation);
    // Appends an operation of inst with index 0, the two destinations of dests and sources;
    // returns dests.
    std::pair<Operand *, Operand *> Add(IntermediateRepresentation::Instruction inst,
                                        std::pair<Operand *, Operand *> dests,
                                        std::vector<Operand *> sources);

    // The function prologue: the point size of vertex shaders, and for a stage run as a
    // compute shader the bounds checks of the invocation and the loads of its vertex indexes.
    // Nothing for a VertexA translation.
    void EmitStart();

    // The label record of address; the first request makes it with a fresh label. The record
    // stays at its place for the context's life.
    BlockLabel &EnsureBlockLabel(uint64_t address);
    // Marks the start of the block at address, followed by the check of its match value when
    // it has one.
    void EnterBlock(uint64_t address);

    // With the viewport transform disabled, moves the position from window units to the -1..1
    // range.
    void PrepareForVertexReturn();
    // The same, first saving the unfixed position x and y in new locals (null when the
    // transform is enabled); oldZ is always null.
    void PrepareForVertexReturn(Operand *&oldX, Operand *&oldY, Operand *&oldZ);
    // The epilogue of a return of the entry function: vertex position fix-up, fragment
    // alpha-to-coverage dither, depth and colour outputs, alpha test, compute-mode output
    // copies. False when the return must not follow, as the alpha test always discards.
    bool PrepareForReturn();
    // The dithered discard of alpha to coverage for a fragment shader that writes the alpha
    // of colour target 0, when the graphics state enables it.
    void GenerateAlphaToCoverageDitherDiscard();

    // The word of the current instruction read as the record of a form; nothing checks that
    // the record fits the instruction.
    template <class Record>
    Record GetOp() const
    {
        return Record(CurrentOp.Word);
    }

    // The function body in emission order; only ever appended to.
    const std::vector<IntermediateRepresentation::Operation *> &Operations() const
    {
        return operations_;
    }

    // Fails the translation at the current instruction: InvalidOperationException "The
    // instruction "Kil" at "0x000010" " + why + ".".
    [[noreturn]] void FailCurrentInstruction(std::string_view why) const;

    TranslatorContext &GetTranslatorContext() const;
    ResourceManager &GetResourceManager() const;
    const Decoders::DecodedProgram &Program() const;

    // The decoded block being emitted; set by emission before each block.
    const Decoders::Block *CurrentBlock = nullptr;
    // The instruction being emitted; set by emission before each emitter call.
    Decoders::InstOp CurrentOp;
    bool VertexAsCompute = false;
    bool IsNonMainFunction = false;

  private:
    // InvalidOperationException for a context that builds operations alone.
    void RequireTranslation() const;
    void EmitVertexAsComputeStart();
    struct VertexOffsets {
        Operand *BaseVertex;
        Operand *BaseInstance;
        Operand *IndexOffset;
    };
    void EmitVertexIndexLoads(const VertexOffsets &offsets, Operand *x, Operand *y);
    void EmitTopologyRemapLoads(Operand *x);
    void EmitFragmentReturn();
    void EmitAlphaTest();
    void EmitColorOutputs();
    void EmitVertexAsComputeOutputs();
    void EmitGeometryAsComputeIndexFill();
    // An operation of instruction inst with the label as its destination: MarkLabel, Branch.
    void AddLabelOperation(IntermediateRepresentation::Instruction inst, Operand *label);
    // An operation of inst without operands: Return, Discard.
    void AddOperation(IntermediateRepresentation::Instruction inst);
    // Appends inst (Return, Discard) behind a branch over it: branch is BranchIfTrue or
    // BranchIfFalse on condition.
    void AddSkippable(IntermediateRepresentation::Instruction branch, Operand *condition,
                      IntermediateRepresentation::Instruction inst);

    std::vector<IntermediateRepresentation::Operation *> operations_;
    std::unordered_map<uint64_t, BlockLabel> labels_;
    TranslatorContext *translatorContext_ = nullptr;
    ResourceManager *resourceManager_ = nullptr;
    const Decoders::DecodedProgram *program_ = nullptr;
};

} // namespace Corvane::Graphics::Shader::Translation
