// Whole files, handles and file-system operations.
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

// Checks the platform layer's path-based calls, open handles and status-code calls against real
// files made in a TempDir. A test usually sets up state with write_text, mkfifo, symlink or chmod,
// makes the call, then looks at the disk by another route, such as read_text, stat or the listing
// from entries, so a wrong answer and a wrong effect both show. Cases that could hang or need
// another user run in a child process, whose exit status carries the verdict. Some tests change
// the current folder, TMPDIR or descriptor 2, which belong to the whole process, so tests here
// rely on running one at a time.
static std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A folder that cannot be opened gives the same empty list as an empty one; the callers all
    // expect at least one name, so they still fail.
    if (!d)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order, and callers compare with literal lists.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PlatFileRead, WholeFilesWithATerminatingZero)
{
    TempDir dir;
    write_text(dir / "a", "hello");
    size_t n = 0;
    char *p = (char *)plat_file_read((dir / "a").c_str(), &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 5u);
    // The comparison runs to the terminating zero, which n does not count: five bytes are reported
    // and a sixth must be there.
    EXPECT_STREQ(p, "hello");
    free(p);

    write_text(dir / "empty", "");
    // An empty file answers null just as a missing one does, so the pointer alone cannot tell them
    // apart.
    EXPECT_EQ(plat_file_read((dir / "empty").c_str(), &n), nullptr);
    EXPECT_EQ(plat_file_read((dir / "missing").c_str(), &n), nullptr);
    EXPECT_EQ(plat_file_read(dir.path().c_str(), &n), nullptr) << "a folder is not a file";
}

// A FIFO a user names in place of a file would wait for a writer for ever: every reader of a file
// by path refuses it at once (a child with an alarm fails, rather than hangs, if one waits).
TEST(PlatFileRead, AFifoIsRefusedAtOnce)
{
    TempDir dir;
    std::string fifo = dir / "zyq.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildResult r = run_in_child([&] {
        alarm(10);
        size_t n = 99;
        EXPECT_EQ(plat_file_read(fifo.c_str(), &n), nullptr);
        // The preset 99 shows that a refused read leaves the size output untouched.
        EXPECT_EQ(n, 99u);
        EXPECT_EQ(plat_file_open(fifo.c_str()), nullptr);
        EXPECT_EQ(plat_file_open_unbuffered(fifo.c_str()), nullptr);
        int err = -1;
        EXPECT_EQ(plat_fs_open(fifo.c_str(), 0, &err), nullptr);
        EXPECT_EQ(err, PLAT_FS_NOT_FOUND);
        EXPECT_EQ(plat_file_open(dir.path().c_str()), nullptr) << "nor a folder";
        // A failed EXPECT is recorded only in the child's own memory, so the child has to turn it
        // into its exit status for the parent to see.
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(PlatFileWrite, CreatesTruncatesAndAcceptsZeroBytes)
{
    TempDir dir;
    std::string path = dir / "f";
    ASSERT_EQ(plat_file_write(path.c_str(), "long content", 12), 1);
    // The second write is shorter on purpose: without truncation the file would read "abng
    // content".
    ASSERT_EQ(plat_file_write(path.c_str(), "ab", 2), 1);
    EXPECT_EQ(read_text(path), "ab");
    EXPECT_EQ(plat_file_write(path.c_str(), "", 0), 1) << "an empty file is a valid file";
    EXPECT_EQ(plat_file_size(path.c_str()), 0);
    // The parent folders are missing, and a plain write does not create them.
    EXPECT_EQ(plat_file_write((dir / "no/such/dir").c_str(), "x", 1), 0);
}

TEST(PlatFileWriteAtomic, ReplacesWholeAndLeavesNoTemporary)
{
    TempDir dir;
    std::string path = dir / "state.bin";
    write_text(path, "old");
    ASSERT_EQ(plat_file_write_atomic(path.c_str(), "new contents", 12), 1);
    EXPECT_EQ(read_text(path), "new contents");
    ASSERT_EQ(plat_file_write_atomic(path.c_str(), "", 0), 1);
    EXPECT_EQ(plat_file_size(path.c_str()), 0);
    // Two replacements have run by now, so a temporary left by either would show as a second name.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.bin"});
}

TEST(PlatFileWriteAtomic, PiecesMakeOneFile)
{
    TempDir dir;
    std::string path = dir / "f";
    write_text(path, "old contents");
    // The empty middle piece must neither fail the write nor end it early: 4 + 0 + 5 bytes make
    // "head-tail".
    const PlatBytes parts[3] = {{"head", 4}, {"", 0}, {"-tail", 5}};
    ASSERT_EQ(plat_file_write_atomic_parts(path.c_str(), parts, 3), 1);
    EXPECT_EQ(read_text(path), "head-tail");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"}) << "no temporary stays";
}

TEST(PlatFileWriteAtomic, ReadOnlyTargetIsLeftAlone)
{
    // Root may write any file, so the write runs as an unprivileged user when we are root.
    TempDir dir;
    std::string path = dir / "ro";
    write_text(path, "keep");
    ASSERT_EQ(plat_file_set_readonly(path.c_str(), 1), 1);
    // Replacing a file by rename needs write permission on the folder, not on the file. Opening
    // the folder to everyone means the refusal has to come from the target's own read-only mode.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ChildResult r = run_in_child([&] {
        // The group is dropped first, because a process that has given up root may no longer
        // change its group. Status 3 tells a failed drop from a write that went through, which
        // gives 1.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        // _exit skips the exit handlers and destructors the child shares with the parent; status 0
        // means the write was refused.
        _exit(plat_file_write_atomic(path.c_str(), "lost", 4) == 0 ? 0 : 1);
    });
    EXPECT_EQ(r.status, 0) << "the write must fail";
    EXPECT_EQ(read_text(path), "keep");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ro"});
}

