// The file-system probe as the real program runs it on a packed RomFS, with and without the
// port's add-on content pack, and the probe failing: an override that answers wrongly, one that
// loses a callee-saved register, and RomFS images it cannot work with.
#include <filesystem>
#include <regex>
#include <string>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "runtime/fs_host.h"
#include "runtime/host.h"
#include "runtime/hostfn.h"
#include "runtime/modes.h"
#include "tests/support/child.h"
#include "tests/support/romfs_image.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

namespace fsys = std::filesystem;

// The tests start the built program itself at this path, so they also cover its command line and
// exit status.
static const std::string ZYQ = test_build_dir() + "/runtime/zyq";

// A RomFS of 101 files in folders, one of them over 8 MiB, packed into root/romfs/romfs.bin.
static void probe_romfs(const TempDir &root)
{
    for (int i = 0; i < 100; i++) {
        char name[64];
        // File 6 becomes src/dir06/file006.bin. The modulus spreads the hundred files over seven
        // folders, so the index has to resolve nested paths.
        snprintf(name, sizeof name, "src/dir%02d/file%03d.bin", i % 7, i);
        fsys::create_directories(fsys::path(root / name).parent_path());
        // Sizes run from 1 to 5000 bytes: file 0 holds one 'a', file 6 holds 5982 % 5000 + 1 = 983
        // times 'g'. The + 1 keeps every file non-empty.
        write_text(root / name, std::string((size_t)(i * 997 % 5000 + 1), (char)('a' + i % 26)));
    }
    fsys::create_directories(root / "src/big");
    // 9 MiB puts this file over the 8 MiB from which the probe compares only head and tail; the
    // report names it as the largest file.
    std::string large(9 << 20, 0);
    // The bytes change with their position (0, 31 and 62 at offsets 0, 8 and 16), so a read from a
    // nearby wrong offset gives other bytes.
    for (size_t i = 0; i < large.size(); i++)
        large[i] = (char)(i * 31 >> 3);
    write_text(root / "src/big/large.bin", large);
    fsys::create_directories(root / "romfs");
    romfs_pack(root / "romfs/romfs.bin", root / "src");
}

// The probe's throw-away profile goes to root/tmp.
static ChildResult run_probe(const std::string &exe, const TempDir &root)
{
    fsys::create_directories(root / "profile");
    fsys::create_directories(root / "tmp");
    // --romfs takes the folder that holds romfs.bin, not the image. In the environment entry the /
    // binds before the +, so TMPDIR gets the full path of root/tmp.
    return run_program(
        {exe, "--probe-fs", "--romfs", root / "romfs", "--profile", root / "profile"},
        {"TMPDIR=" + root / "tmp"}, "", 300);
}

TEST(ProbeFsThreads, TheProgramPassesEveryCheckOnAPackedRomfs)
{
    TempDir root;
    probe_romfs(root);
    ChildResult r = run_probe(ZYQ, root);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "FAIL")) << r.out;
    // Only what may differ between runs is left open: the amount compared, and whether the large
    // file is among the 64 sampled of 101, hence [01]. A change to any report line of the probe
    // has to be made here too.
    const std::regex expected(
        "overrides: 35 nn::fs overrides registered\n"
        "paths: 22 romfs_path normalisation cases: ok\n"
        "romfs: 64 of 64 sampled files equal romfs.bin at their index offset \\(0 at offsets past "
        "4 GiB, [01] over 8 MiB compared by head and tail, [0-9.]+ MiB compared\\), EOF reads ok\n"
        "romfs: largest file \\(9.0 MiB\\): head and tail equal romfs.bin\n"
        "romfs: rom:/, rom://, rom:/// same file: ok; rom:/../main -> 0x202; write open -> 0x6402, "
        "0x6402\n"
        "save tx: uncommitted writes visible to the game and dropped by a restart and by Unmount, "
        "commits kept; a crash at each of 5 commit steps recovers to the old save 3 times, the new "
        "one 2 times, mixed 0 times; 3 backups\n"
        "storage: save create/write/commit/reopen, directories, rename/delete, temporary and cache "
        "storage in a temporary profile: ok; profile deleted: yes\n"
        "add-on content: 0 packs, no port pack\n"
        "probe-fs: passed \\(101 files, 64 sampled\\)\n");
    // regex_match needs the whole output to fit, so an extra or missing line fails as well.
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
    EXPECT_TRUE(fsys::is_empty(root / "tmp")) << "the temporary profile is removed";
}

