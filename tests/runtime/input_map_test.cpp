// The binding map: names, the default table, the held-key, pad-button, mouse and stick
// conversions, binding lines and their log lines, loading from the settings, the settings line
// written back and read again, editing keys and pad buttons with the face buttons pinned, the
// menu chords, and maps built by code that hold any value.
//
// Cases that read settings run in a child with exactly those settings; the others restore the
// live map to the defaults after each case.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/input_map.h"
#include "tests/support/child.h"
#include "tests/support/settings.h"

// Checks how a binding map turns held keys, pad buttons and mouse motion into a button mask and
// stick positions, and how its bindings are read, edited and written as text. Small helpers wrap
// the map's calls and return vectors or strings that can be compared directly. The press and stick
// helpers use the live global map, while the others take the map to inspect, so a case that edits
// a local map must assign it to input_map before pressing anything. Cases on the fixture get the
// defaults back afterwards, and those that need settings or log text run in a child.
typedef std::vector<uint8_t> Codes;

// Lists an action's keys in table order, so comparisons with the result are sensitive to order.
// The buffer has the size of the whole table and cannot run out even if one action owns every row.
static Codes keys_of(const InputMap &m, int action)
{
    uint8_t out[INPUT_BINDING_MAX];
    int n = input_map_keys_of(&m, action, out, INPUT_BINDING_MAX);
    return Codes(out, out + n);
}

static Codes pads_of(const InputMap &m, int action, int layout)
{
    uint8_t out[INPUT_PAD_BINDING_MAX];
    int n = input_map_pads_of(&m, action, layout, out, INPUT_PAD_BINDING_MAX);
    return Codes(out, out + n);
}

// Builds the held state the way the map expects it, as one byte per key code with nonzero meaning
// held. A bit in the result has the number of its action, so A is 0x1, B is 0x2 and ZL is 0x100.
static uint64_t keys_press(const Codes &held)
{
    uint8_t down[KEY_COUNT] = {};
    for (uint8_t k : held)
        down[k] = 1;
    return input_map_buttons(down);
}

// Stick 0 is the left one and stick 1 the right; the pair returned is x, then y with up positive.
static std::array<int32_t, 2> keys_stick(const Codes &held, int stick)
{
    uint8_t down[KEY_COUNT] = {};
    for (uint8_t k : held)
        down[k] = 1;
    std::array<int32_t, 2> out;
    input_map_stick(down, stick, out.data());
    return out;
}

// The layout picks one of two pad tables, so the same physical button can answer as different
// actions.
static uint64_t pads_press(const Codes &held, int layout)
{
    uint8_t down[PAD_COUNT] = {};
    for (uint8_t p : held)
        down[p] = 1;
    return input_map_pad_buttons(down, layout);
}

static std::string line_of(const InputMap &m, int action)
{
    char line[256];
    input_map_line(&m, action, line, sizeof line);
    return line;
}

// Cases here change the global map, and resetting it in TearDown also covers a case that stops
// early at a failed ASSERT.
class InputMap_ : public testing::Test
{
  protected:
    void TearDown() override { input_map_reset(); }
};

// The arrays spell out the numbering as well as the names, since position in them is the code.
// Actions start at 0, whereas code 0 for keys and pad buttons means none and has no name, hence
// the empty first entry and the loop from 1.
TEST(InputMapNames, EveryCodeHasItsSettingName)
{
    const char *actions[] = {"A",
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
                             "RSTICK_DOWN"};
    for (int a = 0; a < ACTION_COUNT; a++)
        EXPECT_STREQ(input_action_name(a), actions[a]) << a;
    const struct {
        int key;
        const char *name;
    } keys[] = {
        {KEY_A, "a"},
        {KEY_Z, "z"},
        {KEY_0, "0"},
        {KEY_1, "1"},
        {KEY_9, "9"},
        {KEY_SPACE, "space"},
        {KEY_LCTRL, "lctrl"},
        {KEY_RIGHT, "right"},
        {KEY_MOUSE_L, "mouse_l"},
        {KEY_MOUSE_X2, "mouse_x2"},
        {KEY_ENTER, "enter"},
        {KEY_PAGEDOWN, "pagedown"},
        {KEY_F2, "f2"},
        {KEY_F7, "f7"},
        {KEY_F9, "f9"},
        {KEY_F12, "f12"},
        {KEY_NUM0, "num0"},
        {KEY_NUM9, "num9"},
        {KEY_NUM_ADD, "num_add"},
        {KEY_NUM_DECIMAL, "num_decimal"},
        {KEY_MINUS, "minus"},
        {KEY_SLASH, "slash"},
        {KEY_GRAVE, "grave"},
    };
    for (const auto &k : keys)
        EXPECT_STREQ(input_key_name(k.key), k.name) << k.key;
    // Pins a few key codes to fixed numbers, so that inserting a key in the middle of the list is
    // noticed even when the names still match.
    EXPECT_EQ(KEY_NUM_ADD, 80);
    EXPECT_EQ(KEY_GRAVE, 95);
    EXPECT_EQ(KEY_MOUSE_L, 45);
    const char *pads[] = {nullptr,    "south",      "east",      "west",  "north", "lstick",
                          "rstick",   "l",          "r",         "start", "back",  "dpad_left",
                          "dpad_up",  "dpad_right", "dpad_down", "zl",    "zr",    "lpaddle1",
                          "rpaddle1", "lpaddle2",   "rpaddle2"};
    for (int p = 1; p < PAD_COUNT; p++)
        EXPECT_STREQ(input_pad_name(p), pads[p]) << p;
    for (int outside : {-1, 24, 255})
        EXPECT_EQ(input_action_name(outside), nullptr);
    for (int outside : {-1, 0, 96})
        EXPECT_EQ(input_key_name(outside), nullptr);
    for (int outside : {-1, 0, 21})
        EXPECT_EQ(input_pad_name(outside), nullptr);
}

