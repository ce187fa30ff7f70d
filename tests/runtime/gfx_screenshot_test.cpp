// Screenshots handed to the writer thread, their names, the drops, and the exit road, each in a
// child process of its own (the unit's state lives for the process).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "runtime/gfx.h"
#include "runtime/gfx_screenshot.h"
#include "tests/support/child.h"
#include "tests/support/child_checks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace
{

enum { FMT_RGBA = 37, FMT_BGRA = 44, FMT_A2B10G10R10 = 64 };

// A PNG file decoded as 8-bit red, green, blue; empty when it cannot be read.
struct Decoded {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
};

Decoded decode_png(const std::string &path)
{
    Decoded d;
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return d;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, NULL, rgb.data(), 0, NULL))
        return d;
    d.w = (int)image.width;
    d.h = (int)image.height;
    d.rgb = std::move(rgb);
    return d;
}

// A picture whose every pixel differs from its neighbours, in four bytes per pixel.
void fill_pattern(ShotJob *job)
{
    for (int i = 0; i < job->w * job->h; i++)
        for (int c = 0; c < 4; c++)
            job->px[i * 4 + c] = (uint8_t)(i * 7 + c * 61);
}

// What the pattern must become as red, green, blue.
std::vector<uint8_t> expected_rgb(const ShotJob &job)
{
    std::vector<uint8_t> rgb;
    for (int i = 0; i < job.w * job.h; i++) {
        const uint8_t *s = job.px + i * 4;
        rgb.push_back(job.bgra ? s[2] : s[0]);
        rgb.push_back(s[1]);
        rgb.push_back(job.bgra ? s[0] : s[2]);
    }
    return rgb;
}

// Asks for a screenshot and has it accepted for a w x h picture.
ShotJob *accepted(int format, int w, int h)
{
    gfx_screenshot();
    return gfx_shot_accept(format, w, h, 0);
}

} // namespace

TEST(GfxScreenshotThreads, WrittenPngsHoldThePicture)
{
    TempDir dir;
    for (int format : {FMT_RGBA, FMT_BGRA}) {
        std::string err = in_passing_child([&] {
            gfx_shot_folder_set((dir / "shots").c_str());
            ShotJob *job = accepted(format, 37, 21);
            ASSERT_NE(job, nullptr);
            EXPECT_EQ(job->bgra, format == FMT_BGRA);
            fill_pattern(job);
            std::vector<uint8_t> want = expected_rgb(*job);
            std::string path = job->path;
            EXPECT_EQ(path.rfind(dir / "shots/zyq-", 0), 0u) << path;
            gfx_shot_queue(job);
            gfx_screenshot_drain();
            EXPECT_EQ(gfx_shot_busy(), 0);
            Decoded d = decode_png(path);
            EXPECT_EQ(d.w, 37);
            EXPECT_EQ(d.h, 21);
            EXPECT_TRUE(d.rgb == want) << "format " << format;
            EXPECT_EQ(access((path + ".part").c_str(), F_OK), -1) << "no half file left";
        });
        // Whether the drain still finds this small picture being written is a matter of timing
        // (it often is written first): the exit road's case, with a picture the writer is sure
        // to be packing, checks the drain's line.
        EXPECT_TRUE(has(err, "(37x21, 0 KB, ")) << err;
    }
}

TEST(GfxScreenshotThreads, NamesCountWithinASecondAndSkipFilesOnDisk)
{
    TempDir dir;
    in_passing_child([&] {
        gfx_shot_folder_set(dir.path().c_str());
        // Two names within one second: the second carries -2. The second may tick between
        // them, so look until a pair shares its stamp.
        for (int attempt = 0; attempt < 5; attempt++) {
            char a[1088], b[1088];
            ASSERT_TRUE(gfx_shot_name(a, sizeof a));
            ASSERT_TRUE(gfx_shot_name(b, sizeof b));
            std::string first = a, second = b;
            ASSERT_EQ(first.rfind(dir / "zyq-", 0), 0u) << first;
            ASSERT_EQ(first.size(), (dir / "zyq-YYYYMMDD-HHMMSS.png").size()) << first;
            if (second.compare(0, first.size() - 4, first, 0, first.size() - 4) != 0)
                continue;
            EXPECT_EQ(second, first.substr(0, first.size() - 4) + "-2.png");
            // The plain name of the next second already on disk: its first name takes -2.
            write_text(first.substr(0, first.size() - 4) + "-3.png", "taken");
            char c[1088];
            ASSERT_TRUE(gfx_shot_name(c, sizeof c));
            if (strncmp(c, a, first.size() - 4) == 0) {
                EXPECT_EQ(std::string(c), first.substr(0, first.size() - 4) + "-4.png");
            }
            return;
        }
        ADD_FAILURE() << "no two names within one second";
    });
}

