// The services probe as the real program runs it, with its child runs, and failing on an
// override that loses a callee-saved register.
#include <regex>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/ldr.h"
#include "runtime/cpu.h"
#include "runtime/hostfn.h"
#include "runtime/modes.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"
#include "tests/support/bfttf.h"
#include "tests/support/child.h"
#include "tests/support/fs_guest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

static const std::string ZYQ = test_build_dir() + "/runtime/zyq";
static const char GET_OPERATION_MODE[] = "_ZN2nn2oe16GetOperationModeEv";

// The account checks store the user's identity in the profile: each run gets a data folder of
// its own, so no test writes into the home folder of whoever runs the suite.
static std::string data_home(const TempDir &t)
{
    return std::string("XDG_DATA_HOME=") + t.path().c_str();
}

TEST(ProbeServicesThreads, TheProgramPassesEveryCheckWithItsChildren)
{
    TempDir t;
    ChildResult r = run_program({ZYQ, "--probe-services"}, {data_home(t)}, "", 300);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "FAIL"), 0u) << r.out;
    for (const char *line :
         {"\nbound: 8 of 121 overrides and 6 of 6 observers match relocations of the loaded "
          "modules\n",
          " 32 locale/ZYQ_LANG cases ok\n", "until a host push): ok\n",
          "availability event (bound through the SDK's CreateSystemEvent) ok\n",
          ", the same in a second run: yes\n",
          "\nfatal stub codec.Decode         child exit 70: FATAL: "
          "nn::codec::DecodeOpusInterleavedWithHardware",
          "\nfatal stub pl.GetSharedFontAddress child exit 70: FATAL: "
          "nn::pl::GetSharedFontAddress(0)",
          "\nfatal stub pl.GetSharedFontSize child exit 70: FATAL: nn::pl::GetSharedFontSize(0)",
          "fusion quarter turn 0.2500 rev\n", "vsync event bound (auto-clear)\n",
          "\ntime: periodic benefit claim of an empty context: result 0, 1 callback checks, "
          "snapshot taken\n",
          "\nswkbd: 12 of 12 cases (", "\nmenu gate: Minus alone passes,",
          "\ncalled: 121 of 121 overrides through rt_dispatch (3 named fatal stubs in child "
          "processes)",
          "\nprobe-services: passed\n"})
        EXPECT_TRUE(has(r.out, line)) << line << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nnvnBootstrapLoader: nvnDeviceGetProcAddress -> (0x[0-9a-f]+) \\(proc "
                          "table \\1\\), unknown name -> 0\n")))
        << r.out;
}

// The probe and its child runs share one profile without its lock, which only the storage takes:
// beside another process that holds the profile, the probe passes with the same identity in its
// second run, and nothing waits for the lock.
TEST(ProbeServicesThreads, ItsChildrenRunBesideAProcessThatHoldsTheProfile)
{
    TempDir t;
    const std::string profile = t / "zyq/profile";
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    fflush(NULL);
    pid_t holder = fork();
    if (holder == 0) {
        close(held[0]);
        fs_guest_folders(t / "zyq");
        FsGuest g;
        int mounted = g.mount_save() == FS_R_OK;
        dprintf(held[1], "%d", mounted);
        pause();
        _exit(0);
    }
    close(held[1]);
    char mounted = 0;
    ASSERT_EQ(read(held[0], &mounted, 1), 1);
    ASSERT_EQ(mounted, '1') << "the holder mounted its save";
    ChildResult r = run_program({ZYQ, "--probe-services"},
                                {data_home(t), "ZYQ_PROFILE_DIR=" + profile}, "", 300);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(held[0]);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, " in " + profile + "/account.uid, the same in a second run: yes\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nprobe-services: passed\n")) << r.out;
}

TEST(ProbeServicesThreads, WithASharedFontItChecksItsAddressAndSize)
{
    TempDir t;
    std::string sans = read_text("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GT(sans.size(), 100000u) << "fonts-dejavu-core is in the build root";
    std::vector<uint8_t> file = bfttf_of(std::vector<uint8_t>(sans.begin(), sans.end()));
    std::string path = t / "0-standard.bfttf";
    ASSERT_EQ(plat_file_write(path.c_str(), file.data(), file.size()), 1);
    ChildResult r =
        run_program({ZYQ, "--probe-services"},
                    {std::string("ZYQ_SHARED_FONTS=") + t.path().c_str(), data_home(t)}, "", 300);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\npl: shared font 0 \\(Standard\\) at 0x[0-9a-f]+, " +
                          std::to_string(sans.size()) + " bytes, BFTTF header checked \\(")))
        << r.out;
    EXPECT_TRUE(has(r.out, "\nprobe-services: passed\n")) << r.out;
}

// GetOperationMode with its right answer, but x19 lost on the way.
static void operation_mode_losing_x19(Cpu *cpu)
{
    cpu->x[19] = 0;
    cpu->x[0] = ov_handheld() ? 0 : 1;
}

// Run by AnOverrideLosingX19FailsItsCallAlone as a program of its own: the probe re-runs it (with
// the same command line) for its children, which take the child branch of probe_services.
TEST(ProbeServicesThreads, DISABLED_WithAnOverrideLosingX19)
{
    hostfn_add_override(GET_OPERATION_MODE, operation_mode_losing_x19);
    int status = probe_services();
    fflush(stdout);
    _exit(status);
}

TEST(ProbeServicesThreads, AnOverrideLosingX19FailsItsCallAlone)
{
    TempDir t;
    ChildResult r =
        run_program({test_program_path(), "--gtest_also_run_disabled_tests",
                     "--gtest_filter=ProbeServicesThreads.DISABLED_WithAnOverrideLosingX19"},
                    {data_home(t)}, "", 300);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "FAIL"), 2u) << "one failed check and the verdict: " << r.out;
    EXPECT_TRUE(has(r.out, "\n  FAIL: oe.GetOperationMode lost a callee-saved register or sp\n"))
        << r.out;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("\nprobe-services: FAILED \\(1 of [0-9]+ checks\\)\n")))
        << r.out;
    EXPECT_TRUE(has(r.out, ", the same in a second run: yes\n"))
        << "the children still run: " << r.out;
}
