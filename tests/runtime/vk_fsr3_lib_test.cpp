// The FSR 3 upscaler's provider and status. AMD's library is not on our machines, so the
// provider cases run the test program from a folder that holds our own stand-in
// (tests/runtime/ffx_fake_lib.cpp) under one of the library's file names, on lavapipe with the
// validation layer on, and read what the stand-in was handed.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "runtime/platform/platform.h"
#include "runtime/vk_ffx.h"
#include "runtime/vk_fsr3_internal.h"
#include "tests/support/child.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"
#include "tests/support/vulkan_device.h"

namespace
{

// The name decides which interface is expected. Under LOADER the versions are queried and can be
// overridden; under LEGACY the cases below expect no version query at all.
const char LOADER[] = "amd_fidelityfx_loader_vk.dll";
const char LEGACY[] = "amd_fidelityfx_vk.dll";

// ---------------------------------------------------------------------------------------------
// In the child: the test program beside the stand-in
// ---------------------------------------------------------------------------------------------

// The stand-in's record of its calls, when the process loaded it under either name.
std::string fake_record(void)
{
    // Looks under both names and stops at the first library that is resident. An empty result
    // means that neither is loaded, or that the loaded one has no fake_ffx_record.
    for (const char *name : {LOADER, LEGACY}) {
        char path[1024];
        if (!plat_exe_beside(name, path, sizeof path))
            continue;
        // RTLD_NOLOAD returns a handle only for a library already in the process, so asking does
        // not load it and change the answer. A handle obtained this way still counts as a
        // reference and has to be closed.
        void *lib = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        if (!lib)
            continue;
        auto record = (const char *(*)(void))dlsym(lib, "fake_ffx_record");
        // The text is copied into a std::string before dlclose, since the record belongs to the
        // library.
        std::string text = record ? record() : "";
        dlclose(lib);
        return text;
    }
    return "";
}

// Tells whether the process holds the library now, without loading it. After dlclose the handle is
// only compared with NULL, not used.
int loaded(const char *name)
{
    char path[1024];
    if (!plat_exe_beside(name, path, sizeof path))
        return 0;
    void *lib = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (lib)
        dlclose(lib);
    return lib != NULL;
}

// The device up and the provider loaded into F.l, as the upscale's setup does it.
int load_provider(void)
{
    // -1 for a missing device keeps that failure apart from 0, a provider that was refused, which
    // DISABLED_Refused expects.
    if (vk_init() != 1)
        return -1;
    VkCtx *c = vk_ctx();
    // Beside cuts the text between the brackets out of stderr and puts it where an expected line
    // has "@". The pointers differ from run to run, so the parent cannot know them beforehand.
    fprintf(stderr, "child: backend(device %p physical %p lookup)\n", (void *)c->device,
            (void *)c->phys);
    // F is shared by the whole upscaler, so the provider in F.l is filled in under the library
    // lock.
    vk_fsr3_lib_lock();
    int r = fsr3_load_library(c, &F.l);
    vk_fsr3_lib_unlock();
    return r;
}

// Does nothing when no context was made, as in the case where both creations fail. The queue lock
// is taken before the library lock and released after it; code that took the two the other way
// round could deadlock against this.
void destroy_context(void)
{
    if (!F.ctx)
        return;
    vk_queue_lock();
    vk_fsr3_lib_lock();
    F.l.destroy(&F.ctx, NULL);
    vk_fsr3_lib_unlock();
    vk_queue_unlock();
}

} // namespace

// A context for 1280 x 720 -> 1920 x 1080 with the ZYQ_FSR_VERSION of the environment.
TEST(FsrLibBeside, DISABLED_MakeContext)
{
    ASSERT_EQ(load_provider(), 1);
    // The menu's check found FSR 4 (as it would with a library that reports it).
    fsr3_check_main(vk_ctx());
    // Set after fsr3_check_main has returned, so that the check's own finding cannot replace it.
    check_four = 1;
    // Read before the context is made, so the line below shows whether making it ruled FSR 4 out.
    // Asking for 4 and getting 3.1.4 prints "1 -> 0"; asking for 3 prints "1 -> 1", since FSR 4
    // was not tried.
    int before = vk_fsr3_version4();
    F.w = 1280;
    F.h = 720;
    vk_fsr3_lib_lock();
    int made = fsr3_make_context(1920, 1080, cfg_value("ZYQ_FSR_VERSION"));
    vk_fsr3_lib_unlock();
    fprintf(stderr, "child: made %d version %s context %d version4 %d -> %d\n", made, F.version,
            F.ctx != NULL, before, vk_fsr3_version4());
    // The context goes first, then the check's state, and the device last, because the context was
    // created on that device.
    destroy_context();
    fsr3_check_reset();
    vk_shutdown();
}

