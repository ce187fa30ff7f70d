/*
 * Turns the emits, primitive ends and input loads of a geometry shader into buffer and local
 * memory accesses of a compute shader. RunPass sends each operation to one rewrite, which writes
 * the replacement through ComputeStageIo and deletes the original. Output stores collect the
 * current vertex in local memory, and an emit copies it to the output buffer. Two local counters,
 * one for vertices and one for indexes, advance as the shader runs and pick the place within the
 * range that BaseOffset computes for the invocation.
 */
#include "Corvane.Graphics.Shader/Translation/Transforms/GeometryToCompute.h"

#include "Corvane.Graphics.Shader/VertexInfoBuffer.h"

namespace Corvane::Graphics::Shader::Translation::Transforms
{

using namespace IntermediateRepresentation;

namespace
{

// The component of "vertex_counts" that is the number of primitives per instance here.
constexpr int VertexCountComponent = 0;

// The index that ends a primitive strip.
constexpr int RestartIndex = -1;

} // namespace

bool GeometryToCompute::IsEnabled(const IGpuAccessor &, ShaderStage, TargetLanguage,
                                  FeatureFlags usedFeatures)
{
    return ComputeStageIo::IsEnabled(usedFeatures);
}

INode *GeometryToCompute::RunPass(TransformContext &context, INode *node)
{
    if (context.Stage != ShaderStage::Geometry)
        return node;
    ComputeStageIo io(context, node);
    const Operation &operation = io.Current();
    if (operation.Inst == Instruction::EmitVertex)
        return EmitVertex(context, io);
    if (operation.Inst == Instruction::EndPrimitive)
        return EndPrimitive(context, io);
    if (operation.Inst == Instruction::Load && operation.StorageKind == StorageKind::Input)
        return RewriteInput(context, io);
    return io.RewriteOutput();
}

INode *GeometryToCompute::EmitVertex(TransformContext &context, ComputeStageIo &io)
{
    const ResourceManager &resources = context.ResourceManager;
    const ResourceReservations &reservations = resources.Reservations();
    const ShaderDefinitions &definitions = context.Definitions;
    Operand *vertex = IncrementLocalMemory(io, resources.LocalGeometryOutputVertexCountMemoryId());
    Operand *slot = io.Add(BaseOffset(context, io, definitions.MaxOutputVertices()), vertex);
    // The index stored is the vertex slot, not a word address; the address below is the slot times
    // the vertex size, so slot 9 with 16 words per vertex starts at word 144.
    AppendIndex(context, io, slot);

    const int words = reservations.OutputSizePerInvocation;
    Operand *base = io.Multiply(slot, io.Const(words));
    for (int i = 0; i < words; i++) {
        Operand *address = i == 0 ? base : io.Add(base, io.Const(i));
        Operand *value = io.LoadLocal(resources.LocalVertexDataMemoryId(), io.Const(i));
        io.Store(StorageKind::StorageBuffer,
                 {io.Const(reservations.GeometryVertexOutputStorageBufferBinding), io.Const(0),
                  address, value});
    }
    // The walk goes on after the last store, so the new operations are not visited themselves.
    // With no output words that store is the one from AppendIndex.
    return io.Replace(io.LastWritten());
}

INode *GeometryToCompute::EndPrimitive(TransformContext &context, ComputeStageIo &io)
{
    // A restart takes up an index slot just as a vertex does but leaves the vertex counter alone,
    // which is why the two counts are kept apart.
    AppendIndex(context, io, io.Const(RestartIndex));
    return io.Replace(io.LastWritten());
}

void GeometryToCompute::AppendIndex(TransformContext &context, ComputeStageIo &io, Operand *value)
{
    const ResourceManager &resources = context.ResourceManager;
    Operand *index = IncrementLocalMemory(io, resources.LocalGeometryOutputIndexCountMemoryId());
    Operand *slot =
        io.Add(BaseOffset(context, io,
                          context.Definitions.GetGeometryOutputIndexBufferStridePerInstance()),
               index);
    io.Store(StorageKind::StorageBuffer,
             {io.Const(resources.Reservations().GeometryIndexOutputStorageBufferBinding),
              io.Const(0), slot, value});
}

INode *GeometryToCompute::RewriteInput(TransformContext &context, ComputeStageIo &io)
{
    const ResourceManager &resources = context.ResourceManager;
    const ResourceReservations &reservations = resources.Reservations();
    const Operation &operation = io.Current();
    Operand *dest = operation.Dest();
    int word = 0;
    if (io.TryGetWord(StorageKind::Input, word)) {
        // The guest's number of the vertex within its primitive.
        Operand *primitiveVertex =
            operation.GetSource(io.Variable() == IoVariable::UserDefined ? 2 : 1);
        // Kept out of the argument list below: each call writes operations when it is evaluated,
        // and C++ leaves the order of function arguments open.
        Operand *instanceBase = InstanceBase(io);
        Operand *vertex = io.Add(
            instanceBase, io.LoadLocal(resources.LocalTopologyRemapMemoryId(), primitiveVertex));
        // With 16 input words per vertex, vertex 7 and word 5 give 7 x 16 + 5 = 117.
        Operand *offset = io.Multiply(vertex, io.Const(reservations.InputSizePerInvocation));
        if (word != 0)
            offset = io.Add(offset, io.Const(word));
        io.Load(StorageKind::StorageBuffer,
                {io.Const(reservations.VertexOutputStorageBufferBinding), io.Const(0), offset},
                dest);
        return io.Replace(io.LastWritten());
    }
    // Inputs without a word in the offset map: the invocation is the global id's z, and the
    // primitive comes from its x and y.
    switch (io.Variable()) {
    case IoVariable::InvocationId:
        io.LoadGlobalId(2, dest);
        break;
    case IoVariable::PrimitiveId:
        PrimitiveId(io, dest);
        break;
    default:
        return io.KeepInput();
    }
    return io.Replace(io.LastWritten());
}

Operand *GeometryToCompute::InstanceBase(ComputeStageIo &io)
{
    Operand *instance = io.LoadGlobalId(1);
    Operand *count = io.LoadVertexInfo(VertexInfoBuffer::VertexCountsField, VertexCountComponent);
    return io.Multiply(instance, count);
}

Operand *GeometryToCompute::PrimitiveId(ComputeStageIo &io, Operand *dest)
{
    Operand *instanceBase = InstanceBase(io);
    return io.Emit(Instruction::Add, {instanceBase, io.LoadGlobalId(0)}, dest);
}

Operand *GeometryToCompute::BaseOffset(TransformContext &context, ComputeStageIo &io,
                                       int perInvocation)
{
    const int invocations = context.Definitions.ThreadsPerInputPrimitive();
    // With 4 slots per invocation and 2 invocations, primitive 3 starts at 3 x 8 = 24 and its
    // invocation 1 at 28, so the ranges of different invocations do not overlap.
    Operand *primitive = io.Multiply(PrimitiveId(io), io.Const(perInvocation * invocations));
    Operand *invocation = io.Multiply(io.LoadGlobalId(2), io.Const(perInvocation));
    return io.Add(primitive, invocation);
}

Operand *GeometryToCompute::IncrementLocalMemory(ComputeStageIo &io, int memoryId)
{
    // The load is written before the store, so the returned local keeps the value from before the
    // increment and a counter at 0 yields slot 0.
    Operand *old = io.LoadLocal(memoryId);
    io.Store(StorageKind::LocalMemory, {io.Const(memoryId), io.Add(old, io.Const(1))});
    return old;
}

} // namespace Corvane::Graphics::Shader::Translation::Transforms
