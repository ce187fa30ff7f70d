// The runtime program's only interface to the host operating system: threads, locks, clocks,
// files and folders (and, in later sections, fibers, memory, child processes and libraries).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

// ---------------------------------------------------------------------------------------------
// Threads, locks and clocks
// ---------------------------------------------------------------------------------------------

typedef void (*PlatThreadFn)(void *arg);

// Owned by its creator and freed by a join; detached records are never freed.
typedef struct PlatThread {
    pthread_t t;
    PlatThreadFn fn;
    void *arg;
    volatile int32_t tid; // kernel thread id, written by the thread itself when it starts
    char name[16];
} PlatThread;

// A futex word: bit 31 held exclusively, bit 30 sleepers waiting, bits 0-29 shared holders.
// Zero is unlocked, so a zero-initialised static is a ready lock.
typedef struct PlatMutex {
    uint32_t word;
    uint32_t reserved;
} PlatMutex;

// A futex sequence word; zero to start.
typedef struct PlatCond {
    uint32_t seq;
    uint32_t reserved;
} PlatCond;

typedef struct PlatThreadQ {
    clockid_t clk; // the CPU-time clock of one thread
    uint64_t last; // the last reading in ns
} PlatThreadQ;

enum {
    PLAT_PRIO_IDLE = -15,
    PLAT_PRIO_LOWEST = -2,
    PLAT_PRIO_BELOW_NORMAL = -1,
    PLAT_PRIO_NORMAL = 0,
    PLAT_PRIO_ABOVE_NORMAL = 1,
    PLAT_PRIO_HIGHEST = 2,
    PLAT_PRIO_TIME_CRITICAL = 15,
};

#define PLAT_THREAD_STACK_DEFAULT (16u << 20)
#define PLAT_ALT_STACK_SIZE (64u << 10)

PlatThread *plat_thread_new_ex(PlatThreadFn fn, void *arg, const char *name, size_t stack);
PlatThread *plat_thread_new(PlatThreadFn fn, void *arg, const char *name);
int plat_thread_spawn(PlatThreadFn fn, void *arg, const char *name, size_t stack);
void plat_thread_detach(PlatThread *t);
void plat_thread_join(PlatThread *t);
int plat_thread_join_ns(PlatThread *t, uint64_t ns);
int plat_thread_id(void);
int plat_process_id(void);
void plat_yield(void);
// Makes sure the calling thread has an alternate signal stack (64 KiB when it had none).
void plat_thread_altstack(void);

int plat_cpu_count(void);
int plat_cpu_cores(uint64_t *all, uint64_t *first);
int plat_process_affinity(uint64_t mask);
uint64_t plat_thread_affinity(PlatThread *t, uint64_t mask);
void plat_thread_priority(int prio);
void plat_thread_set_priority(PlatThread *t, int prio);
int plat_thread_priority_get(void);

uint64_t plat_thread_cpu_ns(uint32_t tid);
PlatThreadQ *plat_thread_q_self(void);
uint64_t plat_thread_q_ns(PlatThreadQ *q);
uint64_t plat_process_cpu_ns(void);

void plat_mutex_init(PlatMutex *m);
void plat_mutex_lock(PlatMutex *m);
int plat_mutex_trylock(PlatMutex *m);
void plat_mutex_unlock(PlatMutex *m);
void plat_mutex_lock_shared(PlatMutex *m);
int plat_mutex_trylock_shared(PlatMutex *m);
void plat_mutex_unlock_shared(PlatMutex *m);

void plat_cond_init(PlatCond *c);
void plat_cond_wait(PlatCond *c, PlatMutex *m);
int plat_cond_wait_ns(PlatCond *c, PlatMutex *m, uint64_t ns);
void plat_cond_signal(PlatCond *c);
void plat_cond_broadcast(PlatCond *c);

