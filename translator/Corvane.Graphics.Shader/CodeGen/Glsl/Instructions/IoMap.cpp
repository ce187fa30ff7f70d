/*
 * Maps an IR input or output variable to the text and type by which GLSL reads it. A switch first
 * handles the variables whose answer depends on the stage, the direction, the host's extensions or
 * the location, and the rest come from a constant table indexed by the variable's number. A
 * separate test tells for which stages and directions a built-in is reached through a per-vertex
 * array. Nothing here keeps state between calls.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/IoMap.h"

#include <array>

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::IoVariable;

namespace
{

using Variable = std::pair<std::string, AggregateType>;

constexpr AggregateType Vector4FP32 = AggregateType::Vector4 | AggregateType::FP32;
constexpr AggregateType Vector3U32 = AggregateType::Vector3 | AggregateType::U32;
constexpr AggregateType ArrayFP32 = AggregateType::Array | AggregateType::FP32;

struct BuiltIn {
    const char *Name;
    AggregateType Type;
};

// The built-ins whose name and type do not depend on the stage, the host or the location,
// indexed by IoVariable; the others have a null name here.
constexpr std::array<BuiltIn, 42> BuiltIns = {{
    {nullptr, AggregateType::Invalid},
    {"gl_BackColor", Vector4FP32},
    {"gl_BackSecondaryColor", Vector4FP32},
    {"gl_BaseInstanceARB", AggregateType::S32},
    {"gl_BaseVertexARB", AggregateType::S32},
    {"gl_ClipDistance", ArrayFP32},
    {"gl_WorkGroupID", Vector3U32},
    {"gl_DrawIDARB", AggregateType::S32},
    {"gl_FogFragCoord", AggregateType::FP32},
    {"gl_FragCoord", Vector4FP32},
    {nullptr, AggregateType::Invalid}, // FragmentOutputColor
    {"gl_FragDepth", AggregateType::FP32},
    {"gl_FrontColor", Vector4FP32},
    {"gl_FrontSecondaryColor", Vector4FP32},
    {"gl_FrontFacing", AggregateType::Bool},
    {"gl_GlobalInvocationID", Vector3U32},
    {"gl_InstanceID", AggregateType::S32},
    {"gl_InstanceIndex", AggregateType::S32},
    {"gl_InvocationID", AggregateType::S32},
    {"gl_Layer", AggregateType::S32},
    {"gl_PatchVerticesIn", AggregateType::S32},
    {"gl_PointCoord", AggregateType::Vector2 | AggregateType::FP32},
    {"gl_PointSize", AggregateType::FP32},
    {"gl_Position", Vector4FP32},
    {nullptr, AggregateType::Invalid}, // PrimitiveId
    {nullptr, AggregateType::Invalid}, // SubgroupEqMask
    {nullptr, AggregateType::Invalid}, // SubgroupGeMask
    {nullptr, AggregateType::Invalid}, // SubgroupGtMask
    {nullptr, AggregateType::Invalid}, // SubgroupLaneId
    {nullptr, AggregateType::Invalid}, // SubgroupLeMask
    {nullptr, AggregateType::Invalid}, // SubgroupLtMask
    {"gl_TessCoord", AggregateType::Vector3 | AggregateType::FP32},
    {"gl_TessLevelInner", ArrayFP32},
    {"gl_TessLevelOuter", ArrayFP32},
    {"gl_TexCoord", AggregateType::Array | Vector4FP32},
    {"gl_LocalInvocationID", Vector3U32},
    {"gl_HelperInvocation", AggregateType::Bool},
    {nullptr, AggregateType::Invalid}, // UserDefined
    {"gl_VertexID", AggregateType::S32},
    {"gl_VertexIndex", AggregateType::S32},
    {"gl_ViewportIndex", AggregateType::S32},
    {"gl_ViewportMask", AggregateType::Array | AggregateType::S32},
}};

// Indexed by the low two bits of a component number, so the suffix letter for component 1 is y.
const char *const Components = "xyzw";

} // namespace

std::pair<std::string, AggregateType>
IoMap::GetGlslVariable(const Translation::ShaderDefinitions &definitions,
                       const Translation::HostCapabilities &hostCapabilities, IoVariable variable,
                       int location, int component, bool isOutput, bool isPerPatch)
{
    switch (variable) {
    case IoVariable::FragmentOutputColor: {
        // Without a location the type is that of output 0; location 2 gives "out_attr2" with the
        // type of output 2.
        const std::string name =
            location < 0 ? std::string("out_attr") : "out_attr" + std::to_string(location);
        return {name, definitions.GetFragmentOutputColorType(location < 0 ? 0 : location)};
    }
    case IoVariable::PrimitiveId: {
        // In a geometry shader gl_PrimitiveID is an output, and the incoming number has the
        // separate name gl_PrimitiveIDIn.
        const bool geometryInput = !isOutput && definitions.Stage() == ShaderStage::Geometry;
        return {geometryInput ? "gl_PrimitiveIDIn" : "gl_PrimitiveID", AggregateType::S32};
    }
    case IoVariable::SubgroupEqMask:
        return GetSubgroupMask(hostCapabilities, "Eq");
    case IoVariable::SubgroupGeMask:
        return GetSubgroupMask(hostCapabilities, "Ge");
    case IoVariable::SubgroupGtMask:
        return GetSubgroupMask(hostCapabilities, "Gt");
    case IoVariable::SubgroupLeMask:
        return GetSubgroupMask(hostCapabilities, "Le");
    case IoVariable::SubgroupLtMask:
        return GetSubgroupMask(hostCapabilities, "Lt");
    case IoVariable::SubgroupLaneId:
        // The ARB_shader_ballot name is chosen when the host has that extension, else the name
        // from the KHR subgroup extensions.
        return {hostCapabilities.SupportsShaderBallot ? "gl_SubGroupInvocationARB"
                                                      : "gl_SubgroupInvocationID",
                AggregateType::U32};
    case IoVariable::UserDefined:
        return GetUserDefined(definitions, location, component, isOutput, isPerPatch);
    default:
        break;
    }
    // The conversion to an unsigned index turns a negative number into a huge one, so a single
    // bound check covers both ends of the table.
    const auto index = static_cast<size_t>(variable);
    if (index >= BuiltIns.size() || BuiltIns[index].Name == nullptr)
        return {std::string(), AggregateType::Invalid};
    return {BuiltIns[index].Name, BuiltIns[index].Type};
}

std::pair<std::string, AggregateType>
IoMap::GetUserDefined(const Translation::ShaderDefinitions &definitions, int location,
                      int component, bool isOutput, bool isPerPatch)
{
    // The patch prefix wins over the direction: a per-patch output is "patch_attr_" and not
    // "out_attr".
    const std::string prefix = isPerPatch ? "patch_attr_" : isOutput ? "out_attr" : "in_attr";
    if (location < 0)
        return {prefix, definitions.GetUserDefinedType(0, isOutput)};
    // Location 3 as a plain output gives "out_attr3"; when its component 1 is captured alone, the
    // name becomes "out_attr3_y".
    std::string name = prefix + std::to_string(location);
    // A captured output of one component is declared as a variable of its own.
    if (definitions.HasTransformFeedbackOutputs(isOutput) &&
        definitions.GetTransformFeedbackOutputComponents(location, component) == 1)
        name += std::string("_") + Components[component & 3];
    return {name, definitions.GetUserDefinedType(location, isOutput)};
}

std::pair<std::string, AggregateType>
IoMap::GetSubgroupMask(const Translation::HostCapabilities &hostCapabilities, const char *relation)
{
    // The ballot mask is one 64-bit integer, which unpackUint2x32 splits into two 32-bit words;
    // the KHR mask is already a vector of four words. The returned type differs accordingly, so
    // callers have to use it rather than assume a fixed size.
    if (hostCapabilities.SupportsShaderBallot)
        return {"unpackUint2x32(gl_SubGroup" + std::string(relation) + "MaskARB)",
                AggregateType::Vector2 | AggregateType::U32};
    return {"gl_Subgroup" + std::string(relation) + "Mask",
            AggregateType::Vector4 | AggregateType::U32};
}

bool IoMap::IsPerVertexBuiltIn(ShaderStage stage, IoVariable variable, bool isOutput)
{
    switch (variable) {
    case IoVariable::ClipDistance:
    case IoVariable::Layer:
    case IoVariable::PointCoord:
    case IoVariable::PointSize:
    case IoVariable::Position:
    case IoVariable::ViewportIndex:
    case IoVariable::ViewportMask:
        break;
    default:
        return false;
    }
    // Of the stages, only tessellation control writes its outputs through an array, with one
    // element per vertex of the patch; the others, geometry included, write the plain name.
    if (isOutput)
        return stage == ShaderStage::TessellationControl;
    // These three stages receive a whole patch or primitive, so their inputs are arrays over its
    // vertices.
    return stage == ShaderStage::TessellationControl ||
           stage == ShaderStage::TessellationEvaluation || stage == ShaderStage::Geometry;
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
