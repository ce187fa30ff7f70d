// Save data as transactions, through the overrides: the working copy and what a commit makes of
// it, hard links of unchanged files, backups, recovery from every state a crash can leave, a
// crash injected at every step, commits that fail and are tried again, and commits and writes
// from several threads at once.
//
// Every case runs in a child with a profile of its own; a "restart" is a new child on the same
// profile, as a new process would find it. Commits run on their own thread, so the suites of
// cases that commit are named for threads, for the ThreadSanitizer runs.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs_host.h"
#include "runtime/fs_internal.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/fs_guest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace fsys = std::filesystem;

// A profile whose local user is fixed, so that a test knows the save folders before a run.
class SaveProfile
{
  public:
    SaveProfile()
    {
        fsys::create_directories(root / "profile");
        write_text(root / "profile/account.uid", std::string("\x11\x22\x33\x44\x55\x66\x77\x08"
                                                             "\x99\xaa\xbb\xcc\xdd\xee\xff\x01",
                                                             16));
    }
    std::string path(const std::string &rel) const { return root / ("profile/" + rel); }
    std::string save() const { return path("save/01ffeeddccbbaa990877665544332211"); }
    std::string committed(const std::string &file) const { return save() + "/" + file; }
    std::string work() const { return path("save-tx/work"); }
    std::string tx(const char *which) const { return path(std::string("save-tx/") + which); }

    // Runs body in a child ("a run of the program") with this profile and the save mounted.
    ChildResult run(const std::function<void(FsGuest &)> &body, bool mount = true) const
    {
        return run_in_child([&] {
            fs_guest_folders(root.path());
            FsGuest g;
            if (mount) {
                EXPECT_EQ(g.mount_save(), FS_R_OK);
            }
            body(g);
            exit_with_test_result();
        });
    }

    TempDir root;
};

#define EXPECT_RUN(r) EXPECT_EQ((r).status, 0) << (r).out << (r).err

// Commits under a writer that never stops: fewer under the sanitizers, whose copies are slow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static const int COMMITS_UNDER_WRITES = 8;
#else
static const int COMMITS_UNDER_WRITES = 24;
#endif

TEST(FsSaveThreads, UncommittedChangesAreSeenByTheGameOnlyUntilUnmountOrRestart)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        EXPECT_EQ(g.put("save:/a.sav", "one"), FS_R_OK);
        EXPECT_EQ(g.get("save:/a.sav"), "one");
        EXPECT_FALSE(fsys::exists(p.committed("a.sav")));
        g.call(fs_sym::UNMOUNT, {g.text("save")});
        EXPECT_EQ(g.mount_save(), FS_R_OK);
        EXPECT_EQ(g.get("save:/a.sav"), "<0x202>");
        EXPECT_EQ(g.put("save:/b.sav", "two"), FS_R_OK);
        EXPECT_EQ(g.put("save:/c.sav", "kept"), FS_R_OK);
        EXPECT_EQ(g.commit(), FS_R_OK);
        EXPECT_EQ(g.put("save:/b.sav", "not kept"), FS_R_OK);
    });
    EXPECT_RUN(r);
    EXPECT_TRUE(has(r.err, "[host] fs: save unmounted without Commit; changes discarded\n"))
        << r.err;
    r = p.run([&](FsGuest &g) {
        EXPECT_EQ(g.get("save:/b.sav"), "two");
        EXPECT_EQ(g.get("save:/c.sav"), "kept");
    });
    EXPECT_RUN(r);
    EXPECT_TRUE(has(r.err, "[host] host save recovery: deleted the last run's working copy "
                           "(changes after its last Commit)\n"))
        << r.err;
}

