// Button-prompt rewriting for the keyboard and for pads.
//
// Keyboard: each prompt button shows the first non-mouse key bound to its action (a mouse button
// only when nothing else is bound); the key's icon from the bank is resampled to the prompt's
// size, restyled in the layout's colours (light parts become the face colour, dark parts the rim
// colour, enclosed holes the letter colour, with a fading halo) and drawn over the decoded
// texture; only the blocks drawn on are encoded again.
//
// Pads: each prompt button shows the picture that the plain (A-on-south) kit has for the physical
// pad button now bound to it, copied block by block from the kit's own file.
//
// Paths and kit names that do not fit their buffers stop the call with a log line: a cut path
// would read or write some other file.
#include "runtime/prompts_keys.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/input_map.h"
#include "runtime/input_sdl.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/prompts_tex.h"

enum {
    BT_A,
    BT_B,
    BT_X,
    BT_Y,
    BT_L,
    BT_R,
    BT_ZL,
    BT_ZR,
    BT_PLUS,
    BT_MINUS,
    BT_L3,
    BT_R3,
    BT_UP,
    BT_DOWN,
    BT_LEFT,
    BT_RIGHT,
    BT_LSTICK,
    BT_RSTICK,
    BT_DPAD,
    BT_VERTICAL,
    BT_HORIZONTAL,
    BT_COUNT,
    BT_SINGLE_COUNT = BT_LSTICK,
};

enum { KEY_MOUSE_MOVE = 255 };

enum {
    PATH_CAP = 1400,
    KIT_CAP = 64,
    LAYOUT_COUNT = 7,
    GROUP_SLOTS = 4,
    DESIGN_GRID = 64,
    BANK_ICONS_MAX = 4096,
    BANK_NAMES_MAX = 4096,
    BANK_NAME_CAP = 32,
};

static const char BANK_MAGIC[8] = {'Z', 'Y', 'Q', 'K', 'E', 'Y', 'S', '1'};
static const char DEFAULT_KEYS[] = "the default keys' prompts";

static const char *const button_names[BT_COUNT] = {
    "A",  "B",  "X",    "Y",    "L",     "R",      "ZL",     "ZR",   "plus",     "minus",      "L3",
    "R3", "up", "down", "left", "right", "lstick", "rstick", "dpad", "vertical", "horizontal",
};

// The action each single button shows.
static const uint8_t single_actions[BT_SINGLE_COUNT] = {
    B_A,    B_B,     B_X,       B_Y,       B_L,  B_R,    B_ZL,   B_ZR,
    B_PLUS, B_MINUS, B_STICK_L, B_STICK_R, B_UP, B_DOWN, B_LEFT, B_RIGHT,
};

// The buttons that show several keys, placed on the 64 x 64 design grid.
typedef struct Group {
    int button, n;
    int action[GROUP_SLOTS], x[GROUP_SLOTS], y[GROUP_SLOTS];
} Group;

static const Group groups[] = {
    {BT_LSTICK, 4, {B_SL_UP, B_SL_LEFT, B_SL_DOWN, B_SL_RIGHT}, {19, 0, 19, 38}, {4, 30, 30, 30}},
    {BT_DPAD, 4, {B_UP, B_LEFT, B_RIGHT, B_DOWN}, {19, 0, 38, 19}, {0, 19, 19, 38}},
    {BT_VERTICAL, 2, {B_UP, B_DOWN}, {18, 18}, {3, 33}},
    {BT_HORIZONTAL, 2, {B_LEFT, B_RIGHT}, {3, 33}, {18, 18}},
};

static const int face_buttons[4] = {BT_A, BT_B, BT_X, BT_Y};

// The atlas's 8 x 4 grid of square cells; "capture" and "home" name no button.
typedef struct Cell {
    const char *button;
    int column, row;
} Cell;

static const Cell cells[] = {
    {"dpad", 0, 0}, {"capture", 1, 0}, {"home", 2, 0},   {"minus", 3, 0},    {"plus", 4, 0},
    {"X", 5, 0},    {"Y", 6, 0},       {"A", 7, 0},      {"B", 0, 1},        {"L3", 1, 1},
    {"R3", 2, 1},   {"lstick", 3, 1},  {"rstick", 4, 1}, {"L", 5, 1},        {"R", 6, 1},
    {"ZL", 7, 1},   {"ZR", 0, 2},      {"ZL", 3, 2},     {"ZR", 4, 2},       {"up", 0, 3},
    {"down", 1, 3}, {"left", 2, 3},    {"right", 3, 3},  {"vertical", 4, 3}, {"horizontal", 5, 3},
};

enum { CELL_COUNT = sizeof cells / sizeof cells[0], ATLAS_COLUMNS = 8, ATLAS_ROWS = 4 };

// What one button's prompt shows.
typedef struct Shown {
    int group;
    int n;
    int key[GROUP_SLOTS];
    int x[GROUP_SLOTS], y[GROUP_SLOTS];
} Shown;

