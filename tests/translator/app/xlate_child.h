// Runs the translator program, or its entry in a forked copy of the test program, as a child
// process: batch runs to their end, serve sessions through pipes, one line at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/DwakXlate.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

// Built before main, so that a forked child of a process with threads finds it without
// allocating.
inline const std::string XlateProgram = test_build_dir() + "/translator/zyq_xlate";

inline const char *XlatePath()
{
    return XlateProgram.c_str();
}

// The process ids of the children of process pid, over all its threads.
inline std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks)) {
        FILE *list = fopen((task.path() / "children").c_str(), "r");
        for (int child; list && fscanf(list, "%d", &child) == 1;)
            children.push_back(child);
        if (list)
            fclose(list);
    }
    return children;
}

// The child's environment: TULQ_STACK only when env sets it, whatever the test's own holds.
inline void PrepareChildEnvironment(const std::vector<std::string> &env)
{
    unsetenv("TULQ_STACK");
    for (const std::string &kv : env)
        putenv(strdup(kv.c_str()));
}

// Runs the translator program with arguments and waits for its end.
inline ChildResult RunXlate(const std::vector<std::string> &arguments,
                            const std::vector<std::string> &env = {})
{
    fflush(nullptr);
    return run_in_child([&] {
        PrepareChildEnvironment(env);
        std::vector<char *> argv = {const_cast<char *>(XlatePath())};
        for (const std::string &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    });
}

// Runs the program's entry with a translation of the test's own, in a forked child.
inline ChildResult RunMain(const std::vector<std::string> &arguments,
                           DwakXlate::ShaderTranslation translation)
{
    fflush(nullptr);
    return run_in_child([&] {
        PrepareChildEnvironment({});
        int status = DwakXlate::Main(arguments, translation);
        fflush(nullptr);
        _exit(status);
    });
}

// A serve session: the child's standard input and output are pipes of the test, its standard
// error goes to a file.
class ServeSession
{
  public:
    // The translator program, "--serve".
    explicit ServeSession(const std::vector<std::string> &env = {})
        : ServeSession(
              [] {
                  execl(XlatePath(), XlatePath(), "--serve", (char *)nullptr);
                  _exit(127);
              },
              env)
    {
    }

    // The program's entry in serve mode with translation, in a forked child.
    explicit ServeSession(DwakXlate::ShaderTranslation translation)
        : ServeSession(
              [translation] {
                  int status = DwakXlate::Main({"--serve"}, translation);
                  fflush(nullptr);
                  _exit(status);
              },
              {})
    {
    }

    ~ServeSession()
    {
        if (in_ >= 0)
            close(in_);
        if (out_ >= 0)
            close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ServeSession(const ServeSession &) = delete;
    ServeSession &operator=(const ServeSession &) = delete;

    // Writes text to the child's input as it is (line ends included).
    void Send(std::string_view text)
    {
        while (!text.empty()) {
            ssize_t n = write(in_, text.data(), text.size());
            if (n <= 0) {
                ADD_FAILURE() << "cannot write to the serve child";
                return;
            }
            text.remove_prefix((size_t)n);
        }
    }

    // The next line of the child's output without its line feed. The child must flush each
    // reply, since the test waits for it without closing the input; after 60 s without one the
    // test fails.
    std::string ReadLine()
    {
        size_t end;
        while ((end = buffered_.find('\n')) == std::string::npos) {
            struct pollfd fd = {out_, POLLIN, 0};
            if (poll(&fd, 1, 60000) <= 0) {
                ADD_FAILURE() << "no reply line from the serve child";
                return "<no reply>";
            }
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) {
                ADD_FAILURE() << "the serve child closed its output; unread: " << buffered_;
                return "<no reply>";
            }
            buffered_.append(buf, (size_t)n);
        }
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
    }

    // The child's process id.
    pid_t Pid() const { return pid_; }

    // Sends one request line and returns its reply.
    std::string Request(std::string_view line)
    {
        Send(std::string(line) + "\n");
        return ReadLine();
    }

    struct End {
        int status;         // exit status, -1 when the child did not exit
        std::string output; // what it wrote after the last line read
        std::string err;    // its standard error
    };

    // Closes the child's input, reads the rest of its output and waits for its end.
    End Finish()
    {
        close(in_);
        in_ = -1;
        End end = {-1, buffered_, ""};
        char buf[4096];
        for (;;) {
            struct pollfd fd = {out_, POLLIN, 0};
            if (poll(&fd, 1, 60000) <= 0) {
                ADD_FAILURE() << "the serve child did not end at the end of its input";
                kill(pid_, SIGKILL);
                break;
            }
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                break;
            end.output.append(buf, (size_t)n);
        }
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        if (WIFEXITED(st))
            end.status = WEXITSTATUS(st);
        end.err = read_text(errDir_ / "stderr");
        return end;
    }

  private:
    ServeSession(const std::function<void()> &body, const std::vector<std::string> &env)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot make pipes";
            return;
        }
        std::string errPath = errDir_ / "stderr";
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // Without exec the pipe ends stay open here; the input must end when the test
            // closes its end.
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            PrepareChildEnvironment(env);
            body();
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // A child that ends early must not end the test through SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
    }

    TempDir errDir_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};
