// Child processes: programs run to completion with their output collected, long-lived children
// on two pipes, new runs of the program itself, and folders opened in the desktop's file manager.
//
// Every pipe end made here is close-on-exec, so one child never inherits another's pipes. The
// process ignores SIGPIPE once it has children, so that writing to a child that died fails
// instead of ending the process; children get the default action back.
#include "runtime/platform/linux/fd.h"
#include "runtime/platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

enum : size_t {
    SELF_CMDLINE_CAP = 16384,
    SELF_ARGS_MAX = 255,
    SELF_EXE_CAP = 4095,
    DRAIN_SCRATCH = 512,
    REAP_STACK = 64 << 10,
};

enum { WAIT_POLL_MS = 10 };

// The user and group "nobody" and "nogroup" of Debian and most other systems.
static const uid_t UNPRIVILEGED_ID = 65534;

static const uint64_t NS_PER_MS = 1000000;

// --- spawning ---------------------------------------------------------------------------------

static void ignore_sigpipe(void)
{
    struct sigaction old;
    if (sigaction(SIGPIPE, NULL, &old) == 0 && old.sa_handler == SIG_DFL &&
        !(old.sa_flags & SA_SIGINFO))
        signal(SIGPIPE, SIG_IGN);
}

// Attributes of every spawn: an ignored SIGPIPE would survive the exec, and so would the
// spawning thread's signal mask, so the child gets the default action and an empty mask.
static int spawn_attr_init(posix_spawnattr_t *attr, short extra_flags)
{
    if (posix_spawnattr_init(attr) != 0)
        return 0;
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(attr, &defaults);
    posix_spawnattr_setsigmask(attr, &mask);
    posix_spawnattr_setflags(attr,
                             (short)(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
    ignore_sigpipe();
    return 1;
}

// The status of an ended child: its exit code, or 128 plus the signal that ended it.
static int status_of(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return 128;
}

static int wait_blocking(pid_t pid)
{
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? status_of(st) : -1;
}

// Waits for the child until the deadline (0 for none), then kills it (its group with group set).
static int wait_until(pid_t pid, bool group, uint64_t deadline)
{
    if (!deadline)
        return wait_blocking(pid);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return status_of(st);
        if (r < 0 && errno != EINTR)
            return -1;
        if (plat_now_ns() >= deadline) {
            kill(group ? -pid : pid, SIGKILL);
            return wait_blocking(pid);
        }
        plat_sleep_ms(WAIT_POLL_MS);
    }
}

// --- running to completion --------------------------------------------------------------------

typedef struct RunSpec {
    const char *path;
    char *const *argv;
    char *const *envp;
    const char *cwd; // NULL: the own folder
    char *out;       // the first cap - 1 bytes of the output, zero-terminated when cap is not 0
    size_t cap;
    PlatOutput on_output;
    void *ctx;
    bool group;          // in a process group of its own
    uint32_t timeout_ms; // 0: none
} RunSpec;

static int run_spawn(const RunSpec *run, int out_fd, pid_t *pid)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0)
        return 0;
    int ok = spawn_attr_init(&attr, run->group ? POSIX_SPAWN_SETPGROUP : 0);
    if (ok) {
        posix_spawnattr_setpgroup(&attr, 0);
        ok = posix_spawn_file_actions_adddup2(&fa, out_fd, 1) == 0 &&
             posix_spawn_file_actions_adddup2(&fa, out_fd, 2) == 0 &&
             (!run->cwd || posix_spawn_file_actions_addchdir_np(&fa, run->cwd) == 0) &&
             posix_spawn(pid, run->path, &fa, &attr, run->argv, run->envp) == 0;
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&fa);
    return ok;
}

// Reads the output until it ends, fails, or nothing comes before the deadline. What does not fit
// the buffer is still read, into scratch space, so the child never blocks on a full pipe.
static void run_drain(const RunSpec *run, int fd, uint64_t deadline)
{
    size_t pos = 0;
    for (;;) {
        int wait_ms = -1;
        if (deadline) {
            uint64_t now = plat_now_ns();
            if (now >= deadline)
                break;
            wait_ms = (int)((deadline - now) / NS_PER_MS + 1);
        }
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        char scratch[DRAIN_SCRATCH];
        bool keep = run->cap && pos + 1 < run->cap;
        char *dst = keep ? run->out + pos : scratch;
        size_t room = keep ? run->cap - pos - 1 : sizeof scratch;
        ssize_t k = read(fd, dst, room);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        if (keep)
            pos += (size_t)k;
        if (run->on_output)
            run->on_output(run->ctx, dst, (size_t)k);
    }
    if (run->cap)
        run->out[pos] = 0;
}

