// The settings overlay's rows.
//
// Rows are invisible ImGui buttons with navigation enabled, drawn by hand: ImGui's own
// navigation highlight is made transparent while a row's button is created, because the row
// draws its own. Focus requests are kept until a row with the asked key is drawn. All state is
// plain static data of the drawing thread.
#include "runtime/ui/option_rows.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/rt_core.h"
#include "core/ui_text.h"
#include "runtime/log.h"

// Colours, 0xAABBGGRR.
static const ImU32 ACCENT = 0xfff5dc5a;
static const ImU32 ROW_FILL = 0x28000000, ROW_FILL_LIT = 0x16ffffff;
static const ImU32 ROW_BORDER = 0x26ffffff, ROW_BORDER_OFF = 0x12ffffff;
// The accent colour at alpha 0x78, a little under half: a disabled row still shows where the focus
// is, but weaker than an enabled one.
static const ImU32 ROW_BORDER_LIT_OFF = 0x78f5dc5a;
static const ImU32 LABEL = 0xfffaf2e6, DISABLED = 0xff7a7064;
static const ImU32 VALUE_DEFAULT = 0xffded4c3, VALUE_CHANGED = 0xffffffff;
static const ImU32 ARROW = 0xffbeb2a0;
static const ImU32 NOTE = 0xff64aadc, QUIET = 0xffaa9e8c, STATUS_OFF = 0xff5a96c8;
static const ImU32 CELL_OFF_OUTLINE = 0x0effffff;
static const ImU32 WARN = 0xff3ca0ff;
// An alpha byte alone; opt_end combines it with the accent's colour bytes.
static const ImU32 SEPARATOR_ALPHA = 0x6e000000;

// 0.4 seconds, counted from the latest change: a run of quick steps ends in one write instead of
// one per step.
static const uint64_t SAVE_DELAY_NS = 400000000;
// Seconds a step key must be down before row_keys reports it as held, which lets a long slider
// take bigger steps.
static const float HELD_S = 1.0f;

// Texts longer than these capacities are cut by snprintf. CHOICE_MAX also bounds the two arrays in
// opt_choice.
enum { DESC_CAP = 1600, NOTE_CAP = 256, CHOICE_CAP = 256, CHOICE_MAX = 32 };

// The array sits in a struct so that descriptions can be copied by plain assignment, as opt_end
// does.
typedef struct Desc {
    char text[DESC_CAP];
} Desc;

// What a row shows on its right side.
typedef struct RowView {
    // Borrowed, not copied: the text has to live until row_text returns. NULL draws no value at
    // all.
    const char *value;
    bool is_default;
    bool arrows;
    const char *note; // under the value; NULL shows the default mark on a default value
} RowView;

static float g_scale = 1;
static float g_bottom;
// A request for the first row waits in g_focus_req until the next opt_begin turns it into
// g_take_first, so a row drawn later on the current page cannot take it.
static bool g_focus_req, g_take_first;
static char g_focus_key[64];
// These apply to one row: row_state uses up the request when the next row is drawn.
static bool g_disable_next, g_disable_has_note;
static char g_disable_note[NOTE_CAP];
// The first three are collected anew by the rows of each page frame. g_shown outlives the frame
// and holds what the description pane displays.
static Desc g_first, g_focus, g_hover, g_shown;
// Belongs to the row drawn last: row_text clears it for each row, so it has to be read right after
// that row.
static bool g_held;
// The time when the settings are to be written; 0 means that nothing is waiting.
static uint64_t g_save_at;
static bool g_save_logged;

// --- texts -------------------------------------------------------------------------------------

static float span_width(float size, const char *b, const char *e)
{
    return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0, b, e).x;
}

static float text_width(float size, const char *text)
{
    return span_width(size, text, NULL);
}

static void text_draw(float size, ImVec2 pos, ImU32 colour, const char *text, const ImRect *clip)
{
    ImVec4 fine = clip ? ImVec4(clip->Min.x, clip->Min.y, clip->Max.x, clip->Max.y) : ImVec4();
    ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), size, pos, colour, text, NULL, 0,
                                        clip ? &fine : NULL);
}

// Draws text in box at size, shrunk to fit down to 0.65 of it, vertically centred and clipped;
// centred across too when asked and it fits.
static void fit_text(const char *text, const ImRect &box, float size, bool centre, ImU32 colour)
{
    float room = box.GetWidth(), width = text_width(size, text);
    if (width > room && width > 0) {
        // With room for 100 pixels, a text 200 wide at size 20 would need size 10, but the floor
        // is 13. It is then still about 130 wide, so it starts at the left edge and its end is
        // clipped.
        size = fmaxf(size * room / width, 0.65f * size);
        width = text_width(size, text);
    }
    float x = centre && width <= room ? box.Min.x + (room - width) / 2 : box.Min.x;
    text_draw(size, ImVec2(x, box.GetCenter().y - size / 2), colour, text, &box);
}

// The name of the environment variable of a key, with its prefix.
static void env_name(const char *key, char *out, size_t n)
{
    // A key that already carries the prefix is left as it is, so both forms of a key give the same
    // name.
    snprintf(out, n, "%s%s", strncmp(key, "ZYQ_", 4) == 0 ? "" : "ZYQ_", key);
}

// Joins a description and an extra remark with a blank line between them. Either may be NULL or
// empty. Neither may point into d itself, since snprintf must not read from the buffer it writes.
static void desc_set(Desc *d, const char *text, const char *extra)
{
    text = text ? text : "";
    if (extra && extra[0])
        snprintf(d->text, sizeof d->text, "%s%s%s", text, text[0] ? "\n\n" : "", extra);
    else
        snprintf(d->text, sizeof d->text, "%s", text);
}

