// The game window's thread: SDL video start-up, the window, its event loop and the requests other
// threads have run on it (runtime/gfx_window_sdl.h).
#include "runtime/gfx_window_sdl.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>

#include "core/cfg.h"
#include "core/plat_event.h"
#include "core/plat_once.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/input_sdl.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/ui/menu_sdl.h"
#include "runtime/vk.h"

// The user events this module registers, as offsets from g_ev_base.
enum { EV_RUN = 0, EV_APPLY = 1, EV_CLOSE = 2, EV_COUNT = 3 };

enum { IDLE_WAIT_MS = 100 };
// Colour of this many bits or fewer is a colour map, or true colour no Vulkan format matches.
enum { MAX_COLOUR_MAP_DEPTH = 8 };

// The window thread publishes the window and its state for the accessors of other threads.
static std::atomic<SDL_Window *> g_win;
static std::atomic<int> open_ok;
static int g_video_ok;     // written before g_video_ready is set, read after waiting for it
static uint32_t g_ev_base; // the same
static PlatOnce g_thread_once;
static PlatEvent g_video_ready;
static std::atomic<int> g_window_tid{-1};
static std::atomic<int> g_density_milli{1000};
// What was last applied to the window; window thread only.
static char g_applied_size[32];
static int g_applied_fs;

// A request lives on its caller's stack until it is done. Its completion goes through a lock
// and condition of this module rather than an event of its own: the window thread still
// touches an event's lock word after waking the waiter, which may by then have left the stack
// frame the event lived in.
typedef struct RunReq {
    void (*fn)(void *);
    void *arg;
    int done; // under g_req_lock
} RunReq;

static PlatMutex g_req_lock;
static PlatCond g_req_cond;

// --- start-up ----------------------------------------------------------------------------------

static void log_video_driver(void)
{
    int v = SDL_GetVersion();
    const char *driver = SDL_GetCurrentVideoDriver();
    rt_log("gfx: SDL %d.%d.%d, video driver %s", v / 1000000, v / 1000 % 1000, v % 1000,
           driver ? driver : "(none)");
}

// SDL's X11 video comes up only on a screen with a true-colour visual at its default depth, and
// where it does not (an 8-bit server, which offers colour maps), SDL 3.2's clean-up of the failed
// start faults. Vulkan has no colour format of 8 bits to present to either. Such a display is
// refused before SDL opens it; one that does not answer is left to SDL to report.
static int x11_display_fit(void)
{
    const char *drivers = SDL_GetHint(SDL_HINT_VIDEO_DRIVER);
    if (drivers && *drivers && !strstr(drivers, "x11"))
        return 1;
    int true_colour = 0;
    int depth = plat_x11_default_depth(&true_colour);
    if (!depth || (true_colour && depth > MAX_COLOUR_MAP_DEPTH))
        return 1;
    char display[256] = "";
    plat_getenv("DISPLAY", display, sizeof display);
    rt_log("gfx: the X display %s cannot show a Vulkan window: its default depth is %d bits%s "
           "(true colour of more than %d bits is needed); SDL video is not started",
           display, depth, true_colour ? "" : " without a true-colour visual",
           MAX_COLOUR_MAP_DEPTH);
    return 0;
}

// SDL video with its Vulkan loader and the three user events; 1 when all came up.
static int video_start(void)
{
    SDL_SetHint("SDL_APP_ID", "zyq-recomp");
    SDL_SetHint("SDL_VIDEO_ALLOW_SCREENSAVER", "0");
    if (!x11_display_fit())
        return 0;
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        rt_log("gfx: SDL video init failed (%s)", SDL_GetError());
        return 0;
    }
    if (!SDL_Vulkan_LoadLibrary(NULL)) {
        rt_log("gfx: SDL cannot load Vulkan (%s)", SDL_GetError());
        return 0;
    }
    g_ev_base = SDL_RegisterEvents(EV_COUNT);
    if (g_ev_base == 0) {
        // Without its events no other thread could reach the window thread.
        rt_log("gfx: SDL has no room for the window's events (%s)", SDL_GetError());
        return 0;
    }
    log_video_driver();
    return 1;
}

static void handle_event(const SDL_Event *e);

static void window_main(void *)
{
    g_window_tid.store(plat_thread_id(), std::memory_order_release);
    g_video_ok = video_start();
    plat_event_set(&g_video_ready);
    if (!g_video_ok)
        return;
    for (;;) {
        SDL_Event e;
        if (SDL_WaitEventTimeout(&e, IDLE_WAIT_MS))
            handle_event(&e);
        else
            input_sdl_idle();
    }
}

