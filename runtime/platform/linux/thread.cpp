// Threads, processors, priorities and CPU time on Linux.
#include "runtime/platform/platform.h"

#include <atomic>
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Starts and joins threads, binds them to processors, maps priorities to nice values and reads CPU
// time. A PlatThread record carries the body and argument into the new thread, which writes its
// kernel id back; priority changes need that id, while joins and affinity use the pthread handle.
// A joinable record is freed by the join, a spawned one by its own thread. The variable here
// caches the calling thread's kernel id, with 0 for not asked yet.
static thread_local int thread_tid;

void plat_thread_altstack(void)
{
    stack_t cur;
    // An alternate stack that is already installed is kept, so a repeated call maps nothing more.
    if (sigaltstack(NULL, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_sp)
        return;
    void *mem =
        mmap(NULL, PLAT_ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return;
    stack_t ss = {};
    ss.ss_sp = mem;
    ss.ss_size = PLAT_ALT_STACK_SIZE;
    sigaltstack(&ss, NULL);
}

static void *thread_start(void *p)
{
    PlatThread *t = (PlatThread *)p;
    plat_thread_altstack();
    // Until this store the id is 0 and plat_thread_set_priority does nothing, so a creator that
    // calls it right after the start may have no effect.
    t->tid = plat_thread_id();
    if (t->name[0])
        pthread_setname_np(pthread_self(), t->name);
    t->fn(t->arg);
    return NULL;
}

static void *spawned_start(void *p)
{
    // The record is still in use until the body returns, so it can be freed only after this call.
    thread_start(p);
    free(p);
    return NULL;
}

// A detached thread is created detached, so it may end and free its record at any moment.
static int thread_create(PlatThread *t, PlatThreadFn fn, void *arg, const char *name, size_t stack,
                         bool detached)
{
    // The record has to be complete before pthread_create, because the new thread may read it at
    // once.
    t->fn = fn;
    t->arg = arg;
    t->tid = 0;
    snprintf(t->name, sizeof t->name, "%s", name ? name : "");
    pthread_attr_t attr;
    if (pthread_attr_init(&attr))
        return 0;
    pthread_attr_setstacksize(&attr, stack ? stack : PLAT_THREAD_STACK_DEFAULT);
    if (detached)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t->t, &attr, detached ? spawned_start : thread_start, t);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

static PlatThread *thread_new(PlatThreadFn fn, void *arg, const char *name, size_t stack,
                              bool detached)
{
    PlatThread *t = (PlatThread *)calloc(1, sizeof *t);
    if (!t)
        return NULL;
    // On failure no thread runs, so the record is freed here for detached threads too.
    if (!thread_create(t, fn, arg, name, stack, detached)) {
        free(t);
        return NULL;
    }
    return t;
}

PlatThread *plat_thread_new_ex(PlatThreadFn fn, void *arg, const char *name, size_t stack)
{
    return thread_new(fn, arg, name, stack, false);
}

PlatThread *plat_thread_new(PlatThreadFn fn, void *arg, const char *name)
{
    return plat_thread_new_ex(fn, arg, name, 0);
}

// Nobody holds a spawned thread's record, so the thread frees it when it ends.
int plat_thread_spawn(PlatThreadFn fn, void *arg, const char *name, size_t stack)
{
    // The pointer is only compared with NULL: the thread may already have ended and freed the
    // record.
    return thread_new(fn, arg, name, stack, true) != NULL;
}

void plat_thread_detach(PlatThread *t)
{
    pthread_detach(t->t);
}

void plat_thread_join(PlatThread *t)
{
    pthread_join(t->t, NULL);
    free(t);
}

int plat_thread_join_ns(PlatThread *t, uint64_t ns)
{
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    // pthread_timedjoin_np wants an absolute wall-clock time. Adding in nanoseconds and splitting
    // again carries into the seconds: 10.7 s plus 500000000 ns gives tv_sec 11 and tv_nsec
    // 200000000.
    uint64_t end = (uint64_t)deadline.tv_sec * 1000000000ull + (uint64_t)deadline.tv_nsec + ns;
    deadline.tv_sec = (time_t)(end / 1000000000ull);
    deadline.tv_nsec = (long)(end % 1000000000ull);
    if (pthread_timedjoin_np(t->t, NULL, &deadline) != 0)
        return 0;
    free(t);
    return 1;
}

int plat_thread_id(void)
{
    if (!thread_tid)
        thread_tid = (int)syscall(SYS_gettid);
    return thread_tid;
}

int plat_process_id(void)
{
    return (int)getpid();
}

void plat_yield(void)
{
    sched_yield();
}

// --- processors -------------------------------------------------------------------------------

int plat_cpu_count(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    // Reached when the affinity set cannot be read, for instance because the machine's set is
    // larger than cpu_set_t. This counts the processors online, whether or not the process may use
    // them.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

static int read_topology_int(int cpu, const char *field, int fallback)
{
    char path[128];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/%s", cpu, field);
    FILE *f = fopen(path, "re");
    if (!f)
        return fallback;
    int v;
    if (fscanf(f, "%d", &v) != 1)
        v = fallback;
    fclose(f);
    return v;
}

int plat_cpu_cores(uint64_t *all, uint64_t *first)
{
    *all = 0;
    *first = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    int core_of[64], package_of[64], cores = 0;
    for (int i = 0; i < 64; i++) {
        if (!CPU_ISSET(i, &set))
            continue;
        *all |= 1ull << i;
        // A processor whose core number cannot be read counts as a core of its own, and an
        // unreadable package counts as package 0.
        int core = read_topology_int(i, "core_id", i);
        int package = read_topology_int(i, "physical_package_id", 0);
        int seen = 0;
        // Core numbers may repeat in another package, so both must match. If processors 0 and 1
        // share core 0 of package 0, all gets bits 0 and 1, first gets only bit 0, and the answer
        // is 1.
        for (int k = 0; k < cores; k++)
            seen |= core_of[k] == core && package_of[k] == package;
        if (!seen) {
            core_of[cores] = core;
            package_of[cores] = package;
            cores++;
            *first |= 1ull << i;
        }
    }
    return cores;
}

static void mask_to_set(uint64_t mask, cpu_set_t *set)
{
    // A mask reaches processors 0 to 63 only, so higher ones are always left out of the set.
    CPU_ZERO(set);
    for (int i = 0; i < 64; i++)
        if (mask & (1ull << i))
            CPU_SET(i, set);
}

static uint64_t set_to_mask(const cpu_set_t *set)
{
    uint64_t mask = 0;
    for (int i = 0; i < 64; i++)
        if (CPU_ISSET(i, set))
            mask |= 1ull << i;
    return mask;
}

int plat_process_affinity(uint64_t mask)
{
    cpu_set_t set;
    mask_to_set(mask, &set);
    // sched_setaffinity acts on a single thread, so each entry of the task folder, named by its
    // thread id, is set in turn.
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return 0;
    int ok = 1;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (e->d_name[0] == '.')
            continue;
        pid_t tid = (pid_t)atoi(e->d_name);
        // A refusal is remembered but does not end the walk, so the other threads are still bound
        // when the answer is 0.
        if (sched_setaffinity(tid, sizeof set, &set) != 0)
            ok = 0;
    }
    closedir(d);
    return ok;
}

uint64_t plat_thread_affinity(PlatThread *t, uint64_t mask)
{
    pthread_t th = t ? t->t : pthread_self();
    cpu_set_t old, set;
    // The old set is read first because it is the answer. Only its processors 0 to 63 fit in the
    // mask.
    if (pthread_getaffinity_np(th, sizeof old, &old) != 0)
        return 0;
    mask_to_set(mask, &set);
    if (pthread_setaffinity_np(th, sizeof set, &set) != 0)
        return 0;
    return set_to_mask(&old);
}

// --- priorities -------------------------------------------------------------------------------

static int nice_of(int prio)
{
    // Nice values run against priorities: PLAT_PRIO_IDLE gives 19, the weakest, and
    // PLAT_PRIO_TIME_CRITICAL has no case of its own and gets -10.
    if (prio <= -15)
        return 19;
    switch (prio) {
    case PLAT_PRIO_LOWEST:
        return 4;
    case PLAT_PRIO_BELOW_NORMAL:
        return 2;
    case PLAT_PRIO_NORMAL:
        return 0;
    case PLAT_PRIO_ABOVE_NORMAL:
        return -2;
    case PLAT_PRIO_HIGHEST:
        return -5;
    default:
        return -10;
    }
}

static int read_nice(pid_t tid, int *out)
{
    // -1 is also a valid nice value, so only errno, cleared beforehand, tells it from a failure.
    errno = 0;
    int v = getpriority(PRIO_PROCESS, (id_t)tid);
    if (v == -1 && errno)
        return 0;
    *out = v;
    return 1;
}

// The lowest nice value this process may set, computed once: 100 means not computed yet.
static std::atomic<int> renice_floor{100};

static int may_renice(void)
{
    if (renice_floor != 100)
        return renice_floor;
    struct rlimit lim;
    int lowest = -20;
    // The limit counts upwards as nice values go down: 20 gives a lowest nice of 0, 40 gives -20,
    // and 0 gives 20.
    if (getrlimit(RLIMIT_NICE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        lowest = 20 - (int)lim.rlim_cur;
    int cur;
    pid_t self = (pid_t)plat_thread_id();
    if (read_nice(self, &cur) && cur >= lowest) {
        // A trial step down tells whether the process holds the privilege to go below the limit.
        if (setpriority(PRIO_PROCESS, (id_t)self, cur - 1) == 0) {
            setpriority(PRIO_PROCESS, (id_t)self, cur);
            lowest = -20;
        }
    }
    renice_floor = lowest;
    return lowest;
}

static void renice(int tid, int prio)
{
    // An id of 0 means the thread has not started yet, and setpriority would take it as the
    // calling thread.
    if (tid <= 0)
        return;
    int lowest = may_renice();
    int want = nice_of(prio);
    // With a floor above 0 nothing is changed, not even downwards, as the thread could not be
    // brought back to nice 0. A value below the floor is dropped, not clamped: at a floor of -5, a
    // wish for -10 leaves the thread as it was.
    if (lowest <= 0 && want >= lowest)
        setpriority(PRIO_PROCESS, (id_t)tid, want);
}

void plat_thread_priority(int prio)
{
    renice(plat_thread_id(), prio);
}

void plat_thread_set_priority(PlatThread *t, int prio)
{
    renice(t->tid, prio);
}

int plat_thread_priority_get(void)
{
    int n;
    if (!read_nice((pid_t)plat_thread_id(), &n))
        return 0;
    // The bands turn the values of nice_of back into their priorities and also place values set
    // elsewhere: 10 reads as PLAT_PRIO_LOWEST, 1 as PLAT_PRIO_NORMAL and -3 as PLAT_PRIO_HIGHEST.
    if (n > 18)
        return PLAT_PRIO_IDLE;
    if (n >= 4)
        return PLAT_PRIO_LOWEST;
    if (n >= 2)
        return PLAT_PRIO_BELOW_NORMAL;
    if (n >= 0)
        return PLAT_PRIO_NORMAL;
    if (n >= -2)
        return PLAT_PRIO_ABOVE_NORMAL;
    if (n >= -5)
        return PLAT_PRIO_HIGHEST;
    return PLAT_PRIO_TIME_CRITICAL;
}

// --- CPU time ---------------------------------------------------------------------------------

uint64_t plat_thread_cpu_ns(uint32_t tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u/schedstat", tid);
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    unsigned long long ns = 0;
    // The first number in schedstat is the time spent on the processor in ns; the rest of the line
    // is not needed.
    if (fscanf(f, "%llu", &ns) != 1)
        ns = 0;
    fclose(f);
    return ns;
}

PlatThreadQ *plat_thread_q_self(void)
{
    clockid_t clk;
    // The clock id names this thread's clock, so another thread of the process can read it through
    // the record.
    if (pthread_getcpuclockid(pthread_self(), &clk) != 0)
        return NULL;
    PlatThreadQ *q = (PlatThreadQ *)calloc(1, sizeof *q);
    if (q)
        q->clk = clk;
    return q;
}

uint64_t plat_thread_q_ns(PlatThreadQ *q)
{
    if (!q)
        return 0;
    struct timespec ts;
    // A failed read leaves last alone, so the answer does not drop to 0 once a reading has
    // succeeded; before that it is the 0 from calloc.
    if (clock_gettime(q->clk, &ts) == 0)
        q->last = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    return q->last;
}

uint64_t plat_process_cpu_ns(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
        return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}