// --- the CJK paragraph wrap --------------------------------------------------------------------

static const char OPENING[] = "（「『《〈【“‘(";
static const char CLOSING[] = "，。、；：！？）」』》〉】”’…,.;:!?)%";

static bool among(unsigned c, const char *set)
{
    // The set is walked by whole characters, not bytes, because most brackets in it take several
    // bytes in UTF-8.
    for (const char *p = set; *p;) {
        unsigned s;
        p += ImTextCharFromUtf8(&s, p, NULL);
        if (s == c)
            return true;
    }
    return false;
}

static bool is_cjk(unsigned c)
{
    // One threshold stands for all the East Asian blocks, and it takes in the full-width
    // punctuation too. Curly quotes and the ellipsis lie below it, so the bracket tables have to
    // deal with those.
    return c > 0x2e7f;
}

// Whether the character next joins the unit that ends with last.
static bool unit_joins(unsigned last, unsigned next)
{
    // This test has to come first: a full-width comma is above the CJK threshold itself, and the
    // rule below would allow a break in front of it.
    if (among(last, OPENING) || among(next, CLOSING))
        return true;
    // Two characters that are not CJK belong to the same word, but an opening bracket starts a new
    // unit, so that it can move to the next line with what it encloses.
    return !is_cjk(last) && !is_cjk(next) && !among(next, OPENING);
}

// The end of the unit that starts at p: a Latin word, or one CJK character with the brackets
// and punctuation that must stay with it.
static const char *unit_end(const char *p, const char *end)
{
    // The first character is taken without any test, so a unit is not empty and the loop in
    // paragraph moves on. p must be before end.
    unsigned last;
    p += ImTextCharFromUtf8(&last, p, end);
    while (p < end && *p != ' ' && *p != '\n') {
        unsigned next;
        int n = ImTextCharFromUtf8(&next, p, end);
        if (!unit_joins(last, next))
            break;
        // For 「你好」 the first unit is 「你, since nothing may split after the opening bracket. 你 and
        // 好 do not join, so the second unit is 好」 with its closing bracket.
        last = next;
        p += n;
    }
    return p;
}

// A growing buffer; len leaves out the terminating zero, while cap has to have room for it.
typedef struct Wrapped {
    char *text;
    size_t len, cap;
} Wrapped;

// One buffer for all paragraphs: a result of paragraph has to be drawn before the next call
// overwrites it.
static Wrapped g_wrapped;

static void wrapped_add(const char *b, const char *e)
{
    size_t n = (size_t)(e - b);
    if (g_wrapped.len + n + 1 > g_wrapped.cap) {
        // The capacity doubles from 256 until text and terminator fit: 600 bytes in a new buffer
        // give 1024. It is not shrunk again, so later paragraphs reuse the memory.
        size_t cap = g_wrapped.cap ? g_wrapped.cap : 256;
        while (cap < g_wrapped.len + n + 1)
            cap *= 2;
        char *grown = (char *)realloc(g_wrapped.text, cap);
        if (!grown)
            rt_fatal("menu: out of memory wrapping a paragraph of %zu bytes", g_wrapped.len + n);
        g_wrapped.text = grown;
        g_wrapped.cap = cap;
    }
    memcpy(g_wrapped.text + g_wrapped.len, b, n);
    g_wrapped.len += n;
    g_wrapped.text[g_wrapped.len] = 0;
}

// Chinese has no spaces between words, so ImGui's wrap at spaces would run lines over the pane;
// the text is broken into lines here instead, never starting a line with closing punctuation
// nor ending one with an opening bracket.
static const char *paragraph(const char *text)
{
    // Other languages get their own text back unchanged, and ImGui wraps it. The result is thus
    // either the caller's pointer or the shared buffer.
    if (!text || strncmp(menu_text_lang(), "zh", 2) != 0)
        return text ? text : "";
    float size = ImGui::GetFontSize();
    // Measured from the current cursor, so call this right where the text will be drawn. One pixel
    // is held back because ImGui's own wrap is still active during the drawing, and a line that
    // just fits should not be wrapped a second time.
    float room = ImGui::CalcWrapWidthForPos(ImGui::GetCursorScreenPos(), 0) - 1;
    const char *p = text, *end = text + strlen(text);
    float line = 0;
    bool line_empty = true;
    g_wrapped.len = 0;
    // Adding nothing still allocates the buffer and writes the terminator. Without it an empty
    // text would return NULL on the first call, or the previous paragraph later.
    wrapped_add(p, p);
    while (p < end) {
        if (*p == '\n') {
            wrapped_add(p, p + 1);
            p++;
            line = 0;
            line_empty = true;
            continue;
        }
        // Spaces are held back until the next unit is measured: they are written when it stays on
        // this line and dropped when it moves to the next.
        const char *spaces = p;
        while (p < end && *p == ' ')
            p++;
        float spaces_w = span_width(size, spaces, p);
        // Trailing spaces are copied unmeasured, as nothing follows them on this line; the next
        // pass handles the newline or ends the loop.
        if (p == end || *p == '\n') {
            wrapped_add(spaces, p);
            continue;
        }
        const char *unit = p;
        p = unit_end(p, end);
        float unit_w = span_width(size, unit, p);
        // With 100 pixels of room, 80 used, a space of 5 and a unit of 20, the sum of 105 breaks
        // the line and the unit starts the next one at 20. A unit wider than the pane stays on its
        // empty line, because breaking there would only add a blank one.
        if (!line_empty && line + spaces_w + unit_w > room) {
            static const char NEWLINE[] = "\n";
            wrapped_add(NEWLINE, NEWLINE + 1);
            line = 0;
        } else {
            wrapped_add(spaces, unit);
            line += spaces_w;
        }
        wrapped_add(unit, p);
        line += unit_w;
        line_empty = false;
    }
    return g_wrapped.text;
}

