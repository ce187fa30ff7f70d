// The cheats tab.
#include "runtime/ui/cheats_tab.h"

#include <stdio.h>
#include <string.h>

#include "core/cheats.h"
#include "core/kern.h"
#include "core/mods.h"
#include "core/ui_text.h"
#include "runtime/modcode.h"
#include "runtime/platform/platform.h"
#include "runtime/ui/option_rows.h"

static const uint64_t FAILURE_SHOWN_NS = 3000000000;

enum { DESC_CAP = 768, NONE_CAP = 512, COMBO_CAP = 192, TITLE_CAP = 320 };

// Until when the open-folder row shows that opening failed.
static uint64_t g_open_failed_until;

void rows_unbuilt(void)
{
    if (!modcode_unbuilt())
        return;
    if (modcode_off()) {
        opt_text(UI_MENU_CHEATS_UNBUILT_OFF, false);
        return;
    }
    char text[DESC_CAP];
    const char *why = modcode_error();
    snprintf(text, sizeof text, menu_text(UI_MENU_CHEATS_UNBUILT), why ? why : "");
    opt_text_str(text, false);
}

static void rows_builtin(void)
{
    int n = cheats_builtin_count();
    if (n <= 0)
        return;
    opt_group(UI_MENU_CHEATS_BUILTIN);
    for (int i = 0; i < n; i++) {
        const CheatBuiltin *c = cheats_builtin(i);
        bool on = cheats_builtin_on(i);
        if (opt_toggle_text(c->key, menu_text(c->name), menu_text(c->desc), on, NULL)) {
            cheats_builtin_set(i, !on);
            opt_save_soon();
        }
    }
}

// The group title of the mod whose entries start at first: its name and how many of its
// consecutive entries are cheats rather than headings.
static void mod_title(int first)
{
    const char *mod = cheats_info(first)->mod;
    int cheats = 0;
    for (int i = first; i < cheats_count() && strcmp(cheats_info(i)->mod, mod) == 0; i++)
        cheats += cheats_info(i)->kind != CHEAT_HEADING;
    char title[TITLE_CAP];
    snprintf(title, sizeof title, menu_text(UI_MENU_CHEATS_MOD), mod, cheats);
    opt_group_text(title);
}

// What each kind of entry says about itself, and for the kinds that cannot be switched, the
// reason shown on their disabled row.
typedef struct CheatKindText {
    UiTextId desc;
    UiTextId disabled; // UI_TEXT_NONE for the kinds that can be switched
} CheatKindText;

// By CheatKind.
static const CheatKindText KIND_TEXTS[] = {
    {UI_TEXT_NONE, UI_TEXT_NONE},                                // heading
    {UI_MENU_CHEAT_CODE_DESC, UI_TEXT_NONE},                     // code
    {UI_MENU_CHEAT_KEY_DESC, UI_TEXT_NONE},                      // key
    {UI_MENU_CHEAT_DATA_DESC, UI_TEXT_NONE},                     // data
    {UI_MENU_CHEAT_MASTER_DESC, UI_MENU_CHEAT_MASTER},           // master
    {UI_MENU_CHEAT_RESTORE_DESC, UI_MENU_CHEAT_RESTORE},         // restore
    {UI_MENU_CHEAT_UNBUILT_DESC, UI_MENU_CHEAT_UNBUILT},         // unbuilt
    {UI_MENU_CHEAT_UNSUPPORTED_DESC, UI_MENU_CHEAT_UNSUPPORTED}, // unsupported
};
static_assert(sizeof KIND_TEXTS / sizeof KIND_TEXTS[0] == CHEAT_UNSUPPORTED + 1, "every kind");

// The description of an entry's row; the next row is disabled for the kinds that cannot be
// switched.
static void cheat_describe(const CheatInfo *c, char *desc, size_t n)
{
    const CheatKindText *t = c->kind >= CHEAT_CODE && c->kind <= CHEAT_UNSUPPORTED
                                 ? &KIND_TEXTS[c->kind]
                                 : &KIND_TEXTS[CHEAT_CODE];
    if (t->disabled != UI_TEXT_NONE)
        opt_disable_next(t->disabled);
    char combo[COMBO_CAP];
    if (c->kind == CHEAT_KEY)
        snprintf(desc, n, menu_text(t->desc), cheats_buttons(c->buttons, combo, sizeof combo));
    else if (c->kind == CHEAT_UNSUPPORTED)
        snprintf(desc, n, "%s %s", menu_text(t->desc), c->note ? c->note : "");
    else
        snprintf(desc, n, "%s", menu_text(t->desc));
}

static void rows_files(void)
{
    int n = cheats_count();
    if (n <= 0) {
        const char *file = cheats_file();
        char text[NONE_CAP];
        snprintf(text, sizeof text, menu_text(UI_MENU_CHEATS_NONE),
                 file && file[0] ? file : "<build id>.txt");
        opt_text_str(text, false);
        return;
    }
    for (int i = 0; i < n; i++) {
        const CheatInfo *c = cheats_info(i);
        if (i == 0 || strcmp(c->mod, cheats_info(i - 1)->mod) != 0)
            mod_title(i);
        if (c->kind == CHEAT_HEADING) {
            // The title-id line that heads a cheat file means nothing to a player.
            if (!strstr(c->name, "TID="))
                opt_text_str(c->name, false);
            continue;
        }
        char desc[DESC_CAP];
        cheat_describe(c, desc, sizeof desc);
        bool on = cheats_on(i);
        if (opt_toggle_text(c->key, c->name, desc, on, NULL)) {
            cheats_set(i, !on);
            opt_save_soon();
        }
    }
}

static bool mods_folder_open(void)
{
    const char *dir = mods_dir();
    if (!dir || !dir[0])
        return false;
    plat_file_mkdir_p(dir);
    return plat_open_folder(dir) != 0;
}

static void row_open_folder(void)
{
    uint64_t now = kern_now_ns();
    const char *value = now < g_open_failed_until ? menu_text(UI_MENU_ACTION_FAILED) : "";
    if (opt_button("##cheats_open", UI_MENU_CHEATS_OPEN, UI_MENU_CHEATS_OPEN_DESC, value) &&
        !mods_folder_open())
        g_open_failed_until = now + FAILURE_SHOWN_NS;
}

void tab_cheats(float scale)
{
    opt_begin("##cheats", scale);
    rows_unbuilt();
    rows_builtin();
    rows_files();
    row_open_folder();
    opt_end();
}
