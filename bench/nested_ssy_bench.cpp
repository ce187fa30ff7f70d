// The growth of nested SSY/SYNC code: n levels of if-else as compilers emit them (SSY join,
// @P0 BRA else, the next level, SYNC, else: SYNC, join:), decoded alone and translated whole.
// Each size is measured beside the half size, its peer: the time of the best of five passes in
// this process (bench/peer.h), the memory as the peak of a run in a child process of its own
// above what the child held before. The ratio of a size to its half stays near 2 for linear
// growth (2.2 or so for n log n). Beyond 1023 levels the
// translation ends at SPIR-V's nesting limit: the time is that of the failing job.
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "Corvane.Graphics.Shader/Decoders/Decoder.h"
#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "bench/peer.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/hostile_programs.h"
#include "tests/translator/support/maxwell_assembler.h"

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::Testing::FakeGpuAccessor;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;
using Corvane::Graphics::Shader::Testing::NestedSsySource;

namespace
{

std::vector<uint8_t> NestedSsyProgram(int levels)
{
    return MaxwellAssembler::Assemble(NestedSsySource(levels)).Bytes();
}

// The resident memory of the process now, in KiB.
long ResidentKilobytes()
{
    FILE *status = fopen("/proc/self/status", "r");
    long kilobytes = 0;
    char line[256];
    while (status && fgets(line, sizeof line, status))
        if (sscanf(line, "VmRSS: %ld kB", &kilobytes) == 1)
            break;
    if (status)
        fclose(status);
    return kilobytes;
}

// Decodes (wholeJob false) or translates the program; a translation that fails at the nesting
// limit costs what was spent on the way.
void Translate(const std::vector<uint8_t> &code, bool wholeJob)
{
    FakeGpuAccessor accessor;
    accessor.Code = code;
    const TranslationOptions options{TargetLanguage::Spirv, TargetGraphicsApi::Vulkan,
                                     TranslationFlags::Compute};
    try {
        if (wholeJob) {
            Translator::DecodeShader(0, accessor, options).Translate(false);
        } else {
            ShaderDefinitions definitions(ShaderStage::Compute, 1, 1, 1);
            Decoders::Decoder::Decode(definitions, accessor, 0);
        }
    } catch (const std::exception &) {
    }
}

// The peak memory of one run in a child process above what the child held before, in KiB.
double PeakKilobytes(const std::vector<uint8_t> &code, bool wholeJob)
{
    int channel[2];
    if (pipe(channel) != 0)
        return 0;
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        // The memory the parent's runs freed goes back first, so that this run's own shows.
        malloc_trim(0);
        const long before = ResidentKilobytes();
        Translate(code, wholeJob);
        struct rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double kilobytes = static_cast<double>(usage.ru_maxrss - before);
        (void)!write(channel[1], &kilobytes, sizeof kilobytes);
        _exit(0);
    }
    close(channel[1]);
    double kilobytes = 0;
    if (read(channel[0], &kilobytes, sizeof kilobytes) != sizeof kilobytes)
        kilobytes = 0;
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return kilobytes;
}

void NestedSsy(benchmark::State &state, bool wholeJob)
{
    const int levels = static_cast<int>(state.range(0));
    const std::vector<uint8_t> code = NestedSsyProgram(levels);
    const std::vector<uint8_t> peerCode = NestedSsyProgram(levels / 2);
    const PeerBest best = peer_passes(
        state, [&] { Translate(code, wholeJob); }, [&] { Translate(peerCode, wholeJob); });
    const double kilobytes = PeakKilobytes(code, wholeJob);
    const double peerKilobytes = PeakKilobytes(peerCode, wholeJob);
    state.counters["us_per_level"] = 1e6 * best.op / levels;
    state.counters["half_us_per_level"] = 1e6 * best.peer / (levels / 2);
    state.counters["time_x_half"] = best.op / best.peer;
    state.counters["KiB_per_level"] = kilobytes / levels;
    state.counters["half_KiB_per_level"] = peerKilobytes / (levels / 2);
    state.counters["memory_x_half"] = kilobytes / peerKilobytes;
}

} // namespace

static void BM_NestedSsyDecode(benchmark::State &state)
{
    NestedSsy(state, false);
}
BENCHMARK(BM_NestedSsyDecode)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

static void BM_NestedSsyTranslation(benchmark::State &state)
{
    NestedSsy(state, true);
}
BENCHMARK(BM_NestedSsyTranslation)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
