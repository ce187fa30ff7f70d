// The serve round trip of the shader translator: one request line written, its reply line read.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A job whose code file is missing, so that it fails as soon as the job step reads it.
static void BM_XlateServeRoundTripFailingJob(benchmark::State &state)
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
    std::string request = std::string("{\"job\": {\"key\": \"k\", \"code\": \"") + folder +
                          "/none.bin\"}, \"out\": \"" + folder + "/out\"}\n";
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
    rmdir((std::string(folder) + "/out").c_str());
    rmdir(folder);
}
BENCHMARK(BM_XlateServeRoundTripFailingJob)->Unit(benchmark::kMicrosecond);
