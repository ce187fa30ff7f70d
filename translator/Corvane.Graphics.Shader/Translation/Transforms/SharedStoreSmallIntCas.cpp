/*
 * Picks out stores to the 8- and 16-bit shared memory kinds and hands them to
 * TransformPasses::ReplaceWithHelperCall with the matching helper name. IsEnabled gates the pass
 * by stage and used features, so RunPass tests only the node.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/SharedStoreSmallIntCas.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformPasses.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using IntermediateRepresentation::INode;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::StorageKind;

bool SharedStoreSmallIntCas::IsEnabled(const IGpuAccessor &, ShaderStage stage, TargetLanguage,
                                       FeatureFlags usedFeatures)
{
    return stage == ShaderStage::Compute &&
           (usedFeatures & FeatureFlags::SharedMemory) == FeatureFlags::SharedMemory;
}

INode *SharedStoreSmallIntCas::RunPass(TransformContext &context, INode *node)
{
    Operation *operation = node->AsOperation();
    // Stores with another number of sources pass through unchanged, as do stores to other storage
    // kinds below, which keep their direct form.
    if (operation->Inst != Instruction::Store || operation->SourcesCount() != 3)
        return node;
    HelperFunctionName name;
    if (operation->StorageKind == StorageKind::SharedMemory8)
        name = HelperFunctionName::SharedStore8;
    else if (operation->StorageKind == StorageKind::SharedMemory16)
        name = HelperFunctionName::SharedStore16;
    else
        return node;
    return TransformPasses::ReplaceWithHelperCall(context, operation, name, nullptr);
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
