// Emission: the decoded program becomes one list of intermediate-representation operations per
// function, each instruction through the emitter of its form.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/Decoders/Block.h"
#include "Corvane.Graphics.Shader/Decoders/DecodedProgram.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/ShaderStage.h"
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Translation
{

// Builds the operation lists from the decoded blocks alone: no control-flow graph or dominator
// tree exists yet, and none is made here. Each list holds its function's blocks in decoded
// order, every block entered by its label. Only the emitters' locals have def-use links, which
// their operations record as they are made; guest registers get theirs from SSA renaming.
class ShaderEmission
{
  public:
    using Operations = std::vector<IntermediateRepresentation::Operation *>;

    ShaderEmission() = delete;

    // Runs guest function matching over program, then numbers the functions of program that
    // are of kind User by address (the entry function is 0; program.FunctionsWithId lists them
    // in that order) and emits each of them: its prologue, for the entry function the output
    // defaults when initializeOutputs is set, then its blocks. initializationOperations gets
    // the count of operations in front of the entry function's own code. A recursive call
    // raises InvalidOperationException. The operations refer to the locals of program's
    // pushes, so program outlives them.
    static std::vector<Operations> EmitShader(TranslatorContext &translatorContext,
                                              ResourceManager &resourceManager, bool asCompute,
                                              bool initializeOutputs, int &initializationOperations,
                                              Decoders::DecodedProgram &program);

  private:
    // Fills program.FunctionsWithId with the functions of kind User in address order and gives
    // each its place there as its id. A recursive call raises InvalidOperationException.
    static void NumberUserFunctions(Decoders::DecodedProgram &program);
    // Emits the instructions of block, each behind the test of its guard predicate unless it
    // runs unconditionally or its emitter tests the guard itself.
    static void EmitOps(EmitterContext &context, const Decoders::Block &block);
    // The comment naming op, and the log line of an op without emitter.
    static void EmitDebugComment(EmitterContext &context, const Decoders::InstOp &op);

    // Writes the defaults of the outputs that a later stage may read but the shader might
    // not write.
    static void EmitOutputsInitialization(EmitterContext &context,
                                          const AttributeUsage &attributeUsage, ShaderStage stage);
    // Position (0, 0, 0, 1) and, when any is written, clip distances 0 to 7 as 0.
    static void InitializeVertexOutputs(EmitterContext &context);
    // The four components of user attribute location.
    static void InitializeOutputAttribute(EmitterContext &context, int location, bool perPatch);
    // Component of user attribute location as 1.0 (component 3) or 0.
    static void InitializeOutputComponent(EmitterContext &context, int location, int component,
                                          bool perPatch);
};

} // namespace Corvane::Graphics::Shader::Translation
