/*
 * Replaces shuffles that have both a value and an in-range destination with a call of a helper
 * function. The instruction picks the helper, the host's subgroup size picks its variant, and the
 * call takes over the value while the flag becomes an argument.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/ShufflePass.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using IntermediateRepresentation::INode;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::Utils;

namespace
{

// The helper of a shuffle instruction, or Invalid for other instructions.
HelperFunctionName HelperOf(Instruction inst)
{
    switch (inst) {
    case Instruction::Shuffle:
        return HelperFunctionName::Shuffle;
    case Instruction::ShuffleDown:
        return HelperFunctionName::ShuffleDown;
    case Instruction::ShuffleUp:
        return HelperFunctionName::ShuffleUp;
    case Instruction::ShuffleXor:
        return HelperFunctionName::ShuffleXor;
    default:
        return HelperFunctionName::Invalid;
    }
}

} // namespace

bool ShufflePass::IsEnabled(const IGpuAccessor &, ShaderStage, TargetLanguage,
                            FeatureFlags usedFeatures)
{
    return (usedFeatures & FeatureFlags::Shuffle) == FeatureFlags::Shuffle;
}

INode *ShufflePass::RunPass(TransformContext &context, INode *node)
{
    Operation *operation = node->AsOperation();
    const HelperFunctionName name = HelperOf(operation->Inst);
    // A shuffle with only the value destination stays as it is: there is no flag operand to pass
    // on.
    if (name == HelperFunctionName::Invalid || operation->SourcesCount() != 3 ||
        operation->DestsCount() != 2)
        return node;
    const int functionId = context.HelperFunctions.GetOrCreateShuffleFunctionId(
        name, context.GpuAccessor.QueryHostSubgroupSize());
    Operand *value = operation->GetDest(0);
    Operand *inRange = operation->GetDest(1);
    // Detaches the value from the shuffle before the call takes it as its destination, so that it
    // has one writer.
    operation->SetDest(nullptr);
    // The helper writes the in-range flag through its last argument.
    Operation *call = Operation::New(Instruction::Call, value,
                                     {OperandHelper::Const(functionId), operation->GetSource(0),
                                      operation->GetSource(1), operation->GetSource(2), inRange});
    // Insertion comes before deletion because the shuffle marks the place in the block. The call
    // is returned since the walk cannot go on from a deleted node.
    node->List()->AddBefore(node, call);
    Utils::DeleteNode(operation);
    return call;
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
