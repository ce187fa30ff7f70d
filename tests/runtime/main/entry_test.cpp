// The program entry, run as the real program: options, modes, statuses and the folders chosen.
#include <filesystem>
#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

// The names of this file, apart from those of the other test files of its batch.
namespace entry_test
{

static const std::string ZYQ = test_build_dir() + "/runtime/zyq";

static std::string usage_line(const std::string &argv0)
{
    return "usage: " + argv0 +
           " [--exefs DIR] [--romfs DIR] [--profile DIR] [--selftest | --probe-loader | "
           "--probe-cfg | --probe-kernel | --probe-ipc | --probe-services | --probe-fs | "
           "--probe-gfx-abi | --probe-nvn | --probe-nvn-tex | --probe-window | --probe-shader | "
           "--probe-vkmem | --probe-vkexec | --probe-astc | --probe-fsr | --probe-movie | "
           "--probe-mods | --prepare-shaders | --warm-shaders | --boot |--seconds S [--shot "
           "PNG]]\n";
}

static const char BOOT[] = "[host] boot: game run";

// A game run here runs the stand-in game on the null back end (no window, no GPU). A run bounded
// by --seconds ends with status 0; an unbounded one is stopped after UNBOUNDED_S seconds, which
// it must reach still running.
static const char *const SHORT_RUN[] = {"--seconds", "0.01"};
enum { RUNNING = -1, UNBOUNDED_S = 4 };

// A copy of the program in a folder of its own: its folder is the one the portable layout and
// the log file are found in (the program finds itself through /proc/self/exe, which resolves
// links). HOME points into the folder so that the default profile lands there too.
class Install
{
  public:
    Install()
    {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::copy_file(ZYQ, exe());
    }
    std::string exe() const { return dir / "bin/zyq"; }
    std::string bin(const std::string &name) const { return dir / ("bin/" + name); }
    std::string home_profile() const { return dir / "home/.local/share/zyq/profile"; }
    ChildResult run(const std::vector<std::string> &args, std::vector<std::string> env = {},
                    int timeout_s = 60) const
    {
        std::vector<std::string> argv = {exe()};
        argv.insert(argv.end(), args.begin(), args.end());
        env.insert(env.begin(), "ZYQ_GPU=null");
        env.push_back("HOME=" + dir / "home");
        env.push_back("XDG_DATA_HOME=");
        return run_program(argv, env, "", timeout_s);
    }
    // A game run bounded by SHORT_RUN, after the arguments.
    ChildResult run_short(std::vector<std::string> args, std::vector<std::string> env = {}) const
    {
        args.insert(args.end(), std::begin(SHORT_RUN), std::end(SHORT_RUN));
        return run(args, env);
    }
    void make(const std::string &rel) const { std::filesystem::create_directories(bin(rel)); }
    void file(const std::string &rel) const
    {
        make(std::filesystem::path(rel).parent_path());
        write_text(bin(rel), "x");
    }

