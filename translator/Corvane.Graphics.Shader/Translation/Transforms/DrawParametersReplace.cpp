/*
 * Records in the translation's feature mask that a vertex shader reads its draw parameters from a
 * constant buffer. RunPass gives each node to a helper that looks through the node's sources, and
 * it returns the same node whether or not one matches.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/DrawParametersReplace.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operand.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using IntermediateRepresentation::INode;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandType;

namespace
{

// Words 400 to 402 of constant buffer 0 hold the base vertex, the base instance and the draw
// index.
constexpr int DrawParametersFirstWord = 400;
// Inclusive: offset 402 still matches and 403 does not.
constexpr int DrawParametersLastWord = 402;

bool HasConstantBufferDrawParameters(const INode *node)
{
    for (int i = 0; i < node->SourcesCount(); i++) {
        const Operand *source = node->GetSource(i);
        if (source != nullptr && source->Type() == OperandType::ConstantBuffer &&
            source->GetCbufSlot() == 0 && source->GetCbufOffset() >= DrawParametersFirstWord &&
            source->GetCbufOffset() <= DrawParametersLastWord)
            return true;
    }
    return false;
}

} // namespace

bool DrawParametersReplace::IsEnabled(const IGpuAccessor &, ShaderStage stage, TargetLanguage,
                                      FeatureFlags)
{
    return stage == ShaderStage::Vertex;
}

INode *DrawParametersReplace::RunPass(TransformContext &context, INode *node)
{
    // The flag is only added here, so one matching node is enough and the order of the walk does
    // not matter.
    if (HasConstantBufferDrawParameters(node))
        context.UsedFeatures |= FeatureFlags::DrawParameters;
    return node;
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
