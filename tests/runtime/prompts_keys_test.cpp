// Button-prompt rewriting on generated layout files: which key each prompt shows, the texels of
// the restyled keyboard prompts in every layout, the key bank's and the layouts' refusals, and the
// pad prompts rebuilt from a controller kit by block copies.
//
// The bindings come from the settings and the module keeps state, so every call runs in a child
// process; the files it writes are checked here.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <SDL3/SDL.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/prompts_keys.h"
#include "runtime/prompts_tex.h"
#include "tests/support/prompt_files.h"
#include "tests/support/settings.h"
#include "tests/support/temp_dir.h"

// Draws button prompts from generated layout files and compares the written pictures with the
// files they came from. KeysFolder and PadFolder set up the input, and keys_draw and pad_draw hand
// the bindings to run_draw, which makes the call in a child and brings back its result and log.
// picture then decodes a written texture, and expect_picture checks it against the input except
// where a test names another colour. Flat icons keep the outcome predictable: white turns into the
// face colour and black into the rim colour. Files are written in row order, so the ones present
// show where a refused draw stopped.
static const Rgba LIGHT = {247, 251, 255, 255}, BLUE = {49, 138, 189, 255},
                  TEAL = {34, 168, 190, 255}, WHITE = {255, 255, 255, 255}, BLACK = {0, 0, 0, 255},
                  CLEAR = {0, 0, 0, 0};

// Indices into PROMPT_LAYOUT_FILES, in the order in which the files are written. The refusal tests
// rely on that order: a bad file at row 4 leaves rows 0 to 3 behind.
enum { ROW_ATLAS, ROW_FONT, ROW_PALETTE, ROW_PALETTE_NEW, ROW_PUSH, ROW_CIRCLE, ROW_PLUS };

// Atlas cells by column and row.
struct CellAt {
    int column, row;
};
// A picture is eight cells wide, so a cell is 64 pixels in the atlas and 32 in the font. ZL and ZR
// each have a second cell that must show the same picture as the first.
static const CellAt CELL_A = {7, 0}, CELL_B = {0, 1}, CELL_X = {5, 0}, CELL_Y = {6, 0},
                    CELL_ZL = {7, 1}, CELL_ZL2 = {3, 2}, CELL_ZR = {0, 2}, CELL_ZR2 = {4, 2},
                    CELL_LSTICK = {3, 1}, CELL_RSTICK = {4, 1}, CELL_MINUS = {3, 0},
                    CELL_PLUS = {4, 0};

struct DrawRun {
    int result; // 1 or 0; -1 when the child did not end normally
    std::string log;
};

// The child's "[host] prompts: " lines.
static std::string prompt_lines(const std::string &err)
{
    std::string out;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        // Steps past the newline; a last line without one runs to the end of the text.
        end = end == std::string::npos ? err.size() : end + 1;
        // "[host] prompts: " is 16 characters long.
        if (err.compare(at, 16, "[host] prompts: ") == 0)
            out += err.substr(at, end - at);
        at = end;
    }
    return out;
}

// The last line of a log, after the lines about keys without icons.
static std::string last_line(const std::string &log)
{
    // Searches from before the closing newline. In "a\nb\n" end is 3, the search from 2 finds the
    // newline at 1, and "b\n" is returned. A single line or an empty log comes back whole.
    size_t end = log.size() > 0 ? log.size() - 1 : 0, at = log.rfind('\n', end ? end - 1 : 0);
    return at == std::string::npos ? log : log.substr(at + 1);
}

static DrawRun run_draw(const std::vector<Setting> &binds, const std::function<int()> &draw)
{
    // 10 and 11 carry the result, so that a child ending with 0 or 1 for another reason is not
    // taken for an answer. Variables that draw changes stay in the child; files and standard error
    // get out.
    ChildResult r = run_with_settings(binds, [&] { _exit(draw() ? 10 : 11); });
    EXPECT_TRUE(r.exited && (r.status == 10 || r.status == 11)) << r.out << r.err;
    return {r.status == 10 ? 1 : r.status == 11 ? 0 : -1, prompt_lines(r.err)};
}

static DrawRun keys_draw(const std::vector<Setting> &binds, const std::string &prompts,
                         const std::string &out)
{
    return run_draw(binds, [&] { return prompts_keys_draw(prompts.c_str(), out.c_str()); });
}

// Layout 1 edits the kit itself and layout 0 its companion, the folder with "_nintendo" added to
// the kit's name.
static DrawRun pad_draw(const std::vector<Setting> &binds, const std::string &prompts, int layout,
                        const std::string &out, const std::string &kit = "pro")
{
    return run_draw(
        binds, [&] { return prompts_pad_draw(prompts.c_str(), kit.c_str(), layout, out.c_str()); });
}

// --- pictures ----------------------------------------------------------------------------------

// The decoded pixels of texture i of a file, the last one for -1.
static Pix picture(const std::string &path, int i = -1)
{
    Vrell v;
    Pix out = {};
    if (!vrell_read(&v, path.c_str())) {
        ADD_FAILURE() << "no textures in " << path;
        // The 1 x 1 picture gives the caller something to compare and free; it then normally fails
        // on its size.
        vrell_free(&v);
        return pix_new(1, 1);
    }
    Tex *t = &v.t[i < 0 ? v.n - 1 : i];
    EXPECT_EQ(tex_decode(t, v.blob, v.size), 1) << path;
    // The pixels move to the caller, who frees them with pix_free. Clearing the texture's copy
    // keeps vrell_free from freeing them as well.
    out = t->px;
    t->px = {};
    vrell_free(&v);
    return out;
}

static Rgba pixel(const Pix &p, int x, int y)
{
    // Rows lie one after another without a gap. x and y are not checked, so callers stay inside
    // the picture.
    return p.p[(size_t)y * (size_t)p.w + (size_t)x];
}

static bool same(Rgba a, Rgba b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

static std::string text(Rgba c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) +
           ", " + std::to_string(c.a) + ")";
}