typedef struct Bank {
    int nicons;
    int nkeys;
    Pix *icons;
    char (*names)[BANK_NAME_CAP];
    int *index;
} Bank;

// The colours a prompt picture is restyled in, and whether its halo glows.
typedef struct Scheme {
    Rgba face, letters, rim;
    int glow;
} Scheme;

static const Rgba LIGHT = {247, 251, 255, 255}, BLUE = {49, 138, 189, 255},
                  TEAL = {34, 168, 190, 255}, DARK_TEAL = {15, 76, 86, 255},
                  WHITE = {255, 255, 255, 255};

typedef int (*KeysRedraw)(Tex *t, int n);
typedef int (*PadRedraw)(Vrell *dst, const Vrell *plain, const Vrell *nin, const int src[16]);

typedef struct LayoutRow {
    const char *file;
    KeysRedraw keys;
    PadRedraw pad;
} LayoutRow;

static Shown shown[BT_COUNT];
static Bank bank;
static char pad_plain_atlas[PATH_CAP];

// --- paths -------------------------------------------------------------------------------------

// Formats a path into out (PATH_CAP); one that does not fit is logged with what the game shows
// instead, and gives 0.
__attribute__((format(printf, 3, 4))) static int path_fmt(char *out, const char *instead,
                                                          const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, PATH_CAP, fmt, ap);
    va_end(ap);
    if (n >= 0 && n < PATH_CAP)
        return 1;
    rt_log("prompts: %s... is longer than %d characters; %s", out, PATH_CAP - 1, instead);
    return 0;
}

// Writes a changed layout file to out_dir, making its folder first.
static int write_layout(const char *out_dir, const char *file, const uint8_t *data, uint64_t n,
                        const char *instead)
{
    char target[PATH_CAP], folder[PATH_CAP];
    if (!path_fmt(target, instead, "%s/%s", out_dir, file))
        return 0;
    memcpy(folder, target, sizeof folder);
    char *slash = strrchr(folder, '/'), *back = strrchr(folder, '\\');
    char *cut = back > slash ? back : slash;
    if (cut) {
        *cut = 0;
        plat_file_mkdir_p(folder);
    }
    return plat_file_write(target, data, (size_t)n);
}

// --- shown keys --------------------------------------------------------------------------------

static int is_mouse_button(int key)
{
    return key >= KEY_MOUSE_L && key <= KEY_MOUSE_X2;
}

// The first key bound to the action that is not a mouse button, else the first mouse button.
static int shown_key(const InputMap *map, int action)
{
    uint8_t keys[INPUT_BINDING_MAX];
    int n = input_map_keys_of(map, action, keys, INPUT_BINDING_MAX);
    for (int i = 0; i < n; i++)
        if (!is_mouse_button(keys[i]))
            return keys[i];
    return n ? keys[0] : 0;
}

static void shown_all(const InputMap *map, Shown out[BT_COUNT])
{
    memset(out, 0, sizeof(Shown) * BT_COUNT);
    for (int b = 0; b < BT_SINGLE_COUNT; b++) {
        out[b].n = 1;
        out[b].key[0] = shown_key(map, single_actions[b]);
    }
    out[BT_RSTICK].n = 1;
    out[BT_RSTICK].key[0] = KEY_MOUSE_MOVE;
    for (const Group &g : groups) {
        Shown *s = &out[g.button];
        s->group = 1;
        s->n = g.n;
        for (int j = 0; j < g.n; j++) {
            s->key[j] = shown_key(map, g.action[j]);
            s->x[j] = g.x[j];
            s->y[j] = g.y[j];
        }
    }
}

// --- key bank ----------------------------------------------------------------------------------

static void bank_free(void)
{
    for (int i = 0; i < bank.nicons; i++)
        pix_free(&bank.icons[i]);
    free(bank.icons);
    free(bank.names);
    free(bank.index);
    bank = {};
}

// Reads one icon record at *at; 0 when it is cut short or empty.
static int bank_icon_read(const uint8_t *d, size_t n, size_t *at)
{
    if (n - *at < 4)
        return 0;
    int w = prompts_u16(d + *at), h = prompts_u16(d + *at + 2);
    uint64_t bytes = (uint64_t)w * (uint64_t)h * sizeof(Rgba);
    if (!w || !h || n - *at - 4 < bytes)
        return 0;
    Pix *icon = &bank.icons[bank.nicons];
    *icon = pix_new(w, h);
    memcpy(icon->p, d + *at + 4, (size_t)bytes);
    bank.nicons++;
    *at += 4 + (size_t)bytes;
    return 1;
}

