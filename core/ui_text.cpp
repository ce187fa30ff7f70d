// The overlay texts, looked up by id through tables built at compile time: English for every id
// of the catalog, and the keyboard applet's rows in the console's languages.
#include "core/ui_text.h"

#include <string.h>
#include <strings.h>

#include <array>

#include "core/cfg.h"
#include "runtime/platform/platform.h"

// One past the last id: it sizes both lookup arrays and bounds each loop and range check over ids.
static const int TEXT_ID_END = UI_TEXT_COUNT;

namespace
{

// One English row. Rows may stand in any order because BY_ID files them by id; if an id had two
// rows, the later one would win. Some texts hold printf conversions, such as "%s (%d)", and are
// handed out unformatted, so a changed text must keep the same conversions in the same order.
struct Text {
    UiTextId id;
    const char *en;
};

} // namespace

// clang-format off
static constexpr Text TEXTS[] = {
    {UI_SWKBD_DEFAULT_NAME, "Horse"},
    {UI_SWKBD_OK, "OK"},
    {UI_SWKBD_CANCEL, "Cancel"},
    {UI_MENU_TITLE, "Settings"},
    {UI_MENU_CONTINUE, "Continue"},
    {UI_MENU_ON, "On"},
    {UI_MENU_OFF, "Off"},
    {UI_MENU_DEFAULT_MARK, "default"},
    {UI_MENU_AFTER_RESTART, "Takes effect after a restart."},
    {UI_MENU_SET_BY_ENV, "Set by the environment variable"},

    {UI_MENU_FPS60, "60 frames per second"},
    {UI_MENU_FPS60_DESC, "Lets the game run at 60 frames per second where it would run at 30."},
    {UI_MENU_VOLUME, "Volume"},
    {UI_MENU_VOLUME_DESC, "The loudness of the game's sound."},
    {UI_MENU_LANGUAGE, "Menu language"},
    {UI_MENU_LANGUAGE_DESC, "The language of this menu. Automatic follows your desktop's "
                            "language."},
    {UI_MENU_LANGUAGE_AUTO, "Automatic"},
    {UI_MENU_OPERATION_MODE, "Console mode"},
    {UI_MENU_OPERATION_MODE_DESC, "Whether the game sees a docked console or a handheld one. "
                                  "Handheld games draw at a lower resolution."},
    {UI_MENU_MODE_DOCKED, "Docked"},
    {UI_MENU_MODE_HANDHELD, "Handheld"},
    {UI_MENU_PERF_OVERLAY, "Performance overlay"},
    {UI_MENU_PERF_OVERLAY_DESC, "Shows the frame rate in the top left corner, or the frame rate "
                                "with the frame time, the game's share of it and the slowest "
                                "frame. F10 switches between them."},
    {UI_MENU_PERF_FPS, "Frame rate"},
    {UI_MENU_PERF_FULL, "Full"},
    {UI_MENU_FULLSCREEN, "Fullscreen"},
    {UI_MENU_FULLSCREEN_DESC, "Fills the screen with the game's window."},
    {UI_MENU_PRESENT, "Presentation"},
    {UI_MENU_PRESENT_DESC, "Mailbox shows the newest frame without tearing, FIFO waits for the "
                           "display (vsync), immediate shows frames at once and may tear."},
    {UI_MENU_PRESENT_MAILBOX, "Mailbox"},
    {UI_MENU_PRESENT_FIFO, "FIFO"},
    {UI_MENU_PRESENT_IMMEDIATE, "Immediate"},
    {UI_MENU_PICTURE_FIT, "Picture"},
    {UI_MENU_PICTURE_FIT_DESC, "Keeps the game's picture in its shape with black bars, or "
                               "stretches it over the whole window."},
    {UI_MENU_FIT_KEEP, "Keep its shape"},
    {UI_MENU_FIT_STRETCH, "Stretch"},
    {UI_MENU_UPSCALER, "Upscaling"},
    {UI_MENU_UPSCALER_DESC, "How the game's picture is scaled to the window: FSR 1 with "
                            "sharpening, or a plain bilinear filter."},
    {UI_MENU_UPSCALER_FSR, "FSR 1"},
    {UI_MENU_UPSCALER_BILINEAR, "Bilinear"},
    {UI_MENU_SHARPNESS, "Sharpness"},
    {UI_MENU_SHARPNESS_DESC, "How much FSR 1 sharpens the scaled picture."},
    {UI_MENU_FSR3, "FSR 3"},
    {UI_MENU_FSR3_DESC, "Replaces the game's anti-aliasing with FSR 3's temporal upscaling."},
    {UI_MENU_FRAME_GEN, "Frame generation"},
    {UI_MENU_FRAME_GEN_DESC, "Shows a generated frame between two of the game's frames. Needs "
                             "FSR 3."},
    {UI_MENU_RUMBLE, "Rumble"},
    {UI_MENU_RUMBLE_DESC, "Lets the game shake your pad."},
    {UI_MENU_RUMBLE_STRENGTH, "Rumble strength"},
    {UI_MENU_RUMBLE_STRENGTH_DESC, "How strongly the pad shakes."},
    {UI_MENU_MOTION, "Motion controls"},
    {UI_MENU_MOTION_DESC, "Passes your pad's motion sensors to the game."},
    {UI_MENU_DEADZONE, "Stick dead zone"},
    {UI_MENU_DEADZONE_DESC, "How far a stick must move before the game sees it move."},
    {UI_MENU_MOUSE_SENS, "Mouse sensitivity"},
    {UI_MENU_MOUSE_SENS_DESC, "How far the camera turns when the mouse moves."},
    {UI_MENU_PAD_LAYOUT, "Pad layout"},
    {UI_MENU_PAD_LAYOUT_DESC, "Which face button is A: automatic asks the pad, Nintendo puts A "
                              "on the right, Xbox at the bottom."},
    {UI_MENU_PAD_LAYOUT_AUTO, "Automatic"},
    {UI_MENU_PAD_LAYOUT_NINTENDO, "Nintendo"},
    {UI_MENU_PAD_LAYOUT_XBOX, "Xbox"},

    {UI_BINDS_HELP, "Choose a cell and press the new key or pad button. Delete, Backspace or the "
                    "pad's top button clears the cell."},
    {UI_BINDS_COL_KEY1, "Key"},
    {UI_BINDS_COL_KEY2, "Second key"},
    {UI_BINDS_COL_PAD, "Pad"},
    {UI_BINDS_GROUP_BUTTONS, "Buttons"},
    {UI_BINDS_GROUP_MOVE, "Movement"},
    {UI_BINDS_GROUP_CAMERA, "Camera"},
    {UI_BINDS_PRESS_KEY, "Press a key for %s"},
    {UI_BINDS_PRESS_PAD, "Press a pad button for %s"},
    {UI_BINDS_CANCEL_HINT, "Escape cancels (%d s)"},
    {UI_BINDS_TAKEN, "%s was taken from %s"},
    {UI_BINDS_SWAPPED, "%s and %s swapped pad buttons"},
    {UI_BINDS_RESET, "Reset all bindings"},
    {UI_BINDS_RESET_DESC, "Puts every key and pad button back to its default."},

    {UI_BIND_A, "A"},
    {UI_BIND_B, "B"},
    {UI_BIND_X, "X"},
    {UI_BIND_Y, "Y"},
    {UI_BIND_LCLICK, "Left stick click"},
    {UI_BIND_RCLICK, "Right stick click"},
    {UI_BIND_L, "L"},
    {UI_BIND_R, "R"},
    {UI_BIND_ZL, "ZL"},
    {UI_BIND_ZR, "ZR"},
    {UI_BIND_PLUS, "Plus"},
    {UI_BIND_MINUS, "Minus"},
    {UI_BIND_LEFT, "D-pad left"},
    {UI_BIND_UP, "D-pad up"},
    {UI_BIND_RIGHT, "D-pad right"},
    {UI_BIND_DOWN, "D-pad down"},
    {UI_BIND_LSTICK_LEFT, "Move left"},
    {UI_BIND_LSTICK_UP, "Move forward"},
    {UI_BIND_LSTICK_RIGHT, "Move right"},
    {UI_BIND_LSTICK_DOWN, "Move back"},
    {UI_BIND_RSTICK_LEFT, "Camera left"},
    {UI_BIND_RSTICK_UP, "Camera up"},
    {UI_BIND_RSTICK_RIGHT, "Camera right"},
    {UI_BIND_RSTICK_DOWN, "Camera down"},
    {UI_BIND_DESC_A, "The console's A button."},
    {UI_BIND_DESC_B, "The console's B button."},
    {UI_BIND_DESC_X, "The console's X button."},
    {UI_BIND_DESC_Y, "The console's Y button."},
    {UI_BIND_DESC_LCLICK, "Pressing the left stick in."},
    {UI_BIND_DESC_RCLICK, "Pressing the right stick in."},
    {UI_BIND_DESC_L, "The left shoulder button."},
    {UI_BIND_DESC_R, "The right shoulder button."},
    {UI_BIND_DESC_ZL, "The left trigger."},
    {UI_BIND_DESC_ZR, "The right trigger."},
    {UI_BIND_DESC_PLUS, "The console's + button."},
    {UI_BIND_DESC_MINUS, "The console's - button."},
    {UI_BIND_DESC_DPAD, "A direction of the console's directional buttons."},
    {UI_BIND_DESC_MOVE, "Keys that push the left stick fully in one direction."},
    {UI_BIND_DESC_CAMERA, "Keys that push the right stick fully in one direction; the mouse "
                          "moves it too while the cursor is captured."},

    {UI_KEY_SPACE, "Space"},
    {UI_KEY_TAB, "Tab"},
    {UI_KEY_LSHIFT, "Left Shift"},
    {UI_KEY_LCTRL, "Left Ctrl"},
    {UI_KEY_UP, "Up"},
    {UI_KEY_DOWN, "Down"},
    {UI_KEY_LEFT, "Left"},
    {UI_KEY_RIGHT, "Right"},
    {UI_KEY_MOUSE_L, "Left mouse button"},
    {UI_KEY_MOUSE_R, "Right mouse button"},
    {UI_KEY_MOUSE_M, "Middle mouse button"},
    {UI_KEY_MOUSE_X1, "Mouse button 4"},
    {UI_KEY_MOUSE_X2, "Mouse button 5"},
    {UI_KEY_ENTER, "Enter"},
    {UI_KEY_BACKSPACE, "Backspace"},
    {UI_KEY_RSHIFT, "Right Shift"},
    {UI_KEY_RCTRL, "Right Ctrl"},
    {UI_KEY_LALT, "Left Alt"},
    {UI_KEY_CAPSLOCK, "Caps Lock"},
    {UI_KEY_INSERT, "Insert"},
    {UI_KEY_DELETE, "Delete"},
    {UI_KEY_HOME, "Home"},
    {UI_KEY_END, "End"},
    {UI_KEY_PAGEUP, "Page Up"},
    {UI_KEY_PAGEDOWN, "Page Down"},
    {UI_KEY_NUM_FMT, "Num %s"},
    {UI_PAD_SOUTH, "South"},
    {UI_PAD_EAST, "East"},
    {UI_PAD_WEST, "West"},
    {UI_PAD_NORTH, "North"},
    {UI_PAD_LSTICK, "Left stick"},
    {UI_PAD_RSTICK, "Right stick"},
    {UI_PAD_L, "L"},
    {UI_PAD_R, "R"},
    {UI_PAD_START, "Start"},
    {UI_PAD_BACK, "Back"},
    {UI_PAD_DPAD_LEFT, "D-pad left"},
    {UI_PAD_DPAD_UP, "D-pad up"},
    {UI_PAD_DPAD_RIGHT, "D-pad right"},
    {UI_PAD_DPAD_DOWN, "D-pad down"},
    {UI_PAD_ZL, "ZL"},
    {UI_PAD_ZR, "ZR"},
    {UI_PAD_LPADDLE1, "Left paddle 1"},
    {UI_PAD_RPADDLE1, "Right paddle 1"},
    {UI_PAD_LPADDLE2, "Left paddle 2"},
    {UI_PAD_RPADDLE2, "Right paddle 2"},
    {UI_PAD_CROSS, "Cross"},
    {UI_PAD_CIRCLE, "Circle"},
    {UI_PAD_SQUARE, "Square"},
    {UI_PAD_TRIANGLE, "Triangle"},

    {UI_MENU_ACTION_FAILED, "That did not work"},
    {UI_MENU_CHEATS_NONE, "No cheats found. Cheats come from the file %s in a mod's cheats "
                          "folder."},
    {UI_MENU_CHEATS_MOD, "%s (%d)"},
    {UI_MENU_CHEATS_UNBUILT, "Some mods' code and cheats are not built yet, so they cannot be "
                             "used: %s"},
    {UI_MENU_CHEATS_UNBUILT_OFF, "Some mods' code and cheats are not built, because building "
                                 "them is switched off (ZYQ_MODS_BUILD=off)."},
    {UI_MENU_CHEAT_CODE_DESC, "Applies its code while it is on."},
    {UI_MENU_CHEAT_KEY_DESC, "Applies its code while you hold %s."},
    {UI_MENU_CHEAT_DATA_DESC, "Changes the game's data while it is on."},
    {UI_MENU_CHEAT_MASTER, "Master code"},
    {UI_MENU_CHEAT_MASTER_DESC, "Runs before the other cheats of its file whenever they run; it "
                                "cannot be switched."},
    {UI_MENU_CHEAT_RESTORE, "Restore code"},
    {UI_MENU_CHEAT_RESTORE_DESC, "Undoes what the other cheats of its file changed; it runs on "
                                 "its own."},
    {UI_MENU_CHEAT_UNBUILT, "Not built yet"},
    {UI_MENU_CHEAT_UNBUILT_DESC, "This cheat can be used once the mods' code is built."},
    {UI_MENU_CHEAT_UNSUPPORTED, "Not supported"},
    {UI_MENU_CHEAT_UNSUPPORTED_DESC, "This cheat uses something the cheat engine cannot run:"},
    {UI_MENU_CHEATS_BUILTIN, "Built-in cheats"},
    {UI_MENU_CHEAT_GOD_MODE, "God mode"},
    {UI_MENU_CHEAT_GOD_MODE_DESC, "You take no damage."},
    {UI_MENU_CHEATS_OPEN, "Open the mods folder"},
    {UI_MENU_CHEATS_OPEN_DESC, "Opens the folder of installed mods in the file manager."},
    {UI_MENU_LANGNAME_EN, "English"},
    {UI_MENU_LANGNAME_JA, "日本語"},
    {UI_MENU_LANGNAME_FR, "Français"},
    {UI_MENU_LANGNAME_DE, "Deutsch"},
    {UI_MENU_LANGNAME_IT, "Italiano"},
    {UI_MENU_LANGNAME_ES, "Español"},
    {UI_MENU_LANGNAME_ZH_HANS, "简体中文"},
    {UI_MENU_LANGNAME_ZH_HANT, "繁體中文"},
    {UI_MENU_LANGNAME_KO, "한국어"},
    {UI_MENU_OV_GAME_PCT, "Game %.0f%%"},
    {UI_MENU_OV_MAX_MS, "Max %.1f ms"},
    {UI_MENU_TAB_GENERAL, "General"},
    {UI_MENU_TAB_DISPLAY, "Display"},
    {UI_MENU_TAB_INPUT, "Input"},
    {UI_MENU_TAB_CONTROLS, "Controls"},
    {UI_MENU_TAB_CHEATS, "Cheats"},
    {UI_MENU_CLOSE_HINT, "Esc or F1 closes the menu"},
    {UI_MENU_OV_FPS, "%.0f fps"},
    {UI_MENU_OV_FRAME_MS, "%.1f ms"},
};