// Checks the pixels of got: `want` may replace base's pixel with the colour expected there, and
// answers false for a pixel left unchecked. Reports the first mismatch only.
static void expect_picture(const std::string &what, const Pix &got, const Pix &base,
                           const std::function<bool(int x, int y, Rgba *want)> &want)
{
    // The sizes must agree first, because the loop reads base at got's coordinates.
    ASSERT_EQ(got.w, base.w) << what;
    ASSERT_EQ(got.h, base.h) << what;
    for (int y = 0; y < got.h; y++)
        for (int x = 0; x < got.w; x++) {
            // Starts from the input's pixel, so a callback that leaves it alone and answers true
            // demands that nothing changed there.
            Rgba w = pixel(base, x, y);
            if (!want(x, y, &w))
                continue;
            if (!same(pixel(got, x, y), w)) {
                ADD_FAILURE() << what << " at " << x << "," << y << ": " << text(pixel(got, x, y))
                              << " instead of " << text(w);
                return;
            }
        }
}

// The right and bottom edges are outside: a 72 x 72 square at 0, 0 covers 0 to 71 both ways.
static bool in_rect(int x, int y, int x0, int y0, int w, int h)
{
    return x >= x0 && y >= y0 && x < x0 + w && y < y0 + h;
}

static bool in_cell(int x, int y, CellAt c, int cell)
{
    // CELL_ZR, column 0 and row 2, with 64-pixel cells covers x 0 to 63 and y 128 to 191.
    return in_rect(x, y, c.column * cell, c.row * cell, cell, cell);
}

// What a flat colour becomes in a compressed block: each channel at its nearest RGB565 value.
static Rgba in_565(Rgba c)
{
    // LIGHT (247, 251, 255) gives 247 * 31 / 255 = 30.03, so 30, then 62 and 31. The result is
    // turned back into 8-bit channels for the comparison.
    int r5 = (int)nearbyint(c.r * 31 / 255.0), g6 = (int)nearbyint(c.g * 63 / 255.0),
        b5 = (int)nearbyint(c.b * 31 / 255.0);
    return rgb565_colour(r5, g6, b5, c.a);
}

// --- fixtures ----------------------------------------------------------------------------------

struct KeysFolder {
    // Declared before the paths because members are initialised in that order and both paths are
    // built from it.
    TempDir dir;
    std::string prompts, out;

    KeysFolder(const std::vector<FixtureIcon> &icons, const std::vector<FixtureKeyName> &names)
        : prompts(dir / "prompts"), out(dir / "out")
    {
        write_layout_set(prompts + "/keys", 1);
        // Without icons no bank file is written, which lets a test leave it missing or write a
        // broken one itself.
        if (!icons.empty())
            write_bytes(bank(), key_bank(icons, names));
    }
    std::string bank() const { return prompts + "/keys/keys.bin"; }
    // Tests overwrite or remove this file before drawing to present a bad layout.
    std::string in(int row) const { return prompts + "/keys/" + PROMPT_LAYOUT_FILES[row]; }
    std::string written(int row) const { return out + "/" + PROMPT_LAYOUT_FILES[row]; }
    // Counts up to the first missing file, so the answer is also the row where writing stopped; 7
    // means that all rows were written.
    int rows_written() const
    {
        int n = 0;
        while (n < 7 && access(written(n).c_str(), F_OK) == 0)
            n++;
        return n;
    }
};

// Moves A off its default key "e". Tests about other prompts use it as well, because with default
// bindings the module draws nothing at all.
static const std::vector<Setting> A_ON_F = {{"ZYQ_BIND_A", "key:f, pad:default"}};

// One flat colour looks the same at any scale, so the drawn pixels do not depend on how the icon
// is resized.
static FixtureIcon white(void)
{
    return flat_icon(8, 8, WHITE);
}

// --- which key a prompt shows ------------------------------------------------------------------

TEST(PromptsKeys, BindingsThatShowTheDefaultKeysDrawNothing)
{
    // Mouse buttons in a list are passed over while it also has a key, so these bindings still
    // show "z" for ZL and "e" for A.
    const std::vector<std::vector<Setting>> cases = {
        {},
        {{"ZYQ_BIND_ZL", "key:z, key:mouse_r"}},
        {{"ZYQ_BIND_A", "key:e, key:mouse_l, pad:default"}},
        {{"ZYQ_BIND_A", "key:e"}},
    };
    for (const auto &binds : cases) {
        KeysFolder f({}, {}); // no key bank: it is not even looked for
        DrawRun r = keys_draw(binds, f.prompts, f.out);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.log, "");
        // Not even the output folder is made.
        EXPECT_FALSE(std::filesystem::exists(f.out));
    }
}

