// The binding map.
//
// Key bindings and the pad bindings of each layout are tables of (code, action) entries in
// binding order; the editing and parsing steps work on a view of one such table, so keys and pad
// buttons share one set of table operations. A map built by code may hold any count or code:
// counts are clamped to the table size and codes are checked before they index a held table or
// shift a mask.
#include "runtime/input_map.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "core/cfg.h"
#include "runtime/log.h"

static_assert(sizeof(Binding) == 2 && sizeof(PadBinding) == 2, "bindings are (code, action)");
static_assert(sizeof(InputMap) == 396, "the map's size is shared with its callers");

// A binding line is read into a buffer of this size, longer ones cut; the longest setting key.
enum { BIND_LINE_CHARS = 256, SETTING_MAX = 32 };

// The stick dead zone in percent when the store has no value for it, and its highest value.
static const double DEADZONE_DEFAULT = 8, DEADZONE_MAX = 50;

// Mouse counts a second that give full deflection at sensitivity 1.
static const double MOUSE_FULL_COUNTS = 3000;

static const char *const ACTION_NAMES[ACTION_COUNT] = {
    "A",
    "B",
    "X",
    "Y",
    "LCLICK",
    "RCLICK",
    "L",
    "R",
    "ZL",
    "ZR",
    "PLUS",
    "MINUS",
    "LEFT",
    "UP",
    "RIGHT",
    "DOWN",
    "LSTICK_LEFT",
    "LSTICK_UP",
    "LSTICK_RIGHT",
    "LSTICK_DOWN",
    "RSTICK_LEFT",
    "RSTICK_UP",
    "RSTICK_RIGHT",
    "RSTICK_DOWN",
};

static const char *const KEY_NAMES[KEY_COUNT] = {
    NULL,          "a",      "b",         "c",         "d",        "e",         "f",
    "g",           "h",      "i",         "j",         "k",        "l",         "m",
    "n",           "o",      "p",         "q",         "r",        "s",         "t",
    "u",           "v",      "w",         "x",         "y",        "z",         "0",
    "1",           "2",      "3",         "4",         "5",        "6",         "7",
    "8",           "9",      "space",     "tab",       "lshift",   "lctrl",     "up",
    "down",        "left",   "right",     "mouse_l",   "mouse_r",  "mouse_m",   "mouse_x1",
    "mouse_x2",    "enter",  "backspace", "rshift",    "rctrl",    "lalt",      "capslock",
    "insert",      "delete", "home",      "end",       "pageup",   "pagedown",  "f2",
    "f3",          "f4",     "f5",        "f6",        "f7",       "f9",        "f12",
    "num0",        "num1",   "num2",      "num3",      "num4",     "num5",      "num6",
    "num7",        "num8",   "num9",      "num_add",   "num_sub",  "num_mul",   "num_div",
    "num_decimal", "minus",  "equals",    "lbracket",  "rbracket", "semicolon", "apostrophe",
    "comma",       "period", "slash",     "backslash", "grave",
};

static const char *const PAD_NAMES[PAD_COUNT] = {
    NULL,        "south", "east",  "west",     "north",     "lstick",   "rstick",
    "l",         "r",     "start", "back",     "dpad_left", "dpad_up",  "dpad_right",
    "dpad_down", "zl",    "zr",    "lpaddle1", "rpaddle1",  "lpaddle2", "rpaddle2",
};