// Asks for any version, then for FSR 3, then for FSR 4, and prints the three answers for
// CheckContextMakesAndDestroysASmallContext to judge.
TEST(FsrLibBeside, DISABLED_CheckContext)
{
    ASSERT_EQ(load_provider(), 1);
    int any = fsr3_check_context(&F.l, 0);
    int three = fsr3_check_context(&F.l, 3);
    int four = fsr3_check_context(&F.l, 4);
    fprintf(stderr, "child: check %d %d %d\n", any, three, four);
    vk_shutdown();
}

// Shared by three situations: a library without its entry points, ZYQ_FSR_BUILTIN, and an empty
// folder. In each the device comes up but no provider is chosen, and neither file may stay loaded.
TEST(FsrLibBeside, DISABLED_Refused)
{
    EXPECT_EQ(load_provider(), 0);
    EXPECT_EQ(F.l.api, API_NONE);
    fprintf(stderr, "child: loader %d legacy %d record [%s]\n", loaded(LOADER), loaded(LEGACY),
            fake_record().c_str());
    vk_shutdown();
}

namespace
{

// ---------------------------------------------------------------------------------------------
// In the parent
// ---------------------------------------------------------------------------------------------

struct Beside {
    // Lives as long as the Beside object, as expand() still needs the folder's path after the
    // child has ended.
    TempDir dir{true};
    ChildResult r;
    std::string backend; // the back end's fields as the stand-in writes them

    // Runs the child case with the stand-in (or another library) under the file names given.
    Beside(const std::string &test, const std::vector<std::string> &env,
           const std::vector<std::pair<const char *, const char *>> &files)
    {
        // Each pair is the name in the folder and the file copied there, so a test can put a
        // broken library under a real name.
        for (auto &[name, lib] : files)
            std::filesystem::copy_file(lib, dir / name);
        std::vector<std::string> all = {"ZYQ_VK_VALIDATION=1"};
        all.insert(all.end(), env.begin(), env.end());
        // The child cases carry the DISABLED_ prefix so that a normal run skips them; they make
        // sense only in a folder prepared here.
        r = run_test_case_from(dir.path(), "FsrLibBeside.DISABLED_" + test, all);
        // "child: backend(" is 15 characters long, so the text starts at at + 15 and ends before
        // the next ')'. From "child: backend(device 0x1 physical 0x2 lookup)" this keeps "device
        // 0x1 physical 0x2 lookup". A child that never got that far leaves backend empty.
        size_t at = r.err.find("child: backend(");
        if (at != std::string::npos)
            backend = r.err.substr(at + 15, r.err.find(')', at) - at - 15);
    }
};

// One run of DISABLED_MakeContext. The texts in lines are expanded before the search, but those in
// absent are searched for as they stand, so "@" and "DIR" have no meaning there.
struct ContextCase {
    const char *what;
    const char *file;
    std::vector<std::string> env;
    std::vector<std::string> lines; // "@" stands for the back end's fields, "DIR" for the folder
    std::vector<std::string> absent;
};

// Each pass replaces the first marker and searches again from the start, so the text put in must
// not contain the marker itself, or the loop would not end.
std::string expand(std::string text, const Beside &b)
{
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, b.backend);
    for (size_t at; (at = text.find("DIR")) != std::string::npos;)
        text.replace(at, 3, b.dir.path());
    return text;
}

// Ends in a space, right before the blocks that vary. A line built as CREATE + "loader(@)"
// therefore matches only when no override stands between version and loader, which shows that the
// library was left to choose.
const char CREATE[] = "fake ffx: create upscale(flags 0x100 render 1280x720 upscale 1920x1080 "
                      "message) version(0x1001002) ";

} // namespace