static void thread_start(void)
{
    plat_event_init(&g_video_ready, 1, 0);
    if (!plat_thread_spawn(window_main, NULL, "window", 0))
        rt_fatal("gfx: cannot start the window thread");
    plat_event_wait(&g_video_ready);
}

// Starts the window thread once and waits for its SDL start-up: 1 when SDL video is up.
static int video_up(void)
{
    plat_once(&g_thread_once, thread_start);
    return g_video_ok;
}

static int on_window_thread(void)
{
    return g_window_tid.load(std::memory_order_acquire) == plat_thread_id();
}

// Runs fn(arg) on the window thread and returns when it has run; at once when called there.
static void run_on_window(void (*fn)(void *), void *arg)
{
    if (on_window_thread()) {
        fn(arg);
        return;
    }
    RunReq req = {fn, arg, 0};
    SDL_Event e = {};
    e.type = g_ev_base + EV_RUN;
    e.user.data1 = &req;
    if (!SDL_PushEvent(&e))
        rt_fatal("gfx: cannot reach the window thread (%s)", SDL_GetError());
    plat_mutex_lock(&g_req_lock);
    while (!req.done)
        plat_cond_wait(&g_req_cond, &g_req_lock);
    plat_mutex_unlock(&g_req_lock);
}

static void run_request(RunReq *req)
{
    req->fn(req->arg);
    plat_mutex_lock(&g_req_lock);
    req->done = 1;
    plat_cond_broadcast(&g_req_cond);
    plat_mutex_unlock(&g_req_lock);
}

// --- the window's size, density and refresh rate -------------------------------------------------

// Window coordinates are pixels divided by the display scale.
static void set_pixel_size(SDL_Window *w, int pw, int ph)
{
    float scale = SDL_GetWindowDisplayScale(w);
    if (!(scale > 0))
        scale = 1.0f;
    SDL_SetWindowSize(w, (int)((float)pw / scale + 0.5f), (int)((float)ph / scale + 0.5f));
}

void gfx_window_density_reported(float density)
{
    int milli = density > 0 ? (int)(density * 1000.0f + 0.5f) : 1000;
    g_density_milli.store(milli, std::memory_order_release);
}

double gfx_window_sdl_density(void)
{
    return g_density_milli.load(std::memory_order_acquire) / 1000.0;
}

static void update_density(SDL_Window *w)
{
    gfx_window_density_reported(SDL_GetWindowPixelDensity(w));
}

static void update_refresh(SDL_Window *w)
{
    const SDL_DisplayMode *m = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(w));
    double hz = 0;
    if (m)
        hz = m->refresh_rate_denominator
                 ? (double)m->refresh_rate_numerator / m->refresh_rate_denominator
                 : (double)m->refresh_rate;
    gfx_window_set_refresh(hz);
}

static int is_fullscreen(SDL_Window *w)
{
    return (SDL_GetWindowFlags(w) & SDL_WINDOW_FULLSCREEN) != 0;
}

// A fullscreen switch, with the cursor capture suspended across the transition.
static void set_fullscreen(SDL_Window *w, int on)
{
    input_cursor_suspend(1);
    SDL_SetWindowFullscreen(w, on != 0);
    SDL_SyncWindow(w);
    input_cursor_suspend(0);
}

static void remember_applied(void)
{
    const char *size = cfg_value("ZYQ_WINDOW_SIZE");
    snprintf(g_applied_size, sizeof g_applied_size, "%s", size ? size : "");
    g_applied_fs = gfx_cfg_fullscreen();
}

// --- creating the window -------------------------------------------------------------------------

static void create_window(void *)
{
    // Callers that came at once each asked for the window: the first request makes it.
    if (g_win.load(std::memory_order_acquire))
        return;
    int w = 0, h = 0;
    gfx_cfg_window_size(&w, &h);
    SDL_Window *win =
        SDL_CreateWindow("Zyq Recomp", w, h,
                         SDL_WINDOW_VULKAN | SDL_WINDOW_HIGH_PIXEL_DENSITY | SDL_WINDOW_RESIZABLE);
    if (!win) {
        rt_log("gfx: SDL_CreateWindow failed (%s)", SDL_GetError());
        return;
    }
    set_pixel_size(win, w, h);
    update_density(win);
    remember_applied();
    update_refresh(win);
    if (cfg_get("ZYQ_BACKGROUND_WINDOW"))
        rt_log("gfx: ZYQ_BACKGROUND_WINDOW has no effect with SDL windows");
    if (cfg_bool("ZYQ_FULLSCREEN"))
        SDL_SetWindowFullscreen(win, true);
    SDL_SyncWindow(win);
    input_sdl_window(win);
    // Set up before it is published: a caller that sees the window sees it open.
    open_ok.store(1, std::memory_order_release);
    g_win.store(win, std::memory_order_release);
}

