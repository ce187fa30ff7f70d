// Windows, their builders, acquire and present.
#include <string.h>

#include "core/cfg.h"
#include "core/kern.h"
#include "core/perf.h"
#include "core/rt_core.h"
#include "runtime/frame_rate.h"
#include "runtime/gfx.h"
#include "runtime/host.h"
#include "runtime/log.h"
#include "runtime/movie.h"
#include "runtime/nvn.h"
#include "runtime/nvn_api.h"
#include "runtime/nvn_args.h"
#include "runtime/platform/platform.h"
#include "runtime/trace.h"
#include "runtime/vk.h"

// --- windows, acquire and present ----------------------------------------------------------------
// The game draws each frame into one of a ring of window textures: acquiring waits until the
// texture may be reused (and, with the frame guard, until the GPU has caught up with the last
// frame), and presenting schedules the frame on a period adapted to the game's work time, hands
// it to the back end and steps the movie clock and the frame pacing.

static_assert(sizeof(win_builder_t) <= sizeof(NVNwindowBuilder) &&
                  sizeof(win_t) <= sizeof(NVNwindow),
              "the window records fit the game's objects");

enum : uint64_t {
    PERIOD_60HZ_NS = 16666666,
    WORK_TIME_MAX_NS = 99999999, // longer acquire-to-present times are not averaged
    YIELD_BELOW_NS = 2000000,
    FENCE_GUARD_NS = 200000000,
};

enum { GUARD_OFF = 0, GUARD_ON = 1, GUARD_AUTO = 2 };

static const double MARGIN_START = 0.05, MARGIN_MAX = 0.35;

// The process-wide pacing state and the windows' schedules (next, avail, ticket, pace, presents)
// under pace_lock: the game may acquire on one thread and present on another. The lock is never
// held while a thread waits for its frame.
static PlatMutex pace_lock;
static uint64_t frame_fence; // the highest submit fence when the last frame was presented
static uint64_t work_start;  // the time of the last acquire, 0 once a present consumed it
static double work_ema_ns, late_ema, margin = MARGIN_START;
static uint64_t present_no;
static int buffer_pacing = -1, guard_mode = -1;

static const NvnWindowClock kernel_clock = {kern_now_ns, plat_sleep_ms, plat_yield};
static const NvnWindowClock *win_clock = &kernel_clock;

void nvn_window_clock(const NvnWindowClock *clock)
{
    win_clock = clock ? clock : &kernel_clock;
}

NvnPacing nvn_window_pacing(void)
{
    plat_mutex_lock(&pace_lock);
    NvnPacing p = {work_ema_ns, late_ema, margin, present_no};
    plat_mutex_unlock(&pace_lock);
    return p;
}

static int text_is(const char *text, const char *word)
{
    return text && strcmp(text, word) == 0;
}

// Buffer pacing: presents are timed for the back end's copy-out rather than a fixed period;
// without a GPU there is no copy-out to wait for.
static int pacing_by_buffer_locked(void)
{
    if (buffer_pacing < 0)
        buffer_pacing =
            text_is(cfg_value("ZYQ_PACE"), "buffer") && !text_is(rt_config()->gpu, "null");
    return buffer_pacing;
}

static int frame_guard_on_locked(void)
{
    if (guard_mode < 0) {
        const char *v = cfg_value("ZYQ_FRAME_GUARD");
        guard_mode = text_is(v, "auto") ? GUARD_AUTO : text_is(v, "0") ? GUARD_OFF : GUARD_ON;
        rt_log("nvn: frame guard %s",
               guard_mode == GUARD_AUTO ? "auto (off while every buffer read is a submit-time copy)"
               : guard_mode == GUARD_OFF ? "off"
                                         : "on");
    }
    if (guard_mode == GUARD_AUTO)
        return !nvn_reads_snapshot();
    return guard_mode == GUARD_ON;
}

static win_builder_t *win_builder_of(Cpu *cpu)
{
    return nvn_object<win_builder_t>(cpu);
}

static win_t *window_of(Cpu *cpu)
{
    return nvn_object<win_t>(cpu);
}