    TempDir dir;
};

struct Line {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> has;     // texts standard error must hold
    std::vector<std::string> has_not; // texts it must not hold
};

TEST(MainThreads, CommandLines)
{
    Install in;
    const std::string usage = usage_line(in.exe());
    const std::string not_built = "this mode is not part of this build yet\n";
    const Line lines[] = {
        {{}, {}, RUNNING, {BOOT, "boot 0)"}, {usage}},
        {{"--seconds", "0"}, {}, 2, {usage}, {BOOT}},
        {{"--seconds", "-1"}, {}, 2, {usage}, {BOOT}},
        {{"--seconds", "1e7"}, {}, 2, {usage}, {BOOT}},
        {{"--seconds", "5x"}, {}, 2, {usage}, {BOOT}},
        {{"--seconds", "0x10"}, {}, 2, {usage}, {BOOT}},
        {{"--seconds", " 5"}, {}, 2, {usage}, {BOOT}},
        {{"--seconds", "inf"}, {}, 2, {usage}, {BOOT}},
        {{"--seconds", "nan"}, {}, 2, {usage}, {BOOT}},
        {{"--seconds", ""}, {}, 2, {usage}, {BOOT}},
        {{"--seconds", "0.5"},
         {},
         0,
         {BOOT, "boot 1)", "[host] boot: the game's nnMain returned"},
         {}},
        {{"--seconds", "1e-2"}, {}, 0, {BOOT, "boot 1)"}, {}},
        {{"--seconds"}, {}, 2, {usage}, {BOOT}},
        {{"--seconds", "1000000"}, {}, RUNNING, {BOOT, "boot 1)"}, {}},
        {{"--shot", "a.png"}, {}, 2, {usage}, {BOOT}},
        {{"--seconds", "0.01", "--shot", "a.png"}, {}, 0, {BOOT, "boot 1)"}, {}},
        {{"--selftest", "--probe-fs"}, {}, 2, {usage}, {not_built}},
        {{"--probe-fs", "word"}, {}, 2, {usage}, {not_built}},
        {{"-x"}, {}, 2, {usage}, {BOOT}},
        {{"--replay"}, {}, 2, {usage}, {not_built}},
        {{"--seconds", "5", "--selftest"}, {}, 2, {usage}, {BOOT}},
        {{"--exefs"}, {}, 2, {usage}, {BOOT}},
        {{"--frobnicate"}, {}, 2, {usage}, {BOOT}},
        {{"--probe-fsr"}, {}, 0, {"[host] vk: FSR check: FSR "}, {usage, not_built}},
        {{"--probe-vkdevice"}, {}, 0, {"[host] vk: using gpu "}, {usage}},
        {{"--replay", "cap"}, {}, 1, {"replay: cannot read cap\n"}, {usage, not_built}},
        {{"--boot"}, {}, RUNNING, {BOOT, "boot 1)"}, {}},
        {{"--replay", "cap"}, {"ZYQ_GPU=vulkan"}, 1, {"replay: cannot read cap\n"}, {"ZYQ_GPU"}},
        {{"--replay", "cap"}, {"ZYQ_GPU=null"}, 1, {"replay: cannot read cap\n"}, {"ZYQ_GPU"}},
        {{"--seconds", "-1"},
         {"ZYQ_GPU=Vulkan"},
         2,
         {"ZYQ_GPU must be null or vulkan, not 'Vulkan'\n"},
         {usage}},
        {{"--seconds", "0.01"},
         {"ZYQ_TRACE=fs,,gfx"},
         0,
         {"[host] cpu: build x86-64-v3, processor x86-64-v"},
         {"ZYQ_TRACE"}},
        {{"--seconds", "0.01"},
         {"ZYQ_TRACE=fsx"},
         0,
         {"[host] ZYQ_TRACE: unknown item 'fsx' (svc, host, ipc, fs, gfx, perf, sched, audio, "
          "present, all)\n"},
         {}},
        {{"--seconds", "0.01"}, {}, 0, {"[host] cpu: power throttling opt-out refused\n"}, {}},
        {{"--seconds", "0.01"}, {"ZYQ_POWER_THROTTLING=1"}, 0, {}, {"power throttling"}},
    };
    for (const Line &l : lines) {
        std::string shown;
        for (const std::string &a : l.args)
            shown += a + " ";
        for (const std::string &e : l.env)
            shown += "[" + e + "] ";
        SCOPED_TRACE(shown);
        ChildResult r = in.run(l.args, l.env, l.status == RUNNING ? UNBOUNDED_S : 60);
        if (l.status == RUNNING) {
            EXPECT_TRUE(r.timed_out) << r.err;
        } else {
            ASSERT_TRUE(r.exited) << r.err;
            EXPECT_EQ(r.status, l.status) << r.err;
        }
        for (const std::string &t : l.has)
            EXPECT_TRUE(has(r.err, t)) << r.err;
        for (const std::string &t : l.has_not)
            EXPECT_FALSE(has(r.err, t)) << r.err;
    }
}

// A mode logs to standard error only; a game run opens "logs/zyq.log" beside the executable.
TEST(MainThreads, OnlyAGameRunOpensTheLogFile)
{
    Install in;
    in.run({"--boot"}, {}, UNBOUNDED_S);
    EXPECT_FALSE(std::filesystem::exists(in.bin("logs/zyq.log")));
    in.run_short({});
    EXPECT_TRUE(has(read_text(in.bin("logs/zyq.log")), BOOT));
}

static std::string folders(const std::string &exefs, const std::string &romfs,
                           const std::string &profile)
{
    return "(exefs " + exefs + ", romfs " + romfs + ", profile " + profile + ",";
}

TEST(MainThreads, FoldersFromTheSettingsAndTheCommandLine)
{
    Install in;
    struct {
        std::vector<std::string> args, env;
        std::string want;
    } cases[] = {
        {{}, {}, folders("exefs", "romfs", in.home_profile())},
        {{},
         {"ZYQ_EXEFS=game", "ZYQ_ROMFS=C:/data", "ZYQ_PROFILE_DIR=/abs/p"},
         folders(in.bin("game"), "C:/data", "/abs/p")},
        {{}, {"ZYQ_ROMFS=\\\\share\\r"}, folders("exefs", "\\\\share\\r", in.home_profile())},
        {{"--exefs", "e1", "--romfs", "r1", "--profile", "p1", "--exefs", "e2"},
         {"ZYQ_EXEFS=game", "ZYQ_PROFILE_DIR=/abs/p"},
         folders("e2", "r1", "p1")},
    };
    for (const auto &c : cases) {
        ChildResult r = in.run_short(c.args, c.env);
        EXPECT_TRUE(has(r.err, c.want)) << c.want << "\n" << r.err;
    }
}

TEST(MainThreads, PortableLayoutBesideTheExecutable)
{
    Install in;
    in.make("profile");
    // A profile folder alone is some other layout's, unless the settings name it.
    ChildResult r = in.run_short({});
    EXPECT_TRUE(has(r.err, folders("exefs", "romfs", in.home_profile()))) << r.err;
    r = in.run_short({}, {"ZYQ_PROFILE_DIR=profile"});
    EXPECT_TRUE(has(r.err, folders("exefs", "romfs", in.bin("profile")))) << r.err;

    // The portable game: the exefs needs "main.npdm", the romfs "romfs.bin"; the default profile
    // (made by the runs above) is empty, so the portable one is taken.
    in.make("exefs");
    in.make("romfs");
    r = in.run_short({});
    EXPECT_TRUE(has(r.err, folders("exefs", "romfs", in.home_profile()))) << r.err;
    in.file("exefs/main.npdm");
    in.file("romfs/romfs.bin");
    r = in.run_short({});
    EXPECT_TRUE(has(r.err, folders(in.bin("exefs"), in.bin("romfs"), in.bin("profile")))) << r.err;

    // --exefs replaces the portable game: the default profile is made and used.
    r = in.run_short({"--exefs", "elsewhere"});
    EXPECT_TRUE(has(r.err, folders("elsewhere", in.bin("romfs"), in.home_profile()))) << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(in.home_profile()));
}