TEST(FsSaveThreads, UnchangedFilesAreLinkedToTheSaveBefore)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        EXPECT_EQ(g.put("save:/same.sav", std::string(3 << 20, 's')), FS_R_OK);
        EXPECT_EQ(g.put("save:/dir/../x", "bad"), FS_R_BAD_PATH);
        EXPECT_EQ(g.result(fs_sym::CREATE_DIRECTORY, {g.text("save:/dir")}), FS_R_OK);
        EXPECT_EQ(g.put("save:/dir/changed.sav", "1"), FS_R_OK);
        EXPECT_EQ(g.commit(), FS_R_OK);
        EXPECT_EQ(plat_fs_links(p.committed("same.sav").c_str()), 1u);
        EXPECT_EQ(g.put("save:/dir/changed.sav", "2"), FS_R_OK);
        EXPECT_EQ(g.commit(), FS_R_OK);
        EXPECT_GT(plat_fs_links(p.committed("same.sav").c_str()), 1u);
        EXPECT_EQ(plat_fs_links(p.committed("dir/changed.sav").c_str()), 1u);
        EXPECT_EQ(read_text(p.committed("dir/changed.sav")), "2");
    });
    EXPECT_RUN(r);
    EXPECT_TRUE(has(r.err, "[host] fs commit save: 2 files, 1 changed (0.0 MiB written), 1 "
                           "unchanged linked, in "))
        << r.err;
}

// A commit links what no change touched since the last one without comparing it; a folder that
// took another's place is touched as a whole, though the files in it kept their own status.
TEST(FsSaveThreads, AFolderMovedOverAnotherIsCommittedAsItsFilesNowAre)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        for (const char *dir : {"save:/a", "save:/b"})
            ASSERT_EQ(g.result(fs_sym::CREATE_DIRECTORY, {g.text(dir)}), FS_R_OK);
        ASSERT_EQ(g.put("save:/a/x.sav", "AAAA"), FS_R_OK);
        ASSERT_EQ(g.put("save:/b/x.sav", "BBBB"), FS_R_OK);
        ASSERT_EQ(g.commit(), FS_R_OK);
        plat_sleep_ms(300);
        ASSERT_EQ(g.put("save:/other.sav", "1"), FS_R_OK);
        ASSERT_EQ(g.commit(), FS_R_OK) << "the last time both files were the committed ones";
        ASSERT_EQ(g.result(fs_sym::DELETE_RECURSIVELY, {g.text("save:/b")}), FS_R_OK);
        ASSERT_EQ(g.result(fs_sym::RENAME_FILE, {g.text("save:/a"), g.text("save:/b")}), FS_R_OK);
        ASSERT_EQ(g.commit(), FS_R_OK);
        EXPECT_EQ(read_text(p.committed("b/x.sav")), "AAAA");
        EXPECT_FALSE(fsys::exists(p.committed("a")));
    });
    EXPECT_RUN(r);
    EXPECT_TRUE(has(r.err, "fs commit save: 2 files, 1 changed (0.0 MiB written), 1 unchanged "
                           "linked"))
        << r.err;
}

TEST(FsSaveThreads, TheThreeNewestReplacedSavesAreKept)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        for (int i = 1; i <= 6; i++) {
            EXPECT_EQ(g.put("save:/gen.sav", std::to_string(i)), FS_R_OK);
            EXPECT_EQ(g.commit(), FS_R_OK);
        }
    });
    EXPECT_RUN(r);
    std::vector<std::string> backups;
    for (auto &e : fsys::directory_iterator(p.path("save-backup")))
        backups.push_back(e.path().filename());
    std::sort(backups.begin(), backups.end());
    ASSERT_EQ(backups.size(), 3u);
    const std::regex name("[0-9]{8}-[0-9]{6}-[0-9]{3}(-[0-9]+)?");
    std::vector<std::string> kept;
    for (const std::string &b : backups) {
        EXPECT_TRUE(std::regex_match(b, name)) << b;
        kept.push_back(read_text(p.path("save-backup/" + b + "/gen.sav")));
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"3", "4", "5"})) << "the newest replaced ones";
    EXPECT_EQ(read_text(p.committed("gen.sav")), "6");
}

