// A save commit of 64 MiB with 1% of its bytes changed (one file of a hundred rewritten), against
// its peer: writing those bytes to a file and flushing it to disk, which is the least a durable
// save of them costs. Both run in each iteration, on the disk of the build folder; the counters
// give the best of each in nanoseconds and the commit's multiple of its peer.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"

#include "core/rt_core.h"
#include "runtime/fs_host.h"
#include "runtime/fs_internal.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"

static const int FILES = 100;
static const uint64_t FILE_BYTES = (64ull << 20) / FILES; // 1% of the save each

static const char MOUNT_SAVE[] = "_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE";
static const char OPEN_FILE[] = "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci";
static const char WRITE_FILE[] = "_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE";
static const char CLOSE_FILE[] = "_ZN2nn2fs9CloseFileENS0_10FileHandleE";
static const char CREATE_FILE[] = "_ZN2nn2fs10CreateFileEPKcl";
static const char COMMIT[] = "_ZN2nn2fs6CommitEPKc";

static uint64_t A(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// Calls the override as the game would; the registry is not needed for that.
static uint64_t fs(const char *symbol, uint64_t a0, uint64_t a1 = 0, uint64_t a2 = 0,
                   uint64_t a3 = 0, uint64_t a4 = 0)
{
    static Cpu cpu;
    cpu.x[0] = a0, cpu.x[1] = a1, cpu.x[2] = a2, cpu.x[3] = a3, cpu.x[4] = a4;
    hostfn_override(symbol)(&cpu);
    return cpu.x[0];
}

static std::string bench_dir(void)
{
    char exe[2048];
    if (!plat_exe_path(exe, sizeof exe))
        return "fs-save-bench";
    *strrchr(exe, '/') = 0;
    return std::string(exe) + "/fs-save-bench";
}

// Writes the whole file through the overrides: the game rewriting one file of its save.
static bool save_file_write(int index, const std::vector<uint8_t> &data)
{
    char path[64];
    snprintf(path, sizeof path, "save:/file%03d.sav", index);
    uint64_t h = 0, option = 0;
    fs(CREATE_FILE, A(path), FILE_BYTES);
    if (fs(OPEN_FILE, A(&h), A(path), 2) != 0)
        return false;
    bool ok = fs(WRITE_FILE, h, 0, A(data.data()), FILE_BYTES, A(&option)) == 0;
    fs(CLOSE_FILE, h);
    return ok;
}

static bool peer_write(const std::string &path, const std::vector<uint8_t> &data)
{
    plat_file_delete(path.c_str());
    PlatFile f = plat_fs_create(path.c_str(), NULL);
    bool ok = f &&
              plat_file_pwrite(f, data.data(), (uint32_t)FILE_BYTES, 0) == (int64_t)FILE_BYTES &&
              plat_file_fsync(f);
    plat_file_close(f);
    return ok;
}

static void BM_SaveCommit64MiBOnePercentChanged(benchmark::State &state)
{
    std::string dir = bench_dir();
    static std::string profile;
    profile = dir + "/profile";
    remove_tree(dir.c_str());
    plat_file_mkdir_p(profile.c_str());
    const_cast<RtConfig *>(rt_config())->profile = profile.c_str();
    fs_host_set_profile(profile.c_str());
    uint64_t uid[2];
    account_uid(uid);
    std::vector<uint8_t> data(FILE_BYTES);
    if (fs(MOUNT_SAVE, A("save"), A(uid)) != 0) {
        state.SkipWithError("the save does not mount");
        return;
    }
    for (int i = 0; i < FILES; i++) {
        memset(data.data(), i, data.size());
        save_file_write(i, data);
    }
    fs(COMMIT, A("save"));
    fs_save_flush();
    int round = 0;
    bool ok = true;
    // The game rewrites one file (not timed), then commits; the peer writes the same bytes.
    auto commit = [&]() -> double {
        memset(data.data(), 0x80 + round % 100, data.size());
        ok = ok && save_file_write(round++ % FILES, data);
        return seconds_of([&] {
            fs(COMMIT, A("save"));
            ok = ok && fs_save_flush();
        });
    };
    auto write_fsync = [&] { ok = ok && peer_write(dir + "/peer.bin", data); };
    PeerBest best = peer_passes(state, commit, write_fsync);
    if (!ok)
        state.SkipWithError("a save write, a commit or its peer failed");
    peer_times(state, best, 1, "write_fsync");
    remove_tree(dir.c_str());
}
BENCHMARK(BM_SaveCommit64MiBOnePercentChanged)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
