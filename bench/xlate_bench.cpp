// The serve round trip of the shader translator: one request line written, its reply line read.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/peer.h"

namespace
{

// zyq_xlate in the build folder that holds this benchmark program (bench/zyq_bench).
std::string TranslatorPath()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    std::string path(self, (size_t)n);
    path.erase(path.rfind('/'));
    path.erase(path.rfind('/') + 1);
    return path + "translator/zyq_xlate";
}

// A serve session of zyq_xlate on one processor (the one this benchmark started on), with its
// scratch folder; the requests are made from the folder's name.
class ServeSession
{
  public:
    ServeSession()
    {
        const std::string program = TranslatorPath();
        if (access(program.c_str(), X_OK) != 0 || !mkdtemp(folder_)) {
            error_ = "zyq_xlate is not built beside this benchmark";
            return;
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            error_ = "no pipes";
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pid_ = fork();
        if (pid_ == 0) {
            sched_setaffinity(0, sizeof one, &one);
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(program.c_str(), program.c_str(), "--serve", (char *)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        requests_ = in[1];
        replies_ = out[0];
    }
    ~ServeSession()
    {
        if (requests_ >= 0)
            close(requests_);
        if (replies_ >= 0)
            close(replies_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(folder_);
    }
    ServeSession(const ServeSession &) = delete;
    ServeSession &operator=(const ServeSession &) = delete;

    // Why the session could not start, or null.
    const char *Error() const { return error_; }
    std::string Folder() const { return folder_; }

    // Writes request and reads its reply line; false when the translator stopped.
    bool RoundTrip(const std::string &request) { return Stream(request, 1); }

    // Writes request count times in one go and reads the count reply lines; false when the
    // translator stopped. The translator then never waits for this process between two jobs, so
    // the time is that of its own core. The requests and their replies must fit in the pipes'
    // buffers, or both sides would wait on each other. With freshKeys each request's key "k"
    // gets a number never used before in the session, so that no job replaces an earlier
    // result, as when the runtime asks for shaders it has no result for.
    bool Stream(const std::string &request, int count, bool freshKeys = false)
    {
        std::string batch;
        batch.reserve((request.size() + 8) * (size_t)count);
        const size_t key = request.find("\"k\"") + 2;
        for (int i = 0; i < count; i++) {
            if (freshKeys)
                batch += request.substr(0, key) + std::to_string(serial_++) + request.substr(key);
            else
                batch += request;
        }
        if (write(requests_, batch.data(), batch.size()) != (ssize_t)batch.size())
            return false;
        // A reply comes in one write, so a read takes whole replies: a read per byte would
        // charge the peer's system calls to the translator's core.
        reply_.clear();
        int lines = 0;
        while (lines < count) {
            char buffer[4096];
            const ssize_t n = read(replies_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            for (ssize_t i = 0; i < n; i++)
                lines += buffer[i] == '\n';
            reply_.assign(buffer, static_cast<size_t>(n));
        }
        benchmark::DoNotOptimize(reply_.data());
        return true;
    }

  private:
    char folder_[32] = "/tmp/zyq-bench.XXXXXX";
    const char *error_ = nullptr;
    pid_t pid_ = -1;
    int requests_ = -1;
    int replies_ = -1;
    std::string reply_;
    long serial_ = 0;
};

// A job whose code file is missing, so that it fails as soon as the job step reads it: what the
// protocol alone costs a job.
std::string FailingJob(const std::string &folder)
{
    return "{\"job\": {\"key\": \"k\", \"code\": \"" + folder + "/none.bin\"}, \"out\": \"" +
           folder + "/out\"}\n";
}

// A compute job of a branch and an exit, translated and its two result files written.
std::string TranslatedJob(const std::string &folder)
{
    // @P0 BRA to the EXIT, then the EXIT, behind their control word.
    static const unsigned char code[] = {0,    0,    0,    0,    0,    0,    0,    0,
                                         0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0xE2,
                                         0x0F, 0,    0x07, 0,    0,    0,    0,    0xE3};
    const std::string path = folder + "/code.bin";
    if (FILE *file = fopen(path.c_str(), "wb")) {
        fwrite(code, 1, sizeof code, file);
        fclose(file);
    }
    return "{\"job\": {\"key\": \"k\", \"stage\": \"cs\", \"code\": \"" + path +
           "\"}, \"out\": \"" + folder + "/out\"}\n";
}

// Round trips of one request line through a serve session.
void ServeRoundTrips(benchmark::State &state, std::string (*request_in)(const std::string &folder))
{
    ServeSession session;
    if (session.Error()) {
        state.SkipWithError(session.Error());
        return;
    }
    const std::string request = request_in(session.Folder());
    for (auto _ : state) {
        if (!session.RoundTrip(request)) {
            state.SkipWithError("the translator stopped reading");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_XlateServeRoundTripFailingJob(benchmark::State &state)
{
    ServeRoundTrips(state, FailingJob);
}
BENCHMARK(BM_XlateServeRoundTripFailingJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The translated jobs per second of a serve session.
void BM_XlateServeRoundTripTranslatedJob(benchmark::State &state)
{
    ServeRoundTrips(state, TranslatedJob);
}
BENCHMARK(BM_XlateServeRoundTripTranslatedJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The goal of a serve session on one processor: small jobs translated per second (jobs_per_s,
// of_goal against ServeGoalJobsPerSecond), beside the jobs that fail at once in the same
// session (floor_jobs_per_s: the protocol, the JSON and the reply without a translation). A
// pass streams its batch of requests in windows, each request under a key of its own, so that
// the figure is the translator's core at work and not the two processes waking each other; both
// kinds alternate pass after pass and each counts by its best pass. round_trip_jobs_per_s is the
// translated job's rate when each request waits for the reply to the one before, as the
// runtime's shader service asks.
constexpr double ServeGoalJobsPerSecond = 5000;
constexpr int ServeJobsPerPass = 200;
constexpr int ServeWindow = 50; // requests and replies well inside the pipes' 64 KiB
constexpr int ServeRoundTripPasses = 5;

void BM_XlateServeJobsPerSecondOnOneCore(benchmark::State &state)
{
    ServeSession session;
    if (session.Error()) {
        state.SkipWithError(session.Error());
        return;
    }
    const std::string translated = TranslatedJob(session.Folder());
    const std::string failing = FailingJob(session.Folder());
    bool stopped = false;
    const auto batch = [&](const std::string &request) {
        for (int job = 0; job < ServeJobsPerPass; job += ServeWindow)
            stopped |= !session.Stream(request, ServeWindow, true);
    };
    const PeerBest best = peer_passes(state, [&] { batch(translated); }, [&] { batch(failing); });
    const auto roundTripBatch = [&] {
        for (int job = 0; job < ServeJobsPerPass; job++)
            stopped |= !session.RoundTrip(translated);
    };
    double roundTrips = std::numeric_limits<double>::infinity();
    for (int pass = 0; pass < ServeRoundTripPasses; pass++)
        roundTrips = std::min(roundTrips, pass_seconds(roundTripBatch));
    if (stopped) {
        state.SkipWithError("the translator stopped reading");
        return;
    }
    state.counters["jobs_per_s"] = ServeJobsPerPass / best.op;
    state.counters["floor_jobs_per_s"] = ServeJobsPerPass / best.peer;
    state.counters["round_trip_jobs_per_s"] = ServeJobsPerPass / roundTrips;
    state.counters["goal_jobs_per_s"] = ServeGoalJobsPerSecond;
    state.counters["of_goal"] = ServeJobsPerPass / best.op / ServeGoalJobsPerSecond;
}
BENCHMARK(BM_XlateServeJobsPerSecondOnOneCore)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