// A sync object given to acquire reads as signalled at once: waiting on it returns before
// looking at any fence.
static void sync_mark_signalled(uint64_t sync)
{
    sync_t *s = (sync_t *)(uintptr_t)sync;
    s->fenced = 3;
    s->fence = 0;
}

void nvnp_nvnWindowBuilderSetDefaults(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetDefaults");
    win_builder_t *b = win_builder_of(cpu);
    uint64_t dev = b->dev;
    *b = {};
    b->dev = dev;
    b->interval = 1;
}

void nvnp_nvnWindowBuilderSetDevice(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetDevice");
    win_builder_of(cpu)->dev = cpu->x[1];
}

void nvnp_nvnWindowBuilderSetNativeWindow(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetNativeWindow");
    win_builder_of(cpu)->native = cpu->x[1];
}

void nvnp_nvnWindowBuilderSetPresentInterval(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetPresentInterval");
    win_builder_of(cpu)->interval = (int32_t)cpu->x[1];
}

void nvnp_nvnWindowBuilderSetTextures(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetTextures");
    int32_t count = (int32_t)cpu->x[1];
    const uint64_t *tex = (const uint64_t *)(uintptr_t)cpu->x[2];
    if (count > NVN_WINDOW_TEXTURES || (!tex && count > 0))
        rt_fatal("nvn: WindowBuilderSetTextures with %d textures at %p", count, (const void *)tex);
    win_builder_t *b = win_builder_of(cpu);
    b->ntex = count;
    for (int i = 0; i < count; i++)
        b->tex[i] = tex[i];
}

// The textures in use: the active count, or all when it is 0.
static int32_t active_or_all(int32_t active, int32_t ntex)
{
    return active ? active : ntex;
}

void nvnp_nvnWindowBuilderSetNumActiveTextures(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderSetNumActiveTextures");
    int32_t active = (int32_t)cpu->x[1];
    if (active < 2 || active > NVN_WINDOW_TEXTURES)
        rt_fatal("nvn: unsupported active texture count %d", active);
    win_builder_of(cpu)->active = active;
}

void nvnp_nvnWindowBuilderGetNumActiveTextures(Cpu *cpu)
{
    NVN_CALLED("nvnWindowBuilderGetNumActiveTextures");
    const win_builder_t *b = win_builder_of(cpu);
    cpu->x[0] = (uint64_t)(uint32_t)active_or_all(b->active, b->ntex);
}

void nvnp_nvnWindowInitialize(Cpu *cpu)
{
    NVN_CALLED("nvnWindowInitialize");
    win_t *w = window_of(cpu);
    const win_builder_t *b = (const win_builder_t *)(uintptr_t)cpu->x[1];
    *w = {};
    w->magic = NVN_TAG_WINDOW;
    w->native = b->native;
    w->ntex = b->ntex;
    w->interval = b->interval;
    w->active = active_or_all(b->active, b->ntex);
    if (w->ntex < 2 || w->ntex > NVN_WINDOW_TEXTURES || w->active < 2 || w->active > w->ntex) {
        rt_log("nvn: WindowInitialize with %d textures, %d active", w->ntex, w->active);
        cpu->x[0] = 0;
        return;
    }
    memcpy(w->tex, b->tex, sizeof w->tex);
    if (rt_trace & RT_TRACE_GFX) {
        const tex_t *first = (const tex_t *)(uintptr_t)w->tex[0];
        rt_log("nvn: WindowInitialize %d textures, interval %d, first %ux%u format %#x", w->ntex,
               w->interval, first ? first->d.width : 0, first ? first->d.height : 0,
               first ? (unsigned)first->d.format : 0);
    }
    cpu->x[0] = 1;
}

void nvnp_nvnWindowFinalize(Cpu *)
{
    NVN_CALLED("nvnWindowFinalize");
}

void nvnp_nvnWindowSetPresentInterval(Cpu *cpu)
{
    NVN_CALLED("nvnWindowSetPresentInterval");
    win_t *w = window_of(cpu);
    int32_t interval = (int32_t)cpu->x[1];
    if ((rt_trace & RT_TRACE_GFX) && interval != w->interval)
        rt_log("nvn: present interval %d -> %d", w->interval, interval);
    w->interval = interval;
}

