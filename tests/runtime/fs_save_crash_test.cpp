// Save data against real failures: a process killed (SIGKILL) at random moments while it
// commits a save of several files, again and again, each time followed by a fresh process whose
// recovery must find the old or the new save whole and never one older than the last commit that
// was reported done; and writes that fail because the disk is full, whether the write ends the
// process or the commit fails and the save stays changed until a commit lands.
#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <linux/magic.h>
#include <poll.h>
#include <random>
#include <regex>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs_host.h"
#include "runtime/fs_internal.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/fs_guest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace fsys = std::filesystem;

// The kills are real processes ended at random moments of a commit: all of them in the plain
// build, a sample under the sanitizers, whose processes run several times slower. On a disk,
// where every commit waits for its flushes, fewer kills keep the run short.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static const int KILLS = 100;
static const int DISK_KILLS = 40;
#else
static const int KILLS = 1000;
static const int DISK_KILLS = 150;
#endif
// A kill lands at a random moment from the end of a run's first commit to 1.2 times the time a
// generation takes (its writes, its commit and the report), as measured on the same folder first:
// over the whole of the next commit, its flushes included, and a little after it.
static const double KILL_SPAN = 1.2;
static const int MEASURED_COMMITS = 10;

// --- the save of several files -------------------------------------------------------------------

// Each file is rewritten every period-th generation (and at the first); "odd.sav" exists only in
// even generations, so a generation also deletes and makes files.
static const struct {
    const char *path;
    size_t size;
    int period;
} save_files[] = {
    {"save:/a.sav", 4096, 1},     {"save:/b.sav", 65536, 1},  {"save:/deep/c.sav", 16384, 1},
    {"save:/big.sav", 262144, 4}, {"save:/odd.sav", 2048, 0},
};

// The bytes a file holds at generation gen, or "" when it does not exist then.
static std::string content(size_t file, int gen)
{
    const auto &f = save_files[file];
    if (gen <= 0 || (f.period == 0 && gen % 2))
        return "";
    int last = f.period <= 1 ? gen : gen < f.period ? 1 : gen - gen % f.period;
    std::string s(f.size, (char)((last * 7 + (int)file) % 251));
    std::string head = "gen " + std::to_string(last) + " of " + f.path;
    s.replace(0, head.size(), head);
    return s;
}

static bool write_generation(FsGuest &g, int gen)
{
    g.result(fs_sym::CREATE_DIRECTORY, {g.text("save:/deep")});
    for (size_t i = 0; i < std::size(save_files); i++) {
        std::string want = content(i, gen);
        if (want.empty()) {
            uint32_t r = g.result(fs_sym::DELETE_FILE, {g.text(save_files[i].path)});
            if (r != FS_R_OK && r != FS_R_NOT_FOUND)
                return false;
        } else if (want != content(i, gen - 1) && g.put(save_files[i].path, want) != FS_R_OK) {
            return false;
        }
    }
    return true;
}

// The generation the save mount shows, -1 when its files belong to different generations.
static int generation_found(FsGuest &g)
{
    std::string a = g.get(save_files[0].path);
    int gen = 0;
    if (a.rfind("gen ", 0) == 0)
        gen = atoi(a.c_str() + 4);
    for (size_t i = 0; i < std::size(save_files); i++) {
        std::string want = content(i, gen), got = g.get(save_files[i].path);
        if (want.empty() ? got != "<0x202>" : got != want)
            return -1;
    }
    return gen;
}

// --- one run of the program, killed at a random moment -------------------------------------------

// The run: recovery, a line "found G" with the generation it found, then generation after
// generation written and committed, each reported as "committed G at T" (T the monotonic clock in
// ns) once the commit has ended.
[[noreturn]] static void committing_run(const std::string &root, int report)
{
    std::string log = root + "/run.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    fs_guest_folders(root);
    FsGuest g;
    int found = g.mount_save() == FS_R_OK ? generation_found(g) : -2;
    dprintf(report, "found %d\n", found);
    for (int gen = found + 1; found >= 0; gen++) {
        if (!write_generation(g, gen) || g.result(fs_sym::COMMIT, {g.text("save")}) != FS_R_OK ||
            !fs_save_flush())
            break;
        dprintf(report, "committed %d at %llu\n", gen, (unsigned long long)plat_now_ns());
    }
    dprintf(report, "stopped\n");
    _exit(0);
}

typedef struct RunEnd {
    int found = -3;     // what its recovery found
    int committed = -1; // the last generation it reported committed, -1 for none
    bool killed = false;
    std::string lines;
} RunEnd;

// Reads the report pipe into *text until it holds what n times and ends a line, or it closes.
static bool read_until(int fd, std::string *text, const std::string &what, size_t n = 1)
{
    for (;;) {
        size_t seen = 0;
        for (size_t at = text->find(what); at != std::string::npos && seen < n;
             at = text->find(what, at + 1))
            seen++;
        if (seen == n && text->back() == '\n')
            return true;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        text->append(buf, (size_t)n);
    }
}

