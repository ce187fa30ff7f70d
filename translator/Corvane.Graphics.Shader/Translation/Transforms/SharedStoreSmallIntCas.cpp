#include "Corvane.Graphics.Shader/Translation/Transforms/SharedStoreSmallIntCas.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using IntermediateRepresentation::INode;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::StorageKind;
using IntermediateRepresentation::Utils;

bool SharedStoreSmallIntCas::IsEnabled(const IGpuAccessor &, ShaderStage stage, TargetLanguage,
                                       FeatureFlags usedFeatures)
{
    return stage == ShaderStage::Compute &&
           (usedFeatures & FeatureFlags::SharedMemory) == FeatureFlags::SharedMemory;
}

INode *SharedStoreSmallIntCas::RunPass(TransformContext &context, INode *node)
{
    Operation *operation = node->AsOperation();
    if (operation->Inst != Instruction::Store || operation->SourcesCount() != 3)
        return node;
    HelperFunctionName name;
    if (operation->StorageKind == StorageKind::SharedMemory8)
        name = HelperFunctionName::SharedStore8;
    else if (operation->StorageKind == StorageKind::SharedMemory16)
        name = HelperFunctionName::SharedStore16;
    else
        return node;
    const int functionId =
        context.Hfm.GetOrCreateFunctionId(name, operation->GetSource(0)->Value());
    Operation *call = Operation::New(
        Instruction::Call, nullptr,
        {OperandHelper::Const(functionId), operation->GetSource(1), operation->GetSource(2)});
    node->List()->AddBefore(node, call);
    Utils::DeleteNode(operation);
    return call;
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
