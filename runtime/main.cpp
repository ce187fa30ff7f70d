// The entry of the runtime program and its one log sink, trace bits, guest tick clock and crash
// report.
#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/kern.h"
#include "core/ldr.h"
#include "core/rt_core.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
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

// --- crash report ------------------------------------------------------------------------------

// The report is written from the signal handler, so it is formatted here into a fixed buffer and
// goes out through rt_log_raw (plain writes): it takes no lock and allocates nothing. The
// host-to-guest function table is built before the handler is installed.

enum : size_t { CRASH_LINE = 512, DESCRIBE_CAP = 160 };

static const uint64_t FRAME_SPAN = 0x4000000; // 64 MiB
static const int FRAMES_MAX = 32;
static const char NOT_GUEST[] = "  not on a guest thread\n";

typedef struct CrashLine {
    char buf[CRASH_LINE];
    size_t n;
} CrashLine;

static void cl_put(CrashLine *l, const char *s, size_t n)
{
    while (n-- && l->n < sizeof l->buf)
        l->buf[l->n++] = *s++;
}

// Measured here rather than by the library: a fault inside a library while the report is written
// would not end the process with the crash status.
static void cl_str(CrashLine *l, const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    cl_put(l, s, n);
}

// Hexadecimal with at least `digits` digits.
static void cl_hex(CrashLine *l, uint64_t v, int digits)
{
    char tmp[16];
    int k = sizeof tmp;
    do {
        tmp[--k] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v || (int)sizeof tmp - k < digits);
    cl_put(l, tmp + k, sizeof tmp - (size_t)k);
}

// As printf's "%#llx": "0" for zero, else "0x" and the digits.
static void cl_hex_alt(CrashLine *l, uint64_t v)
{
    if (v)
        cl_str(l, "0x");
    cl_hex(l, v, 1);
}

