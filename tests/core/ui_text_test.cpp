// The overlay texts' layer: every id the rows and pages use has an English text, the ids that
// follow tables keep their arithmetic, format texts carry the conversions their users pass, and
// the menu language follows the setting, else the user's interface language.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ui_text.h"
#include "runtime/input_map.h"
#include "tests/support/child_checks.h"

// Checks the text catalog: which ids have texts, how languages fall back and which arguments the
// format texts take. The asserts tie id order to the action, key and button enums, since a label's
// id is found by adding the enum value to a base id; an entry added to only one of the two lists
// shifts the sum and stops the build. The tests then look texts up by id and language, and the
// cases that depend on the environment run in children.
static_assert(UI_BIND_RSTICK_DOWN == UI_BIND_A + (int)B_SR_DOWN, "action labels by action");
static_assert(UI_BIND_DESC_MINUS == UI_BIND_DESC_A + (int)B_MINUS, "button descriptions by action");
static_assert(UI_KEY_PAGEDOWN == UI_KEY_SPACE + (int)(KEY_PAGEDOWN - KEY_SPACE),
              "key names by key");
static_assert(UI_PAD_RPADDLE2 == UI_KEY_NUM_FMT + (int)PAD_RPADDLE2, "pad names by pad button");

TEST(UiText, EveryIdInUseHasAnEnglishText)
{
    std::vector<int> ids = {UI_MENU_ON,
                            UI_MENU_OFF,
                            UI_MENU_DEFAULT_MARK,
                            UI_MENU_AFTER_RESTART,
                            UI_MENU_SET_BY_ENV,
                            UI_MENU_ACTION_FAILED,
                            UI_MENU_CHEAT_GOD_MODE,
                            UI_MENU_CHEAT_GOD_MODE_DESC};
    // Relies on the ids between the two ends being consecutive, so a new id placed between them is
    // checked without a change here.
    for (int id = UI_BINDS_HELP; id <= UI_PAD_TRIANGLE; id++)
        ids.push_back(id);
    for (int id = UI_MENU_CHEATS_NONE; id <= UI_MENU_CHEATS_BUILTIN; id++)
        ids.push_back(id);
    ids.push_back(UI_MENU_CHEATS_OPEN);
    ids.push_back(UI_MENU_CHEATS_OPEN_DESC);
    for (int id : ids)
        EXPECT_STRNE(menu_text((UiTextId)id), "") << id;
    // The none id, the count and ids outside the table on both sides must give an empty text, not
    // a null pointer or a read out of bounds.
    EXPECT_STREQ(menu_text(UI_TEXT_NONE), "");
    EXPECT_STREQ(menu_text(UI_TEXT_COUNT), "") << "past the catalog";
    EXPECT_STREQ(menu_text((UiTextId)100000), "") << "past the table";
    EXPECT_STREQ(menu_text((UiTextId)-3), "");
}

// An id inside the menu range without a text of its own reads "Text" and its number. Id 5 lies
// below that range and id 7 is already in it.
TEST(UiText, MenuIdsNoRowNamesYetHaveAPlaceholder)
{
    EXPECT_STREQ(ui_text_in("en", (UiTextId)37), "Text 37");
    EXPECT_STREQ(ui_text_in("en", UI_MENU_LAST_ID), "Text 455");
    EXPECT_STREQ(ui_text_in("zh-Hant", (UiTextId)7), "Text 7") << "other languages read English";
    EXPECT_FALSE(ui_text_defined("en", (UiTextId)5)) << "below the menu ids";
    EXPECT_FALSE(ui_text_defined("en", UI_TEXT_COUNT));
}

