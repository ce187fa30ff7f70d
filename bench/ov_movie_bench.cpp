// VP9 decoding of a 1080p30 movie through the host movie decoder, as the game drives it (inputs
// sent, pictures taken at each present and copied out, unpaced), against vpxdec decoding the same
// file with the same libvpx threads and writing its I420 pictures to /dev/null: frames per second
// of each and their ratio.
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peer.h"
#include "tests/support/movie_guest.h"

extern char **environ;

enum { W = 1920, H = 1080, LIBVPX_THREADS = 4, IVF_HEADER = 32, IVF_FRAME_HEADER = 12 };
static const int64_t FRAME_US = 33333;

// The decoder's window slots, given before main: other benchmarks seal the registry when they
// first run.
static OverrideWindow *window;

__attribute__((constructor)) static void movie_bench_register(void)
{
    movie_fakes_bind();
    window = new OverrideWindow(movie_override_window());
}

static uint64_t guest(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

static uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The frames of the IVF file the build made; empty when it cannot be read.
static std::vector<std::vector<uint8_t>> ivf_frames(const char *path)
{
    std::vector<std::vector<uint8_t>> frames;
    FILE *f = fopen(path, "rb");
    if (!f)
        return frames;
    uint8_t header[IVF_HEADER];
    if (fread(header, 1, sizeof header, f) == sizeof header && !memcmp(header, "DKIF", 4)) {
        uint8_t fh[IVF_FRAME_HEADER];
        while (fread(fh, 1, sizeof fh, f) == sizeof fh) {
            std::vector<uint8_t> frame(le32(fh));
            if (fread(frame.data(), 1, frame.size(), f) != frame.size())
                break;
            frames.push_back(std::move(frame));
        }
    }
    fclose(f);
    return frames;
}

// Sends frames while an input buffer is free, then the end of stream.
static void feed(const MovieObject &m, const std::vector<std::vector<uint8_t>> &frames,
                 size_t *sent, bool *eos_sent)
{
    while (!*eos_sent) {
        int index = m.acquire_input();
        if (index < 0)
            return;
        bool last = *sent == frames.size();
        MovieBuffer in;
        m.call(MOVIE_GET_INPUT, {(uint64_t)index, guest(&in)});
        size_t size = last ? 0 : frames[*sent].size();
        if (size)
            memcpy((void *)(uintptr_t)in.base, frames[*sent].data(), size);
        int64_t time = (int64_t)(last ? *sent - 1 : *sent) * FRAME_US;
        m.call(MOVIE_SEND_INPUT,
               {(uint64_t)index, 0, size, (uint64_t)time, (uint64_t)(last ? MOVIE_FLAG_EOS : 0)});
        if (last)
            *eos_sent = true;
        else
            ++*sent;
    }
}

// Seconds from the first input to the end-of-stream marker, every picture copied out as the
// game does; the decoder's set-up and end are not counted.
static double host_pass(const std::vector<std::vector<uint8_t>> &frames, std::vector<uint8_t> &pic,
                        int *pictures)
{
    MovieObject m(*window);
    MovieEvents events;
    m.construct();
    m.register_events(&events);
    m.configure(W, H);
    m.call(MOVIE_START);
    Cpu cpu = {};
    size_t sent = 0;
    bool eos_sent = false, eos = false;
    *pictures = 0;
    double seconds = seconds_of([&] {
        while (!eos) {
            feed(m, frames, &sent, &eos_sent);
            movie_tick(&cpu);
            int64_t time = 0;
            unsigned flags = 0;
            int index;
            bool got = false;
            while ((index = m.acquire_output(&time, &flags)) >= 0) {
                got = true;
                if (flags & MOVIE_FLAG_EOS) {
                    eos = true;
                } else {
                    MovieBuffer out = {guest(pic.data()), pic.size()};
                    m.call(MOVIE_GET_OUTPUT, {(uint64_t)index, guest(&out)});
                    ++*pictures;
                }
                m.release_output(index);
            }
            if (!got)
                usleep(100);
        }
    });
    m.call(MOVIE_STOP);
    m.call(MOVIE_D2);
    return seconds;
}

// Seconds of a whole run of vpxdec on the file; *ok is cleared when it did not succeed.
static double vpxdec_pass(bool *ok)
{
    const std::string threads = "--threads=" + std::to_string(LIBVPX_THREADS);
    const char *argv[] = {ZYQ_VPXDEC, threads.c_str(), "--row-mt=1",    "--i420",
                          "-o",       "/dev/null",     ZYQ_BENCH_MOVIE, nullptr};
    return seconds_of([&] {
        pid_t pid;
        int status = -1;
        if (posix_spawn(&pid, ZYQ_VPXDEC, nullptr, nullptr, const_cast<char **>(argv), environ) ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status))
            *ok = false;
    });
}

static void BM_MovieDecode1080pVsVpxdec(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> frames = ivf_frames(ZYQ_BENCH_MOVIE);
    if (frames.empty()) {
        state.SkipWithError("the 1080p movie " ZYQ_BENCH_MOVIE " cannot be read");
        return;
    }
    movie_set_pace(0);
    std::vector<uint8_t> pic((size_t)W * H * 3 / 2);
    int pictures = 0;
    bool vpxdec_ok = true;
    PeerBest best = peer_passes(
        state, [&] { return host_pass(frames, pic, &pictures); },
        [&] { return vpxdec_pass(&vpxdec_ok); });
    if (pictures != (int)frames.size() || !vpxdec_ok) {
        state.SkipWithError(!vpxdec_ok ? "vpxdec failed" : "the host decoder lost pictures");
        return;
    }
    double n = (double)frames.size();
    state.counters["fps"] = n / best.op;
    state.counters["vpxdec_fps"] = n / best.peer;
    state.counters["of_vpxdec"] = best.peer / best.op;
}
BENCHMARK(BM_MovieDecode1080pVsVpxdec)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
