// The runtime program's only interface to the host operating system: threads, locks, clocks,
// files and folders, fibers, memory, child processes and libraries, and the platform layer's own
// messages. It depends on nothing else of the program.
//
// Unless its comment says otherwise, a function may run on any thread. Functions answering an
// int answer 1 for success and 0 for failure unless their comment gives other values; paths are
// UTF-8 texts.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

// ---------------------------------------------------------------------------------------------
// Threads, locks and clocks
// ---------------------------------------------------------------------------------------------

// A thread's body; the thread ends when it returns.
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

// A new thread named name (cut to 15 characters) with a stack of stack bytes (0: 16 MiB) and a
// 64 KiB alternate signal stack, running fn(arg); its record, or NULL when it cannot be made.
PlatThread *plat_thread_new_ex(PlatThreadFn fn, void *arg, const char *name, size_t stack);
// The same with the default stack.
PlatThread *plat_thread_new(PlatThreadFn fn, void *arg, const char *name);
// A detached thread whose record nobody holds (it frees it when it ends); 1 when it started.
int plat_thread_spawn(PlatThreadFn fn, void *arg, const char *name, size_t stack);
// Detaches the thread of a record from plat_thread_new; the record stays valid.
void plat_thread_detach(PlatThread *t);
// Waits for the thread to end and frees its record; not on the thread itself.
void plat_thread_join(PlatThread *t);
// Waits at most ns: 1 with the record freed when the thread ended, 0 with the record kept.
int plat_thread_join_ns(PlatThread *t, uint64_t ns);
// The kernel thread id of the calling thread.
int plat_thread_id(void);
// The process id.
int plat_process_id(void);
// Gives up the processor for a moment.
void plat_yield(void);
// Makes sure the calling thread has an alternate signal stack (64 KiB when it had none).
void plat_thread_altstack(void);

// The processors the process may run on (at least 1).
int plat_cpu_count(void);
// The processors 0 to 63 of the process's set in all, the first of each physical core in first;
// answers the number of physical cores, 0 (both masks 0) when the set cannot be read.
int plat_cpu_cores(uint64_t *all, uint64_t *first);
// Binds every thread of the process to the processors of mask; 1 when all of them took it.
int plat_process_affinity(uint64_t mask);
// Binds thread t (NULL: the calling thread) to the processors of mask; the previous mask, 0 on
// failure.
uint64_t plat_thread_affinity(PlatThread *t, uint64_t mask);
// Gives the calling thread a PLAT_PRIO_ priority, as far as the process may.
void plat_thread_priority(int prio);
// Gives thread t a PLAT_PRIO_ priority once it has started (nothing before).
void plat_thread_set_priority(PlatThread *t, int prio);
// The calling thread's PLAT_PRIO_ priority.
int plat_thread_priority_get(void);

// The time in ns that the kernel thread tid of this process has run, 0 when it cannot be read.
uint64_t plat_thread_cpu_ns(uint32_t tid);
// A reader of the calling thread's CPU-time clock, NULL on failure; the caller frees it.
PlatThreadQ *plat_thread_q_self(void);
// That thread's CPU time in ns (the last reading when the clock cannot be read; 0 for NULL).
uint64_t plat_thread_q_ns(PlatThreadQ *q);
// The process's CPU time in ns, 0 on failure.
uint64_t plat_process_cpu_ns(void);

// Makes m an unlocked lock (a zeroed one is one already).
void plat_mutex_init(PlatMutex *m);
// Takes m exclusively, waiting as long as it takes; not recursive.
void plat_mutex_lock(PlatMutex *m);
// Takes m exclusively when it is free: 1 when taken.
int plat_mutex_trylock(PlatMutex *m);
// Releases m, held exclusively by the calling thread (not checked).
void plat_mutex_unlock(PlatMutex *m);
// Takes m shared, beside other shared holders, waiting while it is held exclusively.
void plat_mutex_lock_shared(PlatMutex *m);
// Takes m shared unless it is held exclusively: 1 when taken.
int plat_mutex_trylock_shared(PlatMutex *m);
// Releases one shared hold of m.
void plat_mutex_unlock_shared(PlatMutex *m);

// Makes c a fresh condition variable (a zeroed one is one already).
void plat_cond_init(PlatCond *c);
// Releases m (held exclusively), waits for a signal of c and takes m again; may wake spuriously.
void plat_cond_wait(PlatCond *c, PlatMutex *m);
// The same for at most ns: 1 when woken, 0 when the time ran out; m is held again either way.
int plat_cond_wait_ns(PlatCond *c, PlatMutex *m, uint64_t ns);
// Wakes one waiter of c, with or without its mutex held.
void plat_cond_signal(PlatCond *c);
// Wakes every waiter of c.
void plat_cond_broadcast(PlatCond *c);