// Decimal padded with blanks to `width`, on the left (right-aligned) or, with left, on the right.
static void cl_dec(CrashLine *l, uint64_t v, int width, bool left)
{
    char tmp[20];
    int k = sizeof tmp;
    do {
        tmp[--k] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    int pad = width - ((int)sizeof tmp - k);
    for (; !left && pad > 0; pad--)
        cl_str(l, " ");
    cl_put(l, tmp + k, sizeof tmp - (size_t)k);
    for (; pad > 0; pad--)
        cl_str(l, " ");
}

static void cl_describe(CrashLine *l, uint64_t addr)
{
    char text[DESCRIBE_CAP];
    cl_str(l, ldr_describe(addr, text, sizeof text));
}

static void cl_flush(CrashLine *l)
{
    rt_log_raw(l->buf, l->n);
    l->n = 0;
}

// The host entry of every linked function with its guest address, sorted by host address.
typedef struct FnRev {
    uint64_t host;
    uint64_t guest;
} FnRev;

static FnRev *fn_rev;
static size_t fn_rev_n;
static int32_t busy;

static int by_host(const void *a, const void *b)
{
    uint64_t x = ((const FnRev *)a)->host, y = ((const FnRev *)b)->host;
    return x < y ? -1 : x > y;
}

static void fn_rev_build(void)
{
    RtModule mods[RT_MODULES_MAX];
    int n = rt_linked_modules(mods, RT_MODULES_MAX);
    size_t total = 0;
    for (int i = 0; i < n; i++)
        total += mods[i].count;
    fn_rev = (FnRev *)malloc((total ? total : 1) * sizeof *fn_rev);
    if (!fn_rev)
        return;
    for (int i = 0; i < n; i++)
        for (uint64_t j = 0; j < mods[i].count; j++)
            fn_rev[fn_rev_n++] = {(uint64_t)(uintptr_t)mods[i].fns[j], mods[i].addrs[j]};
    qsort(fn_rev, fn_rev_n, sizeof *fn_rev, by_host);
}

// The guest address of the lifted function that holds host address rip, or 0.
static uint64_t fn_rev_guest(uint64_t rip)
{
    size_t lo = 0, hi = fn_rev_n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (fn_rev[mid].host <= rip)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo ? fn_rev[lo - 1].guest : 0;
}

// Walks the guest's frame-pointer chain from x29.
static void log_guest_frames(const Cpu *cpu)
{
    CrashLine l = {};
    uint64_t frame = cpu->x[29];
    for (int i = 0; i < FRAMES_MAX && frame && !(frame & 7) && plat_mem_readable(frame, 16); i++) {
        uint64_t saved[2];
        memcpy(saved, (const void *)(uintptr_t)frame, sizeof saved);
        cl_str(&l, "  guest frame ");
        cl_dec(&l, (uint64_t)i, 2, false);
        cl_str(&l, ": ");
        cl_describe(&l, saved[1]);
        cl_str(&l, "\n");
        cl_flush(&l);
        uint64_t next = saved[0];
        if (next <= frame || next - frame >= FRAME_SPAN)
            break;
        frame = next;
    }
}

static void log_guest_registers(const Cpu *cpu)
{
    CrashLine l = {};
    for (int i = 0; i <= 30; i++) {
        cl_str(&l, "  x");
        cl_dec(&l, (uint64_t)i, 2, true);
        cl_str(&l, " ");
        cl_hex(&l, cpu->x[i], 16);
        if (i % 4 == 3 && i <= 27) {
            cl_str(&l, "\n");
            cl_flush(&l);
        }
    }
    cl_str(&l, "  sp  ");
    cl_hex(&l, cpu->sp, 16);
    cl_str(&l, "\n  pc  ");
    cl_hex(&l, cpu->pc, 16);
    const char *name = hostfn_name(cpu->pc);
    if (name) {
        cl_str(&l, " host function ");
        cl_str(&l, name);
    }
    cl_str(&l, "  lr ");
    cl_describe(&l, cpu->x[30]);
    cl_str(&l, "\n");
    cl_flush(&l);
}

static void log_crash_line(const PlatCrash *c)
{
    CrashLine l = {};
    cl_str(&l, "FATAL: ");
    cl_str(&l, c->what);
    cl_str(&l, " (");
    cl_hex_alt(&l, c->code);
    cl_str(&l, ") at host 0x");
    cl_hex(&l, c->rip, 1);
    cl_str(&l, " (zyq+");
    cl_hex_alt(&l, c->offset);
    cl_str(&l, ")");
    if (c->access >= 0) {
        cl_str(&l, ", ");
        cl_str(&l, c->access == 1 ? "writing" : c->access == 8 ? "executing" : "reading");
        cl_str(&l, " address ");
        cl_hex_alt(&l, c->addr);
    }
    cl_str(&l, "\n");
    cl_flush(&l);
}

static void crash_handler(const PlatCrash *c)
{
    // A second crash, in the report or on another thread, ends the process without a report.
    if (__atomic_exchange_n(&busy, 1, __ATOMIC_SEQ_CST))
        plat_exit(RT_CRASH_STATUS);
    log_crash_line(c);
    uint64_t guest = fn_rev ? fn_rev_guest(c->rip) : 0;
    if (guest) {
        CrashLine l = {};
        cl_str(&l, "  in lifted function f_");
        cl_hex(&l, guest, 1);
        cl_str(&l, " = ");
        cl_describe(&l, guest);
        cl_str(&l, "\n");
        cl_flush(&l);
    }
    const Cpu *cpu = kern_cpu();
    if (cpu) {
        log_guest_registers(cpu);
        log_guest_frames(cpu);
    } else {
        rt_log_raw(NOT_GUEST, sizeof NOT_GUEST - 1);
    }
    plat_exit(RT_CRASH_STATUS);
}

void rt_crash_install(void)
{
    if (!fn_rev)
        fn_rev_build();
    plat_crash_hook(crash_handler);
}

void rt_brk(Cpu *cpu, uint32_t imm, uint64_t pc)
{
    char at[DESCRIBE_CAP], lr[DESCRIBE_CAP];
    log_guest_frames(cpu);
    rt_fatal("brk #%#x at %s (lr %s)", imm, ldr_describe(pc, at, sizeof at),
             ldr_describe(cpu->x[30], lr, sizeof lr));
}

void rt_udf(Cpu *cpu, uint64_t pc)
{
    char at[DESCRIBE_CAP], lr[DESCRIBE_CAP];
    log_guest_frames(cpu);
    rt_fatal("undefined instruction at %s (lr %s)", ldr_describe(pc, at, sizeof at),
             ldr_describe(cpu->x[30], lr, sizeof lr));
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
    rt_crash_install();
    rt_logf(USAGE, argv[0]);
    return 2;
}