int wsys_open(void)
{
    if (!video_up())
        return 0;
    if (!g_win.load(std::memory_order_acquire))
        run_on_window(create_window, NULL);
    return open_ok.load(std::memory_order_acquire);
}

typedef struct SurfaceReq {
    VkInstance instance;
    VkSurfaceKHR surface;
} SurfaceReq;

static void create_surface(void *arg)
{
    SurfaceReq *r = (SurfaceReq *)arg;
    SDL_Window *w = g_win.load(std::memory_order_acquire);
    if (!w || !SDL_Vulkan_CreateSurface(w, r->instance, NULL, &r->surface)) {
        rt_log("gfx: SDL_Vulkan_CreateSurface failed (%s)", w ? SDL_GetError() : "no window");
        r->surface = VK_NULL_HANDLE;
    }
}

VkSurfaceKHR wsys_surface(VkInstance instance)
{
    SurfaceReq r = {instance, VK_NULL_HANDLE};
    if (!video_up()) {
        rt_log("gfx: SDL_Vulkan_CreateSurface failed (%s)", "no SDL video");
        return VK_NULL_HANDLE;
    }
    run_on_window(create_surface, &r);
    return r.surface;
}

void wsys_client_size(int *w, int *h)
{
    *w = 0;
    *h = 0;
    SDL_Window *win = g_win.load(std::memory_order_acquire);
    if (win)
        SDL_GetWindowSizeInPixels(win, w, h);
}

int wsys_minimized(void)
{
    SDL_Window *win = g_win.load(std::memory_order_acquire);
    return win && (SDL_GetWindowFlags(win) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) != 0;
}

typedef struct Size {
    int w, h;
} Size;

static void resize_window(void *arg)
{
    const Size *s = (const Size *)arg;
    SDL_Window *w = g_win.load(std::memory_order_acquire);
    if (!w)
        return;
    set_pixel_size(w, s->w, s->h);
    SDL_SyncWindow(w);
}

void wsys_resize(int w, int h)
{
    Size s = {w, h};
    if (video_up())
        run_on_window(resize_window, &s);
}

// --- the Vulkan side -----------------------------------------------------------------------------

int gfx_window_vk_extensions(const char **out, int max)
{
    if (!video_up())
        return 0;
    Uint32 n = 0;
    const char *const *names = SDL_Vulkan_GetInstanceExtensions(&n);
    if (!names) {
        rt_log("gfx: SDL_Vulkan_GetInstanceExtensions failed (%s)", SDL_GetError());
        return 0;
    }
    int copied = 0;
    for (; max > 0 && copied < max && (Uint32)copied < n; copied++)
        out[copied] = names[copied];
    return copied;
}

int gfx_window_vk_presentable(VkInstance instance, VkPhysicalDevice phys, uint32_t family)
{
    if (!video_up())
        return 0;
    return SDL_Vulkan_GetPresentationSupport(instance, phys, family) ? 1 : 0;
}

// --- other modules -------------------------------------------------------------------------------

SDL_Window *gfx_window_sdl(void)
{
    return g_win.load(std::memory_order_acquire);
}

int gfx_window_monitor_size(int *w, int *h)
{
    SDL_Window *win = g_win.load(std::memory_order_acquire);
    if (!win)
        return 0;
    const SDL_DisplayMode *m = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(win));
    if (!m)
        return 0;
    *w = (int)(m->w * m->pixel_density + 0.5f);
    *h = (int)(m->h * m->pixel_density + 0.5f);
    return 1;
}

static void push_user_event(int which)
{
    if (!g_win.load(std::memory_order_acquire))
        return;
    SDL_Event e = {};
    e.type = g_ev_base + (uint32_t)which;
    if (!SDL_PushEvent(&e))
        rt_log("gfx: cannot reach the window thread (%s)", SDL_GetError());
}

