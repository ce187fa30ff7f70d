// The language overrides, called through the host-function window: the language reported for
// each combination of ZYQ_LANG, ZYQ_LOCALE and ZYQ_GAME_LANGS, the host locale when none is set,
// the whole-code match of the shipped list, a started mod that brings a language's texts, the
// log lines and how often they come, and the codes the settings offer whatever the list says.
//
// The window seals the registry and the log flags are process state, so every case runs in a
// child; the settings change between calls, since the language is chosen again at every call.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/mods.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"
#include "tests/support/child_checks.h"
#include "tests/support/override_window.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"

// The names of this file, apart from those of the other test files of its batch.
namespace ov_system_language_test
{

// The first two functions take no arguments. The third takes a pointer to LanguageCode and an int,
// the array and its capacity.
static const char DESIRED_LANGUAGE[] = "_ZN2nn2oe18GetDesiredLanguageEv";
static const char CODE_COUNT[] = "_ZN2nn8settings29GetAvailableLanguageCodeCountEv";
static const char CODES[] = "_ZN2nn8settings25GetAvailableLanguageCodesEPNS0_12LanguageCodeEi";

// US and ASIAN serve as values of ZYQ_GAME_LANGS. ALL is an expected result: the twelve offered
// codes in the order the override must return them.
static const char US[] = "en-US en-GB fr fr-CA de it es es-419 ko";
static const char ASIAN[] = "ja zh-CN zh-TW";
static const char ALL[] = "ja en-US fr de it es zh-CN ko zh-TW en-GB fr-CA es-419";

static OverrideWindow language_window(void)
{
    return OverrideWindow{DESIRED_LANGUAGE, CODE_COUNT, CODES};
}

// All three keys are set each time, with NULL for a key that is to be unset, so that no value is
// left over from the case before.
static void set_keys(const char *lang, const char *locale, const char *game_langs)
{
    cfg_set("ZYQ_LANG", lang);
    cfg_set("ZYQ_LOCALE", locale);
    cfg_set("ZYQ_GAME_LANGS", game_langs);
}

// The 8 bytes of x0 as text.
static std::string desired(const OverrideWindow &w)
{
    uint64_t code = w.call(DESIRED_LANGUAGE);
    // The ninth byte stays zero, so the text is terminated even if a code were to fill all 8
    // bytes.
    char text[9] = {};
    memcpy(text, &code, 8);
    return text;
}

TEST(OvLanguage, TheLanguageForEachCombinationOfTheKeys)
{
    // ZYQ_LANG goes before ZYQ_LOCALE: "ja" with "fr-FR" gives ja. A language the list lacks falls
    // back to en-GB if that is listed, else to the first entry: "de-DE" with "zh-CN,ko" gives
    // zh-CN. English runs as en-GB even for en-US, unless the list has only en-US. A region
    // outweighs a script, so zh-Hans-MO gives zh-TW, and a later region an earlier one, so
    // es-ES-MX gives es-419. The language part must match as a whole: japanese-JP is not ja.
    const struct {
        const char *lang, *locale, *game_langs, *want;
    } cases[] = {
        {NULL, "en-US", NULL, "en-GB"},
        {NULL, "be-BY", NULL, "en-GB"},
        {NULL, "xx", NULL, "en-GB"},
        {NULL, "ja-JP", NULL, "ja"},
        {NULL, "fr-CA", NULL, "fr-CA"},
        {NULL, "es-MX", NULL, "es-419"},
        {NULL, "es_ES", NULL, "es"},
        {NULL, "zh-Hant-TW", NULL, "zh-TW"},
        {NULL, "zh-CN", NULL, "zh-CN"},
        {NULL, "en-GB", NULL, "en-GB"},
        {NULL, "ru-RU", NULL, "en-GB"},
        {"ja", "fr-FR", NULL, "ja"},
        {NULL, "nl-NL", NULL, "en-GB"},
        {NULL, "pt-BR", NULL, "en-GB"},
        {NULL, "pt-PT", NULL, "en-GB"},
        {"en-US", NULL, NULL, "en-GB"},
        {"en-GB", NULL, NULL, "en-GB"},
        {"zh-Hans", NULL, NULL, "zh-CN"},
        {"zh-Hant", NULL, NULL, "zh-TW"},
        {NULL, "ja-JP", US, "en-GB"},
        {NULL, "zh-TW", US, "en-GB"},
        {NULL, "ko-KR", US, "ko"},
        {"de", NULL, US, "de"},
        {NULL, "en-US", ASIAN, "ja"},
        {"fr", NULL, ASIAN, "ja"},
        {NULL, "zh-HK", ASIAN, "zh-TW"},
        {"zh-Hans", NULL, ASIAN, "zh-CN"},
        {NULL, "de-DE", "zh-CN,ko", "zh-CN"},
        {"ru", NULL, US, "en-GB"},
        {"nl", NULL, NULL, "en-GB"},
        {"pt-BR", "fr-FR", ASIAN, "ja"},
        {"xx", NULL, US, "en-GB"},
        // The subtag rules: case, scripts, numeric regions, empty pieces.
        {NULL, "EN_gb", NULL, "en-GB"},
        {NULL, "en-AU", NULL, "en-GB"},
        {NULL, "en--nz", NULL, "en-GB"},
        {NULL, "FR_ca", NULL, "fr-CA"},
        {NULL, "es-419", NULL, "es-419"},
        {NULL, "es-ES-MX", NULL, "es-419"},
        {NULL, "zh-hant", NULL, "zh-TW"},
        {NULL, "zh-Hans-MO", NULL, "zh-TW"},
        {NULL, "zh_SG", NULL, "zh-CN"},
        {NULL, "japanese-JP", NULL, "en-GB"},
        {"fr-CA", NULL, "fr,fr-CA", "fr-CA"},
        {NULL, "en-US", "en-US", "en-US"},
    };
    // One child runs the whole table, so each row also shows that nothing of the previous choice
    // is kept.
    expect_child_passed(run_case({}, [&] {
        OverrideWindow w = language_window();
        for (const auto &c : cases) {
            set_keys(c.lang, c.locale, c.game_langs);
            EXPECT_EQ(desired(w), c.want)
                << "ZYQ_LANG=" << (c.lang ? c.lang : "")
                << " ZYQ_LOCALE=" << (c.locale ? c.locale : "")
                << " ZYQ_GAME_LANGS=" << (c.game_langs ? c.game_langs : "");
        }
    }));
}

TEST(OvLanguage, WithoutLocaleKeysTheHostUsersLocaleDecides)
{
    // The encoding after the dot and the modifier after the @ must not disturb the match:
    // de_AT@euro gives de. "C" and an empty value name no language and end in en-GB.
    const struct {
        const char *lc_all, *want;
    } cases[] = {{"ja_JP.UTF-8", "ja"}, {"de_AT@euro", "de"}, {"C", "en-GB"}, {"", "en-GB"}};
    for (const auto &c : cases)
        expect_child_passed(run_case({}, [&] {
            // An LC_TIME inherited from the shell that runs the tests could otherwise decide the
            // case in which the other two variables are empty.
            unsetenv("LC_TIME");
            setenv("LC_ALL", c.lc_all, 1);
            setenv("LANG", c.lc_all, 1);
            EXPECT_EQ(desired(language_window()), c.want) << c.lc_all;
        }));
}

TEST(OvLanguage, TheShippedListMatchesWholeCodes)
{
    expect_child_passed(run_case({}, [] {
        EXPECT_EQ(ov_language_shipped("ja"), 1) << "without a list every language is there";
        EXPECT_EQ(ov_language_shipped("ko"), 1);
        cfg_set("ZYQ_GAME_LANGS", US);
        EXPECT_EQ(ov_language_shipped("ko"), 1);
        EXPECT_EQ(ov_language_shipped("en-GB"), 1);
        EXPECT_EQ(ov_language_shipped("ja"), 0);
        // "en" is the start of two listed codes but not a code of the list, so it must not match.
        EXPECT_EQ(ov_language_shipped("en"), 0);
        EXPECT_EQ(ov_language_shipped("zh-CN"), 0);
        // Spaces and commas both separate entries, and empty entries between them are skipped.
        cfg_set("ZYQ_GAME_LANGS", " ,,ja,, ko ");
        EXPECT_EQ(ov_language_shipped("ja"), 1);
        EXPECT_EQ(ov_language_shipped("ko"), 1);
        EXPECT_EQ(ov_language_shipped("j"), 0);
    }));
}

// The structure starts zeroed and gets only a name and a romfs path. snprintf cuts a path that is
// too long instead of writing past the field.
static ModInfo mod_with_romfs(const std::string &romfs)
{
    ModInfo m = {};
    snprintf(m.name, sizeof m.name, "texts");
    snprintf(m.romfs, sizeof m.romfs, "%s", romfs.c_str());
    return m;
}

TEST(OvLanguage, AStartedModThatBringsTheTextsShipsTheLanguage)
{
    TempDir t;
    // The folder names are not the language codes: kmet/jp stands for ja and kmet/tw for zh-TW.
    plat_file_mkdir_p((t / "started/kmet/jp").c_str());
    plat_file_mkdir_p((t / "idle/kmet/tw").c_str());
    ChildResult r = run_case({{"ZYQ_GAME_LANGS", US}}, [&] {
        ModInfo idle = mod_with_romfs(t / "idle"), started = mod_with_romfs(t / "started");
        // The second argument says whether the mod counts as started: 0 for the idle one, 1 for
        // the started one.
        mods_test_add(&idle, 0);
        mods_test_add(&started, 1);
        // A started mod with an empty romfs path must neither add a language nor stop the search
        // from finding the one that does.
        ModInfo without_romfs = mod_with_romfs("");
        mods_test_add(&without_romfs, 1);
        EXPECT_EQ(ov_language_shipped("ja"), 1);
        // Asked a second time so that the count of the log line below can show it is written once.
        EXPECT_EQ(ov_language_shipped("ja"), 1);
        EXPECT_EQ(ov_language_shipped("zh-TW"), 0) << "a mod that is present but not started";
        cfg_set("ZYQ_LOCALE", "ja-JP");
        // The US list has no ja, so only the started mod can make this ja instead of en-GB.
        EXPECT_EQ(desired(language_window()), "ja");
    });
    expect_child_passed(r);
    EXPECT_EQ(count_of(r.err, "[host] oe: an enabled mod brings the game's ja text (kmet/jp)\n"),
              1u)
        << r.err;
    r = run_case({{"ZYQ_GAME_LANGS", US}}, [&] {
        // The same folder that shipped ja above, now in a mod that is not started: the folder
        // alone must not be enough.
        ModInfo idle = mod_with_romfs(t / "started");
        mods_test_add(&idle, 0);
        EXPECT_EQ(ov_language_shipped("ja"), 0);
    });
    expect_child_passed(r);
}

TEST(OvLanguage, TheLogLinesSayWhyAndComeOnce)
{
    ChildResult r = run_case({}, [] {
        OverrideWindow w = language_window();
        // The order of the calls matters for the counts below. "xx" is asked twice, then ja twice,
        // zh-TW once and ja once more.
        set_keys("xx", NULL, US);
        EXPECT_EQ(desired(w), "en-GB");
        EXPECT_EQ(desired(w), "en-GB");
        set_keys(NULL, "ja-JP", US);
        EXPECT_EQ(desired(w), "en-GB");
        EXPECT_EQ(desired(w), "en-GB");
        set_keys(NULL, "zh-TW", US);
        EXPECT_EQ(desired(w), "en-GB");
        set_keys(NULL, "ja-JP", US);
        EXPECT_EQ(desired(w), "en-GB");
    });
    expect_child_passed(r);
    EXPECT_EQ(count_of(r.err, "[host] oe: ZYQ_LANG 'xx' is not a language the game has; the game "
                              "runs in en-GB\n"),
              1u)
        << r.err;
    // All six calls end in en-GB, yet the explanation comes once per process.
    EXPECT_EQ(count_of(r.err, "[host] oe: English runs as en-GB: its baked-text images (the D-pad "
                              "help pages, the title logo) ship as the \"us\" set, which the game "
                              "asks for under English (UK)\n"),
              1u);
    std::string missing = "oe: the game files have no ja text (ZYQ_GAME_LANGS " + std::string(US) +
                          "); the game runs in en-GB\n";
    // Two ja calls in a row log one line. The zh-TW call between them and the last ja call makes
    // the ja line due again, which gives 2.
    EXPECT_EQ(count_of(r.err, missing), 2u) << "again only after another language was missing";
    EXPECT_EQ(count_of(r.err, "oe: the game files have no zh-TW text"), 1u);
}

static std::string offered(const OverrideWindow &w, int capacity, uint64_t *returned)
{
    // Fifteen rows for twelve codes, so a full answer leaves room to spare.
    char codes[15][8];
    memset(codes, 0, sizeof codes);
    *returned = w.call(CODES, {(uint64_t)(uintptr_t)codes, (uint64_t)(uint32_t)capacity});
    std::string joined;
    // The limit of 15 keeps a wrong return value from reading past the array, and strnlen does the
    // same for a code without a terminator.
    for (uint64_t i = 0; i < *returned && i < 15; i++)
        joined += (i ? " " : "") + std::string(codes[i], strnlen(codes[i], 8));
    return joined;
}

TEST(OvLanguage, TheSettingsOfferTheSameTwelveCodesWhateverTheGameFilesCarry)
{
    expect_child_passed(run_case({}, [] {
        OverrideWindow w = language_window();
        // The cast gives NULL the type const char *, which the braced list needs to have one
        // element type.
        for (const char *list : {(const char *)NULL, US, ASIAN}) {
            cfg_set("ZYQ_GAME_LANGS", list);
            uint64_t n = 0;
            EXPECT_EQ(offered(w, 15, &n), ALL) << (list ? list : "unset");
            EXPECT_EQ(w.call(CODE_COUNT), n);
        }
        uint64_t n = 0;
        // A smaller capacity returns the first codes in the same order. Zero and negative
        // capacities return none.
        EXPECT_EQ(offered(w, 5, &n), "ja en-US fr de it");
        EXPECT_EQ(offered(w, 0, &n), "");
        EXPECT_EQ(offered(w, -1, &n), "");
        EXPECT_EQ(w.call(CODES, {0, 15}), 0u) << "no array";
        // Called directly with no array, the host function gives the full count, whereas the
        // override above answers a null array with 0.
        EXPECT_EQ(ov_offered_languages(NULL, 0), 12);
        char codes[3][8];
        EXPECT_EQ(ov_offered_languages(codes, 3), 3);
        EXPECT_STREQ(codes[2], "fr");
    }));
}

TEST(OvLanguageThreads, GuestThreadsAskAtOnce)
{
    ChildResult r = run_case({{"ZYQ_GAME_LANGS", US}, {"ZYQ_LOCALE", "ja-JP"}}, [] {
        OverrideWindow w = language_window();
        std::vector<std::thread> threads;
        // Four threads make 50 calls each. All 200 answers must agree, and the log flags they
        // share must still let each line through only once.
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < 50; i++)
                    EXPECT_EQ(desired(w), "en-GB");
            });
        // The lambda's references to w stay valid because every thread is joined before the window
        // goes out of scope.
        for (std::thread &t : threads)
            t.join();
    });
    expect_child_passed(r);
    EXPECT_EQ(count_of(r.err, "oe: English runs as en-GB"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "oe: the game files have no ja text"), 1u);
}

} // namespace ov_system_language_test
