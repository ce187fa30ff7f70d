// The SPIR-V declaration of one texture (or separate sampler) that the texture generators use.
#pragma once

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Vantor/Instruction.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

struct SamplerDeclaration {
    // For a separate sampler both are its OpTypeSampler.
    Vantor::Instruction *ImageType;
    Vantor::Instruction *SampledImageType;
    // Pointer to one element, UniformConstant.
    Vantor::Instruction *ImagePointerType;
    Vantor::Instruction *Image;
    // FP32, S32 or U32.
    IntermediateRepresentation::AggregateType ComponentType;
    // The variable is an array of elements.
    bool IsIndexed;
};

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