TEST(FsSaveThreads, AWriteRightAfterCommitWaitsAndAnUnmountKeepsTheCommit)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        EXPECT_EQ(g.put("save:/a.sav", std::string(8 << 20, 'G')), FS_R_OK);
        EXPECT_EQ(g.result(fs_sym::COMMIT, {g.text("save")}), FS_R_OK);
        EXPECT_EQ(g.put("save:/a.sav", "later"), FS_R_OK);
        EXPECT_EQ(read_text(p.committed("a.sav")), std::string(8 << 20, 'G'))
            << "the commit took the state at Commit";
        EXPECT_EQ(g.get("save:/a.sav"), "later");
        EXPECT_EQ(g.result(fs_sym::COMMIT, {g.text("save")}), FS_R_OK);
        g.call(fs_sym::UNMOUNT, {g.text("save")});
        EXPECT_EQ(read_text(p.committed("a.sav")), "later") << "the unmount waited for it";
        EXPECT_EQ(g.mount_save(), FS_R_OK);
        EXPECT_EQ(g.get("save:/a.sav"), "later");
        EXPECT_EQ(g.commit(), FS_R_OK);
        EXPECT_EQ(g.commit(), FS_R_OK);
        EXPECT_EQ(g.result(fs_sym::DELETE_FILE, {g.text("save:/a.sav")}), FS_R_OK);
        EXPECT_EQ(g.commit(), FS_R_OK);
        EXPECT_TRUE(fsys::is_empty(p.save())) << "deletions are committed too";
    });
    EXPECT_RUN(r);
    EXPECT_EQ(count_of(r.err, "fs commit save: nothing changed (logged once)"), 1u) << r.err;
}

TEST(FsSaveThreads, BusyWhileAWriterIsOpenOrChangesAreFresh)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        EXPECT_FALSE(fs_save_busy());
        uint64_t h = 0;
        ASSERT_EQ(g.result(fs_sym::CREATE_FILE, {g.text("save:/a"), 4}), FS_R_OK);
        ASSERT_EQ(g.commit(), FS_R_OK);
        EXPECT_FALSE(fs_save_busy());
        ASSERT_EQ(g.open("save:/a", 1, &h), FS_R_OK);
        EXPECT_FALSE(fs_save_busy()) << "a reader changes nothing";
        g.close(h);
        ASSERT_EQ(g.open("save:/a", 2, &h), FS_R_OK);
        EXPECT_TRUE(fs_save_busy());
        g.close(h);
        EXPECT_TRUE(fs_save_busy()) << "closed, not committed";
        EXPECT_EQ(g.commit(), FS_R_OK);
        EXPECT_FALSE(fs_save_busy());
    });
    EXPECT_RUN(r);
}

// --- recovery ------------------------------------------------------------------------------------

TEST(FsSaveRecoveryThreads, EveryStateACrashCanLeave)
{
    enum { SAVE = 1, NEW = 2, OLD = 4, WORK = 8 };
    const struct {
        int folders;
        const char *text;
        const char *committed; // the generation the game finds, "" for none
        int backups;
    } cases[] = {
        {0, "nothing to recover", "", 0},
        {SAVE, "nothing to recover", "save", 0},
        {NEW, "completed an interrupted commit", "new", 0},
        {NEW | OLD, "completed an interrupted commit", "new", 1},
        {OLD, "rolled back an interrupted commit", "old", 0},
        {SAVE | NEW, "rolled back an unfinished commit", "save", 0},
        {SAVE | NEW | OLD, "rolled back an unfinished commit", "save", 1},
        {SAVE | OLD, "moved the save an interrupted commit replaced to save-backup", "save", 1},
        {SAVE | WORK, "deleted the last run's working copy (changes after its last Commit)", "save",
         0},
        {NEW | WORK, "completed an interrupted commit", "new", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + std::string(" ") + std::to_string(c.folders));
        SaveProfile p;
        const std::pair<int, std::string> folders[] = {
            {SAVE, p.save()}, {NEW, p.tx("new")}, {OLD, p.tx("old")}, {WORK, p.work()}};
        for (const auto &[bit, dir] : folders) {
            if (!(c.folders & bit))
                continue;
            fsys::create_directories(dir + "/deep");
            const char *gen = bit == SAVE  ? "save"
                              : bit == NEW ? "new"
                              : bit == OLD ? "old"
                                           : "work";
            write_text(dir + "/gen.sav", gen);
            write_text(dir + "/deep/gen.sav", gen);
        }
        ChildResult r = p.run([&](FsGuest &g) {
            std::string want = c.committed[0] ? c.committed : "<0x202>";
            EXPECT_EQ(g.get("save:/gen.sav"), want);
            EXPECT_EQ(g.get("save:/deep/gen.sav"), want);
        });
        EXPECT_RUN(r);
        EXPECT_TRUE(has(r.err, std::string("[host] host save recovery: ") + c.text + "\n"))
            << r.err;
        EXPECT_FALSE(fsys::exists(p.tx("new")));
        EXPECT_FALSE(fsys::exists(p.tx("old")));
        size_t backups = 0;
        for (auto &e : fsys::directory_iterator(p.path("save-backup")))
            backups += e.is_directory();
        EXPECT_EQ(backups, (size_t)c.backups);
    }
}