// The keyboard applet's buttons in the languages the console offers it in.
struct KeyboardRow {
    // Compared with strcmp, so the spelling and case must match exactly: "zh-Hans" finds its row,
    // "zh-hans" does not.
    const char *lang;
    // The two texts a row can supply. Any other id, the default name included, comes from the
    // English table whatever the language.
    const char *ok, *cancel;
};

// There is no "en" row: English buttons come from TEXTS, which is why ui_text_defined treats "en"
// separately.
static constexpr KeyboardRow KEYBOARD_ROWS[] = {
    {"ja", "OK", "キャンセル"},
    {"fr", "OK", "Annuler"},
    {"de", "OK", "Abbrechen"},
    {"it", "OK", "Annulla"},
    {"es", "Aceptar", "Cancelar"},
    {"zh-Hans", "确定", "取消"},
    {"zh-Hant", "確定", "取消"},
    {"ko", "확인", "취소"},
};
// clang-format on

// The placeholder texts of the menu ids that no row or page names yet: "Text " and the id.
struct Placeholder {
    // Holds "Text " (5 characters), up to 4 digits and the terminating zero, 10 bytes at the
    // longest.
    char text[12];
};

// Computed at compile time and kept in static storage, which lets BY_ID hold pointers into it as
// constants. Ids below UI_MENU_TITLE get no text here and stay empty strings.
static constexpr std::array<Placeholder, TEXT_ID_END> PLACEHOLDERS = [] {
    // The braces zero every character, so each text is already terminated and the loops below need
    // not write the final zero.
    std::array<Placeholder, TEXT_ID_END> all{};
    for (int id = UI_MENU_TITLE; id < TEXT_ID_END; id++) {
        char *p = all[id].text;
        for (const char *c = "Text "; *c; c++)
            *p++ = *c;
        // Room for ids up to 9999. A longer id would write past the array, which the compiler
        // rejects during constant evaluation, so it would break the build and not the running
        // program.
        char digits[4];
        int n = 0;
        // Collects the digits from the lowest up: id 137 gives '7', '3', '1' and n = 3.
        for (int v = id; v; v /= 10)
            digits[n++] = (char)('0' + v % 10);
        // Reads them back from the end to restore the order, so 137 becomes "Text 137".
        while (n)
            *p++ = digits[--n];
    }
    return all;
}();