void nvnp_nvnWindowSetCrop(Cpu *cpu)
{
    NVN_CALLED("nvnWindowSetCrop");
    win_t *w = window_of(cpu);
    const int32_t crop[4] = {(int32_t)cpu->x[1], (int32_t)cpu->x[2], (int32_t)cpu->x[3],
                             (int32_t)cpu->x[4]};
    if ((rt_trace & RT_TRACE_GFX) && memcmp(crop, w->crop, sizeof crop))
        rt_log("nvn: WindowCrop %d,%d %dx%d", crop[0], crop[1], crop[2], crop[3]);
    memcpy(w->crop, crop, sizeof crop);
}

void nvnp_nvnWindowSetNumActiveTextures(Cpu *cpu)
{
    NVN_CALLED("nvnWindowSetNumActiveTextures");
    win_t *w = window_of(cpu);
    int32_t active = (int32_t)cpu->x[1];
    if (active < 2 || active > w->ntex)
        rt_fatal("nvn: invalid active window texture count %d", active);
    w->active = active;
}

void nvnp_nvnWindowGetNumActiveTextures(Cpu *cpu)
{
    NVN_CALLED("nvnWindowGetNumActiveTextures");
    const win_t *w = window_of(cpu);
    cpu->x[0] = (uint64_t)(uint32_t)active_or_all(w->active, w->ntex);
}

// Waits until the window clock reaches t: sleeps in whole milliseconds, ending about one short,
// and yields for the last 2 ms.
static void wait_until(uint64_t t)
{
    uint64_t start = win_clock->now_ns();
    for (uint64_t now = start; now < t; now = win_clock->now_ns()) {
        uint64_t left = t - now;
        if (left < YIELD_BELOW_NS)
            win_clock->yield();
        else
            win_clock->sleep_ms((uint32_t)(left / 1000000 - 1));
    }
    perf_add(PERF_PACE, win_clock->now_ns() - start);
}

// The frame guard: the GPU finishes the previous frame before the game builds the next.
static void guard_frame(void)
{
    plat_mutex_lock(&pace_lock);
    uint64_t fence = frame_guard_on_locked() ? frame_fence : 0;
    plat_mutex_unlock(&pace_lock);
    const GfxBackend *b = gfx_backend();
    if (!fence || b->fence_done() >= fence)
        return;
    uint64_t start = win_clock->now_ns();
    b->fence_wait(fence, FENCE_GUARD_NS);
    perf_add(PERF_FENCE, win_clock->now_ns() - start);
}

// What an acquire waits for, taken from the schedule under pace_lock and waited for after it.
typedef struct acquire_waits {
    uint64_t avail;  // the time the texture may be reused, 0 for at once
    uint64_t ticket; // the present whose copy-out buffer pacing waits for, 0 for none
} acquire_waits;

static uint32_t acquire_locked(win_t *w, acquire_waits *waits)
{
    uint32_t index = 0;
    if (w->active) {
        index = w->next % (uint32_t)w->active;
        w->next++;
    }
    *waits = acquire_waits{};
    if (index < NVN_WINDOW_TEXTURES) {
        waits->avail = w->avail[index];
        waits->ticket = pacing_by_buffer_locked() ? w->ticket[index] : 0;
    }
    return index;
}

void nvnp_nvnWindowAcquireTexture(Cpu *cpu)
{
    NVN_CALLED("nvnWindowAcquireTexture");
    uint64_t token = kern_core_away();
    acquire_waits waits;
    plat_mutex_lock(&pace_lock);
    uint32_t index = acquire_locked(window_of(cpu), &waits);
    plat_mutex_unlock(&pace_lock);
    *(int32_t *)(uintptr_t)cpu->x[2] = (int32_t)index;
    if (waits.avail)
        wait_until(waits.avail);
    if (waits.ticket)
        gfx_present_wait_blit(waits.ticket);
    guard_frame();
    if (cpu->x[1])
        sync_mark_signalled(cpu->x[1]);
    uint64_t now = win_clock->now_ns();
    plat_mutex_lock(&pace_lock);
    work_start = now;
    plat_mutex_unlock(&pace_lock);
    cpu->x[0] = 0; // NVN_WINDOW_ACQUIRE_TEXTURE_RESULT_SUCCESS
    kern_core_back(&token);
}

