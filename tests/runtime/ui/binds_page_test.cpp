// The controls page on a Dear ImGui context without a window: the cells it shows for keys and
// pad buttons, rebinding through the capture dialog with keys sent as SDL events and a
// recording pad, the settings lines written and logged, clearing cells, resetting all, and the
// dialog's countdown on a fixed kernel clock.
//
// The page and the pad polling keep their state for the process, so every case runs in a child.
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "runtime/input_sdl.h"
#include "runtime/ui/binds_page.h"
#include "runtime/ui/option_rows.h"
#include "tests/support/child_checks.h"
#include "tests/support/imgui_frames.h"
#include "tests/support/pad_recorder.h"
#include "tests/support/sdl_events.h"

using Page = std::function<void()>;

// Both are in nanoseconds: T0 is 20 s and MS is one millisecond, so T0 + 300 * MS is a clock of
// 20.3 s.
static const uint64_t T0 = 20000000000, MS = 1000000;
// Tall enough for every row of the page.
static const float WIDTH = 1280, HEIGHT = 1400;

// The body of one frame, handed to each frame, tap and click of ImGuiFrames. The rows go between
// opt_begin and opt_end, and binds_after_page runs once the list is closed.
static void page(void)
{
    opt_begin("##controls", 1);
    binds_rows(1);
    opt_end();
    binds_after_page();
}

// Feeds the program's own event handler, the way a capture gets its key, while ImGuiFrames::tap
// sends an ImGui key that drives the menu. The page reacts on a later frame, so callers run one
// between press and release.
static void sdl_key(SDL_Scancode sc, bool down)
{
    SDL_Event e = sdl_key_event(sc, down);
    input_sdl_event(&e);
}

// The texts of the cells of the row labelled label, left to right.
static std::vector<std::string> cells_of(const ImGuiFrames &f, const std::string &label)
{
    // The same text can be a label and a cell: under some layouts the row "A" has a pad cell that
    // also reads "A". The bound on x keeps the search to the label column at the left.
    const DrawnText *row = NULL;
    for (const DrawnText &t : f.texts())
        if (t.text == label && t.x < 100) {
            row = &t;
            break;
        }
    // A row that was not drawn gives an empty vector. That fails a comparison of whole rows, but a
    // caller that indexes [2] needs the row to be there.
    if (!row)
        return {};
    std::vector<std::pair<float, std::string>> cells;
    // Texts within 2 pixels of the label's height belong to its row. The x range runs from 200 to
    // 1280 * 0.58 = 742.4, which leaves out the label and whatever is drawn further right.
    for (const DrawnText &t : f.texts())
        if (&t != row && fabsf(t.y - row->y) < 2 && t.x > 200 && t.x < WIDTH * 0.58f)
            cells.push_back({t.x, t.text});
    // Pairs sort by x first, so the result does not depend on the order of drawing: indexes 0 and
    // 1 are the key cells and 2 is the pad cell.
    std::sort(cells.begin(), cells.end());
    std::vector<std::string> out;
    for (auto &c : cells)
        out.push_back(c.second);
    return out;
}

// A setting without a value becomes a readable word, because a std::string must not be built from
// a null pointer.
static std::string setting(const char *key)
{
    const char *v = cfg_get(key);
    return v ? v : "(unset)";
}

// Gives the cell the focus and activates it: the capture starts.
static void capture_start(ImGuiFrames &f, const char *cell)
{
    // A cell is named by its action and its column: "BIND_A#0" is the first key cell of A, #1 the
    // second and #2 the pad cell. The frame before the tap lets the focus reach the cell, so that
    // Space activates this one.
    opt_focus_key(cell);
    f.frame(page);
    f.tap(ImGuiKey_Space, page);
    EXPECT_TRUE(binds_modal()) << cell;
}

// The kernel clock, fixed by the test.
static uint64_t clock_now;

// Keeps a copy of the time, from which capture_finish moves on. A direct call to kern_test_clock
// would leave that copy behind.
static void clock_set(uint64_t ns)
{
    clock_now = ns;
    kern_test_clock(ns);
}

// Lets the dialog linger to its end.
static void capture_finish(ImGuiFrames &f)
{
    // The step is relative to the clock as it stands: a case already at T0 + 300 ms goes on to T0
    // + 651 ms.
    clock_set(clock_now + 351 * MS);
    f.frame(page);
    f.frame(page);
    EXPECT_FALSE(binds_modal());
}

