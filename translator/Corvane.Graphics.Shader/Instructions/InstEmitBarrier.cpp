// The barrier instructions: the workgroup execution barrier (BAR), memory barriers (MEMBAR) and
// the scoreboard wait (DEPBAR), which the host orders by itself.
#include "Corvane.Graphics.Shader/Instructions/InstEmit.h"

#include "Corvane.Graphics.Shader/Instructions/InstRecords.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Operation.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContext.h"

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

} // namespace

void InstEmit::Bar(EmitterContext &context)
{
    if (static_cast<BarOp>(context.GetOp<InstBar>().Mode()) == BarOp::Sync)
        AddOperation(context, Instruction::Barrier);
}

void InstEmit::Membar(EmitterContext &context)
{
    AddOperation(context, context.GetOp<InstMembar>().Scope() == MembarScopeWorkgroup
                              ? Instruction::GroupMemoryBarrier
                              : Instruction::MemoryBarrier);
}

void InstEmit::Depbar(EmitterContext &) {}

} // namespace Corvane::Graphics::Shader::Instructions