// The monotonic clock in ns.
uint64_t plat_now_ns(void);
// The performance counter (the monotonic clock) and its rate, 1000000000 per second.
uint64_t plat_counter(void);
uint64_t plat_counter_hz(void);
// The wall clock in ns since 1970.
uint64_t plat_unix_time_ns(void);
// How long the process has run, in ns; 0 when it cannot be read.
uint64_t plat_process_uptime_ns(void);
// The local broken-down time of now.
void plat_local_time(struct tm *tm);
// The local or UTC broken-down time of seconds since 1970; 0 outside 0 to the end of year 3000.
int plat_localtime(int64_t seconds, struct tm *tm);
int plat_gmtime(int64_t seconds, struct tm *tm);
// The local time zone's offset in seconds west of UTC.
int plat_tz_west(void);
// Sleeps ns precisely: the system sleeps until 100 us are left, the rest is spent yielding.
void plat_sleep_ns(uint64_t ns);
// Plain sleeps of ns or ms that go on after a signal.
void plat_wait_ns(uint64_t ns);
void plat_sleep_ms(uint32_t ms);
// Sets the process's timer slack to 1000 ns.
void plat_timer_1ms(void);
// Asks for exemption from power throttling: 1 when granted; Linux has none, so 0.
int plat_no_power_throttling(void);

// A fixed-point scale num/den: q the integer part, f the fraction in units of 2^-64.
typedef struct PlatScale {
    uint64_t q;
    uint64_t f;
} PlatScale;

// The scale num/den (den not 0).
PlatScale plat_scale(uint64_t num, uint64_t den);
// t times the scale, wrapping modulo 2^64.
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

// Receive one entry of a folder listing; answering 0 ends the listing.
typedef int (*PlatFileListFn)(const char *name, void *ctx);
typedef int (*PlatFsListFn)(const char *name, int kind, uint64_t size, void *ctx);

// 1 when path is a file (not a folder), following links.
int plat_file_exists(const char *path);
// 1 when path is a folder.
int plat_dir_exists(const char *path);
// The absolute form of path (a relative one joined to the current folder) in out; 1 when it fit.
int plat_full_path(const char *path, char *out, size_t cap);
// Creates the folder with its parents; existing folders and errors are passed over.
void plat_file_mkdir_p(const char *path);
// A regular file of 1 byte to 1 GiB whole in a new buffer (one zero byte past its end) that the
// caller frees, its size in *size; NULL for a missing, empty, too large or unreadable file and
// for anything but a regular file (a FIFO is not waited for).
void *plat_file_read(const char *path, size_t *size);
// Creates or truncates the file and writes the n bytes; 1 when all of them were written.
int plat_file_write(const char *path, const void *data, size_t n);
// Replaces the file durably with the n bytes: written under a temporary name, synchronised and
// moved into place, so readers see the old or the new file whole.
int plat_file_write_atomic(const char *path, const void *data, size_t n);
// One piece of a file written in pieces.
typedef struct PlatBytes {
    const void *data;
    size_t n;
} PlatBytes;
// The same durable replacement for a file made of n pieces one after another: the file is whole
// or, on failure (0), left as it was.
int plat_file_write_atomic_parts(const char *path, const PlatBytes *parts, int n);
// Renames from to to (replacing it) and makes the change durable.
int plat_file_replace(const char *from, const char *to);
// Synchronises the file's contents to storage.
int plat_file_flush(const char *path);
// Flushes the standard stream and synchronises its file to storage.
int plat_file_sync(FILE *stream);
// Removes the file, if it is there.
void plat_file_delete(const char *path);
// Sets the file's size.
int plat_file_truncate(const char *path, uint64_t size);
// The file's size, -1 when it cannot be examined.
int64_t plat_file_size(const char *path);
// on: the file loses its write permissions; off: its owner may write it again.
int plat_file_set_readonly(const char *path, int on);
// Calls cb(name, ctx) for each entry of dir whose name ends in ext and does not begin with '.',
// until cb answers 0; 0 only when dir cannot be opened.
int plat_file_list(const char *dir, const char *ext, PlatFileListFn cb, void *ctx);
// The file opened for appending, created or emptied first; NULL on failure.
PlatAppend plat_append_open(const char *path);
// Appends the n bytes in one write; 1 when all of them were written.
int plat_append_write(PlatAppend f, const void *data, size_t n);
// The folder for temporary files (TMPDIR, else "/tmp") in out; 1 when it fit.
int plat_temp_dir(char *out, size_t cap);
// The executable's path in out; 0 when it cannot be read or does not fit.
int plat_exe_path(char *out, size_t cap);
// Where path's folder part ends: the index of its last '/' or '\\', -1 when it has neither.
// Any thread.
ptrdiff_t plat_path_dir_len(const char *path);
// The folder that holds the executable, without a final separator, in out; 0 when the
// executable's path cannot be read, has no folder, or the folder does not fit.
int plat_exe_dir(char *out, size_t cap);
// The path of name in the executable's folder (plat_exe_dir, a "/" and name); 0 when that folder
// cannot be found or the path does not fit.
int plat_exe_beside(const char *name, char *out, size_t cap);
// 1 with its path in out when standard error is a regular file, else 0.
int plat_stderr_path(char *out, size_t cap);
// 1 when standard error is a terminal.
int plat_stderr_console(void);

