#include "Corvane.Graphics.Shader/Translation/Transforms/SharedAtomicSignedCas.h"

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

bool SharedAtomicSignedCas::IsEnabled(const IGpuAccessor &, ShaderStage stage,
                                      TargetLanguage targetLanguage, FeatureFlags usedFeatures)
{
    return targetLanguage != TargetLanguage::Spirv && stage == ShaderStage::Compute &&
           (usedFeatures & FeatureFlags::SharedMemory) == FeatureFlags::SharedMemory;
}

INode *SharedAtomicSignedCas::RunPass(TransformContext &context, INode *node)
{
    Operation *operation = node->AsOperation();
    if (operation->StorageKind != StorageKind::SharedMemory || operation->SourcesCount() != 3)
        return node;
    HelperFunctionName name;
    if (operation->Inst == Instruction::AtomicMaxS32)
        name = HelperFunctionName::SharedAtomicMaxS32;
    else if (operation->Inst == Instruction::AtomicMinS32)
        name = HelperFunctionName::SharedAtomicMinS32;
    else
        return node;
    const int functionId =
        context.Hfm.GetOrCreateFunctionId(name, operation->GetSource(0)->Value());
    Operation *call = Operation::New(
        Instruction::Call, operation->Dest(),
        {OperandHelper::Const(functionId), operation->GetSource(1), operation->GetSource(2)});
    node->List()->AddBefore(node, call);
    Utils::DeleteNode(operation);
    return call;
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
