// The log sink, the log file and its rotation.
#include <atomic>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/mem.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

static const char CAP_NOTE[] =
    "[host] log: the file reached 64 MiB, the rest of this run goes to stderr only\n";

TEST(RtLog, LongLineIsCutTo2047Bytes)
{
    ChildResult r = run_in_child([] { rt_log("%s", std::string(3000, 'x').c_str()); });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[host] " + std::string(2039, 'x') + "\n");
}

TEST(RtLog, PlainAndEmptyTexts)
{
    ChildResult r = run_in_child([] {
        rt_logf("%s", "");
        rt_logf("a%d", 1);
        rt_log("b %s", "two");
        rt_log_raw("raw\0bytes", 9);
        rt_logf("%s", std::string(3000, 'y').c_str());
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("a1[host] b two\nraw\0bytes", 24) + std::string(2047, 'y'));
}

TEST(RtLog, NoLogPathBeforeTheFileOpens)
{
    EXPECT_EQ(rt_log_path(), nullptr);
}

// The cases below run from a copy of the test program in a folder of their own (see
// run_test_case_from), so that the "logs" folder beside the executable is theirs alone.

TEST(RtLogFile, DISABLED_Child_EarlyLinesThenOpen)
{
    // 40 KiB of numbered lines of 64 bytes: those that fit whole in 32 KiB reach the file.
    for (int i = 0; i < 640; i++)
        rt_log("line %05d %s", i, std::string(45, '.').c_str());
    log_open();
    ASSERT_NE(rt_log_path(), nullptr);
    rt_log("after");
}

TEST(RtLogFile, EarlyLinesThatFitArePutInTheFileInOrder)
{
    TempDir dir(true);
    ChildResult r = run_test_case_from(dir.path(), "RtLogFile.DISABLED_Child_EarlyLinesThenOpen");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = read_text(dir / "logs/zyq.log");
    std::string expect;
    for (int i = 0; i < 512; i++) {
        char line[80];
        snprintf(line, sizeof line, "[host] line %05d %s\n", i, std::string(45, '.').c_str());
        expect += line;
    }
    ASSERT_EQ(expect.size(), 32768u);
    expect += "[host] log: " + dir.path() + "/logs/zyq.log\n[host] after\n";
    EXPECT_EQ(log, expect);
    EXPECT_EQ(count_of(r.err, "[host] line "), 640u) << "standard error has every line";
}

// Another thread logs while the file opens: each of its lines lands once, in order, either in the
// early buffer that is copied into the file or in the file after it. The early buffer holds 8 KiB
// already, so that copying it takes a while, and the thread never logs more before the file is
// open than the buffer has room for.
// The platform layer's own lines of the start, such as its refusal of written-page tracking when
// guest memory comes up, reach the file with the log's own, in order.
TEST(RtLogFile, DISABLED_Child_PlatformLinesBeforeTheFileOpens)
{
    plat_mem_test_untracked(1);
    mem_init();
    rt_log("a line of the log");
    plat_message("platform: a line of the platform layer");
    log_open();
    ASSERT_NE(rt_log_path(), nullptr);
}

TEST(RtLogFile, ThePlatformLayersEarlyLinesReachTheFile)
{
    TempDir dir(true);
    ChildResult r =
        run_test_case_from(dir.path(), "RtLogFile.DISABLED_Child_PlatformLinesBeforeTheFileOpens");
    ASSERT_EQ(r.status, 0) << r.err;
    // One refusal per watched region of guest memory, each tried again.
    const std::string refusal = "platform: no asynchronous userfaultfd write protection (";
    std::string log = read_text(dir / "logs/zyq.log");
    ASSERT_GE(count_of(log, refusal), 1u) << log;
    EXPECT_EQ(count_of(log, refusal), count_of(r.err, refusal)) << log << r.err;
    size_t last = log.rfind(refusal);
    EXPECT_EQ(log.substr(log.find('\n', last) + 1),
              "[host] a line of the log\nplatform: a line of the platform layer\n[host] log: " +
                  dir.path() + "/logs/zyq.log\n");
}

TEST(RtLogFileThreads, DISABLED_Child_AnotherThreadLogsWhileTheFileOpens)
{
    enum { LINES = 5000, BEFORE = 50, EARLY_MAX = 1000 };
    for (int i = 0; i < 4; i++)
        rt_log("%s", std::string(2000, 'e').c_str());
    std::atomic<int> logged{0};
    std::thread logger([&] {
        for (int i = 0; i < LINES; i++) {
            if (i == BEFORE + EARLY_MAX)
                while (!rt_log_path())
                    std::this_thread::yield();
            rt_log("n %06d", i);
            logged = i + 1;
        }
    });
    while (logged < BEFORE)
        std::this_thread::yield();
    log_open();
    logger.join();
}

// Standard error goes to /dev/null, which is not a regular file, so the log file opens; the
// thread's lines, cheap to write there, come fast. Several runs, since the moment of the opening
// falls anywhere among them.
TEST(RtLogFileThreads, NoLineIsLostWhileTheFileOpens)
{
    std::string expect = "[host] " + std::string(2000, 'e') + "\n";
    expect += expect + expect + expect;
    for (int i = 0; i < 5000; i++) {
        char line[32];
        snprintf(line, sizeof line, "[host] n %06d\n", i);
        expect += line;
    }
    for (int run = 0; run < 4; run++) {
        TempDir dir(true);
        ChildResult r = run_test_case_from(
            dir.path(), "RtLogFileThreads.DISABLED_Child_AnotherThreadLogsWhileTheFileOpens", {},
            "/dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        std::string log = read_text(dir / "logs/zyq.log");
        std::string opened = "[host] log: " + dir.path() + "/logs/zyq.log\n";
        size_t at = log.find(opened);
        ASSERT_NE(at, std::string::npos) << log.substr(0, 200);
        ASSERT_EQ(log.substr(0, at) + log.substr(at + opened.size()), expect)
            << "run " << run << ": the lines, with the line of the opening taken out";
    }
}

TEST(RtLogFile, DISABLED_Child_OverflowedEarlyBuffer)
{
    // 15 full lines and 1000 bytes fill 31705 bytes; the next message does not fit and leaves the
    // rest of the buffer unwritten, and the claim counter is past the end for every later one.
    for (int i = 0; i < 15; i++)
        rt_log("%s", std::string(3000, 'a').c_str());
    rt_logf("%s", std::string(1000, 'b').c_str());
    rt_logf("%s", std::string(2000, 'c').c_str());
    rt_logf("%s", std::string(100, 'd').c_str());
    log_open();
}

TEST(RtLogFile, OnlyMessagesThatFittedAreCopied)
{
    TempDir dir(true);
    ChildResult r =
        run_test_case_from(dir.path(), "RtLogFile.DISABLED_Child_OverflowedEarlyBuffer");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string line = "[host] " + std::string(2039, 'a') + "\n", early;
    for (int i = 0; i < 15; i++)
        early += line;
    early += std::string(1000, 'b');
    EXPECT_EQ(read_text(dir / "logs/zyq.log"),
              early + "[host] log: " + dir.path() + "/logs/zyq.log\n");
}

TEST(RtLogFile, DISABLED_Child_PastTheCap)
{
    log_open();
    std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 66; i++)
        rt_log_raw(chunk.data(), chunk.size());
    rt_log("last");
}

TEST(RtLogFile, StopsAt64MiBWithOneNote)
{
    TempDir dir(true);
    ChildResult r =
        run_test_case_from(dir.path(), "RtLogFile.DISABLED_Child_PastTheCap", {}, "/dev/null");
    // /dev/null is not a regular file, so the log file opens.
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log = read_text(dir / "logs/zyq.log");
    EXPECT_LE(log.size(), 0x4000000u + sizeof CAP_NOTE);
    EXPECT_EQ(count_of(log, CAP_NOTE), 1u);
    EXPECT_EQ(log.substr(log.size() - (sizeof CAP_NOTE - 1)), CAP_NOTE);
    EXPECT_EQ(log.find("last"), std::string::npos);
}

TEST(RtLogFile, DISABLED_Child_OpenAndReport)
{
    log_open();
    const char *path = rt_log_path();
    rt_logf("path=%s\n", path ? path : "(none)");
}

TEST(RtLogFile, StandardErrorInAFileMeansNoLogFile)
{
    TempDir dir(true);
    std::string err = dir / "stderr.txt";
    ChildResult r =
        run_test_case_from(dir.path(), "RtLogFile.DISABLED_Child_OpenAndReport", {}, err);
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(read_text(err).find("path=(none)"), std::string::npos);
    EXPECT_FALSE(plat_dir_exists((dir / "logs").c_str()));
}

TEST(RtLogFile, RotationKeepsFourGenerations)
{
    TempDir dir(true);
    plat_file_mkdir_p((dir / "logs").c_str());
    write_text(dir / "logs/zyq.log", "current");
    for (int k = 1; k <= 4; k++)
        write_text(dir / ("logs/zyq." + std::to_string(k) + ".log"), "gen" + std::to_string(k));
    ChildResult r = run_test_case_from(dir.path(), "RtLogFile.DISABLED_Child_OpenAndReport");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(dir / "logs/zyq.1.log"), "current");
    EXPECT_EQ(read_text(dir / "logs/zyq.2.log"), "gen1");
    EXPECT_EQ(read_text(dir / "logs/zyq.3.log"), "gen2");
    EXPECT_EQ(read_text(dir / "logs/zyq.4.log"), "gen3");
    EXPECT_FALSE(plat_file_exists((dir / "logs/zyq.5.log").c_str()));
    std::string log = read_text(dir / "logs/zyq.log");
    EXPECT_EQ(log.rfind("[host] log: ", 0), 0u) << log;
    EXPECT_NE(log.find("path=" + dir.path() + "/logs/zyq.log\n"), std::string::npos);
}
