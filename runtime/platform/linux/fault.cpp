// Crash signals: write faults go to the memory services' hook first, faults inside the executable
// become a PlatCrash for the crash function, and everything else ends the process the system's
// way.
#include "runtime/platform/platform.h"

#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <ucontext.h>
#include <unistd.h>

enum : uint64_t {
    ERR_WRITE = 1u << 1,
    ERR_FETCH = 1u << 4,
};

static PlatCrashFn crash_fn;
static PlatFaultHookFn fault_hook;

// The loaded module that holds this code: its lowest and highest loaded address and its base
// (where the segment at file offset 0 is loaded).
static uint64_t exe_lo, exe_hi, exe_base;

static pthread_once_t install_once = PTHREAD_ONCE_INIT;

static int find_own_module(struct dl_phdr_info *info, size_t size, void *ctx)
{
    (void)size;
    uint64_t self = (uint64_t)(uintptr_t)ctx;
    uint64_t lo = ~0ull, hi = 0, base = 0;
    int holds = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD)
            continue;
        uint64_t start = info->dlpi_addr + ph->p_vaddr, end = start + ph->p_memsz;
        lo = start < lo ? start : lo;
        hi = end > hi ? end : hi;
        if (ph->p_offset == 0)
            base = start;
        holds |= self >= start && self < end;
    }
    if (!holds)
        return 0;
    exe_lo = lo;
    exe_hi = hi;
    exe_base = base;
    return 1;
}

static const char *crash_what(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "access violation";
    case SIGBUS:
        return "bus error";
    case SIGILL:
        return "illegal instruction";
    default:
        return "arithmetic exception";
    }
}

static void crash_report(int sig, const siginfo_t *info, uint64_t rip, uint64_t err)
{
    PlatCrash c = {};
    c.what = crash_what(sig);
    c.code = (uint32_t)sig;
    c.rip = rip;
    c.offset = rip - exe_base;
    if (sig == SIGSEGV || sig == SIGBUS) {
        c.access = err & ERR_FETCH ? 8 : (err & ERR_WRITE ? 1 : 0);
        c.addr = (uint64_t)(uintptr_t)info->si_addr;
    } else {
        c.access = -1;
        c.addr = 0;
    }
    __atomic_load_n(&crash_fn, __ATOMIC_ACQUIRE)(&c);
}

static void fault_handler(int sig, siginfo_t *info, void *context)
{
    const ucontext_t *uc = (const ucontext_t *)context;
    uint64_t err = (uint64_t)uc->uc_mcontext.gregs[REG_ERR];
    uint64_t rip = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    PlatFaultHookFn hook = __atomic_load_n(&fault_hook, __ATOMIC_ACQUIRE);
    if (sig == SIGSEGV && (err & ERR_WRITE) && hook && hook((uint64_t)(uintptr_t)info->si_addr))
        return;
    if (__atomic_load_n(&crash_fn, __ATOMIC_ACQUIRE) && rip >= exe_lo && rip < exe_hi)
        crash_report(sig, info, rip, err);
    // The fault repeats once the handler returns and ends the process with the default action.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, NULL);
}

static void fault_install(void)
{
    dl_iterate_phdr(find_own_module, (void *)(uintptr_t)&fault_install);
    plat_thread_altstack();
    struct sigaction sa = {};
    sa.sa_sigaction = fault_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    static const int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
    for (int sig : crash_signals)
        sigaction(sig, &sa, NULL);
}

void plat_crash_hook(PlatCrashFn fn)
{
    __atomic_store_n(&crash_fn, fn, __ATOMIC_RELEASE);
    pthread_once(&install_once, fault_install);
}

void plat_mem_fault_hook(PlatFaultHookFn fn)
{
    __atomic_store_n(&fault_hook, fn, __ATOMIC_RELEASE);
    pthread_once(&install_once, fault_install);
}

// A stream whose lock another thread holds is not flushed: that thread may be the one that
// crashed, and waiting for it would keep the process from ending.
static void flush_if_free(FILE *stream)
{
    if (ftrylockfile(stream) != 0)
        return;
    fflush_unlocked(stream);
    funlockfile(stream);
}

void plat_exit(int status)
{
    flush_if_free(stdout);
    flush_if_free(stderr);
    _exit(status);
}