// A copy of the program with the prompts' files beside it, so that it offers the port's pack.
TEST(ProbeFsThreads, ThePortsPackServesThePromptsLayout)
{
    TempDir root;
    probe_romfs(root);
    fsys::create_directories(root / "bin/prompts/menu/image");
    fsys::copy_file(ZYQ, root / "bin/zyq");
    write_text(root / "bin/prompts/menu/image/button.vrell", "layout");
    // This one folder and the port's own pack make the 2 packs of the expected line; the test
    // above has neither and reports 0.
    fsys::create_directories(root / "aoc/5");
    ChildResult r = run_probe(root / "bin/zyq", root);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\nadd-on content: 2 packs with the port's, prompts served\n")) << r.out;
}

// --- the probe failing ---------------------------------------------------------------------------

static void flush_refused(Cpu *cpu)
{
    // The override answers in x0, the AArch64 result register, with a value the probe must not
    // accept from FlushFile.
    cpu->x[0] = 0x2EE202;
}

static void priority_clobbers_x19(Cpu *cpu)
{
    // The AArch64 calling convention has a callee hand back x19 unchanged; this one returns with
    // it zeroed.
    cpu->x[19] = 0;
}

// Each case forks a child, replaces one override there and calls probe_fs directly, because an
// override can only be registered inside the process that runs the probe.
TEST(ProbeFsThreads, AWrongAnswerOrALostRegisterFailsItsCheck)
{
    const struct {
        const char *symbol;
        GuestFn fn;
        const char *line;
    } cases[] = {
        {"_ZN2nn2fs9FlushFileENS0_10FileHandleE", flush_refused, "  FAIL: FlushFile\n"},
        {"_ZN2nn2fs26SetPriorityOnCurrentThreadENS0_8PriorityE", priority_clobbers_x19,
         "  FAIL: an override lost a callee-saved register\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.symbol);
        TempDir root;
        probe_romfs(root);
        // The child's memory is its own after the fork, so the probe's return value comes back
        // through a shared page. The page starts as 0, so a child that dies before storing fails
        // the check for 1.
        int *status = (int *)mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ChildResult r = run_in_child([&] {
            // The configuration keeps bare pointers to these strings; static storage keeps them
            // valid after the lambda has returned.
            static std::string romfs, profile;
            romfs = root / "romfs";
            profile = root / "profile";
            RtConfig *config = rt_config_edit();
            config->romfs = romfs.c_str();
            config->profile = profile.c_str();
            static std::string tmp;
            tmp = root / "tmp";
            fsys::create_directories(tmp);
            setenv("TMPDIR", tmp.c_str(), 1);
            hostfn_add_override(c.symbol, c.fn);
            *status = probe_fs();
            fflush(stdout);
        });
        // The child itself ends normally: the probe reports a failed check by returning 1, not by
        // ending the process.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(*status, 1);
        munmap(status, sizeof(int));
        EXPECT_TRUE(has(r.out, c.line)) << r.out;
        // With the indented check lines removed no "FAIL:" may remain; the summary's "FAILED" does
        // not match, as its L is followed by an E.
        EXPECT_EQ(std::regex_replace(r.out, std::regex("  FAIL: [^\n]*\n"), "").find("FAIL:"),
                  std::string::npos);
        EXPECT_EQ(r.out.find("  FAIL: "), r.out.rfind("  FAIL: ")) << "one check fails: " << r.out;
        EXPECT_TRUE(
            std::regex_search(r.out, std::regex("\nprobe-fs: FAILED \\(1 of [0-9]+ checks\\)\n$")))
            << r.out;
    }
}

TEST(ProbeFsThreads, ARomfsItCannotWorkWithEndsTheProbe)
{
    TempDir root;
    // Nothing was packed yet, so the mount check fails first and the probe then stops with status
    // 70 instead of going on to its summary.
    ChildResult r = run_probe(ZYQ, root);
    EXPECT_EQ(r.status, 70) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  FAIL: MountRom(\"rom\")\n")) << r.out;
    EXPECT_TRUE(has(r.err, "FATAL: probe-fs: cannot open the RomFS image\n")) << r.err;

    fsys::create_directories(root / "src");
    // This image opens, but its only file lies at the top level, while the probe needs a sampled
    // file inside a folder.
    write_text(root / "src/top.bin", std::string(1000, 't'));
    fsys::create_directories(root / "romfs");
    romfs_pack(root / "romfs/romfs.bin", root / "src");
    r = run_probe(ZYQ, root);
    EXPECT_EQ(r.status, 70) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "FATAL: fs: no sampled file in a folder\n")) << r.err;
}
