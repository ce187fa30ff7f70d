/*
 * Fixed lookup tables that turn an IR input or output variable into its SPIR-V declaration: which
 * built-in it is, what type its value has, how long its array is and whether it is arrayed per
 * vertex. The functions are pure switches over their arguments with no shared state, so they can
 * be called in any order. The type and the array length of one variable come from separate
 * functions, and the two must be kept in step when a variable is added. An unlisted variable gets
 * a neutral answer, except in the member lookup for the per-vertex block, which throws.
 */
#include "Corvane.Graphics.Shader/CodeGen/Spirv/IoMap.h"

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"

namespace Corvane::Graphics::Shader::CodeGen::Spirv
{

using IntermediateRepresentation::AggregateType;
using IntermediateRepresentation::IoVariable;
using IntermediateRepresentation::StorageKind;
using Vantor::BuiltIn;

std::pair<BuiltIn, AggregateType> IoMap::GetSpirvBuiltIn(IoVariable variable)
{
    constexpr AggregateType Vector2Float = AggregateType::Vector2 | AggregateType::FP32;
    constexpr AggregateType Vector3Float = AggregateType::Vector3 | AggregateType::FP32;
    constexpr AggregateType Vector4Float = AggregateType::Vector4 | AggregateType::FP32;
    constexpr AggregateType Vector3Uint = AggregateType::Vector3 | AggregateType::U32;
    constexpr AggregateType Vector4Uint = AggregateType::Vector4 | AggregateType::U32;
    // The Array flag carries no element count; the count comes from GetSpirvBuiltInArrayLength,
    // for example 2 for TessellationLevelInner.
    constexpr AggregateType FloatArray = AggregateType::Array | AggregateType::FP32;
    switch (variable) {
    case IoVariable::BaseInstance:
        return {BuiltIn::BaseInstance, AggregateType::S32};
    case IoVariable::BaseVertex:
        return {BuiltIn::BaseVertex, AggregateType::S32};
    case IoVariable::ClipDistance:
        return {BuiltIn::ClipDistance, FloatArray};
    case IoVariable::CtaId:
        return {BuiltIn::WorkgroupId, Vector3Uint};
    case IoVariable::DrawIndex:
        return {BuiltIn::DrawIndex, AggregateType::S32};
    case IoVariable::FragmentCoord:
        return {BuiltIn::FragCoord, Vector4Float};
    case IoVariable::FragmentOutputDepth:
        return {BuiltIn::FragDepth, AggregateType::FP32};
    case IoVariable::FrontFacing:
        return {BuiltIn::FrontFacing, AggregateType::Bool};
    case IoVariable::GlobalId:
        return {BuiltIn::GlobalInvocationId, Vector3Uint};
    case IoVariable::InstanceId:
        return {BuiltIn::InstanceId, AggregateType::S32};
    case IoVariable::InstanceIndex:
        return {BuiltIn::InstanceIndex, AggregateType::S32};
    case IoVariable::InvocationId:
        return {BuiltIn::InvocationId, AggregateType::S32};
    case IoVariable::Layer:
        return {BuiltIn::Layer, AggregateType::S32};
    case IoVariable::PatchVertices:
        return {BuiltIn::PatchVertices, AggregateType::S32};
    case IoVariable::PointCoord:
        return {BuiltIn::PointCoord, Vector2Float};
    case IoVariable::PointSize:
        return {BuiltIn::PointSize, AggregateType::FP32};
    case IoVariable::Position:
        return {BuiltIn::Position, Vector4Float};
    case IoVariable::PrimitiveId:
        return {BuiltIn::PrimitiveId, AggregateType::S32};
    case IoVariable::SubgroupEqMask:
        return {BuiltIn::SubgroupEqMask, Vector4Uint};
    case IoVariable::SubgroupGeMask:
        return {BuiltIn::SubgroupGeMask, Vector4Uint};
    case IoVariable::SubgroupGtMask:
        return {BuiltIn::SubgroupGtMask, Vector4Uint};
    case IoVariable::SubgroupLaneId:
        return {BuiltIn::SubgroupLocalInvocationId, AggregateType::U32};
    case IoVariable::SubgroupLeMask:
        return {BuiltIn::SubgroupLeMask, Vector4Uint};
    case IoVariable::SubgroupLtMask:
        return {BuiltIn::SubgroupLtMask, Vector4Uint};
    case IoVariable::TessellationCoord:
        return {BuiltIn::TessCoord, Vector3Float};
    case IoVariable::TessellationLevelInner:
        return {BuiltIn::TessLevelInner, FloatArray};
    case IoVariable::TessellationLevelOuter:
        return {BuiltIn::TessLevelOuter, FloatArray};
    case IoVariable::ThreadId:
        return {BuiltIn::LocalInvocationId, Vector3Uint};
    case IoVariable::ThreadKill:
        return {BuiltIn::HelperInvocation, AggregateType::Bool};
    case IoVariable::VertexId:
        return {BuiltIn::VertexId, AggregateType::S32};
    case IoVariable::VertexIndex:
        return {BuiltIn::VertexIndex, AggregateType::S32};
    case IoVariable::ViewportIndex:
        return {BuiltIn::ViewportIndex, AggregateType::S32};
    case IoVariable::ViewportMask:
        // SPIR-V declares this mask as an array of 32-bit integers. The length lookup has no case
        // for it, so it falls to the default of 1: a single S32 element.
        return {BuiltIn::ViewportMaskNV, AggregateType::Array | AggregateType::S32};
    // Zero is also the SPIR-V number of Position, so a caller has to test the type for Invalid and
    // can't tell from the built-in alone. UserDefined ends up here.
    default:
        return {static_cast<BuiltIn>(0), AggregateType::Invalid};
    }
}

int IoMap::GetSpirvBuiltInArrayLength(IoVariable variable)
{
    switch (variable) {
    case IoVariable::ClipDistance:
        return 8;
    case IoVariable::TessellationLevelInner:
        return 2;
    case IoVariable::TessellationLevelOuter:
        return 4;
    // Not a built-in, yet it has a length here, so this function can't be used to tell built-ins
    // from located variables.
    case IoVariable::UserDefined:
        return 16;
    // A length of 1 covers scalars and vectors as well as the one-element ViewportMask, so it
    // doesn't show whether the type is an array.
    default:
        return 1;
    }
}

bool IoMap::IsPerVertex(IoVariable variable, ShaderStage stage, bool isOutput)
{
    // Outputs are rejected in every stage, including tessellation control. Position read in
    // Geometry passes this test and gives true, while the same input in a fragment shader gives
    // false.
    if (isOutput ||
        (stage != ShaderStage::TessellationControl &&
         stage != ShaderStage::TessellationEvaluation && stage != ShaderStage::Geometry))
        return false;
    switch (variable) {
    case IoVariable::ClipDistance:
    case IoVariable::Layer:
    case IoVariable::PointCoord:
    case IoVariable::PointSize:
    case IoVariable::Position:
    case IoVariable::UserDefined:
    case IoVariable::ViewportIndex:
    case IoVariable::ViewportMask:
        return true;
    // Inputs such as PrimitiveId, InvocationId and TessellationCoord hold one value per primitive
    // or invocation, so they get no vertex index even in these stages.
    default:
        return false;
    }
}

bool IoMap::IsPerVertexArrayBuiltIn(StorageKind storageKind, ShaderStage stage)
{
    // A tessellation control shader writes to an array of output control points, whereas
    // evaluation and geometry shaders write one current vertex. Any storage kind other than Output
    // takes the input rule below.
    if (storageKind == StorageKind::Output)
        return stage == ShaderStage::TessellationControl;
    return stage == ShaderStage::TessellationControl ||
           stage == ShaderStage::TessellationEvaluation || stage == ShaderStage::Geometry;
}

// These numbers are member positions, so the block's declaration must keep the order Position,
// PointSize, ClipDistance.
int IoMap::GetPerVertexStructFieldIndex(IoVariable variable)
{
    switch (variable) {
    case IoVariable::Position:
        return 0;
    case IoVariable::PointSize:
        return 1;
    case IoVariable::ClipDistance:
        return 2;
    // IsPerVertex accepts more variables than this switch does: Layer or UserDefined can be per
    // vertex and still throw here, so that test alone doesn't make a call valid.
    default:
        throw ArgumentException("Invalid built-in variable " +
                                IntermediateRepresentation::MemberNames::Of(variable) + ".");
    }
}

} // namespace Corvane::Graphics::Shader::CodeGen::Spirv
