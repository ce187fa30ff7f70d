// The pad polling's SDL device on SDL's own virtual gamepads: buttons by position, triggers as
// ZL and ZR, stick axes turned up, face-button labels, motors, motion sensors, and a pad that
// goes and comes back.
//
// SDL keeps its subsystems for the process, so every case runs in a child.
#include <vector>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "core/input_poll.h"
#include "tests/support/child.h"

namespace
{

// One virtual gamepad and a record of what SDL asks of it. attach hands SDL the address of this
// object as userdata, and the callbacks write through that pointer, so the object must stay where
// it is for as long as the pad is attached.
struct VirtualPad {
    SDL_JoystickID id = 0;
    SDL_Joystick *joystick = nullptr;
    // Low and high motor strengths in the order SDL sent them. The duration is not part of the
    // callback, so it is not recorded.
    std::vector<std::pair<int, int>> rumbles;
    bool sensors_on = false;

    // SDL takes plain function pointers, hence a static method that gets its object back through
    // the userdata pointer. Returning true tells SDL that the pad accepted the command.
    static bool rumble(void *self, Uint16 low, Uint16 high)
    {
        ((VirtualPad *)self)->rumbles.push_back({low, high});
        return true;
    }

    static bool sensors(void *self, bool on)
    {
        ((VirtualPad *)self)->sensors_on = on;
        return true;
    }

    // A gamepad with every button and axis, an accelerometer and a gyroscope; vendor and product
    // choose its labels.
    void attach(Uint16 vendor, Uint16 product)
    {
        static const SDL_VirtualJoystickSensorDesc motion[] = {{SDL_SENSOR_ACCEL, 200},
                                                               {SDL_SENSOR_GYRO, 200}};
        SDL_VirtualJoystickDesc desc;
        // This zeroes the description and stamps its version, so it has to come before the field
        // assignments; run after them it would wipe them.
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.vendor_id = vendor;
        desc.product_id = product;
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        // Must match the number of entries in motion, since SDL gets only a pointer to the array.
        desc.nsensors = 2;
        desc.sensors = motion;
        desc.name = "test pad";
        desc.userdata = this;
        desc.Rumble = rumble;
        desc.SetSensorsEnabled = sensors;
        id = SDL_AttachVirtualJoystick(&desc);
        // SDL returns 0 as the id when attaching fails. An ASSERT in here returns from attach
        // alone, so the calling case still runs on, with joystick left null.
        ASSERT_NE(id, 0u) << SDL_GetError();
        // The test needs a handle of its own: the calls that set virtual buttons and axes take an
        // open joystick, not an id.
        joystick = SDL_OpenJoystick(id);
        ASSERT_NE(joystick, nullptr) << SDL_GetError();
    }

    void detach()
    {
        // The handle is closed while its device still exists, then the device goes. Both fields
        // keep their old values, so the pad cannot be driven again without another attach.
        SDL_CloseJoystick(joystick);
        SDL_DetachVirtualJoystick(id);
    }
};

} // namespace

static const Uint16 XBOX_VENDOR = 0x045e, XBOX_ONE = 0x02ea;
static const Uint16 NINTENDO_VENDOR = 0x057e, SWITCH_PRO = 0x2009;

static const InputPadDevice *device(void)
{
    // The static runs the initialisation once per process, at the first call. Cases call device()
    // before attaching a pad because SDL's joystick subsystem has to be up by then.
    static bool started = SDL_InitSubSystem(SDL_INIT_GAMEPAD);
    EXPECT_TRUE(started) << SDL_GetError();
    return input_pad_sdl();
}

