// The game window's thread on a real SDL3 window under the test display: SDL video start-up and
// the Vulkan extensions, the window at its configured size, events from SDL's queue and injected
// ones reaching presentation and the cursor capture (which waits for the overlay menu to close,
// while Escape goes on to the menu's ImGui input), resizes, the settings and F11, the refresh
// rate and pixel density, the close request's exit road, callers on many threads, a machine
// without a display, and an 8-bit display that no window can be presented to.
//
// The thread and the window live for the process, so every case runs in a child.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "core/cfg.h"
#include "core/menu.h"
#include "runtime/gfx.h"
#include "runtime/gfx_window_sdl.h"
#include "runtime/input_sdl.h"
#include "runtime/vk.h"
#include "tests/support/child_checks.h"
#include "tests/support/imgui_frames.h"
#include "tests/support/sdl_events.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/vulkan_device.h"
#include "tests/support/window_shot.h"
#include "tests/support/window_state.h"

// Waits up to two seconds for the window thread to have done what cond looks for.
template <typename F>
static bool eventually(F cond)
{
    for (int i = 0; i < 200; i++) {
        if (cond())
            return true;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    return cond();
}

// An event for the window, through SDL's queue as the display would deliver it.
// Waits until the focus events that the display sent for the new window have been handled: no
// change of the focus count for 300 ms.
static void settle(void)
{
    int seen = gfx_window_focus_messages();
    for (int quiet = 0, i = 0; quiet < 30 && i < 300; i++) {
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, NULL);
        int now = gfx_window_focus_messages();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
}

static void push_window_event(uint32_t type)
{
    SDL_Event e = {};
    e.type = type;
    e.window.windowID = SDL_GetWindowID(gfx_window_sdl());
    ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
}

static void push_key(SDL_Scancode sc, bool down, bool repeat = false)
{
    SDL_Event e = sdl_key_event(sc, down, repeat);
    e.key.windowID = SDL_GetWindowID(gfx_window_sdl());
    ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
}

static int fullscreen(void)
{
    return (SDL_GetWindowFlags(gfx_window_sdl()) & SDL_WINDOW_FULLSCREEN) != 0;
}

static std::pair<int, int> client(void)
{
    int w = -1, h = -1;
    wsys_client_size(&w, &h);
    return {w, h};
}

// Each case on a display of its own: windows of tests running beside it on the shared display
// would send it focus events of their own.
static std::string in_case(const std::vector<Setting> &settings, void (*body)(void))
{
    ChildResult r = run_case(settings, [body] {
        PrivateDisplay display;
        ASSERT_TRUE(display.ok()) << "Xvfb did not start";
        body();
    });
    expect_child_passed(r);
    return r.err;
}

TEST(GfxWindowSdlThreads, VideoStartsOnceAndListsTheSurfaceExtensions)
{
    std::string err = in_case({}, [] {
        EXPECT_EQ(gfx_window_sdl(), nullptr);
        EXPECT_EQ(client(), std::make_pair(0, 0));
        EXPECT_EQ(wsys_minimized(), 0);
        int w = 0, h = 0;
        EXPECT_EQ(gfx_window_monitor_size(&w, &h), 0);
        // Without a window these do nothing, the close request included.
        gfx_window_apply_settings();
        gfx_window_request_close();

        const char *all[16] = {};
        int n = gfx_window_vk_extensions(all, 16);
        ASSERT_GE(n, 2);
        bool surface = false;
        for (int i = 0; i < n; i++)
            surface |= strcmp(all[i], VK_KHR_SURFACE_EXTENSION_NAME) == 0;
        EXPECT_TRUE(surface);
        const char *one[1] = {};
        EXPECT_EQ(gfx_window_vk_extensions(one, 1), 1);
        EXPECT_STREQ(one[0], all[0]);
        EXPECT_EQ(gfx_window_vk_extensions(one, 0), 0);
        EXPECT_EQ(gfx_window_vk_extensions(one, -3), 0);
    });
    EXPECT_EQ(count_of(err, "gfx: SDL 3."), 1u) << err;
    EXPECT_TRUE(has(err, ", video driver x11\n")) << err;
}

TEST(GfxWindowSdlThreads, TheWindowOpensOnceAtTheConfiguredPixelSize)
{
    struct Case {
        const char *size;
        int w, h;
    } cases[] = {{"800x600", 800, 600},
                 {"640x360", 640, 360},
                 {"639x480", 1280, 720},
                 {"1920x359", 1280, 720},
                 {"wide", 1280, 720}};
    for (const Case &c : cases) {
        ChildResult r = run_case({{"ZYQ_WINDOW_SIZE", c.size}}, [&] {
            ASSERT_EQ(wsys_open(), 1);
            SDL_Window *w = gfx_window_sdl();
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(wsys_open(), 1);
            EXPECT_EQ(gfx_window_sdl(), w);
            EXPECT_EQ(client(), std::make_pair(c.w, c.h));
            EXPECT_EQ(wsys_minimized(), 0);
            EXPECT_STREQ(SDL_GetWindowTitle(w), "Zyq Recomp");
            SDL_WindowFlags want =
                SDL_WINDOW_VULKAN | SDL_WINDOW_HIGH_PIXEL_DENSITY | SDL_WINDOW_RESIZABLE;
            EXPECT_EQ(SDL_GetWindowFlags(w) & want, want);
            EXPECT_EQ(gfx_window_sdl_density(), 1.0);
            int mw = 0, mh = 0;
            EXPECT_EQ(gfx_window_monitor_size(&mw, &mh), 1);
            EXPECT_EQ(std::make_pair(mw, mh), std::make_pair(1280, 720)) << "the test display";
        });
        expect_child_passed(r);
        EXPECT_FALSE(has(r.err, "ZYQ_BACKGROUND_WINDOW")) << r.err;
    }
}

TEST(GfxWindowSdlThreads, TheRefreshRateIsMeasuredAndABackgroundWindowIsRefused)
{
    std::string err = in_case({{"ZYQ_BACKGROUND_WINDOW", "1"}}, [] {
        ASSERT_EQ(wsys_open(), 1);
        const SDL_DisplayMode *m =
            SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(gfx_window_sdl()));
        ASSERT_NE(m, nullptr);
        double hz = m->refresh_rate_denominator
                        ? (double)m->refresh_rate_numerator / m->refresh_rate_denominator
                        : m->refresh_rate;
        EXPECT_NEAR(gfx_window_refresh_hz(), hz, 0.001);
        // A display change measures again; the rate is the same, so it is not logged again.
        push_window_event(SDL_EVENT_WINDOW_DISPLAY_CHANGED);
        wsys_resize(800, 600);
        EXPECT_NEAR(gfx_window_refresh_hz(), hz, 0.001);
    });
    EXPECT_EQ(count_of(err, "gfx: ZYQ_BACKGROUND_WINDOW has no effect with SDL windows\n"), 1u)
        << err;
    EXPECT_LE(count_of(err, "gfx: monitor refresh rate "), 1u) << err;
}