// Reads one name record at *at; 0 when it is cut short, too long or names no icon.
static int bank_name_read(const uint8_t *d, size_t n, size_t *at, uint32_t ni)
{
    if (n - *at < 1)
        return 0;
    size_t len = d[*at];
    if (len >= BANK_NAME_CAP || n - *at - 1 < len + 2)
        return 0;
    uint16_t icon = prompts_u16(d + *at + 1 + len);
    if (icon >= ni)
        return 0;
    memcpy(bank.names[bank.nkeys], d + *at + 1, len);
    bank.names[bank.nkeys][len] = 0;
    bank.index[bank.nkeys] = icon;
    bank.nkeys++;
    *at += 1 + len + 2;
    return 1;
}

// Fills bank from a key bank file image; 0 when it is not one (what was read stays for
// bank_free). Bytes after the last name record are ignored.
static int bank_load(const uint8_t *d, size_t n)
{
    if (n < 16 || memcmp(d, BANK_MAGIC, sizeof BANK_MAGIC) != 0)
        return 0;
    uint32_t ni = prompts_u32(d + 8), nk = prompts_u32(d + 12);
    if (ni < 1 || ni > BANK_ICONS_MAX || nk < 1 || nk > BANK_NAMES_MAX)
        return 0;
    bank.icons = (Pix *)prompts_calloc(ni, sizeof *bank.icons);
    bank.names = (char(*)[BANK_NAME_CAP])prompts_calloc(nk, sizeof *bank.names);
    bank.index = (int *)prompts_calloc(nk, sizeof *bank.index);
    size_t at = 16;
    for (uint32_t i = 0; i < ni; i++)
        if (!bank_icon_read(d, n, &at))
            return 0;
    for (uint32_t k = 0; k < nk; k++)
        if (!bank_name_read(d, n, &at, ni))
            return 0;
    return 1;
}

static const Pix *bank_find(const char *name)
{
    for (int k = 0; k < bank.nkeys; k++)
        if (strcmp(bank.names[k], name) == 0)
            return &bank.icons[bank.index[k]];
    return NULL;
}

// The bank's name of a key: the binding map's, and "mouse_move" for mouse movement.
static const char *key_name(int key)
{
    return key == KEY_MOUSE_MOVE ? "mouse_move" : input_key_name(key);
}