uint64_t plat_now_ns(void);
uint64_t plat_counter(void);
uint64_t plat_counter_hz(void);
uint64_t plat_unix_time_ns(void);
uint64_t plat_process_uptime_ns(void);
void plat_local_time(struct tm *tm);
int plat_localtime(int64_t seconds, struct tm *tm);
int plat_gmtime(int64_t seconds, struct tm *tm);
int plat_tz_west(void);
void plat_sleep_ns(uint64_t ns);
void plat_wait_ns(uint64_t ns);
void plat_sleep_ms(uint32_t ms);
void plat_timer_1ms(void);
int plat_no_power_throttling(void);

// A fixed-point scale num/den: q the integer part, f the fraction in units of 2^-64.
typedef struct PlatScale {
    uint64_t q;
    uint64_t f;
} PlatScale;

PlatScale plat_scale(uint64_t num, uint64_t den);
uint64_t plat_scaled(PlatScale s, uint64_t t);

// ---------------------------------------------------------------------------------------------
// Files and folders
// ---------------------------------------------------------------------------------------------

// Handles are the file descriptor plus one, so that 0 (NULL) means failure.
typedef struct PlatFileHandle *PlatFile;
typedef struct PlatAppendHandle *PlatAppend;

typedef struct PlatFileId {
    uint64_t volume;
    uint64_t file_id;
    uint64_t size;
    uint64_t write_time;  // ns since 1970
    uint64_t create_time; // last status change, ns since 1970
} PlatFileId;

enum {
    PLAT_FS_MISSING = -1,
    PLAT_FS_FILE = 0,
    PLAT_FS_DIR = 1,
    PLAT_FS_LINK = 2,
};

enum {
    PLAT_FS_OK = 0,
    PLAT_FS_NOT_FOUND = 1,
    PLAT_FS_EXISTS = 2,
    PLAT_FS_NOT_EMPTY = 3,
    PLAT_FS_BUSY = 4,
    PLAT_FS_ERROR = 5,
};

typedef int (*PlatFileListFn)(const char *name, void *ctx);
typedef int (*PlatFsListFn)(const char *name, int kind, uint64_t size, void *ctx);

int plat_file_exists(const char *path);
int plat_dir_exists(const char *path);
int plat_full_path(const char *path, char *out, size_t cap);
void plat_file_mkdir_p(const char *path);
void *plat_file_read(const char *path, size_t *size);
int plat_file_write(const char *path, const void *data, size_t n);
int plat_file_write_atomic(const char *path, const void *data, size_t n);
int plat_file_replace(const char *from, const char *to);
int plat_file_flush(const char *path);
int plat_file_sync(FILE *stream);
void plat_file_delete(const char *path);
int plat_file_truncate(const char *path, uint64_t size);
int64_t plat_file_size(const char *path);
int plat_file_set_readonly(const char *path, int on);
int plat_file_list(const char *dir, const char *ext, PlatFileListFn cb, void *ctx);
PlatAppend plat_append_open(const char *path);
int plat_append_write(PlatAppend f, const void *data, size_t n);
int plat_temp_dir(char *out, size_t cap);
int plat_exe_path(char *out, size_t cap);
int plat_stderr_path(char *out, size_t cap);
int plat_stderr_console(void);

PlatFile plat_file_open(const char *path);
PlatFile plat_file_open_unbuffered(const char *path);
void plat_file_close(PlatFile f);
int64_t plat_file_pread(PlatFile f, void *buf, uint32_t n, uint64_t off);
int64_t plat_file_pwrite(PlatFile f, const void *buf, uint32_t n, uint64_t off);
int plat_file_set_size(PlatFile f, uint64_t size);
int plat_file_fsync(PlatFile f);
int plat_file_id(PlatFile f, PlatFileId *id);
const void *plat_file_map(PlatFile f);