TEST(PromptsKeys, ARemappedKeyRedrawsExactlyThePromptsWithIconsInEveryLayout)
{
    // The bank knows just "f", so prompts on other keys must keep their picture and are named in
    // the log.
    KeysFolder f({white()}, {{"f", 0}});
    DrawRun r = keys_draw(A_ON_F, f.prompts, f.out);
    ASSERT_EQ(r.result, 1) << r.log;
    EXPECT_NE(r.log.find("[host] prompts: no icon for key lshift; the B prompt is drawn without "
                         "it\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("the A prompt"), std::string::npos) << r.log;
    EXPECT_EQ(f.rows_written(), 7);

    // Atlases: the cells of A and of ZR (whose first key is "f" too) in the face colour, every
    // other cell as it was.
    for (int row : {ROW_ATLAS, ROW_FONT}) {
        Pix got = picture(f.written(row)), base = picture(f.in(row));
        int cell = base.w / 8;
        // The atlas is expected to hold the exact colour, while the font's has gone through block
        // compression and is rounded.
        Rgba face = row == ROW_ATLAS ? LIGHT : in_565(LIGHT);
        expect_picture(PROMPT_LAYOUT_FILES[row], got, base, [&](int x, int y, Rgba *w) {
            if (in_cell(x, y, CELL_A, cell) || in_cell(x, y, CELL_ZR, cell) ||
                in_cell(x, y, CELL_ZR2, cell))
                *w = face;
            return true;
        });
        pix_free(&got);
        pix_free(&base);
    }
    // The cells are in the file's last texture; the first one must come through unchanged.
    Pix first = picture(f.written(ROW_ATLAS), 0), first_in = picture(f.in(ROW_ATLAS), 0);
    expect_picture("the atlas file's first texture", first, first_in,
                   [](int, int, Rgba *) { return true; });
    pix_free(&first);
    pix_free(&first_in);

    // Palettes: A's 72 x 72 square in teal.
    for (int row : {ROW_PALETTE, ROW_PALETTE_NEW}) {
        Pix got = picture(f.written(row)), base = picture(f.in(row));
        Rgba teal = row == ROW_PALETTE ? TEAL : in_565(TEAL);
        expect_picture(PROMPT_LAYOUT_FILES[row], got, base, [&](int x, int y, Rgba *w) {
            if (in_rect(x, y, 0, 0, 72, 72))
                *w = teal;
            return true;
        });
        pix_free(&got);
        pix_free(&base);
    }

    // Push: A's two textures become a teal top over its darker side on a clear canvas.
    for (int k = 0; k < 10; k++) {
        Pix got = picture(f.written(ROW_PUSH), k), base = picture(f.in(ROW_PUSH), k);
        // Each button has two push textures, and 2 and 3 are A's.
        bool drawn = k == 2 || k == 3;
        expect_picture("push texture " + std::to_string(k), got, base, [&](int x, int y, Rgba *w) {
            // The top is tested first and hides most of the side: it covers rows 19 to 52, so of
            // the side's rows 26 to 59 only 53 to 59 show. The side is the top at 0.6: 34, 168,
            // 190 becomes 20, 101, 114.
            if (drawn)
                *w = in_rect(x, y, 4, 19, 56, 34)   ? TEAL
                     : in_rect(x, y, 4, 26, 56, 34) ? Rgba{20, 101, 114, 255}
                                                    : CLEAR;
            return true;
        });
        pix_free(&got);
        pix_free(&base);
    }
    // B and PLUS have no icon: their files are written as they were.
    EXPECT_EQ(read_bytes(f.written(ROW_CIRCLE)), read_bytes(f.in(ROW_CIRCLE)));
    EXPECT_EQ(read_bytes(f.written(ROW_PLUS)), read_bytes(f.in(ROW_PLUS)));
}

TEST(PromptsKeys, TheShownKeyIsTheFirstThatIsNotAMouseButton)
{
    // CLEAR stands for a prompt that is not drawn. In that case both entries are mouse buttons, so
    // the first is shown, and the bank has no icon for it.
    const struct {
        const char *zl;
        Rgba want;
    } cases[] = {
        {"key:mouse_r", BLUE},         // the black mouse icon: all rim colour
        {"key:mouse_r, key:w", LIGHT}, // the white "w" icon: all face colour
        {"key:mouse_l, key:mouse_r", CLEAR},
    };
    for (const auto &c : cases) {
        KeysFolder f({flat_icon(8, 8, BLACK), white()}, {{"mouse_r", 0}, {"w", 1}});
        DrawRun r = keys_draw({{"ZYQ_BIND_ZL", c.zl}}, f.prompts, f.out);
        ASSERT_EQ(r.result, 1) << c.zl << "\n" << r.log;
        Pix got = picture(f.written(ROW_ATLAS)), base = picture(f.in(ROW_ATLAS));
        bool drawn = c.want.a != 0;
        if (!drawn) {
            // The name in the log proves that mouse_l was chosen although mouse_r, the second
            // entry, has an icon.
            EXPECT_NE(r.log.find("no icon for key mouse_l; the ZL prompt"), std::string::npos);
        }
        expect_picture(c.zl, got, base, [&](int x, int y, Rgba *w) {
            // Both cells of ZL must change together.
            if (drawn && (in_cell(x, y, CELL_ZL, 64) || in_cell(x, y, CELL_ZL2, 64)))
                *w = c.want;
            // "w" is also the left stick's up key.
            return !in_cell(x, y, CELL_LSTICK, 64);
        });
        pix_free(&got);
        pix_free(&base);
    }
}

TEST(PromptsKeys, GroupPromptsPlaceTheirKeysOnTheDesignGrid)
{
    KeysFolder f({white()}, {{"w", 0}});
    DrawRun r = keys_draw(A_ON_F, f.prompts, f.out);
    ASSERT_EQ(r.result, 1) << r.log;
    EXPECT_NE(r.log.find("no icon for key a; the lstick prompt is drawn without it"),
              std::string::npos)
        << r.log;
    // 64-pixel cells: "w" is a 28 x 28 square at (19, 4); the place of "a" at (0, 30) stays
    // clear beyond the halo.
    Pix got = picture(f.written(ROW_ATLAS));
    // The left stick is at column 3, row 1, so its cell starts at (192, 64).
    int x0 = CELL_LSTICK.column * 64, y0 = CELL_LSTICK.row * 64;
    // The square covers columns 19 to 46, but 20 to 43 are checked: those are the 4 x 4 blocks
    // lying wholly inside it. Blocks on the edge also hold halo pixels, and compression can shift
    // their colours.
    for (int y = 4; y < 32; y++)
        for (int x = 20; x < 44; x++)
            ASSERT_TRUE(same(pixel(got, x0 + x, y0 + y), LIGHT)) << x << "," << y;
    // Starts 6 rows below the top of the place for "a" and stays at the left edge, away from the
    // halo around "w".
    for (int y = 36; y < 64; y++)
        for (int x = 0; x < 8; x++)
            ASSERT_EQ(pixel(got, x0 + x, y0 + y).a, 0) << x << "," << y;
    pix_free(&got);
    // 32-pixel cells: a 14 x 14 square at (10, 2).
    got = picture(f.written(ROW_FONT));
    x0 = CELL_LSTICK.column * 32;
    y0 = CELL_LSTICK.row * 32;
    // Again just whole blocks: columns 12 to 23 and rows 4 to 15 of a square that covers 10 to 23
    // and 2 to 15.
    for (int y = 4; y < 16; y++)
        for (int x = 12; x < 24; x++)
            ASSERT_TRUE(same(pixel(got, x0 + x, y0 + y), in_565(LIGHT))) << x << "," << y;
    pix_free(&got);
}

TEST(PromptsKeys, TheRightStickAlwaysShowsMouseMovement)
{
    // "f" has no icon here, so moving A starts the drawing but leaves A's own cell alone. The
    // right stick's cell is the one that changes.
    KeysFolder f({white()}, {{"mouse_move", 0}});
    DrawRun r = keys_draw(A_ON_F, f.prompts, f.out);
    ASSERT_EQ(r.result, 1) << r.log;
    EXPECT_NE(r.log.find("[host] prompts: no icon for key f; the A prompt is drawn without it\n"),
              std::string::npos)
        << r.log;
    Pix got = picture(f.written(ROW_ATLAS)), base = picture(f.in(ROW_ATLAS));
    expect_picture("atlas", got, base, [&](int x, int y, Rgba *w) {
        if (in_cell(x, y, CELL_RSTICK, 64))
            *w = LIGHT;
        return true;
    });
    pix_free(&got);
    pix_free(&base);
}

TEST(PromptsKeys, APunctuationKeyIsFirstLookedUpByTheCharacterItTypes)
{
    // The first bank has two icons for the key, and the white one under "char:;" must win. The
    // second has just the key's name, which is then used and gives the black icon's rim colour.
    const struct {
        std::vector<FixtureIcon> icons;
        std::vector<FixtureKeyName> names;
        Rgba want;
    } cases[] = {
        {{white(), flat_icon(8, 8, BLACK)}, {{"semicolon", 1}, {"char:;", 0}}, LIGHT},
        {{flat_icon(8, 8, BLACK)}, {{"semicolon", 0}}, BLUE},
    };
    for (const auto &c : cases) {
        KeysFolder f(c.icons, c.names);
        DrawRun r = run_draw({{"ZYQ_BIND_A", "key:semicolon"}}, [&] {
            // The keyboard layout comes from the window system (a US layout under Xvfb).
            if (!SDL_Init(SDL_INIT_VIDEO))
                return 0;
            return prompts_keys_draw(f.prompts.c_str(), f.out.c_str());
        });
        ASSERT_EQ(r.result, 1) << r.log;
        Pix got = picture(f.written(ROW_ATLAS));
        // One pixel near the middle is enough because the icon is flat: x is 7 * 64 + 30 = 478.
        EXPECT_TRUE(same(pixel(got, CELL_A.column * 64 + 30, 30), c.want))
            << text(pixel(got, CELL_A.column * 64 + 30, 30));
        pix_free(&got);
    }
}

// --- restyling in the circle and plus layouts --------------------------------------------------

TEST(PromptsKeys, TheCirclePromptRefillsItsDiscAndKeepsTheRest)
{
    for (bool clear_icon : {true, false}) {
        // A clear icon draws nothing over the refilled disc.
        KeysFolder f({flat_icon(4, 4, clear_icon ? CLEAR : WHITE)}, {{"lshift", 0}});
        // "lshift" is B's default key, and the circle layout holds the B prompt. A on "f" merely
        // starts the drawing.
        DrawRun r = keys_draw(A_ON_F, f.prompts, f.out);
        ASSERT_EQ(r.result, 1) << r.log;
        Pix got = picture(f.written(ROW_CIRCLE)), base = picture(f.in(ROW_CIRCLE));
        // A point on the ring, whose colour is the one the disc is refilled with.
        Rgba ring = pixel(base, 64, 18);
        expect_picture(clear_icon ? "clear icon" : "white icon", got, base,
                       [&](int x, int y, Rgba *w) {
                           // Measures from pixel centres to the disc's centre, the corner point
                           // (64, 64). The radius is 40: at y 64, x 103 gives 39.5 and lies
                           // inside, while x 104 gives 40.5 and lies outside.
                           double dx = x - 64 + 0.5, dy = y - 64 + 0.5;
                           // The icon's place is the 96 x 96 square from 16 to 111; nothing beyond
                           // it may change.
                           if (!in_rect(x, y, 16, 16, 96, 96))
                               return true;
                           // The white icon fills the whole square and hides the disc, so the
                           // refill can be seen with the clear icon alone.
                           if (!clear_icon)
                               *w = LIGHT;
                           else if (dx * dx + dy * dy <= 1600)
                               *w = ring;
                           return true;
                       });
        pix_free(&got);
        pix_free(&base);
    }
}

TEST(PromptsKeys, ThePlusPromptReplacesItsWholeTexture)
{
    KeysFolder f({white()}, {{"tab", 0}});
    DrawRun r = keys_draw(A_ON_F, f.prompts, f.out);
    ASSERT_EQ(r.result, 1) << r.log;
    Pix got = picture(f.written(ROW_PLUS)), base = picture(f.in(ROW_PLUS));
    // The icon covers all of the texture, so base contributes nothing but its size.
    expect_picture("plus", got, base, [](int, int, Rgba *w) {
        *w = LIGHT;
        return true;
    });
    pix_free(&got);
    pix_free(&base);
}

// An 8 x 8 key cap: a clear border, a white face with a black letter pixel at (3, 3) and a
// clear hole at (4, 4) that the face encloses.
static FixtureIcon key_cap(void)
{
    FixtureIcon icon = flat_icon(8, 8, CLEAR);
    for (int y = 1; y < 7; y++)
        for (int x = 1; x < 7; x++)
            icon.pixels[y * 8 + x] = WHITE;
    icon.pixels[3 * 8 + 3] = BLACK;
    icon.pixels[4 * 8 + 4] = CLEAR;
    return icon;
}

TEST(PromptsKeys, RestylingKeepsLettersAndHolesAndFadesARimColouredHalo)
{
    KeysFolder f({key_cap()}, {{"f", 0}, {"tab", 0}});
    DrawRun r = keys_draw(A_ON_F, f.prompts, f.out);
    ASSERT_EQ(r.result, 1) << r.log;
    // The palette's A square: 9 pixels per icon pixel, the halo without glow at scale 1.125
    // (full to 2.25 pixels, nothing from 2.925 on).
    const Rgba DARK_TEAL = {15, 76, 86, 255}, NO_TEAL = {15, 76, 86, 0};
    // The face starts at 1 * 9 = 9. Columns 8 and 7 are 1 and 2 pixels away and get the full halo;
    // column 6 is 3 away, past 2.925, and gets none. Below, the face ends at row 62, so 63 is in
    // the halo and 65 is out. The letter pixel covers 27 to 35 both ways and the hole 36 to 44.
    const struct {
        int x, y;
        Rgba want;
    } palette[] = {
        {8, 30, DARK_TEAL},  {7, 30, DARK_TEAL},  {6, 30, NO_TEAL}, {0, 30, NO_TEAL},
        {9, 30, TEAL},       {30, 30, DARK_TEAL}, {40, 30, TEAL},   {40, 40, WHITE},
        {30, 63, DARK_TEAL}, {30, 65, NO_TEAL},
    };
    Pix got = picture(f.written(ROW_PALETTE));
    for (const auto &c : palette)
        EXPECT_TRUE(same(pixel(got, c.x, c.y), c.want))
            << c.x << "," << c.y << ": " << text(pixel(got, c.x, c.y));
    pix_free(&got);
    // The plus prompt: 4 pixels per icon pixel, the glowing halo at scale 0.5 (full to 1 pixel,
    // 0.9 (1 - (d - 1) / 3)^1.6 beyond, nothing from 4 on).
    const struct {
        // The face starts at 4. Column 3 is 1 away and full; column 2 is 2 away: 0.9 * (2/3)^1.6 =
        // 0.47, times 255 is 120; column 1 gives 0.155 and so 40; column 0 is 4 away and gets
        // nothing. On row 13, columns 12 to 15 are the letter pixel and 16 to 19 are face.
        int x;
        Rgba want;
    } plus[] = {
        {3, BLUE},
        {2, {49, 138, 189, 120}},
        {1, {49, 138, 189, 40}},
        {0, {49, 138, 189, 0}},
        {4, LIGHT},
        {13, BLUE},
        {17, LIGHT},
    };
    got = picture(f.written(ROW_PLUS));
    for (const auto &c : plus)
        EXPECT_TRUE(same(pixel(got, c.x, 13), c.want)) << c.x << ": " << text(pixel(got, c.x, 13));
    // 17 / 4 = 4 both ways, which is the hole at icon pixel (4, 4).
    EXPECT_TRUE(same(pixel(got, 17, 17), BLUE)) << "the hole takes the letter colour";
    pix_free(&got);
}

// --- refusals ----------------------------------------------------------------------------------

TEST(PromptsKeys, KeyBanksThatAreNotKeyBanks)
{
    std::vector<uint8_t> good = key_bank({flat_icon(2, 2, WHITE)}, {{"f", 0}});
    // Changes a copy, so each case starts from the good bank. The patch must lie inside it, since
    // nothing is extended.
    auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> b = good;
        memcpy(b.data() + at, bytes.data(), bytes.size());
        return b;
    };
    // The icon record is 4 + 16 bytes at 16; the name record follows at 36.
    const struct {
        // The counts of icons and names are 4-byte little-endian numbers at 8 and 12, so 0x01,
        // 0x10 is 0x1001 = 4097. The first icon's width is at 16, its 20 bytes end at 36, and the
        // name's icon index is at 38. With one icon the sole valid index is 0.
        const char *why;
        std::vector<uint8_t> bank;
    } cases[] = {
        {"15 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 15)},
        {"a wrong magic", patched(0, {'Z', 'Y', 'Q', 'K', 'E', 'Y', 'S', '2'})},
        {"no icons", patched(8, {0, 0, 0, 0})},
        {"4097 icons", patched(8, {0x01, 0x10, 0, 0})},
        {"no names", patched(12, {0, 0, 0, 0})},
        {"an icon 0 wide", patched(16, {0, 0})},
        {"an icon cut short", std::vector<uint8_t>(good.begin(), good.begin() + 30)},
        {"a name index equal to the icon count", patched(38, {1, 0})},
        {"a name of 32 bytes", key_bank({flat_icon(2, 2, WHITE)}, {{std::string(32, 'f'), 0}})},
        {"a name cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
    };
    for (const auto &c : cases) {
        // Made without icons, so the folder has no bank until the case writes its own.
        KeysFolder f({}, {});
        write_bytes(f.bank(), c.bank);
        DrawRun r = keys_draw(A_ON_F, f.prompts, f.out);
        EXPECT_EQ(r.result, 0) << c.why;
        EXPECT_EQ(r.log,
                  "[host] prompts: " + f.bank() + " is not a key bank; the default keys' prompts\n")
            << c.why;
        // The bank is checked before the first layout is written.
        EXPECT_EQ(f.rows_written(), 0) << c.why;
    }
    KeysFolder trailing({}, {});
    std::vector<uint8_t> more = good;
    more.insert(more.end(), {1, 2, 3});
    write_bytes(trailing.bank(), more);
    EXPECT_EQ(keys_draw(A_ON_F, trailing.prompts, trailing.out).result, 1)
        << "bytes after the last name record are ignored";

    KeysFolder none({}, {});
    DrawRun r = keys_draw(A_ON_F, none.prompts, none.out);
    EXPECT_EQ(r.result, 0);
    // A missing bank gets its own message, which names setup as the way to get one, unlike a bank
    // that cannot be read.
    EXPECT_EQ(r.log, "[host] prompts: no " + none.bank() +
                         " (a setup before remapped keyboard prompts: run it again); the default "
                         "keys' prompts\n");
}

TEST(PromptsKeys, LayoutsOfAnotherShapeStopAtTheirRow)
{
    // A file with one flat texture of the given format and size, valid in itself, so that just its
    // shape can be the reason for refusing it.
    auto one = [](uint32_t fmt, uint32_t w, uint32_t h) {
        return vrell_image({{fmt, w, h, [](int, int) { return Rgba{1, 2, 3, 255}; }}});
    };
    std::vector<FixtureTexture> nine = layout_textures(ROW_PUSH, 1);
    nine.pop_back();
    std::vector<FixtureTexture> narrow_push = layout_textures(ROW_PUSH, 1);
    narrow_push[5].w = 52;
    // Each size misses what the prompts need: 516 / 8 is no whole cell width, 287 is one short of
    // four squares of 72, and 68 is less than the height of one.
    const struct {
        const char *why;
        int row;
        std::vector<uint8_t> file;
    } cases[] = {
        {"an atlas 516 wide", ROW_ATLAS, one(FMT_BC3, 516, 256)},
        {"an atlas 255 high", ROW_ATLAS, one(FMT_BC3, 512, 255)},
        {"an atlas 56 wide", ROW_FONT, one(FMT_BC1, 56, 28)},
        {"a palette 287 wide", ROW_PALETTE, one(FMT_RGBA8, 287, 72)},
        {"a palette 68 high", ROW_PALETTE_NEW, one(FMT_BC3, 288, 68)},
        {"nine push textures", ROW_PUSH, vrell_image(nine)},
        {"a push texture 52 wide", ROW_PUSH, vrell_image(narrow_push)},
        {"a circle 92 wide", ROW_CIRCLE, one(FMT_RGBA8, 92, 128)},
        {"a plus 32 x 36", ROW_PLUS, one(FMT_RGBA8, 32, 36)},
        {"no textures", ROW_PLUS, std::vector<uint8_t>(100, 0)},
        {"an unknown format", ROW_PLUS,
         [] {
             // The footer follows 4096 bytes of pixel data, exactly 32 * 32 * 4, so the format
             // number is what must be refused.
             std::vector<uint8_t> f = fixture_footer(4000, 32, 32, 1);
             f.insert(f.begin(), 4096, 0);
             return f;
         }()},
        {"a texture too large for its size field", ROW_CIRCLE,
         [] {
             // 128 x 128 at four bytes a pixel needs 65536 bytes, but only 8192 stand before the
             // footer.
             std::vector<uint8_t> f = fixture_footer(1000, 128, 128, FMT_RGBA8);
             f.insert(f.begin(), 8192, 0);
             return f;
         }()},
    };
    for (const auto &c : cases) {
        KeysFolder f({white()}, {{"f", 0}});
        // Replaces one good layout file; the rows before it stay good and must still be written.
        write_bytes(f.in(c.row), c.file);
        DrawRun r = keys_draw(A_ON_F, f.prompts, f.out);
        EXPECT_EQ(r.result, 0) << c.why;
        // Lines about keys without icons come first in the log, so its last line is compared.
        EXPECT_EQ(last_line(r.log), "[host] prompts: " + f.in(c.row) +
                                        " missing or not the expected layout; the default "
                                        "keys' prompts\n")
            << c.why;
        // Rows are counted from 0, so the number of the refused row equals the number of files
        // written before it: a bad push file, row 4, leaves four.
        EXPECT_EQ(f.rows_written(), c.row) << c.why;
    }
    KeysFolder missing({white()}, {{"f", 0}});
    std::filesystem::remove(missing.in(ROW_CIRCLE));
    DrawRun r = keys_draw(A_ON_F, missing.prompts, missing.out);
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.log.find(missing.in(ROW_CIRCLE) + " missing or not the expected layout"),
              std::string::npos);
    EXPECT_EQ(missing.rows_written(), ROW_CIRCLE);
}

TEST(PromptsKeys, AFailedWriteKeepsTheRowsWrittenBefore)
{
    KeysFolder f({white()}, {{"f", 0}});
    // A folder standing where the file should go makes this one write fail.
    std::filesystem::create_directories(f.written(ROW_PALETTE_NEW));
    DrawRun r = keys_draw(A_ON_F, f.prompts, f.out);
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.log.find("[host] prompts: cannot write " + f.out + "/" +
                         PROMPT_LAYOUT_FILES[ROW_PALETTE_NEW] + "; the default keys' prompts\n"),
              std::string::npos)
        << r.log;
    for (int row = 0; row < ROW_PALETTE_NEW; row++)
        EXPECT_NE(read_bytes(f.written(row)), read_bytes(f.in(row))) << "row " << row;
    // The rows after the failed one are not tried.
    EXPECT_FALSE(std::filesystem::exists(f.written(ROW_PUSH)));
}

TEST(PromptsKeys, PathsThatDoNotFitAreRefusedNotCut)
{
    KeysFolder f({white()}, {{"f", 0}});
    // Together with the folder before it and the file name behind it, the path passes the limit of
    // 1399 characters.
    std::string deep = f.out + "/" + std::string(1380, 'd');
    DrawRun r = keys_draw(A_ON_F, f.prompts, deep);
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.log.find("is longer than 1399 characters; the default keys' prompts"),
              std::string::npos)
        << r.log;
    // The length is refused before any folder is made, so no file can land under a shortened name.
    EXPECT_FALSE(std::filesystem::exists(f.out));
}

