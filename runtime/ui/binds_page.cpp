// The controls page.
//
// The page never edits the live map: every change starts from a fresh copy of it, and only the
// settings lines that the change altered are written, so a line set by hand for one action
// stays as it is while another action is edited.
#include "runtime/ui/binds_page.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/cfg.h"
#include "core/input_poll.h"
#include "core/kern.h"
#include "core/ui_text.h"
#include "runtime/input_map.h"
#include "runtime/input_sdl.h"
#include "runtime/log.h"
#include "runtime/ui/option_rows.h"

// Draws the rows that show each action's keys and pad button, and runs the timed capture that
// rebinds one of them. binds_rows draws from a snapshot; a click on a cell either clears it at
// once through change or fills g_cap. binds_after_page then carries that capture from frame to
// frame until a press or the time limit ends it, and change turns an accepted press into settings
// lines. The two halves share g_cap, g_reset_asked and the note globals, so both have to run each
// frame while the page is in use.
enum { CAPTURE_SECONDS = 5 };

static const uint64_t SECOND_NS = 1000000000;
static const uint64_t CAPTURE_NS = CAPTURE_SECONDS * SECOND_NS;
// The dialog stays up for LINGER_NS (0.35 s) after the wait ends; a note under a row lasts NOTE_NS
// (5 s).
static const uint64_t LINGER_NS = 350000000, NOTE_NS = 5 * SECOND_NS;

// A row reports a plain cell number to start a capture, or CLEAR_REQUEST plus the cell to empty
// it: 12 means clear cell 2, the pad button. Cell numbers must therefore stay below 10.
enum { KEY_CELL_2 = 1, PAD_CELL = 2, CLEAR_REQUEST = 10 };
enum { LABEL_CAP = 64, NOTE_CAP = 160, LINE_CAP = 256, SETTING_CAP = 48 };

// The capture in progress.
typedef struct Capture {
    int action; // -1 when none
    int cell;   // 0 first key, 1 second key, 2 pad button
    bool reset; // its first frame: the wait starts afresh
    uint64_t start;
    uint64_t done; // when the wait ended; 0 while waiting
} Capture;

static Capture g_cap = {-1, 0, false, 0, 0};
// Set while the rows are drawn and consumed by binds_after_page, so the reset happens once the
// rows are done.
static bool g_reset_asked;
// There is one note for the whole page: a newer one replaces the text, its row and its end time
// together.
static char g_note[NOTE_CAP];
static int g_note_action = -1;
static uint64_t g_note_until;

static const int BUTTON_ROWS[] = {B_A,  B_B,    B_X,       B_Y,       B_L,    B_R,
                                  B_ZL, B_ZR,   B_STICK_L, B_STICK_R, B_PLUS, B_MINUS,
                                  B_UP, B_DOWN, B_LEFT,    B_RIGHT};
static const int MOVE_ROWS[] = {B_SL_UP, B_SL_DOWN, B_SL_LEFT, B_SL_RIGHT};
static const int CAMERA_ROWS[] = {B_SR_UP, B_SR_DOWN, B_SR_LEFT, B_SR_RIGHT};

static const char *action_label(int action)
{
    // The label texts must stand in the catalogue in the same order as the actions, starting at
    // UI_BIND_A.
    return menu_text((UiTextId)(UI_BIND_A + action));
}

static UiTextId action_desc(int action)
{
    // The tests rely on the action order: single buttons first, then the d-pad from B_LEFT, the
    // left stick from B_SL_LEFT and the right stick from B_SR_LEFT. Only the actions below B_LEFT
    // have a description each.
    if (action < B_LEFT)
        return (UiTextId)(UI_BIND_DESC_A + action);
    if (action < B_SL_LEFT)
        return UI_BIND_DESC_DPAD;
    return action < B_SR_LEFT ? UI_BIND_DESC_MOVE : UI_BIND_DESC_CAMERA;
}