// clang-format off
static constexpr InputMap defaults = {
    .keys = {
        {KEY_W, B_SL_UP}, {KEY_A, B_SL_LEFT}, {KEY_S, B_SL_DOWN}, {KEY_D, B_SL_RIGHT},
        {KEY_UP, B_SR_UP}, {KEY_LEFT, B_SR_LEFT}, {KEY_DOWN, B_SR_DOWN}, {KEY_RIGHT, B_SR_RIGHT},
        {KEY_MOUSE_L, B_Y}, {KEY_MOUSE_R, B_ZL}, {KEY_Z, B_ZL}, {KEY_F, B_ZR}, {KEY_X, B_ZR},
        {KEY_SPACE, B_X}, {KEY_LSHIFT, B_B}, {KEY_E, B_A}, {KEY_Q, B_L}, {KEY_R, B_R},
        {KEY_LCTRL, B_STICK_L}, {KEY_C, B_STICK_R}, {KEY_1, B_LEFT}, {KEY_2, B_UP},
        {KEY_3, B_RIGHT}, {KEY_4, B_DOWN}, {KEY_TAB, B_PLUS}, {KEY_M, B_MINUS},
    },
    .nkeys = 26,
    .pads = {
        {
            {PAD_SOUTH, B_B}, {PAD_EAST, B_A}, {PAD_WEST, B_Y}, {PAD_NORTH, B_X},
            {PAD_LSTICK, B_STICK_L}, {PAD_RSTICK, B_STICK_R}, {PAD_L, B_L}, {PAD_R, B_R},
            {PAD_START, B_PLUS}, {PAD_BACK, B_MINUS}, {PAD_DPAD_LEFT, B_LEFT},
            {PAD_DPAD_UP, B_UP}, {PAD_DPAD_RIGHT, B_RIGHT}, {PAD_DPAD_DOWN, B_DOWN},
            {PAD_ZL, B_ZL}, {PAD_ZR, B_ZR},
        },
        {
            {PAD_SOUTH, B_A}, {PAD_EAST, B_B}, {PAD_WEST, B_X}, {PAD_NORTH, B_Y},
            {PAD_LSTICK, B_STICK_L}, {PAD_RSTICK, B_STICK_R}, {PAD_L, B_L}, {PAD_R, B_R},
            {PAD_START, B_PLUS}, {PAD_BACK, B_MINUS}, {PAD_DPAD_LEFT, B_LEFT},
            {PAD_DPAD_UP, B_UP}, {PAD_DPAD_RIGHT, B_RIGHT}, {PAD_DPAD_DOWN, B_DOWN},
            {PAD_ZL, B_ZL}, {PAD_ZR, B_ZR},
        },
    },
    .npads = {16, 16},
};
// clang-format on

InputMap input_map = defaults;

// --- names -------------------------------------------------------------------------------------

const char *input_action_name(int action)
{
    return action >= 0 && action < ACTION_COUNT ? ACTION_NAMES[action] : NULL;
}

const char *input_key_name(int key)
{
    return key > KEY_NONE && key < KEY_COUNT ? KEY_NAMES[key] : NULL;
}

const char *input_pad_name(int pad)
{
    return pad > PAD_NONE && pad < PAD_COUNT ? PAD_NAMES[pad] : NULL;
}

const InputMap *input_map_defaults(void)
{
    return &defaults;
}

// The index whose name equals text in any case, or -1; names[0] may be NULL.
static int name_find(const char *const *names, int count, const char *text)
{
    for (int i = 0; i < count; i++)
        if (names[i] && strcasecmp(names[i], text) == 0)
            return i;
    return -1;
}

static int action_valid(int action)
{
    return action >= 0 && action < ACTION_COUNT;
}

static int layout_valid(int layout)
{
    return layout >= 0 && layout < PAD_LAYOUT_COUNT;
}

// --- tables of (code, action) entries ----------------------------------------------------------

typedef uint8_t Entry[2]; // code, action

typedef struct BindView {
    const Entry *entry;
    int count; // clamped to the table's size
} BindView;

typedef struct BindTable {
    Entry *entry;
    int *count;
    int max;
} BindTable;

static int count_clamped(int count, int max)
{
    return std::clamp(count, 0, max);
}

static BindView keys_view(const InputMap *m)
{
    return {(const Entry *)m->keys, count_clamped(m->nkeys, INPUT_BINDING_MAX)};
}

static BindView pads_view(const InputMap *m, int layout)
{
    return {(const Entry *)m->pads[layout], count_clamped(m->npads[layout], INPUT_PAD_BINDING_MAX)};
}

static BindTable keys_table(InputMap *m)
{
    return {(Entry *)m->keys, &m->nkeys, INPUT_BINDING_MAX};
}

static BindTable pads_table(InputMap *m, int layout)
{
    return {(Entry *)m->pads[layout], &m->npads[layout], INPUT_PAD_BINDING_MAX};
}

