// Shader emission: the decoded program becomes one list of intermediate-representation
// operations per function, each instruction through the emitter of its form.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Block.h"
#include "Corvane.Graphics.Shader/Decoders/DecodedProgram.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

namespace Corvane::Graphics::Shader::Translation
{

class ResourceManager;
class TranslatorContext;

class Translator
{
  public:
    Translator() = delete;

    using Operations = std::vector<IntermediateRepresentation::Operation *>;

    // Numbers the functions of program that are of kind User by address (the entry function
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
