// Presentation: everything between the replayed game picture and the window. So far it holds
// the queue lock, which every Vulkan queue user in the runtime takes, and the "vsync" thread,
// the game's steady 60 Hz display tick.
#include <stdint.h>

#include "core/kern.h"
#include "core/plat_rmutex.h"
#include "core/rt_core.h"
#include "runtime/gfx.h"
#include "runtime/log.h"
#include "runtime/platform/platform.h"
#include "runtime/vk.h"

// Held around every queue submission, present and device wait of the process. Lock order: the
// start-up lock, then the presentation lock, then this one; nothing takes the presentation lock
// or the start-up lock while holding it.
static PlatRMutex g_ql;

void vk_queue_lock(void)
{
    plat_rmutex_lock(&g_ql);
}

void vk_queue_unlock(void)
{
    plat_rmutex_unlock(&g_ql);
}

// Around start-up and the start of the vsync thread.
static PlatRMutex g_start_lock;

// --- the vsync thread ----------------------------------------------------------------------------
// The game waits on the console's display vsync event. The tick does not follow the monitor: it
// runs at 60 Hz on the guest kernel's clock, the one the game sees. Bindings are permanent.

enum { VSYNC_EVENTS = 16, VSYNC_COUNTERS = 4 };
static const uint64_t VSYNC_NS = 1000000000ull;
// A wake-up later than this re-bases the schedule instead of catching up with a burst of ticks.
static const uint64_t VSYNC_REBASE_NS = 100000000ull;

// Taken exclusively by the bindings, shared by the thread while it copies the lists.
static PlatMutex g_vs_lock;
static uint64_t g_vs_ev[VSYNC_EVENTS];
static int g_vs_nev;
static uint32_t *g_vs_ctr[VSYNC_COUNTERS];
static int g_vs_nctr;
// The last tick's number, and the kernel-clock time of tick 0; both read by other threads while
// the thread writes them.
static uint64_t g_ticks;
static uint64_t g_vs_start_ns;
// Under g_start_lock.
static int g_vs_started;

static uint64_t tick_offset_ns(uint64_t n)
{
    return n * VSYNC_NS / 60;
}

static void vsync_main(void *)
{
    plat_thread_priority(PLAT_PRIO_HIGHEST);
    for (uint64_t n = 1;; n++) {
        uint64_t start = __atomic_load_n(&g_vs_start_ns, __ATOMIC_ACQUIRE);
        uint64_t due = start + tick_offset_ns(n);
        uint64_t now = kern_now_ns();
        if (now > due + VSYNC_REBASE_NS)
            __atomic_store_n(&g_vs_start_ns, now - tick_offset_ns(n), __ATOMIC_RELEASE);
        else if (due > now)
            plat_wait_ns(due - now);
        __atomic_store_n(&g_ticks, n, __ATOMIC_RELEASE);

        uint64_t ev[VSYNC_EVENTS];
        uint32_t *ctr[VSYNC_COUNTERS];
        plat_mutex_lock_shared(&g_vs_lock);
        int nev = g_vs_nev, nctr = g_vs_nctr;
        for (int i = 0; i < nev; i++)
            ev[i] = g_vs_ev[i];
        for (int i = 0; i < nctr; i++)
            ctr[i] = g_vs_ctr[i];
        plat_mutex_unlock_shared(&g_vs_lock);

        for (int i = 0; i < nctr; i++)
            __atomic_fetch_add(ctr[i], 1u, __ATOMIC_RELAXED);
        for (int i = 0; i < nev; i++)
            kern_signal_system_event(ev[i]);
    }
}

// Starts the thread once per process.
static void vsync_ensure_running(void)
{
    plat_rmutex_lock(&g_start_lock);
    if (!g_vs_started) {
        g_vs_started = 1;
        __atomic_store_n(&g_vs_start_ns, kern_now_ns(), __ATOMIC_RELEASE);
        if (!plat_thread_spawn(vsync_main, NULL, "vsync", 0))
            rt_fatal("gfx: cannot start the vsync thread");
    }
    plat_rmutex_unlock(&g_start_lock);
}

void gfx_vsync_bind(uint64_t event)
{
    plat_mutex_lock(&g_vs_lock);
    int known = 0;
    for (int i = 0; i < g_vs_nev; i++)
        known |= g_vs_ev[i] == event;
    if (!known) {
        if (g_vs_nev == VSYNC_EVENTS)
            rt_fatal("gfx: more than 16 vsync events");
        g_vs_ev[g_vs_nev++] = event;
    }
    plat_mutex_unlock(&g_vs_lock);
    vsync_ensure_running();
}

void gfx_vsync_bind_counter(uint32_t *counter)
{
    plat_mutex_lock(&g_vs_lock);
    if (g_vs_nctr == VSYNC_COUNTERS)
        rt_fatal("gfx: more than 4 vsync counters");
    g_vs_ctr[g_vs_nctr++] = counter;
    plat_mutex_unlock(&g_vs_lock);
    vsync_ensure_running();
}

uint64_t gfx_vsync_ticks(void)
{
    return __atomic_load_n(&g_ticks, __ATOMIC_ACQUIRE);
}

uint64_t gfx_vsync_time_ns(uint64_t tick)
{
    return tick_offset_ns(tick) + __atomic_load_n(&g_vs_start_ns, __ATOMIC_ACQUIRE);
}
