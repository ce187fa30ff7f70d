// The mods probe as the real program runs it, from a folder of its own (the probe builds its mod
// trees beside the executable), passing and failing, and the removal of its tree never following
// a link out of it.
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

static ChildResult run_probe(const TempDir &dir, const std::vector<std::string> &env = {})
{
    return run_program_from(dir.path(), ZYQ, {"--probe-mods"}, env, 120);
}

TEST(ProbeMods, TheProgramPassesEveryCheckAndRemovesItsTree)
{
    TempDir dir(true);
    ChildResult r = run_probe(dir);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "FAIL mods: "), 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)mods: ok\n$"))) << r.out;
    EXPECT_FALSE(fsys::exists(dir / "bin/mods-probe"));
}

// The environment beats the probe's own settings, as a player's variable would: with G switched
// off in place of C the rows about the switches fail, and those about the tree's shape hold.
TEST(ProbeMods, ASwitchFromTheEnvironmentFailsItsCheck)
{
    TempDir dir(true);
    ChildResult r = run_probe(dir, {"ZYQ_MODS_DISABLED=G"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("FAIL mods: mods_disabled switches C off\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("FAIL mods: a disabled mod's add-on content files are not served\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("FAIL mods: fourteen mod folders"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FAIL mods: Unicode folder name"), std::string::npos) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)mods: FAIL\n$"))) << r.out;
}

// What a player left in the probe's folder goes with the tree, but a link in it is removed as
// a link: the folder it points to keeps its files.
TEST(ProbeMods, RemovingTheTreeNeverFollowsALink)
{
    TempDir dir(true);
    fsys::create_directories(dir / "outside/keep");
    write_text(dir / "outside/keep/file.txt", "stays");
    fsys::create_directories(dir / "bin/mods-probe/old");
    fsys::create_directory_symlink(dir / "outside", dir / "bin/mods-probe/old/link");
    ChildResult r = run_probe(dir);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(dir / "bin/mods-probe")));
    EXPECT_EQ(read_text(dir / "outside/keep/file.txt"), "stays");

    fsys::create_directory_symlink(dir / "outside", dir / "bin/mods-probe");
    r = run_probe(dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_text(dir / "outside/keep/file.txt"), "stays") << "a tree that is a link";
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(dir / "bin/mods-probe")));
}
