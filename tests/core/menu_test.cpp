// The menu core's input queue: what the window thread hands over reaches the ImGui context of
// the drawing thread in order, mouse positions merged, and a queue that nobody drains drops
// what comes after it, saying so once.
//
// The queue is the process's, so every case runs in a child.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/menu.h"
#include "tests/support/child.h"
#include "tests/support/child_checks.h"
#include "tests/support/png_pixels.h"
#include "tests/support/scene_picture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"
#include "tests/support/text.h"
#include "tests/support/window_shot.h"
#include <fstream>
#include <sstream>
#include <stdint.h>
#include <stdlib.h>
#include <string>

// The ImGui input events that the last menu_input_apply queued, taken.
static std::vector<ImGuiInputEvent> taken(void)
{
    ImGuiContext &g = *GImGui;
    std::vector<ImGuiInputEvent> out(g.InputEventsQueue.begin(), g.InputEventsQueue.end());
    g.InputEventsQueue.resize(0);
    return out;
}

TEST(MenuCore, InputArrivesInOrderWithMousePositionsMerged)
{
    ChildResult r = run_case({}, [] {
        ImGui::CreateContext();
        menu_event_mouse_pos(1, 1);
        menu_event_mouse_pos(2, 2);
        menu_event_key(ImGuiKey_Space, 1);
        menu_event_mouse_pos(3, 3);
        menu_event_mouse_button(1, 1);
        menu_event_wheel(0, 2);
        menu_event_focus(0);
        menu_input_apply();
        std::vector<ImGuiInputEvent> ev = taken();
        ASSERT_EQ(ev.size(), 6u);
        EXPECT_EQ(ev[0].Type, ImGuiInputEventType_MousePos);
        EXPECT_EQ(ev[0].MousePos.PosX, 2) << "two moves in a row are one";
        EXPECT_EQ(ev[1].Type, ImGuiInputEventType_Key);
        EXPECT_EQ(ev[1].Key.Key, ImGuiKey_Space);
        EXPECT_EQ(ev[2].MousePos.PosX, 3);
        EXPECT_EQ(ev[3].Type, ImGuiInputEventType_MouseButton);
        EXPECT_EQ(ev[3].MouseButton.Button, 1);
        EXPECT_EQ(ev[4].Type, ImGuiInputEventType_MouseWheel);
        EXPECT_EQ(ev[4].MouseWheel.WheelY, 2);
        EXPECT_EQ(ev[5].Type, ImGuiInputEventType_Focus);
        menu_input_apply();
        EXPECT_TRUE(taken().empty()) << "taken once";

        for (int i = 0; i < 600; i++)
            menu_event_wheel(0, (float)(i + 1));
        menu_input_apply();
        EXPECT_EQ(taken().size(), 512u);
        ImGui::DestroyContext();
    });
    expect_child_passed(r);
    EXPECT_EQ(count_of(r.err, "[host] menu: the input queue is full"), 1) << r.err;
}

TEST(MenuCoreThreads, TheWindowThreadsInputReachesTheDrawingThread)
{
    expect_child_passed(run_case({}, [] {
        ImGui::CreateContext();
        const int batches = 50, per_batch = 100;
        std::atomic<int> drained{0};
        std::thread window([&] {
            for (int b = 0; b < batches; b++) {
                // Wheel steps, as ImGui keeps each of them even when they repeat.
                for (int i = 0; i < per_batch; i++)
                    menu_event_wheel(0, (float)(b * per_batch + i + 1));
                while (drained.load() < (b + 1) * per_batch)
                    std::this_thread::yield();
            }
        });
        std::vector<ImGuiInputEvent> got;
        while ((int)got.size() < batches * per_batch) {
            menu_input_apply();
            for (const ImGuiInputEvent &e : taken())
                got.push_back(e);
            drained.store((int)got.size());
        }
        window.join();
        ASSERT_EQ((int)got.size(), batches * per_batch);
        for (int n = 0; n < (int)got.size(); n++)
            ASSERT_EQ(got[n].MouseWheel.WheelY, (float)(n + 1)) << n;
        ImGui::DestroyContext();
    }));
}

