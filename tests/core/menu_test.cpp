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
#include "tests/support/child_checks.h"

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
