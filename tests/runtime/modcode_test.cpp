// Mod code: a fake builder script makes a build from the test library, which then loads; a
// library changed after its build is refused. The cases run from a link of the test program
// in a folder of their own, since the cache lives beside the executable.
#include <atomic>
#include <filesystem>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/mods.h"
#include "core/patch.h"
#include "runtime/fnhook.h"
#include "runtime/hostfn.h"
#include "runtime/modcode.h"
#include "runtime/sha256.h"
#include "tests/support/child.h"
#include "tests/support/lifted.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

static const char BUILDER[] = R"(#!/bin/sh
printf '%s\n' "$@" > args.txt
echo "progress 50 compiling"
if [ -n "$BUILDER_FAIL" ]; then echo "error: bad patch"; exit 3; fi
mkdir -p build-cache/mods
cp "$ZYQ_TEST_MOD_LIB" build-cache/mods/mod.so
abi=$(printf '%s\n' "$@" | sed -n '/^--abi$/{n;p}')
printf '%s\nmod.so\n' "$abi" > build-cache/mods/current.txt
if [ -n "$BUILDER_RESIZE" ]; then
  mkdir -p mods
  if [ -e mods/zyqsize ]; then rm mods/zyqsize; else : > mods/zyqsize; fi
fi
echo "built mod.so"
)";

static void prepare_and_load()
{
    rt_mod_abi = "test-abi";
    mods_test_counts(1, 1, 0, 0);
    modcode_prepare();
    modcode_load();
    printf("lib %d set %d current %d error '%s'\n", modcode_lib() != nullptr,
           rt_patch_set("testmod"), modcode_current(), modcode_error());
}

TEST(ModCodeChild, DISABLED_PrepareAndLoad)
{
    prepare_and_load();
}

TEST(ModCodeChild, DISABLED_LoadOnly)
{
    rt_mod_abi = "test-abi";
    modcode_load();
    printf("lib %d current %d error '%s'\n", modcode_lib() != nullptr, modcode_current(),
           modcode_error());
}

// Loads while another thread keeps replacing the library by one of two others, the built library
// (good.so) and a library that is no mod library (evil.so), each replacement a link and an
// atomic rename over mod.so. The load starts right after the swap that SWAP_PHASE chooses (0:
// good.so just went in, 1: evil.so).
TEST(ModCodeChild, DISABLED_LoadWhileTheLibraryIsSwapped)
{
    rt_mod_abi = "test-abi";
    std::string dir = std::filesystem::path(test_program_path()).parent_path();
    std::string good = dir + "/good.so", evil = dir + "/evil.so";
    std::string next = dir + "/build-cache/mods/next.so", lib = dir + "/build-cache/mods/mod.so";
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        for (int i = 0; !stop; i++) {
            unlink(next.c_str());
            link((i % 2 ? good : evil).c_str(), next.c_str());
            rename(next.c_str(), lib.c_str());
            swaps++;
        }
    });
    int first = 10 + atoi(getenv("SWAP_PHASE"));
    while (swaps < first)
        std::this_thread::yield();
    modcode_load();
    stop = true;
    swapper.join();
    printf("lib %d error '%s'\n", modcode_lib() != nullptr, modcode_error());
}

// Loads the build and hooks it into the lifted fixture; with use, the library's patch set was
// marked used.
static void load_and_hook(bool use)
{
    lifted_link();
    prepare_and_load();
    if (use)
        modcode_use(0);
    modcode_hook();
    fnhook_install();
    const ModLib *m = modcode_lib();
    Cpu *cpu = (Cpu *)calloc(1, 1024);
    uint64_t add = rt_call(cpu, LIFTED_ADD, 2, (uint64_t)1, (uint64_t)2);
    uint64_t twice = rt_call(cpu, LIFTED_TWICE, 2, (uint64_t)1, (uint64_t)2);
    printf("add %llu twice %llu on %d imports %d %d rt %d\n", (unsigned long long)add,
           (unsigned long long)twice, rt_patch_enabled(0),
           m->parts[0]->imports[0] == (GuestFn)lifted_call_x8,
           m->parts[0]->imports[1] != (GuestFn)lifted_add, m->rt->patch_on == rt_patch_on);
    fflush(stdout);
    free(cpu);
}

TEST(ModCodeChild, DISABLED_HookUsed)
{
    load_and_hook(true);
}

TEST(ModCodeChild, DISABLED_HookUnused)
{
    load_and_hook(false);
}