// --- focus -------------------------------------------------------------------------------------

static bool nav_cursor_visible(void)
{
    return GImGui->NavCursorVisible;
}

// Gives the last item the focus with a visible navigation cursor, when the first row or this
// key was asked for; the request is then dropped.
static void focus_take_if_asked(const char *key)
{
    bool first = g_take_first, by_key = g_focus_key[0] && strcmp(g_focus_key, key) == 0;
    if (!first && !by_key)
        return;
    // This acts on the item created last, so the function has to be called straight after
    // nav_button, before anything else is submitted.
    ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
    ImGui::SetNavCursorVisible(true);
    // For the first row the page goes right to its top, which also brings a group title above that
    // row into view. A row asked for by key is scrolled only as far as it needs to be visible.
    if (first)
        ImGui::SetScrollY(0);
    else
        ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
    if (first)
        g_take_first = false;
    if (by_key)
        g_focus_key[0] = 0;
}

// An invisible button with navigation, without ImGui's own navigation highlight.
static bool nav_button(const char *id, ImVec2 size)
{
    ImGui::PushStyleColor(ImGuiCol_NavCursor, 0);
    bool pressed = ImGui::InvisibleButton(id, size, ImGuiButtonFlags_EnableNav);
    ImGui::PopStyleColor();
    return pressed;
}

static bool key_pressed(ImGuiKey key, bool repeat)
{
    return ImGui::IsKeyPressed(key, repeat);
}

// --- the generic row ---------------------------------------------------------------------------

// Whether a row is disabled and why.
typedef struct RowState {
    bool disabled;
    bool from_env;
    const char *note;   // the caller's reason, or NULL
    const char *status; // the line under the label, or NULL
} RowState;

// Reading the state also uses up a pending opt_disable_next, so this may run only once per row. A
// setting fixed by the environment is disabled without any request.
static RowState row_state(const char *key, const CfgMeta *meta)
{
    RowState st = {};
    st.from_env = cfg_from_env(key) != 0;
    st.disabled = st.from_env;
    // A request made without a reason is cleared like any other but leaves the row enabled.
    if (g_disable_next) {
        g_disable_next = false;
        if (g_disable_has_note) {
            st.disabled = true;
            st.note = g_disable_note;
        }
    }
    // The caller's reason outranks the environment, and both outrank the hint that a change needs
    // a restart. That last one leaves the row usable.
    if (st.note)
        st.status = st.note;
    else if (st.from_env)
        st.status = menu_text(UI_MENU_SET_BY_ENV);
    else if (meta && !meta->live)
        st.status = menu_text(UI_MENU_AFTER_RESTART);
    return st;
}

// Offers the row's description to the pane. Disabled rows take part too, since that is where the
// player reads why a row cannot be changed.
static void row_describe(const char *key, const char *desc, const RowState *st, bool focused,
                         bool hovered)
{
    char extra[NOTE_CAP + 96];
    extra[0] = 0;
    if (st->note) {
        snprintf(extra, sizeof extra, "%s", st->note);
    } else if (st->from_env) {
        // The variable's name goes into the description only; the small line under the label has
        // no room for it.
        char name[96];
        env_name(key, name, sizeof name);
        snprintf(extra, sizeof extra, "%s %s", menu_text(UI_MENU_SET_BY_ENV), name);
    } else if (st->status) {
        snprintf(extra, sizeof extra, "%s", st->status);
    }
    if (focused)
        desc_set(&g_focus, desc, extra);
    if (hovered)
        desc_set(&g_hover, desc, extra);
    // Stays with the first row of the page that has any text, as later rows find it filled.
    if (!g_first.text[0])
        desc_set(&g_first, desc, extra);
}

// Where a row's parts go across it.
typedef struct RowLayout {
    float label_x, label_clip;
    float value_x, value_right;
    float left_arrow, right_arrow; // centres; 0 without step arrows
    float move_arrows;             // centre of the up/down column; 0 when not movable
} RowLayout;

// Places the parts from the right edge leftwards, and the label gets what remains. With fs 20, s
// 1, a right edge at 500 and a value 60 wide with arrows, the right arrow is centred at 479.8, the
// value spans 408.8 to 468.8, the left arrow is at 397.8 and the label is clipped at 381.6.
static RowLayout row_layout(ImRect r, const RowView *v, bool movable, float fs, float s)
{
    RowLayout l = {};
    const float half = 0.21f * fs, gap = 0.55f * fs;
    float right = r.Max.x - 16 * s;
    l.label_x = r.Min.x + 16 * s;
    if (movable) {
        l.move_arrows = right - half;
        right = l.move_arrows - half - gap;
    }
    float width = v->value ? text_width(fs, v->value) : 0;
    float group_left;
    if (v->arrows && v->value) {
        l.right_arrow = right - half;
        l.value_right = l.right_arrow - gap;
        l.value_x = l.value_right - width;
        l.left_arrow = l.value_x - gap;
        group_left = l.left_arrow - half;
    } else {
        l.value_right = right;
        l.value_x = right - width;
        group_left = l.value_x;
    }
    // An empty value takes no space from the label, which may then run on towards the right edge.
    l.label_clip = (v->value && v->value[0] ? group_left : right) - 0.6f * fs;
    return l;
}