TEST(GfxWindowSdlThreads, ThePixelDensityTakesWhatSdlReports)
{
    in_case({}, [] {
        struct {
            float reported;
            double density;
        } cases[] = {{2.0f, 2.0}, {1.25f, 1.25}, {0.0f, 1.0}, {-1.0f, 1.0}, {1.0f, 1.0}};
        for (const auto &c : cases) {
            gfx_window_density_reported(c.reported);
            EXPECT_EQ(gfx_window_sdl_density(), c.density) << c.reported;
        }
        // The window's own report on this display.
        gfx_window_density_reported(3);
        ASSERT_EQ(wsys_open(), 1);
        EXPECT_EQ(gfx_window_sdl_density(), 1.0);
    });
}

TEST(GfxWindowSdlThreads, ADisplayScaleOfTwoHalvesTheWindowCoordinates)
{
    // The X11 driver takes the display scale from this variable; its pixels stay window
    // coordinates (a density of 1), so only the coordinates show the scale here.
    setenv("SDL_VIDEO_X11_SCALING_FACTOR", "2", 1);
    in_case({{"ZYQ_WINDOW_SIZE", "1920x1080"}}, [] {
        ASSERT_EQ(wsys_open(), 1);
        ASSERT_EQ(SDL_GetWindowDisplayScale(gfx_window_sdl()), 2.0f);
        int w = 0, h = 0;
        SDL_GetWindowSize(gfx_window_sdl(), &w, &h);
        EXPECT_EQ(std::make_pair(w, h), std::make_pair(960, 540));
    });
    unsetenv("SDL_VIDEO_X11_SCALING_FACTOR");
}