// The setting of an action's line, without its prefix ("BIND_A").
static void setting_name(int action, char *out, size_t n)
{
    snprintf(out, n, "BIND_%s", input_action_name(action));
}

static int shown_layout(void)
{
    // A negative layout from the input side falls back to the one picked from the ZYQ_PAD_LAYOUT
    // setting, so the pad column always has a layout to show and edit.
    int layout = input_pad_layout();
    return layout >= 0 ? layout : input_pad_layout_pick(cfg_value("ZYQ_PAD_LAYOUT"), 0);
}

static void key_label(int key, char *out, size_t n)
{
    static const char *const NUM_SIGNS[] = {"+", "-", "*", "/", "."};
    out[0] = 0;
    if (key == KEY_NONE)
        return;
    if (key >= KEY_SPACE && key <= KEY_PAGEDOWN) {
        snprintf(out, n, "%s", menu_text((UiTextId)(UI_KEY_SPACE + (key - KEY_SPACE))));
        return;
    }
    if (key >= KEY_NUM0 && key <= KEY_NUM_DECIMAL) {
        // Digits are built from the offset, so KEY_NUM0 + 7 gives "7"; the later keys index
        // NUM_SIGNS, so KEY_NUM_ADD + 2 gives "*". The table must follow the key order.
        char sign[2] = {(char)('0' + (key - KEY_NUM0)), 0};
        const char *what = key <= KEY_NUM9 ? sign : NUM_SIGNS[key - KEY_NUM_ADD];
        snprintf(out, n, menu_text(UI_KEY_NUM_FMT), what);
        return;
    }
    if (uint32_t c = input_key_char(key)) {
        char utf8[5];
        // The call returns the number of bytes written, which is where the terminator goes; five
        // bytes hold the longest sequence of four plus that zero.
        utf8[ImTextCharToUtf8(utf8, c)] = 0;
        snprintf(out, n, "%s", utf8);
        return;
    }
    const char *name = input_key_name(key);
    size_t i = 0;
    // A key without a name leaves an empty label, and the bound keeps one byte for the terminator.
    for (; name && name[i] && i + 1 < n; i++)
        out[i] = (char)toupper((unsigned char)name[i]);
    out[i] = 0;
}

// The label on the connected pad's button at that position, else the position's name.
static const char *pad_label(int pad)
{
    static const char *const LETTERS[] = {"A", "B", "X", "Y"};
    int label = input_pad_label(pad);
    if (label >= PAD_LABEL_A && label <= PAD_LABEL_Y)
        return LETTERS[label - PAD_LABEL_A];
    if (label >= PAD_LABEL_CROSS && label <= PAD_LABEL_TRIANGLE)
        return menu_text((UiTextId)(UI_PAD_CROSS + (label - PAD_LABEL_CROSS)));
    return menu_text((UiTextId)(UI_KEY_NUM_FMT + pad));
}

static void note_show(int action, const char *fmt, const char *a, const char *b)
{
    snprintf(g_note, sizeof g_note, fmt, a, b);
    g_note_action = action;
    g_note_until = kern_now_ns() + NOTE_NS;
}

// Writes the settings lines that differ from the edited map.
static void lines_store(const InputMap *m)
{
    // Every action is compared, not just the edited one, because taking a key or swapping a button
    // also alters another action's line.
    for (int action = 0; action < ACTION_COUNT; action++) {
        char line[LINE_CAP], name[SETTING_CAP], key[SETTING_CAP + 4];
        input_map_line(m, action, line, sizeof line);
        setting_name(action, name, sizeof name);
        snprintf(key, sizeof key, "ZYQ_%s", name);
        const char *now = cfg_get(key);
        // An unset setting counts as an empty line, so an action at its default with nothing
        // stored is skipped.
        if (strcmp(line, now ? now : "") == 0)
            continue;
        // An empty line stands for the default, so the setting is reset instead of being stored as
        // an empty value.
        if (line[0]) {
            cfg_set(key, line);
        } else {
            const char *keys[1] = {key};
            cfg_reset(keys, 1);
        }
        rt_log("menu: bind_%s = %s", input_action_name(action), line[0] ? line : "(default)");
    }
}