// The corners are listed clockwise on the screen in every case, which ImGui's anti-aliased fill
// needs for clean edges.
static void triangle(ImVec2 c, float half_w, float half_h, ImGuiDir dir, ImU32 colour)
{
    ImDrawList *dl = ImGui::GetWindowDrawList();
    switch (dir) {
    case ImGuiDir_Left:
        dl->AddTriangleFilled(ImVec2(c.x - half_w, c.y), ImVec2(c.x + half_w, c.y - half_h),
                              ImVec2(c.x + half_w, c.y + half_h), colour);
        break;
    case ImGuiDir_Right:
        dl->AddTriangleFilled(ImVec2(c.x + half_w, c.y), ImVec2(c.x - half_w, c.y + half_h),
                              ImVec2(c.x - half_w, c.y - half_h), colour);
        break;
    case ImGuiDir_Up:
        dl->AddTriangleFilled(ImVec2(c.x, c.y - half_h), ImVec2(c.x + half_w, c.y + half_h),
                              ImVec2(c.x - half_w, c.y + half_h), colour);
        break;
    default:
        dl->AddTriangleFilled(ImVec2(c.x, c.y + half_h), ImVec2(c.x - half_w, c.y - half_h),
                              ImVec2(c.x + half_w, c.y - half_h), colour);
        break;
    }
}

static void row_draw(ImRect r, const char *label, const RowView *v, const RowState *st,
                     const RowLayout *l, bool lit, float fs, float s)
{
    ImDrawList *dl = ImGui::GetWindowDrawList();
    bool off = st->disabled;
    dl->AddRectFilled(r.Min, r.Max, lit ? ROW_FILL_LIT : ROW_FILL, 9 * s);
    ImU32 border = lit ? (off ? ROW_BORDER_LIT_OFF : ACCENT) : (off ? ROW_BORDER_OFF : ROW_BORDER);
    dl->AddRect(r.Min, r.Max, border, 9 * s, 0, lit ? 2.0f : 1.0f);

    // A row has two lines of text: label and value here, then status and note in smaller type
    // below.
    float text_y = r.Min.y + 0.25f * fs;
    ImRect label_clip(r.Min, ImVec2(l->label_clip, r.Max.y));
    text_draw(fs, ImVec2(l->label_x, text_y), off ? DISABLED : LABEL, label, &label_clip);
    if (v->value)
        text_draw(fs, ImVec2(l->value_x, text_y),
                  off             ? DISABLED
                  : v->is_default ? VALUE_DEFAULT
                                  : VALUE_CHANGED,
                  v->value, NULL);
    ImU32 arrow = off ? DISABLED : lit ? ACCENT : ARROW;
    float arrow_y = text_y + 0.52f * fs, half = 0.21f * fs;
    if (l->left_arrow) {
        triangle(ImVec2(l->left_arrow, arrow_y), half, 0.25f * fs, ImGuiDir_Left, arrow);
        triangle(ImVec2(l->right_arrow, arrow_y), half, 0.25f * fs, ImGuiDir_Right, arrow);
    }
    if (l->move_arrows) {
        // The two triangles sit 0.44 and 1.10 font sizes below the row's top. Their midpoint,
        // 0.77, is where row_click divides up from down, so change both together.
        triangle(ImVec2(l->move_arrows, arrow_y - 0.33f * fs), half, 0.15f * fs, ImGuiDir_Up,
                 arrow);
        triangle(ImVec2(l->move_arrows, arrow_y + 0.33f * fs), half, 0.15f * fs, ImGuiDir_Down,
                 arrow);
    }

    float small = 0.72f * fs, line_y = r.Min.y + 1.3f * fs;
    // A note replaces the default mark, and an empty note hides both.
    const char *note = v->note ? v->note : v->is_default ? menu_text(UI_MENU_DEFAULT_MARK) : NULL;
    float note_x = l->value_right;
    if (note && note[0]) {
        note_x -= text_width(small, note);
        text_draw(small, ImVec2(note_x, line_y), v->note ? NOTE : QUIET, note, NULL);
    }
    if (st->status) {
        // The status ends before the note, which is drawn whole from the right.
        ImRect status_clip(r.Min, ImVec2(note_x - 0.6f * fs, r.Max.y));
        text_draw(small, ImVec2(l->label_x, line_y), off ? STATUS_OFF : QUIET, st->status,
                  &status_clip);
    }
}

// The code of a mouse click on a row: a step arrow steps, the move column moves.
static int row_click(ImRect r, const RowLayout *l, float fs)
{
    ImVec2 m = ImGui::GetIO().MousePos;
    // The clickable zone is wider than the drawn arrow: at a font size of 20 it reaches 11 pixels
    // to each side of the centre, while the triangle reaches 4.2.
    const float reach = 0.55f * fs;
    if (l->move_arrows && fabsf(m.x - l->move_arrows) < reach)
        return m.y - r.Min.y < 0.77f * fs ? OPT_MOVE_UP : OPT_MOVE_DOWN;
    if (l->left_arrow && fabsf(m.x - l->left_arrow) < reach)
        return OPT_STEP_LEFT;
    if (l->right_arrow && fabsf(m.x - l->right_arrow) < reach)
        return OPT_STEP_RIGHT;
    return OPT_ACTIVATED;
}

static const ImGuiKey STEP_KEYS[] = {ImGuiKey_LeftArrow, ImGuiKey_GamepadDpadLeft,
                                     ImGuiKey_RightArrow, ImGuiKey_GamepadDpadRight};