// A crash at each point of a commit in turn, each followed by a new process: the game finds the
// whole old save or the whole new one.
TEST(FsSaveRecoveryThreads, ACrashAtEveryStepOfACommit)
{
    SaveProfile p;
    const char *files[] = {"save:/a.sav", "save:/b.sav", "save:/deep/c.sav"};
    ChildResult r = p.run([&](FsGuest &g) {
        g.result(fs_sym::CREATE_DIRECTORY, {g.text("save:/deep")});
        for (const char *f : files)
            EXPECT_EQ(g.put(f, "gen 1"), FS_R_OK);
        EXPECT_EQ(g.commit(), FS_R_OK);
    });
    EXPECT_RUN(r);
    // What the children report back: whether the crash point was reached, and which
    // generation the next run found.
    int *shared = (int *)mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int old_gen = 1, olds = 0, news = 0, step = 1;
    for (int gen = 2;; gen++, step++) {
        ASSERT_LT(step, 30) << "a commit has a handful of crash points";
        shared[0] = 0;
        r = p.run([&](FsGuest &g) {
            for (const char *f : files)
                EXPECT_EQ(g.put(f, "gen " + std::to_string(gen)), FS_R_OK);
            save_crash_inject(step);
            g.commit();
            shared[0] = save_crash_fired();
        });
        EXPECT_RUN(r);
        if (!shared[0])
            break;
        shared[1] = -1;
        r = p.run([&](FsGuest &g) {
            std::string seen[3];
            for (int i = 0; i < 3; i++)
                seen[i] = g.get(files[i]);
            EXPECT_EQ(seen[0], seen[1]);
            EXPECT_EQ(seen[0], seen[2]);
            for (int candidate : {old_gen, gen})
                if (seen[0] == "gen " + std::to_string(candidate))
                    shared[1] = candidate;
        });
        EXPECT_RUN(r);
        ASSERT_NE(shared[1], -1) << "step " << step << ": neither the old nor the new save";
        if (shared[1] == gen)
            news++, old_gen = gen;
        else
            olds++;
        EXPECT_FALSE(fsys::exists(p.tx("new"))) << "step " << step;
        EXPECT_FALSE(fsys::exists(p.tx("old"))) << "step " << step;
    }
    munmap(shared, 2 * sizeof(int));
    EXPECT_EQ(step - 1, 3 + 3) << "one point per file copied and three in the commit";
    EXPECT_GE(olds, 1);
    EXPECT_GE(news, 1);
}

// --- failed commits ------------------------------------------------------------------------------

// A pipe in the working copy cannot be copied: every commit fails until it is gone. Removing it
// on the host is no change the game made, so the failed commit may be tried again.
static void pipe_in(const SaveProfile &p)
{
    ASSERT_EQ(mkfifo((p.work() + "/pipe").c_str(), 0644), 0);
}

static void pipe_out(const SaveProfile &p)
{
    ASSERT_EQ(unlink((p.work() + "/pipe").c_str()), 0);
}

TEST(FsSaveFailureThreads, AFailedCommitStaysDirtyAndTheFlushTriesItAgain)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        EXPECT_EQ(g.put("save:/a.sav", "committed"), FS_R_OK);
        ASSERT_EQ(g.commit(), FS_R_OK);
        EXPECT_EQ(g.put("save:/a.sav", "wanted"), FS_R_OK);
        pipe_in(p);
        EXPECT_EQ(g.result(fs_sym::COMMIT, {g.text("save")}), FS_R_OK) << "the thread commits";
        EXPECT_EQ(fs_save_flush(), 0) << "tried again, failed again";
        EXPECT_EQ(read_text(p.committed("a.sav")), "committed");
        EXPECT_FALSE(fsys::exists(p.tx("new")));
        pipe_out(p);
        EXPECT_EQ(fs_save_flush(), 1);
        EXPECT_EQ(read_text(p.committed("a.sav")), "wanted");
        EXPECT_EQ(fs_save_flush(), 1) << "nothing left to do";
    });
    EXPECT_RUN(r);
    EXPECT_EQ(count_of(r.err, "[host] fs: save commit: copying the working copy failed; committed "
                              "save unchanged\n"),
              2u)
        << r.err;
    EXPECT_TRUE(has(r.err, "[host] fs: the save data the game committed last is not on disk "
                           "(copying the working copy failed; committed save unchanged); the "
                           "committed save is the one before\n"))
        << r.err;
}

