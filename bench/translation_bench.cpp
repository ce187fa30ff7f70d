// Translation time of whole jobs: compute programs of 100, 1000 and 10000 instructions made of
// branchy units of arithmetic, decoded alone and then translated through to a SPIR-V module.
#include <benchmark/benchmark.h>

#include <string>

#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "Corvane.Graphics.Shader/TranslationBudget.h"
#include "app/ModuleValidator.h"
#include "bench/peer.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/maxwell_assembler.h"

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::Testing::FakeGpuAccessor;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

namespace
{

constexpr int UnitInstructions = 10;
constexpr TranslationOptions Options{TargetLanguage::Spirv, TargetGraphicsApi::Vulkan,
                                     TranslationFlags::Compute};

std::string Unit(int n)
{
    const std::string id = std::to_string(n);
    return "SSY join" + id + "\n@P0 BRA else" + id +
           "\n"
           "FFMA R0, R1, R2, R3\n"
           "IADD R4, R4, R5\n"
           "SYNC\n"
           "else" +
           id +
           ": FMUL R6, R6, R7\n"
           "SHL R10, R11, 2\n"
           "SYNC\n"
           "join" +
           id +
           ": MOV R6, R7\n"
           "FADD R0, R0, R1\n";
}

// A program of about instructions instructions, ending with EXIT.
FakeGpuAccessor Program(int instructions)
{
    std::string source;
    for (int n = 0; n < instructions / UnitInstructions; n++)
        source += Unit(n);
    source += "EXIT\n";
    FakeGpuAccessor accessor;
    accessor.Code = MaxwellAssembler::Assemble(source).Bytes();
    return accessor;
}

void BM_TranslationDecode(benchmark::State &state)
{
    FakeGpuAccessor accessor = Program(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TranslatorContext context = Translator::DecodeShader(0, accessor, Options);
        benchmark::DoNotOptimize(&context);
    }
}
BENCHMARK(BM_TranslationDecode)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One whole job of the program accessor holds, translated with options: decoding, emission,
// SSA form, optimisation, structuring and generation.
auto WholeJob(FakeGpuAccessor &accessor, TranslationOptions options)
{
    return [&accessor, options] {
        ShaderProgram program = Translator::DecodeShader(0, accessor, options).Translate(false);
        benchmark::DoNotOptimize(program.BinaryCode().data());
    };
}

TranslationOptions WithOptimizer(bool on)
{
    TranslationOptions options = Options;
    if (!on)
        options.Flags |= TranslationFlags::NoOptimizations;
    return options;
}

void TranslateWholeJob(benchmark::State &state, TranslationOptions options)
{
    FakeGpuAccessor accessor = Program(static_cast<int>(state.range(0)));
    const auto job = WholeJob(accessor, options);
    for (auto _ : state)
        job();
}

void BM_TranslationWholeJob(benchmark::State &state)
{
    TranslateWholeJob(state, Options);
}
BENCHMARK(BM_TranslationWholeJob)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same jobs with only the optimiser's rewrites that code generation needs: what its
// folding, propagation and removal cost or save the whole job, structuring and generation
// included.
void BM_TranslationWholeJobWithoutOptimizer(benchmark::State &state)
{
    TranslateWholeJob(state, WithOptimizer(false));
}
BENCHMARK(BM_TranslationWholeJobWithoutOptimizer)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// The goal of a translation linear in the size of the program: the cost per instruction of a
// whole job of 10,000 instructions (ns_per_instruction) beside that of a job of 1,000
// (at_1000_ns_per_instruction), and the first as a multiple of the second (x_1000, at most
// 1.5), with the optimiser (optimizer:1) and without it (optimizer:0).
void BM_TranslationPerInstructionAt10000Vs1000(benchmark::State &state)
{
    const TranslationOptions options = WithOptimizer(state.range(0) != 0);
    // Program(n) holds n instructions and the EXIT.
    FakeGpuAccessor large = Program(10000);
    FakeGpuAccessor small = Program(1000);
    const PeerBest best = peer_passes(state, WholeJob(large, options), WholeJob(small, options));
    state.counters["ns_per_instruction"] = best.op * 1e9 / 10000;
    state.counters["at_1000_ns_per_instruction"] = best.peer * 1e9 / 1000;
    state.counters["x_1000"] = best.op / 10000 / (best.peer / 1000);
}
BENCHMARK(BM_TranslationPerInstructionAt10000Vs1000)
    ->ArgName("optimizer")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The goal of an optimiser that costs less than it saves: the whole job of 10,000 instructions
// without the optimiser's rewrites beside the one with them (x_optimized, at most 1).
void BM_TranslationUnoptimizedVsOptimized(benchmark::State &state)
{
    FakeGpuAccessor accessor = Program(static_cast<int>(state.range(0)));
    const PeerBest best = peer_passes(state, WholeJob(accessor, WithOptimizer(false)),
                                      WholeJob(accessor, WithOptimizer(true)));
    peer_times(state, best, static_cast<double>(state.range(0)), "optimized");
}
BENCHMARK(BM_TranslationUnoptimizedVsOptimized)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What the check of every module before its reply (ModuleValidator) costs a job: the
// validation of a job's module beside the translation that made it (decoding to the module),
// per job, and the validation as a multiple of the translation.
void BM_TranslationGate(benchmark::State &state)
{
    FakeGpuAccessor accessor = Program(static_cast<int>(state.range(0)));
    const auto translate = [&] {
        return Translator::DecodeShader(0, accessor, Options).Translate(false).BinaryCode();
    };
    const std::vector<uint8_t> module = translate();
    const PeerBest best = peer_passes(
        state, [&] { ModuleValidator::Check(module); },
        [&] { benchmark::DoNotOptimize(translate().data()); });
    peer_times(state, best, 1, "translation");
}
BENCHMARK(BM_TranslationGate)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A module of more than ModuleValidator::SmallModuleBlocks blocks, validated in a child process
// as in the translator program (where a translation budget is current), beside its validation
// in the process.
void BM_TranslationGateInChild(benchmark::State &state)
{
    FakeGpuAccessor accessor = Program(static_cast<int>(state.range(0)));
    const std::vector<uint8_t> module =
        Translator::DecodeShader(0, accessor, Options).Translate(false).BinaryCode();
    const PeerBest best = peer_passes(
        state,
        [&] {
            const TranslationBudget budget(TranslationBudget::JobLimits);
            ModuleValidator::Check(module);
        },
        [&] { ModuleValidator::Check(module); });
    peer_times(state, best, 1, "in_process");
}
BENCHMARK(BM_TranslationGateInChild)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
