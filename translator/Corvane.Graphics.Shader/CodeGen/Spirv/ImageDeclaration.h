// The SPIR-V declaration of one storage image that the image generators use.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Vantor/Instruction.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

struct ImageDeclaration {
    Vantor::Instruction *ImageType;
    // Pointer to one element, UniformConstant.
    Vantor::Instruction *ImagePointerType;
    Vantor::Instruction *Image;
    IntermediateRepresentation::AggregateType ComponentType;
    // The variable is an array of elements.
    bool IsIndexed;
    // Declared without an image format: reads need a capability of their own.
    bool IsUnformatted;
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