TEST(GfxScreenshotThreads, RequestsThatCannotBeServedAreDroppedWithTheirLine)
{
    struct Case {
        const char *what;
        int format, w, h, copy_pending;
        const char *line;
    } cases[] = {
        {"10-bit swapchain", FMT_A2B10G10R10, 64, 64, 0,
         "gfx: screenshot dropped: the swapchain format 64 is not 8-bit RGBA or BGRA\n"},
        {"copy in flight", FMT_BGRA, 64, 64, 1,
         "gfx: screenshot dropped: the last one's present has not completed\n"},
        {"no picture", FMT_BGRA, 0, 64, 0, "gfx: screenshot dropped: no picture\n"},
    };
    for (const Case &c : cases) {
        std::string err = in_passing_child([&] {
            EXPECT_EQ(gfx_shot_accept(c.format, c.w, c.h, 0), nullptr) << "nothing asked";
            gfx_screenshot();
            EXPECT_EQ(gfx_shot_accept(c.format, c.w, c.h, c.copy_pending), nullptr);
            EXPECT_EQ(gfx_shot_busy(), 0);
        });
        EXPECT_EQ(count_of(err, c.line), 1u) << c.what << err;
    }
}

TEST(GfxScreenshotThreads, MergedStaleAndTooManyRequests)
{
    TempDir dir;
    std::string err = in_passing_child([&] {
        gfx_shot_folder_set(dir.path().c_str());
        gfx_screenshot();
        ShotJob *one = accepted(FMT_RGBA, 8, 8);
        ASSERT_NE(one, nullptr) << "two presses, one screenshot";
        EXPECT_EQ(gfx_shot_accept(FMT_RGBA, 8, 8, 0), nullptr) << "the presses merged";
        ShotJob *two = accepted(FMT_RGBA, 8, 8);
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(accepted(FMT_RGBA, 8, 8), nullptr) << "two are still waiting";
        EXPECT_EQ(gfx_shot_busy(), 2);
        gfx_shot_drop(one, "test");
        gfx_shot_drop(two, "test");
        EXPECT_EQ(gfx_shot_busy(), 0);
        gfx_screenshot();
        usleep(2100 * 1000);
        EXPECT_EQ(gfx_shot_accept(FMT_RGBA, 8, 8, 0), nullptr) << "the game paused";
        EXPECT_EQ(gfx_shot_busy(), 0);
    });
    EXPECT_EQ(count_of(err, "gfx: screenshot press merged with one still waiting for a frame\n"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "gfx: screenshot dropped: 2 are still waiting to be written\n"), 1u)
        << err;
    EXPECT_EQ(count_of(err, "gfx: screenshot dropped: test\n"), 2u) << err;
    EXPECT_EQ(count_of(err, "gfx: screenshot dropped: no frame was presented within 2 s of the "
                            "press\n"),
              1u)
        << err;
}

TEST(GfxScreenshotThreads, AnUnwritableFolderIsReportedWithItsLine)
{
    TempDir dir;
    write_text(dir / "file", "not a folder");
    std::string err = in_passing_child([&] {
        gfx_shot_folder_set((dir / "file/shots").c_str());
        ShotJob *job = accepted(FMT_BGRA, 4, 4);
        ASSERT_NE(job, nullptr);
        fill_pattern(job);
        std::string path = job->path;
        gfx_shot_queue(job);
        gfx_screenshot_drain();
        EXPECT_EQ(gfx_shot_busy(), 0) << "a failed write still ends the screenshot";
        EXPECT_EQ(access(path.c_str(), F_OK), -1);
    });
    EXPECT_TRUE(has(err, "png: cannot write " + dir.path() + "/file/shots/zyq-")) << err;
    EXPECT_TRUE(has(err, ".png: Not a directory\n")) << err;
    EXPECT_FALSE(has(err, "gfx: screenshot " + dir.path())) << err;
}

// The exit road as the real end of a process: the line, then the wait for the queued
// screenshot, which is written before the process ends with status 0. The picture is large
// enough that the writer is still packing it when the road starts.
TEST(GfxScreenshotThreads, TheExitRoadWaitsForScreenshotsAndEndsWithStatusZero)
{
    TempDir dir;
    std::string path_file = dir / "path";
    ChildResult r = run_in_child([&] {
        gfx_shot_folder_set((dir / "shots").c_str());
        ShotJob *job = accepted(FMT_RGBA, 3840, 2160);
        if (!job)
            _exit(3);
        fill_pattern(job);
        write_text(path_file, job->path);
        gfx_shot_queue(job);
        gfx_exit_saved("ZYQ_STOP_FRAME reached");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string path = read_text(path_file);
    size_t exiting = r.err.find("gfx: ZYQ_STOP_FRAME reached; exiting\n");
    size_t waiting = r.err.find("gfx: waiting for 1 screenshot to be written\n");
    size_t written = r.err.find("gfx: screenshot " + path + " (3840x2160, ");
    ASSERT_NE(exiting, std::string::npos) << r.err;
    ASSERT_NE(waiting, std::string::npos) << r.err;
    ASSERT_NE(written, std::string::npos) << r.err;
    EXPECT_LT(exiting, waiting);
    EXPECT_LT(waiting, written);
    Decoded d = decode_png(path);
    EXPECT_EQ(d.w, 3840);
    EXPECT_EQ(d.h, 2160);
}