// The keys of the focused row: steps (claimed from ImGui's navigation, so that it does not
// move sideways as well) and, on a movable row, moves.
static int row_keys(ImGuiID id, int code, bool movable)
{
    // The code passed in is what a click or activation gave. Keys override it, and later tests win
    // over earlier ones: right over left, and a move over a step.
    for (ImGuiKey key : STEP_KEYS) {
        // ImGui keeps a negative duration for a key that is up, so only a key really held passes.
        if (ImGui::GetKeyData(key)->DownDuration > HELD_S)
            g_held = true;
        ImGui::SetKeyOwner(key, id);
    }
    if (key_pressed(ImGuiKey_LeftArrow, true) || key_pressed(ImGuiKey_GamepadDpadLeft, true))
        code = OPT_STEP_LEFT;
    if (key_pressed(ImGuiKey_RightArrow, true) || key_pressed(ImGuiKey_GamepadDpadRight, true))
        code = OPT_STEP_RIGHT;
    if (!movable)
        return code;
    bool ctrl = ImGui::GetIO().KeyCtrl;
    // The pad buttons move the row once per press, while Ctrl with an arrow key repeats as long as
    // it is held.
    if (key_pressed(ImGuiKey_GamepadFaceUp, false) || (ctrl && key_pressed(ImGuiKey_UpArrow, true)))
        code = OPT_MOVE_UP;
    if (key_pressed(ImGuiKey_GamepadFaceLeft, false) ||
        (ctrl && key_pressed(ImGuiKey_DownArrow, true)))
        code = OPT_MOVE_DOWN;
    return code;
}

static int row_text(const char *key, const char *label, const char *desc, const RowView *view,
                    bool movable)
{
    const CfgMeta *meta = cfg_meta(key);
    RowState st = row_state(key, meta);
    float fs = ImGui::GetFontSize(), s = g_scale;
    // Each row names its button "##row", so the key is what makes the ids differ. Two rows of one
    // page must not share a key.
    ImGui::PushID(key);
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImRect r(at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y + floorf(2.2f * fs)));
    bool pressed = nav_button("##row", r.GetSize());
    ImGuiID id = ImGui::GetItemID();
    focus_take_if_asked(key);
    bool hovered = ImGui::IsItemHovered();
    // A row that has ImGui's focus while the navigation cursor is hidden, as during mouse use, is
    // neither lit nor given the step keys.
    bool focused = ImGui::IsItemFocused() && nav_cursor_visible();
    RowLayout l = row_layout(r, view, movable, fs, s);

    int code = OPT_NONE;
    // The button reports a mouse click on release, and then the pointer's position decides what
    // was hit. Enter or a pad button has no position and activates the whole row.
    if (pressed && !st.disabled)
        code = hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Left) ? row_click(r, &l, fs)
                                                                        : OPT_ACTIVATED;
    g_held = false;
    if (focused && !st.disabled)
        code = row_keys(id, code, movable);

    row_describe(key, desc, &st, focused, hovered);
    row_draw(r, label ? label : "", view, &st, &l, hovered || focused, fs, s);
    ImGui::PopID();
    return st.disabled ? OPT_NONE : code;
}

// --- page frame --------------------------------------------------------------------------------

void opt_begin(const char *id, float scale)
{
    // Opens the page and its scrolling row list, leaving an id, a child window and a style
    // variable open. Each call therefore needs its opt_end, with the rows drawn in between.
    g_scale = scale;
    if (g_focus_req) {
        g_focus_req = false;
        g_take_first = true;
        // A move the player started this frame would land after the first row took the focus.
        ImGui::NavMoveRequestCancel();
    }
    // g_shown is left alone here, so the pane can keep its text while nothing is hovered or
    // focused.
    g_first.text[0] = g_focus.text[0] = g_hover.text[0] = 0;
    ImGui::PushID(id);
    ImVec2 avail = ImGui::GetContentRegionAvail();
    // The rows take 58% of the width. The height is held at 1 or more because ImGui reads a zero
    // or negative child size as a request for the remaining space.
    ImVec2 size(floorf(avail.x * 0.58f), fmaxf(avail.y - g_bottom, 1.0f));
    ImGui::BeginChild("##rows", size, ImGuiChildFlags_NavFlattened);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(ImGui::GetStyle().ItemSpacing.x, 5 * scale));
}

// The mouse outranks the focus. With neither, the last shown text stays, so the pane does not jump
// while the pointer crosses a gap between rows; the first row's text serves only until something
// has been shown.
static const Desc *desc_chosen(void)
{
    if (g_hover.text[0])
        return &g_hover;
    if (g_focus.text[0])
        return &g_focus;
    if (g_shown.text[0])
        return &g_shown;
    return &g_first;
}

void opt_end(void)
{
    float s = g_scale;
    ImGui::PopStyleVar();
    ImGui::EndChild();
    // After EndChild the last item is the row list itself, so this is its rectangle, and the
    // separator and the pane are aligned to it.
    ImRect rows(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const Desc *chosen = desc_chosen();
    if (chosen != &g_shown)
        g_shown = *chosen;

    ImGui::SameLine(0, 24 * s);
    // The half pixel puts the one-pixel line on a pixel's centre, so that it is not smeared over
    // two columns.
    float line_x = floorf(rows.Max.x + 12 * s) + 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(line_x, rows.Min.y), ImVec2(line_x, rows.Max.y),
                                        (ACCENT & 0x00ffffff) | SEPARATOR_ALPHA, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14 * s, 6 * s));
    // The pane is for reading only, so keyboard and pad navigation are kept out of it. The padding
    // flag is needed because ImGui ignores window padding in a child without a border.
    ImGui::BeginChild("##desc", ImVec2(0, rows.GetHeight()), ImGuiChildFlags_AlwaysUseWindowPadding,
                      ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus);
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(paragraph(g_shown.text));
    ImGui::PopTextWrapPos();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopID();
}

void opt_focus_first(void)
{
    g_focus_req = true;
}

// The request waits, over several frames if need be, until a row or binding cell with this key is
// drawn. NULL or an empty key withdraws it.
void opt_focus_key(const char *key)
{
    snprintf(g_focus_key, sizeof g_focus_key, "%s", key ? key : "");
}