// Read-only handles of regular files: anything else (a FIFO, a device, a folder) gives NULL at
// once. The file opened for reading; NULL on failure.
PlatFile plat_file_open(const char *path);
// The same, reading past the page cache (direct I/O).
PlatFile plat_file_open_unbuffered(const char *path);
// Closes the file; NULL is passed over.
void plat_file_close(PlatFile f);
// Reads up to n bytes at off: the bytes read, -2 when buf cannot be written, -1 on other errors.
int64_t plat_file_pread(PlatFile f, void *buf, uint32_t n, uint64_t off);
// Writes the n bytes at off: the bytes written, -1 on errors.
int64_t plat_file_pwrite(PlatFile f, const void *buf, uint32_t n, uint64_t off);
// Sets the file's size; a PLAT_FS_ status.
int plat_file_set_size(PlatFile f, uint64_t size);
// 1 when the file's contents reached storage.
int plat_file_fsync(PlatFile f);
// The file's identity, size and times in *id.
int plat_file_id(PlatFile f, PlatFileId *id);
// The whole file mapped read only, for as long as the process runs; NULL when empty or on failure.
const void *plat_file_map(PlatFile f);

// The PLAT_FS_ kind of path, without following a final link.
int plat_fs_kind(const char *path);
// The identity, size and times of the entry itself (a link is not followed); 1 when it could be
// examined, else 0.
int plat_fs_id(const char *path, PlatFileId *id);
// Creates one folder; a PLAT_FS_ status.
int plat_fs_mkdir(const char *path);
// Removes an empty folder (or the link itself, for a link); a PLAT_FS_ status.
int plat_fs_rmdir(const char *path);
// Removes a file; a PLAT_FS_ status.
int plat_fs_unlink(const char *path);
// Renames from to to without replacing an existing to, durable when asked; a PLAT_FS_ status.
int plat_fs_rename(const char *from, const char *to, int durable);
// Makes path a hard link of existing; a PLAT_FS_ status.
int plat_fs_link(const char *existing, const char *path);
// The number of hard links of path, 0 when it cannot be examined.
uint32_t plat_fs_links(const char *path);
// Makes the entries of the folder durable; a PLAT_FS_ status.
int plat_fs_sync_dir(const char *path);
// Calls cb(name, kind, size, ctx) for every entry of dir (links not followed, size 0 for folders
// and links) until cb answers 0; a PLAT_FS_ status.
int plat_fs_list(const char *dir, PlatFsListFn cb, void *ctx);
// A regular file opened for reading, or for reading and writing; NULL on failure, with the
// PLAT_FS_ status in *err when err is not NULL.
PlatFile plat_fs_open(const char *path, int write, int *err);
// A new file for writing (failing when it exists); NULL on failure, the status in *err.
PlatFile plat_fs_create(const char *path, int *err);
// Why the last file call of the calling thread failed, in the system's words; for a
// plat_fs_open refused because the path is a FIFO, a device or a socket, that it is no regular
// file. Read it at once, before another call can change it.
const char *plat_fs_why(void);
// The path an open file was opened by (as the system knows it now) in out; 0 when it cannot be
// told or does not fit.
int plat_file_path(PlatFile f, char *out, size_t cap);
// The path that path leads to once every link on its way is followed, even when the last one
// leads to nothing yet, in out; 0 for a loop of links, a link that cannot be read or a result
// that does not fit.
int plat_fs_target(const char *path, char *out, size_t cap);
// Takes an exclusive lock on the file (made when missing) for the life of the process, without
// waiting, and writes the process id into it. The lock is not inherited by programs this one
// starts. 1 when taken; 0 when another process holds it, with that process's id in *holder (0
// when it cannot be told); -1 when the file cannot be opened or locked.
int plat_file_lock(const char *path, int *holder);

