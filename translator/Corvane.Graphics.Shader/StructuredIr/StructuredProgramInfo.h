// The structured program of one translation: its functions, the inputs and outputs it uses
// and the helper functions a GLSL text needs.
#pragma once

#include <vector>

#include "Corvane.Graphics.Shader/StructuredIr/HelperFunctionsMask.h"
#include "Corvane.Graphics.Shader/StructuredIr/IoDefinition.h"
#include "Corvane.Graphics.Shader/StructuredIr/OrderedSet.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredFunction.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// Both code generators read only this and the trees of its functions. The tree nodes live in
// the IrArena that was current while the program was built, so the arena must outlive the
// program's use.
struct StructuredProgramInfo {
    // In the order of the IR functions; function 0 is the shader's entry.
    std::vector<StructuredFunction> Functions;
    OrderedSet<IoDefinition> IoDefinitions;
    HelperFunctionsMask UsedHelperFunctions = HelperFunctionsMask::None;
};

} // namespace Corvane::Graphics::Shader::StructuredIr
