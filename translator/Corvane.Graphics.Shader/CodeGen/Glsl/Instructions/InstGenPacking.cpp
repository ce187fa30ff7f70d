/*
 * Builds GLSL built-in calls that regroup bits: packing joins sources 0 and 1 into one value,
 * while unpacking splits source 0 and keeps only the component chosen by the operation's Index.
 */
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenPacking.h"

#include "Corvane.Graphics.Shader/CodeGen/Glsl/CodeGenContext.h"
#include "Corvane.Graphics.Shader/CodeGen/Glsl/Instructions/InstGenHelper.h"

namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
{

using IntermediateRepresentation::AggregateType;
using StructuredIr::AstOperation;

std::string InstGenPacking::PackDouble2x32(CodeGenContext &context, AstOperation &operation)
{
    // Source 0 becomes the low 32 bits and source 1 the high, so swapping them changes the double.
    return "packDouble2x32(uvec2(" +
           InstGenHelper::GetSourceExpr(context, operation, 0, AggregateType::U32) + ", " +
           InstGenHelper::GetSourceExpr(context, operation, 1, AggregateType::U32) + "))";
}

std::string InstGenPacking::PackHalf2x16(CodeGenContext &context, AstOperation &operation)
{
    // Each float is converted to half precision, source 0 into the low 16 bits: 1.0 and 2.0 give
    // 0x40003C00.
    return "packHalf2x16(vec2(" +
           InstGenHelper::GetSourceExpr(context, operation, 0, AggregateType::FP32) + ", " +
           InstGenHelper::GetSourceExpr(context, operation, 1, AggregateType::FP32) + "))";
}

std::string InstGenPacking::UnpackDouble2x32(CodeGenContext &context, AstOperation &operation)
{
    // The built-in yields a uvec2, low word first: for 1.0, Index 1 selects 0x3FF00000.
    return "unpackDouble2x32(" +
           InstGenHelper::GetSourceExpr(context, operation, 0, AggregateType::FP64) + ")" +
           InstGenHelper::GetComponentSuffix(operation.Index, 2, "an unpacked double");
}

std::string InstGenPacking::UnpackHalf2x16(CodeGenContext &context, AstOperation &operation)
{
    // Index 0 selects the low half, widened to a 32-bit float: 0x40003C00 gives 1.0, and Index 1
    // gives 2.0.
    return "unpackHalf2x16(" +
           InstGenHelper::GetSourceExpr(context, operation, 0, AggregateType::U32) + ")" +
           InstGenHelper::GetComponentSuffix(operation.Index, 2, "an unpacked half pair");
}

} // namespace Corvane::Graphics::Shader::CodeGen::Glsl::Instructions
