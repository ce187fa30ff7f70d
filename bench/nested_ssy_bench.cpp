// The growth of nested SSY/SYNC code: n levels of if-else as compilers emit them (SSY join,
// @P0 BRA else, the next level, SYNC, else: SYNC, join:), decoded alone and translated whole.
// The time is the fastest of five runs in this process; the memory is the peak of a run in a
// child process of its own above what the child held before. Each size is printed beside the
// half size (its peer) with the ratio of the two, which stays near 2 for linear growth (and
// 2.2 or so for n log n). Beyond 1023 levels the
// translation ends at SPIR-V's nesting limit: the time is that of the failing job.
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "Corvane.Graphics.Shader/Decoders/Decoder.h"
#include "Corvane.Graphics.Shader/Translation/Translator.h"
#include "tests/translator/support/fake_gpu_accessor.h"
#include "tests/translator/support/maxwell_assembler.h"

using namespace Corvane::Graphics::Shader;
using namespace Corvane::Graphics::Shader::Translation;
using Corvane::Graphics::Shader::Testing::FakeGpuAccessor;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

namespace
{

std::vector<uint8_t> NestedSsyProgram(int levels)
{
    std::string source;
    for (int level = 0; level < levels; level++) {
        const std::string id = std::to_string(level);
        source += "SSY join" + id + "\n@P0 BRA else" + id + "\n";
    }
    for (int level = levels - 1; level >= 0; level--) {
        const std::string id = std::to_string(level);
        source += "SYNC\nelse" + id + ": SYNC\njoin" + id + ":\n";
    }
    return MaxwellAssembler::Assemble(source + "EXIT\n").Bytes();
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

double FastestSeconds(const std::vector<uint8_t> &code, bool wholeJob)
{
    double fastest = 1e9;
    for (int run = 0; run < 5; run++) {
        const auto start = std::chrono::steady_clock::now();
        Translate(code, wholeJob);
        fastest = std::min(
            fastest,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return fastest;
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
    double seconds = 0, peerSeconds = 0, kilobytes = 0, peerKilobytes = 0;
    for (auto _ : state) {
        seconds = FastestSeconds(code, wholeJob);
        peerSeconds = FastestSeconds(peerCode, wholeJob);
        kilobytes = PeakKilobytes(code, wholeJob);
        peerKilobytes = PeakKilobytes(peerCode, wholeJob);
        state.SetIterationTime(seconds);
    }
    state.counters["us_per_level"] = 1e6 * seconds / levels;
    state.counters["peer_us_per_level"] = 1e6 * peerSeconds / (levels / 2);
    state.counters["time_vs_peer"] = peerSeconds > 0 ? seconds / peerSeconds : 0;
    state.counters["KiB_per_level"] = kilobytes / levels;
    state.counters["peer_KiB_per_level"] = peerKilobytes / (levels / 2);
    state.counters["memory_vs_peer"] = peerKilobytes > 0 ? kilobytes / peerKilobytes : 0;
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
    ->Iterations(1)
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
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
