/*
 * Supplies structuring with one set of compute-stage objects and hands IR functions to
 * MakeStructuredProgram. Successive Structure calls on one fixture share those objects, and the
 * overload for blocks wraps them in a function and forwards.
 */
#include "tests/translator/support/structuring_fixture.h"

namespace Corvane::Graphics::Shader::Testing
{

using IntermediateRepresentation::BasicBlock;
using IntermediateRepresentation::Function;
using StructuredIr::StructuredProgram;
using StructuredIr::StructuredProgramInfo;
using Translation::TargetLanguage;

// Initialisation follows the header's declaration order: Accessor and Reservations must stay
// declared before Resources, and Accessor before Usage.
StructuringFixture::StructuringFixture()
    : Reservations(false, true), Definitions(ShaderStage::Compute, 1, 1, 1),
      Resources(ShaderStage::Compute, Accessor, Reservations), Usage(Accessor)
{
}

StructuredProgramInfo StructuringFixture::Structure(const std::vector<Function> &functions,
                                                    bool debugMode, TargetLanguage language)
{
    return StructuredProgram::MakeStructuredProgram(functions, Usage, Definitions, Resources,
                                                    language, debugMode);
}

StructuredProgramInfo StructuringFixture::Structure(const std::vector<BasicBlock *> &blocks,
                                                    bool debugMode)
{
    return Structure({Function(blocks, "main", false, 0, 0)}, debugMode);
}

} // namespace Corvane::Graphics::Shader::Testing