TEST(GfxWindowSdlThreads, FocusEventsReachPresentationAndTheCursorCapture)
{
    in_case({}, [] {
        ASSERT_EQ(wsys_open(), 1);
        settle();
        wsys_probe_focus(1);
        EXPECT_EQ(gfx_window_focused(), 1);
        int before = gfx_window_focus_messages();
        // From SDL's queue, as the display delivers them.
        push_window_event(SDL_EVENT_WINDOW_FOCUS_LOST);
        EXPECT_TRUE(eventually([&] { return gfx_window_focus_messages() == before + 1; }));
        EXPECT_EQ(gfx_window_focused(), 0);
        // Injected: handled when the call returns.
        wsys_probe_focus(1);
        EXPECT_EQ(gfx_window_focused(), 1);
        EXPECT_EQ(gfx_window_focus_messages(), before + 2);

        // The cursor rules as the input handling sees the injected events.
        wsys_probe_escape();
        EXPECT_EQ(input_cursor_released(), 1);
        EXPECT_EQ(menu_is_open(), 1) << "Escape reaches the overlay after the input";
        EXPECT_EQ(wsys_probe_click(0), 1);
        EXPECT_EQ(input_cursor_released(), 0);
        EXPECT_EQ(wsys_probe_click(1), 1);
        EXPECT_EQ(input_cursor_released(), 0);
        EXPECT_EQ(wsys_probe_click(2), 0) << "a title-bar click cannot be injected";
        EXPECT_EQ(input_cursor_released(), 0) << "and nothing reached the handler";
        wsys_probe_escape();
        wsys_probe_focus(0);
        wsys_probe_focus(1);
        EXPECT_EQ(input_cursor_released(), 0) << "a focus loss ends the release";
        EXPECT_EQ(gfx_window_focus_messages(), before + 4);
    });
}

static void escape(void)
{
    wsys_probe_escape();
}

static void click(void)
{
    wsys_probe_click(0);
}

static void client_click(void)
{
    wsys_probe_click(1);
}

static void focus_cycle(void)
{
    wsys_probe_focus(0);
    wsys_probe_focus(1);
}

static void f1_from_the_display(void)
{
    push_key(SDL_SCANCODE_F1, true);
    push_key(SDL_SCANCODE_F1, false);
}

// The menu core closes the menu from its drawing thread when its ImGui context sees Escape.
static void menu_core_closes(void)
{
    menu_toggle();
}

// Whether the Escape that the window thread handed over reaches an ImGui context on the drawing
// thread's road, pressed, within the frames that the context spreads the queued input over (one
// change of each key or button a frame, and every earlier step's input is still queued).
static bool escape_reaches_imgui(ImGuiFrames &f)
{
    bool pressed = false;
    for (int i = 0; i < 30; i++)
        f.frame([&] { pressed |= ImGui::IsKeyPressed(ImGuiKey_Escape, false); });
    return pressed;
}