TEST(BindsPage, ShowsKeysAndPadButtonsByTheirLabels)
{
    expect_child_passed(run_case(
        {{"ZYQ_BIND_A", "key:num3, key:num_add, pad:default"},
         {"ZYQ_BIND_B", "key:space, key:f2, pad:default"},
         {"ZYQ_BIND_X", "key:mouse_x1, key:minus, pad:default"}},
        [] {
            PadRecorder &pad = PadRecorder::install();
            // A pad whose face buttons are labelled cross, circle, square and triangle: the Xbox
            // layout by position.
            pad.labels[PAD_SOUTH] = PAD_LABEL_CROSS;
            pad.labels[PAD_EAST] = PAD_LABEL_CIRCLE;
            pad.labels[PAD_WEST] = PAD_LABEL_SQUARE;
            pad.labels[PAD_NORTH] = PAD_LABEL_TRIANGLE;
            ImGuiFrames f(WIDTH, HEIGHT);
            f.frame(page);
            f.frame(page);
            char minus[5] = {};
            // The expected text of the minus key follows input_key_char, just as the cell does.
            // When that gives 0 the cell falls back to the name MINUS. The array starts zeroed, so
            // the single character is terminated.
            uint32_t c = input_key_char(KEY_MINUS);
            minus[0] = c ? (char)c : 0;
            EXPECT_EQ(cells_of(f, "A"), (std::vector<std::string>{"Num 3", "Num +", "Cross"}));
            EXPECT_EQ(cells_of(f, "B"), (std::vector<std::string>{"Space", "F2", "Circle"}));
            EXPECT_EQ(cells_of(f, "X"),
                      (std::vector<std::string>{"Mouse button 4", c ? minus : "MINUS", "Square"}));
            // Actions without a line of their own show their defaults, with "-" for an empty key
            // cell.
            EXPECT_EQ(cells_of(f, "Left stick click"),
                      (std::vector<std::string>{"Left Ctrl", "-", "Left stick"}));
            EXPECT_EQ(cells_of(f, "D-pad up"), (std::vector<std::string>{"2", "-", "D-pad up"}));
            EXPECT_EQ(cells_of(f, "Move forward"),
                      (std::vector<std::string>{"W", "-", "Left stick"}));
            EXPECT_EQ(cells_of(f, "Camera up"),
                      (std::vector<std::string>{"Up", "-", "Right stick"}));
            EXPECT_NE(f.find("Movement"), nullptr);
            EXPECT_NE(f.find("Reset all bindings"), nullptr);

            pad.label_layout(PAD_LAYOUT_NINTENDO);
            f.frame(page);
            EXPECT_EQ(cells_of(f, "A")[2], "A") << "the Nintendo layout: A on the east button";
            // The recorder stays installed and is changed through the reference; the page sees the
            // change, like that of the layout setting, on the next frame.
            pad.connected = false;
            cfg_set("ZYQ_PAD_LAYOUT", "nintendo");
            f.frame(page);
            EXPECT_EQ(cells_of(f, "A")[2], "East")
                << "without a pad: the setting's layout, by name";
            cfg_set("ZYQ_PAD_LAYOUT", "auto");
            f.frame(page);
            EXPECT_EQ(cells_of(f, "A")[2], "South") << "auto without a pad: the Xbox layout";
        }));
}

TEST(BindsPage, RebindingAKeyTakesItFromAnotherAction)
{
    ChildResult r = run_case({}, [] {
        PadRecorder::install().connected = false;
        clock_set(T0);
        ImGuiFrames f(WIDTH, HEIGHT);
        f.frame(page);
        EXPECT_EQ(cells_of(f, "A"), (std::vector<std::string>{"E", "-", "South"}));
        capture_start(f, "BIND_A#0");
        EXPECT_NE(f.find("Press a key for A"), nullptr);
        EXPECT_NE(f.find("Escape cancels (5 s)"), nullptr);

        // The new lines are written in the frame that sees the press, while the dialog is still
        // open. A keeps its pad part, and ZR loses F but keeps its other key, X.
        sdl_key(SDL_SCANCODE_F, true);
        f.frame(page);
        sdl_key(SDL_SCANCODE_F, false);
        EXPECT_EQ(setting("ZYQ_BIND_A"), "key:f, pad:default");
        EXPECT_EQ(setting("ZYQ_BIND_ZR"), "key:x, pad:default");
        clock_set(T0 + 300 * MS);
        f.frame(page);
        EXPECT_TRUE(binds_modal()) << "the dialog lingers";
        capture_finish(f);

        f.frame(page);
        EXPECT_EQ(cells_of(f, "A"), (std::vector<std::string>{"F", "-", "South"}));
        EXPECT_EQ(cells_of(f, "ZR"), (std::vector<std::string>{"X", "-", "ZR"}));
        EXPECT_EQ(pane_text(f), "The console's A button.\nF was taken from ZR")
            << "the focus came back to the cell, with the note";
        // The 5 s of the note do not start when the dialog closes: that was at T0 + 651 ms, only
        // 4749 ms before this time. Counted from the key press at T0, 5400 ms have passed.
        clock_set(T0 + 5400 * MS);
        f.frame(page);
        EXPECT_EQ(pane_text(f), "The console's A button.") << "the note lasts 5 s";
    });
    expect_child_passed(r);
    EXPECT_EQ(count_of(r.err, "[host] menu: bind_A = key:f, pad:default\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[host] menu: bind_ZR = key:x, pad:default\n"), 1) << r.err;
    // Counting the bare prefix catches a line logged for some third action, which the two exact
    // counts above would miss.
    EXPECT_EQ(count_of(r.err, "[host] menu: bind_"), 2) << "no other line changed";
}