// Puts id (0 to clear) in the action's cell.
static void change(int action, int cell, int id)
{
    InputMap copy;
    input_map_snapshot(&copy);
    if (cell < PAD_CELL) {
        // The result is the action that lost this key, or negative if none did; the note appears
        // under the edited row and names the loser.
        int lost = input_map_set_key(&copy, action, cell, id);
        if (lost >= 0) {
            char label[LABEL_CAP];
            key_label(id, label, sizeof label);
            note_show(action, menu_text(UI_BINDS_TAKEN), label, action_label(lost));
        }
    } else {
        // Pad buttons trade places instead of being taken away, so the other action gets a note as
        // swapped. The layout is asked for again here, since a capture can end many frames after
        // the row was drawn.
        int other = input_map_set_pad(&copy, action, shown_layout(), id);
        if (other >= 0)
            note_show(action, menu_text(UI_BINDS_SWAPPED), action_label(action),
                      action_label(other));
    }
    lines_store(&copy);
    opt_save_soon();
}

static void action_row(const InputMap *m, int action, int layout)
{
    uint8_t keys[INPUT_BINDING_MAX], pads[INPUT_PAD_BINDING_MAX];
    int nkeys = input_map_keys_of(m, action, keys, INPUT_BINDING_MAX);
    bool button = action < ACTION_BUTTON_COUNT;
    int npads = button ? input_map_pads_of(m, action, layout, pads, INPUT_PAD_BINDING_MAX) : 0;
    char first[LABEL_CAP], second[LABEL_CAP];
    key_label(nkeys > 0 ? keys[0] : 0, first, sizeof first);
    key_label(nkeys > 1 ? keys[1] : 0, second, sizeof second);
    // Stick rows show a fixed stick name in the pad column, and that cell is disabled below; only
    // button actions look up pad bindings, and just the first one is shown.
    const char *pad = !button ? menu_text(action < B_SR_LEFT ? UI_PAD_LSTICK : UI_PAD_RSTICK)
                      : npads ? pad_label(pads[0])
                              : "";
    const char *cells[3] = {first, second, pad};
    const bool enabled[3] = {true, true, button};
    char name[SETTING_CAP];
    setting_name(action, name, sizeof name);
    const char *note = g_note_action == action && kern_now_ns() < g_note_until ? g_note : NULL;

    int got = opt_bind_row(name, action_label(action), action_desc(action), cells, enabled, note);
    // While a capture runs, further clicks are dropped, so its action and cell can't change under
    // it.
    if (got < 0 || g_cap.action >= 0)
        return;
    if (got >= CLEAR_REQUEST)
        change(action, got - CLEAR_REQUEST, 0);
    else
        g_cap = {action, got, true, kern_now_ns(), 0};
}

static void action_rows(const InputMap *m, const int *actions, int n, int layout)
{
    for (int i = 0; i < n; i++)
        action_row(m, actions[i], layout);
}

void binds_rows(float scale)
{
    InputMap map;
    // All rows of a frame read this one copy, so a cell cleared in an early row shows up in the
    // others from the next frame on.
    input_map_snapshot(&map);
    int layout = shown_layout();
    opt_group(UI_BINDS_GROUP_BUTTONS);
    opt_text(UI_BINDS_HELP, false);
    opt_bind_header(UI_BINDS_COL_KEY1, UI_BINDS_COL_KEY2, UI_BINDS_COL_PAD);
    action_rows(&map, BUTTON_ROWS, IM_ARRAYSIZE(BUTTON_ROWS), layout);
    opt_group(UI_BINDS_GROUP_MOVE);
    action_rows(&map, MOVE_ROWS, IM_ARRAYSIZE(MOVE_ROWS), layout);
    opt_group(UI_BINDS_GROUP_CAMERA);
    action_rows(&map, CAMERA_ROWS, IM_ARRAYSIZE(CAMERA_ROWS), layout);
    ImGui::Dummy(ImVec2(0, 6 * scale));
    if (opt_button("##binds_reset", UI_BINDS_RESET, UI_BINDS_RESET_DESC, ""))
        g_reset_asked = true;
}

