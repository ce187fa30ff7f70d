// The configuration store probe as the real program runs it, from a folder of its own (the
// probe writes its settings files beside the executable), passing and failing.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/child_checks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace fsys = std::filesystem;

static const std::string ZYQ = test_build_dir() + "/runtime/zyq";

// The program linked (or, across file systems, copied) into dir/bin and run there with env.
static ChildResult run_probe(const TempDir &dir, const std::vector<std::string> &env = {})
{
    return run_program_from(dir.path(), ZYQ, {"--probe-cfg"}, env, 120);
}

TEST(ProbeCfg, TheProgramPassesEveryCheckAndLeavesNoFileBehind)
{
    TempDir dir(true);
    ChildResult r = run_probe(dir);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "FAIL cfg: "), 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)probe-cfg: ok\n$"))) << r.out;
    EXPECT_FALSE(fsys::exists(dir / "bin/cfg-probe.ini"));
    EXPECT_FALSE(fsys::exists(dir / "bin/no-such-dir"));
}

// Variables the probe leaves alone reach the store as a player's would, and each breaks one
// check: a legacy variable beats the file, and the saved file no longer reads back as saved.
TEST(ProbeCfg, AVariableThatBeatsTheFileFailsItsCheck)
{
    const struct {
        const char *env, *line;
    } cases[] = {
        {"JYV_GPU_NAME=Other GPU", "FAIL cfg: quoted value, section ignored\n"},
        {"JYV_MOTION=1", "FAIL cfg: the saved file reads back\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        TempDir dir(true);
        ChildResult r = run_probe(dir, {c.env});
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, "FAIL cfg: "), 1) << "only that check fails: " << r.err;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)probe-cfg: FAIL\n$"))) << r.out;
    }
}

// A settings file that is a folder cannot be written: the rows that write it say so, and the
// run still goes to its end.
TEST(ProbeCfg, AProbeFileItCannotWriteIsReportedAndTheRunGoesOn)
{
    TempDir dir(true);
    fsys::create_directories(dir / "bin/cfg-probe.ini");
    ChildResult r = run_probe(dir);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1);
    for (const char *line : {"FAIL cfg: write the probe ini\n", "FAIL cfg: load the probe ini\n",
                             "FAIL cfg: write the save ini\n", "FAIL cfg: write the reset ini\n",
                             "FAIL cfg: write the read-only ini\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)probe-cfg: FAIL\n$"))) << r.out;
}