// --- pad prompts -------------------------------------------------------------------------------

struct PadFolder {
    TempDir dir;
    std::string prompts, out;

    PadFolder() : prompts(dir / "prompts"), out(dir / "out")
    {
        // The module gets just the name "pro" and finds the companion beside it by the added
        // "_nintendo".
        write_layout_set(prompts + "/pro", 1);
        write_layout_set(prompts + "/pro_nintendo", 2);
    }
    std::string plain(int row) const { return prompts + "/pro/" + PROMPT_LAYOUT_FILES[row]; }
    std::string nin(int row) const { return prompts + "/pro_nintendo/" + PROMPT_LAYOUT_FILES[row]; }
    std::string written(int row) const { return out + "/" + PROMPT_LAYOUT_FILES[row]; }
};

// Checks texture i of written row `row` pixel by pixel: where `from` names a place, the pixel of
// plain's texture `plain_tex` there; elsewhere base's texture i.
static void expect_copies(const PadFolder &f, int row, int i, const std::string &base_path,
                          int plain_tex,
                          const std::function<bool(int x, int y, int *sx, int *sy)> &from)
{
    // Three pictures take part: the written one, base, which supplies the unchanged parts and may
    // be either kit's, and the plain kit's, which supplies the copied ones.
    Pix got = picture(f.written(row), i), base = picture(base_path, i),
        plain = picture(f.plain(row), plain_tex);
    expect_picture(std::string(PROMPT_LAYOUT_FILES[row]) + " texture " + std::to_string(i), got,
                   base, [&](int x, int y, Rgba *w) {
                       int sx, sy;
                       // sx and sy have no value until from sets them, so it must set both
                       // whenever it answers true.
                       if (from(x, y, &sx, &sy))
                           *w = pixel(plain, sx, sy);
                       return true;
                   });
    pix_free(&got);
    pix_free(&base);
    pix_free(&plain);
}

