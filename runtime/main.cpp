// The entry of the runtime program and its one log sink, trace bits and guest tick clock.
#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "runtime/host.h"
#include "runtime/platform/platform.h"

// --- log sink ----------------------------------------------------------------------------------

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
static char g_log_early[LOG_EARLY_CAP];
static std::atomic<size_t> g_log_early_n;
// End of the last message that fitted whole: the counter above runs past the buffer as soon as
// one message does not fit, so only the text up to here is real.
static std::atomic<size_t> g_log_early_end;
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

void rt_log_raw(const char *data, size_t n)
{
    write_stderr(data, n);
    switch (__atomic_load_n(&g_log_state, __ATOMIC_ACQUIRE)) {
    case LOG_FILE: {
        uint64_t old = g_log_bytes.fetch_add(n);
        if (old + n <= LOG_FILE_CAP)
            plat_append_write(g_log_file, data, n);
        else if (old <= LOG_FILE_CAP)
            plat_append_write(g_log_file, LOG_CAP_NOTE, sizeof LOG_CAP_NOTE - 1);
        break;
    }
    case LOG_EARLY: {
        size_t old = g_log_early_n.fetch_add(n);
        if (old + n <= LOG_EARLY_CAP) {
            memcpy(g_log_early + old, data, n);
            size_t end = g_log_early_end.load();
            while (end < old + n && !g_log_early_end.compare_exchange_weak(end, old + n)) {
            }
        }
        break;
    }
    default:
        break;
    }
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
    return g_log_state == LOG_FILE ? g_log_path : NULL;
}

static void log_off(void)
{
    __atomic_store_n(&g_log_state, LOG_OFF, __ATOMIC_RELEASE);
}

// Fills dir with the "logs" folder beside the executable; 0 when it cannot be named.
static int log_dir(char *dir, size_t cap)
{
    char exe[LOG_PATH_CAP];
    if (!plat_exe_path(exe, sizeof exe))
        return 0;
    char *sep = strrchr(exe, '/');
    char *back = strrchr(exe, '\\');
    if (back && (!sep || back > sep))
        sep = back;
    if (!sep)
        return 0;
    *sep = 0;
    int n = snprintf(dir, cap, "%s/logs", exe);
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

void rt_log_open(void)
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
    size_t held = g_log_early_end.load();
    plat_append_write(g_log_file, g_log_early, held);
    g_log_bytes.store(held);
    __atomic_store_n(&g_log_state, LOG_FILE, __ATOMIC_RELEASE);
    rt_log("log: %s", g_log_path);
}

// --- trace bits --------------------------------------------------------------------------------

uint32_t rt_trace;

static const struct {
    const char *name;
    uint32_t bits;
} trace_names[] = {
    {"svc", RT_TRACE_SVC},     {"host", RT_TRACE_HOSTCALL}, {"ipc", RT_TRACE_IPC},
    {"fs", RT_TRACE_FS},       {"gfx", RT_TRACE_GFX},       {"perf", RT_TRACE_PERF},
    {"sched", RT_TRACE_SCHED}, {"audio", RT_TRACE_AUDIO},   {"present", RT_TRACE_PRESENT},
    {"all", 0xFFFFFFFFu},
};

static uint32_t trace_bits_of(const char *item, size_t n)
{
    for (const auto &row : trace_names)
        if (strlen(row.name) == n && memcmp(row.name, item, n) == 0)
            return row.bits;
    return 0;
}

void rt_trace_parse(const char *list)
{
    if (!list)
        return;
    for (const char *p = list;;) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        if (n) {
            uint32_t bits = trace_bits_of(p, n);
            if (bits)
                rt_trace |= bits;
            else
                rt_log("ZYQ_TRACE: unknown item '%.*s' (svc, host, ipc, fs, gfx, perf, sched, "
                       "audio, present, all)",
                       (int)n, p);
        }
        if (!comma)
            break;
        p = comma + 1;
    }
}

// --- guest tick clock --------------------------------------------------------------------------

static const uint64_t GUEST_TICK_HZ = 19200000;
static PlatScale tick_scale;

__attribute__((constructor)) static void tick_scale_init(void)
{
    tick_scale = plat_scale(GUEST_TICK_HZ, plat_counter_hz());
}

uint64_t rt_ticks(void)
{
    return plat_scaled(tick_scale, plat_counter());
}

// --- process configuration and entry -----------------------------------------------------------

static RtConfig config;

const RtConfig *rt_config(void)
{
    return &config;
}

static const char USAGE[] =
    "usage: %s [--exefs DIR] [--romfs DIR] [--profile DIR] [--selftest | --probe-loader | "
    "--probe-cfg | --probe-kernel | --probe-ipc | --probe-services | --probe-fs | "
    "--probe-gfx-abi | --probe-nvn | --probe-nvn-tex | --probe-window | --probe-shader | "
    "--probe-vkmem | --probe-vkexec | --probe-astc | --probe-fsr | --probe-movie | --probe-mods | "
    "--prepare-shaders | --warm-shaders | --boot |--seconds S [--shot PNG]]\n";

// The program's entry. It is weak so that test programs, which link every unit of the runtime,
// bring their own.
__attribute__((weak)) int main(int argc, char **argv)
{
    (void)argc;
    setvbuf(stdout, NULL, _IONBF, 0);
    setvbuf(stderr, NULL, _IONBF, 0);
    rt_logf(USAGE, argv[0]);
    return 2;
}