// The table that english() reads, indexed directly by id. The rows of TEXTS go in first, and
// placeholders then fill only the gaps, so adding a row is enough to replace a placeholder. A row
// whose id lies outside the array fails to compile.
static constexpr std::array<const char *, TEXT_ID_END> BY_ID = [] {
    std::array<const char *, TEXT_ID_END> by_id{};
    for (const Text &t : TEXTS)
        by_id[t.id] = t.en;
    // Starts at UI_MENU_TITLE, so an earlier id without a row stays null and counts as undefined.
    // From there on each id has a text, which means ui_text_defined cannot tell a placeholder from
    // a real English text.
    for (int id = UI_MENU_TITLE; id < TEXT_ID_END; id++)
        if (!by_id[id])
            by_id[id] = PLACEHOLDERS[id].text;
    return by_id;
}();

// Gives NULL for id 0, for negative ids and for TEXT_ID_END and above; the range check is what
// keeps the array access in bounds.
static const char *english(UiTextId id)
{
    return id > 0 && id < TEXT_ID_END ? BY_ID[id] : NULL;
}

// Looks only at the keyboard rows and does not fall back. "fr" with UI_SWKBD_CANCEL gives
// "Annuler"; "fr" with UI_MENU_TITLE gives NULL, as does a language without a row. Callers must
// handle the NULL.
static const char *keyboard_text(const char *lang, UiTextId id)
{
    for (const KeyboardRow &row : KEYBOARD_ROWS)
        if (!strcmp(row.lang, lang))
            return id == UI_SWKBD_OK ? row.ok : id == UI_SWKBD_CANCEL ? row.cancel : NULL;
    return NULL;
}