TEST(InputPadSdl, ButtonsTriggersAndSticks)
{
    ChildResult r = run_in_child([] {
        VirtualPad pad;
        const InputPadDevice *d = device();
        pad.attach(XBOX_VENDOR, XBOX_ONE);
        // Pairs each SDL button with the one code it should set. The guide button is the
        // exception: it is paired with PAD_NONE, as it must not show up as a usable button.
        const struct {
            SDL_GamepadButton button;
            int code;
        } buttons[] = {
            {SDL_GAMEPAD_BUTTON_SOUTH, PAD_SOUTH},
            {SDL_GAMEPAD_BUTTON_EAST, PAD_EAST},
            {SDL_GAMEPAD_BUTTON_WEST, PAD_WEST},
            {SDL_GAMEPAD_BUTTON_NORTH, PAD_NORTH},
            {SDL_GAMEPAD_BUTTON_LEFT_STICK, PAD_LSTICK},
            {SDL_GAMEPAD_BUTTON_RIGHT_STICK, PAD_RSTICK},
            {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, PAD_L},
            {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, PAD_R},
            {SDL_GAMEPAD_BUTTON_START, PAD_START},
            {SDL_GAMEPAD_BUTTON_BACK, PAD_BACK},
            {SDL_GAMEPAD_BUTTON_DPAD_LEFT, PAD_DPAD_LEFT},
            {SDL_GAMEPAD_BUTTON_DPAD_UP, PAD_DPAD_UP},
            {SDL_GAMEPAD_BUTTON_DPAD_RIGHT, PAD_DPAD_RIGHT},
            {SDL_GAMEPAD_BUTTON_DPAD_DOWN, PAD_DPAD_DOWN},
            {SDL_GAMEPAD_BUTTON_LEFT_PADDLE1, PAD_LPADDLE1},
            {SDL_GAMEPAD_BUTTON_RIGHT_PADDLE1, PAD_RPADDLE1},
            {SDL_GAMEPAD_BUTTON_LEFT_PADDLE2, PAD_LPADDLE2},
            {SDL_GAMEPAD_BUTTON_RIGHT_PADDLE2, PAD_RPADDLE2},
            {SDL_GAMEPAD_BUTTON_GUIDE, PAD_NONE},
        };
        for (const auto &b : buttons) {
            SDL_SetJoystickVirtualButton(pad.joystick, b.button, true);
            // A fresh zeroed state for each row, so a code can be down only because this read set
            // it, not as a leftover of the row before.
            InputPadState s = {};
            ASSERT_EQ(d->read(&s), 1);
            // All codes are compared, not just the expected one, so a button that also sets a
            // second code fails as well.
            for (int code = 1; code < PAD_COUNT; code++)
                EXPECT_EQ(s.down[code], code == b.code) << "SDL button " << b.button;
            SDL_SetJoystickVirtualButton(pad.joystick, b.button, false);
        }
        // A virtual pad's trigger axes span the whole range, released at -32768: a quarter
        // pull is about -16384.
        const struct {
            Sint16 left_trigger, right_trigger;
            bool zl, zr;
        } triggers[] = {{-32768, -32768, false, false},
                        {-20000, -12000, false, true},
                        {32767, -32768, true, false}};
        // The second row straddles the threshold: -20000 is about 19% of the way from -32768 to
        // 32767 and leaves ZL up, while -12000 is about 32% and presses ZR. The other rows check
        // that each end of the range is read correctly.
        for (const auto &t : triggers) {
            SDL_SetJoystickVirtualAxis(pad.joystick, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, t.left_trigger);
            SDL_SetJoystickVirtualAxis(pad.joystick, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER,
                                       t.right_trigger);
            InputPadState s = {};
            d->read(&s);
            EXPECT_EQ(s.down[PAD_ZL], t.zl) << t.left_trigger;
            EXPECT_EQ(s.down[PAD_ZR], t.zr) << t.right_trigger;
        }
        // -32768 has no positive counterpart in 16 bits, so the extremes check the limit of 32767
        // on both sides: x comes out as -32767 and the negated y as 32767. The small 1000 comes
        // through unchanged because the device applies no dead zone; that is the polling's work.
        SDL_SetJoystickVirtualAxis(pad.joystick, SDL_GAMEPAD_AXIS_LEFTX, -32768);
        SDL_SetJoystickVirtualAxis(pad.joystick, SDL_GAMEPAD_AXIS_LEFTY, -32768);
        SDL_SetJoystickVirtualAxis(pad.joystick, SDL_GAMEPAD_AXIS_RIGHTX, 1000);
        SDL_SetJoystickVirtualAxis(pad.joystick, SDL_GAMEPAD_AXIS_RIGHTY, 20000);
        InputPadState s = {};
        d->read(&s);
        EXPECT_EQ(s.lx, -32767);
        EXPECT_EQ(s.ly, 32767) << "pushed away is up";
        EXPECT_EQ(s.rx, 1000);
        EXPECT_EQ(s.ry, -20000);
        exit_with_test_result();
    });
    // Failed expectations inside the child are known here only through its exit status, so its
    // output is attached to explain them.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(InputPadSdl, LabelsFollowThePadsMaker)
{
    ChildResult r = run_in_child([] {
        const InputPadDevice *d = device();
        EXPECT_EQ(d->label(PAD_EAST), PAD_LABEL_UNKNOWN) << "no pad";
        VirtualPad xbox;
        xbox.attach(XBOX_VENDOR, XBOX_ONE);
        // The label is right with no read in between: asking for one is enough to find a pad
        // attached since the last call.
        EXPECT_EQ(d->label(PAD_SOUTH), PAD_LABEL_A);
        EXPECT_EQ(d->label(PAD_EAST), PAD_LABEL_B);
        EXPECT_EQ(d->label(PAD_NORTH), PAD_LABEL_Y);
        EXPECT_EQ(d->label(PAD_START), PAD_LABEL_UNKNOWN);
        xbox.detach();
        VirtualPad nintendo;
        nintendo.attach(NINTENDO_VENDOR, SWITCH_PRO);
        InputPadState s;
        EXPECT_EQ(d->read(&s), 1) << "reads notice the change of pads";
        // The same positions carry swapped letters on this pad: east was B and is now A, south was
        // A and is now B.
        EXPECT_EQ(d->label(PAD_EAST), PAD_LABEL_A);
        EXPECT_EQ(d->label(PAD_SOUTH), PAD_LABEL_B);
        EXPECT_EQ(d->label(PAD_WEST), PAD_LABEL_Y);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(InputPadSdl, MotorsAndMotion)
{
    ChildResult r = run_in_child([] {
        const InputPadDevice *d = device();
        EXPECT_EQ(d->rumble(1, 2, 100), 0) << "no pad takes it";
        VirtualPad pad;
        pad.attach(XBOX_VENDOR, XBOX_ONE);
        EXPECT_EQ(d->rumble(30000, 40000, 250), 1);
        EXPECT_EQ(d->rumble(0, 0, 0), 1);
        // Only the first and last commands are compared, so further calls from SDL in between
        // would not fail the case. Stopping the motors has to reach the pad as an explicit pair of
        // zeros.
        ASSERT_GE(pad.rumbles.size(), 2u);
        EXPECT_EQ(pad.rumbles[0], (std::pair<int, int>{30000, 40000}));
        EXPECT_EQ(pad.rumbles.back(), (std::pair<int, int>{0, 0}));
        float acc[3], gyro[3];
        EXPECT_EQ(d->motion(acc, gyro), 0) << "the sensors are off until asked for";
        d->motion_enable(1);
        EXPECT_TRUE(pad.sensors_on);
        // SDL's virtual pads do not pass sensor readings on (and corrupt its heap when two
        // sensors report between updates), so the readings themselves are the recording pad's
        // cases; here the sensors are on and read.
        EXPECT_EQ(d->motion(acc, gyro), 1);
        d->motion_enable(0);
        EXPECT_FALSE(pad.sensors_on);
        EXPECT_EQ(d->motion(acc, gyro), 0);
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(InputPadSdl, APadThatGoesAndComesBack)
{
    ChildResult r = run_in_child([] {
        const InputPadDevice *d = device();
        InputPadState s = {};
        EXPECT_EQ(d->read(&s), 0);
        VirtualPad first;
        first.attach(XBOX_VENDOR, XBOX_ONE);
        EXPECT_EQ(d->read(&s), 1);
        // The request is made while the first pad is connected and not repeated. The device has to
        // remember it and apply it to the second pad when that one is opened.
        d->motion_enable(1);
        first.detach();
        EXPECT_EQ(d->read(&s), 0);
        VirtualPad second;
        second.attach(XBOX_VENDOR, XBOX_ONE);
        // Pressed before the device has read the second pad at all, so the first read after a
        // reconnect must already carry the buttons held at that moment.
        SDL_SetJoystickVirtualButton(second.joystick, SDL_GAMEPAD_BUTTON_NORTH, true);
        s = {};
        EXPECT_EQ(d->read(&s), 1);
        EXPECT_EQ(s.down[PAD_NORTH], 1);
        EXPECT_TRUE(second.sensors_on) << "motion stays on for a pad connected later";
        exit_with_test_result();
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The log goes to the child's stderr, so it can be checked only here, after the child has
    // ended.
    EXPECT_NE(r.err.find("[host] input: pad \"test pad\" connected\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[host] input: pad \"test pad\" disconnected\n"), std::string::npos)
        << r.err;
}