TEST(FsrLibThreads, ContextThroughTheLibrary)
{
    const std::string create = CREATE;
    const std::vector<ContextCase> cases = {
        {"FSR 3 asked for and offered",
         LOADER,
         {"ZYQ_FSR_VERSION=3", "FAKE_FFX_VERSIONS=2.9.0,3.1.4,4.0.1", "FAKE_FFX_PROVIDER=3.1.4"},
         {"vk: FSR from DIR/amd_fidelityfx_loader_vk.dll (AMD FSR SDK 2.x)\n",
          "fake ffx: query versions of 0x10000 for ", " with arrays\n",
          "vk: FSR version 3.1.4 (id 0x101) is offered\n", create + "override(0x101) loader(@)\n",
          "fake ffx: query provider of context\n", "vk: FSR 3.1.4 holds 3.5 MiB of GPU memory\n",
          "child: made 1 version 3.1.4 context 1 version4 1 -> 1\n", "fake ffx: destroy context\n"},
         {"trying FSR 3"}},
        {"a major version is its first digit and a dot",
         LOADER,
         {"ZYQ_FSR_VERSION=3", "FAKE_FFX_VERSIONS=30.0,3,3.0.1", "FAKE_FFX_PROVIDER=3.0.1"},
         {"vk: FSR version 3.0.1 (id 0x102) is offered\n", create + "override(0x102) loader(@)\n"},
         {"30.0 (id", "version 3 (id"}},
        {"FSR 4 asked for, not offered, and FSR 3 runs",
         LOADER,
         {"ZYQ_FSR_VERSION=4", "FAKE_FFX_VERSIONS=3.1.4", "FAKE_FFX_PROVIDER=3.1.4"},
         {"vk: FSR version 4 is not offered here; the newest one is used\n", create + "loader(@)\n",
          "vk: FSR 4 was asked for, FSR 3.1.4 runs\n",
          "child: made 1 version 3.1.4 context 1 version4 1 -> 0\n"},
         {"override("}},
        {"65 versions are no choice",
         LOADER,
         {"ZYQ_FSR_VERSION=3", "FAKE_FFX_VERSIONS=#65"},
         {"vk: FSR version 3 is not offered here; the newest one is used\n", create + "loader(@)\n",
          "child: made 1 version auto context 1"},
         {"with arrays", "override(", "is offered"}},
        {"no versions are no choice",
         LOADER,
         {"ZYQ_FSR_VERSION=4"},
         {"vk: FSR version 4 is not offered here; the newest one is used\n", create + "loader(@)\n",
          "child: made 1 version auto context 1"},
         {"override(", "FSR 4 was asked for"}},
        {"the library's choice fails, FSR 3 is made",
         LOADER,
         {"ZYQ_FSR_VERSION=auto", "FAKE_FFX_VERSIONS=3.1.4", "FAKE_FFX_PROVIDER=3.1.4",
          "FAKE_FFX_FAILS=1"},
         {create + "loader(@)\n", "vk: FSR: ffxCreateContext returned 7, trying FSR 3\n",
          create + "override(0x100) loader(@)\n",
          "child: made 1 version 3.1.4 context 1 version4 1 -> 0\n"},
         {}},
        {"FSR 3 asked for fails once: FSR 4 is not ruled out",
         LOADER,
         {"ZYQ_FSR_VERSION=3", "FAKE_FFX_VERSIONS=3.1.4", "FAKE_FFX_PROVIDER=3.1.4",
          "FAKE_FFX_FAILS=1"},
         {"vk: FSR: ffxCreateContext returned 7, trying FSR 3\n",
          "child: made 1 version 3.1.4 context 1 version4 1 -> 1\n"},
         {}},
        {"both creations fail",
         LOADER,
         {"FAKE_FFX_VERSIONS=3.1.4", "FAKE_FFX_FAILS=2"},
         {"vk: FSR: ffxCreateContext returned 7, trying FSR 3\n",
          "vk: FSR: ffxCreateContext returned 7\n", "child: made 0 version  context 0"},
         {"holds"}},
        {"the older library",
         LEGACY,
         {"ZYQ_FSR_VERSION=4", "FAKE_FFX_VERSIONS=4.0.1", "FAKE_FFX_PROVIDER=4.0.1"},
         {"vk: FSR from DIR/amd_fidelityfx_vk.dll (FidelityFX SDK 1.1.4)\n",
          "vk: FSR version 4 is not offered here; the newest one is used\n",
          "fake ffx: create upscale(flags 0x100 render 1280x720 upscale 1920x1080 message) "
          "legacy(@)\n",
          "vk: FSR 3.1.4 holds 3.5 MiB of GPU memory\n", "child: made 1 version 3.1.4 context 1"},
         {"query versions", "query provider"}},
        {"a long message is cut to 255 characters",
         LOADER,
         {"FAKE_FFX_MESSAGE=300"},
         {"vk: FSR error: ?" + std::string(254, 'x') + "\n"},
         {"x!"}},
        {"the device functions the library looks up",
         LOADER,
         {"FAKE_FFX_LOOKUP=vkCreateImage,vkGetBufferMemoryRequirements2KHR,"
          "vkCmdBeginDebugUtilsLabelEXT,vkCmdEndDebugUtilsLabelEXT,vkSetDebugUtilsObjectNameEXT,"
          "vkNoSuchFunctionKHR,vkNoSuchFunction"},
         {"fake ffx: lookup vkCreateImage found\n",
          "fake ffx: lookup vkGetBufferMemoryRequirements2KHR found\n",
          "fake ffx: lookup vkCmdBeginDebugUtilsLabelEXT found\n",
          "fake ffx: lookup vkCmdEndDebugUtilsLabelEXT found\n",
          "fake ffx: lookup vkSetDebugUtilsObjectNameEXT found\n",
          "fake ffx: lookup vkNoSuchFunctionKHR null\n", "fake ffx: lookup vkNoSuchFunction null\n",
          "vk: FSR: the device has no vkNoSuchFunctionKHR\n",
          "vk: FSR: the device has no vkNoSuchFunction\n"},
         {}},
    };
    for (const ContextCase &k : cases) {
        SCOPED_TRACE(k.what);
        Beside b("MakeContext", k.env, {{k.file, test_ffx_lib()}});
        // An assertion here ends the whole test, so the cases after a child that failed are not
        // run.
        ASSERT_TRUE(ran_clean(b.r));
        // With an empty backend every "@" would expand to nothing and the lines below would fail
        // for a misleading reason.
        ASSERT_FALSE(b.backend.empty()) << b.r.err;
        for (const std::string &line : k.lines)
            EXPECT_TRUE(has(b.r.err, expand(line, b))) << expand(line, b) << "\n" << b.r.err;
        // These texts show the path not taken, such as an override or a second attempt, which the
        // expected lines alone could not rule out.
        for (const std::string &text : k.absent)
            EXPECT_FALSE(has(b.r.err, text)) << text << "\n" << b.r.err;
    }
}