// The capture itself (relative mouse mode), not only the release that the window probe reads:
// while the menu is open the cursor stays free whatever recaptures it otherwise; closing the menu
// (from its drawing thread, which wakes the window thread) brings the capture back.
TEST(GfxWindowSdlThreads, TheCaptureFollowsTheEventsAndWaitsForTheMenuToClose)
{
    in_case({}, [] {
        ASSERT_EQ(wsys_open(), 1);
        settle();
        ImGuiFrames f;
        const struct {
            const char *event;
            void (*send)(void);
            int released, captured, open;
            bool escape_to_menu;
        } steps[] = {
            {"focus", [] { wsys_probe_focus(1); }, 0, 1, 0, false},
            {"Escape", escape, 1, 0, 1, false},
            {"a click with the menu open", click, 0, 0, 1, false},
            {"a client-area click", client_click, 0, 0, 1, false},
            {"focus lost and regained", focus_cycle, 0, 0, 1, false},
            {"F1 from the display", f1_from_the_display, 0, 1, 0, false},
            {"Escape", escape, 1, 0, 1, false},
            {"Escape with the menu open", escape, 1, 0, 1, true},
            {"the menu core closing", menu_core_closes, 0, 1, 0, false},
            {"a click with the menu closed", click, 0, 1, 0, false},
        };
        for (const auto &s : steps) {
            s.send();
            // Closing the menu reaches the capture through the window thread's wake; an
            // injected event has been handled when its call returns.
            EXPECT_TRUE(eventually([&] {
                return input_cursor_released() == s.released && ikb_captured() == s.captured &&
                       menu_is_open() == s.open;
            })) << "after "
                << s.event << ": released " << input_cursor_released() << ", captured "
                << ikb_captured() << ", menu open " << menu_is_open();
            EXPECT_EQ(SDL_GetWindowRelativeMouseMode(gfx_window_sdl()), (bool)s.captured)
                << s.event;
            if (s.escape_to_menu) {
                EXPECT_TRUE(escape_reaches_imgui(f)) << s.event;
            }
        }
    });
}

TEST(GfxWindowSdlThreads, AResizeIsAppliedBeforeItReturns)
{
    in_case({}, [] {
        ASSERT_EQ(wsys_open(), 1);
        const std::pair<int, int> sizes[] = {{1024, 576}, {640, 360}, {1280, 720}};
        for (const auto &s : sizes) {
            wsys_resize(s.first, s.second);
            EXPECT_EQ(client(), s);
        }
    });
}

TEST(GfxWindowSdlThreads, ChangedWindowSettingsAreAppliedOnRequest)
{
    in_case({{"ZYQ_WINDOW_SIZE", "800x600"}}, [] {
        FullscreenManager wm;
        ASSERT_TRUE(wm.running());
        ASSERT_EQ(wsys_open(), 1);
        cfg_set("ZYQ_WINDOW_SIZE", "960x540");
        gfx_window_apply_settings();
        EXPECT_TRUE(eventually([] { return client() == std::make_pair(960, 540); }));
        EXPECT_EQ(fullscreen(), 0);

        cfg_set("ZYQ_FULLSCREEN", "1");
        gfx_window_apply_settings();
        EXPECT_TRUE(eventually([] { return fullscreen() == 1; }));
        // Already fullscreen: applying the same settings again changes nothing.
        gfx_window_apply_settings();
        wsys_probe_focus(1);
        EXPECT_EQ(fullscreen(), 1);

        // A new size while fullscreen leaves fullscreen, takes the size and goes back.
        cfg_set("ZYQ_WINDOW_SIZE", "1024x576");
        gfx_window_apply_settings();
        wsys_probe_focus(1);
        EXPECT_EQ(fullscreen(), 1);
        cfg_set("ZYQ_FULLSCREEN", "0");
        gfx_window_apply_settings();
        EXPECT_TRUE(eventually([] { return fullscreen() == 0; }));
        // Where the window goes back to is the window manager's affair; a size given now holds.
        cfg_set("ZYQ_WINDOW_SIZE", "1100x600");
        gfx_window_apply_settings();
        EXPECT_TRUE(eventually([] { return client() == std::make_pair(1100, 600); }));
        EXPECT_EQ(fullscreen(), 0);
    });
}

