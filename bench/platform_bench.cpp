// Lock and logging costs of the platform layer and the log sink.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "runtime/log.h"
#include "runtime/platform/platform.h"

static void BM_PlatMutexUncontended(benchmark::State &state)
{
    static PlatMutex m;
    for (auto _ : state) {
        plat_mutex_lock(&m);
        plat_mutex_unlock(&m);
    }
}
BENCHMARK(BM_PlatMutexUncontended);

static void BM_PlatMutexSharedUncontended(benchmark::State &state)
{
    static PlatMutex m;
    for (auto _ : state) {
        plat_mutex_lock_shared(&m);
        plat_mutex_unlock_shared(&m);
    }
}
BENCHMARK(BM_PlatMutexSharedUncontended);

static void BM_PthreadMutexUncontended(benchmark::State &state)
{
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_PthreadMutexUncontended);

// One rt_log line with standard error sent to /dev/null: formatting plus one write.
static void BM_RtLogLine(benchmark::State &state)
{
    int saved = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    for (auto _ : state)
        rt_log("bench: frame %d took %.3f ms (%s)", 1234, 16.667, "steady");
    dup2(saved, 2);
    close(saved);
    close(null_fd);
}
BENCHMARK(BM_RtLogLine);