class ModCode : public ::testing::Test
{
  protected:
    ModCode() : dir(true)
    {
        std::filesystem::create_directories(dir / "build-cache");
        write_text(dir / "builder.sh", BUILDER);
        chmod((dir / "builder.sh").c_str(), 0755);
        write_text(dir / "build-cache/modcode.txt", "builder.sh\n\n--verbose\n");
    }
    ChildResult run(const std::string &test, std::vector<std::string> env = {})
    {
        env.push_back(std::string("ZYQ_TEST_MOD_LIB=") + test_mod_lib());
        return run_test_case_from(dir.path(), "ModCodeChild.DISABLED_" + test, env);
    }
    std::string current() { return read_text(dir / "build-cache/mods/current.txt"); }

    TempDir dir;
};

static std::string hex_digest(const std::string &data)
{
    uint8_t d[32];
    rt_sha256(data.data(), data.size(), d);
    char hex[65];
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

TEST_F(ModCode, BuildRecordsTheDigestAndLoads)
{
    ChildResult r = run("PrepareAndLoad");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "lib 1 set 0 current 1 error 'new since the game started'")) << r.out;
    EXPECT_TRUE(has(r.err, "[host] modcode: 1 patch files and cheats of mods are new or "
                           "changed; the mods' code was made for another build\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, "[host]   built mod.so\n")) << r.err;
    EXPECT_FALSE(has(r.err, "progress 50")) << r.err;
    EXPECT_TRUE(has(r.err, "--progress: exit code 0, ")) << r.err;
    std::string abs_exefs = std::filesystem::current_path() / "exefs";
    EXPECT_EQ(read_text(dir / "args.txt"), "--verbose\n--exefs\n" + abs_exefs + "\n--mods\n" +
                                               dir.path() + "/mods\n--abi\ntest-abi\n--progress\n");
    std::string lib = read_text(dir / "build-cache/mods/mod.so");
    ASSERT_FALSE(lib.empty());
    EXPECT_EQ(current(), "test-abi\nmod.so\nsha256 " + hex_digest(lib) + "\n");

    // Built and current: a second start neither builds nor refuses.
    r = run("LoadOnly");
    EXPECT_TRUE(has(r.out, "lib 1 current 1")) << r.out << r.err;
}

TEST_F(ModCode, ALibraryChangedAfterItsBuildIsRefused)
{
    ASSERT_EQ(run("PrepareAndLoad").status, 0);
    std::string lib = dir / "build-cache/mods/mod.so";
    write_text(lib, read_text(lib) + "x");
    ChildResult r = run("LoadOnly");
    EXPECT_TRUE(has(r.out, "lib 0 current 0 error 'the library does not match the digest "
                           "recorded when it was built'"))
        << r.out;
    EXPECT_TRUE(has(r.err, "[host] modcode: " + lib + ": the library does not match")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(lib));
    EXPECT_FALSE(std::filesystem::exists(dir / "build-cache/mods/current.txt"));
}

typedef ModCode ModCodeThreads;

// The library is checked against its digest and loaded from the same bytes: whatever is swapped
// in meanwhile, the outcome is the built library loaded or a refusal by digest, never another
// library loaded after the check passed (which here "did not load": it is no mod library). The
// built library carries 8 MiB of padding, which the loader ignores, so that its digest takes a
// while and a swap falls between the check and the load.
TEST_F(ModCodeThreads, ALibrarySwappedAfterTheCheckIsNeverLoaded)
{
    enum { RUNS = 20 };
    ASSERT_EQ(run("PrepareAndLoad").status, 0);
    std::string good = read_text(dir / "build-cache/mods/mod.so") + std::string(8 << 20, '\0');
    std::string current_txt = "test-abi\nmod.so\nsha256 " + hex_digest(good) + "\n";
    write_text(dir / "good.so", good);
    write_text(dir / "evil.so", read_text(test_answer_lib()));
    int loaded = 0, refused = 0;
    for (int run_no = 0; run_no < RUNS; run_no++) {
        // The swaps left mod.so a link of one of the two: a file of its own, not written through.
        std::filesystem::remove(dir / "build-cache/mods/mod.so");
        write_text(dir / "build-cache/mods/mod.so", good);
        write_text(dir / "build-cache/mods/current.txt", current_txt);
        ChildResult r =
            run("LoadWhileTheLibraryIsSwapped", {"SWAP_PHASE=" + std::to_string(run_no % 2)});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(has(r.out, "did not load")) << "run " << run_no << ": " << r.out;
        loaded += has(r.out, "lib 1 ");
        refused += has(r.out, "lib 0 error 'the library does not match the digest");
    }
    EXPECT_EQ(loaded + refused, RUNS);
    EXPECT_GT(loaded, 0);
}

TEST_F(ModCode, HookedFunctionsReplaceTheGameOnes)
{
    // An import resolves to the library's own function before a lifted one of the same address.
    ChildResult r = run("HookUsed");
    EXPECT_TRUE(has(r.out, "add 1000 twice 2000 on 1 imports 1 1 rt 1")) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "[host] modcode: 2 functions and 1 patch sets of mods loaded, 2 "
                           "functions in use\n"))
        << r.err;
    // Unused, the patch set is switched off and its function stays out: the game's LIFTED_TWICE
    // runs, calling the replaced LIFTED_ADD.
    r = run("HookUnused");
    EXPECT_TRUE(has(r.out, "add 1000 twice 1000 on 0 imports 1 1 rt 1")) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "2 functions and 1 patch sets of mods loaded, 1 functions in use\n"));
}