// Cell pairs: the destination cell shows the plain kit's source cell.
struct CellCopy {
    CellAt to, from;
};

static void expect_atlas(const PadFolder &f, int row, const std::string &base_path,
                         const std::vector<CellCopy> &copies)
{
    Pix probe = picture(f.plain(row));
    // Taken from the file so that the same check serves the 64-pixel atlas and the 32-pixel font.
    int cell = probe.w / 8;
    pix_free(&probe);
    Vrell v;
    vrell_read(&v, f.plain(row).c_str());
    // The cells are in the last texture, whose number differs between files.
    int last = v.n - 1;
    vrell_free(&v);
    expect_copies(f, row, last, base_path, last, [&](int x, int y, int *sx, int *sy) {
        for (const CellCopy &c : copies)
            if (in_cell(x, y, c.to, cell)) {
                *sx = x + (c.from.column - c.to.column) * cell;
                *sy = y + (c.from.row - c.to.row) * cell;
                return true;
            }
        // A cell in no pair must still show base.
        return false;
    });
}

static void expect_palette(const PadFolder &f, int row, const std::string &base_path,
                           const int from[4])
{
    // The squares are in texture 0 of the one palette file and in texture 1 of the other.
    expect_copies(f, row, row == ROW_PALETTE ? 0 : 1, base_path, row == ROW_PALETTE ? 0 : 1,
                  [&](int x, int y, int *sx, int *sy) {
                      // from[k] is the plain square shown in place k, each 72 wide. With {1, 0, 2,
                      // 3}, x 80 is in square 1, shows square 0 and so reads x 80 - 72 = 8. Pixels
                      // outside the four squares must equal base.
                      if (y >= 72 || x >= 288)
                          return false;
                      *sx = x + 72 * (from[x / 72] - x / 72);
                      *sy = y;
                      return true;
                  });
}

