// Child processes: runs to completion with their status and output, children on pipes, new runs
// of the program itself, and opening folders.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

// Drives the platform layer's process calls against real children: shell scripts run to
// completion, children held on pipes, unprivileged copies and new runs of this test program.
// Script cases go through run_sh, where plat_run hands output to collect, which appends it to a
// std::string. What a call's result cannot show is read from /proc or from files the children
// write, polled because a child runs at its own pace. Cases that rerun or replace the program sit
// in DISABLED_ tests; an ordinary test starts one by name in a second process and judges its
// output.
static void collect(void *ctx, const char *data, size_t n)
{
    ((std::string *)ctx)->append(data, n);
}

// Returns what plat_run answers: the exit code, 128 plus the signal number, or -1 when the child
// could not start. Output is appended to *out without clearing it, so a reused string keeps its
// earlier text.
static int run_sh(const std::string &script, std::string *out, uint32_t timeout_ms = 0,
                  const char *cwd = nullptr)
{
    // The shell is named by its full path because plat_run does not search PATH; the null pointer
    // ends the list.
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    return plat_run(argv, cwd, collect, out, timeout_ms);
}

// Waits up to ten seconds for a file to hold a whole line.
static std::string wait_for_line(const std::string &path)
{
    std::string text;
    for (int i = 0; i < 10000; i++) {
        text = read_text(path);
        // The newline shows that the writer finished its line; an empty file or half a number is
        // read again. After the last try the text is returned as it is, so callers check it.
        if (!text.empty() && text.back() == '\n')
            break;
        plat_sleep_ms(1);
    }
    return text;
}

// Whether the process ends (is gone or a zombie) within ten seconds.
static bool ends_soon(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 10000; i++) {
        std::string stat = read_text(path);
        // The command name stands in parentheses and may itself hold spaces or ')', so the search
        // starts from the end. In "123 (sleep) Z 1" the last ')' is at 10 and the state letter at
        // 12.
        size_t close_paren = stat.rfind(')');
        if (stat.empty() || (close_paren != std::string::npos && stat[close_paren + 2] == 'Z'))
            return true;
        plat_sleep_ms(1);
    }
    return false;
}

// --- running to completion --------------------------------------------------------------------

TEST(PlatRun, ReportsExitCodesAndSignals)
{
    // In these scripts $$ is the shell itself, so the direct child dies by the signal. SIGKILL is
    // 9, for example, which gives 128 + 9 = 137.
    const struct {
        const char *script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -SEGV $$", 128 + SIGSEGV},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(run_sh(c.script, &out), c.status) << c.script;
    }
}

TEST(PlatRun, PassesAllOfBothStreamsToTheCallback)
{
    // Both streams share one pipe; far more than a pipe holds goes through it, interleaved.
    std::string out;
    // The first writer runs in the background, so both write at the same time; wait holds the
    // shell until that writer has finished too.
    int st = run_sh("yes a | head -c 700000 & yes b | head -c 900000 >&2; wait", &out);
    EXPECT_EQ(st, 0);
    ASSERT_EQ(out.size(), 1600000u);
    size_t a = 0, b = 0;
    for (char ch : out) {
        a += ch == 'a';
        b += ch == 'b';
    }
    // Each line is a letter and a newline, two bytes: 700000 / 2 = 350000 and 900000 / 2 = 450000.
    EXPECT_EQ(a, 350000u);
    EXPECT_EQ(b, 450000u);
}

TEST(PlatRun, KillsTheWholeGroupPastItsTimeLimit)
{
    TempDir dir;
    std::string pid_file = dir / "pid";
    std::string out;
    // The background sleep keeps the pipe open, so the output never ends by itself.
    int st = run_sh("sleep 30 & echo $! > " + pid_file + "; echo started; wait", &out, 300);
    EXPECT_EQ(st, 128 + SIGKILL);
    EXPECT_EQ(out, "started\n");
    std::string text = wait_for_line(pid_file);
    pid_t grandchild = (pid_t)atoi(text.c_str());
    // Without this check an unread file would give process 0, which has no /proc entry, and
    // ends_soon would take it for a process that is gone.
    ASSERT_GT(grandchild, 0);
    // Killed with its group: it is gone, or a zombie until its new parent reaps it, once the
    // kill has been delivered.
    EXPECT_TRUE(ends_soon(grandchild))
        << read_text("/proc/" + std::to_string(grandchild) + "/stat");
}

