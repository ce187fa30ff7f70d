// The pad polling over a recording pad: the rumble curve, the sensor axes, keys, mouse and pad
// composed through the binding map, the map following the settings, the pad's layout, rumble
// and motion switches, the menu chord with the overlay's own read of the pad, and the capture
// of the next key or button for the controls page.
//
// The polling keeps its device and clock state for the process, so the cases that poll run in
// a child.
#include <math.h>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/input_cursor.h"
#include "core/input_poll.h"
#include "core/kern.h"
#include "core/menu.h"
#include "runtime/input.h"
#include "runtime/input_sdl.h"
#include "tests/support/pad_recorder.h"
#include "tests/support/sdl_events.h"
#include "tests/support/settings.h"

// Start of the test clock in nanoseconds, that is 5 seconds. Cases add to it to move time on, so
// results never depend on how fast the test runs.
static const uint64_t T0 = 5000000000;

TEST(InputPoll, RumbleCurve)
{
    // The arguments are the amplitude, the curve and the strength. Zero, negative and NaN
    // amplitudes must all give a still motor; NaN needs its own care because every ordered
    // comparison with it is false.
    EXPECT_EQ(rumble_motor(0, 0.6f, 1.3f), 0);
    EXPECT_EQ(rumble_motor(0.5f, 0.6f, 0), 0);
    EXPECT_EQ(rumble_motor(-1, 0.6f, 1.3f), 0);
    EXPECT_EQ(rumble_motor(NAN, 0.6f, 1.3f), 0);
    // Strength 3 and amplitude 5 both overshoot, and the result stops at 65535 rather than
    // wrapping round in 16 bits.
    EXPECT_EQ(rumble_motor(1, 0.6f, 3), 65535);
    EXPECT_EQ(rumble_motor(5, 1, 1), 65535);
    // With curve and strength at 1 the result is close to linear: 0.25 * 65535 is about 16384, and
    // the bounds leave some 400 either way.
    EXPECT_GE(rumble_motor(0.25f, 1, 1), 16001);
    EXPECT_LE(rumble_motor(0.25f, 1, 1), 16799);
    EXPECT_GT(rumble_motor(0.1f, 0.6f, 1.3f), rumble_motor(0.1f, 1, 1.3f)) << "a curve lifts";
    EXPECT_GT(rumble_motor(0.3f, 0.6f, 1.3f), rumble_motor(0.3f, 0.6f, 1)) << "strength scales";
    EXPECT_EQ(input_rumble_triggers_enabled(), 0);
}

TEST(InputPoll, SensorAxesToTheConsoles)
{
    const struct {
        float acc[3], gyro[3];
        double want_acc[3], want_gyro[3];
    } cases[] = {
        // Flat on a table: gravity along SDL's y, turning about SDL's y.
        {{0, 9.80665f, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}},
        // Upright, facing the player.
        {{0, 0, -9.80665f}, {0, 0, 1}, {0, -1, 0}, {0, -1, 0}},
        {{9.80665f, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {1, 0, 0}},
    };
    for (const auto &c : cases) {
        double acc[3], gyro[3];
        // The cases together pin the mapping down: the gyroscope (x, y, z) becomes (x, -z, y), and
        // the acceleration takes the same turn with all signs flipped and is divided by 9.80665 to
        // give units of gravity. So (0, 9.80665, 0) becomes (0, 0, -1).
        input_motion_axes(c.acc, c.gyro, acc, gyro);
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(acc[i], c.want_acc[i], 1e-6) << i;
            // Rotation rates are only reordered and negated, so they compare exactly; the
            // acceleration goes through a division and needs a tolerance.
            EXPECT_EQ(gyro[i], c.want_gyro[i]) << i;
        }
    }
}

// Sends the event through the same handler as real SDL events. The key then counts as held in
// every later poll until its release is sent, so cases pair the two calls.
static void key(SDL_Scancode sc, bool down)
{
    SDL_Event e = {};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.scancode = sc;
    e.key.down = down;
    input_sdl_event(&e);
}

namespace
{

// Buttons are a mask with bit B_x set for each button held; the sticks run from -32767 to 32767
// with up positive.
struct Polled {
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
};

} // namespace

