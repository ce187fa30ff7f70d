// The structuring of a translation's IR functions into syntax trees.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Function.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgramInfo.h"
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"
#include "Corvane.Graphics.Shader/Translation/TranslationOptions.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

class StructuredProgram
{
  public:
    StructuredProgram() = delete;

    // Turns each of functions, in order, into a tree of blocks, conditions and do-while loops
    // without gotos, with typed variables; records the inputs and outputs used (with the
    // passthrough attributes of a geometry passthrough shader), marks the constant buffers
    // read in resourceManager and notes the GLSL helper functions needed. The functions lose
    // their phi nodes. With debugMode every assignment is kept. Call with the IrArena of the
    // functions current: the tree is made in it.
    static StructuredProgramInfo
    MakeStructuredProgram(const std::vector<IntermediateRepresentation::Function> &functions,
                          const Translation::AttributeUsage &attributeUsage,
                          const Translation::ShaderDefinitions &definitions,
                          Translation::ResourceManager &resourceManager,
                          Translation::TargetLanguage targetLanguage, bool debugMode);
};

} // namespace Corvane::Graphics::Shader::StructuredIr