TEST(PlatRun, RunsInTheGivenFolderAndDoesNotSearchThePath)
{
    TempDir dir;
    char real[PATH_MAX];
    // The temporary folder may be reached through symbolic links, while pwd -P prints the physical
    // path.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    std::string out;
    EXPECT_EQ(run_sh("pwd -P", &out, 0, dir.path().c_str()), 0);
    EXPECT_EQ(out, std::string(real) + "\n");

    // Taken as a path from "/", this names /sh. A search through PATH would find the shell and
    // return 0 instead of -1.
    const char *bare[] = {"sh", "-c", "exit 0", nullptr};
    EXPECT_EQ(plat_run(bare, "/", NULL, NULL, 0), -1) << "a bare name is a path, not searched";
    const char *missing[] = {"/no/such/program", nullptr};
    EXPECT_EQ(plat_run(missing, NULL, NULL, NULL, 0), -1);
    // The shell exists and the script would exit with 0, so the -1 comes from the folder.
    EXPECT_EQ(run_sh("exit 0", &out, 0, "/no/such/folder"), -1);
}

TEST(PlatRun, ChildrenGetDefaultSignalsAndTheProcessIgnoresBrokenPipes)
{
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked signal stays blocked across fork and exec, so a child that merely inherited this
    // thread's mask would show SIGUSR1 in SigBlk.
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    std::string out;
    EXPECT_EQ(run_sh("grep -E '^Sig(Blk|Ign)' /proc/self/status", &out), 0);
    // Restored before the first ASSERT, which could leave the test with the signal still blocked.
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    const char *blk = strstr(out.c_str(), "SigBlk:"), *ign = strstr(out.c_str(), "SigIgn:");
    ASSERT_TRUE(blk && ign) << out;
    // "SigBlk:" and "SigIgn:" are 7 characters long; strtoull skips the tab behind them and reads
    // the hexadecimal mask.
    blocked = strtoull(blk + 7, NULL, 16);
    ignored = strtoull(ign + 7, NULL, 16);
    EXPECT_EQ(blocked, 0u) << "the spawning thread's mask stays behind";
    // Signal n has bit n - 1 in the mask: SIGPIPE is 13, so bit 12, 0x1000.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE has its default action";

    struct sigaction now;
    ASSERT_EQ(sigaction(SIGPIPE, NULL, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << "the process itself ignores SIGPIPE";
}

// --- children on pipes ------------------------------------------------------------------------

static std::string read_all(PlatChild *c)
{
    std::string out;
    char buf[4096];
    int64_t k;
    // Ends at 0, the end of the output, and at a negative result as well; the caller gets what
    // came before.
    while ((k = plat_child_read(c, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)k);
    return out;
}

TEST(PlatChildThreads, EchoesThroughBothPipes)
{
    PlatChild *c = plat_child_start("/bin/cat", NULL, NULL);
    ASSERT_NE(c, nullptr);
    EXPECT_GT(c->pid, 0);
    ASSERT_EQ(plat_child_write(c, "hello\n", 6), 1);
    char buf[16];
    EXPECT_EQ(plat_child_read(c, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "hello\n");
    // Writing nothing counts as success, 1, not as a failed write.
    EXPECT_EQ(plat_child_write(c, "", 0), 1);

    // More than both pipes hold: the writer and the reader must run at once.
    std::string big(3 << 20, 0);
    // The pattern repeats after 26 bytes, which does not divide a 65536-byte chunk (the remainder
    // is 16), so swapped chunks show in the comparison.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + i % 26);
    // Writing all 3 MiB before reading would hang: cat would block on its full output pipe, stop
    // reading, and the write would never finish.
    std::thread writer([&] { EXPECT_EQ(plat_child_write(c, big.data(), big.size()), 1); });
    std::string echoed;
    while (echoed.size() < big.size()) {
        char chunk[65536];
        int64_t k = plat_child_read(c, chunk, sizeof chunk);
        ASSERT_GT(k, 0);
        echoed.append(chunk, (size_t)k);
    }
    // The writer still uses c, so it is joined before the child is stopped.
    writer.join();
    EXPECT_TRUE(echoed == big);
    plat_child_stop(c);
    plat_child_stop(NULL);
}

TEST(PlatChild, TakesOneArgumentAndSendsStandardErrorAway)
{
    TempDir dir;
    std::string script = dir / "serve.sh";
    // The script prints where its descriptor 2 points and then writes "lost" to it; that word must
    // not appear in what is read.
    write_text(script, "read line\necho \"got $line\"\nreadlink /proc/$$/fd/2\necho lost >&2\n");
    PlatChild *c = plat_child_start("/bin/sh", script.c_str(), NULL);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(plat_child_write(c, "x\n", 2), 1);
    EXPECT_EQ(read_all(c), "got x\n/dev/null\n") << "reads answer 0 once the child ended";
    plat_child_stop(c);
}

TEST(PlatChild, WaitsForOutputAtMostTheTimeGiven)
{
    TempDir dir;
    std::string script = dir / "slow.sh";
    // The script stays silent until it gets a line, and 0.3 s beyond that, so the first wait has
    // to time out and the second has to block for a while.
    write_text(script, "read line\nsleep 0.3\necho \"got $line\"\n");
    PlatChild *c = plat_child_start("/bin/sh", script.c_str(), NULL);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(plat_child_wait(c, 20), 0) << "nothing written yet";
    ASSERT_EQ(plat_child_write(c, "x\n", 2), 1);
    EXPECT_EQ(plat_child_wait(c, 10000), 1);
    char buf[16];
    EXPECT_EQ(plat_child_read(c, buf, sizeof buf), 6);
    EXPECT_EQ(plat_child_wait(c, 10000), 1) << "the end of the output does not block either";
    EXPECT_EQ(plat_child_read(c, buf, sizeof buf), 0);
    plat_child_stop(c);
}

TEST(PlatChild, ReportsWhyItCouldNotStart)
{
    // Starts at a value that is no error number, so the check fails if the call leaves err unset.
    int err = -1;
    EXPECT_EQ(plat_child_start("/no/such/program", "--serve", &err), nullptr);
    EXPECT_EQ(err, ENOENT);
    TempDir dir;
    // The file exists but has no execute permission, which exec refuses with EACCES even for root.
    write_text(dir / "plain", "not a program");
    EXPECT_EQ(plat_child_start((dir / "plain").c_str(), NULL, &err), nullptr);
    EXPECT_EQ(err, EACCES);
}

TEST(PlatChild, WritingToADeadChildFailsInsteadOfEndingTheProcess)
{
    PlatChild *c = plat_child_start("/bin/true", NULL, NULL);
    ASSERT_NE(c, nullptr);
    // Reading to the end first makes sure that the child has closed its side before the write
    // below.
    EXPECT_EQ(read_all(c), "") << "the end of its output: it has ended";
    // 1 MiB is more than a pipe normally buffers, so the write could not succeed by being stored
    // unread.
    std::string big(1 << 20, 'x');
    EXPECT_EQ(plat_child_write(c, big.data(), big.size()), 0);
    plat_child_stop(c);
}

// Builds the text that a /proc descriptor link shows for a pipe. Both ends of a pipe have the same
// inode number, so the parent's end also identifies the child's.
static std::string pipe_name(int fd)
{
    struct stat st;
    fstat(fd, &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
}

TEST(PlatChild, ChildrenDoNotInheritEachOthersPipes)
{
    // a starts first, so the parent's ends of its pipes are already open when b is created. A copy
    // of a's input left in b would keep a from seeing the end of its input.
    PlatChild *a = plat_child_start("/bin/cat", NULL, NULL);
    PlatChild *b = plat_child_start("/bin/sleep", "30", NULL);
    ASSERT_TRUE(a && b);
    std::string mine[] = {pipe_name(a->in), pipe_name(a->out)};
    // b's descriptors are final once it runs sleep; its own pipes are 0 and 1, /dev/null is 2.
    std::string proc = "/proc/" + std::to_string(b->pid);
    // Until exec the child still bears this program's name and may hold descriptors that exec will
    // close.
    for (int i = 0; i < 10000 && read_text(proc + "/comm") != "sleep\n"; i++)
        plat_sleep_ms(1);
    std::string fd_dir = proc + "/fd";
    int seen = 0;
    for (int fd = 0; fd < 1024; fd++) {
        char link[256];
        // readlink adds no zero, so one byte is kept free for it.
        ssize_t n = readlink((fd_dir + "/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        // No descriptor is open under this number.
        if (n <= 0)
            continue;
        link[n] = 0;
        seen++;
        EXPECT_NE(link, mine[0]) << "fd " << fd;
        EXPECT_NE(link, mine[1]) << "fd " << fd;
    }
    // Guards against passing without having looked at anything: 0, 1 and 2 at least must have been
    // seen.
    EXPECT_GE(seen, 3);
    plat_child_stop(b);
    plat_child_stop(a);
}

// --- the program itself -----------------------------------------------------------------------

static const char SELF_MODE[] = "ZYQ_TEST_RUN_SELF";

// gtest skips DISABLED_ tests unless told otherwise, and the filter keeps the new process to the
// one named.
static ChildResult run_disabled_case(const std::string &name)
{
    return run_program(
        {test_program_path(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + name});
}

// Status 0 is not enough: gtest also ends with 0 when a filter matches no test. The "1 test" line
// shows that one really ran.
static bool passed_one(const ChildResult &r)
{
    return r.exited && r.status == 0 && r.out.find("[  PASSED  ] 1 test") != std::string::npos;
}

// Uses write directly, so no text waits in a stdio buffer to be lost when the process calls _exit
// or is replaced.
static void say(const std::string &text, int fd = 1)
{
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
}

// Run by the case below, so that the command line it repeats is known.
// --- an unprivileged copy ----------------------------------------------------------------------

// 0 when the copy runs without root and cannot write a read-only file of its folder.
static int readonly_holds(void *path)
{
    // Root may write a file despite its mode, which would make the check below pointless. 3 and 4
    // tell the two failures apart.
    if (geteuid() == 0)
        return 3;
    FILE *f = fopen((const char *)path, "w");
    if (f)
        fclose(f);
    return f ? 4 : 0;
}

static int answer(void *arg)
{
    return *(int *)arg;
}

static int sleep_long(void *)
{
    plat_sleep_ms(30000);
    return 0;
}

TEST(PlatRunUnprivileged, RunsWithoutRootAndReturnsTheAnswer)
{
    TempDir dir;
    std::string path = dir / "locked";
    write_text(path, "x");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(plat_run_unprivileged(readonly_holds, (void *)path.c_str(), 10000), 0)
        << "a read-only file stays unwritable in the copy, also when the tests run as root";
    int value = 42;
    EXPECT_EQ(plat_run_unprivileged(answer, &value, 10000), 42);
    // 0x1FF is 511; its low 8 bits are 255.
    value = 0x1FF;
    EXPECT_EQ(plat_run_unprivileged(answer, &value, 10000), 0xFF) << "an exit status is 8 bits";
}

TEST(PlatRunUnprivileged, KillsTheCopyPastItsTimeLimit)
{
    uint64_t start = plat_now_ns();
    EXPECT_EQ(plat_run_unprivileged(sleep_long, NULL, 200), 128 + SIGKILL);
    // The copy would sleep for 30 s, so ending within 10 s means that it was killed.
    EXPECT_LT(plat_now_ns() - start, 10000000000ull);
}

// Plays both sides. Without the variable it calls plat_run_self, which repeats this process's
// command line; the new process arrives at the same test, finds the variable set and takes the
// branch that ends in _exit.
TEST(PlatRunSelf, DISABLED_Inner)
{
    if (const char *mode = getenv(SELF_MODE)) {
        if (!strcmp(mode, "sleep"))
            plat_sleep_ms(30000);
        say("child-err\n", 2);
        // Far more than the 1000-byte buffer holds; the child must still be able to finish and
        // report its 7.
        say("child " + std::string(mode) + "\n" + std::string(100000, 'x'));
        _exit(7);
    }
    char out[1000];
    EXPECT_EQ(plat_run_self(SELF_MODE, "print", out, sizeof out, 0), 7);
    EXPECT_EQ(strlen(out), sizeof out - 1) << "the first cap - 1 bytes, zero-terminated";
    // Searched for rather than compared, since gtest's own lines may come first.
    EXPECT_NE(strstr(out, "child-err\nchild print\nxxx"), nullptr) << out;
    EXPECT_EQ(getenv(SELF_MODE), nullptr) << "our own environment is left alone";

    EXPECT_EQ(plat_run_self(SELF_MODE, "sleep", out, sizeof out, 300), 128 + SIGKILL);
}

TEST(PlatRunSelf, RunsTheOwnCommandLineWithTheVariable)
{
    ChildResult r = run_disabled_case("PlatRunSelf.DISABLED_Inner");
    EXPECT_TRUE(passed_one(r)) << r.out << r.err;
}

TEST(PlatRestart, DISABLED_Inner)
{
    // The replaced process starts the test from the top; this branch lets it pass instead of
    // restarting again.
    if (getenv("ZYQ_TEST_RESTARTED")) {
        say("restarted as " + std::to_string(getpid()) + "\n");
        return;
    }
    say("first run as " + std::to_string(getpid()) + "\n");
    plat_restart("ZYQ_TEST_RESTARTED", "1");
    ADD_FAILURE() << "plat_restart returned";
}

TEST(PlatRestart, ReplacesTheProcessWithTheVariableSet)
{
    ChildResult r = run_disabled_case("PlatRestart.DISABLED_Inner");
    EXPECT_TRUE(passed_one(r)) << r.out << r.err;
    size_t first = r.out.find("first run as "), again = r.out.find("restarted as ");
    ASSERT_TRUE(first != std::string::npos && again != std::string::npos) << r.out;
    // "first run as " and "restarted as " are both 13 characters long, so atoi starts at the
    // number. Equal ids show an exec in place rather than a new child.
    EXPECT_EQ(atoi(r.out.c_str() + first + 13), atoi(r.out.c_str() + again + 13))
        << "the same process, replaced";
}

TEST(PlatReexec, DISABLED_Inner)
{
    if (getenv("ZYQ_TEST_REEXEC")) {
        say("re-executed\n");
        return;
    }
    // Set beforehand because plat_reexec takes no variable; the second run finds it and prints the
    // line that the outer test looks for.
    setenv("ZYQ_TEST_REEXEC", "1", 1);
    plat_reexec();
}

TEST(PlatReexec, RunsTheProgramAgainWithItsArguments)
{
    ChildResult r = run_disabled_case("PlatReexec.DISABLED_Inner");
    EXPECT_TRUE(passed_one(r)) << r.out << r.err;
    EXPECT_NE(r.out.find("re-executed\n"), std::string::npos);
}

// --- folders ----------------------------------------------------------------------------------

TEST(PlatOpenFolderThreads, StartsXdgOpenOnExistingFoldersOnly)
{
    EXPECT_EQ(plat_folder_can_open(), 1);
    TempDir bin, empty, target;
    std::string marker = target / "opened";
    write_text(bin / "xdg-open", "#!/bin/sh\necho \"$1\" > " + marker + "\n");
    ASSERT_EQ(chmod((bin / "xdg-open").c_str(), 0755), 0);
    write_text(target / "file", "");
    // Runs in a child because it changes PATH. The exit codes 2 to 5 tell which step failed.
    ChildResult r = run_in_child([&] {
        setenv("PATH", empty.path().c_str(), 1);
        if (plat_open_folder(target.path().c_str()) != 0)
            _exit(2);
        setenv("PATH", bin.path().c_str(), 1);
        if (plat_open_folder((target / "file").c_str()) != 0 ||
            plat_open_folder((target / "missing").c_str()) != 0)
            _exit(3);
        if (plat_open_folder(target.path().c_str()) != 1)
            _exit(4);
        // The opener runs on its own after the call has returned, so its marker file has to be
        // waited for.
        _exit(wait_for_line(marker).empty() ? 5 : 0);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(marker), target.path() + "\n");
}
