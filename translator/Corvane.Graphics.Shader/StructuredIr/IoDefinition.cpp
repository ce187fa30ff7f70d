/*
 * Derives a hash and a readable dotted text from the same four fields of an IO definition.
 */
#include "Corvane.Graphics.Shader/StructuredIr/IoDefinition.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"

namespace Corvane::Graphics::Shader::StructuredIr
{

using IntermediateRepresentation::MemberNames;

int32_t IoDefinition::HashCode() const
{
    // One byte per field: values 1, 2, 3 and 1 give 0x01030201. A field above 255 spills into its
    // neighbour's bits, so different definitions can then share a hash.
    const uint32_t hash =
        static_cast<uint32_t>(StorageKind) | static_cast<uint32_t>(IoVariable) << 8 |
        static_cast<uint32_t>(Location) << 16 | static_cast<uint32_t>(Component) << 24;
    return static_cast<int32_t>(hash);
}

std::string IoDefinition::ToString() const
{
    return MemberNames::Of(StorageKind) + "." + MemberNames::Of(IoVariable) + "." +
           std::to_string(Location) + "." + std::to_string(Component);
}

} // namespace Corvane::Graphics::Shader::StructuredIr
