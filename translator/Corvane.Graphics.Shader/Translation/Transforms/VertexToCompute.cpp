/*
 * Rewrites the inputs and outputs of a vertex program that runs as a compute shader. RunPass wraps
 * the current node in a ComputeStageIo and sends input loads to RewriteInput and the rest to that
 * object's RewriteOutput. Built-in inputs are rebuilt from the global id, the vertex information
 * buffer or local memory, while user attributes are sampled from buffer textures at an offset
 * worked out by GenerateVertexOffset. The new operations write the destination of the old load, so
 * its uses need no change.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/VertexToCompute.h"

#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/TextureOperation.h"
#include "Corvane.Graphics.Shader/SamplerType.h"
#include "Corvane.Graphics.Shader/TextureFormat.h"
#include "Corvane.Graphics.Shader/VertexInfoBuffer.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using namespace IntermediateRepresentation;

namespace
{

// The components of "vertex_counts".
constexpr int BaseVertexComponent = 2;
constexpr int BaseInstanceComponent = 3;

// The bits of 1.0, which a w component the attribute does not have reads as.
constexpr int OneBits = 0x3F800000;

} // namespace

bool VertexToCompute::IsEnabled(const IGpuAccessor &, ShaderStage, TargetLanguage,
                                FeatureFlags usedFeatures)
{
    return ComputeStageIo::IsEnabled(usedFeatures);
}

INode *VertexToCompute::RunPass(TransformContext &context, INode *node)
{
    // IsEnabled answers from the feature flags alone, so programs of other stages can get here and
    // must pass through unchanged.
    if (context.Stage != ShaderStage::Vertex)
        return node;
    ComputeStageIo io(context, node);
    const Operation &operation = io.Current();
    if (operation.Inst == Instruction::Load && operation.StorageKind == StorageKind::Input)
        return RewriteInput(context, io);
    return io.RewriteOutput();
}

INode *VertexToCompute::RewriteInput(TransformContext &context, ComputeStageIo &io)
{
    const ResourceManager &resources = context.ResourceManager;
    Operand *dest = io.Current().Dest();
    switch (io.Variable()) {
    case IoVariable::BaseInstance:
        io.LoadVertexInfo(VertexInfoBuffer::VertexCountsField, BaseInstanceComponent, dest);
        break;
    case IoVariable::BaseVertex:
        io.LoadVertexInfo(VertexInfoBuffer::VertexCountsField, BaseVertexComponent, dest);
        break;
    case IoVariable::InstanceId:
        io.LoadGlobalId(1, dest);
        break;
    // InstanceId is the bare global id, while this one adds the base instance of the draw: base 10
    // and id 3 give 13.
    case IoVariable::InstanceIndex: {
        Operand *baseInstance =
            io.LoadVertexInfo(VertexInfoBuffer::VertexCountsField, BaseInstanceComponent);
        io.Emit(Instruction::Add, {baseInstance, io.LoadGlobalId(1)}, dest);
        break;
    }
    case IoVariable::VertexId:
    case IoVariable::VertexIndex:
        // The prologue has added the base vertex into the vertex-rate index already.
        io.Load(StorageKind::LocalMemory,
                {ComputeStageIo::Const(resources.LocalVertexIndexVertexRateMemoryId())}, dest);
        break;
    case IoVariable::UserDefined: {
        const Operation &operation = io.Current();
        const Operand *location = operation.GetSource(1);
        const Operand *component = operation.GetSource(2);
        // The location picks the texture binding and the component picks the offset or the mask
        // during translation, so both have to be constants; a load of another shape goes to
        // KeepInput.
        if (operation.SourcesCount() != 3 || location->Type() != OperandType::Constant ||
            component->Type() != OperandType::Constant)
            return io.KeepInput();
        return FetchAttribute(context, io, location->Value(), component->Value());
    }
    default:
        return io.KeepInput();
    }
    // The cases that break out have written dest with their last operation, so that operation
    // takes over from the load.
    return io.Replace(io.LastWritten());
}

INode *VertexToCompute::FetchAttribute(TransformContext &context, ComputeStageIo &io, int location,
                                       int component)
{
    // A packed attribute holds its components in one texel, so it needs a mask and perhaps sign
    // extension where the path below uses one texel per component.
    if (context.Definitions.IsAttributePacked(location))
        return FetchPackedAttribute(context, io, location, component);
    Operand *dest = io.Current().Dest();
    Operand *offset = GenerateVertexOffset(context, io, location, component);
    // Component 0 is sampled straight into dest, with no test for whether it is present.
    if (component == 0)
        return io.Replace(SampleAttribute(context, io, location, 1, dest, offset));
    // The texel is fetched in either case and the select decides afterwards, which avoids a branch
    // and so keeps the rewrite inside one block.
    Operand *texel = OperandHelper::Local();
    SampleAttribute(context, io, location, 1, texel, offset);
    // A component the attribute does not have reads as 0, and w as 1.0.
    Operand *present =
        io.LoadVertexInfoElement(VertexInfoBuffer::VertexStridesField, location, component);
    io.Emit(Instruction::ConditionalSelect,
            {present, texel, io.Const(component == 3 ? OneBits : 0)}, dest);
    return io.Replace(io.LastWritten());
}

INode *VertexToCompute::FetchPackedAttribute(TransformContext &context, ComputeStageIo &io,
                                             int location, int component)
{
    Operand *dest = io.Current().Dest();
    const bool isSigned = context.Definitions.IsAttributePackedRgb10A2Signed(location);
    // Unsigned fields are final once sampled and go straight to dest; signed ones need a
    // temporary, since the shifts below write dest.
    Operand *texel = isSigned ? OperandHelper::Local() : dest;
    // The offset is that of component 0 whatever component is wanted, and the mask picks the
    // field: component 2 gives mask 4.
    Operand *offset = GenerateVertexOffset(context, io, location, 0);
    INode *sample = SampleAttribute(context, io, location, 1 << component, texel, offset);
    if (isSigned) {
        // Sign-extends the 10-bit fields and the 2-bit w field; normalised attributes then
        // scale by the largest positive value plus one.
        const int bits = component == 3 ? 2 : 10;
        // For a 10-bit field the shift is 22: 0x3FF becomes 0xFFC00000, and the arithmetic shift
        // back gives -1.
        Operand *shift = io.Const(32 - bits);
        Operand *high = io.Emit(Instruction::ShiftLeft, {texel, shift});
        if (context.Definitions.IsAttributeSint(location)) {
            io.Emit(Instruction::ShiftRightS32, {high, shift}, dest);
        } else {
            Operand *value = io.Emit(Instruction::ShiftRightS32, {high, shift});
            Operand *real = io.Emit(Instruction::ConvertS32ToFP32, {value});
            io.Emit(Instruction::Multiply | Instruction::FP32,
                    {real, OperandHelper::ConstF(1.0f / static_cast<float>(1 << (bits - 1)))},
                    dest);
        }
    }
    return io.Replace(sample);
}

// The result is first + index * stride + component, counted in texels: first 8, index 3, stride 6
// and component 2 give 28. Element 0 of the location's offsets entry is the start, and element 1
// says whether the attribute advances per instance.
Operand *VertexToCompute::GenerateVertexOffset(TransformContext &context, ComputeStageIo &io,
                                               int location, int component)
{
    const ResourceManager &resources = context.ResourceManager;
    Operand *vertexIndex = io.LoadLocal(resources.LocalVertexIndexVertexRateMemoryId());
    Operand *instanceIndex = io.LoadLocal(resources.LocalVertexIndexInstanceRateMemoryId());
    Operand *first = io.LoadVertexInfoElement(VertexInfoBuffer::VertexOffsetsField, location, 0);
    Operand *perInstance =
        io.LoadVertexInfoElement(VertexInfoBuffer::VertexOffsetsField, location, 1);
    // The step rate is read from a buffer at run time, so both indices are loaded and a select
    // picks one of them.
    Operand *index =
        io.Emit(Instruction::ConditionalSelect, {perInstance, instanceIndex, vertexIndex});
    Operand *stride = io.LoadVertexInfoElement(VertexInfoBuffer::VertexStridesField, location, 0);
    Operand *offset = io.Add(first, io.Multiply(index, stride));
    return component == 0 ? offset : io.Add(offset, io.Const(component));
}

INode *VertexToCompute::SampleAttribute(TransformContext &context, ComputeStageIo &io, int location,
                                        int mask, Operand *dest, Operand *offset)
{
    // Each location has a texture binding of its own, counted from the base: base 2 and location 3
    // give binding 5.
    const int binding = context.ResourceManager.Reservations().VertexBufferTextureBaseBinding;
    TextureOperation *sample = TextureOperation::New(
        Instruction::TextureSample, SamplerType::TextureBuffer, TextureFormat::Unknown,
        TextureFlags::IntCoords, ResourceReservations::VertexAsComputeTextureSet,
        binding + location, mask, {dest}, {offset});
    io.Insert(sample);
    return sample;
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