int plat_fs_kind(const char *path);
int plat_fs_mkdir(const char *path);
int plat_fs_rmdir(const char *path);
int plat_fs_unlink(const char *path);
int plat_fs_rename(const char *from, const char *to, int durable);
int plat_fs_link(const char *existing, const char *path);
uint32_t plat_fs_links(const char *path);
int plat_fs_sync_dir(const char *path);
int plat_fs_list(const char *dir, PlatFsListFn cb, void *ctx);
PlatFile plat_fs_open(const char *path, int write, int *err);
PlatFile plat_fs_create(const char *path, int *err);

// ---------------------------------------------------------------------------------------------
// Memory, written-page tracking and crash signals
// ---------------------------------------------------------------------------------------------

// Guest addresses below this are the host addresses of the same bytes.
#define PLAT_GUEST_LIMIT 0x8000000000ull

// Answers of plat_mem_state; for committed pages the protection.
enum {
    PLAT_MEM_FREE = -2,
    PLAT_MEM_RESERVED = -1,
    PLAT_PROT_NONE = 0,
    PLAT_PROT_READ = 1,
    PLAT_PROT_RW = 2,
};

// Reserves [addr, addr + n) at exactly that address, inaccessible; with watch, the pages written
// from then on are reported by plat_mem_written. 1 on success.
int plat_mem_reserve(uint64_t addr, uint64_t n, int watch);
int plat_mem_commit(uint64_t addr, uint64_t n);
// Discards the contents (they read as zero when committed again) and makes the pages inaccessible.
int plat_mem_decommit(uint64_t addr, uint64_t n);
int plat_mem_protect(uint64_t addr, uint64_t n, int prot);
// The state of addr's page; *end (when not NULL) receives where the run of pages in the same state
// stops, at most limit and PLAT_GUEST_LIMIT. Reads the page-state map only.
int plat_mem_state(uint64_t addr, uint64_t limit, uint64_t *end);
// Stores up to max addresses of pages of [addr, addr + n) written since they were last reported
// with reset, and returns their number; all ones when written pages are not tracked there.
uint64_t plat_mem_written(uint64_t addr, uint64_t n, uint64_t *pages, uint64_t max, int reset);
// Test switch: while on, the kernel is taken not to offer write tracking.
void plat_mem_test_untracked(int on);
// Anonymous read-write memory without reserve, not tracked; NULL on failure.
void *plat_mem_alloc(size_t n);
// Copies into code: the pages are made writable for the copy and readable and executable after.
int plat_code_write(void *dst, const void *src, size_t n);
// Reads that fail instead of faulting: 1 only when all n bytes came.
int plat_mem_read(uint64_t addr, void *out, size_t n);
// 1 when one byte of every page that [addr, addr + n) touches can be read (n = 0: the byte at
// addr).
int plat_mem_readable(uint64_t addr, size_t n);
void *plat_aligned_alloc(size_t size, size_t align);
void plat_aligned_free(void *p);

// A fault inside the executable, as the crash function receives it.
typedef struct PlatCrash {
    const char
        *what;     // "access violation", "bus error", "illegal instruction", "arithmetic exception"
    uint32_t code; // the signal number
    uint64_t rip;  // host instruction address
    uint64_t offset; // rip minus the executable's base
    int access;      // 0 reading, 1 writing, 8 executing, -1 not a memory access
    uint64_t addr;   // the faulting data address; 0 when not a memory access
} PlatCrash;

typedef void (*PlatCrashFn)(const PlatCrash *crash);
// Offered every write fault first; nonzero when it dealt with the fault and the write is retried.
// Runs in the signal handler, so it must be async-signal-safe.
typedef int (*PlatFaultHookFn)(uint64_t addr);

// Each records its function and installs the crash signal handlers (once per process).
void plat_crash_hook(PlatCrashFn fn);
void plat_mem_fault_hook(PlatFaultHookFn fn);
// Flushes standard output and standard error and ends the process without exit handlers.
[[noreturn]] void plat_exit(int status);