TEST(PromptsPad, BindingsAtTheDefaultsDrawNothing)
{
    for (int layout : {0, 1}) {
        PadFolder f;
        // Moving A to another key does not matter for a pad, where it is still on its default
        // button.
        DrawRun r = pad_draw({{"ZYQ_BIND_A", "key:f, pad:default"}}, f.prompts, layout, f.out);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.log, "");
        EXPECT_FALSE(std::filesystem::exists(f.out));
    }
}

TEST(PromptsPad, SwappedFaceButtonsSwapTheirPicturesInTheXboxLayout)
{
    PadFolder f;
    DrawRun r =
        pad_draw({{"ZYQ_BIND_A", "pad:east"}, {"ZYQ_BIND_B", "pad:south"}}, f.prompts, 1, f.out);
    ASSERT_EQ(r.result, 1) << r.log;
    EXPECT_EQ(r.log, "");
    // Every single button's cell is copied from the plain kit, which here is also the base; the
    // second cells of ZL and ZR take their first cells' pictures.
    for (int row : {ROW_ATLAS, ROW_FONT})
        expect_atlas(
            f, row, f.plain(row),
            {{CELL_A, CELL_B}, {CELL_B, CELL_A}, {CELL_ZL2, CELL_ZL}, {CELL_ZR2, CELL_ZR}});
    expect_copies(f, ROW_ATLAS, 0, f.plain(ROW_ATLAS), 0,
                  [](int, int, int *, int *) { return false; });
    // Place 0 is A and place 1 is B; the other two squares stay where they are.
    const int swapped[4] = {1, 0, 2, 3};
    for (int row : {ROW_PALETTE, ROW_PALETTE_NEW})
        expect_palette(f, row, f.plain(row), swapped);
    // The source for each texture, two to a button: A's pair 2 and 3 shows B's 4 and 5, and the
    // other way round.
    const int push_from[10] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9};
    for (int i = 0; i < 10; i++)
        expect_copies(f, ROW_PUSH, i, f.plain(ROW_PUSH), push_from[i],
                      [](int x, int y, int *sx, int *sy) {
                          *sx = x;
                          *sy = y;
                          return true;
                      });
    // B is on the button that shows A in the plain kit: the circle is the companion's.
    EXPECT_EQ(read_bytes(f.written(ROW_CIRCLE)), read_bytes(f.nin(ROW_CIRCLE)));
    // PLUS was not moved, so its file is taken over byte for byte.
    EXPECT_EQ(read_bytes(f.written(ROW_PLUS)), read_bytes(f.plain(ROW_PLUS)));
}