TEST(FsrLibThreads, CheckContextMakesAndDestroysASmallContext)
{
    Beside b("CheckContext", {"FAKE_FFX_VERSIONS=3.1.4,4.0.1", "FAKE_FFX_PROVIDER=3.1.4"},
             {{LOADER, test_ffx_lib()}});
    ASSERT_TRUE(ran_clean(b.r));
    // Any version and FSR 3 load; FSR 4 is offered but the context runs 3.1.4.
    EXPECT_TRUE(has(b.r.err, "child: check 1 1 0\n")) << b.r.err;
    // The check uses a context of its own, 320 x 180 to 640 x 360, instead of the size the game
    // renders at.
    const std::string small =
        "fake ffx: create upscale(flags 0x100 render 320x180 upscale 640x360 message) "
        "version(0x1001002) ";
    // One line for each question: any version passes no override, FSR 3 passes 0x100 and FSR 4
    // passes 0x101, following the order 3.1.4, 4.0.1.
    EXPECT_TRUE(has(b.r.err, small + "loader(" + b.backend + ")\n")) << b.r.err;
    EXPECT_TRUE(has(b.r.err, small + "override(0x100) loader(")) << b.r.err;
    EXPECT_TRUE(has(b.r.err, small + "override(0x101) loader(")) << b.r.err;
    // Three creations need three destructions. That includes the context made for FSR 4, which is
    // answered with 0 only after its provider turned out to be 3.1.4.
    EXPECT_EQ(count_of(b.r.err, "fake ffx: create"), 3u);
    EXPECT_EQ(count_of(b.r.err, "fake ffx: destroy context\n"), 3u);
    EXPECT_EQ(count_of(b.r.err, "fake ffx: query provider of context\n"), 3u);
}