// Takes effect at the next opt_begin and stays in force for later pages until it is set again.
void opt_reserve_bottom(float h)
{
    g_bottom = h;
}

// The note is copied, so the caller may pass a temporary buffer.
void opt_disable_next_text(const char *note)
{
    g_disable_next = true;
    g_disable_has_note = note != NULL;
    snprintf(g_disable_note, sizeof g_disable_note, "%s", note ? note : "");
}

void opt_disable_next(UiTextId note)
{
    opt_disable_next_text(note == UI_TEXT_NONE ? NULL : menu_text(note));
}

// --- rows --------------------------------------------------------------------------------------

int opt_text_row(const char *id, const char *label, const char *value, const char *note,
                 const char *desc, bool movable)
{
    RowView v = {value, false, false, note};
    return row_text(id, label, desc, &v, movable);
}

bool opt_toggle_text(const char *id, const char *label, const char *desc, bool on,
                     const char *value)
{
    // Off is where such a row starts, so it shows no default mark.
    RowView v = {value ? value : menu_text(on ? UI_MENU_ON : UI_MENU_OFF), !on, false,
                 on ? NULL : ""};
    // Activation and left or right steps all count as a flip. Nothing is stored here: the caller
    // changes its own state and asks for the save.
    return row_text(id, label, desc, &v, false) != OPT_NONE;
}

bool opt_toggle(const char *key, UiTextId label, UiTextId desc, bool inverted, const char *note)
{
    const CfgMeta *meta = cfg_meta(key);
    // Only a default of exactly "0" counts as off; a key without metadata is taken to be off by
    // default.
    bool def_on = meta && strcmp(meta->def, "0") != 0;
    bool on = cfg_bool(key, def_on) != 0;
    // inverted changes only the word shown. A key that is on then reads as off, and pressing the
    // row stores "0" and makes it read as on.
    RowView v = {menu_text(on != inverted ? UI_MENU_ON : UI_MENU_OFF), on == def_on, false, note};
    if (row_text(key, menu_text(label), menu_text(desc), &v, false) == OPT_NONE)
        return false;
    cfg_set(key, on ? "0" : "1");
    opt_save_soon();
    return true;
}

bool opt_button(const char *id, UiTextId label, UiTextId desc, const char *value)
{
    RowView v = {value ? value : "", false, false, NULL};
    // Left and right steps on a button row are ignored.
    return row_text(id, menu_text(label), menu_text(desc), &v, false) == OPT_ACTIVATED;
}

static int last_index_of(const char **values, int n, const char *value)
{
    // Returns -1 when nothing matches. Among equal values the last one wins, and NULL entries are
    // skipped.
    int found = -1;
    for (int i = 0; i < n; i++)
        if (value && values[i] && strcmp(values[i], value) == 0)
            found = i;
    return found;
}

static int choice_next(int cur, int code, int n)
{
    if (cur < 0)
        return 0;
    // Activation runs in a circle while steps stop at the ends: with three choices and the last
    // one current, activation gives 0 and a step to the right stays at 2. The step code itself is
    // the amount added, so the slider and this function depend on its numeric value.
    if (code == OPT_ACTIVATED)
        return (cur + 1) % n;
    int next = cur + code;
    return next < 0 ? 0 : next >= n ? n - 1 : next;
}

bool opt_choice_list(const char *key, UiTextId label, const char **values, const char **names,
                     int n, UiTextId desc, int cur, const char *note)
{
    const CfgMeta *meta = cfg_meta(key);
    const char *now = cfg_value(key);
    // A negative cur asks for a lookup of the stored value; a caller that knows the index passes
    // it instead.
    if (cur < 0)
        cur = last_index_of(values, n, now);
    int def = meta ? last_index_of(values, n, meta->def) : -1;
    // A stored value that is not in the list is shown as it is written, so a hand-edited setting
    // stays visible.
    const char *shown = cur >= 0 && cur < n ? (names[cur] ? names[cur] : "") : (now ? now : "");
    RowView v = {shown, cur == def, true, note};
    int code = row_text(key, menu_text(label), menu_text(desc), &v, false);
    // A row without choices only shows its value.
    if (code == OPT_NONE || n <= 0)
        return false;
    // An index outside the list counts as unknown, and the first change then selects entry 0.
    int next = choice_next(cur < n ? cur : -1, code, n);
    if (next == cur)
        return false;
    // An entry that is NULL or empty stands for no setting of one's own, so the key is reset
    // instead of being given an empty value.
    if (values[next] && values[next][0]) {
        cfg_set(key, values[next]);
    } else {
        const char *keys[1] = {key};
        cfg_reset(keys, 1);
    }
    opt_save_soon();
    return true;
}

// Takes the choices from the key's metadata, where they are separated by bars, and pairs them with
// names by position. The names must therefore follow the order of the metadata.
bool opt_choice(const char *key, UiTextId label, const UiTextId *names, int n, UiTextId desc,
                const char *note)
{
    const CfgMeta *meta = cfg_meta(key);
    char copy[CHOICE_CAP] = "";
    const char *values[CHOICE_MAX];
    int count = 0;
    // An empty default gets an entry of its own in front. With the values "a|b" there are then
    // three choices, and names[0] is the text for the default.
    if (meta && !meta->def[0])
        values[count++] = "";
    if (meta && meta->values) {
        snprintf(copy, sizeof copy, "%s", meta->values);
        // Cuts the copy in place at each bar, so the entries point into copy, which lasts until
        // opt_choice_list has returned.
        for (char *p = copy; count < CHOICE_MAX;) {
            values[count++] = p;
            char *bar = strchr(p, '|');
            if (!bar)
                break;
            *bar = 0;
            p = bar + 1;
        }
    }
    // Names without a value and values without a name are left out; this also keeps n within the
    // array below.
    n = n < count ? n : count;
    const char *shown[CHOICE_MAX];
    for (int j = 0; j < n; j++)
        shown[j] = menu_text(names[j]);
    return opt_choice_list(key, label, values, shown, n, desc, -1, note);
}

