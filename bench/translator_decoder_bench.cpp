// Decode time of a large Maxwell program: a 64K-instruction fragment shader body of branchy
// units with sync tokens, texture, shared-memory and attribute instructions and calls.
#include <benchmark/benchmark.h>

#include <string>

#include "Corvane.Graphics.Shader/Decoders/Decoder.h"
#include "tests/translator/support/code_only_gpu_accessor.h"
#include "tests/translator/support/maxwell_assembler.h"

using namespace Corvane::Graphics::Shader;
using Corvane::Graphics::Shader::Testing::AssembledShader;
using Corvane::Graphics::Shader::Testing::CodeOnlyGpuAccessor;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

namespace
{

// Must equal the number of instruction lines in Unit, labels not counted, because Program divides
// by it: 65536 / 16 gives 4096 units.
constexpr int UnitInstructions = 16;
constexpr int ProgramInstructions = 64 * 1024;

// The number n goes into the else and join labels so that each unit branches within itself; a
// repeated n would define the same label twice in the joined source. func carries no number, as
// all units call the one function that Program appends.
std::string Unit(int n)
{
    const std::string id = std::to_string(n);
    return "SSY join" + id + "\n" + "@P0 BRA else" + id + "\n" +
           "FFMA R0, R1, R2, R3\n"
           "IADD R4, R4, R5\n"
           "MOV R6, R7\n"
           "SYNC\n"
           "else" +
           id + ": FMUL R6, R6, R7\n" +
           "SHL R10, R11, 2\n"
           "LDC R8, R10\n"
           "SYNC\n"
           "join" +
           id + ": TEX R0, P0, R1, R2\n" +
           "ATOMS R0, R1, R2\n"
           "IPA.Offset=0x84 R0, RZ, RZ, RZ\n"
           "ALD.Offset=0x90 R0, RZ\n"
           "@P1 CAL func\n"
           "FADD R0, R0, R1\n";
}

const AssembledShader &Program()
{
    // Assembled on the first call only and kept for the life of the process, so repeated runs of
    // the benchmark function reuse it.
    static const AssembledShader shader = [] {
        std::string source;
        for (int n = 0; n < ProgramInstructions / UnitInstructions; n++) {
            source += Unit(n);
        }
        // EXIT ends the main body ahead of func, whose lone RET is the target of every unit's CAL.
        return MaxwellAssembler::Assemble(source + "EXIT\nfunc: RET\n");
    }();
    return shader;
}

} // namespace

static void BM_DecodeProgram64K(benchmark::State &state)
{
    // Fetching the program here keeps its assembly out of the timed loop.
    CodeOnlyGpuAccessor accessor(Program());
    int64_t instructions = 0;
    for (auto _ : state) {
        Translation::ShaderDefinitions definitions(ShaderStage::Fragment, 1, 1, 1);
        Decoders::DecodedProgram program = Decoders::Decoder::Decode(definitions, accessor, 0);
        // Starts again in each iteration so that the total is that of one decode: the
        // iteration-invariant counter multiplies it by the iteration count itself. With 65536 ops
        // and 1.376 ms per iteration, the inverted rate comes to about 21 ns.
        instructions = 0;
        for (const Decoders::DecodedFunction &function : program.Functions()) {
            for (const auto &block : function.Blocks()) {
                instructions += static_cast<int64_t>(block->Ops.size());
            }
        }
        benchmark::DoNotOptimize(program);
    }
    // Seconds per decoded instruction: "21n" is 21 ns.
    state.counters["per_instruction"] = benchmark::Counter(
        static_cast<double>(instructions),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeProgram64K)->Unit(benchmark::kMillisecond);