// The order of rows is checked too, because it decides which key is slot 0 or slot 1 of an action
// when keys are edited. ZL, for example, has the right mouse button in slot 0 and Z in slot 1.
TEST(InputMapDefaults, TheTableInItsOrder)
{
    const InputMap *d = input_map_defaults();
    ASSERT_EQ(d->nkeys, 26);
    EXPECT_EQ(d->keys[0].key, KEY_W);
    EXPECT_EQ(d->keys[0].action, B_SL_UP);
    EXPECT_EQ(d->keys[25].key, KEY_M);
    EXPECT_EQ(d->keys[25].action, B_MINUS);
    EXPECT_EQ(keys_of(*d, B_ZL), (Codes{KEY_MOUSE_R, KEY_Z}));
    EXPECT_EQ(keys_of(*d, B_ZR), (Codes{KEY_F, KEY_X}));
    ASSERT_EQ(d->npads[0], 16);
    ASSERT_EQ(d->npads[1], 16);
    const struct {
        int action;
        int layout0, layout1;
    } face[] = {{B_A, PAD_EAST, PAD_SOUTH},
                {B_B, PAD_SOUTH, PAD_EAST},
                {B_X, PAD_NORTH, PAD_WEST},
                {B_Y, PAD_WEST, PAD_NORTH}};
    for (const auto &f : face) {
        EXPECT_EQ(pads_of(*d, f.action, 0), Codes{(uint8_t)f.layout0}) << f.action;
        EXPECT_EQ(pads_of(*d, f.action, 1), Codes{(uint8_t)f.layout1}) << f.action;
    }
    for (int layout = 0; layout < 2; layout++) {
        EXPECT_EQ(pads_of(*d, B_PLUS, layout), Codes{PAD_START});
        // The stick directions are the last eight actions, so the loop from B_SL_LEFT to the end
        // covers both sticks.
        for (int stick = B_SL_LEFT; stick < ACTION_COUNT; stick++)
            EXPECT_TRUE(pads_of(*d, stick, layout).empty()) << stick;
    }
    EXPECT_EQ(memcmp(&input_map, d, sizeof input_map), 0) << "the live map starts as the defaults";
}