static int run_child(const RunSpec *run)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid;
    int started = run_spawn(run, fds[1], &pid);
    close(fds[1]);
    if (!started) {
        close(fds[0]);
        return -1;
    }
    uint64_t deadline = run->timeout_ms ? plat_now_ns() + run->timeout_ms * NS_PER_MS : 0;
    run_drain(run, fds[0], deadline);
    close(fds[0]);
    if (run->group && deadline && plat_now_ns() >= deadline)
        kill(-pid, SIGKILL);
    return wait_until(pid, run->group, deadline);
}

int plat_run(const char *const *argv, const char *cwd, PlatOutput on_output, void *ctx,
             uint32_t timeout_ms)
{
    if (!argv || !argv[0])
        return -1;
    RunSpec run = {};
    run.path = argv[0];
    run.argv = (char *const *)argv;
    run.envp = environ;
    run.cwd = cwd;
    run.on_output = on_output;
    run.ctx = ctx;
    run.group = true;
    run.timeout_ms = timeout_ms;
    return run_child(&run);
}

// --- the own command line and environment -------------------------------------------------------

// Splits "/proc/self/cmdline" at its zero bytes into args, NULL-terminated; 0 when unreadable.
static int self_args(char *buf, size_t cap, char **args)
{
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t n = 0;
    while (n < cap - 1) {
        ssize_t k = read(fd, buf + n, cap - 1 - n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        n += (size_t)k;
    }
    close(fd);
    if (n == 0) {
        errno = EIO;
        return 0;
    }
    buf[n] = 0;
    size_t count = 0;
    for (size_t at = 0; at < n && count < SELF_ARGS_MAX; at += strlen(buf + at) + 1)
        args[count++] = buf + at;
    args[count] = NULL;
    return 1;
}

// A copy of the environment with name=value in place of any earlier value of name; the caller
// frees the array and its last entry. NULL when memory runs out.
static char **env_with(const char *name, const char *value)
{
    size_t name_len = strlen(name), count = 0;
    while (environ && environ[count])
        count++;
    char **env = (char **)malloc((count + 2) * sizeof *env);
    size_t len = name_len + strlen(value) + 2;
    char *entry = (char *)malloc(len);
    if (!env || !entry) {
        free(env);
        free(entry);
        return NULL;
    }
    snprintf(entry, len, "%s=%s", name, value);
    size_t k = 0;
    for (size_t i = 0; i < count; i++)
        if (strncmp(environ[i], name, name_len) != 0 || environ[i][name_len] != '=')
            env[k++] = environ[i];
    env[k++] = entry;
    env[k] = NULL;
    return env;
}

static void env_free(char **env)
{
    size_t n = 0;
    while (env[n])
        n++;
    free(env[n - 1]);
    free(env);
}

// A new run of the own executable: its path, the own arguments, and a copy of the environment
// with one variable set.
typedef struct SelfRun {
    char cmdline[SELF_CMDLINE_CAP];
    char *args[SELF_ARGS_MAX + 1];
    char exe[SELF_EXE_CAP];
    char **env; // freed with env_free
} SelfRun;

// 0 when the command line, the executable's path or memory for the environment is missing.
static int self_run_prepare(SelfRun *r, const char *env_name, const char *env_value)
{
    if (!self_args(r->cmdline, sizeof r->cmdline, r->args) || !plat_exe_path(r->exe, sizeof r->exe))
        return 0;
    r->env = env_with(env_name, env_value);
    return r->env != NULL;
}

// The child gets its variable through the spawn call: changing our own environment while
// other threads may read it is not safe.
int plat_run_self(const char *env_name, const char *env_value, char *out, size_t cap,
                  uint32_t timeout_ms)
{
    SelfRun self;
    if (!self_run_prepare(&self, env_name, env_value))
        return -1;
    RunSpec run = {};
    run.path = self.exe;
    run.argv = self.args;
    run.envp = self.env;
    run.out = out;
    run.cap = cap;
    run.timeout_ms = timeout_ms;
    int status = run_child(&run);
    env_free(self.env);
    return status;
}

// Gives up root for good: the groups first, since setgid and setgroups need root themselves.
static int drop_root(void)
{
    if (geteuid() != 0)
        return 1;
    return setgroups(0, NULL) == 0 && setgid(UNPRIVILEGED_ID) == 0 && setuid(UNPRIVILEGED_ID) == 0;
}

int plat_run_unprivileged(int (*fn)(void *), void *arg, uint32_t timeout_ms)
{
    // What is buffered now would otherwise be written twice, by both processes.
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int status = drop_root() ? fn(arg) & 0xFF : 127;
        fflush(NULL);
        _exit(status);
    }
    return wait_until(pid, false, timeout_ms ? plat_now_ns() + timeout_ms * NS_PER_MS : 0);
}

