/*
 * Finds reciprocals whose denominator comes straight from an addition with a constant, and marks
 * that addition as precise. RunPass starts at the division and follows the denominator's link to
 * its assigning node, so the def-use links must be current when it runs.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/ForcePreciseEnable.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using IntermediateRepresentation::INode;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::Operation;

namespace
{

// The single-precision bit pattern of 1.0; constants hold raw bits, so the numerator is compared
// as an integer.
constexpr int32_t OneBits = 0x3F800000;

bool IsConstant(const Operand *operand)
{
    return operand != nullptr && operand->Type() == OperandType::Constant;
}

} // namespace

bool ForcePreciseEnable::IsEnabled(const IGpuAccessor &gpuAccessor, ShaderStage stage,
                                   TargetLanguage, FeatureFlags)
{
    return stage == ShaderStage::Fragment && gpuAccessor.QueryHostReducedPrecision();
}

INode *ForcePreciseEnable::RunPass(TransformContext &, INode *node)
{
    const Operation *operation = node->AsOperation();
    if (operation->Inst != (Instruction::Divide | Instruction::FP32) ||
        operation->SourcesCount() < 2)
        return node;
    const Operand *numerator = operation->GetSource(0);
    const Operand *denominator = operation->GetSource(1);
    // A denominator that no node assigns has no addition to mark.
    if (!IsConstant(numerator) || numerator->Value() != OneBits || denominator == nullptr ||
        denominator->AssigningNode() == nullptr)
        return node;
    // The mark goes on the addition, an earlier node than the one visited; a definition that is
    // not an operation gives null.
    Operation *addition = denominator->AssigningNode()->AsOperation();
    if (addition != nullptr && addition->Inst == (Instruction::Add | Instruction::FP32) &&
        addition->SourcesCount() >= 2 && IsConstant(addition->GetSource(1)))
        addition->ForcePrecise = true;
    return node;
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
