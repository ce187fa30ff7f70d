// SDL keyboard and mouse input, driven by synthetic events on a real SDL window under the test
// display: held keys by scancode and mouse button, Escape releasing the cursor and a click
// recapturing it, focus changes, accumulated motion, suspension and the outside permission with
// their wake event, a minimized window, a refused capture, the layout's punctuation characters,
// and readers on other threads.
//
// The module keeps its state for the process, so every case runs in a child.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "core/input_cursor.h"
#include "runtime/input_map.h"
#include "runtime/input_sdl.h"
#include "tests/support/child.h"
#include "tests/support/window_state.h"

// The names of this file, apart from those of the other test files of its batch.
namespace input_sdl_test
{

// Brings up SDL video and returns a synced window. On either failure the child ends here through
// exit_with_test_result, so the callers use the window without a null check.
static SDL_Window *window_open(void)
{
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        ADD_FAILURE() << "SDL video: " << SDL_GetError();
        exit_with_test_result();
    }
    SDL_Window *w = SDL_CreateWindow("input test", 320, 240, 0);
    if (!w) {
        ADD_FAILURE() << "SDL window: " << SDL_GetError();
        exit_with_test_result();
    }
    // SDL may apply window changes asynchronously. The sync waits for the new window's state to
    // settle before a test asks about its mouse mode.
    SDL_SyncWindow(w);
    return w;
}

// Calls the input code directly instead of pushing to SDL's queue, so an event has taken effect by
// the next line of the test, in exactly the order written there.
static void send(SDL_Event &e)
{
    input_sdl_event(&e);
}

// Reports a focus change to the input code only. SDL itself is not told, and the event leaves its
// window ID at 0.
static void focus(bool gained)
{
    SDL_Event e = {};
    e.type = gained ? SDL_EVENT_WINDOW_FOCUS_GAINED : SDL_EVENT_WINDOW_FOCUS_LOST;
    send(e);
}

// Fills in the scancode and leaves the layout-dependent key code and modifiers at 0, so a case can
// pass only if the input code works from the physical key. The parameter is a plain int so that a
// case can also send a number outside SDL's table, such as 600.
static void key(int scancode, bool down, bool repeat = false)
{
    SDL_Event e = {};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.scancode = (SDL_Scancode)scancode;
    e.key.down = down;
    e.key.repeat = repeat;
    send(e);
}

// Takes SDL's own button numbers, where 1 is left, 2 middle and 3 right.
static void button(int which, bool down)
{
    SDL_Event e = {};
    e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    e.button.button = (Uint8)which;
    e.button.down = down;
    send(e);
}

static void click(void)
{
    button(SDL_BUTTON_LEFT, true);
    button(SDL_BUTTON_LEFT, false);
}

// Sets only the relative movement; the absolute position stays 0.
static void motion(float x, float y)
{
    SDL_Event e = {};
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.xrel = x;
    e.motion.yrel = y;
    send(e);
}

// Hands the window thread's share of SDL's queue to the input code: the wake events.
static int wake_events_forward(void)
{
    int n = 0;
    SDL_Event e;
    // The loop empties the whole queue but forwards only events from SDL_EVENT_USER up. What the
    // display itself queued, such as real focus or mouse events, is dropped here so that it cannot
    // disturb the scripted sequence. The count lets a case check how many wake events were posted.
    while (SDL_PollEvent(&e))
        if (e.type >= SDL_EVENT_USER) {
            send(e);
            n++;
        }
    return n;
}

// A window that has the focus and the capture.
static SDL_Window *captured_window(void)
{
    SDL_Window *w = window_open();
    // The window is handed over before the focus event, so that this event already finds a window
    // to capture.
    input_sdl_window(w);
    focus(true);
    // Asks both the module and SDL, so that a case starts with the two known to agree.
    EXPECT_TRUE(ikb_captured());
    EXPECT_TRUE(SDL_GetWindowRelativeMouseMode(w));
    return w;
}

// Our log lines, without what SDL itself prints.
static std::string host_lines(const std::string &err)
{
    std::string out;
    for (size_t at = 0; at < err.size();) {
        // Cuts the text into lines that keep their newline; a last line without one runs to the
        // end of the text. For "abc\n[host] x\n" the first cut is 0 to 4 and is skipped, the
        // second is 4 to 13 and is kept.
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, 7, "[host] ") == 0)
            out += err.substr(at, end - at);
        at = end;
    }
    return out;
}