TEST(FsrLibThreads, LibraryRefused)
{
    // Without ffxDispatch the loader library counts as absent, and the older file is not tried.
    Beside broken("Refused", {}, {{LOADER, test_ffx_broken_lib()}, {LEGACY, test_ffx_lib()}});
    ASSERT_TRUE(ran_clean(broken.r));
    EXPECT_TRUE(
        has(broken.r.err, "vk: FSR: " + broken.dir / LOADER +
                              " has no ffxCreateContext, ffxDestroyContext or ffxDispatch\n"))
        << broken.r.err;
    // The good library lies under the older name, so "legacy 0" proves that it was not used as a
    // fallback.
    EXPECT_TRUE(has(broken.r.err, "child: loader 0 legacy 0 record []\n")) << broken.r.err;

    // ZYQ_FSR_BUILTIN opens no file at all.
    Beside builtin("Refused", {"ZYQ_FSR_BUILTIN=1"}, {{LOADER, test_ffx_lib()}});
    ASSERT_TRUE(ran_clean(builtin.r));
    EXPECT_TRUE(has(builtin.r.err, "child: loader 0 legacy 0 record []\n")) << builtin.r.err;
    EXPECT_FALSE(has(builtin.r.err, "vk: FSR from")) << builtin.r.err;

    // Neither file: no library, nothing said.
    Beside none("Refused", {}, {});
    ASSERT_TRUE(ran_clean(none.r));
    // Searches for the bare prefix, wider than the "vk: FSR from" above, so any message about FSR
    // fails the case.
    EXPECT_FALSE(has(none.r.err, "vk: FSR")) << none.r.err;
}

// ---------------------------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------------------------

TEST(FsrLib, RecentUpscaleCountsForOneSecond)
{
    // The test clock and the recorded status belong to the process, so the case runs in a child
    // and leaves nothing behind for other tests.
    in_passing_child([] {
        const uint64_t t0 = 5000000000ull;
        kern_test_clock(t0);
        char buf[16] = "untouched";
        EXPECT_EQ(vk_fsr3_shown(buf, sizeof buf), 0);
        fsr3_status_recorded("3.1.4");
        // A NULL buffer of size 0 is allowed and asks only whether an upscale is recent.
        EXPECT_EQ(vk_fsr3_shown(NULL, 0), 1);
        // One nanosecond short of a second still counts, and exactly one second, tested further
        // down, does not: the age has to be below 1000000000.
        kern_test_clock(t0 + 999999999ull);
        EXPECT_EQ(vk_fsr3_shown(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "3.1.4");
        // Without a device the state is OK: the menu hears 1 at once.
        EXPECT_EQ(vk_fsr3_ready(), 1);
        kern_test_clock(t0 + 1000000000ull);
        EXPECT_EQ(vk_fsr3_shown(buf, sizeof buf), 0);
        EXPECT_EQ(vk_fsr3_ready(), 0);
        fsr3_status_recorded("auto");
        // A buffer of 3 holds two characters and the terminator, so "auto" is cut to "au" and the
        // answer is still 1.
        EXPECT_EQ(vk_fsr3_shown(buf, 3), 1);
        EXPECT_STREQ(buf, "au");
        // The clock has not moved since the last record, so only the clearing can explain the 0
        // that follows.
        fsr3_status_clear();
        EXPECT_EQ(vk_fsr3_shown(buf, sizeof buf), 0);
    });
}

// After fsr3_went_off the state is FAILED rather than NO_DEVICE, even though no device is up.
TEST(FsrLib, StateWithoutDeviceFollowsTheFailure)
{
    in_passing_child([] {
        EXPECT_EQ(vk_fsr3_state(), VK_FSR_OK);
        EXPECT_EQ(vk_fsr3_libraries(), 0);
        fsr3_went_off();
        EXPECT_EQ(vk_fsr3_state(), VK_FSR_FAILED);
        EXPECT_EQ(vk_fsr3_ready(), 0);
    });
}

TEST(FsrLibThreads, StateOnTheDevice)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        const char *why = "";
        int builtin = vk_ffx_usable(c, &why);
        // OK takes both a device that fits and usable built-in effects; the expectation follows
        // whichever the machine offers.
        int want = fsr3_device_fits(c) && builtin ? VK_FSR_OK : VK_FSR_NO_DEVICE;
        EXPECT_EQ(fsr3_device_fits(c), 1) << "lavapipe blits to RGBA8 and pushes descriptors";
        EXPECT_EQ(vk_fsr3_state(), want);
        fsr3_went_off();
        // NO_DEVICE outranks FAILED: a failure is told only where the device could have run the
        // upscaler.
        EXPECT_EQ(vk_fsr3_state(), want == VK_FSR_OK ? VK_FSR_FAILED : VK_FSR_NO_DEVICE);
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
}

