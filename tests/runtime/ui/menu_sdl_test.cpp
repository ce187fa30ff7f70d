// The overlay's event routing: synthetic SDL events through menu_sdl_event, seen where they land,
// in the menu core's state and in a Dear ImGui context without a window that takes the menu's
// queued input.
//
// The menu core keeps its state for the process, so every case runs in a child.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/input_cursor.h"
#include "core/menu.h"
#include "runtime/gfx_window_sdl.h"
#include "runtime/ui/menu_sdl.h"
#include "tests/support/child_checks.h"
#include "tests/support/imgui_frames.h"
#include "tests/support/sdl_events.h"

// Hands the event straight to menu_sdl_event, so no SDL window or event queue takes part. A held
// key is one call with repeat false followed by calls with repeat true, and then a release.
static void key(SDL_Scancode sc, bool down, bool repeat = false)
{
    SDL_Event e = sdl_key_event(sc, down, repeat);
    menu_sdl_event(&e);
}

// Both events arrive before another frame runs, so a test that has to see a key held down calls
// key() itself and reads seen() before the release.
static void press(SDL_Scancode sc)
{
    key(sc, true);
    key(sc, false);
}

// x and y are in SDL's window units; the menu scales them by the window's pixel density before
// ImGui gets them.
static void motion(float x, float y)
{
    SDL_Event e = {};
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.x = x;
    e.motion.y = y;
    menu_sdl_event(&e);
}

static void button(Uint8 which, bool down, float x, float y)
{
    SDL_Event e = sdl_button_event(which, down, x, y);
    menu_sdl_event(&e);
}

static void focus(bool gained)
{
    SDL_Event e = {};
    e.type = gained ? SDL_EVENT_WINDOW_FOCUS_GAINED : SDL_EVENT_WINDOW_FOCUS_LOST;
    menu_sdl_event(&e);
}

// What the ImGui context holds after a frame that took the queued input.
struct Seen {
    bool escape, e, q, a, enter, ctrl, ctrl_mod;
    ImVec2 mouse;
    bool left, right, middle;
    float wheel_y;
};

// Runs one whole frame and copies the state out from inside it, because ImGui clears the wheel
// value when the frame ends. Every call therefore takes queued input and moves the context on by a
// frame; it is not a plain read.
static Seen seen(ImGuiFrames &f)
{
    Seen s = {};
    f.frame([&] {
        ImGuiIO &io = ImGui::GetIO();
        s = {ImGui::IsKeyDown(ImGuiKey_Escape),
             ImGui::IsKeyDown(ImGuiKey_E),
             ImGui::IsKeyDown(ImGuiKey_Q),
             ImGui::IsKeyDown(ImGuiKey_A),
             ImGui::IsKeyDown(ImGuiKey_Enter),
             ImGui::IsKeyDown(ImGuiKey_LeftCtrl),
             io.KeyCtrl,
             io.MousePos,
             io.MouseDown[0],
             io.MouseDown[1],
             io.MouseDown[2],
             io.MouseWheel};
    });
    return s;
}

TEST(MenuSdl, F1AndEscapeOpenTheMenuAndEscapeReachesIt)
{
    expect_child_passed(run_case({}, [] {
        ImGuiFrames f;
        EXPECT_FALSE(menu_is_open());
        press(SDL_SCANCODE_ESCAPE);
        EXPECT_TRUE(menu_is_open()) << "Escape opens a closed menu";
        EXPECT_FALSE(input_cursor_allowed()) << "the cursor is free while the menu is open";
        EXPECT_FALSE(seen(f).escape) << "and does nothing else";

        // The same key now goes the other way: the menu is open, so the press is passed on to
        // ImGui. Nothing closes here, because the frame in seen() draws no menu that could act on
        // it.
        key(SDL_SCANCODE_ESCAPE, true);
        EXPECT_TRUE(menu_is_open()) << "the open menu decides what Escape does";
        EXPECT_TRUE(seen(f).escape);
        key(SDL_SCANCODE_ESCAPE, false);
        EXPECT_FALSE(seen(f).escape);

        key(SDL_SCANCODE_F1, true);
        key(SDL_SCANCODE_F1, true, true);
        key(SDL_SCANCODE_F1, true, true);
        key(SDL_SCANCODE_F1, false);
        EXPECT_FALSE(menu_is_open()) << "holding F1 toggles once";
        EXPECT_TRUE(input_cursor_allowed());
        press(SDL_SCANCODE_F1);
        EXPECT_TRUE(menu_is_open()) << "F1 opens it too";
    }));
}