TEST(FsSaveFailureThreads, TheNextCommitTriesAgainAndALaterChangeIsNotSlippedIn)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        EXPECT_EQ(g.put("save:/a.sav", "1"), FS_R_OK);
        EXPECT_EQ(g.put("save:/b.sav", "1"), FS_R_OK);
        ASSERT_EQ(g.commit(), FS_R_OK);
        pipe_in(p);
        EXPECT_EQ(g.put("save:/a.sav", "2"), FS_R_OK);
        EXPECT_EQ(g.put("save:/b.sav", "2"), FS_R_OK);
        EXPECT_EQ(g.result(fs_sym::COMMIT, {g.text("save")}), FS_R_OK);
        // The game goes on writing half of its next state when the commit has failed.
        EXPECT_EQ(g.put("save:/a.sav", "3"), FS_R_OK);
        pipe_out(p);
        EXPECT_EQ(fs_save_flush(), 0) << "what the game committed is gone: said, not mixed";
        EXPECT_EQ(read_text(p.committed("a.sav")), "1");
        EXPECT_EQ(read_text(p.committed("b.sav")), "1");
        EXPECT_EQ(g.put("save:/b.sav", "3"), FS_R_OK);
        EXPECT_EQ(g.commit(), FS_R_OK) << "the game's next Commit";
        EXPECT_EQ(read_text(p.committed("a.sav")), "3");
        EXPECT_EQ(read_text(p.committed("b.sav")), "3");
        EXPECT_EQ(fs_save_flush(), 1);
    });
    EXPECT_RUN(r);
    EXPECT_TRUE(has(r.err, "[host] fs: save commit: the failed commit is not tried again: the save "
                           "changed since without a Commit\n"))
        << r.err;
}

TEST(FsSaveFailureThreads, TheLastUnmountTriesAFailedCommitBeforeTheCopyGoes)
{
    for (bool cured : {true, false}) {
        SCOPED_TRACE(cured ? "the cause is gone" : "it fails again");
        SaveProfile p;
        ChildResult r = p.run([&](FsGuest &g) {
            EXPECT_EQ(g.put("save:/a.sav", "wanted"), FS_R_OK);
            pipe_in(p);
            EXPECT_EQ(g.result(fs_sym::COMMIT, {g.text("save")}), FS_R_OK);
            save_commit_wait();
            if (cured)
                pipe_out(p);
            g.call(fs_sym::UNMOUNT, {g.text("save")});
            EXPECT_EQ(read_text(p.committed("a.sav")), cured ? "wanted" : "");
            EXPECT_FALSE(fsys::exists(p.work()));
            EXPECT_EQ(fs_save_flush(), 1) << "nothing is left to try at exit";
        });
        EXPECT_RUN(r);
        EXPECT_EQ(has(r.err, "[host] fs: the save data the game committed last is not on disk "
                             "(copying the working copy failed; committed save unchanged); it is "
                             "dropped with the working copy, and the committed save is the one "
                             "before\n"),
                  !cured)
            << r.err;
    }
}

// --- several threads -----------------------------------------------------------------------------

