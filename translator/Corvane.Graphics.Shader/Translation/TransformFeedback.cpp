/*
 * Gives a captured output variable a packed integer hash, which the header's std::hash widens, and
 * a dotted text name.
 */
#include "Corvane.Graphics.Shader/Translation/TransformFeedback.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"

namespace Corvane::Graphics::Shader::Translation
{

int32_t TransformFeedbackVariable::Hash() const
{
    // Location 2 and component 1 add 0x200 and 0x10000; larger locations may collide, which
    // equality still tells apart.
    return static_cast<int32_t>(static_cast<uint32_t>(IoVariable) |
                                static_cast<uint32_t>(Location) << 8 |
                                static_cast<uint32_t>(Component) << 16);
}

std::string TransformFeedbackVariable::ToString() const
{
    return IntermediateRepresentation::MemberNames::Of(IoVariable) + "." +
           std::to_string(Location) + "." + std::to_string(Component);
}

} // namespace Corvane::Graphics::Shader::Translation