// Two keys of one action set its bit once: Z and the right mouse button both give ZL, so with Y
// the mask is 0x108. In 0x4E10 the bits are RIGHT, MINUS, PLUS, ZR and LCLICK. Keys bound to stick
// directions add no bit at all.
TEST_F(InputMap_, HeldKeysPressButtons)
{
    const struct {
        Codes held;
        uint64_t buttons;
    } cases[] = {
        {{}, 0},
        {{KEY_MOUSE_L}, 0x8},
        {{KEY_MOUSE_L, KEY_Z, KEY_MOUSE_R}, 0x108},
        {{KEY_3, KEY_LCTRL, KEY_M, KEY_TAB, KEY_X}, 0x4E10},
        {{KEY_W, KEY_A, KEY_UP}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(keys_press(c.held), c.buttons) << c.buttons;
}

// Two directions at a right angle are scaled back to the circle: 32767 divided by the square root
// of 2 is about 23170 on each axis. Opposite keys cancel, and a stick number other than 0 or 1
// yields a centred stick.
TEST_F(InputMap_, HeldDirectionKeysMoveSticks)
{
    const struct {
        Codes held;
        int stick;
        int32_t x, y;
    } cases[] = {
        {{KEY_W}, 0, 0, 32767},
        {{KEY_W, KEY_A}, 0, -23170, 23170},
        {{KEY_S, KEY_D}, 0, 23170, -23170},
        {{KEY_W, KEY_A, KEY_S, KEY_D}, 0, 0, 0},
        {{KEY_LEFT}, 1, -32767, 0},
        {{KEY_LEFT}, 0, 0, 0},
        {{KEY_DOWN, KEY_RIGHT}, 1, 23170, -23170},
        {{KEY_W}, 2, 0, 0},
    };
    for (const auto &c : cases) {
        auto s = keys_stick(c.held, c.stick);
        EXPECT_EQ(s[0], c.x) << c.stick << " " << c.held.size();
        EXPECT_EQ(s[1], c.y) << c.stick << " " << c.held.size();
    }
}

// Tilt follows speed and not distance. 30 counts in 1/60 s are 1800 per second, which gives 0.6 of
// full scale, or 19660; the same motion over twice the time gives half. Zero or negative time must
// give a centred stick instead of a division by zero or a reversed tilt.
TEST(InputMapMouse, MotionTiltsTheRightStick)
{
    const struct {
        int32_t dx, dy;
        double dt;
        float sens;
        int32_t x, y;
    } cases[] = {
        {30, 0, 1.0 / 60, 1, 19660, 0},
        {30, 0, 2.0 / 60, 1, 9830, 0},
        {15, 0, 1.0 / 60, 2, 19660, 0},
        {30, 0, 1.0 / 60, 0, 0, 0},
        {30, 0, 0, 1, 0, 0},
        {30, 0, -1, 1, 0, 0},
    };
    for (const auto &c : cases) {
        int32_t out[2];
        input_mouse_stick(c.dx, c.dy, c.dt, c.sens, out);
        EXPECT_EQ(out[0], c.x) << c.dx << " at " << c.sens;
        EXPECT_EQ(out[1], c.y);
    }
    int32_t up[2];
    input_mouse_stick(0, -10, 1.0 / 60, 1, up);
    EXPECT_EQ(up[0], 0);
    EXPECT_GE(up[1], 1) << "moving up is stick up";
    int32_t big[2];
    // The return value is the tilt asked for before limiting. 1000 counts in 1/60 s are 20 times
    // full scale on each axis, so the length is 20 times the square root of 2, about 28.3, while
    // the output stays within the circle.
    double asked = input_mouse_stick(1000, 1000, 1.0 / 60, 1, big);
    EXPECT_LE((int64_t)big[0] * big[0] + (int64_t)big[1] * big[1], 1ll << 30);
    EXPECT_GT(asked, 28);
    EXPECT_LT(asked, 29);
    int32_t ignored[2];
    EXPECT_EQ(input_mouse_stick(100, 0, 1.0 / 60, 2, ignored),
              2 * input_mouse_stick(100, 0, 1.0 / 60, 1, ignored));
}

// Inside the dead zone the output is zero, and outside it the rest of the travel is stretched to
// the full range. The zone is measured on the length of the vector: (3000, -2000) is about 0.11 of
// full scale and falls within 0.15. A dead zone of 1 swallows even full tilt, and one that is not
// a number acts like none.
TEST(InputMapPadStick, RadialDeadZone)
{
    const struct {
        int32_t x, y;
        float dead;
        int32_t ox, oy;
    } exact[] = {
        {3000, -2000, 0.15f, 0, 0},  {4000, -3000, 0, 4000, -3000},
        {32767, 0, 0.15f, 32767, 0}, {0, 0, 0, 0, 0},
        {32767, 0, 1, 0, 0},         {20000, 0, NAN, 20000, 0},
    };
    for (const auto &c : exact) {
        int32_t out[2];
        input_pad_stick(c.x, c.y, c.dead, out);
        EXPECT_EQ(out[0], c.ox) << c.x << "," << c.y << " in " << c.dead;
        EXPECT_EQ(out[1], c.oy) << c.x << "," << c.y << " in " << c.dead;
    }
    int32_t corner[2];
    input_pad_stick(-32768, -32768, 0.15f, corner);
    EXPECT_GE(corner[0], -32767);
    EXPECT_LT(corner[0], 0);
    EXPECT_LT(corner[1], 0);
    // Widened to 64 bits because two squares of 32768 add up to 2^31, one more than a 32-bit int
    // can hold.
    EXPECT_LE((int64_t)corner[0] * corner[0] + (int64_t)corner[1] * corner[1], 1ll << 30);
    int32_t half[2];
    // Half tilt is 0.5, so the result is (0.5 - 0.2) / (1 - 0.2) = 0.375 of full scale, about
    // 12288; the bounds leave room for rounding.
    input_pad_stick(0, 16384, 0.2f, half);
    EXPECT_EQ(half[0], 0);
    EXPECT_GE(half[1], 12284);
    EXPECT_LE(half[1], 12290);
}

// The values are percentages. A setting for one stick beats the common one, which beats the
// built-in 0.08. Numbers are limited to the range 0 to 50, so 80 becomes 0.5 and -5 becomes 0,
// while text that reads as not a number falls back to the default.
TEST(InputMapPadStick, DeadZoneSettings)
{
    const struct {
        std::vector<Setting> settings;
        float left, right;
    } cases[] = {
        {{}, 0.08f, 0.08f},
        {{{"ZYQ_STICK_DEADZONE", "12"}}, 0.12f, 0.12f},
        {{{"ZYQ_STICK_DEADZONE", "12"}, {"ZYQ_RSTICK_DEADZONE", "20"}}, 0.12f, 0.20f},
        {{{"ZYQ_LSTICK_DEADZONE", "80"}}, 0.5f, 0.08f},
        {{{"ZYQ_STICK_DEADZONE", "-5"}}, 0, 0},
        {{{"ZYQ_LSTICK_DEADZONE", "nan"}}, 0.08f, 0.08f},
    };
    for (const auto &c : cases) {
        ChildResult r = run_with_settings(c.settings, [&] {
            EXPECT_NEAR(input_pad_deadzone(0), c.left, 1e-6);
            EXPECT_NEAR(input_pad_deadzone(1), c.right, 1e-6);
            exit_with_test_result();
        });
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// The percentage is of the vector's length: (3000, -4000) has length 5000, and 5000 / 32767 is
// 15.259 percent.
TEST(InputMapPadStick, PercentOfFullScale)
{
    EXPECT_NEAR(input_stick_percent(32767, 0), 100, 0.01);
    EXPECT_EQ(input_stick_percent(0, 0), 0);
    EXPECT_NEAR(input_stick_percent(3000, -4000), 15.259254737998596, 1e-9);
}

// A layout named in the setting wins whatever the pad's labels say, and its case is ignored. With
// "auto", no setting or an unknown word, the label decides: an A on the east button gives layout
// 0, otherwise layout 1.
TEST(InputMapPadLayout, SettingThenLabels)
{
    const struct {
        const char *setting;
        int east_a;
        int layout;
    } cases[] = {
        {"auto", 1, 0},     {nullptr, 0, 1}, {"Xbox", 1, 1},      {"nintendo", 0, 0},
        {"NINTENDO", 0, 0}, {"auto", 0, 1},  {"something", 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(input_pad_layout_pick(c.setting, c.east_a), c.layout)
            << (c.setting ? c.setting : "NULL") << " " << c.east_a;
}

// South and north are B and X in layout 0, which is 0x2 + 0x4, but A and Y in layout 1, which is
// 0x1 + 0x8. A layout number past the two tables presses nothing.
TEST_F(InputMap_, HeldPadButtonsPerLayout)
{
    EXPECT_EQ(pads_press({PAD_SOUTH, PAD_NORTH}, 0), 0x6u);
    EXPECT_EQ(pads_press({PAD_SOUTH, PAD_NORTH}, 1), 0x9u);
    EXPECT_EQ(pads_press({PAD_ZR, PAD_START}, 1), 0x600u);
    EXPECT_EQ(pads_press({PAD_RPADDLE1}, 1), 0u) << "a back paddle is unbound by default";
    EXPECT_EQ(pads_press({PAD_SOUTH}, 2), 0u) << "no such layout";
}

// The rows a bind line must satisfy: what it answers and what the action then holds.
TEST_F(InputMap_, BindLinesReplaceTheActionsBindings)
{
    const struct {
        const char *button, *line;
        int applied;
        int action;
        Codes keys, pads0, pads1;
    } cases[] = {
        {"A", "pad:west", 1, B_A, {}, {PAD_WEST}, {PAD_WEST}},
        {"ZL",
         "pad:default, pad:rpaddle1",
         1,
         B_ZL,
         {},
         {PAD_ZL, PAD_RPADDLE1},
         {PAD_ZL, PAD_RPADDLE1}},
        {"LSTICK_UP", "key:i, pad:south", 1, B_SL_UP, {KEY_I}, {}, {}},
        {"A", "key:default, pad:north", 1, B_A, {KEY_E}, {PAD_NORTH}, {PAD_NORTH}},
        {"B", "key:j, pad:default", 1, B_B, {KEY_J}, {PAD_SOUTH}, {PAD_EAST}},
        {"b", " KEY:J\t,Pad:Default \r", 1, B_B, {KEY_J}, {PAD_SOUTH}, {PAD_EAST}},
        {"ZR", "key:default, key:z", 1, B_ZR, {KEY_F, KEY_X, KEY_Z}, {}, {}},
        {"Y", "key:mouse_l, key:MOUSE_L", 1, B_Y, {KEY_MOUSE_L, KEY_MOUSE_L}, {}, {}},
        {"X", "none", 1, B_X, {}, {}, {}},
        {"X", "none, key:q", 1, B_X, {KEY_Q}, {}, {}},
        {"A", "key:e, junk, pad:east", 1, B_A, {KEY_E}, {PAD_EAST}, {PAD_EAST}},
        {"X", "key:nosuch", 0, B_X, {KEY_SPACE}, {PAD_NORTH}, {PAD_WEST}},
        {"X", "", 0, B_X, {KEY_SPACE}, {PAD_NORTH}, {PAD_WEST}},
        {"X", ",,,", 0, B_X, {KEY_SPACE}, {PAD_NORTH}, {PAD_WEST}},
        {"LSTICK_UP", "pad:default", 0, B_SL_UP, {KEY_W}, {}, {}},
        {"NOSUCH", "key:e", 0, B_A, {KEY_E}, {PAD_EAST}, {PAD_SOUTH}},
    };
    for (const auto &c : cases) {
        // Starting again from the defaults keeps one row's bindings out of the next, and makes the
        // rows that answer 0 show untouched defaults.
        input_map_reset();
        EXPECT_EQ(input_map_bind(c.button, c.line), c.applied) << c.button << " = " << c.line;
        EXPECT_EQ(keys_of(input_map, c.action), c.keys) << c.button << " = " << c.line;
        EXPECT_EQ(pads_of(input_map, c.action, 0), c.pads0) << c.button << " = " << c.line;
        EXPECT_EQ(pads_of(input_map, c.action, 1), c.pads1) << c.button << " = " << c.line;
    }
}

// Binding does not take a button away from other actions. West is already X in layout 1, so after
// A is bound to it one press gives A and X together, 0x1 + 0x4 = 0x5.
TEST_F(InputMap_, BindLinesAsThePadAndKeysSeeThem)
{
    EXPECT_EQ(input_map_bind("A", "pad:west"), 1);
    EXPECT_EQ(pads_press({PAD_WEST}, 1), 0x5u) << "the bound button in every layout";
    EXPECT_EQ(pads_press({PAD_SOUTH}, 1), 0u) << "the layout's own A button no longer";
    input_map_reset();
    EXPECT_EQ(input_map_bind("ZL", "pad:default, pad:rpaddle1"), 1);
    EXPECT_EQ(pads_press({PAD_RPADDLE1}, 0), 0x100u);
    EXPECT_EQ(pads_press({PAD_ZL}, 0), 0x100u);
    input_map_reset();
    EXPECT_EQ(input_map_bind("LSTICK_UP", "key:i, pad:south"), 1);
    EXPECT_EQ(keys_stick({KEY_I}, 0)[1], 32767);
    EXPECT_EQ(keys_stick({KEY_W}, 0)[1], 0);
    EXPECT_EQ(input_map_bind("A", "key:default, pad:north"), 1);
    EXPECT_EQ(keys_press({KEY_E}), 0x1u);
    EXPECT_EQ(pads_press({PAD_NORTH}, 1), 0x9u);
    EXPECT_EQ(input_map_bind("B", "key:j, pad:default"), 1);
    EXPECT_EQ(pads_press({PAD_EAST}, 1), 0x2u);
    EXPECT_EQ(pads_press({PAD_SOUTH}, 0), 0x2u);
}

// Needs a child so that the error stream can be captured. Lines that apply cleanly print nothing,
// and neither does the empty line: the one "no valid entry" message belongs to the line whose two
// entries were both bad.
TEST(InputMapBind, LogLines)
{
    ChildResult r = run_in_child([] {
        input_map_bind("START", "key:e");
        input_map_bind("LSTICK_UP", "key:i, pad:south");
        input_map_bind("X", "key:nosuch, bogus");
        input_map_bind("X", "");
        input_map_bind("X", "key:space");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "[host] input: bind: unknown button 'START'\n"
              "[host] input: bind LSTICK_UP: ignoring 'pad:south' (expected pad:<name> or "
              "key:<name>; stick directions take keys only)\n"
              "[host] input: bind X: ignoring 'key:nosuch' (expected pad:<name> or key:<name>; "
              "stick directions take keys only)\n"
              "[host] input: bind X: ignoring 'bogus' (expected pad:<name> or key:<name>; stick "
              "directions take keys only)\n"
              "[host] input: bind X: no valid entry, keeping the defaults\n");
}

TEST_F(InputMap_, LongLinesAreCutAndFullTablesDropSilently)
{
    std::string line;
    for (int i = 0; i < 51; i++)
        line += "key:a,";
    // The first 255 characters: 42 whole entries, then "key" alone.
    EXPECT_EQ(input_map_bind("A", line.c_str()), 1);
    EXPECT_EQ(keys_of(input_map, B_A).size(), 42u);
    // The 24 actions ask for 120 rows in all, more than the table has. Binding first removes the
    // action's own rows, so A goes from 42 keys to 5 and frees room for the next ones. The last
    // action finds space for just one of its five keys.
    for (int a = 0; a < ACTION_COUNT; a++)
        input_map_bind(input_action_name(a), "key:a, key:b, key:c, key:d, key:e");
    EXPECT_EQ(input_map.nkeys, INPUT_BINDING_MAX);
    EXPECT_EQ(keys_of(input_map, B_A).size(), 5u);
    EXPECT_EQ(keys_of(input_map, B_SR_DOWN).size(), 1u) << "what does not fit is dropped";
}

// The map is passed in uninitialised, so loading must fill all of it from the defaults before it
// applies the settings. The second run has no settings and must give the plain defaults.
TEST(InputMapLoad, SettingsIntoAMapOfItsOwn)
{
    ChildResult r = run_with_settings(
        {{"ZYQ_BIND_A", "key:f, pad:default"}, {"ZYQ_BIND_LSTICK_LEFT", "key:q"}}, [] {
            InputMap m;
            input_map_load(&m);
            EXPECT_EQ(keys_of(m, B_A), Codes{KEY_F});
            EXPECT_EQ(keys_of(m, B_SL_LEFT), Codes{KEY_Q});
            EXPECT_EQ(keys_of(input_map, B_A), Codes{KEY_E}) << "the live map is untouched";
            exit_with_test_result();
        });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "") << "loading is silent";
    r = run_with_settings({}, [] {
        InputMap m;
        input_map_load(&m);
        EXPECT_EQ(keys_of(m, B_A), Codes{KEY_E});
        EXPECT_EQ(keys_of(m, B_SL_LEFT), Codes{KEY_A});
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out;
}

// Configuring discards what was bound before, so the earlier "none" for B leaves no trace. The log
// goes by action number and not by the order of the settings, which puts A before ZR. A setting
// that was rejected gets no "BIND_" line.
TEST(InputMapLoad, ConfigureLogsEachLineApplied)
{
    ChildResult r =
        run_with_settings({{"ZYQ_BIND_ZR", "key:k"},
                           {"ZYQ_BIND_A", "key:nosuch"},
                           {"ZYQ_BIND_RSTICK_DOWN", "key:j, key:default"}},
                          [] {
                              input_map_bind("B", "none");
                              input_map_configure();
                              EXPECT_EQ(keys_of(input_map, B_ZR), Codes{KEY_K});
                              EXPECT_EQ(keys_of(input_map, B_A), Codes{KEY_E});
                              EXPECT_EQ(keys_of(input_map, B_B), Codes{KEY_LSHIFT})
                                  << "rebuilt from the defaults";
                              // Default keys come first in the result even though the line names
                              // "key:default" last.
                              EXPECT_EQ(keys_of(input_map, B_SR_DOWN), (Codes{KEY_DOWN, KEY_J}));
                              exit_with_test_result();
                          });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err,
              "[host] input: bind A: ignoring 'key:nosuch' (expected pad:<name> or key:<name>; "
              "stick directions take keys only)\n"
              "[host] input: bind A: no valid entry, keeping the defaults\n"
              "[host] input: BIND_ZR = key:k\n"
              "[host] input: BIND_RSTICK_DOWN = key:j, key:default\n");
}

static Codes sorted(Codes c)
{
    std::sort(c.begin(), c.end());
    return c;
}

// The line written for an action after a bind line, and that line read back into a fresh map
// gives the action the same bindings (in any order: a line at the defaults is empty).
TEST_F(InputMap_, LinesRoundTrip)
{
    const struct {
        const char *button, *line, *written;
    } cases[] = {
        {"A", "key:f, pad:default", "key:f, pad:default"},
        {"A", "key:e, pad:default", ""},
        {"A", "pad:default, key:e", ""},
        {"A", "key:default", "key:default"},
        {"A", "pad:west", "pad:west"},
        {"A", "none", "none"},
        {"A", "key:f, key:e, pad:north, pad:south", "key:f, key:e, pad:north, pad:south"},
        {"LSTICK_UP", "key:i", "key:i"},
        {"LSTICK_UP", "key:w", ""},
        {"LSTICK_UP", "none", "none"},
        {"ZL", "key:z, key:mouse_r, pad:default", ""},
        {"ZL", "key:default, pad:default, pad:rpaddle1", "key:default, pad:zl, pad:rpaddle1"},
        {"B", "key:j, pad:default", "key:j, pad:default"},
        {"Y", "KEY:Mouse_L, key:mouse_l", "key:mouse_l, key:mouse_l"},
    };
    for (const auto &c : cases) {
        input_map_reset();
        ASSERT_EQ(input_map_bind(c.button, c.line), 1) << c.line;
        int action = -1;
        for (int a = 0; a < ACTION_COUNT; a++)
            if (strcmp(input_action_name(a), c.button) == 0)
                action = a;
        // Keeps a copy, because the live map is about to be reset and rebuilt from the written
        // line for the comparison.
        InputMap written = input_map;
        EXPECT_EQ(line_of(written, action), c.written) << c.button << " = " << c.line;
        for (int a = 0; a < ACTION_COUNT; a++) {
            if (a != action) {
                EXPECT_EQ(line_of(written, a), "") << "only " << c.button << " moved";
            }
        }
        input_map_reset();
        // An empty line stands for the defaults, which the reset has just restored. Binding it
        // would answer 0 and fail the ASSERT.
        if (*c.written) {
            ASSERT_EQ(input_map_bind(c.button, c.written), 1);
        }
        EXPECT_EQ(sorted(keys_of(input_map, action)), sorted(keys_of(written, action)))
            << c.written;
        for (int layout = 0; layout < 2; layout++)
            EXPECT_EQ(sorted(pads_of(input_map, action, layout)),
                      sorted(pads_of(written, action, layout)))
                << c.written;
    }
}

// Text that does not fit is cut and still terminated: eight bytes hold the seven characters
// "key:f, " and the final zero. With a size of 0 nothing is written, not even the terminator.
TEST(InputMapLine, CutToTheBufferAndDefaultsNeedNoLine)
{
    InputMap m = *input_map_defaults();
    for (int a = 0; a < ACTION_COUNT; a++)
        EXPECT_EQ(line_of(m, a), "") << a;
    input_map_set_key(&m, B_A, 0, KEY_F);
    char small[8];
    memset(small, 'x', sizeof small);
    input_map_line(&m, B_A, small, sizeof small);
    EXPECT_STREQ(small, "key:f, ");
    char untouched = 'x';
    input_map_line(&m, B_A, &untouched, 0);
    EXPECT_EQ(untouched, 'x');
}

// Setting a slot takes the key away from any other action and returns the action that lost it, or
// -1. A slot past the end appends, as with slot 5 of ZL, while KEY_NONE removes the slot's key.
// Giving ZL's slot 0 the key already in its slot 1 leaves it once and counts as no loss. An
// action, slot or key out of range changes nothing.
TEST(InputMapEdit, Keys)
{
    const InputMap *d = input_map_defaults();
    const struct {
        int action, slot, key;
        int lost;
        Codes after;
        int other;
        Codes other_after;
    } cases[] = {
        {B_A, 0, KEY_F, B_ZR, {KEY_F}, B_ZR, {KEY_X}},
        {B_ZL, 1, KEY_NONE, -1, {KEY_MOUSE_R}, B_ZR, {KEY_F, KEY_X}},
        {B_ZL, 0, KEY_MOUSE_R, -1, {KEY_MOUSE_R, KEY_Z}, B_ZR, {KEY_F, KEY_X}},
        {B_ZL, 0, KEY_Z, -1, {KEY_Z}, B_ZR, {KEY_F, KEY_X}},
        {B_ZL, 5, KEY_C, B_STICK_R, {KEY_MOUSE_R, KEY_Z, KEY_C}, B_STICK_R, {}},
        {B_SL_UP, 0, KEY_NONE, -1, {}, B_A, {KEY_E}},
        {B_A, 3, KEY_NONE, -1, {KEY_E}, B_B, {KEY_LSHIFT}},
        {ACTION_COUNT, 0, KEY_F, -1, {}, B_ZR, {KEY_F, KEY_X}},
        {B_A, -1, KEY_F, -1, {KEY_E}, B_ZR, {KEY_F, KEY_X}},
        {B_A, 0, KEY_COUNT, -1, {KEY_E}, B_ZR, {KEY_F, KEY_X}},
    };
    for (const auto &c : cases) {
        InputMap m = *d;
        EXPECT_EQ(input_map_set_key(&m, c.action, c.slot, c.key), c.lost)
            << c.action << " slot " << c.slot << " key " << c.key;
        EXPECT_EQ(keys_of(m, c.action), c.after) << c.action << " slot " << c.slot;
        EXPECT_EQ(keys_of(m, c.other), c.other_after) << c.action << " slot " << c.slot;
    }
    InputMap m = *d;
    input_map_set_key(&m, B_A, 0, KEY_F);
    EXPECT_EQ(line_of(m, B_A), "key:f, pad:default");
    EXPECT_EQ(line_of(m, B_ZR), "key:x, pad:default");
    m = *d;
    input_map_set_key(&m, B_SL_UP, 0, KEY_NONE);
    // An emptied action must be written as "none", since an empty line would read back as the
    // default key.
    EXPECT_EQ(line_of(m, B_SL_UP), "none");
}

// Bind lines may give one key to several actions, but an edit leaves it with a single owner. A, B
// and X all lose U and keep their second key, and because one action can be returned, it is the
// last of them. Pressing U then gives Y alone, 0x8.
TEST_F(InputMap_, ASharedKeyMovesFromEveryAction)
{
    input_map_bind("A", "key:u, key:e, pad:default");
    input_map_bind("B", "key:u, key:lshift, pad:default");
    input_map_bind("X", "key:u, key:space, pad:default");
    InputMap m = input_map;
    EXPECT_EQ(input_map_set_key(&m, B_Y, 0, KEY_U), B_X) << "the last that lost it";
    input_map = m;
    EXPECT_EQ(keys_press({KEY_U}), 0x8u);
    EXPECT_EQ(keys_of(m, B_A), Codes{KEY_E});
    EXPECT_EQ(keys_of(m, B_B), Codes{KEY_LSHIFT});
    EXPECT_EQ(keys_of(m, B_X), Codes{KEY_SPACE});
}

// "A=east B=south X=north Y=west" for one layout.
static std::string faces(const InputMap &m, int layout)
{
    std::string out;
    for (int a : {B_A, B_B, B_X, B_Y}) {
        out += out.empty() ? "" : " ";
        out += std::string(input_action_name(a)) + "=";
        Codes pads = pads_of(m, a, layout);
        if (pads.empty())
            out += "-";
        for (size_t i = 0; i < pads.size(); i++)
            out += (i ? "+" : "") + std::string(input_pad_name(pads[i]));
    }
    return out;
}

// A gamepad edit swaps the button with the action that had it and pins the face buttons'
// choice in every layout, unless the layout is back at its defaults.
TEST(InputMapEdit, PadButtonsWithTheFaceButtonsPinned)
{
    const char *nintendo = "A=east B=south X=north Y=west", *xbox = "A=south B=east X=west Y=north";
    const struct {
        int action, layout, pad;
        int other;
        const char *layout0, *layout1;
        Codes action_pads; // in both layouts
    } cases[] = {
        {B_X,
         1,
         PAD_SOUTH,
         B_A,
         "A=west B=east X=south Y=north",
         "A=west B=east X=south Y=north",
         {PAD_SOUTH}},
        {B_B,
         0,
         PAD_EAST,
         B_A,
         "A=south B=east X=north Y=west",
         "A=south B=east X=north Y=west",
         {PAD_EAST}},
        {B_Y, 0, PAD_NONE, -1, "A=east B=south X=north Y=-", "A=east B=south X=north Y=-", {}},
        {B_A,
         1,
         PAD_RPADDLE1,
         -1,
         "A=rpaddle1 B=east X=west Y=north",
         "A=rpaddle1 B=east X=west Y=north",
         {PAD_RPADDLE1}},
        {B_ZL,
         0,
         PAD_SOUTH,
         B_B,
         "A=east B=zl X=north Y=west",
         "A=east B=zl X=north Y=west",
         {PAD_SOUTH}},
        {B_A, 0, PAD_EAST, -1, nintendo, xbox, {}},
        {B_SL_UP, 0, PAD_DPAD_UP, B_UP, nintendo, nintendo, {PAD_DPAD_UP}},
        {B_A, 2, PAD_EAST, -1, nintendo, xbox, {}},
        {B_A, 0, PAD_COUNT, -1, nintendo, xbox, {}},
    };
    for (const auto &c : cases) {
        InputMap m = *input_map_defaults();
        EXPECT_EQ(input_map_set_pad(&m, c.action, c.layout, c.pad), c.other)
            << c.action << " layout " << c.layout << " pad " << c.pad;
        EXPECT_EQ(faces(m, 0), c.layout0) << c.action << " layout " << c.layout;
        EXPECT_EQ(faces(m, 1), c.layout1) << c.action << " layout " << c.layout;
        // An empty list skips this check. It stands for actions whose buttons differ between the
        // layouts, and for the emptied Y, which the face strings already cover.
        if (!c.action_pads.empty()) {
            EXPECT_EQ(pads_of(m, c.action, 0), c.action_pads);
            EXPECT_EQ(pads_of(m, c.action, 1), c.action_pads);
        }
    }
}

// The first edit copies layout 1's arrangement into layout 0, so B moves to east there as well.
// The second edit returns layout 1 to its defaults, and layout 0 must then get its own defaults
// back instead of keeping the copy: A is on east again.
TEST(InputMapEdit, SwappingBackRestoresEveryLayout)
{
    InputMap m = *input_map_defaults();
    EXPECT_EQ(input_map_set_pad(&m, B_X, 1, PAD_SOUTH), B_A);
    EXPECT_EQ(pads_of(m, B_A, 1), Codes{PAD_WEST});
    EXPECT_EQ(pads_of(m, B_A, 0), Codes{PAD_WEST});
    EXPECT_EQ(pads_of(m, B_B, 0), Codes{PAD_EAST});
    EXPECT_EQ(line_of(m, B_X), "key:default, pad:south");
    EXPECT_EQ(input_map_set_pad(&m, B_X, 1, PAD_WEST), B_A);
    EXPECT_EQ(line_of(m, B_A), "");
    EXPECT_EQ(pads_of(m, B_A, 0), Codes{PAD_EAST});
    // Comparing bytes also checks the order of the rows, which the sorted or single-button
    // comparisons elsewhere would not notice.
    EXPECT_EQ(memcmp(m.pads, input_map_defaults()->pads, sizeof m.pads), 0)
        << "both layouts in the default order";
}

// The rows are consecutive frames that share one held flag, so their order matters. MINUS is 0x800
// and PLUS is 0x400; both together toggle the menu once. They are then hidden from the game until
// both are up, which is why a lone PLUS in the fifth row leaves just A. An open menu also zeroes
// the sticks.
TEST(InputMapChords, MenuChordTogglesOncePerHold)
{
    const struct {
        uint64_t in;
        int menu_open;
        uint64_t out;
        int toggle;
    } frames[] = {
        {0x801, 0, 0x801, 0}, // MINUS with A passes
        {0xC01, 0, 0x001, 1}, // MINUS, PLUS and A: one toggle, A passes
        {0xC01, 1, 0, 0},     // held with the menu open: an idle pad
        {0x401, 1, 0, 0},     // PLUS still held
        {0x401, 0, 0x001, 0}, // the chord's buttons stay kept from the game while one is held
        {0x001, 0, 0x001, 0}, // released
        {0xC00, 0, 0, 1},     // pressed again: toggles again
    };
    int held = 0;
    for (const auto &f : frames) {
        uint64_t buttons = f.in;
        int32_t sticks[4] = {100, -100, 200, -200};
        EXPECT_EQ(input_menu_gate(&held, f.menu_open, &buttons, sticks), f.toggle) << f.in;
        EXPECT_EQ(buttons, f.out) << f.in;
        int32_t idle[4] = {0, 0, 0, 0}, moved[4] = {100, -100, 200, -200};
        EXPECT_EQ(memcmp(sticks, f.menu_open ? idle : moved, sizeof sticks), 0) << f.in;
    }
}

// The stick clicks are 0x10 and 0x20. Pressed together they toggle once and are removed, so 0x31
// becomes 0x1. One of them still held in the next frame stays hidden, and the hold ends when both
// are released.
TEST(InputMapChords, OverlayChordIsTheTwoStickClicks)
{
    int held = 0;
    uint64_t buttons = 0x11;
    EXPECT_EQ(input_overlay_gate(&held, &buttons), 0);
    EXPECT_EQ(buttons, 0x11u) << "one stick click passes";
    buttons = 0x31;
    EXPECT_EQ(input_overlay_gate(&held, &buttons), 1);
    EXPECT_EQ(buttons, 0x1u);
    buttons = 0x21;
    EXPECT_EQ(input_overlay_gate(&held, &buttons), 0);
    EXPECT_EQ(buttons, 0x1u);
    buttons = 0;
    EXPECT_EQ(input_overlay_gate(&held, &buttons), 0);
    EXPECT_EQ(held, 0);
}

// Maps built by code may hold counts and codes outside every table: they are bounded and
// skipped, never used as an index or a shift.
TEST_F(InputMap_, CodesOutsideTheTablesAreSkipped)
{
    InputMap m = *input_map_defaults();
    // The defaults use 26 key rows and 16 pad rows, so these fill the first free ones: a key out
    // of range, an action out of range, and KEY_NONE. The last matters because the test marks
    // every code as held, including 0.
    m.keys[26] = {200, B_A};
    m.keys[27] = {KEY_E, 99};
    m.keys[28] = {KEY_NONE, B_B};
    m.nkeys = 29;
    m.pads[0][16] = {99, B_A};
    m.pads[0][17] = {PAD_EAST, 200};
    m.npads[0] = 18;
    m.npads[1] = -7;
    input_map = m;
    uint8_t keys_down[KEY_COUNT], pads_down[PAD_COUNT];
    memset(keys_down, 1, sizeof keys_down);
    memset(pads_down, 1, sizeof pads_down);
    EXPECT_EQ(input_map_buttons(keys_down), 0xFFFFu);
    EXPECT_EQ(input_map_pad_buttons(pads_down, 0), 0xFFFFu);
    EXPECT_EQ(input_map_pad_buttons(pads_down, 1), 0u) << "a negative count is none";
    EXPECT_EQ(keys_of(m, 99).size(), 0u);
    EXPECT_EQ(input_map_set_key(&m, 99, 0, KEY_F), -1);
    EXPECT_EQ(input_map_set_pad(&m, 99, 0, PAD_EAST), -1);
    EXPECT_EQ(line_of(m, 99), "");
    // The row with key 200 is left out of the text. The keys no longer match the default set, and
    // neither do the two pad layouts, so the remaining entries are named instead of written as
    // "default".
    EXPECT_EQ(line_of(m, B_A), "key:e, pad:east") << "codes without a name are not written";
    // A count far beyond the table must be limited before any loop uses it, or the reads would run
    // past the end of the map. The calls that follow check the reading functions first and then
    // the two edits, which must also store a count within bounds.
    m.nkeys = 100000;
    m.npads[0] = 100000;
    input_map = m;
    input_map_buttons(keys_down);
    input_map_pad_buttons(pads_down, 0);
    int32_t stick[2];
    input_map_stick(keys_down, 0, stick);
    EXPECT_EQ(keys_of(m, B_SL_UP), Codes{KEY_W});
    input_map_set_key(&m, B_A, 0, KEY_F);
    EXPECT_LE(m.nkeys, INPUT_BINDING_MAX) << "an edit keeps the count within the table";
    input_map_set_pad(&m, B_ZL, 0, PAD_RPADDLE1);
    EXPECT_LE(m.npads[0], INPUT_PAD_BINDING_MAX);
}