TEST(MenuSdl, F10CyclesThePerformanceOverlayAlways)
{
    expect_child_passed(run_case({}, [] {
        // Expected value after each press, starting from off. The fourth entry shows the cycle
        // starting again. F1 opens the menu before the third press, so two presses are made with
        // it closed and two with it open.
        const char *modes[] = {"fps", "full", "off", "fps"};
        for (int i = 0; i < 4; i++) {
            if (i == 2)
                press(SDL_SCANCODE_F1);
            key(SDL_SCANCODE_F10, true);
            // A repeat that counted would move the setting two steps per turn, and the first check
            // would read "full" instead of "fps".
            key(SDL_SCANCODE_F10, true, true);
            key(SDL_SCANCODE_F10, false);
            EXPECT_STREQ(cfg_value("ZYQ_PERF_OVERLAY"), modes[i]) << i;
        }
        EXPECT_TRUE(menu_is_open());
    }));
}

TEST(MenuSdl, OnlyTheOverlaysKeysReachTheOpenMenu)
{
    expect_child_passed(run_case({}, [] {
        ImGuiFrames f;
        key(SDL_SCANCODE_E, true);
        key(SDL_SCANCODE_RETURN, true);
        EXPECT_FALSE(seen(f).e) << "a closed menu gets no keys";
        // Both keys are released before the menu opens, so whatever is down later comes from
        // presses sent to the open menu.
        key(SDL_SCANCODE_E, false);
        key(SDL_SCANCODE_RETURN, false);

        press(SDL_SCANCODE_F1);
        key(SDL_SCANCODE_E, true);
        key(SDL_SCANCODE_Q, true);
        key(SDL_SCANCODE_A, true);
        // The keypad's Enter is expected as ImGuiKey_Enter, which is the key that seen() reads.
        key(SDL_SCANCODE_KP_ENTER, true);
        key(SDL_SCANCODE_RCTRL, true);
        Seen s = seen(f);
        EXPECT_TRUE(s.e && s.q && s.enter);
        EXPECT_FALSE(s.a) << "letters other than E and Q go nowhere";
        EXPECT_TRUE(s.ctrl && s.ctrl_mod) << "the right Ctrl is the left one, with the modifier";
        key(SDL_SCANCODE_RCTRL, false);
        s = seen(f);
        EXPECT_FALSE(s.ctrl || s.ctrl_mod);

        // Focus changes always go through: losing it, ImGui lets go of the held keys.
        press(SDL_SCANCODE_F1);
        // E, Q and the keypad's Enter have had no release event, and F1 has just closed the menu.
        // Only the lost focus can let go of them, so it has to get through to ImGui even now.
        focus(false);
        s = seen(f);
        EXPECT_FALSE(s.e || s.q || s.enter);
    }));
}

TEST(MenuSdl, TheMouseReachesTheOpenMenuInPixels)
{
    expect_child_passed(run_case({}, [] {
        // Two pixels per window unit: the motion to (100, 50) must arrive as (200, 100), and a
        // button at x = 30 as x = 60.
        gfx_window_density_reported(2);
        ImGuiFrames f;
        motion(100, 50);
        Seen s = seen(f);
        // ImGui starts with the mouse at a huge negative position, so a negative x means that no
        // position has arrived yet.
        EXPECT_LT(s.mouse.x, 0) << "a closed menu gets no mouse";
        press(SDL_SCANCODE_F1);
        motion(100, 50);
        s = seen(f);
        EXPECT_EQ(s.mouse.x, 200);
        EXPECT_EQ(s.mouse.y, 100);

        const struct {
            Uint8 sdl;
            bool left, right, middle;
        } buttons[] = {
            {SDL_BUTTON_LEFT, true, false, false},
            {SDL_BUTTON_RIGHT, false, true, false},
            {SDL_BUTTON_MIDDLE, false, false, true},
            {SDL_BUTTON_X1, false, false, false},
        };
        for (const auto &b : buttons) {
            button(b.sdl, true, 30, 40);
            s = seen(f);
            EXPECT_EQ(s.left, b.left) << (int)b.sdl;
            EXPECT_EQ(s.right, b.right) << (int)b.sdl;
            EXPECT_EQ(s.middle, b.middle) << (int)b.sdl;
            if (b.left || b.right || b.middle) {
                EXPECT_EQ(s.mouse.x, 60) << "a button moves the mouse first";
            }
            button(b.sdl, false, 30, 40);
            // Run only for its frame, which takes in the release so that the next button starts
            // with none held.
            seen(f);
        }

        SDL_Event wheel = {};
        wheel.type = SDL_EVENT_MOUSE_WHEEL;
        wheel.wheel.y = -1.5f;
        menu_sdl_event(&wheel);
        // The wheel amount passes through with its sign and without the density factor of 2 that
        // positions get.
        EXPECT_EQ(seen(f).wheel_y, -1.5f);
    }));
}