// Tells whether the language has its own text for the id, without the English fallback of
// ui_text_in. For "fr" and UI_MENU_TITLE it is false, although ui_text_in would return "Settings".
bool ui_text_defined(const char *lang, UiTextId id)
{
    if (!strcmp(lang, "en"))
        return english(id) != NULL;
    return keyboard_text(lang, id) != NULL;
}

// Tries the language's keyboard row first, then English. The result points to constant data that
// lives as long as the program, so callers must neither free nor change it.
const char *ui_text_in(const char *lang, UiTextId id)
{
    const char *text = keyboard_text(lang, id);
    if (!text)
        text = english(id);
    // An id that neither table knows yields an empty string, so callers can use the result without
    // a null check.
    return text ? text : "";
}

// Works out the language again on each call and caches nothing here. menu_text_lang answers with
// English or one of the two Chinese tags, and Chinese has only keyboard rows, so of these texts
// only OK and Cancel differ from English.
const char *menu_text(UiTextId id)
{
    return ui_text_in(menu_text_lang(), id);
}

// Reduces a language code to a tag spelled as the lookups above expect it. "fr-CA" gives "fr",
// "es-419" gives "es", and a language not listed, such as "pt-BR", gives "en". The result is a
// constant string, never the caller's pointer.
const char *ui_text_lang(const char *code)
{
    // The two Chinese codes are handled before the general rule, because their region decides the
    // script and cutting them at the hyphen would leave "zh" for both.
    if (!strcmp(code, "zh-CN"))
        return "zh-Hans";
    if (!strcmp(code, "zh-TW"))
        return "zh-Hant";
    static const char *const own[] = {"en", "ja", "fr", "de", "it", "es", "ko"};
    // The length of the part before the first hyphen, or of the whole code when it has none: 2 for
    // both "de-AT" and "de".
    size_t primary = strcspn(code, "-");
    // Both lengths must agree before the characters are compared, so a longer code such as "fra"
    // does not match "fr" by its beginning. An empty code has length 0 and matches nothing.
    for (const char *lang : own)
        if (strlen(lang) == primary && !strncmp(code, lang, primary))
            return lang;
    return "en";
}