TEST(GfxWindowSdlThreads, F11TogglesFullscreenOncePerPressAndSavesIt)
{
    TempDir dir;
    std::string ini = dir / "zyq.ini";
    ChildResult r = run_in_child([&] {
        clear_setting_variables();
        cfg_load(ini.c_str());
        FullscreenManager wm;
        ASSERT_TRUE(wm.running());
        ASSERT_EQ(wsys_open(), 1);
        push_key(SDL_SCANCODE_F11, true);
        EXPECT_TRUE(eventually([] { return fullscreen() == 1; }));
        EXPECT_STREQ(cfg_get("ZYQ_FULLSCREEN"), "1");
        // Held: the repeats do not toggle.
        push_key(SDL_SCANCODE_F11, true, true);
        push_key(SDL_SCANCODE_F11, true, true);
        wsys_probe_focus(1);
        EXPECT_EQ(fullscreen(), 1);
        push_key(SDL_SCANCODE_F11, true);
        EXPECT_TRUE(eventually([] { return fullscreen() == 0; }));
        // The settings now match the window: applying them changes nothing.
        gfx_window_apply_settings();
        wsys_probe_focus(1);
        EXPECT_EQ(fullscreen(), 0);
        exit_with_test_result();
    });
    expect_child_passed(r);
    ChildResult read = run_in_child([&] {
        clear_setting_variables();
        cfg_load(ini.c_str());
        EXPECT_STREQ(cfg_get("ZYQ_FULLSCREEN"), "0");
        exit_with_test_result();
    });
    expect_child_passed(read);
}

TEST(GfxWindowSdlThreads, ClosingTheWindowTakesTheExitRoad)
{
    enum How { REQUEST, CLOSE_EVENT, QUIT_EVENT };
    for (How how : {REQUEST, CLOSE_EVENT, QUIT_EVENT}) {
        ChildResult r = run_with_settings({}, [how] {
            if (wsys_open() != 1)
                _exit(3);
            if (how == REQUEST)
                gfx_window_request_close();
            else
                push_window_event(how == CLOSE_EVENT ? SDL_EVENT_WINDOW_CLOSE_REQUESTED
                                                     : SDL_EVENT_QUIT);
            sleep(20);
            _exit(4);
        });
        EXPECT_TRUE(r.exited) << how;
        EXPECT_EQ(r.status, 0) << how << r.err;
        EXPECT_EQ(count_of(r.err, "gfx: window closed; exiting\n"), 1u) << how << r.err;
    }
}

TEST(GfxWindowSdlThreads, CallersOnManyThreadsShareOneWindow)
{
    in_case({}, [] {
        std::vector<std::thread> threads;
        std::vector<SDL_Window *> seen(6);
        for (int t = 0; t < 6; t++)
            threads.emplace_back([t, &seen] {
                const char *names[8];
                EXPECT_GE(gfx_window_vk_extensions(names, 8), 2);
                EXPECT_EQ(wsys_open(), 1);
                seen[t] = gfx_window_sdl();
                for (int i = 0; i < 20; i++) {
                    int w, h;
                    wsys_client_size(&w, &h);
                    EXPECT_GT(w, 0);
                    if (t == 0)
                        wsys_resize(800 + 16 * i, 600);
                    else if (t == 1)
                        wsys_probe_focus(i & 1);
                    else
                        (void)gfx_window_sdl_density();
                }
            });
        for (std::thread &t : threads)
            t.join();
        for (SDL_Window *w : seen)
            EXPECT_EQ(w, seen[0]);
        EXPECT_EQ(client(), std::make_pair(800 + 16 * 19, 600));
    });
}

