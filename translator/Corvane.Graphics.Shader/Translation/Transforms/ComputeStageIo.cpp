/*
 * Builds the replacement for one operation of a vertex or geometry shader that runs as a compute
 * shader. A caller makes one object per node, writes operations with Emit, Load and Store, which
 * all go through Insert, and ends with Replace, which deletes the original. Insert remembers the
 * last operation written, so that the caller's walk can resume after it. Output accesses become
 * local memory accesses at the word the offset map gives; those without a word are logged and stay
 * in place.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/ComputeStageIo.h"

#include <string>

#include "Corvane.Graphics.Shader/Exceptions.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/MemberNames.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/NodeList.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Utils.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using namespace IntermediateRepresentation;

namespace
{

// The variables a compute shader has itself: the global id and the subgroup masks and lane id.
bool IsComputeInput(IoVariable variable)
{
    // Relies on the enumerators from SubgroupEqMask to SubgroupLtMask being adjacent: one added
    // between them counts as a compute input too.
    return variable == IoVariable::GlobalId ||
           (variable >= IoVariable::SubgroupEqMask && variable <= IoVariable::SubgroupLtMask);
}

} // namespace

// The node must be an operation and not a phi node, because operation_ is used later without a
// null check.
ComputeStageIo::ComputeStageIo(TransformContext &context, INode *node)
    : context_(context), node_(node), operation_(node->AsOperation())
{
}

void ComputeStageIo::Insert(Operation *operation)
{
    // The node stays put while operations are added, so successive calls land in call order and a
    // source is computed before its reader.
    node_->List()->AddBefore(node_, operation);
    last_ = operation;
}

bool ComputeStageIo::IsEnabled(FeatureFlags usedFeatures)
{
    return (usedFeatures & FeatureFlags::VtgAsCompute) == FeatureFlags::VtgAsCompute;
}

Operand *ComputeStageIo::Emit(Instruction inst, std::vector<Operand *> sources, Operand *dest)
{
    // Passing the replaced operation's own destination lets its readers stay as they are.
    dest = dest != nullptr ? dest : OperandHelper::Local();
    Insert(Operation::New(inst, dest, std::move(sources)));
    return dest;
}

Operand *ComputeStageIo::Load(StorageKind kind, std::vector<Operand *> sources, Operand *dest)
{
    dest = dest != nullptr ? dest : OperandHelper::Local();
    Insert(Operation::New(Instruction::Load, kind, dest, std::move(sources)));
    return dest;
}

void ComputeStageIo::Store(StorageKind kind, std::vector<Operand *> sources)
{
    // The value has to be the last source, after the indexes, since TryGetWord and RewriteOutput
    // look for it there.
    Insert(Operation::New(Instruction::Store, kind, nullptr, std::move(sources)));
}

Operand *ComputeStageIo::LoadVertexInfo(int field, int component, Operand *dest)
{
    const int binding = context_.ResourceManager.Reservations().VertexInfoConstantBufferBinding;
    return Load(StorageKind::ConstantBuffer, {Const(binding), Const(field), Const(component)},
                dest);
}

Operand *ComputeStageIo::LoadVertexInfoElement(int field, int element, int component)
{
    const int binding = context_.ResourceManager.Reservations().VertexInfoConstantBufferBinding;
    return Load(StorageKind::ConstantBuffer,
                {Const(binding), Const(field), Const(element), Const(component)});
}

Operand *ComputeStageIo::LoadGlobalId(int component, Operand *dest)
{
    return Load(StorageKind::Input,
                {Const(static_cast<int>(IoVariable::GlobalId)), Const(component)}, dest);
}

Operand *ComputeStageIo::LoadLocal(int memoryId)
{
    return Load(StorageKind::LocalMemory, {Const(memoryId)});
}

Operand *ComputeStageIo::LoadLocal(int memoryId, Operand *index)
{
    return Load(StorageKind::LocalMemory, {Const(memoryId), index});
}

Operand *ComputeStageIo::Add(Operand *a, Operand *b)
{
    return Emit(Instruction::Add, {a, b});
}

Operand *ComputeStageIo::Multiply(Operand *a, Operand *b)
{
    return Emit(Instruction::Multiply, {a, b});
}

Operand *ComputeStageIo::Const(int value)
{
    return OperandHelper::Const(value);
}

IoVariable ComputeStageIo::Variable() const
{
    return static_cast<IoVariable>(ConstantSource(0));
}

int ComputeStageIo::ConstantSource(int position) const
{
    const Operand *source = operation_->GetSource(position);
    return source != nullptr && source->Type() == OperandType::Constant ? source->Value() : -1;
}

bool ComputeStageIo::TryGetWord(StorageKind kind, int &word) const
{
    const IoVariable variable = Variable();
    // A store's last source is its value, after the indexes.
    const int indexes = operation_->SourcesCount() - (operation_->Inst == Instruction::Store);
    const bool isUserDefined = variable == IoVariable::UserDefined;
    const int location = isUserDefined && indexes > 1 ? ConstantSource(1) : 0;
    // The component is the last index, not one at a fixed position, because a geometry input has
    // its vertex index in between: UserDefined, 3, v, 2 gives location 3 and component 2, and v
    // need not be constant. A variable that is neither user-defined, a vector nor an array gets 0,
    // so its vertex index is not taken for a component.
    const int component =
        (isUserDefined || ResourceReservations::IsVectorOrArrayVariable(variable)) && indexes > 1
            ? ConstantSource(indexes - 1)
            : 0;
    // An index computed at run time came back as -1, and the map can only be asked about
    // constants.
    if (location < 0 || component < 0)
        return false;
    return context_.ResourceManager.Reservations().TryGetOffset(kind, variable, location, component,
                                                                word);
}

INode *ComputeStageIo::RewriteOutput()
{
    const Instruction inst = operation_->Inst;
    if (operation_->StorageKind != StorageKind::Output ||
        (inst != Instruction::Load && inst != Instruction::Store))
        return node_;
    int word = 0;
    if (!TryGetWord(StorageKind::Output, word))
        return KeepOutput();
    const int vertexData = context_.ResourceManager.LocalVertexDataMemoryId();
    if (inst == Instruction::Load) {
        // Writes the original's destination, so the original has to be deleted afterwards or the
        // local would be assigned twice.
        Load(StorageKind::LocalMemory, {Const(vertexData), Const(word)}, operation_->Dest());
    } else {
        Store(StorageKind::LocalMemory, {Const(vertexData), Const(word),
                                         operation_->GetSource(operation_->SourcesCount() - 1)});
    }
    return Replace(last_);
}

INode *ComputeStageIo::Replace(INode *next)
{
    // Everything must be written before this point: Insert needs node_ in its list, and callers
    // must not use Current afterwards.
    Utils::DeleteNode(operation_);
    return next;
}

INode *ComputeStageIo::KeepInput()
{
    const IoVariable variable = Variable();
    if (!IsComputeInput(variable))
        context_.GpuAccessor.Log("Invalid input " +
                                 TranslatorException::Quote(MemberNames::Of(variable)) + ".");
    return node_;
}

INode *ComputeStageIo::KeepOutput()
{
    // Logging does not stop the translation; the unmapped access remains in the block.
    context_.GpuAccessor.Log("Invalid output " +
                             TranslatorException::Quote(MemberNames::Of(Variable())) + ".");
    return node_;
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
