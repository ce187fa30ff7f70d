#include "tests/support/child.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_LEAK__)
#define ZYQ_CHILD_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ZYQ_CHILD_LEAK_CHECK 1
#endif
#endif
#ifdef ZYQ_CHILD_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

// Reads both pipes until both are closed, so a child that fills one cannot block on it.
static bool drain(int out_fd, int err_fd, ChildResult *r, int timeout_s)
{
    struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *dest[2] = {&r->out, &r->err};
    time_t end = time(NULL) + timeout_s;
    int open_fds = 2;
    while (open_fds) {
        int left = (int)(end - time(NULL));
        if (left <= 0)
            return false;
        int n = poll(fds, 2, left * 1000);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t k = read(fds[i].fd, buf, sizeof buf);
            if (k > 0) {
                dest[i]->append(buf, (size_t)k);
            } else if (k == 0 || errno != EINTR) {
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    return true;
}

static bool test_carries_threads_label(void)
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    // tests/CMakeLists.txt gives the label to the suites whose names end in "Threads".
    return !test || std::string_view(test->test_suite_name()).ends_with("Threads");
}

// Ends the process, with SIGSYS, at its first clone of a thread. clone3 answers that it is
// missing, so that the C library falls back to clone, whose flags the filter can read; clones
// without CLONE_THREAD (fork, posix_spawn, LeakSanitizer's helper) pass.
static void forbid_threads(void)
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        // The flags are the low half of the first argument.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        fprintf(stderr, "cannot forbid the child's threads: %s\n", strerror(errno));
        _exit(126);
    }
}

// 1 when LeakSanitizer found memory that nothing reaches any more, which it has reported on
// standard error. _exit skips the check it makes at exit, so a child makes it before.
static int leaked(void)
{
#ifdef ZYQ_CHILD_LEAK_CHECK
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return 0;
#endif
}

ChildResult run_in_child(const std::function<void()> &body, int timeout_s)
{
    ChildResult r;
    // A test without the label "threads" never runs under ThreadSanitizer, so its children may
    // start no thread, neither ours nor a driver's nor a program's; the test fails when one does.
    bool threads_forbidden = !test_carries_threads_label();
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return r;
    // Buffered output of the test program must not reach the child's pipes.
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        return r;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        if (threads_forbidden)
            forbid_threads();
        body();
        _exit(leaked() ? CHILD_LEAKED : 0);
    }
    close(out[1]);
    close(err[1]);
    if (!drain(out[0], err[0], &r, timeout_s)) {
        r.timed_out = true;
        kill(pid, SIGKILL);
    }
    close(out[0]);
    close(err[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) {
        r.exited = true;
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    // Whatever the test checks of the child, memory it lost fails the test.
    if (r.err.find("LeakSanitizer: detected memory leaks") != std::string::npos)
        ADD_FAILURE() << "the child leaked memory:\n" << r.err;
    if (threads_forbidden && r.signal == SIGSYS)
        ADD_FAILURE() << "the child started a thread, but the test does not carry the ctest label "
                         "\"threads\": its suite name must end in \"Threads\"";
    return r;
}

ChildResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                        const std::string &stderr_file, int timeout_s)
{
    return run_in_child(
        [&] {
            for (const std::string &kv : env)
                putenv(strdup(kv.c_str()));
            if (!stderr_file.empty()) {
                int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(fd, 2);
                close(fd);
            }
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        },
        timeout_s);
}

std::string test_program_path()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    return std::string(buf, (size_t)n);
}

ChildResult run_program_from(const std::string &dir, const std::string &exe,
                             const std::vector<std::string> &args,
                             const std::vector<std::string> &env, int timeout_s)
{
    std::string bin = dir + "/bin", linked = bin + exe.substr(exe.rfind('/'));
    std::error_code ec;
    std::filesystem::create_directories(bin, ec);
    if (!std::filesystem::exists(linked)) {
        std::filesystem::create_hard_link(exe, linked, ec);
        if (ec)
            std::filesystem::copy_file(exe, linked, ec);
    }
    std::vector<std::string> argv = {linked};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env, "", timeout_s);
}

ChildResult run_test_case_from(const std::string &dir, const std::string &test,
                               const std::vector<std::string> &env, const std::string &stderr_file)
{
    std::string self = test_program_path();
    std::string linked = dir + "/" + self.substr(self.rfind('/') + 1);
    if (access(linked.c_str(), X_OK) != 0 && link(self.c_str(), linked.c_str()) != 0) {
        ChildResult r;
        r.err = "cannot link the test program into " + dir;
        return r;
    }
    return run_program({linked, "--gtest_also_run_disabled_tests", "--gtest_filter=" + test}, env,
                       stderr_file);
}

std::string in_passing_child(const std::function<void()> &body, int timeout_s)
{
    ChildResult r = run_in_child(
        [&] {
            body();
            exit_with_test_result();
        },
        timeout_s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.err;
}

void exit_with_test_result(void)
{
    fflush(stdout);
    int leak = leaked();
    _exit(testing::Test::HasFailure() || leak ? 1 : 0);
}

bool logged(const ChildResult &r, const std::string &text)
{
    return r.err.find(text) != std::string::npos;
}
