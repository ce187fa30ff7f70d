// The crash report (runtime/crash.h), the guest's frame-pointer chain, and the guest's BRK and
// undefined instructions.
#include "runtime/crash.h"

#include <stdlib.h>
#include <string.h>

#include "core/kern.h"
#include "core/ldr.h"
#include "core/rt_core.h"
#include "runtime/hostfn.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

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