// The settings overlay as a player meets it: the program runs the stand-in game in its window on
// lavapipe with the validation layer on, and a player preloaded into it (support/
// window_driver_lib.cpp) presses keys and clicks in the window and reads back what the window
// shows. Escape draws the menu over the game's picture inside its panel and nowhere else; a
// click on a switch changes the setting and, once the rows' save delay has passed, the settings
// file; Escape again gives the game's picture back pixel for pixel; a click then captures the
// mouse. F10 cycles the performance overlay in the corner. The menu is in Chinese, its glyphs from
// the CJK font of the development root. Escape opens and closes it once more at the end.
// The names of the overlay's case, apart from those of the other test files of its batch.
namespace menu_overlay_test
{

namespace
{

const std::string PROGRAM = test_build_dir() + "/runtime/zyq";
const int ESCAPE = 41, F10 = 67; // SDL's scancodes

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How a presented picture compares with the scene's inside and outside a rectangle.
struct Comparison {
    size_t pixels = 0;         // 0 when the file is not a picture of the scene's size
    size_t inside = 0;         // pixels inside the rectangle
    size_t inside_differ = 0;  // of those, pixels other than the scene's
    size_t outside_differ = 0; // pixels outside the rectangle other than the scene's
};

Comparison compare(const std::string &path, const Picture &want, const int r[4])
{
    Comparison c;
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> got = png_pixels(path, &w, &h);
    if (w != SCENE_WIDTH || h != SCENE_HEIGHT)
        return c;
    c.pixels = got.size();
    for (size_t i = 0; i < got.size(); i++) {
        int x = (int)(i % w), y = (int)(i / w);
        bool in = x >= r[0] && x < r[0] + r[2] && y >= r[1] && y < r[1] + r[3];
        bool differs = !scene_pixel_is(want, i, got[i]);
        c.inside += in;
        c.inside_differ += in && differs;
        c.outside_differ += !in && differs;
    }
    return c;
}

// Pixels of the rectangle r that differ between two pictures of the same size.
size_t changed_in(const std::string &a, const std::string &b, const int r[4])
{
    uint32_t w = 0, h = 0, w2 = 0, h2 = 0;
    std::vector<uint32_t> pa = png_pixels(a, &w, &h), pb = png_pixels(b, &w2, &h2);
    if (pa.empty() || w != w2 || h != h2)
        return 0;
    size_t n = 0;
    for (int y = r[1]; y < r[1] + r[3] && y < (int)h; y++)
        for (int x = r[0]; x < r[0] + r[2] && x < (int)w; x++)
            n += (pa[(size_t)y * w + x] & 0xffffff) != (pb[(size_t)y * w + x] & 0xffffff);
    return n;
}

// The program beside its own settings file, with the validation layer on, caches of its own and
// the player preloaded with its script.
std::vector<std::string> settings(const TempDir &dir, const std::string &script)
{
    // A Chinese menu, whose language row names the language in its own characters.
    std::vector<std::string> env = {"ZYQ_MENU_LANG=zh-Hans",
                                    "ZYQ_VK_VALIDATION=1",
                                    "ZYQ_SHADER_CACHE=" + dir / "shader-cache",
                                    "ZYQ_PIPELINE_CACHE=" + dir / "pipeline-cache.bin",
                                    "ZYQ_XLATE=" + test_build_dir() + "/runtime/zyq_xlate",
                                    "HOME=" + dir / "home",
                                    "XDG_DATA_HOME=",
                                    std::string("LD_PRELOAD=") + test_window_driver_lib(),
                                    "WINDOW_DRIVER_SCRIPT=" + script,
                                    "WINDOW_DRIVER_OUT=" + dir.path()};
#ifdef __SANITIZE_ADDRESS__
    // The player comes before the sanitizer's runtime in the list of libraries, which the
    // sanitizer would otherwise refuse.
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
#endif
    return env;
}

} // namespace

TEST(MenuOverlayThreads, EscapeDrawsTheMenuOverTheGameAndItsSwitchChangesTheSettings)
{
    std::string err = in_passing_child(
        [] {
            PrivateDisplay display;
            ASSERT_TRUE(display.ok());
            TempDir dir(true);
            int row_x = 0, row_y = 0, panel[4];
            menu_first_row_at(SCENE_WIDTH, SCENE_HEIGHT, &row_x, &row_y);
            menu_overlay_rect(SCENE_WIDTH, SCENE_HEIGHT, panel);
            const std::string script = dir / "script.txt";
            std::ofstream(script) << "settle scene\n"
                                  << "focus\n"
                                  << "key " << ESCAPE << "\n"
                                  << "settle open\n"
                                  << "click " << row_x << " " << row_y << "\n"
                                  << "settle clicked\n"
                                  << "key " << ESCAPE << "\n"
                                  << "settle closed\n"
                                  << "click 20 20\n"
                                  << "captured captured\n"
                                  << "key " << F10 << "\n"
                                  << "settle fps\n"
                                  << "key " << F10 << "\n"
                                  << "settle full\n"
                                  << "key " << F10 << "\n"
                                  << "settle off\n"
                                  << "key " << ESCAPE << "\n"
                                  << "settle reopened\n"
                                  << "key " << ESCAPE << "\n"
                                  << "settle reclosed\n"
                                  << "close\n";
            ChildResult run = run_program_from(dir.path(), PROGRAM, {"--seconds", "600"},
                                               settings(dir, script), 240);
            ASSERT_TRUE(run.exited) << run.err;
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(count_of(run.err, "vk validation"), 0u) << run.err;
            EXPECT_EQ(count_of(run.err, "[host] menu: zh-Hans glyphs from /usr/share/fonts/"), 1u)
                << run.err;
            EXPECT_EQ(count_of(run.err, "bitmap font"), 0u) << run.err;

            const Picture want = scene_picture();
            EXPECT_EQ(differences(dir / "scene.png", want), "") << "before Escape";

            Comparison open = compare(dir / "open.png", want, panel);
            ASSERT_EQ(open.pixels, want.px.size()) << "the picture after Escape";
            EXPECT_EQ(open.outside_differ, 0u) << "the menu draws inside its panel only";
            EXPECT_GT(open.inside_differ, open.inside * 9 / 10) << "the panel covers the game";

            Comparison clicked = compare(dir / "clicked.png", want, panel);
            EXPECT_EQ(clicked.outside_differ, 0u);
            // The first row, across the rows' pane (the value is at its right end).
            const int row[4] = {panel[0], row_y - 20, panel[2] * 3 / 5, 40};
            EXPECT_GT(changed_in(dir / "open.png", dir / "clicked.png", row), 0u)
                << "the switch shows its new value";
            EXPECT_NE(file_text(dir / "bin/zyq.ini").find("fps60 = 0"), std::string::npos)
                << file_text(dir / "bin/zyq.ini");

            EXPECT_EQ(differences(dir / "closed.png", want), "") << "after the second Escape";
            EXPECT_EQ(file_text(dir / "captured"), "1") << "a click captures the mouse";

            // F10: the frame rate in the top left corner, then more lines of figures, then off.
            const int corner[4] = {0, 0, 240, 200};
            Comparison fps = compare(dir / "fps.png", want, corner);
            Comparison full = compare(dir / "full.png", want, corner);
            EXPECT_GT(fps.inside_differ, 0u);
            EXPECT_EQ(fps.outside_differ, 0u);
            EXPECT_GT(full.inside_differ, fps.inside_differ);
            EXPECT_EQ(full.outside_differ, 0u);
            EXPECT_EQ(differences(dir / "off.png", want), "") << "the third F10";

            // A second opening: the Escape that closed the first must not still be held.
            Comparison reopened = compare(dir / "reopened.png", want, panel);
            EXPECT_GT(reopened.inside_differ, reopened.inside * 9 / 10) << "opened again";
            EXPECT_EQ(differences(dir / "reclosed.png", want), "") << "closed again by Escape";
        },
        280);
    EXPECT_EQ(count_of(err, "FATAL"), 0u) << err;
}

} // namespace menu_overlay_test
