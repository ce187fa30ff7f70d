// The overlay menu core's layer.
//
// The window thread must never wait for a frame, and ImGui's input functions belong to the
// thread that draws, so input goes through a queue under a short lock. Consecutive mouse
// positions are merged; a full queue drops what comes after it (logged once), which only
// happens while nothing draws the menu.
#include "core/menu.h"
#include "core/menu_internal.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <imgui.h>

#include "core/cfg.h"
#include "runtime/input_sdl.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"

enum { QUEUE_CAP = 512 };

enum MenuEventKind { EV_KEY, EV_MOUSE_POS, EV_MOUSE_BUTTON, EV_WHEEL, EV_FOCUS };

typedef struct MenuEvent {
    MenuEventKind kind;
    int code, down;
    float x, y;
} MenuEvent;

static int32_t is_open;
static PlatMutex queue_lock;
static MenuEvent queue[QUEUE_CAP];
static int queued;
static int full_logged;

static const char *const PERF_MODES[] = {"off", "fps", "full"};
enum { PERF_MODE_COUNT = sizeof PERF_MODES / sizeof PERF_MODES[0] };

int menu_is_open(void)
{
    return __atomic_load_n(&is_open, __ATOMIC_ACQUIRE);
}

// The cursor is free while the menu is open (input_cursor_allowed asks the menu itself, so a
// game screen's own permission is left as it was); a release that Escape made ends when it closes.
static void cursor_follow(int now_open)
{
    if (!now_open)
        ikb_menu_closed();
    ikb_cursor_update();
}

void menu_toggle(void)
{
    cursor_follow(__atomic_xor_fetch(&is_open, 1, __ATOMIC_ACQ_REL));
}

void menu_close(void)
{
    int open = 1;
    if (__atomic_compare_exchange_n(&is_open, &open, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        cursor_follow(0);
}

const char *menu_perf_mode(void)
{
    const char *mode = cfg_value("ZYQ_PERF_OVERLAY");
    for (int i = 0; i < PERF_MODE_COUNT; i++)
        if (mode && strcasecmp(mode, PERF_MODES[i]) == 0)
            return PERF_MODES[i];
    return PERF_MODES[0];
}

void menu_perf_cycle(void)
{
    const char *mode = menu_perf_mode();
    int next = 0;
    for (int i = 0; i < PERF_MODE_COUNT; i++)
        if (mode == PERF_MODES[i])
            next = (i + 1) % PERF_MODE_COUNT;
    cfg_set("ZYQ_PERF_OVERLAY", PERF_MODES[next]);
}

static void queue_push(MenuEvent e)
{
    plat_mutex_lock(&queue_lock);
    if (e.kind == EV_MOUSE_POS && queued && queue[queued - 1].kind == EV_MOUSE_POS)
        queue[queued - 1] = e;
    else if (queued < QUEUE_CAP)
        queue[queued++] = e;
    else if (!full_logged) {
        full_logged = 1;
        rt_log("menu: the input queue is full; later input is dropped until the menu draws "
               "(logged once)");
    }
    plat_mutex_unlock(&queue_lock);
}

void menu_event_key(int imgui_key, int down)
{
    queue_push({EV_KEY, imgui_key, down != 0, 0, 0});
}

void menu_event_mouse_pos(float x, float y)
{
    queue_push({EV_MOUSE_POS, 0, 0, x, y});
}

void menu_event_mouse_button(int imgui_button, int down)
{
    queue_push({EV_MOUSE_BUTTON, imgui_button, down != 0, 0, 0});
}

void menu_event_wheel(float x, float y)
{
    queue_push({EV_WHEEL, 0, 0, x, y});
}

void menu_event_focus(int focused)
{
    queue_push({EV_FOCUS, 0, focused != 0, 0, 0});
}

static void key_apply(ImGuiIO &io, int key, bool down)
{
    io.AddKeyEvent((ImGuiKey)key, down);
    if (key == ImGuiKey_LeftCtrl || key == ImGuiKey_RightCtrl)
        io.AddKeyEvent(ImGuiMod_Ctrl, down);
    if (key == ImGuiKey_LeftShift || key == ImGuiKey_RightShift)
        io.AddKeyEvent(ImGuiMod_Shift, down);
}

static void event_apply(ImGuiIO &io, const MenuEvent &e)
{
    switch (e.kind) {
    case EV_KEY:
        key_apply(io, e.code, e.down);
        break;
    case EV_MOUSE_POS:
        io.AddMousePosEvent(e.x, e.y);
        break;
    case EV_MOUSE_BUTTON:
        io.AddMouseButtonEvent(e.code, e.down);
        break;
    case EV_WHEEL:
        io.AddMouseWheelEvent(e.x, e.y);
        break;
    case EV_FOCUS:
        io.AddFocusEvent(e.down);
        break;
    }
}

// The waiting input, taken from the queue in the order it came.
static int queue_take(MenuEvent *taken)
{
    plat_mutex_lock(&queue_lock);
    int n = queued;
    memcpy(taken, queue, sizeof taken[0] * n);
    queued = 0;
    plat_mutex_unlock(&queue_lock);
    return n;
}

void menu_input_apply(void)
{
    MenuEvent taken[QUEUE_CAP];
    int n = queue_take(taken);
    ImGuiIO &io = ImGui::GetIO();
    for (int i = 0; i < n; i++)
        event_apply(io, taken[i]);
}

void menu_input_drop(void)
{
    plat_mutex_lock(&queue_lock);
    queued = 0;
    plat_mutex_unlock(&queue_lock);
}

// A test shot asked for and not yet handed over (under shot_lock), and the one handed over,
// which the present reads until the next one (only the presenting thread touches it).
static PlatMutex shot_lock;
static char shot_asked[1024];
static int shot_waiting;
static char shot_given[1024];

void menu_test_shot(const char *path)
{
    plat_mutex_lock(&shot_lock);
    snprintf(shot_asked, sizeof shot_asked, "%s", path);
    shot_waiting = 1;
    plat_mutex_unlock(&shot_lock);
}

void menu_test_shot_take(const char **shot)
{
    plat_mutex_lock(&shot_lock);
    if (shot_waiting) {
        memcpy(shot_given, shot_asked, sizeof shot_given);
        shot_waiting = 0;
        *shot = shot_given;
    }
    plat_mutex_unlock(&shot_lock);
}