TEST(MainThreads, ProfileAmbiguityIsFatalAndTouchesNeither)
{
    Install in;
    in.file("exefs/main.npdm");
    in.file("profile/save.dat");
    std::filesystem::create_directories(in.home_profile());
    write_text(in.home_profile() + "/settings.dat", "y");
    ChildResult r = in.run({});
    EXPECT_EQ(r.status, 70);
    EXPECT_TRUE(has(r.err, "FATAL: cannot safely choose between profile folders " +
                               in.home_profile() + " and " + in.bin("profile") +
                               "; choose one with --profile DIR or ZYQ_PROFILE_DIR. Neither "
                               "folder was overwritten.\n"))
        << r.err;
    EXPECT_EQ(read_text(in.bin("profile/save.dat")), "x");
    EXPECT_EQ(read_text(in.home_profile() + "/settings.dat"), "y");
    // Naming one resolves it.
    r = in.run_short({"--profile", in.bin("profile")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, BOOT)) << r.err;
}

TEST(MainThreads, TheDefaultProfileMovesBesideAPortableGame)
{
    Install in;
    in.file("exefs/main.npdm");
    std::filesystem::create_directories(in.home_profile() + "/save");
    write_text(in.home_profile() + "/save/progress.bin", "mine");
    ChildResult r = in.run_short({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "[host] profile: migrated 1 files (0.0 MiB) from " + in.home_profile() +
                               " to " + in.bin("profile") + "\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, folders(in.bin("exefs"), "romfs", in.bin("profile")))) << r.err;
    EXPECT_EQ(read_text(in.bin("profile/save/progress.bin")), "mine");
    EXPECT_EQ(read_text(in.home_profile() + "/save/progress.bin"), "mine") << "left as it was";
}

} // namespace entry_test
