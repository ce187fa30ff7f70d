// Time of the whole optimiser on one-block functions of 1000 and 10000 operations: input loads,
// constant arithmetic to fold, copies, identities, XMAD products and dead values, with every
// fourth value stored. The fixed-point loop is most of it. Building the IR is not timed.
#include <benchmark/benchmark.h>

#include <vector>

#include "Corvane.Graphics.Shader/IntermediateRepresentation/ControlFlowGraph.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/IrArena.h"
#include "Corvane.Graphics.Shader/IntermediateRepresentation/OperandHelper.h"
#include "Corvane.Graphics.Shader/Translation/EmitterContextInsts.h"
#include "Corvane.Graphics.Shader/Translation/Optimizations/Optimizer.h"
#include "Corvane.Graphics.Shader/Translation/ResourceReservations.h"
#include "tests/translator/support/fake_gpu_accessor.h"

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::IntermediateRepresentation;
using namespace Corvane::Graphics::Shader::Translation;
using namespace Corvane::Graphics::Shader::Translation::Optimizations;
using Insts = EmitterContextInsts;

namespace
{

// Appends about count operations to context.
void BuildProgram(EmitterContext &context, int count)
{
    // Each call makes a new constant operand, so equal constants in the program are separate
    // operands unless a local such as mask is reused.
    auto c = [](int value) { return OperandHelper::Const(value); };
    // Starts with the input load so that the first round has an operand to pick and the modulo
    // below never divides by zero.
    std::vector<Operand *> values{
        Insts::Load(context, StorageKind::Input, static_cast<int>(IoVariable::ThreadId), c(0))};
    // The bound is on operations, not rounds: one round appends several, so the last may overshoot
    // count.
    for (int index = 0; static_cast<int>(context.Operations().size()) < count; index++) {
        // Each round pushes one value, so the size here is index + 1 and the picks settle to fixed
        // distances: from index 7 on, a is values[index - 6] and b is values[index - 7]. At index
        // 10, 70 % 11 = 4 and 135 % 11 = 3.
        Operand *a = values[static_cast<size_t>(index * 7) % values.size()];
        Operand *b = values[static_cast<size_t>(index * 13 + 5) % values.size()];
        Operand *value = nullptr;
        switch (index % 6) {
        case 0:
            // The product has constant operands only and can fold: at index 6 it is 18.
            value = Insts::IAdd(context, Insts::IMultiply(context, c(index), c(3)), a);
            break;
        case 1:
            value = Insts::Copy(context, Insts::IAdd(context, a, c(0)));
            break;
        case 2:
            // Both steps leave a as it was: OR with 0, then AND with all ones.
            value = Insts::BitwiseAnd(context, Insts::BitwiseOr(context, a, c(0)), c(-1));
            break;
        case 3: {
            Operand *mask = c(0xFFFF);
            Operand *low = Insts::IMultiply(context, Insts::BitwiseAnd(context, a, mask),
                                            Insts::BitwiseAnd(context, c(0x1234), mask));
            Operand *high =
                Insts::ShiftLeft(context,
                                 Insts::IMultiply(context, Insts::ShiftRightU32(context, a, c(16)),
                                                  Insts::BitwiseAnd(context, c(0x1234), mask)),
                                 c(16));
            // The halves add up to a * 0x1234 modulo 2^32. For a = 0x20003, low is 0x369C, high is
            // 0x24680000 and the sum 0x2468369C.
            value = Insts::IAdd(context, high, low);
            break;
        }
        case 4:
            value = Insts::ISubtract(context, b, c(0));
            break;
        default:
            value = Insts::BitwiseExclusiveOr(context, a, b);
            break;
        }
        values.push_back(value);
        // Multiples of 4 meet only cases 0, 2 and 4 above, so values of the odd cases reach an
        // output only through later operands.
        if (index % 4 == 0)
            Insts::Store(context, StorageKind::Output, IoVariable::UserDefined, nullptr, value);
    }
    Insts::Return(context, values.back());
}

// Every iteration builds its program afresh, so none starts from blocks that an earlier run has
// already optimised.
void BM_OptimizerFixedPoint(benchmark::State &state)
{
    Testing::FakeGpuAccessor accessor;
    ResourceReservations reservations{false, true};
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Declared first in this scope, so destroyed last, after the context, graph and
            // resources.
            IrArena arena;
            EmitterContext context;
            BuildProgram(context, static_cast<int>(state.range(0)));
            ControlFlowGraph graph = ControlFlowGraph::Create(context.Operations());
            ResourceManager resources{ShaderStage::Compute, accessor, reservations};
            std::vector<Function> functions;
            HelperFunctionManager hfm{functions, ShaderStage::Compute};
            state.ResumeTiming();

            Optimizer::RunPass({hfm, graph.Blocks(), resources, accessor, TargetGraphicsApi::Vulkan,
                                TargetLanguage::Spirv, ShaderStage::Compute},
                               OptimizerPasses::All);

            // Stops the clock before the scope closes, which keeps the destructors out of the
            // figure.
            state.PauseTiming();
        }
        // The timer must be running again when the iteration ends, since the next one begins by
        // pausing it.
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(BM_OptimizerFixedPoint)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
