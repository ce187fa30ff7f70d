// One input or output variable that a program uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/IoVariable.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/StorageKind.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

// StorageKind is Input, InputPerPatch, Output or OutputPerPatch. Location is the user
// attribute or colour output index (0 for built-ins); Component is the first captured component
// of a transform-feedback output, else 0.
struct IoDefinition {
    IntermediateRepresentation::StorageKind StorageKind;
    IntermediateRepresentation::IoVariable IoVariable;
    int32_t Location;
    int32_t Component;

    bool operator==(const IoDefinition &other) const = default;
    // StorageKind | IoVariable << 8 | Location << 16 | Component << 24.
    int32_t HashCode() const;
    // The four fields joined by ".", the enumerations by member name: "Input.UserDefined.3.0".
    std::string ToString() const;
};

} // namespace Corvane::Graphics::Shader::StructuredIr

template <>
struct std::hash<Corvane::Graphics::Shader::StructuredIr::IoDefinition> {
    size_t operator()(const Corvane::Graphics::Shader::StructuredIr::IoDefinition &definition) const
    {
        return static_cast<size_t>(static_cast<uint32_t>(definition.HashCode()));
    }
};