// One thread rewrites a large file in one write after another while another commits: every
// committed copy holds one write whole, never the bytes of two.
TEST(FsSaveThreads, ACommittedFileIsNeverAHalfMadeWrite)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        const size_t size = 8 << 20;
        ASSERT_EQ(g.result(fs_sym::CREATE_FILE, {g.text("save:/big.sav"), size}), FS_R_OK);
        ASSERT_EQ(g.commit(), FS_R_OK);
        std::atomic<bool> done{false};
        uint64_t bufs[2] = {g.alloc(size), g.alloc(size)};
        memset(g.at<char>(bufs[0]), 'a', size);
        memset(g.at<char>(bufs[1]), 'b', size);
        std::thread writer([&] {
            uint64_t h = 0, option = g.alloc(4), out = g.alloc(8);
            ASSERT_EQ(g.result(fs_sym::OPEN_FILE, {out, g.text("save:/big.sav"), 2}), FS_R_OK);
            h = *g.at<uint64_t>(out);
            for (int gen = 0; !done; gen++)
                ASSERT_EQ(g.result(fs_sym::WRITE_FILE, {h, 0, bufs[gen & 1], size, option}),
                          FS_R_OK);
            g.close(h);
        });
        for (int i = 0; i < COMMITS_UNDER_WRITES; i++) {
            EXPECT_EQ(g.commit(), FS_R_OK);
            std::string data = read_text(p.committed("big.sav"));
            ASSERT_EQ(data.size(), size);
            EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos) << "commit " << i;
        }
        done = true;
        writer.join();
    });
    EXPECT_RUN(r);
}

// A change that is under way when a commit starts: the commit's copy waits for it to end. The
// change is made on the host in two halves, as a long write would be.
TEST(FsSaveThreads, ACommitWaitsForAChangeUnderWay)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        ASSERT_EQ(g.put("save:/a.sav", "old old old"), FS_R_OK);
        ASSERT_EQ(g.commit(), FS_R_OK);
        std::atomic<int> stage{0};
        std::thread change([&] {
            save_touched();
            stage = 1;
            write_text(p.work() + "/a.sav", "new");
            plat_sleep_ms(200);
            write_text(p.work() + "/a.sav", "new new new");
            save_change_end();
        });
        while (stage.load() == 0)
            plat_sleep_ms(1);
        EXPECT_EQ(g.commit(), FS_R_OK);
        change.join();
        EXPECT_EQ(read_text(p.committed("a.sav")), "new new new");
    });
    EXPECT_RUN(r);
}

// Threads that each write their own file and commit: when Commit and the wait for it have
// returned, the committed save holds what that thread wrote before it, and no commit is left
// pending.
TEST(FsSaveThreads, CommitsFromSeveralThreadsFollowOneAnother)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        const int threads = 4, rounds = 15;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) {
            pool.emplace_back([&, t] {
                std::string name = "t" + std::to_string(t) + ".sav";
                for (int i = 1; i <= rounds; i++) {
                    std::string value = std::to_string(i) + std::string(100000, 'v');
                    ASSERT_EQ(g.put("save:/" + name, value), FS_R_OK);
                    ASSERT_EQ(g.commit(), FS_R_OK);
                    EXPECT_EQ(read_text(p.committed(name)), value) << name << " round " << i;
                }
            });
        }
        for (auto &t : pool)
            t.join();
        EXPECT_FALSE(fs_save_busy());
        EXPECT_EQ(fs_save_flush(), 1);
    });
    EXPECT_RUN(r);
}

// --- the mount's root, links, other identities and what stops a working copy ---------------------

// Deleting a mount's root deletes what is in it: the mount goes on working, and so do commits.
TEST(FsSaveThreads, DeletingAMountsRootEmptiesItAndTheSaveGoesOn)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        ASSERT_EQ(g.result(fs_sym::MOUNT_TEMP, {g.text("temp")}), FS_R_OK);
        for (const char *root : {"save:/", "save://", "temp:/"}) {
            SCOPED_TRACE(root);
            std::string mount(root, strchr(root, ':') + 2);
            ASSERT_EQ(g.result(fs_sym::CREATE_DIRECTORY, {g.text(mount + "dir")}), FS_R_OK);
            ASSERT_EQ(g.put(mount + "dir/inner.sav", "inner"), FS_R_OK);
            ASSERT_EQ(g.put(mount + "top.sav", "top"), FS_R_OK);
            EXPECT_EQ(g.result(fs_sym::DELETE_RECURSIVELY, {g.text(root)}), FS_R_OK);
            uint64_t type = g.alloc(4);
            EXPECT_EQ(g.result(fs_sym::GET_ENTRY_TYPE, {type, g.text(root)}), FS_R_OK);
            EXPECT_EQ(*g.at<uint32_t>(type), 0u) << "still a folder";
            EXPECT_EQ(g.get(mount + "top.sav"), "<0x202>");
            EXPECT_EQ(g.put(mount + "after.sav", "after"), FS_R_OK) << "the mount works on";
        }
        EXPECT_EQ(g.commit(), FS_R_OK);
        EXPECT_EQ(fs_save_flush(), 1);
    });
    EXPECT_RUN(r);
    std::vector<std::string> committed;
    for (auto &e : fsys::recursive_directory_iterator(p.save()))
        committed.push_back(fsys::relative(e.path(), p.save()));
    EXPECT_EQ(committed, std::vector<std::string>{"after.sav"});
    EXPECT_EQ(read_text(p.committed("after.sav")), "after");
}