static double number_or(const char *text, double fallback)
{
    char *end;
    // end is set only when there is a text, and the next line reads it only then. Text that does
    // not start with a number gives the fallback, while "12x" gives 12.
    double v = text ? strtod(text, &end) : 0;
    return text && end != text ? v : fallback;
}

bool opt_slider(const char *key, UiTextId label, float lo, float hi, UiTextId desc, float step,
                const char *fmt, const char *note, const char *fallback)
{
    // While key has no value of its own, the row shows that of the fallback key. A change is still
    // stored under key.
    const char *source = fallback && !cfg_get(key) ? fallback : key;
    double v = cfg_double(source);
    const CfgMeta *meta = cfg_meta(key);
    double def = meta ? number_or(meta->def, lo) : lo;
    char shown[48];
    snprintf(shown, sizeof shown, fmt, v);
    // Compared with a tolerance of a hundredth of a step, because values that went through text
    // and floats are rarely equal to the last bit.
    RowView view = {shown, fabs(v - def) < 0.01 * step, true, note};
    int code = row_text(key, menu_text(label), menu_text(desc), &view, false);
    if (code == OPT_NONE)
        return false;
    // Tenfold steps come only on sliders of more than 40 steps: from 0 to 100 by 1, a held key
    // moves 10 at a time, while a range of 20 steps keeps single ones.
    double times = g_held && (hi - lo) / step > 40 ? 10 : 1;
    // The value is first snapped to the step's grid. With a step of 5 and a value of 7 the base is
    // 5, so right gives 10 and left gives 0.
    double next = round(v / step) * step + (code == OPT_ACTIVATED ? step : code * step * times);
    // Activation at the top wraps round to lo, so the whole range can be reached with one button;
    // steps are clamped on the next line instead.
    if (code == OPT_ACTIVATED && next > hi + 0.01 * step)
        next = lo;
    next = next < lo ? lo : next > hi ? hi : next;
    if (fabs(next - v) < 0.01 * step)
        return false;
    char text[32];
    // Whole steps are written as integers, because %g would turn 1000000 into 1e+06. For fractions
    // its six digits are useful: three steps of 0.1f come to 0.3000000045 and are stored as 0.3.
    if (step >= 1)
        snprintf(text, sizeof text, "%lld", llround(next));
    else
        snprintf(text, sizeof text, "%g", round(next / step) * step);
    cfg_set(key, text);
    opt_save_soon();
    return true;
}

void opt_group_text(const char *title)
{
    // The title is plain text with no button, so navigation passes over it from row to row.
    ImGui::Dummy(ImVec2(0, 6 * g_scale));
    ImGui::PushStyleColor(ImGuiCol_Text, ACCENT);
    ImGui::TextUnformatted(title ? title : "");
    ImGui::PopStyleColor();
}

void opt_group(UiTextId title)
{
    opt_group_text(menu_text(title));
}

void opt_text_str(const char *text, bool warn)
{
    if (warn)
        ImGui::PushStyleColor(ImGuiCol_Text, WARN);
    // Wrap position 0 means the right edge of the content area, the same width that paragraph
    // measures for its own line breaks.
    ImGui::PushTextWrapPos(0);
    ImGui::TextUnformatted(paragraph(text));
    ImGui::PopTextWrapPos();
    if (warn)
        ImGui::PopStyleColor();
}

void opt_text(UiTextId text, bool warn)
{
    opt_text_str(menu_text(text), warn);
}

// --- binding rows ------------------------------------------------------------------------------

typedef struct BindColumns {
    float label_w, gap, cell_w;
} BindColumns;

static BindColumns bind_columns(float width)
{
    BindColumns c;
    // Widths are rounded down to whole pixels. For a width of 1000 at scale 1 the label gets 340
    // and each gap 8, which leaves 212 for each of the three cells.
    c.label_w = floorf(0.34f * width);
    c.gap = floorf(8 * g_scale);
    c.cell_w = floorf((width - c.label_w - 3 * c.gap) / 3);
    return c;
}

static ImRect bind_cell(const BindColumns &c, ImVec2 at, float height, int i)
{
    // In that example the cells start at 348, 568 and 788, and the last one ends at 1000. The
    // header uses the same function, which keeps its titles above their cells.
    float x = at.x + c.label_w + c.gap + i * (c.cell_w + c.gap);
    return ImRect(ImVec2(x, at.y), ImVec2(x + c.cell_w, at.y + height));
}

void opt_bind_header(UiTextId c0, UiTextId c1, UiTextId c2)
{
    const UiTextId titles[3] = {c0, c1, c2};
    float size = 0.8f * ImGui::GetFontSize(), width = ImGui::GetContentRegionAvail().x;
    ImVec2 at = ImGui::GetCursorScreenPos();
    BindColumns c = bind_columns(width);
    for (int i = 0; i < 3; i++) {
        ImRect cell = bind_cell(c, at, 1.2f * size, i);
        const char *title = menu_text(titles[i]);
        float x = cell.Min.x + (cell.GetWidth() - text_width(size, title)) / 2;
        text_draw(size, ImVec2(x, at.y), QUIET, title, &cell);
    }
    // Text put straight into the draw list does not move ImGui's cursor; the dummy item claims the
    // space.
    ImGui::Dummy(ImVec2(width, 1.2f * size));
}