// The codes bound to the action, in binding order, at most max; the count.
static int view_codes(BindView v, int action, uint8_t *out, int max)
{
    int n = 0;
    for (int i = 0; i < v.count && n < max; i++)
        if (v.entry[i][1] == action)
            out[n++] = v.entry[i][0];
    return n;
}

// The action of the last entry that binds code to an action other than except, or -1.
static int view_last_holder(BindView v, int code, int except)
{
    int holder = -1;
    for (int i = 0; i < v.count; i++)
        if (v.entry[i][0] == code && v.entry[i][1] != except)
            holder = v.entry[i][1];
    return holder;
}

// Removes every entry that keep() rejects; the others keep their order.
template <typename Keep>
static void table_filter(BindTable t, Keep keep)
{
    int n = count_clamped(*t.count, t.max), kept = 0;
    for (int i = 0; i < n; i++)
        if (keep(t.entry[i]))
            memcpy(t.entry[kept++], t.entry[i], sizeof(Entry));
    *t.count = kept;
}

// The action's entries become codes[0..n), appended after the others while the table has room.
static void table_replace(BindTable t, int action, const uint8_t *codes, int n)
{
    table_filter(t, [action](const Entry e) { return e[1] != action; });
    for (int i = 0; i < n && *t.count < t.max; i++) {
        t.entry[*t.count][0] = codes[i];
        t.entry[*t.count][1] = (uint8_t)action;
        ++*t.count;
    }
}

// Two lists hold the same codes the same number of times, in any order.
static int codes_same(const uint8_t *a, int na, const uint8_t *b, int nb)
{
    if (na != nb)
        return 0;
    int tally[256] = {};
    for (int i = 0; i < na; i++) {
        tally[a[i]]++;
        tally[b[i]]--;
    }
    for (int t : tally)
        if (t)
            return 0;
    return 1;
}

static int keys_at_defaults(const InputMap *m, int action)
{
    uint8_t mine[INPUT_BINDING_MAX], def[INPUT_BINDING_MAX];
    int n = view_codes(keys_view(m), action, mine, INPUT_BINDING_MAX);
    int nd = view_codes(keys_view(&defaults), action, def, INPUT_BINDING_MAX);
    return codes_same(mine, n, def, nd);
}

static int pads_at_defaults(const InputMap *m, int action, int layout)
{
    uint8_t mine[INPUT_PAD_BINDING_MAX], def[INPUT_PAD_BINDING_MAX];
    int n = view_codes(pads_view(m, layout), action, mine, INPUT_PAD_BINDING_MAX);
    int nd = view_codes(pads_view(&defaults, layout), action, def, INPUT_PAD_BINDING_MAX);
    return codes_same(mine, n, def, nd);
}

// --- parsing a binding line --------------------------------------------------------------------

// What one line asks for; explicit codes in line order.
typedef struct BindLine {
    int none, key_default, pad_default, bad;
    uint8_t keys[INPUT_BINDING_MAX];
    int nkeys;
    uint8_t pads[INPUT_PAD_BINDING_MAX];
    int npads;
} BindLine;

static char *trimmed(char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    size_t n = strlen(s);
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r'))
        s[--n] = 0;
    return s;
}

// Notes "default" or one name of names for a "key:" or "pad:" entry; 0 when it is neither.
static int note_entry(char *rest, const char *const *names, int count, int *def, uint8_t *list,
                      int *n, int max)
{
    rest = trimmed(rest);
    if (strcasecmp(rest, "default") == 0) {
        *def = 1;
        return 1;
    }
    int code = name_find(names, count, rest);
    if (code <= 0)
        return 0;
    if (*n < max)
        list[(*n)++] = (uint8_t)code;
    return 1;
}

