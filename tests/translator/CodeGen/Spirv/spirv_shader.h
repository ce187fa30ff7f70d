// Hand-built structured programs and the inputs of a translation around them, for the tests of
// the SPIR-V generator.
#pragma once

#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/CodeGenParameters.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/SpirvGenerator.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstAssignment.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperand.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstOperation.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramInfo.h"
#include "tests/translator/support/fake_gpu_accessor.h"

namespace Corvane::Graphics::Shader::Testing
{

using IntermediateRepresentation::AggregateType;

// Short names of the types the generator tests write their locals and operands in.
constexpr AggregateType FP32 = AggregateType::FP32;
constexpr AggregateType FP64 = AggregateType::FP64;
constexpr AggregateType S32 = AggregateType::S32;
constexpr AggregateType U32 = AggregateType::U32;
constexpr AggregateType Bool = AggregateType::Bool;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::StorageKind;
using StructuredIr::AstBlock;
using StructuredIr::AstBlockType;
using StructuredIr::AstOperand;
using StructuredIr::AstOperation;
using StructuredIr::IAstNode;

// The host the translator program describes: interlock and passthrough, 64-bit floats, no
// reduced precision.
inline Translation::HostCapabilities TranslatorHost()
{
    Translation::HostCapabilities host;
    host.SupportsFragmentShaderInterlock = true;
    host.SupportsGeometryShaderPassthrough = true;
    host.SupportsShaderBallot = true;
    host.SupportsShaderBarrierDivergence = true;
    host.SupportsShaderFloat64 = true;
    host.SupportsTextureShadowLod = true;
    host.SupportsViewportMask = true;
    return host;
}

// The definitions of a graphics stage.
struct GraphicsStage {
    ShaderStage Stage = ShaderStage::Fragment;
    GpuGraphicsState State = FakeGpuAccessor::DefaultGraphicsState();
    OutputTopology Topology = OutputTopology::TriangleStrip;
    int ThreadsPerInputPrimitive = 1;
    int MaxOutputVertices = 3;
    std::array<Translation::ImapPixelType, 32> ImapTypes{};
    // Transform feedback: none unless outputs are given, with the lookup of their variables.
    uint64_t TransformFeedbackVecMap = 0;
    std::vector<Translation::TransformFeedbackOutput> TransformFeedbackOutputs;
    Translation::OutputVariableLookup OutputLookup = nullptr;

    Translation::ShaderDefinitions Make() const
    {
        return Translation::ShaderDefinitions(Stage, false, ThreadsPerInputPrimitive, Topology,
                                              MaxOutputVertices, State, ImapTypes, 0xF, false,
                                              false, true, TransformFeedbackVecMap,
                                              TransformFeedbackOutputs, OutputLookup);
    }
};

// The records a translation hands the generator, with a compute stage of 8 x 4 x 1 unless
// other definitions are given.
struct TranslationInputs {
    explicit TranslationInputs(
        std::optional<Shader::Translation::ShaderDefinitions> definitions = {})
        : Definitions(definitions
                          ? *definitions
                          : Shader::Translation::ShaderDefinitions(ShaderStage::Compute, 8, 4, 1))
    {
    }

    CodeGen::Spirv::CodeGenParameters Parameters() const
    {
        return {AttributeUsage, Definitions, Properties,
                Host,           Accessor,    Shader::Translation::TargetGraphicsApi::Vulkan};
    }

    mutable FakeGpuAccessor Accessor;
    Shader::Translation::AttributeUsage AttributeUsage{Accessor};
    Shader::Translation::ShaderDefinitions Definitions;
    StructuredIr::ShaderProperties Properties;
    Shader::Translation::HostCapabilities Host = TranslatorHost();
};

// Builds one function's tree in the arena of the builder, then the program around it.
class ProgramBuilder
{
  public:
    AstOperand *Local(AggregateType type)
    {
        AstOperand *local = AstOperand::New(OperandType::LocalVariable, 0);
        local->VarType = type;
        locals_.push_back(local);
        return local;
    }

    static AstOperand *Constant(int32_t value)
    {
        return AstOperand::New(OperandType::Constant, value);
    }
    static AstOperand *Operand(OperandType type, int32_t value)
    {
        return AstOperand::New(type, value);
    }
    static AstOperation *Operation(Instruction inst, std::vector<IAstNode *> sources = {})
    {
        return AstOperation::New(inst, std::move(sources));
    }

    // The current block: statements go to its end.
    AstBlock *Current() const { return blocks_.back(); }
    void Add(IAstNode *node) { Current()->AddLast(node); }
    void Assign(IAstNode *destination, IAstNode *source)
    {
        Add(StructuredIr::AstAssignment::New(destination, source));
    }
    void Statement(Instruction inst, std::vector<IAstNode *> sources = {})
    {
        Add(Operation(inst, std::move(sources)));
    }
    // Opens a nested block at the end of the current one; statements go into it until Close.
    AstBlock *Open(AstBlockType type, IAstNode *condition = nullptr)
    {
        AstBlock *block = AstBlock::New(type, condition);
        Add(block);
        blocks_.push_back(block);
        return block;
    }
    void Close() { blocks_.pop_back(); }

    // Ends the function under construction and starts the next one.
    void EndFunction(AggregateType returnType = AggregateType::Void,
                     std::vector<AggregateType> inArguments = {})
    {
        StructuredIr::StructuredFunction function(blocks_.front(),
                                                  "fun" + std::to_string(program_.Functions.size()),
                                                  returnType, std::move(inArguments), {});
        for (AstOperand *local : locals_)
            function.Locals.Add(local);
        program_.Functions.push_back(std::move(function));
        locals_.clear();
        blocks_ = {AstBlock::New(AstBlockType::Main)};
    }

    void AddIo(StorageKind kind, IoVariable variable, int location = 0, int component = 0)
    {
        program_.IoDefinitions.Add({kind, variable, location, component});
    }

    // The program, its last function ended if it has statements or no function was ended.
    StructuredIr::StructuredProgramInfo &Program()
    {
        if (program_.Functions.empty() || Current()->Count() != 0)
            EndFunction();
        return program_;
    }

    std::vector<uint8_t> Generate(const TranslationInputs &translation)
    {
        return CodeGen::Spirv::SpirvGenerator::Generate(Program(), translation.Parameters());
    }

  private:
    IntermediateRepresentation::IrArena arena_;
    std::vector<AstBlock *> blocks_ = {AstBlock::New(AstBlockType::Main)};
    std::vector<AstOperand *> locals_;
    StructuredIr::StructuredProgramInfo program_;
};

// The number of times text holds part.
inline int CountOf(const std::string &text, const std::string &part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace Corvane::Graphics::Shader::Testing