void gfx_window_apply_settings(void)
{
    push_user_event(EV_APPLY);
}

void gfx_window_request_close(void)
{
    push_user_event(EV_CLOSE);
}

// --- the event handler ---------------------------------------------------------------------------

static void apply_settings(SDL_Window *w)
{
    const char *size = cfg_value("ZYQ_WINDOW_SIZE");
    int size_changed = strcmp(size ? size : "", g_applied_size) != 0;
    int fs = gfx_cfg_fullscreen();
    int fs_changed = fs != g_applied_fs;
    remember_applied();
    if (size_changed) {
        int pw = 0, ph = 0;
        gfx_cfg_window_size(&pw, &ph);
        if (is_fullscreen(w))
            set_fullscreen(w, 0);
        set_pixel_size(w, pw, ph);
        if (is_fullscreen(w) || (fs && !fs_changed))
            set_fullscreen(w, 1);
    }
    if (fs_changed && fs != is_fullscreen(w))
        set_fullscreen(w, fs);
}

static void toggle_fullscreen(SDL_Window *w)
{
    int on = !is_fullscreen(w);
    set_fullscreen(w, on);
    cfg_set("ZYQ_FULLSCREEN", on ? "1" : "0");
    cfg_save();
    remember_applied();
}

static void window_event(SDL_Window *w, const SDL_Event *e)
{
    input_sdl_event(e);
    menu_sdl_event(e);
    switch (e->type) {
    case SDL_EVENT_QUIT:
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
        gfx_window_closed();
        break;
    case SDL_EVENT_DISPLAY_CURRENT_MODE_CHANGED:
    case SDL_EVENT_WINDOW_DISPLAY_CHANGED:
    case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED:
        update_density(w);
        update_refresh(w);
        gfx_window_mark_dirty();
        break;
    case SDL_EVENT_WINDOW_RESIZED:
    case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
    case SDL_EVENT_WINDOW_RESTORED:
        update_density(w);
        gfx_window_mark_dirty();
        break;
    case SDL_EVENT_WINDOW_FOCUS_GAINED:
    case SDL_EVENT_WINDOW_FOCUS_LOST:
        gfx_window_focus_changed(e->type == SDL_EVENT_WINDOW_FOCUS_GAINED);
        break;
    case SDL_EVENT_KEY_DOWN:
        if (e->key.scancode == SDL_SCANCODE_F11 && !e->key.repeat)
            toggle_fullscreen(w);
        break;
    default:
        break;
    }
}

static void handle_event(const SDL_Event *e)
{
    SDL_Window *w = g_win.load(std::memory_order_acquire);
    if (e->type == g_ev_base + EV_RUN) {
        run_request((RunReq *)e->user.data1);
    } else if (e->type == g_ev_base + EV_APPLY) {
        if (w)
            apply_settings(w);
    } else if (e->type == g_ev_base + EV_CLOSE) {
        gfx_window_closed();
    } else if (w) {
        window_event(w, e);
    }
}

// --- event injection -----------------------------------------------------------------------------

static void queue_reached(void *) {}

// Puts e on SDL's queue for the window, as the display delivers its events (so an event filter
// sees it, and may drop it, as it would theirs), and waits until the window thread has handled
// it: the queue is handled in order, so a request queued after it runs after it.
static void inject(SDL_Event *e)
{
    SDL_Window *w = g_win.load(std::memory_order_acquire);
    if (!w)
        return;
    e->window.windowID = SDL_GetWindowID(w);
    SDL_PushEvent(e);
    run_on_window(queue_reached, NULL);
}

void wsys_probe_focus(int in)
{
    SDL_Event e = {};
    e.type = in ? SDL_EVENT_WINDOW_FOCUS_GAINED : SDL_EVENT_WINDOW_FOCUS_LOST;
    inject(&e);
}

static void inject_key(bool down)
{
    SDL_Event e = {};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.scancode = SDL_SCANCODE_ESCAPE;
    e.key.key = SDLK_ESCAPE;
    e.key.down = down;
    inject(&e);
}

void wsys_probe_escape(void)
{
    inject_key(true);
    inject_key(false);
}

static void inject_button(bool down)
{
    SDL_Event e = {};
    e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.down = down;
    inject(&e);
}

int wsys_probe_click(int where)
{
    if (where == 2)
        return 0;
    inject_button(true);
    inject_button(false);
    return 1;
}