static void note_piece(BindLine *line, int action, char *piece, const char *button, int quiet)
{
    piece = trimmed(piece);
    int ok;
    if (strcasecmp(piece, "none") == 0)
        ok = line->none = 1;
    else if (strncasecmp(piece, "pad:", 4) == 0 && action < ACTION_BUTTON_COUNT)
        ok = note_entry(piece + 4, PAD_NAMES, PAD_COUNT, &line->pad_default, line->pads,
                        &line->npads, INPUT_PAD_BINDING_MAX);
    else if (strncasecmp(piece, "key:", 4) == 0)
        ok = note_entry(piece + 4, KEY_NAMES, KEY_COUNT, &line->key_default, line->keys,
                        &line->nkeys, INPUT_BINDING_MAX);
    else
        ok = 0;
    if (ok)
        return;
    line->bad++;
    if (!quiet)
        rt_log("input: bind %s: ignoring '%s' (expected pad:<name> or key:<name>; stick "
               "directions take keys only)",
               button, piece);
}

// Splits the line at commas (empty pieces dropped) and notes each piece; 0 when there was none.
static int line_parse(BindLine *line, int action, const char *list, const char *button, int quiet)
{
    char text[BIND_LINE_CHARS];
    snprintf(text, sizeof text, "%s", list);
    int pieces = 0;
    for (char *piece = text, *end; piece; piece = end) {
        end = strchr(piece, ',');
        if (end)
            *end++ = 0;
        if (!*piece)
            continue;
        pieces++;
        note_piece(line, action, piece, button, quiet);
    }
    return pieces;
}

// Defaults first when asked for, then the explicit codes; at most max in all.
static int list_join(uint8_t *out, int max, int with_defaults, BindView defaults_view, int action,
                     const uint8_t *explicit_codes, int n)
{
    int count = with_defaults ? view_codes(defaults_view, action, out, max) : 0;
    for (int i = 0; i < n && count < max; i++)
        out[count++] = explicit_codes[i];
    return count;
}

static void line_apply(InputMap *m, int action, const BindLine *line)
{
    uint8_t keys[INPUT_BINDING_MAX];
    int nkeys = list_join(keys, INPUT_BINDING_MAX, line->key_default, keys_view(&defaults), action,
                          line->keys, line->nkeys);
    table_replace(keys_table(m), action, keys, nkeys);
    for (int layout = 0; layout < PAD_LAYOUT_COUNT; layout++) {
        uint8_t pads[INPUT_PAD_BINDING_MAX];
        int npads = list_join(pads, INPUT_PAD_BINDING_MAX, line->pad_default,
                              pads_view(&defaults, layout), action, line->pads, line->npads);
        table_replace(pads_table(m, layout), action, pads, npads);
    }
}

// Applies one line for the action to m; 1 when it replaced the action's bindings.
static int bind_action(InputMap *m, int action, const char *button, const char *list, int quiet)
{
    BindLine line = {};
    if (!list || !line_parse(&line, action, list, button, quiet))
        return 0;
    if (!line.none && !line.key_default && !line.pad_default && !line.nkeys && !line.npads) {
        if (line.bad && !quiet)
            rt_log("input: bind %s: no valid entry, keeping the defaults", button);
        return 0;
    }
    line_apply(m, action, &line);
    return 1;
}

int input_map_bind(const char *button, const char *list)
{
    int action = button ? name_find(ACTION_NAMES, ACTION_COUNT, button) : -1;
    if (action < 0) {
        rt_log("input: bind: unknown button '%s'", button ? button : "");
        return 0;
    }
    return bind_action(&input_map, action, button, list, 0);
}

// --- building a map from the settings ----------------------------------------------------------

static void map_configure(InputMap *m, int quiet)
{
    *m = defaults;
    for (int action = 0; action < ACTION_COUNT; action++) {
        char key[SETTING_MAX];
        snprintf(key, sizeof key, "ZYQ_BIND_%s", ACTION_NAMES[action]);
        const char *value = cfg_get(key);
        if (!value || !*value)
            continue;
        if (bind_action(m, action, ACTION_NAMES[action], value, quiet) && !quiet)
            rt_log("input: %s = %s", key + strlen("ZYQ_"), value);
    }
}

void input_map_reset(void)
{
    input_map = defaults;
}

void input_map_configure(void)
{
    map_configure(&input_map, 0);
}

void input_map_load(InputMap *m)
{
    map_configure(m, 1);
}

int input_map_keys_of(const InputMap *m, int action, uint8_t *out, int max)
{
    if (!action_valid(action) || max <= 0)
        return 0;
    return view_codes(keys_view(m), action, out, max);
}

