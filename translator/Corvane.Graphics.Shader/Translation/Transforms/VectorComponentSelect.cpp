/*
 * Turns a constant buffer load whose last index is known only at run time into one load per
 * component with a constant index, joined by compares and selects. RunPass checks the shape of the
 * operation, then looks up the vector's width in the buffer definitions, and leaves the node alone
 * when either does not fit. The original operation stays in its list and ends as a copy of the
 * last selection, so its destination is still defined at the same place.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/VectorComponentSelect.h"

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/AggregateType.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using IntermediateRepresentation::AggregateTypeExtensions;
using IntermediateRepresentation::INode;
using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operand;
using IntermediateRepresentation::OperandHelper;
using IntermediateRepresentation::OperandType;
using IntermediateRepresentation::Operation;
using IntermediateRepresentation::StorageKind;

namespace
{

bool IsConstant(const Operand *operand)
{
    return operand != nullptr && operand->Type() == OperandType::Constant;
}

// The number of components of the field of the constant buffer with binding, or 0 when there
// is no such field or it is not a vector.
int VectorComponents(const ResourceManager &resourceManager, int binding, int field)
{
    for (const StructuredIr::BufferDefinition &buffer :
         resourceManager.Properties().ConstantBuffers()) {
        if (buffer.Binding != binding)
            continue;
        // A field number outside the list counts as no vector, so the caller keeps the load and
        // Fields is not read out of range.
        if (field < 0 || static_cast<size_t>(field) >= buffer.Type.Fields.size())
            return 0;
        const int count = AggregateTypeExtensions::ComponentCount(buffer.Type.Fields[field].Type);
        return count > 1 ? count : 0;
    }
    return 0;
}

} // namespace

bool VectorComponentSelect::IsEnabled(const IGpuAccessor &gpuAccessor, ShaderStage, TargetLanguage,
                                      FeatureFlags)
{
    return gpuAccessor.QueryHostNeedsVectorComponentSelect();
}

INode *VectorComponentSelect::RunPass(TransformContext &context, INode *node)
{
    Operation *operation = node->AsOperation();
    const int sourcesCount = operation->SourcesCount();
    if (operation->Inst != Instruction::Load ||
        operation->StorageKind != StorageKind::ConstantBuffer || sourcesCount < 3)
        return node;
    const Operand *binding = operation->GetSource(0);
    const Operand *field = operation->GetSource(1);
    Operand *index = operation->GetSource(sourcesCount - 1);
    // A constant component needs no selection, and without a constant binding and field the width
    // cannot be looked up now.
    if (!IsConstant(binding) || !IsConstant(field) || IsConstant(index))
        return node;
    const int components =
        VectorComponents(context.ResourceManager, binding->Value(), field->Value());
    if (components == 0)
        return node;

    // Sources between the field and the component go unchanged into each new load; only the last
    // entry is replaced in the loop.
    std::vector<Operand *> sources;
    for (int i = 0; i < sourcesCount; i++)
        sources.push_back(operation->GetSource(i));
    Operand *selection = nullptr;
    // With four components and index 2, the selection starts as value 0, the compare with 1 keeps
    // it, the compare with 2 takes value 2 and the compare with 3 keeps that.
    for (int component = 0; component < components; component++) {
        sources.back() = OperandHelper::Const(component);
        Operand *value = OperandHelper::Local();
        node->List()->AddBefore(
            node, Operation::New(operation->Inst, StorageKind::ConstantBuffer, value, sources));
        // Component 0 starts the chain without a compare, so it is also the result for an index
        // that matches no component.
        if (selection == nullptr) {
            selection = value;
            continue;
        }
        Operand *isComponent = OperandHelper::Local();
        node->List()->AddBefore(node, Operation::New(Instruction::CompareEqual, isComponent,
                                                     {index, OperandHelper::Const(component)}));
        Operand *selected = OperandHelper::Local();
        node->List()->AddBefore(node, Operation::New(Instruction::ConditionalSelect, selected,
                                                     {isComponent, value, selection}));
        selection = selected;
    }
    operation->TurnInto(Instruction::Copy, selection);
    // The copy reads no buffer, so the storage kind of the former load must not stay on it.
    operation->StorageKind = StorageKind::None;
    return node;
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