// ---------------------------------------------------------------------------------------------
// Fibers and thread interruption (x86-64 System V)
// ---------------------------------------------------------------------------------------------

// A fiber's body; it must never return.
typedef void (*PlatFiberFn)(void *arg);

// A stack with a saved context. The saved context, from sp upwards: the x87 control word and
// MXCSR (8 bytes each), r15, r14, r13, r12, rbx, rbp and the return address.
typedef struct PlatFiber {
    uint64_t sp; // the saved stack pointer while the fiber is not running
    void *stack; // base of the mapped stack; NULL for a thread's own fiber
    size_t size; // size of the mapping
} PlatFiber;

// Makes the calling thread's own stack its current fiber; needed before its first switch. The
// fiber functions act on the calling thread's fibers.
PlatFiber *plat_fiber_self(void);
// The calling thread has no current fiber any more.
void plat_fiber_unself(void);
// A suspended fiber whose first switch calls fn(arg), which must never return; its lowest
// 4096 bytes are a guard page. NULL when the stack cannot be mapped.
PlatFiber *plat_fiber_new(size_t stack, PlatFiberFn fn, void *arg);
// Saves the current fiber and resumes to; returns when some fiber switches back.
void plat_fiber_switch(PlatFiber *to);
// Frees a fiber made by plat_fiber_new that is not running.
void plat_fiber_free(PlatFiber *f);
// The machine-level switch: saves the current context and stack pointer through save, resumes
// the context at sp.
extern "C" void plat_fiber_swap(uint64_t *save, uint64_t sp);
// The first code of every new fiber: calls r12 with r13 as its argument.
extern "C" void plat_fiber_entry(void);

enum {
    INTR_IDLE = 0,
    INTR_REQ = 1,
    INTR_STOPPED = 2,
    INTR_GO = 3,
};

// One per interruptible thread. Only the thread itself and one stopper touch it.
typedef struct PlatIntr {
    pthread_t pt;
    volatile int32_t state; // INTR_
    uint64_t rip;           // where the thread stopped
    uint64_t rsp;
    uint64_t to; // where to resume; 0 for where it stopped
} PlatIntr;

// The calling thread's interruption record, made interruptible; NULL on failure. Only the thread
// and one stopper may use it.
PlatIntr *plat_intr_self(void);
// Stops t at whatever instruction it runs: 1 with its instruction and stack pointers, 0 when it
// is already being stopped or did not answer within 200 us.
int plat_intr_stop(PlatIntr *t, uint64_t *rip, uint64_t *rsp);
// Lets a stopped thread go on, at to when it is not 0, else where it stopped; answers 1. Only the
// thread that stopped it may.
int plat_intr_resume(PlatIntr *t, uint64_t to);
// Frees a record that no stopper uses.
void plat_intr_free(PlatIntr *t);

// ---------------------------------------------------------------------------------------------
// Child processes, re-running the program and opening folders
// ---------------------------------------------------------------------------------------------

// Receives each chunk of a child's output.
typedef void (*PlatOutput)(void *ctx, const char *data, size_t n);

// A long-lived child on two pipes; owned by the caller and freed by plat_child_stop.
typedef struct PlatChild {
    int pid;
    int in;  // write end of the child's standard input
    int out; // read end of the child's standard output
} PlatChild;

// Runs argv[0] (a path, not searched) in cwd (when not NULL) in a process group of its own, with
// standard output and error on one pipe passed to on_output. With timeout_ms the group is killed
// once it has passed. The exit code, 128 plus the signal that ended it, or -1 when it did not
// start.
int plat_run(const char *const *argv, const char *cwd, PlatOutput on_output, void *ctx,
             uint32_t timeout_ms);
// Runs the own executable with the own arguments and env_name=env_value added to its
// environment (not to ours); the first cap - 1 bytes of its output land in out, zero-terminated.
// Its exit status as plat_run gives it, -1 when it cannot be started. Not on two threads at once.
int plat_run_self(const char *env_name, const char *env_value, char *out, size_t cap,
                  uint32_t timeout_ms);
