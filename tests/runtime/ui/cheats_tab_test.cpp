// The cheats tab on a Dear ImGui context without a window, over cheats listed in the cheats
// store's stand-in: the paragraphs for no cheats and unbuilt mod code, built-in cheats, the
// groups of file cheats per mod, headings, disabled kinds with their reasons, and the button
// that opens the mods folder through a fake desktop opener.
//
// The store and the tab keep their state for the process, so every case runs in a child.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/cheats.h"
#include "core/kern.h"
#include "core/mods.h"
#include "runtime/input_map.h"
#include "runtime/ui/cheats_tab.h"
#include "runtime/ui/option_rows.h"
#include "tests/support/child_checks.h"
#include "tests/support/imgui_frames.h"
#include "tests/support/temp_dir.h"

// The names of this file, apart from those of the other test files of its batch.
namespace cheats_tab_test
{

static const uint32_t DISABLED = 0xff7a7064, ACCENT = 0xfff5dc5a;
static const uint64_t T0 = 30000000000, MS = 1000000;

static void tab(void)
{
    tab_cheats(1);
}

// The description pane's text, its lines joined by blanks as one paragraph.
static std::string pane_paragraph(const ImGuiFrames &f)
{
    std::string text = pane_text(f);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

static CheatInfo cheat(const char *name, const char *mod, CheatKind kind, const char *key,
                       const char *note = "", uint32_t buttons = 0)
{
    CheatInfo c = {name, mod, note, kind, buttons, {}};
    snprintf(c.key, sizeof c.key, "%s", key);
    return c;
}

TEST(CheatsTab, WithoutCheatsItNamesTheCheatFile)
{
    expect_child_passed(run_case({}, [] {
        ImGuiFrames f;
        f.frame(tab);
        EXPECT_NE(f.find("<build id>.txt"), nullptr) << f.all_text();
        EXPECT_EQ(f.find("Built-in cheats"), nullptr);
        cheats_test_file("0100F2C0115B6000.txt");
        f.frame(tab);
        EXPECT_NE(f.find("0100F2C0115B6000.txt"), nullptr) << f.all_text();
        EXPECT_NE(f.find("Open the mods folder"), nullptr);
    }));
}

TEST(CheatsTab, UnbuiltModCodeIsExplained)
{
    expect_child_passed(run_case({}, [] {
        ImGuiFrames f;
        f.frame(tab);
        EXPECT_EQ(f.find("not built"), nullptr) << "everything built";
        mods_test_counts(1, 1, 2, 1);
        f.frame(tab);
        EXPECT_NE(f.find("a build without mod code"), nullptr) << f.all_text();
        rt_mod_abi = "test-abi";
        cfg_set("ZYQ_MODS_BUILD", "off");
        f.frame(tab);
        EXPECT_NE(f.find("building them is switched off"), nullptr) << f.all_text();
    }));
}

TEST(CheatsTab, BuiltInAndFileCheatsFlipAndGroupByMod)
{
    expect_child_passed(run_case({}, [] {
        const CheatBuiltin god = {UI_MENU_CHEAT_GOD_MODE, UI_MENU_CHEAT_GOD_MODE_DESC, "god"};
        cheats_test_builtin(&god);
        const CheatInfo list[] = {
            cheat("[Speed TID=0100F2C0115B6000]", "Speed Pack", CHEAT_HEADING, "h0"),
            cheat("Run faster", "Speed Pack", CHEAT_CODE, "c1"),
            cheat("Sprint while held", "Speed Pack", CHEAT_KEY, "c2", "", 1u << B_ZL | 1u << B_A),
            cheat("Game speed", "Speed Pack", CHEAT_DATA, "c3"),
            cheat("Main cheats", "Money", CHEAT_HEADING, "h1"),
            cheat("Infinite rupees", "Money", CHEAT_CODE, "c4"),
            cheat("Setup", "Money", CHEAT_MASTER, "c5"),
        };
        for (const CheatInfo &c : list)
            cheats_test_add(&c);
        ImGuiFrames f;
        f.frame(tab);
        ASSERT_NE(f.find("Built-in cheats"), nullptr) << f.all_text();
        EXPECT_EQ(f.find("Built-in cheats")->colour, ACCENT);
        EXPECT_NE(f.find("Speed Pack (3)"), nullptr) << f.all_text();
        EXPECT_NE(f.find("Money (2)"), nullptr);
        EXPECT_EQ(f.find("TID="), nullptr) << "the title-id heading is not shown";
        EXPECT_NE(f.find("Main cheats"), nullptr) << "other headings are";
        EXPECT_EQ(f.find("Setup")->colour, DISABLED);
        EXPECT_NE(f.find("Master code"), nullptr) << "its reason as the status line";

        const struct {
            const char *row;
            int index; // -1 for the built-in cheat
            bool flips;
            const char *desc;
        } rows[] = {
            {"god", -1, true, "You take no damage."},
            {"c1", 1, true, "Applies its code while it is on."},
            {"c2", 2, true, "Applies its code while you hold A+ZL."},
            {"c3", 3, true, "Changes the game's data while it is on."},
            {"c5", 6, false,
             "Runs before the other cheats of its file whenever they run; it "
             "cannot be switched. Master code"},
        };
        for (const auto &r : rows) {
            opt_focus_key(r.row);
            f.frame(tab);
            f.frame(tab);
            EXPECT_EQ(pane_paragraph(f), r.desc) << r.row;
            f.tap(ImGuiKey_Space, tab);
            int on = r.index < 0 ? cheats_builtin_on(0) : cheats_on(r.index);
            EXPECT_EQ(on, r.flips) << r.row;
        }
        f.tap(ImGuiKey_Space, tab);
        EXPECT_EQ(cheats_on(6), 0) << "the master code stays off";
        opt_focus_key("c1");
        f.frame(tab);
        f.tap(ImGuiKey_Space, tab);
        EXPECT_EQ(cheats_on(1), 0) << "and back off";
        EXPECT_EQ(opt_save_tick(0), 1) << "a flip schedules the settings file";
    }));
}

TEST(CheatsTab, UnsupportedCheatsAreDisabledWithTheirNote)
{
    expect_child_passed(run_case({}, [] {
        const CheatInfo c = cheat("Moon jump", "Jumps", CHEAT_UNSUPPORTED, "moon",
                                  "opcode 0xC4 (extended key input)");
        cheats_test_add(&c);
        const CheatInfo unbuilt = cheat("Fly", "Jumps", CHEAT_UNBUILT, "fly");
        cheats_test_add(&unbuilt);
        ImGuiFrames f;
        f.frame(tab);
        ASSERT_NE(f.find("Moon jump"), nullptr);
        EXPECT_EQ(f.find("Moon jump")->colour, DISABLED);
        EXPECT_NE(f.find("Not supported"), nullptr);
        EXPECT_NE(f.find("Not built yet"), nullptr);
        const DrawnText *row = f.find("Moon jump");
        f.click(100, row->y + 4, tab);
        EXPECT_EQ(cheats_on(0), 0);
        EXPECT_EQ(pane_paragraph(f),
                  "This cheat uses something the cheat engine cannot run: opcode "
                  "0xC4 (extended key input) Not supported");
        EXPECT_EQ(opt_save_tick(0), 0) << "nothing changed, nothing to save";
    }));
}

// The inner cases run from a copy of the test program in a folder of their own, whose "mods"
// folder is the stand-in store's; ZYQ_TEST_OPENER names the folder of a fake desktop opener.
// Opening a folder starts a thread that collects the opener.

static const DrawnText *open_clicked(ImGuiFrames &f)
{
    const DrawnText *row = f.find("Open the mods folder");
    if (row)
        f.click(100, row->y + 4, tab);
    return row;
}

// The tab drawn at T0, with the fake opener found first on the path.
static void tab_with_opener(ImGuiFrames &f)
{
    kern_test_clock(T0);
    f.frame(tab);
    setenv("PATH", getenv("ZYQ_TEST_OPENER"), 1);
}

TEST(CheatsTabFolderThreads, DISABLED_OpensTheModsFolder)
{
    ImGuiFrames f;
    tab_with_opener(f);
    ASSERT_NE(open_clicked(f), nullptr);
    struct stat st;
    EXPECT_TRUE(stat(mods_dir(), &st) == 0 && S_ISDIR(st.st_mode)) << "made before it is opened";
    EXPECT_EQ(f.find("That did not work"), nullptr);

    setenv("PATH", "/nonexistent", 1);
    open_clicked(f);
    EXPECT_NE(f.find("That did not work"), nullptr) << "no opener";
    kern_test_clock(T0 + 2999 * MS);
    f.frame(tab);
    EXPECT_NE(f.find("That did not work"), nullptr);
    kern_test_clock(T0 + 3000 * MS);
    f.frame(tab);
    EXPECT_EQ(f.find("That did not work"), nullptr) << "shown for 3 s";
}

TEST(CheatsTabFolderThreads, DISABLED_FailsWhenTheFolderCannotBeMade)
{
    ImGuiFrames f;
    tab_with_opener(f);
    ASSERT_NE(open_clicked(f), nullptr);
    EXPECT_NE(f.find("That did not work"), nullptr);
}

TEST(CheatsTabFolderThreads, TheButtonOpensTheModsFolder)
{
    TempDir home(true), opener;
    std::string marker = opener / "opened";
    write_text(opener / "xdg-open", "#!/bin/sh\necho \"$1\" > " + marker + "\n");
    ASSERT_EQ(chmod((opener / "xdg-open").c_str(), 0755), 0);
    ChildResult r =
        run_test_case_from(home.path(), "CheatsTabFolderThreads.DISABLED_OpensTheModsFolder",
                           {"ZYQ_TEST_OPENER=" + opener.path()});
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
    for (int i = 0; i < 500 && read_text(marker).empty(); i++)
        usleep(10000);
    EXPECT_EQ(read_text(marker), home / "mods" + "\n");

    TempDir blocked(true);
    write_text(blocked / "mods", "a file where the folder should be");
    r = run_test_case_from(blocked.path(),
                           "CheatsTabFolderThreads.DISABLED_FailsWhenTheFolderCannotBeMade",
                           {"ZYQ_TEST_OPENER=" + opener.path()});
    EXPECT_TRUE(r.exited && r.status == 0) << r.out << r.err;
}

} // namespace cheats_tab_test
