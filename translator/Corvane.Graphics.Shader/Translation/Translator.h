// The translation of guest shader code: decoding a job into its context, and emission, by which
// the decoded program becomes one list of intermediate-representation operations per function,
// each instruction through the emitter of its form (ShaderEmission.cpp).
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Block.h"
#include "Corvane.Graphics.Shader/Decoders/DecodedProgram.h"
#include "Corvane.Graphics.Shader/IGpuAccessor.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"
#include "Corvane.Graphics.Shader/Translation/ShaderHeader.h"
#include "Corvane.Graphics.Shader/Translation/TransformFeedback.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Translation
{

class Translator
{
  public:
    Translator() = delete;

    using Operations = std::vector<IntermediateRepresentation::Operation *>;

    // Compute code is decoded from address on; graphics code has its 80-byte header there.
    static TranslatorContext DecodeShader(uint64_t address, IGpuAccessor &gpuAccessor,
                                          TranslationOptions options);

    // Stage Compute with the accessor's local size.
    static ShaderDefinitions CreateComputeDefinitions(IGpuAccessor &gpuAccessor);
    static ShaderDefinitions CreateGraphicsDefinitions(IGpuAccessor &gpuAccessor,
                                                       const ShaderHeader &header);
    // No outputs (and a zero map) when transform feedback is off; else the 192 entries, the
    // j-th varying location l < 192 of a buffer being valid at byte offset 4j, and bit l / 4 of
    // vecMap set for it.
    static std::vector<TransformFeedbackOutput>
    GetTransformFeedbackOutputs(IGpuAccessor &gpuAccessor, uint64_t &vecMap);
    // Low and high local memory plus a 32nd of the call-return stack, in bytes.
    static int GetLocalMemorySize(const ShaderHeader &header);

    // Runs guest function matching over program, then numbers the functions of program that
    // are of kind User by address (the entry function
    // is 0; program.FunctionsWithId lists them in that order) and emits each of them: its
    // prologue, for the entry function the output defaults when initializeOutputs is set, then
    // its blocks. initializationOperations gets the count of operations in front of the entry
    // function's own code. The operations refer to the locals of program's pushes, so program
    // outlives them.
    static std::vector<Operations> EmitShader(TranslatorContext &translatorContext,
                                              ResourceManager &resourceManager, bool asCompute,
                                              bool initializeOutputs, int &initializationOperations,
                                              Decoders::DecodedProgram &program);

    // Emits the instructions of block, each behind the test of its guard predicate unless it
    // runs unconditionally or its emitter tests the guard itself.
    static void EmitOps(EmitterContext &context, const Decoders::Block &block);

    // Writes the defaults of the outputs that a later stage may read but the shader might
    // not write.
    static void EmitOutputsInitialization(EmitterContext &context,
                                          const AttributeUsage &attributeUsage, ShaderStage stage);
    // Position (0, 0, 0, 1) and, when any is written, clip distances 0 to 7 as 0.
    static void InitializeVertexOutputs(EmitterContext &context);
    // Component of user attribute location as 1.0 (component 3) or 0.
    static void InitializeOutputComponent(EmitterContext &context, int location, int component,
                                          bool perPatch);

  private:
    static void EmitDebugComment(EmitterContext &context, const Decoders::InstOp &op);
    static void InitializeOutputAttribute(EmitterContext &context, int location, bool perPatch);
};

} // namespace Corvane::Graphics::Shader::Translation