int input_map_pads_of(const InputMap *m, int action, int layout, uint8_t *out, int max)
{
    if (!action_valid(action) || !layout_valid(layout) || max <= 0)
        return 0;
    return view_codes(pads_view(m, layout), action, out, max);
}

// --- editing -----------------------------------------------------------------------------------

// Keeps the first copy of code in list; the count left.
static int list_keep_first(uint8_t *list, int n, int code)
{
    int kept = 0, seen = 0;
    for (int i = 0; i < n; i++) {
        if (list[i] == code && seen++)
            continue;
        list[kept++] = list[i];
    }
    return kept;
}

// Removes key from every action but the given one; the action of the last binding removed, or
// -1.
static int keys_take(InputMap *m, int key, int action)
{
    int lost = view_last_holder(keys_view(m), key, action);
    table_filter(keys_table(m),
                 [key, action](const Entry e) { return e[0] != key || e[1] == action; });
    return lost;
}

int input_map_set_key(InputMap *m, int action, int slot, int key)
{
    if (!action_valid(action) || slot < 0 || key < KEY_NONE || key >= KEY_COUNT)
        return -1;
    uint8_t list[INPUT_BINDING_MAX];
    int n = view_codes(keys_view(m), action, list, INPUT_BINDING_MAX), lost = -1;
    if (key == KEY_NONE) {
        if (slot < n) {
            memmove(list + slot, list + slot + 1, (size_t)(n - slot - 1));
            n--;
        }
    } else {
        lost = keys_take(m, key, action);
        if (slot < n)
            list[slot] = (uint8_t)key;
        else if (n < INPUT_BINDING_MAX)
            list[n++] = (uint8_t)key;
        n = list_keep_first(list, n, key);
    }
    table_replace(keys_table(m), action, list, n);
    return lost;
}

// Every button action holds the default table's pad buttons of the layout.
static int layout_at_defaults(const InputMap *m, int layout)
{
    for (int action = 0; action < ACTION_BUTTON_COUNT; action++)
        if (!pads_at_defaults(m, action, layout))
            return 0;
    return 1;
}

static void layouts_reset(InputMap *m)
{
    memcpy(m->pads, defaults.pads, sizeof m->pads);
    memcpy(m->npads, defaults.npads, sizeof m->npads);
}

// Copies the action's pad buttons of the layout into every other layout.
static void pads_pin(InputMap *m, int action, int layout)
{
    uint8_t list[INPUT_PAD_BINDING_MAX];
    int n = view_codes(pads_view(m, layout), action, list, INPUT_PAD_BINDING_MAX);
    for (int other = 0; other < PAD_LAYOUT_COUNT; other++)
        if (other != layout)
            table_replace(pads_table(m, other), action, list, n);
}

// The other action gives pad up and takes the edited action's first button in exchange.
static void pads_swap(InputMap *m, int other, int layout, int pad, const uint8_t *mine, int nmine)
{
    uint8_t list[INPUT_PAD_BINDING_MAX];
    int kept = 0, n = view_codes(pads_view(m, layout), other, list, INPUT_PAD_BINDING_MAX);
    for (int i = 0; i < n; i++)
        if (list[i] != pad)
            list[kept++] = list[i];
    if (nmine && mine[0] != pad && kept < INPUT_PAD_BINDING_MAX)
        list[kept++] = mine[0];
    table_replace(pads_table(m, layout), other, list, kept);
}

int input_map_set_pad(InputMap *m, int action, int layout, int pad)
{
    if (!action_valid(action) || !layout_valid(layout) || pad < PAD_NONE || pad >= PAD_COUNT)
        return -1;
    uint8_t mine[INPUT_PAD_BINDING_MAX];
    int nmine = view_codes(pads_view(m, layout), action, mine, INPUT_PAD_BINDING_MAX);
    int other = pad ? view_last_holder(pads_view(m, layout), pad, action) : -1;
    if (other >= 0)
        pads_swap(m, other, layout, pad, mine, nmine);
    uint8_t only = (uint8_t)pad;
    table_replace(pads_table(m, layout), action, &only, pad ? 1 : 0);
    if (layout_at_defaults(m, layout)) {
        layouts_reset(m);
        return other;
    }
    // An explicit line applies its pad entries to every layout, so once the face buttons differ
    // from the defaults every layout holds the same face-button choice.
    const int pinned[] = {B_A, B_B, B_X, B_Y, action, other};
    for (int p : pinned)
        if (p >= 0)
            pads_pin(m, p, layout);
    return other;
}