TEST(BindsPage, PadButtonsSwapAndPinTheFaceButtons)
{
    ChildResult r = run_case({}, [] {
        PadRecorder &pad = PadRecorder::install();
        clock_set(T0);
        ImGuiFrames f(WIDTH, HEIGHT);
        f.frame(page);
        EXPECT_EQ(cells_of(f, "X")[2], "X");
        capture_start(f, "BIND_X#2");
        EXPECT_NE(f.find("Press a pad button for X"), nullptr);
        // The button is held for exactly one frame, so the page sees a single press.
        pad.state.down[PAD_SOUTH] = 1;
        f.frame(page);
        pad.state.down[PAD_SOUTH] = 0;
        // X takes south and A gets west in exchange. B and Y keep their positions but are written
        // too, which pins all four buttons whatever the layout.
        EXPECT_EQ(setting("ZYQ_BIND_A"), "key:default, pad:west");
        EXPECT_EQ(setting("ZYQ_BIND_B"), "key:default, pad:east");
        EXPECT_EQ(setting("ZYQ_BIND_X"), "key:default, pad:south");
        EXPECT_EQ(setting("ZYQ_BIND_Y"), "key:default, pad:north");
        capture_finish(f);
        f.frame(page);
        EXPECT_EQ(cells_of(f, "X")[2], "A") << "south is labelled A on this pad";
        EXPECT_EQ(pane_text(f), "The console's X button.\nX and A swapped pad buttons");

        clock_set(T0 + 1000 * MS);
        capture_start(f, "BIND_X#2");
        // West is X's default position, so this press swaps X and A back. All four lines then
        // equal the defaults and are removed instead of being written out.
        pad.state.down[PAD_WEST] = 1;
        f.frame(page);
        pad.state.down[PAD_WEST] = 0;
        for (const char *key : {"ZYQ_BIND_A", "ZYQ_BIND_B", "ZYQ_BIND_X", "ZYQ_BIND_Y"})
            EXPECT_FALSE(cfg_is_set(key)) << key << " is back at its defaults";
        capture_finish(f);
    });
    expect_child_passed(r);
    for (const char *name : {"A", "B", "X", "Y"})
        EXPECT_EQ(count_of(r.err, std::string("[host] menu: bind_") + name + " = (default)\n"), 1)
            << name << r.err;
}

TEST(BindsPage, TheCaptureIgnoresEndsAndTimesOut)
{
    expect_child_passed(run_case({}, [] {
        PadRecorder &pad = PadRecorder::install();
        clock_set(T0);
        ImGuiFrames f(WIDTH, HEIGHT);
        f.frame(page);

        // A key while the pad cell waits is ignored; the wait ends after 5 s with no change.
        capture_start(f, "BIND_B#2");
        sdl_key(SDL_SCANCODE_J, true);
        f.frame(page);
        sdl_key(SDL_SCANCODE_J, false);
        // The seconds left are rounded up: at 999 ms 4001 ms remain, shown as 5 s, and at 1000 ms
        // exactly 4 s remain. At 5000 ms nothing remains, yet the dialog is still open and shows 1
        // s.
        const struct {
            uint64_t at_ms;
            const char *hint;
        } countdown[] = {{0, "(5 s)"},    {999, "(5 s)"},  {1000, "(4 s)"}, {2000, "(3 s)"},
                         {3000, "(2 s)"}, {4000, "(1 s)"}, {4999, "(1 s)"}, {5000, "(1 s)"}};
        for (const auto &c : countdown) {
            clock_set(T0 + c.at_ms * MS);
            f.frame(page);
            EXPECT_TRUE(binds_modal()) << c.at_ms;
            EXPECT_NE(f.find(std::string("Escape cancels ") + c.hint), nullptr)
                << c.at_ms << ": " << f.all_text();
        }
        // The wait ends on the first frame past 5000 ms. The captures below start from wherever
        // capture_finish leaves the clock, not from T0.
        clock_set(T0 + 5001 * MS);
        f.frame(page);
        capture_finish(f);
        EXPECT_FALSE(cfg_is_set("ZYQ_BIND_B"));

        // A pad button while a key cell waits ends the wait without a change.
        capture_start(f, "BIND_B#0");
        pad.state.down[PAD_NORTH] = 1;
        f.frame(page);
        pad.state.down[PAD_NORTH] = 0;
        capture_finish(f);
        EXPECT_FALSE(cfg_is_set("ZYQ_BIND_B"));

        // Escape cancels.
        capture_start(f, "BIND_B#1");
        // This is a key cell, where another key would be bound; Escape ends the capture and is not
        // stored.
        sdl_key(SDL_SCANCODE_ESCAPE, true);
        f.frame(page);
        sdl_key(SDL_SCANCODE_ESCAPE, false);
        capture_finish(f);
        EXPECT_FALSE(cfg_is_set("ZYQ_BIND_B"));
    }));
}

