// One process at a time on a profile: a second process that starts the storage of a profile in
// use refuses, names the profile and the process that holds it, and changes nothing, even while
// the first one commits in a loop; the lock goes with the process that held it, however it ended.
// Every process here is a real one, forked from the test program.
#include <filesystem>
#include <map>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/fs_host.h"
#include "runtime/fs_internal.h"
#include "tests/support/child.h"
#include "tests/support/fs_guest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fsys = std::filesystem;

// A run of the program that goes on beside the test: it reports lines on a pipe and ends when
// the test closes the other pipe (or kills it).
class Background
{
  public:
    typedef std::function<void(FsGuest &, int report, int stop)> Body;

    Background(const std::string &root, const Body &body)
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            ADD_FAILURE() << "no pipes";
        fflush(NULL);
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            fs_guest_folders(root);
            FsGuest g;
            body(g, up[1], down[0]);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        }
        close(up[1]);
        close(down[0]);
        report_ = up[0];
        stop_ = down[1];
    }

    ~Background()
    {
        if (pid_ > 0)
            end(SIGKILL);
    }

    // Reads the report until a line that begins with what; the line, or "" when the run ended.
    std::string line_with(const std::string &what)
    {
        for (;;) {
            for (size_t at = 0, end; (end = text_.find('\n', at)) != std::string::npos;
                 at = end + 1) {
                if (text_.compare(at, what.size(), what) == 0) {
                    std::string line = text_.substr(at, end - at);
                    text_.erase(0, end + 1);
                    return line;
                }
            }
            struct pollfd p = {report_, POLLIN, 0};
            char buf[4096];
            ssize_t n = poll(&p, 1, 60000) > 0 ? read(report_, buf, sizeof buf) : -1;
            if (n <= 0)
                return "";
            text_.append(buf, (size_t)n);
        }
    }

    // Ends the run: with 0 by closing its stop pipe (it finishes what it does), else by the
    // signal. The wait status.
    int end(int sig = 0)
    {
        if (sig)
            kill(pid_, sig);
        close(stop_);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(report_);
        pid_ = -1;
        return status;
    }

    int pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int report_ = -1, stop_ = -1;
    std::string text_;
};

// 1 once the test has closed the stop pipe.
static bool stop_asked(int stop)
{
    struct pollfd p = {stop, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Every entry below dir with what it holds (a file's bytes, a link's target), as a map.
static std::map<std::string, std::string> tree_of(const std::string &dir)
{
    std::map<std::string, std::string> tree;
    for (auto &e : fsys::recursive_directory_iterator(dir)) {
        std::string rel = fsys::relative(e.path(), dir);
        tree[rel] = e.is_symlink()     ? "-> " + fsys::read_symlink(e.path()).string()
                    : e.is_directory() ? "/"
                                       : read_text(e.path());
    }
    return tree;
}

// A process that mounts the save as a second run of the program would.
static ChildResult second_run(const TempDir &root)
{
    return run_in_child([&] {
        fs_guest_folders(root.path());
        FsGuest g;
        g.mount_save();
        exit_with_test_result();
    });
}

static std::string refusal(const TempDir &root, int pid)
{
    return "FATAL: fs: the profile " + root / "profile" + " is in use by process " +
           std::to_string(pid) + "; it was not changed\n";
}

TEST(FsProfileLockThreads, ASecondProcessRefusesAndChangesNothing)
{
    TempDir root;
    Background first(root.path(), [](FsGuest &g, int report, int stop) {
        EXPECT_EQ(g.mount_save(), FS_R_OK);
        EXPECT_EQ(g.put("save:/kept.sav", "committed"), FS_R_OK);
        EXPECT_EQ(g.commit(), FS_R_OK);
        EXPECT_EQ(g.put("save:/kept.sav", "in the working copy"), FS_R_OK);
        dprintf(report, "ready\n");
        char byte;
        while (read(stop, &byte, 1) > 0) {
        }
        EXPECT_EQ(g.get("save:/kept.sav"), "in the working copy") << "the second run took it";
        EXPECT_EQ(g.commit(), FS_R_OK);
    });
    ASSERT_EQ(first.line_with("ready"), "ready");
    std::map<std::string, std::string> before = tree_of(root / "profile");
    ChildResult second = second_run(root);
    EXPECT_EQ(second.status, 70) << second.err;
    EXPECT_TRUE(has(second.err, refusal(root, first.pid()))) << second.err;
    EXPECT_EQ(tree_of(root / "profile"), before) << "the refused run changed the profile";
    EXPECT_EQ(first.end(), 0) << "the first run went on undisturbed";

    ChildResult third = run_in_child([&] {
        fs_guest_folders(root.path());
        FsGuest g;
        EXPECT_EQ(g.mount_save(), FS_R_OK);
        EXPECT_EQ(g.get("save:/kept.sav"), "in the working copy");
        exit_with_test_result();
    });
    EXPECT_EQ(third.status, 0) << "the lock went with the process that ended" << third.out
                               << third.err;
}

// What the issue saw go wrong: a run that commits generation after generation while other runs
// start on its profile. Each one is refused, the committing run never fails, and after it was
// killed the committed save is one whole generation, no older than the last it reported.
TEST(FsProfileLockThreads, RunsStartedBesideACommittingRunNeverMixItsSave)
{
    static const char *const files[] = {"save:/a.sav", "save:/b.sav", "save:/deep/c.sav"};
    auto content = [](int gen, int file) {
        return std::string((size_t)(4096 << file), (char)('a' + gen % 26)) + std::to_string(gen);
    };
    TempDir root;
    Background committer(root.path(), [&](FsGuest &g, int report, int stop) {
        ASSERT_EQ(g.mount_save(), FS_R_OK);
        ASSERT_EQ(g.result(fs_sym::CREATE_DIRECTORY, {g.text("save:/deep")}), FS_R_OK);
        for (int gen = 1; !stop_asked(stop); gen++) {
            for (int f = 0; f < 3; f++)
                ASSERT_EQ(g.put(files[f], content(gen, f)), FS_R_OK) << gen;
            ASSERT_EQ(g.commit(), FS_R_OK);
            ASSERT_TRUE(fs_save_flush());
            dprintf(report, "committed %d\n", gen);
        }
    });
    ASSERT_NE(committer.line_with("committed "), "");
    for (int round = 0; round < 10; round++) {
        ChildResult other = second_run(root);
        EXPECT_EQ(other.status, 70) << round << other.err;
        EXPECT_TRUE(has(other.err, refusal(root, committer.pid()))) << other.err;
    }
    std::string last = committer.line_with("committed ");
    ASSERT_NE(last, "") << "the committing run failed";
    int done = atoi(last.c_str() + 10);
    int status = committer.end(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the committing run failed: " << status;

    ChildResult after = run_in_child([&] {
        fs_guest_folders(root.path());
        FsGuest g;
        ASSERT_EQ(g.mount_save(), FS_R_OK);
        std::string a = g.get(files[0]);
        int gen = atoi(a.c_str() + 4096);
        EXPECT_GE(gen, done);
        for (int f = 0; f < 3; f++)
            EXPECT_EQ(g.get(files[f]), content(gen, f)) << files[f];
        exit_with_test_result();
    });
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    std::map<std::string, std::string> save;
    for (auto &e : fsys::directory_iterator(root / "profile/save"))
        for (auto &f : fsys::recursive_directory_iterator(e.path()))
            save[fsys::relative(f.path(), e.path())] = "";
    EXPECT_EQ(save.size(), 4u) << "three files and one folder, nothing else";
}
