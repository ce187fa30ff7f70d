/*
 * Replaces signed minimum and maximum atomics on shared memory with calls to helper functions, in
 * compute shaders for target languages other than SPIR-V. RunPass checks one operation, picks the
 * helper and leaves the replacing to TransformPasses.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/SharedAtomicSignedCas.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/Translation/Transforms/TransformPasses.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using IntermediateRepresentation::INode;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::StorageKind;

bool SharedAtomicSignedCas::IsEnabled(const IGpuAccessor &, ShaderStage stage,
                                      TargetLanguage targetLanguage, FeatureFlags usedFeatures)
{
    // SharedMemory must already be in the mask when this is asked, or the pass does not run.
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
    // The call takes over the atomic's destination, so readers of the old value get the helper's
    // result. Other atomics have already returned unchanged.
    return TransformPasses::ReplaceWithHelperCall(context, operation, name, operation->Dest());
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