// The values ZYQ_MENU_LANG can take. The Chinese tags must stay spelled as in KEYBOARD_ROWS, since
// menu_text passes them on to an exact comparison.
static const char *const LANGS[] = {"en", "zh-Hans", "zh-Hant"};

// Picks the menu language from a locale name whose parts are separated by hyphens. It ignores case
// and must not be given a null pointer. Anything that is not Chinese becomes English.
static const char *lang_of_locale(const char *locale)
{
    // Only "zh" alone or followed by a hyphen passes, so a longer language code that merely starts
    // with these letters does not. Reading locale[2] is within the string because the first two
    // characters have already matched.
    if (strncasecmp(locale, "zh", 2) != 0 || (locale[2] && locale[2] != '-'))
        return "en";
    // Traditional script is chosen by its name or by the regions Taiwan, Hong Kong and Macau:
    // "zh-Hant" and "zh-HK" both end here, while plain "zh" and "zh-SG" go on to Simplified.
    if (strcasestr(locale, "hant") || strcasestr(locale, "-tw") || strcasestr(locale, "-hk") ||
        strcasestr(locale, "-mo"))
        return "zh-Hant";
    return "zh-Hans";
}

// The setting wins over the host's language, but only when it names an entry of LANGS. An unset
// value, or one like "fr" that is not in the list, falls through to the host's language.
const char *menu_text_lang(void)
{
    // May be null, hence the test before each comparison. The comparison ignores case but returns
    // the entry of LANGS and not the user's spelling, so "ZH-HANS" comes back as "zh-Hans" and
    // still finds its keyboard row.
    const char *set = cfg_get("ZYQ_MENU_LANG");
    for (const char *lang : LANGS)
        if (set && strcasecmp(set, lang) == 0)
            return lang;
    return lang_of_locale(plat_ui_language());
}