static void reset_all(void)
{
    char names[ACTION_COUNT][SETTING_CAP];
    const char *keys[ACTION_COUNT];
    for (int action = 0; action < ACTION_COUNT; action++) {
        setting_name(action, names[action], sizeof names[action]);
        keys[action] = names[action];
    }
    int n = cfg_reset(keys, ACTION_COUNT);
    opt_save_soon();
    // The note describes a change made before the reset, so it is taken down.
    g_note_action = -1;
    rt_log("menu: reset %d button bindings", n);
}

// One look for the key or button the capture waits for.
static void capture_poll(uint64_t now)
{
    int id = 0;
    // The reset flag is true only for the first poll of a capture, so the wait starts afresh once
    // and later polls continue it.
    int got = input_capture(g_cap.reset, &id);
    g_cap.reset = false;
    bool pad_cell = g_cap.cell == PAD_CELL;
    if ((got == INPUT_CAPTURE_KEY && !pad_cell) || (got == INPUT_CAPTURE_PAD && pad_cell))
        change(g_cap.action, g_cap.cell, id);
    // A key pressed while a pad button is wanted is ignored and the wait goes on. Any other result
    // ends it, even one that bound nothing, such as a pad press for a key cell.
    if (got != INPUT_CAPTURE_NONE && !(got == INPUT_CAPTURE_KEY && pad_cell))
        g_cap.done = now;
    else if (now - g_cap.start > CAPTURE_NS)
        g_cap.done = now;
}

static void capture_dialog(uint64_t now)
{
    int passed = (int)((now - g_cap.start) / SECOND_NS);
    // Counts down 5, 4, 3, 2, 1 and holds at 1, because the dialog is still drawn during the
    // linger, when 5 - 5 would show 0.
    int left = CAPTURE_SECONDS - passed > 1 ? CAPTURE_SECONDS - passed : 1;
    ImGui::Text(menu_text(g_cap.cell == PAD_CELL ? UI_BINDS_PRESS_PAD : UI_BINDS_PRESS_KEY),
                action_label(g_cap.action));
    ImGui::TextDisabled(menu_text(UI_BINDS_CANCEL_HINT), left);
}

void binds_after_page(void)
{
    if (g_cap.action < 0 && g_reset_asked)
        reset_all();
    // Cleared even when a capture blocked the reset, so the request can't fire later when that
    // capture ends.
    g_reset_asked = false;
    if (g_cap.action < 0)
        return;
    uint64_t now = kern_now_ns();
    // Reopened whenever it isn't open, so the popup stays up for as long as g_cap holds an action.
    if (!ImGui::IsPopupOpen("##bind_capture"))
        ImGui::OpenPopup("##bind_capture");
    // Polling stops once the wait has ended, so a second press during the linger can't bind again.
    if (!g_cap.done)
        capture_poll(now);
    bool finished = g_cap.done && now - g_cap.done > LINGER_NS;

    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::BeginPopupModal("##bind_capture", NULL, flags)) {
        capture_dialog(now);
        if (finished)
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    // Cleared only after the dialog is drawn, since its text still needs the action. The focus key
    // joins setting and cell, such as "BIND_A#2" for the pad cell of that row.
    if (finished) {
        char name[SETTING_CAP], cell[SETTING_CAP + 8];
        setting_name(g_cap.action, name, sizeof name);
        snprintf(cell, sizeof cell, "%s#%d", name, g_cap.cell);
        opt_focus_key(cell);
        g_cap.action = -1;
    }
}

bool binds_modal(void)
{
    // Stays true through the linger, until binds_after_page drops the action.
    return g_cap.action >= 0;
}
