#include "tests/support/child.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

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

ChildResult run_in_child(const std::function<void()> &body, int timeout_s)
{
    ChildResult r;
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
        body();
        _exit(0);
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
    _exit(testing::Test::HasFailure() ? 1 : 0);
}