// Runs the program until its first commit has ended, then waits delay_us and kills it. With
// measure, waits instead for that many more commits and returns the median time between them in
// *measured_us.
static RunEnd run_and_kill(const std::string &root, int delay_us, int measure = 0,
                           double *measured_us = nullptr)
{
    RunEnd end;
    int p[2];
    if (pipe(p) != 0)
        return end;
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        committing_run(root, p[1]);
    }
    close(p[1]);
    if (read_until(p[0], &end.lines, "\ncommitted ", (size_t)measure + 1) && measure) {
        std::vector<double> gaps;
        unsigned long long last = 0, at = 0;
        for (size_t i = end.lines.find(" at "); i != std::string::npos;
             i = end.lines.find(" at ", i + 1), last = at) {
            at = strtoull(end.lines.c_str() + i + 4, nullptr, 10);
            if (last)
                gaps.push_back((double)(at - last) / 1000.0);
        }
        std::sort(gaps.begin(), gaps.end());
        *measured_us = gaps.empty() ? 0 : gaps[gaps.size() / 2];
    }
    usleep((useconds_t)delay_us);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    read_until(p[0], &end.lines, "\nstopped\n");
    close(p[0]);
    sscanf(end.lines.c_str(), "found %d", &end.found);
    for (size_t at = end.lines.find("committed "); at != std::string::npos;
         at = end.lines.find("committed ", at + 1))
        end.committed = atoi(end.lines.c_str() + at + 10);
    return end;
}

// Kills runs on root's folder, each at a random moment of a commit, and checks what the next
// run finds.
static void kill_commits(const std::string &root, int kills)
{
    double generation_us = 0;
    RunEnd first = run_and_kill(root, 0, MEASURED_COMMITS, &generation_us);
    ASSERT_GT(generation_us, 0) << first.lines << read_text(root + "/run.log");
    testing::Test::RecordProperty("generation_us", (int)generation_us);
    fprintf(stderr, "a generation takes %.0f us on %s; kills spread over %.0f us\n", generation_us,
            root.c_str(), generation_us * KILL_SPAN);
    std::mt19937 random(44);
    std::uniform_int_distribution<int> delay(0, (int)(generation_us * KILL_SPAN));
    int done = first.committed; // the generation last reported committed
    int old_seen = 0, new_seen = 0;
    for (int kill_no = 0; kill_no < kills; kill_no++) {
        RunEnd end = run_and_kill(root, delay(random));
        SCOPED_TRACE("kill " + std::to_string(kill_no) + ": " + end.lines +
                     read_text(root + "/run.log"));
        ASSERT_TRUE(end.killed) << "the run ended before it was killed";
        ASSERT_GE(end.found, 0) << "the save's files belong to different generations";
        ASSERT_TRUE(end.found == done || end.found == done + 1)
            << "found generation " << end.found << " after " << done << " was committed";
        old_seen += end.found == done;
        new_seen += end.found == done + 1;
        done = end.committed >= 0 ? end.committed : end.found;
    }
    EXPECT_GE(done, kills) << "every run commits once before it is killed";
    // Both ends of an interrupted commit happen: killed before the swap, and after it but
    // before the run could say so.
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
    testing::Test::RecordProperty("generations", done);
}

TEST(FsSaveKillThreads, ACommitKilledAtAnyMomentLeavesTheOldOrTheNewSaveWhole)
{
    TempDir root;
    kill_commits(root.path(), KILLS);
}

// The same on a disk, where flushes take time and a kill can land in the middle of them: a
// folder of the build tree, else of /var/tmp, whichever is no tmpfs (the temporary folder of the
// test runs is one).
TEST(FsSaveKillThreads, OnADiskACommitKilledAtAnyMomentLeavesTheOldOrTheNewSaveWhole)
{
    std::string base;
    for (std::string dir : {test_build_dir() + "/test-tmp", std::string("/var/tmp")}) {
        struct statfs fs;
        fsys::create_directories(dir);
        if (statfs(dir.c_str(), &fs) == 0 && fs.f_type != TMPFS_MAGIC) {
            base = dir;
            break;
        }
    }
    ASSERT_NE(base, "") << "neither the build tree nor /var/tmp lies on a disk";
    std::string templ = base + "/zyq-kill.XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << templ;
    kill_commits(templ, DISK_KILLS);
    std::error_code ec;
    fsys::remove_all(templ, ec);
}

// --- a full disk ---------------------------------------------------------------------------------

// Makes writes fail on demand below a folder: a small tmpfs mounted there in a mount namespace of
// this process (as root, or in a user namespace), or, where no file system can be mounted, a file
// size limit of 0 for this process and its children. Metadata changes (folders, renames, links)
// keep working in both, as they do on a full disk.
class FullDisk
{
  public:
    explicit FullDisk(const std::string &dir) : dir_(dir)
    {
        signal(SIGXFSZ, SIG_IGN);
        bool spaced =
            unshare(CLONE_NEWNS) == 0 || (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && map_root());
        tmpfs_ = spaced && mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") == 0;
        if (!tmpfs_)
            fprintf(stderr,
                    "full disk: no tmpfs can be mounted (%s); a file size limit stands in\n",
                    strerror(errno));
    }