TEST(PromptsPad, TheNintendoLayoutEditsTheKitsCompanion)
{
    PadFolder f;
    // In this layout A belongs on the east button, so A on south and B on east is a real change
    // here, although it would be none in layout 1.
    DrawRun r =
        pad_draw({{"ZYQ_BIND_A", "pad:south"}, {"ZYQ_BIND_B", "pad:east"}}, f.prompts, 0, f.out);
    ASSERT_EQ(r.result, 1) << r.log;
    // North and west carry X and Y in this layout, and Y and X in the plain kit.
    std::vector<CellCopy> copies = {
        {CELL_A, CELL_A}, {CELL_B, CELL_B}, {CELL_X, CELL_Y}, {CELL_Y, CELL_X}};
    // Buttons whose cell is the same in both kits.
    const CellAt same_place[] = {{3, 0},  {4, 0},  {1, 1}, {2, 1}, {5, 1}, {6, 1},
                                 CELL_ZL, CELL_ZR, {0, 3}, {1, 3}, {2, 3}, {3, 3}};
    // Copying a cell onto itself still counts: base is the companion here, and the pair demands
    // the plain kit's pixels in that cell.
    for (CellAt c : same_place)
        copies.push_back({c, c});
    copies.push_back({CELL_ZL2, CELL_ZL});
    copies.push_back({CELL_ZR2, CELL_ZR});
    // The group cells, "capture" and "home" stay the companion's.
    for (int row : {ROW_ATLAS, ROW_FONT})
        expect_atlas(f, row, f.nin(row), copies);
    // A and B show their own squares, while X and Y trade theirs.
    const int from[4] = {0, 1, 3, 2};
    for (int row : {ROW_PALETTE, ROW_PALETTE_NEW})
        expect_palette(f, row, f.nin(row), from);
    // -1 marks a texture that stays the companion's; 6 and 7 trade places with 8 and 9, as X and Y
    // do in the palette.
    const int push_from[10] = {-1, -1, 2, 3, 4, 5, 8, 9, 6, 7};
    for (int i = 0; i < 10; i++)
        expect_copies(f, ROW_PUSH, i, f.nin(ROW_PUSH), push_from[i] < 0 ? i : push_from[i],
                      [&](int x, int y, int *sx, int *sy) {
                          *sx = x;
                          *sy = y;
                          return push_from[i] >= 0;
                      });
    // B on east is where the plain kit shows B, so the circle comes from that kit. In the Xbox
    // layout, B on south took the companion's.
    EXPECT_EQ(read_bytes(f.written(ROW_CIRCLE)), read_bytes(f.plain(ROW_CIRCLE)));
    EXPECT_EQ(read_bytes(f.written(ROW_PLUS)), read_bytes(f.nin(ROW_PLUS)));
}

