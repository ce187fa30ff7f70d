// The transform feedback layout of a program: where each captured output word goes.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"

namespace Corvane::Graphics::Shader::Translation
{

// Entry i of a program's 192 outputs describes the 4-byte attribute word at attribute byte
// offset 4i (user attribute l, component c, is entry 32 + 4l + c).
struct TransformFeedbackOutput {
    bool Valid = false;
    int Buffer = 0;
    // In bytes, within one capture of the buffer.
    int Offset = 0;
    int Stride = 0;
};

// A captured output variable. The component is 0 unless a user attribute is captured one
// component at a time.
struct TransformFeedbackVariable {
    IntermediateRepresentation::IoVariable IoVariable;
    int Location = 0;
    int Component = 0;

    bool operator==(const TransformFeedbackVariable &other) const = default;
    // IoVariable | Location << 8 | Component << 16.
    int32_t Hash() const;
    // The variable's member name, ".", the location, ".", the component.
    std::string ToString() const;
};

} // namespace Corvane::Graphics::Shader::Translation

template <>
struct std::hash<Corvane::Graphics::Shader::Translation::TransformFeedbackVariable> {
    size_t operator()(
        const Corvane::Graphics::Shader::Translation::TransformFeedbackVariable &variable) const
    {
        return static_cast<size_t>(static_cast<uint32_t>(variable.Hash()));
    }
};