TEST(PlatFileWriteAtomic, NeverWritesThroughALinkAtAGuessableName)
{
    // Whoever could guess the temporary's name could plant a link there to have another file
    // overwritten; the name is not guessable and the temporary is created exclusively.
    TempDir dir;
    std::string victim = dir / "victim", path = dir / "target";
    write_text(victim, "precious");
    char planted[512];
    // The planted name is built from what an outsider can find out: the target's path, the process
    // id and the thread id.
    snprintf(planted, sizeof planted, "%s.%u.%u.tmp", path.c_str(), (unsigned)plat_process_id(),
             (unsigned)plat_thread_id());
    ASSERT_EQ(symlink(victim.c_str(), planted), 0);
    ASSERT_EQ(plat_file_write_atomic(path.c_str(), "data", 4), 1);
    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_EQ(read_text(path), "data");
    // The link must still be there as a link, neither followed, replaced nor cleaned away as a
    // leftover.
    EXPECT_EQ(plat_fs_kind(planted), PLAT_FS_LINK);
}

TEST(PlatFileWriteAtomicThreads, ConcurrentWritersEachLeaveAWholeFile)
{
    TempDir dir;
    std::string path = dir / "shared";
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; t++)
        writers.emplace_back([&, t] {
            // Each writer repeats one letter of its own, 'a' to 'h', so a file mixed from two
            // writers would hold two different letters.
            std::string body(4096, (char)('a' + t));
            for (int i = 0; i < 20; i++)
                EXPECT_EQ(plat_file_write_atomic(path.c_str(), body.data(), body.size()), 1);
        });
    for (auto &w : writers)
        w.join();
    std::string got = read_text(path);
    ASSERT_EQ(got.size(), 4096u);
    // Which writer finishes last is not fixed, so the file is compared with its own first letter.
    // The size check before it ensures there is one.
    EXPECT_EQ(got, std::string(4096, got[0]));
    // 160 writes from eight threads must leave just the target, which also needs temporaries that
    // do not collide.
    EXPECT_EQ(entries(dir.path()).size(), 1u);
}

TEST(PlatFileMkdir, CreatesParentsAtEachSeparator)
{
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    plat_file_mkdir_p("a/b/c");
    EXPECT_TRUE(plat_dir_exists("a/b/c"));
    // The path is x\y\z. A backslash is an ordinary character in a Linux name, so this makes three
    // folders side by side, not nested ones.
    plat_file_mkdir_p("x\\y\\z");
    // Every prefix before a backslash is a folder of its own name.
    EXPECT_TRUE(plat_dir_exists("x"));
    EXPECT_TRUE(plat_dir_exists("x\\y"));
    EXPECT_TRUE(plat_dir_exists("x\\y\\z"));
    // 4096 characters exceed what Linux allows for a name or a path. The call returns no status,
    // so the listing below is what shows that nothing was made.
    std::string huge(4096, 'q');
    plat_file_mkdir_p(huge.c_str());
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a", "x", "x\\y", "x\\y\\z"}));
    plat_file_mkdir_p("a/b/c"); // existing folders are fine
    EXPECT_TRUE(plat_dir_exists("a/b/c"));
}