TEST(BindsPage, CellsClearAndEverythingResets)
{
    ChildResult r =
        run_case({{"ZYQ_BIND_B", "key:j, pad:default"}, {"ZYQ_BIND_X", "key:k, pad:default"}}, [] {
            // The variable is set in the child process, so it does not reach the other cases. It
            // gives A a line that the page's edits and the reset leave alone.
            setenv("ZYQ_BIND_A", "key:q", 1);
            PadRecorder::install().connected = false;
            clock_set(T0);
            ImGuiFrames f(WIDTH, HEIGHT);
            f.frame(page);
            opt_focus_key("BIND_ZL#0");
            f.frame(page);
            // Clearing acts on the focused cell directly, without the capture dialog. ZL loses its
            // first key and keeps the second, Z.
            f.tap(ImGuiKey_Delete, page);
            EXPECT_EQ(setting("ZYQ_BIND_ZL"), "key:z, pad:default");
            opt_focus_key("BIND_LSTICK_UP#0");
            f.frame(page);
            f.tap(ImGuiKey_Backspace, page);
            // With nothing left the line reads "none". Removing the line instead would bring the
            // default key back.
            EXPECT_EQ(setting("ZYQ_BIND_LSTICK_UP"), "none");
            opt_focus_key("BIND_B#2");
            f.frame(page);
            f.tap(ImGuiKey_GamepadFaceUp, page);
            // A line without a pad part means no pad button, unlike "pad:default".
            EXPECT_EQ(setting("ZYQ_BIND_B"), "key:j") << "the pad's top button clears the pad cell";
            // After a pad edit the face buttons hold one choice in both layouts: their lines say
            // so.
            EXPECT_EQ(setting("ZYQ_BIND_X"), "key:k, pad:west");
            EXPECT_EQ(setting("ZYQ_BIND_Y"), "key:default, pad:north");
            EXPECT_EQ(setting("ZYQ_BIND_A"), "key:q");
            EXPECT_FALSE(binds_modal());

            // A stick direction's pad cell cannot be chosen.
            f.frame(page);
            // The loop has no break, so the last such text drawn is the one clicked. The pointer
            // refers to the texts of the last frame, hence its coordinates are read before the
            // click draws another.
            const DrawnText *left_stick = NULL;
            for (const DrawnText &t : f.texts())
                if (t.text == "Left stick")
                    left_stick = &t;
            ASSERT_NE(left_stick, nullptr);
            f.click(left_stick->x + 2, left_stick->y + 4, page);
            EXPECT_FALSE(binds_modal());

            // The first round removes the five lines checked below, and the second finds nothing
            // to remove and logs 0. A's line from the environment is not counted.
            for (int round = 0; round < 2; round++) {
                opt_focus_key("##binds_reset");
                f.frame(page);
                f.tap(ImGuiKey_Space, page);
            }
            for (const char *key :
                 {"ZYQ_BIND_B", "ZYQ_BIND_X", "ZYQ_BIND_Y", "ZYQ_BIND_ZL", "ZYQ_BIND_LSTICK_UP"})
                EXPECT_FALSE(cfg_is_set(key)) << key;
            EXPECT_EQ(setting("ZYQ_BIND_A"), "key:q") << "the environment's line stays";
        });
    expect_child_passed(r);
    // The second search starts at the first match, so the two log lines must come in this order.
    // If the first is absent, the search from npos fails as well.
    size_t first = r.err.find("[host] menu: reset 5 button bindings\n");
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[host] menu: reset 0 button bindings\n", first), std::string::npos)
        << r.err;
}