// On a terminal the builder's progress lines draw a bar, erased before the next ordinary line.
TEST_F(ModCode, ProgressBarOnATerminal)
{
    ASSERT_EQ(run("LoadOnly").status, 0); // links the test program into the folder
    std::string self = test_program_path();
    std::string linked = dir.path() + self.substr(self.rfind('/'));
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("ZYQ_TEST_MOD_LIB", test_mod_lib(), 1);
        execl(linked.c_str(), linked.c_str(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=ModCodeChild.DISABLED_PrepareAndLoad", (char *)nullptr);
        _exit(127);
    }
    std::string screen;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        screen.append(buf, (size_t)n);
    close(master);
    int status;
    waitpid(pid, &status, 0);
    std::string bar =
        "\rPreparing mods [" + std::string(12, '#') + std::string(12, '-') + "]  50 %  compiling";
    EXPECT_TRUE(has(screen, bar + std::string(76 - (bar.size() - 1), ' '))) << screen;
    EXPECT_TRUE(has(screen, "\rPreparing mods [------------------------]   0 %  starting"));
    EXPECT_TRUE(has(screen, "\r" + std::string(76, ' ') + "\r[host]   built mod.so")) << screen;
}

TEST_F(ModCode, CurrentBuildFiles)
{
    std::filesystem::create_directories(dir / "build-cache/mods");
    struct {
        std::string text;
        const char *out;
    } cases[] = {
        {"test-abi\n-\n", "lib 0 current 1"},
        {"\r\ntest-abi\r\n\r\n-\r\n", "lib 0 current 1"},
        {"test-abi\nsub/mod.so\n", "lib 0 current 0"},
        {"test-abi\nmissing.so\n", "lib 0 current 0"},
        {"other-abi\n-\n", "lib 0 current 0"},
        {"test-abi\n", "lib 0 current 0"},
    };
    for (const auto &c : cases) {
        write_text(dir / "build-cache/mods/current.txt", c.text);
        ChildResult r = run("LoadOnly");
        EXPECT_TRUE(has(r.out, c.out)) << c.text << "\n" << r.out << r.err;
    }
}

TEST_F(ModCode, FailingOrMissingBuilder)
{
    ChildResult r = run("PrepareAndLoad", {"BUILDER_FAIL=1"});
    EXPECT_TRUE(has(r.out, "lib 0 set -1 current 0 error 'error: bad patch'")) << r.out;
    EXPECT_TRUE(has(r.err, "exit code 3, ")) << r.err;
    EXPECT_TRUE(has(r.err, "; the game starts without the code it could not make\n")) << r.err;

    std::filesystem::remove(dir / "build-cache/modcode.txt");
    r = run("PrepareAndLoad");
    EXPECT_TRUE(has(r.out, "error 'no build-cache/modcode.txt'")) << r.out;

    write_text(dir / "build-cache/modcode.txt", "/nonexistent/builder\n");
    r = run("PrepareAndLoad");
    EXPECT_TRUE(has(r.out, "error 'tools/mod_code.py did not start'")) << r.out << r.err;
}

TEST_F(ModCode, AMemorySizeChangeRestartsOnce)
{
    ChildResult r = run("PrepareAndLoad", {"BUILDER_RESIZE=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string again = "a mod changes the size of the game's memory: starting again";
    size_t first = r.err.find(again);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(again, first + 1), std::string::npos) << r.err;
    // The second start built again (the size changed back) but did not restart.
    EXPECT_NE(r.err.find("built mod.so", first), std::string::npos) << r.err;
    EXPECT_TRUE(has(r.out, "lib 1 set 0 current 1")) << r.out;
}