// A punctuation key's icon is first looked for by the character it types in the player's
// keyboard layout, so the prompt shows what is printed on the key.
static const Pix *bank_icon(int key)
{
    if (key >= KEY_MINUS && key <= KEY_GRAVE) {
        uint32_t c = input_key_char(key);
        if (c >= 33 && c <= 126) {
            char name[8] = "char:";
            name[5] = (char)(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            const Pix *icon = bank_find(name);
            if (icon)
                return icon;
        }
    }
    const char *name = key_name(key);
    return name ? bank_find(name) : NULL;
}

static int drawable(int b)
{
    for (int j = 0; j < shown[b].n; j++)
        if (shown[b].key[j] && bank_icon(shown[b].key[j]))
            return 1;
    return 0;
}

static void log_missing_icons(void)
{
    for (int b = 0; b < BT_COUNT; b++)
        for (int j = 0; j < shown[b].n; j++) {
            int key = shown[b].key[j];
            const char *name = key_name(key);
            if (key && !bank_icon(key))
                rt_log("prompts: no icon for key %s; the %s prompt is drawn without it",
                       name ? name : "?", button_names[b]);
        }
}

// --- pictures ----------------------------------------------------------------------------------

static Rgba *pix_at(const Pix *p, int x, int y)
{
    return &p->p[(size_t)y * (size_t)p->w + (size_t)x];
}

static uint8_t to_byte(double v)
{
    v = nearbyint(v);
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

static int min_int(int a, int b)
{
    return a < b ? a : b;
}

static double overlap(double lo, double hi, int cell)
{
    double a = lo > cell ? lo : cell, b = hi < cell + 1 ? hi : cell + 1;
    return b > a ? b - a : 0;
}

// Area-weighted resampling with alpha-weighted colours; the aspect is not kept.
static Pix resample(const Pix *src, int w, int h)
{
    Pix out = pix_new(w, h);
    double fx = (double)src->w / w, fy = (double)src->h / h;
    for (int y = 0; y < h; y++) {
        double y0 = fy * y, y1 = fy * (y + 1);
        int row_end = min_int((int)(y1 + 0.999), src->h);
        for (int x = 0; x < w; x++) {
            double x0 = fx * x, x1 = fx * (x + 1);
            int col_end = min_int((int)(x1 + 0.999), src->w);
            double sw = 0, swa = 0, swr = 0, swg = 0, swb = 0;
            for (int sy = (int)y0; sy < row_end; sy++)
                for (int sx = (int)x0; sx < col_end; sx++) {
                    double wt = overlap(x0, x1, sx) * overlap(y0, y1, sy);
                    const Rgba *p = pix_at(src, sx, sy);
                    sw += wt;
                    swa += wt * p->a;
                    swr += wt * p->a * p->r;
                    swg += wt * p->a * p->g;
                    swb += wt * p->a * p->b;
                }
            if (swa != 0)
                *pix_at(&out, x, y) = {to_byte(swr / swa), to_byte(swg / swa), to_byte(swb / swa),
                                       to_byte(swa / sw)};
        }
    }
    return out;
}

// Composites src over dst with its top left at (x0, y0), clipped to dst.
static void over(Pix *dst, const Pix *src, int x0, int y0)
{
    for (int y = 0; y < src->h; y++)
        for (int x = 0; x < src->w; x++) {
            const Rgba *s = pix_at(src, x, y);
            int dx = x0 + x, dy = y0 + y;
            if (!s->a || dx < 0 || dy < 0 || dx >= dst->w || dy >= dst->h)
                continue;
            Rgba *q = pix_at(dst, dx, dy);
            double d = s->a, g = (255.0 - d) * q->a, a = g / 255 + d;
            *q = {to_byte((g * q->r / 255 + d * s->r) / a),
                  to_byte((g * q->g / 255 + d * s->g) / a),
                  to_byte((g * q->b / 255 + d * s->b) / a), to_byte(a)};
        }
}

static Pix darker(const Pix *src, double factor)
{
    Pix out = pix_new(src->w, src->h);
    for (size_t i = 0; i < (size_t)src->w * (size_t)src->h; i++) {
        Rgba p = src->p[i];
        out.p[i] = {to_byte(p.r * factor), to_byte(p.g * factor), to_byte(p.b * factor), p.a};
    }
    return out;
}

static Pix crop(const Pix *src, int x0, int y0, int w, int h)
{
    Pix out = pix_new(w, h);
    for (int y = 0; y < h; y++)
        memcpy(pix_at(&out, 0, y), pix_at(src, x0, y0 + y), (size_t)w * sizeof(Rgba));
    return out;
}

// The picture of button b, size x size: its key's icon, or a group's icons on the design grid.
static Pix source(int b, int size)
{
    const Shown *s = &shown[b];
    if (!s->group) {
        const Pix *icon = s->key[0] ? bank_icon(s->key[0]) : NULL;
        return icon ? resample(icon, size, size) : pix_new(size, size);
    }
    Pix canvas = pix_new(size, size);
    double scale = size / (double)DESIGN_GRID;
    int edge = (int)nearbyint(28 * scale);
    for (int j = 0; j < s->n; j++) {
        const Pix *icon = s->key[j] ? bank_icon(s->key[j]) : NULL;
        if (!icon)
            continue;
        Pix key = resample(icon, edge, edge);
        over(&canvas, &key, (int)nearbyint(s->x[j] * scale), (int)nearbyint(s->y[j] * scale));
        pix_free(&key);
    }
    return canvas;
}

// --- restyling ---------------------------------------------------------------------------------

// Marks the transparent pixels reachable from the border through transparent 4-neighbours.
static uint8_t *outside_region(const Pix *p)
{
    size_t n = (size_t)p->w * (size_t)p->h;
    uint8_t *outside = (uint8_t *)prompts_calloc(n, 1);
    size_t *stack = (size_t *)prompts_calloc(n, sizeof *stack), top = 0;
    auto visit = [&](int x, int y) {
        size_t i = (size_t)y * (size_t)p->w + (size_t)x;
        if (x < 0 || y < 0 || x >= p->w || y >= p->h || outside[i] || p->p[i].a >= 128)
            return;
        outside[i] = 1;
        stack[top++] = i;
    };
    for (int x = 0; x < p->w; x++) {
        visit(x, 0);
        visit(x, p->h - 1);
    }
    for (int y = 0; y < p->h; y++) {
        visit(0, y);
        visit(p->w - 1, y);
    }
    while (top) {
        size_t i = stack[--top];
        int x = (int)(i % (size_t)p->w), y = (int)(i / (size_t)p->w);
        visit(x - 1, y);
        visit(x + 1, y);
        visit(x, y - 1);
        visit(x, y + 1);
    }
    free(stack);
    return outside;
}

static void lower(double *dist, const Pix *p, int x, int y, int nx, int ny, double cost)
{
    if (nx < 0 || ny < 0 || nx >= p->w || ny >= p->h)
        return;
    double *d = &dist[(size_t)y * (size_t)p->w + (size_t)x];
    double via = dist[(size_t)ny * (size_t)p->w + (size_t)nx] + cost;
    if (via < *d)
        *d = via;
}

// Chamfer distances of the outside pixels from the shape.
static double *shape_distance(const Pix *p, const uint8_t *outside)
{
    size_t n = (size_t)p->w * (size_t)p->h;
    double *dist = (double *)prompts_calloc(n, sizeof *dist);
    for (size_t i = 0; i < n; i++)
        dist[i] = outside[i] ? 99 : 0;
    const double diagonal = 1.414;
    for (int round = 0; round < 2; round++) {
        for (int y = 0; y < p->h; y++)
            for (int x = 0; x < p->w; x++) {
                lower(dist, p, x, y, x - 1, y, 1);
                lower(dist, p, x, y, x, y - 1, 1);
                lower(dist, p, x, y, x - 1, y - 1, diagonal);
                lower(dist, p, x, y, x + 1, y - 1, diagonal);
            }
        for (int y = p->h - 1; y >= 0; y--)
            for (int x = p->w - 1; x >= 0; x--) {
                lower(dist, p, x, y, x + 1, y, 1);
                lower(dist, p, x, y, x, y + 1, 1);
                lower(dist, p, x, y, x + 1, y + 1, diagonal);
                lower(dist, p, x, y, x - 1, y + 1, diagonal);
            }
    }
    return dist;
}

static Rgba styled_inside(Rgba s, Rgba col, Rgba letters)
{
    double t = s.a / 255.0;
    return {to_byte(letters.r + t * (col.r - letters.r)),
            to_byte(letters.g + t * (col.g - letters.g)),
            to_byte(letters.b + t * (col.b - letters.b)), 255};
}

static Rgba styled_outside(Rgba s, Rgba col, double d, const Scheme *st, double scale)
{
    double t = s.a / 255.0, r_in = 2 * scale, r_out = (st->glow ? 8 : 2.6) * scale;
    double fade = (r_out - d) / (r_out - r_in);
    double halo = d <= r_in ? 1 : (st->glow ? 0.9 : 1.0) * pow(fade > 0 ? fade : 0, 1.6);
    double ga = (1 - t) * halo, al = t + ga;
    if (!(al > 0))
        return {st->rim.r, st->rim.g, st->rim.b, 0};
    return {to_byte((t * col.r + ga * st->rim.r) / al), to_byte((t * col.g + ga * st->rim.g) / al),
            to_byte((t * col.b + ga * st->rim.b) / al), to_byte(al * 255)};
}

static Pix styled(const Pix *src, const Scheme *st, double scale)
{
    uint8_t *outside = outside_region(src);
    double *dist = shape_distance(src, outside);
    Pix out = pix_new(src->w, src->h);
    for (size_t i = 0; i < (size_t)src->w * (size_t)src->h; i++) {
        Rgba s = src->p[i];
        int lightest = min_int(min_int(s.r, s.g), s.b);
        Rgba col = lightest >= 181 ? st->face : st->rim;
        out.p[i] = outside[i] ? styled_outside(s, col, dist[i], st, scale)
                              : styled_inside(s, col, st->letters);
    }
    free(dist);
    free(outside);
    return out;
}

// --- keyboard redraws --------------------------------------------------------------------------

static const Scheme LIGHT_ON_BLUE = {LIGHT, BLUE, BLUE, 1};
static const Scheme TEAL_PLATE = {TEAL, WHITE, DARK_TEAL, 0};

// Writes a picture into a decoded texture pixel by pixel, clipped, marking its blocks dirty.
static void put(Tex *t, const Pix *p, int x0, int y0)
{
    for (int y = 0; y < p->h; y++)
        for (int x = 0; x < p->w; x++) {
            int tx = x0 + x, ty = y0 + y;
            if (tx >= 0 && ty >= 0 && tx < t->px.w && ty < t->px.h)
                *pix_at(&t->px, tx, ty) = *pix_at(p, x, y);
        }
    tex_touch(t, x0, y0, p->w, p->h);
}

// The styled prompt of button b at size x size.
static Pix prompt(int b, int size, const Scheme *scheme, double scale)
{
    Pix src = source(b, size);
    Pix out = styled(&src, scheme, scale);
    pix_free(&src);
    return out;
}

static void draw(Tex *t, int b, int size, const Scheme *scheme, double scale, int x, int y)
{
    Pix p = prompt(b, size, scheme, scale);
    put(t, &p, x, y);
    pix_free(&p);
}

static int button_named(const char *name)
{
    for (int b = 0; b < BT_COUNT; b++)
        if (strcmp(button_names[b], name) == 0)
            return b;
    return -1;
}

static int first_cell_of(int b)
{
    for (int k = 0; k < CELL_COUNT; k++)
        if (button_named(cells[k].button) == b)
            return k;
    return -1;
}

// An atlas is 8 cells across and at least 4 down.
static int atlas_cell(const Tex *t, int *cell)
{
    if (t->w % ATLAS_COLUMNS || t->w < 64 || t->h < ATLAS_ROWS * (t->w / ATLAS_COLUMNS))
        return 0;
    *cell = (int)t->w / ATLAS_COLUMNS;
    return 1;
}

static int redraw_atlas(Tex *t, int n)
{
    Tex *atlas = &t[n - 1];
    int cell;
    if (!atlas_cell(atlas, &cell))
        return 0;
    for (const Cell &c : cells) {
        int b = button_named(c.button);
        if (b >= 0 && drawable(b))
            draw(atlas, b, cell, &LIGHT_ON_BLUE, cell / 64.0, c.column * cell, c.row * cell);
    }
    return 1;
}

static int redraw_palette(Tex *t, int n)
{
    Tex *last = &t[n - 1];
    if (last->w < 288 || last->h < 72)
        return 0;
    for (int i = 0; i < 4; i++)
        if (drawable(face_buttons[i]))
            draw(last, face_buttons[i], 72, &TEAL_PLATE, 1.125, 72 * i, 0);
    return 1;
}

// A raised button: the prompt squashed into its top face, over a darker copy as its side.
static void draw_push(Tex *t, int b)
{
    Pix src = source(b, 56), squashed = resample(&src, 56, 34);
    Pix top = styled(&squashed, &TEAL_PLATE, 0.875), side = darker(&top, 0.6);
    Pix canvas = pix_new((int)t->w, (int)t->h);
    int x = ((int)t->w - 56) / 2;
    over(&canvas, &side, x, 26);
    over(&canvas, &top, x, 19);
    put(t, &canvas, 0, 0);
    Pix *pictures[] = {&src, &squashed, &top, &side, &canvas};
    for (Pix *p : pictures)
        pix_free(p);
}

static int redraw_push(Tex *t, int n)
{
    if (n < 10)
        return 0;
    for (int k = 2; k < 10; k++)
        if (t[k].w < 56 || t[k].h < 60)
            return 0;
    for (int k = 0; k < 8; k++)
        if (drawable(face_buttons[k / 2]))
            draw_push(&t[2 + k], face_buttons[k / 2]);
    return 1;
}

// Refills the ring's disc of radius 40 with the ring's own colour and draws the B prompt on it.
static int redraw_circle(Tex *t, int n)
{
    Tex *last = &t[n - 1];
    if (last->w < 96 || last->h < 96)
        return 0;
    if (!drawable(BT_B))
        return 1;
    int cx = (int)last->w / 2, cy = (int)last->h / 2, x0 = cx - 48, y0 = cy - 48;
    Rgba ring = *pix_at(&last->px, cx, cy - 46);
    Pix square = crop(&last->px, x0, y0, 96, 96);
    for (int y = 0; y < 96; y++)
        for (int x = 0; x < 96; x++) {
            double dx = x0 + x - cx + 0.5, dy = y0 + y - cy + 0.5;
            if (dx * dx + dy * dy <= 1600)
                *pix_at(&square, x, y) = ring;
        }
    Pix p = prompt(BT_B, 96, &LIGHT_ON_BLUE, 1.5);
    over(&square, &p, 0, 0);
    put(last, &square, x0, y0);
    pix_free(&p);
    pix_free(&square);
    return 1;
}

static int redraw_plus(Tex *t, int n)
{
    Tex *last = &t[n - 1];
    if (last->w != 32 || last->h != 32)
        return 0;
    if (drawable(BT_PLUS))
        draw(last, BT_PLUS, 32, &LIGHT_ON_BLUE, 0.5, 0, 0);
    return 1;
}

// --- pad redraws -------------------------------------------------------------------------------

static int pad_atlas(Vrell *dst, const Vrell *plain, const Vrell *nin, const int src[16])
{
    (void)nin;
    int last = dst->n - 1, cell;
    if (!atlas_cell(&dst->t[last], &cell))
        return 0;
    for (const Cell &c : cells) {
        int b = button_named(c.button);
        if (b < 0 || b >= BT_SINGLE_COUNT || src[b] < 0)
            continue;
        int k = first_cell_of(src[b]);
        if (k < 0 || !copy_rect(dst, last, plain, last, cells[k].column * cell, cells[k].row * cell,
                                c.column * cell, c.row * cell, cell, cell))
            return 0;
    }
    return 1;
}

static int pad_palette(Vrell *dst, const Vrell *plain, const Vrell *nin, const int src[16])
{
    (void)nin;
    int last = dst->n - 1;
    if (dst->t[last].w < 288 || dst->t[last].h < 72)
        return 0;
    for (int i = 0; i < 4; i++)
        if (src[i] >= 0 && src[i] <= 3 &&
            !copy_rect(dst, last, plain, last, 72 * src[i], 0, 72 * i, 0, 72, 72))
            return 0;
    return 1;
}

static int copy_whole(Vrell *dst, int dti, const Vrell *src, int sti)
{
    const Tex *t = &dst->t[dti];
    return copy_rect(dst, dti, src, sti, 0, 0, 0, 0, t->blk * t->wb, t->blk * t->hb);
}

static int pad_push(Vrell *dst, const Vrell *plain, const Vrell *nin, const int src[16])
{
    (void)nin;
    if (dst->n < 10)
        return 0;
    for (int i = 0; i < 4; i++) {
        int v = src[face_buttons[i]];
        if (v >= 0 && v <= 3 &&
            (!copy_whole(dst, 2 + 2 * i, plain, 2 + 2 * v) ||
             !copy_whole(dst, 3 + 2 * i, plain, 3 + 2 * v)))
            return 0;
    }
    return 1;
}

// The circle prompt has pictures only for the two buttons that carry A and B in the plain kit.
static int pad_circle(Vrell *dst, const Vrell *plain, const Vrell *nin, const int src[16])
{
    int v = src[BT_B];
    if (v == BT_B)
        memcpy(dst->blob, plain->blob, (size_t)dst->size);
    else if (v == BT_A)
        memcpy(dst->blob, nin->blob, (size_t)dst->size);
    else
        rt_log("prompts: B is on an input the circle prompt has no icon for; it keeps the "
               "layout's");
    return 1;
}

// The plus prompt is a 32 x 32 picture of its own: the plain atlas's cell, scaled down.
static int pad_plus_draw(Tex *t, Vrell *atlas, int k)
{
    Tex *a = &atlas->t[atlas->n - 1];
    if (a->w != 512 || a->h != 256 || !tex_decode(a, atlas->blob, atlas->size))
        return 0;
    Pix cut = crop(&a->px, 64 * cells[k].column, 64 * cells[k].row, 64, 64);
    Pix small = resample(&cut, 32, 32);
    put(t, &small, 0, 0);
    pix_free(&cut);
    pix_free(&small);
    return 1;
}

static int pad_plus(Vrell *dst, const Vrell *plain, const Vrell *nin, const int src[16])
{
    (void)plain;
    (void)nin;
    int v = src[BT_PLUS];
    if (v < 0 || v == BT_PLUS)
        return 1;
    int k = first_cell_of(v);
    Tex *t = &dst->t[dst->n - 1];
    if (t->w != 32 || t->h != 32 || k < 0)
        return 0;
    Vrell atlas = {};
    int ok = vrell_read(&atlas, pad_plain_atlas) && tex_decode(t, dst->blob, dst->size) &&
             pad_plus_draw(t, &atlas, k);
    if (ok)
        tex_encode(t, dst->blob);
    tex_free(t);
    vrell_free(&atlas);
    return ok;
}

// --- the seven layouts -------------------------------------------------------------------------

static const LayoutRow layouts[LAYOUT_COUNT] = {
    {"menu/image/button.vrell", redraw_atlas, pad_atlas},
    {"menu/image/font_icon.vrell", redraw_atlas, pad_atlas},
    {"menu/image/mnu032_button_icon.vrell", redraw_palette, pad_palette},
    {"menu/image/mnu032_button_icon_new.vrell", redraw_palette, pad_palette},
    {"menu/image/mnu032_button_push_main.vrell", redraw_push, pad_push},
    {"menu/image/mnu032_btn_circle.vrell", redraw_circle, pad_circle},
    {"menu/image/mnu001_btn.vrell", redraw_plus, pad_plus},
};

// Decodes every texture (up to the first that fails), redraws and encodes them back into v.
static int redraw_file(const char *path, const LayoutRow *row, Vrell *v)
{
    int ok = vrell_read(v, path);
    for (int i = 0; ok && i < v->n; i++)
        ok = tex_decode(&v->t[i], v->blob, v->size);
    ok = ok && row->keys(v->t, v->n);
    for (int i = 0; ok && i < v->n; i++)
        tex_encode(&v->t[i], v->blob);
    for (Tex &t : v->t)
        tex_free(&t);
    return ok;
}

static int keys_row(const char *prompts_dir, const LayoutRow *row, const char *out_dir)
{
    char path[PATH_CAP];
    if (!path_fmt(path, DEFAULT_KEYS, "%s/keys/%s", prompts_dir, row->file))
        return 0;
    Vrell v = {};
    int ok = redraw_file(path, row, &v);
    if (!ok)
        rt_log("prompts: %s missing or not the expected layout; %s", path, DEFAULT_KEYS);
    if (ok && !write_layout(out_dir, row->file, v.blob, v.size, DEFAULT_KEYS)) {
        rt_log("prompts: cannot write %s/%s; %s", out_dir, row->file, DEFAULT_KEYS);
        ok = 0;
    }
    vrell_free(&v);
    return ok;
}

// Reads and checks the key bank; 0 (logged) when there is none or it is not one.
static int bank_open(const char *prompts_dir)
{
    char path[PATH_CAP];
    if (!path_fmt(path, DEFAULT_KEYS, "%s/keys/keys.bin", prompts_dir))
        return 0;
    if (!plat_file_exists(path)) {
        rt_log("prompts: no %s (a setup before remapped keyboard prompts: run it again); %s", path,
               DEFAULT_KEYS);
        return 0;
    }
    size_t n = 0;
    uint8_t *data = (uint8_t *)plat_file_read(path, &n);
    int ok = data && bank_load(data, n);
    free(data);
    if (!ok) {
        rt_log("prompts: %s is not a key bank; %s", path, DEFAULT_KEYS);
        bank_free();
    }
    return ok;
}

int prompts_keys_draw(const char *prompts_dir, const char *out_dir)
{
    InputMap live;
    input_map_load(&live);
    Shown defaults[BT_COUNT];
    shown_all(input_map_defaults(), defaults);
    shown_all(&live, shown);
    if (memcmp(defaults, shown, sizeof shown) == 0 || !bank_open(prompts_dir))
        return 0;
    log_missing_icons();
    int written = 0;
    for (const LayoutRow &row : layouts)
        if (!(written = keys_row(prompts_dir, &row, out_dir)))
            break;
    bank_free();
    return written;
}

// --- pad entry ---------------------------------------------------------------------------------

static int button_of_action(int action)
{
    for (int b = 0; b < BT_SINGLE_COUNT; b++)
        if (single_actions[b] == action)
            return b;
    return -1;
}

// The button whose picture in the plain kit shows pad button p: its first default binding in
// the A-on-south layout to a button action.
static int plain_button_of(int p)
{
    const InputMap *d = input_map_defaults();
    for (int i = 0; i < d->npads[PAD_LAYOUT_XBOX]; i++) {
        PadBinding pb = d->pads[PAD_LAYOUT_XBOX][i];
        if (pb.pad == p && pb.action < BT_SINGLE_COUNT)
            return button_of_action(pb.action);
    }
    return -1;
}

static void pad_sources(const InputMap *map, int layout, int src[BT_SINGLE_COUNT])
{
    for (int b = 0; b < BT_SINGLE_COUNT; b++) {
        uint8_t pads[INPUT_PAD_BINDING_MAX];
        int n = input_map_pads_of(map, single_actions[b], layout, pads, INPUT_PAD_BINDING_MAX);
        src[b] = n ? plain_button_of(pads[0]) : -1;
    }
}

typedef struct PadCall {
    const char *prompts_dir, *out_dir;
    const char *folders[3]; // the edited kit, the plain kit, the Nintendo-layout companion
    const char *base;
    char instead[KIT_CAP + 16];
    int src[BT_SINGLE_COUNT];
} PadCall;

static int pad_row(const PadCall *c, const LayoutRow *row)
{
    Vrell files[3] = {};
    int ok = 1;
    for (int i = 0; ok && i < 3; i++) {
        char path[PATH_CAP];
        ok = path_fmt(path, c->instead, "%s/%s/%s", c->prompts_dir, c->folders[i], row->file);
        if (ok && !(ok = vrell_read(&files[i], path)))
            rt_log("prompts: %s missing or not the expected layout; %s", path, c->instead);
    }
    Vrell *dst = &files[0], *plain = &files[1], *nin = &files[2];
    if (ok &&
        (!vrell_same(dst, plain) || !vrell_same(dst, nin) || !row->pad(dst, plain, nin, c->src))) {
        rt_log("prompts: %s/%s not the expected layout; %s", c->prompts_dir, row->file, c->instead);
        ok = 0;
    }
    if (ok && !write_layout(c->out_dir, row->file, dst->blob, dst->size, c->instead)) {
        rt_log("prompts: cannot write %s/%s; %s", c->out_dir, row->file, c->instead);
        ok = 0;
    }
    for (Vrell &f : files)
        vrell_free(&f);
    return ok;
}

int prompts_pad_draw(const char *prompts_dir, const char *kit, int layout, const char *out_dir)
{
    InputMap live;
    input_map_load(&live);
    PadCall c = {};
    int defaults[BT_SINGLE_COUNT];
    pad_sources(input_map_defaults(), layout, defaults);
    pad_sources(&live, layout, c.src);
    if (memcmp(defaults, c.src, sizeof defaults) == 0)
        return 0;
    char nin[KIT_CAP];
    int n = snprintf(nin, sizeof nin, "%s_nintendo", kit);
    if (n < 0 || n >= KIT_CAP) {
        rt_log("prompts: kit name %s is too long (%s_nintendo has more than %d characters); the "
               "layouts' own prompts",
               kit, kit, KIT_CAP - 1);
        return 0;
    }
    c.prompts_dir = prompts_dir;
    c.out_dir = out_dir;
    c.base = layout == PAD_LAYOUT_NINTENDO ? nin : kit;
    c.folders[0] = c.base;
    c.folders[1] = kit;
    c.folders[2] = nin;
    snprintf(c.instead, sizeof c.instead, "the %s prompts", c.base);
    if (!path_fmt(pad_plain_atlas, c.instead, "%s/%s/menu/image/button.vrell", prompts_dir, kit))
        return 0;
    int written = 0;
    for (const LayoutRow &row : layouts)
        if (!(written = pad_row(&c, &row)))
            break;
    return written;
}
