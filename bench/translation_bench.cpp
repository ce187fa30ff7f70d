// Translation time of whole jobs: compute programs of 100, 1000 and 10000 instructions made of
// branchy units of arithmetic on values loaded from and stored to a storage buffer, decoded
// alone and then translated through to a SPIR-V module.
#include <benchmark/benchmark.h>

#include <iterator>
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

// The units of about instructions instructions between prologue and epilogue, ending with EXIT.
FakeGpuAccessor Assembled(int instructions, const std::string &prologue = "",
                          const std::string &epilogue = "")
{
    std::string source = prologue;
    for (int n = 0; n < instructions / UnitInstructions; n++)
        source += Unit(n);
    source += epilogue + "EXIT\n";
    FakeGpuAccessor accessor;
    accessor.Code = MaxwellAssembler::Assemble(source).Bytes();
    return accessor;
}

// The 32-bit word at word of the storage buffer whose address R20 and R21 hold, loaded into or
// stored from register reg.
std::string Transfer(const char *operation, int reg, int word)
{
    return std::string(operation) + ".E.Bits(48,3)=4.Bits(20,24)=" + std::to_string(4 * word) +
           " R" + std::to_string(reg) + ", R20\n";
}

// A program of about instructions instructions as a shader holds such code: the registers and
// the predicate its units read are loaded from a storage buffer first, and the registers they
// write are stored there at the end, so that all of its work is live (18 instructions more, and
// the EXIT). The GLSL shader of bench/xlate_vs_glslang.py does the same, unit for unit.
FakeGpuAccessor Program(int instructions)
{
    std::string prologue = "MOV R20, c[0][0x110]\nMOV R21, c[0][0x114]\n";
    const int registers[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12};
    for (int word = 0; word < static_cast<int>(std::size(registers)); word++)
        prologue += Transfer("LDG", registers[word], word);
    prologue += "ISETP.Bits(49,3)=5 P0, PT, R12, RZ, PT\n";
    std::string epilogue;
    for (const int reg : {0, 4, 6, 10})
        epilogue += Transfer("STG", reg, reg);
    return Assembled(instructions, prologue, epilogue);
}

// The same units alone: nothing reads what they compute, so all of their work is dead and the
// optimiser removes it.
FakeGpuAccessor ProgramWithDeadWork(int instructions)
{
    return Assembled(instructions);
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
    // Program(n) holds n instructions, its loads and stores and the EXIT.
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

// The same comparison on ProgramWithDeadWork, for what the unoptimised job costs where the
// optimiser deletes the whole program and then has next to nothing to structure and generate
// (no goal: the two jobs' modules differ in size by the whole program).
void BM_TranslationUnoptimizedVsOptimizedDeadWork(benchmark::State &state)
{
    FakeGpuAccessor accessor = ProgramWithDeadWork(static_cast<int>(state.range(0)));
    const PeerBest best = peer_passes(state, WholeJob(accessor, WithOptimizer(false)),
                                      WholeJob(accessor, WithOptimizer(true)));
    peer_times(state, best, static_cast<double>(state.range(0)), "optimized");
}
BENCHMARK(BM_TranslationUnoptimizedVsOptimizedDeadWork)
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
    ModuleValidator::SetChildProgram(ZYQ_MODULE_CHECK);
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
