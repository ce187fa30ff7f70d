// RenderDoc captures: the frame list, loading the library (a stand-in of RenderDoc's 1.4.1
// table, since Debian has no RenderDoc for this machine), and the capture of each listed frame
// between the presents around it.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/gfx.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"

namespace
{

// Runs rdoc_init and then the presents of frames 0 to last with the settings; what was logged.
std::string run_presents(const std::vector<Setting> &settings, uint64_t last,
                         bool fail_captures = false)
{
    ChildResult r = run_with_settings(settings, [&] {
        if (fail_captures)
            setenv("FAKE_RDOC_FAIL", "1", 1);
        rdoc_init();
        for (uint64_t f = 0; f <= last; f++)
            rdoc_after_present(f);
        exit(rdoc_active() ? 10 : 11);
    });
    EXPECT_TRUE(r.exited) << r.err;
    return r.err + (r.status == 10 ? "<active>" : "<inactive>");
}

} // namespace

TEST(Rdoc, ListedFramesAreCapturedBetweenTheirPresentsWithTheirFiles)
{
    TempDir dir;
    std::string err = run_presents({{"ZYQ_RDOC", "200,100"},
                                    {"ZYQ_RDOC_DLL", test_rdoc_lib()},
                                    {"ZYQ_RDOC_DIR", (dir / "caps").c_str()}},
                                   250);
    EXPECT_TRUE(has(err, "<active>"));
    // The library a setting names is told before any of its code runs.
    size_t told =
        err.find(std::string("rdoc: loading ") + test_rdoc_lib() + ", named by ZYQ_RDOC_DLL");
    ASSERT_NE(told, std::string::npos) << err;
    EXPECT_LT(told, err.find("fake rdoc: GetAPI 10401"));
    EXPECT_TRUE(has(err, "fake rdoc: option 12 = 1")) << err;
    EXPECT_TRUE(has(err, "rdoc: AllowUnsupportedVendorExtensions -> 1")) << err;
    EXPECT_TRUE(has(err, "fake rdoc: option 8 = 1")) << err;
    EXPECT_TRUE(has(err, "fake rdoc: option 9 = 1")) << err;
    EXPECT_TRUE(has(err, "fake rdoc: template " + dir.path() + "/caps/zyq\n")) << err;
    EXPECT_TRUE(has(err, "rdoc: ready, 2 frame(s), captures " + dir.path() + "/caps")) << err;
    EXPECT_EQ(system(("test -d " + dir.path() + "/caps").c_str()), 0) << "the folder is made";

    // Frame 100 runs from after the present of 99 to after the present of 100.
    size_t start100 = err.find("rdoc: capture of frame 100 started");
    size_t done100 = err.find("rdoc: frame 100 captured: " + dir.path() + "/caps/zyq_capture0.rdc");
    size_t start200 = err.find("rdoc: capture of frame 200 started");
    size_t done200 = err.find("rdoc: frame 200 captured: " + dir.path() + "/caps/zyq_capture1.rdc");
    ASSERT_NE(start100, std::string::npos) << err;
    ASSERT_NE(done100, std::string::npos) << err;
    ASSERT_NE(start200, std::string::npos) << err;
    ASSERT_NE(done200, std::string::npos) << err;
    EXPECT_LT(start100, done100);
    EXPECT_LT(done100, start200);
    EXPECT_LT(start200, done200);
    EXPECT_EQ(count_of(err, "fake rdoc: start (nil) (nil)"), 2u) << err;
    EXPECT_EQ(count_of(err, "fake rdoc: end (nil) (nil)"), 2u) << err;
}

