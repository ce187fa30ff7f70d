// The serve round trip of the shader translator: one request line written, its reply line read.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

// zyq_xlate in the build folder that holds this benchmark program (bench/zyq_bench).
static std::string TranslatorPath()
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

// Round trips of one request line through a serve session; the request is made from the
// session's scratch folder.
static void ServeRoundTrips(benchmark::State &state,
                            std::string (*request_in)(const std::string &folder))
{
    std::string program = TranslatorPath();
    char folder[] = "/tmp/zyq-bench.XXXXXX";
    if (access(program.c_str(), X_OK) != 0 || !mkdtemp(folder)) {
        state.SkipWithError("zyq_xlate is not built beside this benchmark");
        return;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(program.c_str(), program.c_str(), "--serve", (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    const std::string request = request_in(folder);
    std::string reply;
    for (auto _ : state) {
        if (write(in[1], request.data(), request.size()) != (ssize_t)request.size()) {
            state.SkipWithError("the translator stopped reading");
            break;
        }
        reply.clear();
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            reply += c;
        benchmark::DoNotOptimize(reply.data());
    }
    close(in[1]);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(folder);
}

// A job whose code file is missing, so that it fails as soon as the job step reads it.
static void BM_XlateServeRoundTripFailingJob(benchmark::State &state)
{
    ServeRoundTrips(state, [](const std::string &folder) {
        return "{\"job\": {\"key\": \"k\", \"code\": \"" + folder + "/none.bin\"}, \"out\": \"" +
               folder + "/out\"}\n";
    });
}
BENCHMARK(BM_XlateServeRoundTripFailingJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A compute job of a branch and an exit, translated and its two result files written: the
// translated jobs per second of a serve session.
static void BM_XlateServeRoundTripTranslatedJob(benchmark::State &state)
{
    ServeRoundTrips(state, [](const std::string &folder) {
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
    });
}
BENCHMARK(BM_XlateServeRoundTripTranslatedJob)->Unit(benchmark::kMicrosecond)->UseRealTime();
