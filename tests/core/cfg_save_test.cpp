// Saving the settings file in place, resetting keys, and what a failed save leaves behind.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/cfg.h"
#include "runtime/platform/platform.h"
#include "tests/core/cfg_fixtures.h"
#include "tests/support/child.h"
#include "tests/support/text.h"

// Changes settings in memory with cfg_set and cfg_reset, saves them, and compares both the bytes
// of the file and what cfg_get then answers. A load names the file that cfg_save writes, while
// cfg_save_to takes a path of its own; both edit the lines already there instead of writing the
// file anew. Cases that compare stderr or give up root run in a child process, whose changes to
// the store do not come back to the parent. The last pair needs no load at all and runs from a
// copy of the program in its own folder.
typedef CfgCase CfgSave;
typedef CfgCase CfgReset;
typedef CfgCase CfgSaveStatus;

// The key without its ZYQ_ prefix. cfg_reset accepts this form as well as the full name.
static const char *const VOLUME[] = {"VOLUME"};

TEST_F(CfgSave, EditsTheFileInPlace)
{
    std::string path = dir / "cfg-probe.ini";
    // The byte counts pin the fixtures, so an edited fixture stops the case here instead of
    // showing up as a puzzling difference in the saved file.
    ASSERT_EQ(before_fixture().size(), 210u);
    ASSERT_EQ(after_fixture().size(), 270u);
    write_text(path, before_fixture());
    ASSERT_EQ(cfg_load(path.c_str()), 1);

    // Four calls for four keys must move the version by exactly four, one step per cfg_set.
    unsigned v = cfg_version();
    cfg_set("ZYQ_FPS60", "0");
    cfg_set("ZYQ_MOTION", "0");
    cfg_set("ZYQ_RUMBLE_STRENGTH", "80");
    cfg_set("ZYQ_VOLUME", "40");
    EXPECT_EQ(cfg_version(), v + 4) << "cfg_set bumps the version";
    EXPECT_EQ(text_of(cfg_get("ZYQ_FPS60")), "0") << "cfg_set values are read back at once";
    EXPECT_EQ(text_of(cfg_get("ZYQ_VOLUME")), "40");

    ASSERT_EQ(cfg_save_to(path.c_str()), 1) << "cfg_save_to writes";
    EXPECT_EQ(read_text(path), after_fixture())
        << "saved file: changed line replaced, comments kept, missing keys under their sections";
    // The first save added lines for keys the file did not have. A second one must find them there
    // and not add them again.
    ASSERT_EQ(cfg_save_to(path.c_str()), 1) << "a save with nothing changed";
    EXPECT_EQ(read_text(path), after_fixture()) << "a save with nothing changed keeps the file";

    // Loading drops the cfg_set values, so what is read below can only come from the file.
    // ZYQ_ROMFS_MODS was never set here: it shows that a line the save had no reason to touch
    // still parses.
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    const char *want[][2] = {{"ZYQ_FPS60", "0"},
                             {"ZYQ_MOTION", "0"},
                             {"ZYQ_RUMBLE_STRENGTH", "80"},
                             {"ZYQ_VOLUME", "40"},
                             {"ZYQ_ROMFS_MODS", "C:\\mods"}};
    for (auto &w : want)
        EXPECT_EQ(text_of(cfg_get(w[0])), w[1]) << "the saved file reads back";

    // The pointer is taken before the value changes, since the point is that the old text
    // survives. The variable then hides the 90, which comes back once the variable is gone.
    const char *kept = cfg_get("ZYQ_VOLUME");
    setenv("ZYQ_VOLUME", "70", 1);
    cfg_set("ZYQ_VOLUME", "90");
    EXPECT_EQ(cfg_from_env("ZYQ_VOLUME"), 1);
    EXPECT_EQ(text_of(cfg_get("ZYQ_VOLUME")), "70") << "environment wins over cfg_set";
    EXPECT_STREQ(kept, "40") << "a pointer cfg_get handed out stays valid after cfg_set";
    unsetenv("ZYQ_VOLUME");
    EXPECT_EQ(cfg_from_env("ZYQ_VOLUME"), 0);
    EXPECT_EQ(text_of(cfg_get("ZYQ_VOLUME")), "90") << "cfg_set value returns without the variable";

    // Of all the values in the store only volume has changed since the last load, so the new file
    // holds that key alone and not the settings read from the deleted one.
    plat_file_delete(path.c_str());
    ASSERT_EQ(cfg_save_to(path.c_str()), 1) << "cfg_save_to creates a missing file";
    EXPECT_EQ(read_text(path), "[audio]\nvolume = 90\n") << "new file: the section and the key";
}