TEST(Rdoc, FrameListsAreReadUpToTheFirstWordAndAtMost64Numbers)
{
    // 100,x captures frame 100 only.
    std::string err =
        run_presents({{"ZYQ_RDOC", "100,x,200"}, {"ZYQ_RDOC_DLL", test_rdoc_lib()}}, 250);
    EXPECT_TRUE(has(err, "rdoc: ready, 1 frame(s)")) << err;
    EXPECT_TRUE(has(err, "rdoc: capture of frame 100 started")) << err;
    EXPECT_FALSE(has(err, "frame 200")) << err;

    // Seventy numbers keep the first 64: frames 1 to 64 are listed, 65 is not.
    std::string list;
    for (int i = 1; i <= 70; i++)
        list += (i > 1 ? "," : "") + std::to_string(i * 10);
    err = run_presents({{"ZYQ_RDOC", list.c_str()}, {"ZYQ_RDOC_DLL", test_rdoc_lib()}}, 700);
    EXPECT_TRUE(has(err, "rdoc: ready, 64 frame(s)")) << err;
    EXPECT_TRUE(has(err, "rdoc: frame 640 captured")) << err;
    EXPECT_FALSE(has(err, "frame 650")) << err;

    // No leading number: nothing is loaded.
    for (const char *text : {"x100", ",5", "-"}) {
        err = run_presents({{"ZYQ_RDOC", text}, {"ZYQ_RDOC_DLL", test_rdoc_lib()}}, 10);
        EXPECT_TRUE(has(err, std::string("rdoc: ZYQ_RDOC=") + text + " has no frame numbers"))
            << err;
        EXPECT_FALSE(has(err, "fake rdoc")) << err;
        EXPECT_TRUE(has(err, "<inactive>")) << err;
    }

    // Unset: nothing at all.
    err = run_presents({{"ZYQ_RDOC_DLL", test_rdoc_lib()}}, 10);
    EXPECT_FALSE(has(err, "rdoc")) << err;
}

TEST(Rdoc, AMissingOrWrongLibraryLeavesCapturesOffAndTheRunGoesOn)
{
    // The default library: RenderDoc is not installed here.
    std::string err = run_presents({{"ZYQ_RDOC", "100,200"}}, 250);
    EXPECT_EQ(count_of(err, "rdoc: cannot load librenderdoc.so; set ZYQ_RDOC_DLL"), 1u) << err;
    EXPECT_EQ(count_of(err, "rdoc:"), 1u) << err;
    EXPECT_TRUE(has(err, "<inactive>"));

    // A library that is not RenderDoc's: told before it is loaded, then refused.
    err = run_presents({{"ZYQ_RDOC", "100"}, {"ZYQ_RDOC_DLL", test_answer_lib()}}, 250);
    EXPECT_TRUE(has(err, std::string("rdoc: loading ") + test_answer_lib())) << err;
    EXPECT_TRUE(has(err, "rdoc: RENDERDOC_GetAPI(1.4.1) failed")) << err;
    EXPECT_FALSE(has(err, "capture of frame")) << err;
    EXPECT_TRUE(has(err, "<inactive>"));

    // A file that does not exist, named relatively: the line tells the absolute path.
    err = run_presents({{"ZYQ_RDOC", "100"}, {"ZYQ_RDOC_DLL", "./no-such-rdoc.so"}}, 5);
    EXPECT_TRUE(has(err, "rdoc: loading /")) << err;
    EXPECT_TRUE(has(err, "/no-such-rdoc.so, named by ZYQ_RDOC_DLL")) << err;
    EXPECT_TRUE(has(err, "rdoc: cannot load ./no-such-rdoc.so; set ZYQ_RDOC_DLL")) << err;
}

TEST(Rdoc, AFailedCaptureIsLoggedAndTheNextListedFrameIsStillCaptured)
{
    std::string err =
        run_presents({{"ZYQ_RDOC", "10,20"}, {"ZYQ_RDOC_DLL", test_rdoc_lib()}}, 30, true);
    EXPECT_TRUE(has(err, "rdoc: frame 10 capture failed")) << err;
    EXPECT_TRUE(has(err, "rdoc: capture of frame 20 started")) << err;
    EXPECT_TRUE(has(err, "rdoc: frame 20 capture failed")) << err;
}