TEST(UiText, KeyboardRowsFollowTheConsoleLanguage)
{
    const struct {
        const char *code, *lang, *ok;
    } cases[] = {
        {"en-US", "en", "OK"},       {"en-GB", "en", "OK"},        {"fr-CA", "fr", "OK"},
        {"es-419", "es", "Aceptar"}, {"zh-CN", "zh-Hans", "确定"}, {"zh-TW", "zh-Hant", "確定"},
        {"ko", "ko", "확인"},        {"ru", "en", "OK"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(ui_text_lang(c.code), c.lang) << c.code;
        EXPECT_TRUE(ui_text_defined(c.lang, UI_SWKBD_OK)) << c.code;
        EXPECT_STREQ(ui_text_in(c.lang, UI_SWKBD_OK), c.ok) << c.code;
    }
    EXPECT_STREQ(ui_text_in("de", UI_SWKBD_CANCEL), "Abbrechen");
    EXPECT_FALSE(ui_text_defined("ja", UI_MENU_CONTINUE)) << "the menu itself reads English";
    // Compares the pointers, not the characters: the fallback must hand out the very same English
    // string.
    EXPECT_EQ(ui_text_in("ja", UI_MENU_CONTINUE), ui_text_in("en", UI_MENU_CONTINUE));
}

// The printf conversions of a text, in order.
static std::string conversions(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++)
        if (*p == '%') {
            // Steps over flags, width and precision to the conversion letter, so "%.1f" gives "f"
            // and "%%" gives nothing. The test for the terminator is needed because strchr also
            // finds a zero character.
            p++;
            while (*p && strchr("0123456789.-+ #", *p))
                p++;
            if (*p != '%')
                out += *p;
            // A text ending in a lone percent sign leaves p on the terminator; the loop's own p++
            // would then step past the end.
            if (!*p)
                break;
        }
    return out;
}

// A text whose conversions differ in kind or order from the arguments passed would make printf
// read the wrong ones, so "sd" means a string and then an integer.
TEST(UiText, FormatTextsTakeWhatTheirUsersPass)
{
    const struct {
        UiTextId id;
        const char *want;
    } formats[] = {
        {UI_BINDS_PRESS_KEY, "s"},     {UI_BINDS_PRESS_PAD, "s"},  {UI_BINDS_CANCEL_HINT, "d"},
        {UI_BINDS_TAKEN, "ss"},        {UI_BINDS_SWAPPED, "ss"},   {UI_KEY_NUM_FMT, "s"},
        {UI_MENU_CHEATS_NONE, "s"},    {UI_MENU_CHEATS_MOD, "sd"}, {UI_MENU_CHEATS_UNBUILT, "s"},
        {UI_MENU_CHEAT_KEY_DESC, "s"}, {UI_BINDS_HELP, ""},        {UI_MENU_SET_BY_ENV, ""},
        {UI_MENU_OV_FPS, "f"},         {UI_MENU_OV_FRAME_MS, "f"}, {UI_MENU_OV_GAME_PCT, "f"},
        {UI_MENU_OV_MAX_MS, "f"},
    };
    for (const auto &f : formats)
        EXPECT_EQ(conversions(menu_text(f.id)), f.want) << f.id << ": " << menu_text(f.id);
}

// A known setting wins in any letter case, and an unknown one such as "fr" is passed over in
// favour of the environment, here zh_CN and so zh-Hans. The zu_ZA row shows that a leading z is
// not enough for Chinese.
TEST(UiText, TheMenuLanguageFollowsTheSettingThenTheUser)
{
    const struct {
        const char *setting, *lang_env, *want;
    } cases[] = {
        {NULL, NULL, "en"},
        {NULL, "zh_CN.UTF-8", "zh-Hans"},
        {NULL, "zh_TW.UTF-8", "zh-Hant"},
        {NULL, "zh_HK", "zh-Hant"},
        {NULL, "zh", "zh-Hans"},
        {NULL, "de_DE.UTF-8", "en"},
        {NULL, "zu_ZA", "en"},
        {"zh-hant", "de_DE", "zh-Hant"},
        {"zh-Hans", "zh_TW", "zh-Hans"},
        {"en", "zh_CN", "en"},
        {"fr", "zh_CN", "zh-Hans"},
    };
    for (const auto &c : cases) {
        std::vector<Setting> settings;
        if (c.setting)
            settings.push_back({"ZYQ_MENU_LANG", c.setting});
        expect_child_passed(run_case(settings, [&] {
            // Both variables take precedence over LANG by the POSIX rules, so a value inherited
            // from the tester's shell would hide the case.
            unsetenv("LC_ALL");
            unsetenv("LC_MESSAGES");
            if (c.lang_env)
                setenv("LANG", c.lang_env, 1);
            else
                unsetenv("LANG");
            EXPECT_STREQ(menu_text_lang(), c.want)
                << (c.setting ? c.setting : "-") << " " << (c.lang_env ? c.lang_env : "-");
        }));
    }
}
