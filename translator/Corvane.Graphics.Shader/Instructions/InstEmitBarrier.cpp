// The barrier instructions: the workgroup execution barrier (BAR), memory barriers (MEMBAR) and
// the scoreboard wait (DEPBAR), which the host orders by itself.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"
#include "Corvane.Graphics.Shader/Translation/TranslatorContext.h"

namespace Corvane::Graphics::Shader::Instructions
{

using IntermediateRepresentation::Instruction;
using IntermediateRepresentation::Operation;
using Translation::EmitterContext;

namespace
{

// BAR modes; only Sync has a host equivalent, the others emit nothing.
enum class BarOp : uint32_t {
    Sync = 0,
    Arv = 1,
    Red = 2,
    Scan = 3,
    SyncAll = 4,
};

// MEMBAR scope 0 orders memory within the workgroup, the others device-wide.
constexpr uint32_t MembarScopeWorkgroup = 0;

void AddOperation(EmitterContext &context, Instruction inst)
{
    context.Add(Operation::New(inst, nullptr, {}));
}

ShaderStage StageOf(EmitterContext &context)
{
    return context.GetTranslatorContext().Definitions().Stage();
}

} // namespace

// A compute shader's invocations wait for their workgroup, a tessellation control shader's for
// the other invocations of their patch; no other stage has a group to wait for.
void InstEmit::Bar(EmitterContext &context)
{
    if (static_cast<BarOp>(context.GetOp<InstBar>().Mode()) != BarOp::Sync)
        return;
    const ShaderStage stage = StageOf(context);
    if (stage != ShaderStage::Compute && stage != ShaderStage::TessellationControl)
        context.FailCurrentInstruction("waits for a workgroup in a stage that has none");
    AddOperation(context, Instruction::Barrier);
}

// Memory is ordered within a workgroup in compute shaders alone (the host's memory model has
// no workgroup scope for a tessellation control shader's patch); elsewhere a workgroup barrier
// orders memory device-wide: more than it must, never less.
void InstEmit::Membar(EmitterContext &context)
{
    const bool workgroup = context.GetOp<InstMembar>().Scope() == MembarScopeWorkgroup;
    AddOperation(context, workgroup && StageOf(context) == ShaderStage::Compute
                              ? Instruction::GroupMemoryBarrier
                              : Instruction::MemoryBarrier);
}

void InstEmit::Depbar(EmitterContext &) {}

} // namespace Corvane::Graphics::Shader::Instructions