// One enabled cell: a navigable button; the chosen cell, 10 + the cell asked to be cleared, or
// -1. Notes whether it is focused.
static int bind_cell_button(const char *key, int i, const ImRect &cell, const char *text,
                            bool *focused)
{
    char focus_key[96];
    // The cell's index is added to the key, so opt_focus_key can ask for a single cell, such as
    // the key followed by #1 for the second.
    snprintf(focus_key, sizeof focus_key, "%s#%d", key, i);
    ImGui::SetCursorScreenPos(cell.Min);
    ImGui::PushID(i);
    bool pressed = nav_button("##cell", cell.GetSize());
    focus_take_if_asked(focus_key);
    bool hovered = ImGui::IsItemHovered();
    *focused = ImGui::IsItemFocused() && nav_cursor_visible();
    ImGui::PopID();

    ImDrawList *dl = ImGui::GetWindowDrawList();
    float rounding = 8 * g_scale;
    bool lit = hovered || *focused;
    dl->AddRectFilled(cell.Min, cell.Max, lit ? ROW_FILL_LIT : ROW_FILL, rounding);
    dl->AddRect(cell.Min, cell.Max, lit ? ACCENT : ROW_BORDER, rounding, 0, lit ? 2.0f : 1.0f);
    fit_text(text, cell, ImGui::GetFontSize(), true, VALUE_CHANGED);

    // Clearing needs the focus, not just the pointer, and wins over a press in the same frame.
    // Cell 2 gives 12.
    if (*focused &&
        (key_pressed(ImGuiKey_Delete, false) || key_pressed(ImGuiKey_Backspace, false) ||
         key_pressed(ImGuiKey_GamepadFaceUp, false)))
        return i + 10;
    return pressed ? i : -1;
}

static void bind_cell_disabled(const ImRect &cell, const char *text)
{
    // No button is created, so a disabled cell can be neither clicked nor focused.
    ImGui::GetWindowDrawList()->AddRect(cell.Min, cell.Max, CELL_OFF_OUTLINE, 8 * g_scale);
    fit_text(text, cell, ImGui::GetFontSize(), true, DISABLED);
}

static void bind_describe(const char *key, UiTextId desc, const char *note, bool focused,
                          bool hovered)
{
    char name[96], env[160] = "";
    env_name(key, name, sizeof name);
    if (cfg_from_env(name))
        snprintf(env, sizeof env, "%s %s", menu_text(UI_MENU_SET_BY_ENV), name);
    Desc base;
    // The text without the note is built first; g_first keeps it in that form, while the hovered
    // or focused text gets the note added.
    desc_set(&base, menu_text(desc), env);
    if (hovered)
        desc_set(&g_hover, base.text, note);
    if (focused)
        desc_set(&g_focus, base.text, hovered ? NULL : note);
    if (!g_first.text[0])
        g_first = base;
}

// Returns what bind_cell_button gave for the cell that was used, or -1, and changes no binding
// itself. A NULL enabled means that all three cells can be used, and a missing or empty cell text
// is shown as a dash.
int opt_bind_row(const char *key, const char *label, UiTextId desc, const char **cells,
                 const bool *enabled, const char *note)
{
    float fs = ImGui::GetFontSize(), width = ImGui::GetContentRegionAvail().x;
    ImVec2 at = ImGui::GetCursorScreenPos();
    float height = floorf(1.9f * fs);
    BindColumns c = bind_columns(width);
    ImGui::PushID(key);
    ImRect first = bind_cell(c, at, height, 0);
    fit_text(
        label ? label : "",
        ImRect(ImVec2(at.x + 16 * g_scale, at.y), ImVec2(first.Min.x - 0.3f * fs, at.y + height)),
        fs, false, LABEL);
    int result = -1;
    bool any_focused = false;
    for (int i = 0; i < 3; i++) {
        ImRect cell = bind_cell(c, at, height, i);
        const char *text = cells && cells[i] && cells[i][0] ? cells[i] : "-";
        if (enabled && !enabled[i]) {
            bind_cell_disabled(cell, text);
            continue;
        }
        bool focused;
        int got = bind_cell_button(key, i, cell, text, &focused);
        any_focused |= focused;
        if (got >= 0)
            result = got;
    }
    // The whole row counts as hovered, including the label, the gaps and disabled cells, so its
    // description appears there too. The window test excludes a pointer that is over another
    // window on top.
    bool hovered = ImGui::IsWindowHovered() &&
                   ImGui::IsMouseHoveringRect(at, ImVec2(at.x + width, at.y + height));
    bind_describe(key, desc, note, any_focused, hovered);
    // The cells moved the cursor about, so it is put back to the row's start, and one dummy of the
    // full size places the next row below.
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(width, height));
    ImGui::PopID();
    return result;
}

// --- saving ------------------------------------------------------------------------------------

void opt_save_soon(void)
{
    g_save_at = kern_now_ns() + SAVE_DELAY_NS;
}

// Has to be called regularly, since nothing else writes the file. Returns 1 while a change still
// waits for its time and 0 otherwise; force writes a waiting change at once.
int opt_save_tick(int force)
{
    if (!g_save_at)
        return 0;
    if (!force && kern_now_ns() < g_save_at)
        return 1;
    // Cleared before the write and not set again on failure, so a file that cannot be written is
    // tried again only after the next change, not on every call.
    g_save_at = 0;
    if (!cfg_save() && !g_save_logged) {
        // The failure is logged once, not at every later save.
        g_save_logged = true;
        rt_log("menu: could not write zyq.ini; the changed settings hold for this session");
    }
    return 0;
}
