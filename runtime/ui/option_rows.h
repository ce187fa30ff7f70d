// The settings overlay's rows, drawn with Dear ImGui inside the menu core's window. A page is a
// two-pane list: a scrolling column of rows on the left (toggles, choices, sliders, buttons,
// texts, group titles, the controls page's binding rows), and on the right the description of
// the row under the mouse or the keyboard/pad focus. Rows bound to a configuration key read its
// value, default and whether a change applies at once from the store, show when the value is
// the default or forced by the environment, change it when activated or stepped, and schedule
// the settings file to be written 400 ms after the last change.
//
// Sizes are multiples of the font size or of the page scale handed to opt_begin. Everything
// runs on the thread that draws the overlay, between ImGui's NewFrame and Render; a page is
// drawn between opt_begin and opt_end. Keys are configuration key names ("ZYQ_FPS60"), with or
// without the prefix.
#pragma once

#include "runtime/ui_text.h"

// What a generic row reports: nothing, activated (click, Enter, Space or the pad's activate
// button), stepped left or right (arrows, d-pad, clicks on the step arrows), or, on a movable
// row, asked to move up or down.
enum {
    OPT_STEP_LEFT = -1,
    OPT_NONE = 0,
    OPT_STEP_RIGHT = 1,
    OPT_ACTIVATED = 2,
    OPT_MOVE_UP = 3,
    OPT_MOVE_DOWN = 4,
};

// --- page frame --------------------------------------------------------------------------------

void opt_begin(const char *id, float scale);
void opt_end(void);
// The next opt_begin gives the focus to its first row and scrolls its pane to the top.
void opt_focus_first(void);
// The row (or binding cell, "KEY#cell") with this key takes the focus the next time it is drawn
// and is scrolled into view.
void opt_focus_key(const char *key);
// Keeps h pixels free under both panes, for what the caller draws after opt_end.
void opt_reserve_bottom(float h);
// The next row is drawn disabled with the note as its status line and in its description;
// without a note (UI_TEXT_NONE, NULL) it is disabled only when the environment sets its key.
void opt_disable_next(UiTextId note);
void opt_disable_next_text(const char *note);

// --- rows --------------------------------------------------------------------------------------

// A row of a label, a value and a note under the value; the interaction code.
int opt_text_row(const char *id, const char *label, const char *value, const char *note,
                 const char *desc, bool movable);
// An on/off row that no key holds, showing value or the on/off text; true on any interaction
// (the caller flips its state).
bool opt_toggle_text(const char *id, const char *label, const char *desc, bool on,
                     const char *value);
// A switch setting; inverted shows "off" while the key is on. True when it was changed.
bool opt_toggle(const char *key, UiTextId label, UiTextId desc, bool inverted, const char *note);
// True when activated.
bool opt_button(const char *id, UiTextId label, UiTextId desc, const char *value);
// A choice among n values named by names; cur is the index shown, or -1 to find the key's
// value among them. Activation cycles, steps stop at the ends. True when the key was changed; a
// chosen empty value makes the key unset.
bool opt_choice_list(const char *key, UiTextId label, const char **values, const char **names,
                     int n, UiTextId desc, int cur, const char *note);
// A choice among the values of the key's metadata (an unset value first when its default is
// empty), named by the texts of names.
bool opt_choice(const char *key, UiTextId label, const UiTextId *names, int n, UiTextId desc,
                const char *note);
// A number from lo to hi in steps of step, shown with the printf format fmt (of a double). While
// key is unset the fallback key's value is shown; changes always go to key. Activation steps up
// and wraps, steps held longer than a second move ten steps on long ranges.
bool opt_slider(const char *key, UiTextId label, float lo, float hi, UiTextId desc, float step,
                const char *fmt, const char *note, const char *fallback);
// A group title in the accent colour.
void opt_group(UiTextId title);
void opt_group_text(const char *title);
// A wrapped paragraph, orange when warn.
void opt_text(UiTextId text, bool warn);
void opt_text_str(const char *text, bool warn);

// The controls page's column titles, and one of its rows: a label and three cells (NULL or ""
// shows "-"; a cell whose enabled entry is false cannot be chosen). Returns the cell chosen,
// 10 + the cell whose clearing was asked (Delete, Backspace or the pad's top button), or -1.
// enabled may be NULL for three enabled cells.
void opt_bind_header(UiTextId c0, UiTextId c1, UiTextId c2);
int opt_bind_row(const char *key, const char *label, UiTextId desc, const char **cells,
                 const bool *enabled, const char *note);

// --- saving ------------------------------------------------------------------------------------

// The settings file is due 400 ms from now; each call moves the time.
void opt_save_soon(void);
// 0 when nothing is pending, 1 while a save is pending and not due. Once due, or at once with
// force, the settings file is written and 0 returned; a failed write is logged once per run and
// not retried before the next change.
int opt_save_tick(int force);