// A commit whose working copy the host took away fails, says where and why, and leaves the save
// changed for the next try.
TEST(FsSaveFailureThreads, ACommitThatFailsSaysWhyAndStaysDirty)
{
    SaveProfile p;
    ChildResult r = p.run([&](FsGuest &g) {
        EXPECT_EQ(g.put("save:/a.sav", "changed"), FS_R_OK);
        fsys::remove_all(p.work());
        EXPECT_EQ(g.result(fs_sym::COMMIT, {g.text("save")}), FS_R_OK);
        EXPECT_EQ(fs_save_flush(), 0) << "still changed, tried again and failed again";
    });
    EXPECT_RUN(r);
    EXPECT_TRUE(has(r.err, "[host] fs: copying " + p.work() + " to " + p.tx("new") + ": " +
                               p.work() +
                               ": No such file or directory\n[host] fs: save commit: "
                               "copying the working copy failed; committed save "
                               "unchanged\n"))
        << r.err;
}

// A committed save that is a link (to a synced folder) is told once at the start, with where it
// leads; the commit then makes a folder of its own there and keeps the link among the backups.
TEST(FsSaveThreads, ACommittedSaveThatIsALinkIsToldAndBecomesAFolder)
{
    SaveProfile p;
    std::string synced = p.root / "synced";
    fsys::create_directories(synced);
    write_text(synced + "/gen.sav", "synced");
    fsys::create_directories(p.path("save"));
    ASSERT_EQ(symlink(synced.c_str(), p.save().c_str()), 0);
    ChildResult r = p.run([&](FsGuest &g) {
        EXPECT_EQ(g.get("save:/gen.sav"), "synced");
        EXPECT_EQ(g.put("save:/gen.sav", "next"), FS_R_OK);
        EXPECT_EQ(g.commit(), FS_R_OK);
        EXPECT_EQ(g.put("save:/gen.sav", "again"), FS_R_OK);
        EXPECT_EQ(g.commit(), FS_R_OK);
    });
    EXPECT_RUN(r);
    EXPECT_EQ(count_of(r.err, "[host] fs: the committed save " + p.save() + " is a link to " +
                                  synced +
                                  "; the next commit replaces the link with a folder of its own "
                                  "and keeps the link among the backups in " +
                                  p.path("save-backup") + "\n"),
              1u)
        << r.err;
    EXPECT_FALSE(fsys::is_symlink(p.save()));
    EXPECT_EQ(read_text(p.committed("gen.sav")), "again");
    EXPECT_EQ(read_text(synced + "/gen.sav"), "synced") << "the linked folder is left as it was";
    int links = 0;
    for (auto &e : fsys::directory_iterator(p.path("save-backup")))
        links += e.is_symlink() && fsys::read_symlink(e.path()) == synced;
    EXPECT_EQ(links, 1);
}

// An emptied account.uid gives the profile a new identity; the saves of the old one stay in
// save/, and each is named in the log.
TEST(FsSaveThreads, AnEmptiedIdentityKeepsTheNewOneAndNamesTheSavesLeftBehind)
{
    SaveProfile p;
    fsys::create_directories(p.save());
    write_text(p.committed("gen.sav"), "the player's");
    std::string older = p.path("save/0123456789abcdef0123456789abcdef");
    fsys::create_directories(older);
    write_text(p.path("account.uid"), "");
    ChildResult r = p.run([&](FsGuest &g) {
        EXPECT_EQ(g.get("save:/gen.sav"), "<0x202>") << "a new identity has no save yet";
    });
    EXPECT_RUN(r);
    EXPECT_EQ(read_text(p.path("account.uid")).size(), 16u) << "the new identity is kept";
    EXPECT_EQ(read_text(p.committed("gen.sav")), "the player's");
    for (const std::string &left : {p.save(), older})
        EXPECT_TRUE(std::regex_search(
            r.err, std::regex("\\[host\\] fs: " + left +
                              " is the save of another account identity than this profile's "
                              "[0-9a-f]{32} \\(account.uid\\); it is kept, and not used\n")))
            << left << "\n"
            << r.err;
}