// Appends the entries "prefix:name" of codes, each after ", " unless it is the first text; a
// code without a name could not be read back and is left out.
static void line_names(char *line, size_t n, const char *prefix, const char *(*name)(int),
                       const uint8_t *codes, int count)
{
    for (int i = 0; i < count; i++) {
        const char *text = name(codes[i]);
        size_t used = strlen(line);
        if (text)
            snprintf(line + used, n - used, "%s%s:%s", used ? ", " : "", prefix, text);
    }
}

static void line_default(char *line, size_t n, const char *prefix)
{
    size_t used = strlen(line);
    snprintf(line + used, n - used, "%s%s:default", used ? ", " : "", prefix);
}

void input_map_line(const InputMap *m, int action, char *out, size_t n)
{
    if (!n)
        return;
    out[0] = 0;
    if (!action_valid(action))
        return;
    int keys_def = keys_at_defaults(m, action);
    int pads_def = 1;
    for (int layout = 0; layout < PAD_LAYOUT_COUNT; layout++)
        pads_def &= pads_at_defaults(m, action, layout);
    if (keys_def && pads_def)
        return;
    // Long enough for every key and pad entry a map can hold; the result is cut to n.
    char line[INPUT_BINDING_MAX * 20 + INPUT_PAD_BINDING_MAX * 20] = "";
    if (keys_def) {
        line_default(line, sizeof line, "key");
    } else {
        uint8_t keys[INPUT_BINDING_MAX];
        int nkeys = view_codes(keys_view(m), action, keys, INPUT_BINDING_MAX);
        line_names(line, sizeof line, "key", input_key_name, keys, nkeys);
    }
    if (action < ACTION_BUTTON_COUNT) {
        if (pads_def) {
            line_default(line, sizeof line, "pad");
        } else {
            uint8_t pads[INPUT_PAD_BINDING_MAX];
            int npads = view_codes(pads_view(m, 0), action, pads, INPUT_PAD_BINDING_MAX);
            line_names(line, sizeof line, "pad", input_pad_name, pads, npads);
        }
    }
    snprintf(out, n, "%s", line[0] ? line : "none");
}

// --- per-frame conversions ---------------------------------------------------------------------

static int key_valid(int key)
{
    return key > KEY_NONE && key < KEY_COUNT;
}

static int pad_valid(int pad)
{
    return pad > PAD_NONE && pad < PAD_COUNT;
}

uint64_t input_map_buttons(const uint8_t *down)
{
    BindView v = keys_view(&input_map);
    uint64_t mask = 0;
    for (int i = 0; i < v.count; i++) {
        int key = v.entry[i][0], action = v.entry[i][1];
        if (action < ACTION_BUTTON_COUNT && key_valid(key) && down[key])
            mask |= 1ull << action;
    }
    return mask;
}

uint64_t input_map_pad_buttons(const uint8_t *down, int layout)
{
    if (!layout_valid(layout))
        return 0;
    BindView v = pads_view(&input_map, layout);
    uint64_t mask = 0;
    for (int i = 0; i < v.count; i++) {
        int pad = v.entry[i][0], action = v.entry[i][1];
        if (action_valid(action) && pad_valid(pad) && down[pad])
            mask |= 1ull << action;
    }
    return mask;
}

void input_map_stick(const uint8_t *down, int stick, int32_t out[2])
{
    out[0] = out[1] = 0;
    if (stick != 0 && stick != 1)
        return;
    // The four directions of a stick are consecutive actions: left, up, right, down.
    int first = stick ? B_SR_LEFT : B_SL_LEFT;
    int held[4] = {};
    BindView v = keys_view(&input_map);
    for (int i = 0; i < v.count; i++) {
        int key = v.entry[i][0], direction = v.entry[i][1] - first;
        if (direction >= 0 && direction < 4 && key_valid(key) && down[key])
            held[direction] = 1;
    }
    int x = held[2] - held[0], y = held[1] - held[3];
    int scale = x && y ? INPUT_STICK_DIAGONAL : INPUT_STICK_MAX;
    out[0] = x * scale;
    out[1] = y * scale;
}