TEST(GfxWindowSdlThreads, TheSurfaceIsMadeOnTheWindowThreadForTheDevice)
{
    ChildResult r = run_on_device({}, [] {
        ASSERT_EQ(vk_init(), 1);
        VkCtx *c = vk_ctx();
        EXPECT_EQ(gfx_window_vk_presentable(c->instance, c->phys, c->gfx_family), 1);
        ASSERT_EQ(wsys_open(), 1);
        VkSurfaceKHR s = wsys_surface(c->instance);
        ASSERT_NE(s, VK_NULL_HANDLE);
        VkBool32 ok = VK_FALSE;
        EXPECT_EQ(vkGetPhysicalDeviceSurfaceSupportKHR(c->phys, c->gfx_family, s, &ok), VK_SUCCESS);
        EXPECT_TRUE(ok);
        vkDestroySurfaceKHR(c->instance, s, NULL);
        vk_shutdown();
    });
    EXPECT_TRUE(ran_clean(r));
}

TEST(GfxWindowSdlThreads, WithoutADisplayThereIsNoVideoAndNoWindow)
{
    std::string err = in_case({}, [] {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("SDL_VIDEO_DRIVER", "x11,wayland", 1);
        const char *names[8];
        EXPECT_EQ(gfx_window_vk_extensions(names, 8), 0);
        EXPECT_EQ(gfx_window_vk_presentable(VK_NULL_HANDLE, VK_NULL_HANDLE, 0), 0);
        EXPECT_EQ(wsys_open(), 0);
        EXPECT_EQ(wsys_surface(VK_NULL_HANDLE), VK_NULL_HANDLE);
        wsys_resize(800, 600);
        wsys_probe_focus(0);
        EXPECT_EQ(gfx_window_focus_messages(), 0);
        EXPECT_EQ(gfx_window_sdl(), nullptr);
    });
    EXPECT_EQ(count_of(err, "gfx: SDL video init failed ("), 1u) << err;
}

// An 8-bit X server offers colour maps (and a 3-3-2 true colour no Vulkan format matches): SDL's
// X11 video cannot start on it, and SDL 3.2 faults in the clean-up of that failed start. The
// window thread refuses such a display before SDL opens it, so each probe of the real program
// that needs a window ends with its own failure line instead of a signal.
TEST(GfxWindowSdlThreads, AnEightBitDisplayEndsEachProbeWithItsFailureLine)
{
    static const struct {
        const char *mode;
        const char *out;
    } probes[] = {
        {"--probe-vkdevice", "probe-vkdevice: FAILED (selftest 1)\n"},
        {"--probe-window", "probe-window: FAILED (no Vulkan device)\n"},
    };
    in_passing_child(
        [] {
            PrivateDisplay display(8);
            ASSERT_TRUE(display.ok()) << "Xvfb did not start";
            std::string refused = std::string("gfx: the X display ") + getenv("DISPLAY") +
                                  " cannot show a Vulkan window: its default depth is 8 bits "
                                  "(true colour of more than 8 bits is needed); SDL video is not "
                                  "started\n";
            for (const auto &p : probes) {
                ChildResult r =
                    run_program({test_build_dir() + "/runtime/zyq", p.mode}, {}, "", 120);
                ASSERT_TRUE(r.exited) << p.mode << " ended by signal " << r.signal << "\n" << r.err;
                EXPECT_EQ(r.status, 1) << p.mode << "\n" << r.err;
                EXPECT_EQ(r.out, p.out);
                EXPECT_EQ(count_of(r.err, refused), 1u) << r.err;
                EXPECT_TRUE(has(r.err, "vk: no device with Vulkan 1.3 and the required extensions "
                                       "and features (see above)\n"))
                    << r.err;
                EXPECT_FALSE(has(r.err, "FATAL")) << r.err;
            }
        },
        300);
}