TEST_F(CfgSave, CfgSaveWritesTheLoadedFile)
{
    std::string path = dir / "zyq.ini";
    write_text(path, "# mine\nvolume = 10\n");
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    // The file has no section line. The existing volume line is edited where it stands, so no
    // [audio] heading is added.
    cfg_set("ZYQ_VOLUME", "20");
    ASSERT_EQ(cfg_save(), 1);
    EXPECT_EQ(read_text(path), "# mine\nvolume = 20\n");
}

// A settings file kept elsewhere (a folder of dotfiles) and linked as zyq.ini, directly or
// through a relative link to a link: the link stays, the file it leads to is edited, and the
// temporary file of the atomic write lies in the target's folder, never beside the link.
TEST_F(CfgSave, ALinkedSettingsFileStaysALinkAndItsTargetIsEdited)
{
    mkdir((dir / "dotfiles").c_str(), 0755);
    mkdir((dir / "game").c_str(), 0755);
    std::string target = dir / "dotfiles/zyq.ini";
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links; // link, what it holds
    } cases[] = {
        {"absolute", {{"game/zyq.ini", target}}},
        {"relative through a second link",
         {{"game/zyq.ini", "../dotfiles/second.ini"}, {"dotfiles/second.ini", "zyq.ini"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Back to 10 for each layout. Otherwise the second round would start from the 20 of the
        // first and pass without any save.
        write_text(target, "# mine\nvolume = 10\n");
        for (const auto &[link, to] : c.links) {
            // symlink fails when the name exists, so the link of the round before has to go first.
            // In a round where there is none, unlink fails and that does not matter.
            unlink((dir / link).c_str());
            ASSERT_EQ(symlink(to.c_str(), (dir / link).c_str()), 0);
        }
        std::string path = dir / "game/zyq.ini";
        ASSERT_EQ(cfg_load(path.c_str()), 1);
        cfg_set("ZYQ_VOLUME", "20");
        ASSERT_EQ(cfg_save(), 1);
        for (const auto &[link, to] : c.links) {
            // readlink adds no terminating zero. The zeroed buffer and the one byte held back
            // supply it. On a regular file readlink returns -1, which is how a replaced link is
            // noticed.
            char held[4096] = {};
            ASSERT_GT(readlink((dir / link).c_str(), held, sizeof held - 1), 0)
                << link << " is no longer a link";
            EXPECT_EQ(std::string(held), to);
        }
        EXPECT_EQ(read_text(target), "# mine\nvolume = 20\n");
        EXPECT_EQ(read_text(path), "# mine\nvolume = 20\n");
    }
    for (const char *folder : {"game", "dotfiles"})
        for (auto &e : std::filesystem::directory_iterator(dir / folder))
            EXPECT_TRUE(e.path().filename().string().find("zyq.ini") == 0 ||
                        e.path().filename() == "second.ini")
                << "a temporary file was left: " << e.path();
}

TEST_F(CfgSave, KeepsLinesWrittenByHandWhileRunning)
{
    std::string path = dir / "zyq.ini";
    write_text(path, "volume = 10\n");
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    // The file changes after the load and before the save. The added lines can only survive if the
    // save reads the file again and edits what it finds then.
    write_text(path, "volume = 10\nno equals sign\nmy_own_key = 3\n; a note\n");
    cfg_set("ZYQ_VOLUME", "20");
    ASSERT_EQ(cfg_save(), 1);
    EXPECT_EQ(read_text(path), "volume = 20\nno equals sign\nmy_own_key = 3\n; a note\n");
}

TEST_F(CfgSave, EditsTheLineInEffectAndRemovesEveryLineOnReset)
{
    std::string path = dir / "zyq.ini";
    // The third line is in effect, because a later line wins. The save changes only its value and
    // keeps the missing blanks around the equals sign, the trailing blanks and the CRLF ending.
    write_text(path, "volume = 1\r\nJYV_VOLUME = 2\r\nvolume=3  \r\n");
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    EXPECT_EQ(text_of(cfg_get("ZYQ_VOLUME")), "3");
    cfg_set("ZYQ_VOLUME", "5");
    ASSERT_EQ(cfg_save(), 1);
    EXPECT_EQ(read_text(path), "volume = 1\r\nJYV_VOLUME = 2\r\nvolume=5  \r\n");
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    EXPECT_EQ(text_of(cfg_get("ZYQ_VOLUME")), "5");
    // One key counts as 1 however many lines it has. All three lines must go: with only the last
    // removed, volume = 1 would be in effect again after the next load.
    EXPECT_EQ(cfg_reset(VOLUME, 1), 1);
    ASSERT_EQ(cfg_save(), 1);
    EXPECT_EQ(read_text(path), "");
}

TEST_F(CfgSave, QuotesValuesThatWouldNotReadBack)
{
    std::string path = dir / "zyq.ini";
    // Reading trims blanks and strips one pair of surrounding quotes. So the padded value is
    // written inside quotes, the quoted one gets a second pair, and the path, which ends with a
    // quote but does not begin with one, is written bare.
    const char *values[][2] = {{"ZYQ_GPU_NAME", "  padded "},
                               {"ZYQ_MODS_ORDER", "\"quoted\""},
                               {"ZYQ_MODS_DIR", "/games/my \"mods\""}};
    for (auto &v : values)
        cfg_set(v[0], v[1]);
    ASSERT_EQ(cfg_save_to(path.c_str()), 1);
    // The order in the file is not the order of the cfg_set calls: mods_order was set before
    // mods_dir but comes after it.
    EXPECT_EQ(read_text(path),
              "[display]\ngpu_name = \"  padded \"\n\n[files]\nmods_dir = /games/my \"mods\"\n"
              "mods_order = \"\"quoted\"\"\n");
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    for (auto &v : values)
        EXPECT_EQ(text_of(cfg_get(v[0])), v[1]);
}

TEST_F(CfgSave, AValueWithALineBreakIsKeptInMemoryButNotWritten)
{
    std::string path = dir / "zyq.ini";
    ChildResult r = run_in_child([&] {
        // There is no file yet, but this load still names the one that cfg_save writes below.
        cfg_load(path.c_str());
        // Written as it is, the text after the break would become a line of its own and set volume
        // to 0 on the next load.
        cfg_set("ZYQ_MODS_ORDER", "A\nvolume = 0");
        cfg_set("ZYQ_VOLUME", "30");
        int saved = cfg_save();
        // The save reports 0 because one value was left out, although volume does reach the file,
        // as the parent checks below.
        _exit(saved == 0 && cfg_last_save_ok() == 0 &&
                      std::string(cfg_get("ZYQ_MODS_ORDER")) == "A\nvolume = 0"
                  ? 0
                  : 1);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[host] cfg: the value of ZYQ_MODS_ORDER holds a line break; it holds for "
                     "this session but is not saved\n");
    EXPECT_EQ(read_text(path), "[audio]\nvolume = 30\n");
}

TEST_F(CfgSave, AFileThatCannotBeReadIsNotOverwritten)
{
    // A folder under the settings file's name is something that exists but cannot be read. A
    // missing file would be created, but here the save has to fail, since it cannot know what it
    // would replace.
    std::string path = dir / "folder.ini";
    ASSERT_EQ(plat_fs_mkdir(path.c_str()), PLAT_FS_OK);
    ChildResult r = run_in_child([&] {
        cfg_set("ZYQ_VOLUME", "40");
        _exit(cfg_save_to(path.c_str()) == 0 && cfg_last_save_ok() == 0 ? 0 : 1);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[host] cfg: cannot read " + path +
                         "; the changed settings are not saved and hold for this session\n");
    EXPECT_EQ(plat_fs_kind(path.c_str()), PLAT_FS_DIR);
}

TEST_F(CfgReset, DropsValuesButNotEnvironmentKeys)
{
    std::string path = dir / "cfg-probe.ini";
    ASSERT_EQ(reset_base_fixture().size(), 42u);
    ASSERT_EQ(reset_empty_fixture().size(), 51u);
    write_text(path, reset_base_fixture());
    ASSERT_EQ(cfg_load(path.c_str()), 1);

    cfg_set("ZYQ_VOLUME", "40");
    ASSERT_EQ(cfg_save_to(path.c_str()), 1);
    EXPECT_EQ(cfg_last_save_ok(), 1) << "reset: volume saved";
    // The newline in front ties the match to the start of a line, so a commented example of the
    // key does not count.
    EXPECT_TRUE(has(read_text(path), "\nvolume = 40\n")) << "reset: the active line";

    unsigned v = cfg_version();
    EXPECT_EQ(cfg_reset(VOLUME, 1), 1) << "reset: one key reset";
    EXPECT_NE(cfg_version(), v) << "reset: the version moved";
    EXPECT_EQ(cfg_get("ZYQ_VOLUME"), nullptr) << "reset: the value is gone in memory";
    // The value is already gone, hence 0, but the removal of the line still waits for a save. The
    // next one carries it out.
    EXPECT_EQ(cfg_reset(VOLUME, 1), 0) << "reset: a key already reset counts 0";

    ASSERT_EQ(cfg_save_to(path.c_str()), 1) << "reset: save";
    EXPECT_EQ(read_text(path), reset_base_fixture())
        << "reset: no active volume line, the commented example and the other keys stay";

    cfg_set("ZYQ_VOLUME", "55");
    EXPECT_EQ(cfg_reset(VOLUME, 1), 1);
    EXPECT_EQ(cfg_get("ZYQ_VOLUME"), nullptr) << "reset: a value set after a save resets too";

    // The reset above has not been saved yet. A later cfg_set must cancel the pending removal, or
    // the save would drop the line it should write.
    cfg_set("ZYQ_VOLUME", "60");
    ASSERT_EQ(cfg_save_to(path.c_str()), 1);
    EXPECT_EQ(text_of(cfg_get("ZYQ_VOLUME")), "60") << "reset then set before the save: set wins";
    EXPECT_TRUE(has(read_text(path), "\nvolume = 60\n")) << "reset then set: new line";

    write_text(path, reset_empty_fixture());
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    EXPECT_EQ(cfg_get("ZYQ_VOLUME"), nullptr) << "reset: load an ini with an empty value";
    // An empty value counts as unset, so nothing is dropped and the result is 0. The reset still
    // marks the line for removal: the save takes the file from 51 bytes back to the 42 of the base
    // fixture.
    EXPECT_EQ(cfg_reset(VOLUME, 1), 0);
    ASSERT_EQ(cfg_save_to(path.c_str()), 1) << "reset: an empty-valued key saves";
    EXPECT_EQ(read_text(path), reset_base_fixture()) << "reset: the empty-valued line is gone";

    cfg_set("ZYQ_VOLUME", "60");
    ASSERT_EQ(cfg_save_to(path.c_str()), 1);
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    EXPECT_EQ(text_of(cfg_get("ZYQ_VOLUME")), "60") << "reset: reload";

    setenv("ZYQ_VOLUME", "70", 1);
    // Here 0 means that the key was left alone: neither the value in memory nor the line in the
    // file is marked, so 60 is back once the variable is gone.
    EXPECT_EQ(cfg_reset(VOLUME, 1), 0) << "reset: an environment-set key is skipped";
    unsetenv("ZYQ_VOLUME");
    EXPECT_EQ(text_of(cfg_get("ZYQ_VOLUME")), "60") << "reset: the skipped key keeps its value";
    ASSERT_EQ(cfg_save_to(path.c_str()), 1) << "reset: save after a skip";
    EXPECT_TRUE(has(read_text(path), "\nvolume = 60\n")) << "reset: the file line stays";
    EXPECT_EQ(cfg_last_save_ok(), 1) << "save status: ok after a good save";
}

TEST_F(CfgReset, TakesFullNamesAndSeveralKeys)
{
    cfg_set("ZYQ_VOLUME", "40");
    cfg_set("ZYQ_MOTION", "0");
    // Only the first two names hold a value, one given in full and one in lower case without the
    // prefix. The unset key and the text that is no key name add nothing to the count.
    const char *keys[] = {"ZYQ_VOLUME", "motion", "ZYQ_NEVER_SET", "not a key"};
    EXPECT_EQ(cfg_reset(keys, 4), 2);
    EXPECT_EQ(cfg_get("ZYQ_VOLUME"), nullptr);
    EXPECT_EQ(cfg_get("ZYQ_MOTION"), nullptr);
}

TEST_F(CfgSaveStatus, AFailedSaveKeepsTheValueAndARetryWorks)
{
    std::string path = dir / "cfg-probe.ini";
    cfg_set("ZYQ_VOLUME", "20");
    // The folder does not exist, and a save creates a missing file but not a missing folder.
    std::string unwritable = dir / "no-such-dir/cfg-probe.ini";
    EXPECT_EQ(cfg_save_to(unwritable.c_str()), 0) << "an unwritable path fails";
    EXPECT_EQ(cfg_last_save_ok(), 0);
    EXPECT_EQ(text_of(cfg_get("ZYQ_VOLUME")), "20") << "the value stays";

    // Root may write any file, so the read-only case runs as an unprivileged user when we are root.
    cfg_set("ZYQ_VOLUME", "21");
    write_text(path, reset_base_fixture());
    // With the folder open to everyone, the read-only mode of the file is the only hindrance left.
    // A rename into a writable folder would replace a read-only file, so the save has to respect
    // that mode by itself.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(plat_file_set_readonly(path.c_str(), 1), 1) << "set the file read-only";
    ChildResult r = run_in_child([&] {
        // The group has to change first, because a process that has given up root may no longer
        // change it. Status 3 tells a failed switch of user from a failed check, which gives 1.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        if (cfg_save_to(path.c_str()) != 0 || cfg_last_save_ok() != 0 ||
            text_of(cfg_get("ZYQ_VOLUME")) != "21")
            _exit(1);
        _exit(0);
    });
    EXPECT_EQ(r.status, 0) << "a read-only file fails, cfg_get returns the new value";
    EXPECT_EQ(read_text(path), reset_base_fixture());

    // The child failed on its own copy of the store. The parent still has 21 waiting to be saved,
    // and the retry needs no new cfg_set.
    ASSERT_EQ(plat_file_set_readonly(path.c_str(), 0), 1);
    EXPECT_EQ(cfg_save_to(path.c_str()), 1) << "the retry after the failure works";
    EXPECT_EQ(cfg_last_save_ok(), 1);
    EXPECT_TRUE(has(read_text(path), "\nvolume = 21\n")) << "the retried save wrote the value";
}

// The default settings file, "zyq.ini" beside the executable, runs from a copy of the test
// program in a folder of its own (see run_test_case_from).
TEST(CfgDefaultFile, DISABLED_Child_ReadsAndSavesBesideTheExecutable)
{
    // Variables inherited from the shell would win over the file and hide the value expected next.
    clear_setting_variables();
    // No cfg_load comes first: the lookup itself has to find the file. 25 differs from the table
    // default of 100, so it can only come from there.
    ASSERT_EQ(text_of(cfg_get("ZYQ_VOLUME")), "25");
    cfg_set("ZYQ_MOTION", "0");
    ASSERT_EQ(cfg_save(), 1);
}

TEST(CfgDefaultFile, IsZyqIniBesideTheExecutable)
{
    TempDir dir(true);
    write_text(dir / "zyq.ini", "[audio]\nvolume = 25\n");
    // The DISABLED_ prefix keeps an ordinary run from executing the child case, which would then
    // look for zyq.ini beside the real test program. It is started by name from the copy.
    ChildResult r = run_test_case_from(
        dir.path(), "CfgDefaultFile.DISABLED_Child_ReadsAndSavesBesideTheExecutable");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_text(dir / "zyq.ini"), "[audio]\nvolume = 25\n\n[input]\nmotion = 0\n");
}