double input_mouse_stick(int32_t dx, int32_t dy, double dt_s, float sens, int32_t out[2])
{
    out[0] = out[1] = 0;
    if (!(dt_s > 0) || !(sens > 0))
        return 0;
    double k = sens * INPUT_STICK_MAX / (dt_s * MOUSE_FULL_COUNTS);
    double x = k * dx, y = -k * dy;
    double len = sqrt(x * x + y * y);
    if (len > INPUT_STICK_MAX) {
        x *= INPUT_STICK_MAX / len;
        y *= INPUT_STICK_MAX / len;
    }
    out[0] = (int32_t)lround(x);
    out[1] = (int32_t)lround(y);
    return len / INPUT_STICK_MAX;
}

static int32_t stick_axis(double f)
{
    return (int32_t)lround(std::clamp(f, -1.0, 1.0) * INPUT_STICK_MAX);
}

void input_pad_stick(int32_t x, int32_t y, float dead, int32_t out[2])
{
    out[0] = out[1] = 0;
    // A dead zone that is not a number counts as none; one of full deflection or more swallows
    // everything.
    double d = dead > 0 ? dead : 0;
    if (d >= 1)
        return;
    double fx = (double)x / INPUT_STICK_MAX, fy = (double)y / INPUT_STICK_MAX;
    double m = sqrt(fx * fx + fy * fy);
    if (d >= m)
        return;
    double k = (std::min(m, 1.0) - d) / (1 - d) / m;
    out[0] = stick_axis(fx * k);
    out[1] = stick_axis(fy * k);
}

float input_pad_deadzone(int stick)
{
    const char *key = stick == 0 ? "ZYQ_LSTICK_DEADZONE" : "ZYQ_RSTICK_DEADZONE";
    if (!cfg_get(key))
        key = "ZYQ_STICK_DEADZONE";
    double percent = cfg_double(key, DEADZONE_DEFAULT);
    if (!(percent >= 0))
        return 0;
    return (float)(std::min(percent, DEADZONE_MAX) / 100);
}

double input_stick_percent(int32_t x, int32_t y)
{
    return sqrt((double)x * x + (double)y * y) * 100 / INPUT_STICK_MAX;
}

int input_pad_layout_pick(const char *setting, int east_labelled_a)
{
    if (setting && strcasecmp(setting, "nintendo") == 0)
        return PAD_LAYOUT_NINTENDO;
    if (setting && strcasecmp(setting, "xbox") == 0)
        return PAD_LAYOUT_XBOX;
    return east_labelled_a ? PAD_LAYOUT_NINTENDO : PAD_LAYOUT_XBOX;
}

// --- menu chords -------------------------------------------------------------------------------

static const uint64_t MENU_CHORD = 1ull << B_PLUS | 1ull << B_MINUS;
static const uint64_t OVERLAY_CHORD = 1ull << B_STICK_L | 1ull << B_STICK_R;

// A press of both buttons of the chord is reported once; until both are released the chord's
// buttons are kept from the game. One button alone passes until the other joins.
static int chord_gate(int *held, uint64_t *buttons, uint64_t chord)
{
    uint64_t pressed = *buttons & chord;
    if (!*held) {
        if (pressed != chord)
            return 0;
        *held = 1;
        *buttons &= ~chord;
        return 1;
    }
    if (pressed)
        *buttons &= ~chord;
    else
        *held = 0;
    return 0;
}

int input_menu_gate(int *held, int menu_open, uint64_t *buttons, int32_t sticks[4])
{
    int toggle = chord_gate(held, buttons, MENU_CHORD);
    if (menu_open) {
        *buttons = 0;
        for (int i = 0; i < 4; i++)
            sticks[i] = 0;
    }
    return toggle;
}

int input_overlay_gate(int *held, uint64_t *buttons)
{
    return chord_gate(held, buttons, OVERLAY_CHORD);
}