// One poll as the game makes it. It is not a pure read: it uses up mouse motion, acts on the menu
// chord and feeds the motion samples, so the number of calls in a case matters.
static Polled poll(void)
{
    Polled p;
    input_poll(&p.buttons, &p.lx, &p.ly, &p.rx, &p.ry);
    return p;
}

TEST(InputPoll, KeysAndPadAddUp)
{
    ChildResult r = run_with_settings({}, [] {
        PadRecorder &pad = PadRecorder::install();
        kern_test_clock(T0);
        Polled idle = poll();
        EXPECT_EQ(idle.buttons, 0u);
        EXPECT_EQ(idle.lx | idle.ly | idle.rx | idle.ry, 0);
        key(SDL_SCANCODE_E, true);
        key(SDL_SCANCODE_W, true);
        pad.state.down[PAD_SOUTH] = 1;
        pad.state.ly = 16384;
        pad.state.rx = 2000; // inside the 8% dead zone
        Polled p = poll();
        // Two sources of one button are combined by OR, so A shows once and no other bit is
        // disturbed.
        EXPECT_EQ(p.buttons, 1u << B_A) << "E and the Xbox south button are both A";
        EXPECT_EQ(p.ly, 32767) << "W and the stick, clamped";
        EXPECT_EQ(p.rx, 0);
        pad.state.ly = 0;
        pad.state.rx = -32768;
        p = poll();
        EXPECT_EQ(p.ly, 32767);
        EXPECT_EQ(p.rx, -32767);
        pad.state.down[PAD_EAST] = 1;
        EXPECT_EQ(poll().buttons, 1u << B_A | 1u << B_B);
        // Both buttons are down, so swapping A and B leaves the mask as it was. The change shows
        // only when south is released below: E and east then both give A, and B is gone.
        pad.label_layout(PAD_LAYOUT_NINTENDO);
        EXPECT_EQ(poll().buttons, 1u << B_A | 1u << B_B) << "by the labels: east is A";
        pad.state.down[PAD_SOUTH] = 0;
        EXPECT_EQ(poll().buttons, 1u << B_A);
        cfg_set("ZYQ_PAD_LAYOUT", "xbox");
        EXPECT_EQ(poll().buttons, 1u << B_A | 1u << B_B) << "the setting wins over the labels";
        // The recorder still holds east and the full right stick, so the poll must ignore the
        // state of a pad that is not connected.
        pad.connected = false;
        p = poll();
        EXPECT_EQ(p.buttons, 1u << B_A) << "the keys without a pad";
        EXPECT_EQ(p.rx, 0);
        key(SDL_SCANCODE_E, false);
        key(SDL_SCANCODE_W, false);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The overlay's poll: it reads the pad without keys or mouse, and unlike poll() it still returns
// input while the menu is open.
static Polled poll_ui(void)
{
    Polled p;
    input_poll_ui(&p.buttons, &p.lx, &p.ly, &p.rx, &p.ry);
    return p;
}

// START and BACK are the pad positions that the default map binds to Plus and Minus.
static void chord(PadRecorder &pad, bool down)
{
    pad.state.down[PAD_START] = pad.state.down[PAD_BACK] = down;
}

TEST(InputPoll, PlusWithMinusTogglesTheMenuWhoseOverlayReadsThePadAlone)
{
    ChildResult r = run_with_settings({}, [] {
        PadRecorder &pad = PadRecorder::install();
        kern_test_clock(T0);
        pad.state.down[PAD_SOUTH] = 1;
        chord(pad, true);
        EXPECT_EQ(poll().buttons, 1u << B_A) << "the chord is consumed, A passes as it opens";
        EXPECT_TRUE(menu_is_open());
        EXPECT_FALSE(input_cursor_allowed()) << "the cursor is free while the menu is open";

        key(SDL_SCANCODE_W, true);
        key(SDL_SCANCODE_X, true);
        pad.state.ly = 16384;
        Polled game = poll();
        EXPECT_TRUE(menu_is_open()) << "a hold toggles once";
        EXPECT_EQ(game.buttons, 0u) << "the game sees an idle pad";
        EXPECT_EQ(game.lx | game.ly | game.rx | game.ry, 0);
        Polled ui = poll_ui();
        EXPECT_EQ(ui.buttons, 1u << B_A | 1u << B_PLUS | 1u << B_MINUS)
            << "the pad's own buttons, chord included; X (ZR) is a key";
        // 16384 past the 8% dead zone: (16384 / 32767 - 0.08) / 0.92 of full, not W's full up.
        EXPECT_EQ(ui.ly, 14959);
        EXPECT_EQ(ui.lx | ui.rx | ui.ry, 0);
        key(SDL_SCANCODE_W, false);
        key(SDL_SCANCODE_X, false);

        // The chord toggles on the press, not while held, so a game poll has to see it released
        // before a new press counts.
        chord(pad, false);
        poll();
        chord(pad, true);
        // If the overlay's polls used up the press, the game's poll that follows would see only a
        // held chord and the menu could not be closed.
        for (int i = 0; i < 3; i++)
            poll_ui();
        EXPECT_TRUE(menu_is_open()) << "the overlay's poll leaves the chord to the game's";
        poll();
        EXPECT_FALSE(menu_is_open()) << "the chord pressed again closes the menu";
        EXPECT_TRUE(input_cursor_allowed());
        // The menu is already closed here, yet Plus and Minus stay hidden from the game while
        // held, so that closing the menu does not also press them in the game.
        EXPECT_EQ(poll().buttons, 1u << B_A) << "held on: no toggle, the chord stays consumed";
        EXPECT_FALSE(menu_is_open());

        pad.connected = false;
        EXPECT_EQ(poll_ui().buttons, 0u) << "without a pad the overlay reads nothing";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(InputPoll, TheMapFollowsTheSettings)
{
    ChildResult r = run_with_settings({{"ZYQ_BIND_A", "key:f"}}, [] {
        // Without the pad the masks below come from the keys alone.
        PadRecorder::install().connected = false;
        key(SDL_SCANCODE_F, true);
        EXPECT_EQ(poll().buttons, 1u << B_A | 1u << B_ZR)
            << "the settings are read at the first poll; f keeps pressing ZR as well";
        // Nothing but the setting changes; the next poll has to notice it and rebuild the map. F
        // is still held and falls back to the ZR it has by default.
        cfg_set("ZYQ_BIND_A", "key:g");
        EXPECT_EQ(poll().buttons, 1u << B_ZR) << "f presses ZR alone again";
        key(SDL_SCANCODE_F, false);
        key(SDL_SCANCODE_G, true);
        EXPECT_EQ(poll().buttons, 1u << B_A);
        InputMap copy;
        input_map_snapshot(&copy);
        // The poll above has already applied the settings, so the snapshot must equal the live map
        // byte for byte.
        EXPECT_EQ(memcmp(&copy, &input_map, sizeof copy), 0);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The log names the setting without its ZYQ_ prefix. Both lines must be there: one for the
    // value at the start, one for the change made while running.
    EXPECT_NE(r.err.find("[host] input: BIND_A = key:f\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[host] input: BIND_A = key:g\n"), std::string::npos) << r.err;
}

TEST(InputPollThreads, MouseMovesTheRightStickOverTheTimeBetweenPolls)
{
    ChildResult r = run_with_settings({{"ZYQ_MOUSE_SENS", "1"}}, [] {
        PadRecorder::install().connected = false;
        SDL_Init(SDL_INIT_VIDEO);
        SDL_Window *w = SDL_CreateWindow("poll test", 320, 240, 0);
        input_sdl_window(w);
        SDL_Event focus = {};
        focus.type = SDL_EVENT_WINDOW_FOCUS_GAINED;
        input_sdl_event(&focus);
        // Asserted before the arithmetic, so that a window or focus problem is not mistaken for a
        // wrong stick value.
        ASSERT_TRUE(ikb_captured());
        SDL_Event move = {};
        move.type = SDL_EVENT_MOUSE_MOTION;
        move.motion.xrel = 30;
        kern_test_clock(T0);
        input_sdl_event(&move);
        // With no earlier poll to measure from, a 60th of a second is assumed. 30 pixels in that
        // time are 1800 a second, which gives 0.6 of full deflection: 0.6 * 32767 is 19660. At
        // sensitivity 1, full deflection is thus 3000 pixels a second.
        EXPECT_EQ(poll().rx, 19660) << "the first poll takes a 60th of a second";
        kern_test_clock(T0 + 1000000000 / 30);
        input_sdl_event(&move);
        // The stick follows speed, not distance: the same 30 pixels over a 30th of a second are
        // 900 a second, or 0.3 of full.
        EXPECT_EQ(poll().rx, 9830) << "twice the time, half the deflection";
        kern_test_clock(T0 + 1000000000 / 30 + 1000000000 / 60);
        EXPECT_EQ(poll().rx, 0) << "no motion, centred";
        cfg_set("ZYQ_MOUSE_SENS", "2");
        // One 60th after the last poll. The product 2 * 1000000000 still fits a 32-bit int; a
        // factor of 3 would need a 64-bit constant.
        kern_test_clock(T0 + 1000000000 / 30 + 2 * 1000000000 / 60);
        move.motion.xrel = 15;
        input_sdl_event(&move);
        // 15 pixels in a 60th are 900 a second, doubled by the sensitivity to 1800, the same 0.6
        // as at first.
        EXPECT_EQ(poll().rx, 19660);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(InputPoll, RumbleReachesThePadUnlessTurnedOff)
{
    ChildResult r = run_with_settings({}, [] {
        PadRecorder &pad = PadRecorder::install();
        kern_test_clock(T0);
        EXPECT_EQ(input_rumble(100, 200, 250), 1);
        cfg_set("ZYQ_RUMBLE", "0");
        // A request made while rumble is off is replaced by a stop rather than dropped; otherwise
        // motors already running would go on until their time was up.
        input_rumble(100, 200, 250);
        pad.connected = false;
        EXPECT_EQ(input_rumble(0, 0, 0), 0);
        auto sent = pad.take();
        // The third entry is the call made with the pad gone: the recorder notes it although
        // input_rumble returns 0.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0], (PadRumble{100, 200, 250, T0}));
        EXPECT_EQ(sent[1], (PadRumble{0, 0, 0, T0})) << "turned off: the motors stop";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(InputPoll, MotionFeedsTheFusionOnceStarted)
{
    ChildResult r = run_with_settings({}, [] {
        PadRecorder &pad = PadRecorder::install();
        pad.has_motion = true;
        pad.acc[1] = 9.80665f;
        pad.gyro[1] = 1;
        kern_test_clock(T0);
        poll();
        MotionState s[4];
        EXPECT_EQ(motion_read(motion_global(), s, 4, T0), 0) << "nothing before the start";
        EXPECT_FALSE(input_motion_enabled());
        input_motion_start();
        // The second start must do nothing, hence a single entry in the recorded switches.
        input_motion_start();
        EXPECT_EQ(pad.motion_switches, std::vector<int>{1}) << "the sensors are turned on once";
        EXPECT_TRUE(input_motion_enabled());
        // One sample per poll, 4 ms apart. The array has room for four, so a count of 3 also shows
        // that the poll before the start left no sample behind.
        for (int i = 1; i <= 3; i++) {
            kern_test_clock(T0 + i * 4000000);
            poll();
        }
        ASSERT_EQ(motion_read(motion_global(), s, 4, T0 + 12000000), 3);
        // Gravity along SDL's y ends up as -1 on the console's z. The turn rate of 1 radian a
        // second lands on z too, now in turns a second: 1 / (2 * pi), about 0.159.
        EXPECT_NEAR(s[0].acc[2], -1, 1e-6);
        EXPECT_NEAR(s[0].gyro[2], 1 / (2 * M_PI), 1e-6);
        cfg_set("ZYQ_MOTION", "0");
        EXPECT_FALSE(input_motion_enabled());
        kern_test_clock(T0 + 16000000);
        poll();
        // Reading does not remove samples, so the same three come back; a poll that still fed the
        // fusion would make it four.
        EXPECT_EQ(motion_read(motion_global(), s, 4, T0 + 16000000), 3) << "no more samples";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(InputPoll, LayoutAndLabelsOfTheConnectedPad)
{
    ChildResult r = run_with_settings({}, [] {
        PadRecorder &pad = PadRecorder::install();
        EXPECT_EQ(input_pad_layout(), PAD_LAYOUT_XBOX);
        EXPECT_EQ(input_pad_label(PAD_SOUTH), PAD_LABEL_A);
        pad.label_layout(PAD_LAYOUT_NINTENDO);
        EXPECT_EQ(input_pad_layout(), PAD_LAYOUT_NINTENDO);
        EXPECT_EQ(input_pad_label(PAD_SOUTH), PAD_LABEL_B);
        pad.connected = false;
        // No pad is told apart from a real layout by a negative value, so callers have to check
        // the sign before using it.
        EXPECT_LT(input_pad_layout(), 0);
        EXPECT_EQ(input_pad_label(PAD_SOUTH), PAD_LABEL_UNKNOWN);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

static void mouse_left(bool down)
{
    SDL_Event e = sdl_button_event(SDL_BUTTON_LEFT, down);
    input_sdl_event(&e);
}

TEST(InputPoll, CaptureWaitsForTheNextPress)
{
    ChildResult r = run_with_settings({}, [] {
        PadRecorder &pad = PadRecorder::install();
        int id = -1;
        key(SDL_SCANCODE_E, true);
        // True starts a new wait and notes what is held at that moment; false carries the wait on.
        // No call to poll() is needed, as capture reads the keys and the pad itself.
        EXPECT_EQ(input_capture(true, &id), INPUT_CAPTURE_NONE);
        EXPECT_EQ(input_capture(false, &id), INPUT_CAPTURE_NONE) << "held when the wait began";
        key(SDL_SCANCODE_E, false);
        // This call is what notices the release. Without it the next one would still take E as
        // held since the start and would not answer.
        EXPECT_EQ(input_capture(false, &id), INPUT_CAPTURE_NONE);
        key(SDL_SCANCODE_E, true);
        EXPECT_EQ(input_capture(false, &id), INPUT_CAPTURE_KEY);
        EXPECT_EQ(id, KEY_E) << "pressed again";
        EXPECT_EQ(input_capture(false, &id), INPUT_CAPTURE_NONE) << "one press, one answer";
        key(SDL_SCANCODE_E, false);

        mouse_left(true);
        EXPECT_EQ(input_capture(false, &id), INPUT_CAPTURE_KEY);
        EXPECT_EQ(id, KEY_MOUSE_L) << "mouse buttons are keys";
        mouse_left(false);

        pad.state.down[PAD_NORTH] = 1;
        // Starting again takes north as already held, so only ZR, pressed afterwards, is answered.
        EXPECT_EQ(input_capture(true, &id), INPUT_CAPTURE_NONE) << "a new wait";
        pad.state.down[PAD_NORTH] = 0;
        pad.state.down[PAD_ZR] = 1;
        EXPECT_EQ(input_capture(false, &id), INPUT_CAPTURE_PAD);
        EXPECT_EQ(id, PAD_ZR);
        pad.state.down[PAD_ZR] = 0;

        pad.state.down[PAD_SOUTH] = 1;
        key(SDL_SCANCODE_Q, true);
        EXPECT_EQ(input_capture(false, &id), INPUT_CAPTURE_KEY) << "keys come before buttons";
        EXPECT_EQ(id, KEY_Q);
        // Escape is answered as a cancel and not as a key, even with Q and the south button still
        // held.
        key(SDL_SCANCODE_ESCAPE, true);
        EXPECT_EQ(input_capture(false, &id), INPUT_CAPTURE_CANCEL);
        key(SDL_SCANCODE_ESCAPE, false);
        key(SDL_SCANCODE_Q, false);
        pad.connected = false;
        EXPECT_EQ(input_capture(false, &id), INPUT_CAPTURE_NONE) << "a pad gone presses nothing";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(InputPoll, TheSnapshotFollowsTheSettingsWithoutAPoll)
{
    ChildResult r = run_with_settings({}, [] {
        PadRecorder::install().connected = false;
        InputMap m;
        // The snapshot has to bring the map up to date by itself, because no poll runs in this
        // case. A caller that edits bindings one after another would otherwise work from an
        // outdated map.
        input_map_snapshot(&m);
        uint8_t keys[4];
        ASSERT_EQ(input_map_keys_of(&m, B_A, keys, 4), 1);
        EXPECT_EQ(keys[0], KEY_E);
        cfg_set("ZYQ_BIND_A", "key:g");
        input_map_snapshot(&m);
        // Still a single key: binding A to g replaces the default E instead of adding to it.
        ASSERT_EQ(input_map_keys_of(&m, B_A, keys, 4), 1);
        EXPECT_EQ(keys[0], KEY_G) << "an edit sees the edit before it";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