int plat_restart(const char *env_name, const char *env_value)
{
    SelfRun self;
    if (!self_run_prepare(&self, env_name, env_value))
        return 0;
    execve(self.exe, self.args, self.env);
    env_free(self.env);
    return 0;
}

void plat_reexec(void)
{
    static char cmdline[SELF_CMDLINE_CAP];
    static char *args[SELF_ARGS_MAX + 1];
    if (self_args(cmdline, sizeof cmdline, args)) {
        fflush(stdout);
        fflush(stderr);
        execv("/proc/self/exe", args);
    }
    plat_message("FATAL: re-running the process failed (%s)", strerror(errno));
    _exit(PLAT_FATAL_STATUS);
}

// --- children on pipes --------------------------------------------------------------------------

static int child_spawn(PlatChild *c, const char *exe, const char *arg, int in_fd, int out_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0)
        return ENOMEM;
    int err = ENOMEM;
    if (spawn_attr_init(&attr, 0)) {
        char *argv[] = {(char *)exe, (char *)arg, NULL};
        pid_t pid;
        err = posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
        if (!err)
            err = posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        if (!err)
            err = posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (!err)
            err = posix_spawn(&pid, exe, &fa, &attr, argv, environ);
        if (!err)
            c->pid = pid;
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&fa);
    return err;
}

PlatChild *plat_child_start(const char *exe, const char *arg, int *err)
{
    if (err)
        *err = 0;
    PlatChild *c = (PlatChild *)calloc(1, sizeof *c);
    int to_child[2], from_child[2];
    if (!c || pipe2(to_child, O_CLOEXEC) != 0) {
        free(c);
        if (err)
            *err = errno;
        return NULL;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        if (err)
            *err = errno;
        close(to_child[0]);
        close(to_child[1]);
        free(c);
        return NULL;
    }
    int rc = child_spawn(c, exe, arg, to_child[0], from_child[1]);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
        if (err)
            *err = rc;
        close(to_child[1]);
        close(from_child[0]);
        free(c);
        return NULL;
    }
    c->in = to_child[1];
    c->out = from_child[0];
    return c;
}

int plat_child_write(PlatChild *c, const void *data, size_t n)
{
    return plat_fd_write_all(c->in, data, n);
}

int64_t plat_child_read(PlatChild *c, void *buf, size_t cap)
{
    ssize_t k;
    do {
        k = read(c->out, buf, cap);
    } while (k < 0 && errno == EINTR);
    return k;
}

int plat_child_wait(PlatChild *c, uint32_t timeout_ms)
{
    uint64_t deadline = plat_now_ns() + (uint64_t)timeout_ms * NS_PER_MS;
    for (;;) {
        struct pollfd fd = {c->out, POLLIN, 0};
        uint64_t now = plat_now_ns();
        int left = now >= deadline ? 0 : (int)((deadline - now + NS_PER_MS - 1) / NS_PER_MS);
        int k = poll(&fd, 1, left);
        if (k > 0)
            return 1;
        if (k == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

void plat_child_stop(PlatChild *c)
{
    if (!c)
        return;
    close(c->in);
    close(c->out);
    kill(c->pid, SIGKILL);
    wait_blocking(c->pid);
    free(c);
}

// --- folders ----------------------------------------------------------------------------------

static void reap_main(void *arg)
{
    wait_blocking((pid_t)(intptr_t)arg);
}

int plat_open_folder(const char *path)
{
    if (!plat_dir_exists(path))
        return 0;
    posix_spawnattr_t attr;
    if (!spawn_attr_init(&attr, POSIX_SPAWN_SETSID))
        return 0;
    char *argv[] = {(char *)"xdg-open", (char *)path, NULL};
    pid_t pid;
    int rc = posix_spawnp(&pid, "xdg-open", NULL, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return 0;
    plat_thread_spawn(reap_main, (void *)(intptr_t)pid, "reap", REAP_STACK);
    return 1;
}

int plat_folder_can_open(void)
{
    return 1;
}
