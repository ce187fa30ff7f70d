// The entry of the runtime program: its log sink, trace bits, guest tick clock, crash report,
// process configuration, options and modes.
#include <atomic>
#include <cpuid.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/cfg.h"
#include "core/dispatch.h"
#include "core/entry.h"
#include "core/kern.h"
#include "core/ldr.h"
#include "core/mem.h"
#include "core/rt_core.h"
#include "runtime/fnhook.h"
#include "runtime/fs_host.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/movie.h"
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

void rt_log_raw(const char *data, size_t n)
{
    write_stderr(data, n);
    int state = __atomic_load_n(&g_log_state, __ATOMIC_ACQUIRE);
    if (state == LOG_EARLY && log_early_put(data, n))
        return;
    if (__atomic_load_n(&g_log_state, __ATOMIC_ACQUIRE) == LOG_FILE)
        log_file_put(data, n);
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
    plat_mutex_lock(&g_log_early_lock);
    plat_append_write(g_log_file, g_log_early, g_log_early_end);
    g_log_bytes.store(g_log_early_end);
    __atomic_store_n(&g_log_state, LOG_FILE, __ATOMIC_RELEASE);
    plat_mutex_unlock(&g_log_early_lock);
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

// Ahead of the constructors without a priority, which may read the clock (the game's active
// time counts from one of them).
__attribute__((constructor(101))) static void tick_scale_init(void)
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

// Guest frames lie 8-byte aligned in the guest's address space, at least 64 KiB and below 2^39,
// and one stack holds a chain: the next frame lies above the last, and less than 64 MiB on.
static const uint64_t FRAME_LO = 0x10000, FRAME_HI = 1ull << 39;
static const uint64_t FRAME_SPAN = 0x4000000; // 64 MiB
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

static int frame_plausible(uint64_t frame)
{
    return frame >= FRAME_LO && frame < FRAME_HI && (frame & 7) == 0;
}

int rt_guest_frames(uint64_t frame, uint64_t *ret, int max)
{
    int n = 0;
    while (n < max && frame_plausible(frame)) {
        uint64_t saved[2]; // next frame, return address
        if (!plat_mem_read(frame, saved, sizeof saved))
            break;
        ret[n++] = saved[1];
        if (saved[0] <= frame || saved[0] - frame >= FRAME_SPAN)
            break;
        frame = saved[0];
    }
    return n;
}

// Walks the guest's frame-pointer chain from x29.
static void log_guest_frames(const Cpu *cpu)
{
    CrashLine l = {};
    uint64_t ret[RT_GUEST_FRAMES_MAX];
    int n = rt_guest_frames(cpu->x[29], ret, RT_GUEST_FRAMES_MAX);
    for (int i = 0; i < n; i++) {
        cl_str(&l, "  guest frame ");
        cl_dec(&l, (uint64_t)i, 2, false);
        cl_str(&l, ": ");
        cl_describe(&l, ret[i]);
        cl_str(&l, "\n");
        cl_flush(&l);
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

// --- process configuration ---------------------------------------------------------------------

const int rt_cpu_level_v3 = 3;

// The runtime core's defaults until main has resolved the folders.
static RtConfig config = {rt_default_exefs, rt_default_romfs, rt_default_profile, 0, 0, NULL, NULL};

const RtConfig *rt_config(void)
{
    return &config;
}

void rt_sha256(const void *data, size_t n, uint8_t out[32])
{
    sha256(data, n, out);
}

// --- processor level ---------------------------------------------------------------------------

int cpu_level_of(const CpuFeatures *f)
{
    const uint32_t V2_ECX1 = 0x982201;   // SSE3, SSSE3, CMPXCHG16B, SSE4.1, SSE4.2, POPCNT
    const uint32_t V3_ECX1 = 0x38401000; // FMA, MOVBE, OSXSAVE, AVX, F16C
    const uint32_t V3_EBX7 = 0x128;      // BMI1, AVX2, BMI2
    if (f->max_ext < 0x80000001 || (f->ecx1 & V2_ECX1) != V2_ECX1 || !(f->ecx_ext & 1))
        return 1;
    if ((f->ecx1 & V3_ECX1) != V3_ECX1 || (f->xcr0 & 6) != 6 || f->max_std < 7 ||
        (f->ebx7 & V3_EBX7) != V3_EBX7 || !(f->ecx_ext & 0x20))
        return 2;
    return 3;
}

int cpu_level_host(void)
{
    CpuFeatures f = {};
    unsigned a, b, c, d;
    f.max_std = __get_cpuid_max(0, NULL);
    f.max_ext = __get_cpuid_max(0x80000000, NULL);
    if (f.max_std >= 1 && __get_cpuid(1, &a, &b, &c, &d))
        f.ecx1 = c;
    if (f.max_ext >= 0x80000001 && __get_cpuid(0x80000001, &a, &b, &c, &d))
        f.ecx_ext = c;
    if (f.max_std >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d))
        f.ebx7 = b;
    // XGETBV exists only when the system has turned XSAVE on (OSXSAVE, leaf 1 ECX bit 27).
    if (f.ecx1 & (1u << 27)) {
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        f.xcr0 = lo;
    }
    return cpu_level_of(&f);
}

// --- folders -----------------------------------------------------------------------------------

static char pp_exefs[RT_PATH_CAP], pp_romfs[RT_PATH_CAP], pp_profile[RT_PATH_CAP];
static int pp_exefs_portable;   // the exefs was found beside the executable without ZYQ_EXEFS
static int pp_profile_explicit; // ZYQ_PROFILE_DIR names the profile

static int is_absolute(const char *path)
{
    return path[0] == '/' || path[0] == '\\' || (path[0] && path[1] == ':');
}

// Fills buf with the folder the key names (relative to the executable's folder) or with the
// portable candidate beside the executable; returns buf when that folder is the one to use,
// else def. need is the file the candidate must hold, NULL when the folder itself must exist.
static const char *portable_path(const char *exe_dir, const char *key, const char *sub,
                                 const char *need, const char *def, char *buf)
{
    const char *value = cfg_get(key);
    if (value) {
        if (is_absolute(value))
            snprintf(buf, RT_PATH_CAP, "%s", value);
        else
            snprintf(buf, RT_PATH_CAP, "%s/%s", exe_dir, value);
        return buf;
    }
    snprintf(buf, RT_PATH_CAP, "%s/%s", exe_dir, sub);
    int found;
    if (need) {
        char file[RT_PATH_CAP + 64];
        snprintf(file, sizeof file, "%s/%s", buf, need);
        found = plat_file_exists(file);
    } else {
        found = plat_dir_exists(buf);
    }
    return found ? buf : def;
}

static void portable_paths(void)
{
    char exe[RT_PATH_CAP];
    if (!plat_exe_path(exe, sizeof exe))
        return;
    char *sep = strrchr(exe, '/');
    char *back = strrchr(exe, '\\');
    if (back && (!sep || back > sep))
        sep = back;
    if (!sep)
        return;
    *sep = 0;
    pp_profile_explicit = cfg_get("ZYQ_PROFILE_DIR") != NULL;
    config.exefs = portable_path(exe, "ZYQ_EXEFS", "exefs", "main.npdm", config.exefs, pp_exefs);
    config.romfs = portable_path(exe, "ZYQ_ROMFS", "romfs", "romfs.bin", config.romfs, pp_romfs);
    const char *profile =
        portable_path(exe, "ZYQ_PROFILE_DIR", "profile", NULL, config.profile, pp_profile);
    pp_exefs_portable = !cfg_get("ZYQ_EXEFS") && config.exefs == pp_exefs;
    // A profile folder beside an executable without its game belongs to some other layout.
    if (profile != pp_profile || pp_exefs_portable || pp_profile_explicit)
        config.profile = profile;
}

// Chooses the profile folder of a game run when neither the command line nor the settings name
// one.
static void profile_fallback(void)
{
    const char *def = rt_default_profile, *portable = pp_profile;
    if (pp_profile_explicit || (config.profile != def && config.profile != portable) ||
        !portable[0])
        return;
    if (pp_exefs_portable && config.exefs == pp_exefs) {
        int take = fs_profile_select(def, portable);
        if (take < 0)
            rt_fatal("cannot safely choose between profile folders %s and %s; choose one with "
                     "--profile DIR or ZYQ_PROFILE_DIR. Neither folder was overwritten.",
                     def, portable);
        if (take) {
            config.profile = portable;
            return;
        }
        config.profile = def;
    }
    if (config.profile == portable)
        config.profile = def;
    plat_file_mkdir_p(config.profile);
    if (!plat_dir_exists(config.profile)) {
        rt_log("cfg: cannot use the profile folder %s: using %s", config.profile, portable);
        config.profile = portable;
    }
}

// --- start-up self-test -----------------------------------------------------------------------

static int st_failures;

static void st_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One "  FAIL: " line; every call counts one failure.
static void st_fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    printf("  FAIL: ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
    st_failures++;
}

static void check_cpu(void)
{
    int level = cpu_level_host();
    printf("cpu: build x86-64-v%d, processor x86-64-v%d\n", rt_cpu_level_v3, level);
    if (level < rt_cpu_level_v3)
        st_fail("the build is compiled for x86-64-v%d", rt_cpu_level_v3);
}

static void check_layout(void)
{
    const RtLayoutEntry *e = rt_layout();
    int n = rt_layout_count();
    RtGuestLayout g = mem_layout();
    printf("layout: %d modules\n", n);
    for (int i = 0; i < n; i++) {
        const RtLayoutEntry *m = &e[i];
        printf("  %-8s base %#llx  size %#10llx  end %#llx\n", m->name, (unsigned long long)m->base,
               (unsigned long long)m->size, (unsigned long long)(m->base + m->size));
        if (!m->size)
            st_fail("%s has size 0", m->name);
        if (m->base & 0xFFFF)
            st_fail("%s base is not 64 KiB aligned", m->name);
        if (m->base + m->size > g.kernel.base)
            st_fail("%s reaches into the kernel region", m->name);
        if (i > 0 && m->base <= e[i - 1].base)
            st_fail("%s base is not above %s", m->name, e[i - 1].name);
        if (i > 0 && e[i - 1].base + e[i - 1].size > m->base)
            st_fail("%s overlaps %s", e[i - 1].name, m->name);
        if (plat_mem_state(m->base, m->base + 1, NULL) != PLAT_MEM_RESERVED)
            st_fail("%s is not inside the reserved module window", m->name);
    }
    printf("guest memory: aslr %#llx+%#llx stack %#llx heap %#llx alias %#llx+%#llx kernel %#llx "
           "host functions %#llx\n",
           (unsigned long long)g.aslr.base, (unsigned long long)g.aslr.size,
           (unsigned long long)g.stack.base, (unsigned long long)g.heap.base,
           (unsigned long long)g.alias.base, (unsigned long long)g.alias.size,
           (unsigned long long)g.kernel.base, (unsigned long long)g.hostfn.base);
    if ((n > 0 && g.alias.base + g.alias.size > e[0].base) ||
        g.heap.base + g.heap.size > g.alias.base)
        st_fail("guest regions overlap");
}

// The linked modules, as the dispatch checks see them.
static RtModule st_mods[RT_MODULES_MAX];
static int st_nmods;
static int st_probe_hits;
static uint64_t st_probe;

static void host_probe(Cpu *cpu)
{
    st_probe_hits++;
    cpu->x[0] = 42;
}

static void check_dispatch_table(void)
{
    st_probe = hostfn_register("<selftest probe>", host_probe);
    uint64_t t0 = plat_now_ns();
    hostfn_seal();
    double ms = (double)(plat_now_ns() - t0) / 1e6;
    st_nmods = rt_linked_modules(st_mods, RT_MODULES_MAX);
    RtDispatchStats d = rt_dispatch_stats();
    printf("dispatch: %d modules linked, table covers %#llx-%#llx: %llu slots, %.1f MiB reserved, "
           "built in %.0f ms\n",
           st_nmods, (unsigned long long)d.lo, (unsigned long long)d.hi,
           (unsigned long long)d.slots, (double)d.table_bytes / (1 << 20), ms);
}

// The layout entry of that name (the last one), or NULL.
static const RtLayoutEntry *layout_named(const char *name)
{
    const RtLayoutEntry *found = NULL;
    for (int i = 0; i < rt_layout_count(); i++)
        if (!strcmp(rt_layout()[i].name, name))
            found = &rt_layout()[i];
    return found;
}

enum { WRONG_SHOWN = 5 };

// 1 when every function start of the module dispatches to its function and nothing else does.
static int check_module(const RtModule *m)
{
    int ok = 1;
    const RtLayoutEntry *e = layout_named(m->name);
    if (!e || e->base != m->base || e->size != m->size) {
        st_fail("%s: linked base/size differ from the layout", m->name);
        ok = 0;
    }
    uint64_t wrong = 0, strays = 0;
    for (uint64_t j = 0; j < m->count; j++) {
        uint64_t a = m->addrs[j];
        if (rt_dispatch_lookup(a) != m->fns[j]) {
            if (wrong < WRONG_SHOWN)
                st_fail("%s_fn_addrs[%llu] %#llx does not dispatch to its function", m->name,
                        (unsigned long long)j, (unsigned long long)a);
            wrong++;
        }
        int next_start = j + 1 < m->count && m->addrs[j + 1] == a + 4;
        if (!next_start && rt_dispatch_lookup(a + 4))
            strays++;
        else if (!next_start && rt_dispatch_lookup(a + 2))
            strays++;
    }
    if (rt_dispatch_lookup(m->base - 4))
        strays++;
    if (strays)
        st_fail("%s: %llu addresses that are not function starts dispatch to a function", m->name,
                (unsigned long long)strays);
    return ok && !wrong && !strays;
}

static uint64_t check_modules(void)
{
    uint64_t total = 0;
    for (int i = 0; i < st_nmods; i++) {
        const RtModule *m = &st_mods[i];
        int ok = check_module(m);
        printf("  %-8s %8llu functions, first %#llx, last %#llx: %s\n", m->name,
               (unsigned long long)m->count, (unsigned long long)(m->count ? m->addrs[0] : 0),
               (unsigned long long)(m->count ? m->addrs[m->count - 1] : 0), ok ? "ok" : "FAIL");
        total += m->count;
    }
    printf("  total    %8llu functions\n", (unsigned long long)total);
    if (!rt_dispatch_stats().functions)
        st_fail("no functions linked");
    return total;
}

static void check_host_call(Cpu *cpu)
{
    int hits = st_probe_hits;
    uint64_t r = rt_call(cpu, st_probe, 1, (uint64_t)7);
    if (r != 42 || !rt_dispatch_lookup(st_probe) || st_probe_hits != hits + 1 || cpu->x[30])
        st_fail("a registered host function does not dispatch through rt_call");
    if (rt_dispatch_lookup(st_probe + HOSTFN_STRIDE))
        st_fail("an unregistered host-function address dispatches");
    if (!rt_dispatch_lookup(HOSTFN_SENTINEL))
        st_fail("the rt_call return sentinel is not registered");
}

static void check_hooks(Cpu *cpu, uint64_t functions)
{
    long sites = fnhook_sites();
    if (sites < (long)functions || !fnhook_probe())
        st_fail("FN_ENTER sites: %ld for %llu functions, or one is not a no-op", sites,
                (unsigned long long)functions);
    if (!st_nmods || !st_mods[0].count) {
        st_fail("a hooked function does not run its replacement");
        return;
    }
    uint64_t mid = st_mods[0].addrs[st_mods[0].count / 2];
    fnhook_replace(mid, host_probe);
    int written = fnhook_install();
    int hits = st_probe_hits;
    uint64_t r = rt_call(cpu, mid, 0);
    if (written < 1 || r != 42 || st_probe_hits != hits + 1)
        st_fail("a hooked function does not run its replacement");
    printf("fnhook: %ld sites, %d written for %#llx\n", sites, written, (unsigned long long)mid);
}

static void bench(void)
{
    uint64_t n = 0, t0 = plat_now_ns();
    uintptr_t sink = 0;
    for (int i = 0; i < st_nmods; i++)
        for (uint64_t j = 0; j < st_mods[i].count; j++, n++)
            sink ^= (uintptr_t)rt_dispatch_lookup(st_mods[i].addrs[j]);
    uint64_t ns = plat_now_ns() - t0;
    __asm__ volatile("" : : "r"(sink));
    if (n)
        printf("lookup: %.1f ns per function start (address order)\n", (double)ns / (double)n);
}

static void check_kernel_region(void)
{
    RtGuestLayout g = mem_layout();
    uint64_t lo = g.kernel.base, hi = g.kernel.base + g.kernel.size;
    void *a = mem_kernel_alloc(512, 16);
    void *b = mem_kernel_alloc(8192, 4096);
    uint64_t x = (uint64_t)(uintptr_t)a, y = (uint64_t)(uintptr_t)b;
    if (x < lo || x + 512 > hi || (y & 4095) || y == x)
        st_fail("kernel-region allocation");
    mem_kernel_free(a, 512);
    void *c = mem_kernel_alloc(512, 16);
    if (c != a)
        st_fail("a freed kernel-region block is not reused");
    mem_kernel_free(c, 512);
    mem_kernel_free(b, 8192);
}

static uint32_t st_u32(uint64_t addr)
{
    uint32_t v;
    memcpy(&v, (const void *)(uintptr_t)addr, sizeof v);
    return v;
}

static void st_put_u32(uint64_t addr, uint32_t v)
{
    memcpy((void *)(uintptr_t)addr, &v, sizeof v);
}

// The console's memory calls on the guest layout; each failed step names itself.
static void check_memory(void)
{
    const uint64_t KIB = 1024, MIB = 1024 * KIB;
    RtGuestLayout g = mem_layout();
    uint64_t A = g.alias.base, L = A + MIB, M = A + 0xFC000, S = g.stack.base, O = S + MIB;
    uint64_t alias_end = g.alias.base + g.alias.size;
    int before = st_failures;
    uint64_t heap = 0;
    if (mem_set_heap_size(4 * MIB, &heap) != MEM_OK || heap != g.heap.base)
        st_fail("SetHeapSize 4 MiB");
    else
        memset((void *)(uintptr_t)heap, 0xAB, 4 * MIB);
    MemInfo q = mem_query(g.heap.base + 4 * KIB);
    if (q.base != g.heap.base || q.size != 4 * MIB || q.state != MEM_STATE_NORMAL ||
        q.perm != MEM_PERM_RW)
        st_fail("QueryMemory on the heap");
    uint64_t ignored;
    if (mem_set_heap_size(3 * MIB, &ignored) == MEM_OK)
        st_fail("SetHeapSize accepts a size that is not a 2 MiB multiple");
    if (mem_map_physical(L, 64 * KIB) != MEM_OK)
        st_fail("MapPhysicalMemory");
    else
        st_put_u32(A + 0x108000, 0x1234);
    if (mem_map_physical(M, 128 * KIB) != MEM_OK || st_u32(A + 0x108000) != 0x1234)
        st_fail("MapPhysicalMemory over a mapped range lost its contents");
    q = mem_query(L);
    if (q.base != M || q.size != 0x20000 || q.state != MEM_STATE_NORMAL)
        st_fail("QueryMemory on mapped alias pages");
    uint64_t used = 0;
    if (!mem_info(MEM_INFO_USED, &used) || used != 0x420000)
        st_fail("GetInfo 7 (used memory) %#llx", (unsigned long long)used);
    *(volatile uint8_t *)(uintptr_t)(L + 8) = 0x99;
    if (mem_map(O, L, 16 * KIB) != MEM_OK || *(volatile uint8_t *)(uintptr_t)(O + 8) != 0x99)
        st_fail("MapMemory alias -> stack did not copy");
    else
        st_put_u32(O + 16, 0x5678);
    q = mem_query(O);
    if (q.base != O || q.size != 0x4000 || q.state != MEM_STATE_STACK)
        st_fail("QueryMemory on a moved stack");
    q = mem_query(L);
    if (q.base != L || q.state != MEM_STATE_NORMAL || q.perm != MEM_PERM_NONE)
        st_fail("QueryMemory on a moved stack's source");
    if (mem_unmap_physical(L, 16 * KIB) == MEM_OK)
        st_fail("UnmapPhysicalMemory under a moved stack");
    if (mem_unmap(O, L, 16 * KIB) != MEM_OK || st_u32(L + 16) != 0x5678)
        st_fail("UnmapMemory did not copy the stack back");
    if (mem_unmap_physical(M, 128 * KIB) != MEM_OK)
        st_fail("UnmapPhysicalMemory");
    q = mem_query(L);
    if (q.state != MEM_STATE_FREE || q.base != g.alias.base || q.size != g.alias.size)
        st_fail("QueryMemory on the free alias region");
    if (mem_map_physical(L, 4 * KIB) != MEM_OK || st_u32(L + 16) != 0)
        st_fail("remapped physical memory is not zeroed");
    mem_unmap_physical(L, 4 * KIB);
    if (mem_map_physical(L, 4096 * MIB) != MEM_ERR_LIMIT_REACHED)
        st_fail("MapPhysicalMemory beyond the pool is not LimitReached");
    q = mem_query(g.hostfn.base + 0x40);
    if (q.state != MEM_STATE_INACCESSIBLE || q.base != g.hostfn.base)
        st_fail("QueryMemory on the host-function window");
    q = mem_query(alias_end + 4096);
    if (q.state != MEM_STATE_CODE || q.base != alias_end)
        st_fail("QueryMemory on host memory");
    if (mem_set_heap_size(0, &ignored) != MEM_OK)
        st_fail("SetHeapSize 0");
    printf("memory: heap, physical memory, stack move, QueryMemory, GetInfo: %s\n",
           st_failures > before ? "FAIL" : "ok");
}

typedef struct FnScan {
    uint32_t at;   // the self-test's own offset from the executable base
    uint32_t last; // the end of the previous range
    uint64_t n, holding, bad;
} FnScan;

static void fn_scan(void *ctx, uint32_t lo, uint32_t hi)
{
    FnScan *s = (FnScan *)ctx;
    s->n++;
    if (hi <= lo || lo < s->last)
        s->bad++;
    if (s->at >= lo && s->at < hi)
        s->holding++;
    s->last = hi;
}

static void check_unwind_table(void)
{
    FnScan scan = {(uint32_t)((uintptr_t)selftest - plat_exe_base()), 0, 0, 0, 0};
    size_t count = plat_exe_functions(fn_scan, &scan);
    if (count <= 1000 || scan.n != count || scan.bad || scan.holding != 1)
        st_fail("unwind table: %zu functions, %llu out of order, %llu hold selftest", count,
                (unsigned long long)scan.bad, (unsigned long long)scan.holding);
    printf("unwind table: %zu functions\n", count);
}

static void check_process(void)
{
    double used, total, proc;
    plat_mem_info(&used, &total, &proc);
    if (proc >= 0)
        printf("process: working set %.0f MiB\n", proc);
}

int selftest(void)
{
    st_failures = 0;
    check_cpu();
    check_layout();
    check_dispatch_table();
    uint64_t functions = check_modules();
    Cpu *cpu = (Cpu *)plat_aligned_alloc(1024, 64);
    if (!cpu)
        rt_fatal("selftest: out of memory");
    memset(cpu, 0, 1024);
    check_host_call(cpu);
    check_hooks(cpu, functions);
    plat_aligned_free(cpu);
    bench();
    check_kernel_region();
    check_memory();
    check_unwind_table();
    check_process();
    printf("selftest: %s (%d failures)\n", st_failures ? "FAILED" : "passed", st_failures);
    return st_failures ? 1 : 0;
}

// --- options and modes -------------------------------------------------------------------------

static const char USAGE[] =
    "usage: %s [--exefs DIR] [--romfs DIR] [--profile DIR] [--selftest | --probe-loader | "
    "--probe-cfg | --probe-kernel | --probe-ipc | --probe-services | --probe-fs | "
    "--probe-gfx-abi | --probe-nvn | --probe-nvn-tex | --probe-window | --probe-shader | "
    "--probe-vkmem | --probe-vkexec | --probe-astc | --probe-fsr | --probe-movie | --probe-mods | "
    "--prepare-shaders | --warm-shaders | --boot |--seconds S [--shot PNG]]\n";

static const char *argv0 = "zyq";

static int usage(void)
{
    rt_logf(USAGE, argv0);
    return 2;
}

// Runs the game; without game code in the build nothing ran, which ends as a usage error. A save
// commit the game started is finished before the process ends.
static int boot_game(void)
{
    int ran = rt_boot();
    fs_save_flush();
    if (ran)
        return 0;
    rt_log("boot: this build links no game code (exefs %s, romfs %s, profile %s, boot %d)",
           config.exefs, config.romfs, config.profile, config.boot);
    return usage();
}

static int boot_mode(void)
{
    config.boot = 1;
    return boot_game();
}

typedef int (*ModeFn)(void);

// The modes; a row without a function is a mode whose layer this build does not have yet.
static const struct {
    const char *option;
    ModeFn run;
} modes[] = {
    {"--selftest", selftest},     {"--probe-loader", NULL},
    {"--probe-cfg", probe_cfg},   {"--probe-kernel", probe_kernel},
    {"--probe-ipc", NULL},        {"--probe-services", NULL},
    {"--probe-fs", probe_fs},     {"--probe-gfx-abi", probe_gfx_abi},
    {"--probe-nvn", probe_nvn},   {"--probe-nvn-tex", probe_nvn_tex},
    {"--probe-window", NULL},     {"--probe-shader", probe_shader},
    {"--probe-vkmem", NULL},      {"--probe-vkexec", NULL},
    {"--probe-astc", probe_astc}, {"--probe-vkdevice", probe_vkdevice},
    {"--probe-fsr", NULL},        {"--probe-movie", probe_movie},
    {"--probe-mods", probe_mods}, {"--prepare-shaders", NULL},
    {"--warm-shaders", NULL},     {"--replay", NULL},
    {"--boot", boot_mode},
};

typedef struct Options {
    const char *mode;   // the mode option, or NULL for a game run
    const char *replay; // the capture folder of --replay
} Options;

// The text as a run length: a whole decimal number with 0 < S <= 1000000.
static int parse_seconds(const char *text, double *out)
{
    char *end;
    double s = strtod(text, &end);
    if (end == text || *end || !(s > 0 && s <= 1000000))
        return 0;
    *out = s;
    return 1;
}

// 1 when the arguments are well formed.
static int parse_options(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const char **field = !strcmp(arg, "--exefs")     ? &config.exefs
                             : !strcmp(arg, "--romfs")   ? &config.romfs
                             : !strcmp(arg, "--profile") ? &config.profile
                             : !strcmp(arg, "--shot")    ? &config.shot
                                                         : NULL;
        int takes_value = field || !strcmp(arg, "--seconds") || !strcmp(arg, "--replay");
        if (takes_value && i + 1 >= argc)
            return 0;
        if (field) {
            *field = argv[++i];
        } else if (!strcmp(arg, "--seconds")) {
            if (!parse_seconds(argv[++i], &config.seconds))
                return 0;
        } else if (strncmp(arg, "--", 2) || o->mode) {
            return 0;
        } else {
            o->mode = arg;
            if (!strcmp(arg, "--replay"))
                o->replay = argv[++i];
        }
    }
    if (config.shot && config.seconds == 0)
        return 0;
    return !(config.seconds > 0 && o->mode);
}

// The exit status of the mode; 2 with the usage line for an option that is no mode.
static int run_mode(const Options *o)
{
    for (const auto &row : modes) {
        if (strcmp(row.option, o->mode))
            continue;
        if (!row.run) {
            rt_logf("%s: this mode is not part of this build yet\n", o->mode);
            return 2;
        }
        return row.run();
    }
    return usage();
}

// --- entry -------------------------------------------------------------------------------------

// The steps run in this order: later ones rely on the earlier ones (guest memory before
// anything, the crash report before any work, the trace bits before the first traced line).
// main is weak so that test programs, which link every unit of the runtime, bring their own.
__attribute__((weak)) int main(int argc, char **argv)
{
    mem_init();
    if (argc > 0)
        argv0 = argv[0];
    setvbuf(stdout, NULL, _IONBF, 0);
    setvbuf(stderr, NULL, _IONBF, 0);
    rt_crash_install();
    rt_trace_parse(cfg_get("ZYQ_TRACE"));
    prof_start();
    if (cfg_bool("ZYQ_TIMER_1MS"))
        plat_timer_1ms();
    if (!cfg_bool("ZYQ_POWER_THROTTLING") && plat_no_power_throttling() == 0)
        rt_log("cpu: power throttling opt-out refused");
    rt_log("cpu: build x86-64-v%d, processor x86-64-v%d%s", rt_cpu_level_v3, cpu_level_host(), "");

    config = RtConfig{rt_default_exefs,  rt_default_romfs, rt_default_profile, 0, 0, NULL,
                      cfg_get("ZYQ_GPU")};
    portable_paths();
    if (config.gpu && strcmp(config.gpu, "null") && strcmp(config.gpu, "vulkan")) {
        rt_logf("ZYQ_GPU must be null or vulkan, not '%s'\n", config.gpu);
        return 2;
    }
    Options o = {};
    if (!parse_options(argc, argv, &o))
        return usage();
    if (o.mode)
        return run_mode(&o);

    rt_log_open();
    profile_fallback();
    config.boot = config.seconds > 0;
    return boot_game();
}