// The child's own failure messages are in its output, so both streams are printed when the status
// is not 0.
static void expect_exit_status_zero(const ChildResult &r)
{
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Every binding-map key and the scancode SDL reports for it.
TEST(InputSdl, EveryKeyFollowsItsScancode)
{
    ChildResult r = run_in_child([] {
        // A row maps a run of consecutive keys to consecutive scancodes: KEY_A is 4, so the key
        // two after it is 6. The zeros have rows of their own because SDL numbers them after the
        // nines (30 to 38, then 39). The function keys are split where F8, F10 and F11 are left
        // out.
        const struct {
            int first, last, scancode;
        } runs[] = {
            {KEY_A, KEY_Z, 4},
            {KEY_0, KEY_0, 39},
            {KEY_1, KEY_9, 30},
            {KEY_SPACE, KEY_SPACE, 44},
            {KEY_TAB, KEY_TAB, 43},
            {KEY_LSHIFT, KEY_LSHIFT, 225},
            {KEY_LCTRL, KEY_LCTRL, 224},
            {KEY_UP, KEY_UP, 82},
            {KEY_DOWN, KEY_DOWN, 81},
            {KEY_LEFT, KEY_LEFT, 80},
            {KEY_RIGHT, KEY_RIGHT, 79},
            {KEY_ENTER, KEY_ENTER, 40},
            {KEY_BACKSPACE, KEY_BACKSPACE, 42},
            {KEY_RSHIFT, KEY_RSHIFT, 229},
            {KEY_RCTRL, KEY_RCTRL, 228},
            {KEY_LALT, KEY_LALT, 226},
            {KEY_CAPSLOCK, KEY_CAPSLOCK, 57},
            {KEY_INSERT, KEY_INSERT, 73},
            {KEY_DELETE, KEY_DELETE, 76},
            {KEY_HOME, KEY_HOME, 74},
            {KEY_END, KEY_END, 77},
            {KEY_PAGEUP, KEY_PAGEUP, 75},
            {KEY_PAGEDOWN, KEY_PAGEDOWN, 78},
            {KEY_F2, KEY_F7, 59},
            {KEY_F9, KEY_F9, 66},
            {KEY_F12, KEY_F12, 69},
            {KEY_NUM0, KEY_NUM0, 98},
            {KEY_NUM1, KEY_NUM9, 89},
            {KEY_NUM_ADD, KEY_NUM_ADD, 87},
            {KEY_NUM_SUB, KEY_NUM_SUB, 86},
            {KEY_NUM_MUL, KEY_NUM_MUL, 85},
            {KEY_NUM_DIV, KEY_NUM_DIV, 84},
            {KEY_NUM_DECIMAL, KEY_NUM_DECIMAL, 99},
            {KEY_MINUS, KEY_MINUS, 45},
            {KEY_EQUALS, KEY_EQUALS, 46},
            {KEY_LBRACKET, KEY_LBRACKET, 47},
            {KEY_RBRACKET, KEY_RBRACKET, 48},
            {KEY_SEMICOLON, KEY_SEMICOLON, 51},
            {KEY_APOSTROPHE, KEY_APOSTROPHE, 52},
            {KEY_COMMA, KEY_COMMA, 54},
            {KEY_PERIOD, KEY_PERIOD, 55},
            {KEY_SLASH, KEY_SLASH, 56},
            {KEY_BACKSLASH, KEY_BACKSLASH, 49},
            {KEY_GRAVE, KEY_GRAVE, 53},
        };
        int covered = 0;
        for (const auto &run : runs)
            for (int k = run.first; k <= run.last; k++) {
                // Only one key is held at a time, and every other key is checked to be up, so a
                // scancode that sets a second key as well fails here. No window is needed for
                // this: key state is tracked without one.
                key(run.scancode + (k - run.first), true);
                for (int other = 1; other < KEY_COUNT; other++)
                    EXPECT_EQ(ikb_down(other), other == k) << "scancode for key " << k;
                key(run.scancode + (k - run.first), false);
                EXPECT_FALSE(ikb_down(k));
                covered++;
            }
        // Guards the table itself. A key added to the map without a row raises KEY_COUNT but not
        // covered. The 1 is index 0, which the loops skip, and the 5 are the mouse buttons tested
        // next.
        EXPECT_EQ(covered, KEY_COUNT - 1 - 5) << "every key but the mouse buttons";
        const struct {
            int button, key;
        } buttons[] = {{1, KEY_MOUSE_L},
                       {2, KEY_MOUSE_M},
                       {3, KEY_MOUSE_R},
                       {4, KEY_MOUSE_X1},
                       {5, KEY_MOUSE_X2}};
        for (const auto &b : buttons) {
            button(b.button, true);
            EXPECT_TRUE(ikb_down(b.key)) << "mouse button " << b.button;
            button(b.button, false);
            EXPECT_FALSE(ikb_down(b.key));
        }
        // Escape, F1, F8, F10 and F11 are no binding-map keys; scancodes beyond the table are
        // ignored.
        for (int sc : {41, 58, 65, 67, 68, 600})
            key(sc, true);
        // Starts at 0 and runs two past the last key, so that indexes outside the map are also
        // checked to read as not held.
        for (int k = 0; k < KEY_COUNT + 2; k++)
            EXPECT_FALSE(ikb_down(k)) << k;
        // Scancode 41 was among those just pressed and has not been let go, so Escape is held
        // while no key of the map is.
        EXPECT_TRUE(ikb_escape());
        key(41, false);
        EXPECT_FALSE(ikb_escape());
        exit_with_test_result();
    });
    expect_exit_status_zero(r);
}

TEST(InputSdl, EscapeReleasesAndAClickRecaptures)
{
    ChildResult r = run_in_child([] {
        SDL_Window *w = captured_window();
        key(SDL_SCANCODE_ESCAPE, true);
        EXPECT_TRUE(input_cursor_released());
        EXPECT_FALSE(ikb_captured());
        EXPECT_FALSE(SDL_GetWindowRelativeMouseMode(w)) << "off at once";
        key(SDL_SCANCODE_ESCAPE, false);
        // The press alone must recapture; the button is not let up until the checks are done.
        button(SDL_BUTTON_LEFT, true);
        EXPECT_FALSE(input_cursor_released());
        EXPECT_TRUE(ikb_captured());
        EXPECT_TRUE(ikb_down(KEY_MOUSE_L)) << "the click is also the game's";
        button(SDL_BUTTON_LEFT, false);
        // The last argument marks the event as an auto-repeat. Escape went up earlier, so no fresh
        // press precedes it, and only a fresh press may release the cursor.
        key(SDL_SCANCODE_ESCAPE, true, true);
        EXPECT_FALSE(input_cursor_released()) << "a repeat does not release again";
        key(SDL_SCANCODE_ESCAPE, false);
        ikb_menu_closed();
        EXPECT_TRUE(ikb_captured()) << "after a click-recapture, closing the menu changes nothing";
        key(SDL_SCANCODE_ESCAPE, true);
        EXPECT_TRUE(input_cursor_released());
        ikb_menu_closed();
        EXPECT_FALSE(input_cursor_released()) << "closing the menu ends the Escape release";
        EXPECT_FALSE(ikb_captured()) << "the capture waits for the next event";
        // The key going up is that next event: closing the menu only cleared the release, and
        // handling an event turns the capture back on.
        key(SDL_SCANCODE_ESCAPE, false);
        EXPECT_TRUE(ikb_captured());
        exit_with_test_result();
    });
    expect_exit_status_zero(r);
}

TEST(InputSdl, FocusLossDropsKeysAndTheCapture)
{
    ChildResult r = run_in_child([] {
        SDL_Window *w = captured_window();
        // Holds one input of each sort: a key of the map, F8, which is read through
        // input_flight_key instead, and a mouse button.
        key(SDL_SCANCODE_W, true);
        key(SDL_SCANCODE_F8, true);
        button(SDL_BUTTON_RIGHT, true);
        EXPECT_TRUE(ikb_down(KEY_W));
        EXPECT_TRUE(input_flight_key());
        // Escape is pressed before the focus goes, so that both its held state and the cursor
        // release are set. Without this the later checks that they were cleared would pass for
        // nothing.
        key(SDL_SCANCODE_ESCAPE, true);
        focus(false);
        EXPECT_FALSE(ikb_foreground());
        EXPECT_FALSE(ikb_down(KEY_W));
        EXPECT_FALSE(ikb_down(KEY_MOUSE_R));
        EXPECT_FALSE(ikb_escape());
        EXPECT_FALSE(input_flight_key());
        EXPECT_FALSE(ikb_captured());
        EXPECT_FALSE(SDL_GetWindowRelativeMouseMode(w));
        EXPECT_FALSE(input_cursor_released()) << "the release is cleared with the focus";
        focus(true);
        EXPECT_TRUE(ikb_captured()) << "regaining focus recaptures without a click";
        // F8 never got a key-up event, yet a new press has to count after the focus loss dropped
        // it.
        key(SDL_SCANCODE_F8, true);
        EXPECT_TRUE(input_flight_key());
        exit_with_test_result();
    });
    expect_exit_status_zero(r);
}

TEST(InputSdl, MotionAccumulatesWholePixelsWhileCaptured)
{
    ChildResult r = run_in_child([] {
        captured_window();
        // Neither 7 is an expected result, so a take that failed to write its outputs would be
        // noticed.
        int32_t dx = 7, dy = 7;
        // Two events sum to 1.0 and -1.5. The take returns whole pixels cut toward zero, 1 and -1,
        // and keeps the remaining -0.5 for later; rounding down would give -2.
        motion(0.5f, -0.75f);
        motion(0.5f, -0.75f);
        ikb_mouse_take(&dx, &dy);
        EXPECT_EQ(dx, 1);
        EXPECT_EQ(dy, -1);
        ikb_mouse_take(&dx, &dy);
        EXPECT_EQ(dx, 0) << "a take clears the sums";
        EXPECT_EQ(dy, 0);
        motion(0, -0.5f);
        ikb_mouse_take(&dx, &dy);
        EXPECT_EQ(dy, -1) << "the -0.5 left over joins the next motion";
        // These 30 pixels arrive while captured and are still waiting when Escape turns the
        // capture off. The second 30 below arrive after that, so the two cases are told apart.
        motion(30, 4);
        key(SDL_SCANCODE_ESCAPE, true);
        ikb_mouse_take(&dx, &dy);
        EXPECT_EQ(dx, 0) << "turning the capture off clears what was accumulated";
        motion(30, 4);
        ikb_mouse_take(&dx, &dy);
        EXPECT_EQ(dx, 0) << "motion while released is dropped";
        EXPECT_EQ(dy, 0);
        exit_with_test_result();
    });
    expect_exit_status_zero(r);
}

TEST(InputSdl, SuspensionAndPermissionWakeTheWindowThread)
{
    ChildResult r = run_in_child([] {
        // Both calls come before there is a window or a running SDL. They must record the state
        // without posting an event.
        input_cursor_suspend(1);
        ikb_cursor_update();
        SDL_Window *w = window_open();
        EXPECT_EQ(wake_events_forward(), 0) << "no wake event before the window";
        input_sdl_window(w);
        focus(true);
        EXPECT_FALSE(ikb_captured()) << "suspended before the window existed";
        input_cursor_suspend(0);
        // Lifting the suspension posts exactly one wake event, and forwarding that event is what
        // applies the capture.
        EXPECT_EQ(wake_events_forward(), 1);
        EXPECT_TRUE(ikb_captured());
        input_cursor_suspend(1);
        input_sdl_idle();
        EXPECT_FALSE(ikb_captured()) << "an idle window thread applies the pending change";
        // The idle call applied the change without taking the wake event out of the queue, so it
        // is still there to be counted.
        EXPECT_EQ(wake_events_forward(), 1);
        input_cursor_suspend(0);
        input_sdl_idle();
        EXPECT_TRUE(ikb_captured());
        // The permission alone wakes nobody and is not pending for idle; it takes effect only
        // after ikb_cursor_update.
        input_cursor_allow(0);
        input_sdl_idle();
        EXPECT_TRUE(ikb_captured()) << "nothing pending: idle changes nothing";
        ikb_cursor_update();
        // At least one rather than exactly one, because the event from the last
        // input_cursor_suspend(0) was never taken from the queue.
        EXPECT_GE(wake_events_forward(), 1);
        EXPECT_FALSE(ikb_captured());
        EXPECT_FALSE(SDL_GetWindowRelativeMouseMode(w));
        click();
        EXPECT_FALSE(ikb_captured()) << "a click does not override the permission";
        input_cursor_allow(1);
        ikb_cursor_update();
        wake_events_forward();
        EXPECT_TRUE(ikb_captured());
        exit_with_test_result();
    });
    expect_exit_status_zero(r);
}

TEST(InputSdl, AMinimizedWindowNeverHoldsTheCapture)
{
    ChildResult r = run_in_child([] {
        SDL_Window *w = captured_window();
        ASSERT_TRUE(window_minimized_set(w, true));
        // The key stands for any ordinary event: the capture is judged again as events are
        // handled, and this one has to find the window minimized.
        key(SDL_SCANCODE_A, true);
        EXPECT_FALSE(ikb_captured());
        click();
        EXPECT_FALSE(ikb_captured());
        ASSERT_TRUE(window_minimized_set(w, false));
        // After the restore a key going up is enough to bring the capture back; no click is
        // needed.
        key(SDL_SCANCODE_A, false);
        EXPECT_TRUE(ikb_captured());
        exit_with_test_result();
    });
    expect_exit_status_zero(r);
}

TEST(InputSdl, ARefusedCaptureIsLoggedAndTriedAgain)
{
    ChildResult r = run_in_child([] {
        SDL_Window *w = window_open();
        input_sdl_window(w);
        // Without the focus no capture is wanted, so the first attempt falls after the window is
        // destroyed, when SDL refuses it as an invalid window.
        focus(false);
        SDL_DestroyWindow(w);
        focus(true);
        EXPECT_FALSE(ikb_captured());
        key(SDL_SCANCODE_A, true);
        EXPECT_FALSE(ikb_captured());
        exit_with_test_result();
    });
    expect_exit_status_zero(r);
    // One line for the focus event and one for the key event. Comparing the whole text also shows
    // that asking ikb_captured neither tries again nor logs.
    EXPECT_EQ(host_lines(r.err), "[host] input: relative mouse mode on failed (Invalid window)\n"
                                 "[host] input: relative mouse mode on failed (Invalid window)\n");
}

TEST(InputSdl, PunctuationKeysTypeTheLayoutsCharacters)
{
    ChildResult r = run_in_child([] {
        // The window is not used itself; opening it starts SDL's video, which supplies the
        // keyboard layout.
        window_open();
        // The expected characters are those of a US layout. A 0 means no character: a letter gets
        // none here, nor does a function key or either end of the key range.
        const struct {
            int key;
            uint32_t c;
        } cases[] = {{KEY_MINUS, '-'}, {KEY_EQUALS, '='}, {KEY_LBRACKET, '['}, {KEY_SEMICOLON, ';'},
                     {KEY_COMMA, ','}, {KEY_SLASH, '/'},  {KEY_GRAVE, '`'},    {KEY_A, 0},
                     {KEY_F2, 0},      {KEY_NONE, 0},     {KEY_COUNT, 0}};
        for (const auto &c : cases)
            EXPECT_EQ(input_key_char(c.key), c.c) << c.key;
        exit_with_test_result();
    });
    expect_exit_status_zero(r);
}

// The window thread feeds events while other threads read the state and take the motion.
TEST(InputSdlThreads, ReadersOnOtherThreads)
{
    ChildResult r = run_in_child([] {
        captured_window();
        std::atomic<bool> done{false};
        std::atomic<int64_t> taken{0};
        std::thread reader([&] {
            while (!done.load()) {
                int32_t dx, dy;
                ikb_mouse_take(&dx, &dy);
                taken += dx;
                (void)ikb_down(KEY_W);
                (void)ikb_captured();
                (void)input_cursor_released();
                // Writes from outside the window thread too. The value is always 0, so the capture
                // stays on and no motion is dropped for that reason.
                input_cursor_suspend(0);
            }
        });
        for (int i = 0; i < 20000; i++) {
            motion(1, 0);
            // Down for odd i and up for even i, so the reader's view of the key keeps changing.
            key(SDL_SCANCODE_W, i & 1);
        }
        // The reader is stopped and joined before the last take, which collects what it left
        // behind. If it took 19990 pixels, 10 must remain here.
        done.store(true);
        reader.join();
        int32_t dx, dy;
        ikb_mouse_take(&dx, &dy);
        EXPECT_EQ(taken.load() + dx, 20000) << "no motion lost between the threads";
        exit_with_test_result();
    });
    expect_exit_status_zero(r);
}

} // namespace input_sdl_test