// A library file beside the program is told once, by what it is: one that opens with the entry
// points the upscale calls, one without ffxDispatch, or one the loader refuses (here a text file
// under the library's name), with the loader's reason. The answer stays 0, and nothing stays
// loaded.
TEST(FsrLib, LibraryFilesAreOnlyTold)
{
    struct Case {
        const char *name;
        const char *lib;  // copied under the name; NULL: a text file
        std::string line; // after the path
    };
    const Case cases[] = {
        {LEGACY, test_ffx_lib(),
         " is next to the executable and opens; the menu's check and frame generation judge the "
         "built-in effects alone\n"},
        {LOADER, test_ffx_broken_lib(),
         " is next to the executable but has no ffxCreateContext, ffxDestroyContext or "
         "ffxDispatch\n"},
        {LOADER, nullptr, " is next to the executable but does not load: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir(true);
        if (c.lib)
            std::filesystem::copy_file(c.lib, dir / c.name);
        else
            write_text(dir / c.name, "not a library\n");
        ChildResult r = run_test_case_from(dir.path(), "FsrLibBeside.DISABLED_Libraries");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(count_of(r.err, "vk: FSR: " + dir / c.name + c.line), 1u) << r.err;
        // The wider count rules out a second message about the other name or from the second call
        // in the child.
        EXPECT_EQ(count_of(r.err, "vk: FSR: "), 1u) << r.err;
        if (!c.lib) {
            // The loader's own words follow: the file's path and why it is no library.
            size_t at = r.err.find(c.line);
            ASSERT_NE(at, std::string::npos);
            // The reason runs from the end of the expected text to the end of that line, hence the
            // newline's position less at and less the length of the text.
            std::string why =
                r.err.substr(at + c.line.size(), r.err.find('\n', at) - at - c.line.size());
            EXPECT_TRUE(has(why, dir / c.name)) << why;
            // The text file is 14 bytes long and has no ELF magic, so the system loader may object
            // either to its length or to its header.
            EXPECT_TRUE(has(why, "invalid ELF header") || has(why, "file too short")) << why;
        }
    }
}

// Calls twice because the parent expects the message exactly once. Neither library may be resident
// afterwards, even the one that opened without trouble.
TEST(FsrLibBeside, DISABLED_Libraries)
{
    EXPECT_EQ(vk_fsr3_libraries(), 0);
    EXPECT_EQ(vk_fsr3_libraries(), 0);
    EXPECT_EQ(loaded(LEGACY), 0);
    EXPECT_EQ(loaded(LOADER), 0);
}

// ---------------------------------------------------------------------------------------------
// The check thread
// ---------------------------------------------------------------------------------------------

namespace
{

// Polls the menu's answer until the check is over.
int ready_after_check(void)
{
    // Waits at most 6000 times 10 ms, about a minute, so a check that hangs ends in a failed
    // comparison and not in a stuck test.
    for (int i = 0; i < 6000 && !fsr3_check_done(); i++)
        plat_sleep_ns(10000000);
    return vk_fsr3_ready();
}

} // namespace

TEST(FsrCheckThreads, MenuQueryStartsTheCheckOnce)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        // Whether FSR can run here decides all the expected answers, so it is read once, before
        // the first query.
        int ok = vk_fsr3_state() == VK_FSR_OK;
        // The first query starts the thread and hears -1 while it runs (0 where FSR cannot run).
        EXPECT_EQ(vk_fsr3_ready(), ok ? -1 : 0);
        int answer = ready_after_check();
        // check_up is the thread's own result and is read only after fsr3_check_done has reported
        // the end.
        EXPECT_EQ(answer, ok && check_up ? 1 : 0);
        EXPECT_EQ(vk_fsr3_version4(), 0) << "no library: FSR 4 is never found";
        EXPECT_EQ(vk_fg_ready(), vk_fg_loads(check_fg));
        EXPECT_EQ(vk_fsr3_ready(), answer) << "a finished check is not run again";
        // Release joins the thread and returns to the start: the next query checks again.
        fsr3_check_reset();
        EXPECT_EQ(vk_fsr3_ready(), ok ? -1 : 0);
        EXPECT_EQ(ready_after_check(), answer);
        // Comes before vk_shutdown because it joins the thread, which must not outlive the device
        // it works on.
        fsr3_check_reset();
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
    // Two checks, one for each start: the first query and the one after the reset. A third would
    // mean that a query had restarted a finished check.
    EXPECT_EQ(count_of(r.err, "vk: FSR check: FSR "), 2u) << r.err;
    EXPECT_TRUE(has(r.err, "FSR 4 does not load, frame generation ")) << r.err;
}

