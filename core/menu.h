// The overlay menu core's layer: whether the menu is open, the performance overlay's mode, and
// the window's input for the menu. The window thread hands the input over as Dear ImGui keys and
// buttons; it waits in a queue until the thread that draws the menu passes it to its ImGui
// context, between two frames. The menu and the performance overlay are drawn on the presented
// picture (core/menu_overlay.cpp). Every function may be called from any thread, except
// menu_input_apply and the overlay's menu_overlay_frame, menu_overlay_draw and menu_vk_release,
// which belong to the presenting thread (under the present lock).
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

// 1 while the menu is open.
int menu_is_open(void);
// Opens or closes the menu. The cursor is free while it is open: the mouse capture is forbidden
// then, and a cursor release that Escape made ends when it closes.
void menu_toggle(void);
// Closes the menu when it is open, as menu_toggle does.
void menu_close(void);
// Moves the performance overlay (ZYQ_PERF_OVERLAY) to its next mode: off, fps, full, off.
void menu_perf_cycle(void);

// Input for the menu: an ImGuiKey pressed or released, the mouse position in pixels, an ImGui
// mouse button (0 left, 1 right, 2 middle) pressed or released, wheel steps, and the window
// gaining or losing the focus.
void menu_event_key(int imgui_key, int down);
void menu_event_mouse_pos(float x, float y);
void menu_event_mouse_button(int imgui_button, int down);
void menu_event_wheel(float x, float y);
void menu_event_focus(int focused);

// On the drawing thread, before ImGui's NewFrame: passes the waiting input to the current ImGui
// context, in the order it came. Ctrl and Shift also set ImGui's modifier keys.
void menu_input_apply(void);

// --- the overlay on the presented picture ---

// What presentation tells the overlay each present: the device, the swapchain's format and
// extent, the size of the game's (cropped) picture and how it was scaled (0 copied, 1 linear
// blit, 2 FSR 1).
typedef struct MenuTarget {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice device;
    uint32_t queue_family;
    VkQueue queue;
    VkFormat format;
    uint32_t width, height;
    int image_w, image_h;
    int scaler;
} MenuTarget;

// The panel of the open menu on a width x height picture, {x, y, w, h} in pixels, and a point
// inside the first row of its first page (the "60 frames per second" switch).
void menu_overlay_rect(int width, int height, int out[4]);
void menu_first_row_at(int width, int height, int *x, int *y);

// Nonzero when the overlay has something to draw on present number frame; it may set *shot to a
// path for a picture of the presented image (valid until the next test shot is handed over).
int menu_overlay_frame(uint64_t frame, const MenuTarget *t, const char **shot);
// Asks for a test shot: the next present the overlay sees writes its picture, overlay included,
// as a PNG file at path (any thread; a request not yet handed over is replaced).
void menu_test_shot(const char *path);
// Records the overlay's drawing into cb, inside a rendering pass on the swapchain image.
void menu_overlay_draw(VkCommandBuffer cb);
// Frees the overlay's Vulkan objects before the device goes.
void menu_vk_release(void);