// Runs fn(arg) in a forked copy of the process that, when the process runs as root, first
// becomes the unprivileged user "nobody" (65534), so that file permissions hold in it as they
// do for a player. Returns fn's result (0..255) as the copy's exit status, 128 plus the signal
// that ended it, or -1 when it could not start; a copy still running after timeout_ms is
// killed. Only the calling thread lives on in the copy: fn must not wait for locks that other
// threads may hold.
int plat_run_unprivileged(int (*fn)(void *), void *arg, uint32_t timeout_ms);
// Replaces the process by a new run of the own executable with the variable set; returns 0 only
// when that fails. Not on two threads at once.
int plat_restart(const char *env_name, const char *env_value);
// Replaces the process by "/proc/self/exe" with the own arguments, or ends it with status 70.
[[noreturn]] void plat_reexec(void);

// Starts exe with the single argument arg (none when NULL), standard error on "/dev/null".
// NULL on failure, with the spawn error in err when given.
PlatChild *plat_child_start(const char *exe, const char *arg, int *err);
// Writes all n bytes to the child's standard input; 1 on success (n = 0 too). A child is used
// by one thread at a time.
int plat_child_write(PlatChild *c, const void *data, size_t n);
// One read of the child's standard output: the bytes read, 0 at its end, -1 on error.
int64_t plat_child_read(PlatChild *c, void *buf, size_t cap);
// Waits at most timeout_ms for the child's output to hold bytes or to end: 1 when a read would
// not block, 0 when the time passed, -1 on an error.
int plat_child_wait(PlatChild *c, uint32_t timeout_ms);
// Closes the pipes, kills the child, waits for it and frees the record; NULL is passed over.
void plat_child_stop(PlatChild *c);

// Opens the existing folder in the desktop's file manager ("xdg-open"); 1 when that started.
int plat_open_folder(const char *path);
// 1: this platform opens folders.
int plat_folder_can_open(void);

// The variable's length with its value in out; 0 when unset, empty, or cap bytes or longer.
size_t plat_getenv(const char *name, char *out, size_t cap);
// Sets the variable, or removes it when value is NULL.
int plat_setenv(const char *name, const char *value);

// ---------------------------------------------------------------------------------------------
// Libraries, executable image and system information
// ---------------------------------------------------------------------------------------------

// Receives one function's range as offsets from the executable's base.
typedef void (*PlatFnRangeFn)(void *ctx, uint32_t lo, uint32_t hi);

// Previous readings and the chosen sensors of the load readings.
typedef struct PlatLoad {
    uint64_t busy;    // busy processor ticks at the previous reading
    uint64_t total;   // all processor ticks at the previous reading
    uint64_t proc;    // not used on Linux
    uint64_t proc_ns; // process CPU time at the previous reading
    char gpu[256];    // the chosen GPU's sysfs device folder; empty when none
    char temp[256];   // the chosen temperature sensor file; empty when none
} PlatLoad;

// The shared library loaded with immediate binding; NULL on failure.
void *plat_lib_open(const char *name);
// Why the calling thread's last plat_lib_open failed, as the loader tells it; "" when it did not
// say.
const char *plat_lib_error(void);
// Loads a library from its bytes (a sealed copy in memory), so the code that runs is exactly
// what the caller read and checked, whatever becomes of the file meanwhile; NULL on failure.
void *plat_lib_open_bytes(const void *data, size_t n);
// The address of a symbol of lib; NULL for a NULL library or an unknown name.
void *plat_lib_sym(void *lib, const char *name);
// Unloads the library; NULL is passed over.
void plat_lib_close(void *lib);

// The base address of the executable, 0 when unknown.
uint64_t plat_exe_base(void);
// Calls fn for every function range of the executable's unwind table in table order and
// returns their number; 0 when there is no table.
size_t plat_exe_functions(PlatFnRangeFn fn, void *ctx);
// The same walk over the exception-frame header at hdr, with offsets from base.
size_t plat_eh_frame_functions(const void *hdr, uint64_t base, PlatFnRangeFn fn, void *ctx);
// The file name and base (when base is not NULL) of the loaded module holding addr; 0 when none
// does or the name does not fit.
int plat_module_of(uint64_t addr, char *name, size_t cap, uint64_t *base);

