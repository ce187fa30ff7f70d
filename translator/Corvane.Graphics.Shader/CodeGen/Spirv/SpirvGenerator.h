// The SPIR-V back end: turns the structured program of one shader into a SPIR-V 1.3 module with
// its capabilities, declarations, functions in structured control flow, the entry point "main"
// and its execution modes.
#pragma once

#include <stdint.h>

#include <vector>

#include "Corvane.Graphics.Shader/CodeGen/Spirv/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Spirv/CodeGenParameters.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlock.h"
#include "Corvane.Graphics.Shader/StructuredIr/AstBlockVisitor.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramInfo.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

class SpirvGenerator
{
  public:
    SpirvGenerator() = delete;

    // The module's bytes. May run on several threads at once; only the record pools are
    // shared, and a generation that throws takes its pools with it, so the next one starts
    // from fresh state. A program using the lane-id helper gains the lane-id input.
    static std::vector<uint8_t> Generate(StructuredIr::StructuredProgramInfo &program,
                                         const CodeGenParameters &parameters);

  private:
    static void AddCapabilitiesAndExtensions(CodeGenContext &context,
                                             const StructuredIr::StructuredProgramInfo &program);
    static void DeclareFunctions(CodeGenContext &context,
                                 const StructuredIr::StructuredProgramInfo &program);
    static void GenerateFunction(CodeGenContext &context, int index);
    static void AddEntryPoint(CodeGenContext &context, Vantor::Instruction *function);
    static void AddExecutionModes(CodeGenContext &context, Vantor::Instruction *function);

    // The statement walk of a function body.
    static void GenerateBlock(CodeGenContext &context, StructuredIr::AstBlock *block);
    static void GenerateAssignment(CodeGenContext &context,
                                   const StructuredIr::AstAssignment &assignment);
    static void OnBlockEntered(CodeGenContext &context, StructuredIr::AstBlock *block);
    static void OnBlockLeft(CodeGenContext &context, StructuredIr::AstBlock *block);
    // The label that the block's next entry places.
    static Vantor::Instruction *GetNextLabel(CodeGenContext &context,
                                             const StructuredIr::AstBlock *block);
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