// Folds one acquire-to-present time into the average, which rises slower than it falls.
static void work_time_add(uint64_t now)
{
    if (!work_start)
        return;
    uint64_t d = now - work_start;
    work_start = 0;
    if (d > WORK_TIME_MAX_NS)
        return;
    if (work_ema_ns <= 0)
        work_ema_ns = (double)d;
    else
        work_ema_ns += ((double)d - work_ema_ns) / ((double)d > work_ema_ns ? 8 : 4);
}

// The present period: the frame pacing's cap while it paces (with buffer pacing at least the
// work time plus the margin), else the window's present interval.
static uint64_t present_period(const win_t *w, int buffer)
{
    if (frame_step_realtime() || frame_rate_paced()) {
        uint64_t p = frame_step_cap_ns();
        double work = (1 + margin) * work_ema_ns;
        if (buffer && work > (double)p)
            p = (uint64_t)work;
        return p;
    }
    return w->interval > 0 ? (uint64_t)w->interval * 1000000000 / 60 : PERIOD_60HZ_NS;
}

// Steps the schedule by one period from its last target and returns the delay until the
// target. A frame later than a whole period re-anchors the schedule at now; a frame less late
// keeps its phase.
static uint64_t schedule_step(win_t *w, uint64_t period, uint64_t now)
{
    if (period == 0 || w->pace == 0) {
        w->pace = now;
        return 0;
    }
    uint64_t target = w->pace + period;
    if (now > target) {
        w->pace = now - target >= period ? now : target;
        return 0;
    }
    w->pace = target;
    return target - now;
}

// Buffer pacing widens its margin while presents keep coming without slack, and narrows it when
// they rarely do.
static void margin_adapt(uint64_t delay)
{
    late_ema += ((delay == 0 ? 1.0 : 0.0) - late_ema) / 60;
    if (late_ema > 0.1)
        margin += 0.004;
    else if (late_ema < 0.03)
        margin -= 0.002;
    margin = margin < 0 ? 0 : margin > MARGIN_MAX ? MARGIN_MAX : margin;
}

void nvnp_nvnQueuePresentTexture(Cpu *cpu)
{
    NVN_CALLED("nvnQueuePresentTexture");
    // The movie tick may signal the game's events through cpu, overwriting the argument registers.
    win_t *w = (win_t *)(uintptr_t)cpu->x[1];
    int32_t index = (int32_t)cpu->x[2];
    movie_tick(cpu);
    uint64_t token = kern_core_away();
    if (w->magic != NVN_TAG_WINDOW || index < 0 || index >= NVN_WINDOW_TEXTURES ||
        index >= w->ntex || !w->tex[index])
        rt_fatal("nvn: QueuePresentTexture of image %d on window %p", index, (void *)w);
    const tex_t *tex = (const tex_t *)(uintptr_t)w->tex[index];
    // Presents keep their order with the back end's, which numbers them as the tickets do.
    plat_mutex_lock(&pace_lock);
    int buffer = pacing_by_buffer_locked();
    work_time_add(win_clock->now_ns());
    w->presents++;
    frame_fence = nvn_fence_last();
    uint64_t period = present_period(w, buffer);
    uint64_t now = win_clock->now_ns();
    uint64_t delay = schedule_step(w, period, now);
    if (buffer)
        margin_adapt(delay);
    uint64_t t = now + delay;
    gfx_backend()->present(tex, w->crop, t);
    w->ticket[index] = ++present_no;
    w->avail[index] = buffer ? t : t + period;
    // A present interval below 1 counts as one vsync, as for the period.
    frame_step_present(t, w->interval > 0 ? (uint32_t)w->interval : 1);
    rt_frame_presented(tex, w->presents);
    plat_mutex_unlock(&pace_lock);
    kern_core_back(&token);
}
