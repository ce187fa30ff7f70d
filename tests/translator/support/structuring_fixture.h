// What structuring needs around the IR in the translator's tests: a compute program's
// definitions, resources and attribute usage, and the arena the IR and the trees live in.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Function.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgram.h"
#include "Corvane.Graphics.Shader/Translation/AttributeUsage.h"
#include "Corvane.Graphics.Shader/Translation/ResourceManager.h"
#include "Corvane.Graphics.Shader/Translation/ResourceReservations.h"
#include "Corvane.Graphics.Shader/Translation/ShaderDefinitions.h"
#include "tests/translator/support/fake_gpu_accessor.h"

namespace Corvane::Graphics::Shader::Testing
{

class StructuringFixture
{
  public:
    StructuringFixture();

    // The structured program of functions, for SPIR-V unless language says otherwise.
    StructuredIr::StructuredProgramInfo
    Structure(const std::vector<IntermediateRepresentation::Function> &functions,
              bool debugMode = false,
              Translation::TargetLanguage language = Translation::TargetLanguage::Spirv);
    // The structured program of one function without arguments made of blocks.
    StructuredIr::StructuredProgramInfo
    Structure(const std::vector<IntermediateRepresentation::BasicBlock *> &blocks,
              bool debugMode = false);

    IntermediateRepresentation::IrArena Arena;
    FakeGpuAccessor Accessor;
    Translation::ResourceReservations Reservations;
    Translation::ShaderDefinitions Definitions;
    Translation::ResourceManager Resources;
    Translation::AttributeUsage Usage;
};

} // namespace Corvane::Graphics::Shader::Testing