TEST(PromptsPad, BOnAButtonWithoutACirclePictureKeepsTheCircle)
{
    PadFolder f;
    DrawRun r = pad_draw({{"ZYQ_BIND_B", "pad:west"}}, f.prompts, 1, f.out);
    // A circle without a picture is reported but does not fail the draw; the other rows are still
    // rewritten.
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.log, "[host] prompts: B is on an input the circle prompt has no icon for; it "
                     "keeps the layout's\n");
    EXPECT_EQ(read_bytes(f.written(ROW_CIRCLE)), read_bytes(f.plain(ROW_CIRCLE)));
    // The atlas has a picture for the west button, so B's cell does change, to X's.
    expect_atlas(f, ROW_ATLAS, f.plain(ROW_ATLAS),
                 {{CELL_B, CELL_X}, {CELL_ZL2, CELL_ZL}, {CELL_ZR2, CELL_ZR}});
}

TEST(PromptsPad, ThePlusPromptIsTheBoundButtonsAtlasPictureScaledDown)
{
    PadFolder f;
    DrawRun r = pad_draw({{"ZYQ_BIND_PLUS", "pad:back"}}, f.prompts, 1, f.out);
    ASSERT_EQ(r.result, 1) << r.log;
    Pix atlas = picture(f.plain(ROW_ATLAS)), got = picture(f.written(ROW_PLUS)),
        base = picture(f.plain(ROW_PLUS));
    // The atlas's blocks are flat 4 x 4, so each 2 x 2 average is one block's colour.
    expect_picture("plus", got, base, [&](int x, int y, Rgba *w) {
        *w = pixel(atlas, CELL_MINUS.column * 64 + 2 * x, CELL_MINUS.row * 64 + 2 * y);
        return true;
    });
    // PLUS's own cell in the atlas shows the back button's picture as well.
    expect_atlas(f, ROW_ATLAS, f.plain(ROW_ATLAS),
                 {{CELL_PLUS, CELL_MINUS}, {CELL_ZL2, CELL_ZL}, {CELL_ZR2, CELL_ZR}});
    pix_free(&atlas);
    pix_free(&got);
    pix_free(&base);
}

TEST(PromptsPad, KitsThatAreMissingOrDisagreeStopAtTheirRow)
{
    const std::vector<Setting> swap = {{"ZYQ_BIND_A", "pad:east"}, {"ZYQ_BIND_B", "pad:south"}};
    {
        PadFolder f;
        // A readable file with the next row's textures, so it disagrees with the plain kit's
        // palette. Layout 1 edits the plain kit, yet the mismatch still stops it.
        write_bytes(f.nin(ROW_PALETTE), vrell_image(layout_textures(ROW_PALETTE_NEW, 2)));
        DrawRun r = pad_draw(swap, f.prompts, 1, f.out);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.log, "[host] prompts: " + f.prompts + "/" + PROMPT_LAYOUT_FILES[ROW_PALETTE] +
                             " not the expected layout; the pro prompts\n");
        // The rows before the disagreement stay written; the palette itself is not.
        EXPECT_TRUE(std::filesystem::exists(f.written(ROW_FONT)));
        EXPECT_FALSE(std::filesystem::exists(f.written(ROW_PALETTE)));
    }
    {
        PadFolder f;
        std::filesystem::remove(f.nin(ROW_PUSH));
        // The same swap in the layout that has A on the east button.
        DrawRun r = pad_draw({{"ZYQ_BIND_A", "pad:south"}, {"ZYQ_BIND_B", "pad:east"}}, f.prompts,
                             0, f.out);
        EXPECT_EQ(r.result, 0);
        // A missing file is named by its full path, and the message says that the companion's
        // prompts are used, since layout 0 was asked for.
        EXPECT_EQ(r.log, "[host] prompts: " + f.nin(ROW_PUSH) +
                             " missing or not the expected layout; the pro_nintendo prompts\n");
        EXPECT_TRUE(std::filesystem::exists(f.written(ROW_PALETTE_NEW)));
    }
    {
        PadFolder f;
        // A kit name of 60 characters must be refused with a message of its own rather than cut to
        // another folder's name.
        std::string kit(60, 'k');
        DrawRun r = pad_draw(swap, f.prompts, 1, f.out, kit);
        EXPECT_EQ(r.result, 0);
        EXPECT_NE(r.log.find("kit name " + kit + " is too long"), std::string::npos) << r.log;
    }
}
