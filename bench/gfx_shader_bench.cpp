// The shader manager's round trip, a request to a loaded module, for a shader it holds in
// memory, one it reads from its disk cache and one it has translated, each beside the part of
// the work it cannot avoid: hashing the request, reading the cache file, and the translator's
// own round trip for the same job.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "core/entry.h"
#include "runtime/gfx.h"
#include "runtime/platform/platform.h"
#include "tests/translator/support/maxwell_assembler.h"

using Corvane::Graphics::Shader::Testing::AssembledShader;
using Corvane::Graphics::Shader::Testing::MaxwellAssembler;

namespace
{

// A compute stage as a program holds it, with its control section.
struct BenchStage {
    std::vector<uint8_t> code;
    std::vector<uint8_t> ctl = std::vector<uint8_t>(2176);
};

// Program n: a storage buffer word scaled by constant buffer 1 and moved by n.
BenchStage compute_stage(int n)
{
    const AssembledShader shader = MaxwellAssembler::Assemble(
        ".cb1 0, 0x3F800000, 0x40000000\n"
        "S2R.Bits(20,8)=0x21 R0\nSHL R1, R0, 2\nMOV R20, c[0][0x110]\nMOV R21, c[0][0x114]\n"
        "IADD.WriteCC R22, R20, R1\nIADD.X R23, R21, RZ\nLDG.E.Bits(48,3)=4 R4, R22\n"
        "FFMA R4, R4, c[1][0x0], R0\nIADD32I R4, R4, " +
        std::to_string(n) + "\nSTG.E.Bits(48,3)=4 R4, R22\nEXIT\n");
    BenchStage s;
    s.code = shader.Bytes();
    uint32_t constants = (uint32_t)s.code.size();
    s.code.insert(s.code.end(), shader.ConstantBuffer1.begin(), shader.ConstantBuffer1.end());
    uint32_t total = (uint32_t)s.code.size();
    memcpy(s.ctl.data() + 0x700, &constants, 4);
    memcpy(s.ctl.data() + 0x704, &total, 4);
    return s;
}

GfxShader *request(const BenchStage &s)
{
    GfxShaderAnswers a = {};
    a.local[0] = 64;
    a.local[1] = a.local[2] = 1;
    return gfx_shader_get(GFX_STAGE_CS, s.ctl.data(), s.code.data(), (uint32_t)s.code.size(),
                          nullptr, &a);
}

// The benchmark's cache folder, removed when the program ends.
struct BenchCache {
    std::string dir;
    ~BenchCache()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

// The build's translator and a cache folder of the benchmark's own, set before the manager's
// first request; empty when the translator is not built beside this program.
std::string set_up_manager()
{
    static BenchCache bench_cache;
    std::string &cache = bench_cache.dir;
    if (!cache.empty())
        return cache;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    std::string build(self, (size_t)n);
    build.erase(build.rfind('/'));
    build.erase(build.rfind('/') + 1);
    const std::string translator = build + "translator/zyq_xlate";
    char folder[] = "/tmp/zyq-shader-bench.XXXXXX";
    if (access(translator.c_str(), X_OK) != 0 || !mkdtemp(folder))
        return "";
    setenv("ZYQ_XLATE", translator.c_str(), 1);
    setenv("ZYQ_SHADER_CACHE", folder, 1);
    cache = folder;
    return cache;
}

// Programs not asked for before in this run.
int next_program = 1000;

} // namespace

// A shader held in memory: hashing the request is most of the work.
static void BM_GfxShaderMemoryCached(benchmark::State &state)
{
    if (set_up_manager().empty()) {
        state.SkipWithError("zyq_xlate is not built beside this benchmark");
        return;
    }
    const BenchStage s = compute_stage(1);
    if (!request(s)) {
        state.SkipWithError("the shader did not translate");
        return;
    }
    const int gets = 1000;
    PeerBest best = peer_passes(
        state,
        [&] {
            for (int i = 0; i < gets; i++)
                benchmark::DoNotOptimize(request(s));
        },
        [&] {
            uint8_t id[32];
            for (int i = 0; i < gets; i++) {
                sha256(s.code.data(), s.code.size(), id);
                benchmark::DoNotOptimize(id);
            }
        });
    peer_times(state, best, gets, "sha256");
}
BENCHMARK(BM_GfxShaderMemoryCached)->UseManualTime();

// Shaders read from the disk cache after memory was dropped, beside reading their files.
static void BM_GfxShaderDiskCached(benchmark::State &state)
{
    const std::string cache = set_up_manager();
    if (cache.empty()) {
        state.SkipWithError("zyq_xlate is not built beside this benchmark");
        return;
    }
    const int shaders = 32;
    std::vector<BenchStage> stages;
    for (int i = 0; i < shaders; i++) {
        stages.push_back(compute_stage(next_program++));
        if (!request(stages.back())) {
            state.SkipWithError("a shader did not translate");
            return;
        }
    }
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(cache))
        files.push_back(e.path());
    PeerBest best = peer_passes(
        state,
        [&] {
            gfx_shader_drop_memory();
            return seconds_of([&] {
                for (const BenchStage &s : stages)
                    benchmark::DoNotOptimize(request(s));
            });
        },
        [&] {
            size_t read = 0;
            for (int i = 0; i < shaders; i++) {
                size_t size = 0;
                free(plat_file_read(files[(size_t)i % files.size()].c_str(), &size));
                read += size;
            }
            benchmark::DoNotOptimize(read);
        });
    peer_times(state, best, shaders, "file_read");
}
BENCHMARK(BM_GfxShaderDiskCached)->UseManualTime();

// A shader translated for the request, beside the translator's round trip for the same job
// sent as a raw line.
static void BM_GfxShaderUncached(benchmark::State &state)
{
    const std::string cache = set_up_manager();
    if (cache.empty()) {
        state.SkipWithError("zyq_xlate is not built beside this benchmark");
        return;
    }
    const std::string code = cache + "/bench-peer.code";
    PeerBest best = peer_passes(
        state,
        [&] {
            BenchStage s = compute_stage(next_program++);
            return seconds_of([&] { benchmark::DoNotOptimize(request(s)); });
        },
        [&] {
            BenchStage s = compute_stage(next_program++);
            plat_file_write(code.c_str(), s.code.data(), s.code.size());
            const std::string line =
                "{\"job\":{\"key\":\"bench-peer\",\"stage\":\"cs\",\"debug\":false,\"local\":"
                "[64,1,1],\"code\":\"" +
                code + "\"},\"out\":\"" + cache + "\"}";
            char reply[4096];
            return seconds_of([&] { gfx_shader_raw_request(line.c_str(), reply, sizeof reply); });
        });
    peer_times(state, best, 1, "translator");
}
BENCHMARK(BM_GfxShaderUncached)->Unit(benchmark::kMicrosecond)->UseManualTime();