// Without a device the query starts nothing, so the check never counts as done, and a reset with
// no thread to join has to be harmless.
TEST(FsrCheckThreads, NoDeviceNoCheck)
{
    in_passing_child([] {
        EXPECT_EQ(fsr3_check_done(), 0);
        EXPECT_EQ(vk_fsr3_ready(), 0) << "no thread runs, so the answer is not -1";
        EXPECT_EQ(vk_fsr3_version4(), 0);
        fsr3_check_reset();
    });
}

TEST(FsrCheckThreads, StatusQueriesBesideAnUpscalingThread)
{
    // The replaying thread records upscales while the menu's thread reads the status.
    in_passing_child([] {
        // The writer alternates two texts of different length, so a reader that caught a
        // half-written one would see neither. The last round is i = 1999, which is odd, so the
        // final text is "3.1.4".
        PlatThread *t = plat_thread_new(
            [](void *) {
                for (int i = 0; i < 2000; i++)
                    fsr3_status_recorded(i % 2 ? "3.1.4" : "auto");
            },
            NULL, "upscales");
        ASSERT_NE(t, nullptr);
        char buf[64];
        // A reader may come before the first record and hear 0; the buffer is looked at only after
        // a 1.
        for (int i = 0; i < 2000; i++)
            if (vk_fsr3_shown(buf, sizeof buf) && strcmp(buf, "3.1.4") != 0) {
                ASSERT_STREQ(buf, "auto") << "a version text is read whole";
            }
        // Joining first makes the last record certain, so the checks after it can expect one exact
        // text.
        plat_thread_join(t);
        EXPECT_EQ(vk_fsr3_shown(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "3.1.4");
    });
}

TEST(FsrLib, GameTaaBypassedMeansNoFsr)
{
    in_passing_child([] {
        // Both features are switched on, so the zeros further down can come only from
        // scene_aa_off.
        cfg_set("ZYQ_FRAME_GEN", "1");
        cfg_set("ZYQ_FSR3", "1");
        fsr3_status_recorded("3.1.4");
        // Establishes the 1 that the next step takes away; without it the 0 could have had another
        // cause.
        EXPECT_EQ(vk_fsr3_ready(), 1);
        scene_aa_off = 1;
        EXPECT_EQ(vk_fsr3_ready(), 0) << "without the game's TAA there is no scene to upscale";
        EXPECT_EQ(vk_fsr3_shown(NULL, 0), 1) << "the last upscale is still told";
        // Frame generation is no longer wanted either, though ZYQ_FRAME_GEN is still 1.
        // vk_fg_loads keeps answering 1, so being unwanted is not mistaken for having failed to
        // load.
        EXPECT_EQ(vk_fg_own_wanted(NULL), 0);
        EXPECT_EQ(vk_fg_wanted(), 0);
        EXPECT_EQ(vk_fg_loads(1), 1) << "AMD's frame generation was not even tried";
    });
}