// The user's language and the locale for dates and times, as tags such as "ja-JP", read once;
// empty when the environment names none.
const char *plat_ui_language(void);
const char *plat_user_locale(void);
// A CJK font file for "ja", "ko", "zh-Hans" or "zh-Hant", and the face of a collection to use.
int plat_font_path(const char *lang, char *out, size_t cap, int *face);
// The face of the font collection at path whose English name ends in a blank and region
// ("JP", "KR", "SC", "TC"); 0 when none matches or the file is no collection.
int ttc_region_face(const char *path, const char *region);

// The distribution's name and the kernel release ("%s (Linux %s)") in out; 1 when it fit.
int plat_os_version(char *out, size_t cap);
// n bytes from the system's random source; 1 on success.
int plat_random(void *out, size_t n);
// Puts UTF-8 text on the clipboard once SDL's video is up; 1 on success.
int plat_clipboard_set(const char *text);
// Shows text in an error box titled "Zyq Recomp" for a user who started the program from the
// desktop: only when standard error is no terminal and a display is there. Returns at once
// otherwise, and once the box is closed.
void plat_fatal_notice(const char *text);
// The X display that DISPLAY names: the default depth of its default screen in bits, with
// *true_colour 1 when a TrueColor or DirectColor visual has that depth; 0 (and *true_colour 0)
// when no X display answers.
int plat_x11_default_depth(int *true_colour);

// A reader of processor, GPU and memory load (gpu_id is not used on Linux); NULL on failure.
// Each reader is used by one thread at a time.
PlatLoad *plat_load_open(uint64_t gpu_id);
// Frees the reader; NULL is passed over.
void plat_load_close(PlatLoad *l);
// Processor load in percent (all processors and this process) and temperature since the
// previous call, -1 for what is not known.
void plat_cpu_load(PlatLoad *l, double *total_pct, double *proc_pct, double *temp_c);
// The chosen GPU's load in percent and its used video memory in MiB, -1 for what is not known.
void plat_gpu_load(PlatLoad *l, double *load_pct, double *vram_used_mb);
// The system's used and total memory and the process's resident memory in MiB, -1 for what
// cannot be read.
void plat_mem_info(double *used_mb, double *total_mb, double *proc_mb);
// The process's resident and private bytes, 0 for what cannot be read.
void plat_process_memory(uint64_t *resident, uint64_t *private_bytes);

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
// Makes the pages of a reserved range readable and writable; their caller owns them.
int plat_mem_commit(uint64_t addr, uint64_t n);
// Discards the contents (they read as zero when committed again) and makes the pages inaccessible.
int plat_mem_decommit(uint64_t addr, uint64_t n);
// Gives the pages PLAT_PROT_NONE, PLAT_PROT_READ or PLAT_PROT_RW access.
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
// Copies n bytes from addr into out with reads that fail instead of faulting: 1 only when all n
// bytes came.
int plat_mem_read(uint64_t addr, void *out, size_t n);
// 1 when one byte of every page that [addr, addr + n) touches can be read (n = 0: the byte at
// addr).
int plat_mem_readable(uint64_t addr, size_t n);
// size bytes of heap memory aligned to align (at least 8), NULL on failure; freed with
// plat_aligned_free (NULL is passed over).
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

// Receives a crash inside the signal handler, on the alternate stack: it must be
// async-signal-safe and should end the process.
typedef void (*PlatCrashFn)(const PlatCrash *crash);
// Offered every write fault first; nonzero when it dealt with the fault and the write is retried.
// Runs in the signal handler, so it must be async-signal-safe.
typedef int (*PlatFaultHookFn)(uint64_t addr);

// Each records its function and installs the crash signal handlers (once per process); called
// at start-up, before other threads run.
void plat_crash_hook(PlatCrashFn fn);
void plat_mem_fault_hook(PlatFaultHookFn fn);
// Flushes standard output and standard error and ends the process without exit handlers.
[[noreturn]] void plat_exit(int status);

// ---------------------------------------------------------------------------------------------
// Messages and statuses
// ---------------------------------------------------------------------------------------------

// The status of a process the platform layer ends because it cannot go on (plat_reexec): the
// runtime's fatal status.
enum { PLAT_FATAL_STATUS = 70 };

// Receives the platform layer's message lines, each with its newline, after they went to
// standard error. It is called under the message lock and must not write a message itself.
typedef void (*PlatMessageSink)(const char *line, size_t n);

// Writes one line (the formatted text and a newline, cut to 511 bytes) to standard error and
// hands it to the sink; before there is one, up to 4 KiB of lines are held for it.
void plat_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// From now on lines go to sink, the held ones first; NULL forgets the held lines and holds the
// lines to come for a later sink.
void plat_message_sink(PlatMessageSink sink);