    void fill()
    {
        if (!tmpfs_) {
            struct rlimit none = {0, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &none);
            return;
        }
        int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string chunk(65536, 'f');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        char byte = 'f';
        while (write(fd, &byte, 1) > 0) {
        }
        close(fd);
    }

    void free_space()
    {
        struct rlimit all = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &all);
        unlink((dir_ + "/filler").c_str());
    }

  private:
    // In a new user namespace this process is root only once its ids are mapped.
    static bool map_root()
    {
        std::string uid = "0 " + std::to_string(getuid()) + " 1\n";
        std::string gid = "0 " + std::to_string(getgid()) + " 1\n";
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", uid);
        write_text("/proc/self/gid_map", gid);
        return true;
    }

    std::string dir_;
    bool tmpfs_ = false;
};

TEST(FsSaveFullDiskThreads, AWriteThatFailsEndsTheProcessAndTheCommittedSaveStays)
{
    TempDir root;
    fsys::create_directories(root / "profile");
    ChildResult r = run_in_child([&] {
        FullDisk disk(root / "profile");
        ChildResult run = run_in_child([&] {
            fs_guest_folders(root.path());
            FsGuest g;
            ASSERT_EQ(g.mount_save(), FS_R_OK);
            ASSERT_EQ(g.put("save:/a.sav", std::string(100000, 'a')), FS_R_OK);
            ASSERT_EQ(g.commit(), FS_R_OK);
            uint64_t h = 0;
            ASSERT_EQ(g.open("save:/a.sav", 6, &h), FS_R_OK);
            disk.fill();
            g.write(h, 0, std::string(200000, 'b'));
            ADD_FAILURE() << "the write went through";
            exit_with_test_result();
        });
        EXPECT_EQ(run.status, 70) << run.out << run.err;
        EXPECT_NE(run.err.find("FATAL: fs: host save write failure\n"), std::string::npos)
            << run.err;
        // The line before says which file and why: a full file system, or the size limit that
        // stands in for one.
        EXPECT_TRUE(std::regex_search(
            run.err, std::regex("\\[host\\] fs: writing [0-9]+ bytes at [0-9]+ of " +
                                root / "profile/save-tx/work/a.sav" +
                                ": (No space left on device|File too large)\n.*FATAL: fs: host "
                                "save write failure\n")))
            << run.err;
        disk.free_space();
        ChildResult next = run_in_child([&] {
            fs_guest_folders(root.path());
            FsGuest g;
            ASSERT_EQ(g.mount_save(), FS_R_OK);
            EXPECT_EQ(g.get("save:/a.sav"), std::string(100000, 'a'));
            exit_with_test_result();
        });
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_NE(next.err.find("host save recovery: deleted the last run's working copy"),
                  std::string::npos)
            << next.err;
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(FsSaveFullDiskThreads, ACommitThatCannotWriteKeepsTheSaveChangedUntilOneLands)
{
    TempDir root;
    fsys::create_directories(root / "profile");
    ChildResult r = run_in_child([&] {
        FullDisk disk(root / "profile");
        fs_guest_folders(root.path());
        FsGuest g;
        ASSERT_EQ(g.mount_save(), FS_R_OK);
        ASSERT_EQ(g.put("save:/a.sav", std::string(300000, '1')), FS_R_OK);
        ASSERT_EQ(g.put("save:/b.sav", std::string(300000, '1')), FS_R_OK);
        ASSERT_EQ(g.commit(), FS_R_OK);
        ASSERT_EQ(g.put("save:/a.sav", std::string(300000, '2')), FS_R_OK);
        ASSERT_EQ(g.put("save:/b.sav", std::string(300000, '2')), FS_R_OK);
        disk.fill();
        EXPECT_EQ(g.result(fs_sym::COMMIT, {g.text("save")}), FS_R_OK);
        EXPECT_EQ(fs_save_flush(), 0) << "the disk is still full";
        const std::string save = save_root_path();
        EXPECT_EQ(read_text(save + "/a.sav"), std::string(300000, '1'));
        EXPECT_EQ(read_text(save + "/b.sav"), std::string(300000, '1'));
        EXPECT_FALSE(fsys::exists(root / "profile/save-tx/new"));
        disk.free_space();
        EXPECT_EQ(fs_save_flush(), 1) << "tried again with room on the disk";
        EXPECT_EQ(read_text(save + "/a.sav"), std::string(300000, '2'));
        EXPECT_EQ(read_text(save + "/b.sav"), std::string(300000, '2'));
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("fs: save commit: copying the working copy failed; committed save "
                         "unchanged"),
              std::string::npos)
        << r.err;
}
