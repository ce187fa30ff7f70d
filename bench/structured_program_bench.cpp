// Structuring time of functions of 100, 1000 and 10000 blocks: if-shaped forward branches,
// loops, nested loops and branches that cross loop ends (gotos), with register arithmetic
// that SSA turns into phis. Timed: phi removal, block structuring, goto elimination and the
// tree optimiser (MakeStructuredProgram); building the IR and SSA are not.
#include <benchmark/benchmark.h>

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/ControlFlowGraph.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/Dominance.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/StructuredIr/StructuredProgram.h"
#include "Corvane.Graphics.Shader/Translation/Ssa.h"
#include "tests/translator/support/fake_gpu_accessor.h"

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;

namespace
{

Operand *Reg(int index)
{
    return OperandHelper::Register(index, Decoders::RegisterType::GeneralPurpose);
}

// The branch target of block index, or -1 for none; every branch is conditional, so every
// block is reached by falling through.
int BranchTarget(int index, int count)
{
    // The first matching rule wins: block 38 fits both the first and the second and goes forward
    // to 41. Block 5 goes back to 1, closing a loop whose end the branch from 3 to 6 crosses; 16
    // to 12 lies inside the longer loop from 20 to 5.
    int target = -1;
    if (index % 7 == 3)
        target = index + 3;
    else if (index % 11 == 5 && index >= 4)
        target = index - 4;
    else if (index % 29 == 20)
        target = index - 15;
    else if (index % 17 == 8)
        target = index + 9;
    // A target past the last block is dropped, so with 1000 blocks, 997 would reach 1000 and falls
    // through instead.
    return target >= 0 && target < count ? target : -1;
}

std::vector<Operation *> Program(int blocks)
{
    // Labels exist before any operation, since a forward branch names the label of a block not yet
    // emitted.
    std::vector<Operand *> labels;
    for (int index = 0; index < blocks; index++)
        labels.push_back(OperandHelper::Label());
    std::vector<Operation *> operations;
    for (int index = 0; index < blocks; index++) {
        operations.push_back(Operation::New(Instruction::MarkLabel, labels[index], {}));
        // Registers 0 to 3 are written in rotation, and on the fall-through path each add reads
        // what the block three earlier wrote. Values thus cross block boundaries and meet at the
        // joins, while registers 4 and 5 are never written.
        operations.push_back(
            Operation::New(Instruction::Add, Reg(index % 4), {Reg((index + 1) % 4), Reg(4)}));
        operations.push_back(
            Operation::New(Instruction::Store, StorageKind::StorageBuffer, nullptr,
                           {OperandHelper::Const(0), OperandHelper::Const(0), Reg(index % 4)}));
        const int target = BranchTarget(index, blocks);
        if (target >= 0)
            operations.push_back(
                Operation::New(Instruction::BranchIfTrue, labels[target], {Reg(5)}));
    }
    operations.push_back(Operation::New(Instruction::Return, nullptr, {}));
    return operations;
}

// Every iteration builds its own graph with the timer paused, so each timed pass starts from
// freshly renamed blocks, not from ones an earlier pass has worked on.
void BM_StructureProgram(benchmark::State &state)
{
    const int blocks = static_cast<int>(state.range(0));
    Testing::FakeGpuAccessor accessor;
    const Translation::ResourceReservations reservations(false, true);
    const Translation::ShaderDefinitions definitions(ShaderStage::Compute, 1, 1, 1);
    const Translation::AttributeUsage usage(accessor);
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Declared first in this scope, so it is destroyed last, after the graph, the
            // functions and the result.
            IrArena arena;
            ControlFlowGraph graph = ControlFlowGraph::Create(Program(blocks));
            // The order matters: frontiers are computed from the dominators, and renaming needs
            // the frontiers to place phis.
            Dominance::FindDominators(graph);
            Dominance::FindDominanceFrontiers(graph.Blocks());
            Translation::Ssa::Rename(graph.Blocks());
            Translation::ResourceManager resources(ShaderStage::Compute, accessor, reservations);
            const std::vector<Function> functions{Function(graph.Blocks(), "main", false, 0, 0)};
            state.ResumeTiming();
            StructuredIr::StructuredProgramInfo info =
                StructuredIr::StructuredProgram::MakeStructuredProgram(
                    functions, usage, definitions, resources, Translation::TargetLanguage::Spirv,
                    false);
            benchmark::DoNotOptimize(info);
            // Paused before the scope closes, to keep the destructors out of the figure.
            state.PauseTiming();
        }
        // The timer must be running again when the next iteration pauses it.
        state.ResumeTiming();
    }
    // Inverting the rate gives seconds per block: 1000 blocks in 2 ms show as 2 microseconds. A
    // figure that rises with the block count means structuring costs more than linear time.
    state.counters["per_block"] = benchmark::Counter(static_cast<double>(blocks),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_StructureProgram)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