TEST(PlatFilePaths, ExistsFullPathTempDirAndExe)
{
    TempDir dir;
    write_text(dir / "f", "x");
    EXPECT_EQ(plat_file_exists((dir / "f").c_str()), 1);
    // The two existence checks exclude each other: a folder is not a file here, and a file is not
    // a folder.
    EXPECT_EQ(plat_file_exists(dir.path().c_str()), 0);
    EXPECT_EQ(plat_dir_exists(dir.path().c_str()), 1);
    EXPECT_EQ(plat_dir_exists((dir / "f").c_str()), 0);

    char out[4096];
    ASSERT_EQ(plat_full_path("/abs/p", out, sizeof out), 1);
    EXPECT_STREQ(out, "/abs/p");
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The name is only joined to the current folder; no file called rel exists.
    ASSERT_EQ(plat_full_path("rel", out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir / "rel");
    // The path needs 7 bytes with its zero, and a buffer of 4 is refused instead of getting a
    // shortened path.
    EXPECT_EQ(plat_full_path("/abs/p", out, 4), 0);

    // Copied into a string, because the setenv calls below may invalidate the pointer getenv
    // returned.
    std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", (dir.path() + "///").c_str(), 1);
    ASSERT_EQ(plat_temp_dir(out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir.path());
    // Trailing slashes are dropped, except that the root must keep its only one or the result
    // would be empty.
    setenv("TMPDIR", "/", 1);
    ASSERT_EQ(plat_temp_dir(out, sizeof out), 1);
    EXPECT_STREQ(out, "/");
    setenv("TMPDIR", "", 1);
    ASSERT_EQ(plat_temp_dir(out, sizeof out), 1);
    EXPECT_STREQ(out, "/tmp");
    setenv("TMPDIR", saved.c_str(), 1);

    ASSERT_EQ(plat_exe_path(out, sizeof out), 1);
    EXPECT_EQ(access(out, X_OK), 0);
    EXPECT_EQ(plat_exe_path(out, 3), 0);

    ASSERT_EQ(plat_exe_path(out, sizeof out), 1);
    std::string exe = out;
    char beside[4096];
    ASSERT_EQ(plat_exe_beside("cfg-probe.ini", beside, sizeof beside), 1);
    // The expected path keeps everything up to and including the last slash: /opt/t/run would give
    // /opt/t/cfg-probe.ini.
    EXPECT_EQ(std::string(beside), exe.substr(0, exe.rfind('/') + 1) + "cfg-probe.ini");
    // This size leaves 4 bytes after the folder's slash, too few for the 13-character name.
    EXPECT_EQ(plat_exe_beside("cfg-probe.ini", beside, exe.rfind('/') + 5), 0) << "does not fit";
}

// Where the folder part of a path ends, for either separator.
TEST(PlatFileMisc, PathDirLen)
{
    // The length is the index of the last separator of either kind. -1 means no folder part at
    // all, while 0 means the root, as in "/zyq". In "dir//zyq" the last slash is at 4, so the
    // folder part keeps the first one.
    const struct {
        const char *path;
        ptrdiff_t len;
    } cases[] = {
        {"zyq", -1},         {"", -1},        {"/zyq", 0},           {"/", 0},
        {"/opt/zyq/zyq", 8}, {"a/b/", 3},     {"C:\\games\\zyq", 8}, {"a\\b/c", 3},
        {"a/b\\c", 3},       {"dir//zyq", 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(plat_path_dir_len(c.path), c.len) << c.path;
}

TEST(PlatFileMisc, SizeTruncateReadonlyAndList)
{
    TempDir dir;
    std::string f = dir / "f.txt";
    write_text(f, "12345");
    EXPECT_EQ(plat_file_size(f.c_str()), 5);
    // Missing files answer -1 because 0 is a real size.
    EXPECT_EQ(plat_file_size((dir / "nope").c_str()), -1);
    EXPECT_EQ(plat_file_truncate(f.c_str(), 2), 1);
    EXPECT_EQ(read_text(f), "12");
    EXPECT_EQ(plat_file_flush(f.c_str()), 1);

    // Setting read-only takes away every write bit, and clearing it gives back the owner's alone:
    // 0664 becomes 0444, then 0644. The explicit start mode keeps the umask out of the result.
    ASSERT_EQ(chmod(f.c_str(), 0664), 0);
    ASSERT_EQ(plat_file_set_readonly(f.c_str(), 1), 1);
    struct stat st;
    stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(plat_file_set_readonly(f.c_str(), 0), 1);
    stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    write_text(dir / "g.txt", "");
    write_text(dir / ".hidden.txt", "");
    write_text(dir / "h.TXT", "");
    std::vector<std::string> seen;
    auto collect = [](const char *name, void *ctx) {
        ((std::vector<std::string> *)ctx)->push_back(name);
        return 1;
    };
    // Hidden names are skipped and the suffix is matched by case, so neither .hidden.txt nor h.TXT
    // is reported.
    EXPECT_EQ(plat_file_list(dir.path().c_str(), ".txt", collect, &seen), 1);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"f.txt", "g.txt"}));
    // Two files match, so a count of 1 can only come from stopping early.
    int calls = 0;
    plat_file_list(
        dir.path().c_str(), ".txt",
        [](const char *, void *ctx) {
            ++*(int *)ctx;
            return 0;
        },
        &calls);
    EXPECT_EQ(calls, 1) << "a callback answering 0 stops the walk";
    EXPECT_EQ(plat_file_list((dir / "nope").c_str(), ".txt", collect, &seen), 0);

    plat_file_delete(f.c_str());
    EXPECT_EQ(plat_file_exists(f.c_str()), 0);
}

TEST(PlatAppend, TruncatesOnOpenAndAppends)
{
    TempDir dir;
    std::string path = dir / "log";
    write_text(path, "previous run");
    PlatAppend a = plat_append_open(path.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(plat_append_write(a, "one ", 4), 1);
    EXPECT_EQ(plat_append_write(a, "two", 3), 1);
    // Read while the handle is still open: each append reaches the file without waiting for a
    // close.
    EXPECT_EQ(read_text(path), "one two");
    EXPECT_EQ(plat_append_open((dir / "no/dir/log").c_str()), nullptr);
    // The handle is the descriptor plus one, cast to a pointer, so descriptor 0 does not look like
    // null. The test undoes this to inspect and close it, and depends on that encoding.
    int fd = (int)(intptr_t)a - 1;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "children never inherit our files";
    close(fd);
}

TEST(PlatFileHandle, PositionedReadsWritesAndIds)
{
    TempDir dir;
    std::string path = dir / "h";
    write_text(path, "0123456789");
    int err = -1;
    PlatFile f = plat_fs_open(path.c_str(), 1, &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(err, PLAT_FS_OK);
    char buf[8] = {};
    // The length comes before the offset: 4 bytes from offset 3.
    EXPECT_EQ(plat_file_pread(f, buf, 4, 3), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    // Reading past the end is no error; it just yields 0 bytes.
    EXPECT_EQ(plat_file_pread(f, buf, 8, 100), 0);
    // Address 8 is not mapped. The call must report this by a code of its own, not crash.
    EXPECT_EQ(plat_file_pread(f, (void *)8, 4, 0), -2) << "an inaccessible buffer";
    EXPECT_EQ(plat_file_pwrite(f, "ab", 2, 8), 2);
    // Grows the file from 10 to 12 bytes; the map check below looks only at the first 10, where
    // "ab" has replaced "89".
    EXPECT_EQ(plat_file_set_size(f, 12), PLAT_FS_OK);
    EXPECT_EQ(plat_file_fsync(f), 1);
    PlatFileId id;
    ASSERT_EQ(plat_file_id(f, &id), 1);
    EXPECT_EQ(id.size, 12u);
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_EQ(id.file_id, (uint64_t)st.st_ino);
    EXPECT_EQ(id.volume, (uint64_t)st.st_dev);
    // The bound is 1.6e18, so a time counted in seconds, milliseconds or even microseconds would
    // fall short of it.
    EXPECT_GT(id.write_time, 1600000000ull * 1000000000ull);
    const char *map = (const char *)plat_file_map(f);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(std::string(map, 10), "01234567ab");
    plat_file_close(f);
    plat_file_close(NULL);

    PlatFile r = plat_file_open(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(plat_file_pwrite(r, "x", 1, 0), -1) << "opened read only";
    plat_file_close(r);
    EXPECT_EQ(plat_file_open((dir / "missing").c_str()), nullptr);

    write_text(dir / "empty", "");
    PlatFile e = plat_file_open((dir / "empty").c_str());
    // mmap refuses a length of zero, so an empty file has no mapping and callers must expect null.
    EXPECT_EQ(plat_file_map(e), nullptr);
    plat_file_close(e);
}

TEST(PlatFs, KindsOpenAndCreate)
{
    TempDir dir;
    write_text(dir / "f", "x");
    ASSERT_EQ(plat_fs_mkdir((dir / "d").c_str()), PLAT_FS_OK);
    EXPECT_EQ(plat_fs_mkdir((dir / "d").c_str()), PLAT_FS_EXISTS);
    EXPECT_EQ(plat_fs_mkdir((dir / "none/d").c_str()), PLAT_FS_NOT_FOUND);
    ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "l").c_str()), 0);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    EXPECT_EQ(plat_fs_kind((dir / "f").c_str()), PLAT_FS_FILE);
    EXPECT_EQ(plat_fs_kind((dir / "d").c_str()), PLAT_FS_DIR);
    EXPECT_EQ(plat_fs_kind((dir / "l").c_str()), PLAT_FS_LINK);
    // The kind is that of the link itself; following it would report this one as missing.
    EXPECT_EQ(plat_fs_kind((dir / "dangling").c_str()), PLAT_FS_LINK);
    EXPECT_EQ(plat_fs_kind((dir / "missing").c_str()), PLAT_FS_MISSING);

    int err = -1;
    EXPECT_EQ(plat_fs_open((dir / "d").c_str(), 0, &err), nullptr);
    EXPECT_EQ(err, PLAT_FS_NOT_FOUND);
    // Asking for write access gives a folder the same answer as asking for read access.
    EXPECT_EQ(plat_fs_open((dir / "d").c_str(), 1, &err), nullptr);
    EXPECT_EQ(err, PLAT_FS_NOT_FOUND);
    EXPECT_EQ(plat_fs_open((dir / "missing").c_str(), 0, &err), nullptr);
    EXPECT_EQ(err, PLAT_FS_NOT_FOUND);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(plat_fs_open((dir / "fifo").c_str(), 0, &err), nullptr) << "and does not block";
    EXPECT_EQ(err, PLAT_FS_NOT_FOUND);

    PlatFile c = plat_fs_create((dir / "new").c_str(), &err);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(err, PLAT_FS_OK);
    plat_file_close(c);
    // Creation is exclusive: a name already taken is refused, not opened or emptied.
    EXPECT_EQ(plat_fs_create((dir / "new").c_str(), &err), nullptr);
    EXPECT_EQ(err, PLAT_FS_EXISTS);
}

TEST(PlatFs, RemoveLinkAndList)
{
    TempDir dir;
    write_text(dir / "f", "abc");
    plat_fs_mkdir((dir / "d").c_str());
    write_text(dir / "d/inner", "");
    symlink((dir / "d").c_str(), (dir / "ld").c_str());

    EXPECT_EQ(plat_fs_rmdir((dir / "d").c_str()), PLAT_FS_NOT_EMPTY);
    EXPECT_EQ(plat_fs_rmdir((dir / "ld").c_str()), PLAT_FS_OK) << "the link, not its folder";
    EXPECT_EQ(plat_fs_kind((dir / "d").c_str()), PLAT_FS_DIR);
    EXPECT_EQ(plat_fs_unlink((dir / "missing").c_str()), PLAT_FS_NOT_FOUND);

    EXPECT_EQ(plat_fs_link((dir / "f").c_str(), (dir / "g").c_str()), PLAT_FS_OK);
    EXPECT_EQ(plat_fs_links((dir / "f").c_str()), 2u);
    // A file that exists has at least one link, so 0 can stand for a missing one.
    EXPECT_EQ(plat_fs_links((dir / "missing").c_str()), 0u);
    EXPECT_EQ(plat_fs_link((dir / "f").c_str(), (dir / "g").c_str()), PLAT_FS_EXISTS);
    symlink("f", (dir / "lf").c_str());

    std::map<std::string, std::pair<int, uint64_t>> seen;
    int st = plat_fs_list(
        dir.path().c_str(),
        [](const char *name, int kind, uint64_t size, void *ctx) {
            (*(std::map<std::string, std::pair<int, uint64_t>> *)ctx)[name] = {kind, size};
            return 1;
        },
        &seen);
    EXPECT_EQ(st, PLAT_FS_OK);
    // Both hard links report the 3 bytes, while folders and links report 0. The name ld is absent
    // because the rmdir above removed it.
    std::map<std::string, std::pair<int, uint64_t>> want = {{"f", {PLAT_FS_FILE, 3}},
                                                            {"g", {PLAT_FS_FILE, 3}},
                                                            {"d", {PLAT_FS_DIR, 0}},
                                                            {"lf", {PLAT_FS_LINK, 0}}};
    EXPECT_EQ(seen, want);
    // The callback may be null here because these listings fail before there is an entry to
    // report.
    EXPECT_EQ(plat_fs_list((dir / "missing").c_str(), nullptr, nullptr), PLAT_FS_NOT_FOUND);
    EXPECT_EQ(plat_fs_list((dir / "f").c_str(), nullptr, nullptr), PLAT_FS_NOT_FOUND);

    EXPECT_EQ(plat_fs_unlink((dir / "d/inner").c_str()), PLAT_FS_OK);
    EXPECT_EQ(plat_fs_rmdir((dir / "d").c_str()), PLAT_FS_OK);
    EXPECT_EQ(plat_fs_sync_dir(dir.path().c_str()), PLAT_FS_OK);
}

TEST(PlatFsRename, NeverReplacesAnExistingTarget)
{
    TempDir dir;
    write_text(dir / "a", "A");
    write_text(dir / "b", "B");
    EXPECT_EQ(plat_fs_rename((dir / "a").c_str(), (dir / "b").c_str(), 1), PLAT_FS_EXISTS);
    EXPECT_EQ(read_text(dir / "a"), "A");
    EXPECT_EQ(read_text(dir / "b"), "B");
    EXPECT_EQ(plat_fs_rename((dir / "a").c_str(), (dir / "c").c_str(), 1), PLAT_FS_OK);
    EXPECT_EQ(read_text(dir / "c"), "A");
    EXPECT_EQ(plat_fs_kind((dir / "a").c_str()), PLAT_FS_MISSING);
    EXPECT_EQ(plat_fs_rename((dir / "a").c_str(), (dir / "d").c_str(), 0), PLAT_FS_NOT_FOUND);

    plat_fs_mkdir((dir / "full").c_str());
    write_text(dir / "full/x", "");
    plat_fs_mkdir((dir / "empty").c_str());
    // POSIX rename would let a folder replace an empty one, so this refusal is a stricter rule
    // than the system call's own.
    EXPECT_EQ(plat_fs_rename((dir / "full").c_str(), (dir / "empty").c_str(), 0), PLAT_FS_EXISTS);
    EXPECT_EQ(plat_fs_rename((dir / "full").c_str(), (dir / "moved").c_str(), 0), PLAT_FS_OK);
    EXPECT_TRUE(plat_file_exists((dir / "moved/x").c_str()));
}

TEST(PlatFileReplace, RenamesOverTheTarget)
{
    TempDir dir;
    write_text(dir / "new", "N");
    write_text(dir / "old", "O");
    EXPECT_EQ(plat_file_replace((dir / "new").c_str(), (dir / "old").c_str()), 1);
    EXPECT_EQ(read_text(dir / "old"), "N");
    // The first call used up the source, so repeating it fails.
    EXPECT_EQ(plat_file_replace((dir / "new").c_str(), (dir / "old").c_str()), 0);
}

TEST(PlatStderr, PathOnlyForARegularFile)
{
    TempDir dir;
    char out[4096];
    // Keeps the real stderr open under another number, so it can be put back after descriptor 2
    // has pointed at the file and the pipe.
    int saved = dup(2);
    int fd = open((dir / "err").c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(fd, 2);
    int is_file = plat_stderr_path(out, sizeof out);
    // Copied now, because the second call is handed the same buffer.
    std::string got = out;
    int console = plat_stderr_console();
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    dup2(pipefd[1], 2);
    int is_pipe = plat_stderr_path(out, sizeof out);
    dup2(saved, 2);
    close(saved);
    close(fd);
    close(pipefd[0]);
    close(pipefd[1]);
    EXPECT_EQ(is_file, 1);
    EXPECT_EQ(got, dir / "err");
    EXPECT_EQ(console, 0);
    EXPECT_EQ(is_pipe, 0);
}