// What stops the working copy from being made is said on the line before the fatal one: the
// path and the system's reason.
TEST(FsSaveThreads, AWorkingCopyThatCannotBeMadeSaysWhereAndWhy)
{
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
        const char *why;
    } cases[] = {
        {"pipe", [](const std::string &f) { ASSERT_EQ(mkfifo(f.c_str(), 0644), 0); },
         "not a regular file"},
        {"unreadable.sav",
         [](const std::string &f) {
             write_text(f, "x");
             ASSERT_EQ(chmod(f.c_str(), 0), 0);
         },
         "Permission denied"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Root reads any file whatever its mode.
        if (geteuid() == 0 && !strcmp(c.why, "Permission denied"))
            continue;
        SaveProfile p;
        fsys::create_directories(p.save());
        write_text(p.committed("gen.sav"), "kept");
        c.make(p.committed(c.name));
        ChildResult r = p.run([&](FsGuest &) { ADD_FAILURE() << "the save mounted"; }, true);
        EXPECT_EQ(r.status, 70) << r.err;
        EXPECT_TRUE(has(r.err, "[host] fs: copying " + p.save() + " to " + p.work() + ": " +
                                   p.committed(c.name) + ": " + c.why + "\n"))
            << r.err;
        EXPECT_TRUE(has(r.err, "FATAL: fs: cannot make the save working copy\n")) << r.err;
        EXPECT_EQ(read_text(p.committed("gen.sav")), "kept");
    }
}

// A process killed while it deletes an old backup: no backup that pruning counts is left half
// deleted, and the next start finishes the deletion. The oldest backup holds so many files that
// its deletion takes a while; the kill comes as soon as the deletion shows.
TEST(FsSaveRecoveryThreads, AKillWhileABackupIsDeletedLeavesNoHalfBackup)
{
    SaveProfile p;
    const int many = 20000;
    const std::string oldest = p.path("save-backup/20000101-000000-000");
    fsys::create_directories(oldest);
    for (int i = 0; i < many; i++)
        write_text(oldest + "/f" + std::to_string(i), "x");
    for (const char *name : {"20000101-000000-001", "20000101-000000-002"}) {
        fsys::create_directories(p.path(std::string("save-backup/") + name));
        write_text(p.path(std::string("save-backup/") + name + "/gen.sav"), name);
    }
    fsys::create_directories(p.save());
    write_text(p.committed("gen.sav"), "committed");
    // Deletion goes in listing order, so the first entry listed is the first to go.
    const std::string first = fsys::directory_iterator(oldest)->path();
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0) {
        fs_guest_folders(p.root.path());
        FsGuest g;
        g.mount_save();
        g.put("save:/gen.sav", "next");
        g.commit();
        _exit(0);
    }
    uint64_t give_up = plat_now_ns() + 60000000000ull;
    while (fsys::exists(first) && plat_now_ns() < give_up)
        sched_yield();
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the deletion showed";
    int aside = 0;
    for (auto &e : fsys::directory_iterator(p.path("save-backup"))) {
        std::string name = e.path().filename();
        if (name[0] < '0' || name[0] > '9') {
            aside++;
            continue;
        }
        size_t entries = std::distance(fsys::directory_iterator(e.path()), {});
        EXPECT_EQ(entries, name == "20000101-000000-000" ? (size_t)many : 1u)
            << name << " is counted as a backup but was half deleted";
    }
    EXPECT_EQ(aside, 1) << "the kill came while a backup set aside was deleted";
    ChildResult r = p.run([&](FsGuest &g) { EXPECT_EQ(g.get("save:/gen.sav"), "next"); });
    EXPECT_RUN(r);
    std::vector<std::string> left;
    for (auto &e : fsys::directory_iterator(p.path("save-backup")))
        left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left.size(), 3u);
    for (const std::string &name : left)
        EXPECT_TRUE(name[0] >= '0' && name[0] <= '9') << name << " is left";
}
