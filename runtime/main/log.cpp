// The log sink of the runtime program (runtime/log.h): every byte goes to standard error at once;
// the text also goes to "logs/zyq.log" beside the executable once main opens it, and is held in
// a 32 KiB early buffer until then. The platform layer's own lines join the log here too.
#include "runtime/log.h"

#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "runtime/platform/platform.h"

enum { LOG_EARLY = 0, LOG_FILE = 1, LOG_OFF = 2 };

enum : size_t {
    LOG_LINE = 2048,
    LOG_EARLY_CAP = 32768,
    LOG_PATH_CAP = 3072,
};

static const uint64_t LOG_FILE_CAP = 0x4000000; // 64 MiB
static const char LOG_PREFIX[] = "[host] ";
static const char LOG_CAP_NOTE[] =
    "[host] log: the file reached 64 MiB, the rest of this run goes to stderr only\n";

static int g_log_state = LOG_EARLY;
static PlatAppend g_log_file;
static char g_log_path[LOG_PATH_CAP];
// The early buffer, and the switch from it to the file, under g_log_early_lock: a line is either
// held here before the buffer is copied into the file, or written to the file after it.
static PlatMutex g_log_early_lock;
static char g_log_early[LOG_EARLY_CAP];
static size_t g_log_early_n;
// End of the last message that fitted whole: the counter above runs past the buffer as soon as
// one message does not fit, so only the text up to here is real.
static size_t g_log_early_end;
static std::atomic<uint64_t> g_log_bytes;

static void write_stderr(const char *data, size_t n)
{
    while (n) {
        ssize_t k = write(2, data, n);
        if (k <= 0)
            return;
        data += k;
        n -= (size_t)k;
    }
}

static void log_file_put(const char *data, size_t n)
{
    uint64_t old = g_log_bytes.fetch_add(n);
    if (old + n <= LOG_FILE_CAP)
        plat_append_write(g_log_file, data, n);
    else if (old <= LOG_FILE_CAP)
        plat_append_write(g_log_file, LOG_CAP_NOTE, sizeof LOG_CAP_NOTE - 1);
}

// Holds the text in the early buffer while the file is not open; 0, holding nothing, when the
// file opened (or the log was turned off) meanwhile.
static int log_early_put(const char *data, size_t n)
{
    plat_mutex_lock(&g_log_early_lock);
    int early = __atomic_load_n(&g_log_state, __ATOMIC_RELAXED) == LOG_EARLY;
    if (early) {
        size_t old = g_log_early_n;
        g_log_early_n += n;
        if (old + n <= LOG_EARLY_CAP) {
            memcpy(g_log_early + old, data, n);
            g_log_early_end = old + n;
        }
    }
    plat_mutex_unlock(&g_log_early_lock);
    return early;
}

// The bytes into the early buffer or the file, whichever the log's state says: what the log
// keeps of a line that has reached standard error.
static void log_keep(const char *data, size_t n)
{
    int state = __atomic_load_n(&g_log_state, __ATOMIC_ACQUIRE);
    if (state == LOG_EARLY && log_early_put(data, n))
        return;
    if (__atomic_load_n(&g_log_state, __ATOMIC_ACQUIRE) == LOG_FILE)
        log_file_put(data, n);
}

void rt_log_raw(const char *data, size_t n)
{
    write_stderr(data, n);
    log_keep(data, n);
}

// The platform layer writes its own lines to standard error; the log keeps them as its own,
// from the process's start (the platform holds the lines written before this runs).
__attribute__((constructor(102))) static void log_platform_messages(void)
{
    plat_message_sink(log_keep);
}

void rt_vlogf(const char *fmt, va_list ap)
{
    char line[LOG_LINE];
    int n = vsnprintf(line, sizeof line, fmt, ap);
    if (n <= 0)
        return;
    rt_log_raw(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

void rt_logf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    rt_vlogf(fmt, ap);
    va_end(ap);
}

void rt_log(const char *fmt, ...)
{
    enum : size_t { PREFIX = sizeof LOG_PREFIX - 1, TEXT_ROOM = LOG_LINE - PREFIX - 1 };
    char line[LOG_LINE];
    memcpy(line, LOG_PREFIX, PREFIX);
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + PREFIX, TEXT_ROOM, fmt, ap);
    va_end(ap);
    size_t text = n < 0 ? 0 : (size_t)n < TEXT_ROOM ? (size_t)n : TEXT_ROOM - 1;
    line[PREFIX + text] = '\n';
    rt_log_raw(line, PREFIX + text + 1);
}

const char *rt_log_path(void)
{
    return __atomic_load_n(&g_log_state, __ATOMIC_ACQUIRE) == LOG_FILE ? g_log_path : NULL;
}

static void log_off(void)
{
    __atomic_store_n(&g_log_state, LOG_OFF, __ATOMIC_RELEASE);
}

// Fills dir with the "logs" folder beside the executable; 0 when it cannot be named.
static int log_dir(char *dir, size_t cap)
{
    char exe_dir[LOG_PATH_CAP];
    if (!plat_exe_dir(exe_dir, sizeof exe_dir))
        return 0;
    int n = snprintf(dir, cap, "%s/logs", exe_dir);
    return n > 0 && (size_t)n < cap;
}

// Keeps four older generations: zyq.3 becomes zyq.4 (the old zyq.4 is gone), ..., zyq becomes
// zyq.1.
static void log_rotate(const char *dir)
{
    char from[LOG_PATH_CAP + 32], to[LOG_PATH_CAP + 32];
    for (int k = 3; k >= 1; k--) {
        snprintf(from, sizeof from, "%s/zyq.%d.log", dir, k);
        snprintf(to, sizeof to, "%s/zyq.%d.log", dir, k + 1);
        if (plat_file_exists(from))
            plat_file_replace(from, to);
    }
    snprintf(from, sizeof from, "%s/zyq.log", dir);
    snprintf(to, sizeof to, "%s/zyq.%d.log", dir, 1);
    if (plat_file_exists(from))
        plat_file_replace(from, to);
}

void log_open(void)
{
    char path[LOG_PATH_CAP];
    char dir[LOG_PATH_CAP - 16];
    if (plat_stderr_path(path, sizeof path) || !log_dir(dir, sizeof dir)) {
        log_off();
        return;
    }
    plat_file_mkdir_p(dir);
    log_rotate(dir);
    snprintf(g_log_path, sizeof g_log_path, "%s/zyq.log", dir);
    g_log_file = plat_append_open(g_log_path);
    if (!g_log_file) {
        log_off();
        return;
    }
    plat_mutex_lock(&g_log_early_lock);
    plat_append_write(g_log_file, g_log_early, g_log_early_end);
    g_log_bytes.store(g_log_early_end);
    __atomic_store_n(&g_log_state, LOG_FILE, __ATOMIC_RELEASE);
    plat_mutex_unlock(&g_log_early_lock);
    rt_log("log: %s", g_log_path);
}

int rt_first_time(uint8_t *told)
{
    return !__atomic_exchange_n(told, (uint8_t)1, __ATOMIC_RELAXED);
}
