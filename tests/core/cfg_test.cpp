// The configuration store: reading the settings file, the layers in their order, typed lookups,
// the version, returned texts and concurrent use.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/cfg_internal.h"
#include "runtime/platform/platform.h"
#include "tests/core/cfg_fixtures.h"
#include "tests/support/child.h"
#include "tests/support/settings.h"

// Follows a setting from its source to the caller. The environment wins over cfg_set, which wins
// over the file, and the table default comes last; cfg_get stops before the table, while cfg_value
// and the typed lookups go on to it. Loading replaces the file's values and forgets those set by
// hand, even when there is nothing to read. Messages on stderr are checked in child processes,
// where the output can be compared whole. The remaining cases cover the lifetime of returned
// texts, the version counter and several threads at once.
typedef CfgCase CfgFile;
typedef CfgCase CfgLayers;
typedef CfgCase CfgTyped;
typedef CfgCase CfgLookups;
typedef CfgCase CfgLookupsThreads;

TEST_F(CfgFile, ReadsTheSettingsFileSyntax)
{
    std::string path = dir / "read.ini";
    ASSERT_EQ(read_fixture().size(), 287u);
    write_text(path, read_fixture());
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    // A null want stands for a key that must read as unset. Passing both sides through text_of
    // lets a null be compared and printed like any other text.
    struct Row {
        const char *key, *want, *why;
    } rows[] = {
        {"ZYQ_FPS60", "0", "value read, whitespace trimmed, lower-case key"},
        {"ZYQ_REALTIME", "0", "key without spaces, mixed case"},
        {"ZYQ_GPU_NAME", "My GPU 1", "quoted value, section ignored"},
        {"ZYQ_LOCALE", "de-DE", "ZYQ_ prefix accepted in the file"},
        {"ZYQ_GPU_INDEX", "2", "legacy JYV_ prefix accepted in the file"},
        {"ZYQ_UPSCALER", "fsr", "a ZYQ_ line in the file beats a later JYV_ line"},
        {"ZYQ_LANG", nullptr, "empty value is unset"},
        {"ZYQ_TRACE", "b", "later line wins"},
        {"ZYQ_CLOTH_REALTIME", nullptr, "absent key is NULL"},
        {"ZYQ_comment", nullptr, "comment is not a key"},
        {"ZYQ_NO_SUCH_SETTING", "1", "unknown key is still readable"},
        {"ZYQ_LAST", "no newline at the end", "a last line without an end is read"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(text_of(cfg_get(r.key)), text_of(r.want)) << r.key << ": " << r.why;
}

TEST_F(CfgFile, LaterLegacyLinesReplaceOnlyLegacyLines)
{
    std::string path = dir / "legacy.ini";
    // For a both lines are legacy, so the later 2 wins. For b the legacy line comes after a plain
    // one and is ignored, which leaves 1. For c the plain line replaces the legacy one and gives
    // 2.
    write_text(path, "jyv_a = 1\njyv_a = 2\nb = 1\njyv_b = 2\njyv_c = 1\nc = 2\n");
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    EXPECT_EQ(text_of(cfg_get("ZYQ_A")), "2");
    EXPECT_EQ(text_of(cfg_get("ZYQ_B")), "1");
    EXPECT_EQ(text_of(cfg_get("ZYQ_C")), "2");
}

TEST_F(CfgFile, MissingFileIsNotAnErrorAndLeavesNoKeys)
{
    std::string path = dir / "read.ini";
    // A full file is loaded first so that there are values to forget. The second load returns 0,
    // yet it must clear both the file's keys and the one from cfg_set.
    write_text(path, read_fixture());
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    cfg_set("ZYQ_VOLUME", "40");
    plat_file_delete(path.c_str());
    EXPECT_EQ(cfg_load(path.c_str()), 0);
    EXPECT_EQ(cfg_get("ZYQ_FPS60"), nullptr) << "missing file leaves no keys";
    EXPECT_EQ(cfg_get("ZYQ_VOLUME"), nullptr) << "a load forgets the cfg_set values";
}

TEST_F(CfgFile, AnEmptyFileLoads)
{
    std::string path = dir / "empty.ini";
    write_text(path, "");
    // An empty file gives 1 and a missing one 0: the result tells whether a file was read, not
    // whether it held any keys.
    EXPECT_EQ(cfg_load(path.c_str()), 1);
}

TEST_F(CfgFile, ReportsTheFirstBadLineOnceAndReadsTheRest)
{
    std::string path = dir / "read.ini";
    write_text(path, read_fixture() + "\r\n[unclosed\r\nbad key = 1\r\n");
    ChildResult r = run_in_child([&] {
        // ZYQ_LAST is the last key of the fixture and stands after the bad line there, so it shows
        // that reading went on.
        if (cfg_load(path.c_str()) != 1 || !cfg_get("ZYQ_LAST"))
            _exit(1);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "[host] cfg: " + path +
                         " line 16 is not a setting (key = value), a [section] or a comment; 3 "
                         "such lines skipped\n");
}

TEST_F(CfgFile, AFileThatCannotBeReadIsReportedAndIgnored)
{
    std::string path = dir / "folder.ini";
    ASSERT_EQ(plat_fs_mkdir(path.c_str()), PLAT_FS_OK);
    ChildResult r = run_in_child([&] {
        // Set before the load to show that a file that cannot be read also clears earlier cfg_set
        // values, just as a missing one does.
        cfg_set("ZYQ_VOLUME", "40");
        if (cfg_load(path.c_str()) != 0 || cfg_get("ZYQ_VOLUME"))
            _exit(1);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "[host] cfg: cannot read " + path + "; its settings are ignored\n");
}

// A FIFO named as the settings file is not waited for: it is reported like any file that cannot
// be read, and the program goes on without it.
TEST_F(CfgFile, AFifoIsReportedAndIgnored)
{
    std::string path = dir / "zyq.ini";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ChildResult r = run_in_child([&] {
        // Opening a FIFO for reading normally blocks until a writer comes. Should the load wait,
        // the alarm ends the child after ten seconds and the case fails instead of hanging the
        // whole run.
        alarm(10);
        if (cfg_load(path.c_str()) != 0)
            _exit(1);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "[host] cfg: cannot read " + path + "; its settings are ignored\n");
}

TEST_F(CfgLayers, EnvironmentOverTheFile)
{
    std::string path = dir / "read.ini";
    write_text(path, read_fixture());
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    // Null removes a variable and "" sets it to an empty text. The file holds 0 throughout, so a 1
    // can only come from the environment.
    struct Step {
        const char *zyq, *jyv, *want, *why;
    } steps[] = {
        {"1", nullptr, "1", "environment overrides the file"},
        {nullptr, nullptr, "0", "file value returns when the variable is removed"},
        {nullptr, "1", "1", "legacy JYV_ environment variable is read"},
        {"0", "1", "0", "ZYQ_ environment variable wins over JYV_"},
        {"", "", "0", "empty variables count as unset"},
        {nullptr, nullptr, "0", "both environment variables removed: the file value returns"},
    };
    for (const Step &s : steps) {
        set_env("ZYQ_FPS60", s.zyq);
        set_env("JYV_FPS60", s.jyv);
        EXPECT_EQ(text_of(cfg_get("ZYQ_FPS60")), s.want) << s.why;
        // An empty variable must not count as a source either: the result is 1 only when one of
        // the two holds some text.
        EXPECT_EQ(cfg_from_env("ZYQ_FPS60"), (s.zyq && s.zyq[0]) || (s.jyv && s.jyv[0]));
    }
}

TEST_F(CfgLayers, EnvironmentOverSetOverFileOverDefault)
{
    std::string path = dir / "volume.ini";
    // Each layer gets a value of its own, so the answer shows which one gave it: 60 from the file,
    // 90 from cfg_set, 70 from the environment and 100 from the table.
    write_text(path, "volume = 60\n");
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    EXPECT_EQ(text_of(cfg_value("ZYQ_VOLUME")), "60");
    cfg_set("ZYQ_VOLUME", "90");
    EXPECT_EQ(text_of(cfg_value("ZYQ_VOLUME")), "90");
    setenv("JYV_VOLUME", "70", 1);
    EXPECT_EQ(text_of(cfg_value("ZYQ_VOLUME")), "70");
    unsetenv("JYV_VOLUME");
    const char *volume = "ZYQ_VOLUME";
    // The reset drops the file's 60 together with the 90. If it uncovered the file's value
    // instead, cfg_get would answer 60 here.
    EXPECT_EQ(cfg_reset(&volume, 1), 1);
    EXPECT_EQ(cfg_get("ZYQ_VOLUME"), nullptr);
    EXPECT_FALSE(cfg_is_set("ZYQ_VOLUME"));
    EXPECT_EQ(text_of(cfg_value("ZYQ_VOLUME")), "100") << "the table default comes last";
    EXPECT_EQ(cfg_value("ZYQ_NOT_IN_THE_TABLE"), nullptr);
}

TEST_F(CfgLayers, AnEmptyValueCountsAsUnset)
{
    std::string path = dir / "empty.ini";
    write_text(path, "volume =\nmotion = 0\n");
    ASSERT_EQ(cfg_load(path.c_str()), 1);
    EXPECT_FALSE(cfg_is_set("ZYQ_VOLUME"));
    EXPECT_EQ(text_of(cfg_value("ZYQ_VOLUME")), "100");
    // The file says 0 and the table default is 1, so the two answers below tell hiding the file's
    // value from going back to it.
    cfg_set("ZYQ_MOTION", "");
    EXPECT_EQ(cfg_get("ZYQ_MOTION"), nullptr) << "an empty cfg_set value hides the file's";
    EXPECT_EQ(cfg_bool("ZYQ_MOTION"), 1) << "and the table default applies";
    // Null acts like the empty text: the file's 0 does not come back.
    cfg_set("ZYQ_MOTION", nullptr);
    EXPECT_EQ(cfg_get("ZYQ_MOTION"), nullptr);
}

TEST_F(CfgTyped, DefaultsAndParsedValues)
{
    EXPECT_EQ(cfg_bool("ZYQ_FPS60"), 1) << "default: unset FPS60 is on";
    EXPECT_EQ(text_of(cfg_value("ZYQ_VK_PRESENT")), "mailbox") << "default: text";
    EXPECT_EQ(cfg_int("ZYQ_SPLIT_DRAWS"), 64) << "default: integer";
    setenv("ZYQ_MOUSE_SENS", "2.5", 1);
    EXPECT_EQ(cfg_double("ZYQ_MOUSE_SENS"), 2.5) << "double: the environment value";
    setenv("ZYQ_MOUSE_SENS", "fast", 1);
    EXPECT_EQ(cfg_double("ZYQ_MOUSE_SENS"), 1.0) << "double: a value that does not parse";
    // The variable has to go first, because it would win over the cfg_set value tested next.
    unsetenv("ZYQ_MOUSE_SENS");
    cfg_set("ZYQ_MOUSE_SENS", "3");
    EXPECT_EQ(cfg_double("ZYQ_MOUSE_SENS"), 3.0) << "a cfg_set value beats the default";
    EXPECT_EQ(cfg_int("ZYQ_MOUSE_SENS"), 3);
    EXPECT_EQ(cfg_bool("ZYQ_FREE_CORES"), 0) << "free_cores unset: off";
    setenv("ZYQ_FREE_CORES", "0", 1);
    EXPECT_EQ(cfg_bool("ZYQ_FREE_CORES"), 0) << "free_cores 0 gives the same as unset";
    setenv("ZYQ_FREE_CORES", "1", 1);
    EXPECT_EQ(cfg_bool("ZYQ_FREE_CORES"), 1) << "free_cores 1: on";
    EXPECT_EQ(cfg_bool("ZYQ_CORE_FLOAT"), 1) << "core_float unset: on";
    EXPECT_EQ(cfg_bool("ZYQ_STG_LAZY"), 1) << "stg_lazy unset: on";
}

TEST_F(CfgTyped, ParsingRules)
{
    // Each text is read in three ways. "2" and "-3" are switches that are on, because they are
    // whole numbers other than 0. "0.5" is only a double, so the switch gives 7 and the integer 8.
    // "99999999999" does not fit an int, but it is a valid double. "nan" and "inf" are refused
    // even as doubles, and "12abc" is refused by all three, since the whole text has to parse.
    struct Case {
        const char *value;
        int as_bool, as_int;
        double as_double;
    } cases[] = {
        // Fallbacks 7, 8 and 9.5 show where a text does not parse; the key has no table row.
        {"0", 0, 0, 0.0},     {"1", 1, 1, 1.0},     {"2", 1, 2, 2.0},
        {"-3", 1, -3, -3.0},  {"off", 0, 8, 9.5},   {"ON", 1, 8, 9.5},
        {"False", 0, 8, 9.5}, {"yes", 1, 8, 9.5},   {"maybe", 7, 8, 9.5},
        {"0.5", 7, 8, 0.5},   {"12abc", 7, 8, 9.5}, {"99999999999", 7, 8, 99999999999.0},
        {"nan", 7, 8, 9.5},   {"inf", 7, 8, 9.5},   {"", 7, 8, 9.5},
    };
    for (const Case &c : cases) {
        setenv("ZYQ_TYPED_CASE", c.value, 1);
        EXPECT_EQ(cfg_bool("ZYQ_TYPED_CASE", 7), c.as_bool) << "'" << c.value << "'";
        EXPECT_EQ(cfg_int("ZYQ_TYPED_CASE", 8), c.as_int) << "'" << c.value << "'";
        EXPECT_EQ(cfg_double("ZYQ_TYPED_CASE", 9.5), c.as_double) << "'" << c.value << "'";
    }
    setenv("ZYQ_SPLIT_DRAWS", "lots", 1);
    // The 5 passed by the caller is not used, because a table row comes before the caller's
    // fallback. In the loop above the key has no row, so there the fallbacks show.
    EXPECT_EQ(cfg_int("ZYQ_SPLIT_DRAWS", 5), 64) << "a bad value falls back to the table default";
}

// A value that does not parse is told once per key and value, with what is used instead. What
// was told is process-wide, and the child starts with this process's: the same refusal is told
// here first, as a case that ran before would have, and the child forgets it.
TEST(CfgTypedRefusals, AValueThatDoesNotParseIsToldOnce)
{
    setenv("ZYQ_SPLIT_DRAWS", "lots", 1);
    // This message goes to the parent's own stderr and is not part of the text compared below.
    cfg_int("ZYQ_SPLIT_DRAWS", 5);
    unsetenv("ZYQ_SPLIT_DRAWS");
    ChildResult r = run_with_settings({}, [] {
        cfg_refusals_forget();
        setenv("ZYQ_TIMER_1MS", "banana", 1);
        // The same key and value are read twice, but the expected text has a single line for them.
        EXPECT_EQ(cfg_bool("ZYQ_TIMER_1MS"), 1) << "the table default";
        EXPECT_EQ(cfg_bool("ZYQ_TIMER_1MS"), 1);
        setenv("ZYQ_SPLIT_DRAWS", "lots", 1);
        EXPECT_EQ(cfg_int("ZYQ_SPLIT_DRAWS", 5), 64);
        setenv("ZYQ_MOUSE_SENS", "fast", 1);
        EXPECT_EQ(cfg_double("ZYQ_MOUSE_SENS"), 1.0);
        // The same key with another value is a new refusal, so both fast and quick appear in the
        // output.
        setenv("ZYQ_MOUSE_SENS", "quick", 1);
        EXPECT_EQ(cfg_double("ZYQ_MOUSE_SENS"), 1.0);
        setenv("ZYQ_TYPED_CASE", "12abc", 1);
        EXPECT_EQ(cfg_int("ZYQ_TYPED_CASE", 8), 8);
        setenv("ZYQ_TYPED_CASE", "", 1);
        EXPECT_EQ(cfg_int("ZYQ_TYPED_CASE", 8), 8) << "an empty value is unset, not refused";
        // Failed expectations inside the child are known only there. Its exit status carries them
        // to the parent.
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "[host] cfg: ZYQ_TIMER_1MS=banana is not a switch (0, 1, on, off, true, "
                     "false, yes, no); using 1\n"
                     "[host] cfg: ZYQ_SPLIT_DRAWS=lots is not a whole decimal number; using 64\n"
                     "[host] cfg: ZYQ_MOUSE_SENS=fast is not a number; using 1\n"
                     "[host] cfg: ZYQ_MOUSE_SENS=quick is not a number; using 1\n"
                     "[host] cfg: ZYQ_TYPED_CASE=12abc is not a whole decimal number; using 8\n");
}

TEST_F(CfgLookups, KeysWithOrWithoutThePrefix)
{
    cfg_set("FPS60", "0");
    EXPECT_EQ(text_of(cfg_get("ZYQ_FPS60")), "0");
    // This compares pointers, not texts: both spellings lead to the same stored string.
    EXPECT_EQ(cfg_get("FPS60"), cfg_get("ZYQ_FPS60"));
    // Null, nothing at all, the prefix alone, a blank, a dash and a name that is too long. Lookups
    // treat all of them as unset, while cfg_set refuses such a name aloud and leaves the version
    // alone.
    const char *bad[] = {
        nullptr,       "",
        "ZYQ_",        "ZYQ_TWO WORDS",
        "ZYQ_DASH-ED", "ZYQ_AN_EXTREMELY_LONG_NAME_THAT_NO_SETTING_COULD_EVER_HAVE_AT_ALL_X"};
    for (const char *key : bad) {
        EXPECT_EQ(cfg_get(key), nullptr) << text_of(key);
        EXPECT_EQ(cfg_value(key), nullptr) << text_of(key);
        EXPECT_EQ(cfg_from_env(key), 0) << text_of(key);
    }
    ChildResult r = run_in_child([] {
        unsigned v = cfg_version();
        cfg_set("ZYQ_TWO WORDS", "1");
        _exit(cfg_version() == v ? 0 : 1);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "[host] cfg: 'ZYQ_TWO WORDS' is not a setting name; nothing set\n");
}

TEST_F(CfgLookups, ReturnedTextsStayValid)
{
    cfg_set("ZYQ_VOLUME", "40");
    const char *kept = cfg_get("ZYQ_VOLUME");
    setenv("ZYQ_VOLUME", "70", 1);
    cfg_set("ZYQ_VOLUME", "90");
    EXPECT_EQ(text_of(cfg_get("ZYQ_VOLUME")), "70") << "environment wins over cfg_set";
    EXPECT_STREQ(kept, "40") << "a pointer cfg_get handed out stays valid after cfg_set";
    // The text must belong to the store. A pointer straight into the environment may change or
    // dangle when the variable is set again or removed, which is what the next two lines do.
    const char *from_env = cfg_get("ZYQ_VOLUME");
    setenv("ZYQ_VOLUME", "75", 1);
    unsetenv("ZYQ_VOLUME");
    // There is no such file, but the load empties the store. Both pointers handed out earlier must
    // outlive that as well.
    cfg_load((dir / "other.ini").c_str());
    EXPECT_STREQ(from_env, "70") << "a text from the environment outlives the variable";
    EXPECT_STREQ(kept, "40");
}

TEST_F(CfgLookups, VersionMovesOnEveryChange)
{
    unsigned v = cfg_version();
    cfg_set("ZYQ_FPS60", "0");
    cfg_set("ZYQ_MOTION", "0");
    cfg_set("ZYQ_RUMBLE_STRENGTH", "80");
    cfg_set("ZYQ_VOLUME", "40");
    EXPECT_EQ(cfg_version(), v + 4) << "cfg_set bumps the version";
    const char *none[] = {"ZYQ_NEVER_SET"};
    EXPECT_EQ(cfg_reset(none, 1), 0);
    EXPECT_EQ(cfg_version(), v + 4) << "a reset that drops nothing changes nothing";
    const char *volume[] = {"VOLUME"};
    EXPECT_EQ(cfg_reset(volume, 1), 1);
    EXPECT_NE(cfg_version(), v + 4);
    // Loading a missing file still moves the version, because it drops the values that were set. A
    // caller that compares versions would otherwise go on using them.
    unsigned before_load = cfg_version();
    cfg_load((dir / "none.ini").c_str());
    EXPECT_NE(cfg_version(), before_load);
}

TEST_F(CfgLookupsThreads, ManyThreadsSetAndRead)
{
    enum { THREADS = 8, ROUNDS = 2000 };
    unsigned v = cfg_version();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([t] {
            // Each thread writes only its own key and reads its neighbour's; thread 7 wraps round
            // to key 0. So every key has one writer and a reader running beside it.
            std::string key = "ZYQ_THREAD_" + std::to_string(t);
            for (int i = 0; i < ROUNDS; i++) {
                cfg_set(key.c_str(), std::to_string(i).c_str());
                const char *other =
                    cfg_get(("ZYQ_THREAD_" + std::to_string((t + 1) % THREADS)).c_str());
                // The neighbour may not have written yet, so null counts as 0. Otherwise the text
                // must be one of the numbers from 0 to 1999.
                EXPECT_LT(other ? atoi(other) : 0, (int)ROUNDS);
                EXPECT_STREQ(cfg_value("ZYQ_VK_PRESENT"), "mailbox");
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    // 8 threads with 2000 rounds make 16000 sets. A single lost increment would show here, which
    // is why the counter is read only after every thread has been joined.
    EXPECT_EQ(cfg_version(), v + THREADS * ROUNDS);
    for (int t = 0; t < THREADS; t++)
        EXPECT_EQ(text_of(cfg_get(("ZYQ_THREAD_" + std::to_string(t)).c_str())),
                  std::to_string(ROUNDS - 1));
}

// A module reads its setting once; each set of settings runs in a process of its own.
static int fps60_once(void)
{
    // -1 means not read yet. The first answer stays for the life of the process, so a later change
    // of the setting would go unnoticed.
    static int fps60 = -1;
    if (fps60 < 0)
        fps60 = cfg_bool("ZYQ_FPS60");
    return fps60;
}

TEST(CfgTestSupport, RunsACaseUnderItsOwnSettings)
{
    // The parent has the variable at 0, but the case without settings expects the default of 1.
    // That only works if the child does not see the parent's variable.
    setenv("ZYQ_FPS60", "0", 1);
    struct Case {
        std::vector<Setting> settings;
        int want;
    } cases[] = {
        {{}, 1}, {{{"ZYQ_FPS60", "0"}}, 0}, {{{"ZYQ_FPS60", "1"}, {"ZYQ_VOLUME", "5"}}, 1}};
    for (const Case &c : cases) {
        // The exit status carries the value back. The parent never calls fps60_once itself, so
        // each child starts with the -1 and reads its own settings.
        ChildResult r = run_with_settings(c.settings, [] { _exit(fps60_once()); });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.want) << "the shell's ZYQ_FPS60 does not reach the case";
    }
    unsetenv("ZYQ_FPS60");
}
